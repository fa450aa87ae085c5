#pragma once
// Blocking operations on file content for the streaming methods of FsApi:
// reading a file ahead in large blocks, writing batches, staging an upload
// in an unnamed file, and replacing a file's content in place. Each call is
// meant to be one job on the blocking pool; none of them holds more than one
// block of a file in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "apis/protocol_path.hpp"
#include "rpc/protocol.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sha1.hpp"

namespace trovand::apis {

// An open file shared by a streaming task and the blocking jobs working on
// it. A job still running when its task has ended (cancelled with its route
// or connection, or at shut-down) must not find the descriptor closed and its
// number given to another file.
using SharedFd = std::shared_ptr<util::UniqueFd>;

inline SharedFd share(util::UniqueFd fd) { return std::make_shared<util::UniqueFd>(std::move(fd)); }

// Closes the file on the blocking pool (closing may flush, and an unnamed
// staged file frees its blocks then); a job still holding it closes it when
// it ends instead.
util::Awaitable<void> close_on_pool(util::BlockingPool& pool, SharedFd file);

// The error of a FromRemote byte stream that failed: the client's own
// failure, or the daemon's cut (connection or route closed, overflow, an
// element that does not decode), which arrives the same way.
Error stream_failure(const rpc::FailureInfo& failure);

// The unit of one blocking job: a file is read ahead, an upload written and
// a digest computed in blocks of this size. Streams carry smaller chunks; a
// job per chunk would cost a hand-over between threads per 8192 bytes.
inline constexpr std::size_t file_block_size = 256 * 1024;

// One block read ahead of the stream. The buffer is handed back and forth
// between the reader and the job so that a stream allocates it only once.
struct FileBlock {
  std::vector<std::uint8_t> buffer;  // the size asked of read_block
  std::size_t length = 0;            // bytes read into buffer
  bool end = false;                  // the file ended after them
  std::optional<Error> error;        // a read failed after them

  // The last block of the file: nothing is read after it.
  bool last() const { return end || error.has_value(); }
};

// Lets go of a block and gives the pages of its buffer back to the system at
// once. Merely freed, most of them would stay with the daemon: the allocator
// keeps what is free at the top of each thread's heap, and returning freed
// memory (malloc_trim) does not reach it there.
void let_go(FileBlock block);

// Wakes a blocking read of a pipe, socket or terminal whose reader has gone:
// such a read may wait for data forever, holding a thread of the blocking
// pool. Firing it is permanent.
class ReadWakeup {
 public:
  // An eventfd; fails only when the system is out of descriptors.
  static Result<std::shared_ptr<ReadWakeup>> create();

  void fire() noexcept;
  int fd() const noexcept { return event_.get(); }

 private:
  explicit ReadWakeup(util::UniqueFd event) : event_(std::move(event)) {}
  util::UniqueFd event_;
};

// Reads up to `size` bytes (at most file_block_size) into `block.buffer`
// from the descriptor's position: until the buffer is full, the file ends, a read returns fewer bytes than asked, or a read
// fails (the bytes read before stay in the block). When `fill` is false one
// read that yields bytes is enough, so that a pipe or terminal delivers what
// it has without waiting for more; with a `wakeup` such a read waits for
// data or for the wakeup, which ends the block with the `cancelled()` error.
FileBlock read_block(int fd, FileBlock block, std::size_t size, bool fill, const ReadWakeup* wakeup = nullptr);

// Reads like read_block with `fill` from `offset` instead of the
// descriptor's position, which is moved there first: later reads go on after
// this block. What it yields is what a positioned read at `offset` yields
// now, whatever became of the file since it was read there before.
FileBlock read_block_at(int fd, FileBlock block, std::size_t size, std::uint64_t offset);

// The SHA-1 digest of the whole content, read from offset 0 with positioned
// reads in blocks of `file_block_size` (the descriptor's position is not used).
Result<util::Sha1::Digest> digest_from_start(int fd);

// An unnamed file (mode 0600) to stage an upload in: created with O_TMPFILE
// in `directory` when its file system allows that, else in the system's
// temporary directory ($TMPDIR, or /tmp); where O_TMPFILE is not available at
// all, a file created there under a fresh name and unlinked at once. Nothing
// is left behind once the descriptor is closed.
Result<util::UniqueFd> create_staging_file(const LocalPath& directory);

// Makes the first `length` bytes of `staged` the content of `target`, in
// place: the same inode, so hard links, owner and mode stay.
//
// For a regular file the space is reserved first (fallocate, where the file
// system supports it), so that a full disk is found before the old content
// is touched; the staged bytes are then copied over the old content from
// offset 0 (copy_file_range, else sendfile, else reads and writes) and the
// file is cut to `length`. A failure while reserving leaves the target as it
// was; a failure while copying (an I/O error) leaves it partly rewritten.
// Anything else (a device, a pipe) is truncated first, which fails for those
// that cannot be truncated.
// True when the target is a regular file, which now holds exactly the
// staged bytes; false for anything else, whose content reads back as it will.
Result<bool> replace_content(int target, int staged, std::uint64_t length);

}  // namespace trovand::apis
