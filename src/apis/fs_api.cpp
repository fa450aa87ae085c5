#include "apis/fs_api.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "apis/file_content.hpp"
#include "logging/logging.hpp"
#include "util/fd.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::fs_api"};

// Reads are this size: the whole file never sits in memory. It is also the
// largest chunk a read stream carries.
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

// ---- streams of file content: shared pieces -----------------------------------

// An open file shared by a streaming task and the blocking jobs working on
// it. A job still running when its task has ended (cancelled at shut-down)
// must not find the descriptor closed and its number given to another file.
using SharedFd = std::shared_ptr<UniqueFd>;

SharedFd share(UniqueFd fd) { return std::make_shared<UniqueFd>(std::move(fd)); }

// Closes the file on the blocking pool (closing may flush, and an unnamed
// staged file frees its blocks then); a job still holding it closes it when
// it ends instead.
util::Awaitable<void> close_on_pool(util::BlockingPool& pool, SharedFd file) {
  if (!file) co_return;
  co_await util::run_blocking(pool, [file = std::move(file)]() mutable {
    file.reset();
    return true;
  });
}

// The error of a client-fed stream that failed: the client's own failure,
// or the daemon's cut (connection or route closed, overflow, an element that
// does not decode), which arrives the same way.
Error stream_failure(const rpc::FailureInfo& failure) {
  for (const auto* text : {&failure.request_error, &failure.transport_error, &failure.producer_cancelled,
                           &failure.security_error, &failure.authentication_error}) {
    if (*text) return Error(**text);
  }
  return Error("the byte stream failed");
}

// ---- readFile, readFileWithAttributes -------------------------------------------

struct OpenedForReading {
  SharedFd file;
  struct stat metadata;
};

Result<OpenedForReading> open_for_streaming(const LocalPath& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error().context(path_context(path));
  struct stat metadata {};
  if (::fstat(fd->get(), &metadata) != 0) return Error::last_os().context(path_context(path));
  return OpenedForReading{share(std::move(*fd)), metadata};
}

util::StartedJob<FileBlock> read_ahead(util::BlockingPool& pool, const SharedFd& file, bool fill, FileBlock block) {
  return util::start_blocking(pool, [file, fill, block = std::move(block)]() mutable {
    return read_block(file->get(), std::move(block), fill);
  });
}

// Sends the block's bytes as chunks of at most read_chunk_size, waiting for
// room each time; false once the client's side is gone.
util::Awaitable<bool> send_chunks(FsApi::ByteSender& out, const FileBlock& block) {
  for (std::size_t offset = 0; offset < block.length; offset += read_chunk_size) {
    const auto begin = block.buffer.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto end = block.buffer.begin() + static_cast<std::ptrdiff_t>(std::min(block.length, offset + read_chunk_size));
    if (!co_await out.send(RpcResult<Base64>::success(Base64{{begin, end}}))) co_return false;
  }
  co_return true;
}

// Streams an open file to the client. Blocks of file_block_size are read on
// the blocking pool, the next one while the current one is being sent, so a
// stream holds two blocks at most; the client's credit paces the sending and
// with it the reading. `fill` is false for pipes and terminals, whose reads
// deliver whatever is there.
util::Awaitable<void> stream_file(util::BlockingPool& pool, SharedFd file, bool fill, FsApi::ByteSender out,
                                  LocalPath path) {
  auto next = read_ahead(pool, file, fill, FileBlock{});
  FileBlock spare;
  bool client_gone = false;
  for (;;) {
    FileBlock block = co_await next.wait();
    if (!block.last()) next = read_ahead(pool, file, fill, std::move(spare));
    if (!co_await send_chunks(out, block)) {
      client_gone = true;
      break;
    }
    if (block.error) {
      // The error's own text: the stream already names the file.
      const auto& cause = block.error->root_cause();
      (void)co_await out.send(RpcResult<Base64>::failure(
          IOError::of_kind(cause.io_kind.value_or(IoKind::Other), block.error->message())));
      break;
    }
    if (block.end) break;
    spare = std::move(block);
  }
  co_await close_on_pool(pool, std::move(file));
  if (client_gone) {
    TRV_DEBUG(log, "Reading {} stopped: the client's side of the stream is gone", display(path));
    co_await out.close(Error("the client's side of the byte stream is gone").context(path_context(path)));
  }
}

