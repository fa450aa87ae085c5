#include "apis/exec_api.hpp"

#include <unistd.h>

#include <array>
#include <csignal>
#include <exception>
#include <random>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "exec/executor.hpp"
#include "exec/process_table.hpp"
#include "logging/logging.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace trovand::apis {
namespace {

namespace asio = boost::asio;

const logging::Target log{"apis::exec_api"};

// The largest chunk an output stream carries.
constexpr std::size_t output_chunk_size = 8192;

// ---- Log forms ----------------------------------------------------------------

// ["-l", "a b"]
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += json::debug_quoted(items[i]);
  }
  out += "]";
  return out;
}

// "Some(Pty { rows: 24, cols: 80, echo: true })" or "None"
std::string debug_form(const std::optional<Pty>& pty) {
  if (!pty) return "None";
  return fmt::format("Some(Pty {{ rows: {}, cols: {}, echo: {} }})", pty->rows, pty->cols, pty->echo);
}

// "Ok(ExitStatus { code: Some(3) })" or "Err({error})"
std::string debug_form(const Result<exec::ExitStatus>& outcome) {
  if (outcome) return fmt::format("Ok({})", outcome.value());
  return fmt::format("Err({})", outcome.error());
}

// A chunk as a trace line shows it: the text when it is UTF-8, else its
// base64 log form.
std::string chunk_text(const Base64& chunk) {
  const std::string_view bytes(reinterpret_cast<const char*>(chunk.bytes.data()), chunk.bytes.size());
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  return fmt::format("{}", chunk);
}

// ---- Starting a child -----------------------------------------------------------

exec::EnvironmentOpts to_exec_environment(EnvironmentOpts environment) {
  return std::visit(
      [](auto& option) -> exec::EnvironmentOpts {
        using Option = std::decay_t<decltype(option)>;
        if constexpr (std::is_same_v<Option, EnvironmentOpts::Inherit>) {
          return {exec::EnvironmentOpts::Inherit{}};
        } else if constexpr (std::is_same_v<Option, EnvironmentOpts::Clear>) {
          return {exec::EnvironmentOpts::Clear{}};
        } else if constexpr (std::is_same_v<Option, EnvironmentOpts::Merge>) {
          return {exec::EnvironmentOpts::Merge{std::move(option.value)}};
        } else {
          return {exec::EnvironmentOpts::Replace{std::move(option.value)}};
        }
      },
      environment.value);
}

// With pipes, or in a terminal when the client asks for one.
Awaitable<Result<exec::ProcessHandle>> start_child(const exec::Command& command, const std::optional<Pty>& pty,
                                                   const asio::any_io_executor& executor,
                                                   const exec::ChildReaper& reaper) {
  if (!pty) co_return co_await exec::spawn(command, executor, reaper);
  const exec::PtyOptions options{pty->rows, pty->cols, pty->echo};
  co_return co_await exec::spawn_pty(command, options, executor, reaper);
}

// A start that failed on an input/output error is the client's business
// (a missing program, a directory that is not there): a value. Anything
// else fails the call.
Result<RpcResult<SpawnedProcess>> spawn_failure(const std::string& executable_path, Error error) {
  const auto& cause = error.root_cause();
  if (!cause.io_kind) return std::move(error);
  return RpcResult<SpawnedProcess>::failure(
      IOError::of_kind(*cause.io_kind, fmt::format("can't run {}: {}", executable_path, cause.text)));
}

// ---- The tasks of a running child --------------------------------------------

// Feeds the client's stdin stream to the child until the stream ends, fails
// or the child stops reading.
Awaitable<void> feed_input(std::int32_t pid, exec::ChildInput writer, ExecApi::ByteReceiver input) {
  TRV_TRACE(log, "[{}] Spawn stdin coroutine", pid);
  for (;;) {
    auto item = co_await input.recv();
    if (!item) break;
    const auto* chunk = std::get_if<Base64>(&*item);
    if (chunk == nullptr) break;
    TRV_TRACE(log, "STDIN[{}] {}", pid, chunk_text(*chunk));
    if (!co_await writer.write_all(chunk->bytes)) break;
  }
  writer.close();
  TRV_TRACE(log, "[{}] STDIN is closed", pid);
}

