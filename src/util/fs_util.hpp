#pragma once
// Blocking file-system work behind the methods of FsApi that change the
// shape of the file tree: copying files and directory trees, moving,
// deleting, creating directories, and the registry of temporary directories
// that the daemon removes when it stops. Every function here blocks: a
// caller runs it as one job on the blocking pool. The long ones (copying,
// walking, deleting) look at a `Lifetime` before every block or entry and
// stop soon after it has ended.
//
// Errors carry the system's error (or a kind-only error) as their innermost
// cause; the texts of the method, "path: {}" and the like, are the caller's
// to add. Paths holding a NUL byte fail with a kind-only InvalidInput error.

#include <concepts>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace trovand::util {

class Lifetime;

// The error of work that stopped because its lifetime ended: a kind-only
// Interrupted error.
Error cancelled();

// Opens `path` for reading, following links, close-on-exec. The open does not
// wait for a FIFO's writer (O_NONBLOCK, cleared again once the file is open,
// so reads block as usual) and never makes a terminal the daemon's
// controlling terminal.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path);

// Writes all of `bytes` at the descriptor's position (a blocking descriptor),
// retrying interrupted writes.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// ---- the target of a copy or a move --------------------------------------------

// What a target must be like before it is written; the metadata is taken
// following links.
enum class TargetCheck {
  none,            // anything, or nothing
  must_exist,      // else the kind-only NotFound error "entity not found"
  must_be_absent,  // else the kind-only AlreadyExists error "entity already exists"
};

Result<void> check_target(const std::filesystem::path& target, TargetCheck check);

// The service's open mode: an enumeration with the values Create, Existing
// and New, in the sense of the copy and move methods.
template <typename Mode>
concept OpenModeEnum = std::is_enum_v<Mode> && requires {
  Mode::Create;
  Mode::Existing;
  Mode::New;
};

template <OpenModeEnum Mode>
constexpr TargetCheck target_check_of(Mode mode) {
  if (mode == Mode::Existing) return TargetCheck::must_exist;
  if (mode == Mode::New) return TargetCheck::must_be_absent;
  return TargetCheck::none;
}

template <OpenModeEnum Mode>
Result<void> open_mode_check(const std::filesystem::path& target, Mode mode) {
  return check_target(target, target_check_of(mode));
}

// ---- copying ----------------------------------------------------------------------

// Copies a file's content and permission bits. The source is opened following
// links and must be a regular file, else the kind-only InvalidInput error "the
// source path is neither a regular file nor a symlink to a regular file". The
// target is created (or, when it exists, truncated); a target that is the
// source itself (the same inode) fails with a kind-only InvalidInput error
// before anything is truncated. The bytes are copied inside the kernel
// (copy_file_range, else sendfile, else reads and writes), in steps of a few
// megabytes. A target that is a regular file then takes the source's
// permission bits.
//
// Once `lifetime` has ended the copy stops before its next step with
// `cancelled()`, leaving the target with the bytes copied so far.
Result<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& target,
                       const Lifetime& lifetime);

// Copies the directory tree at `source` to `target`, which must not exist
// yet (its parent must). Both paths must be absolute.
//
// Links are followed: a link to a directory is copied as a directory, a link
// to a file as a regular file. Directories are taken depth first, the last
// entry of a listing first; only the pending paths are kept in memory. Each
// step's failure ends the copy, carrying one of these contexts:
//   "metadata of {}"          the metadata of a source path
//   "fs::create_dir {}"       creating a directory of the copy (an existing one fails)
//   "fs::set_permissions {}"  giving it the source's permission bits
//   "read_dir {}"             opening a source directory's listing
//   "fs::copy {} to {}"       copying a file (`copy_file`); a pipe, socket or
//                             device therefore ends the copy
// An error while reading a listing carries no context. What was copied
// before a failure stays.
//
// A directory whose source is already on the path being copied (a link back
// up the tree), or that is itself part of the copy (a target inside the
// source), would be copied into itself without end: the copy fails with
// ELOOP and the context "directory cycle: {} leads back to {}".
//
// A directory whose permission bits would keep the daemon from filling it
// (owner write or search missing) gets them only once its entries are in.
//
// Once `lifetime` has ended the copy stops before its next entry and reports
// success, leaving a partial copy.
Result<void> copy_dir_all(const std::filesystem::path& source, const std::filesystem::path& target,
                          const Lifetime& lifetime);

// ---- moving, deleting, creating ------------------------------------------------

// Renames `source` to `target` (replacing a target file; EXDEV across file
// systems, with no copy instead) after checking the target. A target that is
// required to be absent but is there anyway is still accepted when it is the
// source itself (both opened for reading, device and inode compared), so that
// a name can change only its letter case on a file system that ignores case.
Result<void> move_file(const std::filesystem::path& source, const std::filesystem::path& target, TargetCheck check);

template <OpenModeEnum Mode>
Result<void> move_file(const std::filesystem::path& source, const std::filesystem::path& target, Mode mode) {
  return move_file(source, target, target_check_of(mode));
}

// Deletes what is at `path`. When its metadata cannot be taken following links
// (missing, a dangling link, a parent that cannot be searched) nothing is
// removed and that is success. A link is removed, never what it points to. A
// directory is removed only when empty, unless `recursive`: then with all its
// content, walked by descriptors relative to each directory and never
// following a link inside it, even one swapped in during the removal.
// Stops with `cancelled()` before its next entry once `lifetime` has ended.
Result<void> remove_path(const std::filesystem::path& path, bool recursive, const Lifetime& lifetime);

// Creates the directory and every missing parent (mode 0777 reduced by the
// file-creation mask). An existing directory, or a link to one, is success;
// an existing non-directory fails (EEXIST at the path, ENOTDIR on the way).
Result<void> create_dir_all(const std::filesystem::path& path);

// ---- temporary directories -------------------------------------------------

// The daemon's temporary directories: created on a client's request, removed
// together when the daemon stops. Safe to use from any thread.
class TempDirs {
 public:
  TempDirs() = default;
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;

  // Creates "zelko-" followed by a fresh identifier in the system's temporary
  // directory ($TMPDIR when set and not empty, else /tmp), mode 0700 so that
  // other local users cannot look at what a client stages there. Fails with
  // "this TempDirs is already disposed" after `dispose`.
  Result<std::filesystem::path> create();

  // Removes every directory created so far with all its content, and refuses
  // further ones. A directory that cannot be removed is reported by a warning
  // "Failed to delete temp directory {}: {}" and the others are still removed.
  // Later calls do nothing; a call made while another runs returns after it.
  void dispose();

 private:
  std::mutex mutex_;
  std::optional<std::unordered_set<std::string>> paths_{std::in_place};  // nullopt once disposed
};

}  // namespace trovand::util
