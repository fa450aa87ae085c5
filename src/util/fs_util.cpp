#include "util/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "util/lifetimes.hpp"
#include "util/uid.hpp"
#include "util/utf8.hpp"

namespace trovand::util {
namespace {

const logging::Target log{"util::fs_util"};

namespace fs = std::filesystem;

// One request of a kernel copy. Between two requests the lifetime is looked
// at, so this bounds how long a cancelled copy goes on (a few milliseconds at
// the speed of a page-cache copy), while the system-call overhead stays
// negligible.
constexpr std::size_t kernel_copy_step = std::size_t{16} << 20;
// The buffer of a copy through user space.
constexpr std::size_t user_copy_block = 256 * 1024;

std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

// The path for a system call. A NUL byte (a client may send "\u0000" in a
// component) would silently cut the name short, so it is refused.
Result<const char*> c_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return Error::io(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  return path.c_str();
}

Result<struct stat> metadata_of(const fs::path& path, bool follow_links) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  struct stat metadata {};
  const int rc = follow_links ? ::stat(*name, &metadata) : ::lstat(*name, &metadata);
  if (rc != 0) return Error::last_os();
  return metadata;
}

Result<struct stat> metadata_of(int fd) {
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return Error::last_os();
  return metadata;
}

struct FileId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const FileId&, const FileId&) = default;
};

FileId id_of(const struct stat& metadata) { return {metadata.st_dev, metadata.st_ino}; }

// O_NONBLOCK keeps the open itself from waiting (for a FIFO's other end);
// the reads and writes that follow should block as usual. `flags` holds none
// of the other status flags (O_APPEND, O_DIRECT...), so setting the status
// flags to it without O_NONBLOCK clears just that, in one call.
Result<UniqueFd> open_nonblocking(const fs::path& path, int flags, mode_t mode = 0) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  UniqueFd fd(retry_on_eintr([&] { return ::open(*name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode); }));
  if (!fd) return Error::last_os();
  if (::fcntl(fd.get(), F_SETFL, flags) != 0) return Error::last_os();
  return fd;
}

// ---- the content of a copy -------------------------------------------------------

// Errors that mean "this way of copying is not available for these two
// files", reported before anything was copied; the next way is tried.
bool copy_unsupported(int code) { return code == EXDEV || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS; }

enum class CopyStep { done, unsupported };

// Repeats a kernel copy, which advances both files' positions, until the
// source ends. A way that copies nothing at all is treated as unsupported
// too: files of /proc and /sys report no length and the kernel copies
// nothing of them, while reads do get their content (for an empty file the
// reads find the end at once).
template <typename CopyOnce>
Result<CopyStep> copy_in_kernel(const Lifetime& lifetime, CopyOnce copy_once) {
  bool copied_any = false;
  for (;;) {
    if (lifetime.is_terminated()) return cancelled();
    const ssize_t copied = retry_on_eintr(copy_once);
    if (copied < 0) {
      if (!copied_any && copy_unsupported(errno)) return CopyStep::unsupported;
      return Error::last_os();
    }
    if (copied == 0) return copied_any ? CopyStep::done : CopyStep::unsupported;
    copied_any = true;
  }
}

Result<void> copy_through_buffer(int in, int out, const Lifetime& lifetime) {
  std::vector<std::uint8_t> block(user_copy_block);
  for (;;) {
    if (lifetime.is_terminated()) return cancelled();
    const ssize_t got = retry_on_eintr([&] { return ::read(in, block.data(), block.size()); });
    if (got < 0) return Error::last_os();
    if (got == 0) return {};
    if (auto written = write_all(out, std::span(block.data(), static_cast<std::size_t>(got))); !written) return written;
  }
}

// Copies from both descriptors' positions to the end of `in`, by the fastest
// way the two files allow.
Result<void> copy_content(int in, int out, const Lifetime& lifetime) {
  auto ranged = copy_in_kernel(lifetime, [&] { return ::copy_file_range(in, nullptr, out, nullptr, kernel_copy_step, 0); });
  if (!ranged) return std::move(ranged).error();
  if (*ranged == CopyStep::done) return {};
  auto spliced = copy_in_kernel(lifetime, [&] { return ::sendfile(out, in, nullptr, kernel_copy_step); });
  if (!spliced) return std::move(spliced).error();
  if (*spliced == CopyStep::done) return {};
  return copy_through_buffer(in, out, lifetime);
}

