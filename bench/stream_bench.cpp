// Streams of bytes through the testing daemon, in both directions, beside a
// bare loopback TCP copy measured in the same run.
//
// "daemon -> client": `produceBytes` sends the stream in chunks of 8192 bytes
// (Base64 elements); the client grants credit in blocks of 100, two blocks at
// first and one more whenever 100 elements have arrived, so that up to 200
// are outstanding.
// "client -> daemon": `sink` takes a FromRemote stream of the same chunks and
// answers with the byte count once the stream has ended; the client sends
// only within the daemon's grants.
// "raw TCP copy": one thread writes the same number of bytes in 128 KiB
// writes to a loopback TCP connection, another reads them; measured before
// and after the streams, and their mean is the reference.
//
// Figures are MB/s of payload (10^6 bytes of chunk content, not of base64 or
// JSON text). Each stream gets a fresh daemon; its resident memory is shown
// at the start (connected, before the call), at each quarter of the stream,
// and its peak (VmHWM) over the stream. CPU loads are per cent of one core.
//
// This machine's throughput drifts by a fifth from minute to minute, so the
// whole measurement is repeated (`--rounds`, 3 by default), each round with
// raw copies of its own before and after, and the median of each stream's
// share of the raw copy is printed last.
//
// Usage: stream_bench [--mib N] [--chunk BYTES] [--rounds N]
// To run the daemon under a profiler, name a wrapper script that execs it in
// TROVAND_TEST_TESTING_DAEMON.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "daemon_process.hpp"
#include "client/sync_websocket.hpp"
#include "process_stats.hpp"
#include "testing_daemon.hpp"
#include "test_service_name.hpp"
#include "util/base64.hpp"

namespace {

using namespace trovand;
using namespace std::chrono_literals;
using bench::Clock;
using bench::mb_per_second;
using Daemon = bench::TestingDaemon;
using Session = bench::TestingSession;
namespace wire = bench::wire;

constexpr std::uint32_t kSeed = 20240611;
constexpr std::uint32_t kGrant = 100;
constexpr int kVerifyEvery = 4096;  // elements decoded and compared in full
constexpr std::size_t kRawWrite = 128 * 1024;

struct Options {
  std::uint64_t bytes = 1ull << 30;
  std::uint32_t chunk = 8192;
  int rounds = 3;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const auto value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--mib") options.bytes = value << 20;
    else if (name == "--chunk") options.chunk = static_cast<std::uint32_t>(value);
    else if (name == "--rounds") options.rounds = static_cast<int>(std::max<std::uint64_t>(value, 1));
    else throw std::invalid_argument("unknown option " + std::string(name));
  }
  return options;
}

Uid uid(std::string_view text) { return *Uid::parse(text); }

[[noreturn]] void fail_errno(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// ---- raw TCP copy -------------------------------------------------------------

double raw_copy(std::uint64_t bytes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail_errno("bind");
  if (::listen(listener, 1) != 0) fail_errno("listen");
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  const auto start = Clock::now();
  std::thread writer([address, bytes] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
    std::vector<char> buffer(kRawWrite, 'x');
    for (std::uint64_t left = bytes; left > 0;) {
      const auto written = ::send(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), MSG_NOSIGNAL);
      if (written <= 0) std::abort();
      left -= static_cast<std::uint64_t>(written);
    }
    ::close(fd);
  });
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail_errno("accept");
  std::vector<char> buffer(kRawWrite);
  std::uint64_t received = 0;
  for (;;) {
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  ::close(fd);
  ::close(listener);
  if (received != bytes) throw std::runtime_error("raw copy lost bytes");
  return mb_per_second(bytes, seconds);
}

// ---- the daemon -----------------------------------------------------------------

struct StreamFigures {
  double seconds = 0;
  double mbps = 0;
  double client_load = 0;
  double server_load = 0;
  std::uint64_t rss_start_kib = 0;
  std::vector<std::uint64_t> rss_quarters_kib;
  std::uint64_t rss_peak_kib = 0;
  bool peak_reset = false;  // VmHWM covers the stream only
  bool clean_end = false;   // the daemon ended with status 0
};

std::uint64_t decoded_size(std::string_view base64) {
  std::uint64_t size = base64.size() / 4 * 3;
  if (base64.ends_with("==")) size -= 2;
  else if (base64.ends_with("=")) size -= 1;
  return size;
}

std::vector<std::uint8_t> expected_chunk(std::uint32_t size) {
  std::vector<std::uint8_t> chunk(size);
  std::mt19937 random(kSeed);
  for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
  return chunk;
}