// ---- writeFile, createFile --------------------------------------------------------

// Writes a client's chunks to a file in batches of file_block_size, one
// blocking job per batch; the next batch fills while the last one is written.
// With a digest, each job also hashes the batch it wrote.
class BatchWriter {
 public:
  BatchWriter(util::BlockingPool& pool, SharedFd file, std::shared_ptr<util::Sha1> digest)
      : pool_(pool), file_(std::move(file)), digest_(std::move(digest)) {
    batch_.reserve(file_block_size);
  }

  std::uint64_t written() const { return total_; }

  util::Awaitable<Result<void>> add(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), file_block_size - batch_.size());
      batch_.insert(batch_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      total_ += take;
      if (batch_.size() == file_block_size) {
        if (auto handed = co_await hand_over(); !handed) co_return handed;
      }
    }
    co_return Result<void>();
  }

  // Writes what is left and waits until everything is written.
  util::Awaitable<Result<void>> finish() {
    if (!batch_.empty()) {
      if (auto handed = co_await hand_over(); !handed) co_return handed;
    }
    co_return co_await settle();
  }

  // Waits for the batch being written, if any.
  util::Awaitable<Result<void>> settle() {
    if (!writing_.pending()) co_return Result<void>();
    Written done = co_await writing_.wait();
    spare_ = std::move(done.buffer);
    co_return std::move(done.result);
  }

 private:
  struct Written {
    std::vector<std::uint8_t> buffer;  // emptied, kept for the next batch
    Result<void> result;
  };

  util::Awaitable<Result<void>> hand_over() {
    if (auto previous = co_await settle(); !previous) co_return previous;
    std::vector<std::uint8_t> full = std::exchange(batch_, std::move(spare_));
    batch_.clear();
    batch_.reserve(file_block_size);
    // One job at a time (the previous one has settled), so the digest is
    // only ever updated by one thread, in the order of the bytes.
    writing_ = util::start_blocking(pool_, [file = file_, digest = digest_, buffer = std::move(full)]() mutable {
      auto result = write_all(file->get(), buffer);
      if (result && digest) digest->update(buffer);
      buffer.clear();
      return Written{std::move(buffer), std::move(result)};
    });
    co_return Result<void>();
  }

  util::BlockingPool& pool_;
  SharedFd file_;
  std::shared_ptr<util::Sha1> digest_;
  std::vector<std::uint8_t> batch_;
  std::vector<std::uint8_t> spare_;
  util::StartedJob<Written> writing_;
  std::uint64_t total_ = 0;
};

// Receives the client's byte stream to its normal end and writes it to
// `file` (hashing it into `digest`, when given); the bytes written, or the
// error that ended it: the stream's failure or a write failure. Nothing is
// left being written when it returns.
util::Awaitable<Result<std::uint64_t>> receive_into(util::BlockingPool& pool, FsApi::ByteReceiver& in,
                                                     SharedFd file, std::shared_ptr<util::Sha1> digest = nullptr) {
  BatchWriter writer(pool, std::move(file), std::move(digest));
  for (;;) {
    auto item = co_await in.recv();
    if (!item) break;
    if (auto* failure = std::get_if<rpc::FailureInfo>(&*item)) {
      (void)co_await writer.settle();
      co_return stream_failure(*failure);
    }
    if (auto added = co_await writer.add(std::get<Base64>(*item).bytes); !added) {
      (void)co_await writer.settle();
      co_return std::move(added).error();
    }
  }
  if (auto finished = co_await writer.finish(); !finished) co_return std::move(finished).error();
  co_return writer.written();
}

// A write's outcome before it is reported: the hash of the content as
// stored, a failure whose message is ready-made (no existence, a changed
// file), or an error that is mapped (or fails the completion stream).
using WriteOutcome = std::variant<HashText, IOError, Error>;

