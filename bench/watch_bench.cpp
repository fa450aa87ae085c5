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

#include "bench_support.hpp"
#include "util/fd.hpp"
#include "util/runtime.hpp"
#include "watch/watcher.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace trovand;
using namespace trovand::bench;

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
  make_directory_tree(root, directories);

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
