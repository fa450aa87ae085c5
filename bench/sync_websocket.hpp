#pragma once
// The client library's WebSocket driven synchronously, for benchmarks that
// run each connection from a blocking thread of its own: reads and writes
// go straight to the socket and wait on it with poll(), no event loop in
// between (only the handshake runs on a private io_context). Framing and
// buffers are the library's own (large reads serving several frames, a
// batch of frames in one write); this adds only the blocking calls around
// them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace trovand::bench {

class SyncWebSocket {
 public:
  // Connects to 127.0.0.1:port and completes the handshake; throws
  // std::runtime_error.
  static SyncWebSocket connect(std::uint16_t port);

  SyncWebSocket(SyncWebSocket&&) noexcept;
  SyncWebSocket& operator=(SyncWebSocket&&) = delete;
  ~SyncWebSocket();

  // Adds one text message to the outgoing batch.
  void queue_text(std::string_view text);
  // Writes the outgoing batch, waiting until the socket took all of it.
  void flush();
  void send_text(std::string_view text) {
    queue_text(text);
    flush();
  }
  std::size_t queued_bytes() const;

  // The next text message, waiting for it. The view stays valid until the
  // next read. Throws when the peer closes or the connection fails.
  std::string_view read();
  // The next text message if one can be had without waiting.
  std::optional<std::string_view> try_read();

  // Sends a close frame and ends the connection (without waiting for the
  // peer's answer).
  void close();
  // Ends the connection both ways; may be called from another thread, and a
  // flush or read blocked in the connection's own thread fails. For clients
  // that stopped reading.
  void abort();

 private:
  struct State;
  explicit SyncWebSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trovand::bench
