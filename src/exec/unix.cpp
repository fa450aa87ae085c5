#include "exec/unix.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "exec/launch.hpp"
#include "logging/logging.hpp"
#include "util/task.hpp"

namespace trovand::exec {

namespace detail {

struct ReaperState {
  explicit ReaperState(asio::any_io_executor executor) : executor(std::move(executor)) {}

  asio::any_io_executor executor;
  mutable std::mutex mutex;
  // Filed by a number of their own: a pid can be reaped, given to a new
  // child and handed over again before the first task has left the table.
  std::map<std::uint64_t, util::ScopedTask> waits;  // guarded by mutex
  std::uint64_t next_id = 0;                        // guarded by mutex
  bool stopped = false;                             // guarded by mutex
};

}  // namespace detail

namespace {

const logging::Target log{"exec::unix"};

using util::UniqueFd;

// ---- Waiting -----------------------------------------------------------------
//
// A child's end is watched through a pidfd, which becomes readable when the
// child has ended, and collected with waitpid(pid, WNOHANG) for that pid
// alone. The daemon never waits for any child (pid -1) and installs no
// SIGCHLD handler, so no waiter can take another's status, and each waiter
// is woken for its own child only. A SIGCHLD signal set would have to exist
// before the runtime's worker threads start: Asio 1.81 can lose the
// registration of its signal pipe when the first signal sets of a context
// are created on two threads at once, and then no child is ever collected.

Result<WaitState> look_at(pid_t pid) {
  int status = 0;
  const pid_t found = util::retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (found < 0) return syscall_error(errno);
  if (found == 0) return WaitState{};
  if (WIFEXITED(status)) return WaitState{WaitState::Kind::Exited, found, WEXITSTATUS(status), false};
  if (WIFSIGNALED(status)) return WaitState{WaitState::Kind::Signaled, found, WTERMSIG(status), WCOREDUMP(status) != 0};
  if (WIFSTOPPED(status)) return WaitState{WaitState::Kind::Stopped, found, WSTOPSIG(status), false};
  return WaitState{WaitState::Kind::Continued, found, 0, false};
}

std::optional<ExitStatus> exit_status(const WaitState& state) {
  switch (state.kind) {
    case WaitState::Kind::Exited: return ExitStatus{state.value};
    case WaitState::Kind::Signaled: return ExitStatus{std::nullopt};
    default: return std::nullopt;
  }
}

bool has_ended(int pidfd) {
  pollfd watched{pidfd, POLLIN, 0};
  return util::retry_on_eintr([&] { return ::poll(&watched, 1, 0); }) > 0;
}

// Completes when the child of `pidfd` has ended, or possibly earlier (the
// caller looks again). Throws when the calling task is cancelled first.
Awaitable<void> child_end(asio::posix::stream_descriptor& pidfd) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(util::error_code)>(
      [&pidfd](auto handler) {
        pidfd.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
        // The reactor reports readiness as an edge, and a wait only sees
        // edges that come after it was queued: an end that one of the
        // reactor's threads noticed between our last look and now would
        // never complete it. Looking once more now that it is queued closes
        // that gap; the wait then completes as cancelled.
        if (has_ended(pidfd.native_handle())) pidfd.cancel();
      },
      token);
  if (ec == asio::error::operation_aborted && !has_ended(pidfd.native_handle())) {
    throw boost::system::system_error(ec);
  }
}

// A pidfd registered with the calling task's executor; none when the
// process no longer exists (the first look at it then finds it is no child).
Awaitable<Result<std::optional<asio::posix::stream_descriptor>>> watch_child(pid_t pid) {
  // (glibc 2.36 declares pidfd_open without C linkage for C++.) A pidfd is
  // always close-on-exec.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) co_return std::optional<asio::posix::stream_descriptor>();
    co_return syscall_error(errno);
  }
  co_return std::optional<asio::posix::stream_descriptor>(
      asio::posix::stream_descriptor(co_await asio::this_coro::executor, pidfd));
}

// ---- The terminal child ------------------------------------------------------
//
// Everything below up to `spawn_in_terminal` runs in the forked child, where
// only async-signal-safe calls are allowed: system calls on data prepared
// before the fork, no allocation, no locks.

