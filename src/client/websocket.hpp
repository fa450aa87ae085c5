#pragma once
// The client end of a WebSocket over TCP, with its own framing: reads take
// up to 256 KiB at once and serve every frame they hold, outgoing frames are
// masked into one buffer that a single write empties. It speaks text
// messages both ways (a long one goes out in frames of at most 1 MiB),
// answers pings and sends its own, and sends and takes close frames.
//
// One task reads and one task flushes; `queue_text` may be called from any
// task of the same (single-threaded) executor and never waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/signal.hpp"

namespace trovand::client {

namespace asio = boost::asio;
template <typename T>
using Awaitable = asio::awaitable<T>;

// A failed connect or handshake, or a connection that ended.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer ended the connection: with a close frame, or by ending the TCP
// stream without one.
class ConnectionClosed : public ConnectionError {
 public:
  ConnectionClosed(std::string what, bool by_close_frame, int code, std::string reason)
      : ConnectionError(std::move(what)), by_close_frame(by_close_frame), code(code), reason(std::move(reason)) {}

  bool by_close_frame;
  int code;  // of the close frame; 0 without one, or when the frame gave none
  std::string reason;
};

// What the opening handshake asks for beyond the protocol's own headers.
struct Handshake {
  std::string target = "/";  // request path and query
  // Sent after the protocol's headers; one named like one of those (Host,
  // say) replaces it.
  std::vector<std::pair<std::string, std::string>> headers;
};

class WebSocket {
 public:
  // TCP connect to host:port (a name or an address) and the opening
  // handshake; throws ConnectionError.
  static Awaitable<std::unique_ptr<WebSocket>> connect(asio::any_io_executor executor, std::string host,
                                                       std::uint16_t port, Handshake handshake = {});
  // The opening handshake on a connected socket; `host` is the Host header's
  // value ("name:port"). Throws ConnectionError.
  static Awaitable<std::unique_ptr<WebSocket>> open(asio::ip::tcp::socket connected, std::string host,
                                                    Handshake handshake = {});

  explicit WebSocket(asio::ip::tcp::socket socket);

  // The next text message; the view stays valid until the next read.
  // Throws ConnectionClosed once the peer closed, ConnectionError when the
  // connection failed.
  Awaitable<std::string_view> read();
  // The next text message if one can be had without waiting: from frames
  // already received, or bytes the socket holds now. For callers that drive
  // the connection synchronously and poll between writes.
  std::optional<std::string_view> try_read();
  // Blocks the calling thread until the socket has something to read (or
  // has ended), for at most `timeout_ms` (-1: no limit); false when that
  // passed. With try_read, a blocking read without an event loop.
  bool wait_readable(int timeout_ms = -1);
  // Writes what the socket takes now of the outgoing buffer, without
  // waiting; true once the buffer is empty. Not while a flush runs. Throws
  // ConnectionError.
  bool write_now();
  // Blocks the calling thread until the socket takes more (or has ended),
  // for at most `timeout_ms` (-1: no limit); false when that passed.
  bool wait_writable(int timeout_ms = -1);
  // Ends the TCP connection both ways but keeps the descriptor: the one call
  // another thread may make while this one waits in wait_readable or
  // wait_writable, which then return and fail.
  void shut_down_both_ways();

  // Appends a text frame to the outgoing buffer and wakes the flusher.
  void queue_text(std::string_view text);
  std::size_t pending_bytes() const { return out_.size(); }
  // Frames are queued or being written.
  bool output_pending() const { return !out_.empty() || flushing_; }
  // Fires whenever frames were queued; `flush` writes all of them.
  util::Signal& output_queued() { return output_queued_; }
  // Writes the outgoing buffer; throws ConnectionError.
  Awaitable<void> flush();
  // Fires whenever a flush emptied the buffer.
  util::Signal& output_written() { return output_written_; }

  // Queues a ping; its pong is counted as reads come across it.
  void queue_ping(std::string_view payload = {});
  std::size_t pongs_received() const { return pongs_; }

  // Queues a close frame (code 1000); the peer answers and ends the connection.
  void queue_close();
  // Ends the TCP connection at once; pending reads and writes fail.
  void shut_down();

  // The TCP socket under the WebSocket, e.g. to read its local endpoint.
  asio::ip::tcp::socket& next_layer() { return socket_; }

 private:
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string_view payload;
  };
  void queue_frame(int opcode, std::string_view payload, bool fin = true);
  bool next_frame(Frame& frame);
  // The message a frame completes, if any; answers pings, throws on close.
  std::optional<std::string_view> message_from(const Frame& frame);
  // Makes room for the next read from the socket.
  void prepare_fill();
  Awaitable<void> fill();
  // Reads what the socket holds now; false when it held nothing.
  bool fill_now();

  asio::ip::tcp::socket socket_;
  std::uint64_t mask_state_;
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string fragments_;  // a fragmented message being put together
  bool fragmenting_ = false;
  std::string message_;    // the last fragmented message, once complete
  std::string out_;
  std::string writing_;    // the buffer a flush is writing
  std::size_t pongs_ = 0;
  bool close_sent_ = false;
  bool flushing_ = false;
  util::Signal output_queued_;
  util::Signal output_written_;
};

}  // namespace trovand::client
