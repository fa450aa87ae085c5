#include "support/ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace trovand::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The outcome of one asynchronous operation, shared with its handler so that
// a handler that runs after its caller gave up touches nothing stale.
struct Completion {
  bool done = false;
  error_code error;
};

std::string host_field(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, WsMessage::Kind kind) {
  switch (kind) {
    case WsMessage::Kind::text: return out << "text";
    case WsMessage::Kind::binary: return out << "binary";
    case WsMessage::Kind::closed: return out << "closed";
    case WsMessage::Kind::failed: return out << "failed";
    case WsMessage::Kind::timeout: return out << "timeout";
  }
  return out << "?";
}

std::ostream& operator<<(std::ostream& out, const WsMessage& message) {
  out << message.kind;
  if (message.kind == WsMessage::Kind::closed) {
    out << (message.close_frame ? " by close frame (code " + std::to_string(message.close_code) + ")" : " by end of stream");
  }
  if (!message.data.empty()) out << ": " << message.data;
  return out;
}

struct WsClient::Impl {
  asio::io_context io{1};
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  std::deque<WsMessage> inbox;
  bool open = false;
  bool reading = false;
  int status = 0;
  std::uint16_t local_port = 0;
  std::size_t pongs = 0;
  std::size_t pongs_claimed = 0;
  bool close_frame_received = false;

  ~Impl() {
    error_code ignored;
    ws.next_layer().close(ignored);
  }

