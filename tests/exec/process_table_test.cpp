// Reading the process table: the real one with this test's own children,
// and a made-up one with the cases the real one seldom shows on demand (a
// process that vanished, details that cannot be read, unknown states).

#include "exec/process_table.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "exec_test_support.hpp"
#include "support/temp_dir.hpp"

namespace trovand::exec::testing {
namespace {

namespace fs = std::filesystem;

// Collects pids in the order the entries come, so the tests below check the order that
// descendants_of returns, not just the set of pids.
std::vector<pid_t> pids_of(const std::vector<const ProcessEntry*>& entries) {
  std::vector<pid_t> pids;
  for (const auto* entry : entries) pids.push_back(entry->pid);
  return pids;
}

class ProcessTableOfThisProcess : public ExecTest {};

TEST_F(ProcessTableOfThisProcess, ListsItWithItsChildrenAndGrandchildrenAtOneLevel) {
  run([](const ChildReaper& reaper) -> util::Awaitable<void> {
    // The shell tells the pid of its own child once it has started it.
    auto handle = co_await start(Way::Plain, shell("sleep 30 & echo $!; wait"), reaper);
    EXPECT_TRUE(handle);
    const auto line = co_await read_until(handle->stdout_reader, "\n");
    // read_until hands back the line with its newline, and std::stoi stops at the first non-digit,
    // so the newline is ignored.
    const pid_t grandchild = std::stoi(line);
    // Until `sleep` runs and sleeps, the grandchild is still the shell.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every millisecond for up to 10 s. If the deadline passes, the loop just ends and the
    // name and command checks below report the failure.
    while (state_letter(grandchild) != 'S' && std::chrono::steady_clock::now() < deadline) {
      co_await trovand::testing::sleep_for(1ms);
    }

    // Reads the real table with no root given, so the checks below look at live processes.
    auto table = ProcessTable::read();
    EXPECT_TRUE(table);
    const auto* self = table->find(::getpid());
    EXPECT_NE(self, nullptr);
    if (self != nullptr) {
      EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe").native());
      EXPECT_EQ(self->cwd, fs::current_path().native());
      EXPECT_FALSE(self->cmd.empty());
      // The environment the process started with (later setenv calls do not show).
      EXPECT_NE(std::find(self->environment.begin(), self->environment.end(), fmt::format("PATH={}", ::getenv("PATH"))),
                self->environment.end());
      EXPECT_EQ(self->parent, ::getppid());
    }
    // Exactly two entries in this order: the direct child, then its child. The grandchild sits in
    // the same flat list, not nested under the shell.
    EXPECT_EQ(pids_of(table->descendants_of(::getpid())), (std::vector<pid_t>{handle->pid, grandchild}));
    const auto* sleeper = table->find(grandchild);
    EXPECT_NE(sleeper, nullptr);
    if (sleeper != nullptr) {
      EXPECT_EQ(sleeper->name, "sleep");
      EXPECT_EQ(sleeper->cmd, (std::vector<std::string>{"sleep", "30"}));
      EXPECT_EQ(sleeper->parent, handle->pid);
      EXPECT_EQ(sleeper->status, ProcessState::Sleep);
    }

    ::kill(grandchild, SIGKILL);
    // The grandchild has already had SIGKILL, so killing the shell through its control leaves
    // neither process running after the test.
    EXPECT_TRUE(co_await handle->control.kill());
  }(reaper_));
}

// A directory laid out like /proc.
class MadeUpTable : public ::testing::Test {
 protected:
  // An empty stat writes no stat file, only the directory. That stands for a pid that was listed
  // but ended before its stat was read.
  void process(const std::string& pid, const std::string& stat) {
    fs::create_directories(dir_ / pid);
    if (!stat.empty()) std::ofstream(dir_ / pid / "stat") << stat;
  }
  // Binary mode keeps the NUL separators of cmdline and environ. The pid's directory must already
  // exist, so process comes first.
  void detail(const std::string& pid, const std::string& name, std::string_view content) {
    std::ofstream(dir_ / pid / name, std::ios::binary) << content;
  }

