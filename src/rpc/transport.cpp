#include "rpc/transport.hpp"

#include <array>
#include <algorithm>
#include <bit>
#include <cctype>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/logging.hpp"

namespace trovand::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using util::Awaitable;

const logging::Target server_log{"server"};
const logging::Target log{"rpc::socket"};

constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Reads from the TCP socket take up to this much at once. The read buffer
// grows towards it while reads fill the buffer (a busy upload) and shrinks
// back to the size of what the last read found, so that an idle connection
// holds a small one.
constexpr std::size_t read_block_size = 256 * 1024;
constexpr std::size_t min_read_block_size = 4 * 1024;

// Buffers a connection reuses from message to message are given back when
// the connection is about to wait and they have grown beyond this.
constexpr std::size_t idle_buffer_limit = 16 * 1024;

std::size_t next_read_block_size(std::size_t current, std::size_t last_read) {
  if (last_read >= current) return std::min(current * 2, read_block_size);
  return std::max(std::bit_ceil(last_read), min_read_block_size);
}

void release_if_large(std::string& buffer) {
  if (buffer.capacity() > idle_buffer_limit) std::string().swap(buffer);
}

// The WebSocket layer limits a message's size but not a frame's: the frame
// headers are followed here, in the bytes as the layer takes them.
constexpr std::uint64_t max_frame_bytes = 16 * 1024 * 1024;

class FrameSizeCheck {
 public:
  // Follows `size` more bytes of the stream; false once a frame longer than
  // the limit has been announced.
  bool pass(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (payload_left_ > 0) {
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
        payload_left_ -= skipped;
        data += skipped;
        size -= skipped;
        continue;
      }
      header_[header_size_++] = *data++;
      --size;
      if (header_size_ < 2 || header_size_ < header_length()) continue;
      header_size_ = 0;
      payload_left_ = payload_length();
      if (payload_left_ > max_frame_bytes) return false;
    }
    return true;
  }

 private:
  std::size_t extended_length_bytes() const {
    const auto length = header_[1] & 0x7F;
    return length == 126 ? 2 : length == 127 ? 8 : 0;
  }
  std::size_t header_length() const { return 2 + extended_length_bytes() + ((header_[1] & 0x80) ? 4 : 0); }
  std::uint64_t payload_length() const {
    const auto bytes = extended_length_bytes();
    if (bytes == 0) return header_[1] & 0x7F;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | header_[2 + i];
    return length;
  }

  std::array<unsigned char, 14> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0;
};

class FrameErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket frame"; }
  std::string message(int) const override { return "WebSocket frame larger than 16777216 bytes"; }
};

util::error_code frame_too_large() {
  static const FrameErrorCategory category;
  return util::error_code(1, category);
}

