#pragma once
// Pieces the end-to-end tests and the soak share: the services' names, JSON
// as the client reads it, the protocol form of paths, the result texts the
// daemon writes, whole-file reads, seeded bytes, and a daemon with one
// connected client.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon_process.hpp"
#include "rpc_client.hpp"
#include "util/json.hpp"

namespace trovand::testing::wire {

inline constexpr std::string_view fs_api = "zelko.api.FsApi";
inline constexpr std::string_view exec_api = "zelko.api.ExecApi";
inline constexpr std::string_view watch_api = "zelko.api.WatchApi";
inline constexpr std::string_view tcp_api = "zelko.api.TCPSocketApi";

// The most bytes the daemon puts in one element of a byte stream.
inline constexpr std::size_t chunk_limit = 8192;

// ---- JSON ----

// A JSON string literal holding `text`.
std::string quoted(std::string_view text);

// JSON as the client reads it (members sorted by key), to compare as text.
std::string text(const json::Value& value);
// Throws std::invalid_argument on text that is not JSON: a fault of the test.
json::Value parse(std::string_view json_text);
std::string normal_json(std::string_view json_text);

// The protocol form of an absolute path.
json::Value path_value(const std::filesystem::path& path);

// Results in the daemon's own field order, to compare with the text it wrote.
std::string success(std::string_view value);
inline const std::string unit_success = success("{}");
std::string io_failure(std::string_view type, std::string_view message);
// The same failure as the client reads it (members sorted by key).
std::string normal_io_failure(std::string_view type, std::string_view message);

// ---- bytes and files ----

// `size` bytes from a generator seeded with `seed`: the same for the same seed.
std::string random_bytes(std::size_t size, std::uint32_t seed);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `content` over the file: a new one gets the default mode, an
// existing one keeps its own.
void write_content(const std::filesystem::path& path, std::string_view content);

// ---- a daemon and its client ----

// A client connected to `daemon` on `port`; throws std::runtime_error with
// the daemon's output when it cannot connect.
RpcClient connect_or_explain(std::uint16_t port, const DaemonProcess& daemon);

// The daemon binary started on a free port with `env`, and one client
// connected to it; calls go to `service`.
struct DaemonAndClient {
  explicit DaemonAndClient(std::string_view service, std::vector<std::pair<std::string, std::string>> env = {},
                           std::filesystem::path binary = daemon_binary());

  CallOutcome call(std::string_view method, json::Object args = {});

  std::string service;
  std::uint16_t port;
  DaemonProcess daemon;
  RpcClient client;
};

}  // namespace trovand::testing::wire
