#include "apis/file_content.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/fs_util.hpp"

namespace trovand::apis {
namespace {

using util::retry_on_eintr;
using util::UniqueFd;

// The largest single copy request: copy_file_range and sendfile move at most
// about 2 GiB per call anyway.
constexpr std::size_t copy_request_limit = std::size_t{1} << 30;

Error unexpected_end() { return Error::io(IoKind::UnexpectedEof, "staged content ended early"); }

// Errors that mean "this way of copying is not available here", reported
// before anything was copied; the next way is tried.
bool copy_unsupported(int code) { return code == EXDEV || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS; }

enum class CopyStep { done, unsupported };

// Repeats a kernel copy call, which advances `in` by what it copied, until
// `length` bytes are copied.
template <typename CopyOnce>
Result<CopyStep> copy_in_kernel(std::uint64_t length, CopyOnce copy_once) {
  off_t in = 0;
  while (static_cast<std::uint64_t>(in) < length) {
    const auto request = static_cast<std::size_t>(std::min<std::uint64_t>(length - in, copy_request_limit));
    const ssize_t copied = retry_on_eintr([&] { return copy_once(in, request); });
    if (copied < 0) {
      if (in == 0 && copy_unsupported(errno)) return CopyStep::unsupported;
      return Error::last_os();
    }
    if (copied == 0) return unexpected_end();
  }
  return CopyStep::done;
}

Result<CopyStep> copy_with_copy_file_range(int staged, int target, std::uint64_t length) {
  loff_t out = 0;
  return copy_in_kernel(length, [&](off_t& in, std::size_t request) {
    loff_t from = in;
    const ssize_t copied = ::copy_file_range(staged, &from, target, &out, request, 0);
    in = from;
    return copied;
  });
}

// sendfile writes at the target's position, which is set to the start first.
Result<CopyStep> copy_with_sendfile(int staged, int target, std::uint64_t length) {
  if (::lseek(target, 0, SEEK_SET) < 0) return Error::last_os();
  return copy_in_kernel(length, [&](off_t& in, std::size_t request) { return ::sendfile(target, staged, &in, request); });
}

Result<void> copy_with_reads(int staged, int target, std::uint64_t length) {
  std::vector<std::uint8_t> buffer(file_block_size);
  std::uint64_t offset = 0;
  while (offset < length) {
    const auto request = static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size()));
    const ssize_t got = retry_on_eintr([&] { return ::pread(staged, buffer.data(), request, static_cast<off_t>(offset)); });
    if (got < 0) return Error::last_os();
    if (got == 0) return unexpected_end();
    std::size_t put = 0;
    while (put < static_cast<std::size_t>(got)) {
      const ssize_t written = retry_on_eintr([&] {
        return ::pwrite(target, buffer.data() + put, static_cast<std::size_t>(got) - put, static_cast<off_t>(offset + put));
      });
      if (written < 0) return Error::last_os();
      if (written == 0) return Error::os(EIO);
      put += static_cast<std::size_t>(written);
    }
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Copies bytes [0, length) of `staged` to offset 0 of `target`, by the
// fastest way the two files allow.
Result<void> copy_content(int staged, int target, std::uint64_t length) {
  if (length == 0) return {};
  auto kernel = copy_with_copy_file_range(staged, target, length);
  if (!kernel) return std::move(kernel).error();
  if (*kernel == CopyStep::done) return {};
  auto spliced = copy_with_sendfile(staged, target, length);
  if (!spliced) return std::move(spliced).error();
  if (*spliced == CopyStep::done) return {};
  return copy_with_reads(staged, target, length);
}

// Reserves the blocks the new content needs without changing the file's
// size. A file system that cannot reserve is copied to without reservation;
// after a failure the blocks reserved beyond the end are released again.
Result<void> reserve_space(int target, std::uint64_t old_length, std::uint64_t length) {
  if (length == 0) return {};
  const int rc = retry_on_eintr(
      [&] { return ::fallocate(target, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)); });
  if (rc == 0) return {};
  const int code = errno;
  if (code == EOPNOTSUPP || code == ENOSYS) return {};
  (void)retry_on_eintr([&] { return ::ftruncate(target, static_cast<off_t>(old_length)); });
  return Error::os(code);
}

Result<UniqueFd> open_unnamed(const char* directory) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  if (!fd) return Error::last_os();
  return fd;
}

std::string temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? std::string(tmpdir) : std::string("/tmp");
}

// For systems without O_TMPFILE: a fresh name, unlinked as soon as it exists.
Result<UniqueFd> open_and_unlink(const std::string& directory) {
  std::string name = directory;
  append_component(name, "trovand-upload-XXXXXX");
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Error::last_os();
  if (::unlink(name.c_str()) != 0) return Error::last_os();
  return fd;
}

}  // namespace

