/*
 * Tests the file-system helpers: copy_file, the open-mode check and move_file, the recursive
 * copy_dir_all, remove_path, create_dir_all and the TempDirs registry, each working inside a
 * fixture-owned temporary directory. A failure is checked through its innermost cause, either an
 * errno or an IoKind with its text, and through the outer context message where that names a path.
 * The helpers that take a Lifetime get the fixture's handle, and terminating it before or during a
 * call shows each helper's reaction: copy_dir_all stops and reports success, while remove_path and
 * charset-style readers fail as Interrupted.
 */
#include "util/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/test_support.hpp"
#include "support/temp_dir.hpp"
#include "util/lifetimes.hpp"

namespace trovand::util {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  // The permissions are set explicitly after writing, so the umask cannot change the bits under
  // test.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t mode_of(const fs::path& path) {
  // lstat reports a symlink itself rather than its target.
  struct stat metadata {};
  EXPECT_EQ(::lstat(path.c_str(), &metadata), 0) << path;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  return metadata.st_mode & 07777;
}

// The innermost cause of a failure, checked by its errno or by its kind and text.
void expect_os_error(const Result<void>& result, int code, const std::string& context = {}) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().root_cause().os_code, code) << result.error().full_text();
  if (!context.empty()) EXPECT_EQ(result.error().message(), context);
}

// Kind errors carry os_code 0, because the helper makes them itself rather than taking them from a
// system call.
void expect_kind_error(const Result<void>& result, IoKind kind, const std::string& text) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().root_cause().io_kind, kind) << result.error().full_text();
  EXPECT_EQ(result.error().root_cause().os_code, 0);
  EXPECT_EQ(result.error().root_cause().text, text);
}

class FsUtil : public ::testing::Test {
 protected:
  fs::path path(const std::string& relative) const { return dir_ / relative; }
  Lifetime lifetime() const { return lifetime_.handle(); }

  testing::TempDir dir_;
  LifetimeDef lifetime_;
};

// ---- copy_file ---------------------------------------------------------------------

TEST_F(FsUtil, CopyFileReplacesContentAndTakesThePermissionBits) {
  write_file(path("source"), "new content", 0751);
  write_file(path("target"), "a much longer old content", 0600);
  // The old target is longer than the source, so any leftover tail would show. The target also
  // takes the source's bits, even though it already existed with 0600.
  ASSERT_TRUE(copy_file(path("source"), path("target"), lifetime()).ok());
  EXPECT_EQ(read_file(path("target")), "new content");
  EXPECT_EQ(mode_of(path("target")), 0751u);

  ASSERT_TRUE(copy_file(path("source"), path("fresh"), lifetime()).ok());
  EXPECT_EQ(read_file(path("fresh")), "new content");
  EXPECT_EQ(mode_of(path("fresh")), 0751u);
}

// /proc reports no length and the kernel copies nothing of it; reads do.
TEST_F(FsUtil, CopyFileOfAFileWithoutLengthCopiesWhatReadsGive) {
  ASSERT_TRUE(copy_file("/proc/version", path("version"), lifetime()).ok());
  EXPECT_EQ(read_file(path("version")), read_file("/proc/version"));
  // The non-empty check keeps the comparison from passing when both reads return nothing.
  EXPECT_FALSE(read_file(path("version")).empty());
}

