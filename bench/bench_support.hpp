#pragma once
// Small pieces several benchmarks share: clocks and rates, medians, the
// files and trees they measure on, and the inotifywait baseline of the watch
// benchmarks. Nothing here measures anything itself.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace trovand::bench {

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kMiB = 1024 * 1024;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
inline double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}
// MB/s: 10^6 bytes per second.
inline double mb_per_second(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

// The sample at `share` (0.5 for the median) of the sorted samples.
double percentile(std::vector<double> samples, double share);
inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

// The median of `runs` measurements, after one that warms the caches.
template <typename F>
double median_of(int runs, F&& measure) {
  measure();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) samples.push_back(measure());
  return median(samples);
}

// Seconds of `f`, started after the file system has written everything back.
template <typename F>
double timed(F&& f) {
  ::sync();
  const auto start = Clock::now();
  f();
  return seconds_since(start);
}

// A file of `size` pseudo-random bytes (the same bytes every run).
void make_file(const std::filesystem::path& path, std::size_t size);
// A file of `length` bytes: `pattern` over and over.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& pattern, std::size_t length);

// A tree like a source tree: tree_directories directories of
// files_per_directory small files of 200 to 4,000 bytes.
inline constexpr int tree_directories = 100;
inline constexpr int files_per_directory = 100;
void make_source_tree(const std::filesystem::path& root);
// 1 MiB of lines of printable ASCII: a charset scan finds nothing decisive
// and reads it all.
std::vector<std::uint8_t> ascii_pattern();
// 1 MiB of pseudo-random bytes.
std::vector<std::uint8_t> random_pattern();

// A fresh directory trovand-NAME-XXXXXX under the temporary directory.
std::filesystem::path make_temp_dir(const char* name);
// `directories` empty directories below the root, a hundred per level-one directory.
void make_directory_tree(const std::filesystem::path& root, std::size_t directories);

// inotifywait (inotify-tools) is on the PATH.
bool inotifywait_available();
// From starting `inotifywait -r -m root` to its "Watches established." on
// standard error: its own start-up included.
double inotifywait_setup_ms(const std::filesystem::path& root);

}  // namespace trovand::bench
