/*
 * Starts the daemon under test as a child process with piped standard streams, gathers its output
 * as lines on a background thread, and offers port and socket helpers for tests.
 * DaemonProcess::spawn builds the child with posix_spawn and hands the parent's pipe ends to an
 * Impl. The Impl's reader thread polls stdout, stderr and an eventfd, and appends complete lines
 * under a mutex. A condition variable tied to that mutex wakes wait_for_line, wait_output_closed
 * and stall_stdout. Exit is found by waitpid, sleeping on a pidfd in between, and start_daemon
 * combines spawning with polling until the port listens or the daemon ends.
 */
#include "support/daemon_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

// Read by build_environment to copy the test process's own environment into the daemon's.
extern char** environ;

namespace trovand::testing {
namespace {

using namespace std::chrono_literals;

// The default argument is evaluated at the call, so it captures errno before anything else can
// change it; posix_spawn returns its error instead of setting errno, so spawn passes that code
// explicitly.
[[noreturn]] void throw_errno(const std::string& what, int code = errno) {
  throw std::system_error(code, std::generic_category(), what);
}

// A descriptor owned by one object, closed with it.
class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd; any negative value means empty.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The self-check keeps a self-move from closing the descriptor it is about to keep.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Safe to call repeatedly: the descriptor is closed once and then marked empty with -1.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The parent's ends of the pipes stay above 0..2, so that a dup2 onto the
// child's standard streams never has the same source and target (which would
// leave the close-on-exec flag in place).
Fd above_standard_streams(Fd fd) {
  // A descriptor at 3 or above is kept as is. A lower one is copied to the lowest free number from
  // 3 up, with close-on-exec, and the original closes when `fd` leaves scope. Example: with the
  // test's stdin closed, pipe2 may return 0, which becomes 3 or higher here.
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw_errno("fcntl(F_DUPFD_CLOEXEC)");
  return Fd(moved);
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int fds[2];
  // Both ends are close-on-exec, so the child keeps only the copies that the dup2 file actions
  // place on 0..2, because dup2 clears the flag on its copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  return Pipe{above_standard_streams(std::move(read_end)), above_standard_streams(std::move(write_end))};
}

// Writes to a daemon whose standard input is gone must fail with EPIPE
// instead of ending the test process.
void ignore_sigpipe_once() {
  // The disposition is process-wide, so it is set once, on the first spawn.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Copies every inherited entry except TROVAND_LOG and any name also given in `extra`, then appends
// `extra` as name=value, so the test's values win. An entry without '=' has its whole text taken
// as its name. Example: inherited HOME=/h and PORT=1 with extra {PORT, 2} gives HOME=/h, PORT=2.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (name == "TROVAND_LOG") continue;
    const bool overridden =
        std::any_of(extra.begin(), extra.end(), [&](const auto& pair) { return pair.first == name; });
    if (!overridden) result.emplace_back(text);
  }
  for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into the strings' own buffers, so `texts` must outlive the result and must
// not change while it is in use; the trailing nullptr ends argv and envp.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Any status that is not a signal death is decoded as an exit code.
ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::killed_by(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

// Signals of the process that are pending on the process as a whole, and
// whether it is a zombie; nullopt when its status can no longer be read.
struct PendingState {
  // One bit per signal: signal n is bit n-1, parsed from the hexadecimal ShdPnd field.
  std::uint64_t shared_pending = 0;
  bool zombie = false;
};

// Parses /proc/<pid>/status; once the process has been reaped the file is gone, and the result is
// nullopt.
std::optional<PendingState> read_pending_state(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  PendingState state;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      // Any 'Z' on the State line counts as a zombie.
      state.zombie = line.find('Z') != std::string::npos;
    } else if (line.rfind("ShdPnd:", 0) == 0) {
      // substr(7) skips "ShdPnd:", and stoull skips the whitespace before the hex digits.
      state.shared_pending = std::stoull(line.substr(7), nullptr, 16);
    }
  }
  return state;
}

// Any value other than `out` is named "err".
std::string stream_name(OutputStream stream) { return stream == OutputStream::out ? "out" : "err"; }

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  // A nonzero signal takes precedence over the exit code.
  if (status.signal != 0) return out << "killed by signal " << status.signal << " (" << ::strsignal(status.signal) << ")";
  return out << "exit status " << status.code;
}

