// zelko.api.FsApi's methods that change the file tree, through the real
// daemon and a real WebSocket: copying and moving files under each open
// mode, copying directory trees, deleting, creating directories, temporary
// directories and their removal when the daemon stops, and charset
// detection, with the exact texts the client reads.

#include <sys/inotify.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>
#include <set>

#include "fs_wire.hpp"
#include "temp_dir.hpp"

namespace trovand::testing {
namespace {

using namespace fs_wire;

// Each test drives the daemon's file-tree calls from a fresh temporary directory and then checks
// what the calls left on disk. The fixture gives every test its own directory and a running daemon
// with a connected client. The argument builders and context formatters produce the JSON each call
// sends and the trailing text each expected failure carries, and expect_answers pairs every
// labelled call with the exact answer the client should read. Most tests end by waiting for the
// daemon's trace line for one call. The large-copy test instead polls the file system through
// inotify and a settling count, and the temp-directory test starts its own daemons so it can stop
// each one a different way.
json::Object copy_args(const fs::path& source, const fs::path& target, std::string_view mode) {
  return json::Object{{"source", path_value(source)}, {"target", path_value(target)}, {"openMode", std::string(mode)}};
}
json::Object tree_args(const fs::path& source, const fs::path& target) {
  return json::Object{{"source", path_value(source)}, {"target", path_value(target)}};
}
json::Object delete_args(const fs::path& path, bool recursive) {
  return json::Object{{"path", path_value(path)}, {"recursive", recursive}};
}
json::Object path_args(const fs::path& path) { return json::Object{{"path", path_value(path)}}; }

// Text that follows the system's error message in copyFile failures; copy_context("/t/source",
// "/t/existing", "New") gives "copy from /t/source to /t/existing, open_mode: New".
std::string copy_context(const fs::path& source, const fs::path& target, std::string_view mode) {
  return fmt::format("copy from {} to {}, open_mode: {}", source.string(), target.string(), mode);
}
// moveFile failures use this different wording, "source: …, target: …, open_mode: …", so the two
// formatters are not interchangeable.
std::string move_context(const fs::path& source, const fs::path& target, std::string_view mode) {
  return fmt::format("source: {}, target: {}, open_mode: {}", source.string(), target.string(), mode);
}

// Uses lstat, so a link reports its own inode rather than its target's; when the call fails, the
// failed expectation is recorded and the zeroed struct yields 0.
ino_t inode_of(const fs::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  return metadata.st_ino;
}

// dir is declared before wire, so it is built first and destroyed last: the daemon stops before
// the directory is removed. The trace level for apis::fs_api is what makes the TRACE lines that
// the tests wait for appear.
class FsTreeOverTheWire : public ::testing::Test {
 protected:
  TempDir dir;
  DaemonAndClient wire{fs_api, {{"TROVAND_LOG", "apis::fs_api=trace"}}};
};

TEST_F(FsTreeOverTheWire, CopyFileHonoursTheOpenMode) {
  write_file(dir / "source", "new content", 0640);
  write_file(dir / "existing", "old content", 0600);
  write_file(dir / "replaced", "old content", 0600);
  fs::create_directory(dir / "a-directory");
  make_symlink("source", dir / "link");
  const auto source = dir / "source";
  const auto missing = dir / "missing";

  expect_answers(wire, {
      {"New onto an existing file", "copyFile", copy_args(source, dir / "existing", "New"),
       io_failure("FileAlreadyExists", "entity already exists, " + copy_context(source, dir / "existing", "New"))},
      {"Existing onto a missing file", "copyFile", copy_args(source, missing, "Existing"),
       io_failure("FileNotFound", "entity not found, " + copy_context(source, missing, "Existing"))},
      {"Create onto an existing file", "copyFile", copy_args(source, dir / "replaced", "Create"), unit_success},
      {"New onto a free name, through a link", "copyFile", copy_args(dir / "link", dir / "from-link", "New"),
       unit_success},
      {"a missing source", "copyFile", copy_args(missing, dir / "nothing", "Create"),
       io_failure("FileNotFound",
                  "No such file or directory (os error 2), " + copy_context(missing, dir / "nothing", "Create"))},
      {"a directory as the source", "copyFile", copy_args(dir / "a-directory", dir / "nothing", "Create"),
       io_failure("Other", "the source path is neither a regular file nor a symlink to a regular file, " +
                               copy_context(dir / "a-directory", dir / "nothing", "Create"))},
      {"a file onto itself", "copyFile", copy_args(source, source, "Create"),
       io_failure("Other", "the source and the target are the same file, " + copy_context(source, source, "Create"))},
  });

  // The failed New copy left the existing file's content and its 0600 mode untouched.
  EXPECT_EQ(read_file(dir / "existing"), "old content");
  EXPECT_EQ(mode_of(dir / "existing"), 0600);
  // Create overwrote the file and also carried over the source's 0640 mode in place of the old
  // 0600.
  EXPECT_EQ(read_file(dir / "replaced"), "new content");
  EXPECT_EQ(mode_of(dir / "replaced"), 0640);
  // Copying from a link writes a regular file with the target's content, not a new link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "from-link")));
  EXPECT_EQ(read_file(dir / "from-link"), "new content");
  // Neither failing case with "nothing" as the target created anything there.
  EXPECT_FALSE(fs::exists(dir / "nothing"));
  EXPECT_EQ(read_file(source), "new content");
  EXPECT_TRUE(wire.daemon.wait_for_line(fmt::format("TRACE apis::fs_api] FsApi#copy_file(source: {}, target: {}, "
                                                    "open_mode: Create)",
                                                    source.string(), (dir / "replaced").string())))
      << wire.daemon.transcript();
}

TEST_F(FsTreeOverTheWire, MoveFileRenamesUnderTheOpenMode) {
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  write_file(dir / "c", "c");
  write_file(dir / "d", "d");
  write_file(dir / "e", "e");
  write_file(dir / "occupied", "occupied");
  write_file(dir / "target-of-c", "old");
  // e and e-again are two names of one inode, which is what the same-file move case below relies
  // on.
  ASSERT_EQ(::link((dir / "e").c_str(), (dir / "e-again").c_str()), 0);
  make_symlink("nowhere", dir / "dangling");
  // Recorded before the moves, so a later match shows the target was renamed into place rather
  // than copied.
  const ino_t inode_of_c = inode_of(dir / "c");
  const auto missing = dir / "missing";

  expect_answers(wire, {
      {"Existing onto a missing file", "moveFile",
       copy_args(dir / "a", missing, "Existing"),
       io_failure("FileNotFound", "entity not found, " + move_context(dir / "a", missing, "Existing"))},
      {"New onto another file", "moveFile", copy_args(dir / "b", dir / "occupied", "New"),
       io_failure("FileAlreadyExists", "entity already exists, " + move_context(dir / "b", dir / "occupied", "New"))},
      {"Create onto an existing file", "moveFile", copy_args(dir / "c", dir / "target-of-c", "Create"), unit_success},
      // Its metadata cannot be read following the link, so the link goes.
      {"New onto a dangling link", "moveFile", copy_args(dir / "d", dir / "dangling", "New"), unit_success},
      // Two names of one file: what lets a name change only its case where
      // case is ignored.
      {"New onto another name of the same file", "moveFile", copy_args(dir / "e", dir / "e-again", "New"),
       unit_success},
      {"a missing source", "moveFile", copy_args(missing, dir / "anything", "Create"),
       io_failure("FileNotFound",
                  "No such file or directory (os error 2), " + move_context(missing, dir / "anything", "Create"))},
  });

  EXPECT_EQ(read_file(dir / "a"), "a");
  EXPECT_EQ(read_file(dir / "occupied"), "occupied");
  EXPECT_FALSE(fs::exists(dir / "c"));
  EXPECT_EQ(inode_of(dir / "target-of-c"), inode_of_c);  // replaced by the rename itself
  EXPECT_EQ(read_file(dir / "target-of-c"), "c");
  // The dangling link was replaced by the moved regular file instead of being followed to
  // "nowhere".
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "dangling")));
  EXPECT_EQ(read_file(dir / "dangling"), "d");
  EXPECT_TRUE(wire.daemon.wait_for_line(fmt::format("FsApi#move_file(source:{}, target: {}, open_mode: Create)",
                                                    (dir / "c").string(), (dir / "target-of-c").string())))
      << wire.daemon.transcript();
}

