#include "exec/executor.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>

#include "exec/launch.hpp"
#include "logging/logging.hpp"

namespace trovand::exec {
namespace {

const logging::Target log{"exec::executor"};

using util::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose ends are numbered above the standard streams,
// so that putting an end on 0, 1 or 2 in the child always makes the copy
// that survives the exec.
Result<Pipe> open_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::last_os();
  Pipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    UniqueFd moved(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return Error::last_os();
    *end = std::move(moved);
  }
  return pipe;
}

struct ChildPipes {
  Pipe input;
  Pipe output;
  Pipe error;
};

Result<ChildPipes> open_child_pipes() {
  auto input = open_pipe();
  if (!input) return std::move(input).error();
  auto output = open_pipe();
  if (!output) return std::move(output).error();
  auto error = open_pipe();
  if (!error) return std::move(error).error();
  return ChildPipes{std::move(*input), std::move(*output), std::move(*error)};
}

// The child's start-up: an empty signal mask and SIGPIPE at its default
// action (the daemon ignores it); the working directory; the three pipes as
// its standard streams and nothing else of the daemon's.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  // 0 or an errno value.
  int prepare(const detail::LaunchPlan& plan, const ChildPipes& pipes) {
    sigset_t signals;
    ::sigemptyset(&signals);
    int error = ::posix_spawnattr_setsigmask(&attributes_, &signals);
    ::sigaddset(&signals, SIGPIPE);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes_, &signals);
    if (error == 0) error = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0 && plan.directory) {
      error = ::posix_spawn_file_actions_addchdir_np(&actions_, plan.directory->c_str());
    }
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, pipes.input.read.get(), STDIN_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, pipes.output.write.get(), STDOUT_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions_, pipes.error.write.get(), STDERR_FILENO);
    // Whatever another library opened without close-on-exec stays here.
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    return error;
  }

  // 0 with the child's pid, or an errno value (the program's exec included:
  // the call returns once the child has run its program or failed to).
  int start(pid_t& pid, const char* path, char* const argv[], char* const envp[]) const {
    return ::posix_spawn(&pid, path, &actions_, &attributes_, argv, envp);
  }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

// A candidate that does not exist is skipped without starting a child for
// it. (A relative one is left to the child, which looks from the working
// directory it is given.)
int missing(const detail::LaunchPlan& plan, const char* path) noexcept {
  if (path[0] != '/' && plan.directory) return 0;
  if (::access(path, F_OK) == 0) return 0;
  return errno == ENOENT || errno == ENOTDIR ? errno : 0;
}

struct StartedChild {
  pid_t pid;
  ChildPipes pipes;
};

Result<StartedChild> start_plain_child(const Command& command) {
  auto prepared = detail::prepare_launch(command);
  if (!prepared) return Error::io(IoKind::InvalidInput, prepared.error().message());
  const detail::LaunchPlan& plan = *prepared;
  if (const auto& failure = plan.directory_failure ? plan.directory_failure : plan.environment_failure) {
    return Error::os(failure->error);
  }
  auto pipes = open_child_pipes();
  if (!pipes) return std::move(pipes).error();
  SpawnSetup setup;
  if (const int error = setup.prepare(plan, *pipes); error != 0) return Error::os(error);

  detail::ExecArrays arrays(plan);
  pid_t pid = -1;
  const int error = detail::search_program(plan, [&](const char* path) noexcept {
    if (const int absent = missing(plan, path); absent != 0) return absent;
    int failure = setup.start(pid, path, arrays.argv.data(), arrays.envp.data());
    if (failure != ENOEXEC) return failure;
    // A program file without "#!" runs under the shell, as in a terminal.
    arrays.shell_argv[1] = const_cast<char*>(path);
    return setup.start(pid, detail::shell_path, arrays.shell_argv.data(), arrays.envp.data());
  });
  if (error != 0) return Error::os(error);
  return StartedChild{pid, std::move(*pipes)};
}

}  // namespace

Awaitable<Result<ProcessHandle>> spawn(const Command& command, const asio::any_io_executor& executor,
                                       const ChildReaper& reaper) {
  TRV_TRACE(log, "Spawn {}", command);
  auto started = start_plain_child(command);
  if (!started) co_return std::move(started).error().context(fmt::format("Failed to execute {}", command));
  const pid_t pid = started->pid;
  // Owned from here on, before anything else can fail.
  ProcessControl control(ProcessControl::Kind::Plain, pid, reaper);
  TRV_TRACE(log, "Spawned pid {} for {}", pid, command);
  auto& pipes = started->pipes;
  co_return ProcessHandle{ChildInput(executor, std::move(pipes.input.write)),
                          ChildOutput(executor, std::move(pipes.output.read), false),
                          ChildOutput(executor, std::move(pipes.error.read), false),
                          std::nullopt,
                          std::move(control),
                          pid};
}

Awaitable<Result<ProcessHandle>> spawn_pty(const Command& command, const PtyOptions& options,
                                           const asio::any_io_executor& executor, const ChildReaper& reaper) {
  TRV_TRACE(log, "spawn_pty command={}, pty={}", debug_form(command), options);
  co_return co_await spawn_in_terminal(command, options, executor, reaper);
}

}  // namespace trovand::exec