struct OutputNames {
  std::string_view lower;  // "stdout"
  std::string_view upper;  // "STDOUT"
};
constexpr OutputNames stdout_names{"stdout", "STDOUT"};
constexpr OutputNames stderr_names{"stderr", "STDERR"};

// Moves the child's output to the client in chunks of at most 8192 bytes.
// Nothing is read while the previous chunk waits for room in the stream
// (the client's credit): a child that writes faster than the client reads
// is stopped by its full pipe or terminal.
Awaitable<void> forward_output(std::int32_t pid, exec::ChildOutput reader, ExecApi::ByteSender output,
                               OutputNames names) {
  TRV_TRACE(log, "[{}] Spawn {} coroutine", pid, names.lower);
  std::array<std::uint8_t, output_chunk_size> buffer;
  for (;;) {
    auto count = co_await reader.read_some(buffer);
    if (!count) break;
    if (*count == 0) {
      TRV_TRACE(log, "[{}] {} is closed", pid, names.upper);
      break;
    }
    Base64 chunk{{buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count)}};
    TRV_TRACE(log, "{}[{}] {}", names.upper, pid, chunk_text(chunk));
    if (!co_await output.send(std::move(chunk))) break;
  }
  TRV_TRACE(log, "[{}] {} loop is finished", pid, names.lower);
}

using ControlItem = std::optional<rpc::StreamItem<ProcessCommand>>;

// Whichever comes first: the client's next command or the child's end.
struct ControlEvent {
  std::variant<ControlItem, Result<exec::ExitStatus>> value;
};

// Both are watched; when both are ready, the one looked at first wins, and
// which one that is is drawn anew each time, so that neither can starve
// the other.
Awaitable<ControlEvent> next_control_event(rpc::Receiver<ProcessCommand>& commands, exec::ProcessControl& control,
                                           bool commands_first) {
  using namespace asio::experimental::awaitable_operators;
  if (commands_first) {
    auto outcome = co_await (commands.recv() || control.wait());
    if (outcome.index() == 0) co_return ControlEvent{std::move(std::get<0>(outcome))};
    co_return ControlEvent{std::move(std::get<1>(outcome))};
  }
  auto outcome = co_await (control.wait() || commands.recv());
  if (outcome.index() == 0) co_return ControlEvent{std::move(std::get<0>(outcome))};
  co_return ControlEvent{std::move(std::get<1>(outcome))};
}

Awaitable<void> obey(std::int32_t pid, const ProcessCommand& command, exec::ProcessControl& control,
                     const std::optional<exec::PtyResizer>& resizer) {
  if (std::holds_alternative<ProcessCommand::Kill>(command.value)) {
    TRV_TRACE(log, "[{}] Received KILL request", pid);
    if (auto killed = co_await control.kill(); !killed) TRV_ERROR(log, "[{}] Failed to kill child: {}", pid, killed.error());
  } else if (std::holds_alternative<ProcessCommand::Terminate>(command.value)) {
    TRV_TRACE(log, "[{}] Received TERMINATE request", pid);
    if (auto terminated = co_await control.terminate(); !terminated) {
      TRV_ERROR(log, "[{}] Failed to terminate child: {}", pid, terminated.error());
    }
  } else {
    const auto& size = std::get<ProcessCommand::Resize>(command.value);
    TRV_TRACE(log, "[{}] Received resize request {}x{}", pid, size.cols, size.rows);
    if (!resizer) {
      TRV_ERROR(log, "[{}] This process has not pty attached", pid);
    } else if (auto resized = resizer->resize(size.rows, size.cols); !resized) {
      TRV_ERROR(log, "[{}] Failed to resize pty: {}", pid, resized.error());
    }
  }
}

