#pragma once
// Who is at the other end of a loopback connection. The kernel lists every
// IPv4 TCP socket of the network namespace, with the user that owns it, in
// /proc/net/tcp; a loopback peer's socket is the one whose local and remote
// addresses are ours swapped.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace trovand::server {

// The owner of the socket at `peer` connected to `local`, from the table's
// text; nullopt when no such socket is listed.
std::optional<uid_t> socket_owner_in_table(std::string_view table, const boost::asio::ip::tcp::endpoint& peer,
                                           const boost::asio::ip::tcp::endpoint& local);

// Reads the kernel's table (blocking) and looks the peer up in it; nullopt
// when the table cannot be read or does not list the peer (gone already).
std::optional<uid_t> loopback_peer_user(const boost::asio::ip::tcp::endpoint& peer,
                                        const boost::asio::ip::tcp::endpoint& local);

}  // namespace trovand::server
