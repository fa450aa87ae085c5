/*
 * Implements the pieces declared in lib.hpp: step names, errno texts, the log forms of commands
 * and options, the daemon's ends of a child's streams, terminal resizing, and signalling and
 * waiting. A child's output is an Asio stream descriptor held by a shared pointer; `PtyResizer`
 * keeps only a weak reference to it, so a resize after the reader is gone fails instead of
 * touching a closed descriptor. `ProcessControl` caches the exit status once `wait` collects it.
 * Later `kill`, `terminate` and `wait` calls use that cache and send no signal. A control dropped
 * unreaped either reaps the child at once or files it with the reaper.
 */
#include "exec/lib.hpp"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "exec/unix.hpp"
#include "util/json_codec.hpp"

namespace trovand::exec {

EnvMap extra_environment() { return {}; }

std::string_view step_name(SpawnStep step) noexcept {
  switch (step) {
    case SpawnStep::ChangeDirectory: return "ChangeDirectory";
    case SpawnStep::EnvUnset: return "EnvUnset";
    case SpawnStep::EnvSet: return "EnvSet";
    case SpawnStep::ExtraEnvSet: return "ExtraEnvSet";
    case SpawnStep::Execute: return "Execute";
  }
  // Reached only for a value with no enumerator, such as SpawnStep{7} cast from a number.
  return "Unknown";
}

std::string_view step_function(SpawnStep step) noexcept {
  switch (step) {
    case SpawnStep::ChangeDirectory: return "chdir";
    case SpawnStep::EnvUnset: return "unsetenv";
    // Both environment-setting steps fail in the same library call.
    case SpawnStep::EnvSet:
    case SpawnStep::ExtraEnvSet: return "setenv";
    case SpawnStep::Execute: return "execvp";
  }
  return "unknown";
}

// ---- Errors ------------------------------------------------------------------

std::string errno_text(int code) {
  // glibc gives null for a code it does not know, so errno_text(99999) yields "Unknown errno
  // 99999".
  const char* name = ::strerrorname_np(code);
  const char* description = ::strerrordesc_np(code);
  if (name == nullptr) return fmt::format("Unknown errno {}", code);
  return fmt::format("{}: {}", name, description != nullptr ? description : "Unknown error");
}

Error syscall_error(int code) { return Error(errno_text(code)); }

// ---- Log forms -------------------------------------------------------------

namespace {

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    // Items are joined with ", ", so {"-l", "x"} becomes ["-l", "x"] in quoted form.
    out += json::debug_quoted(texts[i]);
  }
  return out + "]";
}

std::string debug_map(const EnvMap& variables) {
  std::string out = "{";
  bool first = true;
  // EnvMap is a std::map, so variables appear sorted by name and two equal maps log identically.
  for (const auto& [name, value] : variables) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", json::debug_quoted(name), json::debug_quoted(value));
  }
  return out + "}";
}

std::string debug_directory(const std::optional<std::filesystem::path>& directory) {
  return directory ? fmt::format("Some({})", json::debug_quoted(directory->native())) : "None";
}

}  // namespace

std::string debug_form(const EnvironmentOpts& env) {
  // The lambda is instantiated once per alternative, and exactly one `if constexpr` branch applies
  // to each.
  return std::visit(
      [](const auto& option) -> std::string {
        using Option = std::decay_t<decltype(option)>;
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Clear>) return "Clear";
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Inherit>) return "Inherit";
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Replace>) {
          // The doubled braces are fmt escapes that put a literal "{ " and " }" around the map.
          return fmt::format("Replace {{ value: {} }}", debug_map(option.value));
        }
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Merge>) {
          return fmt::format("Merge {{ value: {} }}", debug_map(option.value));
        }
      },
      env.value);
}

std::string text_form(const Command& command) {
  return fmt::format("{} (cwd {}, arguments {}, env {})", json::debug_quoted(command.program),
                     debug_directory(command.current_dir), debug_list(command.arguments), debug_form(command.env));
}

std::string debug_form(const Command& command) {
  return fmt::format("Command {{ program: {}, arguments: {}, current_dir: {}, env: {} }}",
                     json::debug_quoted(command.program), debug_list(command.arguments),
                     debug_directory(command.current_dir), debug_form(command.env));
}

std::string debug_form(const PtyOptions& options) {
  return fmt::format("PtyOptions {{ rows: {}, cols: {}, echo: {} }}", options.rows, options.cols, options.echo);
}

std::string debug_form(const ExitStatus& status) {
  return status.code ? fmt::format("ExitStatus {{ code: Some({}) }}", *status.code) : "ExitStatus { code: None }";
}

// ---- The child's streams -------------------------------------------------------

ChildOutput::ChildOutput(const asio::any_io_executor& executor, util::UniqueFd fd, bool terminal)
    : descriptor_(std::make_shared<asio::posix::stream_descriptor>(executor, fd.release())), terminal_(terminal) {}

