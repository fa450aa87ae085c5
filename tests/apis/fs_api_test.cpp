// zelko.api.FsApi through the real dispatch: greeting, metadata, listing,
// links, identity, hashing and the home directory.

#include "apis/fs_api.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "apis/fs_api_test_support.hpp"
#include "logging/test_support.hpp"

namespace trovand::apis {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::path_args;
using testing::path_json;

// A modification time with a sub-millisecond part, to see the truncation.
constexpr timespec known_mtime{1700000000, 123456789};
// The same instant in whole milliseconds: 1700000000 s × 1000 plus 123456789 ns / 1000000 = 123,
// so the trailing 456789 ns are dropped and the value ends in 123.
constexpr std::uint64_t known_mtime_ms = 1700000000123;

// The file is created with 0600 so the owner can write it, and the requested mode is applied by
// chmod only after the content is in. That way a mode such as 0444 or 0000 does not stop the
// write, and the final bits are exact rather than masked by the umask.
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  // A short write fails the assertion, so a file never holds only part of its content. An ASSERT
  // inside a helper returns only from the helper.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Element 0 sets the access time and element 1 the modification time. AT_SYMLINK_NOFOLLOW stamps a
// link itself, so a dangling link can be given a known time and a link reports its own time rather
// than its target's.
void set_mtime(const fs::path& path, timespec mtime) {
  const timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The target text is stored verbatim and need not exist. Its byte count becomes the link's own
// size, for example 7 for "nowhere" and 9 for "../target".
void make_symlink(const std::string& target, const fs::path& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Each test gets a fresh temporary directory and a fresh harness, so files and service state never
// carry over between tests.
class FsApiTest : public ::testing::Test {
 protected:
  // fmt writes the bool as true or false, giving a JSON literal.
  std::string attributes_args(const fs::path& path, bool follow) {
    return fmt::format(R"({{"path":{},"followSymlinks":{}}})", path_json(path), follow);
  }
  std::string listing_args(const fs::path& path, bool with_attrs) {
    return fmt::format(R"({{"path":{},"withAttrs":{}}})", path_json(path), with_attrs);
  }
  std::string pair_args(const fs::path& source, const fs::path& target) {
    return fmt::format(R"({{"source":{},"target":{}}})", path_json(source), path_json(target));
  }

  testing::TempDir dir;
  testing::FsApiHarness api;
};

// The value is spliced in unquoted, so callers pass text that is already encoded JSON, such as
// "[]" or a quoted string.
std::string success(std::string_view value) { return fmt::format(R"({{"type":"success","value":{}}})", value); }

std::string io_failure(std::string_view type, std::string_view message) {
  return fmt::format(R"({{"type":"failure","error":{{"type":"{}","message":"{}"}}}})", type, message);
}

// ---- dispatch ---------------------------------------------------------------------

TEST_F(FsApiTest, NamesOutsideTheTableFailLikeUnknownMethods) {
  // Matching is exact.
  for (const std::string method : {"", "GetGreeting", "getGreeting ", "listdirectory", "readfile", "ReadFile",
                                   "detectcharset", "CopyFile", "Delete", "createDirectory", "createTempDirectory"}) {
    // The empty name, a trailing space and case variants all fail, so the method table is neither
    // trimmed nor case-folded.
    EXPECT_EQ(api.failure(method, "{}"), "Service zelko.api.FsApi has not method " + method);
  }
}

TEST_F(FsApiTest, ArgumentsAreDecodedInOrderBeforeAnythingRuns) {
  // A missing boolean fails, and so does null.
  EXPECT_EQ(api.failure("listDirectory", path_args(dir.path())), "invalid type: null, expected a boolean");
  // An explicit null is refused exactly like a missing key.
  EXPECT_EQ(api.failure("listDirectory", fmt::format(R"({{"path":{},"withAttrs":null}})", path_json(dir.path()))),
            "invalid type: null, expected a boolean");
  // No coercion happens: a string is not read as a boolean.
  EXPECT_EQ(
      api.failure("fileAttributes", fmt::format(R"({{"path":{},"followSymlinks":"yes"}})", path_json(dir.path()))),
      "invalid type: string \"yes\", expected a boolean");
  // The path comes first: with both bad, its error is the one reported.
  EXPECT_EQ(api.failure("listDirectory", R"({"withAttrs":1})"), "invalid type: null, expected struct ProtocolPath");
  // For sameFile the missing source is reported even though a target is present, because source is
  // decoded first.
  EXPECT_EQ(api.failure("sameFile", fmt::format(R"({{"target":{}}})", path_json(dir.path()))),
            "invalid type: null, expected struct ProtocolPath");
  // The root type accepts only the variants "/" and "drive", so any other tag fails decoding.
  EXPECT_EQ(api.failure("fileHash", R"({"path":{"root":{"type":"Unix"},"components":[]}})"),
            "unknown variant `Unix`, expected `/` or `drive`");
  // Keys the method does not use are ignored.
  EXPECT_EQ(
      api.value("listDirectory", fmt::format(R"({{"path":{},"withAttrs":false,"extra":[1]}})", path_json(dir.path()))),
      success("[]"));
}

TEST_F(FsApiTest, DecodingFailureTouchesNoFileSystem) {
  // A listing of an unreadable path would fail differently; a dispatch
  // failure must not even get to open it, nor write the trace line.
  logging::testing::CapturedFd capture(STDOUT_FILENO);
  // Tracing is turned on for apis::fs_api so the method would print its entry line to the captured
  // stdout. configure answers nullopt when it succeeds.
  ASSERT_EQ(logging::configure(logging::parse_directives("apis::fs_api=trace"), std::nullopt), std::nullopt);
  // withAttrs is missing, so decoding fails before the method body runs.
  auto outcome = api.call("listDirectory", path_args(dir / "missing"));
  // "present" is never created, so this listing fails as well. It is made only to show that a
  // decoded call writes its trace line.
  api.call("listDirectory", fmt::format(R"({{"path":{},"withAttrs":false}})", path_json(dir / "present")));
  const std::string output = capture.finish();
  // The default level is restored before any check, so the trace setting does not reach later
  // tests.
  ASSERT_EQ(logging::configure(logging::default_level_config(), std::nullopt), std::nullopt);
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.text, "invalid type: null, expected a boolean");
  // The missing path never appears in the output, which shows the failed decode logged nothing.
  EXPECT_THAT(output, Not(HasSubstr("/missing")));
  EXPECT_THAT(output, HasSubstr(fmt::format("FsApi#list_directory({})", (dir / "present").string())));
}

// ---- getGreeting ------------------------------------------------------------------

TEST_F(FsApiTest, GreetingNamesTheInstanceAndTheMachine) {
  // The host name expected in the greeting is the nodename reported by uname.
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  // trvId is the harness's instance id. caseSensitivity is true, os is "linux" and there is a
  // single "/" root.
  EXPECT_EQ(api.value("getGreeting", "{}"),
            fmt::format(R"({{"trvId":"trv-test-instance","hostName":"{}","caseSensitivity":true,"os":"linux",)"
                        R"("roots":[{{"type":"/"}}]}})",
                        names.nodename));
}

// ---- fileAttributes ---------------------------------------------------------------

TEST_F(FsApiTest, AttributesOfAReadOnlyEmptyFileCarryOnlyTheTrueFlags) {
  // Mode 0444 makes the file unwritable for everyone.
  write_file(dir / "empty", "", 0444);
  set_mtime(dir / "empty", known_mtime);
  // False flags are left out of the JSON, so only isReadonly shows next to the fields that are
  // always written.
  EXPECT_EQ(api.value("fileAttributes", attributes_args(dir / "empty", true)),
            success(fmt::format(R"({{"isReadonly":true,"caseSensitivity":true,"length":0,"lastModified":{}}})",
                                known_mtime_ms)));
}

TEST_F(FsApiTest, AttributesOfEachKindOfEntry) {
  // The leading full stop makes the name hidden. Mode 0644 keeps it writable, so isReadonly is
  // absent.
  write_file(dir / ".hidden", "abc", 0644);
  set_mtime(dir / ".hidden", known_mtime);
  // A FIFO is neither a file nor a directory, so it shows up as isSpecial with length 0.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  set_mtime(dir / "fifo", known_mtime);
  write_file(dir / "old", "x", 0200);  // only the owner may write: not read-only
  // Five seconds before the epoch. The expected lastModified is 0, so negative times are clamped
  // rather than wrapped.
  set_mtime(dir / "old", timespec{-5, 0});
  // A visible link to a hidden file: the requested name decides isHidden.
  make_symlink(".hidden", dir / "visible");

  struct Case {
    fs::path path;
    bool follow;
    std::string value;
  };
  // The followed link "visible" carries the target's length 3 and time. It has no isHidden and no
  // isSymlink, because the requested name is used for hiding and the link was followed.
  const std::vector<Case> cases = {
      {dir / ".hidden", true,
       fmt::format(R"({{"isHidden":true,"caseSensitivity":true,"length":3,"lastModified":{}}})", known_mtime_ms)},
      {dir / "fifo", true,
       fmt::format(R"({{"isSpecial":true,"caseSensitivity":true,"length":0,"lastModified":{}}})", known_mtime_ms)},
      // Before the epoch: 0.
      {dir / "old", true, R"({"caseSensitivity":true,"length":1,"lastModified":0})"},
      {dir / "visible", true,
       fmt::format(R"({{"caseSensitivity":true,"length":3,"lastModified":{}}})", known_mtime_ms)},
  };
  // The path is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(api.value("fileAttributes", attributes_args(c.path, c.follow)), success(c.value)) << c.path;
  }
}

TEST_F(FsApiTest, RootAndDirectoriesAreNotHidden) {
  // The root is decoded rather than compared as text, because its length and time depend on the
  // machine.
  auto root = json::from_text<RpcResult<FileAttributes>>(api.value("fileAttributes", attributes_args("/", false)));
  ASSERT_TRUE(root);
  const auto* attributes = std::get_if<RpcResult<FileAttributes>::Success>(&root->outcome);
  ASSERT_NE(attributes, nullptr);
  // The root path has no name component, so nothing makes it hidden.
  EXPECT_TRUE(attributes->value.is_directory);
  EXPECT_FALSE(attributes->value.is_hidden);
  EXPECT_FALSE(attributes->value.is_symlink);

  // A dot-named directory is reported hidden. The match stops before the length because directory
  // sizes vary by file system.
  fs::create_directory(dir / ".config");
  EXPECT_THAT(api.value("fileAttributes", attributes_args(dir / ".config", false)),
              HasSubstr(R"({"isDirectory":true,"isHidden":true,"caseSensitivity":true,"length":)"));
}

TEST_F(FsApiTest, DanglingLinkIsMissingWhenFollowedAndALinkOtherwise) {
  make_symlink("nowhere", dir / "dangling");
  // Only the link's own time can be set here, since its target does not exist.
  set_mtime(dir / "dangling", known_mtime);
  // Following a dangling link fails with ENOENT, which maps to FileNotFound. The requested path is
  // appended as context.
  EXPECT_EQ(api.value("fileAttributes", attributes_args(dir / "dangling", true)),
            io_failure("FileNotFound",
                       fmt::format("No such file or directory (os error 2), path: {}", (dir / "dangling").string())));
  // The link's own length is that of its target text.
  EXPECT_EQ(api.value("fileAttributes", attributes_args(dir / "dangling", false)),
            success(fmt::format(R"({{"isSymlink":true,"caseSensitivity":true,"length":7,"lastModified":{}}})",
                                known_mtime_ms)));
}

TEST_F(FsApiTest, NulByteInAComponentIsRefusedNotCutShort) {
  // Without the check, "f\0.txt" would reach the system as "f".
  write_file(dir / "f", "content");
  // The protocol path of the temporary directory gets one extra component.
  auto path = *to_protocol_path(dir.path());
  // The length argument keeps the embedded NUL and ".txt". The const char* constructor would stop
  // at the NUL and give just "f".
  path.components.push_back(std::string("f\0.txt", 6));
  // to_json escapes the NUL, so the argument text stays valid JSON.
  const std::string args = fmt::format(R"({{"path":{},"followSymlinks":true}})", json::to_json(path));
  // The message names the whole component, including the escaped NUL and ".txt". This proves the
  // name was not passed to the system cut short at "f".
  EXPECT_EQ(api.value("fileAttributes", args),
            io_failure("Other", fmt::format("file name contained an unexpected NUL byte, path: {}\\u0000.txt",
                                            (dir / "f").string())));
}

// ---- listDirectory ----------------------------------------------------------------

TEST_F(FsApiTest, ListingOfAnEmptyDirectoryIsAnEmptyArray) {
  // An empty directory yields an empty array with attributes requested, not a failure.
  EXPECT_EQ(api.value("listDirectory", listing_args(dir.path(), true)), success("[]"));
}

TEST_F(FsApiTest, ListingOfAFileOrAMissingPathIsAnIOError) {
  write_file(dir / "file", "x");
  // Listing a regular file fails with ENOTDIR, which maps to Other, not FileNotFound.
  EXPECT_EQ(api.value("listDirectory", listing_args(dir / "file", false)),
            io_failure("Other", fmt::format("Not a directory (os error 20), path: {}", (dir / "file").string())));
  EXPECT_EQ(api.value("listDirectory", listing_args(dir / "missing", false)),
            io_failure("FileNotFound",
                       fmt::format("No such file or directory (os error 2), path: {}", (dir / "missing").string())));
}

TEST_F(FsApiTest, ListingWritesAttributesOnlyWhenAsked) {
  write_file(dir / "notes.txt", "hello", 0644);
  set_mtime(dir / "notes.txt", known_mtime);
  // Without attributes an entry is only its name. isDirectory is also left out because it is
  // false.
  EXPECT_EQ(api.value("listDirectory", listing_args(dir.path(), false)), success(R"([{"name":"notes.txt"}])"));
  EXPECT_EQ(api.value("listDirectory", listing_args(dir.path(), true)),
            success(fmt::format(
                R"([{{"name":"notes.txt","attributes":{{"caseSensitivity":true,"length":5,"lastModified":{}}}}}])",
                known_mtime_ms)));
}

TEST_F(FsApiTest, LinkToADirectoryIsListedAsALink) {
  fs::create_directory(dir / "target");
  fs::create_directory(dir / "listed");
  // The relative target resolves from dir/listed to dir/target, so the link does point to a
  // directory.
  make_symlink("../target", dir / "listed" / "link");
  set_mtime(dir / "listed" / "link", known_mtime);
  // The entry has no isDirectory, so the link is not followed when classifying it.
  EXPECT_EQ(api.value("listDirectory", listing_args(dir / "listed", false)), success(R"([{"name":"link"}])"));
  // The attributes are the link's own: isSymlink, length 9 for "../target", and the time stamped
  // on the link.
  EXPECT_EQ(api.value("listDirectory", listing_args(dir / "listed", true)),
            success(fmt::format(R"([{{"name":"link","attributes":{{"isSymlink":true,"caseSensitivity":true,"length":9,)"
                                R"("lastModified":{}}}}}])",
                                known_mtime_ms)));
}

TEST_F(FsApiTest, NameWithInvalidUtf8IsListedWithAReplacementCharacter) {
  // The literal is split because a hex escape is greedy: "\xFFb" would read as a single escape,
  // not \xFF followed by b.
  write_file(dir /
                 "a\xFF"
                 "b",
             "");
  // The 0xFF byte comes back as U+FFFD, encoded in UTF-8 as EF BF BD.
  EXPECT_EQ(api.value("listDirectory", listing_args(dir.path(), false)), success("[{\"name\":\"a\xEF\xBF\xBD"
                                                                                 "b\"}]"));
  // Such a name is never hidden, even when it starts with a full stop.
  write_file(dir / ".\xFF", "");
  auto listing =
      json::from_text<RpcResult<std::vector<FileInfo>>>(api.value("listDirectory", listing_args(dir.path(), true)));
  ASSERT_TRUE(listing);
  // Alternative 0 of the outcome is the success case.
  for (const auto& entry : std::get<0>(listing->outcome).value) {
    // Both entries are checked, including the dotted one, and neither is hidden.
    EXPECT_FALSE(entry.attributes->is_hidden) << entry.name;
  }
}

TEST_F(FsApiTest, ListingOfAMixedDirectory) {
  fs::create_directory(dir / "sub");
  write_file(dir / ".profile", "p");
  write_file(dir / "plain", "");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  make_symlink("sub", dir / "to-sub");
  // Fifty more names bring the total to 1 + 1 + 1 + 1 + 1 + 50 = 55 entries.
  for (int i = 0; i < 50; ++i) write_file(dir / fmt::format("many-{:02}", i), "");

  for (const bool with_attrs : {false, true}) {
    auto listing = json::from_text<RpcResult<std::vector<FileInfo>>>(
        api.value("listDirectory", listing_args(dir.path(), with_attrs)));
    ASSERT_TRUE(listing) << listing.error();
    auto entries = std::get<0>(listing->outcome).value;
    // Sorting by name makes the checks independent of the order the entries come back in.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 55u);
    std::vector<std::string> directories;
    for (const auto& entry : entries) {
      // Only "sub" counts as a directory. The link "to-sub" does not, because entries are
      // classified without following links.
      if (entry.is_directory) directories.push_back(entry.name);
      EXPECT_EQ(entry.attributes.has_value(), with_attrs) << entry.name;
      // A listing never carries a content digest, with or without attributes.
      EXPECT_FALSE(entry.content_sha1) << entry.name;
    }
    EXPECT_EQ(directories, std::vector<std::string>{"sub"});
    if (!with_attrs) continue;
    // The lookup returns the attributes of the entry with the given name. It is only reached in
    // the pass where attributes were requested.
    const auto find = [&](std::string_view name) {
      return *std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; })->attributes;
    };
    EXPECT_TRUE(find(".profile").is_hidden);
    EXPECT_EQ(find(".profile").length, 1u);
    EXPECT_TRUE(find("pipe").is_special);
    EXPECT_TRUE(find("to-sub").is_symlink);
    EXPECT_FALSE(find("to-sub").is_directory);
    EXPECT_TRUE(find("sub").is_directory);
  }
}

