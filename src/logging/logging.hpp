#pragma once
// Logging facade of the daemon.
//
// Every module writes through a `Target` named after its module path
// (`rpc::socket`, `apis::fs_api`, ...). A record is formatted only when its
// target lets its level through, so a disabled trace line costs one relaxed
// atomic load and never formats its arguments:
//
//     namespace { const trovand::logging::Target log{"rpc::socket"}; }
//     TRV_TRACE(log, "[{}] Received {}", name, text);

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace trovand::logging {

// Most verbose first, so that `level >= threshold` means "let through".
enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Levels read from the log-level environment variable (TROVAND_LOG).
struct LevelConfig {
  std::optional<Level> default_level;     // root logger; absent means off
  std::map<std::string, Level> modules;   // module path -> level

  friend bool operator==(const LevelConfig&, const LevelConfig&) = default;
};

// Parses a directive list such as "debug,rpc=trace,apis::fs_api=warn".
// Invalid pieces are skipped without a message.
LevelConfig parse_directives(std::string_view text);

// Reads TROVAND_LOG; nullopt when it is not set.
std::optional<LevelConfig> read_level_config();

// Default level error, no module levels.
LevelConfig default_level_config();

// The level that applies to `target`: that of the longest configured module
// path covering it by whole `::` segments (`rpc` covers `rpc::socket`, not
// `rpcx`), else the default level, else off.
Level effective_level(const LevelConfig& levels, std::string_view target);

struct Options {
  // trovand.log is rolled into trovand.0.log by the write that makes it
  // larger than this.
  std::uint64_t roll_limit_bytes = 10485760;
};

// Builds and installs the process-wide logging configuration: the console on
// standard output and, when `logs_dir` is given and usable, the rolling file
// `trovand.log` in it. Returns an error text when the configuration cannot be
// built, i.e. a module path is not non-empty segments joined by "::" (the
// caller treats it as fatal). An unusable directory is no error: it is
// reported on standard output and the console then shows every level.
std::optional<std::string> configure(const LevelConfig& levels,
                                     const std::optional<std::filesystem::path>& logs_dir,
                                     const Options& options = {});

// Flushes every appender (used before the process ends abruptly).
void flush();

class Target {
 public:
  explicit Target(std::string_view path);
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target();

  bool enabled(Level level) const noexcept {
    return static_cast<int>(level) >= threshold_.load(std::memory_order_relaxed);
  }

  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    fmt::memory_buffer buffer;
    fmt::vformat_to(std::back_inserter(buffer), format, fmt::make_format_args(args...));
    write(level, std::string_view(buffer.data(), buffer.size()));
  }

  std::string_view path() const noexcept { return path_; }

  // Writes an already formatted message; the level is not checked again.
  void write(Level level, std::string_view message) const;

  // Used by the configuration to apply levels; not for modules.
  void set_threshold(Level level) noexcept {
    threshold_.store(static_cast<int>(level), std::memory_order_relaxed);
  }

 private:
  std::string path_;
  std::atomic<int> threshold_;
};

// Input quoted in a log line (a message a client sent, a value it made the
// daemon echo) is cut to its first `clip_limit` bytes, so that one line
// never grows with what a client sends. `clip(value)` formats `value` as `{}`
// does and, when the text is longer, ends it with how many bytes were left
// out. Formatting stops copying at the limit; only the length is counted.
inline constexpr std::size_t clip_limit = 1024;
// For names quoted beside other input.
inline constexpr std::size_t name_clip_limit = 256;

template <typename T>
struct Clipped {
  const T& value;
  std::size_t limit;
};

// A line that quotes several inputs (a service and a method name besides an
// error text) gives each a smaller `limit`, so that the line stays short.
template <typename T>
Clipped<T> clip(const T& value, std::size_t limit = clip_limit) {
  return Clipped<T>{value, std::min(limit, clip_limit)};
}

// Where text of `size` bytes may be cut at or before `limit` without
// splitting a UTF-8 sequence.
std::size_t utf8_cut(const char* text, std::size_t size, std::size_t limit);

}  // namespace trovand::logging

template <typename T>
struct fmt::formatter<trovand::logging::Clipped<T>> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(const trovand::logging::Clipped<T>& clipped, FormatContext& ctx) const {
    const auto limit = clipped.limit;
    // A few bytes past the limit show whether the cut splits a character.
    char head[trovand::logging::clip_limit + 4];
    const auto written = fmt::format_to_n(head, limit + 4, "{}", clipped.value).size;
    if (written <= limit) return fmt::formatter<fmt::string_view>::format(fmt::string_view(head, written), ctx);
    const auto kept = trovand::logging::utf8_cut(head, std::min(written, limit + 4), limit);
    return fmt::format_to(ctx.out(), "{}... ({} more bytes left out)", fmt::string_view(head, kept), written - kept);
  }
};

#define TRV_LOG(target, level, ...)                                   \
  do {                                                                \
    if ((target).enabled(level)) (target).log((level), __VA_ARGS__); \
  } while (0)

#define TRV_TRACE(target, ...) TRV_LOG(target, ::trovand::logging::Level::trace, __VA_ARGS__)
#define TRV_DEBUG(target, ...) TRV_LOG(target, ::trovand::logging::Level::debug, __VA_ARGS__)
#define TRV_INFO(target, ...) TRV_LOG(target, ::trovand::logging::Level::info, __VA_ARGS__)
#define TRV_WARN(target, ...) TRV_LOG(target, ::trovand::logging::Level::warn, __VA_ARGS__)
#define TRV_ERROR(target, ...) TRV_LOG(target, ::trovand::logging::Level::error, __VA_ARGS__)
