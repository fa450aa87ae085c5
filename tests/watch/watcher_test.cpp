/*
 * Tests Watcher, which serves subscriptions on paths in the modes One, Flat and Recursive out of
 * kernel watches that those subscriptions share. The fixture creates one Watcher on a runtime.
 * subscribe turns a refused watch into an exception, and until reads a subscription, under a
 * deadline, until a given event arrives. The tests cover routing each event to the subscriptions
 * within reach, canonical paths, paths created later, sharing and re-adding watches, termination,
 * ignored prefixes, bounded queues per subscription, kernel queue overflow, and the kernel's watch
 * limit inside a user namespace.
 */
#include "watch/watcher.hpp"

#include <sched.h>
#include <sys/wait.h>

#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "watch_test_support.hpp"

namespace trovand::watch {
namespace {

using trovand::testing::TempDir;
using namespace testing;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Watcher::create(runtime_.executor(), runtime_.blocking());
    ASSERT_TRUE(created) << created.error().full_text();
    watcher_ = std::move(*created);
  }

  Subscription subscribe(const fs::path& path, WatchMode mode) {
    auto subscription = watcher_->watch(path, mode);
    // Throws instead of asserting so it can return a value; gtest reports the uncaught exception
    // as a failure of the test.
    if (!subscription) throw std::runtime_error(subscription.error().full_text());
    return std::move(*subscription);
  }

  std::vector<WatchEvent> until(Subscription& subscription, const WatchEvent& last) {
    return events_until(runtime_, subscription, last);
  }

  // Declared first, so it is destroyed last, after the watcher that watches inside it.
  TempDir dir_;
  util::Runtime runtime_{2};
  std::shared_ptr<Watcher> watcher_;
};

// All three on one directory: the kernel reports the whole tree to each
// (one recursive watch), and routing alone keeps each to its reach.
TEST_F(WatcherTest, EachModeGetsTheEventsOfItsReach) {
  struct Case {
    WatchMode mode;
    // Paths relative to the watched directory. Events on the directory itself are filtered out
    // below, so One expects none.
    std::set<std::string> reported;  // below the watched directory
  };
  const Case cases[] = {
      {WatchMode::One, {}},
      {WatchMode::Flat, {"child"}},
      {WatchMode::Recursive, {"child", "sub/grandchild"}},
  };
  // Canonical, because events carry canonical paths and the comparisons below are exact.
  const fs::path watched = fs::canonical(dir_.path());
  fs::create_directories(watched / "sub");
  std::vector<Subscription> subscriptions;
  // All subscriptions exist before any change, so each one sees the same kernel events.
  for (const auto& c : cases) subscriptions.push_back(subscribe(watched, c.mode));
  write_file(watched / "child");
  write_file(watched / "sub/grandchild");
  // A permission change raises an attribute event reported as Dirty(watched) to every mode.
  // Reading up to it shows that the earlier writes have been routed.
  fs::permissions(watched, fs::perms::owner_all);  // an event of the directory itself, last
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::set<std::string> got;
    for (const auto& path : paths_of(until(subscriptions[i], WatchEvent::dirty(watched)))) {
      if (path != watched) got.insert(path.lexically_relative(watched).string());
    }
    EXPECT_EQ(got, cases[i].reported) << debug_name(cases[i].mode);
  }
}

TEST_F(WatcherTest, FileInModeOneGetsItsOwnChangesUnderItsCanonicalPath) {
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  write_file(dir_ / "real/file");
  // Subscribed through a symlinked parent. The sibling is written first and must not reach a One
  // subscription, so the first event has to be the file's own Dirty under its resolved path.
  auto subscription = subscribe(dir_ / "link/file", WatchMode::One);
  write_file(dir_ / "real/sibling");
  write_file(dir_ / "real/file");
  const fs::path canonical = fs::canonical(dir_ / "real/file");
  EXPECT_EQ(next_event(runtime_, subscription), WatchEvent::dirty(canonical));
  fs::remove(dir_ / "real/file");
  // until accepts any events before the Deleted, and the last one must be that Deleted.
  const auto events = until(subscription, WatchEvent::deleted(canonical));
  EXPECT_EQ(events.back(), WatchEvent::deleted(canonical));
}

TEST_F(WatcherTest, PathCreatedLaterGivesOneDirtyThenItsOwnEvents) {
  const fs::path target = dir_ / "a/b/c";
  // The target does not exist yet. Creating its parents and a sibling must give it nothing;
  // creating the target itself gives one Dirty, and after that changes inside it arrive as in a
  // Flat watch.
  auto subscription = subscribe(target, WatchMode::Flat);
  fs::create_directories(dir_ / "a/b");
  write_file(dir_ / "a/b/sibling");
  fs::create_directory(target);
  const fs::path canonical = fs::canonical(target);
  EXPECT_EQ(next_event(runtime_, subscription), WatchEvent::dirty(canonical));
  write_file(target / "inside");
  EXPECT_EQ(next_event(runtime_, subscription), WatchEvent::dirty(canonical / "inside"));
}

