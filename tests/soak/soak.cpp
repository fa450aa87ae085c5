// Soak test: many clients at once making mixed calls against one daemon for a
// fixed time, with random faults (vanishing mid-upload, mid-download and
// mid-exec, closing routes, cancelling calls, sending garbage). Afterwards the
// daemon must still answer and be back where it started: descriptors,
// threads, children, resident memory; and every file whose upload was cut
// must hold its last complete content.
//
//   trovand-soak [--seconds N] [--connections N]
//
// Loopback only; not part of the default test run. Prints its figures and
// exits non-zero when a check fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "rpc_client.hpp"
#include "temp_dir.hpp"
#include "wire_helpers.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using namespace trovand;
using namespace trovand::testing;
using namespace trovand::testing::wire;
using namespace std::chrono_literals;

namespace {

// ---- what the daemon process looks like from outside ------------------------

struct ProcessFigures {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::size_t rss_kib = 0;
  std::size_t children = 0;
  std::size_t zombies = 0;
};

// Finds the line that reads "name:" and parses the number after the colon. stoull skips the
// leading blanks and stops at the unit, so "VmRSS:   12345 kB" gives 12345. Requiring ':' right
// after the name keeps a longer field that merely starts with the same letters from matching. An
// absent field gives 0.
std::size_t status_field(pid_t pid, std::string_view name) {
  std::istringstream status(read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// Children of `pid`, and how many of them are zombies, from /proc/*/stat.
void count_children(pid_t pid, ProcessFigures& figures) {
  // The deleter closes the directory on every way out of the loop.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* entry = ::readdir(proc.get())) {
    // Only entries whose names start with a digit are processes; names such as "self" are skipped.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = read_file(fmt::format("/proc/{}/stat", entry->d_name));
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')'
    // marks where the fixed fields begin.
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;  // gone meanwhile
    char state = 0;
    int parent = 0;
    // After the name come the state letter and the parent pid: ") Z 4321" gives state 'Z' and
    // parent 4321.
    if (std::sscanf(stat.c_str() + after_name + 1, " %c %d", &state, &parent) != 2) continue;
    if (parent != pid) continue;
    ++figures.children;
    if (state == 'Z') ++figures.zombies;
  }
}

// Each figure is read from a different /proc file at a slightly different instant, so one snapshot
// is not atomic.
ProcessFigures measure(pid_t pid) {
  ProcessFigures figures;
  figures.descriptors = open_descriptor_count(pid);
  figures.threads = status_field(pid, "Threads");
  figures.rss_kib = status_field(pid, "VmRSS");
  count_children(pid, figures);
  return figures;
}

// ---- wire values ---------------------------------------------------------------

json::Value bytes_value(std::string_view bytes) { return json::Value(base64_encode(bytes)); }

// ---- a local TCP echo peer for the forwards --------------------------------------

class EchoServer {
 public:
  // Throws when listening fails, so no run starts without its echo peer. The thread starts last
  // because serve reads fd_, which must already be set.
  EchoServer() {
    auto listener = listen_on_loopback(1024);
    if (!listener.fd) throw std::runtime_error("echo server: cannot listen");
    fd_ = std::move(listener.fd);
    port_ = listener.port;
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // A stop request alone does not wake a blocked accept4. Shutting the listening socket down makes
  // accept4 fail, and the loop then sees the stop.
  ~EchoServer() {
    thread_.request_stop();
    ::shutdown(fd_.get(), SHUT_RDWR);
    // Joins while fd_ is still open, so serve never touches a closed descriptor.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Each accepted peer gets its own echoing thread. When serve returns, the peers vector is
  // destroyed and its jthreads join, so serve ends only after every peer connection has ended.
  void serve(std::stop_token stop) {
    std::vector<std::jthread> peers;
    while (!stop.stop_requested()) {
      const int peer = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept goes back to the stop check; after the destructor's shutdown, this is how
      // the loop ends.
      if (peer < 0) continue;
      peers.emplace_back([peer] {
        char buffer[16384];
        for (;;) {
          const ssize_t n = ::read(peer, buffer, sizeof buffer);
          // Echoing stops at end of input, at a read error or at a short write, and the peer
          // socket is then closed.
          if (n <= 0 || ::write(peer, buffer, static_cast<std::size_t>(n)) != n) break;
        }
        ::close(peer);
      });
    }
  }

  util::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// ---- one client's loop -----------------------------------------------------------

struct Tally {
  // Every worker thread bumps these counters, hence the atomics; the map is shared too and is
  // touched only under the mutex.
  std::atomic<std::uint64_t> actions{0};
  std::atomic<std::uint64_t> faults{0};
  std::mutex mutex;
  std::map<std::string, std::uint64_t> unexpected;  // what went wrong, how often

  // Failures are keyed by their text, so a failure that repeats becomes one report line with a
  // count.
  void wrong(const std::string& what) {
    std::lock_guard lock(mutex);
    ++unexpected[what];
  }
};

// One simulated client. It owns a connection that is opened again after every fault or exception,
// its own directory and file, and expected_, which tracks the last content fully written to that
// file.
class Worker {
 public:
  // The random seed comes from the index, so every worker draws its own sequence and a run can be
  // repeated.
  Worker(int index, std::uint16_t port, std::uint16_t echo_port, fs::path dir, Tally& tally)
      : index_(index), port_(port), echo_port_(echo_port), dir_(std::move(dir)), tally_(tally),
        random_(static_cast<unsigned>(index) * 7919u + 1) {
    fs::create_directories(dir_);
    // Generation 0 is written straight to disk before any call, so expected_ matches the file from
    // the start.
    expected_ = content(0);
    std::ofstream(file(), std::ios::binary) << expected_;
  }

  // A step that throws counts as unexpected and drops the connection; the next pass reconnects.
  // Only a step that returns normally counts as an action.
  void run(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      try {
        if (!client_) client_.emplace(RpcClient::connect(port_));
        step();
        ++tally_.actions;
      } catch (const std::exception& e) {
        tally_.wrong(std::string("exception: ") + e.what());
        client_.reset();
      }
    }
    // Closes the connection before the worker's thread ends.
    client_.reset();
  }

  fs::path file() const { return dir_ / "content.bin"; }
  const std::string& expected() const { return expected_; }

 private:
  // Needs client_ to be set; run ensures this before every step.
  RpcClient& client() { return *client_; }

  // A fault: the client vanishes without a close handshake.
  void vanish() {
    // The client is destroyed without a close handshake. expected_ is left as it was, so an upload
    // cut here still expects the previous content.
    client_.reset();
    ++tally_.faults;
  }

  // Draws 0..99, so chance(30) holds for 30 of the 100 values.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }

  // Size and bytes depend on index and generation. For index 0 and generation 1, the size is 16384
  // + 977 = 17361 and byte i is (i*31 + 1) & 0xff.
  std::string content(int generation) const {
    std::string bytes(16384 + static_cast<std::size_t>((index_ * 131 + generation * 977) % 200000), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + generation + index_) & 0xff);
    return bytes;
  }

  void expect_ok(const CallOutcome& outcome, std::string_view what) {
    if (!outcome.ok) tally_.wrong(fmt::format("{} failed: {}", what, outcome.request_error()));
  }

  // Thirteen equally likely actions; a draw of 12 reaches the default case.
  void step() {
    switch (std::uniform_int_distribution<int>(0, 12)(random_)) {
      case 0: return greet();
      case 1: return list();
      case 2: return download(chance(30));
      case 3: return upload(chance(30));
      case 4: return hash();
      case 5: return exec(false, chance(20));
      case 6: return exec(true, chance(20));
      case 7: return watch();
      case 8: return forward();
      case 9: return accept();
      case 10: return close_route();
      case 11: return cancel();
      default: return garbage();
    }
  }

  void greet() { expect_ok(client().call_and_wait(fs_api, "getGreeting"), "getGreeting"); }

  void list() {
    expect_ok(client().call_and_wait(fs_api, "listDirectory", {{"path", path_value(dir_)}, {"withAttrs", true}}),
              "listDirectory");
  }

  void hash() { expect_ok(client().call_and_wait(fs_api, "fileHash", {{"path", path_value(file())}}), "fileHash"); }

  // Reads the stream's elements until it ends; the bytes of success elements.
  std::optional<std::string> read_stream(const Uid& stream, std::optional<std::size_t> stop_after = std::nullopt) {
    std::string bytes;
    // Grants 64 elements up front and another 64 each time those are used, so the producer always
    // has credit left.
    client().grant(stream, 64);
    std::uint32_t left = 64;
    while (auto message = client().wait_stream(stream)) {
      // A StreamClosed returns the bytes gathered so far, whether or not it carries an error.
      if (std::holds_alternative<msg::StreamClosed>(*message)) return bytes;
      auto* data = std::get_if<msg::StreamData>(&*message);
      // Other message kinds are skipped and use no credit.
      if (data == nullptr) continue;
      const json::Value element = data->data;
      const json::Value* value = &element;
      // An element is either a bare base64 string or an object whose "value" holds one. Elements
      // that are not strings, or fail to decode, add no bytes but still use credit.
      if (element.is_object()) value = element.as_object().find("value");
      if (value != nullptr && value->is_string()) {
        auto decoded = base64_decode(value->as_string());
        if (decoded) bytes.append(decoded->begin(), decoded->end());
      }
      // With stop_after = 1, the first element that carries any bytes ends the read.
      if (stop_after && bytes.size() >= *stop_after) return bytes;
      if (--left == 0) {
        client().grant(stream, 64);
        left = 64;
      }
    }
    // wait_stream returned nothing before any StreamClosed arrived.
    tally_.wrong("a stream did not end");
    return std::nullopt;
  }

  // The cut variant reads a little and then vanishes mid-download; the full variant checks the
  // bytes against expected_.
  void download(bool cut) {
    const Uid stream = Uid::fresh();
    auto answer = client().call_and_wait(fs_api, "readFile",
                                         {{"path", path_value(file())}, {"byteStream", stream_id_value(stream)}});
    expect_ok(answer, "readFile");
    if (!answer.ok) return;
    if (cut) {
      read_stream(stream, 1);
      return vanish();
    }
    auto bytes = read_stream(stream);
    if (bytes && *bytes != expected_) tally_.wrong("readFile returned other bytes than the file holds");
  }

  void upload(bool cut) {
    const Uid bytes = Uid::fresh();
    const Uid completion = Uid::fresh();
    auto answer = client().call_and_wait(fs_api, "writeFile",
                                         {{"path", path_value(file())},
                                          {"byteStream", stream_id_value(bytes)},
                                          {"expectedHash", json::Value()},
                                          {"openMode", json::Value("Create")},
                                          {"completion", stream_id_value(completion)}});
    expect_ok(answer, "writeFile");
    if (!answer.ok) return;
    client().grant(completion, 2);
    // The generation moves on before sending, but expected_ changes only once the completion
    // closes without an error.
    const std::string next = content(++generation_);
    std::uint32_t credit = 0;
    const std::size_t chunk = 8192;
    for (std::size_t offset = 0; offset < next.size(); offset += chunk) {
      // Vanishes once half the content is due. For 17361 bytes, the chunks at offsets 0 and 8192
      // go out, and at 16384, which is at least 8680, the client leaves.
      if (cut && offset >= next.size() / 2) return vanish();
      // Each element needs one credit. Only StreamNext grants add credit; any other message, or
      // none, counts as unexpected.
      while (credit == 0) {
        auto message = client().wait_stream(bytes);
        auto* grant = message ? std::get_if<msg::StreamNext>(&*message) : nullptr;
        if (grant == nullptr) return tally_.wrong("writeFile: no credit for the upload");
        credit += grant->count;
      }
      // substr clamps the last chunk to the bytes that remain.
      client().send_element(bytes, bytes_value(std::string_view(next).substr(offset, chunk)));
      --credit;
    }
    client().close_stream(bytes);
    // Elements on the completion stream are skipped; only its close decides the outcome.
    for (;;) {
      auto message = client().wait_stream(completion);
      if (!message) return tally_.wrong("writeFile: the completion did not end");
      if (auto* closed = std::get_if<msg::StreamClosed>(&*message)) {
        if (closed->error) return tally_.wrong("writeFile: the completion failed");
        expected_ = next;
        return;
      }
    }
  }

  // argv[0] becomes the executable path and the rest become arguments. A null pty means a plain
  // pipe setup.
  json::Object exec_args(const std::vector<std::string>& argv, bool pty, const Uid& in, const Uid& control,
                         const Uid& out, const Uid& err) {
    json::Array arguments;
    for (std::size_t i = 1; i < argv.size(); ++i) arguments.push_back(json::Value(argv[i]));
    return {{"executablePath", json::Value(argv[0])},
            {"arguments", json::Value(std::move(arguments))},
            {"workingDirectoryPath", json::Value(dir_.string())},
            {"environment", json::Value(json::Object{{"type", json::Value("Inherit")}})},
            {"stdin", stream_id_value(in)},
            {"control", stream_id_value(control)},
            {"stdout", stream_id_value(out)},
            {"stderr", stream_id_value(err)},
            {"pty", pty ? json::Value(json::Object{{"rows", json::Value(std::int64_t{24})},
                                                   {"cols", json::Value(std::int64_t{80})},
                                                   {"echo", json::Value(false)}})
                        : json::Value()}};
  }

  // The cut variant starts a 30-second sleep and vanishes, so the daemon must end and reap that
  // child; the final checks demand zero children.
  void exec(bool pty, bool cut) {
    const Uid in = Uid::fresh(), control = Uid::fresh(), out = Uid::fresh(), err = Uid::fresh();
    const std::vector<std::string> argv =
        cut ? std::vector<std::string>{"/bin/sleep", "30"} : std::vector<std::string>{"/bin/sh", "-c", "echo soak; exit 3"};
    auto answer = client().call_and_wait(exec_api, "exec", exec_args(argv, pty, in, control, out, err));
    expect_ok(answer, "exec");
    if (!answer.ok) return;
    if (cut) return vanish();
    auto output = read_stream(out);
    if (output && output->find("soak") == std::string::npos) tally_.wrong("exec: the output is missing");
    read_stream(err);
    // The id of the exit code stream is read as a Uid string from result.value.exitCode.
    const json::Value* spawned = answer.result.is_object() ? answer.result.as_object().find("value") : nullptr;
    const json::Value* exit_code = spawned && spawned->is_object() ? spawned->as_object().find("exitCode") : nullptr;
    if (exit_code == nullptr || !exit_code->is_string()) return tally_.wrong("exec: no exit code stream");
    auto exit_stream = Uid::parse(exit_code->as_string());
    if (!exit_stream) return tally_.wrong("exec: bad exit code stream");
    // One credit covers the single exit code element.
    client().grant(*exit_stream, 1);
    bool got_value = false;
    while (auto message = client().wait_stream(*exit_stream)) {
      if (std::holds_alternative<msg::StreamData>(*message)) got_value = true;
      if (std::holds_alternative<msg::StreamClosed>(*message)) break;
    }
    if (!got_value) tally_.wrong("exec: no exit code");
    client().close_stream(control);
  }

  // Grants credit before creating a file, so the event can be sent at once. generation_ supplies a
  // new file name each time, and any stream message counts as the event.
  void watch() {
    const Uid stream = Uid::fresh();
    const auto dir = dir_ / "watched";
    fs::create_directories(dir);
    auto answer =
        client().call_and_wait(watch_api, "watch", {{"path", path_value(dir)}, {"stream", stream_id_value(stream)}});
    expect_ok(answer, "watch");
    if (!answer.ok) return;
    client().grant(stream, 16);
    std::ofstream(dir / fmt::format("f{}", generation_++)) << "x";
    if (!client().wait_stream(stream)) tally_.wrong("watch: no event");
    client().close_stream(stream);
  }

  // Opens a forward to the echo server through the daemon. It sends only after the first grant on
  // input, and then reads until the ping's length has come back.
  void forward() {
    const Uid input = Uid::fresh(), output = Uid::fresh();
    auto answer = client().call_and_wait(
        tcp_api, "connect",
        {{"port", json::Value(std::int64_t{echo_port_})}, {"input", stream_id_value(input)}, {"output", stream_id_value(output)}});
    expect_ok(answer, "connect");
    if (!answer.ok) return;
    auto grant = client().wait_stream(input);
    if (!grant || !std::holds_alternative<msg::StreamNext>(*grant)) return tally_.wrong("connect: no credit");
    const std::string ping = fmt::format("ping {}", index_);
    client().send_element(input, bytes_value(ping));
    auto echoed = read_stream(output, ping.size());
    if (echoed && *echoed != ping) tally_.wrong("connect: the echo differs");
    client().close_stream(input);
    client().close_stream(output);
  }

  // Runs on its own route. The answer carries a port; connecting to it must announce one socket on
  // the connections stream. Closing the route afterwards ends the listener together with its
  // streams.
  void accept() {
    const Uid connections = Uid::fresh();
    const Uid route = Uid::fresh();
    const Uid request = client().call(tcp_api, "accept", {{"connections", stream_id_value(connections)}}, route);
    auto answer = client().wait_answer(request);
    if (!answer || !answer->ok) return tally_.wrong("accept failed");
    client().grant(connections, 4);
    if (!answer->result.is_uint()) return tally_.wrong("accept: no port");
    const auto port = static_cast<std::uint16_t>(answer->result.as_uint());
    auto peer = connect_to_loopback(port);
    // A failed connect is counted, but the route is still closed below.
    if (!peer) tally_.wrong("accept: cannot connect");
    if (!client().wait_stream(connections)) tally_.wrong("accept: no socket announced");
    peer.reset();
    client().close_route(route);
  }

  // A call from a second route, still streaming when the route closes.
  void close_route() {
    // The readFile stream never gets credit, so it is still open when its route closes.
    const Uid route = Uid::fresh();
    const Uid stream = Uid::fresh();
    const Uid request = client().call(fs_api, "readFile",
                                      {{"path", path_value(file())}, {"byteStream", stream_id_value(stream)}}, route);
    if (!client().wait_answer(request)) tally_.wrong("readFile on a second route: no answer");
    client().close_route(route);
    ++tally_.faults;
  }

  void cancel() {
    // /dev/zero never ends, so only the cancel stops the hash. The answer is awaited for up to two
    // seconds and not checked.
    const Uid request = client().call(fs_api, "fileHash", {{"path", path_value("/dev/zero")}});
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(random_)));
    client().cancel(request);
    client().wait_answer(request, 2s);
    ++tally_.faults;
  }

  // Sends malformed or out-of-place text frames; a greeting on the same connection must still
  // succeed afterwards.
  void garbage() {
    static constexpr std::string_view texts[] = {"not json", "{\"type\":\"envelope\"", "[1,2,3]", "{}",
                                                 "{\"type\":\"opened\",\"address\":7}"};
    // One time in five, invalid UTF-8 is sent instead and the connection is given up.
    if (chance(20)) {
      // Not UTF-8 in a text frame: the WebSocket layer ends the connection.
      client().socket().send_text("\x01\x02\xff");
      return vanish();
    }
    ++tally_.faults;
    client().socket().send_text(texts[std::uniform_int_distribution<std::size_t>(0, std::size(texts) - 1)(random_)]);
    greet();  // still answering on the same connection
  }

  int index_;
  std::uint16_t port_;
  std::uint16_t echo_port_;
  fs::path dir_;
  Tally& tally_;
  std::mt19937 random_;
  // Shared by uploads, for content, and by watch, for file names.
  int generation_ = 0;
  // Compared with the file on disk after the soak.
  std::string expected_;
  std::optional<RpcClient> client_;
};

// Polls until `settled` holds or the limit passes.
template <typename Check>
ProcessFigures settle(pid_t pid, std::chrono::seconds limit, Check settled) {
  // Measures at least once and returns the last figures even if the check never held, so callers
  // judge them again.
  const auto until = std::chrono::steady_clock::now() + limit;
  ProcessFigures figures = measure(pid);
  while (!settled(figures) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    figures = measure(pid);
  }
  return figures;
}

struct Options {
  int seconds = 60;
  int connections = 200;
};

Options parse_options(int argc, char** argv) {
  Options options;
  // Flags are read in pairs; a trailing flag without a value is ignored, and stoi throws on a
  // non-number.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--seconds") options.seconds = std::stoi(argv[i + 1]);
    else if (flag == "--connections") options.connections = std::stoi(argv[i + 1]);
    else throw std::invalid_argument(fmt::format("unknown option {}", flag));
  }
  return options;
}

}  // namespace

