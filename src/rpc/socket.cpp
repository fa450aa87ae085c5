#include "rpc/socket.hpp"

#include <boost/asio/post.hpp>

#include "logging/logging.hpp"
#include "rpc/executor.hpp"
#include "rpc/protocol.hpp"
#include "util/queue.hpp"
#include "util/task.hpp"

namespace trovand::rpc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using util::Awaitable;

const logging::Target log{"rpc::socket"};

constexpr std::size_t queue_capacity = 1024;

// The sender gathers the frames of ready messages into writes of about this size.
constexpr std::size_t write_batch_size = 256 * 1024;

// The text of outgoing messages is written into one reused buffer; one that a
// large message grew beyond this is given back when the sender goes idle.
constexpr std::size_t idle_text_limit = 16 * 1024;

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

Awaitable<std::optional<SocketStatus>> receive_messages(std::shared_ptr<Transport> transport, const std::string& name,
                                                        util::QueueSender<TransportMessage> incoming) {
  for (;;) {
    const auto received = co_await transport->receive();
    switch (received.kind) {
      case Received::Kind::closed:
        if (received.error == asio::error::eof) {
          TRV_TRACE(log, "[{}] Socket is closed by other side, receiver job shut down", name);
        }
        co_return SocketStatus{SocketStatus::Kind::closed, {}};
      case Received::Kind::failed:
        TRV_ERROR(log, "[{}] Websocket error {}", name, received.error.message());
        co_return failed(received.error);
      case Received::Kind::binary:
        TRV_WARN(log, "[{}] Ignoring received Binary({} bytes)", name, received.data.size());
        continue;
      case Received::Kind::text: break;
    }
    const std::string_view text = received.data;
    TRV_TRACE(log, "[{}] Received {}", name, logging::clip(text));
    auto message = read_transport(text);
    if (!message) {
      TRV_ERROR(log, "Deserialization error:\n response: {},\n error: {}", logging::clip(text),
                logging::clip(message.error()));
      continue;
    }
    if (!co_await incoming.send(std::move(message).value())) {
      TRV_TRACE(log, "Receiver has abandoned this socket, breaking the receiver loop");
      co_return std::nullopt;
    }
    // Before the next read goes to the kernel (and most likely finds
    // nothing yet), the work this message queued runs: a call's answer is
    // written first.
    if (!transport->has_buffered_input()) co_await asio::post(asio::use_awaitable);
  }
}

// Frames one message into the transport's pending bytes; the text buffer is
// reused from message to message.
util::error_code gather_message(Transport& transport, const std::string& name, const TransportMessage& message,
                                std::string& text) {
  write_transport_to(text, message);
  TRV_TRACE(log, "[{}] Sending {}", name, logging::clip(text));
  return transport.gather(text);
}

// Frames every ready message (up to a batch of about `write_batch_size`
// bytes) and writes them together.
Awaitable<std::optional<SocketStatus>> send_messages(std::shared_ptr<Transport> transport, const std::string& name,
                                                     util::QueueReceiver<TransportMessage> outgoing) {
  std::string text;
  for (;;) {
    std::optional<TransportMessage> message = co_await outgoing.recv();
    if (!message) break;
    std::size_t gathered = 0;
    util::error_code ec;
    for (;;) {
      ec = gather_message(*transport, name, *message, text);
      gathered += text.size();
      if (ec || gathered >= write_batch_size) break;
      message = outgoing.try_recv();
      if (!message) break;
    }
    const auto flushed = co_await transport->flush();
    if (ec || flushed) co_return failed(ec ? ec : flushed);
    if (outgoing.size() == 0) {
      // About to wait: what a burst of large messages grew is given back.
      transport->release_write_buffers();
      if (text.capacity() > idle_text_limit) std::string().swap(text);
    }
  }
  TRV_TRACE(log, "[{}] Outgoing rpc stream is closed, closing websocket", name);
  co_await transport->close();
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

// The daemon's handler of a connection's messages: the call executor, on the
// connection's serial executor. Leaving (or being cancelled) drops the
// executor, which closes the connection: everything it still has registered
// is cancelled or cut.
Awaitable<void> run_executor(ConnectionContext context, util::QueueSender<TransportMessage> outgoing,
                             util::QueueReceiver<TransportMessage> incoming) {
  CallExecutor calls(context.instance_uid, context.services, std::move(outgoing), std::move(incoming),
                     co_await asio::this_coro::executor);
  co_await calls.run();
}

}  // namespace

Awaitable<void> serve_socket(tcp::socket socket, std::string name, std::shared_ptr<const OriginPolicy> origins,
                             util::Lifetime lifetime, MessageHandler handler, std::chrono::milliseconds deadline) {
  auto shared_name = std::make_shared<const std::string>(std::move(name));
  auto transport = co_await Transport::accept(std::move(socket), shared_name, *origins, deadline);
  if (!transport) co_return;

  auto [outgoing_sender, outgoing_receiver] = util::make_queue<TransportMessage>(queue_capacity);
  auto [incoming_sender, incoming_receiver] = util::make_queue<TransportMessage>(queue_capacity);
  auto [reports_sender, reports_receiver] = util::make_queue<SocketStatus>(2);

  // The socket tasks end with the socket: the sender once every holder of
  // the outgoing queue is gone (after closing the WebSocket), the receiver
  // when the socket fails or closes. Each keeps the transport alive.
  auto executor = co_await asio::this_coro::executor;
  util::spawn(executor, [](std::shared_ptr<Transport> transport, std::shared_ptr<const std::string> name,
                           util::QueueReceiver<TransportMessage> outgoing, StatusReports reports) -> Awaitable<void> {
    co_await report_end(send_messages(transport, *name, std::move(outgoing)), std::move(reports));
  }(transport, shared_name, std::move(outgoing_receiver), reports_sender));
  util::spawn(executor, [](std::shared_ptr<Transport> transport, std::shared_ptr<const std::string> name,
                           util::QueueSender<TransportMessage> incoming, StatusReports reports) -> Awaitable<void> {
    co_await report_end(receive_messages(transport, *name, std::move(incoming)), std::move(reports));
  }(transport, shared_name, std::move(incoming_sender), reports_sender));
  reports_sender.reset();
  util::spawn(executor, log_status(shared_name, std::move(reports_receiver)));
  transport.reset();

  co_await lifetime.run_while_alive(handler(std::move(outgoing_sender), std::move(incoming_receiver)));
}

Awaitable<void> serve_connection(tcp::socket socket, std::string name, ConnectionContext context) {
  auto origins = context.origins;
  auto lifetime = context.server_lifetime;
  const auto deadline = context.handshake_deadline;
  co_await serve_socket(std::move(socket), std::move(name), std::move(origins), std::move(lifetime),
                        [context = std::move(context)](util::QueueSender<TransportMessage> outgoing,
                                                       util::QueueReceiver<TransportMessage> incoming) {
                          return run_executor(context, std::move(outgoing), std::move(incoming));
                        },
                        deadline);
}

}  // namespace trovand::rpc
