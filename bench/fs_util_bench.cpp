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

#include "bench_support.hpp"
#include "process_stats.hpp"
#include "util/charset.hpp"
#include "util/fs_util.hpp"
#include "util/lifetimes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace trovand;
using namespace trovand::bench;


void expect(const Result<void>& result, const char* what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().full_text()));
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
  make_source_tree(dir / "tree");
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
