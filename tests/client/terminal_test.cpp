// The tool at a real terminal. `exec --pty` through tmux: keys typed reach
// the remote program, a resize of the window reaches its terminal, Ctrl-C
// ends the remote program, the exit status comes back, and the local
// terminal's mode is restored afterwards. The progress lines of the
// transfers, recorded by script(1).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "daemon_process.hpp"
#include "temp_dir.hpp"

namespace trovand::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_local(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One tmux server of this test's own, with one window of 80x24.
class Tmux {
 public:
  explicit Tmux(const std::string& command) : socket_(fmt::format("trovand-test-{}", ::getpid())) {
    tmux(fmt::format("new-session -d -x 80 -y 24 -s main {}", quote(command)));
  }
  ~Tmux() { tmux("kill-server"); }

  void keys(const std::string& keys) { tmux("send-keys -t main " + keys); }
  void resize(int cols, int rows) { tmux(fmt::format("resize-window -t main -x {} -y {}", cols, rows)); }
  std::string screen() { return tmux("capture-pane -p -t main"); }
  // Waits until the screen shows `text`.
  bool shows(const std::string& text) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

 private:
  std::string tmux(const std::string& arguments) {
    return run_command(fmt::format("tmux -L {} {} 2>&1", socket_, arguments));
  }
  std::string socket_;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run_command("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  }
  // The tool at the terminal, framed by the terminal's mode before and after
  // and the tool's exit status, written to files ("after" appears complete,
  // once everything else is there).
  std::string framed(const std::string& arguments) {
    return fmt::format("stty -g > {0}/before; {1} --port {2} {3}; echo $? > {0}/status; stty -g > {0}/mode; mv {0}/mode {0}/after; sleep 60",
                       dir_.path().string(), TROVAND_CLI_BIN, port_, arguments);
  }
  std::string status() {
    for (int attempt = 0; attempt < 200 && !fs::exists(dir_ / "after"); ++attempt) std::this_thread::sleep_for(25ms);
    return read_local(dir_ / "status");
  }
  void expect_mode_restored() { EXPECT_EQ(read_local(dir_ / "before"), read_local(dir_ / "after")); }

  std::uint16_t port_ = free_port();
  DaemonProcess daemon_ = start_daemon(port_);
  TempDir dir_;
};

TEST_F(TerminalTest, AShellAtTheRemoteTerminal) {
  Tmux tmux(framed("exec --pty -- sh"));
  tmux.keys("'stty size' Enter");
  EXPECT_TRUE(tmux.shows("24 80")) << tmux.screen();
  tmux.resize(100, 30);
  tmux.keys("'clear; stty size' Enter");
  EXPECT_TRUE(tmux.shows("30 100")) << tmux.screen();
  // The marker is printed, not typed: the typed line shows "zz%s".
  tmux.keys("\"printf 'zz%s\\\\n' sleeping; sleep 30; echo after-sleep\" Enter");
  EXPECT_TRUE(tmux.shows("zzsleeping")) << tmux.screen();
  tmux.keys("C-c");
  tmux.keys("'echo still-here' Enter");
  EXPECT_TRUE(tmux.shows("still-here")) << tmux.screen();
  EXPECT_EQ(tmux.screen().find("\nafter-sleep\n"), std::string::npos) << tmux.screen();
  tmux.keys("'exit 7' Enter");
  EXPECT_EQ(status(), "7\n") << tmux.screen();
  expect_mode_restored();
}

TEST_F(TerminalTest, CtrlCEndsTheRemoteProgram) {
  Tmux tmux(framed("exec --pty -- sh -c 'echo ready; exec sleep 30'"));
  EXPECT_TRUE(tmux.shows("ready")) << tmux.screen();
  tmux.keys("C-c");
  EXPECT_EQ(status(), fmt::format("{}\n", 128 + 2)) << tmux.screen();
  expect_mode_restored();
}

// With standard error at a terminal, cat, put and cp draw a progress line as
// the transfer starts and wipe it when it ends. (Without a terminal they
// write none: the tool's table of commands expects empty standard errors.)
TEST(Progress, CatPutAndCpDrawTheirLineAtATerminalAndWipeIt) {
  if (run_command("command -v script").empty()) GTEST_SKIP() << "script is not installed";
  const auto port = free_port();
  auto daemon = start_daemon(port);
  TempDir dir;
  const auto source = (dir / "source.bin").string();
  {
    std::ofstream out(source, std::ios::binary);
    out << std::string(8 * 1024 * 1024, 'p');
  }
  struct Case {
    const char* name;
    std::string arguments;
    std::string label;
  };
  const std::vector<Case> cases{
      {"cat", fmt::format("cat {} > /dev/null", source), source},
      {"put", fmt::format("put {} < {}", (dir / "put.bin").string(), source), (dir / "put.bin").string()},
      {"cp", fmt::format("cp {} {}", source, (dir / "copy.bin").string()), (dir / "copy.bin").string()},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const auto typescript = dir / (std::string(item.name) + ".typescript");
    const auto command = fmt::format("{} --port {} {}", TROVAND_CLI_BIN, port, item.arguments);
    run_command(fmt::format("script -qec {} {} > /dev/null 2>&1", quote(command), quote(typescript.string())));
    const auto recorded = read_local(typescript);
    const auto line = recorded.find("\r" + item.label + " [");
    ASSERT_NE(line, std::string::npos) << recorded;
    EXPECT_NE(recorded.find(" / 8.0M ", line), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("\r\033[K", line), std::string::npos) << "the line is not wiped: " << recorded;
  }
  EXPECT_EQ(read_local(dir / "copy.bin").size(), 8u * 1024 * 1024);
}

}  // namespace
}  // namespace trovand::testing
