// Round trips of a trivial call on one connection, against a bare echo
// through the same socket layer.
//
// "rpc": `echo("abc")` of the test service through the testing daemon: the
// socket's receiver, the executor (payload parsing, dispatch, a call task),
// the serialised result in a fresh envelope, the socket's sender.
// "bare": the same call message sent to trovand-echo-server, which runs the
// daemon's connection socket (handshake, receiver, sender, queues, strand,
// runtime) with an echo in the executor's place; it sends the envelope back
// unchanged.
//
// Measured: sequential latency (one call at a time; p50, p90, p99, mean) and
// pipelined throughput (a window of calls in flight, refilled as answers
// arrive). The two targets alternate in rounds so that both see the same
// drift of the machine. CPU loads are per cent of one core over the phase:
// a client near 100% would mean the client, not the server, limits it.
//
// Usage: rpc_bench [--calls N] [--pipelined N] [--window N] [--rounds N]
// To run a server under a profiler, name a wrapper script that execs it in
// TROVAND_TEST_TESTING_DAEMON (the daemon) or TROVAND_BENCH_ECHO_SERVER.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_process.hpp"
#include "client/sync_websocket.hpp"
#include "process_stats.hpp"
#include "client/wire.hpp"
#include "test_service_name.hpp"

namespace {

using namespace trovand;
using namespace std::chrono_literals;
using client::SyncWebSocket;
namespace wire = client::wire;
using Clock = std::chrono::steady_clock;

struct Options {
  int calls = 20'000;       // sequential calls per target
  int pipelined = 200'000;  // pipelined calls per target
  int window = 100;         // calls in flight
  int rounds = 4;           // alternations of the two targets per measurement
  int warmup = 2'000;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--calls") options.calls = value;
    else if (name == "--pipelined") options.pipelined = value;
    else if (name == "--window") options.window = value;
    else if (name == "--rounds") options.rounds = value;
    else throw std::invalid_argument("unknown option " + std::string(name));
  }
  options.rounds = std::max(1, options.rounds);
  return options;
}

Uid uid(std::string_view text) { return *Uid::parse(text); }

// The text of one call with a numbered request id written in place, so that
// a call costs the client no allocation and no JSON writing.
class CallText {
 public:
  CallText(const Uid& client, const Uid& daemon) {
    const json::Object args{{"value", json::Value("abc")}};
    text_ = wire::call(client, daemon, uid(placeholder), testing::test_service_name, "echo", args);
    id_at_ = text_.find(placeholder);
    if (id_at_ == std::string::npos || text_.find(placeholder, id_at_ + 1) != std::string::npos) {
      throw std::logic_error("the request id must occur once in the call text");
    }
  }

  std::string_view with_id(std::uint64_t id) {
    char* digits = text_.data() + id_at_ + 1;  // after the leading 'r'
    for (int i = kDigits - 1; i >= 0; --i, id /= 10) digits[i] = static_cast<char>('0' + id % 10);
    return text_;
  }
  std::string_view id_text() const { return std::string_view(text_).substr(id_at_, kDigits + 1); }
  std::size_t size() const { return text_.size(); }

 private:
  static constexpr int kDigits = 11;
  static constexpr std::string_view placeholder = "r00000000000";
  std::string text_;
  std::size_t id_at_ = 0;
};

// One connection and what its answers must look like.
struct Target {
  explicit Target(const char* name) : name(name) {}
  const char* name;
  std::unique_ptr<testing::DaemonProcess> process;
  std::optional<SyncWebSocket> ws;
  std::optional<CallText> call;
  std::string_view answer_tag;  // what every answer holds
  std::uint64_t next_id = 1;
  std::uint64_t rss_connected_kib = 0;
};

void check_answer(const Target& target, std::string_view answer, std::string_view id) {
  if (answer.find(target.answer_tag) == std::string_view::npos ||
      (!id.empty() && answer.find(id) == std::string_view::npos)) {
    throw std::runtime_error(std::string(target.name) + ": unexpected answer " + std::string(answer));
  }
}