void write_text(char* out, std::size_t capacity, std::size_t& length, const char* text) noexcept {
  while (*text != '\0' && length < capacity) out[length++] = *text++;
}

// "Error during child spawning \"execvp\": ENOENT: No such file or directory",
// written once to standard error when the report cannot be written.
void write_fallback_message(SpawnStep step, int error) noexcept {
  char message[256];
  std::size_t length = 0;
  const char* name = ::strerrorname_np(error);
  const char* description = ::strerrordesc_np(error);
  write_text(message, sizeof message, length, "Error during child spawning \"");
  write_text(message, sizeof message, length, step_function(step).data());
  write_text(message, sizeof message, length, "\": ");
  write_text(message, sizeof message, length, name != nullptr ? name : "Unknown errno");
  write_text(message, sizeof message, length, ": ");
  write_text(message, sizeof message, length, description != nullptr ? description : "Unknown error");
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, length);
}

// The 8-byte spawn report: the step, then the errno, each 4 bytes big-endian.
[[noreturn]] void report_and_exit(int report_fd, SpawnStep step, int error) noexcept {
  const auto number = static_cast<std::uint32_t>(step);
  const auto code = static_cast<std::uint32_t>(error);
  const std::array<unsigned char, 8> report{
      static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
      static_cast<unsigned char>(number >> 8),  static_cast<unsigned char>(number),
      static_cast<unsigned char>(code >> 24),   static_cast<unsigned char>(code >> 16),
      static_cast<unsigned char>(code >> 8),    static_cast<unsigned char>(code)};
  std::size_t written = 0;
  while (written < report.size()) {
    const ssize_t n = ::write(report_fd, report.data() + written, report.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      write_fallback_message(step, error);
      break;
    }
  }
  ::close(report_fd);
  ::_exit(127);
}

// The daemon ignores SIGPIPE and its threads block some signals; a program
// started in a terminal gets the defaults (`yes | head -1` must end quietly).
// Handlers are reset while everything is blocked, so that no daemon handler
// can run in the child before its program does.
void restore_signal_defaults() noexcept {
  sigset_t signals;
  ::sigfillset(&signals);
  ::sigprocmask(SIG_SETMASK, &signals, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) continue;
    const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (handled || number == SIGPIPE) ::sigaction(number, &default_action, nullptr);
  }
  ::sigemptyset(&signals);
  ::sigprocmask(SIG_SETMASK, &signals, nullptr);
}

// execve of one candidate; a file without "#!" runs under /bin/sh, as
// execvp would run it.
int execute(const char* path, detail::ExecArrays& arrays) noexcept {
  ::execve(path, arrays.argv.data(), arrays.envp.data());
  if (errno != ENOEXEC) return errno;
  arrays.shell_argv[1] = const_cast<char*>(path);
  ::execve(detail::shell_path, arrays.shell_argv.data(), arrays.envp.data());
  return errno;
}

[[noreturn]] void run_terminal_child(const detail::LaunchPlan& plan, detail::ExecArrays& arrays, int report_read,
                                     int report_write) noexcept {
  restore_signal_defaults();
  ::close(report_read);
  // Descriptors another thread opened without close-on-exec in the meantime
  // (forkpty's own, before it can mark them) must not reach the program.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.directory_failure) report_and_exit(report_write, SpawnStep::ChangeDirectory, plan.directory_failure->error);
  if (plan.directory && ::chdir(plan.directory->c_str()) != 0) {
    report_and_exit(report_write, SpawnStep::ChangeDirectory, errno);
  }
  if (plan.environment_failure) {
    report_and_exit(report_write, plan.environment_failure->step, plan.environment_failure->error);
  }
  const int error =
      detail::search_program(plan, [&arrays](const char* path) noexcept { return execute(path, arrays); });
  report_and_exit(report_write, SpawnStep::Execute, error);
}

// ---- The terminal spawn, in the daemon -------------------------------------------

struct ReportPipe {
  UniqueFd read;
  UniqueFd write;
};

