#pragma once
// Streaming a file's content to the client (readFile, readFileWithAttributes).

#include <sys/stat.h>

#include "apis/file_content.hpp"
#include "apis/protocol_path.hpp"
#include "apis/records.hpp"
#include "rpc/channels.hpp"
#include "util/runtime.hpp"

namespace trovand::apis {

// A file's content as it travels to the client: chunks of at most 8192
// bytes, never empty, then the end; a read error is one failure element.
using ByteSender = rpc::Sender<RpcResult<Base64>>;

struct OpenedForReading {
  SharedFd file;
  struct stat metadata;  // of the opened file, links followed
};

// Opens the file for streaming; failures carry "path: {}".
Result<OpenedForReading> open_for_streaming(const LocalPath& path);

// Streams an open file to the client. Blocks are read on the blocking pool,
// the next one while the current one is being sent, so a stream holds two
// blocks at most; the client's credit paces the sending and with it the
// reading. Blocks start small and grow to file_block_size while the client
// keeps taking, so that a stream waiting for credit from the start holds
// one small block. `fill` is false for pipes and terminals, whose reads
// deliver whatever is there.
util::Awaitable<void> stream_file(util::BlockingPool& pool, SharedFd file, bool fill, ByteSender out, LocalPath path);

}  // namespace trovand::apis
