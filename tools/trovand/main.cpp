// trovand: a command-line client of trovand-server.

#include <unistd.h>

#include <functional>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "commands.hpp"
#include "output.hpp"

namespace {

using namespace trovand;
using namespace trovand::cli;

// One struct collects the options of every subcommand. Exactly one subcommand is parsed per run,
// so commands can share fields such as path, second_path and flag without clashing.
struct Arguments {
  std::string host = "127.0.0.1";
  // Left at 0 only until parsing: --port is required, so a run without it fails in app.parse.
  std::uint16_t port = 0;
  bool json = false;
  std::string path;
  std::string second_path;
  bool flag = false;  // -l, -L, -r, -p: what the command's one switch means
  bool no_clobber = false;
  std::optional<std::string> expected_hash;
  ExecRequest exec;
  std::int32_t pid = 0;
  std::string signal;
  std::uint16_t local_port = 0;
};

using Command = std::function<Awaitable<int>(Context&)>;

// Adds a command with its help text; `run` is what it does once parsed.
CLI::App* command(CLI::App& app, std::vector<std::pair<CLI::App*, Command>>& table, const char* name,
                  const char* help, Command run) {
  // The subcommand is paired with its action in the table; main runs the pair whose subcommand
  // CLI11 marks as parsed.
  auto* sub = app.add_subcommand(name, help);
  table.emplace_back(sub, std::move(run));
  return sub;
}

// Prefixes the tool's name and writes to standard error; a failed write is ignored.
void report(std::string_view text) { write_all(STDERR_FILENO, fmt::format("trovand: {}\n", text)); }

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  CLI::App app{"Use a running trovand-server: files, processes, watches and TCP forwarding.\n"
               "Paths are absolute, or relative to the remote user's home directory.",
               "trovand"};
  app.add_option("--port", a.port, "The daemon's port")->required();
  app.add_option("--host", a.host, "The daemon's host (default 127.0.0.1)");
  app.add_flag("--json", a.json, "One JSON value per result or event line");
  // One subcommand, no fewer and no more, so after a successful parse exactly one table entry is
  // selected.
  app.require_subcommand(1);

  std::vector<std::pair<CLI::App*, Command>> table;
  command(app, table, "greet", "Show the daemon's instance, host and system", [](Context& c) { return greet(c); });

  // The lambdas capture `a` by reference, so they read the option values filled in by app.parse,
  // not the defaults present when they are registered.
  auto* ls = command(app, table, "ls", "List a directory", [&](Context& c) { return list(c, a.path, a.flag); });
  ls->add_option("PATH", a.path, "The directory")->required();
  ls->add_flag("-l,--long", a.flag, "Kind, size, modification time and name of each entry");

  auto* st = command(app, table, "stat", "Show a file's attributes", [&](Context& c) { return stat(c, a.path, a.flag); });
  st->add_option("PATH", a.path, "The file")->required();
  st->add_flag("-L,--dereference", a.flag, "Follow a symbolic link");

  auto* ca = command(app, table, "cat", "Write a file's content to standard output", [&](Context& c) { return cat(c, a.path); });
  ca->add_option("PATH", a.path, "The file")->required();

  auto* pu = command(app, table, "put", "Replace a file's content with standard input (the file keeps its old content unless all of it arrived)",
                     [&](Context& c) { return put(c, a.path, a.expected_hash); });
  pu->add_option("PATH", a.path, "The file (created when missing)")->required();
  pu->add_option("--expect-hash", a.expected_hash, "Write only if the file's current content has this hash (as `hash` prints it)");

  auto* ha = command(app, table, "hash", "Print the SHA-1 hash of a file's content (base64)", [&](Context& c) { return hash(c, a.path); });
  ha->add_option("PATH", a.path, "The file")->required();

  auto* cp = command(app, table, "cp", "Copy a file (or, with -r, a directory) on the remote side",
                     [&](Context& c) { return copy(c, a.path, a.second_path, a.flag, a.no_clobber); });
  cp->add_option("SOURCE", a.path, "What to copy")->required();
  cp->add_option("TARGET", a.second_path, "Where to")->required();
  cp->add_flag("-r,--recursive", a.flag, "Copy a directory and everything in it");
  cp->add_flag("-n,--no-clobber", a.no_clobber, "Fail instead of replacing an existing target");