// The TCP socket under a connection's WebSocket. A system call per frame read
// or written costs more than everything else a small message needs, so this
// layer reads in blocks and lets the sender gather the frames of all the
// messages that are ready into one write (`hold_writes` ... `flush`).
//
// Every operation runs on the connection's serial executor, the socket's.
// Writes made while writes are held, or while a flush is under way (control
// frames the WebSocket layer answers by itself), are appended to the pending
// bytes and complete at once; the flush writes them. Closing the WebSocket
// tears the socket down only after the pending bytes are written.
class BufferedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit BufferedSocket(tcp::socket socket)
      : socket_(std::move(socket)), read_buffer_(min_read_block_size), flush_done_(socket_.get_executor()) {
    flush_done_.expires_at(asio::steady_timer::time_point::max());
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(util::error_code, std::size_t)>(ReadOp<MutableBuffers>{this, buffers},
                                                                          token, socket_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(util::error_code, std::size_t)>(WriteOp<ConstBuffers>{this, buffers},
                                                                          token, socket_);
  }

  // From now until `flush`, writes only gather their bytes.
  void hold_writes() noexcept { held_ = true; }

  // Whether bytes read from the socket wait here to be taken.
  bool has_buffered_input() const noexcept { return buffered() > 0; }

  // From now on (the upgrade done) every byte taken is a frame's, and a
  // frame over the limit fails the read that takes its header, and every
  // read after it.
  void check_frame_sizes() noexcept { frames_ = FrameSizeCheck(); }

  // Gives back the write buffers grown by a large batch; for when nothing
  // more is about to be written.
  void release_write_buffers() {
    if (flushing_ || held_) return;
    release_if_large(pending_);
    release_if_large(in_flight_);
  }

  // Synchronous writes only ever gather: the sender frames a batch of
  // messages with them (no trip through the scheduler per frame) and then
  // writes the batch with `flush`.
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, util::error_code& ec) {
    ec = {};
    return append_pending(buffers);
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return append_pending(buffers);
  }
  // Reads are asynchronous only; these exist for the WebSocket layer's
  // stream requirements and are never called.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers&, util::error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers&) {
    throw boost::system::system_error(asio::error::operation_not_supported);
  }

  // Writes everything pending; the first write error, if any.
  Awaitable<util::error_code> flush() {
    held_ = false;
    while (flushing_) co_await wait_for_flush();
    flushing_ = true;
    // Ends the flush however this coroutine ends, cancellation included, so
    // that a teardown waiting for it goes on.
    struct FlushEnd {
      BufferedSocket& socket;
      ~FlushEnd() {
        socket.in_flight_.clear();
        socket.end_flush();
      }
    } flush_end{*this};
    util::error_code ec;
    while (!pending_.empty() && !ec) {
      std::swap(pending_, in_flight_);
      auto [write_error, written] = co_await asio::async_write(socket_, asio::buffer(in_flight_), as_tuple_awaitable);
      in_flight_.clear();
      ec = write_error;
    }
    co_return ec;
  }

  template <typename Handler>
  friend void async_teardown(beast::role_type role, BufferedSocket& socket, Handler&& handler) {
    asio::async_compose<Handler, void(util::error_code)>(TeardownOp{&socket, role}, handler, socket.socket_);
  }

 private:
  std::size_t buffered() const noexcept { return read_end_ - read_begin_; }

  template <typename MutableBuffers>
  bool pass_frames(const MutableBuffers& buffers, std::size_t size) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && size > 0; ++it) {
      const asio::mutable_buffer buffer(*it);
      const auto part = std::min(buffer.size(), size);
      if (!frames_->pass(static_cast<const unsigned char*>(buffer.data()), part)) return false;
      size -= part;
    }
    return true;
  }

  // The buffer is resized only while empty, as the next read starts.
  void resize_empty_read_buffer() {
    if (next_read_size_ != read_buffer_.size()) std::vector<char>(next_read_size_).swap(read_buffer_);
  }

  template <typename MutableBuffers>
  std::size_t take_buffered(const MutableBuffers& buffers) {
    const auto copied = asio::buffer_copy(buffers, asio::buffer(read_buffer_.data() + read_begin_, buffered()));
    read_begin_ += copied;
    return copied;
  }

  template <typename ConstBuffers>
  std::size_t append_pending(const ConstBuffers& buffers) {
    std::size_t size = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer(*it);
      pending_.append(static_cast<const char*>(buffer.data()), buffer.size());
      size += buffer.size();
    }
    return size;
  }

  bool gathers_writes() const noexcept { return held_ || flushing_; }

  Awaitable<void> wait_for_flush() { co_await flush_done_.async_wait(as_tuple_awaitable); }

  void end_flush() {
    flushing_ = false;
    flush_done_.cancel();
  }

  template <typename MutableBuffers>
  struct ReadOp {
    BufferedSocket* socket;
    MutableBuffers buffers;
    enum class Step { start, filled, direct, done } step = Step::start;
    std::size_t copied = 0;

    // Hands `size` bytes on, once they passed the frame check.
    template <typename Self>
    void complete(Self& self, util::error_code ec, std::size_t size) {
      if (!socket->frame_too_large_ && socket->frames_ && !socket->pass_frames(buffers, size)) {
        socket->frame_too_large_ = true;
      }
      if (socket->frame_too_large_) {
        self.complete(frame_too_large(), 0);
        return;
      }
      self.complete(ec, size);
    }

    template <typename Self>
    void operator()(Self& self, util::error_code ec = {}, std::size_t size = 0) {
      switch (step) {
        case Step::start:
          if (socket->frame_too_large_) {
            step = Step::done;
            asio::post(std::move(self));
          } else if (asio::buffer_size(buffers) == 0 || socket->buffered() > 0) {
            copied = socket->take_buffered(buffers);
            step = Step::done;
            asio::post(std::move(self));  // never complete inside the initiating call
          } else if (asio::buffer_size(buffers) >= read_block_size) {
            step = Step::direct;  // a large payload is read in place
            socket->socket_.async_read_some(buffers, std::move(self));
          } else {
            step = Step::filled;
            socket->resize_empty_read_buffer();
            socket->socket_.async_read_some(asio::buffer(socket->read_buffer_), std::move(self));
          }
          return;
        case Step::filled:
          socket->read_begin_ = 0;
          socket->read_end_ = size;
          socket->next_read_size_ = next_read_block_size(socket->read_buffer_.size(), size);
          copied = socket->take_buffered(buffers);
          complete(self, copied > 0 ? util::error_code{} : ec, copied);
          return;
        case Step::direct: complete(self, ec, size); return;
        case Step::done: complete(self, util::error_code{}, copied); return;
      }
    }
  };

  template <typename ConstBuffers>
  struct WriteOp {
    BufferedSocket* socket;
    ConstBuffers buffers;
    enum class Step { start, direct, done } step = Step::start;
    std::size_t gathered = 0;

    template <typename Self>
    void operator()(Self& self, util::error_code ec = {}, std::size_t size = 0) {
      switch (step) {
        case Step::start:
          if (socket->gathers_writes()) {
            gathered = socket->append_pending(buffers);
            step = Step::done;
            asio::post(std::move(self));
          } else {
            step = Step::direct;
            socket->socket_.async_write_some(buffers, std::move(self));
          }
          return;
        case Step::direct: self.complete(ec, size); return;
        case Step::done: self.complete(util::error_code{}, gathered); return;
      }
    }
  };

  // Writes what is pending (waiting for a flush under way), then tears the
  // TCP connection down as the WebSocket layer does for a plain socket.
  struct TeardownOp {
    BufferedSocket* socket;
    beast::role_type role;
    enum class Step { start, waited, written, torn_down } step = Step::start;

    template <typename Self>
    void operator()(Self& self, util::error_code ec = {}, std::size_t = 0) {
      switch (step) {
        case Step::waited:
          // The flush ends by cancelling the wait; a cancellation of the
          // teardown itself finds the flush still under way.
          if (ec && socket->flushing_) {
            self.complete(ec);
            return;
          }
          [[fallthrough]];
        case Step::start:
          if (socket->flushing_) {
            step = Step::waited;
            socket->flush_done_.async_wait(std::move(self));
          } else if (!socket->pending_.empty()) {
            step = Step::written;
            socket->flushing_ = true;
            std::swap(socket->pending_, socket->in_flight_);
            asio::async_write(socket->socket_, asio::buffer(socket->in_flight_), std::move(self));
          } else {
            step = Step::torn_down;
            websocket::async_teardown(role, socket->socket_, std::move(self));
          }
          return;
        case Step::written:
          socket->in_flight_.clear();
          socket->end_flush();
          if (!ec && !socket->pending_.empty()) {  // gathered while writing
            step = Step::start;
            (*this)(self);
            return;
          }
          step = Step::torn_down;
          websocket::async_teardown(role, socket->socket_, std::move(self));
          return;
        case Step::torn_down: self.complete(ec); return;
      }
    }
  };

  tcp::socket socket_;
  std::vector<char> read_buffer_;
  std::size_t next_read_size_ = min_read_block_size;
  std::optional<FrameSizeCheck> frames_;  // once the upgrade is done
  bool frame_too_large_ = false;
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
  std::string pending_;
  std::string in_flight_;
  bool held_ = false;
  bool flushing_ = false;
  asio::steady_timer flush_done_;  // cancelled at the end of every flush
};

