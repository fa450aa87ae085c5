#include "apis/file_reading.hpp"

#include "apis/posix_files.hpp"
#include "logging/logging.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::fs_api"};

// The largest chunk a read stream carries.
constexpr std::size_t read_chunk_size = 8192;

using WakeupPtr = std::shared_ptr<ReadWakeup>;

util::StartedJob<FileBlock> read_ahead(util::BlockingPool& pool, const SharedFd& file, bool fill,
                                       const WakeupPtr& wakeup, FileBlock block) {
  return util::start_blocking(pool, [file, fill, wakeup, block = std::move(block)]() mutable {
    return read_block(file->get(), std::move(block), fill, wakeup.get());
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

// Sends the block's bytes as chunks of at most read_chunk_size, waiting for
// room each time; false once the client's side is gone.
util::Awaitable<bool> send_chunks(ByteSender& out, const FileBlock& block) {
  for (std::size_t offset = 0; offset < block.length; offset += read_chunk_size) {
    const auto begin = block.buffer.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto end = block.buffer.begin() + static_cast<std::ptrdiff_t>(std::min(block.length, offset + read_chunk_size));
    if (!co_await out.send(RpcResult<Base64>::success(Base64{{begin, end}}))) co_return false;
  }
  co_return true;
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
  auto next = read_ahead(pool, file, fill, wake_on_exit.wakeup, FileBlock{});
  FileBlock spare;
  bool client_gone = false;
  for (;;) {
    FileBlock block = co_await next.wait();
    if (!block.last()) next = read_ahead(pool, file, fill, wake_on_exit.wakeup, std::move(spare));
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

}  // namespace trovand::apis