Result<ReportPipe> open_report_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return syscall_error(errno);
  return ReportPipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::optional<detail::StepFailure> decode_report(const std::array<unsigned char, 8>& report) {
  auto word = [&](std::size_t at) {
    return (std::uint32_t{report[at]} << 24) | (std::uint32_t{report[at + 1]} << 16) |
           (std::uint32_t{report[at + 2]} << 8) | std::uint32_t{report[at + 3]};
  };
  const auto step = word(0);
  if (step > static_cast<std::uint32_t>(SpawnStep::Execute)) return std::nullopt;
  return detail::StepFailure{static_cast<SpawnStep>(step), static_cast<int>(word(4))};
}

// Reads the spawn report: none when the program is running (its exec closed
// the last write end before anything was written), the failed step, or a
// failure of the read itself.
Awaitable<Result<std::optional<detail::StepFailure>>> read_report(UniqueFd report_read) {
  asio::posix::stream_descriptor reader(co_await asio::this_coro::executor, report_read.release());
  std::array<unsigned char, 8> report{};
  auto [ec, n] = co_await asio::async_read(reader, asio::buffer(report), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::optional<detail::StepFailure>();
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return Error::os(ec.value());
  auto failure = decode_report(report);
  if (!failure) co_return Error::os(EINVAL);
  co_return failure;
}

Result<void> switch_echo_off(int master) {
  termios attributes{};
  if (::tcgetattr(master, &attributes) != 0) return syscall_error(errno);
  attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(master, TCSANOW, &attributes) != 0) return syscall_error(errno);
  return {};
}

// Reaps a child whose start failed before its error is returned.
Awaitable<void> reap_failed_child(ProcessControl& control) {
  auto waited = co_await control.wait();
  if (!waited) TRV_ERROR(log, "Failed to wait for a dying child: {}", waited.error());
}

}  // namespace

std::string debug_form(const WaitState& state) {
  auto signal_name = [](int number) {
    const char* abbreviation = ::sigabbrev_np(number);
    return abbreviation != nullptr ? fmt::format("SIG{}", abbreviation) : fmt::format("{}", number);
  };
  switch (state.kind) {
    case WaitState::Kind::StillAlive: return "StillAlive";
    case WaitState::Kind::Exited: return fmt::format("Exited(Pid({}), {})", state.pid, state.value);
    case WaitState::Kind::Signaled:
      return fmt::format("Signaled(Pid({}), {}, {})", state.pid, signal_name(state.value), state.core_dumped);
    case WaitState::Kind::Stopped: return fmt::format("Stopped(Pid({}), {})", state.pid, signal_name(state.value));
    case WaitState::Kind::Continued: return fmt::format("Continued(Pid({}))", state.pid);
  }
  return "StillAlive";
}

Awaitable<Result<ExitStatus>> wait_for_child_process(pid_t pid) {
  TRV_TRACE(log, "wait_for_child_process({})", pid);
  // Watched before the first look, so that an end between that look and the
  // wait still completes the wait.
  auto watch = co_await watch_child(pid);
  if (!watch) co_return std::move(watch).error();
  auto state = look_at(pid);
  if (!state) co_return std::move(state).error();
  TRV_TRACE(log, "wait_for_child_process({}), initial state is {}", pid, *state);
  if (auto status = exit_status(*state)) co_return *status;
  // Alive (or stopped) yet gone from the process table: cannot happen to an
  // un-reaped child of ours.
  if (!*watch) co_return syscall_error(ESRCH);
  for (;;) {
    co_await child_end(**watch);
    // The wake-up now comes from the child's pidfd; the line keeps its
    // established text.
    TRV_TRACE(log, "wait_for_child_process({}) received SIGCHLD", pid);
    state = look_at(pid);
    if (!state) co_return std::move(state).error();
    TRV_TRACE(log, "wait_for_child_process({}) waitpid returns {}", pid, *state);
    if (state->kind == WaitState::Kind::StillAlive) continue;
    if (auto status = exit_status(*state)) co_return *status;
    co_return Error(fmt::format("don't know how to handle signal {}", *state));
  }
}

// ---- The reaper -------------------------------------------------------------

