// `trovand cat` of a large file to /dev/null beside the daemon's readFile
// rate as fs_stream_bench's lean client reaches it, both in the same run:
// the tool should not be what limits the stream.
//
// The two alternate for three rounds, since the machine's speed drifts
// between runs; prints MB/s (10^6 bytes per second) of file content for each
// round, the medians and their ratio, and the tool's peak resident memory.
//
// Usage: trovand_cat_bench [size in MiB, default 1024] [directory, default $TMPDIR or /tmp]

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

#include "daemon_process.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1024 * 1024;

void make_file(const fs::path& path, std::size_t size) {
  std::mt19937_64 generator(42);
  std::vector<std::uint64_t> block(kMiB / 8);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t written = 0; written < size; written += kMiB) {
    for (auto& word : block) word = generator();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kMiB, size - written)));
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The readFile line of fs_stream_bench, run on a file of the same size.
std::string lean_read_line(std::size_t mib, const fs::path& directory) {
  const auto command = fmt::format("{} {} {} read", TROVAND_FS_STREAM_BENCH_BIN, mib, directory.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run fs_stream_bench");
  std::string output;
  char buffer[4096];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("readFile, credit blocks of 100 +([0-9.]+) MB/s"))) {
    throw std::runtime_error("fs_stream_bench printed no readFile rate:\n" + output);
  }
  return match[1];
}

struct ToolRun {
  double seconds = 0;
  long peak_kib = 0;
};

ToolRun cat_to_null(std::uint16_t port, const fs::path& file) {
  std::vector<std::string> args{TROVAND_CLI_BIN, "--port", std::to_string(port), "cat", file.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start trovand");
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ToolRun run{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("trovand cat failed");
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/tmp");
    const auto directory = base / fmt::format("trovand-cat-bench-{}", ::getpid());
    fs::create_directories(directory);
    const auto file = directory / "content";
    make_file(file, mib * kMiB);

    const auto port = trovand::testing::free_port();
    auto daemon = trovand::testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
    fmt::print("file: {} MiB in {}\n", mib, directory.string());
    std::vector<double> lean_rates, tool_rates;
    long peak_kib = 0;
    for (int round = 1; round <= 3; ++round) {
      lean_rates.push_back(std::stod(lean_read_line(mib, directory)));
      const auto run = cat_to_null(port, file);
      tool_rates.push_back(static_cast<double>(mib * kMiB) / run.seconds / 1e6);
      peak_kib = std::max(peak_kib, run.peak_kib);
      fmt::print("round {}: readFile, lean client (fs_stream_bench) {:7.1f} MB/s   trovand cat > /dev/null {:7.1f} MB/s\n",
                 round, lean_rates.back(), tool_rates.back());
    }
    std::sort(lean_rates.begin(), lean_rates.end());
    std::sort(tool_rates.begin(), tool_rates.end());
    fmt::print("median: readFile {:.1f} MB/s, trovand cat {:.1f} MB/s: {:.0f}% of readFile; tool peak resident {:.1f} MiB\n",
               lean_rates[1], tool_rates[1], 100 * tool_rates[1] / lean_rates[1], static_cast<double>(peak_kib) / 1024);
    fs::remove_all(directory);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trovand_cat_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
