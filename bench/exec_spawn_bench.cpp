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
// WORKERS sets the runtime's worker threads (2 by default, as the daemon's
// on this machine).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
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

double microseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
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

util::Awaitable<void> read_to_end(exec::ChildOutput& output) {
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    auto n = co_await output.read_some(buffer);
    if (!n || *n == 0) co_return;
  }
}

util::Awaitable<exec::ExitStatus> wait_for(exec::ProcessControl& control) {
  auto status = co_await control.wait();
  if (!status) std::abort();
  co_return *status;
}

// As the process service serves a child: its output read and its end waited
// for side by side.
util::Awaitable<void> through_layer(bool terminal, const exec::ChildReaper& reaper) {
  using namespace boost::asio::experimental::awaitable_operators;
  const exec::Command command{"true", {}, std::nullopt, exec::EnvironmentOpts{exec::EnvironmentOpts::Inherit{}}};
  const auto executor = co_await boost::asio::this_coro::executor;
  auto handle = terminal ? co_await exec::spawn_pty(command, exec::PtyOptions{}, executor, reaper)
                         : co_await exec::spawn(command, executor, reaper);
  if (!handle) std::abort();
  const auto status = co_await (read_to_end(handle->stdout_reader) && wait_for(handle->control));
  if (status.code != 0) std::abort();
}

// Every way once per round, so that the load of a shared machine falls on all
// of them alike; all on one worker thread of the runtime, so that the layer's
// figures hold no hand-over to and from the benchmark's own thread. (The
// bare ways block that worker, as nothing else runs meanwhile.)
util::Awaitable<std::vector<Figures>> measure(int rounds, const exec::ChildReaper& reaper) {
  std::vector<std::vector<double>> samples(4);
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    bare_posix_spawn();
    samples[0].push_back(microseconds_since(start));
    start = Clock::now();
    bare_fork_exec();
    samples[1].push_back(microseconds_since(start));
    start = Clock::now();
    co_await through_layer(false, reaper);
    samples[2].push_back(microseconds_since(start));
    start = Clock::now();
    co_await through_layer(true, reaper);
    samples[3].push_back(microseconds_since(start));
  }
  std::vector<Figures> result;
  for (auto& way : samples) result.push_back(figures(std::move(way)));
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::size_t resident_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  std::vector<char> ballast(resident_mib * 1024 * 1024);
  std::memset(ballast.data(), 1, ballast.size());

  util::Runtime runtime(std::getenv("WORKERS") ? std::atoi(std::getenv("WORKERS")) : 2);
  exec::ChildReaper reaper(runtime.executor());
  runtime.block_on(measure(20, reaper));  // warm-up: the runtime's threads, the reactor, the program's pages
  const auto measured = runtime.block_on(measure(runs, reaper));
  const auto& spawn = measured[0];
  const auto& fork = measured[1];
  const auto& plain = measured[2];
  const auto& terminal = measured[3];

  fmt::print("exec of `true` to its exit status, {} runs, {} MiB resident\n", runs, resident_mib);
  auto line = [&](const char* name, Figures f) {
    fmt::print("  {:<28} p50 {:8.1f} us   p99 {:8.1f} us   p50 vs posix_spawnp {:+8.1f} us\n", name, f.p50_us, f.p99_us,
               f.p50_us - spawn.p50_us);
  };
  line("posix_spawnp + waitpid", spawn);
  line("fork + execvp + waitpid", fork);
  line("layer, plain (pipes)", plain);
  line("layer, terminal (forkpty)", terminal);
  return 0;
}
