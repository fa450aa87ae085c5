#include "apis/fs_api.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "logging/logging.hpp"
#include "util/fd.hpp"
#include "util/utf8.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::fs_api"};

// Reads are this size: the whole file never sits in memory.
constexpr std::size_t read_chunk_size = 8192;

using util::retry_on_eintr;
using util::UniqueFd;

std::string path_context(const LocalPath& path) { return fmt::format("path: {}", display(path)); }

// The path for a system call. A NUL byte (a client may send "\u0000" in a
// component) would silently cut the name short, so it is refused.
Result<const char*> c_path(const LocalPath& path) {
  if (path.native().find('\0') != std::string::npos) {
    return Error::io(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  return path.c_str();
}

// Opens `path` read-only. O_NOCTTY keeps a terminal device from becoming the
// daemon's controlling terminal.
Result<UniqueFd> open_for_reading(const LocalPath& path, int extra_flags = 0) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | extra_flags;
  UniqueFd fd(retry_on_eintr([&] { return ::open(*name, flags); }));
  if (!fd) return Error::last_os();
  return fd;
}

Result<struct stat> metadata_of(const LocalPath& path, bool follow_symlinks) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  struct stat metadata {};
  const int rc = retry_on_eintr([&] { return follow_symlinks ? ::stat(*name, &metadata) : ::lstat(*name, &metadata); });
  if (rc != 0) return Error::last_os();
  return metadata;
}

// ---- listDirectory ----------------------------------------------------------

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

Result<DirStream> open_directory(const LocalPath& path) {
  auto fd = open_for_reading(path, O_DIRECTORY);
  if (!fd) return std::move(fd).error();
  DirStream stream(::fdopendir(fd->get()));
  if (!stream) return Error::last_os();
  fd->release();  // the stream owns it now
  return stream;
}

// The entries of one directory in the order the system returns them. The
// entry type comes from the directory itself (d_type); a file system that
// does not report it, and every entry when attributes are wanted, costs one
// fstatat relative to the open directory.
Result<std::vector<FileInfo>> read_directory(const LocalPath& path, bool with_attrs) {
  auto stream = open_directory(path);
  if (!stream) return std::move(stream).error();
  const int dir_fd = ::dirfd(stream->get());
  std::vector<FileInfo> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream->get());
    if (entry == nullptr) {
      if (errno != 0) return Error::last_os();
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;

    struct stat metadata {};
    const bool need_metadata = with_attrs || entry->d_type == DT_UNKNOWN;
    if (need_metadata) {
      const int rc = retry_on_eintr([&] { return ::fstatat(dir_fd, entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW); });
      // An entry removed between reading the directory and looking at it is
      // no longer part of the directory; failing the whole listing for it
      // would make a busy directory unlistable.
      if (rc != 0 && errno == ENOENT) continue;
      if (rc != 0) return Error::last_os();
    }

    FileInfo info;
    info.name = util::utf8_lossy(name);
    info.is_directory = need_metadata ? S_ISDIR(metadata.st_mode) : entry->d_type == DT_DIR;
    // The last name of the entry's full path is the entry's own name.
    if (with_attrs) info.attributes = FileAttributes::of(metadata, name);
    entries.push_back(std::move(info));
  }
}

// ---- canonicalize, readSymlink ------------------------------------------------

Result<LocalPath> real_path(const LocalPath& path) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(*name, nullptr), &std::free);
  if (!resolved) return Error::last_os();
  return LocalPath(resolved.get());
}

Result<std::string> link_target(const LocalPath& path) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(*name, target.data(), target.size());
    if (length < 0) return Error::last_os();
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut short: try again with more room
  }
}

// A relative target is joined to the link's directory as it is, so ".."
// stays in the result.
Result<LocalPath> resolve_link(const LocalPath& path) {
  auto target = link_target(path);
  if (!target) return std::move(target).error();
  if (!target->empty() && target->front() == '/') return LocalPath(std::move(*target));
  std::string joined = parent_path(path).value_or(LocalPath()).native();
  append_component(joined, *target);
  return LocalPath(std::move(joined));
}

