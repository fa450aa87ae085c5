#pragma once
// An executor that runs its handlers one at a time and in order, like a
// strand, but drains its queue in runs: handlers queued while a run is under
// way (one task handing over to the next, an operation completing another)
// are taken by the same run, up to `run_length` of them, instead of each
// going back through the io_context. Every trip through the io_context also
// polls the reactor, and a connection's busy stream makes several hand-overs
// per element; after `run_length` handlers the run yields, so the reactor
// and other connections get their turn.
//
// A handler executed without `blocking.never` runs at once when the serial
// executor is already running on this thread, or when it is idle and this
// thread runs the io_context (the completion of a socket operation, say), in
// which case this thread starts the run itself.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace trovand::util {

namespace asio = boost::asio;

namespace detail {

class SerialQueue {
 public:
  using Function = asio::detail::executor_function;
  static constexpr std::size_t run_length = 64;

  explicit SerialQueue(asio::io_context& io) : io_(io) {}

  bool running_in_this_thread() const noexcept { return current() == this; }

  // Queues `f`; when no run is under way or scheduled, schedules one with `post_run`.
  template <typename PostRun>
  void enqueue(Function f, PostRun&& post_run) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(f));
      if (scheduled_) return;
      scheduled_ = true;
    }
    post_run();
  }

  enum class Placement { ran, claimed, elsewhere };

  // Runs `f` at once when the run under way is this thread's (`ran`), or
  // takes the idle queue over for this thread with `f` first (`claimed`:
  // the caller runs the queue). Only a thread of the io_context takes a
  // queue over, never a blocking-pool thread.
  Placement place_here(Function& f) {
    if (running_in_this_thread()) {
      f();
      return Placement::ran;
    }
    if (!io_.get_executor().running_in_this_thread()) return Placement::elsewhere;
    std::lock_guard lock(mutex_);
    if (scheduled_) return Placement::elsewhere;
    scheduled_ = true;
    queue_.push_front(std::move(f));
    return Placement::claimed;
  }

  // Runs queued handlers until the queue is empty (true) or the run is
  // long enough (false: the caller schedules the next run).
  bool run() {
    Current running(this);
    for (std::size_t n = 0; n < run_length; ++n) {
      std::optional<Function> f;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          scheduled_ = false;
          return true;
        }
        f.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      (*f)();
    }
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return false;
    scheduled_ = false;
    return true;
  }

 private:
  static const SerialQueue*& current() noexcept {
    static thread_local const SerialQueue* running = nullptr;
    return running;
  }

  // Marks this queue as the one running on this thread, for the run's extent.
  struct Current {
    explicit Current(const SerialQueue* queue) : previous(std::exchange(current(), queue)) {}
    ~Current() { current() = previous; }
    const SerialQueue* previous;
  };

  asio::io_context& io_;
  std::mutex mutex_;
  std::deque<Function> queue_;
  bool scheduled_ = false;  // a run is under way or posted
};

}  // namespace detail

template <typename Inner>
class SerialExecutor {
 public:
  using inner_executor_type = Inner;

  SerialExecutor(asio::io_context& io, Inner inner)
      : inner_(std::move(inner)), queue_(std::make_shared<detail::SerialQueue>(io)) {}

  template <typename Other>
  SerialExecutor(const SerialExecutor<Other>& other) : inner_(other.inner_), queue_(other.queue_) {}

  bool running_in_this_thread() const noexcept { return queue_->running_in_this_thread(); }

  template <typename Property>
    requires asio::can_query<const Inner&, Property>::value
  decltype(auto) query(const Property& property) const {
    if constexpr (std::is_convertible_v<Property, asio::execution::blocking_t>) {
      return asio::execution::blocking_t(asio::query(inner_, property));
    } else {
      return asio::query(inner_, property);
    }
  }

  template <typename Property>
    requires(asio::can_require<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, asio::execution::blocking_t::always_t>)
  auto require(const Property& property) const {
    return on_same_queue(asio::require(inner_, property));
  }

  template <typename Property>
    requires(asio::can_prefer<const Inner&, Property>::value &&
             !std::is_convertible_v<Property, asio::execution::blocking_t::always_t>)
  auto prefer(const Property& property) const {
    return on_same_queue(asio::prefer(inner_, property));
  }

  template <typename Function>
  void execute(Function&& f) const {
    detail::SerialQueue::Function function(std::forward<Function>(f), std::allocator<void>());
    const bool may_block = asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never;
    if (may_block) {
      switch (queue_->place_here(function)) {
        case detail::SerialQueue::Placement::ran: return;
        case detail::SerialQueue::Placement::claimed: drain(inner_, queue_); return;
        case detail::SerialQueue::Placement::elsewhere: break;
      }
    }
    queue_->enqueue(std::move(function), [this] { schedule(inner_, queue_); });
  }

  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) noexcept {
    return a.queue_ == b.queue_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const SerialExecutor& a, const SerialExecutor& b) noexcept { return !(a == b); }

 private:
  template <typename>
  friend class SerialExecutor;

  SerialExecutor(Inner inner, std::shared_ptr<detail::SerialQueue> queue)
      : inner_(std::move(inner)), queue_(std::move(queue)) {}

  // The same queue over another form of the inner executor (a property
  // required or preferred).
  template <typename Other>
  SerialExecutor<std::decay_t<Other>> on_same_queue(Other&& inner) const {
    return SerialExecutor<std::decay_t<Other>>(std::forward<Other>(inner), queue_);
  }

  static void schedule(const Inner& inner, const std::shared_ptr<detail::SerialQueue>& queue) {
    asio::post(inner, [inner, queue] { drain(inner, queue); });
  }

  // Runs the queue; a run cut short, or ended by a throwing handler, is
  // continued from the io_context.
  static void drain(const Inner& inner, const std::shared_ptr<detail::SerialQueue>& queue) {
    bool finished = false;
    struct Continue {
      const Inner& inner;
      const std::shared_ptr<detail::SerialQueue>& queue;
      bool& finished;
      ~Continue() {
        if (!finished) schedule(inner, queue);
      }
    } continuation{inner, queue, finished};
    finished = queue->run();
  }

  Inner inner_;
  std::shared_ptr<detail::SerialQueue> queue_;
};

// A serial executor on `io`, the replacement for a strand.
inline auto make_serial(asio::io_context& io) {
  return SerialExecutor<asio::io_context::executor_type>(io, io.get_executor());
}

// A fresh serial executor on the io_context behind `on` (which must be an
// io_context's executor, as an acceptor's is).
inline asio::any_io_executor make_serial(const asio::any_io_executor& on) {
  return make_serial(static_cast<asio::io_context&>(asio::query(on, asio::execution::context)));
}

}  // namespace trovand::util
