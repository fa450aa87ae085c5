// Forwarding TCP connections through the daemon, both ways.

#include <csignal>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "race.hpp"
#include "util/task.hpp"

namespace trovand::cli {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// Size of each read from the local socket before it is sent to the daemon.
constexpr std::size_t kReadChunk = 64 * 1024;

// Accepts only a whole decimal number from 0 to 65535, e.g. "8080" → 8080. "80x" stops at end 2 of
// 3 and is rejected; "" or "abc" make stoi throw, which leaves value at -1 and is rejected too.
std::uint16_t port_number(const std::string& text) {
  std::size_t end = 0;
  int value = -1;
  try {
    value = std::stoi(text, &end);
  } catch (const std::exception&) {
  }
  if (end != text.size() || value < 0 || value > 65535) throw ToolError(fmt::format("not a port: {}", text));
  return static_cast<std::uint16_t>(value);
}

void report(std::string_view what, const std::exception& e) {
  write_all(STDERR_FILENO, fmt::format("trovand: {}: {}\n", what, e.what()));
}

// Reads the local socket until it ends and sends each chunk on. End of file finishes the remote
// stream normally; any other read error finishes it with a failure. If the remote stream refuses a
// send, this returns without finishing it.
Awaitable<void> local_to_remote(tcp::socket& local, client::OutStream& remote) {
  std::string buffer(kReadChunk, '\0');
  std::optional<client::FailureInfo> failure;
  for (;;) {
    auto [error, got] = co_await local.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error != asio::error::eof) failure = client::FailureInfo::request(error.message());
      break;
    }
    if (!co_await remote.send_bytes(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), got))) co_return;
  }
  co_await remote.finish(failure);
}

// Writes each element from the daemon fully to the local socket. A failed write cancels the remote
// stream. When the remote stream ends, only the sending half is shut, so the local peer sees end
// of file while it can still send.
Awaitable<void> remote_to_local(client::InStream& remote, tcp::socket& local) {
  std::string chunk;
  while (auto element = co_await remote.next()) {
    chunk.clear();
    client::append_chunk(*element, chunk);
    auto [error, written] = co_await asio::async_write(local, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error) {
      remote.cancel();
      co_return;
    }
  }
  boost::system::error_code ignored;
  local.shutdown(tcp::socket::shutdown_send, ignored);
}

// Both directions of one forwarded connection, until both have ended.
Awaitable<void> join(tcp::socket local, client::SocketStreams remote) {
  try {
    // The && operator waits for both directions; if one throws, the other is cancelled, and the
    // exception is reported here instead of ending the command.
    co_await (local_to_remote(local, remote.to_peer) && remote_to_local(remote.from_peer, local));
  } catch (const std::exception& e) {
    report("forwarded connection", e);
  }
}

// The forwarded connections of one command; finished ones are let go.
class Connections {
 public:
  void add(asio::any_io_executor executor, client::Awaitable<void> work) {
    // Finished tasks are dropped before each new one is added, so the list grows with open
    // connections, not with every connection ever accepted.
    tasks_.remove_if([](const util::ScopedTask& task) { return task.handle().finished(); });
    tasks_.emplace_back(util::spawn(executor, std::move(work)));
  }

 private:
  std::list<util::ScopedTask> tasks_;
};

// Ends when the tool is asked to stop (Ctrl-C, kill).
Awaitable<void> stop_requested() {
  // SIGINT, SIGTERM and SIGHUP are taken while this waits, so they end this coroutine instead of
  // killing the tool outright.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
  co_await signals.async_wait(asio::use_awaitable);
}

Awaitable<void> forward_each(Context& context, tcp::acceptor& acceptor, std::uint16_t remote_port) {
  auto executor = co_await asio::this_coro::executor;
  Connections connections;
  for (;;) {
    // Accepts without end; the loop stops only when the surrounding race cancels it.
    auto local = co_await acceptor.async_accept(asio::use_awaitable);
    // Each connection runs in its own task and takes its socket by value; a failed remote connect
    // is reported and closes only that local connection.
    connections.add(executor, [](Context& context, tcp::socket local, std::uint16_t port) -> Awaitable<void> {
      try {
        auto remote = co_await client::tcp_connect(context.connection(), port);
        co_await join(std::move(local), std::move(remote));
      } catch (const std::exception& e) {
        report(fmt::format("connecting to remote port {}", port), e);
      }
    }(context, std::move(local), remote_port));
  }
}

Awaitable<void> expose_each(client::Listener& listener, std::uint16_t local_port) {
  auto executor = co_await asio::this_coro::executor;
  Connections connections;
  // Ends when the listener yields no more connections.
  while (auto remote = co_await listener.next()) {
    connections.add(executor, [](client::SocketStreams remote, std::uint16_t port) -> Awaitable<void> {
      tcp::socket local(co_await asio::this_coro::executor);
      auto [error] = co_await local.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                  asio::as_tuple(asio::use_awaitable));
      // When the local port refuses, the remote connection is torn down both ways: incoming data
      // is cancelled and the outgoing stream is finished with the error.
      if (error) {
        write_all(STDERR_FILENO, fmt::format("trovand: connecting to local port {}: {}\n", port, error.message()));
        remote.from_peer.cancel();
        co_await remote.to_peer.finish(client::FailureInfo::request(error.message()));
        co_return;
      }
      co_await join(std::move(local), std::move(remote));
    }(std::move(*remote), local_port));
  }
}

}  // namespace

Awaitable<int> forward(Context& context, std::string ports) {
  // "8080:22" gives local 8080 and remote 22; text without a colon is rejected before any socket
  // is opened.
  const auto colon = ports.find(':');
  if (colon == std::string::npos) throw ToolError(fmt::format("wanted LOCALPORT:REMOTEPORT, not {}", ports));
  const auto local_port = port_number(ports.substr(0, colon));
  const auto remote_port = port_number(ports.substr(colon + 1));
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  // Only the loopback address is bound, so only this machine can use the forwarded port.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), local_port);
  // The steps share one error_code, and each runs only while no error has occurred, so the first
  // failure skips the rest and is the one reported.
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) throw ToolError(fmt::format("listening on 127.0.0.1:{}: {}", local_port, error.message()));
  // The port actually bound; with a local port of 0 the system picks one, and this is the number
  // printed.
  const auto bound = acceptor.local_endpoint().port();
  if (context.json) {
    print_json(json::Object{{"localPort", bound}, {"remotePort", remote_port}});
  } else {
    print_line(fmt::format("forwarding 127.0.0.1:{} to port {} on the remote side", bound, remote_port));
  }
  // The command returns 0 once the accept loop or a stop request ends the race.
  co_await first_of(forward_each(context, acceptor, remote_port), stop_requested());
  co_return 0;
}

Awaitable<int> expose(Context& context, std::uint16_t local_port) {
  // The daemon picks the remote port; listener.port() reports it.
  auto listener = co_await client::tcp_accept(context.connection());
  if (context.json) {
    print_json(json::Object{{"remotePort", listener.port()}, {"localPort", local_port}});
  } else {
    print_line(fmt::format("remote port {} forwarded to 127.0.0.1:{}", listener.port(), local_port));
  }
  // A stop request ends the command with status 0, as in forward.
  co_await first_of(expose_each(listener, local_port), stop_requested());
  co_return 0;
}

}  // namespace trovand::cli
