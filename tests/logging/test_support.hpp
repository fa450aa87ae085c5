#pragma once
// Helpers shared by the logging tests: temporary directories, capturing a
// standard stream at the descriptor level, and reading what was written.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "logging/logging.hpp"

namespace trovand::logging {

// Readable failure messages for the level types.
inline const char* level_name(Level level) {
  static const char* const kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  return kNames[static_cast<int>(level)];
}

inline void PrintTo(Level level, std::ostream* out) { *out << level_name(level); }

inline void PrintTo(const LevelConfig& config, std::ostream* out) {
  *out << "{default: " << (config.default_level ? level_name(*config.default_level) : "none");
  for (const auto& [module, level] : config.modules) *out << ", \"" << module << "\": " << level_name(level);
  *out << '}';
}

}  // namespace trovand::logging

namespace trovand::logging::testing {

using trovand::testing::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Splits at line feeds; a final line feed does not start another line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Redirects a descriptor (1 or 2) into a temporary file until `finish` or
// destruction. Assertions must run after `finish`: a failure message printed
// while standard output is redirected would land in the capture.
class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), file_(dir_ / "captured") {
    flush_stdio();
    saved_ = ::dup(fd_);
    const int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved_ < 0 || target < 0) throw std::runtime_error("cannot redirect descriptor");
    ::dup2(target, fd_);
    ::close(target);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  ~CapturedFd() { restore(); }

  std::string finish() {
    restore();
    return read_file(file_);
  }

 private:
  static void flush_stdio() {
    std::fflush(stdout);
    std::fflush(stderr);
  }

  void restore() {
    if (saved_ < 0) return;
    flush_stdio();
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// One record line: "[date LEVEL target] message".
inline const std::regex& record_line_pattern() {
  static const std::regex pattern(
      R"(^\[(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{9})([+-])(\d{2}):(\d{2}) )"
      R"((ERROR|WARN|INFO|DEBUG|TRACE) ([^ \]]+)\] (.*)$)");
  return pattern;
}

struct RecordLine {
  std::string level;
  std::string target;
  std::string message;
};

inline std::optional<RecordLine> parse_record_line(const std::string& line) {
  std::smatch match;
  if (!std::regex_match(line, match, record_line_pattern())) return std::nullopt;
  return RecordLine{match[11], match[12], match[13]};
}

}  // namespace trovand::logging::testing
