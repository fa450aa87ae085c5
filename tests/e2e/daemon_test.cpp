// End-to-end tests of the daemon process: command line, start-up, the
// listening address, handshakes, and the ways it stops.

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/daemon_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_helpers.hpp"
#include "support/ws_client.hpp"

namespace trovand::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;
using wire::read_file;

std::string regex_escape(std::string_view text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string result;
  for (char c : text) {
    if (special.find(c) != std::string::npos) result += '\\';
    result += c;
  }
  return result;
}

// "[{date} {LEVEL} {target}] {message}", the date in ISO 8601 with fractional
// seconds and the UTC offset.
std::regex log_line(std::string_view level, std::string_view target, std::string_view message_regex) {
  return std::regex(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d+[+-]\d{2}:\d{2} )" + std::string(level) + " " +
                    regex_escape(target) + R"(\] )" + std::string(message_regex) + "$");
}

std::regex exact_log_line(std::string_view level, std::string_view target, std::string_view message) {
  return log_line(level, target, regex_escape(message));
}

struct Expected {
  std::string description;
  std::regex pattern;
};

Expected expect(std::string_view level, std::string_view target, std::string_view message) {
  return Expected{fmt::format("{} {}] {}", level, target, message), exact_log_line(level, target, message)};
}

// Every expectation matches a line of standard output, each one after the
// line matched by the expectation before it.
::testing::AssertionResult stdout_has_in_order(const DaemonProcess& daemon, const std::vector<Expected>& expected) {
  const auto lines = daemon.lines(OutputStream::out);
  std::size_t next = 0;
  for (const auto& item : expected) {
    while (next < lines.size() && !std::regex_search(lines[next], item.pattern)) ++next;
    if (next == lines.size()) {
      return ::testing::AssertionFailure() << "no line \"" << item.description << "\" in the expected order\n"
                                           << daemon.transcript();
    }
    ++next;
  }
  return ::testing::AssertionSuccess();
}

bool stdout_has(const DaemonProcess& daemon, std::string_view substring) {
  return daemon.text(OutputStream::out).find(substring) != std::string::npos;
}

std::vector<Expected> orderly_shutdown_lines() {
  return {
      expect("DEBUG", "server", "Terminating daemon services"),
      expect("DEBUG", "server", "Shutting down server"),
      expect("DEBUG", "server", "Server is shut down"),
      expect("INFO", "server", "trovand-server is shut down"),
  };
}

// Ends a test's daemon the way its parent would, by closing its standard
// input: an orderly stop with status 0 and nothing on stderr (where a
// sanitizer build of the daemon reports).
void expect_orderly_stop(DaemonProcess& daemon) {
  daemon.close_stdin();
  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  EXPECT_EQ(daemon.text(OutputStream::err), "") << daemon.transcript();
}

std::vector<Expected> concat(std::vector<Expected> first, const std::vector<Expected>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// ---------------------------------------------------------------------------
// Command line

struct RejectedCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // regular expression for the first line on stderr, which states the error
};
void PrintTo(const RejectedCase& item, std::ostream* out) { *out << item.name; }

class RejectedCommandLine : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedCommandLine, ExitsWithStatusOneAndExplainsOnStderr) {
  DaemonOptions options;
  options.args = GetParam().args;
  options.env = {{"TROVAND_LOG", "trace"}};
  // Should the command line be accepted after all, the daemon stops at once.
  options.stdin_mode = StdinMode::dev_null;
  auto daemon = DaemonProcess::spawn(options);

  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(1)) << daemon.transcript();
  const auto errors = daemon.lines(OutputStream::err);
  ASSERT_FALSE(errors.empty()) << daemon.transcript();
  EXPECT_TRUE(std::regex_search(errors.front(), std::regex(GetParam().error)))
      << "the error should match: " << GetParam().error << "\n"
      << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "trovand-server started")) << daemon.transcript();
}

