// The process service through the real daemon: programs with pipes and in
// terminals, their streams, control commands and exit codes, signalling by
// pid, the process table, the platform and the environment; and that no
// child is ever left a zombie, whatever the client does.

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace trovand::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wire;

// Set in the daemon's environment with the value "daemon-value" by SetUp, so a child that
// inherits, or the getEnvironmentInternal call, can be checked for it; the Merge case overrides it
// with "merged".
constexpr std::string_view daemon_mark = "TROVAND_TEST_MARK";

// ---- JSON ----------------------------------------------------------------------

// An integer member, however it was read (non-negative ones read as unsigned).
std::int64_t integer(const json::Value& object, std::string_view key) {
  // A missing member or one of another JSON type throws, so a malformed answer shows up as an
  // exception that quotes the whole object.
  const auto* member = object.find(key);
  if (member == nullptr || !(member->is_uint() || member->is_int())) {
    throw std::invalid_argument(fmt::format("no integer {} in {}", key, json::to_string(object)));
  }
  // The reader may store a non-negative number as unsigned, so both kinds are accepted and folded
  // into one signed type. For example, a "pid" of 1234 read as unsigned comes back as 1234.
  return member->is_uint() ? static_cast<std::int64_t>(member->as_uint()) : member->as_int();
}

// Builds the "arguments" array in the given order; an empty vector gives an empty array.
json::Value strings(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.push_back(json::Value(item));
  return json::Value(std::move(array));
}

std::string exit_status(std::optional<int> code) {
  // The text must match the daemon's serialization exactly, because exit_of returns the raw
  // element text: 3 gives {"exitCode":3}, and no code (death by a signal) gives {"exitCode":null}.
  return code ? fmt::format(R"({{"exitCode":{}}})", *code) : std::string(R"({"exitCode":null})");
}

// ---- /proc of the daemon ------------------------------------------------------

struct ProcStat {
  // The single-letter state from /proc/<pid>/stat, where 'Z' marks a zombie; '?' stays only if the
  // line could not be parsed.
  char state = '?';
  pid_t parent = 0;
};

// The process name sits in parentheses and may itself contain spaces or ')', so parsing starts
// after the last ')', where the state and then the parent pid follow. A missing file means the pid
// no longer exists, not even as a zombie.
std::optional<ProcStat> read_stat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  rest >> stat.state >> stat.parent;
  return stat;
}

// Non-numeric names under /proc such as "self" fail from_chars and are skipped. A process that
// disappears between listing and reading gives no stat and is not counted.
std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    auto stat = read_stat(pid);
    if (stat && stat->parent == parent && stat->state == 'Z') zombies.push_back(pid);
  }
  return zombies;
}

