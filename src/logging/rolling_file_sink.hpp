#pragma once
// The `logfile` appender: "trovand.log" in the log directory, opened for
// appending and rolled by size into a fixed window of 16 archives,
// "trovand.0.log" (newest) to "trovand.15.log" (oldest).
//
// spdlog's own rotating sink numbers its archives from 1 and rolls before the
// write that would cross the limit; this one rolls inside the write that makes
// the file exceed it, so that record ends up in trovand.0.log.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/sinks/base_sink.h>

namespace trovand::logging::detail {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr int kArchiveCount = 16;

  // Opens (creating when needed) `directory`/trovand.log for appending; its
  // present size counts towards the limit. Throws std::system_error when the
  // file cannot be opened.
  RollingFileSink(std::filesystem::path directory, std::uint64_t limit_bytes);

  std::filesystem::path current_path() const;
  std::filesystem::path archive_path(int index) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Every record is handed to the kernel at once; there is nothing to flush.
  void flush_() override {}

 private:
  void open_current();
  void append(std::string_view bytes);
  void roll();
  void shift_archives();

  std::filesystem::path directory_;
  std::uint64_t limit_bytes_;
  UniqueFd file_;
  std::uint64_t size_ = 0;
};

}  // namespace trovand::logging::detail