const std::string kUid37(37, 'u');

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedCommandLine,
    ::testing::Values(
        RejectedCase{"PortTooLarge", {"--port", "65536", "--instance", "abc"}, "--port: number too large"},
        RejectedCase{"PortNegative", {"--port", "-1", "--instance", "abc"}, "--port: invalid digit"},
        RejectedCase{"PortNotANumber", {"--port", "abc", "--instance", "abc"}, "--port: invalid digit"},
        RejectedCase{"PortEmpty", {"--port", "", "--instance", "abc"}, "--port: .*empty string"},
        RejectedCase{"PortMissing", {"--instance", "abc"}, "--port is required"},
        RejectedCase{"PortTwice", {"--port", "0", "--port", "0", "--instance", "abc"}, "--port: At Most 1"},
        RejectedCase{"InstanceMissing", {"--port", "0"}, "--instance is required"},
        RejectedCase{"InstanceTwice", {"--port", "0", "--instance", "a", "--instance", "b"}, "--instance: At Most 1"},
        RejectedCase{"ExposedTwice", {"--port", "0", "--instance", "a", "--exposed", "--exposed"}, "--exposed"},
        RejectedCase{"UidOf37Characters",
                     {"--port", "0", "--instance", kUid37},
                     regex_escape("--instance: Invalid UID format \"" + kUid37 +
                                  "\": UID should be at most 36 characters long")},
        RejectedCase{"UidNotAscii",
                     {"--port", "0", "--instance", "caf\xc3\xa9"},
                     regex_escape("--instance: Invalid UID format \"caf\xc3\xa9\": UID should be ASCII string")},
        RejectedCase{"UidTooLongAndNotAscii",
                     {"--port", "0", "--instance", kUid37 + "\xc3\xa9"},
                     "Invalid UID format .*: UID should be ASCII string"},
        RejectedCase{"InternalNameAsOption", {"--port", "0", "--instance", "abc", "--instance-uid", "x"}, "--instance-uid"},
        RejectedCase{"PositionalArgument", {"--port", "0", "--instance", "abc", "surplus"}, "not expected: surplus"},
        RejectedCase{"ShortOption", {"--port", "0", "--instance", "abc", "-p", "1"}, "not expected: .*-p\\b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, RejectionShowsTheUsageOnStderr) {
  DaemonOptions options;
  options.args = {"--port", "abc", "--instance", "abc"};
  options.stdin_mode = StdinMode::dev_null;
  auto daemon = DaemonProcess::spawn(options);

  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(1)) << daemon.transcript();
  const auto errors = daemon.text(OutputStream::err);
  EXPECT_TRUE(std::regex_search(errors, std::regex("usage", std::regex::icase)) &&
              errors.find("--instance") != std::string::npos)
      << "stderr should show the usage besides the error\n"
      << daemon.transcript();
}

struct InformationCase {
  const char* name;
  const char* option;
  std::vector<std::string> stdout_mentions;
};
void PrintTo(const InformationCase& item, std::ostream* out) { *out << item.name; }

class InformationOption : public ::testing::TestWithParam<InformationCase> {};

TEST_P(InformationOption, PrintsAndExitsWithStatusZero) {
  DaemonOptions options;
  options.args = {GetParam().option};
  auto daemon = DaemonProcess::spawn(options);

  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  const auto output = daemon.text(OutputStream::out);
  for (const auto& text : GetParam().stdout_mentions) {
    EXPECT_NE(output.find(text), std::string::npos) << "stdout should show \"" << text << "\"\n" << daemon.transcript();
  }
}

const std::vector<std::string> kHelpTexts{"--port", "--exposed", "Listen on all interfaces", "--logs-path",
                                          "--instance <instance-uid>", "How trv will introduce himself"};