TEST_F(WatcherTest, DroppingOneOfTwoSubscriptionsLeavesTheOtherWorking) {
  const fs::path watched = fs::canonical(dir_.path());
  auto first = subscribe(watched, WatchMode::Flat);
  // Held in an optional so it can be destroyed partway through the test.
  std::optional<Subscription> second = subscribe(watched, WatchMode::Flat);
  write_file(watched / "one");
  EXPECT_EQ(next_event(runtime_, first), WatchEvent::dirty(watched / "one"));
  EXPECT_EQ(next_event(runtime_, *second), WatchEvent::dirty(watched / "one"));
  second.reset();
  write_file(watched / "two");
  // After the second subscription on the same path is dropped, the first one still gets later
  // changes.
  EXPECT_TRUE(contains(until(first, WatchEvent::dirty(watched / "two")), WatchEvent::dirty(watched / "two")));
}

TEST_F(WatcherTest, OnlyAHigherModeAsksTheKernelAgain) {
  fs::create_directories(dir_ / "sub");
  auto recursive = subscribe(dir_.path(), WatchMode::Recursive);
  // watch_calls counts requests made to the kernel; a recursive watch of dir_ needs at least dir_
  // and sub.
  const auto after_first = watcher_->watch_calls();
  EXPECT_GE(after_first, 2u);  // the directory and its subdirectory
  auto one = subscribe(dir_.path(), WatchMode::One);
  auto flat = subscribe(dir_.path(), WatchMode::Flat);
  auto again = subscribe(dir_.path(), WatchMode::Recursive);
  // One, Flat and another Recursive on an already recursively watched path cost no new kernel
  // call.
  EXPECT_EQ(watcher_->watch_calls(), after_first);

  auto file_one = subscribe(dir_ / "sub", WatchMode::One);
  const auto after_file = watcher_->watch_calls();
  // sub lies inside the recursive watch, yet a One subscription on it still costs one call, and
  // stepping up to Flat costs one more.
  EXPECT_EQ(after_file, after_first + 1);
  auto file_flat = subscribe(dir_ / "sub", WatchMode::Flat);
  EXPECT_EQ(watcher_->watch_calls(), after_file + 1);
}

TEST_F(WatcherTest, TerminationEndsSubscriptionsAndRefusesWatches) {
  auto existing = subscribe(dir_.path(), WatchMode::Flat);
  auto waiting = subscribe(dir_ / "not/yet", WatchMode::Flat);
  watcher_->terminate();
  // Both a live subscription and one waiting for a missing path end: next yields nullopt instead
  // of timing out.
  EXPECT_EQ(next_event(runtime_, existing), std::nullopt);
  EXPECT_EQ(next_event(runtime_, waiting), std::nullopt);
  auto refused = watcher_->watch(dir_.path(), WatchMode::One);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "Watcher is terminated");
}

TEST_F(WatcherTest, PathWatchedAgainAfterItWasDeletedAndRecreatedGetsEvents) {
  const fs::path parent = fs::canonical(dir_.path());
  const fs::path watched = parent / "again";
  fs::create_directory(watched);
  auto observer = subscribe(parent, WatchMode::Flat);
  std::optional<Subscription> before = subscribe(watched, WatchMode::Flat);
  fs::remove(watched);
  write_file(parent / "marker");
  until(observer, WatchEvent::dirty(parent / "marker"));  // the kernel's "watch gone" is read by now
  // Dropped only after the kernel's report has been read, so the old state of this path is gone
  // before it is created and subscribed again.
  before.reset();

  fs::create_directory(watched);
  auto after = subscribe(watched, WatchMode::Flat);
  write_file(watched / "inside");
  EXPECT_TRUE(contains(until(after, WatchEvent::dirty(watched / "inside")), WatchEvent::dirty(watched / "inside")));
}

TEST_F(WatcherTest, EventsUnderIgnoredPrefixesAreDropped) {
  const fs::path watched = fs::canonical(dir_.path());
  fs::create_directories(watched / "logs");
  // The third argument lists ignored prefixes. The log is written first, so if it were not
  // dropped, the first event would be its Dirty instead of kept's.
  auto created = Watcher::create(runtime_.executor(), runtime_.blocking(), {watched / "logs/"});
  ASSERT_TRUE(created);
  auto subscription = (*created)->watch(watched, WatchMode::Recursive);
  ASSERT_TRUE(subscription);
  write_file(watched / "logs/trovand.log");
  write_file(watched / "kept");
  EXPECT_EQ(next_event(runtime_, *subscription), WatchEvent::dirty(watched / "kept"));
}