struct CopyTarget {
  UniqueFd fd;
  struct stat metadata;  // as opened, before the copy
};

// Opens (or creates) the target of a file copy and empties it, unless it is
// the source itself, which truncating would destroy. The open does not wait
// for a FIFO's reader; a FIFO or a device is not truncated (it cannot be).
// An empty file is not truncated either: on ext4 a truncation to zero makes
// the close start writing the new content back at once, which costs a tree
// of small files more than the copying itself.
Result<CopyTarget> open_copy_target(const fs::path& target, const struct stat& source) {
  auto out = open_nonblocking(target, O_WRONLY | O_CREAT, source.st_mode & 07777);
  if (!out) return std::move(out).error();
  auto metadata = metadata_of(out->get());
  if (!metadata) return std::move(metadata).error();
  if (id_of(*metadata) == id_of(source)) {
    return Error::io(IoKind::InvalidInput, "the source and the target are the same file");
  }
  if (S_ISREG(metadata->st_mode) && metadata->st_size != 0 &&
      retry_on_eintr([&] { return ::ftruncate(out->get(), 0); }) != 0) {
    return Error::last_os();
  }
  return CopyTarget{std::move(*out), *metadata};
}

// ---- the walk of a directory copy -----------------------------------------------

// `relative` below `base`, which may or may not end with a separator; the
// empty relative path is `base` itself.
fs::path joined(const fs::path& base, std::string_view relative) {
  if (relative.empty()) return base;
  std::string path = base.native();
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(relative);
  return fs::path(std::move(path));
}

// A directory on the path from the source down to the entry being copied,
// with the directory made for it in the copy.
struct CopiedDirectory {
  FileId source;
  FileId copy;
  fs::path source_path;
  fs::path copy_path;
};

class DirectoryCopy {
 public:
  DirectoryCopy(const fs::path& source, const fs::path& target, const Lifetime& lifetime)
      : source_(source), target_(target), lifetime_(lifetime) {}

  Result<void> run() {
    pending_.push_back(Pending{{}, 0, std::nullopt});
    while (!pending_.empty()) {
      if (lifetime_.is_terminated()) return {};
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      auto step = next.final_mode ? seal(next) : copy_entry(next);
      if (!step) return lifetime_.is_terminated() ? Result<void>() : step;
    }
    return {};
  }

 private:
  struct Pending {
    std::string relative;                 // below the source and the target; empty for themselves
    std::size_t depth;                    // of the directory listing it; 0 for the source itself
    std::optional<mode_t> final_mode;     // set: give the copied directory these bits, its entries are in
  };

  Result<void> copy_entry(const Pending& entry) {
    const fs::path from = joined(source_, entry.relative);
    const fs::path to = joined(target_, entry.relative);
    auto metadata = metadata_of(from, true);
    if (!metadata) return std::move(metadata).error().context(fmt::format("metadata of {}", display(from)));
    if (!S_ISDIR(metadata->st_mode)) {
      auto copied = copy_file(from, to, lifetime_);
      if (!copied) return std::move(copied).error().context(fmt::format("fs::copy {} to {}", display(from), display(to)));
      return {};
    }
    // Directories deeper than this entry's parent are finished: they are no
    // longer on the path.
    on_path_.erase(on_path_.begin() + static_cast<std::ptrdiff_t>(std::min(entry.depth, on_path_.size())),
                   on_path_.end());
    if (auto cycle = find_cycle(id_of(*metadata), from); !cycle) return cycle;
    return copy_directory(entry, from, to, *metadata);
  }

  // A directory already on the path, or made by this copy on the path, would
  // be copied into itself again and again.
  Result<void> find_cycle(FileId directory, const fs::path& from) const {
    for (const auto& ancestor : on_path_) {
      const fs::path* other = directory == ancestor.source ? &ancestor.source_path
                              : directory == ancestor.copy ? &ancestor.copy_path
                                                           : nullptr;
      if (other != nullptr) {
        return Error::os(ELOOP).context(
            fmt::format("directory cycle: {} leads back to {}", display(from), display(*other)));
      }
    }
    return {};
  }

