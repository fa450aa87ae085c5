// Starting children with pipes and in terminals: what the child gets
// (environment, directory, signals, descriptors, terminal) and how failures
// to start come back.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "exec/launch.hpp"
#include "exec_test_support.hpp"
#include "support/temp_dir.hpp"

namespace trovand::exec::testing {
namespace {

// Each test of this fixture runs twice, once with plain pipes and once in a terminal. way()
// returns the current parameter.
class BothWays : public ExecTest, public ::testing::WithParamInterface<Way> {
 protected:
  Way way() const { return GetParam(); }

  // Starts the child and blocks until it has finished and its output has been collected. The
  // PtyOptions are passed on to the support run_child.
  Finished run_child(Command command, PtyOptions options = {}) {
    return run(testing::run_child(way(), std::move(command), reaper_, options));
  }

  // Only starts the child and returns the handle or the error, so failure tests can inspect the
  // error. The testing:: qualifier reaches the namespace functions, not the members with the same
  // names.
  Result<ProcessHandle> start_one(Command command) {
    return run([](Way way, Command command, const ChildReaper& reaper) -> util::Awaitable<Result<ProcessHandle>> {
      co_return co_await testing::start(way, command, reaper);
    }(way(), std::move(command), reaper_));
  }
};

// way_name names each instance, so every test name ends with the way it ran.
INSTANTIATE_TEST_SUITE_P(Exec, BothWays, ::testing::Values(Way::Plain, Way::Terminal),
                         [](const auto& info) { return way_name(info.param); });

// ---- Failures to start -----------------------------------------------------------

TEST_P(BothWays, AMissingProgramFailsWithItsOsErrorAndLeavesNoChild) {
  // One absolute path and one bare name that has to be searched for. Both must fail with ENOENT.
  for (const char* program : {"/nonexistent/trovand-missing", "trovand-missing-program"}) {
    auto handle = start_one(command(program));
    ASSERT_FALSE(handle) << program;
    const auto& root = handle.error().root_cause();
    EXPECT_EQ(root.os_code, ENOENT);
    EXPECT_EQ(root.io_kind, IoKind::NotFound);
    EXPECT_EQ(root.text, "No such file or directory (os error 2)");
    // The two ways word the outer message differently. The plain form contains the command's text
    // form: cwd None, no arguments, env Inherit.
    const std::string outer =
        way() == Way::Plain ? fmt::format("Failed to execute \"{}\" (cwd None, arguments [], env Inherit)", program)
                            : fmt::format("Child process failed to execute {}", program);
    EXPECT_EQ(handle.error().message(), outer);
    EXPECT_TRUE(children_of_this_process().empty()) << "the failed child was not reaped";
  }
}

TEST_P(BothWays, AMissingWorkingDirectoryFailsBeforeTheProgramRuns) {
  trovand::testing::TempDir dir;
  // touch would create "started" only if the program ran, so its absence shows the failure came
  // before the program started.
  auto touching = command("touch", {(dir / "started").native()});
  touching.current_dir = dir / "missing";
  auto handle = start_one(touching);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().root_cause().os_code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST_P(BothWays, ADirectoryOf4096BytesIsTooLongAndOneOf4095IsTried) {
  // Components of 200 bytes, below the limit of one name.
  auto path_of_length = [](std::size_t length) {
    // Each step adds "/" and at most 199 'd's, and the last component is cut to hit the length
    // exactly. For 4095: twenty full steps make 4000, then "/" and 94 d's make 4095.
    std::string path;
    while (path.size() < length) path += "/" + std::string(std::min<std::size_t>(199, length - path.size() - 1), 'd');
    return path;
  };
  // On Linux a path of 4096 bytes or more fails with ENAMETOOLONG. One of 4095 bytes fits the
  // limit, so it gets tried and fails with ENOENT because the directories do not exist.
  for (auto [length, expected] : {std::pair{4096, ENAMETOOLONG}, std::pair{4095, ENOENT}}) {
    auto in_long_directory = command("true");
    in_long_directory.current_dir = path_of_length(length);
    // Checks that the builder hit the exact length before the test relies on it.
    ASSERT_EQ(in_long_directory.current_dir->native().size(), static_cast<std::size_t>(length));
    auto handle = start_one(in_long_directory);
    ASSERT_FALSE(handle) << length;
    EXPECT_EQ(handle.error().root_cause().os_code, expected) << length << ": " << handle.error().full_text();
  }
}

TEST_P(BothWays, ANulByteFailsBeforeAnythingStarts) {
  // Starts from a valid echo command and applies one change, so each case differs in a single
  // field.
  auto with_nul = [](auto change) {
    auto c = command("echo", {"a"});
    change(c);
    return c;
  };
  const std::vector<std::pair<Command, std::string>> cases = {
      {with_nul([](Command& c) { c.program = std::string("ec\0ho", 5); }), "Program path string cannot contain 0 byte"},
      {with_nul([](Command& c) { c.arguments.push_back(std::string("a\0b", 3)); }),
       "Argument string cannot contain 0 byte"},
      {with_nul([](Command& c) {
         // Giving a length of 3 keeps the embedded NUL; without it the string would end after "A".
         c.env.value = EnvironmentOpts::Replace{{{std::string("A\0B", 3), "v"}}};
       }),
       "Env string cannot contain 0 byte"},
      {with_nul([](Command& c) {
         c.env.value = EnvironmentOpts::Merge{{{"A", std::string("v\0w", 3)}}};
       }),
       "Env string cannot contain 0 byte"},
  };
  for (const auto& [bad, text] : cases) {
    auto handle = start_one(bad);
    ASSERT_FALSE(handle) << text;
    if (way() == Way::Terminal) {
      // A message of its own, which the service does not take for an I/O error.
      EXPECT_EQ(handle.error().full_text(), text);
      EXPECT_FALSE(handle.error().root_cause().io_kind);
    } else {
      EXPECT_EQ(handle.error().root_cause().text, text);
      EXPECT_EQ(handle.error().root_cause().io_kind, IoKind::InvalidInput);
    }
  }
  // None of the cases may leave a child behind.
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST_P(BothWays, AVariableNameSetenvWouldRefuseFailsWithEinval) {
  auto bad = command("true");
  // A name containing '=' is one that setenv rejects. The start fails with EINVAL and leaves no
  // child.
  bad.env.value = EnvironmentOpts::Merge{{{"A=B", "v"}}};
  auto handle = start_one(bad);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().root_cause().os_code, EINVAL);
  EXPECT_TRUE(children_of_this_process().empty());
}

// ---- What the child gets -----------------------------------------------------------

TEST_P(BothWays, EnvironmentIsBuiltAsAsked) {
  using Env = EnvironmentOpts;
  // The line this process's own variable should produce in an inherited environment.
  const std::string inherited = fmt::format("{}={}", inherited_name, inherited_value);
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    bool exactly = false;  // nothing but `present`
  };
  // Clear and an empty Replace both expect an empty environment. Merge must override the inherited
  // value, add ADDED and keep PATH, and absent checks that the old inherited line is gone.
  const std::vector<Case> cases = {
      {"Clear", Env{Env::Clear{}}, {}, {}, true},
      {"Replace with nothing", Env{Env::Replace{}}, {}, {}, true},
      {"Replace", Env{Env::Replace{{{"ONLY", "this"}, {"AND", "that"}}}}, {"AND=that", "ONLY=this"}, {}, true},
      {"Inherit", Env{Env::Inherit{}}, {inherited}, {}},
      {"Merge",
       Env{Env::Merge{{{inherited_name, "requested"}, {"ADDED", "yes"}}}},
       {fmt::format("{}=requested", inherited_name), "ADDED=yes", "PATH=" + std::string(::getenv("PATH"))},
       {inherited}},
  };
  for (const auto& c : cases) {
    // `env` is found without PATH too: in the default search path.
    auto printing = command("env");
    printing.env = c.env;
    auto finished = run_child(printing);
    // Sorting makes the exact cases comparable with present lists written in sorted order, such as
    // "AND=that" before "ONLY=this".
    auto lines = lines_of(finished.output);
    std::sort(lines.begin(), lines.end());
    const std::set<std::string> seen(lines.begin(), lines.end());
    if (c.exactly) EXPECT_EQ(lines, c.present) << c.name;
    for (const auto& entry : c.present) EXPECT_TRUE(seen.contains(entry)) << c.name << ": " << entry;
    for (const auto& entry : c.absent) EXPECT_FALSE(seen.contains(entry)) << c.name << ": " << entry;
    EXPECT_EQ(finished.status.value(), ExitStatus{0}) << c.name;
  }
}

TEST_P(BothWays, TheProgramIsLookedUpInTheChildsPath) {
  trovand::testing::TempDir dir;
  const auto script = dir / "trovand-found";
  // The script prints $PWD, so its output proves both that it was found and that current_dir was
  // applied.
  std::ofstream(script) << "#!/bin/sh\necho found in $PWD\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto no_hash_bang = dir / "trovand-plain-script";
  std::ofstream(no_hash_bang) << "echo run by the shell\n";
  std::filesystem::permissions(no_hash_bang, std::filesystem::perms::owner_all);

  auto found = command("trovand-found");
  // The child's PATH starts with a missing directory, so the search has to move past a failing
  // entry to reach dir. This process's own PATH does not contain dir.
  found.env.value = EnvironmentOpts::Merge{{{"PATH", "/nonexistent:" + dir.path().native()}}};
  found.current_dir = dir.path();
  EXPECT_EQ(lines_of(run_child(found).output), std::vector<std::string>{"found in " + dir.path().native()});

  // The file has no #! line, yet the expected output shows it still runs as a shell script.
  auto script_without_interpreter = command(no_hash_bang.native());
  EXPECT_EQ(lines_of(run_child(script_without_interpreter).output), std::vector<std::string>{"run by the shell"});
}

// /proc/self/status of the child's program: SigBlk, the mask, and SigIgn, the
// ignored signals, in hexadecimal.
TEST_P(BothWays, TheProgramStartsWithAnEmptyMaskAndSigpipeAtItsDefault) {
  // cat reads its own status file, so the masks shown are those of the program that was started.
  auto finished = run_child(command("cat", {"/proc/self/status"}));
  std::map<std::string, std::uint64_t> masks;
  for (const auto& line : lines_of(finished.output)) {
    for (const char* field : {"SigBlk:", "SigIgn:"}) {
      // The value after the field name is parsed as hexadecimal; stoull skips the leading
      // whitespace.
      if (line.starts_with(field)) masks[field] = std::stoull(line.substr(std::strlen(field)), nullptr, 16);
    }
  }
  ASSERT_EQ(masks.size(), 2u) << finished.output;
  EXPECT_EQ(masks["SigBlk:"], 0u);
  // Signal n is bit n-1 of the mask. Only the SIGPIPE bit is checked in SigIgn; other ignored
  // signals are not tested.
  EXPECT_EQ(masks["SigIgn:"] & (std::uint64_t{1} << (SIGPIPE - 1)), 0u);
}

TEST_P(BothWays, APipelineEndsQuietlyWhenItsReaderLeaves) {
  // When head exits, yes meets a closed pipe. The empty errors shows no write error was reported,
  // and the status of the pipeline is the status of head.
  auto finished = run_child(shell("yes | head -n 1"));
  EXPECT_EQ(lines_of(finished.output), std::vector<std::string>{"y"});
  EXPECT_EQ(finished.errors, "");
  EXPECT_EQ(finished.status.value(), ExitStatus{0});
}

TEST_P(BothWays, TheProgramKeepsOnlyItsStandardStreams) {
  // `ls` lists its own descriptors: the three streams and the listing's.
  auto finished = run_child(command("ls", {"/proc/self/fd"}));
  std::istringstream words(finished.output);
  std::set<std::string> descriptors{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  // Descriptor 3 is the one ls opens to read the directory. Any other number would be a descriptor
  // carried over from the parent.
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2", "3"}));
}

TEST_P(BothWays, ExitCodesAndSignals) {
  EXPECT_EQ(run_child(shell("exit 3")).status.value(), ExitStatus{3});
  EXPECT_EQ(run_child(command("true")).status.value(), ExitStatus{0});
  // The shell sends SIGKILL to itself. A death by signal gives an ExitStatus with no code.
  EXPECT_EQ(run_child(shell("kill -KILL $$")).status.value(), ExitStatus{std::nullopt});
}

TEST_P(BothWays, KillAndTerminateEndTheChildWithoutAnExitCode) {
  for (bool killing : {true, false}) {
    const auto status =
        run([](Way way, bool killing, const ChildReaper& reaper) -> util::Awaitable<Result<ExitStatus>> {
          auto handle = co_await start(way, command("sleep", {"30"}), reaper);
          EXPECT_TRUE(handle);
          auto signalled = killing ? co_await handle->control.kill() : co_await handle->control.terminate();
          EXPECT_TRUE(signalled);
          // A plain child is reaped by `kill` itself; its status is kept for `wait`.
          if (killing && way == Way::Plain) {
            EXPECT_TRUE(handle->control.reaped());
            // state_letter returning '\0' means the pid has no entry any more, so the child has
            // already been reaped.
            EXPECT_EQ(state_letter(handle->pid), '\0');
          }
          co_return co_await handle->control.wait();
        }(way(), killing, reaper_));
    EXPECT_EQ(status.value(), ExitStatus{std::nullopt}) << (killing ? "kill" : "terminate");
  }
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST_P(BothWays, InputWrittenWhileOutputIsReadComesBack) {
  // Far beyond a pipe's buffer for the plain way, so that writing and reading
  // must take turns; a terminal's line discipline takes lines, not streams.
  const std::string input = way() == Way::Plain ? std::string(1 << 20, 'x') + "\n" : "one line\n";
  const auto output = run([](Way way, std::string input, const ChildReaper& reaper) -> util::Awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    // Echo is turned off so the terminal does not copy the typed line into the output.
    auto handle = co_await start(way, command("head", {"-n", "1"}), reaper, PtyOptions{24, 80, false});
    EXPECT_TRUE(handle);
    auto write = [](ChildInput& in, const std::string& bytes) -> util::Awaitable<void> {
      auto written =
          co_await in.write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      EXPECT_TRUE(written);
    };
    // && runs the writer and the reader at the same time and waits for both. Writing first and
    // reading afterwards would stall once both pipes are full.
    auto output = co_await (write(handle->stdin_writer, input) && read_to_end(handle->stdout_reader));
    EXPECT_EQ((co_await handle->control.wait()).value(), ExitStatus{0});
    co_return output;
  }(way(), input, reaper_));
  EXPECT_EQ(lines_of(output), std::vector<std::string>{input.substr(0, input.size() - 1)});
}

// ---- Terminals -----------------------------------------------------------------

class Terminal : public ExecTest {};

TEST_F(Terminal, ErrorsAndOutputShareTheTerminalAndThereIsNoErrorReader) {
  const auto finished = run([](const ChildReaper& reaper) -> util::Awaitable<Finished> {
    auto handle = co_await start(Way::Terminal, shell("echo out; echo err >&2"), reaper);
    // In a terminal, stderr goes to the same terminal, so there is no separate error reader, but
    // there is a resizer.
    EXPECT_FALSE(handle->stderr_reader);
    EXPECT_TRUE(handle->resizer);
    co_return co_await finish(*handle);
  }(reaper_));
  EXPECT_EQ(lines_of(finished.output), (std::vector<std::string>{"out", "err"}));
}

TEST_F(Terminal, EchoIsOffWhenAsked) {
  for (bool echo : {true, false}) {
    const auto output = run([](bool echo, const ChildReaper& reaper) -> util::Awaitable<std::string> {
      auto handle = co_await start(Way::Terminal, command("head", {"-n", "1"}), reaper, PtyOptions{24, 80, echo});
      const std::string typed = "typed\n";
      EXPECT_TRUE(co_await handle->stdin_writer.write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(typed.data()), typed.size())));
      co_return (co_await finish(*handle)).output;
    }(echo, reaper_));
    // With echo on, the terminal shows "typed" once as it is typed and head prints it again, so
    // two lines are expected.
    const auto expected = echo ? std::vector<std::string>{"typed", "typed"} : std::vector<std::string>{"typed"};
    EXPECT_EQ(lines_of(output), expected) << "echo " << echo;
  }
}

TEST_F(Terminal, StartsWithTheAskedSizeAndTakesANewOne) {
  const auto output = run([](const ChildReaper& reaper) -> util::Awaitable<std::string> {
    auto handle =
        co_await start(Way::Terminal, shell("stty size; read line; stty size"), reaper, PtyOptions{30, 100, false});
    // The terminal turns "\n" into "\r\n" on output. Reading up to that point makes sure the first
    // stty has run before the resize.
    auto first = co_await read_until(handle->stdout_reader, "30 100\r\n");
    // The shell is blocked in read at this point, so the second stty, run after the newline,
    // reports 40 120.
    EXPECT_TRUE(handle->resizer->resize(40, 120));
    const std::string enter = "\n";
    EXPECT_TRUE(co_await handle->stdin_writer.write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(enter.data()), enter.size())));
    co_return first + (co_await finish(*handle)).output;
  }(reaper_));
  EXPECT_EQ(lines_of(output), (std::vector<std::string>{"30 100", "40 120"}));
}