std::ostream& operator<<(std::ostream& out, ConnectOutcome outcome) {
  switch (outcome) {
    case ConnectOutcome::connected: return out << "connected";
    case ConnectOutcome::refused: return out << "refused";
    case ConnectOutcome::timed_out: return out << "timed out";
    case ConnectOutcome::failed: return out << "failed";
  }
  // Reached only for a value outside the four enumerators.
  return out << "?";
}

std::filesystem::path daemon_binary() {
  // Another build of the daemon (a sanitizer build, say) can be tested by
  // naming it in TROVAND_TEST_DAEMON.
  if (const char* other = ::getenv("TROVAND_TEST_DAEMON"); other && *other) return other;
  // An unset or empty variable falls back to the path built in at compile time.
  return TROVAND_SERVER_BIN;
}

// Same rule as daemon_binary, for the testing build of the daemon.
std::filesystem::path testing_daemon_binary() {
  if (const char* other = ::getenv("TROVAND_TEST_TESTING_DAEMON"); other && *other) return other;
  return TROVAND_TESTING_SERVER_BIN;
}

// ---------------------------------------------------------------------------

struct DaemonProcess::Impl {
  // Stays -1 until posix_spawn succeeds; the destructor kills only a positive pid.
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  // Reset right after the spawn; transcript prints each line's arrival relative to it.
  Clock::time_point started = Clock::now();

  Fd stdin_writer;
  std::array<Fd, 2> output_readers;  // indexed by OutputStream
  Fd wake;                           // eventfd that interrupts the reader's poll
  Fd stall_writer;                   // our own writer on a stalled stdout pipe

  // Guards lines, partial, at_eof, the pause flags and stop_reader; mark_eof also closes output
  // readers while holding it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Lines from both streams in arrival order; each line's last field is its position here, which
  // is what the `from` argument of wait_for_line counts in.
  std::vector<OutputLine> lines;
  // Per stream, the text after its last newline, which is not yet a line.
  std::array<std::string, 2> partial;
  std::array<bool, 2> at_eof{false, false};
  // Set by stall_stdout; the reader then leaves stdout out of its poll and sets pause_seen at the
  // start of its next round, which is the acknowledgement stall_stdout waits for.
  bool stdout_paused = false;
  bool pause_seen = false;
  bool stop_reader = false;
  std::thread reader;

  // The reader thread reaches this object through a raw pointer, so it is joined here before any
  // member is destroyed. Killing and reaping come first so that the daemon's ends of the pipes
  // close.
  ~Impl() {
    if (pid > 0 && !status) {
      // The daemon's own group: children it started go with it.
      if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
      int raw = 0;
      // Reaps the killed daemon, retrying on EINTR, so it does not stay a zombie.
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }
    stall_writer.reset();
    if (reader.joinable()) {
      {
        std::lock_guard lock(mutex);
        stop_reader = true;
      }
      // The reader may be blocked in poll with no timeout; the eventfd wakes it so it sees
      // stop_reader.
      wake_reader();
      reader.join();
    }
  }

