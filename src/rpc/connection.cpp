#include "rpc/connection.hpp"

#include "rpc/call_context.hpp"
#include "rpc/registry.hpp"
#include "util/task.hpp"

namespace trovand::rpc {
namespace {

// Takes the task out of the registry however it ends, unless its entry is
// already gone (removing the entry is what cancelled it).
struct OwnedTaskExit {
  std::weak_ptr<ConnectionRegistry> registry;
  std::uint64_t id;
  ~OwnedTaskExit() {
    if (auto owner = registry.lock()) {
      if (auto entry = owner->unregister_task(id)) entry->task.release();
    }
  }
};

util::Awaitable<void> run_owned(std::weak_ptr<ConnectionRegistry> registry, std::uint64_t id,
                                util::Awaitable<void> work) {
  OwnedTaskExit exit{std::move(registry), id};
  co_await std::move(work);
}

}  // namespace

Connection::Connection(Uid own_address, util::QueueSender<TransportMessage> outgoing,
                       util::asio::any_io_executor executor)
    : own_address_(own_address),
      outgoing_(std::move(outgoing)),
      executor_(std::move(executor)),
      registry_(std::make_shared<ConnectionRegistry>()) {}

Connection::~Connection() { close(); }

util::Awaitable<bool> Connection::send(const Uid& route, const RpcMessage& message) {
  auto envelope = make_envelope(own_address_, route, message);
  switch (outgoing_.try_send(envelope)) {
    case util::Offer::accepted: co_return true;
    case util::Offer::closed: co_return false;
    case util::Offer::full: break;
  }
  // Counted however the wait ends, cancellation included.
  struct Waiting {
    Connection& connection;
    explicit Waiting(Connection& connection) : connection(connection) { ++connection.waiting_messages_; }
    ~Waiting() {
      --connection.waiting_messages_;
      connection.fewer_waiting_.fire();
    }
  } waiting{*this};
  co_return co_await outgoing_.send(std::move(envelope));
}

util::Awaitable<void> Connection::wait_for_room_to_answer() {
  for (;;) {
    const auto seen = fewer_waiting_.version();
    if (seen < 0 || waiting_messages_.load() < max_waiting_messages) co_return;
    co_await fewer_waiting_.changed_since(seen);
  }
}

void Connection::spawn_owned(const Uid& route, util::Awaitable<void> work) {
  if (!registry_->accepts(route)) return;  // dropping `work` releases what it holds
  const auto id = registry_->next_task_id();
  // Queued, so that the task cannot end (and remove its entry) before the
  // entry exists.
  auto task = util::spawn_queued(executor_, run_owned(registry_, id, std::move(work)));
  registry_->register_task(id, route, util::ScopedTask(std::move(task)));
}

void Connection::close() {
  fewer_waiting_.close();
  lifetime_.terminate();
  registry_->clear();
}

util::Lifetime CallContext::connection_lifetime() const {
  if (auto connection = connection_.lock()) return connection->lifetime();
  util::LifetimeDef ended;
  return ended.handle();  // terminated as `ended` goes
}

void CallContext::spawn(util::Awaitable<void> work) const {
  if (auto connection = connection_.lock()) connection->spawn_owned(route_, std::move(work));
}

}  // namespace trovand::rpc
