#pragma once
// `zelko.api.ExecApi`, the process service: runs programs with pipes or in a
// pseudo-terminal and streams their standard input, output and error;
// signals, terminates and resizes them; reports their exit code; signals
// processes by pid, and reads the process table, the platform and the
// daemon's environment.
//
// A running child is served by up to four tasks of the call that started it
// (filed under its route, so they end with the route or the connection): one
// per standard stream and one control loop that owns the child's
// `ProcessControl`. A child whose control loop ends before it has been reaped
// is handed to the server's `ChildReaper`: no child is ever left a zombie.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apis/protocol_path.hpp"
#include "apis/records.hpp"
#include "exec/process_table.hpp"
#include "exec/unix.hpp"
#include "rpc/channels.hpp"
#include "rpc/service.hpp"
#include "util/base64.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace trovand::apis {

using util::Awaitable;

// ---- Records of exec --------------------------------------------------------

// The terminal a child is started in.
struct Pty {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool echo = true;

  static constexpr auto json_record = json::record<Pty>("struct Pty", json::field("rows", &Pty::rows),
                                                        json::field("cols", &Pty::cols), json::field("echo", &Pty::echo));
};

// How a child's environment is built.
struct EnvironmentOpts {
  struct Inherit {
    static constexpr auto json_record = json::record<Inherit>("unit variant EnvironmentOpts::Inherit");
  };
  struct Clear {
    static constexpr auto json_record = json::record<Clear>("unit variant EnvironmentOpts::Clear");
  };
  struct Merge {
    std::map<std::string, std::string> value;
    static constexpr auto json_record =
        json::record<Merge>("struct variant EnvironmentOpts::Merge", json::field("value", &Merge::value));
  };
  struct Replace {
    std::map<std::string, std::string> value;
    static constexpr auto json_record =
        json::record<Replace>("struct variant EnvironmentOpts::Replace", json::field("value", &Replace::value));
  };

  std::variant<Inherit, Clear, Merge, Replace> value;

  static constexpr auto json_union =
      json::tagged<EnvironmentOpts>("internally tagged enum EnvironmentOpts", "type", &EnvironmentOpts::value,
                                    json::alt<Inherit>("Inherit"), json::alt<Clear>("Clear"),
                                    json::alt<Merge>("Merge"), json::alt<Replace>("Replace"));
};

// What the client asks of a running child through its `control` stream.
struct ProcessCommand {
  struct Kill {
    static constexpr auto json_record = json::record<Kill>("unit variant ProcessCommand::Kill");
  };
  struct Terminate {
    static constexpr auto json_record = json::record<Terminate>("unit variant ProcessCommand::Terminate");
  };
  struct Resize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    static constexpr auto json_record =
        json::record<Resize>("struct variant ProcessCommand::Resize", json::field("rows", &Resize::rows),
                             json::field("cols", &Resize::cols));
  };

  std::variant<Kill, Terminate, Resize> value;

  static constexpr auto json_union =
      json::tagged<ProcessCommand>("internally tagged enum ProcessCommand", "type", &ProcessCommand::value,
                                   json::alt<Kill>("Kill"), json::alt<Terminate>("Terminate"),
                                   json::alt<Resize>("Resize"));
};

// How a child ended: its exit code, or null when a signal ended it (or its
// end could not be learned).
struct ExitStatus {
  std::optional<std::int32_t> exit_code;

  static constexpr auto json_record =
      json::record<ExitStatus>("struct ExitStatus", json::field("exitCode", &ExitStatus::exit_code, json::write_null));
};

// "ExitStatus { exit_code: Some(3) }", "ExitStatus { exit_code: None }"
std::string debug_form(const ExitStatus& status);

// The value of a successful exec; "exitCode" is a stream of one element.
struct SpawnedProcess {
  std::int32_t pid = -1;
  rpc::Deferred<ExitStatus> exit_code;

  static constexpr auto json_record =
      json::record<SpawnedProcess>("struct SpawnedProcess", json::field("pid", &SpawnedProcess::pid),
                                   json::field("exitCode", &SpawnedProcess::exit_code));
};

struct Platform {
  Os os = current_os();
  Arch arch = current_arch();

  static constexpr auto json_record =
      json::record<Platform>("struct Platform", json::field("os", &Platform::os), json::field("arch", &Platform::arch));
};

struct OsAwareEnvironment {
  Os os = current_os();
  std::map<std::string, std::string> environment;