TEST_F(FsUtil, CopyFileRefusesWhatIsNotARegularFile) {
  fs::create_directory(path("dir"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // must not wait for a writer
  for (const char* source : {"dir", "fifo"}) {
    expect_kind_error(copy_file(path(source), path("target"), lifetime()), IoKind::InvalidInput,
                      "the source path is neither a regular file nor a symlink to a regular file");
  }
  // A missing source fails with ENOENT, and no target is created.
  expect_os_error(copy_file(path("missing"), path("target"), lifetime()), ENOENT);
  EXPECT_FALSE(fs::exists(path("target")));
}

// Truncating the target would destroy the source.
TEST_F(FsUtil, CopyFileOntoItselfLeavesTheContent) {
  write_file(path("file"), "precious");
  // A hard link is the same file under another name, so it is refused just like the path itself.
  fs::create_hard_link(path("file"), path("link"));
  for (const char* target : {"file", "link"}) {
    expect_kind_error(copy_file(path("file"), path(target), lifetime()), IoKind::InvalidInput,
                      "the source and the target are the same file");
  }
  EXPECT_EQ(read_file(path("file")), "precious");
}

// ---- the open-mode check and moves ---------------------------------------------------

enum class Mode { Create, Existing, New };

TEST_F(FsUtil, OpenModeCheckFollowsLinks) {
  write_file(path("present"), "x");
  fs::create_symlink(path("nowhere"), path("dangling"));
  struct Case {
    Mode mode;
    const char* target;
    std::optional<IoKind> failure;
  };
  // Create accepts either state, Existing needs the target to be present, and New needs it to be
  // absent. A dangling link counts as absent for both Existing and New, so the check looks through
  // links.
  const Case cases[] = {
      {Mode::Create, "present", {}},   {Mode::Create, "missing", {}},
      {Mode::Existing, "present", {}}, {Mode::Existing, "missing", IoKind::NotFound},
      {Mode::New, "missing", {}},      {Mode::New, "present", IoKind::AlreadyExists},
      {Mode::New, "dangling", {}},     {Mode::Existing, "dangling", IoKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " " << c.target);
    auto checked = open_mode_check(path(c.target), c.mode);
    if (!c.failure) {
      EXPECT_TRUE(checked.ok());
    } else {
      expect_kind_error(checked, *c.failure,
                        *c.failure == IoKind::NotFound ? "entity not found" : "entity already exists");
    }
  }
}

TEST_F(FsUtil, MoveFileReplacesOrRefusesByMode) {
  write_file(path("a"), "a");
  write_file(path("b"), "b");
  // Refused moves leave both files unchanged.
  expect_kind_error(move_file(path("a"), path("b"), Mode::New), IoKind::AlreadyExists, "entity already exists");
  expect_kind_error(move_file(path("a"), path("c"), Mode::Existing), IoKind::NotFound, "entity not found");
  EXPECT_EQ(read_file(path("a")), "a");
  EXPECT_EQ(read_file(path("b")), "b");

  // Create replaces b with a's content, and a no longer exists.
  ASSERT_TRUE(move_file(path("a"), path("b"), Mode::Create).ok());
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_EQ(read_file(path("b")), "a");

  // A target that is the source itself passes "New" (a change of letter case
  // on a file system that ignores case looks like this).
  fs::create_hard_link(path("b"), path("same"));
  EXPECT_TRUE(move_file(path("b"), path("same"), Mode::New).ok());
}

TEST_F(FsUtil, MoveFileAcrossFileSystemsFails) {
  struct stat here {}, shm {};
  // The test needs /dev/shm on a different device from the fixture's directory, otherwise it is
  // skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  write_file(path("a"), "a");
  const fs::path elsewhere = fs::path("/dev/shm") / dir_.path().filename();
  // A move across file systems fails with EXDEV rather than copying, and the source stays in
  // place.
  expect_os_error(move_file(path("a"), elsewhere, Mode::Create), EXDEV);
  EXPECT_TRUE(fs::exists(path("a")));
  EXPECT_FALSE(fs::exists(elsewhere));
}

// ---- copy_dir_all --------------------------------------------------------------------

class CopyDirAll : public FsUtil {
 protected:
  // The constructor creates the source empty, while the target is left for copy_dir_all to create.
  CopyDirAll() { fs::create_directory(source_); }
  ~CopyDirAll() override {
    // Directories the tests made unwritable would keep the fixture from
    // cleaning up.
    for (const auto& root : {source_, target_}) {
      std::error_code ignored;
      // The error_code overloads keep the destructor from throwing. Write permission is added when
      // a directory is visited, before increment descends into it, and symlinks are skipped so
      // nothing outside the trees is changed.
      for (auto it = fs::recursive_directory_iterator(root, ignored); it != fs::recursive_directory_iterator();
           it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
      }
    }
  }

  Result<void> copy() { return copy_dir_all(source_, target_, lifetime()); }

  const fs::path source_ = dir_ / "source";
  const fs::path target_ = dir_ / "target";
};

TEST_F(CopyDirAll, CopiesTheTreeFollowingLinksWithPermissionBits) {
  fs::create_directories(source_ / "sub" / "deeper");
  write_file(source_ / "top.txt", "top", 0640);
  write_file(source_ / "sub" / "script", "#!/bin/sh", 0755);
  write_file(source_ / "sub" / "deeper" / "data", "data", 0600);
  fs::permissions(source_ / "sub", static_cast<fs::perms>(0750));
  fs::create_symlink("top.txt", source_ / "file-link");
  // Both links are followed: the file link is copied as a regular file and the directory link as a
  // real directory.
  fs::create_symlink("sub/deeper", source_ / "dir-link");
  // A read-only directory, filled before it takes its bits.
  fs::create_directory(source_ / "sealed");
  write_file(source_ / "sealed" / "inside", "inside", 0444);
  // The target of "sealed" can hold "inside" only if the copy applies 0555 after filling the
  // directory.
  fs::permissions(source_ / "sealed", static_cast<fs::perms>(0555));

  auto copied = copy();
  ASSERT_TRUE(copied.ok()) << copied.error().full_text();

  EXPECT_EQ(read_file(target_ / "top.txt"), "top");
  EXPECT_EQ(mode_of(target_ / "top.txt"), 0640u);
  EXPECT_EQ(mode_of(target_ / "sub"), 0750u);
  EXPECT_EQ(mode_of(target_ / "sub" / "script"), 0755u);
  EXPECT_EQ(read_file(target_ / "sub" / "deeper" / "data"), "data");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_ / "file-link")));
  EXPECT_EQ(read_file(target_ / "file-link"), "top");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target_ / "dir-link")));
  EXPECT_EQ(read_file(target_ / "dir-link" / "data"), "data");
  EXPECT_EQ(read_file(target_ / "sealed" / "inside"), "inside");
  EXPECT_EQ(mode_of(target_ / "sealed"), 0555u);
}

