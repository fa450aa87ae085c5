/*
 * Blocking POSIX steps behind the file service. Each function here that makes a system call on a
 * path checks it through c_path first, so a name holding a NUL byte fails before any call.
 * Failures are the OS error taken from errno right after the failing call. open_for_reading is the
 * shared way to get a descriptor: identity_of, hash_file and change_execute_bits open through it
 * and then work on the descriptor. digest_of reads in fixed-size chunks and checks the lifetime
 * between reads.
 */
#include "apis/posix_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "util/fs_util.hpp"
#include "util/lifetimes.hpp"

namespace trovand::apis {

using util::retry_on_eintr;
using util::UniqueFd;

// Reads for hashing take this much at once.
constexpr std::size_t hash_read_size = 8192;

std::string path_context(const LocalPath& path) { return fmt::format("path: {}", display(path)); }

Result<const char*> c_path(const LocalPath& path) {
  // native() is a std::string that can hold a NUL inside it, so the search covers its whole length
  // and not just the part before the first NUL.
  if (path.native().find('\0') != std::string::npos) {
    return Error::io(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  return path.c_str();
}

Result<UniqueFd> open_for_reading(const LocalPath& path, int extra_flags) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer,
  // holding a thread of the blocking pool for as long as none comes.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags;
  UniqueFd fd(retry_on_eintr([&] { return ::open(*name, flags); }));
  // A failed open leaves fd empty; errno is read here, before any other call can change it.
  if (!fd) return Error::last_os();
  // The open itself always used O_NONBLOCK. It is cleared again unless the caller asked for it:
  // hash_file passes nothing and gets blocking reads, while identity_of passes O_NONBLOCK and
  // keeps it.
  if ((extra_flags & O_NONBLOCK) == 0) {
    // Reads block as usual from here on.
    const int status = ::fcntl(fd.get(), F_GETFL);
    // F_GETFL returns all status flags, and only O_NONBLOCK is cleared from them. If either fcntl
    // fails, fd closes on return.
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Error::last_os();
  }
  return fd;
}

Result<struct stat> metadata_of(const LocalPath& path, bool follow_symlinks) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  struct stat metadata {};
  // lstat describes a symbolic link itself; stat describes the file it leads to.
  const int rc = retry_on_eintr([&] { return follow_symlinks ? ::stat(*name, &metadata) : ::lstat(*name, &metadata); });
  if (rc != 0) return Error::last_os();
  return metadata;
}

Result<LocalPath> real_path(const LocalPath& path) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  // With a null buffer, realpath allocates its result with malloc, and the unique_ptr frees it on
  // every return.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(*name, nullptr), &std::free);
  if (!resolved) return Error::last_os();
  return LocalPath(resolved.get());
}

namespace {

Result<std::string> link_target(const LocalPath& path) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  // readlink writes no terminating NUL and returns the byte count, so the string is cut to that
  // length.
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(*name, target.data(), target.size());
    if (length < 0) return Error::last_os();
    // A length equal to the buffer size may mean the target was cut short, so only a shorter
    // result is final. For example, a 300-byte target fills 256 bytes, the buffer grows to 512,
    // and the next call returns 300.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut short: try again with more room
  }
}

}  // namespace

Result<LocalPath> resolve_link(const LocalPath& path) {
  auto target = link_target(path);
  if (!target) return std::move(target).error();
  if (!target->empty() && target->front() == '/') return LocalPath(std::move(*target));
  // For link /x/l with target ../y, the parent is /x and the result is /x/../y. A path with no
  // names joins onto an empty string, leaving the target alone.
  std::string joined = parent_path(path).value_or(LocalPath()).native();
  append_component(joined, *target);
  return LocalPath(std::move(joined));
}

namespace {

// Device and inode together name one file; inode numbers alone repeat across file systems.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
Result<FileIdentity> identity_of(const LocalPath& path) {
  auto fd = open_for_reading(path, O_NONBLOCK);
  if (!fd) return std::move(fd).error();
  struct stat metadata {};
  // fstat on the open descriptor describes the file actually opened, after any links.
  if (::fstat(fd->get(), &metadata) != 0) return Error::last_os();
  return FileIdentity{metadata.st_dev, metadata.st_ino};
}

}  // namespace

Result<bool> compare_files(const LocalPath& source, const LocalPath& target) {
  // The context text is built only on a failure path.
  auto context = [&] { return fmt::format("source: {}, target: {}", display(source), display(target)); };
  auto first = identity_of(source);
  if (!first) return std::move(first).error().context(context());
  auto second = identity_of(target);
  if (!second) return std::move(second).error().context(context());
  return first->device == second->device && first->inode == second->inode;
}

Result<util::Sha1::Digest> digest_of(int fd, const util::Lifetime* lifetime) {
  util::Sha1 sha1;
  std::array<std::uint8_t, hash_read_size> buffer{};
  for (;;) {
    // The check comes before every read, the first one included. A null lifetime skips it.
    if (lifetime != nullptr && lifetime->is_terminated()) return util::cancelled();
    const ssize_t length = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (length < 0) return Error::last_os();
    // A read of 0 bytes is end of file, and the digest covers every byte read so far.
    if (length == 0) return sha1.finish();
    sha1.update(std::span(buffer.data(), static_cast<std::size_t>(length)));
  }
}

Result<HashText> hash_file(const LocalPath& path, const util::Lifetime& lifetime) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error().context(path_context(path));
  auto digest = digest_of(fd->get(), &lifetime);
  if (!digest) return std::move(digest).error().context(path_context(path));
  return hash_text(*digest);
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
Result<void> change_execute_bits(const LocalPath& path, bool executable) {
  auto fd = open_for_reading(path, O_NONBLOCK);
  if (!fd) return std::move(fd).error();
  struct stat metadata {};
  if (::fstat(fd->get(), &metadata) != 0) return Error::last_os();
  // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits of st_mode.
  const mode_t old_mode = metadata.st_mode & 07777;
  // Masking with 0666 also drops set-user-id, set-group-id and sticky bits.
  const mode_t new_mode = executable ? (old_mode | 0111) : (old_mode & 0666);
  if (retry_on_eintr([&] { return ::chmod(path.c_str(), new_mode); }) != 0) return Error::last_os();
  return {};
}

}  // namespace trovand::apis