void check_chunk(std::string_view base64, const std::vector<std::uint8_t>& expected) {
  auto bytes = base64_decode(base64);
  if (!bytes || *bytes != expected) throw std::runtime_error("a chunk arrived changed");
}

// A message from the daemon to this client, or nullopt for one to another address.
std::optional<wire::Incoming> parse(std::string_view text, const Uid& client) {
  auto received = Session::parse(text);
  if (!(received.destination == client)) return std::nullopt;
  return std::move(received.message);
}

[[noreturn]] void unexpected(std::string_view text) {
  throw std::runtime_error("unexpected message: " + std::string(text.substr(0, 300)));
}

// Resident memory at each quarter of the stream.
void sample_rss(StreamFigures& figures, pid_t pid, std::uint64_t done, std::uint64_t count) {
  const auto quarter = figures.rss_quarters_kib.size() + 1;
  if (quarter <= 4 && done * 4 >= quarter * count) figures.rss_quarters_kib.push_back(bench::status_kib(pid, "VmRSS"));
}

void start_figures(StreamFigures& figures, pid_t pid) {
  figures.peak_reset = bench::reset_peak_rss(pid);
  figures.rss_start_kib = bench::status_kib(pid, "VmRSS");
}

void finish_figures(StreamFigures& figures, const bench::PhaseClock& clock, pid_t pid, std::uint64_t bytes) {
  figures.seconds = clock.elapsed();
  figures.mbps = mb_per_second(bytes, figures.seconds);
  figures.client_load = clock.client_load();
  figures.server_load = clock.server_load();
  figures.rss_peak_kib = bench::status_kib(pid, "VmHWM");
}

// The daemon produces; the client grants 100 at a time, up to 200 outstanding.
StreamFigures daemon_to_client(const Options& options) {
  Daemon daemon;
  Session session(daemon.port);
  const auto pid = daemon.process.pid();
  const std::uint64_t count = options.bytes / options.chunk;
  const auto expected = expected_chunk(options.chunk);
  const Uid request = uid("produce-1");
  const Uid stream = uid("bytes-out-1");
  const auto framing = session.incoming_framing(stream);
  const std::string grant = session.grant_text(stream, kGrant);

  StreamFigures figures;
  start_figures(figures, pid);
  bench::PhaseClock clock(pid);
  session.send(session.call_text(request, testing::test_service_name, "produceBytes",
                                 json::Object{{"count", json::Value(count)},
                                              {"size", json::Value(std::uint64_t{options.chunk})},
                                              {"seed", json::Value(std::uint64_t{kSeed})},
                                              {"output", bench::id_value(stream)}}));
  session.ws.queue_text(grant);
  session.ws.queue_text(grant);
  session.ws.flush();

  std::uint64_t elements = 0, payload = 0;
  std::uint32_t since_grant = 0;
  bool answered = false, closed = false;
  while (!closed) {
    const auto text = session.ws.read();
    if (auto base64 = framing.base64_of(text)) {
      if (elements % kVerifyEvery == 0) check_chunk(*base64, expected);
      payload += decoded_size(*base64);
      ++elements;
      sample_rss(figures, pid, elements, count);
      if (++since_grant == kGrant) {
        session.ws.send_text(grant);
        since_grant = 0;
      }
      continue;
    }
    auto message = parse(text, session.client);
    if (!message) unexpected(text);
    if (auto* result = std::get_if<wire::CallResult>(&*message); result && result->request_id == request) {
      answered = true;
    } else if (auto* end = std::get_if<wire::StreamClosed>(&*message); end && end->stream_id == stream) {
      if (end->error) unexpected(text);
      closed = true;
    } else {
      unexpected(text);
    }
  }
  finish_figures(figures, clock, pid, payload);
  if (!answered || elements != count || payload != count * options.chunk) {
    throw std::runtime_error("daemon -> client: the stream arrived incomplete");
  }
  session.ws.close();
  figures.clean_end = daemon.stop();
  return figures;
}

