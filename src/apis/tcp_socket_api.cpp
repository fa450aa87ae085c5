#include "apis/tcp_socket_api.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "apis/unix_socket_api.hpp"
#include "logging/logging.hpp"
#include "util/fd.hpp"

namespace trovand::apis {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const logging::Target log{"apis::tcp_socket_api"};

// Connections the listening socket of `accept` queues before they are taken.
constexpr int listen_backlog = 1024;
// When an accept fails for want of descriptors or memory, the waiting
// connection is still there and the next accept would fail at once: a short
// pause keeps the loop from spinning and flooding the log until it clears.
constexpr std::chrono::milliseconds accept_retry_pause{100};

bool is_resource_shortage(const Error& error) {
  const int code = error.root_cause().os_code;
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

Error error_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

// Sockets are made close-on-exec from the start, so no child ever inherits one.
Result<util::UniqueFd> new_tcp_descriptor() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::last_os();
  return fd;
}

template <typename AsioSocket>
Result<AsioSocket> adopt(const asio::any_io_executor& executor, util::UniqueFd fd) {
  AsioSocket socket(executor);
  boost::system::error_code ec;
  socket.assign(tcp::v4(), fd.get(), ec);
  if (ec) return error_of(ec);
  fd.release();
  return socket;
}

Result<tcp::acceptor> listen_on_loopback(const asio::any_io_executor& executor) {
  auto fd = new_tcp_descriptor();
  if (!fd) return std::move(fd).error();
  auto listener = adopt<tcp::acceptor>(executor, std::move(*fd));
  if (!listener) return listener;
  boost::system::error_code ec;
  listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener->listen(listen_backlog, ec);
  if (ec) return error_of(ec);
  return listener;
}

// "127.0.0.1:40112 -> 127.0.0.1:8080 (fd 23)"
std::string describe(tcp::socket& socket) {
  boost::system::error_code ignored;
  const auto local = socket.local_endpoint(ignored);
  const auto peer = socket.remote_endpoint(ignored);
  return fmt::format("{}:{} -> {}:{} (fd {})", local.address().to_string(), local.port(), peer.address().to_string(),
                     peer.port(), socket.native_handle());
}

// Forwarded bytes go out as soon as they come in: the client has already
// decided how to group them, and waiting for more would only add latency
// to request-response traffic.
void send_without_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// ---- connect ---------------------------------------------------------------------

Awaitable<Result<tcp::socket>> connect_to_loopback(std::uint16_t port) {
  auto fd = new_tcp_descriptor();
  if (!fd) co_return std::move(fd).error();
  auto socket = adopt<tcp::socket>(co_await asio::this_coro::executor, std::move(*fd));
  if (!socket) co_return std::move(socket);
  const tcp::endpoint peer(asio::ip::address_v4::loopback(), port);
  auto [ec] = co_await socket->async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return error_of(ec);
  co_return std::move(socket);
}

// Client to socket. Its end drops the write half: the peer reads end of file.
Awaitable<void> input_pump(ChunkReceiver input, SocketWriteHalf socket) {
  for (;;) {
    auto item = co_await input.recv();
    if (!item || std::holds_alternative<rpc::FailureInfo>(*item)) co_return;
    const auto& chunk = std::get<Base64>(*item);
    TRV_TRACE(log, "Receiving: {}", chunk);
    if (auto written = co_await socket.write_all(chunk.bytes); !written) {
      TRV_ERROR(log, "Error on writing to tcp socket: {}", written.error().full_text());
      co_return;
    }
  }
}

// Socket to client. Its end drops `output`: the client sees the stream end,
// or fail when the connection broke.
Awaitable<void> output_pump(SocketReadHalf socket, ChunkSender output) {
  std::array<std::uint8_t, socket_chunk_size> buffer{};
  for (;;) {
    auto read = co_await socket.read_some(buffer);
    if (!read) {
      (void)co_await output.fail(read.error());
      co_return;
    }
    if (*read == 0) co_return;
    Base64 chunk{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read)}};
    if (!co_await output.send(std::move(chunk))) {
      TRV_ERROR(log, "Error on writing to chan: {}", "SendError");
      co_return;
    }
  }
}

// ---- accept ----------------------------------------------------------------------

