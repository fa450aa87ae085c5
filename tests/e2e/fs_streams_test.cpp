// File content through the real daemon: readFile and readFileWithAttributes
// as credit-paced streams, writeFile with its checks, links, locking and
// staging (a failed upload never touches the file), createFile and
// setExecutable.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "daemon_fixture.hpp"
#include "test_service_name.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace trovand::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wire;

// SHA-1 of no bytes, as hash text.
constexpr std::string_view empty_hash = "2jmj7l5rSw0yVb/vlWAYkK/YBwk=";

// ---- files ---------------------------------------------------------------------

struct stat stat_of(const fs::path& path) {
  // lstat describes the entry itself, so for a symbolic link this is the link's own metadata and
  // not its target's. A failed call is recorded without stopping the test, and the zeroed struct
  // is returned.
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  return metadata;
}

// ---- JSON ----------------------------------------------------------------------

std::string hash_mismatch(std::string_view actual) {
  // The completion element of a write whose expected hash no longer matches the file. It carries
  // the hash now on disk. Passing it through normal_json lets it compare equal to the text() of a
  // completion element.
  return normal_json(fmt::format(
      R"({{"type":"failure","error":{{"type":"FileHashMismatch","message":"File changed on disk","actualHash":"{}"}}}})",
      actual));
}

// The completion element of a successful write, whose value is the hash text of the content as
// stored.
std::string hash_success(std::string_view hash) { return normal_json(fmt::format(R"({{"type":"success","value":"{}"}})", hash)); }

// The arguments of readFile and readFileWithAttributes.
json::Object read_args(const fs::path& path, const Uid& stream) {
  // The byte stream's id is chosen by the client. The daemon sends the file's chunks on it once
  // the client grants credit.
  return {{"path", path_value(path)}, {"byteStream", stream_id_value(stream)}};
}

// ---- fixture -------------------------------------------------------------------

class FsStreams : public DaemonWithClient {
 protected:
  // Virtual so that FsStreamsStoresRefused can start the testing daemon instead. SetUp runs after
  // construction, so the override is the one called.
  virtual fs::path binary() const { return daemon_binary(); }

  // Trace level for apis::fs_api makes the daemon write both the TRACE and the DEBUG lines that
  // the tests wait for.
  void SetUp() override { start_daemon_and_client({{"TROVAND_LOG", "apis::fs_api=trace"}}, {}, binary()); }

  // What a read method answered and what its stream carried.
  struct Read {
    // The call's own result as text. For a read that fails at open, this is the failure and
    // nothing is streamed.
    std::string value;                   // the call's value
    std::vector<std::string> chunks;     // decoded success elements
    // Elements whose type is not "success", kept whole. collect goes on reading after them, so a
    // failure followed by a normal end shows as both.
    std::vector<std::string> failures;   // failure elements, as JSON
    // Empty for a normal end. Otherwise it holds the error the StreamClosed carried.
    std::optional<FailureInfo> end;  // the stream_closed error
    bool ended = false;

    // Chunks are joined in arrival order, so this equals the file only if the daemon sent them in
    // file order.
    std::string bytes() const {
      std::string all;
      for (const auto& chunk : chunks) all += chunk;
      return all;
    }
  };

  // Calls a read method and reads its whole stream under ample credit.
  Read read(const fs::path& path, std::string_view method = "readFile") {
    const auto stream = Uid::fresh();
    // The call answers before any data moves. Credit is granted only afterwards, so the daemon
    // cannot have sent anything earlier.
    auto answer = client().call_and_wait(fs_api, method, read_args(path, stream));
    EXPECT_TRUE(answer.ok) << answer.request_error();
    Read read;
    read.value = text(answer.result);
    // A million units is far more than any file read through this helper needs. collect never has
    // to grant more.
    client().grant(stream, 1'000'000);
    collect(stream, read);
    return read;
  }

  // Grants `count` units and takes that many elements (or the end, if it
  // comes first) into `read`.
  void take(const Uid& stream, std::uint32_t count, Read& read) {
    // Exactly `count` units are granted, and at most that many messages are read. A close that
    // arrives first ends the loop early, and later calls do nothing once `ended` is set.
    client().grant(stream, count);
    for (std::uint32_t taken = 0; taken < count && !read.ended; ++taken) {
      auto message = client().wait_stream(stream);
      // A fatal assertion here only returns from take. Callers that loop check HasFatalFailure
      // themselves.
      ASSERT_TRUE(message) << "no element although credit was granted";
      if (auto* closed = std::get_if<msg::StreamClosed>(&*message)) {
        read.ended = true;
        read.end = closed->error;
        return;
      }
      const json::Value element = std::get<msg::StreamData>(*message).data;
      // take accepts only success elements. A failure element stops it, unlike collect, which
      // keeps failures.
      ASSERT_EQ(element.as_object().find("type")->as_string(), "success") << text(element);
      // Each element's value is base64 text of one chunk of the file.
      auto decoded = base64_decode(element.as_object().find("value")->as_string());
      ASSERT_TRUE(decoded.ok());
      read.chunks.emplace_back(decoded->begin(), decoded->end());
    }
  }

  void collect(const Uid& stream, Read& read) {
    // No credit is granted here, so a caller must have granted enough beforehand. The loop ends at
    // the stream's close. If no message arrives within the wait, control falls through to the
    // failure below.
    while (auto message = client().wait_stream(stream)) {
      if (auto* closed = std::get_if<msg::StreamClosed>(&*message)) {
        read.end = closed->error;
        read.ended = true;
        return;
      }
      auto* data = std::get_if<msg::StreamData>(&*message);
      ASSERT_NE(data, nullptr);
      const json::Value element = data->data;
      const auto& object = element.as_object();
      // A non-success element is stored as JSON text, and reading goes on, since a normal end may
      // still follow.
      if (object.find("type")->as_string() != "success") {
        read.failures.push_back(text(element));
        continue;
      }
      auto decoded = base64_decode(object.find("value")->as_string());
      ASSERT_TRUE(decoded.ok());
      read.chunks.emplace_back(decoded->begin(), decoded->end());
    }
    ADD_FAILURE() << "the read stream did not end";
  }

