// Waiting for children and reaping them: each waiter for its own child,
// children nobody waits for any more reaped by the reaper, no zombie and no
// descriptor left behind by many children at once.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <future>
#include <iterator>
#include <set>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "exec_test_support.hpp"

namespace trovand::exec::testing {
namespace {

class Reaping : public ExecTest {};

// Starts a child the way a test can watch: pid and handle.
util::Awaitable<ProcessHandle> started(Way way, Command command, const ChildReaper& reaper) {
  auto handle = co_await start(way, command, reaper);
  if (!handle) throw std::runtime_error(handle.error().full_text());
  co_return std::move(*handle);
}

bool becomes_zombie(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state_letter(pid) != 'Z') {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(Reaping, AChildThatEndedBeforeTheWaitIsCollectedAtOnce) {
  for (Way way : {Way::Plain, Way::Terminal}) {
    auto status = run([](Way way, const ChildReaper& reaper) -> util::Awaitable<Result<ExitStatus>> {
      auto handle = co_await started(way, shell("exit 7"), reaper);
      EXPECT_TRUE(becomes_zombie(handle.pid));
      co_return co_await handle.control.wait();
    }(way, reaper_));
    EXPECT_EQ(status.value(), ExitStatus{7}) << way_name(way);
  }
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST_F(Reaping, ChildrenEndingTogetherAreEachCollectedByTheirOwnWaiter) {
  auto statuses =
      run([](const ChildReaper& reaper) -> util::Awaitable<std::tuple<Result<ExitStatus>, Result<ExitStatus>>> {
        using namespace asio::experimental::awaitable_operators;
        // Started back to back, they end within a moment of each other.
        const auto sleeper = [](int code) { return shell(fmt::format("sleep 0.3; exit {}", code)); };
        auto first = co_await started(Way::Plain, sleeper(1), reaper);
        auto second = co_await started(Way::Terminal, sleeper(2), reaper);
        co_return co_await (first.control.wait() && second.control.wait());
      }(reaper_));
  EXPECT_EQ(std::get<0>(statuses).value(), ExitStatus{1});
  EXPECT_EQ(std::get<1>(statuses).value(), ExitStatus{2});
}

TEST_F(Reaping, WaitingForAPidThatIsNoChildFailsWithEchild) {
  auto reaped_twice = run([](const ChildReaper& reaper) -> util::Awaitable<Result<ExitStatus>> {
    auto handle = co_await started(Way::Terminal, command("true"), reaper);
    EXPECT_EQ((co_await handle.control.wait()).value(), ExitStatus{0});
    co_return co_await wait_for_child_process(handle.pid);
  }(reaper_));
  auto parent = run(wait_for_child_process(::getppid()));
  for (const auto* failed : {&reaped_twice, &parent}) {
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().full_text(), "ECHILD: No child processes");
    EXPECT_FALSE(failed->error().root_cause().io_kind);  // a system-call error
  }
}

TEST_F(Reaping, ACancelledWaitLeavesTheChildToTheNextWait) {
  auto status = run([](const ChildReaper& reaper) -> util::Awaitable<Result<ExitStatus>> {
    using namespace asio::experimental::awaitable_operators;
    auto handle = co_await started(Way::Plain, shell("sleep 0.2; exit 5"), reaper);
    auto raced = co_await (handle.control.wait() || trovand::testing::sleep_for(20ms));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_FALSE(handle.control.reaped());
    co_return co_await handle.control.wait();
  }(reaper_));
  EXPECT_EQ(status.value(), ExitStatus{5});
}

TEST_F(Reaping, AChildLetGoBeforeItEndedIsReapedByTheReaper) {
  std::vector<pid_t> pids;
  for (Way way : {Way::Plain, Way::Terminal}) {
    // `sleep` in a terminal would end at the hang-up of its dropped master:
    // a shell that ignores it stands for a program that goes on.
    pids.push_back(run([](Way way, const ChildReaper& reaper) -> util::Awaitable<pid_t> {
      auto handle = co_await started(way, shell("trap '' HUP; echo ready; sleep 0.3"), reaper);
      co_await read_until(handle.stdout_reader, "ready");
      co_return handle.pid;  // the handle is dropped here, its child still running
    }(way, reaper_)));
  }
  EXPECT_EQ(reaper_.waiting(), 2u);
  for (pid_t pid : pids) EXPECT_NE(state_letter(pid), '\0') << "ended too early to show anything";
  EXPECT_TRUE(no_children_within(10s)) << "left a zombie";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (reaper_.waiting() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reaper_.waiting(), 0u);
}

TEST_F(Reaping, AStoppedReaperEndsItsWaits) {
  const pid_t pid = run([](const ChildReaper& reaper) -> util::Awaitable<pid_t> {
    auto handle = co_await started(Way::Plain, command("sleep", {"30"}), reaper);
    co_return handle.pid;
  }(reaper_));
  EXPECT_EQ(reaper_.waiting(), 1u);
  run(reaper_.stop());
  EXPECT_EQ(reaper_.waiting(), 0u);
  // Its child is no longer waited for; this test collects it itself.
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

// Many children at once, half of them in terminals, each listing its own
// descriptors: none gets a descriptor of another's start (a report pipe, a
// terminal master), each is reaped, and nothing stays open in the daemon.
TEST_F(Reaping, TwoHundredChildrenAtOnceLeaveNothingBehind) {
  // Asio opens its own descriptors at first use.
  run(run_child(Way::Terminal, command("true"), reaper_));
  run(run_child(Way::Plain, command("true"), reaper_));
  const auto descriptors_before = open_descriptor_count();

  std::vector<std::future<Finished>> children;
  for (int i = 0; i < 200; ++i) {
    const Way way = i % 2 == 0 ? Way::Plain : Way::Terminal;
    children.push_back(asio::co_spawn(asio::make_strand(threads_.io()),
                                      run_child(way, command("ls", {"/proc/self/fd"}), reaper_), asio::use_future));
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    ASSERT_EQ(children[i].wait_for(60s), std::future_status::ready);
    const auto finished = children[i].get();
    std::istringstream words(finished.output);
    const std::set<std::string> listed{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", "3"})) << i;
    EXPECT_EQ(finished.status.value(), ExitStatus{0}) << i;
  }
  EXPECT_TRUE(children_of_this_process().empty());
  EXPECT_EQ(reaper_.waiting(), 0u);
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

}  // namespace
}  // namespace trovand::exec::testing