// One level of symbolic link: a link's target (relative to the link's
// directory) replaces the path; anything that is not a readable link is
// used as it is.
LocalPath write_target(const LocalPath& path) {
  auto target = resolve_link(path);
  return target ? std::move(*target) : path;
}

struct WriteTarget {
  LocalPath path;  // after link resolution
  SharedFd file;
  bool created = false;  // this call created the file
};

// Opens the target for reading and writing without truncating it. "Create"
// first tries to create the file, so that a write that fails knows whether
// the file is its own to remove; a path that exists (a link whose target is
// missing included) is then opened as "Create" always opened it.
Result<WriteTarget> open_write_target(LocalPath target, OpenMode mode) {
  auto name = c_path(target);
  if (!name) return std::move(name).error();
  auto open = [&](int flags) {
    return UniqueFd(retry_on_eintr([&] { return ::open(*name, O_RDWR | O_CLOEXEC | O_NOCTTY | flags, 0666); }));
  };
  UniqueFd fd;
  bool created = false;
  switch (mode) {
    case OpenMode::Existing: fd = open(0); break;
    case OpenMode::New:
      fd = open(O_CREAT | O_EXCL);
      created = true;
      break;
    case OpenMode::Create:
      fd = open(O_CREAT | O_EXCL);
      created = static_cast<bool>(fd);
      if (!fd && errno == EEXIST) fd = open(O_CREAT);
      break;
  }
  if (!fd) return Error::last_os();
  return WriteTarget{std::move(target), share(std::move(fd)), created};
}

// Waits for the exclusive lock. False when the file is no longer linked once
// the lock is granted (removed meanwhile, as a failed writer removes a file
// it created): the caller opens the path again rather than write into a file
// nobody can reach.
Result<bool> lock_exclusively(int fd) {
  if (retry_on_eintr([&] { return ::flock(fd, LOCK_EX); }) != 0) return Error::last_os();
  struct stat metadata {};
  return ::fstat(fd, &metadata) != 0 || metadata.st_nlink > 0;
}

enum class Removal { any_content, only_if_empty };

// Removes the file at `path` if it is still the open file `fd`, so that a
// file someone put there meanwhile stays; with `only_if_empty`, only while
// it holds no bytes, so that what another writer stored in it stays too.
void remove_if_still(const LocalPath& path, int fd, Removal removal) {
  struct stat ours {};
  struct stat named {};
  if (::fstat(fd, &ours) == 0 && (removal == Removal::any_content || ours.st_size == 0) &&
      ::lstat(path.c_str(), &named) == 0 && ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
    if (::unlink(path.c_str()) != 0) {
      TRV_WARN(log, "Could not remove {} after a failed write: {}", display(path), Error::last_os().full_text());
    }
  }
}

// Under the lock: the current content must still be what the client last saw.
std::optional<WriteOutcome> check_expected_hash(int fd, const HashText& expected) {
  auto digest = digest_from_start(fd);
  if (!digest) return WriteOutcome(std::move(digest).error());
  if (expected.bytes.size() == digest->size() && std::equal(digest->begin(), digest->end(), expected.bytes.begin())) {
    return std::nullopt;
  }
  return WriteOutcome(IOError{IOError::FileHashMismatch{"File changed on disk", hash_text(*digest)}});
}

// Makes the staged bytes the target's content; the hash of the content as
// stored. A regular file now holds exactly the staged bytes, whose digest was
// taken while they were staged; anything else is read back.
Result<HashText> store_staged(int target, int staged, std::uint64_t length, util::Sha1::Digest staged_digest) {
  auto replaced = replace_content(target, staged, length);
  if (!replaced) return std::move(replaced).error();
  if (*replaced) return hash_text(staged_digest);
  auto digest = digest_from_start(target);
  if (!digest) return std::move(digest).error();
  return hash_text(*digest);
}

