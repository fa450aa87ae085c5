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

// How a stream reads its file.
enum class Reading {
  // A pipe, socket, terminal or device: each read delivers what is there
  // now, and what was read cannot be read again.
  as_it_comes,
  // A regular file whose position cannot be set, or that was empty when it
  // was opened (files of the kernel's pseudo file systems are, and reads of
  // some of them take what they return away): reads fill whole blocks.
  in_blocks,
  // Any other regular file: in blocks, and a stream whose client stops taking
  // lets go of them and reads again where it stopped once the client goes on.
  in_blocks_again,
};

struct OpenedForReading {
  SharedFd file;
  struct stat metadata;  // of the opened file, links followed
  Reading reading;
};

// Opens the file for streaming; failures carry "path: {}".
Result<OpenedForReading> open_for_streaming(const LocalPath& path);

// Streams an open file to the client. Blocks are read on the blocking pool,
// the next one while the current one is being sent, so a stream holds two
// blocks at most; the client's credit paces the sending and with it the
// reading. Blocks start small and grow to file_block_size while the client
// keeps taking, so that a stream waiting for credit from the start holds
// one small block. A file read `in_blocks_again` whose next chunk has waited
// for room for a while lets go of its blocks, so that a stream paused part
// way holds no block either.
util::Awaitable<void> stream_file(util::BlockingPool& pool, SharedFd file, Reading reading, ByteSender out,
                                  LocalPath path);

}  // namespace trovand::apis
