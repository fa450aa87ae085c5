/*
 * Runs the trovand command-line binary as a child process for tests, with stdin, stdout and stderr
 * joined to pipes or to files. pump moves whatever is readable on the stdout and stderr pipes into
 * out_ and err_, and both read_line and finish drive it. read_line hands out lines without erasing
 * them from out_, so finish still returns the whole of standard output. finish drains, reaps the
 * child and sets pid_ to -1, which keeps the destructor from killing it.
 */
#include "tool_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/fs_util.hpp"

extern char** environ;

namespace trovand::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec so no stray pipe end survives into the child; dup2 in the spawn file
// actions gives the child copies on 0, 1 and 2 without that flag.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ToolProcess::ToolProcess(std::uint16_t port, const std::vector<std::string>& args, ToolOptions options) {
  // A tool that ends without reading its input must not end the test with it.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv_text{TROVAND_CLI_BIN, "--port", std::to_string(port)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2], err[2];
  if (!options.stdin_file) make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (options.stdin_file) {
    ::posix_spawn_file_actions_addopen(&actions, 0, options.stdin_file->c_str(), O_RDONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (options.stdout_file) {
    ::posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // posix_spawn reports failure through its return value, not errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's pipe ends, otherwise reads on stdout and stderr would never see
  // end of file once the child exits.
  if (in[0] >= 0) ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (rc != 0) throw std::runtime_error(std::string("spawn trovand: ") + std::strerror(rc));
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool ToolProcess::write_stdin(std::string_view data) {
  return util::write_all(stdin_fd_, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())).ok();
}

void ToolProcess::close_stdin() { close_fd(stdin_fd_); }

void ToolProcess::signal(int signal) { ::kill(pid_, signal); }

bool ToolProcess::pump(std::chrono::milliseconds timeout) {
  // poll skips entries with a negative fd, so a closed stream takes no part; once both are closed
  // false is returned.
  pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
  if (stdout_fd_ < 0 && stderr_fd_ < 0) return false;
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0 || fds[i].fd < 0) continue;
    const auto got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close_fd(i == 0 ? stdout_fd_ : stderr_fd_);
    }
  }
  return true;
}

// line_start_ marks the first unread byte of out_: with out_ "ab\ncd" and line_start_ 0 the call
// returns "ab" and moves line_start_ to 3; the next call finds no line feed after 3 and pumps for
// more.
std::optional<std::string> ToolProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto end = out_.find('\n', line_start_);
    if (end != std::string::npos) {
      auto line = out_.substr(line_start_, end - line_start_);
      line_start_ = end + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !pump(left)) return std::nullopt;
  }
}

ToolOutcome ToolProcess::finish(std::chrono::milliseconds timeout) {
  close_stdin();
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && pump(std::chrono::milliseconds(100))) {
  }
  ToolOutcome outcome;
  int status = 0;
  rusage usage{};
  // Polling with WNOHANG keeps the wait under the same deadline; wait4 also fills ru_maxrss, the
  // peak resident size.
  while (Clock::now() < deadline) {
    if (::wait4(pid_, &status, WNOHANG, &usage) == pid_) {
      pid_ = -1;
      break;
    }
    ::usleep(10'000);
  }
  if (pid_ > 0) throw std::runtime_error("trovand did not end in time; its output: " + out_ + err_);
  // A tool killed by SIGKILL (9) gives 137, the same as one exiting with 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = std::move(out_);
  outcome.err = std::move(err_);
  outcome.peak_resident_kib = usage.ru_maxrss;
  return outcome;
}

ToolOutcome run_tool(std::uint16_t port, const std::vector<std::string>& args, std::string_view input) {
  ToolProcess tool(port, args);
  tool.write_stdin(input);
  return tool.finish();
}

}  // namespace trovand::testing
