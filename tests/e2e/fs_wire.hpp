/*
 * Tests build call arguments with path_value, compare the daemon's replies as raw text against
 * success, unit_success and io_failure, and prepare or inspect files on disk with the POSIX
 * helpers. DaemonAndClient starts a daemon on a free port and connects one RpcClient to it. Every
 * call it makes goes to the fs_api service, and expect_answers runs a table of Answered cases
 * through it, checking each reply's text exactly.
 */
#pragma once
// Shared pieces of the file service's end-to-end tests: the protocol form of
// paths, the exact result texts the daemon writes, small file helpers, and a
// daemon with one connected client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon_process.hpp"
#include "rpc_client.hpp"

namespace trovand::testing::fs_wire {

namespace fs = std::filesystem;

inline constexpr std::string_view fs_api = "zelko.api.FsApi";

// The result is pasted straight into io_failure's JSON as a value, so it has to carry its own
// quotes and escapes.
inline std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// The protocol form of an absolute path.
inline json::Value path_value(const fs::path& path) {
  json::Array names;
  // relative_path drops the root, and the empty part that a trailing slash yields is skipped, so
  // "/a/b/" gives ["a","b"].
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) names.emplace_back(part.string());
  }
  return json::Object{{"root", json::Object{{"type", "/"}}}, {"components", std::move(names)}};
}

inline std::string success(std::string_view value) {
  // Doubled braces are fmt's escapes, so success("{}") yields {"type":"success","value":{}}.
  return fmt::format(R"({{"type":"success","value":{}}})", value);
}
inline const std::string unit_success = success("{}");

inline std::string io_failure(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"type":"failure","error":{{"type":"{}","message":{}}}}})", type, quoted(message));
}

inline void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  // The create mode only applies to a new file and is reduced by the umask, so chmod below sets
  // the exact requested mode, also on an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t mode_of(const fs::path& path) {
  struct stat metadata {};
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a void function.
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type; lstat reports a
  // symlink's own mode.
  return metadata.st_mode & 07777;
}

inline void make_symlink(const std::string& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

struct DaemonAndClient {
  explicit DaemonAndClient(std::vector<std::pair<std::string, std::string>> env = {})
      : port(free_port()), daemon(start_daemon(port, {}, std::move(env))), client(connect(port, daemon)) {}

  static RpcClient connect(std::uint16_t port, const DaemonProcess& daemon) {
    try {
      return RpcClient::connect(port);
    } catch (const std::exception& e) {
      // The daemon's output is appended so a failed connection shows why.
      throw std::runtime_error(std::string(e.what()) + "\n" + daemon.transcript());
    }
  }

  CallOutcome call(std::string_view method, json::Object args = {}) {
    return client.call_and_wait(fs_api, method, std::move(args));
  }

  std::uint16_t port;
  DaemonProcess daemon;
  RpcClient client;
};

// A call and the exact text of its result.
struct Answered {
  std::string label;
  std::string method;
  json::Object args;
  std::string result_text;
};

// EXPECT keeps later cases running after a mismatch.
inline void expect_answers(DaemonAndClient& wire, const std::vector<Answered>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto outcome = wire.call(c.method, c.args);
    EXPECT_TRUE(outcome.ok) << outcome.request_error();
    EXPECT_EQ(outcome.result_text, c.result_text);
  }
}

}  // namespace trovand::testing::fs_wire
