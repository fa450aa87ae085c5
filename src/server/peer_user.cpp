#include "server/peer_user.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/fd.hpp"

namespace trovand::server {
namespace {

using boost::asio::ip::tcp;

// "0100007F:1F90": the address as the kernel holds it (network byte order)
// printed as a native integer, then the port in host order.
std::string table_address(const tcp::endpoint& endpoint) {
  const auto bytes = endpoint.address().to_v4().to_bytes();
  std::uint32_t raw = 0;
  std::memcpy(&raw, bytes.data(), sizeof raw);
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", raw, static_cast<unsigned>(endpoint.port()));
  return text;
}

std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = line.find(' ');
  const auto field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

std::string read_table(const char* path) {
  std::string table;
  util::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return table;
  char block[64 * 1024];
  for (;;) {
    const auto n = util::retry_on_eintr([&] { return ::read(fd.get(), block, sizeof block); });
    if (n <= 0) break;
    table.append(block, static_cast<std::size_t>(n));
  }
  return table;
}

}  // namespace

std::optional<uid_t> socket_owner_in_table(std::string_view table, const tcp::endpoint& peer,
                                           const tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  const auto peer_text = table_address(peer);
  const auto local_text = table_address(local);
  while (!table.empty()) {
    const auto end = table.find('\n');
    auto line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    next_field(line);
    if (next_field(line) != peer_text || next_field(line) != local_text) continue;
    for (int skipped = 0; skipped < 4; ++skipped) next_field(line);
    const auto uid_text = next_field(line);
    uid_t uid = 0;
    const auto [end_of_number, error] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (error != std::errc() || end_of_number != uid_text.data() + uid_text.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_user(const tcp::endpoint& peer, const tcp::endpoint& local) {
  return socket_owner_in_table(read_table("/proc/net/tcp"), peer, local);
}

}  // namespace trovand::server