  // Adds one to the eventfd counter; any nonzero count wakes poll. The descriptor is non-blocking,
  // so the write never blocks, and its result is ignored.
  void wake_reader() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake.get(), &one, sizeof one);
  }

  // Called with the mutex held.
  void append(OutputStream stream, std::string_view data) {
    // Example: partial "ab" and data "c\nd" push the line "abc" and leave "d" pending.
    auto& pending = partial[static_cast<int>(stream)];
    for (char c : data) {
      if (c == '\0') continue;  // filler of a stalled pipe
      if (c == '\n') {
        // lines.size() is read before the push, so the index equals the new line's position.
        lines.push_back(OutputLine{stream, std::move(pending), Clock::now(), lines.size()});
        pending.clear();
      } else {
        pending.push_back(c);
      }
    }
  }

  // Called with the mutex held.
  void mark_eof(OutputStream stream) {
    // Flushes unterminated text as a final line, e.g. "done" with no newline, marks the stream
    // ended so it is no longer polled, and closes its read end.
    const int i = static_cast<int>(stream);
    if (!partial[i].empty()) {
      lines.push_back(OutputLine{stream, std::move(partial[i]), Clock::now(), lines.size()});
      partial[i].clear();
    }
    at_eof[i] = true;
    output_readers[i].reset();
  }

  // Each round, under the lock, it publishes pause_seen and builds a poll set: the eventfd always
  // in slot 0, then each stream not at EOF, with stdout left out while paused. stream_of maps
  // slots back to streams. poll then blocks without a timeout until data, a hangup or the eventfd
  // arrives.
  void read_output() {
    std::array<char, 65536> buffer;
    for (;;) {
      std::array<pollfd, 3> fds{};
      std::array<OutputStream, 3> stream_of{};
      nfds_t count = 0;
      {
        std::lock_guard lock(mutex);
        if (stop_reader) return;
        // stall_stdout returns only after this flag shows a round in which paused stdout is
        // excluded, so the reader can no longer drain the pipe it is about to fill.
        pause_seen = stdout_paused;
        changed.notify_all();
        fds[count++] = pollfd{wake.get(), POLLIN, 0};
        for (auto stream : {OutputStream::out, OutputStream::err}) {
          const int i = static_cast<int>(stream);
          if (at_eof[i] || (stream == OutputStream::out && stdout_paused)) continue;
          stream_of[count] = stream;
          fds[count++] = pollfd{output_readers[i].get(), POLLIN, 0};
        }
      }
      // A poll failure other than EINTR ends the thread.
      if (::poll(fds.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Drains the eventfd counter so the next poll does not wake at once.
      if (fds[0].revents) {
        std::uint64_t value;
        [[maybe_unused]] auto got = ::read(wake.get(), &value, sizeof value);
      }
      for (nfds_t k = 1; k < count; ++k) {
        if (!fds[k].revents) continue;
        // One read of up to 64 KiB per ready descriptor per round.
        const ssize_t n = ::read(fds[k].fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        std::lock_guard lock(mutex);
        // A hangup with no data left reads 0, and a read error also counts as the end of that
        // stream.
        if (n <= 0) {
          mark_eof(stream_of[k]);
        } else {
          append(stream_of[k], std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        changed.notify_all();
      }
    }
  }

  // Once a status is cached, waitpid is not called again. With WNOHANG, waitpid returns 0 while
  // the daemon runs, and the result is false.
  bool try_reap(int flags) {
    if (status) return true;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, flags);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
      status = decode_wait_status(raw);
      return true;
    }
    return false;
  }
};

DaemonProcess::DaemonProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from DaemonProcess has a null impl_.
DaemonProcess::DaemonProcess(DaemonProcess&&) noexcept = default;
DaemonProcess& DaemonProcess::operator=(DaemonProcess&&) noexcept = default;
DaemonProcess::~DaemonProcess() = default;

// The order is: eventfd, three pipes, file actions, attributes, the spawn, then the parent's ends
// go to the Impl and the reader starts. A throw before the spawn succeeds destroys the Impl with
// pid -1, which only closes descriptors.
DaemonProcess DaemonProcess::spawn(DaemonOptions options) {
  ignore_sigpipe_once();
  auto impl = std::make_unique<Impl>();
  impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) throw_errno("eventfd");

  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe error = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In dev_null mode the input pipe is still made, but both ends close when `input` leaves scope.
  if (options.stdin_mode == StdinMode::dev_null) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, input.read_end.get(), STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, output.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error.write_end.get(), STDERR_FILENO);
  // Whatever else the test process has open (sockets of other tests, ...)
  // stays out of the daemon.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const std::string directory = options.working_directory.string();
  // An empty path leaves the daemon in the test's working directory.
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());

  // A daemon of its own process group, with default dispositions and nothing
  // blocked, whatever the test runner (a shell's background job ignores
  // SIGINT, for instance) left behind.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 puts the child in a new group whose id is its own pid, which the destructor's
  // kill(-pid) relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  // Sets every signal's disposition back to default in the child.
  posix_spawnattr_setsigdefault(&attributes, &all);

  const std::string binary = options.binary.string();
  std::vector<std::string> argv_texts{binary};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  // argv[0] is the binary's path, followed by the options' arguments.
  auto argv = pointers_to(argv_texts);
  auto env_texts = build_environment(options.env);
  auto envp = pointers_to(env_texts);

  // posix_spawn takes the path as given, without a search of PATH.
  const int failure =
      ::posix_spawn(&impl->pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failure != 0) {
    // Keeps the destructor from killing a pid that was never started.
    impl->pid = -1;
    throw_errno("posix_spawn " + binary, failure);
  }
  impl->started = Clock::now();

  // In dev_null mode stdin_writer stays empty, so write_stdin returns false.
  if (options.stdin_mode == StdinMode::pipe) impl->stdin_writer = std::move(input.write_end);
  impl->output_readers[0] = std::move(output.read_end);
  impl->output_readers[1] = std::move(error.read_end);
  // The Impl lives on the heap, so moving the DaemonProcess leaves this pointer valid.
  impl->reader = std::thread([raw = impl.get()] { raw->read_output(); });
  return DaemonProcess(std::move(impl));
}