  trovand::testing::TempDir dir_;
};

TEST_F(MadeUpTable, SkipsVanishedProcessesAndLeavesUnreadableDetailsEmpty) {
  // The expected name "name) (with) parens" shows that the name runs from the first '(' to the
  // last ')', so parentheses inside the name do not cut it short.
  process("100", "100 (name) (with) parens) S 1 100 100 0 -1 4194560");
  // The explicit length of 12 keeps the NULs. "prog\0--flag\0" gives two arguments, and the
  // trailing NUL adds no empty one.
  detail("100", "cmdline", std::string_view("prog\0--flag\0", 12));
  detail("100", "environ", std::string_view("A=1\0B=2\0", 8));
  fs::create_symlink("/usr/bin/prog", dir_ / "100" / "exe");
  fs::create_symlink("/home", dir_ / "100" / "cwd");
  // Another user's process: its details cannot be read.
  process("200", "200 (other) Y 100 200 200 0 -1 4194560");
  // An environ that is a directory cannot be read as a file. That is how this test makes the
  // details unreadable, while the entry itself stays listed.
  fs::create_directories(dir_ / "200" / "environ");
  process("300", "");  // ended between the listing and the reading
  process("400", "400 (grandchild) Z 200 400 400 0 -1 4194560");
  // A parent field of 0 is expected to come back as no parent at all.
  process("1", "1 (init) S 0 1 1 0 -1 4194560");
  // A non-numeric directory is not listed, even though it has a stat file.
  process("not-a-pid", "5 (x) S 1");
  // The self link points at pid 1, as in /proc. The expected listing still holds pid 1 only once.
  fs::create_symlink("1", dir_ / "self");

  // Passing a root directory makes the table read this tree in place of /proc.
  auto table = ProcessTable::read(dir_.path());
  ASSERT_TRUE(table) << table.error().full_text();
  // Pointers to every process are gathered so that pids_of can be reused. They are sorted because
  // the listing order is not part of the contract tested here.
  std::vector<pid_t> listed = pids_of([&] {
    std::vector<const ProcessEntry*> all;
    for (const auto& entry : table->processes()) all.push_back(&entry);
    return all;
  }());
  std::sort(listed.begin(), listed.end());
  // 300 has no stat and is dropped; not-a-pid and self are skipped.
  EXPECT_EQ(listed, (std::vector<pid_t>{1, 100, 200, 400}));

  const auto& named = *table->find(100);
  EXPECT_EQ(named.name, "name) (with) parens");
  EXPECT_EQ(named.cmd, (std::vector<std::string>{"prog", "--flag"}));
  EXPECT_EQ(named.environment, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(named.exe, "/usr/bin/prog");
  EXPECT_EQ(named.cwd, "/home");
  EXPECT_EQ(named.status, ProcessState::Sleep);
  EXPECT_EQ(named.parent, 1);

  const auto& other = *table->find(200);
  // 'Y' is not a known state letter, so the state is Unknown. Details that cannot be read come
  // back empty, and reading the table does not fail because of them.
  EXPECT_EQ(other.status, ProcessState::Unknown);
  EXPECT_TRUE(other.cmd.empty());
  EXPECT_TRUE(other.environment.empty());
  EXPECT_EQ(other.exe, "");
  EXPECT_EQ(other.cwd, "");

  EXPECT_EQ(table->find(1)->parent, std::nullopt);
  EXPECT_EQ(table->find(300), nullptr);
  // 200 has parent 100 and 400 has parent 200, so both count as descendants of 100, with the
  // direct child first.
  EXPECT_EQ(pids_of(table->descendants_of(100)), (std::vector<pid_t>{200, 400}));
  // No entry names 400 as its parent, so it has no descendants.
  EXPECT_TRUE(table->descendants_of(400).empty());
}

TEST(ProcessStates, LettersMapToTheirStates) {
  // 'X' and 'x' both mean Dead, and 'I' falls to Unknown just like '?'.
  const std::vector<std::pair<char, std::string_view>> letters = {
      {'D', "Idle"},    {'R', "Run"},     {'S', "Sleep"},   {'T', "Stop"},     {'Z', "Zombie"},
      {'t', "Tracing"}, {'X', "Dead"},    {'x', "Dead"},    {'K', "Wakekill"}, {'W', "Waking"},
      {'P', "Parked"},  {'I', "Unknown"}, {'?', "Unknown"},
  };
  // Each letter goes through state_from_letter and then state_name. A failure prints the letter,
  // so the failing case can be told apart.
  for (auto [letter, name] : letters) EXPECT_EQ(state_name(state_from_letter(letter)), name) << letter;
}

}  // namespace
}  // namespace trovand::exec::testing