TEST_F(FsTreeOverTheWire, MoveAcrossFileSystemsFails) {
  struct stat here {}, shm {};
  // The test needs /dev/shm to be readable, writable and on a different device from the test
  // directory; otherwise a rename would not cross file systems and there would be nothing to show.
  if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm on a file system other than " << dir.path();
  }
  write_file(dir / "a", "a");
  // The process id keeps concurrent test runs from sharing a target name.
  const fs::path target = fmt::format("/dev/shm/trovand-move-test-{}", ::getpid());
  expect_answers(wire, {{"rename across file systems", "moveFile", copy_args(dir / "a", target, "Create"),
                         io_failure("Other", "Invalid cross-device link (os error 18), " +
                                                 move_context(dir / "a", target, "Create"))}});
  // After the cross-device error the source is still in place and no target exists, so the move
  // does not fall back to copy-and-delete.
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FsTreeOverTheWire, CopyDirectoryFollowsLinksAndStopsAtCycles) {
  fs::create_directories(dir / "tree" / "sub");
  write_file(dir / "tree" / "sub" / "file", "content", 0600);
  write_file(dir / "outside", "outside");
  fs::create_directory(dir / "outside-dir");
  write_file(dir / "outside-dir" / "inner", "inner");
  make_symlink("../outside", dir / "tree" / "link-to-file");
  make_symlink("../outside-dir", dir / "tree" / "link-to-dir");
  fs::create_directory(dir / "existing");
  fs::create_directories(dir / "looped" / "down");
  // "up" points back to "looped", so following links from looped/down never ends unless the copy
  // detects the cycle.
  make_symlink("..", dir / "looped" / "down" / "up");

  expect_answers(wire, {
      {"a tree with links", "copyDirectory", tree_args(dir / "tree", dir / "copy"), unit_success},
      {"onto an existing directory", "copyDirectory", tree_args(dir / "tree", dir / "existing"),
       io_failure("FileAlreadyExists",
                  "File exists (os error 17), fs::create_dir " + (dir / "existing").string())},
      {"a link back up the tree", "copyDirectory", tree_args(dir / "looped", dir / "looped-copy"),
       io_failure("Other", fmt::format("Too many levels of symbolic links (os error 40), directory cycle: {} "
                                       "leads back to {}",
                                       (dir / "looped" / "down" / "up").string(), (dir / "looped").string()))},
  });

  EXPECT_EQ(read_file(dir / "copy" / "sub" / "file"), "content");
  EXPECT_EQ(mode_of(dir / "copy" / "sub" / "file"), 0600);
  // Links inside the tree are copied as the file or directory they point to, not as links.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "copy" / "link-to-file")));
  EXPECT_EQ(read_file(dir / "copy" / "link-to-file"), "outside");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "copy" / "link-to-dir")));
  EXPECT_EQ(read_file(dir / "copy" / "link-to-dir" / "inner"), "inner");
  // Creating the target directory is the step that fails, so nothing was copied into "existing".
  EXPECT_TRUE(fs::is_empty(dir / "existing"));
  EXPECT_TRUE(wire.daemon.wait_for_line(fmt::format("FsApi#copy_directory(source [{}] target [{}])",
                                                    (dir / "tree").string(), (dir / "copy").string())))
      << wire.daemon.transcript();
}