TEST_F(CopyDirAll, OntoAnExistingDirectoryFailsAtItsCreation) {
  write_file(source_ / "file", "x");
  fs::create_directory(target_);
  // The target must not already exist. Its creation fails with EEXIST, the context "fs::create_dir
  // <target>", and nothing is copied.
  expect_os_error(copy(), EEXIST, "fs::create_dir " + target_.string());
  EXPECT_FALSE(fs::exists(target_ / "file"));
}

TEST_F(CopyDirAll, StepsThatFailNameTheirPaths) {
  // A FIFO is refused as InvalidInput, with a context that names both the source and the target
  // path.
  ASSERT_EQ(::mkfifo((source_ / "fifo").c_str(), 0600), 0);
  auto special = copy();
  ASSERT_FALSE(special.ok());
  EXPECT_EQ(special.error().message(),
            "fs::copy " + (source_ / "fifo").string() + " to " + (target_ / "fifo").string());
  EXPECT_EQ(special.error().root_cause().io_kind, IoKind::InvalidInput);

  // The target is removed, so the second copy can create it again.
  fs::remove_all(target_);
  fs::remove(source_ / "fifo");
  fs::create_symlink("nowhere", source_ / "dangling");
  // A dangling link fails with ENOENT while its metadata is being read through the link.
  expect_os_error(copy(), ENOENT, "metadata of " + (source_ / "dangling").string());
}

// Without the check, each round through the link copies the tree again,
// until the paths grow too long, filling the disk on the way.
TEST_F(CopyDirAll, LinkBackUpTheTreeFailsWithLoop) {
  fs::create_directory(source_ / "a");
  write_file(source_ / "a" / "file", "x");
  // The link leads to an ancestor of itself. The message names the link and the directory it leads
  // back to.
  fs::create_symlink(source_, source_ / "a" / "up");
  expect_os_error(copy(), ELOOP,
                  "directory cycle: " + (source_ / "a" / "up").string() + " leads back to " + source_.string());
}

TEST_F(CopyDirAll, TargetInsideTheSourceFailsWithLoop) {
  write_file(source_ / "file", "x");
  const fs::path inside = source_ / "copy";
  // The walk reaches the target itself inside the source, so the same path appears on both sides
  // of the message.
  expect_os_error(copy_dir_all(source_, inside, lifetime()), ELOOP,
                  "directory cycle: " + inside.string() + " leads back to " + inside.string());
  // So does a link that leads into the copy being made.
  fs::remove_all(inside);
  fs::create_directory(source_ / "a");
  // The link points to target_/a, which exists only once the copy has created it.
  fs::create_symlink(target_ / "a", source_ / "a" / "into-copy");
  auto into_copy = copy();
  ASSERT_FALSE(into_copy.ok());
  EXPECT_EQ(into_copy.error().root_cause().os_code, ELOOP);
  EXPECT_THAT(into_copy.error().message(), StartsWith("directory cycle: " + (source_ / "a" / "into-copy").string()));
}

TEST_F(CopyDirAll, NeedsAbsolutePaths) {
  // A relative source is refused with an error that carries no IoKind.
  auto relative = copy_dir_all("source", target_, lifetime());
  ASSERT_FALSE(relative.ok());
  EXPECT_FALSE(relative.error().root_cause().io_kind.has_value());
}