// Waits (up to the harness's limit) until `done` holds; the last answer.
template <typename Condition>
bool eventually(Condition done) {
  // Polls every 20 ms; the condition is checked once more before each deadline test, so it returns
  // false only after a failing check made past the deadline.
  const auto deadline = Clock::now() + kWaitLimit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool process_gone(pid_t pid) {
  // A zombie still has a stat file, so this becomes true only once the daemon has reaped the
  // child, not merely when the child has died.
  auto stat = read_stat(pid);
  return !stat;
}

// ---- requests ------------------------------------------------------------------

struct PtyRequest {
  // The defaults give a 24x80 terminal with echo on; send_exec turns these three fields into the
  // "pty" object.
  int rows = 24;
  int cols = 80;
  bool echo = true;
};

struct ExecRequest {
  // Defaults: no arguments, no terminal, a null working directory and the Inherit environment. The
  // environment is kept as raw JSON text and parsed only when sent, so a case can pass a variant
  // the daemon rejects.
  ExecRequest(std::string program, std::vector<std::string> arguments = {}, std::optional<PtyRequest> pty = std::nullopt,
              json::Value working_directory = {}, std::string environment = R"({"type":"Inherit"})")
      : program(std::move(program)),
        arguments(std::move(arguments)),
        pty(pty),
        working_directory(std::move(working_directory)),
        environment(std::move(environment)) {}

  std::string program;
  std::vector<std::string> arguments;
  std::optional<PtyRequest> pty;
  json::Value working_directory;  // null: none given
  // JSON text for the "environment" member, e.g. {"type":"Replace","value":{"A":"1"}}.
  std::string environment;
};

// One started child as the client sees it.
struct Child {
  // The client picks all four stream ids and sends them in the exec call; the daemon then uses
  // them for the child's stdin, control commands, stdout and stderr.
  Uid stdin_stream = Uid::fresh();
  Uid control = Uid::fresh();
  Uid stdout_stream = Uid::fresh();
  Uid stderr_stream = Uid::fresh();
  // Id of the exec call; take_answer uses it to collect the answer.
  Uid request;
  CallOutcome answer;
  // Stays -1 unless the answer is a success.
  pid_t pid = -1;
  // Set only for a started child; exit_of reports "not started" when it is empty.
  std::optional<Uid> exit_code;
};

class ExecApiTest : public DaemonWithClient {
 protected:
  void SetUp() override {
    // Trace logging for the exec API is what makes the lines checked with wait_for_line appear.
    // The daemon's working directory is the scratch directory, which the working-directory and
    // getProcessInfo tests expect to see.
    start_daemon_and_client({{"TROVAND_LOG", "apis::exec_api=trace"}, {std::string(daemon_mark), "daemon-value"}},
                            scratch_.path());
  }
  // The daemon runs in the scratch directory: it stops before the directory goes.
  void TearDown() override {
    client_.reset();
    daemon_.reset();
  }

  const fs::path& daemon_directory() const { return scratch_.path(); }

  // Sends the exec call without waiting for its answer.
  Child send_exec(const ExecRequest& request) {
    Child child;
    // Stays null when no terminal is asked for. fmt prints the bool as true or false, which is
    // valid JSON.
    json::Value pty;
    if (request.pty) {
      pty = parse(fmt::format(R"({{"rows":{},"cols":{},"echo":{}}})", request.pty->rows, request.pty->cols,
                              request.pty->echo));
    }
    // A null workingDirectoryPath means none was given. Parsing the environment text here throws
    // if a case holds invalid JSON.
    json::Object args{{"executablePath", json::Value(request.program)},
                      {"arguments", strings(request.arguments)},
                      {"workingDirectoryPath", request.working_directory},
                      {"environment", parse(request.environment)},
                      {"stdin", stream_id_value(child.stdin_stream)},
                      {"control", stream_id_value(child.control)},
                      {"stdout", stream_id_value(child.stdout_stream)},
                      {"stderr", stream_id_value(child.stderr_stream)},
                      {"pty", std::move(pty)}};
    // Only the request id is kept. Many execs can be in flight before any answer is read, as the
    // 200-child test does.
    child.request = client().call(exec_api, "exec", std::move(args));
    return child;
  }

  // Reads the answer; for a started child, its pid and exit-code stream.
  void take_answer(Child& child) {
    // ASSERT in a void function only returns from it, so a missing answer leaves pid at -1 and
    // exit_code empty.
    auto answer = client().wait_answer(child.request);
    ASSERT_TRUE(answer) << "no answer to exec\n" << daemon().transcript();
    child.answer = *answer;
    if (!answer->ok) return;
    const auto* type = answer->result.find("type");
    // A call that succeeded but whose result is a start failure keeps that result in `answer`, and
    // no pid is recorded.
    if (type == nullptr || type->as_string() != "success") return;
    const auto& value = *answer->result.find("value");
    child.pid = static_cast<pid_t>(integer(value, "pid"));
    // The exit code is not a number here but the id of a stream that later carries the status.
    auto id = Uid::parse(value.find("exitCode")->as_string());
    ASSERT_TRUE(id);
    child.exit_code = *id;
  }

  Child exec(const ExecRequest& request) {
    Child child = send_exec(request);
    take_answer(child);
    return child;
  }

  // A child that must start.
  Child start(const ExecRequest& request) {
    // EXPECT, not ASSERT: a failed start is reported, and the test carries on with exit_of
    // answering "not started".
    Child child = exec(request);
    EXPECT_TRUE(child.exit_code) << child.answer.request_error() << text(child.answer.result);
    return child;
  }

  // The whole stream under ample credit.
  ReceivedBytes read_stream(const Uid& stream) {
    // A single grant of 1,000,000 credit covers every stream in these tests. ReceivedBytes::take
    // returns false once the stream has ended, which ends the read.
    client().grant(stream, 1'000'000);
    ReceivedBytes read;
    while (auto message = client().wait_stream(stream)) {
      if (!read.take(*message)) return read;
    }
    // Reached when wait_stream gives no message before the end of the stream.
    ADD_FAILURE() << "the stream did not end\n" << daemon().transcript();
    return read;
  }

  // The exit status as JSON text, or "failure: {requestError}".
  std::string exit_of(const Child& child) {
    if (!child.exit_code) return "not started";
    // A credit of 2 lets the single status element through. The last data element is kept and
    // returned when the close arrives; a close with an error gives "failure: " plus its request
    // error, and a clean close without data gives "no element".
    client().grant(*child.exit_code, 2);
    std::string outcome = "no element";
    while (auto message = client().wait_stream(*child.exit_code)) {
      if (auto* data = std::get_if<msg::StreamData>(&*message)) outcome = text(data->data);
      if (auto* closed = std::get_if<msg::StreamClosed>(&*message)) {
        if (closed->error) outcome = "failure: " + closed->error->request_error.value_or("");
        return outcome;
      }
    }
    return "the exit-code stream did not end";
  }

  void write_stdin(const Child& child, std::string_view bytes) {
    // Elements on the stdin stream are base64 strings, so any bytes, NUL and 0xff included, can be
    // sent.
    client().send_element(child.stdin_stream, json::Value(base64_encode(bytes)));
  }
  void send_command(const Child& child, std::string_view command_json) {
    client().send_element(child.control, parse(command_json));
  }

  CallOutcome call(std::string_view method, json::Object args = {}) {
    // Blocks until the answer to a call on the exec API arrives.
    return client().call_and_wait(exec_api, method, std::move(args));
  }

  void expect_no_zombies() {
    // Polls, since reaping happens after a child ends rather than at once. Only direct children of
    // the daemon are checked.
    EXPECT_TRUE(eventually([&] { return zombie_children(daemon().pid()).empty(); }))
        << "zombies left: " << zombie_children(daemon().pid()).size();
  }

  // Declared as a member, so it is destroyed after TearDown has stopped the daemon.
  TempDir scratch_;
};

ExecRequest shell(std::string script, std::optional<PtyRequest> pty = std::nullopt) {
  // Runs the script as /bin/sh -c script, optionally inside a terminal.
  return ExecRequest{"/bin/sh", {"-c", std::move(script)}, pty};
}

// A terminal turns "\n" into "\r\n" on the way out.
std::string terminal_lines(std::string_view lines) {
  // For example, "out\nerr\n" becomes "out\r\nerr\r\n"; text without a newline is unchanged.
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---- exit codes and control -------------------------------------------------------

struct EndCase {
  std::string name;
  bool terminal;
  std::string script;
  std::optional<std::string> command;  // sent on `control` once started
  // No value means the child died from a signal, so the status is {"exitCode":null}.
  std::optional<int> exit_code;
  bool wait_ready = false;  // send the command only after the child wrote a line
};

class ExecEnds : public ExecApiTest, public ::testing::WithParamInterface<EndCase> {};

// With wait_ready, one credit lets the first stdout element through, which proves the trap is set
// ("echo ready" runs after it); a Terminate sent before that could end the shell with no exit code
// instead of 7.
TEST_P(ExecEnds, ResolvesTheExitCodeAndLeavesNoZombie) {
  const auto& c = GetParam();
  auto child = start(shell(c.script, c.terminal ? std::optional<PtyRequest>(PtyRequest{}) : std::nullopt));
  if (c.wait_ready) {
    client().grant(child.stdout_stream, 1);
    ASSERT_TRUE(client().wait_stream(child.stdout_stream)) << daemon().transcript();
  }
  if (c.command) send_command(child, *c.command);
  EXPECT_EQ(exit_of(child), exit_status(c.exit_code)) << daemon().transcript();
  expect_no_zombies();
}

// The Kill and Terminate cases expect a null exit code because sh -c sleep 100 dies from the
// signal. The trapped case turns TERM into exit 7.
INSTANTIATE_TEST_SUITE_P(
    Ways, ExecEnds,
    ::testing::Values(EndCase{"PlainExit3", false, "exit 3", std::nullopt, 3},
                      EndCase{"PlainExit0", false, "exit 0", std::nullopt, 0},
                      EndCase{"TerminalExit3", true, "exit 3", std::nullopt, 3},
                      EndCase{"TerminalExit0", true, "exit 0", std::nullopt, 0},
                      EndCase{"PlainKill", false, "sleep 100", R"({"type":"Kill"})", std::nullopt},
                      EndCase{"TerminalKill", true, "sleep 100", R"({"type":"Kill"})", std::nullopt},
                      EndCase{"PlainTerminate", false, "sleep 100", R"({"type":"Terminate"})", std::nullopt},
                      EndCase{"TerminalTerminate", true, "sleep 100", R"({"type":"Terminate"})", std::nullopt},
                      // A shell that traps the signal decides its own exit code.
                      EndCase{"TerminateTrapped", false, "trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done",
                              R"({"type":"Terminate"})", 7, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExecApiTest, ResizeSetsTheTerminalSize) {
  // Echo is off so the newline written later does not show up in stdout. `read` holds the shell
  // until the resize is logged, so `stty size` sees the new size and prints rows before columns:
  // "40 120".
  auto child = start(shell("read line; stty size", PtyRequest{24, 80, false}));
  send_command(child, R"({"type":"Resize","rows":40,"cols":120})");
  ASSERT_TRUE(daemon().wait_for_line(fmt::format("[{}] Received resize request 120x40", child.pid)))
      << daemon().transcript();
  write_stdin(child, "\n");
  EXPECT_EQ(read_stream(child.stdout_stream).bytes(), "40 120\r\n");
  EXPECT_EQ(exit_of(child), exit_status(0));
}

TEST_F(ExecApiTest, ResizeOfAPlainChildIsLoggedAndIgnored) {
  // Without a terminal, the Resize is only logged and the child carries on. Its output keeps a
  // bare "\n" because no terminal rewrites it.
  auto child = start(shell("read line; echo done"));
  send_command(child, R"({"type":"Resize","rows":40,"cols":120})");
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("[{}] This process has not pty attached", child.pid)))
      << daemon().transcript();
  write_stdin(child, "\n");
  EXPECT_EQ(read_stream(child.stdout_stream).bytes(), "done\n");
  EXPECT_EQ(exit_of(child), exit_status(0));
}

// Closing the control stream ends the exit-code stream with the error "Sudden death" while the
// child keeps running. It is then killed through the kill call with signal 9, and process_gone
// checks that the daemon still reaps it. Both modes run in one daemon.
TEST_F(ExecApiTest, ClosingControlEndsTheExitCodeWithSuddenDeathAndTheChildIsStillReaped) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "plain");
    auto child = start(shell("sleep 100", terminal ? std::optional<PtyRequest>(PtyRequest{}) : std::nullopt));
    client().close_stream(child.control);
    EXPECT_EQ(exit_of(child), "failure: Sudden death");
    // Still running, no longer watched by the call: signalled from outside,
    // it must not stay a zombie.
    auto stat = read_stat(child.pid);
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->state, 'Z');
    auto killed = call("kill", {{"pid", json::Value(std::int64_t{child.pid})}, {"signal", json::Value(std::int64_t{9})}});
    ASSERT_TRUE(killed.ok) << killed.request_error();
    EXPECT_EQ(text(killed.result), "true");
    EXPECT_TRUE(eventually([&] { return process_gone(child.pid); })) << "child " << child.pid << " not reaped";
  }
  expect_no_zombies();
}

