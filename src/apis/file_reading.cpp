#include "apis/file_reading.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "apis/posix_files.hpp"
#include "logging/logging.hpp"

namespace trovand::apis {
namespace {

namespace asio = boost::asio;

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

// A chunk's send that was under way at two looks in a row, this far apart,
// with no other send completed in between, has waited for room for at least
// this long: its client has stopped taking, and a file read `in_blocks_again`
// then lets go of its blocks. While data flows, the channel is full at
// nearly every chunk, so the reader does not time its sends one by one.
constexpr auto send_wait_look_interval = std::chrono::milliseconds(500);

std::size_t next_block_size(std::size_t current) { return std::min(current * 2, file_block_size); }

util::StartedJob<FileBlock> read_ahead(util::BlockingPool& pool, const SharedFd& file, bool fill,
                                       const WakeupPtr& wakeup, FileBlock block, std::size_t size) {
  return util::start_blocking(pool, [file, fill, wakeup, size, block = std::move(block)]() mutable {
    return read_block(file->get(), std::move(block), size, fill, wakeup.get());
  });
}

util::Awaitable<FileBlock> read_again_at(util::BlockingPool& pool, const SharedFd& file, std::uint64_t offset,
                                         std::size_t size) {
  co_return co_await util::run_blocking(
      pool, [file, offset, size] { return read_block_at(file->get(), FileBlock{}, size, offset); });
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

// What the look at long waits sees of the reader's chunk sends. Both run on
// the stream's executor, one at a time.
struct SendWatch {
  bool under_way = false;        // a chunk's send has started and not completed
  std::uint64_t completed = 0;   // chunk sends completed, however they ended
};

// Withdraws a chunk's send that has waited through a whole look interval.
util::Awaitable<void> withdraw_long_waits(ByteSender& out, const SendWatch& watch) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Sends completed at the last look, when one was under way then.
  std::optional<std::uint64_t> under_way_at_last_look;
  for (;;) {
    timer.expires_after(send_wait_look_interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (watch.under_way && under_way_at_last_look == watch.completed) {
      out.withdraw_waiting_sends();
      under_way_at_last_look.reset();
    } else {
      under_way_at_last_look = watch.under_way ? std::optional(watch.completed) : std::nullopt;
    }
  }
}

// Reads a file in blocks and sends them as chunks; see stream_file.
class FileSender {
 public:
  FileSender(util::BlockingPool& pool, const SharedFd& file, Reading reading, ByteSender& out, const LocalPath& path,
             const WakeupPtr& wakeup)
      : pool_(pool), file_(file), fill_(reading != Reading::as_it_comes), out_(out), path_(path), wakeup_(wakeup) {}

  const SendWatch& watch() const { return watch_; }

  // Sends the whole file, a read error as the last element; false when the
  // client's side went away first.
  util::Awaitable<bool> send_file() {
    block_ = co_await read_ahead(pool_, file_, fill_, wakeup_, FileBlock{}, block_size_).wait();
    for (;;) {
      const auto [sent, unsent_at] = co_await send_block();
      if (sent == util::Sent::closed) co_return false;
      if (sent == util::Sent::withdrawn) {
        if (!co_await pause_at(block_start_ + unsent_at)) co_return false;
        continue;
      }
      if (block_.error) {
        // The error's own text: the stream already names the file.
        const auto& cause = block_.error->root_cause();
        (void)co_await out_.send(RpcResult<Base64>::failure(
            IOError::of_kind(cause.io_kind.value_or(IoKind::Other), block_.error->message())));
        co_return true;
      }
      if (block_.end) co_return true;
      read_next();
      block_start_ += block_.length;
      spare_ = std::exchange(block_, co_await next_.wait());
      reading_next_ = false;
    }
  }

 private:
  struct BlockSent {
    util::Sent sent;        // accepted: the whole block went
    std::size_t unsent_at;  // withdrawn: the offset in the block of the chunk that did not go
  };

  // Sends the block as chunks, each waiting for room, and starts reading the
  // next block on the way (see chunks_sent_before_first_read_ahead).
  util::Awaitable<BlockSent> send_block() {
    const std::size_t read_ahead_after = block_size_ == first_block_size ? chunks_sent_before_first_read_ahead : 0;
    std::size_t chunks_sent = 0;
    for (std::size_t offset = 0; offset < block_.length; offset += read_chunk_size) {
      if (chunks_sent == read_ahead_after) read_next();
      watch_.under_way = true;
      const auto sent = co_await out_.send_unless_withdrawn(chunk_at(block_, offset));
      watch_.under_way = false;
      ++watch_.completed;
      if (sent != util::Sent::accepted) co_return BlockSent{sent, offset};
      ++chunks_sent;
    }
    co_return BlockSent{util::Sent::accepted, block_.length};
  }

  void read_next() {
    if (reading_next_ || block_.last()) return;
    block_size_ = next_block_size(block_size_);
    next_ = read_ahead(pool_, file_, fill_, wakeup_, std::move(spare_), block_size_);
    reading_next_ = true;
  }

  // Lets go of every block while the client takes nothing, then reads again
  // from `offset`, the first byte it has not been sent, with small blocks as
  // at the start. False when the client's side went away meanwhile.
  util::Awaitable<bool> pause_at(std::uint64_t offset) {
    if (reading_next_) let_go(co_await next_.wait());
    reading_next_ = false;
    let_go(std::exchange(block_, FileBlock{}));
    let_go(std::exchange(spare_, FileBlock{}));
    TRV_DEBUG(log, "Reading {} waits for the client at offset {} without its blocks", display(path_), offset);
    if (!co_await out_.room()) co_return false;
    block_size_ = first_block_size;
    block_start_ = offset;
    block_ = co_await read_again_at(pool_, file_, offset, block_size_);
    co_return true;
  }

  util::BlockingPool& pool_;
  const SharedFd& file_;
  const bool fill_;
  ByteSender& out_;
  const LocalPath& path_;
  const WakeupPtr& wakeup_;
  SendWatch watch_;

  std::size_t block_size_ = first_block_size;
  std::uint64_t block_start_ = 0;  // the file offset of block_'s first byte
  FileBlock block_;
  FileBlock spare_;  // the buffer of the block sent before, for the next read
  util::StartedJob<FileBlock> next_;
  bool reading_next_ = false;
};

// The sending's end, or what ended it otherwise.
using SendingEnd = std::variant<bool, std::exception_ptr>;

util::Awaitable<SendingEnd> send_file_caught(FileSender& sender) {
  try {
    co_return co_await sender.send_file();
  } catch (...) {
    co_return std::current_exception();
  }
}

// Sends the file with the look at long waits beside it, until the sending
// ends however it ends: a race of awaitables waits for the first branch
// that succeeds, and the look never ends by itself.
util::Awaitable<bool> send_file_watched(FileSender& sender, ByteSender& out) {
  using namespace asio::experimental::awaitable_operators;
  // The race's value holds the sending's alternatives and the look's.
  auto end = co_await (send_file_caught(sender) || withdraw_long_waits(out, sender.watch()));
  if (auto* failure = std::get_if<std::exception_ptr>(&end)) std::rethrow_exception(*failure);
  co_return std::get<bool>(end);
}

Reading reading_of(int fd, const struct stat& metadata) {
  if (!S_ISREG(metadata.st_mode)) return Reading::as_it_comes;
  if (metadata.st_size == 0 || ::lseek(fd, 0, SEEK_CUR) < 0) return Reading::in_blocks;
  return Reading::in_blocks_again;
}

}  // namespace

Result<OpenedForReading> open_for_streaming(const LocalPath& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::move(fd).error().context(path_context(path));
  struct stat metadata {};
  if (::fstat(fd->get(), &metadata) != 0) return Error::last_os().context(path_context(path));
  const auto reading = reading_of(fd->get(), metadata);
  return OpenedForReading{share(std::move(*fd)), metadata, reading};
}

util::Awaitable<void> stream_file(util::BlockingPool& pool, SharedFd file, Reading reading, ByteSender out,
                                  LocalPath path) {
  // A pipe, socket or terminal may make a read wait for ever.
  WakeOnExit wake_on_exit;
  if (reading == Reading::as_it_comes) {
    if (auto wakeup = ReadWakeup::create()) wake_on_exit.wakeup = std::move(*wakeup);
  }
  FileSender sender(pool, file, reading, out, path, wake_on_exit.wakeup);
  const bool client_stayed =
      reading == Reading::in_blocks_again ? co_await send_file_watched(sender, out) : co_await sender.send_file();
  co_await close_on_pool(pool, std::move(file));
  if (!client_stayed) {
    TRV_DEBUG(log, "Reading {} stopped: the client's side of the stream is gone", display(path));
    co_await out.close(Error("the client's side of the byte stream is gone").context(path_context(path)));
  }
}

}  // namespace trovand::apis