using WebSocket = websocket::stream<BufferedSocket>;

// An origin as browsers send it: scheme "://" host, and ":" port when not
// the scheme's default; nothing else (no user, path, query or fragment).
struct UrlOrigin {
  std::string_view scheme;
  std::string_view host;  // an IPv6 address with its brackets
};

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_host_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

bool is_ipv6_literal(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::stoul(std::string(text)) <= 65535;
}

std::optional<UrlOrigin> parse_origin(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  UrlOrigin origin{text.substr(0, scheme_end), {}};
  auto rest = text.substr(scheme_end + 3);
  const auto host_end = rest.starts_with('[') ? rest.find(']') + 1 : rest.find(':');
  origin.host = rest.substr(0, host_end);
  const auto port = host_end == std::string_view::npos || host_end > rest.size() ? std::string_view()
                                                                                 : rest.substr(host_end);
  if (!is_scheme(origin.scheme)) return std::nullopt;
  if (!is_host_name(origin.host) && !is_ipv6_literal(origin.host)) return std::nullopt;
  if (!port.empty() && (port.front() != ':' || !is_port(port.substr(1)))) return std::nullopt;
  return origin;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_loopback_host(std::string_view host) {
  return equals_ignoring_case(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

// Logs control frames as they arrive; the WebSocket layer answers pings and
// close frames by itself.
void watch_control_frames(WebSocket& ws, std::shared_ptr<const std::string> name) {
  ws.control_callback([name](websocket::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping: TRV_TRACE(log, "[{}] Received Ping", *name); break;
      case websocket::frame_type::pong:
        TRV_WARN(log, "[{}] Ignoring received Pong({:?})", *name, std::string_view(payload.data(), payload.size()));
        break;
      case websocket::frame_type::close: TRV_DEBUG(log, "[{}] Received CloseFrame", *name); break;
    }
  });
}

Awaitable<void> refuse(WebSocket& ws, const http::request<http::string_body>& request, std::string reason) {
  http::response<http::string_body> refusal{http::status::forbidden, request.version()};
  refusal.set(http::field::connection, "close");
  refusal.body() = std::move(reason);
  refusal.prepare_payload();
  co_await http::async_write(ws.next_layer(), refusal, as_tuple_awaitable);
}

// Reads the upgrade request and completes the WebSocket handshake; false
// (after logging why) when the connection cannot become a WebSocket.
Awaitable<bool> handshake(WebSocket& ws, const OriginPolicy& origins) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, size] = co_await http::async_read(ws.next_layer(), buffer, request, as_tuple_awaitable);
  if (read_error) {
    TRV_ERROR(server_log, "ws error: {}", read_error.message());
    co_return false;
  }
  if (request.count(http::field::origin) > 1) {
    TRV_ERROR(server_log, "ws error: more than one Origin header");
    co_await refuse(ws, request, "More than one Origin header\n");
    co_return false;
  }
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    const std::string_view value(origin->value().data(), origin->value().size());
    if (!origins.admits(value)) {
      TRV_ERROR(server_log, "ws error: origin {} is not allowed", logging::clip(value));
      co_await refuse(ws, request, "Origin not allowed\n");
      co_return false;
    }
  }
  auto [accept_error] = co_await ws.async_accept(request, as_tuple_awaitable);
  if (accept_error) {
    TRV_ERROR(server_log, "ws error: {}", accept_error.message());
    co_return false;
  }
  co_return true;
}

