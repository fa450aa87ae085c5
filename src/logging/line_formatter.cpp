/*
 * Turns each spdlog record into one text line: an opening bracket, the local date with nanoseconds
 * and UTC offset, the upper-case level name, the logger name and closing bracket, then the payload
 * and a newline. The formatter keeps the broken-down time of the last second it saw, which format
 * updates, so each instance holds its own cache. clone hands every sink a fresh formatter with an
 * empty cache.
 */
#include "logging/line_formatter.hpp"

#include <time.h>

#include <chrono>
#include <ctime>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

namespace trovand::logging::detail {
namespace {

// spdlog's own level names are lower case (and "err"); the records of this
// daemon spell them in capitals.
std::string_view upper_case_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    // Both err and critical print as ERROR; any other value, off included, prints OFF.
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto out = std::back_inserter(dest);
    dest.push_back('[');
    append_date(msg.time, dest);
    dest.push_back(' ');
    // The colour range marks only the level name: after the 37-byte prefix of bracket, date and
    // space, "INFO" spans bytes 37 to 41.
    msg.color_range_start = dest.size();
    fmt::format_to(out, "{}", upper_case_level_name(msg.level));
    msg.color_range_end = dest.size();
    fmt::format_to(out, " {}] {}\n", msg.logger_name, msg.payload);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  // The broken-down local time is recomputed once per second; it is taken
  // from the record's own second so the offset is right across DST changes.
  const std::tm& local_time(std::time_t seconds) {
    // Without cache_valid_, a first record at second 0 would match the zeroed cache and print an
    // uninitialised time.
    if (seconds != cached_second_ || !cache_valid_) {
      localtime_r(&seconds, &cached_tm_);
      cached_second_ = seconds;
      cache_valid_ = true;
    }
    return cached_tm_;
  }

  void append_date(spdlog::log_clock::time_point time, spdlog::memory_buf_t& dest) {
    const auto since_epoch = time.time_since_epoch();
    // Flooring keeps the nanoseconds non-negative for times before the epoch: -0.5 s becomes -1 s
    // plus 500000000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    const std::tm& tm = local_time(static_cast<std::time_t>(seconds.count()));
    // tm_gmtoff is seconds east of UTC: 3600 gives 60 minutes, printed +01:00; -16200 gives -270,
    // printed -04:30.
    const long offset_minutes = tm.tm_gmtoff / 60;
    const long abs_offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    fmt::format_to(std::back_inserter(dest),
                   "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}{:02}:{:02}", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos.count(),
                   offset_minutes < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
  }

  std::tm cached_tm_{};
  std::time_t cached_second_ = 0;
  bool cache_valid_ = false;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

}  // namespace trovand::logging::detail