pid_t DaemonProcess::pid() const { return impl_->pid; }

std::optional<OutputLine> DaemonProcess::wait_for_line(const std::regex& pattern, Duration timeout,
                                                       std::size_t from) const {
  std::unique_lock lock(impl_->mutex);
  const auto deadline = Clock::now() + timeout;
  std::size_t next = from;
  for (;;) {
    for (; next < impl_->lines.size(); ++next) {
      if (std::regex_search(impl_->lines[next].text, pattern)) return impl_->lines[next];
    }
    if (impl_->at_eof[0] && impl_->at_eof[1]) return std::nullopt;
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout && next == impl_->lines.size()) {
      return std::nullopt;
    }
  }
}

// Same loop as the regex form; an empty substring matches the first line at or after `from`.
std::optional<OutputLine> DaemonProcess::wait_for_line(std::string_view substring, Duration timeout,
                                                       std::size_t from) const {
  std::unique_lock lock(impl_->mutex);
  const auto deadline = Clock::now() + timeout;
  std::size_t next = from;
  for (;;) {
    for (; next < impl_->lines.size(); ++next) {
      if (impl_->lines[next].text.find(substring) != std::string::npos) return impl_->lines[next];
    }
    if (impl_->at_eof[0] && impl_->at_eof[1]) return std::nullopt;
    if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout && next == impl_->lines.size()) {
      return std::nullopt;
    }
  }
}

// Returns a copy taken under the lock, so later lines do not change it.
std::vector<OutputLine> DaemonProcess::lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

std::vector<std::string> DaemonProcess::lines(OutputStream stream) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> result;
  for (const auto& line : impl_->lines) {
    if (line.stream == stream) result.push_back(line.text);
  }
  return result;
}

// Joins the stream's lines with '\n', adding none at the end; pending unterminated text is left
// out.
std::string DaemonProcess::text(OutputStream stream) const {
  std::string result;
  for (const auto& line : lines(stream)) {
    if (!result.empty()) result += '\n';
    result += line;
  }
  return result;
}