// Attaches "path: {}" to a failure of the file-system step only; a result
// that has no protocol form fails the call as it is.
Result<ProtocolPath> protocol_form(Result<LocalPath> local, const LocalPath& requested) {
  if (!local) return std::move(local).error().context(path_context(requested));
  return to_protocol_path(*local);
}

// ---- sameFile, fileHash --------------------------------------------------------

struct FileIdentity {
  dev_t device;
  ino_t inode;
};

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
Result<FileIdentity> identity_of(const LocalPath& path) {
  auto fd = open_for_reading(path, O_NONBLOCK);
  if (!fd) return std::move(fd).error();
  struct stat metadata {};
  if (::fstat(fd->get(), &metadata) != 0) return Error::last_os();
  return FileIdentity{metadata.st_dev, metadata.st_ino};
}

Result<bool> compare_files(const LocalPath& source, const LocalPath& target) {
  auto context = [&] { return fmt::format("source: {}, target: {}", display(source), display(target)); };
  auto first = identity_of(source);
  if (!first) return std::move(first).error().context(context());
  auto second = identity_of(target);
  if (!second) return std::move(second).error().context(context());
  return first->device == second->device && first->inode == second->inode;
}

// The digest of everything from the descriptor's position to its end.
Result<util::Sha1::Digest> digest_of(int fd) {
  util::Sha1 sha1;
  std::array<std::uint8_t, read_chunk_size> buffer{};
  for (;;) {
    const ssize_t length = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (length < 0) return Error::last_os();
    if (length == 0) return sha1.finish();
    sha1.update(std::span(buffer.data(), static_cast<std::size_t>(length)));
  }
}

Result<HashText> hash_file(const LocalPath& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error().context(path_context(path));
  auto digest = digest_of(fd->get());
  if (!digest) return std::move(digest).error().context(path_context(path));
  return hash_text(*digest);
}

// ---- getGreeting, userHome ------------------------------------------------------

std::string host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size()) != 0) {
    TRV_WARN(log, "error on getting host name {}", Error::last_os().full_text());
    return "undefined";
  }
  return util::utf8_lossy(std::string_view(buffer.data(), ::strnlen(buffer.data(), buffer.size())));
}

std::optional<LocalPath> home_from_user_database() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  constexpr std::size_t buffer_limit = std::size_t{1} << 20;
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  for (;;) {
    rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buffer.size() < buffer_limit) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return LocalPath(found->pw_dir);
}

// HOME when set and not empty, else the user database's entry for the real
// user id.
std::optional<LocalPath> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return LocalPath(home);
  return home_from_user_database();
}

Error job_failure(const std::exception& e) { return Error(fmt::format("File-system job failed: {}", e.what())); }

}  // namespace

HashText hash_text(const util::Sha1::Digest& digest) { return HashText{{digest.begin(), digest.end()}}; }

std::optional<IOError> IOError::from_error(const Error& error) {
  const Error::Link& cause = error.root_cause();
  if (!cause.io_kind) return std::nullopt;
  std::string message = fmt::format("{}, {}", cause.text, error.outermost().text);
  switch (*cause.io_kind) {
    case IoKind::NotFound:
      return IOError{FileNotFound{std::move(message)}};
    case IoKind::PermissionDenied:
      return IOError{PermissionDenied{std::move(message)}};
    case IoKind::AlreadyExists:
      return IOError{FileAlreadyExists{std::move(message)}};
    default:
      return IOError{Other{std::move(message)}};
  }
}

