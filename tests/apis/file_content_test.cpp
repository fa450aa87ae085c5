// Blocking file-content operations: reading ahead in blocks, staging in
// unnamed files and replacing a file's content in place.

#include "apis/file_content.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "apis/fs_api_test_support.hpp"

namespace trovand::apis {
namespace {

namespace fs = std::filesystem;
using util::UniqueFd;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string pattern(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  return bytes;
}

UniqueFd open_file(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  EXPECT_TRUE(fd) << path;
  return fd;
}

void write_bytes(int fd, std::string_view bytes) {
  ASSERT_TRUE(util::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())).ok());
}

TEST(ReadBlock, FillsFromRegularFilesAndTakesWhatAPipeHas) {
  testing::TempDir dir;
  const auto path = dir / "data";
  const auto content = pattern(file_block_size + 1000, 'a');
  std::ofstream(path, std::ios::binary) << content;
  auto fd = open_file(path, O_RDONLY);

  // A small block first, then the same buffer handed back grows to a full one.
  auto first = read_block(fd.get(), FileBlock{}, 1000, true);
  EXPECT_EQ(first.length, 1000u);
  EXPECT_FALSE(first.last());
  EXPECT_EQ(std::string(first.buffer.begin(), first.buffer.begin() + 1000), content.substr(0, 1000));
  auto second = read_block(fd.get(), std::move(first), file_block_size, true);
  EXPECT_EQ(second.length, file_block_size);
  EXPECT_FALSE(second.last());
  EXPECT_EQ(std::string(second.buffer.begin(), second.buffer.end()), content.substr(1000));
  auto third = read_block(fd.get(), std::move(second), file_block_size, true);
  EXPECT_EQ(third.length, 0u);
  EXPECT_TRUE(third.end);

  // A pipe holding a few bytes: one read, no waiting for a full block.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  write_bytes(writer.get(), "hello");
  auto piped = read_block(reader.get(), FileBlock{}, file_block_size, false);
  EXPECT_EQ(piped.length, 5u);
  EXPECT_FALSE(piped.last());

  // Even when filling, a read that returns less than asked ends the block:
  // a source whose reads wait for data delivers what it has. (The pipe does
  // not block here, so reading on would fail with EAGAIN.)
  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
  write_bytes(writer.get(), "world");
  auto waiting = read_block(reader.get(), FileBlock{}, file_block_size, true);
  EXPECT_EQ(waiting.length, 5u);
  EXPECT_FALSE(waiting.last()) << (waiting.error ? waiting.error->full_text() : "");

  // A directory opens but fails on read: nothing read, the error kept.
  auto directory = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
  auto failed = read_block(directory.get(), FileBlock{}, file_block_size, true);
  EXPECT_EQ(failed.length, 0u);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->full_text(), "Is a directory (os error 21)");
}

TEST(StagingFile, LeavesNoNameBehind) {
  testing::TempDir dir;
  auto staged = create_staging_file(dir.path());
  ASSERT_TRUE(staged.ok()) << staged.error().full_text();
  write_bytes(staged->get(), "staged bytes");
  struct stat metadata {};
  ASSERT_EQ(::fstat(staged->get(), &metadata), 0);
  EXPECT_TRUE(S_ISREG(metadata.st_mode));
  EXPECT_EQ(metadata.st_nlink, 0u);
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A directory that cannot hold it: the system's temporary directory does.
  auto elsewhere = create_staging_file(dir / "missing");
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error().full_text();
  ASSERT_EQ(::fstat(elsewhere->get(), &metadata), 0);
  EXPECT_EQ(metadata.st_nlink, 0u);
}

TEST(ReplaceContent, RewritesTheSameInodeToTheStagedLength) {
  struct Case {
    std::size_t old_size;
    std::size_t new_size;
  };
  const std::vector<Case> cases = {{0, 0}, {10, 0}, {0, 10}, {300 * 1024, 5}, {5, 600 * 1024}, {4096, 4096}};
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.old_size, c.new_size));
    const auto path = dir / "target";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << pattern(c.old_size, 'o');
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto target = open_file(path, O_RDWR);
    struct stat before {};
    ASSERT_EQ(::fstat(target.get(), &before), 0);

    auto staged = create_staging_file(dir.path());
    ASSERT_TRUE(staged.ok());
    const auto fresh = pattern(c.new_size, 'n');
    write_bytes(staged->get(), fresh);
    write_bytes(staged->get(), "trailing bytes beyond the length are not copied");

    auto replaced = replace_content(target.get(), staged->get(), c.new_size);
    ASSERT_TRUE(replaced.ok()) << replaced.error().full_text();
    EXPECT_TRUE(contents(path) == fresh);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(static_cast<std::size_t>(after.st_size), c.new_size);
  }
}

TEST(ReplaceContent, RefusesWhatCannotBeTruncatedAndDigestsFromTheStart) {
  testing::TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  auto staged = create_staging_file(dir.path());
  ASSERT_TRUE(staged.ok());
  write_bytes(staged->get(), "x");
  auto refused = replace_content(writer.get(), staged->get(), 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "Invalid argument (os error 22)");

  // The digest ignores the position: the staged file's is at its end.
  auto digest = digest_from_start(staged->get());
  ASSERT_TRUE(digest.ok());
  util::Sha1 expected;
  expected.update(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1));
  EXPECT_EQ(*digest, expected.finish());
}

}  // namespace
}  // namespace trovand::apis
