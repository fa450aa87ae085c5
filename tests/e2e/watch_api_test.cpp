// Watch subscriptions through the real daemon: which changes reach a
// subscription of each method, exactly as the client reads them; paths that
// appear later; the daemon's own log files; several subscriptions; how a
// subscription ends; and what a client that grants no credit costs.
//
// Changes are told apart from what follows them by a marker: a file created
// in the watched directory after the change. Its event arrives after every
// event of the change (the kernel reports in order), so the events before it
// are exactly what the change produced.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "daemon_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace trovand::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wire;

// Creates an empty file: one creation event and nothing else (opened for
// reading, its close is not a change).
void create_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Events as the client reads them (members sorted by key).
std::string dirty(const fs::path& path, bool is_directory = false) {
  json::Object event{{"type", json::Value("Dirty")}, {"path", path_value(path)}};
  if (is_directory) event.push_back("isDirectory", json::Value(true));
  return text(json::Value(std::move(event)));
}
std::string deleted(const fs::path& path) {
  return text(json::Value(json::Object{{"type", json::Value("Deleted")}, {"path", path_value(path)}}));
}

// The log form of a protocol path, as the service writes it.
std::string debug_path(const fs::path& path) {
  std::string components;
  for (const auto& part : path.relative_path()) {
    if (!components.empty()) components += ", ";
    components += "\"" + part.string() + "\"";
  }
  return "ProtocolPath { root: Unix, components: [" + components + "] }";
}

class WatchApi : public DaemonWithClient {
 protected:
  void SetUp() override { start_daemon_and_client({{"TROVAND_LOG", "apis::watch_api=trace,watch::watcher=trace"}}); }

  // Canonical, as the daemon reports paths.
  const fs::path& root() const { return root_; }

  // Subscribes and answers the stream's id; with `credit`, grants it.
  Uid subscribe(std::string_view method, const fs::path& path, std::uint32_t credit = 1'000'000) {
    const auto stream = Uid::fresh();
    auto answer =
        client().call_and_wait(watch_api, method, {{"path", path_value(path)}, {"stream", stream_id_value(stream)}});
    EXPECT_TRUE(answer.ok) << answer.request_error();
    EXPECT_EQ(answer.result_text, "null");
    if (credit > 0) client().grant(stream, credit);
    return stream;
  }

  // The next event on `stream`, as JSON text; empty when none came.
  std::string next_event(const Uid& stream) {
    auto message = client().wait_stream(stream);
    auto* data = message ? std::get_if<msg::StreamData>(&*message) : nullptr;
    if (data == nullptr) {
      ADD_FAILURE() << "no event on the stream\n" << daemon().transcript();
      return {};
    }
    return text(data->data);
  }

  // Creates a marker file in `directory` and answers the events that came
  // on `stream` before the marker's own.
  std::vector<std::string> events_before_marker(const Uid& stream, const fs::path& directory) {
    const fs::path marker = directory / ("marker-" + std::to_string(++markers_));
    create_file(marker);
    const std::string wanted = dirty(marker);
    std::vector<std::string> events;
    for (;;) {
      auto event = next_event(stream);
      if (event.empty() || event == wanted) return events;
      events.push_back(std::move(event));
    }
  }

  TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
  int markers_ = 0;
};

// ---- what reaches a subscription ------------------------------------------------

struct Reach {
  std::string name;
  std::string_view method;
  std::function<void(const fs::path& root)> before;  // before subscribing
  std::function<void(const fs::path& root)> change;
  std::function<std::set<std::string>(const fs::path& root)> expected;
};
void PrintTo(const Reach& c, std::ostream* out) { *out << c.name; }

