// Starting `true` and collecting its exit status through the process layer,
// plain and in a terminal, beside a bare posix_spawnp+waitpid and a bare
// fork+execvp+waitpid of the same program, measured in the same run.
// Prints p50 and p99 per way and the layer's overhead over posix_spawnp;
// asserts nothing.
//
//     exec_spawn_bench [runs] [resident MiB]
//
// The second argument makes the process this large first (touched memory),
// as a busy daemon is: fork copies page tables, posix_spawn does not.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "exec/executor.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace {

using namespace trovand;
using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us;
  double p99_us;
};

double elapsed_us(const std::function<void()>& once) {
  const auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// Every way once per round, so that the load of a shared machine falls on all
// of them alike.
std::vector<Figures> measure(int rounds, const std::vector<std::function<void()>>& ways) {
  std::vector<std::vector<double>> samples(ways.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t way = 0; way < ways.size(); ++way) samples[way].push_back(elapsed_us(ways[way]));
  }
  std::vector<Figures> result;
  for (auto& way : samples) result.push_back(figures(std::move(way)));
  return result;
}

void bare_posix_spawn() {
  char program[] = "true";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void bare_fork_exec() {
  char program[] = "true";
  char* argv[] = {program, nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("true", argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

util::Awaitable<void> through_layer(bool terminal, const exec::ChildReaper& reaper) {
  const exec::Command command{"true", {}, std::nullopt, exec::EnvironmentOpts{exec::EnvironmentOpts::Inherit{}}};
  const auto executor = co_await boost::asio::this_coro::executor;
  auto handle = terminal ? co_await exec::spawn_pty(command, exec::PtyOptions{}, executor, reaper)
                         : co_await exec::spawn(command, executor, reaper);
  if (!handle) std::abort();
  std::array<std::uint8_t, 8192> buffer;
  while (true) {
    auto n = co_await handle->stdout_reader.read_some(buffer);
    if (!n || *n == 0) break;
  }
  auto status = co_await handle->control.wait();
  if (!status || status->code != 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::size_t resident_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  std::vector<char> ballast(resident_mib * 1024 * 1024);
  std::memset(ballast.data(), 1, ballast.size());

  util::Runtime runtime(2);
  exec::ChildReaper reaper(runtime.executor());
  auto layer = [&](bool terminal) {
    return [&runtime, &reaper, terminal] { runtime.block_on(through_layer(terminal, reaper)); };
  };
  const std::vector<std::function<void()>> ways = {bare_posix_spawn, bare_fork_exec, layer(false), layer(true)};
  measure(20, ways);  // warm-up: the runtime's threads, the reactor, the program's pages
  const auto measured = measure(runs, ways);
  const auto& spawn = measured[0];
  const auto& fork = measured[1];
  const auto& plain = measured[2];
  const auto& terminal = measured[3];

  fmt::print("exec of `true` to its exit status, {} runs, {} MiB resident\n", runs, resident_mib);
  auto line = [&](const char* name, Figures f) {
    fmt::print("  {:<28} p50 {:8.1f} us   p99 {:8.1f} us   p50 vs posix_spawnp {:+8.1f} us\n", name, f.p50_us,
               f.p99_us, f.p50_us - spawn.p50_us);
  };
  line("posix_spawnp + waitpid", spawn);
  line("fork + execvp + waitpid", fork);
  line("layer, plain (pipes)", plain);
  line("layer, terminal (forkpty)", terminal);
  return 0;
}
