#pragma once
// Runs the daemon binary as a child process for end-to-end tests: pipes on
// its three standard streams, every output line collected with the time it
// arrived, signals, exit status, and the network helpers needed to find a
// port and wait for the daemon to listen on it. Every wait has a time limit,
// so a broken daemon fails a test instead of hanging it; a daemon still
// running when its DaemonProcess goes away is killed (with its process group)
// and reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.hpp"

namespace trovand::testing {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// Generous limits: a sanitizer build of the daemon starts and stops several
// times more slowly, and the machine is shared.
inline constexpr Duration kStartLimit{30'000};
inline constexpr Duration kWaitLimit{15'000};

enum class OutputStream { out, err };

struct OutputLine {
  OutputStream stream = OutputStream::out;
  std::string text;          // without the line feed
  Clock::time_point arrived;  // when the harness read it
  std::size_t index = 0;      // position among all lines of both streams
};

// How a process ended: with an exit code, or killed by a signal.
struct ExitStatus {
  int code = 0;    // meaningful when signal == 0
  int signal = 0;  // the terminating signal, 0 when the process exited

  static ExitStatus exited(int code) { return ExitStatus{code, 0}; }
  static ExitStatus killed_by(int signal) { return ExitStatus{0, signal}; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

enum class StdinMode {
  pipe,         // a pipe held open by the harness until close_stdin()
  closed_pipe,  // a pipe whose writing end is closed before the daemon starts
  dev_null,     // /dev/null
};

// The daemon binary of this build tree, or the one named in the environment
// variable TROVAND_TEST_DAEMON.
std::filesystem::path daemon_binary();
// The daemon with the test-only service (tests/testing_server/test_service.hpp), or
// the one named in TROVAND_TEST_TESTING_DAEMON.
std::filesystem::path testing_daemon_binary();

struct DaemonOptions {
  std::vector<std::string> args;
  // Set on top of the test process's environment, from which TROVAND_LOG is
  // removed so that a developer's setting does not change what tests see.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path working_directory;  // empty: the test's own
  StdinMode stdin_mode = StdinMode::pipe;
  std::filesystem::path binary = daemon_binary();
};

class DaemonProcess {
 public:
  // Starts the process; throws std::system_error when it cannot be spawned.
  static DaemonProcess spawn(DaemonOptions options);

  DaemonProcess(DaemonProcess&&) noexcept;
  DaemonProcess& operator=(DaemonProcess&&) noexcept;
  ~DaemonProcess();

  pid_t pid() const;

  // The first line at or after position `from` (of both streams, in arrival
  // order) that contains `pattern` somewhere; waits for it up to `timeout`.
  std::optional<OutputLine> wait_for_line(const std::regex& pattern, Duration timeout = kWaitLimit,
                                          std::size_t from = 0) const;
  std::optional<OutputLine> wait_for_line(std::string_view substring, Duration timeout = kWaitLimit,
                                          std::size_t from = 0) const;
  // Snapshots of what has been read so far.
  std::vector<OutputLine> lines() const;
  std::vector<std::string> lines(OutputStream stream) const;
  std::string text(OutputStream stream) const;  // lines joined with '\n'
  // Everything collected, with arrival times, for failure messages.
  std::string transcript() const;
  // Waits until both output streams have reached end of file.
  bool wait_output_closed(Duration timeout) const;

  // Writes to the daemon's standard input; false if not everything could be
  // written within `timeout` (the daemon does not read, or has closed it).
  bool write_stdin(std::string_view data, Duration timeout = kWaitLimit);
  void close_stdin();

  // Sends `signal` to the daemon and waits until the daemon has taken it off
  // its pending set (handler run, dequeued, or process ended): two signals
  // sent this way are never merged into one by the kernel.
  bool signal(int signal, Duration timeout = kWaitLimit);

  // Waits for the process to end and reaps it, then gives the output a short
  // while to reach end of file. nullopt when it is still running.
  std::optional<ExitStatus> wait_exit(Duration timeout = kWaitLimit);
  bool has_exited();

  // Makes every further write of the daemon to its standard output block:
  // the harness stops reading and fills the pipe (with NUL bytes, which the
  // reader drops). resume_stdout() drains it again.
  void stall_stdout();
  void resume_stdout();

 private:
  struct Impl;
  explicit DaemonProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The usual start: `--port <port> --instance <instance>` followed by
// `extra_args`, then waits until the port accepts connections on the loopback
// address. Throws std::runtime_error with the daemon's output when the daemon
// ends or does not listen within the limit.
inline constexpr std::string_view kTestInstance = "e2e-instance";
DaemonProcess start_daemon(std::uint16_t port, std::vector<std::string> extra_args = {},
                           std::vector<std::pair<std::string, std::string>> env = {},
                           std::filesystem::path working_directory = {},
                           std::filesystem::path binary = daemon_binary());

// The number of descriptors `pid` has open (entries of /proc/PID/fd).
std::size_t open_descriptor_count(pid_t pid);

// ---- network helpers ----

// A port that was free on 127.0.0.1 a moment ago (bound to port 0, read, closed).
std::uint16_t free_port();

enum class ConnectOutcome { connected, refused, timed_out, failed };
std::ostream& operator<<(std::ostream& out, ConnectOutcome outcome);

// One TCP connection attempt to an IPv4 or IPv6 address; the connection is
// closed again at once.
ConnectOutcome try_connect(const std::string& address, std::uint16_t port, Duration timeout = Duration(2000));

// Repeated attempts until one connects or `timeout` passes.
bool wait_until_listening(std::uint16_t port, Duration timeout = kStartLimit,
                          const std::string& address = "127.0.0.1");

// A TCP socket connected to 127.0.0.1:port; an invalid one, errno set, when
// the connection fails.
util::UniqueFd connect_to_loopback(std::uint16_t port);

// A TCP socket listening on 127.0.0.1 at a port the kernel picked.
struct LoopbackListener {
  util::UniqueFd fd;  // invalid, errno set, when the socket could not listen
  std::uint16_t port = 0;
};
LoopbackListener listen_on_loopback(int backlog);

// An IPv4 address of an interface that is up and is not the loopback.
std::optional<std::string> non_loopback_ipv4();

// A socket bound to 127.0.0.1:port and listening, to make the port busy.
class PortBlocker {
 public:
  explicit PortBlocker(std::uint16_t port);
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  ~PortBlocker();

 private:
  int fd_ = -1;
};

}  // namespace trovand::testing
