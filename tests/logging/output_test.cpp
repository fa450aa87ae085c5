// What the appenders write: line format, console filter, colour, concurrent
// writers and an unusable log directory.

#include <pty.h>
#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging/test_support.hpp"

namespace trovand::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedFd;
using testing::TempDir;

// Shared by the tests below; each configure call resets their thresholds, since every live target
// follows the newest configuration.
const Target socket_log{"rpc::socket"};
const Target server_log{"server"};

// Configures with the given directory while keeping the console out of the
// test's own output.
void configure_quietly(const char* directives, const std::optional<std::filesystem::path>& dir,
                       const Options& options = {}) {
  CapturedFd stdout_capture(STDOUT_FILENO);
  const auto error = configure(parse_directives(directives), dir, options);
  stdout_capture.finish();
  // The streamed *error is evaluated only when the assertion fails, that is only when error holds
  // a value.
  ASSERT_EQ(error, std::nullopt) << *error;
}

// Switches the local time zone for one scope.
class ScopedTimeZone {
 public:
  // tzset makes the C library reread TZ, so local-time formatting follows the new zone.
  explicit ScopedTimeZone(const char* zone) : env_(std::make_unique<testing::ScopedEnv>("TZ", zone)) {
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  // Held by pointer so the destructor can restore TZ before calling tzset again; a plain member
  // would be destroyed only after the destructor body had run.
  std::unique_ptr<testing::ScopedEnv> env_;
};

// Converts the date of a record line back to a point in time, using the
// offset written in the line itself.
std::chrono::system_clock::time_point parse_record_time(const std::string& line) {
  std::smatch m;
  // As used here, groups 1 to 6 are the date and time, 7 the fraction taken as nanoseconds, 8 the
  // offset sign, and 9 and 10 its hours and minutes.
  EXPECT_TRUE(std::regex_search(line, m, testing::record_line_pattern())) << line;
  std::tm fields{};
  // std::tm counts years from 1900 and months from zero.
  fields.tm_year = std::stoi(m[1]) - 1900;
  fields.tm_mon = std::stoi(m[2]) - 1;
  fields.tm_mday = std::stoi(m[3]);
  fields.tm_hour = std::stoi(m[4]);
  fields.tm_min = std::stoi(m[5]);
  fields.tm_sec = std::stoi(m[6]);
  // For "+05:30" this is 5*3600 + 30*60 = 19800 seconds; a "-" sign makes it negative.
  const long offset_seconds = (m[8] == "-" ? -1 : 1) * (std::stol(m[9]) * 3600 + std::stol(m[10]) * 60);
  // timegm reads the fields as UTC, so subtracting the offset gives the real instant: 12:00 at
  // +05:30 becomes 06:30 UTC.
  const auto wall = std::chrono::system_clock::from_time_t(::timegm(&fields));
  return wall - std::chrono::seconds(offset_seconds) + std::chrono::nanoseconds(std::stol(m[7]));
}

class LineFormatInZone : public ::testing::TestWithParam<const char*> {};

// With "trace" all five levels reach the file, one line per record in call order.
TEST_P(LineFormatInZone, WritesLocalDateUpperCaseLevelTargetAndMessage) {
  TempDir dir;
  ScopedTimeZone zone(GetParam());
  CapturedFd stdout_capture(STDOUT_FILENO);  // errors also reach the console
  configure_quietly("trace", dir.path());
  const auto before = std::chrono::system_clock::now();
  TRV_ERROR(socket_log, "error {}", 1);
  TRV_WARN(socket_log, "warn {}", 2);
  TRV_INFO(server_log, "info {}", 3);
  TRV_DEBUG(server_log, "debug {}", 4);
  TRV_TRACE(socket_log, "trace {}", 5);
  const auto after = std::chrono::system_clock::now();
  stdout_capture.finish();

  const auto lines = testing::lines_of(testing::read_file(dir / "trovand.log"));
  ASSERT_EQ(lines.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {
      {"ERROR", "rpc::socket"}, {"WARN", "rpc::socket"}, {"INFO", "server"},
      {"DEBUG", "server"},      {"TRACE", "rpc::socket"}};
  const char* messages[] = {"error 1", "warn 2", "info 3", "debug 4", "trace 5"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto record = testing::parse_record_line(lines[i]);
    ASSERT_TRUE(record) << lines[i];
    EXPECT_EQ(record->level, expected[i].first);
    EXPECT_EQ(record->target, expected[i].second);
    EXPECT_EQ(record->message, messages[i]);
    // Date, time and offset together must name the moment of the write:
    // fields in UTC under a local offset would miss by hours.
    const auto written = parse_record_time(lines[i]);
    EXPECT_LE(before, written) << lines[i];
    EXPECT_LE(written, after) << lines[i];
  }
}

// POSIX zone strings: the sign is inverted against the written offset.
INSTANTIATE_TEST_SUITE_P(Zones, LineFormatInZone, ::testing::Values("UTC0", "IST-05:30", "NST+03:30"));

TEST(LineFormat, MultiLineMessageKeepsItsBreaksAndEndsWithOneLineFeed) {
  TempDir dir;
  configure_quietly("info", dir.path());
  TRV_INFO(server_log, "first\nsecond\n  third");
  TRV_INFO(server_log, "next");
  const auto lines = testing::lines_of(testing::read_file(dir / "trovand.log"));
  // Four lines: the three pieces of the first record plus the next record, showing that
  // continuation lines carry no prefix and that no blank line follows.
  ASSERT_EQ(lines.size(), 4u);
  const auto first = testing::parse_record_line(lines[0]);
  ASSERT_TRUE(first) << lines[0];
  EXPECT_EQ(first->message, "first");
  EXPECT_EQ(lines[1], "second");
  EXPECT_EQ(lines[2], "  third");
  const auto next = testing::parse_record_line(lines[3]);
  ASSERT_TRUE(next) << lines[3];
  EXPECT_EQ(next->message, "next");
}

TEST(LogFile, IsAppendedToNotTruncated) {
  TempDir dir;
  testing::write_file(dir / "trovand.log", "from an earlier run\n");
  configure_quietly("info", dir.path());
  TRV_INFO(server_log, "now");
  const auto lines = testing::lines_of(testing::read_file(dir / "trovand.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "from an earlier run");
  EXPECT_THAT(lines[1], HasSubstr("INFO server] now"));
}

TEST(LogFile, MissingDirectoryIsCreated) {
  TempDir dir;
  const auto nested = dir.path() / "logs" / "daemon";
  // Both missing levels, logs and daemon, have to be created.
  configure_quietly("info", nested);
  TRV_INFO(server_log, "created");
  EXPECT_THAT(testing::read_file(nested / "trovand.log"), HasSubstr("INFO server] created\n"));
}

// with_file picks whether configure gets a log directory; on_console says whether a record at
// level should show on standard output.
struct ConsoleCase {
  const char* name;
  bool with_file;
  Level level;
  bool on_console;
};

class ConsoleFilter : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleFilter, ShowsOnlyErrorsWhenAFileIsWritten) {
  const auto& c = GetParam();
  TempDir dir;
  const std::optional<std::filesystem::path> logs =
      c.with_file ? std::optional(dir.path()) : std::nullopt;
  CapturedFd stdout_capture(STDOUT_FILENO);
  // Configuring and logging both happen under the capture; the error is checked only after finish.
  const auto error = configure(parse_directives("trace"), logs);
  socket_log.log(c.level, "probe");
  const std::string console = stdout_capture.finish();
  ASSERT_EQ(error, std::nullopt);

  // Matches the target and message plus line feed, whatever prefix comes before them.
  const bool shown = console.find("rpc::socket] probe\n") != std::string::npos;
  EXPECT_EQ(shown, c.on_console) << console;
  if (c.with_file) {
    EXPECT_THAT(testing::read_file(dir / "trovand.log"), HasSubstr("rpc::socket] probe\n"))
        << "the file takes every level";
  }
  if (shown) {
    // Standard output is a file here, so no colour codes.
    EXPECT_THAT(console, Not(HasSubstr("\x1b[")));
    // The last console line must still parse as a whole record line.
    ASSERT_TRUE(testing::parse_record_line(testing::lines_of(console).back()));
  }
}

// While a file is written only errors pass to the console, whatever the record level; without a
// file, every level that configure lets through is shown.
INSTANTIATE_TEST_SUITE_P(Table, ConsoleFilter,
                         ::testing::Values(ConsoleCase{"FileWarn", true, Level::warn, false},
                                           ConsoleCase{"FileTrace", true, Level::trace, false},
                                           ConsoleCase{"FileError", true, Level::error, true},
                                           ConsoleCase{"ConsoleOnlyTrace", false, Level::trace, true},
                                           ConsoleCase{"ConsoleOnlyWarn", false, Level::warn, true},
                                           ConsoleCase{"ConsoleOnlyError", false, Level::error, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads what is waiting on a pseudo-terminal master without blocking.
std::string drain(int master) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // With the master non-blocking, read returns -1 once nothing is waiting, which ends the loop;
    // 0 ends it too.
    const auto n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ConsoleColour, LevelIsColouredOnATerminal) {
  int master = -1;
  int slave = -1;
  // Standard output is pointed at the slave below, so it is a terminal while configure runs and
  // while the records are written.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFL, O_NONBLOCK);

  // Flushed before each swap of the descriptor, so buffered output goes to the descriptor it was
  // written for.
  std::fflush(stdout);
  // Kept so the real standard output can be put back.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  const auto error = configure(parse_directives("info"), std::nullopt);
  TRV_ERROR(server_log, "red alert");
  TRV_INFO(server_log, "all quiet");
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  // The slave is closed first; drain then returns what the master holds without waiting for more.
  const std::string terminal = drain(master);
  ::close(master);

  // Checked only once standard output is restored, so a failure message reaches the real console
  // and not the terminal pair.
  ASSERT_EQ(error, std::nullopt);
  // The colour wraps the level name only; the rest of the line is plain.
  EXPECT_THAT(terminal, ::testing::ContainsRegex("(\x1b\\[[0-9;]*m)+ERROR\x1b\\[0?m server\\] red alert"));
  // Each level name is preceded by one or more escape sequences and followed by a reset, written
  // with or without its 0.
  EXPECT_THAT(terminal, ::testing::ContainsRegex("(\x1b\\[[0-9;]*m)+INFO\x1b\\[0?m server\\] all quiet"));
}

class UnusableDirectory : public ::testing::TestWithParam<const char*> {};

// Creating the file appender fails either because the path is a regular file or because
// trovand.log inside it is a directory.
TEST_P(UnusableDirectory, ReportsOnStandardOutputAndLogsEverythingToTheConsole) {
  TempDir dir;
  std::filesystem::path logs;
  if (std::string(GetParam()) == "RegularFile") {
    logs = dir / "not-a-directory";
    testing::write_file(logs, "x");
  } else {  // "LogFileIsADirectory"
    logs = dir.path();
    std::filesystem::create_directory(dir / "trovand.log");
  }

  CapturedFd stdout_capture(STDOUT_FILENO);
  const auto error = configure(parse_directives("trace"), logs);
  TRV_TRACE(socket_log, "still here");
  const std::string console = stdout_capture.finish();

  EXPECT_EQ(error, std::nullopt) << "an unusable directory is not a configuration error";
  const auto lines = testing::lines_of(console);
  // Two lines: the notice and the trace record, showing that the console then takes every level,
  // not only errors.
  ASSERT_EQ(lines.size(), 2u) << console;
  EXPECT_THAT(lines[0], ::testing::StartsWith("Failed to create file appender: "));
  EXPECT_GT(lines[0].size(), std::string("Failed to create file appender: ").size()) << "the error is missing";
  const auto record = testing::parse_record_line(lines[1]);
  ASSERT_TRUE(record) << lines[1];
  EXPECT_EQ(record->level, "TRACE");
  EXPECT_EQ(record->message, "still here");
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableDirectory, ::testing::Values("RegularFile", "LogFileIsADirectory"));

// Every record line of the log file and its archives, oldest file first.
std::vector<std::string> all_logged_lines(const std::filesystem::path& dir) {
  std::vector<std::string> lines;
  // Indices 15 down to 0 and then the live file; this is oldest first only if a higher index means
  // an older archive.
  for (int index = 15; index >= 0; --index) {
    for (auto& line : testing::lines_of(testing::read_file(dir / fmt::format("trovand.{}.log", index)))) {
      lines.push_back(std::move(line));
    }
  }
  for (auto& line : testing::lines_of(testing::read_file(dir / "trovand.log"))) lines.push_back(std::move(line));
  return lines;
}

// Four writers log 2000 records each while the file rolls; every line has to parse, and for each
// writer no index may be lost, repeated or out of order.
TEST(ConcurrentWriters, ProduceOnlyWholeLinesAcrossRolls) {
  constexpr int kThreads = 4;
  constexpr int kRecordsPerThread = 2000;
  TempDir dir;
  // Small enough to roll several times during the run, large enough that no
  // archive falls out of the window of 16.
  configure_quietly("info", dir.path(), Options{64 * 1024});

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kRecordsPerThread; ++i) {
        // The i % 37 stars, 0 to 36 of them, vary the line length and give each line a tail that
        // can be checked.
        TRV_INFO(socket_log, "writer {} record {} {}", t, i, std::string(static_cast<std::size_t>(i % 37), '*'));
      }
    });
  }
  for (auto& writer : writers) writer.join();

  ASSERT_TRUE(std::filesystem::exists(dir / "trovand.0.log")) << "the run was meant to roll";
  const std::regex message_pattern(R"(writer (\d) record (\d+) \**)");
  std::map<int, std::set<int>> seen;
  std::map<int, int> last_per_writer;
  int out_of_order = 0;
  for (const auto& line : all_logged_lines(dir.path())) {
    const auto record = testing::parse_record_line(line);
    ASSERT_TRUE(record) << "broken line: " << line;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(record->message, m, message_pattern)) << line;
    const int writer = std::stoi(m[1]);
    const int index = std::stoi(m[2]);
    // Counts the trailing stars: for index 40, 40 % 37 = 3, and the last non-star is the space
    // four bytes from the end, so size - (size - 4) - 1 = 3.
    EXPECT_EQ(record->message.size() - record->message.find_last_not_of('*') - 1,
              static_cast<std::size_t>(index % 37))
        << line;
    // insert reports false when the index was already seen.
    EXPECT_TRUE(seen[writer].insert(index).second) << "duplicate: " << line;
    // A later line with a smaller index for the same writer means a file was written or read out
    // of order.
    if (last_per_writer.count(writer) && last_per_writer[writer] > index) ++out_of_order;
    last_per_writer[writer] = index;
  }
  // Four writers, each with 2000 distinct indices, means no record was lost.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [writer, indices] : seen) {
    EXPECT_EQ(indices.size(), static_cast<std::size_t>(kRecordsPerThread)) << "writer " << writer;
  }
  EXPECT_EQ(out_of_order, 0) << "one writer's records must keep their order across files";
}

}  // namespace
}  // namespace trovand::logging
