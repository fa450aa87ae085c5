// Setting up a recursive watch on a tree of 10,000 directories, beside
// `inotifywait -r` (inotify-tools) on the same tree in the same run; and the
// latency from a file write to its Dirty event at a subscription. Prints
// medians and ratios; asserts nothing.
//
//     watch_bench [directories] [runs] [writes]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/runtime.hpp"
#include "watch/watcher.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace trovand;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double percentile(std::vector<double> samples, double share) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

fs::path make_temp_dir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / fmt::format("trovand-{}-XXXXXX", name)).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(pattern);
}

// `directories` directories below the root, a hundred per level-one directory.
void make_tree(const fs::path& root, std::size_t directories) {
  std::size_t made = 0;
  for (std::size_t top = 0; made < directories; ++top) {
    const fs::path parent = root / fmt::format("d{:03}", top);
    fs::create_directory(parent);
    ++made;
    for (std::size_t sub = 0; sub < 99 && made < directories; ++sub, ++made) {
      fs::create_directory(parent / fmt::format("s{:02}", sub));
    }
  }
}

double watcher_setup_ms(const fs::path& root) {
  asio::io_context io;
  util::BlockingPool blocking(1);
  auto watcher = watch::Watcher::create(io.get_executor(), blocking);
  if (!watcher) throw std::runtime_error(watcher.error().full_text());
  const auto start = Clock::now();
  auto subscription = (*watcher)->watch(root, watch::WatchMode::Recursive);
  const double took = ms_since(start);
  if (!subscription) throw std::runtime_error(subscription.error().full_text());
  return took;
}

bool inotifywait_available() {
  const char* path = ::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/inotifywait").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// From starting `inotifywait -r -m root` to its "Watches established." on
// standard error: its own start-up included.
double inotifywait_setup_ms(const fs::path& root) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  util::UniqueFd reading(pipe_ends[0]);
  util::UniqueFd writing(pipe_ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writing.get(), STDERR_FILENO);
  const std::string root_text = root.string();
  std::vector<char*> args{const_cast<char*>("inotifywait"), const_cast<char*>("-r"), const_cast<char*>("-m"),
                          const_cast<char*>(root_text.c_str()), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run inotifywait");
  writing.reset();
  std::string said;
  char buffer[512];
  double took = -1;
  for (ssize_t n; (n = ::read(reading.get(), buffer, sizeof buffer)) > 0;) {
    said.append(buffer, static_cast<std::size_t>(n));
    if (said.find("Watches established.") != std::string::npos) {
      took = ms_since(start);
      break;
    }
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (took < 0) throw std::runtime_error("inotifywait said: " + said);
  return took;
}

template <typename F>
double median_of(int runs, F&& measure) {
  measure();  // warm the caches
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) samples.push_back(measure());
  return median(samples);
}

// Microseconds from appending to a new file to the subscription's Dirty of it.
std::vector<double> write_to_event_us(const fs::path& dir, int writes) {
  util::Runtime runtime(2);
  auto watcher = watch::Watcher::create(runtime.executor(), runtime.blocking());
  if (!watcher) throw std::runtime_error(watcher.error().full_text());
  auto subscription = (*watcher)->watch(dir, watch::WatchMode::Flat);
  if (!subscription) throw std::runtime_error(subscription.error().full_text());
  return runtime.block_on([](watch::Subscription& subscription, fs::path dir,
                             int writes) -> util::Awaitable<std::vector<double>> {
    std::vector<double> samples;
    for (int i = 0; i < writes; ++i) {
      const fs::path file = dir / fmt::format("f{}", i);
      const auto start = Clock::now();
      util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      [[maybe_unused]] auto written = ::write(fd.get(), "x", 1);
      fd.reset();
      for (;;) {
        auto event = co_await subscription.next();
        if (!event) throw std::runtime_error("the subscription ended");
        if (event->path == file) break;
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    co_return samples;
  }(*subscription, dir, writes));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t directories = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const int writes = argc > 3 ? std::stoi(argv[3]) : 2000;

  const fs::path root = make_temp_dir("watch-bench");
  fmt::print("creating a tree of {} directories...\n", directories);
  make_tree(root, directories);

  const double ours = median_of(runs, [&] { return watcher_setup_ms(root); });
  fmt::print("recursive watch of {} directories, median of {} after one warm-up:\n", directories + 1, runs);
  fmt::print("  Watcher::watch:     {:8.1f} ms\n", ours);
  if (inotifywait_available()) {
    const fs::path empty = make_temp_dir("watch-bench-empty");
    const double theirs = median_of(runs, [&] { return inotifywait_setup_ms(root); });
    const double start_up = median_of(runs, [&] { return inotifywait_setup_ms(empty); });
    fmt::print("  inotifywait -r:     {:8.1f} ms  (of which start-up on an empty directory {:.1f} ms)\n", theirs,
               start_up);
    fmt::print("  ratio Watcher / inotifywait: {:.2f} (start-up left out: {:.2f})\n", ours / theirs,
               ours / std::max(theirs - start_up, 0.001));
    fs::remove(empty);
  } else {
    fmt::print("  inotifywait -r:     skipped (inotifywait is not installed)\n");
  }

  const fs::path latency_dir = make_temp_dir("watch-bench-latency");
  const auto samples = write_to_event_us(latency_dir, writes);
  fmt::print("write to Dirty at the subscription, {} writes: p50 {:.0f} us, p99 {:.0f} us\n", writes,
             percentile(samples, 0.5), percentile(samples, 0.99));

  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(latency_dir, ignored);
  return 0;
}
