#include "util/serial_executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "async_test_support.hpp"
#include "util/queue.hpp"
#include "util/task.hpp"

namespace trovand::util {
namespace {

using testing::IoThreads;

// Handlers posted from many threads, and dispatched from the io_context's
// own threads (which may start a run there), run one at a time and, per
// poster, in the order posted. The plain counters are checked by
// ThreadSanitizer too.
TEST(SerialExecutorTest, RunsHandlersOneAtATimeInOrder) {
  IoThreads io(2);
  asio::any_io_executor serial = make_serial(io.io());
  constexpr int posters = 4;
  constexpr int per_poster = 5000;
  int running = 0;
  int overlaps = 0;
  int out_of_order = 0;
  int dispatched = 0;
  std::vector<int> last_seen(posters, -1);
  std::atomic<int> remaining = (posters + 1) * per_poster;
  std::promise<void> done;
  auto finish_one = [&] {
    if (--remaining == 0) done.set_value();
  };

  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_poster; ++i) {
        asio::post(serial, [&, p, i] {
          if (++running != 1) ++overlaps;
          if (last_seen[p] != i - 1) ++out_of_order;
          last_seen[p] = i;
          --running;
          finish_one();
        });
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < per_poster; ++i) {
      asio::post(io.io(), [&] {
        asio::dispatch(serial, [&] {
          if (++running != 1) ++overlaps;
          ++dispatched;
          --running;
          finish_one();
        });
      });
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  asio::post(serial, asio::use_future).get();  // the counters are read after the last handler
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(dispatched, per_poster);
}

// Inside one of its handlers, dispatch runs at once; post and defer queue
// behind the handler under way.
TEST(SerialExecutorTest, DispatchRunsInlineOnlyInsideTheSerialExecutor) {
  IoThreads io(1);
  asio::any_io_executor serial = make_serial(io.io());
  std::vector<std::string> steps;
  std::promise<void> done;
  asio::post(serial, [&] {
    asio::post(serial, [&] { steps.push_back("posted"); });
    asio::defer(serial, [&] {
      steps.push_back("deferred");
      done.set_value();
    });
    asio::dispatch(serial, [&] { steps.push_back("dispatched"); });
    steps.push_back("end of first");
  });
  done.get_future().wait();
  EXPECT_EQ(steps, (std::vector<std::string>{"dispatched", "end of first", "posted", "deferred"}));
}

// A handler that keeps queueing more work does not hold the thread: after a
// run of handlers the executor yields and other work on the io_context runs.
// The other work is queued from inside the spinning, so that the count of
// spins after it does not depend on how fast the test thread is.
TEST(SerialExecutorTest, YieldsToOtherWorkAfterARun) {
  IoThreads io(1);
  asio::any_io_executor serial = make_serial(io.io());
  std::atomic<bool> other_ran = false;
  int spins_after_other_queued = -1;  // only touched by the serial executor's handlers
  std::promise<void> done;
  std::function<void()> spin = [&] {
    if (other_ran) {
      done.set_value();
      return;
    }
    if (spins_after_other_queued < 0) asio::post(io.io(), [&] { other_ran = true; });
    ++spins_after_other_queued;
    asio::post(serial, spin);
  };
  asio::post(serial, spin);
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(spins_after_other_queued, 64);
}

// Tasks on a serial executor hand items over through a queue; the whole
// exchange completes with every item in order.
TEST(SerialExecutorTest, CarriesCoroutineHandOvers) {
  IoThreads io(2);
  auto serial = asio::any_io_executor(make_serial(io.io()));
  auto received = io.run([](asio::any_io_executor serial) -> Awaitable<std::vector<int>> {
    auto [sender, receiver] = make_queue<int>(1);
    spawn(serial, [](QueueSender<int> s) -> Awaitable<void> {
      for (int i = 0; i < 10000; ++i) co_await s.send(i);
    }(std::move(sender)));
    co_return co_await asio::co_spawn(
        serial,
        [](QueueReceiver<int> r) -> Awaitable<std::vector<int>> {
          std::vector<int> items;
          while (auto item = co_await r.recv()) items.push_back(*item);
          co_return items;
        }(std::move(receiver)),
        asio::use_awaitable);
  }(serial));
  ASSERT_EQ(received.size(), 10000u);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
}  // namespace trovand::util