Result<std::shared_ptr<ReadWakeup>> ReadWakeup::create() {
  UniqueFd event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event) return Error::last_os();
  return std::shared_ptr<ReadWakeup>(new ReadWakeup(std::move(event)));
}

void ReadWakeup::fire() noexcept {
  const std::uint64_t one = 1;
  (void)!::write(event_.get(), &one, sizeof one);
}

namespace {

// Waits until `fd` can be read (or has an error or hang-up to report) or the
// wakeup fires; false for the wakeup.
Result<bool> wait_readable(int fd, const ReadWakeup& wakeup) {
  pollfd polled[2] = {{fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(polled, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error::last_os();
    if (polled[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

FileBlock read_block(int fd, FileBlock block, std::size_t size, bool fill, const ReadWakeup* wakeup) {
  block.length = 0;
  block.end = false;
  block.error.reset();
  block.buffer.resize(std::min(size, file_block_size));
  while (block.length < block.buffer.size()) {
    if (wakeup != nullptr) {
      auto readable = wait_readable(fd, *wakeup);
      if (!readable || !*readable) {
        block.error = readable ? util::cancelled() : std::move(readable).error();
        break;
      }
    }
    const std::size_t wanted = block.buffer.size() - block.length;
    const ssize_t got = retry_on_eintr([&] { return ::read(fd, block.buffer.data() + block.length, wanted); });
    if (got < 0) {
      block.error = Error::last_os();
      break;
    }
    if (got == 0) {
      block.end = true;
      break;
    }
    block.length += static_cast<std::size_t>(got);
    // A short read ends the block: a file whose reads wait for data (a
    // kernel log, a trace pipe, a file on a user-space file system) delivers
    // what it has now instead of after a whole block.
    if (!fill || static_cast<std::size_t>(got) < wanted) break;
  }
  return block;
}

void let_go(FileBlock block) {
  auto& buffer = block.buffer;
  if (buffer.capacity() == 0) return;
  // Only pages wholly inside the buffer: the allocator keeps its own records
  // right before and after it.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  const auto first = (start + page - 1) & ~(page - 1);
  const auto end = (start + buffer.capacity()) & ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

FileBlock read_block_at(int fd, FileBlock block, std::size_t size, std::uint64_t offset) {
  const off_t moved = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (moved != static_cast<off_t>(offset)) {
    block.length = 0;
    block.end = false;
    // A file whose position cannot be set but that does not say so.
    block.error = moved < 0 ? Error::last_os() : Error::os(ESPIPE);
    return block;
  }
  return read_block(fd, std::move(block), size, true);
}

Result<util::Sha1::Digest> digest_from_start(int fd) {
  util::Sha1 sha1;
  std::vector<std::uint8_t> buffer(file_block_size);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = retry_on_eintr([&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
    if (got < 0) return Error::last_os();
    if (got == 0) return sha1.finish();
    sha1.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    offset += got;
  }
}

Result<UniqueFd> create_staging_file(const LocalPath& directory) {
  if (directory.native().find('\0') == std::string::npos) {
    if (auto beside = open_unnamed(directory.c_str())) return beside;
  }
  const std::string temporary = temporary_directory();
  auto unnamed = open_unnamed(temporary.c_str());
  if (unnamed) return unnamed;
  const auto code = unnamed.error().root_cause().os_code;
  if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL) return open_and_unlink(temporary);
  return std::move(unnamed).error();
}

Result<bool> replace_content(int target, int staged, std::uint64_t length) {
  struct stat metadata {};
  if (::fstat(target, &metadata) != 0) return Error::last_os();
  if (!S_ISREG(metadata.st_mode)) {
    if (retry_on_eintr([&] { return ::ftruncate(target, 0); }) != 0) return Error::last_os();
    if (auto copied = copy_content(staged, target, length); !copied) return std::move(copied).error();
    return false;
  }
  const auto old_length = static_cast<std::uint64_t>(metadata.st_size);
  if (auto reserved = reserve_space(target, old_length, length); !reserved) return std::move(reserved).error();
  if (auto copied = copy_content(staged, target, length); !copied) return std::move(copied).error();
  if (retry_on_eintr([&] { return ::ftruncate(target, static_cast<off_t>(length)); }) != 0) return Error::last_os();
  return true;
}

util::Awaitable<void> close_on_pool(util::BlockingPool& pool, SharedFd file) {
  if (!file) co_return;
  co_await util::run_blocking(pool, [file = std::move(file)]() mutable {
    file.reset();
    return true;
  });
}

Error stream_failure(const rpc::FailureInfo& failure) {
  for (const auto* text : {&failure.request_error, &failure.transport_error, &failure.producer_cancelled,
                           &failure.security_error, &failure.authentication_error}) {
    if (*text) return Error(**text);
  }
  return Error("the byte stream failed");
}

}  // namespace trovand::apis