// Unlike lines(), it also shows each stream's unterminated text and, once reaped, the exit status.
std::string DaemonProcess::transcript() const {
  std::lock_guard lock(impl_->mutex);
  std::string result = fmt::format("--- output of daemon pid {} ({} lines) ---\n", impl_->pid, impl_->lines.size());
  for (const auto& line : impl_->lines) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(line.arrived - impl_->started).count();
    result += fmt::format("{:>7}ms {}| {}\n", ms, stream_name(line.stream), line.text);
  }
  for (auto stream : {OutputStream::out, OutputStream::err}) {
    const auto& rest = impl_->partial[static_cast<int>(stream)];
    if (!rest.empty()) result += fmt::format("  (unterminated) {}| {}\n", stream_name(stream), rest);
  }
  if (impl_->status) {
    std::ostringstream status;
    status << *impl_->status;
    result += "--- " + status.str() + " ---\n";
  }
  return result;
}

// True as soon as both streams have reached EOF; false if the timeout passes first.
bool DaemonProcess::wait_output_closed(Duration timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->at_eof[0] && impl_->at_eof[1]; });
}

// Returns false when there is no pipe (dev_null mode or after close_stdin), when the deadline
// passes, or when the daemon's end is gone: POLLERR or POLLHUP, or EPIPE, since SIGPIPE is
// ignored. Partial writes advance by the bytes written.
bool DaemonProcess::write_stdin(std::string_view data, Duration timeout) {
  if (!impl_->stdin_writer) return false;
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    // Whole milliseconds are left after truncation, so less than 1 ms remaining counts as past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{impl_->stdin_writer.get(), POLLOUT, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (fd.revents & (POLLERR | POLLHUP)) return false;
    // Writable means room for at least one page: a write of PIPE_BUF bytes
    // does not block.
    const std::size_t chunk = std::min<std::size_t>(data.size(), PIPE_BUF);
    const ssize_t n = ::write(impl_->stdin_writer.get(), data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The daemon's stdin sees EOF once this, the parent's only writer, is closed.
void DaemonProcess::close_stdin() { impl_->stdin_writer.reset(); }

// Sends the signal to the daemon alone, not its group. It then polls /proc every millisecond until
// the signal is no longer pending on the process, the process is a zombie, or its status cannot be
// read. Each of these returns true, and the deadline returns false. Example: SIGTERM (15) checks
// bit 1<<14, 0x4000. Returns false if already reaped or if kill fails.
bool DaemonProcess::signal(int signal, Duration timeout) {
  if (impl_->status) return false;
  if (::kill(impl_->pid, signal) != 0) return false;
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto state = read_pending_state(impl_->pid);
    if (!state || state->zombie || !(state->shared_pending & bit)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// Opens a pidfd only if the first non-blocking reap finds the daemon running. If pidfd_open fails,
// the Fd is empty and the loop sleeps 2 ms per try. A timeout returns nullopt without reaping.
std::optional<ExitStatus> DaemonProcess::wait_exit(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!impl_->try_reap(WNOHANG)) {
    // A descriptor that becomes readable when the process ends.
    Fd process(static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0)));
    while (!impl_->try_reap(WNOHANG)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      if (process) {
        pollfd fd{process.get(), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left));
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  }
  // The last lines may still be in the pipes; a stalled stdout never closes.
  if (!impl_->stall_writer) wait_output_closed(2000ms);
  return impl_->status;
}

// Reaps as a side effect; after it returns true, the status is cached for wait_exit.
bool DaemonProcess::has_exited() { return impl_->try_reap(WNOHANG); }

// Pauses the reader and waits for its acknowledgement. If stdout has already ended, there is
// nothing to stall and it returns. Otherwise it fills the pipe to the last byte, so the daemon's
// next write to stdout blocks. The filler is zero bytes, which append drops once reading resumes.
void DaemonProcess::stall_stdout() {
  std::string path;
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stdout_paused = true;
    impl_->pause_seen = false;
    impl_->wake_reader();
    impl_->changed.wait(lock, [&] { return impl_->pause_seen || impl_->at_eof[0]; });
    if (impl_->at_eof[0]) return;
    // A writer of our own on the same pipe, opened anew so that its
    // non-blocking mode does not touch the daemon's descriptor.
    path = "/proc/self/fd/" + std::to_string(impl_->output_readers[0].get());
  }
  // Opening /proc/self/fd/N of a pipe's read end for writing gives a new open file description of
  // the same pipe.
  impl_->stall_writer = Fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!impl_->stall_writer) throw_errno("open " + path);
  const std::array<char, PIPE_BUF> zeros{};
  // First whole PIPE_BUF blocks until the pipe refuses one, then single bytes until it refuses
  // even one; both stages must end in EAGAIN.
  for (std::size_t size : {zeros.size(), std::size_t{1}}) {
    while (::write(impl_->stall_writer.get(), zeros.data(), size) > 0) {
    }
    if (errno != EAGAIN) throw_errno("filling the daemon's stdout");
  }
}