namespace detail {
namespace {

Awaitable<void> reap_abandoned(pid_t pid, std::uint64_t id, std::weak_ptr<ReaperState> reaper) {
  auto status = co_await wait_for_child_process(pid);
  if (!status) TRV_DEBUG(log, "Failed to reap abandoned child {}: {}", pid, status.error());
  util::ScopedTask finished;  // destroyed outside the lock
  if (auto state = reaper.lock()) {
    std::lock_guard lock(state->mutex);
    if (auto it = state->waits.find(id); it != state->waits.end()) {
      finished = std::move(it->second);
      state->waits.erase(it);
    }
  }
  // Ending now: the cancellation its handle sends when dropped finds it done.
  finished.release();
}

}  // namespace

bool hand_over(const std::weak_ptr<ReaperState>& reaper, pid_t pid) {
  auto state = reaper.lock();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  if (state->stopped) return false;
  // Queued, not run here: the task removes its own entry, which must exist
  // by then (the lock is held until it does).
  const auto id = state->next_id++;
  state->waits.emplace(
      id, util::ScopedTask(util::spawn_queued(asio::make_strand(state->executor), reap_abandoned(pid, id, reaper))));
  return true;
}

}  // namespace detail

ChildReaper::ChildReaper(const asio::any_io_executor& executor)
    : state_(std::make_shared<detail::ReaperState>(executor)) {}

ChildReaper::~ChildReaper() {
  std::map<std::uint64_t, util::ScopedTask> waits;  // cancelled when dropped, outside the lock
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  waits.swap(state_->waits);
}

std::size_t ChildReaper::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waits.size();
}

Awaitable<void> ChildReaper::stop() {
  std::map<std::uint64_t, util::ScopedTask> waits;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    waits.swap(state_->waits);
  }
  for (auto& [id, task] : waits) task.handle().cancel();
  for (auto& [id, task] : waits) co_await task.handle().join();
}

// ---- The terminal spawn ------------------------------------------------------

Awaitable<Result<ProcessHandle>> spawn_in_terminal(const Command& command, const PtyOptions& options,
                                                   const asio::any_io_executor& executor, const ChildReaper& reaper) {
  auto prepared = detail::prepare_launch(command);
  if (!prepared) co_return std::move(prepared).error();
  const detail::LaunchPlan& plan = *prepared;
  detail::ExecArrays arrays(plan);
  auto report_pipe = open_report_pipe();
  if (!report_pipe) co_return std::move(report_pipe).error();

  winsize size{options.rows, options.cols, 0, 0};
  int master_fd = -1;
  const pid_t pid = ::forkpty(&master_fd, nullptr, nullptr, &size);
  if (pid < 0) co_return syscall_error(errno);
  if (pid == 0) run_terminal_child(plan, arrays, report_pipe->read.get(), report_pipe->write.get());

  UniqueFd master(master_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);  // forkpty leaves it inheritable
  ProcessControl control(ProcessControl::Kind::Terminal, pid, reaper);
  report_pipe->write.reset();

  auto report = co_await read_report(std::move(report_pipe->read));
  if (!report) {
    Error error = std::move(report).error();
    co_await reap_failed_child(control);
    co_return error;
  }
  if (const auto failure = *report) {
    TRV_TRACE(log, "Failed to spawn a child {}: {}", failure->step, errno_text(failure->error));
    co_await reap_failed_child(control);
    co_return Error::os(failure->error).context(fmt::format("Child process failed to execute {}", command.program));
  }

  // From here on a failure leaves the child running; dropping its control
  // hands it to the reaper, and closing the master hangs its terminal up.
  if (!options.echo) {
    if (auto switched = switch_echo_off(master.get()); !switched) co_return std::move(switched).error();
  }
  UniqueFd input(::fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
  if (!input) co_return syscall_error(errno);
  TRV_TRACE(log, "{} Forked successfully, child pid is {}", command.program, pid);

  ChildOutput output(executor, std::move(master), true);
  PtyResizer resizer(output);
  co_return ProcessHandle{ChildInput(executor, std::move(input)),
                          std::move(output),
                          std::nullopt,
                          std::move(resizer),
                          std::move(control),
                          pid};
}

}  // namespace trovand::exec
