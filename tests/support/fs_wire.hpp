#pragma once
// Pieces of the file service's end-to-end tests beyond the shared wire
// helpers: small file helpers that check what they do, and tables of calls
// with the exact text of their results.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "wire_helpers.hpp"

namespace trovand::testing::fs_wire {

using namespace wire;
namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline mode_t mode_of(const fs::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  return metadata.st_mode & 07777;
}

inline void make_symlink(const std::string& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// A call and the exact text of its result.
struct Answered {
  std::string label;
  std::string method;
  json::Object args;
  std::string result_text;
};

inline void expect_answers(DaemonAndClient& wire, const std::vector<Answered>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto outcome = wire.call(c.method, c.args);
    EXPECT_TRUE(outcome.ok) << outcome.request_error();
    EXPECT_EQ(outcome.result_text, c.result_text);
  }
}

}  // namespace trovand::testing::fs_wire