TEST_F(FsTreeOverTheWire, DeleteRemovesWhatIsThereAndNeverFollowsLinks) {
  make_symlink("nowhere", dir / "dangling");
  fs::create_directories(dir / "full" / "sub");
  write_file(dir / "full" / "sub" / "file", "x");
  fs::create_directory(dir / "kept");
  write_file(dir / "kept" / "file", "x");
  // Recursively deleting this link must remove only the link, never kept/file behind it.
  make_symlink("kept", dir / "link-to-dir");
  write_file(dir / "file", "x");
  fs::create_directory(dir / "empty");

  expect_answers(wire, {
      {"a missing path", "delete", delete_args(dir / "missing", false), unit_success},
      {"a dangling link", "delete", delete_args(dir / "dangling", false), unit_success},
      {"a full directory without recursion", "delete", delete_args(dir / "full", false),
       io_failure("Other", "Directory not empty (os error 39), path: " + (dir / "full").string())},
      {"a full directory with recursion", "delete", delete_args(dir / "full", true), unit_success},
      {"a link to a directory", "delete", delete_args(dir / "link-to-dir", true), unit_success},
      {"a file", "delete", delete_args(dir / "file", false), unit_success},
      {"an empty directory", "delete", delete_args(dir / "empty", false), unit_success},
  });

  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));  // nothing removed
  EXPECT_FALSE(fs::exists(dir / "full"));
  // symlink_status is used because the link itself, not its target, must be gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-dir")));
  EXPECT_EQ(read_file(dir / "kept" / "file"), "x");
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(wire.daemon.wait_for_line("FsApi#delete(" + (dir / "full").string() + ")")) << wire.daemon.transcript();
}

