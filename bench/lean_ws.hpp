#pragma once
// A lean WebSocket client for benchmarks, so that the client is not what a
// benchmark measures: a blocking socket driven by one thread, its own framing
// instead of a general WebSocket layer, one receive buffer reused for every
// message (read with large reads, several messages per system call), and
// outgoing frames collected in one buffer so that a batch of messages costs
// one write. It speaks only what the benchmarks need: text messages both ways,
// pongs to pings, and the close handshake.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace trovand::bench {

class LeanWebSocket {
 public:
  // Connects to 127.0.0.1:port (no Nagle delay) and completes the handshake;
  // throws std::runtime_error.
  static LeanWebSocket connect(std::uint16_t port);

  LeanWebSocket(LeanWebSocket&& other) noexcept;
  LeanWebSocket& operator=(LeanWebSocket&&) = delete;
  ~LeanWebSocket();

  // Adds one text message to the outgoing batch (masked, as a client must).
  void queue_text(std::string_view text);
  // Writes the outgoing batch, waiting until the socket took all of it.
  void flush();
  void send_text(std::string_view text) {
    queue_text(text);
    flush();
  }
  std::size_t queued_bytes() const { return out_.size(); }

  // The next text message, waiting for it. The view stays valid until the
  // next read. Throws when the peer closes or the connection fails.
  std::string_view read();
  // The next text message if one can be had without waiting.
  std::optional<std::string_view> try_read();

  // Sends a close frame and shuts the connection down (without waiting for
  // the peer's answer).
  void close();
  // Ends the connection both ways at once; a flush blocked in another thread
  // fails. For clients that stopped reading.
  void abort();

 private:
  explicit LeanWebSocket(int fd);
  struct Frame {
    int opcode = 0;
    bool fin = true;
    std::string_view payload;
  };
  std::optional<Frame> next_frame();
  // Reads more from the socket; false when nothing came without waiting
  // (never when `wait`).
  bool fill(bool wait);
  std::optional<std::string_view> message_from(const Frame& frame);
  void queue_frame(int opcode, std::string_view payload);

  int fd_ = -1;
  std::uint8_t mask_[4] = {};
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string fragments_;  // a fragmented message being put together
  std::string message_;    // the last fragmented message, once complete
  std::string out_;
};

}  // namespace trovand::bench