TEST_F(ExecApiTest, ChildrenOfAClientThatWentAwayAreReaped) {
  auto plain = start(shell("sleep 100"));
  auto terminal = start(shell("sleep 100", PtyRequest{}));
  // Dropping the client drops its connection and streams while both children still run.
  client_.reset();
  // The terminal child loses its terminal and ends; the plain one is ended here.
  ASSERT_EQ(::kill(plain.pid, SIGKILL), 0);
  for (pid_t pid : {plain.pid, terminal.pid}) {
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "child " << pid << " not reaped";
  }
  expect_no_zombies();
}

TEST_F(ExecApiTest, TheDaemonStopsWhileChildrenRun) {
  auto plain = start(shell("sleep 100"));
  auto terminal = start(shell("sleep 100", PtyRequest{}));
  // Closing the daemon's stdin makes it stop, and it must exit with status 0 even with children
  // still running.
  daemon().close_stdin();
  EXPECT_EQ(daemon().wait_exit(), ExitStatus::exited(0)) << daemon().transcript();
  // The terminal child lost its terminal; the plain one is left running and
  // ended here.
  EXPECT_TRUE(eventually([&] {
    auto stat = read_stat(terminal.pid);
    // A zombie is accepted here, since the daemon that would reap it has exited.
    return !stat || stat->state == 'Z';
  })) << "terminal child " << terminal.pid << " still running";
  auto stat = read_stat(plain.pid);
  ASSERT_TRUE(stat);
  // The plain child keeps running after the daemon is gone; it is killed at the end of the test,
  // and the result of that kill is not checked.
  EXPECT_NE(stat->state, 'Z');
  ::kill(plain.pid, SIGKILL);
}