// ---- canonicalize, readSymlink ----------------------------------------------------

TEST_F(FsApiTest, CanonicalizeResolvesLinksDotsAndDotDots) {
  // The directory is canonicalized first, because its own path may pass through links and the
  // expected result must be fully resolved.
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "real" / "inner");
  write_file(base / "real" / "f", "");
  make_symlink("real", base / "link");
  // Components are appended literally, so "." and ".." reach the system.
  const std::string args = fmt::format(
      R"({{"path":{{"root":{{"type":"/"}},"components":{}}}}})",
      json::to_json(std::vector<std::string>{base.relative_path().string(), "link", ".", "inner", "..", "f"}));
  // The path base/link/./inner/../f resolves through link to real, then real/inner, and ".." leads
  // back to real, giving base/real/f.
  EXPECT_EQ(api.value("canonicalize", args), success(path_json(base / "real" / "f")));
  EXPECT_EQ(api.value("canonicalize", path_args(base / "missing")),
            io_failure("FileNotFound",
                       fmt::format("No such file or directory (os error 2), path: {}", (base / "missing").string())));
}

TEST_F(FsApiTest, ReadSymlinkJoinsRelativeTargetsToTheLinksDirectory) {
  fs::create_directory(dir / "x");
  // A relative target "b" is joined to the link's directory x, giving the components x and b.
  make_symlink("b", dir / "x" / "l");
  // The joined components are not normalized: ".." stays, and the target need not exist.
  make_symlink("../up/y", dir / "x" / "parent");
  // An absolute target is returned as is, not joined.
  make_symlink("/etc/hosts", dir / "x" / "absolute");
  // The expected result is the protocol path of the temporary directory with the given tail
  // appended.
  auto components = [&](std::vector<std::string> tail) {
    auto path = *to_protocol_path(dir.path());
    path.components.insert(path.components.end(), tail.begin(), tail.end());
    return json::to_json(path);
  };
  EXPECT_EQ(api.value("readSymlink", path_args(dir / "x" / "l")), success(components({"x", "b"})));
  EXPECT_EQ(api.value("readSymlink", path_args(dir / "x" / "parent")), success(components({"x", "..", "up", "y"})));
  EXPECT_EQ(api.value("readSymlink", path_args(dir / "x" / "absolute")), success(path_json("/etc/hosts")));
}

