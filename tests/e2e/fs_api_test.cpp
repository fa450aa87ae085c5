// zelko.api.FsApi through the real daemon and a real WebSocket: the exact
// JSON text of greetings, attributes, listings, links, identity, hashes and
// the home directory as the daemon writes it, and the call failures of
// arguments that do not decode.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fs_wire.hpp"
#include "temp_dir.hpp"

namespace trovand::testing {
namespace {

using namespace fs_wire;

// A modification time with a sub-millisecond part: the daemon truncates it.
constexpr timespec known_mtime{1700000000, 987654321};
constexpr std::string_view known_mtime_ms = "1700000000987";

// ---- expected texts -------------------------------------------------------------

std::vector<std::string> names_of(const fs::path& path) {
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  return names;
}

json::Array strings(const std::vector<std::string>& names) { return json::Array(names.begin(), names.end()); }

// The protocol form of an absolute path with `tail` appended as components
// as they are (".", ".." included) and a root of type `root`.
json::Value raw_path_value(const fs::path& path, const std::vector<std::string>& tail, std::string root = "/") {
  auto names = names_of(path);
  names.insert(names.end(), tail.begin(), tail.end());
  return json::Object{{"root", json::Object{{"type", std::move(root)}}}, {"components", strings(names)}};
}

// The same, written in the daemon's field order.
std::string path_json(const fs::path& path) {
  return R"({"root":{"type":"/"},"components":)" + json::to_string(strings(names_of(path))) + "}";
}

// The attributes of an existing directory, taken here the way the daemon
// must report them (its size and time depend on the file system).
std::string directory_attributes(const fs::path& path, bool hidden) {
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  const bool readonly = (metadata.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  const auto ms = static_cast<std::uint64_t>(metadata.st_mtim.tv_sec) * 1000 + metadata.st_mtim.tv_nsec / 1'000'000;
  return fmt::format(R"({{"isDirectory":true,{}{}"caseSensitivity":true,"length":{},"lastModified":{}}})",
                     readonly ? R"("isReadonly":true,)" : "", hidden ? R"("isHidden":true,)" : "", metadata.st_size,
                     ms);
}

// ---- arguments ------------------------------------------------------------------

json::Object attributes_args(json::Value path, bool follow) {
  return json::Object{{"path", std::move(path)}, {"followSymlinks", follow}};
}
json::Object listing_args(json::Value path, bool with_attrs) {
  return json::Object{{"path", std::move(path)}, {"withAttrs", with_attrs}};
}
json::Object path_args(json::Value path) { return json::Object{{"path", std::move(path)}}; }
json::Object pair_args(json::Value source, json::Value target) {
  return json::Object{{"source", std::move(source)}, {"target", std::move(target)}};
}

// ---- files ----------------------------------------------------------------------

// Of the entry itself, a symbolic link included.
void set_mtime(const fs::path& path) {
  const timespec times[2] = {known_mtime, known_mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// ---- the daemon -----------------------------------------------------------------

class FsApiOverTheWire : public ::testing::Test {
 protected:
  void expect_answers(const std::vector<Answered>& cases) { fs_wire::expect_answers(wire, cases); }

  TempDir dir;
  DaemonAndClient wire{fs_api, {{"TROVAND_LOG", "apis::fs_api=trace"}}};
};

TEST_F(FsApiOverTheWire, GreetingNamesTheInstanceAndTheHost) {
  std::array<char, HOST_NAME_MAX + 1> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  expect_answers({{"greeting", "getGreeting", {},
                   fmt::format(R"({{"trvId":"{}","hostName":{},"caseSensitivity":true,"os":"linux",)"
                               R"("roots":[{{"type":"/"}}]}})",
                               kTestInstance, quoted(host.data()))}});
  EXPECT_TRUE(wire.daemon.wait_for_line("TRACE apis::fs_api] FsApi#get_greeting")) << wire.daemon.transcript();
}

TEST_F(FsApiOverTheWire, AttributesWriteOnlyTheTrueFlags) {
  write_file(dir / "readonly", "", 0444);
  set_mtime(dir / "readonly");
  write_file(dir / ".hidden", "abc");
  set_mtime(dir / ".hidden");
  fs::create_directory(dir / ".hidden-dir");
  make_symlink(".hidden", dir / "visible");
  make_symlink("nowhere", dir / "dangling");
  set_mtime(dir / "dangling");
  const std::string attributes_of_dir = directory_attributes(dir.path(), false);
  const std::string attributes_of_hidden_dir = directory_attributes(dir / ".hidden-dir", true);

  expect_answers({
      {"read-only empty file", "fileAttributes", attributes_args(path_value(dir / "readonly"), true),
       success(fmt::format(R"({{"isReadonly":true,"caseSensitivity":true,"length":0,"lastModified":{}}})",
                           known_mtime_ms))},
      {"hidden file", "fileAttributes", attributes_args(path_value(dir / ".hidden"), false),
       success(fmt::format(R"({{"isHidden":true,"caseSensitivity":true,"length":3,"lastModified":{}}})",
                           known_mtime_ms))},
      {"hidden directory", "fileAttributes", attributes_args(path_value(dir / ".hidden-dir"), false),
       success(attributes_of_hidden_dir)},
      // "." names the directory before it; ".." has no name of its own.
      {"hidden directory then .", "fileAttributes",
       attributes_args(raw_path_value(dir.path(), {".hidden-dir", "."}), false), success(attributes_of_hidden_dir)},
      {"hidden directory then ..", "fileAttributes",
       attributes_args(raw_path_value(dir.path(), {".hidden-dir", ".."}), false), success(attributes_of_dir)},
      {"root", "fileAttributes", attributes_args(path_value("/"), false), success(directory_attributes("/", false))},
      // The requested name decides, not the link's target.
      {"visible link to a hidden file", "fileAttributes", attributes_args(path_value(dir / "visible"), true),
       success(fmt::format(R"({{"caseSensitivity":true,"length":3,"lastModified":{}}})", known_mtime_ms))},
      {"dangling link followed", "fileAttributes", attributes_args(path_value(dir / "dangling"), true),
       io_failure("FileNotFound", "No such file or directory (os error 2), path: " + (dir / "dangling").string())},
      // The link's own length is that of its target text.
      {"dangling link not followed", "fileAttributes", attributes_args(path_value(dir / "dangling"), false),
       success(fmt::format(R"({{"isSymlink":true,"caseSensitivity":true,"length":7,"lastModified":{}}})",
                           known_mtime_ms))},
  });
}

TEST_F(FsApiOverTheWire, ListingsCarryNamesFlagsAndAttributes) {
  // One entry per directory, so that the order of the answer is known.
  fs::create_directory(dir / "empty");
  write_file(dir / "plain", "");
  fs::create_directories(dir / "with-file");
  write_file(dir / "with-file" / "notes.txt", "hello");
  set_mtime(dir / "with-file" / "notes.txt");
  fs::create_directories(dir / "with-dir" / "sub");
  fs::create_directory(dir / "with-link");
  make_symlink("../with-dir", dir / "with-link" / "link");
  set_mtime(dir / "with-link" / "link");
  fs::create_directory(dir / "with-bad-name");
  write_file(dir / "with-bad-name" / "a\xFF" "b", "");

  expect_answers({
      {"empty directory", "listDirectory", listing_args(path_value(dir / "empty"), true), success("[]")},
      {"a file", "listDirectory", listing_args(path_value(dir / "plain"), false),
       io_failure("Other", "Not a directory (os error 20), path: " + (dir / "plain").string())},
      {"file without attributes", "listDirectory", listing_args(path_value(dir / "with-file"), false),
       success(R"([{"name":"notes.txt"}])")},
      {"file with attributes", "listDirectory", listing_args(path_value(dir / "with-file"), true),
       success(fmt::format(
           R"([{{"name":"notes.txt","attributes":{{"caseSensitivity":true,"length":5,"lastModified":{}}}}}])",
           known_mtime_ms))},
      {"directory", "listDirectory", listing_args(path_value(dir / "with-dir"), false),
       success(R"([{"name":"sub","isDirectory":true}])")},
      // A link to a directory is not a directory here.
      {"link to a directory without attributes", "listDirectory", listing_args(path_value(dir / "with-link"), false),
       success(R"([{"name":"link"}])")},
      {"link to a directory with attributes", "listDirectory", listing_args(path_value(dir / "with-link"), true),
       success(fmt::format(R"([{{"name":"link","attributes":{{"isSymlink":true,"caseSensitivity":true,)"
                           R"("length":11,"lastModified":{}}}}}])",
                           known_mtime_ms))},
      {"name with invalid UTF-8", "listDirectory", listing_args(path_value(dir / "with-bad-name"), false),
       success("[{\"name\":\"a\xEF\xBF\xBD" "b\"}]")},
  });
}

TEST_F(FsApiOverTheWire, LinksIdentityAndHashes) {
  fs::create_directory(dir / "x");
  make_symlink("b", dir / "x" / "l");
  write_file(dir / "x" / "regular", "");
  write_file(dir / "a", "content");
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  write_file(dir / "empty", "");
  const std::string missing = (dir / "missing").string();
  const std::string a = (dir / "a").string();

  expect_answers({
      {"relative link target", "readSymlink", path_args(path_value(dir / "x" / "l")),
       success(path_json(dir / "x" / "b"))},
      {"link of a regular file", "readSymlink", path_args(path_value(dir / "x" / "regular")),
       io_failure("Other", "Invalid argument (os error 22), path: " + (dir / "x" / "regular").string())},
      {"hard link", "sameFile", pair_args(path_value(dir / "a"), path_value(dir / "hard")), success("true")},
      {"missing target", "sameFile", pair_args(path_value(dir / "a"), path_value(dir / "missing")),
       io_failure("FileNotFound",
                  fmt::format("No such file or directory (os error 2), source: {}, target: {}", a, missing))},
      {"missing source", "sameFile", pair_args(path_value(dir / "missing"), path_value(dir / "a")),
       io_failure("FileNotFound",
                  fmt::format("No such file or directory (os error 2), source: {}, target: {}", missing, a))},
      {"hash of an empty file", "fileHash", path_args(path_value(dir / "empty")),
       success(R"("2jmj7l5rSw0yVb/vlWAYkK/YBwk=")")},
  });
}

TEST_F(FsApiOverTheWire, ArgumentsThatDoNotDecodeFailBeforeTheFileSystemIsTouched) {
  // Every path here is missing: reaching the file system would answer
  // FileNotFound instead, and write the method's trace line.
  struct Case {
    std::string method;
    json::Object args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"listDirectory", path_args(path_value(dir / "missing")), "invalid type: null, expected a boolean"},
      {"listDirectory", json::Object{{"path", path_value(dir / "missing")}, {"withAttrs", "true"}},
       "invalid type: string \"true\", expected a boolean"},
      // The tag of the Unix root is "/", not the variant's name.
      {"fileAttributes", attributes_args(raw_path_value(dir / "missing", {}, "Unix"), true),
       "unknown variant `Unix`, expected `/` or `drive`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto outcome = wire.call(c.method, c.args);
    EXPECT_FALSE(outcome.ok) << outcome.result_text;
    EXPECT_EQ(outcome.failure, FailureInfo::request(c.error));
  }

  // The trace line of a later call shows that the log is being seen.
  expect_answers({{"a call that decodes", "listDirectory", listing_args(path_value(dir.path()), false),
                   success("[]")}});
  ASSERT_TRUE(wire.daemon.wait_for_line("FsApi#list_directory(" + dir.path().string() + ")"))
      << wire.daemon.transcript();
  EXPECT_EQ(wire.daemon.text(OutputStream::out).find("/missing"), std::string::npos) << wire.daemon.transcript();
}

// ---- userHome: a daemon per environment -----------------------------------------

// The home directory the user database records for this process's real user.
std::optional<std::string> user_database_home() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

TEST(FsApiUserHome, ComesFromHomeOrTheUserDatabase) {
  const auto recorded = user_database_home();
  struct Case {
    std::string home;
    bool ok;
    std::string text;  // the result, or the call's failure
  };
  const std::vector<Case> cases = {
      // No home directory at all is null.
      {"", true, recorded ? path_json(*recorded) : "null"},
      {"/home//someone/", true, R"({"root":{"type":"/"},"components":["home","someone"]})"},
      {"relative/home", false, "Protocol paths must be absolute: relative/home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HOME=" + c.home);
    DaemonAndClient wire(fs_api, {{"HOME", c.home}});
    auto outcome = wire.call("userHome");
    EXPECT_EQ(outcome.ok, c.ok) << outcome.result_text << outcome.request_error();
    EXPECT_EQ(c.ok ? outcome.result_text : outcome.request_error(), c.text);
  }
}

}  // namespace
}  // namespace trovand::testing
