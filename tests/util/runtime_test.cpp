#include "util/runtime.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "util/task.hpp"

namespace trovand::util {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, ReturnsValuesAndExceptionsOnTheCallersExecutor) {
  Runtime runtime(2);
  auto value = runtime.block_on([](BlockingPool& pool) -> Awaitable<int> {
    const auto caller = std::this_thread::get_id();
    int v = co_await run_blocking(pool, [caller] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      return 41;
    });
    try {
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
    co_await run_blocking(pool, [] {});
    co_return v + 1;
  }(runtime.blocking()));
  EXPECT_EQ(value, 42);
}

TEST(RunBlocking, CancelledCallerStopsWaitingWhileTheJobFinishesOnItsOwn) {
  Runtime runtime(2);
  std::atomic<bool> release{false};
  std::atomic<bool> job_done{false};
  runtime.block_on([](Runtime& runtime, std::atomic<bool>& release, std::atomic<bool>& job_done) -> Awaitable<void> {
    auto task = spawn(asio::make_strand(runtime.io()), [](BlockingPool& pool, std::atomic<bool>& release,
                                                         std::atomic<bool>& job_done) -> Awaitable<void> {
      co_await run_blocking(pool, [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        job_done = true;
      });
      ADD_FAILURE() << "cancelled caller resumed normally";
    }(runtime.blocking(), release, job_done));
    co_await testing::sleep_for(20ms);
    task.cancel();
    co_await task.join();
    EXPECT_FALSE(job_done);
    release = true;
  }(runtime, release, job_done));
  while (!job_done) std::this_thread::sleep_for(1ms);
}

TEST(StartBlocking, RunsWhileTheCallerWorksAndHandsOverItsValueOrException) {
  Runtime runtime(2);
  runtime.block_on([](BlockingPool& pool) -> Awaitable<void> {
    std::atomic<bool> release{false};
    // The job waits for the caller, so the caller must not be waiting for it.
    auto started = start_blocking(pool, [&] {
      while (!release) std::this_thread::sleep_for(1ms);
      return std::string("late");
    });
    EXPECT_TRUE(started.pending());
    release = true;
    EXPECT_EQ(co_await started.wait(), "late");
    EXPECT_FALSE(started.pending());

    // Finished before anyone waits: the value is kept for the wait.
    std::atomic<bool> done{false};
    auto early = start_blocking(pool, [&] {
      done = true;
      return 7;
    });
    while (!done) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(co_await early.wait(), 7);

    auto failing = start_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
    try {
      co_await failing.wait();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  }(runtime.blocking()));
}

TEST(StartBlocking, ACancelledWaitLeavesTheJobToFinishOnItsOwn) {
  Runtime runtime(2);
  std::atomic<bool> release{false};
  auto job_done = std::make_shared<std::atomic<bool>>(false);
  runtime.block_on([](Runtime& runtime, std::atomic<bool>& release,
                      std::shared_ptr<std::atomic<bool>> job_done) -> Awaitable<void> {
    auto task = spawn(asio::make_strand(runtime.io()), [](BlockingPool& pool, std::atomic<bool>& release,
                                                         std::shared_ptr<std::atomic<bool>> job_done) -> Awaitable<void> {
      auto started = start_blocking(pool, [&release, job_done] {
        while (!release) std::this_thread::sleep_for(1ms);
        *job_done = true;
        return 1;
      });
      co_await started.wait();
      ADD_FAILURE() << "cancelled wait resumed normally";
    }(runtime.blocking(), release, job_done));
    co_await testing::sleep_for(20ms);
    task.cancel();
    co_await task.join();
    EXPECT_FALSE(*job_done);
    release = true;
  }(runtime, release, job_done));
  while (!*job_done) std::this_thread::sleep_for(1ms);
}

TEST(BlockingPool, RunsManyJobsConcurrentlyAndAbandonsStuckOnesAtShutdown) {
  BlockingPool pool(64);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] {
      peak = std::max(peak.load(), ++running);
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
    });
  }
  while (peak < 20) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(pool.shutdown(50ms));  // still busy: abandoned
  release = true;
  EXPECT_TRUE(pool.shutdown(5s));
}

// Workers that finish a job take the next one themselves, so a worker whose
// wait ends (woken, or timing out just as a job arrives) may find the job
// gone; idle workers time out and new ones start. Under that churn every job
// must still find a worker, also the first job after every worker has timed
// out: a miscounted idle worker leaves jobs queued for workers that do not
// exist.
TEST(BlockingPool, EveryJobRunsWhileWorkersComeAndGoUnderConcurrentSubmitters) {
  BlockingPool pool(16, 1ms);
  constexpr int rounds = 10;
  constexpr int submitters = 8;
  constexpr int jobs_each = 200;
  std::atomic<int> done{0};
  for (int round = 0; round < rounds; ++round) {
    {
      std::vector<std::jthread> threads;
      for (int s = 0; s < submitters; ++s) {
        threads.emplace_back([&pool, &done, s] {
          for (int i = 0; i < jobs_each; ++i) {
            pool.submit([&done, i] {
              if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20 + i % 50));
              ++done;
            });
            // Gaps around the idle time-out: workers time out while jobs arrive.
            std::this_thread::sleep_for(std::chrono::microseconds((i * 7 + s * 131) % 1500));
          }
        });
      }
    }
    const int expected = (round + 1) * submitters * jobs_each;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(done.load(), expected) << "round " << round;
    std::this_thread::sleep_for(5ms);  // every worker times out
  }
  EXPECT_TRUE(pool.shutdown(5s));
}

}  // namespace
}  // namespace trovand::util