TEST_F(FsApiTest, ReadSymlinkOfSomethingElseIsAnIOError) {
  write_file(dir / "regular", "");
  // A path that is not a link fails readlink with EINVAL, which maps to Other.
  EXPECT_EQ(api.value("readSymlink", path_args(dir / "regular")),
            io_failure("Other", fmt::format("Invalid argument (os error 22), path: {}", (dir / "regular").string())));
  EXPECT_EQ(api.value("readSymlink", path_args(dir / "missing")),
            io_failure("FileNotFound",
                       fmt::format("No such file or directory (os error 2), path: {}", (dir / "missing").string())));
}

TEST_F(FsApiTest, ReadSymlinkWithALongTarget) {
  // A target of 1001 bytes must come back whole, so the reading does not stop at some small fixed
  // buffer size.
  const std::string target = "/" + std::string(1000, 'd');
  make_symlink(target, dir / "long");
  EXPECT_EQ(api.value("readSymlink", path_args(dir / "long")), success(path_json(target)));
}

TEST_F(FsApiTest, UnrepresentableResultFailsTheCall) {
  // The invalid byte is in the target text, not in the requested path.
  make_symlink("bad\xFFname", dir / "l");
  // This is a call failure, not an IOError. The message shows the joined result with U+FFFD in
  // place of the bad byte.
  EXPECT_EQ(api.failure("readSymlink", path_args(dir / "l")),
            fmt::format("Protocol paths must be valid UTF-8: {}/bad\xEF\xBF\xBDname", dir.path().string()));
}

