#pragma once
// The command-line tool run as a child process: arguments after
// `--port PORT`, standard input from a string, a file or a pipe kept open,
// standard output and error collected (or standard output sent to a file),
// the exit status and the peak resident memory it reached.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trovand::testing {

struct ToolOutcome {
  int status = -1;  // the exit code, or 128+signal
  std::string out;
  std::string err;
  long peak_resident_kib = 0;
};

struct ToolOptions {
  std::optional<std::filesystem::path> stdin_file;
  std::optional<std::filesystem::path> stdout_file;
};

class ToolProcess {
 public:
  ToolProcess(std::uint16_t port, const std::vector<std::string>& args, ToolOptions options = {});
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // Kills a tool still running.
  ~ToolProcess();

  pid_t pid() const { return pid_; }
  bool write_stdin(std::string_view data);
  void close_stdin();
  void signal(int signal);
  // The next line of standard output (without its line feed), or nullopt
  // when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Closes standard input, collects the rest of the output, waits for the end.
  ToolOutcome finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  bool pump(std::chrono::milliseconds timeout);  // reads what is there; false when both streams ended
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t line_start_ = 0;
};

// The tool on one command line, with `input` on its standard input.
ToolOutcome run_tool(std::uint16_t port, const std::vector<std::string>& args, std::string_view input = {});

}  // namespace trovand::testing
