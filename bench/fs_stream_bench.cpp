// readFile and writeFile of a large file through the real daemon binary over
// loopback, beside a raw loopback TCP copy of the same bytes in the same run.
//
// The client is lean on purpose, so that it measures the daemon rather than
// itself: the benchmarks' own blocking WebSocket client (large reads, several
// messages per system call, outgoing frames written in batches),
// stream elements found by position in the frame and base64-decoded into a
// reused buffer (received bytes are compared with the file through a memory
// map), outgoing elements built from a fixed envelope prefix and suffix.
// Credit for readFile is granted in blocks of 100.
//
// Prints MB/s (10^6 bytes per second) of file content, the daemon's CPU time
// per phase and its peak resident memory (VmHWM), and what a readFile stream
// holds while it waits for credit, from the start and part way.
//
// Usage: fs_stream_bench [size in MiB, default 1024] [directory, default $TMPDIR or /tmp] [read|write|both]

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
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
#include "util/sha1.hpp"
#include "util/uid.hpp"

namespace {

using namespace trovand;
namespace fs = std::filesystem;
using namespace trovand::bench;

constexpr std::size_t kChunk = 8192;
constexpr std::uint32_t kCreditBlock = 100;
constexpr std::size_t kWriteBatch = 128 * 1024;  // outgoing frames per write
constexpr std::string_view kFsApi = "zelko.api.FsApi";

// ---- the test file -------------------------------------------------------------

std::string file_hash_text(const fs::path& path) {
  util::Sha1 sha1;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(kMiB);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha1.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount())));
  }
  const auto digest = sha1.finish();
  return base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) : size_(fs::file_size(path)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    // Populated at once, so that comparing received bytes costs no page
    // faults inside the measured time.
    data_ = static_cast<const std::uint8_t*>(::mmap(nullptr, size_, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0));
    ::close(fd);
    if (data_ == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
  }
  ~MappedFile() { ::munmap(const_cast<std::uint8_t*>(data_), size_); }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  const std::uint8_t* data_;
};

// ---- raw TCP -------------------------------------------------------------------

int checked(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
  return rc;
}

// The file's bytes read and sent over a loopback TCP connection, received
// into a reused buffer and dropped: seconds until the last byte arrived.
double raw_tcp_copy(const fs::path& path, std::uint64_t size) {
  const int listener = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  checked(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
  checked(::listen(listener, 1), "listen");
  socklen_t length = sizeof address;
  checked(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");

  std::uint64_t received = 0;
  std::thread receiver([&] {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<char> buffer(kMiB);
    for (;;) {
      const ssize_t got = ::read(connection, buffer.data(), buffer.size());
      if (got <= 0) break;
      received += static_cast<std::uint64_t>(got);
    }
    ::close(connection);
  });

  const auto start = Clock::now();
  const int sender = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
  checked(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address), "connect");
  const int file = checked(::open(path.c_str(), O_RDONLY | O_CLOEXEC), "open");
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(file, buffer.data(), buffer.size());
    if (got <= 0) break;
    for (ssize_t put = 0; put < got;) put += checked(static_cast<int>(::write(sender, buffer.data() + put, got - put)), "write");
  }
  ::close(file);
  ::close(sender);
  receiver.join();
  const double seconds = seconds_since(start);
  ::close(listener);
  if (received != size) throw std::runtime_error("raw copy lost bytes");
  return seconds;
}

// ---- the lean protocol client --------------------------------------------------

// Calls to the file API; the rest is the session's.
struct LeanClient : TestingSession {
  using TestingSession::TestingSession;

  json::Value call(std::string_view method, const json::Object& args) {
    return TestingSession::call(kFsApi, method, args);
  }
};

// The base64 text of a read stream's success element inside a stream_data
// frame: after the escaped "value" key (the first one: nothing before the
// element has that key), up to the next escaped quote.
std::string_view chunk_text(std::string_view frame) {
  constexpr std::string_view key = R"(\"value\":\")";
  const auto at = frame.find(key);
  if (at == std::string_view::npos) return {};
  const auto begin = at + key.size();
  const auto end = frame.find('\\', begin);
  return frame.substr(begin, end - begin);
}