void DaemonProcess::resume_stdout() {
  // Our writer is closed before the reader resumes, so stdout can reach EOF once the daemon ends.
  impl_->stall_writer.reset();
  std::lock_guard lock(impl_->mutex);
  impl_->stdout_paused = false;
  impl_->wake_reader();
}

// ---------------------------------------------------------------------------

DaemonProcess start_daemon(std::uint16_t port, std::vector<std::string> extra_args,
                           std::vector<std::pair<std::string, std::string>> env,
                           std::filesystem::path working_directory, std::filesystem::path binary) {
  DaemonOptions options;
  options.binary = std::move(binary);
  // The daemon always gets --port and --instance first, followed by the caller's extra arguments.
  options.args = {"--port", std::to_string(port), "--instance", std::string(kTestInstance)};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  options.env = std::move(env);
  options.working_directory = std::move(working_directory);
  auto daemon = DaemonProcess::spawn(std::move(options));
  const auto deadline = Clock::now() + kStartLimit;
  // Each round checks for a listener for up to 10 ms, then whether the daemon has ended; both
  // failures throw with the transcript attached.
  while (Clock::now() < deadline) {
    if (wait_until_listening(port, 10ms)) return daemon;
    if (daemon.has_exited()) {
      // has_exited has already reaped; this call waits for the pipes to close so the transcript
      // holds the last lines.
      daemon.wait_exit(2000ms);
      throw std::runtime_error(fmt::format("daemon ended before listening on port {}\n{}", port, daemon.transcript()));
    }
  }
  throw std::runtime_error(fmt::format("daemon did not listen on port {} in time\n{}", port, daemon.transcript()));
}

// ---------------------------------------------------------------------------

namespace {

// Accepts IPv4 text first, then IPv6, and sets `length` to the matching structure size; anything
// else, a host name for instance, throws invalid_argument.
sockaddr_storage make_address(const std::string& address, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    throw std::invalid_argument("not an IP address: " + address);
  }
  return storage;
}

// Whether the system's table of TCP sockets has a listener on `port` that
// accepts connections for the IPv4 `address` (bound to it or to 0.0.0.0).
// Unlike a connection attempt this leaves no trace in the daemon's log.
std::optional<bool> listed_as_listening(const std::string& address, std::uint16_t port) {
  in_addr wanted{};
  // Only IPv4 text is looked up; other addresses give nullopt, and the caller then falls back to
  // connecting.
  if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1) return std::nullopt;
  std::ifstream table("/proc/net/tcp");
  if (!table) return std::nullopt;
  const auto exact = fmt::format("{:08X}:{:04X}", wanted.s_addr, port);
  const auto any = fmt::format("{:08X}:{:04X}", 0u, port);
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is the kernel's LISTEN state.
    if (state == "0A" && (local == exact || local == any)) return true;
  }
  return false;
}

}  // namespace