INSTANTIATE_TEST_SUITE_P(Cases, InformationOption,
                         ::testing::Values(InformationCase{"Help", "--help", kHelpTexts},
                                           InformationCase{"ShortHelp", "-h", kHelpTexts},
                                           InformationCase{"Version", "--version", {"0.1.0"}},
                                           InformationCase{"ShortVersion", "-V", {"0.1.0"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The help names the instance option's placeholder after its internal name,
// and nothing else: the option itself is only `--instance`.
TEST(CommandLine, HelpShowsInstancePlaceholderNextToTheOption) {
  DaemonOptions options;
  options.args = {"--help"};
  auto daemon = DaemonProcess::spawn(options);
  ASSERT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  EXPECT_TRUE(std::regex_search(daemon.text(OutputStream::out), std::regex(R"(--instance[ =]<instance-uid>)")))
      << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "--instance-uid")) << daemon.transcript();
}

struct AcceptedCase {
  const char* name;
  std::vector<std::string> args;  // "{port}" stands for a free port
  std::string opts;               // the start line's text of the options
};
void PrintTo(const AcceptedCase& item, std::ostream* out) { *out << item.name; }

class AcceptedCommandLine : public ::testing::TestWithParam<AcceptedCase> {};

std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

TEST_P(AcceptedCommandLine, StartsAndLogsTheOptions) {
  const auto port = free_port();
  DaemonOptions options;
  for (const auto& arg : GetParam().args) options.args.push_back(with_port(arg, port));
  options.env = {{"TROVAND_LOG", "info"}};
  auto daemon = DaemonProcess::spawn(options);

  const auto start_line =
      exact_log_line("INFO", "server", "trovand-server started with " + with_port(GetParam().opts, port));
  EXPECT_TRUE(daemon.wait_for_line(start_line)) << "expected: trovand-server started with "
                                                 << with_port(GetParam().opts, port) << "\n"
                                                 << daemon.transcript();
  daemon.close_stdin();
  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  EXPECT_EQ(daemon.text(OutputStream::err), "");
}

const std::string kUid36(36, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedCommandLine,
    ::testing::Values(
        AcceptedCase{"Plain",
                     {"--port", "{port}", "--instance", "abc"},
                     "Opts { port: {port}, exposed: false, logs_path: None, instance_uid: abc }"},
        AcceptedCase{"OptionsInAnyOrderWithEqualsSigns",
                     {"--instance=abc", "--port={port}"},
                     "Opts { port: {port}, exposed: false, logs_path: None, instance_uid: abc }"},
        AcceptedCase{"Exposed",
                     {"--exposed", "--port", "{port}", "--instance", "abc"},
                     "Opts { port: {port}, exposed: true, logs_path: None, instance_uid: abc }"},
        // Nothing reports the ephemeral port, but the daemon runs.
        AcceptedCase{"PortZero",
                     {"--port", "0", "--instance", "abc"},
                     "Opts { port: 0, exposed: false, logs_path: None, instance_uid: abc }"},
        AcceptedCase{"EmptyUid",
                     {"--port", "{port}", "--instance", ""},
                     "Opts { port: {port}, exposed: false, logs_path: None, instance_uid:  }"},
        // An empty value after the equals sign is a value: the next argument
        // stays an option of its own.
        AcceptedCase{"EmptyUidAfterEqualsSign",
                     {"--port", "{port}", "--instance=", "--exposed"},
                     "Opts { port: {port}, exposed: true, logs_path: None, instance_uid:  }"},
        AcceptedCase{"UidOf36Characters",
                     {"--port", "{port}", "--instance", kUid36},
                     "Opts { port: {port}, exposed: false, logs_path: None, instance_uid: " + kUid36 + " }"},
        AcceptedCase{"UidWithUpperCaseBlanksAndPunctuation",
                     {"--port", "{port}", "--instance", "Trv 0/9-\"x\"!"},
                     "Opts { port: {port}, exposed: false, logs_path: None, instance_uid: Trv 0/9-\"x\"! }"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Start-up failures

struct PortInUseCase {
  const char* name;
  Env env;
  bool start_line_shown;
};
void PrintTo(const PortInUseCase& item, std::ostream* out) { *out << item.name; }

class PortInUse : public ::testing::TestWithParam<PortInUseCase> {};

TEST_P(PortInUse, IsFatalAfterTheStartLine) {
  const auto port = free_port();
  PortBlocker busy(port);
  DaemonOptions options;
  options.args = {"--port", std::to_string(port), "--instance", "abc"};
  options.env = GetParam().env;
  auto daemon = DaemonProcess::spawn(options);

  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(101)) << daemon.transcript();
  std::vector<Expected> expected;
  if (GetParam().start_line_shown) {
    expected.push_back(expect("INFO", "server",
                              fmt::format("trovand-server started with Opts {{ port: {}, exposed: false, "
                                          "logs_path: None, instance_uid: abc }}",
                                          port)));
  }
  expected.push_back(Expected{"ERROR ... failed to start server", log_line("ERROR", "logging", ".*failed to start server.*")});
  EXPECT_TRUE(stdout_has_in_order(daemon, expected));
  EXPECT_TRUE(stdout_has(daemon, "failed to bind tcp listener")) << daemon.transcript();
  EXPECT_TRUE(stdout_has(daemon, "Address already in use")) << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "trovand-server is shut down")) << daemon.transcript();
  // The fatal-error reporter writes to the log only.
  EXPECT_EQ(daemon.text(OutputStream::err), "") << daemon.transcript();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortInUse,
                         ::testing::Values(PortInUseCase{"WithInfo", {{"TROVAND_LOG", "info"}}, true},
                                           PortInUseCase{"WithDefaultLevels", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidLogsPathCase {
  const char* name;
  const char* logs_path;  // relative to a scratch directory holding the regular file "file"
};
void PrintTo(const InvalidLogsPathCase& item, std::ostream* out) { *out << item.name; }

class InvalidLogsPath : public ::testing::TestWithParam<InvalidLogsPathCase> {};

TEST_P(InvalidLogsPath, IsFatalBeforeLoggingStarts) {
  TempDir scratch;
  std::ofstream(scratch / "file") << "not a directory";
  DaemonOptions options;
  options.args = {"--port", std::to_string(free_port()), "--instance", "abc", "--logs-path",
                  (scratch / GetParam().logs_path).string()};
  options.env = {{"TROVAND_LOG", "trace"}};
  auto daemon = DaemonProcess::spawn(options);

  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(101)) << daemon.transcript();
  EXPECT_NE(daemon.text(OutputStream::err).find("invalid logs-path"), std::string::npos) << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "trovand-server started")) << daemon.transcript();
  EXPECT_EQ(read_file(scratch / "file"), "not a directory");
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidLogsPath,
                         ::testing::Values(InvalidLogsPathCase{"RegularFile", "file"},
                                           InvalidLogsPathCase{"BelowARegularFile", "file/logs"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Logging set-up as the daemon does it

TEST(LogsPath, RelativePathIsCreatedInTheWorkingDirectoryAndGetsEveryRecord) {
  TempDir scratch;
  const std::string relative = "logs/with \"quotes\" and blanks";
  const auto port = free_port();
  auto daemon = start_daemon(port, {"--logs-path", relative}, {{"TROVAND_LOG", "debug"}}, scratch.path());

  auto client = WsClient::connect(port);
  // An error record, which the console shows beside the file.
  const auto reply = raw_http(port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(reply.peer_closed);
  ASSERT_TRUE(daemon.wait_for_line(log_line("ERROR", "server", "ws error: .+"))) << daemon.transcript();
  daemon.close_stdin();
  ASSERT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();

  const auto log_file = scratch / relative / "trovand.log";
  ASSERT_TRUE(fs::is_regular_file(log_file)) << daemon.transcript();
  const auto content = read_file(log_file);
  std::vector<std::string> file_lines;
  std::istringstream stream(content);
  for (std::string line; std::getline(stream, line);) file_lines.push_back(line);
  const auto file_has = [&](const std::regex& pattern) {
    return std::any_of(file_lines.begin(), file_lines.end(),
                       [&](const auto& line) { return std::regex_search(line, pattern); });
  };
  // The start line shows the path as given, quoted and escaped.
  EXPECT_TRUE(file_has(exact_log_line("INFO", "server",
                                      fmt::format("trovand-server started with Opts {{ port: {}, exposed: false, "
                                                  "logs_path: Some(\"logs/with \\\"quotes\\\" and blanks\"), "
                                                  "instance_uid: {} }}",
                                                  port, kTestInstance))))
      << content;
  EXPECT_TRUE(file_has(exact_log_line("DEBUG", "server",
                                      fmt::format("Accepted connection from 127.0.0.1:{}", client.local_port()))))
      << content;
  EXPECT_TRUE(file_has(log_line("ERROR", "server", "ws error: .+"))) << content;
  EXPECT_TRUE(file_has(exact_log_line("INFO", "server", "trovand-server is shut down"))) << content;

  EXPECT_EQ(daemon.text(OutputStream::err), "") << daemon.transcript();
  // The console only shows the error.
  const auto console = daemon.lines(OutputStream::out);
  ASSERT_FALSE(console.empty());
  for (const auto& line : console) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\S+ ERROR )"))) << "not an error line: " << line;
  }
}

TEST(Logging, ConsoleIsSilentWithoutLevelsForAnOrderlyRun) {
  DaemonOptions options;
  options.args = {"--port", std::to_string(free_port()), "--instance", "abc"};
  options.stdin_mode = StdinMode::dev_null;
  auto daemon = DaemonProcess::spawn(options);

  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  EXPECT_EQ(daemon.text(OutputStream::out), "");
  EXPECT_EQ(daemon.text(OutputStream::err), "");
}

// ---------------------------------------------------------------------------
// Stopping

class StdinAtEndOfFile : public ::testing::TestWithParam<StdinMode> {};

TEST_P(StdinAtEndOfFile, ShutsDownInOrderRightAfterStartUp) {
  DaemonOptions options;
  options.args = {"--port", std::to_string(free_port()), "--instance", "abc"};
  options.env = {{"TROVAND_LOG", "debug"}};
  options.stdin_mode = GetParam();
  auto daemon = DaemonProcess::spawn(options);

  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  EXPECT_TRUE(stdout_has_in_order(
      daemon, concat({Expected{"INFO server] trovand-server started with ...",
                               log_line("INFO", "server", "trovand-server started with .*")},
                      expect("DEBUG", "util::termination", "Process stdin is closed, signal daemon to exit")},
                     orderly_shutdown_lines())));
  EXPECT_EQ(daemon.text(OutputStream::err), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, StdinAtEndOfFile, ::testing::Values(StdinMode::dev_null, StdinMode::closed_pipe),
                         [](const auto& info) {
                           return std::string(info.param == StdinMode::dev_null ? "DevNull" : "ClosedPipe");
                         });

TEST(Stdin, DataIsReadAndIgnoredUntilEndOfFile) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "debug"}});

  // Far more than a pipe holds: the write only completes if the daemon keeps
  // reading, and none of it is a command.
  std::string data;
  while (data.size() < 1024 * 1024) data += std::string("q\nexit\nquit\n\x03\x04\0", 16) + std::string(1000, 'x');
  ASSERT_TRUE(daemon.write_stdin(data)) << daemon.transcript();

  auto client = WsClient::connect(port);
  client.ping();
  EXPECT_TRUE(client.wait_pong());
  EXPECT_FALSE(daemon.has_exited()) << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "Process stdin is closed")) << daemon.transcript();

  daemon.close_stdin();
  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  EXPECT_TRUE(stdout_has_in_order(
      daemon, concat({expect("DEBUG", "util::termination", "Process stdin is closed, signal daemon to exit")},
                     orderly_shutdown_lines())));
  EXPECT_EQ(daemon.text(OutputStream::err), "") << daemon.transcript();
}

