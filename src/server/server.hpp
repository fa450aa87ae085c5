#pragma once
// The daemon's entry point: command line, start-up, the server's main task,
// the accept loop and the orderly shut-down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rpc/service.hpp"
#include "rpc/transport.hpp"
#include "server/services.hpp"
#include "util/uid.hpp"

namespace trovand::server {

// The parsed command line.
struct Opts {
  std::uint16_t port = 0;
  bool exposed = false;
  std::optional<std::string> logs_path;  // as given, before canonicalisation
  Uid instance_uid;
  // Origins admitted besides the loopback ones (see rpc/socket.hpp).
  std::vector<std::string> allowed_origins;
};

// "Opts { port: 4000, exposed: false, logs_path: None, instance_uid: abc }"
std::string describe(const Opts& opts);

// Parses the command line; an exit status when the process must end at once
// (0 after --help or --version, 1 on a usage error, reported on the way).
std::variant<Opts, int> parse_command_line(int argc, const char* const* argv);

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type"; nullopt when the text is a port.
std::optional<std::string> port_parse_error(std::string_view text);

// Registers services beyond the daemon's own four (test builds only), with
// what the daemon's own services are built from.
using ExtraServices = std::function<void(rpc::ServiceRegistry&, const ServiceDeps&)>;

// What test builds change in the daemon; the daemon itself runs with the defaults.
struct TestHooks {
  ExtraServices extra_services;
  // How long a connection may take to complete its WebSocket handshake.
  std::chrono::milliseconds handshake_deadline = rpc::handshake_deadline;
};

// Runs the daemon; returns the process exit status.
int run(int argc, const char* const* argv, const TestHooks& hooks = {});

}  // namespace trovand::server