bool is_stream_data(std::string_view frame) { return frame.find(R"(\"type\":\"stream_data\")") != std::string_view::npos; }

// A position-dependent checksum of a byte stream, cheap enough for the
// client to take of every byte it receives (four independent lanes of 64-bit
// words). Every piece but the last must be a multiple of 32 bytes long.
class StreamChecksum {
 public:
  void add(const std::uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
      for (int lane = 0; lane < 4; ++lane) mix(lane, word_at(data + i + 8 * lane, 8));
    }
    for (int lane = 0; i < size; i += 8, ++lane) mix(lane, word_at(data + i, std::min<std::size_t>(8, size - i)));
    length_ += size;
  }
  std::uint64_t value() const { return lanes_[0] ^ (lanes_[1] * 3) ^ (lanes_[2] * 5) ^ (lanes_[3] * 7) ^ length_; }

 private:
  static std::uint64_t word_at(const std::uint8_t* p, std::size_t n) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    return word;
  }
  void mix(int lane, std::uint64_t word) {
    auto& v = lanes_[lane];
    v = (v ^ word) * 0x9E3779B97F4A7C15ull;
    v ^= v >> 29;
  }
  std::uint64_t lanes_[4] = {1, 2, 3, 4};
  std::uint64_t length_ = 0;
};

std::uint64_t checksum_of(const MappedFile& file) {
  StreamChecksum checksum;
  for (std::size_t offset = 0; offset < file.size(); offset += kChunk) {
    checksum.add(file.data() + offset, std::min(kChunk, file.size() - offset));
  }
  return checksum.value();
}