// ---- sameFile ---------------------------------------------------------------------

TEST_F(FsApiTest, SameFileComparesDeviceAndInode) {
  write_file(dir / "a", "same");
  write_file(dir / "b", "same");
  // A hard link shares the inode of "a". "b" has the same content but is a separate inode.
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  make_symlink("a", dir / "soft");
  EXPECT_EQ(api.value("sameFile", pair_args(dir / "a", dir / "hard")), success("true"));
  // The symbolic link is followed, so it compares equal to its target.
  EXPECT_EQ(api.value("sameFile", pair_args(dir / "a", dir / "soft")), success("true"));
  EXPECT_EQ(api.value("sameFile", pair_args(dir / "a", dir / "b")), success("false"));
  // "." reaches the same directory, so a path and its dot form compare equal.
  EXPECT_EQ(api.value("sameFile", pair_args(dir.path(), dir / ".")), success("true"));
}

TEST_F(FsApiTest, SameFileOfAMissingPathNamesBothPaths) {
  write_file(dir / "a", "");
  // The context names both the source and the target, whichever of them is missing.
  EXPECT_EQ(api.value("sameFile", pair_args(dir / "a", dir / "missing")),
            io_failure("FileNotFound", fmt::format("No such file or directory (os error 2), source: {}, target: {}",
                                                   (dir / "a").string(), (dir / "missing").string())));
}

