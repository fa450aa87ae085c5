/*
 * Implements the benchmark WebSocket client over a blocking loopback TCP socket. connect sends the
 * upgrade request and leaves any bytes after the answer's head in the receive buffer `in_`, where
 * the frame parser will find them. Outgoing frames are masked and appended to `out_` by
 * queue_frame and written only by flush. On the receiving side, fill appends socket bytes to `in_`
 * and next_frame cuts whole frames from `[in_begin_, in_end_)`. message_from answers pings,
 * rejoins fragments and yields text, which read and try_read return as views into `in_` or
 * `message_`.
 */
#include "lean_ws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace trovand::bench {
namespace {

// The least free space kept after `in_end_` before each recv; the buffer starts at four of these.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr int kText = 0x1, kContinuation = 0x0, kClose = 0x8, kPing = 0x9, kPong = 0xA;

[[noreturn]] void fail_errno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
    // short sends are resumed from where they stopped.
    const auto written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_errno("send");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// XORs `size` bytes with the 4-byte mask, eight at a time where it can.
void apply_mask(char* data, std::size_t size, const std::uint8_t mask[4]) {
  std::uint64_t wide = 0;
  // Repeats the mask twice across 64 bits, so that on a little-endian host byte k of `wide` is
  // mask[k % 4].
  for (int i = 0; i < 8; ++i) wide |= std::uint64_t{mask[i % 4]} << (8 * i);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  // `i` leaves the wide loop at a multiple of 8, so `i % 4` continues the mask pattern where the
  // wide loop stopped.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

}  // namespace

LeanWebSocket LeanWebSocket::connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  // The object owns the descriptor before connect can fail, so a throw from here on still closes
  // it.
  LeanWebSocket ws(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail_errno("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  write_all(fd, request.data(), request.size());
  // The answer's head; whatever follows it is the first WebSocket data.
  for (;;) {
    // Blocking reads accumulate until the blank line ending the response head arrives; the accept
    // key in the answer is not checked.
    ws.fill(true);
    const std::string_view received(ws.in_.data(), ws.in_end_);
    const auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (!received.starts_with("HTTP/1.1 101")) {
      throw std::runtime_error("handshake refused: " + std::string(received.substr(0, end)));
    }
    ws.in_begin_ = end + 4;
    break;
  }
  return ws;
}

// One random mask is drawn here and reused for every frame this client sends.
LeanWebSocket::LeanWebSocket(int fd) : fd_(fd), in_(4 * kReadChunk) {
  std::random_device random;
  for (auto& byte : mask_) byte = static_cast<std::uint8_t>(random());
}

LeanWebSocket::LeanWebSocket(LeanWebSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      in_(std::move(other.in_)),
      in_begin_(other.in_begin_),
      in_end_(other.in_end_),
      fragments_(std::move(other.fragments_)),
      message_(std::move(other.message_)),
      out_(std::move(other.out_)) {
  std::memcpy(mask_, other.mask_, sizeof mask_);
}

LeanWebSocket::~LeanWebSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void LeanWebSocket::queue_frame(int opcode, std::string_view payload) {
  const auto size = payload.size();
  char header[14];
  std::size_t length = 0;
  header[length++] = static_cast<char>(0x80 | opcode);
  // Length forms, with the mask bit set: under 126 fits in the second byte; e.g. 300 bytes takes
  // marker 126 plus two bytes, an 8-byte header; 70000 takes 127 plus eight bytes, a 14-byte
  // header.
  if (size < 126) {
    header[length++] = static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    header[length++] = static_cast<char>(0x80 | 126);
    header[length++] = static_cast<char>(size >> 8);
    header[length++] = static_cast<char>(size);
  } else {
    header[length++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header[length++] = static_cast<char>(size >> shift);
  }
  std::memcpy(header + length, mask_, 4);
  length += 4;
  out_.append(header, length);
  const auto start = out_.size();
  out_.append(payload);
  // Masks in place after the copy, so the caller's payload is untouched.
  apply_mask(out_.data() + start, size, mask_);
}

void LeanWebSocket::queue_text(std::string_view text) { queue_frame(kText, text); }

void LeanWebSocket::flush() {
  write_all(fd_, out_.data(), out_.size());
  out_.clear();
}

bool LeanWebSocket::fill(bool wait) {
  // An emptied buffer is rewound for free; otherwise unread bytes move to the front only when less
  // than a chunk is free at the end. E.g. with 1 MiB, begin 800 KiB and end 900 KiB, 100 KiB move
  // and end becomes 100 KiB.
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_.size() - in_end_ < kReadChunk && in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  // When compaction cannot free a chunk, the buffer grows, which invalidates earlier payload
  // views.
  if (in_.size() - in_end_ < kReadChunk) in_.resize(in_end_ + kReadChunk);
  for (;;) {
    const auto received = ::recv(fd_, in_.data() + in_end_, in_.size() - in_end_, wait ? 0 : MSG_DONTWAIT);
    if (received > 0) {
      in_end_ += static_cast<std::size_t>(received);
      return true;
    }
    if (received == 0) throw std::runtime_error("the peer closed the connection");
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    fail_errno("recv");
  }
}

std::optional<LeanWebSocket::Frame> LeanWebSocket::next_frame() {
  const auto available = in_end_ - in_begin_;
  if (available < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + in_begin_);
  std::size_t header = 2;
  std::uint64_t size = p[1] & 0x7F;
  // Frames from the server must be unmasked, so a set mask bit is rejected.
  if (p[1] & 0x80) throw std::runtime_error("the server sent a masked frame");
  if (size == 126) {
    if (available < 4) return std::nullopt;
    size = (std::uint64_t{p[2]} << 8) | p[3];
    header = 4;
  } else if (size == 127) {
    if (available < 10) return std::nullopt;
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
    header = 10;
  }
  // An incomplete frame leaves `in_begin_` unchanged, so the next call reparses it after fill adds
  // bytes.
  if (available < header + size) return std::nullopt;
  Frame frame;
  frame.opcode = p[0] & 0x0F;
  frame.fin = (p[0] & 0x80) != 0;
  frame.payload = std::string_view(in_.data() + in_begin_ + header, size);
  in_begin_ += header + size;
  return frame;
}

std::optional<std::string_view> LeanWebSocket::message_from(const Frame& frame) {
  switch (frame.opcode) {
    case kPing: {
      const std::string payload(frame.payload);
      queue_frame(kPong, payload);
      flush();
      return std::nullopt;
    }
    case kPong: return std::nullopt;
    case kClose: throw std::runtime_error("the peer closed the WebSocket");
    case kText:
      if (frame.fin) return frame.payload;
      fragments_.assign(frame.payload);
      return std::nullopt;
    case kContinuation:
      fragments_.append(frame.payload);
      if (!frame.fin) return std::nullopt;
      // The finished message moves to `message_` so its view survives later fragments; clear gives
      // the moved-from string a defined empty state.
      message_ = std::move(fragments_);
      fragments_.clear();
      return std::string_view(message_);
    default: throw std::runtime_error("unexpected frame, opcode " + std::to_string(frame.opcode));
  }
}

std::string_view LeanWebSocket::read() {
  for (;;) {
    if (auto frame = next_frame()) {
      if (auto message = message_from(*frame)) return *message;
      continue;
    }
    fill(true);
  }
}

std::optional<std::string_view> LeanWebSocket::try_read() {
  for (;;) {
    if (auto frame = next_frame()) {
      if (auto message = message_from(*frame)) return *message;
      continue;
    }
    // Keeps parsing while non-blocking reads bring data; gives up only when the socket has nothing
    // ready.
    if (!fill(false)) return std::nullopt;
  }
}

void LeanWebSocket::close() {
  if (fd_ < 0) return;
  const char code[2] = {0x03, static_cast<char>(0xE8)};  // 1000, normal
  queue_frame(kClose, std::string_view(code, 2));
  // A failed flush is ignored so that the write side is still shut down.
  try {
    flush();
  } catch (const std::runtime_error&) {
  }
  ::shutdown(fd_, SHUT_WR);
}

void LeanWebSocket::abort() {
  // Shutting down both directions makes reads and writes on the socket fail, including ones
  // another thread is blocked in.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace trovand::bench