// Carries out the client's commands until the child ends, then resolves its
// exit code. When the client's control stream ends first, the exit code is
// dropped unresolved (the client hears "Sudden death") and the child, no
// longer watched here, goes to the reaper with `control`.
Awaitable<void> control_child(std::int32_t pid, exec::ProcessControl control, std::optional<exec::PtyResizer> resizer,
                              rpc::Receiver<ProcessCommand> commands, util::OneShotSender<ExitStatus> exit_code) {
  std::minstd_rand draw(std::random_device{}());
  for (;;) {
    auto event = co_await next_control_event(commands, control, (draw() & 1) != 0);
    if (auto* outcome = std::get_if<Result<exec::ExitStatus>>(&event.value)) {
      TRV_TRACE(log, "[{}] Exit status is {}", pid, debug_form(*outcome));
      const ExitStatus status{*outcome ? outcome->value().code : std::nullopt};
      TRV_TRACE(log, "[{}] Child is terminated {}", pid, debug_form(status));
      exit_code.send(status);
      co_return;
    }
    auto& item = std::get<ControlItem>(event.value);
    const auto* command = item ? std::get_if<ProcessCommand>(&*item) : nullptr;
    if (command == nullptr) co_return;
    co_await obey(pid, *command, control, resizer);
  }
}

// ---- The process table ----------------------------------------------------------

std::vector<std::string> lossy_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(util::utf8_lossy(text));
  return out;
}

RemoteProcess remote_process(const exec::ProcessEntry& entry) {
  RemoteProcess process;
  process.name = util::utf8_lossy(entry.name);
  process.cmd = lossy_all(entry.cmd);
  process.exe = util::utf8_lossy(entry.exe);
  process.pid = entry.pid;
  process.parent = entry.parent;
  process.status = ProcessStatus{entry.status};
  process.environ = lossy_all(entry.environment);
  process.cwd = util::utf8_lossy(entry.cwd);
  return process;
}

// The signals a client may send: the classic ones but 16 (SIGSTKFLT, which
// nothing uses), and none of the real-time ones.
bool supported_signal(std::int32_t signal) { return (signal >= 1 && signal <= 15) || (signal >= 17 && signal <= 31); }

Error job_failure(const std::exception& e) { return Error(fmt::format("reading the process table failed: {}", e.what())); }

}  // namespace

std::string debug_form(const ExitStatus& status) {
  if (!status.exit_code) return "ExitStatus { exit_code: None }";
  return fmt::format("ExitStatus {{ exit_code: Some({}) }}", *status.exit_code);
}

ExecApi::ExecApi(util::BlockingPool& blocking, exec::ChildReaper& reaper) : blocking_(blocking), reaper_(reaper) {}

Awaitable<Result<RpcResult<SpawnedProcess>>> ExecApi::exec(rpc::CallContext call, std::string executable_path,
                                                           std::vector<std::string> arguments,
                                                           std::optional<std::string> working_directory_path,
                                                           EnvironmentOpts environment, ByteReceiver stdin_stream,
                                                           rpc::Receiver<ProcessCommand> control,
                                                           ByteSender stdout_stream, ByteSender stderr_stream,
                                                           std::optional<Pty> pty) {
  TRV_TRACE(log, "ExecApi#exec(executable {}, arguments {}, pty {})", executable_path, quoted_list(arguments),
            debug_form(pty));
  exec::Command command{executable_path, std::move(arguments), std::nullopt,
                        to_exec_environment(std::move(environment))};
  if (working_directory_path && !working_directory_path->empty()) command.current_dir = *working_directory_path;

  const auto executor = co_await asio::this_coro::executor;
  auto spawned = co_await start_child(command, pty, executor, reaper_);
  if (!spawned) co_return spawn_failure(executable_path, std::move(spawned).error());

  exec::ProcessHandle& child = *spawned;
  const std::int32_t pid = child.pid;
  auto [exit_code_source, exit_code] = rpc::deferred<ExitStatus>();
  call.spawn(feed_input(pid, std::move(child.stdin_writer), std::move(stdin_stream)));
  call.spawn(forward_output(pid, std::move(child.stdout_reader), std::move(stdout_stream), stdout_names));
  if (child.stderr_reader) {
    call.spawn(forward_output(pid, std::move(*child.stderr_reader), std::move(stderr_stream), stderr_names));
  } else {
    // A terminal child writes everything to the terminal: its error stream
    // ends at once.
    ByteSender unused = std::move(stderr_stream);
  }
  call.spawn(control_child(pid, std::move(child.control), std::move(child.resizer), std::move(control),
                           std::move(exit_code_source)));
  co_return RpcResult<SpawnedProcess>::success(SpawnedProcess{pid, std::move(exit_code)});
}

