/*
 * Formats and writes everything the tool prints: sizes in powers of 1024, local timestamps,
 * aligned tables, and JSON or plain lines. All of it is written straight to a descriptor through
 * write_all, not through stdio buffers, so each result is out as soon as the call returns.
 * Progress keeps a running byte count and redraws a single bar line on standard error. Each redraw
 * starts with a carriage return and ends with an erase-to-end-of-line escape. Redraws are
 * throttled by a steady clock.
 */
#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "util/fs_util.hpp"

namespace trovand::cli {
namespace {

// Only differences of this value are used (elapsed time and throttling), so the steady clock keeps
// them unaffected by wall-clock changes.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Values under 1024 print as plain digits; otherwise the value is divided by 1024 until it drops
// below 1024, e.g. 12582912 → 12288 (K) → 12.0 (M) → "12.0M".
std::string readable_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes);
  static constexpr char units[] = "KMGTPE";
  double value = static_cast<double>(bytes);
  int unit = -1;
  // unit stops at 5, the index of 'E' in units, so even the largest uint64 value (about 16 EiB)
  // prints as "16.0E" without running past the array.
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f}{}", value, units[unit]);
}

std::string readable_time(std::uint64_t millis_since_epoch) {
  // Milliseconds are truncated to whole seconds; localtime_r converts in the local time zone
  // without touching shared static state.
  const std::time_t seconds = static_cast<std::time_t>(millis_since_epoch / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // "YYYY-MM-DD HH:MM:SS" needs 19 characters plus the terminator, well within 32.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void print_table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right_aligned) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; widths grows to the longest row, and each column takes its widest
    // cell.
    if (widths.size() < row.size()) widths.resize(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const bool last = i + 1 == row.size();
      const bool right = i < right_aligned.size() && right_aligned[i];
      // Never negative, because widths[i] is the maximum over all cells of that column.
      const auto pad = widths[i] - row[i].size();
      if (right) out.append(pad, ' ');
      out += row[i];
      // The last cell gets no padding and no separator, so lines carry no trailing spaces; other
      // cells are followed by two spaces, e.g. "12" in a width-4 left column becomes "12    ".
      if (!last) {
        if (!right) out.append(pad, ' ');
        out += "  ";
      }
    }
    out += '\n';
  }
  // The whole table is built first and written in one write_all call.
  write_all(STDOUT_FILENO, out);
}

void print_json(const json::Value& value) { print_line(json::to_string(value)); }

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(STDOUT_FILENO, line);
}

bool write_all(int fd, std::string_view data) {
  // The text is passed as bytes to util::write_all, and its status is reduced to true or false.
  return util::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())).ok();
}

Progress::Progress(std::string label, std::uint64_t total)
    : label_(std::move(label)), total_(total), shown_(total > 0 && ::isatty(STDERR_FILENO)), start_ms_(now_ms()) {
  if (!shown_) return;
  last_draw_ms_ = start_ms_;
  draw();
}

Progress::~Progress() {
  // "\r\033[K" returns to the start of the line and erases it, so the bar leaves nothing behind.
  if (shown_) write_all(STDERR_FILENO, "\r\033[K");
}

// Converts an absolute count into a delta; a count lower than done_ adds 0, so done_ never goes
// back.
void Progress::reach(std::uint64_t done) { advance(done > done_ ? done - done_ : 0); }

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  if (!shown_) return;
  const auto now = now_ms();
  // Counting continues on every call, but drawing happens at most once per 100 ms.
  if (now - last_draw_ms_ < 100) return;
  last_draw_ms_ = now;
  draw();
}

void Progress::draw() {
  constexpr int width = 30;
  // Clamped at 1 when more arrives than the announced total; e.g. 1.5M of 3M gives 0.5 and 15 of
  // 30 '#' marks.
  const double fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_));
  const int filled = static_cast<int>(fraction * width);
  // A floor of one millisecond avoids dividing by zero in the rate when drawing right after the
  // start.
  const double seconds = std::max(0.001, static_cast<double>(now_ms() - start_ms_) / 1000.0);
  const auto line = fmt::format("\r{} [{}{}] {:3.0f}% {} / {}  {}/s\033[K", label_, std::string(filled, '#'),
                                std::string(width - filled, ' '), fraction * 100, readable_size(done_),
                                readable_size(total_), readable_size(static_cast<std::uint64_t>(done_ / seconds)));
  write_all(STDERR_FILENO, line);
}

}  // namespace trovand::cli