TEST_F(Terminal, TheResizerFailsOnceTheOutputReaderIsGone) {
  run([](const ChildReaper& reaper) -> util::Awaitable<void> {
    auto handle = co_await start(Way::Terminal, command("true"), reaper);
    // The resizer is moved out, then the output reader is dropped in its own scope. After that,
    // resizing is expected to fail with EBADF.
    PtyResizer resizer = std::move(*handle->resizer);
    { [[maybe_unused]] auto gone = std::move(handle->stdout_reader); }
    auto resized = resizer.resize(10, 10);
    EXPECT_FALSE(resized);
    if (!resized) EXPECT_EQ(resized.error().root_cause().os_code, EBADF);
    EXPECT_TRUE(co_await handle->control.wait());
  }(reaper_));
}

// ---- Preparation -----------------------------------------------------------------

TEST(LaunchPlan, CandidatesFollowThePathOfTheChildsEnvironment) {
  // Builds a Command with no arguments and no cwd, and keeps only the candidates that
  // prepare_launch computes for it.
  auto plan_for = [](std::string program, EnvironmentOpts env) {
    return detail::prepare_launch(Command{std::move(program), {}, std::nullopt, std::move(env)}).value().candidates;
  };
  using V = std::vector<std::string>;
  // The empty entry between "::" gives the bare name, in its place in the PATH order.
  EXPECT_EQ(plan_for("ls", {EnvironmentOpts::Replace{{{"PATH", "/a::/b"}}}}), (V{"/a/ls", "ls", "/b/ls"}));
  // With no PATH at all, the search falls back to /bin and then /usr/bin.
  EXPECT_EQ(plan_for("ls", {EnvironmentOpts::Clear{}}), (V{"/bin/ls", "/usr/bin/ls"}));
  // A name containing a slash is not searched for and is taken as it stands.
  EXPECT_EQ(plan_for("./x/ls", {EnvironmentOpts::Clear{}}), (V{"./x/ls"}));
  // An empty program gives no candidates at all.
  EXPECT_EQ(plan_for("", {EnvironmentOpts::Inherit{}}), V{});
}