// One call parsed in full: the answer must be the expected message.
void verify_first_answer(Target& target, const Uid& client, bool is_rpc) {
  target.ws->send_text(target.call->with_id(target.next_id++));
  const std::string answer(target.ws->read());
  auto received = wire::read_message(answer);
  if (!received) throw std::runtime_error("unreadable answer: " + received.error() + ": " + answer);
  if (!(received->destination == client)) throw std::runtime_error("not for us: " + answer);
  if (is_rpc) {
    auto* result = std::get_if<wire::CallResult>(&received->message);
    if (!result || !(result->result == json::Value("abc"))) throw std::runtime_error("wrong answer: " + answer);
  } else if (auto* other = std::get_if<wire::Other>(&received->message); !other || other->type != "call") {
    // The echo sends the call back: a message a client is not asked to serve.
    throw std::runtime_error("not an echo: " + answer);
  }
}

void sequential(Target& target, int count, std::vector<double>* micros) {
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    target.ws->send_text(target.call->with_id(target.next_id++));
    const auto answer = target.ws->read();
    const auto stop = Clock::now();
    check_answer(target, answer, target.call->id_text());
    if (micros) micros->push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }
}

// Keeps `window` calls in flight until `count` have been answered.
void pipelined(Target& target, int count, int window) {
  int sent = 0, answered = 0, in_flight = 0;
  while (answered < count) {
    while (in_flight < window && sent < count) {
      target.ws->queue_text(target.call->with_id(target.next_id++));
      ++sent;
      ++in_flight;
    }
    if (target.ws->queued_bytes() > 0) target.ws->flush();
    check_answer(target, target.ws->read(), {});
    --in_flight;
    ++answered;
    while (in_flight > 0) {
      auto answer = target.ws->try_read();
      if (!answer) break;
      check_answer(target, *answer, {});
      --in_flight;
      ++answered;
    }
  }
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Latency {
  double p50, p90, p99, mean;
};

Latency summarise(const std::vector<double>& micros) {
  const double mean = std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size());
  return {percentile(micros, 50), percentile(micros, 90), percentile(micros, 99), mean};
}

struct Throughput {
  double calls_per_second = 0;
  double client_load = 0;
  double server_load = 0;
};

// The echo server of this build tree, or the one named in
// TROVAND_BENCH_ECHO_SERVER (a wrapper that runs it under a profiler, say).
std::filesystem::path echo_server_binary() {
  if (const char* other = std::getenv("TROVAND_BENCH_ECHO_SERVER"); other && *other) return other;
  return TROVAND_ECHO_SERVER_BIN;
}

std::unique_ptr<testing::DaemonProcess> start(const std::filesystem::path& binary, std::vector<std::string> args,
                                              std::uint16_t port) {
  testing::DaemonOptions options;
  options.binary = binary;
  options.args = std::move(args);
  auto process = std::make_unique<testing::DaemonProcess>(testing::DaemonProcess::spawn(std::move(options)));
  if (!testing::wait_until_listening(port)) {
    throw std::runtime_error(binary.string() + " did not listen\n" + process->transcript());
  }
  return process;
}

}  // namespace