TEST(Signals, InterruptShutsDownInOrderAndClosesConnections) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "debug"}});
  auto client = WsClient::connect(port);
  client.ping();
  ASSERT_TRUE(client.wait_pong());

  ASSERT_TRUE(daemon.signal(SIGINT));
  // The daemon closes the connection while it stops; answering the close
  // lets it finish without waiting for the connection.
  const auto last = client.read();
  EXPECT_TRUE(last.is_closed() && last.close_frame) << last;
  EXPECT_EQ(daemon.wait_exit(), ExitStatus::exited(0)) << daemon.transcript();
  // The listener logs after queuing the stop request, so its line may come
  // before or after the first line of the shut-down.
  EXPECT_TRUE(daemon.wait_for_line(
      exact_log_line("DEBUG", "util::termination", "Received termination signal for the first time, will exit gracefully"),
      0ms))
      << daemon.transcript();
  EXPECT_TRUE(stdout_has_in_order(daemon, orderly_shutdown_lines()));
  EXPECT_FALSE(stdout_has(daemon, "Received second termination signal")) << daemon.transcript();
  EXPECT_EQ(daemon.text(OutputStream::err), "") << daemon.transcript();
}

// A second interrupt must end the daemon even when its orderly shut-down
// cannot make progress. The shut-down is held deterministically: only the
// `server` target logs, standard output is full, so the main task blocks on
// its first shut-down line ("Terminating daemon services") until the pipe is
// drained again, while the signal listener writes nothing. Each signal is sent
// only after the daemon has taken the one before, so the kernel cannot merge
// them.
TEST(Signals, SecondInterruptEndsAStuckShutDownWithStatusOne) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "server=debug"}});
  ASSERT_TRUE(daemon.wait_for_line("trovand-server started with")) << daemon.transcript();

  daemon.stall_stdout();
  ASSERT_TRUE(daemon.signal(SIGINT));
  ASSERT_TRUE(daemon.signal(SIGINT));
  const auto status = daemon.wait_exit();
  daemon.resume_stdout();
  daemon.wait_output_closed(5s);

  EXPECT_EQ(status, ExitStatus::exited(1)) << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "Server is shut down")) << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "trovand-server is shut down")) << daemon.transcript();
}