Awaitable<Result<exec::ProcessTable>> ExecApi::read_process_table() {
  std::optional<Result<exec::ProcessTable>> table;
  try {
    table.emplace(co_await util::run_blocking(blocking_, [] { return exec::ProcessTable::read(); }));
  } catch (const std::exception& e) {
    co_return job_failure(e);
  }
  co_return std::move(*table);
}

Awaitable<Result<bool>> ExecApi::kill(std::int32_t pid, std::int32_t signal) {
  TRV_TRACE(log, "ExecApi#kill({}, {})", pid, signal);
  auto table = co_await read_process_table();
  if (!table) co_return std::move(table).error();
  // Only a pid of the table: 0 and negative numbers, which would signal
  // whole process groups, are never there.
  if (table->find(pid) == nullptr) co_return Error(fmt::format("No process with pid {} found", pid));
  if (!supported_signal(signal)) co_return Error(fmt::format("unsupported signal {}", signal));
  co_return ::kill(pid, signal) == 0;
}

Awaitable<Result<std::vector<RemoteProcess>>> ExecApi::get_process_list() {
  TRV_TRACE(log, "ExecApi#get_process_list");
  auto table = co_await read_process_table();
  if (!table) co_return std::move(table).error();
  std::vector<RemoteProcess> processes;
  processes.reserve(table->processes().size());
  for (const auto& entry : table->processes()) processes.push_back(remote_process(entry));
  co_return processes;
}

Awaitable<Result<std::optional<RemoteProcess>>> ExecApi::get_process_info(std::int32_t pid) {
  TRV_TRACE(log, "ExecApi#get_process_info({})", pid);
  auto table = co_await read_process_table();
  if (!table) co_return std::move(table).error();
  const auto* entry = table->find(pid);
  if (entry == nullptr) co_return std::optional<RemoteProcess>();
  RemoteProcess process = remote_process(*entry);
  std::vector<RemoteProcess> descendants;
  for (const auto* descendant : table->descendants_of(pid)) descendants.push_back(remote_process(*descendant));
  process.children = std::move(descendants);
  co_return std::optional<RemoteProcess>(std::move(process));
}

Awaitable<Platform> ExecApi::get_platform() {
  TRV_TRACE(log, "ExecApi#get_platform");
  co_return Platform{};
}

Awaitable<OsAwareEnvironment> ExecApi::get_environment_internal() {
  TRV_TRACE(log, "ExecApi#get_environment_internal");
  // The daemon never changes its own environment, so reading it here races
  // with no writer. Bytes that are not UTF-8 are replaced, not dropped.
  OsAwareEnvironment answer;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    answer.environment.insert_or_assign(util::utf8_lossy(text.substr(0, equals)),
                                        util::utf8_lossy(text.substr(equals + 1)));
  }
  co_return answer;
}

}  // namespace trovand::apis

namespace trovand::json {

apis::ProcessStatus Codec<apis::ProcessStatus>::decode(const Value& value) {
  if (!value.is_object()) invalid_type(value, expecting);
  const auto* tag = value.as_object().find("type");
  if (tag == nullptr) missing_field("type");
  if (!tag->is_string()) invalid_type(*tag, "variant identifier");
  using exec::ProcessState;
  constexpr std::array states{ProcessState::Idle,    ProcessState::Run,     ProcessState::Sleep,   ProcessState::Stop,
                              ProcessState::Zombie,  ProcessState::Unknown, ProcessState::Tracing, ProcessState::Dead,
                              ProcessState::Wakekill, ProcessState::Waking,  ProcessState::Parked};
  std::array<std::string_view, states.size()> names{};
  for (std::size_t i = 0; i < states.size(); ++i) {
    names[i] = exec::state_name(states[i]);
    if (names[i] == tag->as_string()) return apis::ProcessStatus{states[i]};
  }
  unknown_variant(tag->as_string(), names);
}

void Codec<apis::ProcessStatus>::encode(const apis::ProcessStatus& status, Writer& writer) {
  writer.begin_object();
  writer.key("type");
  writer.string(exec::state_name(status.state));
  writer.end_object();
}

}  // namespace trovand::json
