// copyDirectory, copyFile and detectCharset through the real daemon binary
// and a WebSocket, each beside the system tool doing the same work on the
// same files in the same run:
//   copyDirectory of 10,000 small files in 100 directories   beside cp -r
//   copyFile of a 1 GiB file                                  beside cp
//   detectCharset of a 1 GiB ASCII file                       beside cat file > /dev/null
// Every timed run starts after a sync; the tool and the daemon take turns.
// Prints the medians, the ratios and the daemon's peak resident memory over
// its runs (reset before each). Asserts nothing.
//
//     fs_tree_bench [rounds] [file MiB]

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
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
#include "daemon_process.hpp"
#include "process_stats.hpp"
#include "rpc_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trovand;
using namespace trovand::bench;

constexpr std::string_view fs_api = "zelko.api.FsApi";
constexpr auto call_limit = std::chrono::minutes(10);

json::Value path_value(const fs::path& path) {
  json::Array names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) names.emplace_back(part.string());
  }
  return json::Object{{"root", json::Object{{"type", "/"}}}, {"components", std::move(names)}};
}

// One call that must succeed with `expected` as its result's text.
void call(testing::RpcClient& client, std::string_view method, json::Object args, std::string_view expected) {
  auto outcome = client.call_and_wait(fs_api, method, std::move(args), call_limit);
  if (!outcome.ok || outcome.result_text != expected) {
    throw std::runtime_error(fmt::format("{} answered {} {}", method, outcome.result_text, outcome.request_error()));
  }
}

struct Figures {
  double tool;    // seconds, median
  double daemon;  // seconds, median
  std::uint64_t peak_kib;
};

template <typename Tool, typename Daemon, typename Reset>
Figures compare(pid_t daemon_pid, int rounds, Tool&& tool, Daemon&& daemon, Reset&& reset) {
  std::vector<double> tools, daemons;
  std::uint64_t peak = 0;
  for (int round = 0; round < rounds; ++round) {
    tools.push_back(timed(tool));
    reset();
    bench::reset_peak_rss(daemon_pid);
    daemons.push_back(timed(daemon));
    peak = std::max(peak, bench::status_kib(daemon_pid, "VmHWM"));
    reset();
  }
  return {median(tools), median(daemons), peak};
}

void print_times(const char* what, const char* tool, const Figures& f) {
  fmt::print("{:<16} {:8.1f} ms   {:<16} {:8.1f} ms   ratio {:.2f}   daemon peak RSS {} KiB\n", what, f.daemon * 1e3,
             tool, f.tool * 1e3, f.daemon / f.tool, f.peak_kib);
}

void print_rates(const char* what, const char* tool, const Figures& f, double bytes) {
  const double daemon_rate = bytes / f.daemon / 1e9, tool_rate = bytes / f.tool / 1e9;
  fmt::print("{:<16} {:8.2f} GB/s {:<16} {:8.2f} GB/s share of the tool's rate {:.0f}%   daemon peak RSS {} KiB\n",
             what, daemon_rate, tool, tool_rate, 100.0 * daemon_rate / tool_rate, f.peak_kib);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  const std::size_t file_bytes = (argc > 2 ? std::stoul(argv[2]) : 1024) << 20;

  std::string pattern = (fs::temp_directory_path() / "trovand-fs-tree-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  const fs::path dir = pattern;

  fmt::print("building the tree and the files in {}...\n", dir.string());
  make_source_tree(dir / "tree");
  write_file(dir / "random.bin", random_pattern(), file_bytes);
  write_file(dir / "ascii.txt", ascii_pattern(), file_bytes);

  const auto port = testing::free_port();
  auto daemon = testing::start_daemon(port);
  auto client = testing::RpcClient::connect(port);
  const pid_t pid = daemon.pid();
  fmt::print("rounds: {} (medians), files of {} MiB, tree of {} files in {} directories; daemon RSS at start {} KiB\n\n",
             rounds, file_bytes >> 20, tree_directories * files_per_directory, tree_directories,
             bench::status_kib(pid, "VmRSS"));

  const std::string unit = R"({"type":"success","value":{}})";
  const fs::path tree_copy = dir / "tree-copy";
  const auto tree = compare(
      pid, rounds, [&] { run_quietly({"cp", "-r", (dir / "tree").string(), tree_copy.string()}); },
      [&] {
        call(client, "copyDirectory",
             json::Object{{"source", path_value(dir / "tree")}, {"target", path_value(tree_copy)}}, unit);
      },
      [&] { fs::remove_all(tree_copy); });
  print_times("copyDirectory", "cp -r", tree);

  const fs::path file_copy = dir / "random-copy.bin";
  const auto file = compare(
      pid, rounds, [&] { run_quietly({"cp", (dir / "random.bin").string(), file_copy.string()}); },
      [&] {
        call(client, "copyFile",
             json::Object{{"source", path_value(dir / "random.bin")},
                          {"target", path_value(file_copy)},
                          {"openMode", "Create"}},
             unit);
      },
      [&] { fs::remove(file_copy); });
  print_times("copyFile", "cp", file);

  const auto charset = compare(
      pid, rounds, [&] { run_quietly({"cat", (dir / "ascii.txt").string()}); },
      [&] {
        call(client, "detectCharset", json::Object{{"path", path_value(dir / "ascii.txt")}},
             R"({"type":"success","value":{"type":"Charset","name":"UTF-8"}})");
      },
      [] {});
  print_rates("detectCharset", "cat > /dev/null", charset, static_cast<double>(file_bytes));

  fs::remove_all(dir);
  return 0;
}