TEST(Signals, TerminateSignalIsNotHandled) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "debug"}});

  ASSERT_TRUE(daemon.signal(SIGTERM));
  EXPECT_EQ(daemon.wait_exit(), ExitStatus::killed_by(SIGTERM)) << daemon.transcript();
  EXPECT_FALSE(stdout_has(daemon, "Terminating daemon services")) << daemon.transcript();
}

// ---------------------------------------------------------------------------
// Listening address

class Exposure : public ::testing::TestWithParam<bool> {};

// Exposed, the daemon says once at start-up that it has no authentication.
void expect_exposure_warning(const DaemonProcess& daemon, bool exposed, std::uint16_t port) {
  const auto warning = exact_log_line(
      "WARN", "server",
      fmt::format("Listening on all interfaces without authentication: every service is open to anyone who can "
                  "reach port {}",
                  port));
  std::size_t count = 0;
  for (const auto& line : daemon.lines(OutputStream::out)) count += std::regex_search(line, warning);
  EXPECT_EQ(count, exposed ? 1u : 0u) << daemon.transcript();
}

TEST_P(Exposure, DecidesWhetherOtherInterfacesAreServed) {
  const bool exposed = GetParam();
  const auto port = free_port();
  auto daemon = start_daemon(port, exposed ? std::vector<std::string>{"--exposed"} : std::vector<std::string>{},
                             {{"TROVAND_LOG", "debug"}});
  const auto address = non_loopback_ipv4();
  if (!address) {
    expect_orderly_stop(daemon);
    expect_exposure_warning(daemon, exposed, port);
    GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  }

  if (exposed) {
    auto client = WsClient::connect(port, WsConnectOptions{.address = *address});
    client.ping();
    EXPECT_TRUE(client.wait_pong());
    EXPECT_TRUE(daemon.wait_for_line(
        exact_log_line("DEBUG", "server", fmt::format("Accepted connection from {}:{}", *address, client.local_port()))))
        << daemon.transcript();
  } else {
    EXPECT_EQ(try_connect(*address, port), ConnectOutcome::refused);
  }
  // IPv6 is never served (the address may not even exist here).
  EXPECT_NE(try_connect("::1", port), ConnectOutcome::connected);
  // The loopback address is always served.
  auto local = WsClient::connect(port);
  local.ping();
  EXPECT_TRUE(local.wait_pong());
  expect_orderly_stop(daemon);
  expect_exposure_warning(daemon, exposed, port);
}

