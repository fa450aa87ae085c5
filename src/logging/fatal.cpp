// The fatal-error reporter: panics, uncaught exceptions and thread names.

#include "logging/fatal.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace trovand::logging {
namespace {

const Target log{"logging"};

std::atomic<bool> reporter_installed{false};

thread_local std::string current_thread_name;

struct FreeDeleter {
  void operator()(void* memory) const noexcept { std::free(memory); }
};

// "_ZN7trovand5panic..." -> "trovand::panic(...)"; the input when it is no
// mangled name.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, FreeDeleter> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// backtrace_symbols gives "binary(mangled+0x1f) [0x55d0...]"; the mangled
// name is replaced by its readable form.
std::string readable_frame(std::string_view frame) {
  const auto open = frame.find('(');
  const auto end = frame.find_first_of("+)", open);
  if (open == std::string_view::npos || end == std::string_view::npos || end == open + 1) {
    return std::string(frame);
  }
  const std::string mangled(frame.substr(open + 1, end - open - 1));
  return fmt::format("{}({}{}", frame.substr(0, open), demangle(mangled.c_str()), frame.substr(end));
}

// The calling thread's stack, one numbered frame per line. Symbol names of
// the executable appear only because it is linked with -rdynamic.
std::string stack_trace() {
  constexpr int kMaxFrames = 64;
  void* addresses[kMaxFrames];
  const int count = ::backtrace(addresses, kMaxFrames);
  std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(addresses, count));
  if (!symbols) return "<stack trace unavailable>";
  std::string trace;
  // Frame 0 is this function itself. The report puts a blank before the
  // first frame; the others get the same indentation.
  for (int index = 1; index < count; ++index) {
    if (!trace.empty()) trace += "\n ";
    fmt::format_to(std::back_inserter(trace), "{:>3}: {}", index - 1, readable_frame(symbols.get()[index]));
  }
  return trace;
}

// Writes the report through the log once the reporter is installed, on
// standard error before that.
void report(std::string_view report_text) {
  if (reporter_installed.load(std::memory_order_acquire)) {
    TRV_ERROR(log, "thread '{}' {}\n {}", thread_name(), report_text, stack_trace());
    flush();
  } else {
    fmt::print(stderr, "thread '{}' {}\n", thread_name(), report_text);
  }
}

// What std::terminate was called for, as the panic message.
std::string describe_termination() {
  const auto exception = std::current_exception();
  if (!exception) return "std::terminate called without an active exception";
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string type_name = type ? demangle(type->name()) : std::string("unknown");
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& failure) {
    return fmt::format("uncaught exception of type {}: {}", type_name, failure.what());
  } catch (...) {
    return fmt::format("uncaught exception of type {}", type_name);
  }
}

[[noreturn]] void report_termination() {
  const auto exception = std::current_exception();
  // A Panic was reported where it was raised; report only what was not.
  bool already_reported = false;
  if (exception) {
    try {
      std::rethrow_exception(exception);
    } catch (const Panic&) {
      already_reported = true;
    } catch (...) {
    }
  }
  if (!already_reported) {
    try {
      report(fmt::format("panicked at '{}'", describe_termination()));
    } catch (...) {
      // Nothing more can be done on the way to abort.
    }
  }
  flush();
  std::abort();
}

bool is_entry_thread() { return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

void install_fatal_reporter() {
  std::set_terminate(report_termination);
  reporter_installed.store(true, std::memory_order_release);
}

void set_thread_name(std::string_view name) { current_thread_name = name; }

std::string_view thread_name() {
  if (!current_thread_name.empty()) return current_thread_name;
  return is_entry_thread() ? "main" : "<unnamed>";
}

}  // namespace trovand::logging

namespace trovand {

void panic(std::string_view message, SourceLocation location) {
  logging::report(fmt::format("panicked at '{}', {}:{}:{}", message, location.file, location.line, location.column));
  throw Panic(std::string(message));
}

}  // namespace trovand
