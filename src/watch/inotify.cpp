#include "watch/inotify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

#include "util/fd.hpp"

namespace trovand::watch {
namespace {

namespace asio = boost::asio;

// What can change what a client sees; see the header for what is left out.
constexpr std::uint32_t watched_events = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE |
                                         IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

// Room for at least a few thousand events per read; the kernel never splits one.
constexpr std::size_t read_buffer_size = 64 * 1024;

// Entries reported from the scans of new directories, per decoded buffer. A
// tree moved into a recursive watch can hold millions; beyond this the
// subscribers are told to rescan instead (an `Overflow`).
constexpr std::size_t max_reported_entries = 16384;

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string_view kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::access: return "Access";
    case EventKind::create: return "Create";
    case EventKind::modify: return "Modify";
    case EventKind::remove: return "Remove";
    case EventKind::other: return "Other";
  }
  return "Other";
}

bool fatal_for_a_tree(int error) { return error == ENOSPC || error == ENOMEM || error == EBADF; }

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle open_directory(const std::string& path) {
  util::UniqueFd fd(util::retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return nullptr;
  DirHandle dir(::fdopendir(fd.get()));
  if (dir) fd.release();
  return dir;
}

bool is_directory_entry(const dirent& entry, const std::string& path) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Notifications of one decoded buffer, and the entries its new directories held.
struct Inotify::Report {
  std::vector<Notification>& out;
  std::size_t entries = 0;
  bool capped = false;

  void entry(std::string path) {
    if (entries < max_reported_entries) {
      out.push_back(Event{EventKind::create, std::move(path)});
      ++entries;
    } else if (!capped) {
      capped = true;
      out.push_back(Overflow{});
    }
  }
};

std::string describe(const Notification& notification) {
  struct Describe {
    std::string operator()(const Event& e) const {
      return fmt::format("Event {{ kind: {}, path: \"{}\" }}", kind_name(e.kind), e.path.native());
    }
    std::string operator()(const Overflow&) const { return "Overflow"; }
    std::string operator()(const Unwatched& u) const {
      return fmt::format("Unwatched {{ path: \"{}\" }}", u.path.native());
    }
    std::string operator()(const Error& e) const { return e.full_text(); }
  };
  return std::visit(Describe{}, notification);
}

EventKind classify(std::uint32_t mask) noexcept {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return EventKind::create;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) return EventKind::remove;
  // Closing after writing counts as a change: writes through a shared
  // mapping announce themselves no other way.
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) return EventKind::modify;
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return EventKind::access;
  return EventKind::other;
}

Error add_watch_error(int code) {
  if (code == ENOSPC) return Error("the limit of inotify watches is reached (/proc/sys/fs/inotify/max_user_watches)");
  return Error::os(code);
}

Error init_error(int code) {
  if (code == EMFILE) {
    return Error(
        "the limit of inotify instances (/proc/sys/fs/inotify/max_user_instances) or of open files is reached");
  }
  return Error::os(code);
}

Result<std::unique_ptr<Inotify>> Inotify::open(const asio::any_io_executor& executor) {
  util::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return init_error(errno);
  asio::posix::stream_descriptor descriptor(executor);
  boost::system::error_code ec;
  descriptor.assign(fd.get(), ec);
  if (ec) return Error::os(ec.value()).context("failed to register the inotify descriptor");
  const int number = fd.release();
  return std::make_unique<Inotify>(Key{}, std::move(descriptor), number);
}

Inotify::Inotify(Key, asio::posix::stream_descriptor descriptor, int fd)
    : descriptor_(std::move(descriptor)), buffer_(read_buffer_size), fd_(fd) {}

Inotify::~Inotify() = default;

void Inotify::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::uint64_t Inotify::add_watch_calls() const {
  std::lock_guard lock(mutex_);
  return add_watch_calls_;
}

Inotify::Added Inotify::add_one(const std::string& path, bool recursive, bool directory_only) {
  const std::uint32_t mask = watched_events | (directory_only ? IN_ONLYDIR | IN_DONT_FOLLOW : 0);
  std::lock_guard lock(mutex_);
  // The lock keeps the descriptor's number from being closed and reused
  // while the call runs.
  if (closed_) return Added{-1, EBADF, false};
  ++add_watch_calls_;
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0) return Added{-1, errno, false};
  auto [found, created] = watches_.try_emplace(wd, Watch{path, recursive, false});
  Watch& watch = found->second;
  if (!created) {
    watch.recursive = watch.recursive || recursive;
    if (watch.path != path) {
      // The same inode under a new name: it was moved here.
      if (auto old = by_path_.find(watch.path); old != by_path_.end() && old->second == wd) by_path_.erase(old);
      watch.path = path;
      watch.moved_in = true;
    }
  }
  by_path_[path] = wd;
  return Added{wd, 0, created};
}

// Watches `root` and every directory below it, depth first; `report`, when
// given, hears of every entry found. Directories that vanish or cannot be read
// meanwhile are skipped; the error number of a failure that ends the walk, else 0.
int Inotify::walk(const std::string& root, bool root_requested, Report* report, std::vector<int>& created) {
  std::vector<std::string> pending{root};
  bool at_root = true;
  while (!pending.empty()) {
    const std::string directory = std::move(pending.back());
    pending.pop_back();
    // A requested root may be a file, and is canonical; everything below is
    // watched only as the directory it was found to be.
    const bool requested = at_root && root_requested;
    at_root = false;
    const auto added = add_one(directory, true, !requested);
    if (added.error != 0) {
      if (requested || fatal_for_a_tree(added.error)) return added.error;
      continue;
    }
    if (added.created) created.push_back(added.wd);
    auto dir = open_directory(directory);
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string path = join(directory, name);
      const bool is_directory = is_directory_entry(*entry, path);
      if (report) report->entry(path);
      if (is_directory) pending.push_back(std::move(path));
    }
  }
  return 0;
}