  static constexpr auto json_record =
      json::record<OsAwareEnvironment>("struct OsAwareEnvironment", json::field("os", &OsAwareEnvironment::os),
                                       json::field("environment", &OsAwareEnvironment::environment));
};

// ---- Records of the process table -------------------------------------------

// A scheduling state, as {"type": "Run"}.
struct ProcessStatus {
  exec::ProcessState state = exec::ProcessState::Unknown;
};

}  // namespace trovand::apis

template <>
struct trovand::json::Codec<trovand::apis::ProcessStatus> {
  static constexpr std::string_view expecting = "internally tagged enum ProcessStatus";
  static apis::ProcessStatus decode(const Value& value);
  static void encode(const apis::ProcessStatus& status, Writer& writer);
};

namespace trovand::apis {

// One process. Texts the system holds as bytes that are not UTF-8 are
// converted with U+FFFD in place of the ill-formed parts.
struct RemoteProcess {
  std::string name;
  std::vector<std::string> cmd;
  std::string exe;
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent;
  ProcessStatus status;
  std::optional<std::vector<RemoteProcess>> children;
  std::vector<std::string> environ;
  std::string cwd;

  static constexpr auto json_record = json::record<RemoteProcess>(
      "struct RemoteProcess", json::field("name", &RemoteProcess::name), json::field("cmd", &RemoteProcess::cmd),
      json::field("exe", &RemoteProcess::exe), json::field("pid", &RemoteProcess::pid),
      json::field("parent", &RemoteProcess::parent, json::write_null), json::field("status", &RemoteProcess::status),
      json::field("children", &RemoteProcess::children, json::write_null),
      json::field("environ", &RemoteProcess::environ), json::field("cwd", &RemoteProcess::cwd));
};

// ---- The service ----------------------------------------------------------------

class ExecApi : public rpc::Service<ExecApi> {
 public:
  static constexpr std::string_view service_name = "zelko.api.ExecApi";

  using ByteSender = rpc::Sender<Base64>;
  using ByteReceiver = rpc::Receiver<Base64>;

  // `blocking` reads the process table; `reaper` takes over the children
  // whose control loop ended first. Both must outlive the service.
  ExecApi(util::BlockingPool& blocking, exec::ChildReaper& reaper);

  static constexpr auto method_table() {
    return rpc::methods(rpc::method<&ExecApi::exec>("exec", "executablePath", "arguments", "workingDirectoryPath",
                                                    "environment", "stdin", "control", "stdout", "stderr", "pty"),
                        rpc::method<&ExecApi::kill>("kill", "pid", "signal"),
                        rpc::method<&ExecApi::get_process_list>("getProcessList"),
                        rpc::method<&ExecApi::get_process_info>("getProcessInfo", "pid"),
                        rpc::method<&ExecApi::get_platform>("getPlatform"),
                        rpc::method<&ExecApi::get_environment_internal>("getEnvironmentInternal"));
  }

  // Starts the program and answers once it runs. A start that fails with an
  // input/output error (program or directory missing, not executable) is an
  // `RpcResult` failure "can't run {path}: {cause}"; any other failure (a
  // NUL byte in a text given for a terminal, no terminal to be had) fails
  // the call.
  Awaitable<Result<RpcResult<SpawnedProcess>>> exec(rpc::CallContext call, std::string executable_path,
                                                    std::vector<std::string> arguments,
                                                    std::optional<std::string> working_directory_path,
                                                    EnvironmentOpts environment, ByteReceiver stdin_stream,
                                                    rpc::Receiver<ProcessCommand> control, ByteSender stdout_stream,
                                                    ByteSender stderr_stream, std::optional<Pty> pty);

  // Sends `signal` (1-15 or 17-31) to a process of the table; true when the
  // system accepted it.
  Awaitable<Result<bool>> kill(std::int32_t pid, std::int32_t signal);
  Awaitable<Result<std::vector<RemoteProcess>>> get_process_list();
  // The process with its descendants, all at one level; null when there is none.
  Awaitable<Result<std::optional<RemoteProcess>>> get_process_info(std::int32_t pid);
  Awaitable<Platform> get_platform();
  Awaitable<OsAwareEnvironment> get_environment_internal();

 private:
  Awaitable<Result<exec::ProcessTable>> read_process_table();

  util::BlockingPool& blocking_;
  exec::ChildReaper& reaper_;
};

}  // namespace trovand::apis
