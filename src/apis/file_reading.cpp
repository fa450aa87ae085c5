#include "apis/file_reading.hpp"

#include "apis/posix_files.hpp"
#include "logging/logging.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::fs_api"};

// The largest chunk a read stream carries.
constexpr std::size_t read_chunk_size = 8192;

using WakeupPtr = std::shared_ptr<ReadWakeup>;

// A stream's first block is small and each next one twice the size, up to
// file_block_size: a stream whose client grants no credit (or only a little)
// never holds large blocks, while one that keeps taking soon reads in blocks
// large enough that a job on the blocking pool costs little per byte.
constexpr std::size_t first_block_size = 32 * 1024;

// The second block is read only once this many chunks of the first have
// gone into the channel. The channel takes one chunk and a send waiting for
// room holds the next, so a stream that waits for credit from the start
// never reads a second block. Once credit has flowed, each next block is
// read as soon as the current one is there, so that reading overlaps with
// sending the whole block.
constexpr std::size_t chunks_sent_before_first_read_ahead = 2;

std::size_t next_block_size(std::size_t current) { return std::min(current * 2, file_block_size); }

util::StartedJob<FileBlock> read_ahead(util::BlockingPool& pool, const SharedFd& file, bool fill,
                                       const WakeupPtr& wakeup, FileBlock block, std::size_t size) {
  return util::start_blocking(pool, [file, fill, wakeup, size, block = std::move(block)]() mutable {
    return read_block(file->get(), std::move(block), size, fill, wakeup.get());
  });
}

// Fires the wakeup when the stream's task ends, however it ends, so that a
// read still waiting for a pipe's data gives its thread back.
struct WakeOnExit {
  WakeupPtr wakeup;
  ~WakeOnExit() {
    if (wakeup) wakeup->fire();
  }
};

// The chunk of `block` that starts at `offset`.
RpcResult<Base64> chunk_at(const FileBlock& block, std::size_t offset) {
  const auto begin = block.buffer.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto end = block.buffer.begin() + static_cast<std::ptrdiff_t>(std::min(block.length, offset + read_chunk_size));
  return RpcResult<Base64>::success(Base64{{begin, end}});
}

}  // namespace

Result<OpenedForReading> open_for_streaming(const LocalPath& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error().context(path_context(path));
  struct stat metadata {};
  if (::fstat(fd->get(), &metadata) != 0) return Error::last_os().context(path_context(path));
  return OpenedForReading{share(std::move(*fd)), metadata};
}

util::Awaitable<void> stream_file(util::BlockingPool& pool, SharedFd file, bool fill, ByteSender out,
                                  LocalPath path) {
  // A pipe, socket or terminal may make a read wait for ever.
  WakeOnExit wake_on_exit;
  if (!fill) {
    if (auto wakeup = ReadWakeup::create()) wake_on_exit.wakeup = std::move(*wakeup);
  }
  std::size_t block_size = first_block_size;
  FileBlock block = co_await read_ahead(pool, file, fill, wake_on_exit.wakeup, FileBlock{}, block_size).wait();
  FileBlock spare;
  bool client_gone = false;
  for (;;) {
    // Sends the block as chunks, each waiting for room, and starts reading
    // the next block on the way (see chunks_sent_before_first_read_ahead).
    util::StartedJob<FileBlock> next;
    bool reading_next = false;
    auto read_next = [&] {
      if (reading_next || block.last()) return;
      block_size = next_block_size(block_size);
      next = read_ahead(pool, file, fill, wake_on_exit.wakeup, std::move(spare), block_size);
      reading_next = true;
    };
    const std::size_t read_ahead_after = block_size == first_block_size ? chunks_sent_before_first_read_ahead : 0;
    std::size_t chunks_sent = 0;
    for (std::size_t offset = 0; offset < block.length; offset += read_chunk_size) {
      if (chunks_sent == read_ahead_after) read_next();
      if (!co_await out.send(chunk_at(block, offset))) {
        client_gone = true;
        break;
      }
      ++chunks_sent;
    }
    if (client_gone) break;
    if (block.error) {
      // The error's own text: the stream already names the file.
      const auto& cause = block.error->root_cause();
      (void)co_await out.send(RpcResult<Base64>::failure(
          IOError::of_kind(cause.io_kind.value_or(IoKind::Other), block.error->message())));
      break;
    }
    if (block.end) break;
    read_next();
    spare = std::exchange(block, co_await next.wait());
  }
  co_await close_on_pool(pool, std::move(file));
  if (client_gone) {
    TRV_DEBUG(log, "Reading {} stopped: the client's side of the stream is gone", display(path));
    co_await out.close(Error("the client's side of the byte stream is gone").context(path_context(path)));
  }
}

}  // namespace trovand::apis