// Order: warm up, take a baseline, run the workers while sampling peaks, wait for the figures to
// settle, then check answering and files, print, and judge.
int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  TempDir root;
  EchoServer echo;
  const std::uint16_t port = free_port();
  DaemonProcess daemon = start_daemon(port);
  const pid_t pid = daemon.pid();

  {  // one round of every kind of work first, so that the baseline holds what stays
    Tally warmup;
    Worker worker(-1, port, echo.port(), root / "warmup", warmup);
    worker.run(std::chrono::steady_clock::now() + 2s);
  }
  // Gives the daemon a moment to release what the warmup used before the baseline is taken.
  std::this_thread::sleep_for(1s);
  const ProcessFigures baseline = measure(pid);

  Tally tally;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < options.connections; ++i) {
    workers.push_back(std::make_unique<Worker>(i, port, echo.port(), root / fmt::format("w{}", i), tally));
  }
  // Zombies are not tracked at the peak; only the settled figures are checked for them.
  ProcessFigures peak = baseline;
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    std::vector<std::jthread> threads;
    // Each worker gets its own thread; the jthreads join when this block ends, after the deadline.
    for (auto& worker : workers) threads.emplace_back([&worker, until] { worker->run(until); });
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1s);
      const auto now = measure(pid);
      peak.descriptors = std::max(peak.descriptors, now.descriptors);
      peak.threads = std::max(peak.threads, now.threads);
      peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
      peak.children = std::max(peak.children, now.children);
    }
  }

  // Idle pool threads end after a few seconds of rest; the rest ends at once.
  const std::size_t rss_slack_kib = 32 * 1024;
  // Waits up to 30 seconds for every figure to return to baseline, allowing 32 MiB of resident
  // memory slack.
  const ProcessFigures after = settle(pid, 30s, [&](const ProcessFigures& f) {
    return f.descriptors <= baseline.descriptors && f.threads <= baseline.threads && f.children == 0 &&
           f.rss_kib <= baseline.rss_kib + rss_slack_kib;
  });

  bool answering = false;
  try {
    // A new connection must still get a greeting.
    auto client = RpcClient::connect(port);
    auto greeting = client.call_and_wait(fs_api, "getGreeting");
    answering = greeting.ok;
    if (!answering) fmt::print("greeting after the soak failed: {}\n", greeting.request_error());
  } catch (const std::exception& e) {
    fmt::print("greeting after the soak failed: {}\n", e.what());
  }
  std::size_t damaged = 0;
  for (const auto& worker : workers) {
    // A file counts as damaged when it differs from the last content its worker saw complete.
    if (read_file(worker->file()) != worker->expected()) ++damaged;
  }

  fmt::print("soak: {} connections for {} s: {} actions, {} faults injected\n", options.connections, options.seconds,
             tally.actions.load(), tally.faults.load());
  // Rows: the first column is left-aligned to 12 characters, the figures right-aligned to 10.
  fmt::print("{:<12} {:>10} {:>10} {:>10}\n", "", "baseline", "peak", "after");
  fmt::print("{:<12} {:>10} {:>10} {:>10}\n", "descriptors", baseline.descriptors, peak.descriptors, after.descriptors);
  fmt::print("{:<12} {:>10} {:>10} {:>10}\n", "threads", baseline.threads, peak.threads, after.threads);
  fmt::print("{:<12} {:>10} {:>10} {:>10}\n", "rss (MiB)", baseline.rss_kib / 1024, peak.rss_kib / 1024,
             after.rss_kib / 1024);
  fmt::print("{:<12} {:>10} {:>10} {:>10}\n", "children", baseline.children, peak.children, after.children);
  fmt::print("zombies after: {}; files damaged: {} of {}; answering: {}\n", after.zombies, damaged, workers.size(),
             answering ? "yes" : "no");
  for (const auto& [what, count] : tally.unexpected) fmt::print("unexpected ({}×): {}\n", count, what);

  // Every failed check is collected and printed, not just the first.
  std::vector<std::string> failed;
  if (!answering) failed.push_back("the daemon does not answer");
  if (damaged > 0) failed.push_back("files damaged");
  if (after.zombies > 0 || after.children > 0) failed.push_back("children left");
  if (after.descriptors > baseline.descriptors) failed.push_back("descriptors leaked");
  if (after.threads > baseline.threads) failed.push_back("threads left");
  if (after.rss_kib > baseline.rss_kib + rss_slack_kib) failed.push_back("resident memory not back within 32 MiB");
  if (!tally.unexpected.empty()) failed.push_back("unexpected outcomes");
  const bool passed = failed.empty();
  for (const auto& what : failed) fmt::print("check failed: {}\n", what);
  if (!passed) {
    // On failure, the daemon's output is saved under a name built from its pid.
    const auto log = fs::temp_directory_path() / fmt::format("trovand-soak-{}.log", pid);
    std::ofstream(log) << daemon.transcript();
    fmt::print("the daemon's output is in {}\n", log.string());
  }
  fmt::print("soak: {}\n", passed ? "passed" : "FAILED");
  // Exits with 0 when every check passed and 1 otherwise.
  return passed ? 0 : 1;
}