// ---- streams ---------------------------------------------------------------------

TEST_F(ExecApiTest, OutputWrittenAtOnceArrivesInChunksOfAtMost8192Bytes) {
  // dd writes 20000 zero bytes in one write. With chunks of at most chunk_limit (8192) bytes, that
  // takes at least ceil(20000 / 8192) = 3 chunks.
  auto child = start(ExecRequest{"dd", {"if=/dev/zero", "bs=20000", "count=1", "status=none"}});
  auto read = read_stream(child.stdout_stream);
  EXPECT_EQ(read.bytes(), std::string(20000, '\0'));
  EXPECT_GE(read.chunks.size(), 3u);
  for (const auto& chunk : read.chunks) EXPECT_LE(chunk.size(), chunk_limit);
  EXPECT_FALSE(read.failure);
  EXPECT_EQ(exit_of(child), exit_status(0));
}

TEST_F(ExecApiTest, StdinStreamedToCatComesBackAndStderrIsSeparate) {
  auto child = start(shell("cat; echo oops >&2"));
  // A fixed seed keeps the bytes the same on every run. The four chunks total 1 + 5000 + 8192 +
  // 300 = 13493 bytes of arbitrary values, NUL and non-UTF-8 bytes included.
  std::mt19937 generator(7);
  std::string sent;
  for (std::size_t size : {1u, 5000u, 8192u, 300u}) {
    std::string chunk(size, '\0');
    for (auto& byte : chunk) byte = static_cast<char>(generator() & 0xff);
    write_stdin(child, chunk);
    sent += chunk;
  }
  // cat reads until end of input, so without this close it would never finish and "oops" would
  // never be written.
  client().close_stream(child.stdin_stream);
  EXPECT_EQ(read_stream(child.stdout_stream).bytes(), sent);
  EXPECT_EQ(read_stream(child.stderr_stream).bytes(), "oops\n");
  EXPECT_EQ(exit_of(child), exit_status(0));
}

