/*
 * Client side of the WebSocket protocol over one TCP socket, usable two ways: through coroutines
 * (`open`, `fill`, `flush`, `read`) and synchronously through non-blocking calls (`write_now`,
 * `fill_now`, `try_read`) with poll() waits. Outgoing frames are masked and appended to `out_`,
 * which `flush` or `write_now` drains. Incoming bytes gather in `in_` between `in_begin_` and
 * `in_end_`. `next_frame` cuts one frame at a time in place, and `message_from` turns frames into
 * text messages, answering pings and close frames by queuing replies and joining fragments in
 * `fragments_`. Returned views point into `in_` or `message_`, so each lasts only until the next
 * read.
 */
#include "client/websocket.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/sha1.hpp"
#include "util/utf8.hpp"

namespace trovand::client {
namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Each read asks for at least this much free space after `in_end_`; `prepare_fill` grows `in_` to
// keep it.
constexpr std::size_t kReadChunk = 256 * 1024;
// After a flush, a write buffer whose capacity is above this is released.
constexpr std::size_t kKeptWriteBuffer = 16 * 1024 * 1024;
// A handshake answer whose head has not ended after about this many bytes is refused.
constexpr std::size_t kMaxHandshakeAnswer = 16 * 1024;
// The daemon's own limit on a message, with room for the envelope.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024 + 1024 * 1024;
// A longer text is split into frames of exactly this size, followed by one last, shorter frame.
constexpr std::size_t kMaxOutgoingFrame = 1024 * 1024;
constexpr int kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
// The fixed value the WebSocket standard appends to the key before hashing it for
// Sec-WebSocket-Accept.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// XORs `size` bytes with the mask (four bytes, repeated), eight at a time.
void apply_mask(char* data, std::size_t size, const std::uint8_t mask[4]) {
  std::uint64_t wide = 0;
  // The four mask bytes are laid out twice in one 64-bit value. Offsets advance by 8, a multiple
  // of 4, so every word starts at mask phase 0.
  for (int i = 0; i < 8; ++i) wide |= std::uint64_t{mask[i % 4]} << (8 * i);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= wide;
    std::memcpy(data + i, &word, 8);
  }
  // The tail of fewer than 8 bytes continues with `i % 4`, the phase where the words stopped.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

std::string random_key() {
  std::random_device random;
  std::uint8_t nonce[16];
  // Only the low byte of each draw is kept, giving the 16-byte nonce the protocol asks for.
  for (auto& byte : nonce) byte = static_cast<std::uint8_t>(random());
  return base64_encode(std::span<const std::uint8_t>(nonce, sizeof nonce));
}

std::string expected_accept(std::string_view key) {
  util::Sha1 sha1;
  const std::string text = std::string(key) + std::string(kAcceptGuid);
  sha1.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The server must answer with base64(SHA-1(key + GUID)); `open` compares its answer with this.
  const auto digest = sha1.finish();
  return base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

bool same_name(std::string_view a, std::string_view b) {
  // Sizes are compared first so `std::equal` cannot read past `b`. Case is folded because header
  // names are case-insensitive.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of header `name` (case-insensitive) in an HTTP answer head.
std::string header_value(std::string_view head, std::string_view name) {
  // The search begins at the first CRLF, so the status line is skipped.
  std::size_t at = head.find("\r\n");
  // Stops when nothing follows the last CRLF.
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const auto begin = at + 2;
    // The head was cut before the blank line, so its last line has no CRLF; `min` turns npos into
    // the head's end.
    const auto end = std::min(head.find("\r\n", begin), head.size());
    const auto line = head.substr(begin, end - begin);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && same_name(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      // The first match wins and only spaces are trimmed. A missing header gives an empty string,
      // which never equals the base64 accept value.
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// A text message must be UTF-8; the connection fails on one that is not.
std::string_view checked_text(std::string_view message) {
  if (!util::is_valid_utf8(message)) throw ConnectionError("the daemon sent a text message that is not UTF-8");
  return message;
}

// `false` marks an end without a close frame, with code 0 and an empty reason.
ConnectionClosed closed_without_frame() { return ConnectionClosed("the daemon closed the connection", false, 0, {}); }

std::string host_field(const std::string& host, std::uint16_t port) {
  // A host containing a colon is taken as an IPv6 literal and bracketed.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

WebSocket::WebSocket(tcp::socket socket) : socket_(std::move(socket)), in_(kReadChunk) {
  std::random_device random;
  // The `| 1` keeps the xorshift state nonzero, since from zero it would stay zero forever.
  mask_state_ = (std::uint64_t{random()} << 32) | random() | 1;
}

Awaitable<std::unique_ptr<WebSocket>> WebSocket::connect(asio::any_io_executor executor, std::string host,
                                                         std::uint16_t port, Handshake handshake) {
  const auto where = host_field(host, port);
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (resolve_error) throw ConnectionError(fmt::format("cannot resolve {}: {}", host, resolve_error.message()));
  tcp::socket socket(executor);
  // Tries each resolved endpoint in turn until one connects.
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_error) throw ConnectionError(fmt::format("cannot connect to {}: {}", where, connect_error.message()));
  co_return co_await open(std::move(socket), where, std::move(handshake));
}

Awaitable<std::unique_ptr<WebSocket>> WebSocket::open(tcp::socket connected, std::string where, Handshake handshake) {
  error_code ignored;
  // Disables Nagle so small frames go out at once; a failure to set it is ignored.
  connected.set_option(tcp::no_delay(true), ignored);
  auto ws = std::make_unique<WebSocket>(std::move(connected));
  std::vector<std::pair<std::string, std::string>> fields{{"Host", where},
                                                          {"Upgrade", "websocket"},
                                                          {"Connection", "Upgrade"},
                                                          {"Sec-WebSocket-Key", random_key()},
                                                          {"Sec-WebSocket-Version", "13"}};
  const auto field = [&](std::string_view name) {
    return std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return same_name(field.first, name); });
  };
  // A caller's header replaces the default of the same name or is appended. The caller may
  // therefore set its own Sec-WebSocket-Key.
  for (auto& header : handshake.headers) {
    if (auto same = field(header.first); same != fields.end()) {
      same->second = std::move(header.second);
    } else {
      fields.push_back(std::move(header));
    }
  }
  std::string request = fmt::format("GET {} HTTP/1.1\r\n", handshake.target);
  for (const auto& [name, value] : fields) request += fmt::format("{}: {}\r\n", name, value);
  request += "\r\n";
  // Read back after the merge, so the accept check uses the key that was actually sent.
  const auto key = field("Sec-WebSocket-Key")->second;
  auto [write_error, written] =
      co_await asio::async_write(ws->socket_, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (write_error) throw ConnectionError(fmt::format("handshake with {}: {}", where, write_error.message()));
  // The answer's head; whatever follows it is the first WebSocket data.
  for (;;) {
    // Everything received so far is in `in_[0, in_end_)`; the answer may take several reads.
    const std::string_view received(ws->in_.data(), ws->in_end_);
    const auto end = received.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      const auto head = received.substr(0, end);
      const auto status_line = head.substr(0, head.find("\r\n"));
      // Any other status, such as "HTTP/1.1 403 Forbidden", is refused, and the error quotes its
      // status line.
      if (!status_line.starts_with("HTTP/1.1 101")) {
        throw ConnectionError(fmt::format("handshake with {} refused: {}", where, status_line));
      }
      if (header_value(head, "Sec-WebSocket-Accept") != expected_accept(key)) {
        throw ConnectionError(fmt::format("handshake with {}: wrong Sec-WebSocket-Accept", where));
      }
      // Frames the server sent right after the head stay in `in_` from here on, for the first
      // read.
      ws->in_begin_ = end + 4;
      break;
    }
    // Checked only while the head is incomplete, so one more fill may still add up to a chunk
    // beyond the limit.
    if (ws->in_end_ > kMaxHandshakeAnswer) throw ConnectionError(fmt::format("handshake with {}: answer too long", where));
    try {
      co_await ws->fill();
    } catch (const ConnectionError& e) {
      throw ConnectionError(fmt::format("handshake with {}: {}", where, e.what()));
    }
  }
  co_return ws;
}

void WebSocket::queue_frame(int opcode, std::string_view payload, bool fin) {
  const auto size = payload.size();
  char header[14];
  std::size_t length = 0;
  // The first byte holds the FIN bit 0x80 and the opcode.
  header[length++] = static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (size < 126) {
    // The bit 0x80 is the mask flag every client frame must carry; sizes below 126 fit in the
    // seven-bit field.
    header[length++] = static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    // 126 announces a 16-bit big-endian length: 300 bytes give 0x01 0x2C.
    header[length++] = static_cast<char>(0x80 | 126);
    header[length++] = static_cast<char>(size >> 8);
    header[length++] = static_cast<char>(size);
  } else {
    // 127 announces a 64-bit big-endian length. With the mask, the header is at most 2 + 8 + 4 =
    // 14 bytes.
    header[length++] = static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) header[length++] = static_cast<char>(size >> shift);
  }
  // A fresh mask per frame (xorshift: the mask guards proxies, it is no secret).
  mask_state_ ^= mask_state_ << 13;
  mask_state_ ^= mask_state_ >> 7;
  mask_state_ ^= mask_state_ << 17;
  std::uint8_t mask[4];
  // The first four bytes of the state in memory become the frame's mask, sent right after the
  // length.
  std::memcpy(mask, &mask_state_, 4);
  std::memcpy(header + length, mask, 4);
  length += 4;
  out_.append(header, length);
  // The payload is masked in its copy inside `out_`, so the caller's text is left untouched.
  const auto start = out_.size();
  out_.append(payload);
  apply_mask(out_.data() + start, size, mask);
  output_queued_.fire();
}

void WebSocket::queue_text(std::string_view text) {
  // Once a close frame is sent nothing more may follow, so the text is dropped.
  if (close_sent_) return;
  // The daemon takes frames of up to 16 MiB but messages of up to 64 MiB:
  // a long message goes out in pieces.
  int opcode = kText;
  while (text.size() > kMaxOutgoingFrame) {
    // Only the first piece carries the text opcode and only the last has FIN: 2.5 MiB go out as
    // frames of 1 MiB, 1 MiB and 0.5 MiB.
    queue_frame(opcode, text.substr(0, kMaxOutgoingFrame), false);
    text.remove_prefix(kMaxOutgoingFrame);
    opcode = kContinuation;
  }
  queue_frame(opcode, text);
}

void WebSocket::queue_ping(std::string_view payload) {
  if (close_sent_) return;
  queue_frame(kPing, payload.substr(0, 125));  // a control frame's most
}

void WebSocket::queue_close() {
  if (close_sent_) return;
  // 1000 in big-endian order is 0x03 0xE8.
  const char code[2] = {0x03, static_cast<char>(0xE8)};  // 1000, normal
  queue_frame(kClose, std::string_view(code, 2));
  // Set after queuing, so this frame itself still goes out.
  close_sent_ = true;
}

Awaitable<void> WebSocket::flush() {
  // Cleared on both exits, the error path included.
  flushing_ = true;
  while (!out_.empty()) {
    writing_.clear();
    // After the swap, frames queued during the write collect in `out_`, and the loop sends them
    // next until `out_` stays empty.
    std::swap(writing_, out_);
    auto [error, written] =
        co_await asio::async_write(socket_, asio::buffer(writing_), asio::as_tuple(asio::use_awaitable));
    if (error) {
      flushing_ = false;
      throw ConnectionError(fmt::format("sending failed: {}", error.message()));
    }
  }
  flushing_ = false;
  // The buffer is kept for the next flush (a stream fills a few megabytes
  // over and over: giving them back each time made every flush fault its
  // pages in anew), unless one huge message grew it.
  if (writing_.capacity() > kKeptWriteBuffer) std::string().swap(writing_);
  output_written_.fire();
}

void WebSocket::shut_down() {
  error_code ignored;
  // Unlike `shut_down_both_ways`, this also closes the descriptor.
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void WebSocket::prepare_fill() {
  // An empty buffer is rewound without copying.
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0 && in_.size() - in_end_ < kReadChunk) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  // Ensures a whole chunk of free space after `in_end_`.
  if (in_.size() - in_end_ < kReadChunk) in_.resize(in_end_ + kReadChunk);
}

Awaitable<void> WebSocket::fill() {
  prepare_fill();
  auto [error, received] = co_await socket_.async_read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
                                                            asio::as_tuple(asio::use_awaitable));
  // An end of the stream without a close frame becomes a ConnectionClosed.
  if (error == asio::error::eof) throw closed_without_frame();
  if (error) throw ConnectionError(fmt::format("receiving failed: {}", error.message()));
  in_end_ += received;
}

namespace {
// poll() itself: asio's own wait does not wait on a socket made non-blocking.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd ready{fd, events, 0};
  for (;;) {
    const int count = ::poll(&ready, 1, timeout_ms);
    // 0 means the timeout passed. On EINTR poll() restarts with the full timeout, so a signal can
    // lengthen the total wait.
    if (count >= 0) return count > 0;
    if (errno != EINTR) throw ConnectionError(fmt::format("waiting on the socket failed: {}", std::strerror(errno)));
  }
}
}  // namespace

