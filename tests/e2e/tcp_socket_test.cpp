// TCP forwarding through the real daemon: `connect` to a peer the test
// listens with, `accept` with peers that connect to the daemon's listener,
// bytes both ways under the client's credit, half-close, resets, and the
// daemon's descriptors after many forwards.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "util/base64.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"

namespace trovand::testing {
namespace {

using namespace std::chrono_literals;
using namespace wire;

// ---- the TCP peer, plain blocking sockets with a limit on every wait -------------

bool wait_ready(int fd, short events, Duration timeout) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

class Peer {
 public:
  explicit Peer(util::UniqueFd fd) : fd_(std::move(fd)) {}

  static Peer connect_to(std::uint16_t port) {
    auto fd = connect_to_loopback(port);
    if (!fd) throw std::system_error(errno, std::generic_category(), "connect");
    return Peer(std::move(fd));
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `size` bytes are there, end of file or an error.
  std::string read(std::size_t size) {
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < size && wait_ready(fd_.get(), POLLIN, kWaitLimit)) {
      const auto n = ::recv(fd_.get(), buffer, std::min(sizeof buffer, size - bytes.size()), 0);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  std::string read_to_end() { return read(std::string::npos); }

  // True when the daemon's side has ended (end of file or reset) in time.
  bool sees_end() {
    char byte;
    return wait_ready(fd_.get(), POLLIN, kWaitLimit) && ::recv(fd_.get(), &byte, 1, 0) <= 0;
  }

  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

  // Closes with a reset instead of an orderly end.
  void reset() {
    linger abort{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    fd_.reset();
  }

  int fd() const { return fd_.get(); }

 private:
  util::UniqueFd fd_;
};

class PeerListener {
 public:
  PeerListener() {
    auto listener = listen_on_loopback(128);
    if (!listener.fd) throw std::system_error(errno, std::generic_category(), "listen");
    fd_ = std::move(listener.fd);
    port_ = listener.port;
  }

  std::uint16_t port() const { return port_; }

  std::optional<Peer> accept() {
    if (!wait_ready(fd_.get(), POLLIN, kWaitLimit)) return std::nullopt;
    util::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return std::nullopt;
    return Peer(std::move(fd));
  }

 private:
  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// ---- the client's side -----------------------------------------------------------

// The two streams of one forwarded connection, as the client holds them.
struct Streams {
  Uid to_peer = Uid::fresh();    // the client produces (`input`, a Socket's "sender")
  Uid from_peer = Uid::fresh();  // the client consumes (`output`, a Socket's "receiver")
  std::uint32_t credit = 0;      // granted by the daemon on to_peer
};

class TcpForwarding : public DaemonWithClient {
 protected:
  void SetUp() override { start_daemon_and_client({{"TROVAND_LOG", "apis=trace"}}); }

  CallOutcome connect(json::Value port, const Streams& streams, std::optional<Uid> route = std::nullopt) {
    const auto id = client().call(tcp_api, "connect",
                                  {{"port", std::move(port)},
                                   {"input", stream_id_value(streams.to_peer)},
                                   {"output", stream_id_value(streams.from_peer)}},
                                  route);
    auto answer = client().wait_answer(id);
    if (!answer) throw std::runtime_error("no answer to connect\n" + daemon().transcript());
    return *answer;
  }

  // Starts a listener; returns its port and the id of `connections`.
  std::pair<std::uint16_t, Uid> accept(std::optional<Uid> route = std::nullopt) {
    const auto connections = Uid::fresh();
    const auto id = client().call(tcp_api, "accept", {{"connections", stream_id_value(connections)}}, route);
    auto answer = client().wait_answer(id);
    if (!answer || !answer->ok) throw std::runtime_error("accept failed\n" + daemon().transcript());
    return {static_cast<std::uint16_t>(answer->result.as_uint()), connections};
  }

  // The next Socket announced on `connections` (credit must be granted).
  Streams next_socket(const Uid& connections) {
    auto message = client().wait_stream(connections);
    if (!message) throw std::runtime_error("no Socket announced");
    auto* data = std::get_if<msg::StreamData>(&*message);
    if (data == nullptr) throw std::runtime_error("connections ended instead of announcing a Socket");
    const json::Value socket = data->data;
    EXPECT_EQ(socket.as_object().size(), 2u) << json::to_string(socket);
    Streams streams;
    streams.from_peer = Uid::parse(socket.as_object().find("receiver")->as_string()).value();
    streams.to_peer = Uid::parse(socket.as_object().find("sender")->as_string()).value();
    return streams;
  }

  // Sends `bytes` as chunks of `chunk_size` within the daemon's grants.
  void send(Streams& streams, std::string_view bytes, std::size_t chunk_size = chunk_limit) {
    while (!bytes.empty()) {
      while (streams.credit == 0) {
        auto message = client().wait_stream(streams.to_peer);
        ASSERT_TRUE(message) << "no credit to send to the peer";
        auto* next = std::get_if<msg::StreamNext>(&*message);
        ASSERT_NE(next, nullptr) << "the daemon closed the stream to the peer";
        streams.credit += next->count;
      }
      const auto chunk = bytes.substr(0, chunk_size);
      client().send_element(streams.to_peer, json::Value(base64_encode(chunk)));
      --streams.credit;
      bytes.remove_prefix(chunk.size());
    }
  }

  // Reads the stream from the peer until it ends, or until `size` bytes came.
  ReceivedBytes receive(const Uid& stream, std::size_t size = std::string::npos) {
    ReceivedBytes received;
    while (received.byte_count < size) {
      auto message = client().wait_stream(stream);
      if (!message) {
        ADD_FAILURE() << "the stream from the peer stalled\n" << daemon().transcript();
        break;
      }
      if (!received.take(*message)) break;
    }
    return received;
  }
};

json::Value port_value(std::uint16_t port) { return json::Value(static_cast<std::uint64_t>(port)); }

// ---- connect ----------------------------------------------------------------------

TEST_F(TcpForwarding, ConnectForwardsBothWaysAndHalfClosesTowardsThePeer) {
  PeerListener listener;
  Streams streams;
  auto answer = connect(port_value(listener.port()), streams);
  ASSERT_TRUE(answer.ok) << answer.request_error();
  EXPECT_EQ(answer.result_text, "{}");
  auto peer = listener.accept();
  ASSERT_TRUE(peer);

  send(streams, "hello, ");
  send(streams, "peer");
  client().close_stream(streams.to_peer);
  // The client's end of input is the peer's end of file...
  EXPECT_EQ(peer->read_to_end(), "hello, peer");
  // ...while the peer can still answer, until it closes in turn.
  client().grant(streams.from_peer, 100);
  peer->write("and hello to you");
  peer->shutdown_write();
  auto received = receive(streams.from_peer);
  EXPECT_EQ(received.bytes(), "and hello to you");
  EXPECT_TRUE(received.ended);
  EXPECT_FALSE(received.failure);
  EXPECT_TRUE(daemon().wait_for_line(std::regex(R"(TRACE apis::tcp_socket_api\] Connected to 127\.0\.0\.1:\d+ -> 127\.0\.0\.1:)" +
                                                std::to_string(listener.port()))));
}

TEST_F(TcpForwarding, ConnectToAPortWithoutListenerFailsAndStartsNothing) {
  const auto port = free_port();
  Streams streams;
  auto answer = connect(port_value(port), streams);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.request_error(), "Connection refused (os error 111)");
  // Nothing holds the output stream: it ends at the first credit, empty.
  client().grant(streams.from_peer, 1);
  auto received = receive(streams.from_peer);
  EXPECT_TRUE(received.ended);
  EXPECT_TRUE(received.chunks.empty());
  EXPECT_FALSE(received.failure);
}

TEST_F(TcpForwarding, ConnectRefusesPortsOutsideTheRange) {
  for (const auto& port : {json::Value(std::uint64_t{70000}), json::Value(std::int64_t{-1}),
                           json::Value(std::uint64_t{65536}), json::Value(std::uint64_t{1} << 63)}) {
    SCOPED_TRACE(json::to_string(port));
    Streams streams;
    auto answer = connect(port, streams);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.request_error(), "out of range integral type conversion attempted");
  }
  Streams streams;
  auto answer = connect(json::Value("80"), streams);
  EXPECT_EQ(answer.request_error(), "invalid type: string \"80\", expected i64");
}

TEST_F(TcpForwarding, ChunksFromThePeerAreAtMost8192BytesAndInOrder) {
  PeerListener listener;
  Streams streams;
  ASSERT_TRUE(connect(port_value(listener.port()), streams).ok);
  auto peer = listener.accept();
  ASSERT_TRUE(peer);
  const auto bytes = random_bytes(20000, 7);
  peer->write(bytes);
  peer->shutdown_write();
  client().grant(streams.from_peer, 1000);
  auto received = receive(streams.from_peer);
  EXPECT_EQ(received.bytes(), bytes);
  EXPECT_GE(received.chunks.size(), 3u);
  for (const auto& chunk : received.chunks) {
    EXPECT_GT(chunk.size(), 0u);
    EXPECT_LE(chunk.size(), chunk_limit);
  }
  EXPECT_TRUE(received.ended);
}

// A client that grants nothing holds the peer back through TCP itself: the
// daemon keeps at most a chunk or two, the rest waits in the kernel's
// socket buffers until the peer cannot write any more. Granting credit then
// delivers everything, in order.
TEST_F(TcpForwarding, AClientWithoutCreditStopsThePeer) {
  PeerListener listener;
  Streams streams;
  ASSERT_TRUE(connect(port_value(listener.port()), streams).ok);
  auto peer = listener.accept();
  ASSERT_TRUE(peer);
  ::fcntl(peer->fd(), F_SETFL, ::fcntl(peer->fd(), F_GETFL) | O_NONBLOCK);

  constexpr std::size_t offered = 64u << 20;
  const auto block = random_bytes(1u << 16, 11);
  std::size_t written = 0;
  while (written < offered) {
    const auto from = written % block.size();
    const auto n = ::send(peer->fd(), block.data() + from, block.size() - from, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    ASSERT_EQ(errno, EAGAIN);
    // Stopped for good when nothing drains the buffers for a while.
    if (!wait_ready(peer->fd(), POLLOUT, 1000ms)) break;
  }
  // The kernel's buffers on both sides of loopback hold a few megabytes;
  // a daemon that buffered would have taken all 64 MiB.
  EXPECT_LT(written, std::size_t{24} << 20);

  client().grant(streams.from_peer, 1'000'000);
  auto received = receive(streams.from_peer, written);
  ASSERT_EQ(received.bytes().size(), written);
  std::string expected;
  expected.reserve(written);
  while (expected.size() < written) expected += block;
  expected.resize(written);
  EXPECT_TRUE(received.bytes() == expected) << "bytes lost or reordered";
}

// A reset peer breaks the stream off with the system's text instead of
// ending it as if the peer had sent everything.
TEST_F(TcpForwarding, APeerResetFailsTheStreamFromThePeer) {
  PeerListener listener;
  Streams streams;
  ASSERT_TRUE(connect(port_value(listener.port()), streams).ok);
  auto peer = listener.accept();
  ASSERT_TRUE(peer);
  client().grant(streams.from_peer, 100);
  peer->write("partial");
  EXPECT_EQ(receive(streams.from_peer, 7).bytes(), "partial");
  peer->reset();
  auto received = receive(streams.from_peer);
  EXPECT_TRUE(received.ended);
  ASSERT_TRUE(received.failure);
  EXPECT_EQ(received.failure->request_error, "Connection reset by peer (os error 104)");
}

// ---- accept ------------------------------------------------------------------------

TEST_F(TcpForwarding, AcceptAnnouncesOneSocketPerConnectionInArrivalOrder) {
  auto [port, connections] = accept();
  EXPECT_GT(port, 0);
  client().grant(connections, 10);
  auto first = Peer::connect_to(port);
  first.write("from the first");
  auto second = Peer::connect_to(port);
  second.write("from the second");

  auto first_streams = next_socket(connections);
  auto second_streams = next_socket(connections);
  EXPECT_NE(first_streams.from_peer, second_streams.from_peer);
  client().grant(first_streams.from_peer, 10);
  client().grant(second_streams.from_peer, 10);
  EXPECT_EQ(receive(first_streams.from_peer, 14).bytes(), "from the first");
  EXPECT_EQ(receive(second_streams.from_peer, 15).bytes(), "from the second");

  send(second_streams, "to the second");
  client().close_stream(second_streams.to_peer);
  EXPECT_EQ(second.read_to_end(), "to the second");
  send(first_streams, "to the first");
  EXPECT_EQ(first.read(12), "to the first");

  first.shutdown_write();
  auto rest = receive(first_streams.from_peer);
  EXPECT_TRUE(rest.ended);
  EXPECT_FALSE(rest.failure);
  EXPECT_TRUE(daemon().wait_for_line("TRACE apis::tcp_socket_api] Creating a tcp socket"));
}

TEST_F(TcpForwarding, ClosingConnectionsRefusesNewOnesWhileAnnouncedOnesGoOn) {
  auto [port, connections] = accept();
  client().grant(connections, 10);
  auto announced = Peer::connect_to(port);
  auto streams = next_socket(connections);

  client().close_stream(connections);
  const auto deadline = Clock::now() + kWaitLimit;
  while (try_connect("127.0.0.1", port) != ConnectOutcome::refused && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(try_connect("127.0.0.1", port), ConnectOutcome::refused);

  announced.write("still here");
  client().grant(streams.from_peer, 10);
  EXPECT_EQ(receive(streams.from_peer, 10).bytes(), "still here");
  send(streams, "so am I");
  EXPECT_EQ(announced.read(7), "so am I");
}

TEST_F(TcpForwarding, AResetConnectionFailsItsReceiverAndIsLogged) {
  auto [port, connections] = accept();
  client().grant(connections, 10);
  auto peer = Peer::connect_to(port);
  auto streams = next_socket(connections);
  client().grant(streams.from_peer, 10);
  peer.write("x");
  EXPECT_EQ(receive(streams.from_peer, 1).bytes(), "x");
  peer.reset();
  auto received = receive(streams.from_peer);
  ASSERT_TRUE(received.failure);
  EXPECT_EQ(received.failure->request_error, "Connection reset by peer (os error 104)");
  EXPECT_TRUE(daemon().wait_for_line(
      "ERROR apis::unix_socket_api] spawn_socket_reader: Connection reset by peer (os error 104)"));
}

TEST_F(TcpForwarding, AFailureFromTheClientEndsTheWriterAndIsLogged) {
  auto [port, connections] = accept();
  client().grant(connections, 10);
  auto peer = Peer::connect_to(port);
  auto streams = next_socket(connections);
  send(streams, "before");
  client().close_stream(streams.to_peer, FailureInfo::request("gave up"));
  EXPECT_EQ(peer.read_to_end(), "before");
  EXPECT_TRUE(daemon().wait_for_line("ERROR apis::unix_socket_api] spawn_socket_writer: "));
}

// The lowest descriptor number `pid` does not use: the next one it gets.
int lowest_free_descriptor(pid_t pid) {
  std::set<int> used;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  int free = 0;
  while (used.count(free) != 0) ++free;
  return free;
}

// A daemon out of descriptors cannot take a waiting connection; the
// listener reports it and takes the connection once descriptors are there.
TEST_F(TcpForwarding, AFailedAcceptIsLoggedAndTheListenerGoesOn) {
  auto [port, connections] = accept();
  client().grant(connections, 10);
  const pid_t pid = daemon().pid();
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit exhausted = original;
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor(pid));
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);

  auto peer = Peer::connect_to(port);  // the kernel completes it in the backlog
  const bool reported = daemon().wait_for_line(
      "WARN apis::tcp_socket_api] Failed to accept connection: Too many open files (os error 24)").has_value();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  EXPECT_TRUE(reported);

  auto streams = next_socket(connections);
  peer.write("late but there");
  client().grant(streams.from_peer, 10);
  EXPECT_EQ(receive(streams.from_peer, 14).bytes(), "late but there");
}

// ---- both ways of opening a forward ------------------------------------------------

// When the client stops consuming what the peer sends, the pump reading the
// socket stops at its next chunk and says so; the other direction goes on.
TEST_F(TcpForwarding, AStreamTheClientClosedStopsThePumpFeedingIt) {
  PeerListener listener;
  struct Case {
    const char* way;
    const char* line;
  };
  for (const Case& c : {Case{"connect", "ERROR apis::tcp_socket_api] Error on writing to chan: SendError"},
                        Case{"accept", "ERROR apis::unix_socket_api] spawn_socket_reader: Corresponding receiver is dropped"}}) {
    SCOPED_TRACE(c.way);
    Streams streams;
    std::optional<Peer> peer;
    if (std::string_view(c.way) == "connect") {
      ASSERT_TRUE(connect(port_value(listener.port()), streams).ok);
      peer = listener.accept();
    } else {
      auto [port, connections] = accept();
      client().grant(connections, 1);
      peer = Peer::connect_to(port);
      streams = next_socket(connections);
    }
    ASSERT_TRUE(peer);
    client().close_stream(streams.from_peer);
    // A chunk read before the daemon has taken in the close still fits in
    // the stream's channel; the first one after it cannot be sent.
    bool logged = false;
    for (int attempt = 0; attempt < 100 && !logged; ++attempt) {
      peer->write("unwanted");
      logged = daemon().wait_for_line(c.line, Duration(100)).has_value();
    }
    EXPECT_TRUE(logged);
    send(streams, "still wanted");
    EXPECT_EQ(peer->read(12), "still wanted");
  }
}

// ---- resources -------------------------------------------------------------------

// Forwards dropped every way (the peer and the client ending them, the
// client's route closing on them) leave no descriptor behind.
TEST_F(TcpForwarding, DroppedForwardsLeaveNoDescriptorsBehind) {
  // One forward first, so that whatever the daemon sets up once is there.
  PeerListener listener;
  {
    Streams streams;
    ASSERT_TRUE(connect(port_value(listener.port()), streams).ok);
    auto peer = listener.accept();
    client().close_stream(streams.to_peer);
    ASSERT_TRUE(peer->sees_end());
    peer->shutdown_write();
    client().grant(streams.from_peer, 1);
    ASSERT_TRUE(receive(streams.from_peer).ended);
  }
  // The daemon closes a socket a moment after its last pump has ended.
  const auto settled_count = [&](std::size_t expected) {
    const auto deadline = Clock::now() + kWaitLimit;
    while (open_descriptor_count(daemon().pid()) != expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return open_descriptor_count(daemon().pid());
  };
  const auto baseline = open_descriptor_count(daemon().pid());

  // Ended by both sides.
  for (int i = 0; i < 50; ++i) {
    Streams streams;
    ASSERT_TRUE(connect(port_value(listener.port()), streams).ok);
    auto peer = listener.accept();
    ASSERT_TRUE(peer);
    client().close_stream(streams.to_peer);
    ASSERT_TRUE(peer->sees_end());
    peer->shutdown_write();
    client().grant(streams.from_peer, 1);
    ASSERT_TRUE(receive(streams.from_peer).ended);
  }
  EXPECT_EQ(settled_count(baseline), baseline) << "after forwards ended by both sides";

  // Cut by closing the route: connections of connect and of a listener.
  const auto route = Uid::fresh();
  std::vector<Peer> peers;
  for (int i = 0; i < 25; ++i) {
    Streams streams;
    ASSERT_TRUE(connect(port_value(listener.port()), streams, route).ok);
    peers.push_back(*listener.accept());
  }
  auto [port, connections] = accept(route);
  client().grant(connections, 100, route);
  for (int i = 0; i < 25; ++i) {
    peers.push_back(Peer::connect_to(port));
    next_socket(connections);
  }
  client().close_route(route);
  for (auto& peer : peers) ASSERT_TRUE(peer.sees_end());
  EXPECT_EQ(settled_count(baseline), baseline) << "after the route closed";
  EXPECT_EQ(try_connect("127.0.0.1", port), ConnectOutcome::refused);
}

}  // namespace
}  // namespace trovand::testing
