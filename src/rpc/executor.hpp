#pragma once
// The call executor of one connection: takes transport messages from the
// socket one at a time and in order, starts calls on the services, routes
// stream messages to the connection's streams, and queues every message it
// produces for the socket. It owns the `Connection` (with its registry);
// when it ends or is dropped, the connection is closed: everything still
// registered is cancelled or cut.

#include <memory>

#include "rpc/connection.hpp"
#include "rpc/protocol.hpp"
#include "rpc/service.hpp"
#include "util/queue.hpp"

namespace trovand::rpc {

class CallExecutor {
 public:
  CallExecutor(Uid own_address, std::shared_ptr<const ServiceRegistry> services,
           util::QueueSender<TransportMessage> outgoing, util::QueueReceiver<TransportMessage> incoming,
           util::asio::any_io_executor strand);
  CallExecutor(const CallExecutor&) = delete;
  CallExecutor& operator=(const CallExecutor&) = delete;
  ~CallExecutor();

  // The receive loop; returns when the incoming queue ends or the outgoing
  // queue is gone.
  util::Awaitable<void> run();

 private:
  // Each returns false when the outgoing queue is gone.
  util::Awaitable<bool> handle(TransportMessage message);
  util::Awaitable<bool> handle(const Uid& route, RpcMessage message);
  util::Awaitable<bool> start_call(const Uid& route, msg::CallRequest call);
  util::Awaitable<bool> deliver(const Uid& route, msg::StreamData data);
  void close_stream(const msg::StreamClosed& closed);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const ServiceRegistry> services_;
  util::QueueReceiver<TransportMessage> incoming_;
};

}  // namespace trovand::rpc
