// Commands on remote processes and watches.

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"
#include "race.hpp"

namespace trovand::cli {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Size of each read from local standard input before it is sent to the program.
constexpr std::size_t kInputChunk = 64 * 1024;
constexpr char kInterrupt = 0x03;  // what Ctrl-C types in raw mode

// The local terminal in raw mode for as long as this lives: keys go to the
// remote program as typed (Ctrl-C included), and the old mode comes back on
// every way out of the command.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    // Only reading the current mode can fail the command. cfmakeraw turns off echo, line editing
    // and signal keys, so Ctrl-C arrives as a byte rather than as SIGINT.
    if (::tcgetattr(fd_, &saved_) != 0) throw ToolError(fmt::format("terminal: {}", std::strerror(errno)));
    termios raw = saved_;
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  // TCSADRAIN waits for pending output to be written before the saved mode is restored.
  ~RawMode() { ::tcsetattr(fd_, TCSADRAIN, &saved_); }

 private:
  int fd_;
  termios saved_{};
};

// Asks standard input first, then standard output; the first one with a nonzero size wins. If
// neither reports a size, a default PtySize is returned.
client::PtySize window_size() {
  winsize size{};
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      return {size.ws_row, size.ws_col};
    }
  }
  return {};
}

Awaitable<void> forever() {
  // A timer at the maximum time point never fires, so this waits until it is cancelled.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Copies until the stream ends; a failed local write cancels the stream and stops the copy.
Awaitable<void> copy_to_fd(client::InStream& stream, int fd) {
  std::string chunk;
  while (auto element = co_await stream.next()) {
    chunk.clear();
    client::append_chunk(*element, chunk);
    if (!write_all(fd, chunk)) {
      stream.cancel();  // a closed local output: the program sees its pipe close
      co_return;
    }
  }
}

// Shared by feed_stdin, pass_signals and exec, which uses it to pick an exit status when the
// program died by a signal.
struct ExecState {
  int forwarded_signal = 0;
  bool interrupt_typed = false;
};

// Local standard input to the program's; after its end the stream is closed
// and this waits until the race with the program's end is over.
Awaitable<void> feed_stdin(client::RemoteProcess& process, ExecState& state) {
  auto executor = co_await asio::this_coro::executor;
  // The descriptor is duplicated because stream_descriptor closes what it owns; closing the copy
  // leaves the tool's own standard input open. If dup fails, input is skipped and the program's
  // stdin is closed at once.
  const int fd = ::dup(STDIN_FILENO);
  if (fd >= 0) {
    asio::posix::stream_descriptor input(executor, fd);
    std::string buffer(kInputChunk, '\0');
    for (;;) {
      auto [error, got] = co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // End of file (0 bytes) or a read error ends the input.
      if (error || got == 0) break;
      const std::string_view bytes(buffer.data(), got);
      // Assigned on every read, so it tells whether the most recent chunk held a Ctrl-C byte.
      state.interrupt_typed = bytes.find(kInterrupt) != std::string_view::npos;
      if (!co_await process.stdin_stream.send_bytes(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))) {
        break;
      }
    }
  }
  // The program's standard input is closed whether local input ended, failed, or was never read.
  co_await process.stdin_stream.finish();
  // Never completing here keeps the end of local input from ending the command; only the program's
  // end or cancellation does.
  co_await forever();
}

// Signals the tool receives go to the program; window changes become Resize.
Awaitable<void> pass_signals(asio::signal_set& signals, client::ExecApi& api, client::RemoteProcess& process,
                             ExecState& state) {
  for (;;) {
    const int signal = co_await signals.async_wait(asio::use_awaitable);
    // A window change is turned into a resize of the remote terminal, not passed on as a signal.
    if (signal == SIGWINCH) {
      co_await process.resize(window_size());
      continue;
    }
    // Recorded before the kill is sent, so exec can report 128+signal if the program dies of it.
    state.forwarded_signal = signal;
    co_await api.kill(process.pid, signal);
  }
}

}  // namespace

int signal_number(const std::string& name) {
  // Digits only are taken as a number, e.g. "9" → 9; a digit string too long for int makes
  // std::stoi throw.
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::stoi(name);
  }
  // The "SIG" prefix is stripped, then the name is uppercased and looked up, e.g. "SIGKILL" →
  // "KILL" and "term" → "TERM".
  std::string bare = name.starts_with("SIG") ? name.substr(3) : name;
  std::transform(bare.begin(), bare.end(), bare.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  static const std::pair<const char*, int> names[] = {
      {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"KILL", SIGKILL}, {"TERM", SIGTERM},
      {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"STOP", SIGSTOP}, {"CONT", SIGCONT}, {"ALRM", SIGALRM},
      {"PIPE", SIGPIPE}, {"CHLD", SIGCHLD}, {"TSTP", SIGTSTP}, {"WINCH", SIGWINCH}};
  for (const auto& [text, number] : names) {
    if (bare == text) return number;
  }
  throw ToolError(fmt::format("unknown signal: {}", name));
}