  Result<void> copy_directory(const Pending& entry, const fs::path& from, const fs::path& to,
                              const struct stat& metadata) {
    const mode_t mode = metadata.st_mode & 07777;
    auto made = make_directory(to, mode);
    if (!made) return std::move(made).error();
    on_path_.push_back(CopiedDirectory{id_of(metadata), *made, from, to});
    if ((mode & 0300) != 0300) pending_.push_back(Pending{entry.relative, entry.depth, mode});
    return push_entries(entry, from);
  }

  // Creates the directory with the source's bits, plus owner write and search
  // until its entries are in; returns its identity.
  Result<FileId> make_directory(const fs::path& to, mode_t mode) {
    auto context = [&](const char* step) { return fmt::format("{} {}", step, display(to)); };
    auto name = c_path(to);
    if (!name) return std::move(name).error().context(context("fs::create_dir"));
    if (::mkdir(*name, 0777) != 0) return Error::last_os().context(context("fs::create_dir"));
    if (::chmod(*name, mode | 0300) != 0) return Error::last_os().context(context("fs::set_permissions"));
    auto made = metadata_of(to, true);
    if (!made) return std::move(made).error().context(context("fs::create_dir"));
    return id_of(*made);
  }

  Result<void> push_entries(const Pending& entry, const fs::path& from) {
    auto fd = open_nonblocking(from, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::move(fd).error().context(fmt::format("read_dir {}", display(from)));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd->get()), ::closedir);
    if (!listing) return Error::last_os().context(fmt::format("read_dir {}", display(from)));
    fd->release();  // the listing owns it now
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(listing.get());
      if (item == nullptr) {
        if (errno != 0) return Error::last_os();
        return {};
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      std::string relative = entry.relative;
      if (!relative.empty()) relative.push_back('/');
      relative.append(name);
      pending_.push_back(Pending{std::move(relative), entry.depth + 1, std::nullopt});
    }
  }

  Result<void> seal(const Pending& entry) {
    const fs::path to = joined(target_, entry.relative);
    if (::chmod(to.c_str(), *entry.final_mode) != 0) {
      return Error::last_os().context(fmt::format("fs::set_permissions {}", display(to)));
    }
    return {};
  }

  const fs::path& source_;
  const fs::path& target_;
  const Lifetime& lifetime_;
  std::vector<Pending> pending_;
  std::vector<CopiedDirectory> on_path_;  // index: depth
};

// ---- removal -------------------------------------------------------------------------

using DirStream = std::unique_ptr<DIR, int (*)(DIR*)>;

Result<DirStream> listing_of(UniqueFd directory) {
  DirStream stream(::fdopendir(directory.get()), ::closedir);
  if (!stream) return Error::last_os();
  directory.release();  // the stream owns it now
  return stream;
}

// Opens a directory entry as a directory without following a link: a link,
// or anything else that is not a directory, gives nullopt.
Result<std::optional<UniqueFd>> open_subdirectory(int parent, const char* name) {
  UniqueFd fd(retry_on_eintr(
      [&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY); }));
  if (fd) return std::optional<UniqueFd>(std::move(fd));
  if (errno == ENOTDIR || errno == ELOOP) return std::optional<UniqueFd>();
  return Error::last_os();
}

// Something removed meanwhile by someone else is as good as removed.
Result<void> unlink_entry(int parent, const char* name, int flags) {
  if (::unlinkat(parent, name, flags) == 0 || errno == ENOENT) return {};
  return Error::last_os();
}

// Removes one entry of an open directory; a directory is opened and returned
// instead, for its content to go first.
Result<std::optional<UniqueFd>> remove_or_open(int parent, const dirent& entry) {
  if (entry.d_type != DT_DIR && entry.d_type != DT_UNKNOWN) {
    if (::unlinkat(parent, entry.d_name, 0) == 0 || errno == ENOENT) return std::optional<UniqueFd>();
    if (errno != EISDIR) return Error::last_os();  // it has become a directory since the listing
  }
  auto directory = open_subdirectory(parent, entry.d_name);
  if (!directory) {
    if (directory.error().root_cause().os_code == ENOENT) return std::optional<UniqueFd>();
    return directory;
  }
  if (!*directory) {
    if (auto removed = unlink_entry(parent, entry.d_name, 0); !removed) return std::move(removed).error();
  }
  return directory;
}