INSTANTIATE_TEST_SUITE_P(Cases, Exposure, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Exposed" : "LoopbackOnly"); });

// ---------------------------------------------------------------------------
// Accepting

// The lowest descriptor number `pid` has not open: with the soft limit set to
// it, the process cannot open another one. The daemon opens a file for a
// moment now and then (its memory check reads /proc/self/statm once a
// second), so the lowest of a few looks is taken: one look at such a moment
// would leave a free descriptor below the limit.
rlim_t lowest_free_descriptor(pid_t pid) {
  rlim_t lowest_seen = std::numeric_limits<rlim_t>::max();
  for (int look = 0; look < 3; ++look) {
    if (look > 0) std::this_thread::sleep_for(20ms);
    std::set<rlim_t> open;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
      open.insert(std::stoul(entry.path().filename().string()));
    }
    rlim_t lowest = 0;
    while (open.count(lowest) > 0) ++lowest;
    lowest_seen = std::min(lowest_seen, lowest);
  }
  return lowest_seen;
}

// Lowers the daemon's soft descriptor limit to what it has open, so that it
// cannot open another one; the limit it had.
rlimit starve_of_descriptors(pid_t pid) {
  rlimit limit{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit before = limit;
  limit.rlim_cur = lowest_free_descriptor(pid);
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  return before;
}

// A daemon out of descriptors cannot take the connection waiting in its
// backlog; it must keep trying and take it once a descriptor is free.
TEST(Accepting, SurvivesRunningOutOfDescriptors) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "warn"}});
  // Closed later to free descriptors: one for the waiting connection, one to
  // look its peer up in the kernel's socket table, one for the daemon's
  // memory check should it run just then.
  std::vector<WsClient> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(WsClient::connect(port));
    first.back().ping();
    ASSERT_TRUE(first.back().wait_pong());
  }
  // Counted once the connections of start_daemon's listening probe are gone.
  std::this_thread::sleep_for(500ms);
  starve_of_descriptors(daemon.pid());

  auto second = std::async(std::launch::async, [&] {
    auto client = WsClient::connect(port, WsConnectOptions{.timeout = 30'000ms});
    client.ping();
    return client.wait_pong();
  });
  EXPECT_TRUE(daemon.wait_for_line(
      exact_log_line("WARN", "server", "Failed to accept a connection, retrying: Too many open files")))
      << daemon.transcript();
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout);
  first.clear();
  EXPECT_TRUE(second.get()) << daemon.transcript();
  expect_orderly_stop(daemon);
}

// ---------------------------------------------------------------------------
// Local users

constexpr const char* kOtherUser = "trovand-e2e-other";

// Runs `command` with sh and returns what it printed.
std::string output_of(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  char block[256];
  while (auto n = std::fread(block, 1, sizeof block, pipe.get())) output.append(block, n);
  return output;
}

// What the daemon answers, as the first 12 bytes, to an upgrade request from
// a shell run with `prefix` (e.g. as another user): "HTTP/1.1 101" when
// served, nothing when the connection is closed at once.
std::string upgrade_reply_as(const std::string& prefix, std::uint16_t port) {
  const auto script = fmt::format(
      "exec 3<>/dev/tcp/127.0.0.1/{} && printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: Upgrade\\r\\n"
      "Upgrade: websocket\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n' "
      ">&3 && head -c 12 <&3",
      port);
  return output_of(fmt::format("{} timeout 20 bash -c \"{}\" 2>/dev/null", prefix, script));
}

// Another user of the machine, created when missing; the tests run clients
// under it.
class LocalUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a client under another user can only be started as root";
    if (::access("/usr/sbin/useradd", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "useradd or setpriv is missing";
    }
    if (output_of(fmt::format("id -u {} 2>/dev/null", kOtherUser)).empty()) {
      ASSERT_EQ(std::system(fmt::format("useradd --system --no-create-home {} >/dev/null 2>&1", kOtherUser).c_str()),
                0);
    }
    other_uid = static_cast<uid_t>(std::stoul(output_of(fmt::format("id -u {}", kOtherUser))));
  }

  uid_t other_uid = 0;
};

// On the loopback address another user of the machine must not act as the
// daemon's user; root and the daemon's own user are served.
TEST_F(LocalUsers, ConnectionsOfOtherUsersAreRefused) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "warn"}});

  EXPECT_EQ(upgrade_reply_as("", port), "HTTP/1.1 101");
  const auto as_other =
      fmt::format("setpriv --reuid={0} --regid={0} --clear-groups", kOtherUser);
  EXPECT_EQ(upgrade_reply_as(as_other, port), "");
  EXPECT_TRUE(daemon.wait_for_line(log_line(
      "WARN", "server",
      fmt::format(R"(Refused connection from 127\.0\.0\.1:\d+: it belongs to user {}, not to this daemon's user 0)",
                  other_uid))))
      << daemon.transcript();
  // The daemon goes on serving its own user.
  auto client = WsClient::connect(port);
  client.ping();
  EXPECT_TRUE(client.wait_pong());
  expect_orderly_stop(daemon);
}