TEST_F(ExecApiTest, TraceLinesFollowTheChildsLife) {
  // The script reads one line, echoes it, writes the single byte 0xff to stderr and exits with 4,
  // so every stream and the exit status leave a trace line.
  auto child = start(shell("read line; echo \"$line\"; printf '\\377' >&2; exit 4"));
  write_stdin(child, "hi\n");
  client().close_stream(child.stdin_stream);
  EXPECT_EQ(read_stream(child.stdout_stream).bytes(), "hi\n");
  EXPECT_EQ(read_stream(child.stderr_stream).bytes(), "\xff");
  EXPECT_EQ(exit_of(child), exit_status(4));
  const auto pid = child.pid;
  // Each line is waited for on its own. The stderr byte 0xff is not text, so it is logged as
  // Base64("/w==").
  for (const auto& line :
       {fmt::format("ExecApi#exec(executable /bin/sh, arguments [\"-c\", \"read line; echo \\\"$line\\\"; printf "
                    "'\\\\377' >&2; exit 4\"], pty None)"),
        fmt::format("[{}] Spawn stdin coroutine", pid), fmt::format("[{}] Spawn stdout coroutine", pid),
        fmt::format("[{}] Spawn stderr coroutine", pid), fmt::format("STDIN[{}] hi", pid),
        fmt::format("STDOUT[{}] hi", pid), fmt::format("STDERR[{}] Base64(\"/w==\")", pid),
        fmt::format("[{}] STDIN is closed", pid), fmt::format("[{}] STDOUT is closed", pid),
        fmt::format("[{}] stdout loop is finished", pid), fmt::format("[{}] STDERR is closed", pid),
        fmt::format("[{}] stderr loop is finished", pid),
        fmt::format("[{}] Exit status is Ok(ExitStatus {{ code: Some(4) }})", pid),
        fmt::format("[{}] Child is terminated ExitStatus {{ exit_code: Some(4) }}", pid)}) {
    EXPECT_TRUE(daemon().wait_for_line(line)) << "missing: " << line << "\n" << daemon().transcript();
  }
}

TEST_F(ExecApiTest, ATerminalChildWritesEverythingToStdoutAndItsStderrEndsAtOnce) {
  // In a terminal, stdout and stderr both go to the terminal. Reading stderr first shows that its
  // stream closes with no chunks and no error, without waiting for the child.
  auto child = start(shell("echo out; echo err >&2", PtyRequest{}));
  auto error = read_stream(child.stderr_stream);
  EXPECT_TRUE(error.chunks.empty());
  EXPECT_FALSE(error.failure);
  EXPECT_EQ(read_stream(child.stdout_stream).bytes(), terminal_lines("out\nerr\n"));
  EXPECT_EQ(exit_of(child), exit_status(0));
}

TEST_F(ExecApiTest, TerminalEchoFollowsTheRequest) {
  struct Case {
    bool echo;
    std::string output;
  };
  // With echo on, the terminal sends the typed "secret\n" back as "secret\r\n" before the shell's
  // own output; with echo off only "got:secret" comes out.
  for (const auto& c : {Case{true, terminal_lines("secret\ngot:secret\n")}, Case{false, terminal_lines("got:secret\n")}}) {
    SCOPED_TRACE(c.echo ? "echo on" : "echo off");
    auto child = start(shell("read line; echo \"got:$line\"", PtyRequest{24, 80, c.echo}));
    write_stdin(child, "secret\n");
    EXPECT_EQ(read_stream(child.stdout_stream).bytes(), c.output);
    EXPECT_EQ(exit_of(child), exit_status(0));
  }
}

TEST_F(ExecApiTest, AChildThatOutrunsTheClientWaitsForCredit) {
  // 1 MiB through a pipe of 64 KiB: without credit the child must block.
  auto child = start(ExecRequest{"head", {"-c", "1048576", "/dev/zero"}});
  // Only two chunks of credit are given, so most of the output stays unread.
  client().grant(child.stdout_stream, 2);
  std::size_t received = 0;
  for (int i = 0; i < 2; ++i) {
    auto message = client().wait_stream(child.stdout_stream);
    ASSERT_TRUE(message);
    received += base64_decode(std::get<msg::StreamData>(*message).data.as_string())->size();
  }
  auto stat = read_stat(child.pid);
  ASSERT_TRUE(stat);
  // Still running after two chunks means head is blocked on the full pipe rather than finished.
  // The remaining bytes are then read with ample credit, and the total must be exactly 1048576.
  EXPECT_NE(stat->state, 'Z') << "the child ran to its end without credit";
  auto rest = read_stream(child.stdout_stream);
  EXPECT_EQ(received + rest.bytes().size(), 1048576u);
  EXPECT_EQ(exit_of(child), exit_status(0));
}

// ---- starting ---------------------------------------------------------------------

struct StartFailureCase {
  std::string name;
  ExecRequest request;
  // Compared as text with what AreReportedAndLeaveNoChild builds from the answer.
  std::string result;  // the RpcResult failure, or "call_failure: {requestError}"
};