const Reach reach_cases[] = {
    {"FileCreated", "watch", [](auto&) {}, [](auto& r) { create_file(r / "f"); },
     [](auto& r) { return std::set{dirty(r / "f")}; }},
    {"FileDeleted", "watch", [](auto& r) { create_file(r / "f"); }, [](auto& r) { fs::remove(r / "f"); },
     [](auto& r) { return std::set{deleted(r / "f")}; }},
    {"DirectoryCreated", "watch", [](auto&) {}, [](auto& r) { fs::create_directory(r / "d"); },
     [](auto& r) { return std::set{dirty(r / "d", true)}; }},
    {"DirectoryDeleted", "watch", [](auto& r) { fs::create_directory(r / "d"); },
     [](auto& r) { fs::remove(r / "d"); }, [](auto& r) { return std::set{deleted(r / "d")}; }},
    {"LinkToDirectoryCountsAsDirectory", "watch", [](auto& r) { fs::create_directory(r / "d"); },
     [](auto& r) { fs::create_directory_symlink(r / "d", r / "link"); },
     [](auto& r) { return std::set{dirty(r / "link", true)}; }},
    {"GrandchildIsBeyondWatch", "watch", [](auto& r) { fs::create_directories(r / "a" / "b"); },
     [](auto& r) { create_file(r / "a" / "b" / "f"); }, [](auto&) { return std::set<std::string>{}; }},
    {"GrandchildIsWithinWatchRecursively", "watchRecursively",
     [](auto& r) { fs::create_directories(r / "a" / "b"); }, [](auto& r) { create_file(r / "a" / "b" / "f"); },
     [](auto& r) { return std::set{dirty(r / "a" / "b" / "f")}; }},
    // Directories made one after another, each watched only once its
    // creation is read: what is made inside them meanwhile is not lost.
    {"NewTreeIsFollowedWholly", "watchRecursively", [](auto&) {},
     [](auto& r) {
       fs::create_directories(r / "a" / "b" / "c");
       create_file(r / "a" / "b" / "c" / "f");
     },
     [](auto& r) {
       return std::set{dirty(r / "a", true), dirty(r / "a" / "b", true), dirty(r / "a" / "b" / "c", true),
                       dirty(r / "a" / "b" / "c" / "f")};
     }},
    // A name that is not UTF-8 has no protocol form: its directory is
    // reported as changed instead, so the client knows where to look.
    {"NameWithoutProtocolFormReportsItsDirectory", "watch", [](auto&) {},
     [](auto& r) { create_file(r / "bad-\xff-name"); }, [](auto& r) { return std::set{dirty(r, true)}; }},
    // The daemon's own log files; a dot in the expression stands for any character.
    {"LogFilesAreIgnored", "watch", [](auto&) {},
     [](auto& r) {
       for (auto name : {"zelko.json.log", "zelko12.json.log.gz", "old-zelko7-json_log+gz.bak", "zelko.json.log.gz",
                         "zelko.json.log.1"}) {
         create_file(r / name);
       }
     },
     [](auto& r) { return std::set{dirty(r / "zelko.json.log.gz"), dirty(r / "zelko.json.log.1")}; }},
};

class WatchReach : public WatchApi, public ::testing::WithParamInterface<Reach> {};

TEST_P(WatchReach, ChangeYieldsExactlyItsEvents) {
  const auto& c = GetParam();
  c.before(root());
  const auto stream = subscribe(c.method, root());
  c.change(root());
  const auto events = events_before_marker(stream, root());
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()), c.expected(root())) << daemon().transcript();
}

INSTANTIATE_TEST_SUITE_P(Changes, WatchReach, ::testing::ValuesIn(reach_cases),
                         [](const auto& info) { return info.param.name; });

// ---- paths that appear later ------------------------------------------------------

// Nothing is reported while the path does not exist, not even changes
// beside it; its appearance is one "Dirty", then its own changes follow.
TEST_F(WatchApi, PathCreatedLaterYieldsOneDirtyThenItsOwnEvents) {
  const fs::path target = root() / "later" / "file";
  const auto stream = subscribe("watch", target);
  fs::create_directory(root() / "later");
  create_file(root() / "later" / "other");
  create_file(target);
  EXPECT_EQ(next_event(stream), dirty(target));
  fs::remove(root() / "later" / "other");
  fs::remove(target);
  EXPECT_EQ(next_event(stream), deleted(target));
}

// ---- several subscriptions, and their end -----------------------------------------

