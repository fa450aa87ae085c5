#pragma once
// What every task of one connection shares: the daemon's own address on it,
// the outgoing queue, the registry of the connection's calls, streams and
// owned tasks, its serial executor and its lifetime.

#include <atomic>
#include <cstddef>
#include <memory>

#include "rpc/protocol.hpp"
#include "util/async.hpp"
#include "util/lifetimes.hpp"
#include "util/queue.hpp"
#include "util/signal.hpp"
#include "util/uid.hpp"

namespace trovand::rpc {

class ConnectionRegistry;

class Connection {
 public:
  Connection(Uid own_address, util::QueueSender<TransportMessage> outgoing, util::asio::any_io_executor executor);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Uid& own_address() const noexcept { return own_address_; }
  // The connection's serial executor: every task of the connection runs on it.
  const util::asio::any_io_executor& executor() const noexcept { return executor_; }
  ConnectionRegistry& registry() noexcept { return *registry_; }
  // Ends when the connection is closed.
  util::Lifetime lifetime() const { return lifetime_.handle(); }

  // Sends `message` to `route`, waiting for room; false once the transport is gone.
  util::Awaitable<bool> send(const Uid& route, const RpcMessage& message);

  // Messages that wait for room in the full outgoing queue (answers of
  // finished calls, stream elements) each hold a task and their text. A
  // client that sends calls and never reads the answers would pile them up
  // without end, so at this many the executor stops taking new messages and
  // TCP slows the client down instead. Calls still at work do not count: a
  // client that reads its answers is never held up, and its credit and
  // cancellations always get through.
  static constexpr std::size_t max_waiting_messages = 4096;
  // Completes once fewer than `max_waiting_messages` wait (at once when so),
  // or when the connection is closed.
  util::Awaitable<void> wait_for_room_to_answer();

  // Starts `work` as a task of the connection filed under `route`: closing
  // the route or the connection cancels it. Refused at once (the work is
  // dropped without running) when the route or the connection is closed.
  void spawn_owned(const Uid& route, util::Awaitable<void> work);

  // Ends everything the connection started: its lifetime ends, its calls,
  // owned tasks and pumps are cancelled, its FromRemote streams are cut, and
  // nothing registers afterwards.
  void close();

 private:
  Uid own_address_;
  util::QueueSender<TransportMessage> outgoing_;
  util::asio::any_io_executor executor_;
  std::shared_ptr<ConnectionRegistry> registry_;
  util::LifetimeDef lifetime_;
  std::atomic<std::size_t> waiting_messages_{0};
  util::Signal fewer_waiting_;  // fired as a waiting message is queued or dropped
};

}  // namespace trovand::rpc
