#pragma once
// Starting child processes: what to start (`Command`), how its environment is
// built (`EnvironmentOpts`), the terminal it may get (`PtyOptions`), and what
// a start yields (`ProcessHandle`: the child's standard streams, its terminal
// size, signalling and waiting). The two ways of starting are in
// executor.hpp; waiting and reaping in unix.hpp.
//
// A child's streams are served by the event loop (readiness-driven, never a
// thread blocked on a child), and every child is reaped: by the owner of its
// `ProcessControl`, or by the `ChildReaper` once that owner lets go of it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fmt/format.h>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace trovand::exec {

namespace asio = boost::asio;
using util::Awaitable;

using EnvMap = std::map<std::string, std::string>;

// How a child's environment is built. The alternatives are in the order of
// their numbers (Clear 0, Inherit 1, Replace 2, Merge 3).
struct EnvironmentOpts {
  struct Clear {};    // empty
  struct Inherit {};  // the daemon's, plus `extra_environment()`
  struct Replace {    // exactly `value`
    EnvMap value;
  };
  struct Merge {  // the daemon's, plus `extra_environment()`, then `value` on top
    EnvMap value;
  };
  std::variant<Clear, Inherit, Replace, Merge> value;
};

// Variables added for `Inherit` and `Merge`. None for now.
EnvMap extra_environment();

struct Command {
  std::string program;                               // a name without a slash is looked up through PATH
  std::vector<std::string> arguments;                // after the program itself
  std::optional<std::filesystem::path> current_dir;  // absent: the daemon's own
  EnvironmentOpts env{EnvironmentOpts::Inherit{}};
};

struct PtyOptions {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  bool echo = true;
};

struct ExitStatus {
  std::optional<std::int32_t> code;  // none when a signal ended the child
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The setup steps of a terminal child, numbered as in the spawn report.
enum class SpawnStep : std::uint32_t {
  ChangeDirectory = 0,
  EnvUnset = 1,
  EnvSet = 2,
  ExtraEnvSet = 3,
  Execute = 4,
};

std::string_view step_name(SpawnStep step) noexcept;      // "ChangeDirectory"
std::string_view step_function(SpawnStep step) noexcept;  // "chdir"

// ---- Errors ------------------------------------------------------------------

// "ENOENT: No such file or directory": the symbolic name and the description.
std::string errno_text(int code);

// The error of a thin system-call wrapper: its text is `errno_text`, and it is
// not an input/output error (the process service does not classify it).
Error syscall_error(int code);

// ---- Log forms -------------------------------------------------------------

// "\"ls\" (cwd Some(\"/tmp\"), arguments [\"-l\"], env Inherit)"
std::string text_form(const Command& command);
// "Command { program: \"ls\", arguments: [\"-l\"], current_dir: None, env: Inherit }"
std::string debug_form(const Command& command);
// "Inherit", "Replace { value: {\"A\": \"1\"} }"
std::string debug_form(const EnvironmentOpts& env);
// "PtyOptions { rows: 24, cols: 80, echo: true }"
std::string debug_form(const PtyOptions& options);
// "ExitStatus { code: Some(3) }", "ExitStatus { code: None }"
std::string debug_form(const ExitStatus& status);

// ---- The child's streams -------------------------------------------------------

// The daemon's end of a child's standard output or error: a pipe, or the
// master side of the child's terminal. Its I/O object lives on the executor
// it was made for.
class ChildOutput {
 public:
  ChildOutput(const asio::any_io_executor& executor, util::UniqueFd fd, bool terminal);
  ChildOutput(ChildOutput&&) noexcept = default;
  ChildOutput& operator=(ChildOutput&&) noexcept = default;
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // Waits until the child has written something and takes up to
  // `buffer.size()` bytes (which must not be 0) of it. 0 means the output
  // has ended: the pipe's end of file, or, for a terminal, the EIO its
  // master reports once the child and everything it started have closed the
  // terminal. Other failures are OS errors. Cancelling the calling task
  // throws, as every wait of the daemon does.
  Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);