namespace {

// Whether a listener could take `port` on every interface right now.
bool bindable(std::uint16_t port) {
  // A socket failure throws, while a failed bind just returns false; the socket closes on return,
  // releasing the port again.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw_errno("socket");
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the daemon's acceptor
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// Tests run in parallel processes (ctest -j), each starting daemons on ports
// of its own. A port the kernel hands out for binding port 0 is free only at
// that moment: another process can be handed the same one before the daemon
// binds it, and then one test talks to the other's daemon. So ports come from
// below the kernel's ephemeral range (32768 up), which outgoing connections
// never take, and each is reserved for the life of the test process by a lock
// on a file named after it.
std::uint16_t free_port() {
  // The static vector keeps each lock's descriptor open, so a port stays reserved until the test
  // process exits.
  static std::mutex mutex;
  static std::vector<Fd> reservations;
  std::lock_guard lock(mutex);
  const auto directory = std::filesystem::temp_directory_path() / "trovand-test-ports";
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  // Random ports between 20000 and 32000, with up to 2000 attempts before giving up.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const auto name = (directory / std::to_string(port)).string();
    // The lock on the file, not the file's existence, marks a reservation.
    Fd reservation(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!reservation) throw_errno("open " + name);
    if (::flock(reservation.get(), LOCK_EX | LOCK_NB) != 0) continue;  // another test process holds it
    // On `continue` the reservation closes, releasing its lock for a port that is locked but in
    // use.
    if (!bindable(port)) continue;
    reservations.push_back(std::move(reservation));
    return port;
  }
  throw std::runtime_error("no free port for a test daemon");
}

// A non-blocking connect: an immediate result is mapped at once, and EINPROGRESS waits for
// writability, the timeout's count passed to poll as milliseconds. SO_ERROR then holds the
// outcome. A poll error or a failed getsockopt counts as failed.
ConnectOutcome try_connect(const std::string& address, std::uint16_t port, Duration timeout) {
  socklen_t length = 0;
  const auto target = make_address(address, port, length);
  Fd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return ConnectOutcome::failed;
  int code = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    code = errno;
    if (code == EINPROGRESS) {
      pollfd pfd{fd.get(), POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
      if (ready == 0) return ConnectOutcome::timed_out;
      socklen_t size = sizeof code;
      if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) return ConnectOutcome::failed;
    }
  }
  if (code == 0) return ConnectOutcome::connected;
  if (code == ECONNREFUSED) return ConnectOutcome::refused;
  if (code == ETIMEDOUT) return ConnectOutcome::timed_out;
  return ConnectOutcome::failed;
}

// The TCP table is preferred; a connection is tried only when the table cannot answer, and a table
// that answers false never leads to one. It checks every 5 ms and checks at least once even with a
// zero timeout.
bool wait_until_listening(std::uint16_t port, Duration timeout, const std::string& address) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto listed = listed_as_listening(address, port);
    if (listed.value_or(false)) return true;
    if (!listed && try_connect(address, port, 200ms) == ConnectOutcome::connected) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  // Stops at the first up, non-loopback IPv4 interface.
  for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // Also skips any 127.x address on an interface not flagged as loopback.
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // A port of 0 lets the kernel choose one at bind.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Closes `fd` and keeps the errno of the call that failed.
util::UniqueFd failed(util::UniqueFd fd) {
  // The close could overwrite errno, so the failed call's value is restored for the caller.
  const int code = errno;
  fd.reset();
  errno = code;
  return {};
}

}  // namespace

// Connects in blocking mode; on failure it returns an empty descriptor with errno from socket or
// connect.
util::UniqueFd connect_to_loopback(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  const auto address = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed(std::move(fd));
  }
  return fd;
}

LoopbackListener listen_on_loopback(int backlog) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  auto address = loopback_address(0);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {failed(std::move(fd)), 0};
  }
  return {std::move(fd), ntohs(address.sin_port)};
}

PortBlocker::PortBlocker(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("socket");
  const auto address = loopback_address(port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
    const int code = errno;
    ::close(fd_);
    throw_errno("making port " + std::to_string(port) + " busy", code);
  }
}

// Closing the socket frees the port.
PortBlocker::~PortBlocker() { ::close(fd_); }

// Counts the entries of /proc/<pid>/fd; directory_iterator throws filesystem_error if the
// directory cannot be opened, for instance once the process is gone.
std::size_t open_descriptor_count(pid_t pid) {
  const auto directory = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()));
}

}  // namespace trovand::testing