bool WebSocket::wait_readable(int timeout_ms) { return wait_for(socket_.native_handle(), POLLIN, timeout_ms); }
bool WebSocket::wait_writable(int timeout_ms) { return wait_for(socket_.native_handle(), POLLOUT, timeout_ms); }

bool WebSocket::write_now() {
  error_code error;
  // Switched to non-blocking on first use, so `write_some` reports would_block instead of waiting.
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  while (!out_.empty()) {
    const auto written = socket_.write_some(asio::buffer(out_), error);
    // The socket's buffer is full; the rest stays in `out_` for the next call.
    if (error == asio::error::would_block || error == asio::error::try_again) return false;
    if (error) throw ConnectionError(fmt::format("sending failed: {}", error.message()));
    // A partial write removes only what was written.
    out_.erase(0, written);
  }
  return true;
}

// Keeps the descriptor open, so this can run while another thread polls it.
void WebSocket::shut_down_both_ways() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

bool WebSocket::fill_now() {
  prepare_fill();
  error_code error;
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  const auto received = socket_.read_some(asio::buffer(in_.data() + in_end_, in_.size() - in_end_), error);
  // Nothing to read right now; `try_read` then returns nullopt.
  if (error == asio::error::would_block || error == asio::error::try_again) return false;
  if (error == asio::error::eof) throw closed_without_frame();
  if (error) throw ConnectionError(fmt::format("receiving failed: {}", error.message()));
  in_end_ += received;
  return true;
}

