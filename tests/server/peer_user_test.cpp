#include "server/peer_user.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace trovand::server {
namespace {

using boost::asio::ip::tcp;

// A loopback connection made inside the test: `client` is the peer's socket
// as the daemon's listener would see it from `served`.
struct LoopbackPair {
  boost::asio::io_context io;
  tcp::acceptor listener{io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::socket client{io};
  tcp::socket served{io};

  LoopbackPair() {
    client.connect(listener.local_endpoint());
    served = listener.accept();
  }
  tcp::endpoint peer() const { return served.remote_endpoint(); }
  tcp::endpoint local() const { return served.local_endpoint(); }
};

std::optional<uid_t> owner_in_kernel_table(const tcp::endpoint& peer, const tcp::endpoint& local) {
  std::string table;
  FILE* file = std::fopen("/proc/net/tcp", "re");
  if (file == nullptr) return std::nullopt;
  char block[4096];
  while (const auto n = std::fread(block, 1, sizeof block, file)) table.append(block, n);
  std::fclose(file);
  return socket_owner_in_table(table, peer, local);
}

TEST(PeerUser, BothLookUpsNameTheOwnerOfALivePeerSocket) {
  LoopbackPair pair;
  EXPECT_EQ(socket_owner_by_diag(pair.peer(), pair.local()), ::geteuid());
  EXPECT_EQ(owner_in_kernel_table(pair.peer(), pair.local()), ::geteuid());
  EXPECT_EQ(loopback_peer_user(pair.peer(), pair.local()), ::geteuid());
  // Our own end of the connection is not the peer's socket.
  const tcp::endpoint unknown(pair.peer().address(), static_cast<unsigned short>(pair.peer().port() ^ 1));
  EXPECT_EQ(loopback_peer_user(unknown, pair.local()), std::nullopt);
}

// A peer that has closed its socket leaves a socket no process holds, which
// the kernel reports as root's: nobody can be served through it.
TEST(PeerUser, AClosedPeerSocketHasNoOwner) {
  LoopbackPair pair;
  const auto peer = pair.peer();
  const auto local = pair.local();
  pair.client.close();
  EXPECT_EQ(socket_owner_by_diag(peer, local), std::nullopt);
  EXPECT_EQ(owner_in_kernel_table(peer, local), std::nullopt);
}

TEST(PeerUser, TheTableGivesTheUidOfTheMatchingLineOnlyWhileAProcessHoldsIt) {
  const tcp::endpoint peer(boost::asio::ip::make_address_v4("127.0.0.1"), 0x9C40);
  const tcp::endpoint local(boost::asio::ip::make_address_v4("127.0.0.1"), 0x0FA0);
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const auto line = [](std::string_view from, std::string_view to, std::string_view uid,
                       std::string_view inode) -> std::string {
    return fmt::format("   1: {} {} 01 00000000:00000000 00:00000000 00000000  {}        0 {} 1 0 20 4 30 10 -1\n",
                       from, to, uid, inode);
  };
  struct Case {
    std::string table;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {header + line("0100007F:0FA0", "0100007F:9C40", "1000", "4242") +
           line("0100007F:9C40", "0100007F:0FA0", "1001", "4343"),
       1001},
      {header + line("0100007F:9C40", "0100007F:0FA0", "0", "0"), std::nullopt},        // held by no process
      {header + line("0100007F:0FA0", "0100007F:9C40", "1000", "4242"), std::nullopt},  // only our own end
      {header + line("0100007F:9C40", "0100007F:0FA0", "10x0", "4343"), std::nullopt},  // not a number
      {header, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(socket_owner_in_table(c.table, peer, local), c.owner);
  }
}

}  // namespace
}  // namespace trovand::server