// A subscriber that reads nothing costs a bounded queue: when more distinct
// paths wait than it holds, it gets one Dirty of its own path instead.
TEST_F(WatcherTest, SubscriberThatFallsBehindGetsOneDirtyOfItsPath) {
  const fs::path watched = fs::canonical(dir_.path());
  auto lazy = subscribe(watched, WatchMode::Flat);
  auto observer = subscribe(watched, WatchMode::Flat);
  // More distinct paths than the queue of the unread subscription holds; observer is read to the
  // marker, so every write has been routed before lazy is read.
  const std::size_t files = subscription_capacity + 200;
  for (std::size_t i = 0; i < files; ++i) write_file(watched / std::to_string(i));
  write_file(watched / "marker");
  until(observer, WatchEvent::dirty(watched / "marker"));

  const auto events = until(lazy, WatchEvent::dirty(watched / "marker"));
  ASSERT_FALSE(events.empty());
  // The overflowed queue starts with Dirty of the subscribed directory and never holds more than
  // its capacity.
  EXPECT_EQ(events.front(), WatchEvent::dirty(watched));
  EXPECT_LE(events.size(), subscription_capacity);
}

// The event loop runs only once the runtime starts: until then the kernel's
// queue fills up and overflows.
TEST_F(WatcherTest, KernelQueueOverflowTellsEverySubscriptionToLookAgain) {
  TempDir other;
  const fs::path busy = fs::canonical(dir_.path());
  const fs::path quiet = fs::canonical(other.path());
  write_file(quiet / "file");
  auto busy_subscription = subscribe(busy, WatchMode::Recursive);
  // quiet is in a separate tree with no changes of its own. After the overflow it is still told
  // Dirty of its file, because the overflow record carries no watch descriptor.
  auto quiet_subscription = subscribe(quiet / "file", WatchMode::One);
  write_file(busy / "moving");
  // Nothing reads until the runtime runs in next_event, so these moves overflow the kernel queue
  // first.
  shuffle(busy / "moving", kernel_queue_size() / 2 + 64);

  EXPECT_EQ(next_event(runtime_, quiet_subscription), WatchEvent::dirty(quiet / "file"));
  const auto events = until(busy_subscription, WatchEvent::dirty(busy));
  EXPECT_EQ(events.back(), WatchEvent::dirty(busy));
}

TEST_F(WatcherTest, FilesMadeRightAfterMkdirPInRecursiveWatchAreReported) {
  const fs::path watched = fs::canonical(dir_.path());
  auto subscription = subscribe(watched, WatchMode::Recursive);
  // The files are made right after the directories, before the Watcher can have added watches for
  // them.
  fs::create_directories(watched / "a/b/c");
  write_file(watched / "a/b/c/early");
  write_file(watched / "marker");
  const auto events = until(subscription, WatchEvent::dirty(watched / "marker"));
  EXPECT_TRUE(contains(events, WatchEvent::dirty(watched / "a/b/c/early")));
}

// Runs `body` in a child process inside a user namespace of its own, where
// the kernel's watch limit can be lowered without privileges. The child's
// answer, or nullopt when the namespace is not available.
std::optional<std::string> in_user_namespace(const std::function<std::string()>& body) {
  int channel[2];
  // O_CLOEXEC keeps the pipe ends from leaking into any program that either process executes.
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // When unshare fails, the answer stays empty and becomes nullopt in the parent, as does a body
    // that returns an empty string.
    const std::string answer = ::unshare(CLONE_NEWUSER) == 0 ? body() : "";
    [[maybe_unused]] auto written = ::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (answer.empty()) return std::nullopt;
  return answer;
}

TEST(WatcherLimits, ReachingTheKernelsWatchLimitNamesItAndLeavesNoWatchesBehind) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  // tree plus five subdirectories makes six directories, more than the limit of 4 set below.
  for (const char* sub : {"tree/a", "tree/b", "tree/c", "tree/d", "tree/e", "other"}) {
    fs::create_directories(root / sub);
  }
  const auto answer = in_user_namespace([&] {
    std::ofstream("/proc/sys/user/max_inotify_watches") << 4;
    asio::io_context io;
    util::BlockingPool blocking;
    auto watcher = Watcher::create(io.get_executor(), blocking);
    if (!watcher) return "create: " + watcher.error().full_text();
    auto refused = (*watcher)->watch(root / "tree", WatchMode::Recursive);
    std::string answer = refused ? "watched" : refused.error().full_text();
    // A tree that could not be watched whole gives its watches back.
    auto small = (*watcher)->watch(root / "other", WatchMode::Flat);
    answer += small ? "\nthen watched one" : "\nthen: " + small.error().full_text();
    return answer;
  });
  // A null answer means user namespaces are not available here, so the test is skipped rather than
  // failed.
  if (!answer) GTEST_SKIP() << "no user namespace for this test";
  // The error wraps the kernel limit's text under the tree's path. "then watched one" holds only
  // if the refused tree gave back the watches it had taken.
  EXPECT_EQ(*answer, fmt::format("failed to watch {}\n\nCaused by:\n    the limit of inotify watches is reached "
                                 "(/proc/sys/fs/inotify/max_user_watches)\nthen watched one",
                                 (root / "tree").native()));
}

}  // namespace
}  // namespace trovand::watch
