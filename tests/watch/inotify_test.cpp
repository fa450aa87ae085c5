/*
 * Tests the inotify layer in two ways: decoding and classification on hand-built kernel records,
 * and live behaviour against a temporary directory. The fixture opens one Inotify on a pool of I/O
 * threads. read_until awaits one read at a time, each with a five-second deadline, decodes each
 * buffer, and stops after the buffer that holds the notification the caller is waiting for. Live
 * tests end with a marker file. The kernel reports events in order, so once the marker's create
 * has been decoded, every earlier change of the test has been read too.
 */
#include "watch/inotify.hpp"

#include <sys/inotify.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/async_test_support.hpp"
#include "watch_test_support.hpp"

namespace trovand::watch {
namespace {

using trovand::testing::IoThreads;
using trovand::testing::TempDir;
using namespace testing;

// Builds one record as read() on an inotify descriptor returns it: the inotify_event header, then
// the name NUL-padded to a multiple of 16 with at least one NUL. For example, "stale" (5 bytes)
// gets len (5/16+1)*16 = 16, and a 16-byte name gets 32. The vector starts zeroed, so the padding
// is zeros, and an empty name gives only the header with len 0.
std::vector<std::byte> raw_event(int wd, std::uint32_t mask, std::string_view name = {}) {
  const std::size_t name_size = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
  std::vector<std::byte> bytes(sizeof(inotify_event) + name_size);
  // Fields in the order of struct inotify_event: wd, mask, cookie (left 0), len.
  const inotify_event header{wd, mask, 0, static_cast<std::uint32_t>(name_size)};
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!name.empty()) std::memcpy(bytes.data() + sizeof header, name.data(), name.size());
  return bytes;
}

// Matches only an Event whose kind and path are both equal; Overflow and Unwatched never match.
bool is_event(const Notification& n, EventKind kind, const fs::path& path) {
  const auto* event = std::get_if<Event>(&n);
  return event && event->kind == kind && event->path == path;
}

bool is_unwatched(const Notification& n, const fs::path& path) {
  const auto* unwatched = std::get_if<Unwatched>(&n);
  return unwatched && unwatched->path == path;
}

// Casts the signed difference count to size_t, so results compare directly with unsigned literals
// such as 1u.
std::size_t count_if(const std::vector<Notification>& all, const std::function<bool(const Notification&)>& f) {
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), f));
}

// IN_ISDIR leaves the kind unchanged. A move counts as create at its destination and as remove at
// its source or on the moved watched object; the open, read and close-nowrite bits are access.
TEST(InotifyBoundary, EventMasksAreClassed) {
  const std::pair<std::uint32_t, EventKind> cases[] = {
      {IN_CREATE, EventKind::create},          {IN_CREATE | IN_ISDIR, EventKind::create},
      {IN_MOVED_TO, EventKind::create},        {IN_DELETE, EventKind::remove},
      {IN_DELETE_SELF, EventKind::remove},     {IN_MOVED_FROM, EventKind::remove},
      {IN_MOVE_SELF, EventKind::remove},       {IN_MODIFY, EventKind::modify},
      {IN_ATTRIB, EventKind::modify},          {IN_CLOSE_WRITE, EventKind::modify},
      {IN_ACCESS, EventKind::access},          {IN_OPEN, EventKind::access},
      {IN_CLOSE_NOWRITE, EventKind::access},   {IN_UNMOUNT, EventKind::other},
  };
  // The mask is printed in hex on failure, so the failing bit is readable.
  for (const auto& [mask, kind] : cases) EXPECT_EQ(classify(mask), kind) << "mask " << std::hex << mask;
}

