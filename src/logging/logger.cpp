// The process-wide logger: every live Target, the levels that set their
// thresholds, and the appenders their records go to.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "logging/line_formatter.hpp"
#include "logging/logging.hpp"
#include "logging/rolling_file_sink.hpp"

namespace trovand::logging {
namespace {

using SinkList = std::vector<spdlog::sink_ptr>;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

class ProcessLogger {
 public:
  // Targets are constructed during static initialisation in any order, so
  // the logger is created on first use. It is then destroyed after every
  // target with static storage that used it.
  static ProcessLogger& instance() {
    static ProcessLogger logger;
    return logger;
  }

  // Until the first configuration every target is off.
  void attach(Target& target) {
    std::lock_guard lock(mutex_);
    targets_.push_back(&target);
    target.set_threshold(levels_ ? effective_level(*levels_, target.path()) : Level::off);
  }

  void detach(const Target& target) {
    std::lock_guard lock(mutex_);
    std::erase(targets_, &target);
  }

  void install(LevelConfig levels, SinkList sinks) {
    auto shared_sinks = std::make_shared<const SinkList>(std::move(sinks));
    std::lock_guard lock(mutex_);
    sinks_ = std::move(shared_sinks);
    levels_ = std::move(levels);
    for (Target* target : targets_) target->set_threshold(effective_level(*levels_, target->path()));
  }

  // Each sink serialises its own writes; this only takes a snapshot of the
  // list so that a concurrent reconfiguration does not pull it away.
  void write(std::string_view target, Level level, std::string_view message) const {
    const auto sinks = current_sinks();
    if (!sinks) return;
    const spdlog::details::log_msg record(spdlog::source_loc{}, target, to_spdlog(level), message);
    for (const auto& sink : *sinks) {
      if (!sink->should_log(record.level)) continue;
      try {
        sink->log(record);
      } catch (const std::exception& failure) {
        // A broken appender must not take the daemon down; the failure has
        // nowhere to go but standard error.
        fmt::print(stderr, "Failed to write log record: {}\n", failure.what());
      }
    }
  }

  void flush() const {
    const auto sinks = current_sinks();
    if (!sinks) return;
    for (const auto& sink : *sinks) {
      try {
        sink->flush();
      } catch (const std::exception&) {
        // Flushing happens on the way out; a failure changes nothing there.
      }
    }
  }

 private:
  ProcessLogger() = default;

  std::shared_ptr<const SinkList> current_sinks() const {
    std::lock_guard lock(mutex_);
    return sinks_;
  }

  mutable std::mutex mutex_;
  std::vector<Target*> targets_;
  std::optional<LevelConfig> levels_;
  std::shared_ptr<const SinkList> sinks_;
};

// A module path is one or more non-empty segments joined by "::".
bool is_valid_module_path(std::string_view path) {
  for (;;) {
    const auto separator = path.find("::");
    const auto segment = path.substr(0, separator);
    if (segment.empty() || segment.find(':') != std::string_view::npos) return false;
    if (separator == std::string_view::npos) return true;
    path.remove_prefix(separator + 2);
  }
}

std::optional<std::string> check_module_paths(const LevelConfig& levels) {
  for (const auto& [module, level] : levels.modules) {
    if (!is_valid_module_path(module)) return fmt::format("invalid module path \"{}\"", module);
  }
  return std::nullopt;
}

// Start-up normally creates the directory already; a missing one is created
// here too so that the appender never fails for that reason alone.
void create_log_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) throw std::system_error(error, fmt::format("cannot create {}", directory.string()));
}

// The file appender, or null when the directory cannot hold it; the reason
// goes to standard output because the console is the only appender left.
spdlog::sink_ptr make_file_appender(const std::filesystem::path& directory, const Options& options,
                                    const spdlog::formatter& formatter) {
  try {
    create_log_directory(directory);
    auto sink = std::make_shared<detail::RollingFileSink>(directory, options.roll_limit_bytes);
    sink->set_formatter(formatter.clone());
    return sink;
  } catch (const std::system_error& failure) {
    fmt::print(stdout, "Failed to create file appender: {}\n", failure.what());
    std::fflush(stdout);
    return nullptr;
  }
}

// spdlog's automatic colour mode also wants a known TERM; colour follows
// whether standard output is a terminal, nothing else.
spdlog::sink_ptr make_console_appender(const spdlog::formatter& formatter, bool beside_file) {
  const auto colours = ::isatty(STDOUT_FILENO) ? spdlog::color_mode::always : spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colours);
  sink->set_formatter(formatter.clone());
  // With a log file the console only shows errors; without one, everything.
  sink->set_level(beside_file ? spdlog::level::err : spdlog::level::trace);
  return sink;
}

}  // namespace

std::optional<std::string> configure(const LevelConfig& levels,
                                     const std::optional<std::filesystem::path>& logs_dir,
                                     const Options& options) {
  if (auto error = check_module_paths(levels)) return error;
  try {
    const auto formatter = detail::make_line_formatter();
    SinkList sinks;
    if (logs_dir) {
      if (auto file = make_file_appender(*logs_dir, options, *formatter)) sinks.push_back(std::move(file));
    }
    const bool beside_file = !sinks.empty();
    sinks.push_back(make_console_appender(*formatter, beside_file));
    ProcessLogger::instance().install(levels, std::move(sinks));
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  }
  return std::nullopt;
}

void flush() { ProcessLogger::instance().flush(); }

Target::Target(std::string_view path) : path_(path), threshold_(static_cast<int>(Level::off)) {
  ProcessLogger::instance().attach(*this);
}

Target::~Target() { ProcessLogger::instance().detach(*this); }

void Target::write(Level level, std::string_view message) const {
  ProcessLogger::instance().write(path_, level, message);
}

}  // namespace trovand::logging

namespace trovand::logging {

std::size_t utf8_cut(const char* text, std::size_t size, std::size_t limit) {
  if (size <= limit) return size;
  std::size_t cut = limit;
  // Back over continuation bytes (at most three) to the start of the
  // sequence that the limit splits.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return cut;
}

}  // namespace trovand::logging
