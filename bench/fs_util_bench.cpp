// The blocking file-system helpers measured directly, each beside the system
// tool doing the same work on the same files in the same run:
//   copy_dir_all of 10,000 small files in 100 directories   beside cp -r
//   remove_path (recursive) of that copy                    beside rm -rf
//   copy_file of a 1 GiB file                                beside cp
//   detect_file_charset of a 1 GiB ASCII file                beside cat file > /dev/null
// Every timed run starts after a sync, so that writing back an earlier run's
// pages does not land in it; the tool and the helper take turns. Prints the
// medians, the ratios and this process's peak resident memory per helper.
// Asserts nothing.
//
//     fs_util_bench [rounds] [file MiB]

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_stats.hpp"
#include "util/charset.hpp"
#include "util/fs_util.hpp"
#include "util/lifetimes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace trovand;
using bench::run_quietly;
using Clock = std::chrono::steady_clock;

constexpr int tree_directories = 100;
constexpr int files_per_directory = 100;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Seconds of `f`, started after the file system has written everything back.
template <typename F>
double timed(F&& f) {
  ::sync();
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void expect(const Result<void>& result, const char* what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().full_text()));
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& pattern, std::size_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  for (std::size_t written = 0; written < length;) {
    const std::size_t chunk = std::min(pattern.size(), length - written);
    if (::write(fd, pattern.data(), chunk) != static_cast<ssize_t>(chunk)) throw std::runtime_error("write failed");
    written += chunk;
  }
  ::close(fd);
}

// Small files of 200 to 4,000 bytes, like a source tree.
void make_tree(const fs::path& root) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(4000);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>('a' + random() % 26);
  for (int d = 0; d < tree_directories; ++d) {
    const fs::path dir = root / fmt::format("dir-{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < files_per_directory; ++f) {
      write_file(dir / fmt::format("file-{:03}.txt", f), bytes, 200 + random() % 3800);
    }
  }
}

// Lines of printable ASCII: the scan finds nothing decisive and reads it all.
std::vector<std::uint8_t> ascii_pattern() {
  std::vector<std::uint8_t> pattern(1 << 20);
  std::mt19937 random(11);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = i % 80 == 79 ? '\n' : static_cast<std::uint8_t>(' ' + random() % 95);
  }
  return pattern;
}

std::vector<std::uint8_t> random_pattern() {
  std::vector<std::uint8_t> pattern(1 << 20);
  std::mt19937 random(13);
  for (auto& byte : pattern) byte = static_cast<std::uint8_t>(random());
  return pattern;
}

struct Figures {
  double tool;    // seconds, median
  double helper;  // seconds, median
  std::uint64_t peak_kib;
};

// Rounds in which the tool and the helper take turns, with `reset` (not
// timed) after each; the peak resident memory covers the helper's runs.
template <typename Tool, typename Helper, typename Reset>
Figures compare(int rounds, Tool&& tool, Helper&& helper, Reset&& reset) {
  std::vector<double> tools, helpers;
  std::uint64_t peak = 0;
  for (int round = 0; round < rounds; ++round) {
    tools.push_back(timed(tool));
    reset();
    bench::reset_peak_rss(::getpid());
    helpers.push_back(timed(helper));
    peak = std::max(peak, bench::status_kib(::getpid(), "VmHWM"));
    reset();
  }
  return {median(tools), median(helpers), peak};
}

void print_times(const char* what, const char* tool, const Figures& f) {
  fmt::print("{:<22} {:8.1f} ms   {:<16} {:8.1f} ms   ratio {:.2f}   peak RSS {} KiB\n", what, f.helper * 1e3, tool,
             f.tool * 1e3, f.helper / f.tool, f.peak_kib);
}

void print_rates(const char* what, const char* tool, const Figures& f, double bytes) {
  const double helper_rate = bytes / f.helper / 1e9, tool_rate = bytes / f.tool / 1e9;
  fmt::print("{:<22} {:8.2f} GB/s {:<16} {:8.2f} GB/s share of the tool's rate {:.0f}%   peak RSS {} KiB\n", what,
             helper_rate, tool, tool_rate, 100.0 * helper_rate / tool_rate, f.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  const std::size_t file_bytes = (argc > 2 ? std::stoul(argv[2]) : 1024) << 20;

  std::string pattern = (fs::temp_directory_path() / "trovand-fs-util-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;
  util::LifetimeDef lifetime;

  fmt::print("building the tree and the files in {}...\n", dir.string());
  make_tree(dir / "tree");
  write_file(dir / "random.bin", random_pattern(), file_bytes);
  write_file(dir / "ascii.txt", ascii_pattern(), file_bytes);
  fmt::print("rounds: {} (medians), files of {} MiB, tree of {} files in {} directories\n\n", rounds, file_bytes >> 20,
             tree_directories * files_per_directory, tree_directories);

  const fs::path tree_copy = dir / "tree-copy";
  auto remove_copy = [&] { fs::remove_all(tree_copy); };
  const auto tree = compare(
      rounds, [&] { run_quietly({"cp", "-r", (dir / "tree").string(), tree_copy.string()}); },
      [&] { expect(util::copy_dir_all(dir / "tree", tree_copy, lifetime.handle()), "copy_dir_all"); }, remove_copy);
  print_times("copy_dir_all", "cp -r", tree);

  auto copy_tree = [&] { run_quietly({"cp", "-r", (dir / "tree").string(), tree_copy.string()}); };
  copy_tree();
  const auto removal = compare(
      rounds, [&] { run_quietly({"rm", "-rf", tree_copy.string()}); },
      [&] { expect(util::remove_path(tree_copy, true, lifetime.handle()), "remove_path"); }, copy_tree);
  print_times("remove_path (tree)", "rm -rf", removal);
  remove_copy();

  const fs::path file_copy = dir / "random-copy.bin";
  const auto file = compare(
      rounds, [&] { run_quietly({"cp", (dir / "random.bin").string(), file_copy.string()}); },
      [&] { expect(util::copy_file(dir / "random.bin", file_copy, lifetime.handle()), "copy_file"); },
      [&] { fs::remove(file_copy); });
  print_times("copy_file", "cp", file);

  const auto charset = compare(
      rounds, [&] { run_quietly({"cat", (dir / "ascii.txt").string()}); },
      [&] {
        auto outcome = util::detect_file_charset(dir / "ascii.txt", lifetime.handle());
        if (!outcome || outcome->kind != util::CharsetKind::ascii_only) throw std::runtime_error("unexpected outcome");
      },
      [] {});
  print_rates("detect_file_charset", "cat > /dev/null", charset, static_cast<double>(file_bytes));

  fs::remove_all(dir);
  return 0;
}
