#pragma once
// Children the daemon forks itself: the terminal way of starting a child
// (forkpty, setup steps in the child, the spawn report), waiting for a child
// and reaping it, and the `ChildReaper` that reaps children nobody waits for
// any more. Log target `exec::unix`.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "exec/lib.hpp"
#include "util/async.hpp"

namespace trovand::exec {

// One look at a child with waitpid(pid, WNOHANG).
struct WaitState {
  enum class Kind { StillAlive, Exited, Signaled, Stopped, Continued };
  Kind kind = Kind::StillAlive;
  pid_t pid = 0;
  int value = 0;  // the exit code, or the number of the signal
  bool core_dumped = false;
};

// "StillAlive", "Exited(Pid(42), 3)", "Signaled(Pid(42), SIGKILL, false)",
// "Stopped(Pid(42), SIGSTOP)", "Continued(Pid(42))"
std::string debug_form(const WaitState& state);

// Waits for the end of the child `pid` without holding a thread, reaps it
// and yields its exit status. Fails with a system-call error when the pid is
// not a child of the daemon or has been reaped already (ECHILD). Any number
// may run at once, each for its own child. Cancelling the calling task ends
// the wait and leaves the child un-reaped.
Awaitable<Result<ExitStatus>> wait_for_child_process(pid_t pid);

namespace detail {
// Files a reaping task for `pid` with the reaper, if it still runs; false
// when it has stopped (or is gone).
bool hand_over(const std::weak_ptr<ReaperState>& reaper, pid_t pid);
}  // namespace detail

// Reaps the children whose `ProcessControl` was dropped before they ended
// (a client that closed `control` early, a connection that went away). The
// server owns one for its whole run; its waits end with it, the children it
// still waits for are then left to whoever outlives the daemon.
class ChildReaper {
 public:
  explicit ChildReaper(const asio::any_io_executor& executor);
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper();  // cancels the waits still running

  // Children handed over and not reaped yet.
  std::size_t waiting() const;

  // Ends the waits still running and returns once they have ended; children
  // handed over later are no longer waited for.
  Awaitable<void> stop();

 private:
  friend class ProcessControl;
  std::shared_ptr<detail::ReaperState> state_;
};

// The terminal way of starting a child (see executor.hpp `spawn_pty`, which
// logs the request first).
Awaitable<Result<ProcessHandle>> spawn_in_terminal(const Command& command, const PtyOptions& options,
                                                   const asio::any_io_executor& executor, const ChildReaper& reaper);

}  // namespace trovand::exec

template <>
struct fmt::formatter<trovand::exec::WaitState> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::exec::WaitState& state, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::exec::debug_form(state), ctx);
  }
};
