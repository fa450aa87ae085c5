// The command-line tool, run as a child process against the real daemon:
// each command's main path and one failure, --json output read back, large
// content both ways, a cut upload, forwarding both ways, exit statuses.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "daemon_process.hpp"
#include "temp_dir.hpp"
#include "tool_process.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/sha1.hpp"
#include "wire_helpers.hpp"

namespace trovand::testing {
namespace {

namespace fs = std::filesystem;
using trovand::testing::wire::read_file;
using trovand::testing::wire::write_content;
using namespace std::chrono_literals;

// SHA-1 of the text, base64-encoded: the form in which the tool prints hashes for put and hash.
std::string hash_text(std::string_view content) {
  util::Sha1 sha1;
  sha1.update(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  const auto digest = sha1.finish();
  return base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// Reads in 1 MiB chunks so large files are hashed without loading them whole; gcount gives the
// size of the last, short read, and a read of zero bytes adds nothing.
std::string file_hash(const fs::path& path) {
  util::Sha1 sha1;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha1.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount())));
  }
  const auto digest = sha1.finish();
  return base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

void make_random_file(const fs::path& path, std::size_t size) {
  // A fixed seed makes the content the same on every run.
  std::mt19937_64 generator(7);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Each block is 2^17 words, 1 MiB; the last write is cut to what is left, so 256 MiB takes 256
  // full blocks and 1.5 MiB ends with a half block.
  for (std::size_t written = 0; written < size; written += block.size() * 8) {
    for (auto& word : block) word = generator();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size() * 8, size - written)));
  }
}

// `text` as a regular expression that matches only itself (hash texts hold + and /).
std::string literal(std::string_view text) {
  // The replacement puts a backslash before each matched character through $&, so "ab+c/d" becomes
  // "ab\+c\/d".
  return std::regex_replace(std::string(text), std::regex(R"([.+*?^$()\[\]{}|\\/])"), R"(\$&)");
}

json::Value parse_line(std::string_view line) {
  // A line that is not JSON fails the test but yields an empty Value so the caller can go on.
  auto parsed = json::parse(line);
  EXPECT_TRUE(parsed) << line;
  return parsed ? *parsed : json::Value();
}

// Peak resident memory of a running process, from /proc.
long peak_resident_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The VmHWM value is in kB; stol skips the spaces after the colon and stops at " kB", so
    // "VmHWM:   2048 kB" gives 2048. -1 means no such line was read, as when the process is gone.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

class ToolTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so port_ is chosen before the daemon starts on it.
  // The files give a.txt its 6 bytes and sub one entry.
  ToolTest() : port_(free_port()), daemon_(start_daemon(port_)) {
    write_content(dir_ / "a.txt", "hello\n");
    fs::create_directories(dir_ / "sub");
    write_content(dir_ / "sub" / "inner", "x");
  }

  ToolOutcome tool(const std::vector<std::string>& args, std::string_view input = {}) {
    return run_tool(port_, args, input);
  }
  // An absolute path inside the fixture's temporary directory, as a string for the tool's
  // arguments.
  std::string at(std::string_view name) const { return (dir_ / name).string(); }

  std::uint16_t port_;
  TempDir dir_;
  DaemonProcess daemon_;
};

struct Case {
  std::string label;
  std::vector<std::string> args;
  std::string input;
  // The expected exit status: 0 on success, 1 for a failed command, 2 for bad usage, or what
  // exec's program returned.
  int status;
  std::string out;  // a regular expression the whole of standard output matches
  std::string err;  // one standard error contains
  bool whole = true;  // false: `out` matches the start of standard output
};

