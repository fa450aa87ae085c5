#pragma once
// The system's process table, read from /proc. Every reading is fresh (no
// state is kept between calls) and blocking: it is one job for the blocking
// pool.
//
// A process that ends while the table is read is left out rather than
// failing the reading. Details the daemon may not read (another user's
// environment, executable or working directory) are empty, and the process
// is still listed. Texts are the raw bytes the kernel reports.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/result.hpp"

namespace trovand::exec {

// Scheduling states, in their declaration order.
enum class ProcessState { Idle, Run, Sleep, Stop, Zombie, Unknown, Tracing, Dead, Wakekill, Waking, Parked };

// The state of a Linux state letter: D Idle, R Run, S Sleep, T Stop,
// Z Zombie, t Tracing, X and x Dead, K Wakekill, W Waking, P Parked; any
// other letter Unknown.
ProcessState state_from_letter(char letter) noexcept;

// "Idle", "Run", ...
std::string_view state_name(ProcessState state) noexcept;

struct ProcessEntry {
  std::string name;              // the command name the kernel keeps (at most 15 bytes)
  std::vector<std::string> cmd;  // the command line, one element per argument
  std::string exe;               // the executable's path
  pid_t pid = 0;
  std::optional<pid_t> parent;  // none for the processes the kernel started itself
  ProcessState status = ProcessState::Unknown;
  std::vector<std::string> environment;  // "NAME=value" texts
  std::string cwd;
};

class ProcessTable {
 public:
  // Reads every process under `proc_root`. Fails only when the directory
  // itself cannot be listed.
  static Result<ProcessTable> read(const std::filesystem::path& proc_root = "/proc");

  // In the order the directory listed them.
  const std::vector<ProcessEntry>& processes() const noexcept { return processes_; }

  const ProcessEntry* find(pid_t pid) const noexcept;

  // Children, grandchildren and so on of `pid`, as one flat list in the
  // order they are found: passes over the table, each taking every process
  // whose parent was taken before, until a pass takes none.
  std::vector<const ProcessEntry*> descendants_of(pid_t pid) const;

 private:
  std::vector<ProcessEntry> processes_;
};

}  // namespace trovand::exec