// Empties an open directory, depth first, holding one descriptor per level.
Result<void> remove_content(UniqueFd top, const Lifetime& lifetime) {
  struct Level {
    DirStream listing;
    std::string name;  // in the level above
  };
  std::vector<Level> levels;
  auto first = listing_of(std::move(top));
  if (!first) return std::move(first).error();
  levels.push_back(Level{std::move(*first), {}});
  while (!levels.empty()) {
    if (lifetime.is_terminated()) return cancelled();
    DIR* listing = levels.back().listing.get();
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return Error::last_os();
      const std::string name = std::move(levels.back().name);
      levels.pop_back();
      if (levels.empty()) return {};
      if (auto removed = unlink_entry(::dirfd(levels.back().listing.get()), name.c_str(), AT_REMOVEDIR); !removed) {
        return removed;
      }
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto opened = remove_or_open(::dirfd(listing), *entry);
    if (!opened) return std::move(opened).error();
    if (!*opened) continue;
    auto below = listing_of(std::move(**opened));
    if (!below) return std::move(below).error();
    levels.push_back(Level{std::move(*below), std::string(name)});
  }
  return {};
}

// Removes what is at `name`: a directory with all its content, anything else
// (a link included) by unlinking it. Nothing there is an error.
Result<void> remove_all(const char* name, const Lifetime& lifetime) {
  struct stat metadata {};
  if (::lstat(name, &metadata) != 0) return Error::last_os();
  if (S_ISDIR(metadata.st_mode)) {
    auto directory = open_subdirectory(AT_FDCWD, name);
    if (!directory) return std::move(directory).error();
    if (*directory) {
      if (auto emptied = remove_content(std::move(**directory), lifetime); !emptied) return emptied;
      if (::rmdir(name) != 0) return Error::last_os();
      return {};
    }
    // Replaced by something else since the lstat: that goes instead.
  }
  if (::unlink(name) != 0) return Error::last_os();
  return {};
}

// ---- creating directories --------------------------------------------------------

bool is_directory(const char* name) {
  struct stat metadata {};
  return ::stat(name, &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// The path without its last component (and the separators before it);
// empty when nothing is left.
std::string_view parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// Creates one directory; one that is there already (made meanwhile, or a
// link to a directory) is success.
Result<void> make_one_directory(const std::string& name) {
  if (::mkdir(name.c_str(), 0777) == 0) return {};
  const int code = errno;
  if (is_directory(name.c_str())) return {};
  return Error::os(code);
}

std::string temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? std::string(tmpdir) : std::string("/tmp");
}

}  // namespace

Error cancelled() { return Error::io(IoKind::Interrupted, "the operation was cancelled"); }

Result<UniqueFd> open_for_reading(const fs::path& path) { return open_nonblocking(path, O_RDONLY); }

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0) return Error::last_os();
    if (written == 0) return Error::os(EIO);  // no progress and no reason: do not spin
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> check_target(const fs::path& target, TargetCheck check) {
  if (check == TargetCheck::none) return {};
  const bool exists = metadata_of(target, true).ok();
  if (check == TargetCheck::must_exist && !exists) return Error::io(IoKind::NotFound, "entity not found");
  if (check == TargetCheck::must_be_absent && exists) return Error::io(IoKind::AlreadyExists, "entity already exists");
  return {};
}

Result<void> copy_file(const fs::path& source, const fs::path& target, const Lifetime& lifetime) {
  auto in = open_for_reading(source);
  if (!in) return std::move(in).error();
  auto metadata = metadata_of(in->get());
  if (!metadata) return std::move(metadata).error();
  if (!S_ISREG(metadata->st_mode)) {
    return Error::io(IoKind::InvalidInput, "the source path is neither a regular file nor a symlink to a regular file");
  }
  auto out = open_copy_target(target, *metadata);
  if (!out) return std::move(out).error();
  if (auto copied = copy_content(in->get(), out->fd.get(), lifetime); !copied) return copied;
  // A new file usually has the bits already (the creation mask took none);
  // changing them anyway would cost a journalled inode update per file.
  const mode_t bits = metadata->st_mode & 07777;
  if (S_ISREG(out->metadata.st_mode) && (out->metadata.st_mode & 07777) != bits && ::fchmod(out->fd.get(), bits) != 0) {
    return Error::last_os();
  }
  return {};
}

Result<void> copy_dir_all(const fs::path& source, const fs::path& target, const Lifetime& lifetime) {
  if (!source.is_absolute() || !target.is_absolute()) {
    return Error(fmt::format("a directory is copied between absolute paths only, not from {} to {}", display(source),
                             display(target)));
  }
  return DirectoryCopy(source, target, lifetime).run();
}

