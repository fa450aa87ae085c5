// Size-based rolling of trovand.log into trovand.0.log .. trovand.15.log.

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging/test_support.hpp"

namespace trovand::logging {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

const Target log{"logging"};

void configure_file(const TempDir& dir, std::uint64_t limit) {
  testing::CapturedFd stdout_capture(STDOUT_FILENO);
  const auto error = configure(parse_directives("info"), dir.path(), Options{limit});
  stdout_capture.finish();
  ASSERT_EQ(error, std::nullopt);
}

std::string archive(const TempDir& dir, int index) {
  return testing::read_file(dir / fmt::format("trovand.{}.log", index));
}

bool archive_exists(const TempDir& dir, int index) {
  return std::filesystem::exists(dir / fmt::format("trovand.{}.log", index));
}

TEST(Rolling, SeventeenRollsKeepTheNewestSixteenArchives) {
  TempDir dir;
  configure_file(dir, 1);  // every record exceeds the limit and rolls
  for (int record = 0; record < 17; ++record) TRV_INFO(log, "record {}", record);

  // The record that crossed the limit was written before the roll, so it is
  // in the archive and the new current file is still empty.
  ASSERT_TRUE(std::filesystem::exists(dir / "trovand.log"));
  EXPECT_EQ(testing::read_file(dir / "trovand.log"), "");
  for (int index = 0; index < 16; ++index) {
    const auto lines = testing::lines_of(archive(dir, index));
    ASSERT_EQ(lines.size(), 1u) << "trovand." << index << ".log";
    EXPECT_THAT(lines[0], ::testing::EndsWith(fmt::format("] record {}", 16 - index)));
  }
  // Nothing else is left: the archive holding "record 0" was deleted.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 17u);
}

// Length of one record line; the date has a fixed width, so every "record N"
// line with a one-digit N has the same length.
std::uint64_t measured_line_length() {
  TempDir dir;
  configure_file(dir, 1 << 20);
  TRV_INFO(log, "record 0");
  return std::filesystem::file_size(dir / "trovand.log");
}

TEST(Rolling, RollsOnlyWhenTheFileExceedsTheLimit) {
  const auto line = measured_line_length();
  TempDir dir;
  configure_file(dir, 2 * line);

  TRV_INFO(log, "record 1");
  TRV_INFO(log, "record 2");
  // Exactly at the limit is not past it.
  EXPECT_EQ(std::filesystem::file_size(dir / "trovand.log"), 2 * line);
  EXPECT_FALSE(archive_exists(dir, 0));

  TRV_INFO(log, "record 3");
  const auto archived = testing::lines_of(archive(dir, 0));
  ASSERT_EQ(archived.size(), 3u);
  EXPECT_THAT(archived[2], ::testing::EndsWith("] record 3"));
  EXPECT_EQ(testing::read_file(dir / "trovand.log"), "");

  TRV_INFO(log, "record 4");
  EXPECT_THAT(testing::read_file(dir / "trovand.log"), HasSubstr("] record 4\n"));
  EXPECT_FALSE(archive_exists(dir, 1));
}

TEST(Rolling, ContentFromAnEarlierRunCountsTowardsTheLimit) {
  const std::string earlier(100, 'x');
  TempDir dir;
  testing::write_file(dir / "trovand.log", earlier + "\n");
  const auto line = measured_line_length();
  configure_file(dir, earlier.size() + line);

  TRV_INFO(log, "record 1");
  const auto archived = testing::lines_of(archive(dir, 0));
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0], earlier);
  EXPECT_THAT(archived[1], ::testing::EndsWith("] record 1"));
}

TEST(Rolling, ArchivesMissingFromTheWindowAreNoObstacle) {
  // Leftovers from an earlier run with a gap: 0 and 2 exist, 1 does not.
  TempDir dir;
  testing::write_file(dir / "trovand.0.log", "zero\n");
  testing::write_file(dir / "trovand.2.log", "two\n");
  configure_file(dir, 1);
  TRV_INFO(log, "record 5");

  EXPECT_THAT(archive(dir, 0), ::testing::EndsWith("] record 5\n"));
  EXPECT_EQ(archive(dir, 1), "zero\n");
  EXPECT_FALSE(archive_exists(dir, 2));
  EXPECT_EQ(archive(dir, 3), "two\n");
}

// Log lines quote what clients send: whatever the umask, the current file
// and every archive are the daemon's user's alone, and so is a file an
// earlier run left readable to others.
TEST(Rolling, FilesAreReadableOnlyByTheirOwner) {
  TempDir dir;
  {
    std::ofstream earlier(dir / "trovand.log");
    earlier << "from an earlier run\n";
  }
  std::filesystem::permissions(dir / "trovand.log", std::filesystem::perms::all);
  const auto umask_before = ::umask(0);
  configure_file(dir, 1);
  for (int record = 0; record < 3; ++record) TRV_INFO(log, "record {}", record);
  ::umask(umask_before);

  for (const auto& name : {"trovand.log", "trovand.0.log", "trovand.1.log", "trovand.2.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(dir / name));
    EXPECT_EQ(std::filesystem::status(dir / name).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

}  // namespace
}  // namespace trovand::logging