TEST_F(FsApiTest, SameFileDoesNotWaitForAWriterOfAFifo) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading without O_NONBLOCK waits for a writer, so getting an answer at all
  // shows the call does not block.
  EXPECT_EQ(api.value("sameFile", pair_args(dir / "fifo", dir / "fifo")), success("true"));
}

TEST_F(FsApiTest, SameFileNeedsReadPermission) {
  // Root bypasses permission bits, so the 0000 mode would not produce a failure.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  // stat needs no permission on the file itself, so a PermissionDenied here shows the call opens
  // the path to read it.
  write_file(dir / "secret", "", 0000);
  EXPECT_EQ(api.value("sameFile", pair_args(dir / "secret", dir / "secret")),
            io_failure("PermissionDenied", fmt::format("Permission denied (os error 13), source: {0}, target: {0}",
                                                       (dir / "secret").string())));
}

// ---- fileHash ---------------------------------------------------------------------

TEST_F(FsApiTest, FileHashIsBase64OfTheSha1Digest) {
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  // Spans several 8192-byte reads and ends in a partial one.
  std::string pattern;
  // 79 × 256 = 20224 bytes, that is two full 8192-byte reads and a final read of 3840 bytes.
  for (int i = 0; i < 79; ++i) {
    for (int b = 0; b < 256; ++b) pattern.push_back(static_cast<char>(b));
  }
  write_file(dir / "large", pattern);
  // The value is a JSON string of Base64 text.
  EXPECT_EQ(api.value("fileHash", path_args(dir / "empty")), success(R"("2jmj7l5rSw0yVb/vlWAYkK/YBwk=")"));
  EXPECT_EQ(api.value("fileHash", path_args(dir / "abc")), success(R"("qZk+NkcGgWq6PiVxeFDCbJzQ2J0=")"));
  EXPECT_EQ(api.value("fileHash", path_args(dir / "large")), success(R"("3gx+E+j8XB7ick/LkNC7PGcP1MQ=")"));
}