TEST_F(FsTreeOverTheWire, CreateDirectoryAllMakesEveryMissingParent) {
  write_file(dir / "file", "x");
  // The file "file" makes two failures: one with the path itself taken, error 17, and one with a
  // non-directory in the middle of the path, error 20.
  expect_answers(wire, {
      {"new parents", "createDirectoryAll", path_args(dir / "a" / "b" / "c"), unit_success},
      {"an existing directory", "createDirectoryAll", path_args(dir / "a" / "b"), unit_success},
      {"a file at the path", "createDirectoryAll", path_args(dir / "file"),
       io_failure("FileAlreadyExists", "File exists (os error 17), path: " + (dir / "file").string())},
      {"a file on the way", "createDirectoryAll", path_args(dir / "file" / "below"),
       io_failure("Other", "Not a directory (os error 20), path: " + (dir / "file" / "below").string())},
  });
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(wire.daemon.wait_for_line("FsApi#create_directory(" + (dir / "a" / "b" / "c").string() + ")"))
      << wire.daemon.transcript();
}

TEST_F(FsTreeOverTheWire, DetectCharsetAnswersEachVariant) {
  write_file(dir / "empty", "");
  // The explicit length is needed because the bytes contain zeros, which would end a string built
  // from a plain C string.
  write_file(dir / "utf32", std::string("\xFF\xFE\x00\x00", 4));
  // Length 9 keeps the NUL at index 4 and the "more" after it; without the length the string would
  // stop at "text".
  write_file(dir / "binary", std::string("text\0more", 9));
  write_file(dir / "image", "\x89PNG\r\n");
  // The file ends in a four-byte sequence, so the check covers a character that ends exactly on
  // the last byte.
  write_file(dir / "emoji", "smile \xF0\x9F\x98\x80");
  expect_answers(wire, {
      {"empty", "detectCharset", path_args(dir / "empty"), success(R"({"type":"Charset","name":"UTF-8"})")},
      {"UTF-32 mark", "detectCharset", path_args(dir / "utf32"), success(R"({"type":"Charset","name":"UTF-32LE"})")},
      {"a NUL byte", "detectCharset", path_args(dir / "binary"), success(R"({"type":"Binary"})")},
      {"an invalid lead byte", "detectCharset", path_args(dir / "image"),
       success(R"({"type":"Unknown","fallbackCharset":"UTF-8"})")},
      {"UTF-8 to the last byte", "detectCharset", path_args(dir / "emoji"),
       success(R"({"type":"Charset","name":"UTF-8"})")},
      // No context: the system's text twice.
      {"a missing file", "detectCharset", path_args(dir / "missing"),
       io_failure("FileNotFound", "No such file or directory (os error 2), No such file or directory (os error 2)")},
      {"a directory", "detectCharset", path_args(dir.path()),
       io_failure("Other", "Is a directory (os error 21), Is a directory (os error 21)")},
  });
  EXPECT_TRUE(wire.daemon.wait_for_line("FsApi#detectCharset(" + (dir / "empty").string() + ")"))
      << wire.daemon.transcript();
}