// For inotify, ENOSPC from add_watch and EMFILE from init mean a per-user limit was hit, so the
// text names the proc tunable to raise. Other codes keep the plain OS text, and the code stays
// reachable as the root cause.
TEST(InotifyBoundary, KernelLimitsAreNamedInErrors) {
  EXPECT_EQ(add_watch_error(ENOSPC).full_text(),
            "the limit of inotify watches is reached (/proc/sys/fs/inotify/max_user_watches)");
  EXPECT_EQ(add_watch_error(ENOENT).full_text(), "No such file or directory (os error 2)");
  EXPECT_NE(init_error(EMFILE).full_text().find("/proc/sys/fs/inotify/max_user_instances"), std::string::npos);
  EXPECT_EQ(init_error(ENFILE).root_cause().os_code, ENFILE);
}

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Inotify::open(io_.io().get_executor());
    // Stops the test here, before any test body uses an empty inotify_.
    ASSERT_TRUE(opened) << opened.error().full_text();
    inotify_ = std::move(*opened);
  }

  // Reads until a buffer holds a notification that `last` accepts; returns
  // everything decoded up to the end of that buffer.
  std::vector<Notification> read_until(const std::function<bool(const Notification&)>& last) {
    std::vector<Notification> all;
    // The cap of 10000 reads ends the test with a failure even when unrelated events keep
    // arriving; each single read also gives up after 5 s.
    for (int reads = 0; reads < 10000; ++reads) {
      const auto [bytes, error] = io_.run(read_once());
      if (!error.empty()) {
        ADD_FAILURE() << error;
        return all;
      }
      bool done = false;
      for (auto& n : inotify_->decode(bytes)) {
        // The short-circuit stops last() from being called after a match, but the rest of the
        // buffer is still decoded and returned.
        done = done || last(n);
        all.push_back(std::move(n));
      }
      if (done) return all;
    }
    ADD_FAILURE() << "the awaited notification never came";
    return all;
  }

  // What one read took, or why it took nothing.
  util::Awaitable<std::pair<std::vector<std::byte>, std::string>> read_once() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, 5s);
    // The read races a timer; the loser is cancelled, and the variant index tells which side won:
    // 0 for the read, 1 for the deadline.
    auto outcome = co_await (inotify_->read() || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return std::pair{std::vector<std::byte>(), std::string("nothing to read in 5 s")};
    auto bytes = std::get<0>(std::move(outcome));
    if (!bytes) co_return std::pair{std::vector<std::byte>(), bytes.error().full_text()};
    co_return std::pair{std::move(*bytes), std::string()};
  }

  std::vector<Notification> read_until_created(const fs::path& marker) {
    return read_until([&](const Notification& n) { return is_event(n, EventKind::create, marker); });
  }

  TempDir dir_;
  IoThreads io_;
  std::unique_ptr<Inotify> inotify_;
};

TEST_F(InotifyTest, InjectedOverflowIsReportedAndUnknownWatchesAreSkipped) {
  // A create on a watch descriptor this instance never handed out, followed in the same buffer by
  // a queue overflow (wd -1). Decoding must skip the first record and still reach the second.
  auto bytes = raw_event(123456, IN_CREATE, "stale");
  const auto overflow = raw_event(-1, IN_Q_OVERFLOW);
  bytes.insert(bytes.end(), overflow.begin(), overflow.end());
  const auto decoded = inotify_->decode(bytes);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Overflow>(decoded[0]));
}

// Reads are never asked for: 20,000 of them would overflow the kernel's queue
// and push real changes out of it.
TEST_F(InotifyTest, ReadingWatchedFilesProducesNothing) {
  // Made before the watch exists, so its creation is not reported.
  write_file(dir_ / "read");
  ASSERT_TRUE(inotify_->add_watch(dir_.path(), false));
  for (int i = 0; i < 20000; ++i) {
    std::ifstream in(dir_ / "read");
    char c;
    in.get(c);
  }
  write_file(dir_ / "marker");
  // Also stops on Overflow, so a flooded queue fails the count below quickly instead of timing
  // out.
  const auto all = read_until([&](const Notification& n) {
    return is_event(n, EventKind::create, dir_ / "marker") || std::holds_alternative<Overflow>(n);
  });
  const auto about_marker = [&](const Notification& n) {
    const auto* event = std::get_if<Event>(&n);
    return event && event->path == dir_ / "marker";
  };
  // Every notification must be about the marker; one access event on "read", or an Overflow, makes
  // the count smaller than the size.
  EXPECT_EQ(count_if(all, about_marker), all.size());
}