TEST_F(CopyDirAll, EndedLifetimeStopsWithSuccessBeforeTheFirstEntry) {
  write_file(source_ / "file", "x");
  lifetime_.terminate();
  // With the lifetime already ended the call succeeds, and the target is never created.
  EXPECT_TRUE(copy().ok());
  EXPECT_FALSE(fs::exists(target_));
}

// The lifetime ends while a large file is being copied: the copy stops inside
// it and reports success, leaving a partial copy.
TEST_F(CopyDirAll, EndingTheLifetimeStopsACopyMidway) {
  // ftruncate extends the file to 2 GiB without writing any data.
  constexpr off_t large = off_t{2} << 30;  // sparse: nothing is written to make it
  {
    const int fd = ::open((source_ / "large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, large), 0);
    ::close(fd);
  }
  std::optional<Result<void>> outcome;
  std::atomic<bool> done{false};
  std::thread copier([&] {
    outcome.emplace(copy());
    done = true;
  });
  std::error_code ignored;
  // The loop waits until the target exists with a non-zero size, or the copy has finished, so the
  // termination lands in the middle of the copy. A failing file_size, such as while the target is
  // still missing, keeps the loop waiting.
  while (!done && (fs::file_size(target_ / "large", ignored) == 0 || ignored)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lifetime_.terminate();
  copier.join();
  ASSERT_TRUE(outcome->ok()) << outcome->error().full_text();
  // The copy reports success even though the target is shorter than the source.
  EXPECT_LT(fs::file_size(target_ / "large"), static_cast<std::uintmax_t>(large));
}

// ---- remove_path -----------------------------------------------------------------------

TEST_F(FsUtil, RemovePathOfNothingOrADanglingLinkRemovesNothing) {
  // A missing path succeeds even with recursion.
  EXPECT_TRUE(remove_path(path("missing"), true, lifetime()).ok());
  fs::create_symlink(path("nowhere"), path("dangling"));
  // A dangling link counts as nothing to remove: the call succeeds and the link stays.
  EXPECT_TRUE(remove_path(path("dangling"), false, lifetime()).ok());
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
}

TEST_F(FsUtil, RemovePathOfALinkToADirectoryRemovesTheLinkOnly) {
  fs::create_directory(path("dir"));
  write_file(path("dir/file"), "x");
  fs::create_directory_symlink(path("dir"), path("link"));
  // Even with recursion, only the link is removed and the directory it points to keeps its file.
  ASSERT_TRUE(remove_path(path("link"), true, lifetime()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_EQ(read_file(path("dir/file")), "x");
}

TEST_F(FsUtil, RemovePathOfANonEmptyDirectoryNeedsRecursion) {
  fs::create_directories(path("tree/sub"));
  write_file(path("tree/sub/file"), "x");
  // Links inside are removed, never followed.
  fs::create_directory(path("outside"));
  write_file(path("outside/kept"), "kept");
  fs::create_directory_symlink(path("outside"), path("tree/sub/to-outside"));
  fs::create_symlink(path("outside/kept"), path("tree/to-file"));
  // Deeper than a recursive walk would like.
  fs::path deep = path("tree");
  // The 200 nested "d" levels make a deep tree inside "tree".
  for (int level = 0; level < 200; ++level) deep /= "d";
  fs::create_directories(deep);
  write_file(deep / "bottom", "x");

  // Without recursion, a non-empty directory fails with ENOTEMPTY and nothing inside it is
  // removed.
  expect_os_error(remove_path(path("tree"), false, lifetime()), ENOTEMPTY);
  EXPECT_TRUE(fs::exists(path("tree/sub/file")));

  ASSERT_TRUE(remove_path(path("tree"), true, lifetime()).ok());
  EXPECT_FALSE(fs::exists(path("tree")));
  // The links inside were removed without being followed, so outside/kept survives.
  EXPECT_EQ(read_file(path("outside/kept")), "kept");

  fs::create_directory(path("empty"));
  write_file(path("file"), "x");
  for (const char* name : {"empty", "file"}) {
    // An empty directory and a plain file are both removed without recursion.
    EXPECT_TRUE(remove_path(path(name), false, lifetime()).ok()) << name;
    EXPECT_FALSE(fs::exists(path(name))) << name;
  }
}

TEST_F(FsUtil, RemovePathStopsOnceTheLifetimeHasEnded) {
  fs::create_directory(path("tree"));
  write_file(path("tree/file"), "x");
  // With the lifetime ended, the call fails as Interrupted and leaves the tree in place.
  lifetime_.terminate();
  auto removed = remove_path(path("tree"), true, lifetime());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().root_cause().io_kind, IoKind::Interrupted);
  EXPECT_TRUE(fs::exists(path("tree/file")));
}

// ---- create_dir_all -----------------------------------------------------------------------

TEST_F(FsUtil, CreateDirAllMakesMissingParentsAndAcceptsExistingDirectories) {
  write_file(path("file"), "x");
  fs::create_directory(path("dir"));
  fs::create_directory_symlink(path("dir"), path("dir-link"));
  struct Case {
    const char* path;
    int error;
  };
  // Repeating a path succeeds, and so do a trailing slash, an existing directory and a link to
  // one. An existing file gives EEXIST, and a path below a file gives ENOTDIR.
  const Case cases[] = {
      {"a/b/c", 0}, {"a/b/c", 0}, {"a/b/c/", 0}, {"dir", 0}, {"dir-link", 0}, {"file", EEXIST}, {"file/sub", ENOTDIR},
  };
  for (const auto& c : cases) {
    auto created = create_dir_all(path(c.path));
    if (c.error == 0) {
      EXPECT_TRUE(created.ok()) << c.path << ": " << created.error().full_text();
      EXPECT_TRUE(fs::is_directory(path(c.path))) << c.path;
    } else {
      SCOPED_TRACE(c.path);
      expect_os_error(created, c.error);
    }
  }
}

// ---- TempDirs -------------------------------------------------------------------------------

class TemporaryDirectories : public FsUtil {
 protected:
  // TMPDIR points at the fixture's directory, so the directories TempDirs creates land there and
  // can be checked against it.
  TemporaryDirectories() : tmpdir_("TMPDIR", dir_.path().c_str()) {}

  // Runs `dispose` with the warnings going to a captured console.
  std::string dispose_and_capture_warnings() {
    // Standard output is captured while warnings from util::fs_util are enabled. The default level
    // configuration is set again before the captured text is returned.
    logging::testing::CapturedFd console(STDOUT_FILENO);
    if (auto error = logging::configure(logging::parse_directives("util::fs_util=warn"), std::nullopt)) {
      ADD_FAILURE() << *error;
    }
    dirs_.dispose();
    (void)logging::configure(logging::default_level_config(), std::nullopt);
    return console.finish();
  }

  logging::testing::ScopedEnv tmpdir_;
  TempDirs dirs_;
};

TEST_F(TemporaryDirectories, AreFreshPrivateAndRemovedTogether) {
  auto first = dirs_.create();
  auto second = dirs_.create();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  for (const auto& created : {*first, *second}) {
    // Each directory sits directly in TMPDIR, is named "zelko-" plus 20 characters, and has mode
    // 0700.
    EXPECT_EQ(created.parent_path(), dir_.path());
    EXPECT_THAT(created.filename().string(), StartsWith("zelko-"));
    EXPECT_EQ(created.filename().string().size(), 6 + 20u);
    EXPECT_EQ(mode_of(created), 0700u);
  }
  // A directory with contents is also removed by dispose.
  fs::create_directory(*first / "staged");
  write_file(*first / "staged" / "file", "x");

  EXPECT_EQ(dispose_and_capture_warnings(), "");
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_FALSE(fs::exists(*second));
}

TEST_F(TemporaryDirectories, OneRemovedEarlyIsOneWarning) {
  auto removed_early = dirs_.create();
  auto kept = dirs_.create();
  ASSERT_TRUE(removed_early.ok() && kept.ok());
  // The directory removed early gives exactly one warning line, with the OS text, and the other
  // directory is still removed.
  fs::remove(*removed_early);

  const std::string console = dispose_and_capture_warnings();
  EXPECT_EQ(logging::testing::lines_of(console).size(), 1u) << console;
  EXPECT_THAT(console, HasSubstr("WARN util::fs_util] Failed to delete temp directory " + removed_early->string() +
                                 ": No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(*kept));
}

TEST_F(TemporaryDirectories, DisposedRegistryRefusesAndLeavesNothingBehind) {
  dirs_.dispose();
  // After dispose, create refuses and leaves nothing in TMPDIR. A second dispose is accepted.
  auto refused = dirs_.create();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "this TempDirs is already disposed");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  dirs_.dispose();
}

}  // namespace
}  // namespace trovand::util