// Whether the kernel's table lists a socket connected to 127.0.0.1:`port`
// that no process holds (no inode), closed and waiting for its last packets
// (FIN_WAIT2 or TIME_WAIT): what is left of a peer's socket once it closed.
bool ownerless_socket_towards(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string remote = fmt::format("0100007F:{:04X}", port);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (rem == remote && (state == "05" || state == "06") && inode == "0") return true;
  }
  return false;
}

// A peer may send its upgrade and a call in one go and close its socket
// before the daemon takes the connection (here: while the daemon is out of
// descriptors). What the kernel then keeps of that socket is held by no
// process and reported as root's. The connection must be refused like any
// other of another user's, and its call must not run.
TEST_F(LocalUsers, APeerThatClosedBeforeItWasTakenIsRefusedAndItsCallDoesNotRun) {
  TempDir dir;
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "warn"}});

  // Everything the peer sends, in one write: the upgrade, its route and a
  // call that would leave a directory behind.
  const auto proof = dir.path() / "made-by-another-user";
  const Uid intruder = Uid::fresh();
  const std::string messages[] = {
      msg::route_opened(intruder),
      msg::call(intruder, *Uid::parse(kTestInstance), Uid::fresh(), wire::fs_api, "createDirectoryAll",
                json::Object{{"path", wire::path_value(proof)}}),
  };
  std::string bytes =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (const auto& text : messages) bytes += masked_text_frame_header(text.size()) + text;

  // The daemon takes no connection while it has no descriptor to spare.
  std::this_thread::sleep_for(500ms);
  const rlimit normal = starve_of_descriptors(daemon.pid());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls between fork and _exit.
    if (::setgroups(0, nullptr) != 0 || ::setgid(other_uid) != 0 || ::setuid(other_uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(4);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's client failed: " << status;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ownerless_socket_towards(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ownerless_socket_towards(port)) << "the peer's socket is still held";

  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
  EXPECT_TRUE(daemon.wait_for_line(log_line("WARN", "server", R"(Refused connection from 127\.0\.0\.1:\d+: .*)")))
      << daemon.transcript();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(proof)) << "a call of another user ran";
  expect_orderly_stop(daemon);
}

// ---------------------------------------------------------------------------
// Handshakes

struct Handshake {
  const char* name;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

TEST(Handshakes, AnyPathAndHeadersAreAcceptedFromLoopbackOrigins) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "debug"}});
  const std::vector<Handshake> cases{
      {"root", "/", {}},
      {"deep path with query", "/some/deep/path?with=query&and=%20escapes", {}},
      {"credentials", "/rpc", {{"Authorization", "Bearer nothing"}, {"Cookie", "session=x"}}},
      {"unknown headers and another host",
       "/x",
       {{"Host", "other.example:1"}, {"X-Anything", "1"}, {"User-Agent", "e2e/0"}}},
      {"localhost origin", "/", {{"Origin", "http://localhost:3000"}}},
      {"loopback address origin", "/", {{"Origin", "http://127.0.0.1"}}},
      {"IPv6 loopback origin", "/", {{"Origin", "https://[::1]:8443"}}},
      {"localhost origin without a port", "/", {{"Origin", "http://localhost"}}},
      {"localhost origin in capitals", "/", {{"Origin", "http://LOCALHOST:3000"}}},
      {"another scheme on localhost", "/", {{"Origin", "chrome-extension://localhost"}}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    WsConnectOptions options;
    options.target = item.target;
    options.headers = item.headers;
    auto client = WsClient::connect(port, options);
    client.ping("are you there");
    EXPECT_TRUE(client.wait_pong());
    EXPECT_TRUE(daemon.wait_for_line(
        exact_log_line("DEBUG", "server", fmt::format("Accepted connection from 127.0.0.1:{}", client.local_port()))))
        << daemon.transcript();
  }
  EXPECT_FALSE(daemon.wait_for_line("ws error", 0ms)) << daemon.transcript();
  expect_orderly_stop(daemon);
}

std::string upgrade_request(std::string_view origin) {
  return fmt::format(
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: {}\r\n\r\n",
      origin);
}

