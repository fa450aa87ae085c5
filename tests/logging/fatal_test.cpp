// The fatal-error reporter and thread names.

#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/fatal.hpp"
#include "logging/logging.hpp"
#include "logging/test_support.hpp"

namespace trovand::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::CapturedFd;
using testing::TempDir;

// Logs to trovand.log in dir at the default level; the console output of configure is captured and
// thrown away. A failed ASSERT here returns only from this helper, not from the calling test.
void configure_file(const TempDir& dir) {
  CapturedFd stdout_capture(STDOUT_FILENO);
  const auto error = configure(default_level_config(), dir.path());
  stdout_capture.finish();
  ASSERT_EQ(error, std::nullopt);
}

// The regex below puts ".*" before this name, so only the base name of __FILE__ has to match.
std::string this_file_name() { return std::filesystem::path(__FILE__).filename().string(); }

TEST(Panic, IsLoggedWithLocationAndStackTraceThenThrown) {
  TempDir dir;
  configure_file(dir);
  // Installed after the file logger is configured, so the report below lands in trovand.log.
  install_fatal_reporter();

  CapturedFd stdout_capture(STDOUT_FILENO);  // the error also reaches the console
  CapturedFd stderr_capture(STDERR_FILENO);
  std::string thrown;
  int line = 0;
  try {
    // __LINE__ is read on the same line as the call, so it equals the line the report has to name.
    line = __LINE__; panic("disk is on fire");
  } catch (const Panic& failure) {
    thrown = failure.what();
  }
  const std::string standard_error = stderr_capture.finish();
  stdout_capture.finish();

  EXPECT_EQ(thrown, "disk is on fire");
  EXPECT_EQ(standard_error, "") << "once installed, the reporter writes only to the log";

  const auto lines = testing::lines_of(testing::read_file(dir / "trovand.log"));
  ASSERT_GE(lines.size(), 2u) << "a report line and at least one stack frame";
  const auto record = testing::parse_record_line(lines[0]);
  ASSERT_TRUE(record) << lines[0];
  EXPECT_EQ(record->level, "ERROR");
  EXPECT_EQ(record->target, "logging");
  // Expected: thread 'main', the message in quotes, then this file, the recorded line and a column
  // number.
  EXPECT_THAT(record->message,
              MatchesRegex("thread 'main' panicked at 'disk is on fire', .*" + this_file_name() + ":" +
                           std::to_string(line) + ":[0-9]+"));
  // The trace follows after a line feed and a blank, one numbered frame per
  // line, with readable symbol names.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], MatchesRegex(" +[0-9]+: .+")) << "frame " << i;
  }
  EXPECT_THAT(std::vector(lines.begin() + 1, lines.end()),
              ::testing::Contains(MatchesRegex(" +[0-9]+: .*trovand::panic\\(.*")));
}

// The worker names itself before panicking, so the report says 'worker-7' rather than the
// '<unnamed>' default.
TEST(Panic, FromAnotherThreadNamesThatThread) {
  TempDir dir;
  configure_file(dir);
  install_fatal_reporter();

  CapturedFd stdout_capture(STDOUT_FILENO);
  std::string thrown;
  std::thread worker([&] {
    set_thread_name("worker-7");
    try {
      panic("registry is poisoned: lock held by a failed task");
    } catch (const Panic& failure) {
      thrown = failure.what();
    }
  });
  // Joined before the capture ends, so the console copy of the worker's error is captured too.
  worker.join();
  stdout_capture.finish();

  EXPECT_EQ(thrown, "registry is poisoned: lock held by a failed task");
  EXPECT_THAT(testing::read_file(dir / "trovand.log"),
              HasSubstr("ERROR logging] thread 'worker-7' panicked at "
                        "'registry is poisoned: lock held by a failed task', "));
}

TEST(Panic, BeforeInstallationGoesToStandardError) {
  // A fresh process, so that no earlier test has installed the reporter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 proves panic still throws with no reporter installed, and the pattern requires
  // standard error to hold exactly that one report line.
  EXPECT_EXIT(
      {
        try {
          panic("too early");
        } catch (const Panic&) {
          std::exit(0);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "^thread 'main' panicked at 'too early', [^\n]*fatal_test\\.cpp:[0-9]+:[0-9]+\n$");
}

TEST(UncaughtException, IsReportedLikeAPanicBeforeAborting) {
  TempDir dir;
  // The child configures and installs; "^$" demands an empty standard error, so the report goes
  // only to the file, which the parent reads afterwards from the directory it created.
  EXPECT_DEATH(
      {
        configure_file(dir);
        install_fatal_reporter();
        // This child never returns to restore anything; keep its console quiet.
        ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
        std::thread([] { throw std::runtime_error("kaput"); }).join();
      },
      "^$");
  const std::string logged = testing::read_file(dir / "trovand.log");
  // The report line ends with a line feed and a blank, where the stack trace begins.
  EXPECT_THAT(logged, HasSubstr("ERROR logging] thread '<unnamed>' panicked at "
                                "'uncaught exception of type std::runtime_error: kaput'\n "));
}

TEST(ThreadName, IsPerThreadWithMainAndUnnamedDefaults) {
  EXPECT_EQ(thread_name(), "main");
  std::string unnamed, named, unaffected;
  std::thread first([&] {
    unnamed = thread_name();
    set_thread_name("executor-1");
    named = thread_name();
  });
  first.join();
  // Started after the first thread named itself, so '<unnamed>' here shows that names do not leak
  // between threads.
  std::thread second([&] { unaffected = thread_name(); });
  second.join();

  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(named, "executor-1");
  EXPECT_EQ(unaffected, "<unnamed>");
  EXPECT_EQ(thread_name(), "main");
}

}  // namespace
}  // namespace trovand::logging