  // The two streams of one write call.
  struct Upload {
    // The bytes stream is the one the client sends on. The completion stream is the one the daemon
    // answers on, with one element and then its close.
    Uid bytes = Uid::fresh();
    Uid completion = Uid::fresh();
    // Credit counts the elements the daemon has allowed and the client has not yet sent. It starts
    // at zero, so the first send waits for a StreamNext.
    std::uint32_t credit = 0;
  };

  Upload start_write(const fs::path& path, std::optional<std::string> expected_hash, std::string_view mode) {
    Upload upload;
    json::Object args{{"path", path_value(path)},
                      {"byteStream", stream_id_value(upload.bytes)},
                      {"expectedHash", expected_hash ? json::Value(*expected_hash) : json::Value()},
                      {"openMode", json::Value(std::string(mode))},
                      {"completion", stream_id_value(upload.completion)}};
    auto answer = client().call_and_wait(fs_api, "writeFile", std::move(args));
    EXPECT_TRUE(answer.ok) << answer.request_error();
    // writeFile answers at once with an empty object. Its real outcome arrives later on the
    // completion stream.
    EXPECT_EQ(text(answer.result), "{}");
    // Two units on the completion stream leave room for its one element. completion() flags any
    // second element.
    client().grant(upload.completion, 2);
    return upload;
  }

  Upload start_create(const fs::path& path, bool with_stream) {
    Upload upload;
    json::Object args{{"path", path_value(path)},
                      {"byteStream", with_stream ? stream_id_value(upload.bytes) : json::Value()},
                      {"completion", stream_id_value(upload.completion)}};
    auto answer = client().call_and_wait(fs_api, "createFile", std::move(args));
    EXPECT_TRUE(answer.ok) << answer.request_error();
    EXPECT_EQ(text(answer.result), "{}");
    client().grant(upload.completion, 2);
    return upload;
  }

  // Sends chunks within the daemon's grants, waiting for more when they run out.
  void send(Upload& upload, const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
      // Credit is taken from StreamNext messages until at least one unit is available. Any other
      // message here means the daemon ended the upload early.
      while (upload.credit == 0) {
        auto message = client().wait_stream(upload.bytes);
        ASSERT_TRUE(message) << "no credit for the upload";
        auto* next = std::get_if<msg::StreamNext>(&*message);
        ASSERT_NE(next, nullptr) << "the daemon closed the upload";
        upload.credit += next->count;
      }
      // Each chunk becomes one base64 element, an empty chunk included, and uses one unit of
      // credit.
      client().send_element(upload.bytes, json::Value(base64_encode(chunk)));
      --upload.credit;
    }
  }

  // The completion stream: its element (JSON, empty when none) and its end.
  struct Completion {
    // Empty when the daemon sent no element, as on a failed upload whose error is in `failure`
    // instead.
    std::string element;
    std::optional<FailureInfo> failure;
  };

  Completion completion(const Upload& upload) {
    Completion outcome;
    // Reads until the completion stream closes. A data element is kept and the loop goes on, so
    // the close that follows it is also seen.
    while (auto message = client().wait_stream(upload.completion)) {
      if (auto* data = std::get_if<msg::StreamData>(&*message)) {
        EXPECT_TRUE(outcome.element.empty()) << "a second completion element";
        outcome.element = text(data->data);
        continue;
      }
      if (auto* closed = std::get_if<msg::StreamClosed>(&*message)) {
        outcome.failure = closed->error;
        return outcome;
      }
    }
    ADD_FAILURE() << "the completion stream did not end";
    return outcome;
  }

  // A whole write: the completion's element, which must end the stream normally.
  std::string write(const fs::path& path, const std::vector<std::string>& chunks,
                    std::optional<std::string> expected_hash = std::nullopt, std::string_view mode = "Create") {
    auto upload = start_write(path, std::move(expected_hash), mode);
    send(upload, chunks);
    // A normal close of the bytes stream tells the daemon that the upload is complete.
    client().close_stream(upload.bytes);
    auto outcome = completion(upload);
    // gtest evaluates the streamed message only when the expectation fails, so `failure` is
    // dereferenced only when it holds a value.
    EXPECT_FALSE(outcome.failure) << outcome.failure->request_error.value_or("");
    return outcome.element;
  }

  std::string file_hash(const fs::path& path) {
    auto answer = client().call_and_wait(fs_api, "fileHash", {{"path", path_value(path)}});
    EXPECT_TRUE(answer.ok) << answer.request_error();
    // fileHash answers with an envelope that has "value" on success. A failure envelope has none,
    // and an empty string is returned then.
    const auto* value = answer.result.as_object().find("value");
    if (value == nullptr) {
      ADD_FAILURE() << "fileHash failed: " << text(answer.result);
      return {};
    }
    return value->as_string();
  }

  // Each test has its own temporary directory, so names such as "missing" never collide across
  // tests.
  TempDir dir;
};

// Cuts `bytes` into pieces of `size`, with only the last one shorter. For example, 20000 bytes in
// pieces of 7000 give 7000, 7000 and 6000. An empty input gives no pieces.
std::vector<std::string> split(const std::string& bytes, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t offset = 0; offset < bytes.size(); offset += size) chunks.push_back(bytes.substr(offset, size));
  return chunks;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string all;
  for (const auto& chunk : chunks) all += chunk;
  return all;
}

// ---- readFile ------------------------------------------------------------------