 private:
  friend class PtyResizer;
  // Shared with the terminal's resizer, which must not reach a descriptor
  // number that was closed and given to someone else.
  std::shared_ptr<asio::posix::stream_descriptor> descriptor_;
  bool terminal_ = false;
};

// The daemon's end of a child's standard input: a pipe, or the daemon's own
// duplicate of the terminal master (closing it does not end a terminal
// child's input; the child sees only what is written).
class ChildInput {
 public:
  ChildInput(const asio::any_io_executor& executor, util::UniqueFd fd);
  ChildInput(ChildInput&&) noexcept = default;
  ChildInput& operator=(ChildInput&&) noexcept = default;

  // Writes every byte, waiting for room as often as the child makes it
  // wait. A failure (EPIPE once the child closed its input) is an OS error.
  Awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);

  void close();

 private:
  asio::posix::stream_descriptor descriptor_;
};

// Sets the size of a child's terminal.
class PtyResizer {
 public:
  explicit PtyResizer(const ChildOutput& terminal_output) : master_(terminal_output.descriptor_) {}

  // TIOCSWINSZ on the master; an OS error on failure (EBADF once the
  // terminal's output reader is gone).
  Result<void> resize(std::uint16_t rows, std::uint16_t cols) const;

 private:
  std::weak_ptr<asio::posix::stream_descriptor> master_;
};

// ---- Signalling and waiting ------------------------------------------------------

class ChildReaper;
namespace detail {
struct ReaperState;
}

// Owns a child until it has been reaped. Dropped before that (its owner
// stopped waiting), it hands the child to the `ChildReaper` it was started
// with, which reaps it when it ends: no child is left a zombie.
//
// One task at a time uses a control; a wait cut short by that task (the
// losing side of a race) still records a status it has collected, for the
// next `wait`.
class ProcessControl {
 public:
  enum class Kind { Plain, Terminal };

  ProcessControl(Kind kind, pid_t pid, const ChildReaper& reaper);
  ProcessControl(ProcessControl&& other) noexcept;
  ProcessControl& operator=(ProcessControl&& other) noexcept;
  ProcessControl(const ProcessControl&) = delete;
  ProcessControl& operator=(const ProcessControl&) = delete;
  ~ProcessControl();

  pid_t pid() const noexcept { return pid_; }
  bool reaped() const noexcept { return status_.has_value(); }

  // SIGKILL. For a plain child, also waits until it has been reaped (its
  // status is kept for `wait`); failures are OS errors. For a terminal child
  // the signal only, failures are system-call errors. Once the child has
  // been reaped its pid may be someone else's: nothing is sent, and the
  // child is as ended as the signal would have left it (success).
  Awaitable<Result<void>> kill();

  // SIGTERM; failures are system-call errors. Nothing is sent once the child
  // has been reaped (success).
  Awaitable<Result<void>> terminate();

  // Waits for the child's end and reaps it (`wait_for_child_process`); once
  // reaped, yields the same status again.
  Awaitable<Result<ExitStatus>> wait();

 private:
  void hand_over_unreaped() noexcept;

  Kind kind_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::weak_ptr<detail::ReaperState> reaper_;
};

// What a start yields.
struct ProcessHandle {
  ChildInput stdin_writer;
  ChildOutput stdout_reader;                 // a terminal child's whole output
  std::optional<ChildOutput> stderr_reader;  // absent for terminal children
  std::optional<PtyResizer> resizer;         // present for terminal children only
  ProcessControl control;
  std::int32_t pid = -1;
};

}  // namespace trovand::exec

template <>
struct fmt::formatter<trovand::exec::Command> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::exec::Command& command, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::exec::text_form(command), ctx);
  }
};

template <>
struct fmt::formatter<trovand::exec::ExitStatus> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::exec::ExitStatus& status, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::exec::debug_form(status), ctx);
  }
};

template <>
struct fmt::formatter<trovand::exec::PtyOptions> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::exec::PtyOptions& options, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::exec::debug_form(options), ctx);
  }
};

template <>
struct fmt::formatter<trovand::exec::SpawnStep> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(trovand::exec::SpawnStep step, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::exec::step_name(step), ctx);
  }
};