class ExecStartFailures : public ExecApiTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(ExecStartFailures, AreReportedAndLeaveNoChild) {
  const auto& c = GetParam();
  auto child = exec(c.request);
  // A call that succeeded gives its result text, such as an I/O failure, while a rejected call
  // gives "call_failure: " and its request error.
  const std::string seen =
      child.answer.ok ? text(child.answer.result) : "call_failure: " + child.answer.request_error();
  EXPECT_EQ(seen, c.result) << daemon().transcript();
  expect_no_zombies();
}

// The message names the program even when only the working directory is missing, so both directory
// cases share missing_directory.
const std::string missing_program =
    normal_io_failure("FileNotFound", "can't run /nonexistent/program: No such file or directory (os error 2)");
const std::string missing_directory =
    normal_io_failure("FileNotFound", "can't run /bin/true: No such file or directory (os error 2)");

// With a terminal, a NUL byte in an argument fails the whole call; without one it comes back as an
// "Other" start failure. An unknown environment variant is refused while the arguments are parsed,
// so the call itself fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecStartFailures,
    ::testing::Values(
        StartFailureCase{"MissingProgram", ExecRequest{"/nonexistent/program", {}}, missing_program},
        StartFailureCase{"MissingProgramInTerminal", ExecRequest{"/nonexistent/program", {}, PtyRequest{}},
                         missing_program},
        StartFailureCase{"MissingDirectory",
                         ExecRequest{"/bin/true", {}, std::nullopt, json::Value("/nonexistent/directory")},
                         missing_directory},
        StartFailureCase{"MissingDirectoryInTerminal",
                         ExecRequest{"/bin/true", {}, PtyRequest{}, json::Value("/nonexistent/directory")},
                         missing_directory},
        StartFailureCase{
            "NotExecutable", ExecRequest{"/etc/passwd", {}},
            normal_io_failure("PermissionDenied", "can't run /etc/passwd: Permission denied (os error 13)")},
        StartFailureCase{"NulInArgumentInTerminal", ExecRequest{"/bin/echo", {std::string("a\0b", 3)}, PtyRequest{}},
                         "call_failure: Argument string cannot contain 0 byte"},
        // Without a terminal the same text is an invalid-input error of the start.
        StartFailureCase{"NulInArgument", ExecRequest{"/bin/echo", {std::string("a\0b", 3)}},
                         normal_io_failure("Other", "can't run /bin/echo: Argument string cannot contain 0 byte")},
        StartFailureCase{"BadEnvironment", ExecRequest{"/bin/true", {}, std::nullopt, {}, R"({"type":"Copy"})"},
                         "call_failure: unknown variant `Copy`, expected one of `Inherit`, `Clear`, `Merge`, "
                         "`Replace`"}),
    [](const auto& info) { return info.param.name; });

struct RunCase {
  std::string name;
  ExecRequest request;
  std::string output;
};

class ExecRuns : public ExecApiTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(ExecRuns, GiveTheChildWhatWasAsked) {
  // Copied because the expected text may be edited and GetParam gives a const reference.
  auto request = GetParam().request;
  auto expected = GetParam().output;
  // The daemon's working directory is only known here.
  if (expected.find("{daemon_dir}") != std::string::npos) {
    // 12 is the length of "{daemon_dir}"; only its first occurrence is replaced.
    expected.replace(expected.find("{daemon_dir}"), 12, daemon_directory().string());
  }
  auto child = start(request);
  EXPECT_EQ(read_stream(child.stdout_stream).bytes(), expected);
  EXPECT_EQ(exit_of(child), exit_status(0));
}

