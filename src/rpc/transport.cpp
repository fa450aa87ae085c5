#include "rpc/transport.hpp"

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

// Reads from the TCP socket take up to this much at once.
constexpr std::size_t read_block_size = 256 * 1024;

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
      : socket_(std::move(socket)), read_buffer_(read_block_size), flush_done_(socket_.get_executor()) {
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

    template <typename Self>
    void operator()(Self& self, util::error_code ec = {}, std::size_t size = 0) {
      switch (step) {
        case Step::start:
          if (asio::buffer_size(buffers) == 0 || socket->buffered() > 0) {
            copied = socket->take_buffered(buffers);
            step = Step::done;
            asio::post(std::move(self));  // never complete inside the initiating call
          } else if (asio::buffer_size(buffers) >= read_block_size) {
            step = Step::direct;  // a large payload is read in place
            socket->socket_.async_read_some(buffers, std::move(self));
          } else {
            step = Step::filled;
            socket->socket_.async_read_some(asio::buffer(socket->read_buffer_), std::move(self));
          }
          return;
        case Step::filled:
          socket->read_begin_ = 0;
          socket->read_end_ = size;
          copied = socket->take_buffered(buffers);
          self.complete(copied > 0 ? util::error_code{} : ec, copied);
          return;
        case Step::direct: self.complete(ec, size); return;
        case Step::done: self.complete(util::error_code{}, copied); return;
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
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
  std::string pending_;
  std::string in_flight_;
  bool held_ = false;
  bool flushing_ = false;
  asio::steady_timer flush_done_;  // cancelled at the end of every flush
};

using WebSocket = websocket::stream<BufferedSocket>;

std::string host_of_origin(std::string_view origin) {
  auto scheme_end = origin.find("://");
  auto host = scheme_end == std::string_view::npos ? origin : origin.substr(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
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
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    const std::string_view value(origin->value().data(), origin->value().size());
    if (!origins.admits(value)) {
      TRV_ERROR(server_log, "ws error: origin {} is not allowed", value);
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.set(http::field::connection, "close");
      refusal.body() = "Origin not allowed\n";
      refusal.prepare_payload();
      co_await http::async_write(ws.next_layer(), refusal, as_tuple_awaitable);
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
  const auto host = host_of_origin(origin);
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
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

  // The message limit is 64 MiB; the layer has no separate frame limit.
  impl->ws.read_message_max(max_message_bytes);
  impl->ws.auto_fragment(false);
  impl->ws.text(true);
  watch_control_frames(impl->ws, impl->name);
  co_return std::make_shared<Transport>(std::move(impl));
}

Awaitable<Received> Transport::receive() {
  auto& buffer = impl_->buffer;
  buffer.clear();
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

Awaitable<void> Transport::close() { co_await impl_->ws.async_close(websocket::close_reason(), as_tuple_awaitable); }

}  // namespace trovand::rpc