  auto* mv = command(app, table, "mv", "Move or rename a file on the remote side",
                     [&](Context& c) { return move(c, a.path, a.second_path, a.no_clobber); });
  mv->add_option("SOURCE", a.path, "What to move")->required();
  mv->add_option("TARGET", a.second_path, "Where to")->required();
  mv->add_flag("-n,--no-clobber", a.no_clobber, "Fail instead of replacing an existing target");

  auto* rm = command(app, table, "rm", "Remove a file (or, with -r, a directory tree)", [&](Context& c) { return remove(c, a.path, a.flag); });
  rm->add_option("PATH", a.path, "What to remove")->required();
  rm->add_flag("-r,--recursive", a.flag, "Remove a directory and everything in it");

  auto* mk = command(app, table, "mkdir", "Create a directory", [&](Context& c) { return make_directory(c, a.path, a.flag); });
  mk->add_option("PATH", a.path, "The directory")->required();
  mk->add_flag("-p,--parents", a.flag, "Create missing parents too; no failure when it exists");

  auto* cs = command(app, table, "charset", "Tell whether a file is text, and in which encoding", [&](Context& c) { return charset(c, a.path); });
  cs->add_option("PATH", a.path, "The file")->required();

  auto* ex = command(app, table, "exec", "Run a program remotely; its exit status becomes the tool's (128+signal when a signal ended it)",
                     [&](Context& c) { return exec(c, a.exec); });
  ex->add_flag("--pty", a.exec.pty, "Run it in a terminal (interactive when standard input is one)");
  ex->add_option("--cwd", a.exec.working_directory, "Working directory of the program");
  // expected(1) makes each --env take one value, and TakeAll keeps every occurrence, e.g. --env
  // A=1 --env B=2 gives two entries.
  ex->add_option("--env", a.exec.environment, "NAME=VALUE set on top of the daemon's environment (repeatable)")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  ex->add_option("COMMAND", a.exec.command, "The program and its arguments, after --")->required();
  // Once COMMAND's first word is seen, every later word goes to it, so options of the remote
  // program are not taken as the tool's.
  ex->positionals_at_end();

  command(app, table, "ps", "List the remote processes", [](Context& c) { return processes(c); });

  auto* ki = command(app, table, "kill", "Send a signal to a remote process", [&](Context& c) { return kill(c, a.pid, a.signal); });
  ki->add_option("PID", a.pid, "The process")->required();
  ki->add_option("SIGNAL", a.signal, "A name (TERM, SIGKILL) or number")->required();

  auto* wa = command(app, table, "watch", "Print one line per change of a file or directory until interrupted",
                     [&](Context& c) { return watch(c, a.path, a.flag); });
  wa->add_option("PATH", a.path, "What to watch")->required();
  wa->add_flag("-r,--recursive", a.flag, "Watch a whole directory tree");

  auto* fo = command(app, table, "forward", "Listen on a local port and connect each connection to a port on the remote side",
                     [&](Context& c) { return forward(c, a.path); });
  // The text is stored unparsed in a.path; forward splits and checks it.
  fo->add_option("LOCALPORT:REMOTEPORT", a.path, "Local port (0: any, printed) and remote port")->required();

  auto* xp = command(app, table, "expose", "Listen on a port of the remote side (printed) and connect each connection to a local port",
                     [&](Context& c) { return expose(c, a.local_port); });
  xp->add_option("LOCALPORT", a.local_port, "The local port the remote side's connections go to")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the parse error and returns its code: --help yields 0, and any
    // real parse error becomes exit status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }

  Command selected;
  // require_subcommand(1) guarantees exactly one parsed subcommand here, so selected is set before
  // it is called.
  for (auto& [sub, run] : table) {
    if (sub->parsed()) selected = run;
  }
  try {
    // Connecting can throw; client.run drives the selected coroutine to its end, and its int
    // becomes the process exit status.
    client::Client client(client::ConnectOptions{a.host, a.port});
    Context context{client, a.json, std::nullopt};
    return client.run(selected(context));
  } catch (const std::exception& e) {  // the daemon's text, or the tool's own
    report(e.what());
  }
  return 1;
}
