#pragma once
// The WebSocket driven synchronously, for programs that run each connection
// from a blocking thread of their own (benchmarks, test clients): reads and
// writes go straight to the socket and wait on it with poll(), no event loop
// in between (only the connect and handshake run on a private io_context).
// Framing and buffers are WebSocket's own (large reads serving several
// frames, a batch of frames in one write); this adds the blocking calls
// around them, each with an optional deadline.
//
// Nothing is read unless a read is asked for, so a caller controls how much
// the peer can send before TCP holds it back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/websocket.hpp"

namespace trovand::client {

struct SyncConnectOptions {
  std::string address = "127.0.0.1";  // an IPv4 or IPv6 address
  Handshake handshake;
  // SO_RCVBUF, set before connecting (so the window the peer sees stays
  // small) when above 0.
  int receive_buffer_bytes = 0;
  std::chrono::milliseconds timeout{30'000};  // for the connect and the handshake together
};

class SyncWebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  // No deadline: wait as long as it takes.
  using Deadline = std::optional<Clock::time_point>;

  // Connects and completes the handshake; throws ConnectionError (also when
  // the time limit passes).
  static SyncWebSocket connect(std::uint16_t port, SyncConnectOptions options = {});

  SyncWebSocket(SyncWebSocket&&) noexcept;
  SyncWebSocket& operator=(SyncWebSocket&&) noexcept;
  ~SyncWebSocket();

  // Adds one text message to the outgoing batch.
  void queue_text(std::string_view text);
  void queue_ping(std::string_view payload = {});
  // Writes the outgoing batch, waiting until the socket took all of it;
  // false when the deadline passed first. Throws ConnectionError.
  bool flush(Deadline deadline = std::nullopt);
  void send_text(std::string_view text) {
    queue_text(text);
    flush();
  }
  std::size_t queued_bytes() const;

  // The next text message, waiting for it; nullopt when the deadline passed
  // first (a message partly received stays for the next read). The view
  // stays valid until the next read. Throws ConnectionClosed when the peer
  // closes, ConnectionError when the connection fails.
  std::optional<std::string_view> read(Deadline deadline);
  std::string_view read() { return *read(std::nullopt); }
  // The next text message if one can be had without waiting.
  std::optional<std::string_view> try_read();
  std::size_t pongs_received() const;

  // Waits until the socket has something to read, or takes more; false
  // when the deadline passed first. For callers that read frame by frame
  // (try_read) or write on the socket themselves.
  bool wait_readable(Deadline deadline);
  bool wait_writable(Deadline deadline);

  // Sends a close frame and ends the connection (without waiting for the
  // peer's answer).
  void close();
  // The close handshake: sends a close frame and reads (dropping messages)
  // until the peer's answer; true when it came before the deadline. The
  // connection is ended both ways afterwards in any case.
  bool close_and_wait(Deadline deadline);
  // Ends the connection both ways; may be called from another thread, and a
  // flush or read blocked in the connection's own thread fails. For clients
  // that stopped reading.
  void abort();

  std::uint16_t local_port() const;
  // The WebSocket itself, e.g. to write on its socket what no WebSocket
  // would send (tests of the peer's checks).
  WebSocket& websocket();

 private:
  struct State;
  explicit SyncWebSocket(std::unique_ptr<State> state);
  // Flushes what a read queued (a pong, the answer to a close) at once.
  void flush_replies(std::size_t queued_before);
  std::unique_ptr<State> state_;
};

}  // namespace trovand::client
