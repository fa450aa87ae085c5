#pragma once
// `zelko.api.TCPSocketApi`: TCP connections to and from ports on the
// loopback address, joined to byte streams of the client.
//
// `connect` opens a connection from the daemon to 127.0.0.1:port and
// forwards it through two streams; `accept` listens on a port the system
// picks and announces every connection that arrives there as a `Socket`.
// Nothing is ever forwarded to or from another host. The service keeps no
// state: every forwarded connection lives in its two pumps, one per
// direction, started through the call's context, so closing the route or
// the connection (or stopping the server) ends them and closes the socket.
//
// Every chunk a pump reads is at most 8192 bytes. Pumps hand chunks over
// through channels of one item and the client's credit, so a client that
// stops reading stops the TCP peer through TCP's own flow control instead
// of making the daemon buffer.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "apis/records.hpp"
#include "rpc/channels.hpp"
#include "rpc/service.hpp"
#include "util/base64.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"

namespace trovand::apis {

using util::Awaitable;

// The element of every stream of this service: the bytes of one read.
using ChunkSender = rpc::Sender<Base64>;
using ChunkReceiver = rpc::Receiver<Base64>;

// The largest chunk a pump reads from a socket at once.
inline constexpr std::size_t socket_chunk_size = 8192;

// One connection that arrived on an `accept` listener, as the client sees it.
struct Socket {
  ChunkReceiver receiver;  // what the peer sent
  ChunkSender sender;      // what the client sends to the peer

  static constexpr auto json_record = json::record<Socket>(
      "struct Socket", json::field("receiver", &Socket::receiver), json::field("sender", &Socket::sender));
};

// A port number as the client gives it. Any JSON integer decodes; one
// outside 0-65535 fails the conversion, so a call with a bad port is
// refused before any of its streams is decoded.
struct PortNumber {
  std::uint16_t value = 0;
};

// ---- The two directions of a forwarded connection ---------------------------

// A connected socket split into the part that reads and the part that
// writes, each owned by one pump. The socket is closed once both are gone.
class SocketReadHalf {
 public:
  explicit SocketReadHalf(std::shared_ptr<boost::asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}

  // Reads what is there, up to buffer.size() bytes; 0 at end of file.
  Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
};

class SocketWriteHalf {
 public:
  explicit SocketWriteHalf(std::shared_ptr<boost::asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}
  SocketWriteHalf(SocketWriteHalf&&) noexcept = default;
  SocketWriteHalf& operator=(SocketWriteHalf&&) = delete;
  // Shuts the socket down for writing: the peer reads end of file, while
  // the other direction stays open.
  ~SocketWriteHalf();

  // Writes every byte, however many writes that takes.
  Awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
};

struct SplitSocket {
  SocketReadHalf read;
  SocketWriteHalf write;
};
SplitSocket split(boost::asio::ip::tcp::socket socket);

// ---- The service --------------------------------------------------------------

class TcpSocketApi : public rpc::Service<TcpSocketApi> {
 public:
  static constexpr std::string_view service_name = "zelko.api.TCPSocketApi";

  static constexpr auto method_table() {
    return rpc::methods(rpc::method<&TcpSocketApi::connect>("connect", "port", "input", "output"),
                        rpc::method<&TcpSocketApi::accept>("accept", "connections"));
  }

  // Connects to 127.0.0.1:port and answers once connected. The client's
  // `input` is written to the socket; when it ends, the socket is shut down
  // for writing and the peer reads end of file. What the peer sends arrives
  // on `output`, which ends when the peer closes its side. A connection that
  // cannot be made fails the call with the system's text, and both streams
  // are dropped unused.
  Awaitable<Result<Unit>> connect(rpc::CallContext call, PortNumber port, ChunkReceiver input, ChunkSender output);

  // Listens on 127.0.0.1 at a port the system picks and answers with it.
  // Each connection that arrives is announced on `connections`, in arrival
  // order; once the client no longer consumes `connections`, the listener
  // is closed (later attempts are refused) while the connections already
  // announced keep forwarding.
  Awaitable<Result<std::uint16_t>> accept(rpc::CallContext call, rpc::Sender<Socket> connections);
};

}  // namespace trovand::apis

template <>
struct trovand::json::Codec<trovand::apis::PortNumber> {
  static constexpr std::string_view expecting = "i64";
  static apis::PortNumber decode(const Value& value);
};
