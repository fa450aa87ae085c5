#pragma once
// The two pumps of a connection that arrived on a `TCPSocketApi#accept`
// listener: one moves what the peer sends to the client, the other what the
// client sends to the peer. Both are filed under the route of the `accept`
// call, so they end with it, and each ends by itself as described below.

#include "apis/tcp_socket_api.hpp"
#include "rpc/call_context.hpp"

namespace trovand::apis {

// Starts the pump from the socket to the client: reads of at most 8192
// bytes, each sent as one chunk on `to_client` once there is room and
// credit. End of file ends the stream; a read error ends it with the
// error's text as its failure. Once the client's end is gone, the pump
// stops reading.
void spawn_socket_reader(const rpc::CallContext& call, SocketReadHalf socket, ChunkSender to_client);

// Starts the pump from the client to the socket: every chunk is written
// completely. The end of the stream, a failure from the client or a write
// error ends the pump, which shuts the socket down for writing.
void spawn_socket_writer(const rpc::CallContext& call, SocketWriteHalf socket, ChunkReceiver from_client);

}  // namespace trovand::apis