Awaitable<int> exec(Context& context, ExecRequest request) {
  client::ExecOptions options;
  // COMMAND is a required option, so the vector has at least the program name.
  options.program = request.command.front();
  options.arguments.assign(request.command.begin() + 1, request.command.end());
  options.working_directory = request.working_directory;
  for (const auto& entry : request.environment) {
    const auto equals = entry.find('=');
    // "A=1" sets A to "1" and "A=" sets A to the empty string. "A" and "=1" are rejected. A name
    // given twice keeps its last value.
    if (equals == std::string::npos || equals == 0) throw ToolError(fmt::format("--env wants NAME=VALUE, not {}", entry));
    options.environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  // A pty with piped input still gets a remote terminal, but the local one is neither switched to
  // raw mode nor echoed remotely.
  const bool interactive = request.pty && ::isatty(STDIN_FILENO);
  if (request.pty) {
    options.pty = window_size();
    options.echo = interactive;  // the remote terminal echoes what the local one no longer does
  }
  // Taken from here on, so that a signal that comes while the program
  // starts is passed on too, once it runs.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
  signals.add(SIGQUIT);
  // SIGWINCH is taken only with a pty, since only then is there a remote window to resize.
  if (request.pty) signals.add(SIGWINCH);
  client::ExecApi api(context.connection());
  auto process = co_await api.exec(options);
  std::optional<RawMode> raw;
  // Raw mode starts only after the program has started, so a failed start leaves the terminal as
  // it was.
  if (interactive) raw.emplace(STDIN_FILENO);

  ExecState state;
  std::optional<std::int32_t> exit_code;
  auto program = [&]() -> Awaitable<void> {
    // Both output streams are drained before the exit status is asked for, so no output is lost
    // after the status arrives.
    co_await (copy_to_fd(process.stdout_stream, STDOUT_FILENO) && copy_to_fd(process.stderr_stream, STDERR_FILENO));
    exit_code = co_await process.wait_exit();
  };
  // Input and signal passing never finish on their own, so in practice the program's end, or an
  // exception, ends the race.
  co_await first_of(program(), first_of(feed_stdin(process, state), pass_signals(signals, api, process, state)));
  // The terminal mode is restored before any message is written to standard error.
  raw.reset();

  if (exit_code) co_return *exit_code;
  // The protocol says only that a signal ended the program, not which: the
  // one the tool passed on, or the interrupt typed at the terminal.
  if (state.forwarded_signal) co_return 128 + state.forwarded_signal;
  if (state.interrupt_typed) co_return 128 + SIGINT;
  write_all(STDERR_FILENO, "trovand: the remote program was ended by a signal\n");
  co_return 255;
}

Awaitable<int> processes(Context& context) {
  auto entries = co_await client::ExecApi(context.connection()).process_list();
  // Sorted by pid, so the output order does not depend on the daemon's listing order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  if (context.json) {
    for (const auto& p : entries) {
      json::Array cmd(p.cmd.begin(), p.cmd.end());
      print_json(json::Object{{"pid", p.pid},
                              {"parent", p.parent ? json::Value(*p.parent) : json::Value()},
                              {"status", p.status},
                              {"name", p.name},
                              {"exe", p.exe},
                              {"cwd", p.cwd},
                              {"cmd", std::move(cmd)}});
    }
    co_return 0;
  }
  std::vector<std::vector<std::string>> rows{{"PID", "PPID", "STATUS", "NAME", "COMMAND"}};
  for (const auto& p : entries) {
    std::string command;
    // Arguments are joined with single spaces, without quoting.
    for (const auto& arg : p.cmd) command += (command.empty() ? "" : " ") + arg;
    rows.push_back({std::to_string(p.pid), p.parent ? std::to_string(*p.parent) : "-", p.status, p.name, command});
  }
  // The PID and PPID columns are right-aligned; the rest are left-aligned.
  print_table(rows, {true, true, false, false, false});
  co_return 0;
}

Awaitable<int> kill(Context& context, std::int32_t pid, std::string signal) {
  const int number = signal_number(signal);
  const bool sent = co_await client::ExecApi(context.connection()).kill(pid, number);
  // In JSON mode the result is printed even when nothing was sent; the exception that follows
  // makes main exit with 1.
  if (context.json) print_json(json::Object{{"pid", pid}, {"signal", number}, {"sent", sent}});
  if (!sent) throw ToolError(fmt::format("no process {} to signal", pid));
  co_return 0;
}

Awaitable<int> watch(Context& context, std::string path, bool recursive) {
  // The path is resolved through the context before the watch is set up.
  path = co_await context.remote_path(path);
  auto events = co_await client::watch(context.connection(), path, recursive);
  while (auto event = co_await events.next()) {
    if (context.json) {
      json::Object object{{"type", event->type}, {"path", event->path}};
      if (event->is_directory) object.push_back("isDirectory", true);
      print_json(object);
    } else {
      // Types are padded to 8 characters so the paths line up, and a directory gets a trailing
      // slash.
      print_line(fmt::format("{:<8} {}{}", event->type, event->path, event->is_directory ? "/" : ""));
    }
  }
  co_return 0;
}

}  // namespace trovand::cli
