// The process service through the real daemon binary over loopback, each
// figure beside a baseline measured in the same run:
//
// 1. exec of `true` until its exit code has arrived, one at a time (p50, p99),
//    beside posix_spawn+waitpid of the same program by this process and a bare
//    call round trip (getPlatform) to the same daemon. Aim: p50 at most
//    spawn+wait + 2 round trips + 200 µs.
// 2. `cat` of a large file through the stdout stream, beside readFile of the
//    same file. Aim: at least 80% of readFile.
// 3. `cat` of a file in a terminal through the stdout stream, beside this
//    process reading the same program's output from a pseudo-terminal of its
//    own. Aim: at least 90% of the local reading.
//
// The client is the benchmarks' lean WebSocket client; stream elements are
// found by position in the frame and base64-decoded into a reused buffer.
// Credit is granted in blocks of 100.
//
// Usage: exec_bench [rounds, default 1000] [pipe file MiB, default 1024] [terminal file MiB, default 256]

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "daemon_process.hpp"
#include "process_stats.hpp"
#include "testing_daemon.hpp"
#include "util/base64.hpp"
#include "util/uid.hpp"

extern char** environ;

namespace {

using namespace trovand;
namespace fs = std::filesystem;
using namespace trovand::bench;

constexpr std::size_t kChunk = 8192;
constexpr std::uint32_t kCreditBlock = 100;

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  return {at(0.50), at(0.99)};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// ---- local baselines ----------------------------------------------------------

// posix_spawn of the program and a blocking waitpid, in microseconds.
double local_spawn_wait(const char* program) {
  char* argv[] = {const_cast<char*>(program), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("posix_spawn");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return micros_since(start);
}

// `cat path` in a pseudo-terminal of this process, its output read from the
// master until the terminal reports the end (EIO): bytes and seconds.
std::pair<std::uint64_t, double> local_terminal_cat(const fs::path& path) {
  const auto start = Clock::now();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    ::execl("/bin/cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buffer(kChunk);
  std::uint64_t received = 0;
  for (;;) {
    const ssize_t got = ::read(master, buffer.data(), buffer.size());
    if (got > 0) {
      received += static_cast<std::uint64_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {received, seconds_since(start)};
}

// ---- through the daemon ---------------------------------------------------------

// The streams of one exec call.
struct ExecStreams {
  Uid stdin_stream = Uid::fresh();
  Uid control = Uid::fresh();
  Uid stdout_stream = Uid::fresh();
  Uid stderr_stream = Uid::fresh();
};

std::string exec_request(const TestingSession& client, const Uid& id, const ExecStreams& streams,
                         const std::string& program, std::vector<std::string> arguments, bool terminal) {
  json::Array args;
  for (auto& argument : arguments) args.push_back(json::Value(std::move(argument)));
  json::Value pty;
  if (terminal) {
    pty = json::Value(json::Object{{"rows", json::Value(24)}, {"cols", json::Value(80)}, {"echo", json::Value(false)}});
  }
  return client.call_text(id, "zelko.api.ExecApi", "exec",
                          json::Object{{"executablePath", json::Value(program)},
                                       {"arguments", json::Value(std::move(args))},
                                       {"workingDirectoryPath", json::Value()},
                                       {"environment", json::Value(json::Object{{"type", json::Value("Inherit")}})},
                                       {"stdin", id_value(streams.stdin_stream)},
                                       {"control", id_value(streams.control)},
                                       {"stdout", id_value(streams.stdout_stream)},
                                       {"stderr", id_value(streams.stderr_stream)},
                                       {"pty", std::move(pty)}});
}

Uid exit_code_stream(const json::Value& result) {
  if (result.find("type")->as_string() != "success") throw std::runtime_error("exec failed: " + json::to_string(result));
  return *Uid::parse(result.find("value")->find("exitCode")->as_string());
}

// One exec of `program` until its exit code has arrived (microseconds);
// then every stream of the call is taken to its end, outside the time.
double exec_to_exit_code(TestingSession& client, const std::string& program) {
  ExecStreams streams;
  const auto id = Uid::fresh();
  const auto start = Clock::now();
  // Streams are registered when the call is dispatched, so credit sent
  // right behind the call finds them.
  client.queue(exec_request(client, id, streams, program, {}, false));
  client.queue(client.grant_text(streams.stdout_stream, 1));
  client.queue(client.grant_text(streams.stderr_stream, 1));
  client.queue(client.end_text(streams.stdin_stream));
  client.ws.flush();
  // `control` stays open on the daemon's side until the client closes it.
  std::set<std::string> open{std::string(streams.stdout_stream.str()), std::string(streams.stderr_stream.str()),
                             std::string(streams.stdin_stream.str())};
  auto note = [&](const wire::Incoming& message) {
    if (auto* closed = std::get_if<wire::StreamClosed>(&message)) open.erase(std::string(closed->stream_id.str()));
  };
  const auto exit_code = exit_code_stream(client.answer(id, note));
  open.insert(std::string(exit_code.str()));
  client.send(client.grant_text(exit_code, 2));
  double elapsed = 0;
  while (!open.empty()) {
    const auto message = TestingSession::parse(client.ws.read()).message;
    if (auto* data = std::get_if<wire::StreamData>(&message); data && data->stream_id == exit_code) {
      elapsed = micros_since(start);
      if (json::to_string(data->data) != R"({"exitCode":0})") throw std::runtime_error("unexpected exit code");
      client.send(client.end_text(streams.control));
    }
    note(message);
  }
  return elapsed;
}

// The stream id and the base64 text of a stream_data frame (escaped inside
// the envelope's payload text); empty for other frames.
std::pair<std::string_view, std::string_view> stream_element(std::string_view frame) {
  if (frame.find(R"(\"type\":\"stream_data\")") == std::string_view::npos) return {};
  constexpr std::string_view id_key = R"(\"streamId\":\")";
  constexpr std::string_view data_key = R"(\"data\":\")";
  const auto id_at = frame.find(id_key);
  const auto data_at = frame.find(data_key);
  if (id_at == std::string_view::npos || data_at == std::string_view::npos) return {};
  const auto id_begin = id_at + id_key.size();
  const auto data_begin = data_at + data_key.size();
  return {frame.substr(id_begin, frame.find('\\', id_begin) - id_begin),
          frame.substr(data_begin, frame.find('\\', data_begin) - data_begin)};
}

// Reads a byte stream to its end under credit blocks of 100 (two blocks
// have been granted already): bytes received.
std::uint64_t drain_stream(TestingSession& client, const Uid& stream) {
  std::vector<std::uint8_t> chunk(base64_decoded_capacity(base64_encoded_size(kChunk)));
  std::uint64_t received = 0;
  std::uint64_t elements = 0;
  for (;;) {
    const auto frame = client.ws.read();
    const auto [id, text] = stream_element(frame);
    if (id == stream.str()) {
      auto decoded = base64_decode_into(text, chunk.data());
      if (!decoded) throw std::runtime_error("bad chunk: " + decoded.error());
      received += *decoded;
      if (++elements % kCreditBlock == 0) client.send(client.grant_text(stream, kCreditBlock));
      continue;
    }
    const auto message = TestingSession::parse(frame).message;
    if (auto* closed = std::get_if<wire::StreamClosed>(&message); closed && closed->stream_id == stream) {
      if (closed->error) throw std::runtime_error("stream failed");
      std::printf("  (%llu elements, %.0f bytes each on average)\n", static_cast<unsigned long long>(elements),
                  elements ? static_cast<double>(received) / static_cast<double>(elements) : 0.0);
      return received;
    }
  }
}

// `cat path` through the stdout stream: bytes and seconds from the call to
// the stream's end.
std::pair<std::uint64_t, double> exec_cat(TestingSession& client, const fs::path& path, bool terminal) {
  ExecStreams streams;
  const auto id = Uid::fresh();
  const auto start = Clock::now();
  client.queue(exec_request(client, id, streams, "/bin/cat", {path.string()}, terminal));
  client.queue(client.grant_text(streams.stdout_stream, 2 * kCreditBlock));
  client.queue(client.grant_text(streams.stderr_stream, 1));
  client.queue(client.end_text(streams.stdin_stream));
  client.ws.flush();
  // Output may arrive before the answer; only the answer's failure matters here.
  const auto bytes = drain_stream(client, streams.stdout_stream);
  const double seconds = seconds_since(start);
  client.send(client.end_text(streams.control));
  return {bytes, seconds};
}

// readFile of the same file: bytes and seconds.
std::pair<std::uint64_t, double> read_file(TestingSession& client, const fs::path& path) {
  const auto stream = Uid::fresh();
  const auto start = Clock::now();
  auto value = client.call("zelko.api.FsApi", "readFile", json::Object{{"path", path_value(path)}, {"byteStream", id_value(stream)}});
  if (value.find("type")->as_string() != "success") throw std::runtime_error("readFile failed");
  std::vector<std::uint8_t> chunk(base64_decoded_capacity(base64_encoded_size(kChunk)));
  client.send(client.grant_text(stream, 2 * kCreditBlock));
  std::uint64_t received = 0;
  std::uint64_t elements = 0;
  constexpr std::string_view value_key = R"(\"value\":\")";
  for (;;) {
    const auto frame = client.ws.read();
    if (frame.find(R"(\"type\":\"stream_data\")") != std::string_view::npos) {
      const auto at = frame.find(value_key) + value_key.size();
      auto decoded = base64_decode_into(frame.substr(at, frame.find('\\', at) - at), chunk.data());
      if (!decoded) throw std::runtime_error("bad chunk: " + decoded.error());
      received += *decoded;
      if (++elements % kCreditBlock == 0) client.send(client.grant_text(stream, kCreditBlock));
      continue;
    }
    const auto message = TestingSession::parse(frame).message;
    if (auto* closed = std::get_if<wire::StreamClosed>(&message); closed && closed->stream_id == stream) break;
  }
  return {received, seconds_since(start)};
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 1000;
    const std::size_t pipe_mib = argc > 2 ? std::stoul(argv[2]) : 1024;
    const std::size_t terminal_mib = argc > 3 ? std::stoul(argv[3]) : 256;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("trovand-exec-bench-{}", ::getpid());
    fs::create_directories(dir);
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
    } cleanup{dir};

    std::printf("daemon: %s; %u CPUs, load average at start %s\n", testing::daemon_binary().c_str(),
                std::thread::hardware_concurrency(), load_average().c_str());
    const auto port = testing::free_port();
    auto daemon = testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
    TestingSession client(port);

    // 1. Starting `true`, rounds interleaved so that both see the same machine.
    const char* program = "/bin/true";
    if (rounds > 0) {
    for (int i = 0; i < 20; ++i) {
      local_spawn_wait(program);
      exec_to_exit_code(client, program);
      client.call("zelko.api.ExecApi", "getPlatform");
    }
    std::vector<double> local, remote, round_trip;
    const double daemon_cpu_before = process_cpu_seconds(daemon.pid());
    for (int i = 0; i < rounds; ++i) {
      local.push_back(local_spawn_wait(program));
      remote.push_back(exec_to_exit_code(client, program));
      const auto start = Clock::now();
      client.call("zelko.api.ExecApi", "getPlatform");
      round_trip.push_back(micros_since(start));
    }
    const auto l = percentiles(local);
    const auto r = percentiles(remote);
    const auto t = percentiles(round_trip);
    const double aim = l.p50 + 2 * t.p50 + 200;
    std::printf("%-42s p50 %8.1f us   p99 %8.1f us\n", "posix_spawn+waitpid of /bin/true (local)", l.p50, l.p99);
    std::printf("%-42s p50 %8.1f us   p99 %8.1f us\n", "bare call round trip (getPlatform)", t.p50, t.p99);
    std::printf("%-42s p50 %8.1f us   p99 %8.1f us   aim p50 <= %.1f us: %s\n", "exec of /bin/true to its exit code",
                r.p50, r.p99, aim, r.p50 <= aim ? "met" : "NOT met");
    std::printf("  (%d rounds; the daemon's CPU time per round, exec and bare call: %.1f us; load average now %s)\n",
                rounds, (process_cpu_seconds(daemon.pid()) - daemon_cpu_before) / rounds * 1e6, load_average().c_str());
    }

    // 2. cat through pipes beside readFile.
    if (pipe_mib > 0) {
      const auto file = dir / "pipe.bin";
      make_file(file, pipe_mib * kMiB);
      (void)read_file(client, file);  // warms the page cache for both
      const double cpu_at_start = process_cpu_seconds(daemon.pid());
      const auto [read_bytes, read_seconds] = read_file(client, file);
      const double cpu_after_read = process_cpu_seconds(daemon.pid());
      const auto [cat_bytes, cat_seconds] = exec_cat(client, file, false);
      const double cpu_after_cat = process_cpu_seconds(daemon.pid());
      if (read_bytes != pipe_mib * kMiB || cat_bytes != read_bytes) throw std::runtime_error("pipe: bytes missing");
      const double ratio = read_seconds / cat_seconds;
      std::printf("%-42s %8.1f MB/s  (%.2f s)\n", fmt::format("readFile of {} MiB", pipe_mib).c_str(),
                  mb_per_second(read_bytes, read_seconds), read_seconds);
      std::printf("%-42s %8.1f MB/s  (%.2f s)   %3.0f%% of readFile, aim >= 80%%: %s\n",
                  fmt::format("exec cat of {} MiB, stdout stream", pipe_mib).c_str(), mb_per_second(cat_bytes, cat_seconds),
                  cat_seconds, 100 * ratio, ratio >= 0.8 ? "met" : "NOT met");
      const double gib = static_cast<double>(read_bytes) / (1024.0 * kMiB);
      std::printf("  (the daemon's CPU per GiB: readFile %.2f s, exec cat %.2f s; load average now %s)\n",
                  (cpu_after_read - cpu_at_start) / gib, (cpu_after_cat - cpu_after_read) / gib, load_average().c_str());
      fs::remove(file);
    }

    // 3. cat in a terminal beside a local terminal reader.
    if (terminal_mib > 0) {
      const auto file = dir / "terminal.bin";
      make_file(file, terminal_mib * kMiB);
      (void)local_terminal_cat(file);
      const auto [local_bytes, local_seconds] = local_terminal_cat(file);
      const auto [cat_bytes, cat_seconds] = exec_cat(client, file, true);
      if (cat_bytes != local_bytes) {
        throw std::runtime_error(fmt::format("terminal: {} bytes, locally {}", cat_bytes, local_bytes));
      }
      const double ratio = local_seconds / cat_seconds;
      std::printf("%-42s %8.1f MB/s  (%.2f s, %llu bytes out)\n",
                  fmt::format("local pty read of cat {} MiB", terminal_mib).c_str(),
                  mb_per_second(local_bytes, local_seconds), local_seconds, static_cast<unsigned long long>(local_bytes));
      std::printf("%-42s %8.1f MB/s  (%.2f s)   %3.0f%% of local, aim >= 90%%: %s\n",
                  fmt::format("exec cat of {} MiB in a terminal", terminal_mib).c_str(), mb_per_second(cat_bytes, cat_seconds),
                  cat_seconds, 100 * ratio, ratio >= 0.9 ? "met" : "NOT met");
      std::printf("  (load average now %s)\n", load_average().c_str());
    }
    daemon.close_stdin();
    daemon.wait_exit();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exec_bench: %s\n", e.what());
    return 1;
  }
}