namespace {

// A rename that must not replace a file: checking first and renaming after
// would replace one that appeared in between, so the kernel refuses to
// replace anything. What it refuses beyond the check (a dangling link, whose
// metadata cannot be taken following it) is replaced as the check allows;
// so is everything on a file system that cannot refuse.
Result<void> rename_without_replacing(const char* from, const char* to, const fs::path& target) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return {};
  const int code = errno;
  if (code == EEXIST) {
    if (auto checked = check_target(target, TargetCheck::must_be_absent); !checked) return checked;
  } else if (code != EINVAL && code != ENOSYS) {
    return Error::os(code);
  }
  if (::rename(from, to) != 0) return Error::last_os();
  return {};
}

}  // namespace

Result<void> move_file(const fs::path& source, const fs::path& target, TargetCheck check) {
  auto from = c_path(source);
  if (!from) return std::move(from).error();
  auto to = c_path(target);
  if (!to) return std::move(to).error();
  bool same_file = false;
  if (check == TargetCheck::must_be_absent && metadata_of(target, true)) {
    auto source_file = open_for_reading(source);
    if (!source_file) return std::move(source_file).error();
    auto target_file = open_for_reading(target);
    if (!target_file) return std::move(target_file).error();
    auto source_metadata = metadata_of(source_file->get());
    if (!source_metadata) return std::move(source_metadata).error();
    auto target_metadata = metadata_of(target_file->get());
    if (!target_metadata) return std::move(target_metadata).error();
    same_file = id_of(*source_metadata) == id_of(*target_metadata);
  }
  if (!same_file) {
    if (auto checked = check_target(target, check); !checked) return checked;
  }
  if (check == TargetCheck::must_be_absent && !same_file) return rename_without_replacing(*from, *to, target);
  if (::rename(*from, *to) != 0) return Error::last_os();
  return {};
}

Result<void> remove_path(const fs::path& path, bool recursive, const Lifetime& lifetime) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  struct stat metadata {};
  if (::stat(*name, &metadata) != 0) return {};
  if (::lstat(*name, &metadata) != 0) return Error::last_os();
  if (!S_ISDIR(metadata.st_mode)) {
    if (::unlink(*name) != 0) return Error::last_os();
    return {};
  }
  if (recursive) return remove_all(*name, lifetime);
  if (::rmdir(*name) != 0) return Error::last_os();
  return {};
}

Result<void> create_dir_all(const fs::path& path) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  // Walk up to the first directory that exists or can be made, then make the
  // ones below it on the way back down.
  std::vector<std::string> missing;
  std::string_view current = path.native();
  while (!current.empty()) {
    std::string candidate(current);
    if (::mkdir(candidate.c_str(), 0777) == 0) break;
    const int code = errno;
    if (code != ENOENT) {
      if (is_directory(candidate.c_str())) break;
      return Error::os(code);
    }
    missing.push_back(std::move(candidate));
    current = parent_of(current);
    if (current.empty() || current == missing.back()) return Error::os(code);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = make_one_directory(*it); !made) return made;
  }
  return {};
}

Result<fs::path> TempDirs::create() {
  std::string text = temporary_directory();
  if (text.back() != '/') text.push_back('/');
  text += fmt::format("zelko-{}", Uid::fresh());
  fs::path path(std::move(text));
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  if (::mkdir(*name, 0700) != 0) return Error::last_os();
  std::lock_guard lock(mutex_);
  if (!paths_) {
    // Not recorded, so nobody would remove it.
    (void)::rmdir(*name);
    return Error("this TempDirs is already disposed");
  }
  paths_->insert(path.native());
  return path;
}

void TempDirs::dispose() {
  // The lock is held through the removals, so that a second call returns only
  // once they are done.
  std::lock_guard lock(mutex_);
  if (!paths_) return;
  const auto paths = std::move(*paths_);
  paths_.reset();
  const LifetimeDef unending;
  for (const auto& path : paths) {
    if (auto removed = remove_all(path.c_str(), unending.handle()); !removed) {
      TRV_WARN(log, "Failed to delete temp directory {}: {}", utf8_lossy(path), removed.error());
    }
  }
}

}  // namespace trovand::util
