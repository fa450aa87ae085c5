/*
 * Checks lifetimes, tasks and the semaphore. A LifetimeDef owns termination: terminating it, or
 * destroying it, ends every Lifetime handle taken from it and runs their callbacks. Coroutine
 * tests run inside IoThreads::run and use short sleeps to let a spawned task reach its wait first.
 * Task tests cover cancel, join, ScopedTask drop and the start order of spawn versus spawn_queued.
 * The Semaphore test relies on copies sharing one count, since a waiter holding a copy is woken by
 * add on the original.
 */
#include "util/lifetimes.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "util/semaphore.hpp"
#include "util/task.hpp"

namespace trovand::util {
namespace {

using testing::IoThreads;
using testing::sleep_for;
using namespace std::chrono_literals;

// Callbacks run in the order they were added, and a second terminate runs none again. A callback
// added after termination runs at once, inside add_termination_callback.
TEST(Lifetime, CallbacksRunOnceInOrderAndLateOnesRunAtOnce) {
  std::vector<int> calls;
  LifetimeDef def;
  auto lifetime = def.handle();
  lifetime.add_termination_callback([&] { calls.push_back(1); });
  lifetime.add_termination_callback([&] { calls.push_back(2); });
  EXPECT_FALSE(lifetime.is_terminated());
  def.terminate();
  def.terminate();
  EXPECT_TRUE(lifetime.is_terminated());
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  lifetime.add_termination_callback([&] { calls.push_back(3); });
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

// The handle outlives the definition and reports it as terminated.
TEST(Lifetime, ReleasingTheDefinitionTerminates) {
  std::optional<LifetimeDef> def(std::in_place);
  auto lifetime = def->handle();
  def.reset();
  EXPECT_TRUE(lifetime.is_terminated());
}

// Four threads spin on go so their terminate calls overlap. 200 rounds make the race likely to
// show, and the callback must still run exactly once in each.
TEST(Lifetime, ConcurrentTerminationRunsCallbacksExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    LifetimeDef def;
    std::atomic<int> runs{0};
    def.handle().add_termination_callback([&] { ++runs; });
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        while (!go) {
        }
        def.terminate();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(runs, 1);
  }
}

// The 30 ms delay lets the coroutine suspend in wait_for_end before termination comes from the
// other thread.
TEST(Lifetime, WaitForEndCompletesWhenTerminatedFromAnotherThread) {
  IoThreads io;
  LifetimeDef def;
  std::thread terminator([&] {
    std::this_thread::sleep_for(30ms);
    def.terminate();
  });
  io.run([](Lifetime lifetime) -> Awaitable<void> {
    co_await lifetime.wait_for_end();
    EXPECT_TRUE(lifetime.is_terminated());
    co_await lifetime.wait_for_end();  // an ended lifetime completes at once
  }(def.handle()));
  terminator.join();
}

// run_while_alive yields an optional. It holds the result when the work finishes first, and it is
// nullopt when the lifetime ends first, with the work stopped.
TEST(Lifetime, RunWhileAliveYieldsTheResultOrCancelsTheWork) {
  IoThreads io;
  io.run([]() -> Awaitable<void> {
    LifetimeDef def;
    auto quick = co_await def.handle().run_while_alive([]() -> Awaitable<int> { co_return 7; }());
    EXPECT_EQ(quick, 7);

    Semaphore never;
    auto cancelled = std::make_shared<bool>(true);
    auto ex = co_await asio::this_coro::executor;
    auto ender = spawn(ex, [](LifetimeDef def) -> Awaitable<void> {
      co_await sleep_for(20ms);
      def.terminate();
    }(std::move(def)));
    LifetimeDef second;
    auto lifetime = second.handle();
    ender = spawn(ex, [](LifetimeDef def) -> Awaitable<void> {
      co_await sleep_for(20ms);
      def.terminate();
    }(std::move(second)));
    // The work waits on a semaphore nobody releases, so only the termination after 20 ms ends it.
    // cancelled stays true because the code after acquire never runs.
    auto slow = co_await lifetime.run_while_alive([](Semaphore s, std::shared_ptr<bool> cancelled) -> Awaitable<int> {
      co_await s.acquire();
      *cancelled = false;
      co_return 1;
    }(never, cancelled));
    EXPECT_EQ(slow, std::nullopt);
    EXPECT_TRUE(*cancelled);
  }());
}

// join returns once the cancelled task has ended. reached_end staying false shows the body stopped
// at its wait.
TEST(Task, CancelStopsAWaitingTaskAndJoinSeesItsEnd) {
  IoThreads io;
  io.run([]() -> Awaitable<void> {
    Semaphore never;
    auto reached_end = std::make_shared<bool>(false);
    auto task = spawn(co_await asio::this_coro::executor, [](Semaphore s, std::shared_ptr<bool> end) -> Awaitable<void> {
      co_await s.acquire();
      *end = true;
    }(never, reached_end));
    co_await sleep_for(20ms);
    EXPECT_FALSE(task.finished());
    task.cancel();
    co_await task.join();
    EXPECT_TRUE(task.finished());
    EXPECT_FALSE(*reached_end);
    task.cancel();  // harmless after the end
  }());
}

// Dropping the ScopedTask at the end of the block cancels its task. Without that, join would wait
// forever on the never-released semaphore.
TEST(Task, ScopedTaskCancelsWhenDropped) {
  IoThreads io;
  io.run([]() -> Awaitable<void> {
    Semaphore never;
    TaskHandle handle;
    {
      ScopedTask scoped(spawn(co_await asio::this_coro::executor, [](Semaphore s) -> Awaitable<void> {
        co_await s.acquire();
      }(never)));
      handle = scoped.handle();
    }
    co_await handle.join();
  }());
}

// A task that ends without suspending must not end before its handle is
// stored: a table it removes itself from would keep a dead entry forever.
TEST(Task, AQueuedTaskStartsOnlyAfterTheSpawningHandlerAndCanBeCancelledBeforeItStarts) {
  // spawn runs the body at once up to its first suspension, so "body" comes before "spawned".
  // spawn_queued starts only when this handler yields at join, so its "body" comes after "queued".
  IoThreads io;
  io.run([]() -> Awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    auto steps = std::make_shared<std::vector<std::string>>();
    auto record = [](std::shared_ptr<std::vector<std::string>> steps) -> Awaitable<void> {
      steps->push_back("body");
      co_return;
    };
    auto inline_task = spawn(strand, record(steps));
    steps->push_back("spawned");
    auto queued = spawn_queued(strand, record(steps));
    steps->push_back("queued");
    co_await queued.join();
    co_await inline_task.join();
    EXPECT_EQ(*steps, (std::vector<std::string>{"body", "spawned", "queued", "body"}));

    Semaphore never;
    auto reached_end = std::make_shared<bool>(false);
    auto cancelled = spawn_queued(strand, [](Semaphore s, std::shared_ptr<bool> end) -> Awaitable<void> {
      co_await s.acquire();
      *end = true;
    }(never, reached_end));
    // Cancelled before it ever starts, the queued task still ends and can be joined, and its body
    // never reaches the end.
    cancelled.cancel();
    co_await cancelled.join();
    EXPECT_FALSE(*reached_end);
  }());
}

// Two added units give two true acquires. The waiter's first acquire gets the unit added later
// (1), and close wakes its second with false, so outcome is 1 + 10 × 0 = 1. After close even a
// huge add leaves acquire returning false.
TEST(Semaphore, GrantsUnitsAndWakesWaitersWithFalseWhenClosed) {
  IoThreads io;
  io.run([]() -> Awaitable<void> {
    Semaphore credit;
    credit.add(2);
    EXPECT_TRUE(co_await credit.acquire());
    EXPECT_TRUE(co_await credit.acquire());
    EXPECT_EQ(credit.available(), 0u);
    auto ex = co_await asio::this_coro::executor;
    auto outcome = std::make_shared<int>(-1);
    auto waiter = spawn(ex, [](Semaphore s, std::shared_ptr<int> outcome) -> Awaitable<void> {
      *outcome = co_await s.acquire();
      *outcome += 10 * (co_await s.acquire());
    }(credit, outcome));
    co_await sleep_for(10ms);
    credit.add(1);
    co_await sleep_for(10ms);
    credit.close();
    co_await waiter.join();
    EXPECT_EQ(*outcome, 1);
    credit.add(std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(co_await credit.acquire());
  }());
}

}  // namespace
}  // namespace trovand::util