// ---- a large tree copy: answers meanwhile, cancellation ----------------------

std::size_t entry_count(const fs::path& directory) {
  // The error_code overloads make a missing or unreadable directory count what was read before the
  // first error, 0 if none, instead of throwing.
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// Blocks until `name` (any name when empty) appears in `directory`, or the
// limit passes.
bool wait_for_entry(const fs::path& directory, const std::string& name = {}) {
  // Nonblocking, so read returns at once when no event is queued and the loop sleeps 200
  // microseconds before polling again.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const bool watched = ::inotify_add_watch(fd, directory.c_str(), IN_CREATE) >= 0;
  // This check comes after the watch is added, so an entry made before the call, or between
  // watching and looking, is still seen.
  bool seen = name.empty() ? entry_count(directory) > 0 : fs::exists(directory / name);
  // If the watch could not be added, the loop is skipped and only this first look decides the
  // answer.
  const auto deadline = Clock::now() + kWaitLimit;
  while (watched && !seen && Clock::now() < deadline) {
    // The buffer is aligned for inotify_event so that events can be read in place through the cast
    // below.
    alignas(inotify_event) char buffer[4096];
    const ssize_t length = ::read(fd, buffer, sizeof buffer);
    if (length <= 0) {
      ::usleep(200);
      continue;
    }
    // Events vary in length, a header plus len bytes of name, so each step advances by both parts.
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Only events that carry a name count, and only when it matches the wanted name, or any name
      // when none was given.
      if (event->len > 0 && (name.empty() || name == event->name)) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return seen;
}

// The count once it has stopped changing: two looks a while apart agree.
std::size_t settled_count(const fs::path& directory) {
  // Up to 100 looks 100 ms apart, about ten seconds; if the count never holds still, the last one
  // read is returned.
  std::size_t last = entry_count(directory);
  for (int look = 0; look < 100; ++look) {
    ::usleep(100'000);
    const std::size_t now = entry_count(directory);
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST_F(FsTreeOverTheWire, ALargeTreeCopyLetsOtherCallsThroughAndStopsWhenCancelled) {
  constexpr int file_count = 10'000;
  fs::create_directory(dir / "big");
  // Writes 10,000 one-byte files named f00000 to f09999, enough that the copy is still running
  // when the other calls arrive.
  for (int i = 0; i < file_count; ++i) write_file(dir / "big" / fmt::format("f{:05}", i), "x");

  // call sends the request and returns its id without waiting for the answer.
  const Uid copy = wire.client.call(fs_api, "copyDirectory", tree_args(dir / "big", dir / "copy"));
  // Waiting for "copy" to appear ensures the greeting is sent after the copy has begun.
  ASSERT_TRUE(wait_for_entry(dir.path(), "copy"));
  const Uid greeting = wire.client.call(fs_api, "getGreeting");
  // Whichever answer comes first: the greeting's, while the copy goes on.
  auto first = wire.client.wait_for([&](const Message& message) {
    const auto* result = std::get_if<msg::CallResult>(&message);
    return result != nullptr && (result->request_id == greeting || result->request_id == copy);
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<msg::CallResult>(*first).request_id, greeting);

  // At least one copied entry must exist before cancelling, or the copied count below could be 0.
  ASSERT_TRUE(wait_for_entry(dir / "copy"));
  wire.client.cancel(copy);
  // The count is read once it stops changing, so copying has halted rather than just slowed down.
  const std::size_t copied = settled_count(dir / "copy");
  EXPECT_GT(copied, 0u);
  EXPECT_LT(copied, static_cast<std::size_t>(file_count));  // a partial copy stays
  // A cancelled call is not answered, and the daemon goes on answering.
  EXPECT_TRUE(wire.call("getGreeting").ok);
  // A short wait suffices because the greeting above was already answered after the cancel.
  EXPECT_FALSE(wire.client.wait_answer(copy, std::chrono::milliseconds(100)).has_value());
}

// ---- temporary directories ------------------------------------------------------

fs::path local_path_of(const json::Value& value) {
  // Joins each string of the components array onto the root, so ["tmp", "x"] gives /tmp/x.
  fs::path path = "/";
  for (const auto& component : value.as_object().find("components")->as_array()) path /= component.as_string();
  return path;
}

struct StopWay {
  std::string label;
  bool by_interrupt;
};

TEST(FsTempDirs, AreMadePrivateAndRemovedWhenTheDaemonStops) {
  // Each stop method gets its own TempDir and daemon, so one pass cannot leave directories behind
  // for the other.
  for (const auto& way : {StopWay{"end of standard input", false}, StopWay{"interrupt", true}}) {
    SCOPED_TRACE(way.label);
    TempDir tmp;
    // TMPDIR places the created directories under tmp. The warn level keeps the deletion warning
    // that is counted below while hiding trace output.
    DaemonAndClient wire(fs_api, {{"TMPDIR", tmp.path().string()}, {"TROVAND_LOG", "warn"}});
    std::vector<fs::path> made;
    for (int i = 0; i < 3; ++i) {
      auto outcome = wire.call("createTempDir");
      ASSERT_TRUE(outcome.ok) << outcome.request_error();
      made.push_back(local_path_of(outcome.result));
    }
    // Putting the paths in a set removes duplicates, so equal sizes mean all three names differ.
    EXPECT_EQ(std::set<fs::path>(made.begin(), made.end()).size(), made.size());
    for (const auto& path : made) {
      EXPECT_EQ(path.parent_path(), tmp.path());
      // A name is "zelko-" followed by 20 characters, each a lowercase letter or a digit from 2 to
      // 7.
      EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("zelko-[a-z2-7]{20}"))) << path;
      EXPECT_EQ(mode_of(path), 0700u) << path;
    }
    // Content in made[0] shows that removal also handles a non-empty directory.
    write_file(made[0] / "content", "x");
    // Because made[1] is already gone, deleting it at shutdown fails, and that failure is the
    // single warning expected below.
    fs::remove(made[1]);  // the client removed one itself

    if (way.by_interrupt) {
      ASSERT_TRUE(wire.daemon.signal(SIGINT));
    } else {
      wire.daemon.close_stdin();
    }
    // Both closing standard input and SIGINT must end the daemon with exit status 0.
    EXPECT_EQ(wire.daemon.wait_exit(), ExitStatus::exited(0)) << wire.daemon.transcript();
    for (const auto& path : made) EXPECT_FALSE(fs::exists(path)) << path;
    std::size_t warnings = 0;
    // Every deletion warning on standard output must name made[1], and there must be exactly one.
    for (const auto& line : wire.daemon.lines(OutputStream::out)) {
      if (line.find("Failed to delete temp directory") != std::string::npos) {
        ++warnings;
        EXPECT_NE(line.find(fmt::format("util::fs_util] Failed to delete temp directory {}: ", made[1].string())),
                  std::string::npos)
            << line;
      }
    }
    EXPECT_EQ(warnings, 1u) << wire.daemon.transcript();
  }
}

}  // namespace
}  // namespace trovand::testing