TEST_F(WatchApi, TwoSubscriptionsOnOnePathEachGetEveryEventAndEndApart) {
  const auto first = subscribe("watch", root());
  const auto second = subscribe("watch", root());
  ASSERT_TRUE(daemon().wait_for_line("WatchApi#watch " + root().string()));

  create_file(root() / "f1");
  EXPECT_EQ(next_event(first), dirty(root() / "f1"));
  EXPECT_EQ(next_event(second), dirty(root() / "f1"));
  const auto shown = "[WatchApi#watch " + root().string() + "] ";
  EXPECT_TRUE(daemon().wait_for_line(shown + "Send Dirty { path: " + debug_path(root() / "f1") +
                                     ", is_directory: false } to client"));

  client().close_stream(first);
  EXPECT_TRUE(daemon().wait_for_line(shown + "stream is closed by the client, cancelling subscription"))
      << daemon().transcript();
  create_file(root() / "f2");
  EXPECT_EQ(next_event(second), dirty(root() / "f2"));
  EXPECT_FALSE(client().wait_stream(first, 300ms)) << "the closed stream carried more";
}

// However the client's side goes away, the watcher stops routing to the
// subscription: a change after that finds no subscriber.
struct Ending {
  std::string name;
  std::function<void(std::optional<RpcClient>& client, const Uid& stream)> end;
};
void PrintTo(const Ending& c, std::ostream* out) { *out << c.name; }

const Ending endings[] = {
    {"StreamClosed", [](auto& client, const Uid& stream) { client->close_stream(stream); }},
    {"RouteClosed", [](auto& client, const Uid&) { client->close_route(client->address()); }},
    // Without a close handshake.
    {"ConnectionDropped", [](auto& client, const Uid&) { client.reset(); }},
};

class WatchEnding : public WatchApi, public ::testing::WithParamInterface<Ending> {};

TEST_P(WatchEnding, SubscriptionEndsAndUnsubscribes) {
  const auto stream = subscribe("watch", root());
  create_file(root() / "before");
  ASSERT_EQ(next_event(stream), dirty(root() / "before"));
  GetParam().end(client_, stream);
  // The end reaches the watcher a little later: changes are made until one
  // finds no subscriber.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "the subscription was never removed\n" << daemon().transcript();
    const fs::path probe = root() / ("after-" + std::to_string(attempt));
    create_file(probe);
    auto routed = daemon().wait_for_line(
        std::regex("Routing event Dirty \\{ path: \"" + probe.string() + "\" \\} to subscribers, [0-9]+ candidates"));
    ASSERT_TRUE(routed) << daemon().transcript();
    if (routed->text.ends_with(", 0 candidates found")) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, WatchEnding, ::testing::ValuesIn(endings),
                         [](const auto& info) { return info.param.name; });

// ---- credit -------------------------------------------------------------------------

// A client that grants nothing holds up the subscription, not the daemon's
// memory: what waits is merged and bounded (the watcher's subscription holds
// 1024 paths, then stands for them all with one "Dirty" of the watched
// path), and the service itself keeps only the event it is sending.
TEST_F(WatchApi, ClientWithoutCreditCostsABoundedBacklog) {
  constexpr int files = 2000;
  constexpr std::size_t held_by_watcher = 1024;
  const auto stream = subscribe("watch", root(), 0);
  for (int i = 0; i < files; ++i) create_file(root() / ("f" + std::to_string(i)));
  const fs::path last = root() / ("f" + std::to_string(files - 1));
  ASSERT_TRUE(daemon().wait_for_line("Routing event Dirty { path: \"" + last.string() + "\" }"))
      << daemon().transcript();

  client().grant(stream, 1'000'000);
  const auto events = events_before_marker(stream, root());
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), held_by_watcher + 2);
  EXPECT_NE(std::find(events.begin(), events.end(), dirty(root(), true)), events.end())
      << "the backlog did not say that the watched path must be looked at again";
  EXPECT_EQ(events.back(), dirty(last)) << "a change after the backlog was lost";
}

}  // namespace
}  // namespace trovand::testing