int main(int argc, char** argv) try {
  const auto options = parse_options(argc, argv);
  const Uid client = Uid::fresh();
  const Uid daemon = uid(testing::kTestInstance);

  Target bare("bare");
  Target rpc("rpc");
  const auto bare_port = testing::free_port();
  bare.process = start(echo_server_binary(), {"--port", std::to_string(bare_port)}, bare_port);
  const auto rpc_port = testing::free_port();
  rpc.process = start(testing::testing_daemon_binary(),
                      {"--port", std::to_string(rpc_port), "--instance", std::string(testing::kTestInstance)}, rpc_port);

  const std::string opened = wire::route_opened(client);
  for (auto* target : {&bare, &rpc}) {
    target->ws.emplace(SyncWebSocket::connect(target == &bare ? bare_port : rpc_port));
    target->ws->send_text(opened);
    target->call.emplace(client, daemon);
  }
  bare.answer_tag = "{\\\"type\\\":\\\"call\\\"";
  rpc.answer_tag = "{\\\"type\\\":\\\"call_result\\\"";
  verify_first_answer(bare, client, false);
  verify_first_answer(rpc, client, true);
  for (auto* target : {&bare, &rpc}) target->rss_connected_kib = bench::status_kib(target->process->pid(), "VmRSS");

  std::printf("rpc_bench: echo(\"abc\") of %s on one connection, call message %zu bytes\n",
              std::string(testing::test_service_name).c_str(), rpc.call->size());
  std::printf("  bare = the daemon's socket layer with an echo in place of the executor (trovand-echo-server)\n");
  std::printf("  rpc  = the testing daemon\n\n");

  // ---- sequential latency
  for (auto* target : {&bare, &rpc}) sequential(*target, options.warmup, nullptr);
  std::vector<double> bare_micros, rpc_micros;
  for (int round = 0; round < options.rounds; ++round) {
    sequential(bare, options.calls / options.rounds, &bare_micros);
    sequential(rpc, options.calls / options.rounds, &rpc_micros);
  }
  const auto bare_latency = summarise(bare_micros);
  const auto rpc_latency = summarise(rpc_micros);
  std::printf("sequential round trip, %zu calls each (microseconds)\n", rpc_micros.size());
  std::printf("  %-6s %9s %9s %9s %9s\n", "", "p50", "p90", "p99", "mean");
  for (auto [name, l] : {std::pair{"bare", bare_latency}, std::pair{"rpc", rpc_latency}}) {
    std::printf("  %-6s %9.1f %9.1f %9.1f %9.1f\n", name, l.p50, l.p90, l.p99, l.mean);
  }
  std::printf("  rpc/bare: p50 %.2f, p99 %.2f, mean %.2f   (target: p50 below 1.30)\n\n",
              rpc_latency.p50 / bare_latency.p50, rpc_latency.p99 / bare_latency.p99,
              rpc_latency.mean / bare_latency.mean);

  // ---- pipelined throughput
  for (auto* target : {&bare, &rpc}) pipelined(*target, options.warmup * 5, options.window);
  Throughput bare_rate, rpc_rate;
  double bare_seconds = 0, rpc_seconds = 0;
  std::vector<double> bare_rounds, rpc_rounds;
  const int per_round = options.pipelined / options.rounds;
  for (int round = 0; round < options.rounds; ++round) {
    for (auto* target : {&bare, &rpc}) {
      bench::PhaseClock clock(target->process->pid());
      pipelined(*target, per_round, options.window);
      const double seconds = clock.elapsed();
      auto& rate = target == &bare ? bare_rate : rpc_rate;
      (target == &bare ? bare_seconds : rpc_seconds) += seconds;
      (target == &bare ? bare_rounds : rpc_rounds).push_back(per_round / seconds);
      rate.client_load += clock.client_load() * seconds;
      rate.server_load += clock.server_load() * seconds;
    }
  }
  for (auto [rate, seconds] : {std::pair{&bare_rate, bare_seconds}, std::pair{&rpc_rate, rpc_seconds}}) {
    rate->calls_per_second = per_round * options.rounds / seconds;
    rate->client_load /= seconds;
    rate->server_load /= seconds;
  }
  std::printf("pipelined, %d calls in flight, %d calls each\n", options.window, per_round * options.rounds);
  std::printf("  %-6s %12s %10s %10s   per round\n", "", "calls/s", "client %", "server %");
  for (auto [name, rate, rounds] : {std::tuple{"bare", bare_rate, bare_rounds}, std::tuple{"rpc", rpc_rate, rpc_rounds}}) {
    std::printf("  %-6s %12.0f %10.0f %10.0f  ", name, rate.calls_per_second, rate.client_load, rate.server_load);
    for (double r : rounds) std::printf(" %.0f", r);
    std::printf("\n");
  }
  std::printf("  rpc/bare: %.2f of the bare rate   (target: at least 50000 calls/s)\n\n",
              rpc_rate.calls_per_second / bare_rate.calls_per_second);

  // A server whose memory grows with the number of calls answered on one
  // connection shows it here.
  std::printf("server resident memory (MiB), connected -> after every call above\n");
  for (auto* target : {&bare, &rpc}) {
    std::printf("  %-6s %7.1f -> %7.1f\n", target->name, target->rss_connected_kib / 1024.0,
                bench::status_kib(target->process->pid(), "VmRSS") / 1024.0);
  }

  int status = 0;
  for (auto* target : {&bare, &rpc}) {
    target->ws->close();
    target->process->close_stdin();
    const auto exit = target->process->wait_exit(30000ms);
    if (!exit || !(*exit == testing::ExitStatus::exited(0))) {
      std::fprintf(stderr, "%s server did not end cleanly:\n%s\n", target->name,
                   target->process->transcript().c_str());
      status = 1;
    }
  }
  return status;
} catch (const std::exception& e) {
  std::fprintf(stderr, "rpc_bench: %s\n", e.what());
  return 1;
}
