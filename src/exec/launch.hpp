#pragma once
// Everything a child needs to set itself up and run its program, built in
// the daemon before the child exists. A forked child of a multi-threaded
// process may only make async-signal-safe calls until it runs its program:
// no allocation, no setenv (another thread may have held the allocator's or
// the environment's lock at the fork). So the child's environment is built
// here, in full, and handed to execve, and the program is looked up here
// in the PATH of that environment, as execvp would look it up in the child.

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "exec/lib.hpp"

namespace trovand::exec::detail {

struct StepFailure {
  SpawnStep step;
  int error;
};

struct LaunchPlan {
  std::string program;
  std::vector<std::string> argv;         // the program, then the arguments
  std::vector<std::string> environment;  // "NAME=value", as the setup steps would leave it
  std::vector<std::string> candidates;   // where to look for the program, in order
  std::optional<std::string> directory;
  // Steps bound to fail, found while preparing: a directory that chdir
  // would refuse, a variable name that setenv would refuse. The terminal
  // child reports them at their turn, as if the call had failed there.
  std::optional<StepFailure> directory_failure;
  std::optional<StepFailure> environment_failure;
};

// Fails with "Program path string cannot contain 0 byte", "Argument string
// cannot contain 0 byte" or "Env string cannot contain 0 byte".
Result<LaunchPlan> prepare_launch(const Command& command);

// Null-terminated pointer arrays into a plan, which must outlive them and
// stay in place.
struct ExecArrays {
  explicit ExecArrays(const LaunchPlan& plan);

  std::vector<char*> argv;
  std::vector<char*> envp;
  // For a program file without "#!": /bin/sh, the file (filled in when it is
  // known), then the arguments.
  std::vector<char*> shell_argv;
};

inline constexpr const char* shell_path = "/bin/sh";

// execvp's rule for trying the candidates: a candidate that is missing (or
// on a file system gone stale) is skipped, EACCES is remembered and the
// search goes on, any other failure ends it. `attempt(path)` starts the
// program at `path` and returns 0 or an errno value. Yields 0 once an
// attempt succeeded, else the errno to report. Async-signal-safe when
// `attempt` is.
template <typename Attempt>
int search_program(const LaunchPlan& plan, Attempt&& attempt) noexcept {
  bool denied = false;
  int last = ENOENT;
  for (const auto& candidate : plan.candidates) {
    const int error = attempt(candidate.c_str());
    switch (error) {
      case 0: return 0;
      case EACCES: denied = true; [[fallthrough]];
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT: last = error; continue;
      default: return error;
    }
  }
  return denied ? EACCES : last;
}

}  // namespace trovand::exec::detail
