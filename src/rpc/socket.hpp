#pragma once
// The connection socket: the session that carries transport messages over a
// connection's WebSocket both ways and runs the connection's call executor
// until the executor finishes or the server lifetime ends.
//
// Three tasks serve the socket: the sender writes what the outgoing queue
// holds, the receiver decodes incoming text messages into the incoming queue,
// and the status task logs how the socket ended. All of a connection's tasks
// run on the serial executor of its TCP socket.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "rpc/protocol.hpp"
#include "rpc/service.hpp"
#include "rpc/transport.hpp"
#include "util/lifetimes.hpp"
#include "util/queue.hpp"
#include "util/uid.hpp"

namespace trovand::rpc {

struct ConnectionContext {
  std::shared_ptr<const ServiceRegistry> services;
  Uid instance_uid;
  util::Lifetime server_lifetime;
  std::shared_ptr<const OriginPolicy> origins;
  std::chrono::milliseconds handshake_deadline = rpc::handshake_deadline;
};

// The connection task: handshake, socket tasks, call executor.
util::Awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, std::string name,
                                       ConnectionContext context);

// What a socket runs once its WebSocket is up, on the connection's executor: it
// takes the transport messages the receiver decodes from `incoming` and queues
// the ones the sender writes on `outgoing`. The connection ends when it
// returns. The daemon's handler is the call executor (serve_connection); test
// builds put other handlers on the same socket, e.g. a bare echo that measures
// what the socket layer costs without the executor.
using MessageHandler = std::function<util::Awaitable<void>(util::QueueSender<TransportMessage> outgoing,
                                                           util::QueueReceiver<TransportMessage> incoming)>;

// Handshake and socket tasks as for serve_connection, with `handler` in the
// executor's place, run until it returns or `lifetime` ends.
util::Awaitable<void> serve_socket(boost::asio::ip::tcp::socket socket, std::string name,
                                   std::shared_ptr<const OriginPolicy> origins, util::Lifetime lifetime,
                                   MessageHandler handler,
                                   std::chrono::milliseconds deadline = rpc::handshake_deadline);

}  // namespace trovand::rpc