TEST_F(FsStreams, ReadFileSendsFullChunksInFileOrderThenTheEnd) {
  struct Case {
    std::string name;
    std::size_t size;
    // When spelled out, these are the exact sizes the daemon must send, in order.
    std::vector<std::size_t> chunk_sizes;  // empty: every chunk full but the last
  };
  const std::vector<Case> cases = {
      {"empty", 0, {}},
      {"twenty-thousand", 20000, {8192, 8192, 3616}},
      // Several read-ahead blocks, the last one cut short by one byte.
      {"blocks", 3 * 256 * 1024 + 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    // Seeding with the size makes each case's content reproducible across runs.
    const auto content = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    write_content(path, content);
    auto read = this->read(path);
    EXPECT_EQ(read.value, unit_success);
    EXPECT_TRUE(read.ended);
    EXPECT_FALSE(read.end);
    EXPECT_TRUE(read.failures.empty());
    EXPECT_TRUE(read.bytes() == content) << "content differs";
    std::vector<std::size_t> sizes;
    for (const auto& chunk : read.chunks) sizes.push_back(chunk.size());
    std::vector<std::size_t> expected = c.chunk_sizes;
    // Expected sizes are derived from chunk_limit. If the limit is 8192, as the twenty-thousand
    // case implies, 786433 bytes give 96 full chunks and a last one of 1 byte. The empty case
    // expects no chunks at all.
    if (expected.empty() && c.size > 0) {
      expected.assign(c.size / chunk_limit, chunk_limit);
      if (c.size % chunk_limit != 0) expected.push_back(c.size % chunk_limit);
    }
    EXPECT_EQ(sizes, expected);
  }
}

TEST_F(FsStreams, ReadFileFailuresAreTheCallsValueOrOneFailureElement) {
  // A directory opens but cannot be read: one failure element with the
  // error's own text, then a normal end.
  auto directory = read(dir.path());
  // Opening a directory succeeds, so the call itself reports success.
  EXPECT_EQ(directory.value, unit_success);
  EXPECT_TRUE(directory.chunks.empty());
  // The failure element carries the error without a path suffix, unlike a failure of the open.
  EXPECT_EQ(directory.failures, std::vector<std::string>{normal_io_failure("Other", "Is a directory (os error 21)")});
  EXPECT_TRUE(directory.ended);
  EXPECT_FALSE(directory.end);

  // A missing file fails the open: the call says so and nothing is streamed.
  const auto missing = dir / "missing";
  auto absent = read(missing);
  EXPECT_EQ(absent.value,
            normal_io_failure("FileNotFound", "No such file or directory (os error 2), path: " + missing.string()));
  EXPECT_TRUE(absent.chunks.empty());
  EXPECT_TRUE(absent.failures.empty());
  // Even after a failed open, the stream is closed normally, so a reader waiting on it is not left
  // hanging.
  EXPECT_TRUE(absent.ended);
  EXPECT_FALSE(absent.end);
}

TEST_F(FsStreams, ReadFileFollowsCreditAndStopsWhenTheClientGoesAway) {
  const auto path = dir / "big";
  const auto content = random_bytes(2 * 1024 * 1024, 7);
  write_content(path, content);
  const auto stream = Uid::fresh();
  ASSERT_TRUE(client().call_and_wait(fs_api, "readFile", read_args(path, stream)).ok);
  // Three units allow exactly three data elements of this 2 MiB file, leaving most of it unsent.
  client().grant(stream, 3);
  Read read;
  for (int i = 0; i < 3; ++i) {
    auto message = client().wait_stream(stream);
    ASSERT_TRUE(message && std::holds_alternative<msg::StreamData>(*message));
  }
  // No fourth element may come within 300 ms, since no credit remains for it.
  EXPECT_FALSE(client().wait_stream(stream, 300ms)) << "an element without credit";

  // A client-side close must stop the daemon's reading, which the DEBUG line confirms.
  client().close_stream(stream);
  EXPECT_TRUE(daemon().wait_for_line(
      fmt::format("DEBUG apis::fs_api] Reading {} stopped: the client's side of the stream is gone", path.string())))
      << daemon().transcript();
  // Credit granted after the close must not restart the stream.
  client().grant(stream, 10);
  EXPECT_FALSE(client().wait_stream(stream, 200ms)) << "the stream went on after the client closed it";
}

TEST_F(FsStreams, ReadFileUnderCreditGrantedBitByBitDeliversTheFileOnceInOrder) {
  // The stream stops and goes on at many points, inside blocks read ahead
  // and at their edges, with the daemon's reading paced by the credit.
  const auto path = dir / "paced";
  // Five bytes past a megabyte leave a short last chunk after many full ones.
  const auto content = random_bytes(1024 * 1024 + 5, 11);
  write_content(path, content);
  const auto stream = Uid::fresh();
  ASSERT_TRUE(client().call_and_wait(fs_api, "readFile", read_args(path, stream)).ok);
  // These grants are used in turn, cycling, so credit runs out at varied points relative to the
  // daemon's read-ahead blocks.
  const std::vector<std::uint32_t> grants = {1, 2, 3, 1, 5, 8, 13, 2};
  Read read;
  for (std::size_t i = 0; !read.ended; ++i) {
    take(stream, grants[i % grants.size()], read);
    // take's fatal assertions return only from take, so the loop stops here instead of spinning on
    // a broken stream.
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(read.end);
  EXPECT_EQ(read.bytes().size(), content.size());
  EXPECT_TRUE(read.bytes() == content) << "content differs";
}

TEST_F(FsStreams, ReadFilePausedPartWayLetsGoOfWhatItReadAndGoesOnFromTheFirstByteNotSent) {
  // The client takes a megabyte and a half, then grants nothing until the
  // daemon has let go of the blocks it had read ahead. Once credit comes
  // again the stream goes on with the file as it is by then, from the first
  // byte it had not sent: whatever the channel already held comes first.
  struct Case {
    std::string name;
    // The file's content during the pause, from the old one and the offset
    // at which the daemon reads again.
    std::function<std::string(const std::string& old, std::size_t at)> change;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string& old, std::size_t) { return old; }},
      {"rewritten and longer", [](const std::string& old, std::size_t) { return random_bytes(old.size() + 300'001, 3); }},
      {"cut after the offset", [](const std::string& old, std::size_t at) { return old.substr(0, at + 5000); }},
      {"cut before the offset", [](const std::string& old, std::size_t at) { return old.substr(0, at - 1000); }},
  };
  // At 8192 bytes per chunk, 192 chunks are the megabyte and a half that the test takes before
  // pausing.
  constexpr std::uint32_t taken_before_pause = 192;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / ("paused " + c.name);
    const auto old = random_bytes(4 * 1024 * 1024 + 123, 17);
    write_content(path, old);
    const auto stream = Uid::fresh();
    ASSERT_TRUE(client().call_and_wait(fs_api, "readFile", read_args(path, stream)).ok);
    Read read;
    take(stream, taken_before_pause, read);
    // The pause starts only after every unit of the first grant has been used on a full chunk.
    ASSERT_EQ(read.bytes().size(), taken_before_pause * chunk_limit);

    const auto waits = fmt::format("Reading {} waits for the client at offset ", path.string());
    const auto line = daemon().wait_for_line(waits);
    ASSERT_TRUE(line) << daemon().transcript();
    // The offset is the number after the log text. stoull stops at the first character that is not
    // a digit.
    const std::size_t at = std::stoull(line->text.substr(line->text.find(waits) + waits.size()));
    // The daemon has read past what it sent, but by at most two chunks, which is what it may still
    // hold for the channel.
    EXPECT_GT(at, read.bytes().size());
    EXPECT_LE(at, read.bytes().size() + 2 * chunk_limit);
    const auto changed = c.change(old, at);
    // The file is changed while the daemon holds nothing of it beyond what it has already queued.
    write_content(path, changed);

    take(stream, 1'000'000, read);
    ASSERT_TRUE(read.ended);
    EXPECT_FALSE(read.end);
    // Bytes before `at` come from the old file. The rest comes from the new one, if it reaches
    // past `at`. For "cut before the offset", the new size is at−1000, so the stream ends after
    // exactly `at` bytes of old content.
    const auto expected = old.substr(0, at) + (changed.size() > at ? changed.substr(at) : std::string());
    EXPECT_EQ(read.bytes().size(), expected.size());
    EXPECT_TRUE(read.bytes() == expected) << "content differs";
    // Even across the pause, chunks are merged up to the limit: only the last one may be short.
    for (std::size_t i = 0; i + 1 < read.chunks.size(); ++i) {
      // Every chunk is full but the last one.
      if (read.chunks[i].size() != chunk_limit) ADD_FAILURE() << "chunk " << i << " holds " << read.chunks[i].size();
    }
  }
}

TEST_F(FsStreams, AFifoPausedPartWayKeepsWhatItHasReadAndLosesNothing) {
  // What was read from a pipe cannot be read again: a pause longer than the
  // one after which a regular file's stream lets go of its blocks changes
  // nothing here.
  const auto fifo = dir / "paused fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that the daemon's open finds a writer.
  const int end = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  // This descriptor is the FIFO's only writer. Closing it once everything is written lets the
  // daemon's read see the end.
  ASSERT_GE(end, 0);
  const auto content = random_bytes(1024 * 1024 + 7, 23);
  // Writes block while the pipe is full, so this thread advances only as fast as the daemon reads.
  std::thread writer([&] {
    for (std::size_t put = 0; put < content.size();) {
      const ssize_t written = ::write(end, content.data() + put, content.size() - put);
      if (written <= 0) break;
      put += static_cast<std::size_t>(written);
    }
    ::close(end);
  });
  const auto stream = Uid::fresh();
  auto answer = client().call_and_wait(fs_api, "readFile", read_args(fifo, stream));
  Read read;
  if (answer.ok) {
    take(stream, 16, read);
    // This pause is longer than the one after which a regular file's stream lets go of its
    // read-ahead blocks.
    std::this_thread::sleep_for(1500ms);
    while (!read.ended && !HasFatalFailure()) take(stream, 100, read);
  }
  // The join comes before the fatal assertion, so the thread is never destroyed while still
  // joinable.
  writer.join();
  ASSERT_TRUE(answer.ok) << answer.request_error();
  EXPECT_FALSE(read.end);
  EXPECT_EQ(read.bytes().size(), content.size());
  EXPECT_TRUE(read.bytes() == content) << "content differs";
  // A zero wait checks only the lines already written. A FIFO must never log the "waits for the
  // client" line that regular files log.
  EXPECT_FALSE(daemon().wait_for_line(fmt::format("Reading {} waits for the client", fifo.string()), 0ms));
}

TEST_F(FsStreams, ReadFileWithAttributesOfALinkDescribesTheTargetUnderTheLinksName) {
  const auto target = dir / "target.txt";
  const auto content = random_bytes(5000, 5);
  write_content(target, content);
  const auto link = dir / ".link";
  fs::create_symlink("target.txt", link);
  // stat_of uses lstat, so this is called on the target itself to get the target's metadata.
  const struct stat metadata = stat_of(target);
  // Whole milliseconds, with the nanoseconds truncated. For example, 1700000000 s and 987654321 ns
  // give 1700000000987.
  const auto modified = static_cast<std::uint64_t>(metadata.st_mtim.tv_sec) * 1000 + metadata.st_mtim.tv_nsec / 1'000'000;

  auto read = this->read(link, "readFileWithAttributes");
  // No "isSymlink": the opened file is the target; "isHidden" from the link's name.
  EXPECT_EQ(read.value, normal_json(fmt::format(R"({{"type":"success","value":{{"isHidden":true,"caseSensitivity":true,)"
                                         R"("length":5000,"lastModified":{}}}}})",
                                         modified)));
  EXPECT_TRUE(read.bytes() == content);
  EXPECT_FALSE(read.end);

  auto missing = this->read(dir / "nothing", "readFileWithAttributes");
  EXPECT_EQ(missing.value, normal_io_failure("FileNotFound", "No such file or directory (os error 2), path: " +
                                                                 (dir / "nothing").string()));
  EXPECT_TRUE(missing.chunks.empty());
}

// ---- writeFile -----------------------------------------------------------------

TEST_F(FsStreams, WriteFileRefusalsLeaveTheFileAsItWas) {
  const auto present = dir / "present";
  write_content(present, "current content");
  const auto current_hash = file_hash(present);
  // A well-formed hash text that is not the hash of the present file.
  const auto older_hash = std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  const auto missing = dir / "missing";

  struct Case {
    std::string name;
    fs::path path;
    std::optional<std::string> expected_hash;
    std::string mode;
    std::string completion;
  };
  // Each refusal comes as the completion element, not as a failure of the call or of the stream.
  const std::vector<Case> cases = {
      {"hash expected, no file", missing, older_hash, "Create", normal_io_failure("FileNotFound", "file not found")},
      {"stale hash", present, older_hash, "Create", hash_mismatch(current_hash)},
      {"New on an existing file", present, std::nullopt, "New",
       normal_io_failure("FileAlreadyExists", "File exists (os error 17), File exists (os error 17)")},
      {"Existing on a missing file", missing, std::nullopt, "Existing",
       normal_io_failure("FileNotFound",
                         "No such file or directory (os error 2), No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sends "new content". Afterwards, the present file must be unchanged and the
    // missing one still absent.
    EXPECT_EQ(write(c.path, {"new content"}, c.expected_hash, c.mode), c.completion);
    EXPECT_EQ(read_file(present), "current content");
    EXPECT_FALSE(fs::exists(missing));
  }
}

TEST_F(FsStreams, WriteFileReplacesTheContentInPlaceAndReportsItsHash) {
  const auto big = random_bytes(900 * 1024, 11);
  struct Case {
    std::string name;
    std::optional<std::string> old_content;
    std::vector<std::string> chunks;
    std::string mode;
    bool expect_old_hash = false;
  };
  const std::vector<Case> cases = {
      {"empty stream", "something", {}, "Existing"},
      {"grows across batches", "x",
       [&] {
         // 600 KiB in full chunks, then an empty element, then the remaining 300 KiB as one single
         // element.
         auto chunks = split(big.substr(0, 600 * 1024), chunk_limit);
         chunks.push_back("");  // empty chunks are allowed
         chunks.push_back(big.substr(600 * 1024));  // one element larger than a batch
         return chunks;
       }(),
       "Create"},
      {"shrinks", big, {"short"}, "Existing"},
      {"new file", std::nullopt, split(big.substr(0, 20000), 7000), "New"},
      {"expected hash matches", "before", {"after"}, "Existing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's file name comes from its index in `cases`, so the files are distinct.
    const auto path = dir / ("file-" + std::to_string(&c - cases.data()));
    std::optional<std::string> expected;
    ino_t inode = 0;
    if (c.old_content) {
      write_content(path, *c.old_content);
      // An unusual mode makes it visible whether the write kept the file's permissions.
      fs::permissions(path, fs::perms(0640));
      // The inode is compared afterwards to show the file was rewritten in place, not replaced by
      // a new file.
      inode = stat_of(path).st_ino;
      if (c.expect_old_hash) expected = file_hash(path);
    }
    const auto completion = write(path, c.chunks, expected, c.mode);
    // The reported hash must equal fileHash of what is now stored.
    EXPECT_EQ(completion, hash_success(file_hash(path)));
    EXPECT_TRUE(read_file(path) == joined(c.chunks)) << "content differs";
    if (c.old_content) {
      const auto after = stat_of(path);
      EXPECT_EQ(after.st_ino, inode) << "the file was replaced, not rewritten";
      EXPECT_EQ(after.st_mode & 07777, 0640u);
    }
  }
  // A new file written from an empty stream reports the hash of no bytes.
  EXPECT_EQ(write(dir / "empty-new", {}, std::nullopt, "New"), hash_success(empty_hash));
}

TEST_F(FsStreams, WriteFileThroughARelativeLinkWritesBesideTheLink) {
  fs::create_directories(dir / "links");
  fs::create_directories(dir / "data");
  const auto target = dir / "data" / "real.txt";
  write_content(target, "old");
  const auto link = dir / "links" / "alias";
  fs::create_symlink("../data/real.txt", link);
  const auto old_hash = file_hash(target);

  // The link's target text is relative, so it resolves against the link's own directory, links/,
  // which leads to data/real.txt.
  EXPECT_EQ(write(link, {"new ", "text"}, old_hash, "Existing"), hash_success(file_hash(target)));
  EXPECT_EQ(read_file(target), "new text");
  EXPECT_TRUE(fs::is_symlink(link));
  // The link itself is kept, with its text unchanged.
  EXPECT_EQ(fs::read_symlink(link), "../data/real.txt");
  auto hash_bytes = base64_decode(old_hash);
  ASSERT_TRUE(hash_bytes.ok());
  // The trace line names the path as requested, the link, and not its target.
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("TRACE apis::fs_api] FsApi#write_file {}, mode Existing, expected hash: Some({})",
                                                 link.string(), Base64{*hash_bytes})));
}

TEST_F(FsStreams, WriteFileArgumentsAreCheckedBeforeAnythingRuns) {
  const auto path = dir / "untouched";
  struct Case {
    std::string name;
    json::Value expected_hash;
    json::Value mode;
    std::string error;
  };
  // Each of these is refused in the call's own answer, so neither stream is ever used.
  const std::vector<Case> cases = {
      {"hash not base64", json::Value("%%%%"), json::Value("Create"), "Invalid byte 37, offset 0."},
      {"hash not a string", json::Value(5), json::Value("Create"), "invalid type: integer `5`, expected a string"},
      {"unknown mode", json::Value(), json::Value("Append"),
       "unknown variant `Append`, expected one of `Create`, `Existing`, `New`"},
      {"missing mode", json::Value(), json::Value(), "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Uid::fresh();
    auto answer = client().call_and_wait(fs_api, "writeFile",
                                         {{"path", path_value(path)},
                                          {"byteStream", stream_id_value(bytes)},
                                          {"expectedHash", c.expected_hash},
                                          {"openMode", c.mode},
                                          {"completion", stream_id_value(Uid::fresh())}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.request_error(), c.error);
  }
  // No case may create the file.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FsStreams, OfTwoWritersWithTheSameOldHashOnlyOneSucceeds) {
  const auto path = dir / "shared";
  write_content(path, "original");
  const auto old_hash = file_hash(path);
  auto first = start_write(path, old_hash, "Existing");
  // Both writes start, with the same old hash, before either has sent any data.
  auto second = start_write(path, old_hash, "Existing");
  // Both uploads are under way before either ends.
  send(first, {"from the first writer"});
  send(second, {"from the second writer"});
  client().close_stream(first.bytes);
  client().close_stream(second.bytes);
  // The completions are read in order, first writer and then second, whichever finished first.
  const auto outcomes = std::vector<Completion>{completion(first), completion(second)};

  const auto final_hash = file_hash(path);
  const auto mismatch = hash_mismatch(final_hash);
  int successes = 0;
  int mismatches = 0;
  for (const auto& outcome : outcomes) {
    EXPECT_FALSE(outcome.failure);
    // Both outcomes are judged against the final hash. One must report it as a success, and the
    // other must report it as the hash that did not match.
    successes += outcome.element == hash_success(final_hash);
    mismatches += outcome.element == mismatch;
  }
  EXPECT_EQ(successes, 1) << outcomes[0].element << "\n" << outcomes[1].element;
  EXPECT_EQ(mismatches, 1);
  const auto content = read_file(path);
  // The file holds exactly one writer's content, never a mix of the two.
  EXPECT_TRUE(content == "from the first writer" || content == "from the second writer") << content;
}

TEST_F(FsStreams, AnUploadThatFailsPartWayLeavesTheOldContent) {
  const auto old_content = random_bytes(100 * 1024, 3);
  // More than one batch, so that the staged file has been written to.
  const auto partial = split(random_bytes(400 * 1024, 4), chunk_limit);

  struct Case {
    std::string name;
    std::function<void(RpcClient&, const Uid&)> fail;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"client failure",
       [](RpcClient& client, const Uid& stream) { client.close_stream(stream, FailureInfo::request("client gave up")); },
       "client gave up"},
      {"element that is no string",
       [](RpcClient& client, const Uid& stream) { client.send_element(stream, json::Value(5)); },
       "invalid type: integer `5`, expected a string"},
      {"element that is no base64",
       [](RpcClient& client, const Uid& stream) { client.send_element(stream, json::Value("%%%%")); },
       "Invalid byte 37, offset 0."},
  };
  const auto path = dir / "precious";
  write_content(path, old_content);
  const auto inode = stat_of(path).st_ino;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto upload = start_write(path, std::nullopt, "Existing");
    send(upload, partial);
    // Each failure comes after partial data has been accepted.
    c.fail(client(), upload.bytes);
    auto outcome = completion(upload);
    EXPECT_EQ(outcome.element, "");
    // The stream's error names the path, then the reason on an indented "Caused by" line.
    EXPECT_EQ(outcome.failure,
              FailureInfo::request(fmt::format("path: {}\n\nCaused by:\n    {}", path.string(), c.reason)));
    EXPECT_TRUE(read_file(path) == old_content) << "the file was touched";
    // The same inode shows that the staged content never replaced the file.
    EXPECT_EQ(stat_of(path).st_ino, inode);
  }
  // The lock was released every time.
  EXPECT_EQ(write(path, {"done"}, std::nullopt, "Existing"), hash_success(file_hash(path)));
  EXPECT_EQ(read_file(path), "done");
}

TEST_F(FsStreams, AConnectionDroppedMidUploadLeavesTheOldContent) {
  const auto path = dir / "precious";
  const auto old_content = random_bytes(300 * 1024, 8);
  write_content(path, old_content);
  auto upload = start_write(path, std::nullopt, "Existing");
  send(upload, split(random_bytes(500 * 1024, 9), chunk_limit));
  // Destroying the client drops the connection without closing its streams.
  client_.reset();  // gone without a close handshake
  // The task is cancelled with its connection, or sees its stream cut first.
  EXPECT_TRUE(daemon().wait_for_line(
      std::regex(fmt::format("DEBUG apis::fs_api\\] Writing {} (stopped|failed)", path.string()))))
      << daemon().transcript();
  EXPECT_TRUE(read_file(path) == old_content) << "the file was touched";

  // A new client on the same port shows that the daemon still serves, and that the file's lock was
  // released.
  client_.emplace(RpcClient::connect(port_));
  EXPECT_EQ(write(path, {"after"}, std::nullopt, "Existing"), hash_success(file_hash(path)));
}

TEST_F(FsStreams, AFailedUploadLeavesNoFileWhereThereWasNone) {
  const auto gave_up = [](const fs::path& named) {
    return FailureInfo::request(fmt::format("path: {}\n\nCaused by:\n    client gave up", named.string()));
  };
  // Both modes that may create a file are tried. Neither may leave one behind after a failed
  // upload.
  for (const std::string mode : {"Create", "New"}) {
    SCOPED_TRACE(mode);
    const auto path = dir / ("fresh-" + mode);
    auto upload = start_write(path, std::nullopt, mode);
    send(upload, {"partial"});
    client().close_stream(upload.bytes, FailureInfo::request("client gave up"));
    EXPECT_EQ(completion(upload).failure, gave_up(path));
    // symlink_status also counts a dangling link as existing, so nothing of any kind may remain at
    // the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    // Nothing was left behind that would refuse the retry.
    EXPECT_EQ(write(path, {"whole"}, std::nullopt, mode), hash_success(file_hash(path)));
    EXPECT_EQ(read_file(path), "whole");
  }

  // Through a link to a missing file: the failure names the link's target,
  // which stays missing; the link stays.
  fs::create_directories(dir / "links");
  fs::create_directories(dir / "data");
  const auto link = dir / "links" / "alias";
  fs::create_symlink("../data/real.txt", link);
  auto upload = start_write(link, std::nullopt, "Create");
  send(upload, {"partial"});
  client().close_stream(upload.bytes, FailureInfo::request("client gave up"));
  // The path in the error is the link's directory joined with the link's text, without
  // normalisation.
  EXPECT_EQ(completion(upload).failure, gave_up(dir / "links" / "../data/real.txt"));
  EXPECT_FALSE(fs::exists(dir / "data" / "real.txt"));
  EXPECT_TRUE(fs::is_symlink(link));
}

// Whether /proc/locks shows a process waiting for the lock of this inode.
bool has_lock_waiter(ino_t inode) {
  // Each line with " -> " is a process blocked waiting for a lock. Its fields include one ending
  // in ":<inode>".
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      // The length check skips a field that is the suffix alone. The device part of the field is
      // not compared.
      if (field.size() > suffix.size() && field.ends_with(suffix)) return true;
    }
  }
  return false;
}

// Polls `condition` for up to ten seconds.
template <typename Condition>
bool eventually(Condition condition) {
  // The condition is checked every 5 ms. It is checked before the deadline each time, so one that
  // holds at the limit still counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(FsStreams, AWriterThatWaitedForAFileTheFailedCreatorRemovedWritesANewOne) {
  const auto path = dir / "contested";
  auto creator = start_write(path, std::nullopt, "Create");
  // While staging, the creator holds the lock of the file it created.
  send(creator, {"never stored"});  // the creator holds the lock while it stages
  ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
  const auto created = stat_of(path).st_ino;
  auto waiter = start_write(path, std::nullopt, "Create");
  // The second writer is now blocked on the lock of the creator's inode.
  ASSERT_TRUE(eventually([&] { return has_lock_waiter(created); })) << "the second writer never waited for the lock";

  // The creator fails, so the daemon removes the file it had created.
  client().close_stream(creator.bytes, FailureInfo::request("client gave up"));
  EXPECT_TRUE(completion(creator).failure);
  send(waiter, {"stored"});
  client().close_stream(waiter.bytes);
  const auto outcome = completion(waiter);
  EXPECT_FALSE(outcome.failure);
  // The waiter must write a fresh file at the path, not into the unlinked inode it had waited on.
  EXPECT_EQ(read_file(path), "stored") << "the second writer wrote into the removed file";
  EXPECT_EQ(outcome.element, hash_success(file_hash(path)));
}

// ---- createFile ----------------------------------------------------------------

TEST_F(FsStreams, CreateFileMakesOnlyNewFiles) {
  const auto empty = dir / "empty";
  auto without_stream = start_create(empty, false);
  // Without a byte stream, the completion comes at once, with the empty file already made.
  EXPECT_EQ(completion(without_stream).element, unit_success);
  EXPECT_TRUE(fs::is_regular_file(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);

  const auto filled = dir / "filled";
  const auto content = random_bytes(300 * 1024, 12);
  auto with_stream = start_create(filled, true);
  send(with_stream, split(content, chunk_limit));
  client().close_stream(with_stream.bytes);
  auto created = completion(with_stream);
  EXPECT_EQ(created.element, unit_success);
  EXPECT_FALSE(created.failure);
  EXPECT_TRUE(read_file(filled) == content);

  auto again = start_create(filled, false);
  // createFile refuses an existing path with a completion element naming the path, and leaves the
  // content as it was.
  EXPECT_EQ(completion(again).element,
            normal_io_failure("FileAlreadyExists", "File exists (os error 17), path: " + filled.string()));
  EXPECT_TRUE(read_file(filled) == content);

  // A failed stream takes the half-made file away again.
  const auto abandoned = dir / "abandoned";
  auto failing = start_create(abandoned, true);
  send(failing, split(content, chunk_limit));
  client().close_stream(failing.bytes, FailureInfo::request("client gave up"));
  auto failed = completion(failing);
  EXPECT_EQ(failed.element, "");
  EXPECT_EQ(failed.failure,
            FailureInfo::request(fmt::format("path: {}\n\nCaused by:\n    client gave up", abandoned.string())));
  // After a failed stream, nothing is left at the path, not even a dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));
}

// ---- setExecutable -------------------------------------------------------------

TEST_F(FsStreams, SetExecutableAddsTheExecuteBitsOrMasksWith0666) {
  struct Case {
    mode_t before;
    bool executable;
    mode_t after;
  };
  // Setting executable adds all three execute bits: 0644|0111 = 0755 and 0600|0111 = 0711.
  // Clearing them masks with 0666, which also drops setuid and sticky: 04755&0666 = 0644 and
  // 01777&0666 = 0666.
  const std::vector<Case> cases = {{0644, true, 0755}, {04755, false, 0644}, {0600, true, 0711}, {01777, false, 0666}};
  const auto path = dir / "tool";
  write_content(path, "#!/bin/sh\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}", c.before, c.executable));
    // Each case starts from its own mode, not from the result of the case before it.
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    auto answer =
        client().call_and_wait(fs_api, "setExecutable", {{"path", path_value(path)}, {"executable", c.executable}});
    ASSERT_TRUE(answer.ok) << answer.request_error();
    EXPECT_EQ(text(answer.result), unit_success);
    EXPECT_EQ(stat_of(path).st_mode & 07777, c.after);
  }
  std::string components;
  // The debug form lists the path's components quoted and separated by commas. For example,
  // /tmp/d/tool gives "tmp", "d", "tool".
  for (const auto& part : path.relative_path()) components += (components.empty() ? "" : ", ") + json::debug_quoted(part.string());
  EXPECT_TRUE(daemon().wait_for_line(fmt::format(
      "TRACE apis::fs_api] FsApi#set_executable ProtocolPath {{ root: Unix, components: [{}] }} true", components)));

  const auto missing = dir / "missing";
  // A missing file gives a failure in the call's value, with the path appended.
  auto answer = client().call_and_wait(fs_api, "setExecutable", {{"path", path_value(missing)}, {"executable", true}});
  EXPECT_EQ(text(answer.result),
            normal_io_failure("FileNotFound", "No such file or directory (os error 2), path: " + missing.string()));
}

