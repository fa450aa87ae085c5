#pragma once
// Fatal errors ("panics"): conditions the daemon cannot recover from, such as a
// listener that cannot be bound or a poisoned lock. `panic` reports the failure
// through the process-wide reporter and throws `Panic`, which ends the task it
// is thrown in; on the entry thread it ends the process with status 101.

#include <exception>
#include <string>
#include <string_view>

namespace trovand {

// Where a panic was raised. (std::source_location is not usable with every
// compiler the project supports; the builtins behind it are.)
struct SourceLocation {
  const char* file;
  unsigned line;
  unsigned column;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourceLocation{file, line, column};
  }
};

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Reports `message` (with the source location and a stack trace) and throws Panic.
[[noreturn]] void panic(std::string_view message,
                        SourceLocation location = SourceLocation::current());

}  // namespace trovand

namespace trovand::logging {

// From now on panics of every thread are written to the log at level error,
// target `logging`, as "thread '{name}' {report}\n {trace}". Before this call
// they go to standard error.
void install_fatal_reporter();

// Name used for the current thread in fatal reports ("<unnamed>" when unset;
// the entry thread is "main").
void set_thread_name(std::string_view name);
std::string_view thread_name();

}  // namespace trovand::logging