// Stages the client's stream and, once it has ended normally, makes it the
// target's content. A stream that fails leaves the target untouched.
util::Awaitable<Result<HashText>> stage_and_store(util::BlockingPool& pool, const LocalPath& target,
                                                  const SharedFd& file, FsApi::ByteReceiver& in) {
  const LocalPath directory = parent_path(target).value_or(LocalPath("/"));
  auto staging = co_await util::run_blocking(pool, [directory] { return create_staging_file(directory); });
  if (!staging) co_return std::move(staging).error();
  SharedFd staged = share(std::move(*staging));
  auto digest = std::make_shared<util::Sha1>();
  auto received = co_await receive_into(pool, in, staged, digest);
  std::optional<Result<HashText>> stored;
  if (received) {
    stored.emplace(co_await util::run_blocking(pool, [file, staged, length = *received, digest] {
      return store_staged(file->get(), staged->get(), length, digest->finish());
    }));
  } else {
    stored.emplace(std::move(received).error());
  }
  co_await close_on_pool(pool, std::move(staged));
  co_return std::move(*stored);
}

// Releases the lock (its failure replaces the outcome) and closes the file.
util::Awaitable<void> unlock_and_close(util::BlockingPool& pool, SharedFd file, WriteOutcome& outcome) {
  auto unlocked = co_await util::run_blocking(pool, [file = std::move(file)]() mutable -> Result<void> {
    const int rc = retry_on_eintr([&] { return ::flock(file->get(), LOCK_UN); });
    const int code = errno;
    file.reset();
    if (rc != 0) return Error::os(code);
    return {};
  });
  if (!unlocked) outcome = std::move(unlocked).error();
}

// Opening and locking: a file removed while this writer waited for the lock
// is opened again (a few times at most, then written as it is).
constexpr int max_lock_attempts = 8;

util::Awaitable<Result<WriteTarget>> open_and_lock(util::BlockingPool& pool, LocalPath target, OpenMode mode) {
  for (int attempt = 1;; ++attempt) {
    auto opened = co_await util::run_blocking(pool, [target, mode] { return open_write_target(target, mode); });
    if (!opened) co_return opened;
    auto locked = co_await util::run_blocking(pool, [file = opened->file] { return lock_exclusively(file->get()); });
    if (!locked) {
      co_await close_on_pool(pool, std::move(opened->file));
      co_return std::move(locked).error();
    }
    if (*locked || attempt == max_lock_attempts) co_return opened;
    co_await close_on_pool(pool, std::move(opened->file));  // releases the lock as well
  }
}

// The work of writeFile up to its outcome; the file is closed (and its lock
// released) when this returns. A file this call created and then failed to
// write is removed while it is still empty, so a failed write leaves the
// path as it was. (Another writer may have opened the new file and locked it
// first; whatever it stored stays.)
util::Awaitable<WriteOutcome> write_content(util::BlockingPool& pool, const LocalPath& path, FsApi::ByteReceiver& in,
                                            const std::optional<HashText>& expected, OpenMode mode) {
  // A file to compare with must exist (following links).
  auto resolved = co_await util::run_blocking(pool, [path, check = expected.has_value()] {
    LocalPath target = write_target(path);
    return check && !metadata_of(target, true) ? std::nullopt : std::optional<LocalPath>(std::move(target));
  });
  if (!resolved) co_return IOError{IOError::FileNotFound{"file not found"}};
  auto opened = co_await open_and_lock(pool, std::move(*resolved), mode);
  if (!opened) co_return std::move(opened).error();
  const LocalPath target = std::move(opened->path);
  SharedFd file = std::move(opened->file);
  const bool created = opened->created;

  auto remove_if_created = [&]() -> util::Awaitable<void> {
    if (created) {
      co_await util::run_blocking(pool, [target, file] { remove_if_still(target, file->get(), Removal::only_if_empty); });
    }
  };
  if (expected) {
    auto mismatch =
        co_await util::run_blocking(pool, [file, expected] { return check_expected_hash(file->get(), *expected); });
    if (mismatch) {
      co_await remove_if_created();
      // Closing releases the lock as well.
      co_await close_on_pool(pool, std::move(file));
      co_return std::move(*mismatch);
    }
  }

  auto stored = co_await stage_and_store(pool, target, file, in);
  WriteOutcome outcome = stored ? WriteOutcome(std::move(*stored))
                                : WriteOutcome(std::move(stored).error().context(path_context(target)));
  if (!stored) co_await remove_if_created();
  co_await unlock_and_close(pool, std::move(file), outcome);
  co_return outcome;
}