// An empty working directory behaves like none given. "echo" is found through PATH and receives "a
// b" as one argument. Merge keeps the inherited PATH (${PATH:+path} prints "path" only when it is
// set and non-empty) and overrides the mark. Replace with an empty object and Clear both leave env
// with nothing to print.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecRuns,
    ::testing::Values(
        RunCase{"NoDirectory", ExecRequest{"pwd", {}}, "{daemon_dir}\n"},
        RunCase{"EmptyDirectory", ExecRequest{"pwd", {}, std::nullopt, json::Value("")}, "{daemon_dir}\n"},
        RunCase{"Directory", ExecRequest{"pwd", {}, std::nullopt, json::Value("/")}, "/\n"},
        RunCase{"ProgramFoundThroughPath", ExecRequest{"echo", {"a b", "c"}}, "a b c\n"},
        RunCase{"Merge",
                ExecRequest{"/bin/sh", {"-c", "echo \"$TROVAND_TEST_MARK:${PATH:+path}\""}, std::nullopt, {},
                            R"({"type":"Merge","value":{"TROVAND_TEST_MARK":"merged"}})"},
                "merged:path\n"},
        RunCase{"ReplaceEmpty", ExecRequest{"/usr/bin/env", {}, std::nullopt, {}, R"({"type":"Replace","value":{}})"},
                ""},
        RunCase{"Replace", ExecRequest{"/usr/bin/env", {}, std::nullopt, {}, R"({"type":"Replace","value":{"A":"1"}})"},
                "A=1\n"},
        RunCase{"ReplaceInTerminal",
                ExecRequest{"/usr/bin/env", {}, PtyRequest{}, {}, R"({"type":"Replace","value":{"A":"1"}})"},
                "A=1\r\n"},
        RunCase{"Clear", ExecRequest{"/usr/bin/env", {}, std::nullopt, {}, R"({"type":"Clear"})"}, ""},
        RunCase{"Inherit", shell("echo \"$TROVAND_TEST_MARK\"", std::nullopt), "daemon-value\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExecApiTest, ChildrenStartWithSigpipeAtItsDefault) {
  // The SigIgn mask puts signal n at bit n-1; for SIGPIPE (13) that is 1 << 12 = 0x1000.
  constexpr std::uint64_t sigpipe_bit = std::uint64_t{1} << (SIGPIPE - 1);
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "plain");
    // grep reads /proc/self/status, which is its own status, so the line shows what the child
    // inherited. The line looks like "SigIgn:\t<hex>" and stoull parses the hex after the tab,
    // stopping at the line end, "\r" included.
    auto child = start(ExecRequest{"/bin/grep", {"SigIgn", "/proc/self/status"},
                                   terminal ? std::optional<PtyRequest>(PtyRequest{}) : std::nullopt});
    const auto line = read_stream(child.stdout_stream).bytes();
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const auto ignored = std::stoull(line.substr(tab + 1), nullptr, 16);
    EXPECT_EQ(ignored & sigpipe_bit, 0u) << line;
    EXPECT_EQ(exit_of(child), exit_status(0));
  }
}

TEST_F(ExecApiTest, ManyShortChildrenAtOnceLeaveNoZombieAndNoDescriptor) {
  // Warm-up: whatever the daemon opens once for children stays open.
  auto warm = start(shell("echo warm", PtyRequest{}));
  client().close_stream(warm.stdin_stream);
  read_stream(warm.stdout_stream);
  exit_of(warm);
  ASSERT_TRUE(eventually([&] { return open_descriptor_count(daemon().pid()) > 0; }));
  std::this_thread::sleep_for(200ms);
  const auto baseline = open_descriptor_count(daemon().pid());

  std::vector<Child> children;
  // All 200 calls are sent before any answer is read, so the starts overlap; even-numbered
  // children get a terminal.
  for (int i = 0; i < 200; ++i) {
    children.push_back(send_exec(shell(fmt::format("echo {}", i), i % 2 == 0 ? std::optional<PtyRequest>(PtyRequest{})
                                                                             : std::nullopt)));
  }
  for (auto& child : children) {
    take_answer(child);
    ASSERT_TRUE(child.exit_code) << child.answer.request_error() << text(child.answer.result);
    // Closing stdin leaves no stream that could hold a descriptor open in the daemon.
    client().close_stream(child.stdin_stream);
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    const auto expected = fmt::format("{}\n", i);
    // Child i prints i, e.g. child 4 (a terminal child) gives "4\r\n" and child 5 gives "5\n".
    EXPECT_EQ(read_stream(children[i].stdout_stream).bytes(), i % 2 == 0 ? terminal_lines(expected) : expected);
    EXPECT_EQ(exit_of(children[i]), exit_status(0));
  }
  expect_no_zombies();
  // Once every child has ended and been reaped, the daemon must hold no more descriptors than
  // before.
  EXPECT_TRUE(eventually([&] { return open_descriptor_count(daemon().pid()) <= baseline; }))
      << "descriptors: " << open_descriptor_count(daemon().pid()) << ", before: " << baseline;
}

// ---- kill, process table, platform, environment -----------------------------------

