#pragma once
// A fresh directory for one test, removed with everything in it afterwards.

#include <filesystem>

namespace trovand::testing {

class TempDir {
 public:
  TempDir();  // under $TMPDIR, or /tmp
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace trovand::testing
