/*
 * Builds the exact JSON texts the file service's tests compare against, reads and writes test
 * files, and starts a daemon with a connected client. Expected texts come from fmt templates;
 * normal_json parses and rewrites them with the same json library, so spacing and escapes are
 * written the way the library writes them.
 */
#include "wire_helpers.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace trovand::testing::wire {

namespace fs = std::filesystem;

std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

std::string text(const json::Value& value) { return json::to_string(value); }

json::Value parse(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) throw std::invalid_argument(fmt::format("bad test JSON {}: {}", json_text, value.error()));
  return std::move(*value);
}

std::string normal_json(std::string_view json_text) { return text(parse(json_text)); }

json::Value path_value(const fs::path& path) {
  json::Array names;
  // relative_path drops the root, so /a/b gives components a and b under a root of type "/"; empty
  // parts, such as the one a trailing slash produces, are skipped.
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) names.emplace_back(part.string());
  }
  return json::Object{{"root", json::Object{{"type", "/"}}}, {"components", std::move(names)}};
}

// Doubled braces are literal in fmt; value is inserted unquoted, so it must already be JSON text.
std::string success(std::string_view value) { return fmt::format(R"({{"type":"success","value":{}}})", value); }

std::string io_failure(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"type":"failure","error":{{"type":"{}","message":{}}}}})", type, quoted(message));
}

std::string normal_io_failure(std::string_view type, std::string_view message) {
  return normal_json(io_failure(type, message));
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  // The same seed and size always give the same bytes, so the test data can be reproduced.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string rather than raising an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_content(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

RpcClient connect_or_explain(std::uint16_t port, const DaemonProcess& daemon) {
  try {
    return RpcClient::connect(port);
  } catch (const std::exception& e) {
    // The daemon's transcript is appended so that a failed connect shows what the daemon printed.
    throw std::runtime_error(std::string(e.what()) + "\n" + daemon.transcript());
  }
}

// Picks a free port, starts the daemon there with no extra arguments, then connects a client to
// that same port.
DaemonAndClient::DaemonAndClient(std::string_view service, std::vector<std::pair<std::string, std::string>> env,
                                 fs::path binary)
    : service(service),
      port(free_port()),
      daemon(start_daemon(port, {}, std::move(env), {}, std::move(binary))),
      client(connect_or_explain(port, daemon)) {}

CallOutcome DaemonAndClient::call(std::string_view method, json::Object args) {
  return client.call_and_wait(service, method, std::move(args));
}

}  // namespace trovand::testing::wire