// Reports on a completion stream: the value, an IOError, or (for an error
// that is no input/output error, such as a failed client stream) a failure
// of the completion stream itself.
template <typename T>
util::Awaitable<void> report(rpc::Sender<RpcResult<T>>& completion, std::variant<T, IOError, Error> outcome) {
  if (auto* value = std::get_if<T>(&outcome)) {
    (void)co_await completion.send(RpcResult<T>::success(std::move(*value)));
  } else if (auto* failure = std::get_if<IOError>(&outcome)) {
    (void)co_await completion.send(RpcResult<T>::failure(std::move(*failure)));
  } else {
    auto& error = std::get<Error>(outcome);
    if (auto io = IOError::from_error(error)) {
      (void)co_await completion.send(RpcResult<T>::failure(std::move(*io)));
    } else {
      co_await completion.close(std::move(error));
    }
  }
}

util::Awaitable<void> write_file_task(util::BlockingPool& pool, LocalPath path, FsApi::ByteReceiver in,
                                      std::optional<HashText> expected, OpenMode mode,
                                      rpc::Sender<RpcResult<HashText>> completion) {
  auto outcome = co_await write_content(pool, path, in, expected, mode);
  if (auto* error = std::get_if<Error>(&outcome)) {
    TRV_DEBUG(log, "Writing {} failed: {}", display(path), error->full_text());
  }
  co_await report(completion, std::move(outcome));
}

Result<UniqueFd> create_new_file(const LocalPath& path) {
  auto name = c_path(path);
  if (!name) return std::move(name).error();
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOCTTY;
  UniqueFd fd(retry_on_eintr([&] { return ::open(*name, flags, 0666); }));
  if (!fd) return Error::last_os();
  return fd;
}

// Closes the file, reporting what close reports (a delayed write error on
// some file systems).
Result<void> close_checked(UniqueFd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return Error::last_os();
  return {};
}

util::Awaitable<Result<void>> create_content(util::BlockingPool& pool, const LocalPath& path,
                                             std::optional<FsApi::ByteReceiver>& in) {
  auto created = co_await util::run_blocking(pool, [path] { return create_new_file(path); });
  if (!created) co_return std::move(created).error();
  SharedFd file = share(std::move(*created));
  Result<std::uint64_t> received = std::uint64_t{0};
  if (in) received = co_await receive_into(pool, *in, file);
  auto closed = co_await util::run_blocking(pool, [path, file = std::move(file), failed = !received.ok()]() mutable {
    // No job works on the file any more: this is its only owner.
    if (failed) {
      remove_if_still(path, file->get(), Removal::any_content);
      file.reset();
      return Result<void>();
    }
    return close_checked(*file);
  });
  if (!received) co_return std::move(received).error();
  co_return closed;
}

util::Awaitable<void> create_file_task(util::BlockingPool& pool, LocalPath path,
                                       std::optional<FsApi::ByteReceiver> in,
                                       rpc::Sender<RpcResult<Unit>> completion) {
  auto created = co_await create_content(pool, path, in);
  if (!created) {
    auto error = std::move(created).error().context(path_context(path));
    TRV_DEBUG(log, "Creating {} failed: {}", display(path), error.full_text());
    co_await report(completion, std::variant<Unit, IOError, Error>(std::move(error)));
  } else {
    co_await report(completion, std::variant<Unit, IOError, Error>(Unit{}));
  }
}

// ---- setExecutable ----------------------------------------------------------------

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
Result<void> change_execute_bits(const LocalPath& path, bool executable) {
  auto fd = open_for_reading(path, O_NONBLOCK);
  if (!fd) return std::move(fd).error();
  struct stat metadata {};
  if (::fstat(fd->get(), &metadata) != 0) return Error::last_os();
  const mode_t old_mode = metadata.st_mode & 07777;
  // Masking with 0666 also drops set-user-id, set-group-id and sticky bits.
  const mode_t new_mode = executable ? (old_mode | 0111) : (old_mode & 0666);
  if (retry_on_eintr([&] { return ::chmod(path.c_str(), new_mode); }) != 0) return Error::last_os();
  return {};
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
  return of_kind(*cause.io_kind, fmt::format("{}, {}", cause.text, error.outermost().text));
}