Awaitable<void> expire_after(std::chrono::milliseconds deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(as_tuple_awaitable);
}

}  // namespace

bool OriginPolicy::admits(std::string_view origin) const {
  const auto parsed = parse_origin(origin);
  if (!parsed) return false;
  if (is_loopback_host(parsed->host)) return true;
  return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

struct Transport::Impl {
  explicit Impl(tcp::socket socket, std::shared_ptr<const std::string> name)
      : ws(std::move(socket)), name(std::move(name)) {}

  WebSocket ws;
  std::shared_ptr<const std::string> name;
  beast::flat_buffer buffer;
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

Awaitable<std::shared_ptr<Transport>> Transport::accept(tcp::socket socket, std::shared_ptr<const std::string> name,
                                                        const OriginPolicy& origins,
                                                        std::chrono::milliseconds deadline) {
  util::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto impl = std::make_unique<Impl>(std::move(socket), std::move(name));
  using namespace asio::experimental::awaitable_operators;
  // Both sides run on the connection's executor, so the one that finishes
  // first cancels the other without a race.
  auto outcome = co_await (handshake(impl->ws, origins) || expire_after(deadline));
  if (outcome.index() == 1) {
    TRV_DEBUG(log, "[{}] No WebSocket handshake within {} ms, closing the connection", *impl->name, deadline.count());
    co_return nullptr;
  }
  if (!std::get<0>(outcome)) co_return nullptr;

  // Messages up to 64 MiB, frames up to 16 MiB.
  impl->ws.read_message_max(max_message_bytes);
  impl->ws.next_layer().check_frame_sizes();
  impl->ws.auto_fragment(false);
  impl->ws.text(true);
  watch_control_frames(impl->ws, impl->name);
  co_return std::make_shared<Transport>(std::move(impl));
}

Awaitable<Received> Transport::receive() {
  auto& buffer = impl_->buffer;
  buffer.clear();
  // A large message's room is not kept while the connection waits for more.
  if (buffer.capacity() > idle_buffer_limit && !has_buffered_input()) buffer.shrink_to_fit();
  auto [ec, size] = co_await impl_->ws.async_read(buffer, as_tuple_awaitable);
  if (ec == websocket::error::closed || ec == asio::error::eof) co_return Received{Received::Kind::closed, {}, ec};
  if (ec) co_return Received{Received::Kind::failed, {}, ec};
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  co_return Received{impl_->ws.got_text() ? Received::Kind::text : Received::Kind::binary, data, {}};
}

bool Transport::has_buffered_input() const noexcept { return impl_->ws.next_layer().has_buffered_input(); }

util::error_code Transport::gather(std::string_view text) {
  impl_->ws.next_layer().hold_writes();
  util::error_code ec;
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  return ec;
}

Awaitable<util::error_code> Transport::flush() { co_return co_await impl_->ws.next_layer().flush(); }

void Transport::release_write_buffers() { impl_->ws.next_layer().release_write_buffers(); }

Awaitable<void> Transport::close() { co_await impl_->ws.async_close(websocket::close_reason(), as_tuple_awaitable); }

}  // namespace trovand::rpc