// ---- stops and cancellations ----------------------------------------------------

// Whether `pid` has `path` open, as its descriptor table shows.
bool holds_open(pid_t pid, const fs::path& path) {
  // Each descriptor in /proc/<pid>/fd is a link to what it has open. An error from the iterator
  // ends the scan, giving false.
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    // A link that cannot be read gives an empty path, which matches nothing.
    if (fs::read_symlink(it->path(), link_ec) == path) return true;
  }
  return false;
}

// Waits until `pid` no longer has `path` open; false when it still has it at the limit.
bool released(pid_t pid, const fs::path& path) {
  // Polls every 20 ms until kWaitLimit runs out.
  for (const auto deadline = Clock::now() + kWaitLimit; Clock::now() < deadline;) {
    if (!holds_open(pid, path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(FsStreams, WorkWaitingOnAFifoOrAnEndlessDeviceEndsWithItsCall) {
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that never writes: the daemon's read waits for data.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  // With this descriptor open, the daemon's open of the FIFO finds a writer, and its read then
  // blocks for want of data.
  ASSERT_GE(writer, 0);

  // The read ends with the connection that asked for it.
  {
    // A separate connection, which the end of this block destroys, taking the read with it.
    auto reader = RpcClient::connect(port_);
    const auto stream = Uid::fresh();
    auto answer = reader.call_and_wait(fs_api, "readFile", read_args(fifo, stream));
    ASSERT_TRUE(answer.ok) << answer.request_error();
    EXPECT_EQ(text(answer.result), unit_success);
    reader.grant(stream, 10);
    // The daemon is now blocked reading the FIFO on the reader's behalf.
    ASSERT_TRUE(holds_open(daemon().pid(), fifo));
  }
  EXPECT_TRUE(released(daemon().pid(), fifo)) << "the read still waits on the FIFO";

  // A hash of a device that never ends stops when its call is cancelled.
  const Uid hash = client().call(fs_api, "fileHash", {{"path", path_value("/dev/zero")}});
  // The hash has begun only once the daemon has /dev/zero open. Reading it never ends on its own.
  for (const auto deadline = Clock::now() + kWaitLimit; !holds_open(daemon().pid(), "/dev/zero") && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(holds_open(daemon().pid(), "/dev/zero"));
  // Cancelling the call must stop the endless read.
  client().cancel(hash);
  EXPECT_TRUE(released(daemon().pid(), "/dev/zero")) << "the hash goes on after its call was cancelled";

  // The file service answers as before.
  write_content(dir / "empty", "");
  // After both stops, the daemon still answers ordinary calls.
  EXPECT_EQ(file_hash(dir / "empty"), empty_hash);
  ::close(writer);
}

TEST_F(FsStreams, AnInterruptRightAfterAnUploadLeavesTheWholeOldOrTheWholeNewContent) {
  const auto path = dir / "target";
  // Two large, different contents, so that a write cut short would show as neither of them.
  const auto old_content = random_bytes(16 * 1024 * 1024, 11);
  const auto new_content = random_bytes(16 * 1024 * 1024, 12);
  write_content(path, old_content);
  auto upload = start_write(path, std::nullopt, "Create");
  std::vector<std::string> chunks;
  // Each 256 KiB piece goes as a single element.
  for (std::size_t at = 0; at < new_content.size(); at += 256 * 1024) chunks.push_back(new_content.substr(at, 256 * 1024));
  send(upload, chunks);
  client().close_stream(upload.bytes);
  // SIGINT comes right after the upload's end, while the daemon may still be storing it.
  ASSERT_TRUE(daemon().signal(SIGINT));

  // The orderly stop: exit status 0 whichever content the file kept.
  EXPECT_EQ(daemon().wait_exit(), ExitStatus::exited(0)) << daemon().transcript();
  const auto stored = read_file(path);
  EXPECT_TRUE(stored == old_content || stored == new_content)
      << "a file of " << stored.size() << " bytes that is neither the old content nor the new one";
}

// The daemon with the test service, whose closeStores refuses every store from
// then on, as the beginning of the daemon's stop does.
class FsStreamsStoresRefused : public FsStreams {
 protected:
  // The testing daemon adds the test service, whose closeStores refuses every store from then on.
  fs::path binary() const override { return testing_daemon_binary(); }
};

TEST_F(FsStreamsStoresRefused, ARefusedStoreLeavesThePathAsItWas) {
  write_content(dir / "existing", "old content");
  // From here on, every store is refused, as when the daemon begins to stop.
  auto closed = client().call_and_wait(test_service_name, "closeStores");
  ASSERT_TRUE(closed.ok) << closed.request_error();
  const std::string refused = "the daemon is stopping: the file was left as it was";
  struct Case {
    std::string name;
    std::string mode;
    std::optional<std::string> before;  // content, or no file
  };
  // Existing files in both modes that open them, and missing files in both modes that create them.
  for (const Case& c : {Case{"existing", "Create", "old content"}, Case{"existing", "Existing", "old content"},
                        Case{"fresh-create", "Create", std::nullopt}, Case{"fresh-new", "New", std::nullopt}}) {
    SCOPED_TRACE(c.name + " " + c.mode);
    const auto path = dir / c.name;
    auto upload = start_write(path, std::nullopt, c.mode);
    send(upload, {"new content"});
    client().close_stream(upload.bytes);
    const auto outcome = completion(upload);
    EXPECT_EQ(outcome.element, "");
    // A refused store ends the completion stream with an error, not with an element.
    ASSERT_TRUE(outcome.failure) << "the completion stream ended normally";
    EXPECT_EQ(outcome.failure->request_error.value_or(""),
              fmt::format("path: {}\n\nCaused by:\n    {}", path.string(), refused));
    if (c.before) {
      EXPECT_EQ(read_file(path), *c.before);
    } else {
      // For a path that had no file, the refused store must not leave one behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "a file the refused store created stays";
    }
  }
}

}  // namespace
}  // namespace trovand::testing