TEST_F(ExecApiTest, KillRefusesUnknownPidsAndUnsupportedSignals) {
  // The daemon's own pid is a live target, so these cases show that refusal comes from the signal
  // check; the has_exited check at the end confirms that no signal was delivered.
  const std::int64_t own = daemon().pid();
  // A pid above the kernel's limit (4194304 at most) is never in the table.
  constexpr std::int64_t absent = 2'000'000'000;
  struct Case {
    std::int64_t pid;
    std::int64_t signal;
    std::string error;
  };
  for (const auto& c : {Case{own, 16, "unsupported signal 16"}, Case{own, 0, "unsupported signal 0"},
                        Case{own, 32, "unsupported signal 32"}, Case{own, -9, "unsupported signal -9"},
                        Case{absent, 9, fmt::format("No process with pid {} found", absent)},
                        Case{0, 15, "No process with pid 0 found"}, Case{-1, 15, "No process with pid -1 found"}}) {
    SCOPED_TRACE(fmt::format("kill({}, {})", c.pid, c.signal));
    auto outcome = call("kill", {{"pid", json::Value(c.pid)}, {"signal", json::Value(c.signal)}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.request_error(), c.error);
  }
  EXPECT_FALSE(daemon().has_exited());
}

TEST_F(ExecApiTest, KillSignalsAChild) {
  auto child = start(shell("sleep 100"));
  // Signal 15 ends sh, which has no trap here, so the status has no exit code.
  auto outcome = call("kill", {{"pid", json::Value(std::int64_t{child.pid})}, {"signal", json::Value(std::int64_t{15})}});
  ASSERT_TRUE(outcome.ok) << outcome.request_error();
  EXPECT_EQ(text(outcome.result), "true");
  EXPECT_EQ(exit_of(child), exit_status(std::nullopt));
}

TEST_F(ExecApiTest, ProcessInfoListsChildrenAndGrandchildrenAtOneLevel) {
  // The shell starts one sleep in the background and one in the foreground, which gives it two
  // children of its own.
  auto child = start(shell("sleep 100 & sleep 101; wait"));
  const std::int64_t own = daemon().pid();
  json::Value info;
  std::vector<std::int64_t> grandchildren;
  // Polls until both grandchildren appear in the daemon's flat "children" list with the shell as
  // their parent, since the two sleeps start after the exec answer.
  ASSERT_TRUE(eventually([&] {
    auto outcome = call("getProcessInfo", {{"pid", json::Value(own)}});
    if (!outcome.ok) return false;
    info = outcome.result;
    grandchildren.clear();
    for (const auto& process : info.find("children")->as_array()) {
      if (integer(process, "parent") == child.pid) grandchildren.push_back(integer(process, "pid"));
    }
    return grandchildren.size() == 2;
  })) << text(info);
  EXPECT_EQ(integer(info, "pid"), own);
  // The daemon was started by this test process.
  EXPECT_EQ(integer(info, "parent"), ::getpid());
  bool child_listed = false;
  for (const auto& process : info.find("children")->as_array()) {
    // Every entry carries a null "children" member: the tree is flattened to one level.
    EXPECT_TRUE(process.find("children")->is_null());
    if (integer(process, "pid") == child.pid) {
      child_listed = true;
      EXPECT_EQ(text(*process.find("cmd")), R"(["/bin/sh","-c","sleep 100 & sleep 101; wait"])");
      // Sleep, because the shell is blocked waiting on its children.
      EXPECT_EQ(text(*process.find("status")), R"({"type":"Sleep"})");
      EXPECT_EQ(process.find("cwd")->as_string(), daemon_directory().string());
    }
  }
  EXPECT_TRUE(child_listed) << text(info);
  // Killing both grandchildren lets the shell's `wait` return, so it exits with 0.
  for (auto pid : grandchildren) ::kill(static_cast<pid_t>(pid), SIGKILL);
  // The shell's `wait` returns once both are gone.
  EXPECT_EQ(exit_of(child), exit_status(0));
  expect_no_zombies();
}

TEST_F(ExecApiTest, ProcessInfoOfAMissingPidIsNull) {
  // Unlike kill, an unknown pid is not an error here: the call succeeds with a null result.
  auto outcome = call("getProcessInfo", {{"pid", json::Value(std::int64_t{2'000'000'000})}});
  ASSERT_TRUE(outcome.ok) << outcome.request_error();
  EXPECT_TRUE(outcome.result.is_null());
}

// Every entry is checked for a null "children" member, but only the daemon's own entry is checked
// in detail.
TEST_F(ExecApiTest, ProcessListHasEveryProcessWithoutChildren) {
  auto outcome = call("getProcessList");
  ASSERT_TRUE(outcome.ok) << outcome.request_error();
  bool daemon_listed = false;
  for (const auto& process : outcome.result.as_array()) {
    EXPECT_TRUE(process.find("children")->is_null());
    if (integer(process, "pid") != daemon().pid()) continue;
    daemon_listed = true;
    EXPECT_EQ(integer(process, "parent"), ::getpid());
    // The name is cut to 15 characters, as the kernel does for process names, while "exe" is the
    // fully resolved path of the binary.
    EXPECT_EQ(process.find("name")->as_string(), fs::path(daemon_binary()).filename().string().substr(0, 15));
    EXPECT_EQ(process.find("exe")->as_string(), fs::canonical(daemon_binary()).string());
  }
  EXPECT_TRUE(daemon_listed);
}

TEST_F(ExecApiTest, PlatformAndEnvironment) {
  auto platform = call("getPlatform");
  ASSERT_TRUE(platform.ok) << platform.request_error();
  // Compared as raw text, so member order and spacing matter; the expected values hold only on a
  // Linux x86_64 host.
  EXPECT_EQ(platform.result_text, R"({"os":"linux","arch":"x86_64"})");

  auto environment = call("getEnvironmentInternal");
  ASSERT_TRUE(environment.ok) << environment.request_error();
  EXPECT_EQ(environment.result.find("os")->as_string(), "linux");
  // The environment reported is the daemon's own, so it contains the mark that SetUp gave it.
  const auto* mark = environment.result.find("environment")->find(daemon_mark);
  ASSERT_NE(mark, nullptr) << text(environment.result);
  EXPECT_EQ(mark->as_string(), "daemon-value");
}

}  // namespace
}  // namespace trovand::testing
