#pragma once
// Writing a client's byte stream to a file (writeFile, createFile).
//
// writeFile stages the bytes in an unnamed file and replaces the target's
// content only once the stream has ended normally: a failed or cut stream,
// or a call cancelled with its route or connection, leaves the file as it
// was. createFile writes a new file directly and removes it again when its
// stream or a write fails.

#include <optional>

#include "apis/protocol_path.hpp"
#include "apis/records.hpp"
#include "rpc/channels.hpp"
#include "util/runtime.hpp"
#include "util/store_gate.hpp"

namespace trovand::apis {

// A file's content as it comes from the client, chunk by chunk.
using ByteReceiver = rpc::Receiver<Base64>;

// The daemon's gate for stores that must not be cut short by its stop.
using StoreGatePtr = std::shared_ptr<util::StoreGate>;

// Resolves one level of link, opens and locks the target (exclusive flock),
// checks `expected` against its content, stages the stream and stores it
// through `stores`; reports the hash of the content as stored (or the
// failure) on `completion`.
util::Awaitable<void> write_file_task(util::BlockingPool& pool, StoreGatePtr stores, LocalPath path, ByteReceiver in,
                                      std::optional<HashText> expected, OpenMode mode,
                                      rpc::Sender<RpcResult<HashText>> completion);

// Creates a new file (never overwrites) with the stream's content, if any.
util::Awaitable<void> create_file_task(util::BlockingPool& pool, LocalPath path, std::optional<ByteReceiver> in,
                                       rpc::Sender<RpcResult<Unit>> completion);

}  // namespace trovand::apis
