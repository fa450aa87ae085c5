#include "rpc/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/logging.hpp"
#include "rpc/executor.hpp"
#include "rpc/protocol.hpp"
#include "util/queue.hpp"
#include "util/task.hpp"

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

constexpr std::size_t queue_capacity = 1024;
constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

using WebSocket = websocket::stream<tcp::socket>;

// How a socket ended, as its status task reports it.
struct SocketStatus {
  enum class Kind { failed, closed, stopped } kind = Kind::stopped;
  std::string error;  // for `failed`
};

std::string describe(const SocketStatus& status) {
  switch (status.kind) {
    case SocketStatus::Kind::failed: return fmt::format("SocketFailed({})", status.error);
    case SocketStatus::Kind::closed: return "SocketClosed";
    case SocketStatus::Kind::stopped: return "Stopped";
  }
  return "Stopped";
}

SocketStatus failed(const util::error_code& ec) { return {SocketStatus::Kind::failed, ec.message()}; }

// Each socket task reports how it ended; the first report decides the status.
using StatusReports = util::QueueSender<SocketStatus>;

std::string host_of_origin(std::string_view origin) {
  auto scheme_end = origin.find("://");
  auto host = scheme_end == std::string_view::npos ? origin : origin.substr(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  if (host.starts_with('[')) return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.find(':')));
}

std::string bytes_debug(const beast::flat_buffer& buffer) {
  auto data = static_cast<const unsigned char*>(buffer.data().data());
  return fmt::format("[{}]", fmt::join(data, data + buffer.size(), ", "));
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

Awaitable<std::optional<SocketStatus>> receive_messages(std::shared_ptr<WebSocket> ws, const std::string& name,
                                                        util::QueueSender<TransportMessage> incoming) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, size] = co_await ws->async_read(buffer, as_tuple_awaitable);
    if (ec == websocket::error::closed) co_return SocketStatus{SocketStatus::Kind::closed, {}};
    if (ec == asio::error::eof) {
      TRV_TRACE(log, "[{}] Socket is closed by other side, receiver job shut down", name);
      co_return SocketStatus{SocketStatus::Kind::closed, {}};
    }
    if (ec) {
      TRV_ERROR(log, "[{}] Websocket error {}", name, ec.message());
      co_return failed(ec);
    }
    if (!ws->got_text()) {
      TRV_WARN(log, "[{}] Ignoring received Binary({})", name, bytes_debug(buffer));
      continue;
    }
    const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    TRV_TRACE(log, "[{}] Received {}", name, text);
    auto message = read_transport(text);
    if (!message) {
      TRV_ERROR(log, "Deserialization error:\n response: {},\n error: {}", text, message.error());
      continue;
    }
    if (!co_await incoming.send(std::move(message).value())) {
      TRV_TRACE(log, "Receiver has abandoned this socket, breaking the receiver loop");
      co_return std::nullopt;
    }
  }
}

Awaitable<std::optional<SocketStatus>> send_messages(std::shared_ptr<WebSocket> ws, const std::string& name,
                                                     util::QueueReceiver<TransportMessage> outgoing) {
  std::string text;
  while (auto message = co_await outgoing.recv()) {
    text = write_transport(*message);
    TRV_TRACE(log, "[{}] Sending {}", name, text);
    auto [ec, size] = co_await ws->async_write(asio::buffer(text), as_tuple_awaitable);
    if (ec) co_return failed(ec);
  }
  TRV_TRACE(log, "[{}] Outgoing rpc stream is closed, closing websocket", name);
  co_await ws->async_close(websocket::close_reason(), as_tuple_awaitable);
  co_return std::nullopt;
}

// Runs one socket task and reports how it ended; a task that ends without a
// status, or abnormally, counts as Stopped.
Awaitable<void> report_end(Awaitable<std::optional<SocketStatus>> task, StatusReports reports) {
  SocketStatus status;
  try {
    status = (co_await std::move(task)).value_or(SocketStatus{});
  } catch (...) {
    status = SocketStatus{};
  }
  util::Offer ignored = reports.try_send(status);
  (void)ignored;
}

Awaitable<void> log_status(std::shared_ptr<const std::string> name, util::QueueReceiver<SocketStatus> reports) {
  auto status = co_await reports.recv();
  TRV_TRACE(log, "[{}] Socket status changed to {}", *name, describe(status.value_or(SocketStatus{})));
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

// The daemon's handler of a connection's messages: the call executor, on the
// connection's strand. Leaving (or being cancelled) drops the executor, which
// cancels or cuts everything the connection still has registered.
Awaitable<void> run_executor(ConnectionContext context, util::QueueSender<TransportMessage> outgoing,
                             util::QueueReceiver<TransportMessage> incoming) {
  Executor calls(context.instance_uid, context.services, std::move(outgoing), std::move(incoming),
                 co_await asio::this_coro::executor);
  co_await calls.run();
}

}  // namespace

bool OriginPolicy::admits(std::string_view origin) const {
  const auto host = host_of_origin(origin);
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

Awaitable<void> serve_socket(tcp::socket socket, std::string name, std::shared_ptr<const OriginPolicy> origins,
                             util::Lifetime lifetime, MessageHandler handler) {
  util::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto ws = std::make_shared<WebSocket>(std::move(socket));
  if (!co_await handshake(*ws, *origins)) co_return;

  // The message limit is 64 MiB; the layer has no separate frame limit.
  ws->read_message_max(max_message_bytes);
  ws->auto_fragment(false);
  ws->text(true);
  auto shared_name = std::make_shared<const std::string>(std::move(name));
  watch_control_frames(*ws, shared_name);

  auto [outgoing_sender, outgoing_receiver] = util::make_queue<TransportMessage>(queue_capacity);
  auto [incoming_sender, incoming_receiver] = util::make_queue<TransportMessage>(queue_capacity);
  auto [reports_sender, reports_receiver] = util::make_queue<SocketStatus>(2);

  auto executor = co_await asio::this_coro::executor;
  // The tasks share the name and the WebSocket; each keeps them alive.
  util::spawn(executor, [](std::shared_ptr<WebSocket> ws, std::shared_ptr<const std::string> name,
                           util::QueueReceiver<TransportMessage> outgoing, StatusReports reports) -> Awaitable<void> {
    co_await report_end(send_messages(ws, *name, std::move(outgoing)), std::move(reports));
  }(ws, shared_name, std::move(outgoing_receiver), reports_sender));
  util::spawn(executor, [](std::shared_ptr<WebSocket> ws, std::shared_ptr<const std::string> name,
                           util::QueueSender<TransportMessage> incoming, StatusReports reports) -> Awaitable<void> {
    co_await report_end(receive_messages(ws, *name, std::move(incoming)), std::move(reports));
  }(ws, shared_name, std::move(incoming_sender), reports_sender));
  reports_sender.reset();
  util::spawn(executor, log_status(shared_name, std::move(reports_receiver)));
  ws.reset();

  co_await lifetime.run_while_alive(handler(std::move(outgoing_sender), std::move(incoming_receiver)));
}

Awaitable<void> serve_connection(tcp::socket socket, std::string name, ConnectionContext context) {
  auto origins = context.origins;
  auto lifetime = context.server_lifetime;
  co_await serve_socket(std::move(socket), std::move(name), std::move(origins), std::move(lifetime),
                        [context = std::move(context)](util::QueueSender<TransportMessage> outgoing,
                                                       util::QueueReceiver<TransportMessage> incoming) {
                          return run_executor(context, std::move(outgoing), std::move(incoming));
                        });
}

}  // namespace trovand::rpc
