/*
 * Implements the test WebSocket client: each WsClient owns an Impl holding the library's
 * SyncWebSocket, an inbox of messages read ahead, an open flag and a count of pongs already
 * claimed. Text and pings go through the WebSocket's own queue and are flushed; binary messages
 * and raw bytes skip that queue and are written straight on the TCP socket, but only after a
 * flush, so bytes reach the wire in call order. read serves the inbox first, which wait_pong fills
 * with messages it meets while waiting for a pong. Once an end or failure is seen, open is false
 * and the sending calls throw WsError. raw_http stands apart: one plain TCP exchange under a
 * deadline.
 */
#include "support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include <fmt/format.h>

#include "client/sync_websocket.hpp"

namespace trovand::testing {
namespace {

using Clock = std::chrono::steady_clock;
using client::ConnectionClosed;
using client::ConnectionError;
using client::SyncWebSocket;

// WebSocket opcodes for a binary frame and a continuation frame, used by send_binary.
constexpr int kBinary = 0x2, kContinuation = 0x0;
// Largest payload of one frame in send_binary: 2.5 MiB goes out as 1 MiB binary (no FIN), 1 MiB
// continuation, then 0.5 MiB continuation with FIN.
constexpr std::size_t kFrameSize = 1024 * 1024;

}  // namespace

std::ostream& operator<<(std::ostream& out, WsMessage::Kind kind) {
  switch (kind) {
    case WsMessage::Kind::text: return out << "text";
    case WsMessage::Kind::closed: return out << "closed";
    case WsMessage::Kind::failed: return out << "failed";
    case WsMessage::Kind::timeout: return out << "timeout";
  }
  return out << "?";
}

std::ostream& operator<<(std::ostream& out, const WsMessage& message) {
  out << message.kind;
  if (message.kind == WsMessage::Kind::closed) {
    // close_frame tells a close frame from a bare end of stream; only the former has a meaningful
    // code.
    out << (message.close_frame ? " by close frame (code " + std::to_string(message.close_code) + ")" : " by end of stream");
  }
  if (!message.data.empty()) out << ": " << message.data;
  return out;
}

struct WsClient::Impl {
  // The port is read once here and kept, so local_port() returns the stored value.
  explicit Impl(SyncWebSocket connected) : ws(std::move(connected)), local_port(ws.local_port()) {}

  SyncWebSocket ws;
  std::uint16_t local_port;
  std::deque<WsMessage> inbox;
  bool open = true;
  // How many pongs wait_pong has already reported; a pong counts as new only while
  // pongs_received() exceeds this.
  std::size_t pongs_claimed = 0;

  // The connection's end as a message; nothing can be sent or read after it.
  WsMessage ended(const ConnectionError& error) {
    open = false;
    WsMessage message;
    // A ConnectionClosed is an orderly end and becomes a closed message; any other ConnectionError
    // becomes failed with its text.
    if (const auto* closed = dynamic_cast<const ConnectionClosed*>(&error)) {
      message.kind = WsMessage::Kind::closed;
      message.close_frame = closed->by_close_frame;
      message.close_code = closed->code;
      message.data = closed->by_close_frame ? closed->reason : "end of stream";
    } else {
      message.kind = WsMessage::Kind::failed;
      message.data = error.what();
    }
    return message;
  }

  // The next message from the socket, or its end; nullopt when nothing
  // came before the deadline.
  std::optional<WsMessage> read_one(Clock::time_point deadline) {
    try {
      auto text = ws.read(deadline);
      // An empty result means the deadline passed; read turns that into a timeout message.
      if (!text) return std::nullopt;
      return WsMessage{WsMessage::Kind::text, std::string(*text)};
    } catch (const ConnectionError& error) {
      return ended(error);
    }
  }

  // Gives up on the connection after a time-out or failure.
  [[noreturn]] void fail(const char* what, std::string_view why) {
    open = false;
    // Aborts and clears open before throwing, so every later send on this client throws from
    // require_open.
    ws.abort();
    throw WsError(fmt::format("{}: {}", what, why));
  }

  void require_open(const char* what) const {
    if (!open) throw WsError(fmt::format("{}: the connection is closed", what));
  }

  // Writes what the WebSocket has queued.
  void flush(const char* what, Clock::time_point deadline) {
    try {
      if (!ws.flush(deadline)) fail(what, "timed out");
    } catch (const ConnectionError& error) {
      fail(what, error.what());
    }
  }