  // Runs the event loop until `done` holds or the deadline passes.
  bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
      if (io.stopped()) io.restart();
      // 0: the deadline passed, or nothing is left that could make `done` true.
      if (io.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  // Gives up on the connection: closing the socket completes every pending
  // operation, whose handlers then run before we return.
  void abandon() {
    open = false;
    error_code ignored;
    ws.next_layer().close(ignored);
    run_until([] { return false; }, Clock::now() + std::chrono::milliseconds(500));
  }

  void start_read() {
    if (reading || !open) return;
    reading = true;
    ws.async_read(buffer, [this](error_code error, std::size_t) {
      reading = false;
      WsMessage message;
      if (!error) {
        message.kind = ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
        message.data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
      } else if (error == websocket::error::closed || close_frame_received) {
        // After the peer's close frame, answering it can still fail when the
        // peer has already gone; the peer closed all the same.
        open = false;
        message.kind = WsMessage::Kind::closed;
        message.close_frame = true;
        message.close_code = ws.reason().code;
        message.data.assign(ws.reason().reason.data(), ws.reason().reason.size());
      } else if (error == asio::error::eof) {
        open = false;
        message.kind = WsMessage::Kind::closed;
        message.data = "end of stream";
      } else {
        open = false;
        message.kind = WsMessage::Kind::failed;
        message.data = error.message();
      }
      inbox.push_back(std::move(message));
    });
  }

  template <typename Start>
  void run_operation(const char* what, WsDuration timeout, Start start) {
    if (!open) throw WsError(fmt::format("{}: the connection is closed", what));
    auto completion = std::make_shared<Completion>();
    start([completion](error_code error, auto&&...) {
      completion->done = true;
      completion->error = error;
    });
    if (!run_until([&] { return completion->done; }, Clock::now() + timeout)) {
      abandon();
      throw WsError(fmt::format("{}: timed out", what));
    }
    if (completion->error) {
      open = false;
      throw WsError(fmt::format("{}: {}", what, completion->error.message()));
    }
  }

  void write(std::string_view data, bool text, WsDuration timeout) {
    run_operation(text ? "send_text" : "send_binary", timeout, [&](auto handler) {
      ws.text(text);
      ws.async_write(asio::buffer(data.data(), data.size()), std::move(handler));
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

WsClient WsClient::connect(std::uint16_t port, WsConnectOptions options) {
  auto impl = std::make_unique<Impl>();
  auto& self = *impl;
  const auto deadline = Clock::now() + options.timeout;
  error_code parse_error;
  const auto address = asio::ip::make_address(options.address, parse_error);
  if (parse_error) throw WsError("not an IP address: " + options.address);

  if (options.receive_buffer_bytes > 0) {
    // Set before connecting, so that the window the peer sees stays small.
    error_code ignored;
    self.ws.next_layer().open(address.is_v4() ? tcp::v4() : tcp::v6(), ignored);
    self.ws.next_layer().set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes), ignored);
  }
  auto connected = std::make_shared<Completion>();
  self.ws.next_layer().async_connect(tcp::endpoint(address, port), [connected](error_code error) {
    connected->done = true;
    connected->error = error;
  });
  if (!self.run_until([&] { return connected->done; }, deadline)) {
    self.abandon();
    throw WsError(fmt::format("connect to {}:{}: timed out", options.address, port));
  }
  if (connected->error) {
    throw WsError(fmt::format("connect to {}:{}: {}", options.address, port, connected->error.message()));
  }
  self.local_port = self.ws.next_layer().local_endpoint().port();
  // Tests read answers as large as what they sent, up to the daemon's limit.
  self.ws.read_message_max(64 * 1024 * 1024 + 1024 * 1024);

  self.ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  self.ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++raw->pongs;
    if (kind == websocket::frame_type::close) raw->close_frame_received = true;
  });

  auto response = std::make_shared<websocket::response_type>();
  auto handshaken = std::make_shared<Completion>();
  self.ws.async_handshake(*response, host_field(address, port), options.target,
                          [handshaken, response](error_code error) {
                            handshaken->done = true;
                            handshaken->error = error;
                          });
  if (!self.run_until([&] { return handshaken->done; }, deadline)) {
    self.abandon();
    throw WsError(fmt::format("handshake with {}:{}{}: timed out", options.address, port, options.target));
  }
  self.status = static_cast<int>(response->result_int());
  if (handshaken->error) {
    throw WsError(fmt::format("handshake with {}:{}{}: {} (HTTP status {})", options.address, port, options.target,
                              handshaken->error.message(), self.status));
  }
  self.open = true;
  return WsClient(std::move(impl));
}

std::uint16_t WsClient::local_port() const { return impl_->local_port; }
int WsClient::handshake_status() const { return impl_->status; }
bool WsClient::is_open() const { return impl_->open; }
std::size_t WsClient::pongs_received() const { return impl_->pongs; }

void WsClient::send_text(std::string_view text, WsDuration timeout) { impl_->write(text, true, timeout); }
void WsClient::send_binary(std::string_view bytes, WsDuration timeout) { impl_->write(bytes, false, timeout); }

void WsClient::send_raw(std::string_view bytes, WsDuration timeout) {
  impl_->run_operation("send_raw", timeout, [&](auto handler) {
    asio::async_write(impl_->ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
}

std::string masked_text_frame_header(std::uint64_t payload_size) {
  std::string header;
  header += static_cast<char>(0x81);  // final frame, text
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
  impl_->run_operation("ping", timeout, [&](auto handler) {
    impl_->ws.async_ping(websocket::ping_data(payload.data(), payload.size()), std::move(handler));
  });
}

WsMessage WsClient::read(WsDuration timeout) {
  auto& self = *impl_;
  if (self.inbox.empty()) {
    if (!self.open && !self.reading) return WsMessage{WsMessage::Kind::closed, "the connection is closed", 0};
    self.start_read();
    self.run_until([&] { return !self.inbox.empty(); }, Clock::now() + timeout);
  }
  if (self.inbox.empty()) return WsMessage{};
  auto message = std::move(self.inbox.front());
  self.inbox.pop_front();
  return message;
}

bool WsClient::wait_pong(WsDuration timeout) {
  auto& self = *impl_;
  const auto deadline = Clock::now() + timeout;
  while (self.pongs <= self.pongs_claimed) {
    if (!self.open) return false;
    self.start_read();
    // A message that arrives first ends the read; the next turn starts another.
    if (!self.run_until([&] { return self.pongs > self.pongs_claimed || !self.reading; }, deadline)) return false;
  }
  ++self.pongs_claimed;
  return true;
}

bool WsClient::close(WsDuration timeout) {
  auto& self = *impl_;
  bool answered = false;
  if (self.open) {
    try {
      self.run_operation("close", timeout, [&](auto handler) {
        self.ws.async_close(websocket::close_code::normal, std::move(handler));
      });
      answered = true;
    } catch (const WsError&) {
      // The connection ends below either way.
    }
  }
  self.abandon();
  return answered;
}

RawReply raw_http(std::uint16_t port, std::string_view request, WsDuration timeout, const std::string& address) {
  const auto deadline = Clock::now() + timeout;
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
    if (ready <= 0) return reply;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reply.peer_closed = true;
      return reply;
    }
    reply.received.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace trovand::testing