TEST_F(ToolTest, EachCommandsMainPathAndOneFailure) {
  const auto missing = at("missing");
  const auto hello_hash = hash_text("hello\n");
  const std::string not_found = "trovand: No such file or directory (os error 2)";
  // The cases run in order on one directory and build on one another: put creates put.txt, so the
  // stale put with a.txt's hash is refused; cp makes copy.txt, which cp -n then refuses; cp -r
  // makes sub2, which rm without -r cannot remove; mv and rm use up copy.txt; mkdir -p makes made,
  // which plain mkdir refuses. Reordering them changes the outcomes.
  const std::vector<Case> cases = {
      {"greet", {"greet"}, "", 0, "instance +e2e-instance\nhost +.*\nos +linux\n", ""},
      {"ls", {"ls", dir_.path().string()}, "", 0, "a.txt\nsub/\n", ""},
      {"ls -l", {"ls", "-l", dir_.path().string()}, "", 0,
       R"(-rw +6 +\d{4}-\d\d-\d\d \d\d:\d\d:\d\d +a.txt\ndrw +\S+ +\S+ \S+ +sub/\n)", ""},
      {"ls missing", {"ls", missing}, "", 1, "", not_found},
      {"stat", {"stat", at("a.txt")}, "", 0, R"(path +.*a.txt\ntype +regular file\nsize +6 \(6 bytes\)\n)", "", false},
      {"stat missing", {"stat", missing}, "", 1, "", not_found},
      {"cat", {"cat", at("a.txt")}, "", 0, "hello\n", ""},
      {"cat missing", {"cat", missing}, "", 1, "", not_found},
      {"hash", {"hash", at("a.txt")}, "", 0, literal(fmt::format("{}  {}\n", hello_hash, at("a.txt"))), ""},
      {"hash missing", {"hash", missing}, "", 1, "", not_found},
      {"put", {"put", at("put.txt")}, "put content", 0, literal(hash_text("put content")) + "\n", ""},
      {"put stale", {"put", "--expect-hash", hello_hash, at("put.txt")}, "other", 1, "", "trovand: File changed on disk"},
      {"cp", {"cp", at("a.txt"), at("copy.txt")}, "", 0, "", ""},
      {"cp -n onto a file", {"cp", "-n", at("a.txt"), at("copy.txt")}, "", 1, "", "trovand: entity already exists, copy from " + at("a.txt")},
      {"cp -r", {"cp", "-r", at("sub"), at("sub2")}, "", 0, "", ""},
      {"mv", {"mv", at("copy.txt"), at("moved.txt")}, "", 0, "", ""},
      {"mv missing", {"mv", missing, at("moved2.txt")}, "", 1, "", not_found},
      {"rm", {"rm", at("moved.txt")}, "", 0, "", ""},
      {"rm a full directory", {"rm", at("sub2")}, "", 1, "", "trovand: Directory not empty (os error 39), path: " + at("sub2")},
      {"rm -r", {"rm", "-r", at("sub2")}, "", 0, "", ""},
      {"mkdir -p", {"mkdir", "-p", at("made/deeper")}, "", 0, "", ""},
      {"mkdir existing", {"mkdir", at("made")}, "", 1, "", "trovand: " + at("made") + ": already exists"},
      {"charset", {"charset", at("a.txt")}, "", 0, literal(at("a.txt") + ": UTF-8\n"), ""},
      {"charset missing", {"charset", missing}, "", 1, "", not_found},
      {"exec", {"exec", "--", "sh", "-c", "echo out; echo err >&2; exit 3"}, "", 3, "out\n", "err\n"},
      {"exec stdin", {"exec", "--", "tr", "a-z", "A-Z"}, "piped\n", 0, "PIPED\n", ""},
      {"exec env cwd", {"exec", "--env", "FOO=bar", "--cwd", dir_.path().string(), "--", "sh", "-c", "echo $FOO; pwd"},
       "", 0, literal("bar\n" + dir_.path().string() + "\n"), ""},
      {"exec --pty", {"exec", "--pty", "--", "sh", "-c", "tty; stty size"}, "", 0, "/dev/pts/\\d+\r\n24 80\r\n", ""},
      {"exec missing program", {"exec", "--", "/no/such/program"}, "", 1, "", "trovand: can't run /no/such/program"},
      {"exec killed", {"exec", "--", "sh", "-c", "kill -9 $$"}, "", 255, "", "ended by a signal"},
      {"ps", {"ps"}, "", 0, " *PID +PPID +STATUS +NAME +COMMAND\n *1 ", "", false},
      {"kill nobody", {"kill", "999999", "TERM"}, "", 1, "", "trovand: No process with pid 999999 found"},
      {"kill bad signal", {"kill", "1", "BOGUS"}, "", 1, "", "trovand: unknown signal: BOGUS"},
      {"forward bad ports", {"forward", "80"}, "", 1, "", "trovand: wanted LOCALPORT:REMOTEPORT, not 80"},
      {"usage", {"cat"}, "", 2, "", "PATH is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto outcome = tool(c.args, c.input);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    const std::regex expected(c.out);
    // A whole case must match all of stdout; otherwise match_continuous anchors the pattern at the
    // start and lets any output follow, as for stat and ps.
    EXPECT_TRUE(c.whole ? std::regex_match(outcome.out, expected)
                        : std::regex_search(outcome.out, expected, std::regex_constants::match_continuous))
        << outcome.out;
    // An empty c.err always passes, since find of an empty string returns 0.
    EXPECT_NE(outcome.err.find(c.err), std::string::npos) << outcome.err;
  }
  // A port picked by free_port has no listener here, so the connection is refused and the tool
  // exits 1.
  const auto closed_port = free_port();
  const auto no_daemon = run_tool(closed_port, {"greet"});
  EXPECT_EQ(no_daemon.status, 1);
  EXPECT_EQ(no_daemon.err, fmt::format("trovand: cannot connect to 127.0.0.1:{}: Connection refused\n", closed_port));

  // Side effects of the cases: put's content stayed although the stale put came later, cp -r left
  // sub intact, rm -r removed sub2, and mkdir -p made both levels.
  EXPECT_EQ(read_file(dir_ / "put.txt"), "put content");
  EXPECT_EQ(read_file(dir_ / "sub" / "inner"), "x");
  EXPECT_FALSE(fs::exists(dir_ / "sub2"));
  EXPECT_TRUE(fs::is_directory(dir_ / "made" / "deeper"));
}

TEST_F(ToolTest, EveryCommandHasHelp) {
  for (const std::string command : {"greet", "ls", "stat", "cat", "put", "hash", "cp", "mv", "rm", "mkdir", "charset",
                                    "exec", "ps", "kill", "watch", "forward", "expose"}) {
    SCOPED_TRACE(command);
    const auto outcome = tool({command, "--help"});
    EXPECT_EQ(outcome.status, 0);
    // Each subcommand's help must exit 0 and name the subcommand on its usage line.
    EXPECT_NE(outcome.out.find("Usage: trovand " + command), std::string::npos) << outcome.out;
  }
  const auto top = tool({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("Subcommands:"), std::string::npos);
}

TEST_F(ToolTest, JsonOutputReadsBack) {
  const auto greeting = parse_line(tool({"--json", "greet"}).out);
  EXPECT_EQ(greeting.find("instance")->as_string(), kTestInstance);

  // ls --json prints one JSON object per line; a.txt comes first, with its size under
  // attributes.length, then the sub directory.
  const auto listing = tool({"--json", "ls", dir_.path().string()});
  std::vector<json::Value> entries;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) entries.push_back(parse_line(line));
  ASSERT_EQ(entries.size(), 2u) << listing.out;
  EXPECT_EQ(entries[0].find("name")->as_string(), "a.txt");
  EXPECT_EQ(entries[0].find("attributes")->find("length")->as_uint(), 6u);
  EXPECT_TRUE(entries[1].find("isDirectory")->as_bool());

  const auto stat = parse_line(tool({"--json", "stat", at("a.txt")}).out);
  EXPECT_EQ(stat.find("length")->as_uint(), 6u);
  const auto put = parse_line(tool({"--json", "put", at("j.txt")}, "json").out);
  EXPECT_EQ(put.find("hash")->as_string(), hash_text("json"));
  EXPECT_EQ(put.find("length")->as_uint(), 4u);
  EXPECT_EQ(parse_line(tool({"--json", "charset", at("a.txt")}).out).find("name")->as_string(), "UTF-8");

  bool daemon_listed = false;
  std::istringstream processes(tool({"--json", "ps"}).out);
  for (std::string line; std::getline(processes, line);) {
    // The daemon itself must be among the listed processes, matched by its pid.
    daemon_listed |= parse_line(line).find("pid")->as_uint() == static_cast<std::uint64_t>(daemon_.pid());
  }
  EXPECT_TRUE(daemon_listed);
}

TEST_F(ToolTest, WatchPrintsOneLinePerEvent) {
  ToolProcess watch(port_, {"--json", "watch", "-r", dir_.path().string()});
  // The watch is in place once a change made now is reported.
  std::optional<std::string> line;
  // Up to 50 rounds of a write and a 100 ms read, about 5 s, until the watch reports something;
  // writes made before the watch is in place go unseen.
  for (int attempt = 0; attempt < 50 && !line; ++attempt) {
    write_content(dir_ / "touched", "1");
    line = watch.read_line(100ms);
  }
  ASSERT_TRUE(line);
  const auto event = parse_line(*line);
  EXPECT_EQ(event.find("type")->as_string(), "Dirty");
  EXPECT_EQ(event.find("path")->as_string(), at("touched"));
  fs::remove(dir_ / "touched");
  // More events from the repeated writes may still be queued, so lines are skipped until the
  // deletion appears; each read waits up to 15 s.
  for (;;) {
    line = watch.read_line();
    ASSERT_TRUE(line);
    if (parse_line(*line).find("type")->as_string() == "Deleted") break;
  }
}

TEST_F(ToolTest, ExecPassesSignalsOnAndReturnsTheirStatus) {
  // The remote program answers the signal it gets with a status of its own.
  ToolProcess trapping(port_, {"exec", "--", "sh", "-c", "trap 'kill $!; echo got-term; exit 9' TERM; echo started; sleep 30 & wait"});
  // The sleep runs in the background under wait so the shell can run its TERM trap at once; the
  // trap kills the sleep through $! and exits 9, which the tool must return.
  ASSERT_EQ(trapping.read_line(), "started");
  trapping.signal(SIGTERM);
  EXPECT_EQ(trapping.read_line(), "got-term");
  EXPECT_EQ(trapping.finish().status, 9);

  // exec replaces the shell with sleep, which the passed-on SIGINT ends by default; 130 is
  // expected whether the tool exits with it or dies of the signal.
  ToolProcess sleeper(port_, {"exec", "--", "sh", "-c", "echo started; exec sleep 31"});
  ASSERT_EQ(sleeper.read_line(), "started");
  sleeper.signal(SIGINT);
  EXPECT_EQ(sleeper.finish().status, 128 + SIGINT);

  // kill: the daemon runs on this machine, so its process list shows the target.
  ToolProcess target(port_, {"exec", "--", "sleep", "32"});
  // Looks the remote sleep up in ps up to 100 times, 20 ms apart, by its exact command line; the
  // distinct 30, 31 and 32 keep it from matching an earlier sleep.
  const auto pid = [&] {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::istringstream lines(tool({"--json", "ps"}).out);
      for (std::string line; std::getline(lines, line);) {
        const auto entry = parse_line(line);
        const auto& cmd = entry.find("cmd")->as_array();
        if (cmd.size() == 2 && cmd[0] == json::Value("sleep") && cmd[1] == json::Value("32")) {
          return std::to_string(entry.find("pid")->as_uint());
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::string();
  }();
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(tool({"kill", pid, "KILL"}).status, 0);
  // A remote program ended by a signal makes the tool exit 255, as in the exec killed case.
  EXPECT_EQ(target.finish().status, 255);
}

// A peer on the daemon's side of a forwarding: takes everything until the
// end of the stream, then answers with its own bytes and closes.
class Peer {
 public:
  // The thread serves a single connection and reads to end of stream before answering, so the
  // sender must shut down its writing side first.
  explicit Peer(std::string answer) : answer_(std::move(answer)) {
    auto listener = listen_on_loopback(4);
    fd_ = std::move(listener.fd);
    port_ = listener.port;
    thread_ = std::thread([this] {
      const int connection = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char buffer[65536];
      for (;;) {
        const auto got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(got));
      }
      std::string_view rest(answer_);
      while (!rest.empty()) {
        const auto put = ::write(connection, rest.data(), rest.size());
        if (put <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(put));
      }
      ::close(connection);
    });
  }
  ~Peer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // What the peer received; waits for the peer to finish.
  std::string received() {
    // After the join the thread has finished writing received_, and the destructor finds nothing
    // left to join.
    thread_.join();
    return received_;
  }

 private:
  std::string answer_;
  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Sends `data` to 127.0.0.1:port, ends its side, and returns all it got back.
std::string send_and_receive(std::uint16_t port, std::string_view data) {
  const auto socket = connect_to_loopback(port);
  // A failed connect returns a text that no test expects as a reply.
  if (!socket) return "connect failed";
  const int fd = socket.get();
  // Writing runs on its own thread while this one reads, so megabytes in both directions cannot
  // stall with each side waiting on a full buffer; SHUT_WR gives the far side its end of stream.
  std::thread writer([&] {
    std::string_view rest = data;
    while (!rest.empty()) {
      const auto put = ::write(fd, rest.data(), rest.size());
      if (put <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string received;
  char buffer[65536];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  writer.join();
  return received;
}

TEST_F(ToolTest, ForwardAndExposeCarryATransferBothWays) {
  std::mt19937 generator(3);
  const auto bytes = [&](std::size_t size) {
    std::string text(size, '\0');
    for (auto& c : text) c = static_cast<char>(generator());
    return text;
  };
  // 3 MiB + 5 and 2 MiB + 3 bytes of seeded random data, sent one way and answered the other.
  const auto request = bytes(3 * 1024 * 1024 + 5);
  const auto answer = bytes(2 * 1024 * 1024 + 3);
  {
    Peer peer(answer);
    // Local port 0 lets the tool pick a port, which it announces as localPort on its first JSON
    // line.
    ToolProcess forward(port_, {"--json", "forward", fmt::format("0:{}", peer.port())});
    const auto announced = forward.read_line();
    ASSERT_TRUE(announced);
    const auto local_port = static_cast<std::uint16_t>(parse_line(*announced).find("localPort")->as_uint());
    // Comparing with == instead of EXPECT_EQ keeps a failure from printing megabytes of bytes.
    EXPECT_TRUE(send_and_receive(local_port, request) == answer);
    EXPECT_TRUE(peer.received() == request);
    // forward runs until interrupted and must treat SIGINT as a normal end, status 0.
    forward.signal(SIGINT);
    EXPECT_EQ(forward.finish().status, 0);
  }
  {
    Peer local_service(answer);
    // expose announces the daemon-side port as remotePort; a connection there reaches
    // local_service through the tool. expose is declared later, so its destructor kills the tool
    // before local_service goes.
    ToolProcess expose(port_, {"--json", "expose", std::to_string(local_service.port())});
    const auto announced = expose.read_line();
    ASSERT_TRUE(announced);
    const auto remote_port = static_cast<std::uint16_t>(parse_line(*announced).find("remotePort")->as_uint());
    EXPECT_TRUE(send_and_receive(remote_port, request) == answer);
    EXPECT_TRUE(local_service.received() == request);
  }
  {
    // Nothing listens on the local side: the remote peer's connection ends
    // empty and the tool says why.
    const auto closed_port = free_port();
    ToolProcess expose(port_, {"--json", "expose", std::to_string(closed_port)});
    const auto announced = expose.read_line();
    ASSERT_TRUE(announced);
    const auto remote_port = static_cast<std::uint16_t>(parse_line(*announced).find("remotePort")->as_uint());
    // The connection on the daemon's side must close without a byte once the local connect fails.
    EXPECT_EQ(send_and_receive(remote_port, "unheard"), "");
    expose.signal(SIGTERM);
    const auto outcome = expose.finish();
    EXPECT_NE(outcome.err.find(fmt::format("trovand: connecting to local port {}: Connection refused", closed_port)),
              std::string::npos)
        << outcome.err;
  }
}

// Sanitizers keep freed memory in quarantine and slow everything down: their
// builds move less and measure no memory.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
// Without __has_feature the build counts as not sanitized.
constexpr bool sanitized = false;
#endif

TEST_F(ToolTest, LargeContentRoundTripsWithFlatMemory) {
  // 256 MiB, or 32 MiB under a sanitizer.
  constexpr std::size_t size = (sanitized ? 32 : 256) * 1024 * 1024;
  const auto source = dir_ / "large";
  make_random_file(source, size);

  // stdin is the file itself and cat writes to a file, so the test process never holds the content
  // either.
  ToolProcess put(port_, {"put", at("remote-copy")}, ToolOptions{source, std::nullopt});
  // 120 s instead of the default 60 s for the large transfer.
  const auto stored = put.finish(std::chrono::seconds(120));
  EXPECT_EQ(stored.status, 0) << stored.err;
  ToolProcess cat(port_, {"cat", at("remote-copy")}, ToolOptions{std::nullopt, dir_ / "back"});
  const auto read = cat.finish(std::chrono::seconds(120));
  EXPECT_EQ(read.status, 0) << read.err;

  const auto expected = file_hash(source);
  // put prints the stored content's hash, which must equal the source's, as must the daemon's copy
  // and the copy read back.
  EXPECT_EQ(stored.out, expected + "\n");
  EXPECT_EQ(file_hash(dir_ / "remote-copy"), expected);
  EXPECT_EQ(file_hash(dir_ / "back"), expected);
  if (sanitized) return;
  // Neither program holds the content: both stay far below its size.
  EXPECT_LT(stored.peak_resident_kib, 64 * 1024);
  EXPECT_LT(read.peak_resident_kib, 64 * 1024);
  EXPECT_LT(peak_resident_kib(daemon_.pid()), 128 * 1024);
}

TEST_F(ToolTest, APutKilledMidwayLeavesTheOldContent) {
  write_content(dir_ / "kept", "old content");
  // Without a stdin file the tool reads a pipe that stays open, so the upload cannot complete on
  // its own.
  ToolProcess put(port_, {"put", at("kept")});
  const std::string block(1024 * 1024, 'n');
  // 8 MiB reach the tool before it is killed mid-upload; SIGKILL (9) then gives 137.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(put.write_stdin(block));
  put.signal(SIGKILL);
  EXPECT_EQ(put.finish().status, 128 + SIGKILL);
  // The daemon has seen the connection end once a new one is served.
  EXPECT_EQ(tool({"hash", at("kept")}).out, fmt::format("{}  {}\n", hash_text("old content"), at("kept")));
  // The file itself still holds the old content.
  EXPECT_EQ(read_file(dir_ / "kept"), "old content");
}

}  // namespace
}  // namespace trovand::testing