TEST(LogForms, CommandsAndStatusesRenderAsInTheLogs) {
  Command c{"ls", {"-l", "a\"b"}, std::filesystem::path("/tmp"), EnvironmentOpts{EnvironmentOpts::Merge{{{"A", "1"}}}}};
  // The text form quotes the program, then lists cwd, arguments and env in parentheses. The quote
  // inside an argument is escaped.
  EXPECT_EQ(text_form(c), R"("ls" (cwd Some("/tmp"), arguments ["-l", "a\"b"], env Merge { value: {"A": "1"} }))");
  EXPECT_EQ(
      debug_form(c),
      R"(Command { program: "ls", arguments: ["-l", "a\"b"], current_dir: Some("/tmp"), env: Merge { value: {"A": "1"} } })");
  EXPECT_EQ(debug_form(PtyOptions{24, 80, false}), "PtyOptions { rows: 24, cols: 80, echo: false }");
  // An ExitStatus shows its code as Some(n) when there is one and as None when there is not.
  EXPECT_EQ(fmt::format("{}", ExitStatus{3}), "ExitStatus { code: Some(3) }");
  EXPECT_EQ(fmt::format("{}", ExitStatus{}), "ExitStatus { code: None }");
  // A system-call error is shown as the errno name followed by its description.
  EXPECT_EQ(syscall_error(ENOENT).full_text(), "ENOENT: No such file or directory");
}

}  // namespace
}  // namespace trovand::exec::testing
