// Watch subscriptions through the daemon binary and a WebSocket client,
// beside the kernel's own figures measured in the same run. Prints medians,
// percentiles and ratios; asserts nothing.
//
// Set-up: `watchRecursively` of a tree of 10,000 directories, from sending
// the call to reading its answer, with a fresh daemon for every run (a path
// once watched is never watched again, so a second call would cost nothing).
// Beside it: this process walking the same tree and adding one inotify watch
// per directory (the floor any recursive watch pays), and `inotifywait -r`
// (inotify-tools) from start to "Watches established." when it is installed.
//
// Latency: from creating a file with one byte in a watched directory to the
// client reading its "Dirty", beside the same change read straight from an
// inotify descriptor in this process. The two alternate in rounds so that
// both see the same drift of the machine.
//
//     watch_api_bench [directories] [runs] [writes]

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "daemon_process.hpp"
#include "testing_daemon.hpp"
#include "util/fd.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace trovand;
using namespace trovand::bench;

// What the daemon's notification layer asks the kernel for.
constexpr std::uint32_t watched_events = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

void create_with_one_byte(const fs::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("cannot create " + file.string());
  if (::write(fd.get(), "x", 1) != 1) throw std::runtime_error("cannot write " + file.string());
}

// ---- the client ---------------------------------------------------------------------

struct Client : TestingSession {
  using TestingSession::TestingSession;

  // Subscribes with `method` and waits for the answer; the stream's id.
  Uid subscribe(std::string_view method, const fs::path& path) {
    const auto id = Uid::fresh();
    const auto stream = Uid::fresh();
    send(call_text(id, "zelko.api.WatchApi", method,
                   json::Object{{"path", path_value(path)}, {"stream", id_value(stream)}}));
    answer(id);
    return stream;
  }

  // Reads until a "Dirty" naming `name` (a component that no other path has).
  void wait_dirty(std::string_view name) {
    for (;;) {
      const std::string_view frame = ws.read();
      if (frame.find(name) != std::string_view::npos && frame.find("Dirty") != std::string_view::npos) return;
    }
  }
};

// ---- set-up ---------------------------------------------------------------------------

double daemon_setup_ms(const fs::path& root) {
  const auto port = testing::free_port();
  auto daemon = testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
  double took = 0;
  {
    Client client(port);
    const auto start = Clock::now();
    client.subscribe("watchRecursively", root);
    took = ms_since(start);
  }
  daemon.close_stdin();
  daemon.wait_exit();
  return took;
}

// Adds a watch for `directory` and every directory below it.
void add_watches(int fd, const std::string& directory) {
  if (::inotify_add_watch(fd, directory.c_str(), watched_events | IN_ONLYDIR) < 0) {
    throw std::runtime_error("inotify_add_watch failed on " + directory);
  }
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (entry->d_type != DT_DIR || name == "." || name == "..") continue;
    add_watches(fd, directory + "/" + std::string(name));
  }
  ::closedir(dir);
}

double bare_walk_setup_ms(const fs::path& root) {
  const auto start = Clock::now();
  util::UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  add_watches(fd.get(), root.string());
  return ms_since(start);
}

// ---- latency ---------------------------------------------------------------------------

std::string file_name(int i) { return fmt::format("w{:07}", i); }

// Straight from the kernel: an inotify descriptor read in this process.
class BareInotify {
 public:
  explicit BareInotify(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), dir.c_str(), watched_events) < 0) throw std::runtime_error("inotify failed");
  }

  void wait_created(const std::string& name) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("inotify read failed");
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) return;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  util::UniqueFd fd_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t directories = argc > 1 ? std::stoul(argv[1]) : 10000;
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    const int writes = argc > 3 ? std::stoi(argv[3]) : 2000;
    constexpr int rounds = 4;

    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("daemon: %s; load average %s\n", testing::daemon_binary().c_str(), load.c_str());

    const fs::path root = make_temp_dir("watch-api-bench");
    std::printf("creating a tree of %zu directories...\n", directories);
    make_directory_tree(root, directories);
    const double ours = median_of(runs, [&] { return daemon_setup_ms(root); });
    const double bare = median_of(runs, [&] { return bare_walk_setup_ms(root); });
    std::printf("recursive watch of %zu directories, median of %d after one warm-up:\n", directories + 1, runs);
    std::printf("  watchRecursively, call to answer: %8.1f ms\n", ours);
    std::printf("  bare walk adding inotify watches: %8.1f ms   (ratio %.2f)\n", bare, ours / bare);
    if (inotifywait_available()) {
      const double theirs = median_of(runs, [&] { return inotifywait_setup_ms(root); });
      std::printf("  inotifywait -r:                   %8.1f ms   (ratio %.2f)\n", theirs, ours / theirs);
    } else {
      std::printf("  inotifywait -r:                   skipped (inotify-tools is not installed)\n");
    }

    const fs::path latency_dir = make_temp_dir("watch-api-bench-latency");
    const auto port = testing::free_port();
    auto daemon = testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
    Client client(port);
    const auto stream = client.subscribe("watch", latency_dir);
    client.send(client.grant_text(stream, 0xffffffffu));
    BareInotify kernel(latency_dir);
    std::vector<double> through_daemon;
    std::vector<double> from_kernel;
    int next = 0;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < writes / rounds; ++i) {
        const auto name = file_name(next++);
        const auto start = Clock::now();
        create_with_one_byte(latency_dir / name);
        kernel.wait_created(name);
        from_kernel.push_back(micros_since(start));
      }
      for (int i = 0; i < writes / rounds; ++i) {
        const auto name = file_name(next++);
        const auto start = Clock::now();
        create_with_one_byte(latency_dir / name);
        client.wait_dirty(name);
        through_daemon.push_back(micros_since(start));
      }
    }
    std::printf("file creation with one byte to its Dirty, %zu changes each, in %d alternating rounds:\n",
                through_daemon.size(), rounds);
    std::printf("  daemon to WebSocket client: p50 %7.0f us, p99 %7.0f us\n", percentile(through_daemon, 0.5),
                percentile(through_daemon, 0.99));
    std::printf("  inotify read in-process:    p50 %7.0f us, p99 %7.0f us\n", percentile(from_kernel, 0.5),
                percentile(from_kernel, 0.99));
    std::printf("  ratio of p50s: %.1f\n", percentile(through_daemon, 0.5) / percentile(from_kernel, 0.5));
    daemon.close_stdin();
    daemon.wait_exit();

    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::remove_all(latency_dir, ignored);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "watch_api_bench: %s\n", e.what());
    return 1;
  }
}
