#pragma once
// A WebSocket client for tests, synchronous to its caller: every operation
// waits until it completes or its time limit passes. It is the client
// library's own WebSocket driven from the test's thread, with what a test
// needs beyond it: messages and the connection's end as values, pongs
// counted, and frames and bytes no WebSocket would send. The client reads
// only when asked to (read, wait_pong), so a test controls exactly how much
// the peer can send before back-pressure sets in. Protocol-level clients are
// built on top of send_text and read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trovand::testing {

using WsDuration = std::chrono::milliseconds;
inline constexpr WsDuration kWsLimit{15'000};

// A failed connect, handshake or send, or an operation on a closed client.
class WsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WsConnectOptions {
  std::string address = "127.0.0.1";
  std::string target = "/";  // request path and query
  std::vector<std::pair<std::string, std::string>> headers;  // added to (or replacing) the handshake's
  WsDuration timeout = kWsLimit;
  int receive_buffer_bytes = 0;  // SO_RCVBUF when set: a small one makes back-pressure set in early
};

struct WsMessage {
  enum class Kind {
    text,
    closed,   // the peer sent a close frame (close_code set) or ended the stream (close_code 0)
    failed,   // reading failed otherwise; data holds the error
    timeout,  // nothing arrived in time; the read stays pending for the next call
  };
  Kind kind = Kind::timeout;
  std::string data;           // payload, close reason or error text
  int close_code = 0;         // code of the peer's close frame, 0 without one
  bool close_frame = false;   // closed by the peer's close frame, not just by the stream's end

  bool is_text() const { return kind == Kind::text; }
  bool is_closed() const { return kind == Kind::closed; }
};
std::ostream& operator<<(std::ostream& out, WsMessage::Kind kind);
std::ostream& operator<<(std::ostream& out, const WsMessage& message);

class WsClient {
 public:
  // TCP connect and WebSocket handshake; throws WsError on failure or time-out.
  static WsClient connect(std::uint16_t port, WsConnectOptions options = {});

  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  // Drops the connection without a close handshake.
  ~WsClient();

  std::uint16_t local_port() const;  // the peer sees us as 127.0.0.1:local_port()
  bool is_open() const;              // no close or failure seen yet

  // Each waits until the frames are written; throws WsError on failure or
  // time-out. A message over 1 MiB goes in frames of 1 MiB.
  void send_text(std::string_view text, WsDuration timeout = kWsLimit);
  void send_binary(std::string_view bytes, WsDuration timeout = kWsLimit);
  void ping(std::string_view payload = {}, WsDuration timeout = kWsLimit);
  // Writes `bytes` as they are on the TCP connection under the WebSocket,
  // e.g. a frame the WebSocket layer would not make.
  void send_raw(std::string_view bytes, WsDuration timeout = kWsLimit);

  // The next message, in arrival order.
  WsMessage read(WsDuration timeout = kWsLimit);
  // Reads until a pong has arrived (messages read meanwhile are kept for
  // read()); true when one did.
  bool wait_pong(WsDuration timeout = kWsLimit);
  std::size_t pongs_received() const;

  // Close handshake with code 1000 (normal); true when the peer answered it.
  // The connection is gone afterwards in any case.
  bool close(WsDuration timeout = kWsLimit);

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The header of one masked frame of `payload_size` bytes, its mask all
// zeros: the payload follows unchanged.
std::string masked_frame_header(int opcode, std::uint64_t payload_size, bool fin = true);
// The same for one final text frame.
inline std::string masked_text_frame_header(std::uint64_t payload_size) { return masked_frame_header(0x1, payload_size); }

// What the server answered to a raw request on a new TCP connection.
struct RawReply {
  std::string received;  // everything read before end of stream or the time limit
  bool peer_closed = false;  // the server ended the connection
};

// Sends `request` unchanged on a new TCP connection (half-closing nothing)
// and reads until the server closes it or `timeout` passes.
RawReply raw_http(std::uint16_t port, std::string_view request, WsDuration timeout = kWsLimit,
                  const std::string& address = "127.0.0.1");

}  // namespace trovand::testing