TEST_F(FsApiTest, FileHashOfADirectoryOrAMissingFileIsAnIOError) {
  // Opening the directory succeeds, but reading from it fails with EISDIR, which maps to Other.
  EXPECT_EQ(api.value("fileHash", path_args(dir.path())),
            io_failure("Other", fmt::format("Is a directory (os error 21), path: {}", dir.path().string())));
  EXPECT_EQ(api.value("fileHash", path_args(dir / "missing")),
            io_failure("FileNotFound",
                       fmt::format("No such file or directory (os error 2), path: {}", (dir / "missing").string())));
}

// ---- userHome ---------------------------------------------------------------------

std::string user_database_home() {
  passwd* entry = ::getpwuid(::getuid());
  // An empty string means the user database has no usable entry. The test below skips in that
  // case.
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST_F(FsApiTest, UserHomeComesFromHome) {
  // The doubled slash and the trailing slash leave no empty components in the result.
  logging::testing::ScopedEnv home("HOME", "/home//someone/");
  // userHome answers a bare protocol path rather than a success record.
  EXPECT_EQ(api.value("userHome", "{}"), R"({"root":{"type":"/"},"components":["home","someone"]})");
}

TEST_F(FsApiTest, EmptyOrUnsetHomeFallsBackToTheUserDatabase) {
  const std::string recorded = user_database_home();
  if (recorded.empty()) GTEST_SKIP() << "no user database entry for this user";
  // The empty string sets HOME to empty. The null pointer leaves it unset, as the failure label
  // shows.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    logging::testing::ScopedEnv home("HOME", value);
    EXPECT_EQ(api.value("userHome", "{}"), path_json(recorded)) << (value ? "empty" : "unset");
  }
}

TEST_F(FsApiTest, RelativeHomeFailsTheCall) {
  logging::testing::ScopedEnv home("HOME", "relative/dir");
  // A relative HOME is a call failure, not an IOError record, and the message quotes the value as
  // given.
  EXPECT_EQ(api.failure("userHome", "{}"), "Protocol paths must be absolute: relative/dir");
}

}  // namespace
}  // namespace trovand::apis