IOError IOError::of_kind(IoKind kind, std::string message) {
  switch (kind) {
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
Awaitable<Result<T>> FsApi::run_job(Job job) {
  std::optional<Result<T>> outcome;
  try {
    outcome.emplace(co_await util::run_blocking(blocking_, std::move(job)));
  } catch (const std::exception& e) {
    co_return job_failure(e);
  }
  co_return std::move(*outcome);
}

template <typename T, typename Job>
Awaitable<Result<RpcResult<T>>> FsApi::run_file_job(Job job) {
  co_return to_rpc_result(co_await run_job<T>(std::move(job)));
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

Awaitable<Result<RpcResult<Unit>>> FsApi::read_file(ProtocolPath path, ByteSender byte_stream) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#read_file({})", display(local));
  auto opened = co_await run_job<OpenedForReading>([local] { return open_for_streaming(local); });
  if (!opened) co_return to_rpc_result(Result<Unit>(std::move(opened).error()));
  const bool fill = S_ISREG(opened->metadata.st_mode);
  util::spawn(co_await util::asio::this_coro::executor,
              stream_file(blocking_, std::move(opened->file), fill, std::move(byte_stream), std::move(local)));
  co_return RpcResult<Unit>::success(Unit{});
}

Awaitable<Result<RpcResult<FileAttributes>>> FsApi::read_file_with_attributes(ProtocolPath path,
                                                                              ByteSender byte_stream) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#read_file_with_attributes({})", display(local));
  auto opened = co_await run_job<OpenedForReading>([local] { return open_for_streaming(local); });
  if (!opened) co_return to_rpc_result(Result<FileAttributes>(std::move(opened).error()));
  // The opened file's metadata (links followed); the requested name decides isHidden.
  auto attributes = FileAttributes::of(opened->metadata, file_name(local));
  const bool fill = S_ISREG(opened->metadata.st_mode);
  util::spawn(co_await util::asio::this_coro::executor,
              stream_file(blocking_, std::move(opened->file), fill, std::move(byte_stream), std::move(local)));
  co_return RpcResult<FileAttributes>::success(attributes);
}

Awaitable<Unit> FsApi::write_file(ProtocolPath path, ByteReceiver byte_stream, std::optional<HashText> expected_hash,
                                  OpenMode open_mode, rpc::Sender<RpcResult<HashText>> completion) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#write_file {}, mode {}, expected hash: {}", display(local), name_of(open_mode),
            expected_hash ? fmt::format("Some({})", *expected_hash) : std::string("None"));
  util::spawn(co_await util::asio::this_coro::executor,
              write_file_task(blocking_, std::move(local), std::move(byte_stream), std::move(expected_hash), open_mode,
                              std::move(completion)));
  co_return Unit{};
}

Awaitable<Unit> FsApi::create_file(ProtocolPath path, std::optional<ByteReceiver> byte_stream,
                                   rpc::Sender<RpcResult<Unit>> completion) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#create_file({})", display(local));
  util::spawn(co_await util::asio::this_coro::executor,
              create_file_task(blocking_, std::move(local), std::move(byte_stream), std::move(completion)));
  co_return Unit{};
}

Awaitable<Result<RpcResult<Unit>>> FsApi::set_executable(ProtocolPath path, bool executable) {
  TRV_TRACE(log, "FsApi#set_executable {} {}", debug_form(path), executable);
  LocalPath local = to_local_path(path);
  co_return co_await run_file_job<Unit>([local, executable]() -> Result<Unit> {
    auto changed = change_execute_bits(local, executable);
    if (!changed) return std::move(changed).error().context(path_context(local));
    return Unit{};
  });
}

}  // namespace trovand::apis