TEST_F(InotifyTest, KernelQueueOverflowIsReported) {
  ASSERT_TRUE(inotify_->add_watch(dir_.path(), true));
  write_file(dir_ / "moving");
  // Each rename yields MOVED_FROM and MOVED_TO, so half the queue size plus 64 moves is about 128
  // events more than the kernel holds. For example, with 16384, 8256 moves give 16512 events.
  shuffle(dir_ / "moving", kernel_queue_size() / 2 + 64);
  const auto all = read_until([](const Notification& n) { return std::holds_alternative<Overflow>(n); });
  EXPECT_EQ(count_if(all, [](const Notification& n) { return std::holds_alternative<Overflow>(n); }), 1u);
}

// `mkdir -p` runs ahead of the watches: what it made before its directory
// was watched is found by the scan.
TEST_F(InotifyTest, DirectoriesCreatedInRecursiveWatchAreFollowedAndScanned) {
  ASSERT_TRUE(inotify_->add_watch(dir_.path(), true));
  // The directories may exist before their watches are added, so files made in them early can only
  // be found by scanning each newly watched directory.
  fs::create_directories(dir_ / "a/b/c");
  write_file(dir_ / "a/b/c/early");
  write_file(dir_ / "a/b/c/marker");
  auto all = read_until_created(dir_ / "a/b/c/marker");
  // Asks for at least one create per path, so a path reported by both the kernel and the scan
  // still passes.
  for (const auto* path : {"a", "a/b", "a/b/c", "a/b/c/early"}) {
    EXPECT_GE(count_if(all, [&](const Notification& n) { return is_event(n, EventKind::create, dir_ / path); }), 1u)
        << path;
  }
  // And the deepest one is watched from now on.
  write_file(dir_ / "a/b/c/late");
  // The create of "late" arrives only if a/b/c now has a watch of its own; otherwise read_until
  // fails after its deadline.
  all = read_until_created(dir_ / "a/b/c/late");
  EXPECT_FALSE(all.empty());
}

// A directory moved out of a watched tree keeps its kernel watches unless
// they are dropped; its changes would then be reported under its old name.
TEST_F(InotifyTest, DirectoryMovedAwayIsNoLongerWatchedUnderItsOldName) {
  TempDir elsewhere;
  fs::create_directories(dir_ / "sub/deeper");
  ASSERT_TRUE(inotify_->add_watch(dir_.path(), true));
  // The watched tree sees the subtree leave, and both of its watched directories must be reported
  // Unwatched exactly once.
  fs::rename(dir_ / "sub", elsewhere / "sub");
  write_file(elsewhere / "sub/deeper/after-move");
  write_file(dir_ / "marker");
  const auto all = read_until_created(dir_ / "marker");
  EXPECT_EQ(count_if(all, [&](const Notification& n) { return is_unwatched(n, dir_ / "sub"); }), 1u);
  EXPECT_EQ(count_if(all, [&](const Notification& n) { return is_unwatched(n, dir_ / "sub/deeper"); }), 1u);
  const fs::path stale = dir_ / "sub/deeper/after-move";
  // A change made in the moved tree must not surface under its old path.
  EXPECT_EQ(count_if(all, [&](const Notification& n) { return is_event(n, EventKind::create, stale); }), 0u);
}

TEST_F(InotifyTest, DeletedWatchIsReportedUnwatched) {
  fs::create_directories(dir_ / "gone");
  ASSERT_TRUE(inotify_->add_watch(dir_.path(), false));
  // Watched once as a child of dir_ and once on its own; removing it makes the kernel drop that
  // second watch.
  ASSERT_TRUE(inotify_->add_watch(dir_ / "gone", false));
  fs::remove(dir_ / "gone");
  write_file(dir_ / "marker");
  const auto all = read_until_created(dir_ / "marker");
  EXPECT_EQ(count_if(all, [&](const Notification& n) { return is_unwatched(n, dir_ / "gone"); }), 1u);
}

}  // namespace
}  // namespace trovand::watch