bool WebSocket::next_frame(Frame& frame) {
  const auto available = in_end_ - in_begin_;
  // Two bytes is the smallest frame header.
  if (available < 2) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + in_begin_);
  // A server must not mask its frames.
  if (p[1] & 0x80) throw ConnectionError("the daemon sent a masked frame");
  // No extension was agreed on, so no reserved bit may be set.
  if (p[0] & 0x70) throw ConnectionError("the daemon sent a frame with reserved bits set");
  std::size_t header = 2;
  std::uint64_t size = p[1] & 0x7F;
  if (size == 126) {
    if (available < 4) return false;
    size = (std::uint64_t{p[2]} << 8) | p[3];
    header = 4;
  } else if (size == 127) {
    if (available < 10) return false;
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
    header = 10;
  }
  // Checked before waiting for the payload, so an oversized length fails at once instead of
  // growing `in_` to hold it.
  if (size > kMaxMessage) throw ConnectionError("the daemon sent a frame over the size limit");
  if (available < header + size) {
    // Room for the whole frame, so that the next reads complete it.
    if (in_.size() - in_begin_ < header + size + kReadChunk) {
      std::memmove(in_.data(), in_.data() + in_begin_, available);
      in_begin_ = 0;
      in_end_ = available;
      in_.resize(header + size + kReadChunk);
    }
    return false;
  }
  frame.opcode = p[0] & 0x0F;
  frame.fin = (p[0] & 0x80) != 0;
  // A view into `in_`, valid until a later fill moves or resizes the buffer.
  frame.payload = std::string_view(in_.data() + in_begin_ + header, size);
  in_begin_ += header + size;
  return true;
}

