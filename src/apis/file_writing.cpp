#include "apis/file_writing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "apis/file_content.hpp"
#include "apis/posix_files.hpp"
#include "logging/logging.hpp"
#include "util/fs_util.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::fs_api"};

using util::retry_on_eintr;
using util::UniqueFd;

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
        if (auto started = co_await write_full_batch(); !started) co_return started;
      }
    }
    co_return Result<void>();
  }

  // Writes what is left and waits until everything is written.
  util::Awaitable<Result<void>> finish() {
    if (!batch_.empty()) {
      if (auto started = co_await write_full_batch(); !started) co_return started;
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

  util::Awaitable<Result<void>> write_full_batch() {
    if (auto previous = co_await settle(); !previous) co_return previous;
    std::vector<std::uint8_t> full = std::exchange(batch_, std::move(spare_));
    batch_.clear();
    batch_.reserve(file_block_size);
    // One job at a time (the previous one has settled), so the digest is
    // only ever updated by one thread, in the order of the bytes.
    writing_ = util::start_blocking(pool_, [file = file_, digest = digest_, buffer = std::move(full)]() mutable {
      auto result = util::write_all(file->get(), buffer);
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
util::Awaitable<Result<std::uint64_t>> receive_into(util::BlockingPool& pool, ByteReceiver& in,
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

// A file this call created, removed again unless the call settles its
// content: also when the call's task is cancelled (its route or connection
// closed), so that a failed write leaves the path as it was. The removal of
// a cancelled call runs on the pool without anyone waiting for it.
class CreatedFile {
 public:
  CreatedFile(util::BlockingPool& pool, LocalPath path, SharedFd file, Removal removal)
      : pool_(pool), path_(std::move(path)), file_(std::move(file)), removal_(removal) {}
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() {
    if (file_) pool_.submit(removal_job());
  }

  // Its content is settled: the file stays.
  void keep() { file_.reset(); }

  // A store on the pool is about to settle its content: from now on only
  // that store's job may remove the file, with the returned job, when the
  // store is refused. (A removal started here could run beside the store.)
  std::function<void()> keep_unless_store_refused() { return removal_job(); }

  // Removes it now (while it is still the same file).
  util::Awaitable<void> remove() {
    if (file_) co_await util::run_blocking(pool_, removal_job());
  }

 private:
  std::function<void()> removal_job() {
    return [path = path_, file = std::exchange(file_, nullptr), removal = removal_] {
      remove_if_still(path, file->get(), removal);
    };
  }

  util::BlockingPool& pool_;
  LocalPath path_;
  SharedFd file_;
  Removal removal_;
};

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
// target's content (calling `storing` first). A stream that fails leaves the
// target untouched.
//
// The store itself passes `stores`: once begun it ends before the daemon
// exits, and once the daemon is stopping it does not begin; then the job
// that `storing` returned (if any) runs in its place, on the pool.
template <typename Storing>
util::Awaitable<Result<HashText>> stage_and_store(util::BlockingPool& pool, const StoreGatePtr& stores,
                                                  const LocalPath& target, const SharedFd& file, ByteReceiver& in,
                                                  Storing storing) {
  const LocalPath directory = parent_path(target).value_or(LocalPath("/"));
  auto staging = co_await util::run_blocking(pool, [directory] { return create_staging_file(directory); });
  if (!staging) co_return std::move(staging).error();
  SharedFd staged = share(std::move(*staging));
  auto digest = std::make_shared<util::Sha1>();
  auto received = co_await receive_into(pool, in, staged, digest);
  std::optional<Result<HashText>> stored;
  if (received) {
    std::function<void()> when_refused = storing();
    stored.emplace(co_await util::run_blocking(pool, [stores, file, staged, length = *received, digest,
                                                      when_refused = std::move(when_refused)] {
      const auto pass = stores->enter();
      if (!pass) {
        if (when_refused) when_refused();
        return Result<HashText>(util::StoreGate::refused());
      }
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
util::Awaitable<WriteOutcome> write_content(util::BlockingPool& pool, const StoreGatePtr& stores,
                                            const LocalPath& path, ByteReceiver& in,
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
  std::optional<CreatedFile> created;
  if (opened->created) created.emplace(pool, target, file, Removal::only_if_empty);

  if (expected) {
    auto mismatch =
        co_await util::run_blocking(pool, [file, expected] { return check_expected_hash(file->get(), *expected); });
    if (mismatch) {
      if (created) co_await created->remove();
      // Closing releases the lock as well.
      co_await close_on_pool(pool, std::move(file));
      co_return std::move(*mismatch);
    }
  }

  // A file this call created and whose store is refused is removed again:
  // the refusal says the path was left as it was.
  auto stored = co_await stage_and_store(pool, stores, target, file, in, [&]() -> std::function<void()> {
    return created ? created->keep_unless_store_refused() : nullptr;
  });
  WriteOutcome outcome = stored ? WriteOutcome(std::move(*stored))
                                : WriteOutcome(std::move(stored).error().context(path_context(target)));
  if (!stored && created) co_await created->remove();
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
                                             std::optional<ByteReceiver>& in) {
  auto opened = co_await util::run_blocking(pool, [path] { return create_new_file(path); });
  if (!opened) co_return std::move(opened).error();
  SharedFd file = share(std::move(*opened));
  CreatedFile created(pool, path, file, Removal::any_content);
  Result<std::uint64_t> received = std::uint64_t{0};
  if (in) received = co_await receive_into(pool, *in, file);
  if (!received) {
    co_await created.remove();
    co_return std::move(received).error();
  }
  created.keep();
  // No job works on the file any more: this is its only owner.
  co_return co_await util::run_blocking(pool, [file = std::move(file)] { return close_checked(*file); });
}

}  // namespace

util::Awaitable<void> write_file_task(util::BlockingPool& pool, StoreGatePtr stores, LocalPath path, ByteReceiver in,
                                      std::optional<HashText> expected, OpenMode mode,
                                      rpc::Sender<RpcResult<HashText>> completion) {
  // A task cancelled with its route or connection ends at its next wait; the
  // file is left as it was (see CreatedFile) and the log says why.
  struct CancelNote {
    const LocalPath& path;
    bool finished = false;
    ~CancelNote() {
      if (!finished) TRV_DEBUG(log, "Writing {} stopped: its route or connection is closed", display(path));
    }
  } note{path};
  auto outcome = co_await write_content(pool, stores, path, in, expected, mode);
  note.finished = true;
  if (auto* error = std::get_if<Error>(&outcome)) {
    TRV_DEBUG(log, "Writing {} failed: {}", display(path), error->full_text());
  }
  co_await report(completion, std::move(outcome));
}

util::Awaitable<void> create_file_task(util::BlockingPool& pool, LocalPath path,
                                       std::optional<ByteReceiver> in,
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

}  // namespace trovand::apis
