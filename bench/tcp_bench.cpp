// Forwarded TCP through the real daemon binary: a large transfer each way
// through `connect` and through a connection of an `accept` listener, beside
// a raw loopback TCP copy and the daemon's own readFile stream measured in
// the same run.
//
// The TCP peer is this process: a thread that writes a fixed 1 MiB pattern
// over and over in 128 KiB writes, or reads and compares every byte with it.
// The client is the benchmarks' lean WebSocket client; towards the client it
// grants credit in blocks of 100 (200 outstanding at first), decodes every
// chunk and compares every 64th with the pattern; towards the peer it sends
// pre-built 8192-byte elements within the daemon's grants, in batches of 8
// per write.
//
// The raw copy (128 KiB writes, one thread each side) runs before and after
// the daemon's phases; their mean is the reference. Figures are MB/s (10^6
// bytes) of payload; CPU loads are per cent of one core; the daemon's peak
// resident memory (VmHWM) is restarted before every phase.
//
// Usage: tcp_bench [--mib N]   (1024 by default)

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "daemon_process.hpp"
#include "process_stats.hpp"
#include "testing_daemon.hpp"
#include "util/base64.hpp"
#include "util/fd.hpp"

namespace {

using namespace trovand;
namespace fs = std::filesystem;
using namespace trovand::bench;

constexpr std::size_t kChunk = 8192;
constexpr std::size_t kPattern = kMiB;  // a multiple of kChunk
constexpr std::size_t kPeerIo = 128 * 1024;
constexpr std::uint32_t kGrant = 100;
constexpr std::uint64_t kCompareEvery = 64;
constexpr std::uint64_t kSendBatch = 8;
constexpr std::string_view kTcpApi = "zelko.api.TCPSocketApi";

[[noreturn]] void fail_errno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

std::vector<std::uint8_t> make_pattern() {
  std::vector<std::uint8_t> pattern(kPattern);
  std::mt19937 random(20261217);
  for (auto& byte : pattern) byte = static_cast<std::uint8_t>(random());
  return pattern;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// ---- the TCP peer ---------------------------------------------------------------

util::UniqueFd loopback_listener(std::uint16_t& port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fail_errno("bind");
  if (::listen(fd.get(), 16) != 0) fail_errno("listen");
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

util::UniqueFd connect_to(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail_errno("connect");
  return fd;
}

// Writes `bytes` of the pattern, then shuts the socket down for writing.
void peer_write(int fd, const std::vector<std::uint8_t>& pattern, std::uint64_t bytes) {
  std::uint64_t offset = 0;
  while (offset < bytes) {
    const auto at = offset % kPattern;
    const auto size = std::min<std::uint64_t>({kPeerIo, kPattern - at, bytes - offset});
    const auto n = ::send(fd, pattern.data() + at, size, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    offset += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// Reads to end of file, comparing every byte with the pattern; the count, or
// a negative number at the first difference.
std::int64_t peer_read(int fd, const std::vector<std::uint8_t>& pattern) {
  std::vector<std::uint8_t> buffer(kPeerIo);
  std::uint64_t offset = 0;
  for (;;) {
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
      const auto at = (offset + done) % kPattern;
      const auto size = std::min<std::size_t>(static_cast<std::size_t>(n) - done, kPattern - at);
      if (std::memcmp(buffer.data() + done, pattern.data() + at, size) != 0) return -1;
      done += size;
    }
    offset += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(offset);
}

// ---- the raw copy ---------------------------------------------------------------

double raw_copy(const std::vector<std::uint8_t>& pattern, std::uint64_t bytes) {
  std::uint16_t port = 0;
  auto listener = loopback_listener(port);
  const auto start = Clock::now();
  std::thread writer([&] { peer_write(connect_to(port).get(), pattern, bytes); });
  util::UniqueFd reader(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const auto received = peer_read(reader.get(), pattern);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  if (received != static_cast<std::int64_t>(bytes)) throw std::runtime_error("the raw copy lost bytes");
  return mb_per_second(bytes, seconds);
}

// ---- the client -----------------------------------------------------------------

struct Session : bench::TestingSession {
  using TestingSession::TestingSession;

  // Credit the daemon granted on streams the client produces, kept from
  // whichever wait it arrived in.
  std::map<std::string, std::uint64_t> credit;

  // One message to this client, its credit noted.
  wire::Incoming take(std::string_view text) {
    auto received = parse(text);
    if (!(received.destination == client)) throw std::runtime_error("not for us: " + std::string(text.substr(0, 200)));
    note_credit(received.message);
    return std::move(received.message);
  }

  // Sends a call and waits for its value.
  json::Value call(std::string_view service, std::string_view method, const json::Object& args) {
    const auto id = Uid::fresh();
    send(call_text(id, service, method, args));
    return answer(id, [&](const wire::Incoming& message) { note_credit(message); });
  }

 private:
  void note_credit(const wire::Incoming& message) {
    if (auto* next = std::get_if<wire::StreamNext>(&message)) credit[std::string(next->stream_id.str())] += next->count;
  }
};

struct Figures {
  double mbps = 0;
  double seconds = 0;
  double client_load = 0;
  double server_load = 0;
  double peak_mib = 0;
};

Figures figures_of(const bench::PhaseClock& clock, pid_t daemon, std::uint64_t bytes) {
  Figures figures;
  figures.seconds = clock.elapsed();
  figures.mbps = mb_per_second(bytes, figures.seconds);
  figures.client_load = clock.client_load();
  figures.server_load = clock.server_load();
  figures.peak_mib = static_cast<double>(bench::status_kib(daemon, "VmHWM")) / 1024.0;
  return figures;
}

// Takes a stream the daemon produces to its end under credit in blocks of
// 100; returns the payload bytes. Every chunk is decoded, every 64th is
// compared with `expected` (when given) at its offset.
std::uint64_t drain_stream(Session& session, const Uid& stream, const bench::ElementFraming& framing,
                           const std::vector<std::uint8_t>* expected) {
  const std::string grant = session.grant_text(stream, kGrant);
  session.ws.queue_text(grant);
  session.ws.queue_text(grant);
  session.ws.flush();
  std::vector<std::uint8_t> chunk(base64_decoded_capacity(base64_encoded_size(kChunk)));
  std::uint64_t received = 0, elements = 0;
  for (;;) {
    const auto frame = session.ws.read();
    if (auto base64 = framing.base64_of(frame)) {
      auto decoded = base64_decode_into(*base64, chunk.data());
      if (!decoded || *decoded > kChunk) throw std::runtime_error("bad chunk");
      if (expected && elements % kCompareEvery == 0) {
        for (std::size_t i = 0; i < *decoded; ++i) {
          if (chunk[i] != (*expected)[(received + i) % kPattern]) throw std::runtime_error("a chunk arrived changed");
        }
      }
      received += *decoded;
      if (++elements % kGrant == 0) session.ws.send_text(grant);
      continue;
    }
    const auto message = session.take(frame);
    if (auto* closed = std::get_if<wire::StreamClosed>(&message); closed && closed->stream_id == stream) {
      if (closed->error) throw std::runtime_error("the stream failed: " + closed->error->text());
      return received;
    }
  }
}

// Feeds a stream the client produces with `bytes` of the pattern within the
// daemon's grants, then closes it.
void feed_stream(Session& session, const Uid& stream, std::uint64_t bytes) {
  const auto pattern = make_pattern();
  std::vector<std::string> elements;
  for (std::size_t at = 0; at < kPattern; at += kChunk) {
    const auto base64 = base64_encode(std::span<const std::uint8_t>(pattern.data() + at, kChunk));
    elements.push_back(session.element_text(stream, "\"" + base64 + "\""));
  }
  const std::uint64_t count = bytes / kChunk;
  std::uint64_t& credit = session.credit[std::string(stream.str())];
  std::uint64_t sent = 0;
  auto handle = [&](std::string_view text) {
    const auto message = session.take(text);
    if (auto* closed = std::get_if<wire::StreamClosed>(&message); closed && closed->stream_id == stream) {
      throw std::runtime_error("the daemon stopped taking the stream");
    }
  };
  while (sent < count) {
    if (credit == 0) handle(session.ws.read());
    while (auto text = session.ws.try_read()) handle(*text);
    const auto batch = std::min({credit, kSendBatch, count - sent});
    for (std::uint64_t i = 0; i < batch; ++i) session.ws.queue_text(elements[(sent + i) % elements.size()]);
    if (batch > 0) session.ws.flush();
    credit -= batch;
    sent += batch;
  }
  session.send(session.end_text(stream));
}

// ---- the phases -----------------------------------------------------------------

struct Forward {
  Uid to_peer;
  Uid from_peer;
  util::UniqueFd peer;
};

Forward open_by_connect(Session& session) {
  std::uint16_t port = 0;
  auto listener = loopback_listener(port);
  Forward forward{Uid::fresh(), Uid::fresh(), {}};
  session.call(kTcpApi, "connect",
               {{"port", json::Value(std::uint64_t{port})},
                {"input", id_value(forward.to_peer)},
                {"output", id_value(forward.from_peer)}});
  forward.peer = util::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return forward;
}

Forward open_by_accept(Session& session) {
  const auto connections = Uid::fresh();
  const auto port = session.call(kTcpApi, "accept", {{"connections", id_value(connections)}}).as_uint();
  session.send(session.grant_text(connections, 1));
  Forward forward{{}, {}, connect_to(static_cast<std::uint16_t>(port))};
  for (;;) {
    const auto message = session.take(session.ws.read());
    auto* data = std::get_if<wire::StreamData>(&message);
    if (!data || data->stream_id != connections) continue;
    const auto& socket = data->data;
    forward.from_peer = *Uid::parse(socket.as_object().find("receiver")->as_string());
    forward.to_peer = *Uid::parse(socket.as_object().find("sender")->as_string());
    return forward;
  }
}

Figures peer_to_client(Session& session, Forward& forward, pid_t daemon, std::uint64_t bytes) {
  const auto pattern = make_pattern();
  bench::reset_peak_rss(daemon);
  bench::PhaseClock clock(daemon);
  std::thread writer([&] { peer_write(forward.peer.get(), pattern, bytes); });
  const auto received = drain_stream(session, forward.from_peer, session.incoming_framing(forward.from_peer), &pattern);
  writer.join();
  if (received != bytes) throw std::runtime_error("peer -> client: " + std::to_string(received) + " bytes arrived");
  return figures_of(clock, daemon, bytes);
}

Figures client_to_peer(Session& session, Forward& forward, pid_t daemon, std::uint64_t bytes) {
  const auto pattern = make_pattern();
  bench::reset_peak_rss(daemon);
  bench::PhaseClock clock(daemon);
  std::int64_t received = 0;
  std::thread reader([&] { received = peer_read(forward.peer.get(), pattern); });
  feed_stream(session, forward.to_peer, bytes);
  reader.join();
  if (received != static_cast<std::int64_t>(bytes)) {
    throw std::runtime_error("client -> peer: " + std::to_string(received) + " bytes arrived");
  }
  return figures_of(clock, daemon, bytes);
}

Figures read_file(Session& session, const fs::path& path, pid_t daemon, std::uint64_t bytes) {
  const auto stream = Uid::fresh();
  bench::reset_peak_rss(daemon);
  bench::PhaseClock clock(daemon);
  session.call("zelko.api.FsApi", "readFile", {{"path", path_value(path)}, {"byteStream", id_value(stream)}});
  const auto received = drain_stream(session, stream,
                                     session.incoming_framing(stream, R"({"type":"success","value":)", "}"), nullptr);
  if (received != bytes) throw std::runtime_error("readFile: " + std::to_string(received) + " bytes arrived");
  return figures_of(clock, daemon, bytes);
}

// Beside the load, the daemon's CPU seconds per GiB: on a machine whose cores
// are shared, wall time mixes work with waiting for a core, CPU time does not.
void print(const char* name, const Figures& f, double raw, std::uint64_t bytes) {
  const double gib = static_cast<double>(bytes) / (1024.0 * kMiB);
  std::printf("  %-30s %8.0f MB/s %5.0f%% of raw %7.2f s   CPU client %4.0f%% daemon %4.0f%% (%.2f s/GiB)   "
              "daemon peak %6.1f MiB\n",
              name, f.mbps, 100.0 * f.mbps / raw, f.seconds, f.client_load, f.server_load,
              f.server_load / 100.0 * f.seconds / gib, f.peak_mib);
}

}  // namespace

int main(int argc, char** argv) try {
  std::uint64_t mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else throw std::invalid_argument("unknown option " + std::string(argv[i]));
  }
  const std::uint64_t bytes = mib * kMiB;
  std::printf("tcp_bench: %llu MiB each way; %u CPUs; load average %s\n", static_cast<unsigned long long>(mib),
              std::thread::hardware_concurrency(), load_average().c_str());

  // readFile's baseline reads a file of holes: the daemon's work per chunk
  // is the same, and no disk takes part.
  const char* tmp = std::getenv("TMPDIR");
  const auto file = fs::path(tmp && *tmp ? tmp : "/tmp") / ("trovand-tcp-bench-" + std::to_string(::getpid()));
  {
    util::UniqueFd fd(::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) fail_errno("test file");
  }
  struct RemoveFile {
    fs::path path;
    ~RemoveFile() { ::unlink(path.c_str()); }
  } remove_file{file};

  const auto pattern = make_pattern();
  const double raw_before = raw_copy(pattern, bytes);

  const auto port = testing::free_port();
  auto daemon = testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
  const pid_t pid = daemon.pid();
  Session session(port);
  const double start_mib = static_cast<double>(bench::status_kib(pid, "VmRSS")) / 1024.0;

  const auto file_figures = read_file(session, file, pid, bytes);
  auto connected = open_by_connect(session);
  const auto connect_out = peer_to_client(session, connected, pid, bytes);
  const auto connect_in = client_to_peer(session, connected, pid, bytes);
  auto accepted = open_by_accept(session);
  const auto accept_out = peer_to_client(session, accepted, pid, bytes);
  const auto accept_in = client_to_peer(session, accepted, pid, bytes);

  const double raw_after = raw_copy(pattern, bytes);
  const double raw = (raw_before + raw_after) / 2;
  std::printf("  %-30s %8.0f MB/s (before %.0f, after %.0f; %.2f s of wall time per GiB)\n", "raw loopback TCP copy", raw, raw_before,
              raw_after, 1024.0 * kMiB / (raw * 1e6));
  print("readFile (daemon -> client)", file_figures, raw, bytes);
  print("connect: peer -> client", connect_out, raw, bytes);
  print("connect: client -> peer", connect_in, raw, bytes);
  print("accept: peer -> client", accept_out, raw, bytes);
  print("accept: client -> peer", accept_in, raw, bytes);
  std::printf("daemon resident at start %.1f MiB, at the end %.1f MiB; load average %s\n", start_mib,
              static_cast<double>(bench::status_kib(pid, "VmRSS")) / 1024.0, load_average().c_str());
  session.ws.close();
  daemon.close_stdin();
  daemon.wait_exit();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "tcp_bench: %s\n", e.what());
  return 1;
}