// The read is tried first and the event loop asked only when the child has
// written nothing yet: a busy child's output then costs one system call per
// chunk instead of a trip through the event loop's queue.
Awaitable<Result<std::size_t>> ChildOutput::read_some(std::span<std::uint8_t> buffer) {
  // Non-blocking mode is turned on at the first read. A read with no data then returns EAGAIN
  // rather than stalling the event loop's thread.
  if (!descriptor_->non_blocking()) {
    boost::system::error_code ec;
    descriptor_->non_blocking(true, ec);
    if (ec) co_return Error::os(ec.value());
  }
  for (;;) {
    const ssize_t n = ::read(descriptor_->native_handle(), buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    const int error = errno;
    if (error == EINTR) continue;
    // A terminal master reports EIO once every slave end is closed, and this is mapped to the same
    // 0 a pipe gives at end of file.
    if (terminal_ && error == EIO) co_return std::size_t{0};
    if (error != EAGAIN && error != EWOULDBLOCK) co_return Error::os(error);
    // Only readiness is awaited; the loop then retries the read itself.
    auto [ec] = co_await descriptor_->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    // A cancelled task is unwound by the exception, so cancellation is never mistaken for a
    // failure of the child's stream.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Error::os(ec.value());
  }
}

ChildInput::ChildInput(const asio::any_io_executor& executor, util::UniqueFd fd)
    : descriptor_(executor, fd.release()) {}

Awaitable<Result<void>> ChildInput::write_all(std::span<const std::uint8_t> bytes) {
  // async_write repeats partial writes until every byte is sent or an error stops it, so the byte
  // count is not needed.
  auto [ec, n] = co_await asio::async_write(descriptor_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Result<void>();
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return Error::os(ec.value());
}

void ChildInput::close() {
  boost::system::error_code ignored;
  // Closing the daemon's end of a pipe gives the child end of file on its input.
  descriptor_.close(ignored);
}

Result<void> PtyResizer::resize(std::uint16_t rows, std::uint16_t cols) const {
  // The locked pointer keeps the descriptor open for the whole ioctl.
  auto master = master_.lock();
  if (!master || !master->is_open()) return Error::os(EBADF);
  // The two pixel sizes of the window are left at 0.
  const winsize size{rows, cols, 0, 0};
  if (::ioctl(master->native_handle(), TIOCSWINSZ, &size) != 0) return Error::last_os();
  return {};
}

// ---- Signalling and waiting ------------------------------------------------------

ProcessControl::ProcessControl(Kind kind, pid_t pid, const ChildReaper& reaper)
    : kind_(kind), pid_(pid), reaper_(reaper.state_) {}

// A pid of -1 makes the moved-from control's destructor return at once in hand_over_unreaped.
ProcessControl::ProcessControl(ProcessControl&& other) noexcept
    : kind_(other.kind_),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      reaper_(std::move(other.reaper_)) {}

ProcessControl& ProcessControl::operator=(ProcessControl&& other) noexcept {
  if (this != &other) {
    // The child this control held is passed on before being overwritten, or no one would ever reap
    // it.
    hand_over_unreaped();
    kind_ = other.kind_;
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    reaper_ = std::move(other.reaper_);
  }
  return *this;
}

ProcessControl::~ProcessControl() { hand_over_unreaped(); }

void ProcessControl::hand_over_unreaped() noexcept {
  // Nothing is left to do for a moved-from control or a child already reaped.
  if (pid_ <= 0 || status_) return;
  const pid_t pid = std::exchange(pid_, -1);
  // Most children dropped this way have ended already: reap at once.
  int status = 0;
  // WNOHANG makes this return the pid if the child had ended, 0 while it runs, and -1 when it is
  // not this process's child.
  const pid_t reaped = util::retry_on_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
  if (reaped != 0) return;  // reaped now, or not ours to reap
  try {
    // Filing the pid can allocate, and no exception may leave this noexcept function.
    detail::hand_over(reaper_, pid);
  } catch (...) {
    // Out of memory while filing the wait: the child stays a zombie until
    // the daemon ends. Nothing else can be done from a destructor.
  }
}

Awaitable<Result<void>> ProcessControl::kill() {
  if (status_) co_return Result<void>();
  // A reaped child's pid can belong to another process, so the cached-status check above must come
  // first.
  if (::kill(pid_, SIGKILL) != 0) {
    const int error = errno;
    co_return kind_ == Kind::Plain ? Error::os(error) : syscall_error(error);
  }
  // The terminal child is not waited for here; its status comes from a later `wait`.
  if (kind_ == Kind::Terminal) co_return Result<void>();
  // This wait also stores status_, so a later `wait` yields the same status.
  auto status = co_await wait();
  if (!status) co_return std::move(status).error();
  co_return Result<void>();
}

Awaitable<Result<void>> ProcessControl::terminate() {
  if (status_) co_return Result<void>();
  // Unlike kill, this never waits for the child to end.
  if (::kill(pid_, SIGTERM) != 0) co_return syscall_error(errno);
  co_return Result<void>();
}

Awaitable<Result<ExitStatus>> ProcessControl::wait() {
  // A second waitpid on a reaped child would fail with ECHILD, so the stored status is returned
  // instead.
  if (status_) co_return *status_;
  auto status = co_await wait_for_child_process(pid_);
  // Recorded before this wait can be cut short: the child is gone for good.
  if (status) status_ = *status;
  co_return status;
}

}  // namespace trovand::exec
