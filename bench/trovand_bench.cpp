// The trovand tool moving a large file through the daemon binary, beside
// what fs_stream_bench's own client reaches with the same calls in the same
// run: `trovand cat FILE > /dev/null` beside readFile, `trovand put FILE <
// file` beside writeFile. The tool should not be what limits a stream.
//
// The tool and the baseline alternate for three rounds, since the machine's
// speed drifts between runs; prints MB/s (10^6 bytes per second) of file
// content for each round, the medians and their ratio, and the tool's peak
// resident memory.
//
// Usage: trovand_bench [size in MiB, default 1024] [directory, default $TMPDIR or /tmp]

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "daemon_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using trovand::bench::Clock;
using trovand::bench::kMiB;
using trovand::bench::make_file;
using trovand::bench::median;

// One direction: the tool's command and the line of fs_stream_bench it is compared with.
struct Direction {
  const char* name;         // "cat" or "put"
  const char* lean_mode;    // fs_stream_bench's argument
  const char* lean_label;   // its line, before the rate
  std::vector<double> lean_rates;
  std::vector<double> tool_rates;
  long peak_kib = 0;
};

// The rate fs_stream_bench prints for one direction, run on a file of the same size.
double lean_rate(const Direction& direction, std::size_t mib, const fs::path& directory) {
  const auto command =
      fmt::format("{} {} {} {}", TROVAND_FS_STREAM_BENCH_BIN, mib, directory.string(), direction.lean_mode);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run fs_stream_bench");
  std::string output;
  char buffer[4096];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  std::smatch match;
  if (!std::regex_search(output, match, std::regex(std::string(direction.lean_label) + " +([0-9.]+) MB/s"))) {
    throw std::runtime_error(fmt::format("fs_stream_bench printed no {} rate:\n{}", direction.lean_mode, output));
  }
  return std::stod(match[1]);
}

// Runs the tool with its standard input and output on the given files;
// seconds until it ended, and its peak resident memory.
std::pair<double, long> run_tool(std::vector<std::string> args, const char* in, const char* out) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start trovand");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("trovand " + args[3] + " failed");
  return {seconds, usage.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/tmp");
    const auto directory = base / fmt::format("trovand-bench-{}", ::getpid());
    fs::create_directories(directory);
    const auto file = directory / "content";
    const auto target = directory / "uploaded";
    make_file(file, mib * kMiB);

    const auto port = trovand::testing::free_port();
    auto daemon = trovand::testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
    fmt::print("file: {} MiB in {}\n", mib, directory.string());
    Direction cat{"cat", "read", "readFile, credit blocks of 100", {}, {}, 0};
    Direction put{"put", "write", "writeFile, 8192-byte elements", {}, {}, 0};
    const std::string tool = TROVAND_CLI_BIN;
    for (int round = 1; round <= 3; ++round) {
      for (auto* direction : {&cat, &put}) {
        direction->lean_rates.push_back(lean_rate(*direction, mib, directory));
        const bool reading = direction == &cat;
        const auto [seconds, peak_kib] =
            reading ? run_tool({tool, "--port", std::to_string(port), "cat", file.string()}, "/dev/null", "/dev/null")
                    : run_tool({tool, "--port", std::to_string(port), "put", target.string()}, file.c_str(), "/dev/null");
        direction->tool_rates.push_back(static_cast<double>(mib * kMiB) / seconds / 1e6);
        direction->peak_kib = std::max(direction->peak_kib, peak_kib);
        fmt::print("round {}: {:<40} {:7.1f} MB/s   trovand {} {:7.1f} MB/s\n", round, direction->lean_label,
                   direction->lean_rates.back(), direction->name, direction->tool_rates.back());
      }
    }
    for (const auto* direction : {&cat, &put}) {
      const auto lean = median(direction->lean_rates);
      const auto measured = median(direction->tool_rates);
      fmt::print("median: trovand {} {:.1f} MB/s beside {} {:.1f} MB/s: {:.0f}%; tool peak resident {:.1f} MiB\n",
                 direction->name, measured, direction->lean_mode == std::string("read") ? "readFile" : "writeFile",
                 lean, 100 * measured / lean, static_cast<double>(direction->peak_kib) / 1024);
    }
    fs::remove_all(directory);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trovand_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