void Inotify::remove_watches(const std::vector<int>& wds) {
  std::lock_guard lock(mutex_);
  for (const int wd : wds) {
    auto found = watches_.find(wd);
    if (found == watches_.end()) continue;
    if (auto path = by_path_.find(found->second.path); path != by_path_.end() && path->second == wd) {
      by_path_.erase(path);
    }
    watches_.erase(found);
    if (!closed_) ::inotify_rm_watch(fd_, wd);
  }
}

Result<void> Inotify::add_watch(const std::filesystem::path& path, bool recursive) {
  const std::string root = path.native();
  if (!recursive) {
    const auto added = add_one(root, false, false);
    if (added.error != 0) return add_watch_error(added.error);
    return {};
  }
  std::vector<int> created;
  if (const int error = walk(root, true, nullptr, created); error != 0) {
    // Half a tree would only use up the kernel's watches for nobody.
    remove_watches(created);
    return add_watch_error(error);
  }
  std::lock_guard lock(mutex_);
  recursive_roots_.insert(root);
  return {};
}

util::Awaitable<Result<std::vector<std::byte>>> Inotify::read() {
  auto [ec, size] =
      co_await descriptor_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return Error::os(ec.value()).context("failed to read inotify events");
  co_return std::vector<std::byte>(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<Notification> Inotify::decode(std::span<const std::byte> bytes) {
  std::vector<Notification> out;
  Report report{out};
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(inotify_event)) {
    inotify_event header;
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    const std::size_t name_offset = offset + sizeof header;
    if (bytes.size() - name_offset < header.len) break;  // never from the kernel
    const char* name = reinterpret_cast<const char*>(bytes.data() + name_offset);
    decode_one(header.wd, header.mask, std::string_view(name, ::strnlen(name, header.len)), report);
    offset = name_offset + header.len;
  }
  return out;
}

void Inotify::decode_one(int wd, std::uint32_t mask, std::string_view name, Report& report) {
  if (mask & IN_Q_OVERFLOW) {
    report.out.push_back(Overflow{});
    // Directories created while events were lost are not watched yet.
    rewalk_recursive_roots(report.out);
    return;
  }
  std::unique_lock lock(mutex_);
  auto found = watches_.find(wd);
  if (found == watches_.end()) return;  // a watch forgotten already
  const std::string base = found->second.path;
  const bool recursive = found->second.recursive;
  if (mask & IN_IGNORED) {
    auto path = by_path_.find(base);
    const bool current = path != by_path_.end() && path->second == wd;
    if (current) {
      by_path_.erase(path);
      recursive_roots_.erase(base);
    }
    watches_.erase(found);
    lock.unlock();
    if (current) report.out.push_back(Unwatched{base});
    return;
  }
  bool moved_away = false;
  if (mask & IN_MOVE_SELF) {
    // Unless the move brought it into a watched tree (and its watch already
    // carries the new name), its name now means something else.
    moved_away = !std::exchange(found->second.moved_in, false);
  }
  lock.unlock();

  const bool about_itself = name.empty();
  std::string path = about_itself ? base : join(base, name);
  report.out.push_back(Event{classify(mask), path});
  if ((mask & IN_MOVED_FROM) && !about_itself) forget_tree(path, report.out);
  if (moved_away) forget_tree(base, report.out);
  if (recursive && !about_itself && (mask & IN_ISDIR) && (mask & (IN_CREATE | IN_MOVED_TO))) follow(path, report);
}

// Drops the watches on `path` and below: their names are stale.
void Inotify::forget_tree(const std::string& path, std::vector<Notification>& out) {
  std::vector<std::string> forgotten;
  {
    std::lock_guard lock(mutex_);
    auto forget = [&](std::map<std::string, int>::iterator entry) {
      if (!closed_) ::inotify_rm_watch(fd_, entry->second);
      watches_.erase(entry->second);
      recursive_roots_.erase(entry->first);
      forgotten.push_back(entry->first);
      return by_path_.erase(entry);
    };
    if (auto exact = by_path_.find(path); exact != by_path_.end()) forget(exact);
    const std::string prefix = join(path, "");
    for (auto entry = by_path_.lower_bound(prefix); entry != by_path_.end() && entry->first.starts_with(prefix);) {
      entry = forget(entry);
    }
  }
  for (auto& name : forgotten) out.push_back(Unwatched{std::move(name)});
}

// A directory appeared in a recursive watch: watch it and what it already
// holds (a `mkdir -p` runs ahead of us), and report what it holds.
void Inotify::follow(const std::string& directory, Report& report) {
  std::vector<int> created;
  const int error = walk(directory, false, &report, created);
  if (error == ENOSPC || error == ENOMEM) {
    report.out.push_back(add_watch_error(error).context(fmt::format("failed to watch {}", directory)));
  }
}

void Inotify::rewalk_recursive_roots(std::vector<Notification>& out) {
  std::set<std::string> roots;
  {
    std::lock_guard lock(mutex_);
    roots = recursive_roots_;
  }
  for (const auto& root : roots) {
    std::vector<int> created;
    const int error = walk(root, false, nullptr, created);
    if (error == ENOSPC || error == ENOMEM) {
      out.push_back(add_watch_error(error).context(fmt::format("failed to watch {}", root)));
    }
  }
}

}  // namespace trovand::watch
