// A WebSocket server for benchmarks only, never installed: the daemon's
// connection socket (handshake, receiver and sender tasks, the two queues of
// transport messages, a strand per connection, the daemon's runtime) with a
// bare echo in the call executor's place. Every envelope goes back to its
// origin with its payload unchanged; route messages are dropped. A call
// through the daemon measured beside an echo through this server shows what
// the executor, dispatch and call tasks add to the socket layer.
//
// Usage: trovand-echo-server --port <port>
// It stops at end of file on standard input or at SIGINT.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "logging/logging.hpp"
#include "rpc/socket.hpp"
#include "util/lifetimes.hpp"
#include "util/runtime.hpp"
#include "util/serial_executor.hpp"
#include "util/task.hpp"
#include "util/termination.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace trovand;
using util::Awaitable;

Awaitable<void> echo(util::QueueSender<rpc::TransportMessage> outgoing,
                     util::QueueReceiver<rpc::TransportMessage> incoming) {
  while (auto message = co_await incoming.recv()) {
    auto* envelope = std::get_if<rpc::Envelope>(&*message);
    if (!envelope) continue;
    std::swap(envelope->destination, envelope->origin);
    if (!co_await outgoing.send(std::move(*message))) co_return;
  }
}

// Accepts like the daemon: each connection on a serial executor of its own.
Awaitable<tcp::socket> accept_one(tcp::acceptor& acceptor) {
  co_return co_await acceptor.async_accept(util::make_serial(acceptor.get_executor()), asio::use_awaitable);
}

Awaitable<void> accept_loop(tcp::acceptor& acceptor, util::Lifetime lifetime,
                            std::shared_ptr<const rpc::OriginPolicy> origins) {
  for (;;) {
    std::optional<tcp::socket> socket;
    try {
      socket = co_await lifetime.run_while_alive(accept_one(acceptor));
    } catch (const boost::system::system_error&) {
      co_return;
    }
    if (!socket) co_return;
    util::error_code ec;
    const auto peer = socket->remote_endpoint(ec);
    if (ec) continue;
    auto name = fmt::format("{}:{} connection", peer.address().to_string(), peer.port());
    auto executor = socket->get_executor();
    util::spawn(executor, rpc::serve_socket(std::move(*socket), std::move(name), origins, lifetime, echo));
  }
}

Awaitable<void> serve(std::uint16_t port, util::QueueReceiver<util::StopRequest> termination, util::Runtime& runtime) {
  tcp::acceptor acceptor(runtime.io(), tcp::endpoint(asio::ip::address_v4::loopback(), port));
  util::LifetimeDef lifetime;
  auto loop = util::spawn(asio::make_strand(runtime.io()),
                          accept_loop(acceptor, lifetime.handle(), std::make_shared<rpc::OriginPolicy>()));
  co_await termination.recv();
  lifetime.terminate();
  co_await loop.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--port") {
    std::fprintf(stderr, "Usage: trovand-echo-server --port <port>\n");
    return 1;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
  std::signal(SIGPIPE, SIG_IGN);
  // The daemon's logging set-up, so that disabled log lines cost what they
  // cost there.
  const auto levels = logging::read_level_config().value_or(logging::default_level_config());
  if (auto error = logging::configure(levels, std::nullopt)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  util::Runtime runtime;
  auto termination = util::listen_for_termination(runtime, true);
  runtime.block_on(serve(port, std::move(termination), runtime));
  runtime.shutdown(std::chrono::seconds(1));
  return 0;
}