  // Writes `bytes` on the TCP connection, after anything the WebSocket queued.
  void write_raw(const char* what, std::string_view bytes, Clock::time_point deadline) {
    // Flushing first keeps frames the WebSocket already queued ahead of the raw bytes.
    flush(what, deadline);
    const int fd = ws.websocket().next_layer().native_handle();
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT makes a
      // full send buffer return EAGAIN so the loop can wait under the deadline.
      const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written >= 0) {
        // A partial write leaves the rest in `bytes` for the next pass.
        bytes.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail(what, std::strerror(errno));
      if (Clock::now() >= deadline) fail(what, "timed out");
      ws.wait_writable(deadline);
    }
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

WsClient WsClient::connect(std::uint16_t port, WsConnectOptions options) {
  client::SyncConnectOptions connect;
  connect.address = options.address;
  connect.handshake.target = options.target;
  connect.handshake.headers = options.headers;
  connect.receive_buffer_bytes = options.receive_buffer_bytes;
  connect.timeout = options.timeout;
  try {
    // Connect and handshake errors are rethrown as WsError naming address, port and target.
    return WsClient(std::make_unique<Impl>(SyncWebSocket::connect(port, std::move(connect))));
  } catch (const ConnectionError& error) {
    throw WsError(fmt::format("connect to {}:{}{}: {}", options.address, port, options.target, error.what()));
  }
}

std::uint16_t WsClient::local_port() const { return impl_->local_port; }
bool WsClient::is_open() const { return impl_->open; }
std::size_t WsClient::pongs_received() const { return impl_->ws.pongs_received(); }

void WsClient::send_text(std::string_view text, WsDuration timeout) {
  impl_->require_open("send_text");
  impl_->ws.queue_text(text);
  impl_->flush("send_text", Clock::now() + timeout);
}

void WsClient::send_binary(std::string_view bytes, WsDuration timeout) {
  impl_->require_open("send_binary");
  std::string frames;
  int opcode = kBinary;
  do {
    const auto piece = bytes.substr(0, kFrameSize);
    bytes.remove_prefix(piece.size());
    // FIN is set on the piece that empties `bytes`; an empty message still yields one empty final
    // binary frame, since the loop runs at least once.
    frames += masked_frame_header(opcode, piece.size(), bytes.empty());
    frames += piece;
    opcode = kContinuation;
  } while (!bytes.empty());
  impl_->write_raw("send_binary", frames, Clock::now() + timeout);
}

void WsClient::send_raw(std::string_view bytes, WsDuration timeout) {
  impl_->require_open("send_raw");
  impl_->write_raw("send_raw", bytes, Clock::now() + timeout);
}

std::string masked_frame_header(int opcode, std::uint64_t payload_size, bool fin) {
  std::string header;
  // First byte: FIN bit 0x80 combined with the opcode.
  header += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // Payload length with the mask bit set: under 126 fits the second byte; up to 65535 uses 126
  // plus two big-endian bytes, so 300 gives 0xFE 0x01 0x2C; larger uses 127 plus eight bytes.
  if (payload_size < 126) {
    header += static_cast<char>(0x80 | payload_size);
  } else if (payload_size <= 0xFFFF) {
    header += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((payload_size >> shift) & 0xFF);
  } else {
    header += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((payload_size >> shift) & 0xFF);
  }
  header.append(4, '\0');  // a mask of zeros leaves the payload as it is
  return header;
}

void WsClient::ping(std::string_view payload, WsDuration timeout) {
  impl_->require_open("ping");
  impl_->ws.queue_ping(payload);
  impl_->flush("ping", Clock::now() + timeout);
}

WsMessage WsClient::read(WsDuration timeout) {
  auto& self = *impl_;
  if (self.inbox.empty()) {
    // After the end, reads return a closed message at once without touching the socket.
    if (!self.open) return WsMessage{WsMessage::Kind::closed, "the connection is closed", 0};
    auto message = self.read_one(Clock::now() + timeout);
    // A default WsMessage has kind timeout.
    if (!message) return WsMessage{};
    return *message;
  }
  auto message = std::move(self.inbox.front());
  self.inbox.pop_front();
  return message;
}

bool WsClient::wait_pong(WsDuration timeout) {
  auto& self = *impl_;
  const auto deadline = Clock::now() + timeout;
  // Reads frame by frame: a pong ends no read of a message.
  while (self.ws.pongs_received() <= self.pongs_claimed) {
    if (!self.open) return false;
    try {
      if (auto text = self.ws.try_read()) {
        self.inbox.push_back(WsMessage{WsMessage::Kind::text, std::string(*text)});
        continue;
      }
    } catch (const ConnectionError& error) {
      // ended clears open, so the next pass returns false unless a new pong was already counted.
      self.inbox.push_back(self.ended(error));
      continue;
    }
    // try_read can take in a pong without returning text, so the count is checked again before
    // waiting.
    if (self.ws.pongs_received() > self.pongs_claimed) break;
    if (Clock::now() >= deadline) return false;
    self.ws.wait_readable(deadline);
  }
  ++self.pongs_claimed;
  return true;
}

bool WsClient::close(WsDuration timeout) {
  auto& self = *impl_;
  bool answered = false;
  // The close handshake is tried only on an open connection; the socket is aborted either way.
  if (self.open) answered = self.ws.close_and_wait(Clock::now() + timeout);
  self.open = false;
  self.ws.abort();
  return answered;
}

RawReply raw_http(std::uint16_t port, std::string_view request, WsDuration timeout, const std::string& address) {
  const auto deadline = Clock::now() + timeout;
  // Milliseconds left until the deadline, clamped at 0, as poll's time limit.
  const auto left = [&] {
    return static_cast<int>(
        std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) throw WsError("not an IPv4 address: " + address);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw WsError("socket: " + std::string(std::strerror(errno)));
  // Closes the socket on every return and throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    throw WsError(fmt::format("connect to {}:{}: {}", address, port, std::strerror(errno)));
  }
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other send error stops sending but still reads, so an early answer is not lost.
      break;  // the server may already have answered and closed
    }
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  RawReply reply;
  std::array<char, 8192> buffer;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left());
    if (ready < 0 && errno == EINTR) continue;
    // A time-out returns what arrived so far with peer_closed false.
    if (ready <= 0) return reply;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // recv of 0 is end of stream; an error is treated the same way.
    if (n <= 0) {
      reply.peer_closed = true;
      return reply;
    }
    reply.received.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace trovand::testing