// The client produces, sending only within the daemon's grants.
StreamFigures client_to_daemon(const Options& options) {
  Daemon daemon;
  Session session(daemon.port);
  const auto pid = daemon.process.pid();
  const std::uint64_t count = options.bytes / options.chunk;
  const Uid request = uid("sink-1");
  const Uid stream = uid("bytes-in-1");
  const auto chunk = expected_chunk(options.chunk);
  const std::string element = session.element_text(stream, "\"" + base64_encode(chunk) + "\"");
  constexpr std::uint64_t kBatch = 8;  // elements per write

  StreamFigures figures;
  start_figures(figures, pid);
  bench::PhaseClock clock(pid);
  session.send(session.call_text(request, testing::test_service_name, "sink",
                                 json::Object{{"input", bench::id_value(stream)}}));

  std::uint64_t credit = 0, sent = 0;
  std::optional<std::uint64_t> taken;  // the sink's answer
  auto handle = [&](std::string_view text) {
    auto message = parse(text, session.client);
    if (!message) unexpected(text);
    if (auto* next = std::get_if<wire::StreamNext>(&*message); next && next->stream_id == stream) {
      credit += next->count;
    } else if (auto* result = std::get_if<wire::CallResult>(&*message); result && result->request_id == request) {
      taken = result->result.as_uint();
    } else if (!std::holds_alternative<wire::StreamClosed>(*message)) {
      unexpected(text);  // a stream_closed from the daemon is checked by the sink's answer
    }
  };
  while (sent < count) {
    if (credit == 0) handle(session.ws.read());
    while (auto text = session.ws.try_read()) handle(*text);
    const auto batch = std::min({credit, kBatch, count - sent});
    for (std::uint64_t i = 0; i < batch; ++i) session.ws.queue_text(element);
    if (batch > 0) session.ws.flush();
    credit -= batch;
    sent += batch;
    sample_rss(figures, pid, sent, count);
  }
  session.send(session.end_text(stream));
  while (!taken) handle(session.ws.read());
  finish_figures(figures, clock, pid, count * options.chunk);
  if (*taken != count * options.chunk) {
    throw std::runtime_error("client -> daemon: the sink took " + std::to_string(*taken) + " bytes");
  }
  session.ws.close();
  figures.clean_end = daemon.stop();
  return figures;
}

void print(const char* name, const StreamFigures& f, double raw) {
  std::printf("  %-17s %9.0f %8.0f%% %8.1f s %9.0f %9.0f   ", name, f.mbps, 100.0 * f.mbps / raw, f.seconds,
              f.client_load, f.server_load);
  std::printf("%6.1f ->", f.rss_start_kib / 1024.0);
  for (auto kib : f.rss_quarters_kib) std::printf(" %6.1f", kib / 1024.0);
  std::printf(", peak %6.1f%s\n", f.rss_peak_kib / 1024.0, f.peak_reset ? "" : " (process)");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) try {
  const auto options = parse_options(argc, argv);
  const std::uint64_t bytes = options.bytes / options.chunk * options.chunk;
  std::printf("stream_bench: %.0f MiB in chunks of %u bytes, credit in blocks of %u, %d round(s)\n", bytes / 1048576.0,
              options.chunk, kGrant, options.rounds);

  std::vector<double> out_shares, in_shares;
  bool clean = true;
  for (int round = 1; round <= options.rounds; ++round) {
    const double raw_before = raw_copy(bytes);
    const auto out = daemon_to_client(options);
    const auto in = client_to_daemon(options);
    const double raw_after = raw_copy(bytes);
    const double raw = (raw_before + raw_after) / 2;
    out_shares.push_back(100.0 * out.mbps / raw);
    in_shares.push_back(100.0 * in.mbps / raw);
    clean = clean && out.clean_end && in.clean_end;

    std::printf("\nround %d\n", round);
    std::printf("  %-17s %9s %9s %10s %9s %9s   %s\n", "", "MB/s", "of raw", "time", "client %", "daemon %",
                "daemon RSS MiB: start -> quarters, peak");
    std::printf("  %-17s %9.0f %8.0f%%   (before %.0f, after %.0f; 128 KiB writes)\n", "raw TCP copy", raw, 100.0,
                raw_before, raw_after);
    print("daemon -> client", out, raw);
    print("client -> daemon", in, raw);
  }
  const auto [out_low, out_high] = std::minmax_element(out_shares.begin(), out_shares.end());
  const auto [in_low, in_high] = std::minmax_element(in_shares.begin(), in_shares.end());
  std::printf("\nmedian share of the raw copy over %d round(s): daemon -> client %.0f%% (%.0f..%.0f), "
              "client -> daemon %.0f%% (%.0f..%.0f)\n",
              options.rounds, median(out_shares), *out_low, *out_high, median(in_shares), *in_low, *in_high);
  std::printf("  target: each stream at least 50%% of the raw copy (base64 alone caps it at 75%%), daemon RSS flat\n");
  return clean ? 0 : 1;
} catch (const std::exception& e) {
  std::fprintf(stderr, "stream_bench: %s\n", e.what());
  return 1;
}
