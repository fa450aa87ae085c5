#pragma once
// Starting children from a test the way the process service does: on a
// multi-threaded io_context whose threads ignore SIGPIPE and block a signal,
// as the daemon's do, with a reaper for the children a test lets go of.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "exec/executor.hpp"
#include "exec/unix.hpp"
#include "util/async_test_support.hpp"

namespace trovand::exec::testing {

using namespace std::chrono_literals;
using trovand::testing::IoThreads;

enum class Way { Plain, Terminal };

inline std::string way_name(Way way) { return way == Way::Plain ? "Plain" : "Terminal"; }

// A variable every child that inherits the test's environment sees.
inline constexpr const char* inherited_name = "TROVAND_EXEC_TEST_INHERITED";
inline constexpr const char* inherited_value = "from the test";

// What a child left behind: its output and error output, and its end.
struct Finished {
  std::string output;  // a terminal's output as written ("\r\n" line ends)
  std::string errors;
  Result<ExitStatus> status = ExitStatus{};
};

inline Command command(std::string program, std::vector<std::string> arguments = {}) {
  return Command{std::move(program), std::move(arguments), std::nullopt, EnvironmentOpts{EnvironmentOpts::Inherit{}}};
}

inline Command shell(std::string script) { return command("sh", {"-c", std::move(script)}); }

inline util::Awaitable<Result<ProcessHandle>> start(Way way, const Command& command, const ChildReaper& reaper,
                                                    PtyOptions options = {}) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (way == Way::Plain) co_return co_await spawn(command, executor, reaper);
  co_return co_await spawn_pty(command, options, executor, reaper);
}

inline util::Awaitable<std::string> read_to_end(ChildOutput& output) {
  std::string text;
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    auto n = co_await output.read_some(buffer);
    if (!n) {
      ADD_FAILURE() << "read failed: " << n.error().full_text();
      co_return text;
    }
    if (*n == 0) co_return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// Reads until `expected` has appeared in the output (or it ends).
inline util::Awaitable<std::string> read_until(ChildOutput& output, std::string_view expected) {
  std::string text;
  std::array<std::uint8_t, 256> buffer;
  while (text.find(expected) == std::string::npos) {
    auto n = co_await output.read_some(buffer);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  co_return text;
}

inline util::Awaitable<std::string> read_errors(std::optional<ChildOutput>& errors) {
  if (!errors) co_return std::string();
  co_return co_await read_to_end(*errors);
}

// Both outputs to their ends (at once: a child may fill one pipe while the
// test waits on the other), then the child's end.
inline util::Awaitable<Finished> finish(ProcessHandle& handle) {
  using namespace asio::experimental::awaitable_operators;
  auto [output, errors] = co_await (read_to_end(handle.stdout_reader) && read_errors(handle.stderr_reader));
  auto status = co_await handle.control.wait();
  co_return Finished{std::move(output), std::move(errors), std::move(status)};
}

inline util::Awaitable<Finished> run_child(Way way, Command command, const ChildReaper& reaper,
                                           PtyOptions options = {}) {
  auto handle = co_await start(way, command, reaper, options);
  if (!handle) {
    ADD_FAILURE() << way_name(way) << " start failed: " << handle.error().full_text();
    co_return Finished{{}, {}, std::move(handle).error()};
  }
  handle->stdin_writer.close();
  co_return co_await finish(*handle);
}

// Lines of a child's output, without the terminal's carriage returns.
inline std::vector<std::string> lines_of(std::string_view output) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : output) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::exchange(line, {}));
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// /proc/<pid>/stat, or nothing once the process is gone. (A stream would
// throw when the process ends between opening and reading.)
inline std::string stat_of(const std::string& pid) {
  std::string text(4096, '\0');
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// The state letter of a process in /proc, or 0 when it is gone (reaped).
inline char state_letter(pid_t pid) {
  const std::string text = stat_of(std::to_string(pid));
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Children of this process, zombies included, from /proc.
inline std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = stat_of(name);
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;  // gone meanwhile
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

// Waits until this process has no child left, each one reaped; false after `limit`.
inline bool no_children_within(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!children_of_this_process().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Open descriptors of this process.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the listing's own
}

class ExecTest : public ::testing::Test {
 protected:
  // As in the daemon: SIGPIPE ignored, and the threads that start children
  // block a signal, so that a child shows whether it got the defaults back.
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    ::setenv(inherited_name, inherited_value, 1);
  }

  // Runs `work` on a strand of the test's threads and returns its value.
  template <typename T>
  T run(util::Awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
      threads_.run(std::move(work), std::chrono::seconds(60));
    } else {
      // The value of a spawned coroutine must be default-constructible.
      auto optional = [](util::Awaitable<T> work) -> util::Awaitable<std::optional<T>> {
        co_return co_await std::move(work);
      };
      return std::move(*threads_.run(optional(std::move(work)), std::chrono::seconds(60)));
    }
  }

  IoThreads threads_;
  ChildReaper reaper_{threads_.io().get_executor()};
};

}  // namespace trovand::exec::testing
