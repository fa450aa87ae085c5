#pragma once
// The tool's commands. Each runs as one coroutine on the client's loop and
// returns the tool's exit status; failures are thrown and reported by main.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "client/services.hpp"

namespace trovand::cli {

using client::Awaitable;

// A failure of the tool's own (bad argument, local error), reported like
// the daemon's failures: "trovand: {text}" on standard error.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Context {
  client::Client& client;
  bool json = false;
  std::optional<std::string> home;  // the remote home, once asked for

  client::Connection& connection() { return client.connection(); }
  // An absolute remote path: relative ones are taken from the remote home.
  Awaitable<std::string> remote_path(const std::string& path);
};

// Files.
Awaitable<int> greet(Context& context);
Awaitable<int> list(Context& context, std::string path, bool long_form);
Awaitable<int> stat(Context& context, std::string path, bool follow_links);
Awaitable<int> cat(Context& context, std::string path);
Awaitable<int> put(Context& context, std::string path, std::optional<std::string> expected_hash);
Awaitable<int> hash(Context& context, std::string path);
Awaitable<int> copy(Context& context, std::string source, std::string target, bool recursive, bool no_clobber);
Awaitable<int> move(Context& context, std::string source, std::string target, bool no_clobber);
Awaitable<int> remove(Context& context, std::string path, bool recursive);
Awaitable<int> make_directory(Context& context, std::string path, bool parents);
Awaitable<int> charset(Context& context, std::string path);

// Processes.
struct ExecRequest {
  std::vector<std::string> command;  // program and arguments
  std::optional<std::string> working_directory;
  std::vector<std::string> environment;  // NAME=VALUE
  bool pty = false;
};
Awaitable<int> exec(Context& context, ExecRequest request);
Awaitable<int> processes(Context& context);
Awaitable<int> kill(Context& context, std::int32_t pid, std::string signal);
Awaitable<int> watch(Context& context, std::string path, bool recursive);

// Forwarding.
Awaitable<int> forward(Context& context, std::string ports);
Awaitable<int> expose(Context& context, std::uint16_t local_port);

// "TERM", "SIGTERM" or "15"; throws ToolError.
int signal_number(const std::string& name);

}  // namespace trovand::cli
