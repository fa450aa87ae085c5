// What connections cost the daemon in resident memory, and whether it gives
// memory back: the testing daemon's resident size before anything, per idle
// connection, after those connections closed, after a burst of streams, and
// while one client pipelines calls without reading a single answer. The
// daemon's own size before the first connection is the baseline every figure
// is measured against.
//
//     memory_bench [connections] [pipelined calls]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/sync_websocket.hpp"
#include "process_stats.hpp"
#include "testing_daemon.hpp"
#include "support/daemon_process.hpp"
#include "support/test_service_name.hpp"

namespace trovand {
namespace {

using namespace std::chrono_literals;

Uid uid(std::string_view text) { return *Uid::parse(text); }

double mib(std::int64_t kib) { return static_cast<double>(kib) / 1024.0; }

struct Daemon : bench::TestingDaemon {
  std::int64_t rss_kib() const { return static_cast<std::int64_t>(bench::status_kib(process.pid(), "VmRSS")); }
  // The resident size once the daemon has had time to settle (and to give
  // freed memory back, if it does).
  std::int64_t settled_rss_kib(std::chrono::milliseconds wait = 3000ms) const {
    std::this_thread::sleep_for(wait);
    return rss_kib();
  }
};

struct Session : bench::TestingSession {
  using TestingSession::TestingSession;
  std::string echo_call(std::uint64_t n) const {
    return call_text(uid(fmt::format("echo-{}", n)), testing::test_service_name, "echo",
                     json::Object{{"value", json::Value(std::uint64_t{n})}});
  }
};

// Connections that each made one call and then stay idle.
std::vector<Session> open_idle(const Daemon& daemon, std::size_t count) {
  std::vector<Session> sessions;
  sessions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    sessions.emplace_back(daemon.port);
    sessions.back().ws.send_text(sessions.back().echo_call(i));
    sessions.back().ws.read();
  }
  return sessions;
}

// Several streams at once, each read to its end with generous credit.
void stream_burst(const Daemon& daemon, std::size_t streams, std::uint64_t count, std::uint64_t size) {
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      Session session(daemon.port);
      const Uid stream = uid(fmt::format("burst-{}", s));
      session.ws.queue_text(session.call_text(
          uid("produce"), testing::test_service_name, "produceBytes",
          json::Object{{"count", json::Value(count)}, {"size", json::Value(size)},
                       {"seed", json::Value(std::uint64_t{7})}, {"output", bench::id_value(stream)}}));
      // Credit for everything at once: the daemon's queues fill as fast as it can.
      session.ws.queue_text(session.grant_text(stream, static_cast<std::uint32_t>(count + 1)));
      session.ws.flush();
      std::uint64_t messages = 0;
      while (messages < count + 2) {  // the result, the elements, the end
        session.ws.read();
        ++messages;
      }
      session.ws.close();
    });
  }
  for (auto& thread : threads) thread.join();
}

struct Pipelined {
  std::uint64_t sent = 0;
  std::int64_t peak_kib = 0;
};

// One client sends `calls` calls and reads none of the answers.
Pipelined pipeline_unread(const Daemon& daemon, std::uint64_t calls) {
  Session session(daemon.port);
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    try {
      for (std::uint64_t i = 0; i < calls; ++i) {
        session.ws.queue_text(session.echo_call(i));
        if (session.ws.queued_bytes() >= 64 * 1024) {
          session.ws.flush();
          sent = i + 1;
        }
      }
      session.ws.flush();
      sent = calls;
    } catch (const std::runtime_error&) {
    }
    done = true;
  });
  Pipelined figures;
  // Until the daemon stops growing for two seconds (it no longer reads) or
  // every call is out and has had time to be answered.
  auto last_growth = std::chrono::steady_clock::now();
  const auto limit = last_growth + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(250ms);
    const auto rss = daemon.rss_kib();
    if (rss > figures.peak_kib) {
      figures.peak_kib = rss;
      last_growth = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_growth > 2s) {
      break;
    }
  }
  figures.sent = sent;
  session.ws.abort();
  sender.join();
  return figures;
}

int run(int argc, char** argv) {
  const std::size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::uint64_t calls = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;

  Daemon daemon;
  const auto start = daemon.settled_rss_kib(1000ms);
  std::printf("%-48s %9.1f MiB\n", "daemon at start (baseline)", mib(start));

  {
    auto sessions = open_idle(daemon, connections);
    const auto idle = daemon.settled_rss_kib(1000ms);
    std::printf("%-48s %9.1f KiB\n", fmt::format("per idle connection ({} connections)", connections).c_str(),
                static_cast<double>(idle - start) / static_cast<double>(connections));
  }
  const auto after_close = daemon.settled_rss_kib();
  std::printf("%-48s %+9.1f MiB\n", "after they closed, against the baseline", mib(after_close - start));

  bench::reset_peak_rss(daemon.process.pid());
  stream_burst(daemon, 4, 500, 64 * 1024);
  const auto burst_peak = static_cast<std::int64_t>(bench::status_kib(daemon.process.pid(), "VmHWM"));
  const auto after_burst = daemon.settled_rss_kib();
  std::printf("%-48s %+9.1f MiB\n", "peak during 4 streams of 31 MiB, against it", mib(burst_peak - start));
  std::printf("%-48s %+9.1f MiB\n", "after the burst, against the baseline", mib(after_burst - start));

  const auto before_pipeline = daemon.rss_kib();
  const auto pipelined = pipeline_unread(daemon, calls);
  std::printf("%-48s %+9.1f MiB (client got %llu of %llu calls out)\n",
              "peak while calls pipeline unread, against it", mib(pipelined.peak_kib - before_pipeline),
              static_cast<unsigned long long>(pipelined.sent), static_cast<unsigned long long>(calls));
  const auto after_pipeline = daemon.settled_rss_kib();
  std::printf("%-48s %+9.1f MiB\n", "after that client went, against the baseline", mib(after_pipeline - start));

  return daemon.stop() ? 0 : 1;
}

}  // namespace
}  // namespace trovand

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return trovand::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memory_bench: %s\n", e.what());
    return 1;
  }
}
