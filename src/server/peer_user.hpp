#pragma once
// Who is at the other end of a loopback connection. The kernel answers by
// address pair through its socket-diagnostics interface (netlink sock_diag),
// at a cost that does not grow with the number of sockets on the machine;
// where that interface is missing, the table of every IPv4 TCP socket in
// /proc/net/tcp is read instead. A loopback peer's socket is the one whose
// local and remote addresses are ours swapped.
//
// A socket that no process holds any more (closed, or a time-wait remnant)
// is reported as owned by root with no inode; it is treated as not found,
// since nobody can talk through it.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace trovand::server {

// The owner of the socket at `peer` connected to `local`, from the table's
// text; nullopt when no such socket is listed, or no process holds it.
std::optional<uid_t> socket_owner_in_table(std::string_view table, const boost::asio::ip::tcp::endpoint& peer,
                                           const boost::asio::ip::tcp::endpoint& local);

// The same asked of the kernel by address pair (blocking); nullopt when the
// kernel does not answer it (no such socket, no process holds it, or no
// socket-diagnostics support).
std::optional<uid_t> socket_owner_by_diag(const boost::asio::ip::tcp::endpoint& peer,
                                          const boost::asio::ip::tcp::endpoint& local);

// Asks the kernel, and reads the table only when the kernel does not list
// the peer socket; nullopt when neither names an owner (the peer is gone, or
// no process holds its socket).
std::optional<uid_t> loopback_peer_user(const boost::asio::ip::tcp::endpoint& peer,
                                        const boost::asio::ip::tcp::endpoint& local);

}  // namespace trovand::server