// What a readFile stream holds while its client grants no credit: the
// resident growth of a fresh daemon (whose heap has no freed memory to hand
// out again) with `count` such streams open, per stream.
double waiting_stream_kib(const fs::path& path, int count) {
  const auto port = testing::free_port();
  auto daemon = testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
  LeanClient client(port);
  auto resident_kib = [&] { return static_cast<double>(status_kib(daemon.pid(), "VmRSS")); };
  // One stream first, so that what every stream shares is in place.
  (void)client.call("readFile", json::Object{{"path", path_value(path)}, {"byteStream", id_value(Uid::fresh())}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = resident_kib();
  for (int i = 0; i < count; ++i) {
    auto value = client.call("readFile", json::Object{{"path", path_value(path)}, {"byteStream", id_value(Uid::fresh())}});
    if (value.find("type")->as_string() != "success") throw std::runtime_error("readFile failed");
  }
  // Let every stream read ahead as far as it goes without credit.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double grown = resident_kib() - before;
  daemon.close_stdin();
  daemon.wait_exit();
  return grown / count;
}

// What a readFile stream holds once its client has taken part of the file
// and then stopped granting credit: `count` streams, one after the other,
// each take `taken` chunks; `pause` after the last one the client looks at
// the daemon's resident growth since before the streams, per stream. One
// stream at a time, so that the messages and chunks of one stream's flow
// are freed and used again by the next, and the growth is what the paused
// streams still hold (with whatever freed memory the daemon keeps).
double paused_stream_kib(const fs::path& path, int count, std::uint32_t taken, std::chrono::milliseconds pause) {
  const auto port = testing::free_port();
  auto daemon = testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
  LeanClient client(port);
  auto resident_kib = [&] { return static_cast<double>(status_kib(daemon.pid(), "VmRSS")); };
  auto open_and_take = [&] {
    const auto stream = Uid::fresh();
    auto value = client.call("readFile", json::Object{{"path", path_value(path)}, {"byteStream", id_value(stream)}});
    if (value.find("type")->as_string() != "success") throw std::runtime_error("readFile failed");
    client.send(client.grant_text(stream, taken));
    for (std::uint32_t received = 0; received < taken;) {
      const auto frame = client.ws.read();
      if (!is_stream_data(frame)) throw std::runtime_error("a paused stream ended");
      ++received;
    }
  };
  // One stream first, so that what every stream shares is in place.
  open_and_take();
  std::this_thread::sleep_for(pause);
  const double before = resident_kib();
  for (int i = 0; i < count; ++i) open_and_take();
  std::this_thread::sleep_for(pause);
  const double grown = resident_kib() - before;
  daemon.close_stdin();
  daemon.wait_exit();
  return grown / count;
}

// readFile: every received byte goes into a checksum compared with the
// file's at the end, and every 64th chunk is compared byte for byte with the
// mapped file (comparing all of it would make the client, which touches a
// gigabyte of mapped pages, the slowest party); seconds from the call to the
// end of the stream.
double read_file(LeanClient& client, const fs::path& path, const MappedFile& expected, std::uint64_t expected_sum) {
  constexpr std::uint64_t kCompareEvery = 64;
  const auto stream = Uid::fresh();
  const auto start = Clock::now();
  auto value = client.call("readFile", json::Object{{"path", path_value(path)}, {"byteStream", id_value(stream)}});
  if (value.find("type")->as_string() != "success") throw std::runtime_error("readFile failed");
  client.send(client.grant_text(stream, 2 * kCreditBlock));
  std::vector<std::uint8_t> chunk(base64_decoded_capacity(base64_encoded_size(kChunk)));
  StreamChecksum checksum;
  std::uint64_t received = 0;
  std::uint64_t elements = 0;
  for (;;) {
    const auto frame = client.ws.read();
    if (!is_stream_data(frame)) {
      const auto message = LeanClient::parse(frame).message;
      auto* closed = std::get_if<wire::StreamClosed>(&message);
      if (closed && closed->stream_id == stream) {
        if (closed->error) throw std::runtime_error("read stream failed");
        break;
      }
      continue;
    }
    auto decoded = base64_decode_into(chunk_text(frame), chunk.data());
    if (!decoded) throw std::runtime_error("bad chunk: " + decoded.error());
    if (received + *decoded > expected.size()) throw std::runtime_error("more bytes than the file has");
    if (elements % kCompareEvery == 0 && std::memcmp(chunk.data(), expected.data() + received, *decoded) != 0) {
      throw std::runtime_error(fmt::format("content differs at {}", received));
    }
    checksum.add(chunk.data(), *decoded);
    received += *decoded;
    if (++elements % kCreditBlock == 0) client.send(client.grant_text(stream, kCreditBlock));
  }
  const double seconds = seconds_since(start);
  if (received != expected.size()) throw std::runtime_error("bytes missing");
  if (checksum.value() != expected_sum) throw std::runtime_error("content differs (checksum)");
  return seconds;
}

// Writes the bytes to an unnamed file in `dir`, then copies them with
// copy_file_range into a second one, as a writeFile's staging and storing
// do; seconds for both, the files' closing included.
double raw_double_write(const fs::path& dir, const MappedFile& source) {
  const auto start = Clock::now();
  const int staged = checked(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), "open staging");
  constexpr std::size_t kBlock = 256 * 1024;
  for (std::size_t offset = 0; offset < source.size(); offset += kBlock) {
    const std::size_t length = std::min(kBlock, source.size() - offset);
    for (std::size_t put = 0; put < length;) {
      put += static_cast<std::size_t>(checked(static_cast<int>(::write(staged, source.data() + offset + put, length - put)), "write"));
    }
  }
  const int target = checked(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), "open target");
  loff_t in = 0;
  loff_t out = 0;
  while (static_cast<std::size_t>(in) < source.size()) {
    const auto copied = ::copy_file_range(staged, &in, target, &out, source.size() - static_cast<std::size_t>(in), 0);
    if (copied <= 0) throw std::runtime_error("copy_file_range failed");
  }
  ::close(staged);
  ::close(target);
  return seconds_since(start);
}

struct WriteTimes {
  double upload = 0;  // until the last element and the close were sent
  double total = 0;   // until the completion arrived
};