// The next connection of the listener, taken close-on-exec.
Awaitable<Result<tcp::socket>> accept_next(tcp::acceptor& listener) {
  for (;;) {
    util::UniqueFd fd(util::retry_on_eintr(
        [&] { return ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
    if (fd) co_return adopt<tcp::socket>(listener.get_executor(), std::move(fd));
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::last_os();
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
  }
}

// Announces one accepted connection and starts its pumps; false when the
// client no longer takes announcements (the connection is then dropped).
Awaitable<bool> hand_over(const rpc::CallContext& call, rpc::Sender<Socket>& connections, tcp::socket socket) {
  TRV_TRACE(log, "new tcp socket connection created");
  send_without_delay(socket);
  auto [to_client, client_reads] = rpc::channel<Base64>(rpc::local_channel_capacity);
  auto [client_writes, from_client] = rpc::channel<Base64>(rpc::local_channel_capacity);
  if (!co_await connections.send(Socket{std::move(client_reads), std::move(client_writes)})) co_return false;
  auto [read, write] = split(std::move(socket));
  spawn_socket_reader(call, std::move(read), std::move(to_client));
  spawn_socket_writer(call, std::move(write), std::move(from_client));
  co_return true;
}

Awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs until the client stops consuming `connections`; the listener closes
// with it, the connections it produced live on in their own pumps.
Awaitable<void> accept_loop(rpc::CallContext call, tcp::acceptor listener, rpc::Sender<Socket> connections) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The client's end is looked at first: once it is gone, a connection
    // already waiting is closed rather than announced to nobody.
    auto next = co_await (connections.closed() || accept_next(listener));
    if (next.index() == 0) co_return;
    auto& accepted = std::get<1>(next);
    if (!accepted) {
      TRV_WARN(log, "Failed to accept connection: {}", accepted.error().full_text());
      if (is_resource_shortage(accepted.error())) co_await sleep_for(accept_retry_pause);
      continue;
    }
    if (!co_await hand_over(call, connections, std::move(*accepted))) co_return;
  }
}

}  // namespace

// ---- socket halves ---------------------------------------------------------------

Awaitable<Result<std::size_t>> SocketReadHalf::read_some(std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return error_of(ec);
  co_return n;
}

SocketWriteHalf::~SocketWriteHalf() {
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
}

Awaitable<Result<void>> SocketWriteHalf::write_all(std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return error_of(ec);
  if (n < bytes.size()) co_return Error::io(IoKind::Other, "failed to write whole buffer");
  co_return Result<void>();
}

SplitSocket split(tcp::socket socket) {
  auto shared = std::make_shared<tcp::socket>(std::move(socket));
  return SplitSocket{SocketReadHalf(shared), SocketWriteHalf(shared)};
}

// ---- the service -----------------------------------------------------------------

Awaitable<Result<Unit>> TcpSocketApi::connect(rpc::CallContext call, PortNumber port, ChunkReceiver input,
                                              ChunkSender output) {
  TRV_TRACE(log, "TCPSocketApi#connect({})", port.value);
  auto socket = co_await connect_to_loopback(port.value);
  if (!socket) co_return std::move(socket).error();
  TRV_TRACE(log, "Connected to {}", describe(*socket));
  send_without_delay(*socket);
  auto [read, write] = split(std::move(*socket));
  call.spawn(input_pump(std::move(input), std::move(write)));
  call.spawn(output_pump(std::move(read), std::move(output)));
  co_return Unit{};
}

Awaitable<Result<std::uint16_t>> TcpSocketApi::accept(rpc::CallContext call, rpc::Sender<Socket> connections) {
  TRV_TRACE(log, "Creating a tcp socket");
  auto listener = listen_on_loopback(co_await asio::this_coro::executor);
  if (!listener) co_return std::move(listener).error();
  boost::system::error_code ec;
  const auto port = listener->local_endpoint(ec).port();
  if (ec) co_return error_of(ec);
  call.spawn(accept_loop(call, std::move(*listener), std::move(connections)));
  co_return port;
}

}  // namespace trovand::apis

trovand::apis::PortNumber trovand::json::Codec<trovand::apis::PortNumber>::decode(const Value& value) {
  constexpr std::string_view out_of_range = "out of range integral type conversion attempted";
  switch (value.kind()) {
    case Kind::UInt:
      if (value.as_uint() > std::numeric_limits<std::uint16_t>::max()) custom(std::string(out_of_range));
      return apis::PortNumber{static_cast<std::uint16_t>(value.as_uint())};
    case Kind::Int:
      if (value.as_int() < 0 || value.as_int() > std::numeric_limits<std::uint16_t>::max()) {
        custom(std::string(out_of_range));
      }
      return apis::PortNumber{static_cast<std::uint16_t>(value.as_int())};
    default: invalid_type(value, expecting);
  }
}