// A web page of any site can make the browser open a WebSocket to the
// loopback address; only origins of this machine and those named with
// --allowed-origin may.
TEST(Handshakes, ForeignOriginsAreRefusedUnlessAllowed) {
  const auto port = free_port();
  const std::string allowed = "https://app.example.com";
  auto daemon = start_daemon(port, {"--allowed-origin", allowed}, {{"TROVAND_LOG", "debug"}});

  {
    auto client = WsClient::connect(port, WsConnectOptions{.headers = {{"Origin", allowed}}});
    client.ping();
    EXPECT_TRUE(client.wait_pong());
  }
  const std::vector<std::string> refused{
      "http://elsewhere.example.com",
      "null",
      "http://app.example.com",                // another scheme than the allowed one
      "https://app.example.com.elsewhere.example",
      "http://localhost.elsewhere.example",
      "http://127.0.0.1.elsewhere.example:80",
      // Only scheme, host and port make an origin: anything else is refused.
      "http://localhost:x@evil.example",
      "http://user@localhost",
      "localhost",
      "127.0.0.1:8080",
      "//localhost",
      "http://localhost/",
      "http://localhost:3000/path",
      "http://localhost?x",
      "http://localhost:99999",
      "http://localhost:",
      "http://[::1",
      "https://app.example.com/",
  };
  std::size_t next_line = 0;
  for (const auto& origin : refused) {
    SCOPED_TRACE(origin);
    const auto reply = raw_http(port, upgrade_request(origin));
    EXPECT_TRUE(std::regex_search(reply.received, std::regex(R"(^HTTP/1\.1 403 )"))) << reply.received;
    EXPECT_TRUE(reply.peer_closed);
    const auto line = daemon.wait_for_line(
        exact_log_line("ERROR", "server", fmt::format("ws error: origin {} is not allowed", origin)), kWaitLimit,
        next_line);
    ASSERT_TRUE(line) << daemon.transcript();
    next_line = line->index + 1;
  }
  // One Origin header may hide another that a browser really sent.
  const auto doubled = raw_http(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Origin: http://localhost\r\nOrigin: http://elsewhere.example.com\r\n\r\n");
  EXPECT_TRUE(std::regex_search(doubled.received, std::regex(R"(^HTTP/1\.1 403 )"))) << doubled.received;
  EXPECT_TRUE(doubled.peer_closed);
  EXPECT_TRUE(daemon.wait_for_line(exact_log_line("ERROR", "server", "ws error: more than one Origin header"),
                                   kWaitLimit, next_line))
      << daemon.transcript();
  expect_orderly_stop(daemon);
}

struct FailedHandshake {
  const char* name;
  std::string request;
  bool http_error_expected;  // an HTTP 4xx answer before the connection ends
};

TEST(Handshakes, FailureEndsOnlyThatConnection) {
  const auto port = free_port();
  auto daemon = start_daemon(port, {}, {{"TROVAND_LOG", "debug"}});
  auto survivor = WsClient::connect(port);

  const std::vector<FailedHandshake> cases{
      {"plain GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"POST with a body", "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", true},
      {"upgrade without key",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       true},
      {"unsupported version",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
       true},
      {"not HTTP at all", std::string("\x16\x03\x01\x00\x05hello\r\n\r\n", 14), false},
  };
  std::size_t errors_before = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const auto reply = raw_http(port, item.request);
    EXPECT_TRUE(reply.peer_closed) << reply.received;
    if (item.http_error_expected) {
      EXPECT_TRUE(std::regex_search(reply.received, std::regex(R"(^HTTP/1\.1 4\d\d )"))) << reply.received;
    }
    const auto error = daemon.wait_for_line(log_line("ERROR", "server", "ws error: .+"), kWaitLimit, errors_before);
    ASSERT_TRUE(error) << daemon.transcript();
    errors_before = error->index + 1;

    // The established connection and new ones are untouched.
    survivor.ping();
    EXPECT_TRUE(survivor.wait_pong());
    auto fresh = WsClient::connect(port);
    fresh.ping();
    EXPECT_TRUE(fresh.wait_pong());
  }
  EXPECT_FALSE(daemon.has_exited()) << daemon.transcript();
  expect_orderly_stop(daemon);
}

// A peer that connects and never finishes its upgrade request must not hold
// a task and a descriptor for good.
TEST(Handshakes, AnUnfinishedUpgradeIsClosedAfterTheDeadline) {
  const auto port = free_port();
  DaemonOptions options;
  options.binary = testing_daemon_binary();
  options.args = {"--port", std::to_string(port), "--instance", std::string(kTestInstance)};
  options.env = {{"TROVAND_LOG", "debug"}, {"TROVAND_TEST_HANDSHAKE_DEADLINE_MS", "500"}};
  auto daemon = DaemonProcess::spawn(std::move(options));
  ASSERT_TRUE(wait_until_listening(port)) << daemon.transcript();
  // Counted once the connections of wait_until_listening are gone.
  const auto settled = [&] {
    std::this_thread::sleep_for(700ms);
    return open_descriptor_count(daemon.pid());
  };
  const auto before = settled();

  const auto reply = raw_http(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websock", 10'000ms);
  EXPECT_TRUE(reply.peer_closed) << reply.received;
  EXPECT_EQ(reply.received, "");
  EXPECT_TRUE(daemon.wait_for_line(std::regex(R"(DEBUG rpc::socket\] \[127\.0\.0\.1:\d+ connection\] No WebSocket handshake within 500 ms, closing the connection)")))
      << daemon.transcript();
  EXPECT_EQ(settled(), before);
  expect_orderly_stop(daemon);
}

}  // namespace
}  // namespace trovand::testing
