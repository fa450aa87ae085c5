#pragma once
// What the tool prints: human text (aligned columns, readable sizes and
// times) or, with --json, one JSON value per line. Everything goes to
// standard output and is flushed per result, so a script reading events
// line by line sees each as it comes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace trovand::cli {

// 1023, 1.0K, 12.5M, 3.0G (powers of 1024, as ls -lh).
std::string readable_size(std::uint64_t bytes);
// Local time, "2026-12-17 22:40:09".
std::string readable_time(std::uint64_t millis_since_epoch);

// Rows of cells printed with each column as wide as its widest cell; the
// columns named in `right_aligned` are aligned to the right, the last
// column is never padded.
void print_table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right_aligned = {});

// One JSON value as one line.
void print_json(const json::Value& value);
void print_line(std::string_view text);

// Writes all of `data` to a descriptor, waiting as needed; false on failure.
bool write_all(int fd, std::string_view data);

// A progress line on standard error, drawn at once and then at most ten
// times a second, shown only when standard error is a terminal and the
// total is known; wiped when it goes.
class Progress {
 public:
  Progress(std::string label, std::uint64_t total);
  ~Progress();
  void advance(std::uint64_t bytes);
  // `done` bytes in all, when they are counted elsewhere.
  void reach(std::uint64_t done);

 private:
  void draw();
  std::string label_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool shown_;
  std::int64_t start_ms_;
  std::int64_t last_draw_ms_ = 0;
};

}  // namespace trovand::cli
