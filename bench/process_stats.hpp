#pragma once
// What a benchmark reads about processes: CPU time (to tell which side was
// busy, and so whether the client could have been the bottleneck) and
// resident memory, from /proc.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trovand::bench {

// Runs a program with its standard output sent to /dev/null.
inline void run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// User plus system CPU seconds of process `pid` so far (clock-tick resolution).
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of this process (all its threads).
inline double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
inline std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The peak resident size (VmHWM) in MiB.
inline double peak_resident_mib(pid_t pid) { return static_cast<double>(status_kib(pid, "VmHWM")) / 1024.0; }

// Resets the peak resident size (VmHWM) to the current one; false when the
// kernel refuses.
inline bool reset_peak_rss(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Wall time and the CPU time of the client and of one other process over a
// phase of a benchmark.
class PhaseClock {
 public:
  explicit PhaseClock(pid_t server)
      : server_(server),
        start_(std::chrono::steady_clock::now()),
        client_cpu_(own_cpu_seconds()),
        server_cpu_(process_cpu_seconds(server)) {}

  double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  // CPU time over wall time, in percent of one core.
  double client_load() const { return 100.0 * (own_cpu_seconds() - client_cpu_) / elapsed(); }
  double server_load() const { return 100.0 * (process_cpu_seconds(server_) - server_cpu_) / elapsed(); }

 private:
  pid_t server_;
  std::chrono::steady_clock::time_point start_;
  double client_cpu_;
  double server_cpu_;
};

}  // namespace trovand::bench