std::optional<std::string_view> WebSocket::message_from(const Frame& frame) {
  switch (frame.opcode) {
    // A ping is answered by queuing a pong with the same payload; the caller gets nothing back.
    case kPing: queue_frame(kPong, std::string(frame.payload)); return std::nullopt;
    case kPong: ++pongs_; return std::nullopt;
    case kClose: {
      // The answering close is queued before the throw, so a caller can still flush it.
      queue_close();
      int code = 0;
      std::string reason;
      if (frame.payload.size() >= 2) {
        // The status code is the payload's first two bytes, big-endian. A shorter payload leaves
        // code 0 and an empty reason.
        code = (static_cast<std::uint8_t>(frame.payload[0]) << 8) | static_cast<std::uint8_t>(frame.payload[1]);
        reason.assign(frame.payload.substr(2));
      }
      throw ConnectionClosed("the daemon closed the connection", true, code, std::move(reason));
    }
    case kBinary: throw ConnectionError("the daemon sent a binary message");
    case kText:
      if (fragmenting_) throw ConnectionError("the daemon began a message inside another");
      // An unfragmented message is returned as a view into `in_`, without a copy.
      if (frame.fin) return checked_text(frame.payload);
      // The first fragment is copied, since `in_` may move before the rest arrives.
      fragments_.assign(frame.payload);
      fragmenting_ = true;
      return std::nullopt;
    case kContinuation:
      if (!fragmenting_) throw ConnectionError("the daemon continued a message it never began");
      // The total is checked before appending, so `fragments_` never grows past `kMaxMessage`.
      if (fragments_.size() + frame.payload.size() > kMaxMessage) {
        throw ConnectionError("the daemon sent a message over the size limit");
      }
      fragments_.append(frame.payload);
      if (!frame.fin) return std::nullopt;
      fragmenting_ = false;
      // The text moves into `message_`, so the returned view stays valid while `fragments_` is
      // reused.
      message_ = std::move(fragments_);
      fragments_.clear();
      return checked_text(message_);
    default: throw ConnectionError(fmt::format("the daemon sent a frame of unknown opcode {}", frame.opcode));
  }
}

Awaitable<std::string_view> WebSocket::read() {
  // A buffer grown for one large message is given back once it has been read.
  if (in_begin_ == in_end_ && in_.size() > 4 * kReadChunk) {
    in_begin_ = in_end_ = 0;
    // The swap puts a fresh 256 KiB buffer in place, and the large one is freed.
    std::vector<char>(kReadChunk).swap(in_);
  }
  for (;;) {
    Frame frame;
    if (!next_frame(frame)) {
      co_await fill();
      continue;
    }
    // Control frames and unfinished fragments give nullopt, so the loop goes on to the next frame.
    if (auto message = message_from(frame)) co_return *message;
  }
}

std::optional<std::string_view> WebSocket::try_read() {
  for (;;) {
    Frame frame;
    if (!next_frame(frame)) {
      // Never blocks: with no whole frame buffered and nothing on the socket, it returns nullopt,
      // and a partial frame stays buffered for the next call.
      if (!fill_now()) return std::nullopt;
      continue;
    }
    if (auto message = message_from(frame)) return message;
  }
}

}  // namespace trovand::client