// writeFile: the file's bytes in 8192-byte elements within the daemon's
// grants; the completion must carry `hash`.
WriteTimes write_file(LeanClient& client, const fs::path& target, const MappedFile& source, const std::string& hash) {
  const auto bytes = Uid::fresh();
  const auto completion = Uid::fresh();
  const auto [prefix, suffix] = client.outgoing_framing(bytes);
  std::string frame;
  frame.reserve(prefix.size() + base64_encoded_size(kChunk) + suffix.size());

  const auto start = Clock::now();
  client.send(client.call_text(Uid::fresh(), kFsApi, "writeFile",
                               json::Object{{"path", path_value(target)},
                                            {"byteStream", id_value(bytes)},
                                            {"expectedHash", json::Value()},
                                            {"openMode", json::Value("Create")},
                                            {"completion", id_value(completion)}}));
  client.send(client.grant_text(completion, 2));
  std::int64_t credit = 0;
  std::optional<std::string> completed;
  auto take = [&](std::string_view text) {
    const auto message = LeanClient::parse(text).message;
    if (auto* next = std::get_if<wire::StreamNext>(&message); next && next->stream_id == bytes) credit += next->count;
    if (auto* data = std::get_if<wire::StreamData>(&message); data && data->stream_id == completion) {
      completed = json::to_string(data->data);
    }
    if (auto* closed = std::get_if<wire::StreamClosed>(&message); closed && closed->stream_id == completion) {
      if (!completed) completed = "completion closed: " + (closed->error ? closed->error->text() : "");
    }
  };
  for (std::size_t offset = 0; offset < source.size(); offset += kChunk) {
    // Once credit runs low, grants that have arrived are taken without
    // waiting; with no credit left, the batch goes out and the client waits
    // for the next grant.
    if (credit < 50) {
      while (auto text = client.ws.try_read()) take(*text);
    }
    while (credit == 0) {
      client.ws.flush();
      take(client.ws.read());
    }
    const std::size_t length = std::min(kChunk, source.size() - offset);
    frame.assign(prefix);
    const auto at = frame.size();
    frame.resize(at + base64_encoded_size(length));
    base64_encode_into(std::span(source.data() + offset, length), frame.data() + at);
    frame.append(suffix);
    client.queue(frame);
    if (client.ws.queued_bytes() >= kWriteBatch) client.ws.flush();
    --credit;
  }
  client.ws.flush();
  client.send(client.end_text(bytes));
  WriteTimes times;
  times.upload = seconds_since(start);
  while (!completed) take(client.ws.read());
  times.total = seconds_since(start);
  const auto expected = fmt::format(R"({{"type":"success","value":"{}"}})", hash);
  if (*completed != expected) throw std::runtime_error("unexpected completion: " + *completed);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t size_mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = argc > 2 && *argv[2] ? fs::path(argv[2]) : fs::path(tmp && *tmp ? tmp : "/tmp");
    const std::string phases = argc > 3 ? argv[3] : "both";
    const bool run_read = phases != "write";
    const bool run_write = phases != "read";
    const fs::path dir = base / fmt::format("trovand-fs-bench-{}", ::getpid());
    fs::create_directories(dir);
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
    } cleanup{dir};

    const auto source_path = dir / "source.bin";
    const auto target_path = dir / "target.bin";
    const std::uint64_t size = size_mib * kMiB;
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    std::printf("file: %zu MiB in %s; daemon: %s; %u CPUs, load average %s\n", size_mib, dir.c_str(),
                testing::daemon_binary().c_str(), std::thread::hardware_concurrency(), load.c_str());
    make_file(source_path, size);
    const auto hash = file_hash_text(source_path);
    MappedFile source(source_path);
    const auto source_sum = checksum_of(source);
    // Warm the page cache for every contestant alike.
    (void)raw_tcp_copy(source_path, size);

    const auto port = testing::free_port();
    auto daemon = testing::start_daemon(port, {}, {{"TROVAND_LOG", "info"}});
    const pid_t pid = daemon.pid();
    LeanClient client(port);
    const bool per_phase_peaks = reset_peak_rss(pid);
    const double baseline_mib = peak_resident_mib(pid);

    // CPU seconds per GiB tell how much of the run's wall time was work
    // and how much was waiting, on a machine whose cores are shared.
    const double gib = static_cast<double>(size) / (1024.0 * kMiB);
    double own_before = own_cpu_seconds();
    const double raw = raw_tcp_copy(source_path, size);
    std::printf("%-34s %8.1f MB/s   (%.2f s; sender and receiver CPU %.2f s/GiB)\n", "raw loopback TCP copy",
                mb_per_second(size, raw), raw, (own_cpu_seconds() - own_before) / gib);

    if (run_read) {
      const double cpu_before = process_cpu_seconds(pid);
      own_before = own_cpu_seconds();
      const double read = read_file(client, source_path, source, source_sum);
      const double read_cpu = process_cpu_seconds(pid) - cpu_before;
      const double read_own = own_cpu_seconds() - own_before;
      std::printf("%-34s %8.1f MB/s   (%.2f s, %3.0f%% of raw; CPU per GiB: daemon %.2f s, client %.2f s)\n",
                  "readFile, credit blocks of 100", mb_per_second(size, read), read, 100.0 * raw / read, read_cpu / gib,
                  read_own / gib);
      std::printf("%-34s %8.1f MiB\n", "  daemon peak resident (VmHWM)", peak_resident_mib(pid));
    }

    if (run_write) {
      // What the file system itself allows: the same bytes written twice
      // (a writeFile stages them, then copies them into the target), by this
      // process, in 256 KiB writes.
      const double disk = raw_double_write(dir, source);
      std::printf("%-34s %8.1f MB/s   (%.2f s, %3.0f%% of raw TCP: the file system's own limit for a writeFile)\n",
                  "raw file write, twice", mb_per_second(size, disk), disk, 100.0 * raw / disk);
      if (per_phase_peaks) reset_peak_rss(pid);
      const double cpu_before = process_cpu_seconds(pid);
      own_before = own_cpu_seconds();
      const auto written = write_file(client, target_path, source, hash);
      const double write_cpu = process_cpu_seconds(pid) - cpu_before;
      const double write_own = own_cpu_seconds() - own_before;
      std::printf("%-34s %8.1f MB/s   (%.2f s, %3.0f%% of raw; upload %.2f s, end of stream to completion %.2f s; "
                  "CPU per GiB: daemon %.2f s, client %.2f s)\n",
                  "writeFile, 8192-byte elements", mb_per_second(size, written.total), written.total,
                  100.0 * raw / written.total, written.upload, written.total - written.upload, write_cpu / gib,
                  write_own / gib);
      std::printf("%-34s %8.1f MiB\n", "  daemon peak resident (VmHWM)", peak_resident_mib(pid));
    }
    if (run_read) {
      constexpr int kWaiting = 64;
      std::printf("%-34s %8.1f KiB   (resident growth of a fresh daemon with %d such streams, per stream)\n",
                  "readFile waiting for credit", waiting_stream_kib(source_path, kWaiting), kWaiting);
      // Half a megabyte taken: the stream reads in its largest blocks by
      // then. The daemon keeps up to 32 MiB of freed memory, which over 1024
      // streams is at most 32 KiB of each one's figure.
      constexpr int kPaused = 1024;
      constexpr std::uint32_t kTaken = 64;
      constexpr auto kPause = std::chrono::milliseconds(2500);
      if (size >= 2 * kTaken * kChunk) {
        std::printf("%-34s %8.1f KiB   (resident growth with %d streams that took %u chunks each, %lld ms later, "
                    "per stream)\n",
                    "readFile paused mid-file", paused_stream_kib(source_path, kPaused, kTaken, kPause), kPaused, kTaken,
                    static_cast<long long>(kPause.count()));
      }
    }
    std::printf("daemon resident at start %.1f MiB%s\n", baseline_mib,
                per_phase_peaks ? "; peaks are per phase" : "; peaks are cumulative (clear_refs not permitted)");
    daemon.close_stdin();
    daemon.wait_exit();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fs_stream_bench: %s\n", e.what());
    return 1;
  }
}
