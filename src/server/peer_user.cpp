#include "server/peer_user.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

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

template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The address in the form of inet_diag's socket id: network byte order in
// the first of four words.
void put_diag_address(const tcp::endpoint& endpoint, __be32 (&words)[4]) {
  const auto bytes = endpoint.address().to_v4().to_bytes();
  std::memcpy(&words[0], bytes.data(), sizeof words[0]);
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
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    next_field(line);
    if (next_field(line) != peer_text || next_field(line) != local_text) continue;
    for (int skipped = 0; skipped < 4; ++skipped) next_field(line);
    const auto uid = whole_number<uid_t>(next_field(line));
    next_field(line);  // timeout
    const auto inode = whole_number<unsigned long>(next_field(line));
    if (!uid || !inode || *inode == 0) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

namespace {

// What the kernel's socket diagnostics said of a peer socket.
struct DiagAnswer {
  bool listed = false;         // the kernel found the socket
  std::optional<uid_t> owner;  // its owner, while a process holds it
};

DiagAnswer ask_socket_diag(const tcp::endpoint& peer, const tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return {};
  util::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return {};
  // The kernel answers at once; the limit only keeps a pool thread from
  // waiting for ever should it not.
  const timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its address pair, not a dump
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's socket: its own address is the peer, its remote one ours.
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  put_diag_address(peer, message.request.id.idiag_src);
  put_diag_address(local, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto sent = util::retry_on_eintr([&] {
    return ::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  });
  if (sent != static_cast<ssize_t>(sizeof message)) return {};

  alignas(nlmsghdr) char answer[8192];
  const auto received = util::retry_on_eintr([&] { return ::recv(diag.get(), answer, sizeof answer, 0); });
  if (received < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // An error message says ENOENT both for a socket it does not know and when
  // TCP's diagnostics are not loaded: not an answer to rely on.
  if (!NLMSG_OK(header, static_cast<unsigned>(received)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (socket->idiag_inode == 0) return DiagAnswer{true, std::nullopt};
  return DiagAnswer{true, static_cast<uid_t>(socket->idiag_uid)};
}

}  // namespace

std::optional<uid_t> socket_owner_by_diag(const tcp::endpoint& peer, const tcp::endpoint& local) {
  return ask_socket_diag(peer, local).owner;
}

std::optional<uid_t> loopback_peer_user(const tcp::endpoint& peer, const tcp::endpoint& local) {
  // A socket the kernel listed is settled by that answer; the table is read
  // only when the kernel gave none.
  const auto answer = ask_socket_diag(peer, local);
  if (answer.listed) return answer.owner;
  return socket_owner_in_table(read_table("/proc/net/tcp"), peer, local);
}

}  // namespace trovand::server