FileAttributes FileAttributes::of(const struct stat& metadata, std::string_view last_name) {
  const mode_t type = metadata.st_mode & S_IFMT;
  FileAttributes attributes;
  attributes.is_directory = type == S_IFDIR;
  const bool is_file = type == S_IFREG;
  attributes.is_symlink = type == S_IFLNK;
  attributes.is_special = !is_file && !attributes.is_directory && !attributes.is_symlink;
  attributes.is_readonly = (metadata.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  attributes.length = static_cast<std::uint64_t>(metadata.st_size);
  const timespec& modified = metadata.st_mtim;
  attributes.last_modified = modified.tv_sec < 0 ? 0
                                                 : static_cast<std::uint64_t>(modified.tv_sec) * 1000 +
                                                       static_cast<std::uint64_t>(modified.tv_nsec) / 1'000'000;
  attributes.is_hidden = !last_name.empty() && last_name.front() == '.' && util::is_valid_utf8(last_name);
  attributes.case_sensitivity = true;
  return attributes;
}

FsApi::FsApi(Uid instance, util::BlockingPool& blocking) : instance_(instance), blocking_(blocking) {}

template <typename T, typename Job>
Awaitable<Result<RpcResult<T>>> FsApi::run_file_job(Job job) {
  std::optional<Result<T>> outcome;
  try {
    outcome.emplace(co_await util::run_blocking(blocking_, std::move(job)));
  } catch (const std::exception& e) {
    co_return job_failure(e);
  }
  co_return to_rpc_result(std::move(*outcome));
}

Awaitable<TrvGreeting> FsApi::get_greeting() {
  TRV_TRACE(log, "FsApi#get_greeting");
  // gethostname only copies the kernel's name: no need for the blocking pool.
  co_return TrvGreeting{instance_, host_name(), true, current_os(), {Root::unix_root()}};
}

Awaitable<Result<std::optional<ProtocolPath>>> FsApi::user_home() {
  std::optional<LocalPath> home;
  try {
    // The user database may be a network service.
    home = co_await util::run_blocking(blocking_, [] { return home_directory(); });
  } catch (const std::exception& e) {
    co_return job_failure(e);
  }
  if (!home) co_return std::optional<ProtocolPath>();
  auto converted = to_protocol_path(*home);
  if (!converted) co_return std::move(converted).error();
  co_return std::optional<ProtocolPath>(std::move(converted).value());
}

Awaitable<Result<RpcResult<std::vector<FileInfo>>>> FsApi::list_directory(ProtocolPath path, bool with_attrs) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#list_directory({})", display(local));
  co_return co_await run_file_job<std::vector<FileInfo>>([local, with_attrs]() -> Result<std::vector<FileInfo>> {
    auto entries = read_directory(local, with_attrs);
    if (!entries) return std::move(entries).error().context(path_context(local));
    return entries;
  });
}

Awaitable<Result<RpcResult<FileAttributes>>> FsApi::file_attributes(ProtocolPath path, bool follow_symlinks) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#file_attributes({})", display(local));
  co_return co_await run_file_job<FileAttributes>([local, follow_symlinks]() -> Result<FileAttributes> {
    auto metadata = metadata_of(local, follow_symlinks);
    if (!metadata) return std::move(metadata).error().context(path_context(local));
    // The requested name decides isHidden, not a link's target.
    return FileAttributes::of(*metadata, file_name(local));
  });
}

Awaitable<Result<RpcResult<ProtocolPath>>> FsApi::canonicalize(ProtocolPath path) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#canonicalize({})", display(local));
  co_return co_await run_file_job<ProtocolPath>([local] { return protocol_form(real_path(local), local); });
}

Awaitable<Result<RpcResult<ProtocolPath>>> FsApi::read_symlink(ProtocolPath path) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#read_symlink({})", display(local));
  co_return co_await run_file_job<ProtocolPath>([local] { return protocol_form(resolve_link(local), local); });
}

Awaitable<Result<RpcResult<bool>>> FsApi::same_file(ProtocolPath source, ProtocolPath target) {
  LocalPath local_source = to_local_path(source);
  LocalPath local_target = to_local_path(target);
  co_return co_await run_file_job<bool>(
      [local_source, local_target] { return compare_files(local_source, local_target); });
}

Awaitable<Result<RpcResult<HashText>>> FsApi::file_hash(ProtocolPath path) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#file_hash({})", display(local));
  co_return co_await run_file_job<HashText>([local] { return hash_file(local); });
}

}  // namespace trovand::apis
