/*
 * Implements the file-system service's calls. Each method turns the protocol path into a local
 * path, logs the call, and hands the file-system work to the blocking pool through run_job or
 * run_file_job; run_file_job also passes the outcome through to_rpc_result, so file-system
 * failures reach the client as RpcResult values. A job that takes a util::Lifetime is given one
 * that ends with the call's coroutine, so a cancelled call stops it at its next check. The read
 * methods open the file in a job, answer, and then stream from a task spawned on the call context.
 * The write methods spawn their task and answer at once. Directory listings and attribute records
 * are built here from readdir and stat data.
 */
#include "apis/fs_api.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <type_traits>

#include "apis/file_tree.hpp"
#include "apis/host_info.hpp"
#include "apis/posix_files.hpp"
#include "logging/logging.hpp"
#include "util/fd.hpp"
#include "util/utf8.hpp"

namespace trovand::apis {
namespace {

const logging::Target log{"apis::fs_api"};

using util::retry_on_eintr;

// ---- listDirectory ----------------------------------------------------------

struct DirCloser {
  // closedir also closes the descriptor that fdopendir took over, so that descriptor must not be
  // closed separately.
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// O_DIRECTORY makes a path that is not a directory fail at open, before any stream exists.
Result<DirStream> open_directory(const LocalPath& path) {
  auto fd = open_for_reading(path, O_DIRECTORY);
  if (!fd) return std::move(fd).error();
  // If fdopendir fails, the descriptor is still held by `fd`; release happens only after the
  // stream exists.
  DirStream stream(::fdopendir(fd->get()));
  if (!stream) return Error::last_os();
  fd->release();  // the stream owns it now
  return stream;
}

// The entries of one directory in the order the system returns them. The
// entry type comes from the directory itself (d_type); a file system that
// does not report it, and every entry when attributes are wanted, costs one
// fstatat relative to the open directory.
// Stops before the next entry once `call` has ended.
Result<std::vector<FileInfo>> read_directory(const LocalPath& path, bool with_attrs, const util::Lifetime& call) {
  auto stream = open_directory(path);
  if (!stream) return std::move(stream).error();
  const int dir_fd = ::dirfd(stream->get());
  std::vector<FileInfo> entries;
  for (;;) {
    // Checked once per entry: a cancelled call gets a cancelled result, and the entries gathered
    // so far are dropped.
    if (call.is_terminated()) return util::cancelled();
    // readdir returns null both at the end and on error, and only errno tells the two apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream->get());
    if (entry == nullptr) {
      if (errno != 0) return Error::last_os();
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;

    struct stat metadata {};
    // With with_attrs false and d_type DT_REG, no fstatat is made and is_directory is false. With
    // d_type DT_UNKNOWN, the entry is stat'ed even without attributes.
    const bool need_metadata = with_attrs || entry->d_type == DT_UNKNOWN;
    if (need_metadata) {
      // AT_SYMLINK_NOFOLLOW reports a link to a directory as a link, so is_directory stays false
      // for it. The call is relative to dir_fd, so no full path is built.
      const int rc = retry_on_eintr([&] { return ::fstatat(dir_fd, entry->d_name, &metadata, AT_SYMLINK_NOFOLLOW); });
      // An entry removed between reading the directory and looking at it is
      // no longer part of the directory; failing the whole listing for it
      // would make a busy directory unlistable.
      if (rc != 0 && errno == ENOENT) continue;
      if (rc != 0) return Error::last_os();
    }

    FileInfo info;
    // Only the returned name is made lossy; the raw bytes still decide is_hidden below.
    info.name = util::utf8_lossy(name);
    info.is_directory = need_metadata ? S_ISDIR(metadata.st_mode) : entry->d_type == DT_DIR;
    // The last name of the entry's full path is the entry's own name.
    if (with_attrs) info.attributes = FileAttributes::of(metadata, name);
    entries.push_back(std::move(info));
  }
}

// Attaches "path: {}" to a failure of the file-system step only; a result
// that has no protocol form fails the call as it is.
Result<ProtocolPath> protocol_form(Result<LocalPath> local, const LocalPath& requested) {
  if (!local) return std::move(local).error().context(path_context(requested));
  // A conversion failure gets no path context.
  return to_protocol_path(*local);
}

// Turns an exception from the pool or a job into a plain call failure carrying its what() text.
Error job_failure(const std::exception& e) { return Error(fmt::format("File-system job failed: {}", e.what())); }

}  // namespace

FileAttributes FileAttributes::of(const struct stat& metadata, std::string_view last_name) {
  const mode_t type = metadata.st_mode & S_IFMT;
  FileAttributes attributes;
  attributes.is_directory = type == S_IFDIR;
  const bool is_file = type == S_IFREG;
  attributes.is_symlink = type == S_IFLNK;
  // FIFOs, sockets and devices land here: any type other than regular file, directory or link.
  attributes.is_special = !is_file && !attributes.is_directory && !attributes.is_symlink;
  // Only the permission bits count, for any class of user; the caller's actual access is not
  // checked.
  attributes.is_readonly = (metadata.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  attributes.length = static_cast<std::uint64_t>(metadata.st_size);
  const timespec& modified = metadata.st_mtim;
  // Converts to milliseconds. For tv_sec 1 and tv_nsec 999999999, the result is 1000 + 999 = 1999.
  // Any time before the epoch becomes 0.
  attributes.last_modified = modified.tv_sec < 0 ? 0
                                                 : static_cast<std::uint64_t>(modified.tv_sec) * 1000 +
                                                       static_cast<std::uint64_t>(modified.tv_nsec) / 1'000'000;
  // A name that starts with "." but is not valid UTF-8 is not marked hidden.
  attributes.is_hidden = !last_name.empty() && last_name.front() == '.' && util::is_valid_utf8(last_name);
  // Reported as true for every file, whatever the file system.
  attributes.case_sensitivity = true;
  return attributes;
}

FsApi::FsApi(Uid instance, util::BlockingPool& blocking, std::shared_ptr<util::TempDirs> temp_dirs,
             std::shared_ptr<util::StoreGate> stores)
    : instance_(instance), blocking_(blocking), temp_dirs_(std::move(temp_dirs)), stores_(std::move(stores)) {}

template <typename T, typename Job>
Awaitable<Result<T>> FsApi::run_job(Job job) {
  // Ends with this coroutine: when the job is done, or when the call is
  // cancelled and the coroutine is dropped while it waits.
  util::LifetimeDef call_scope;
  // The Result is held in an optional so it can be filled inside the try block and returned after
  // it without being default-constructed.
  std::optional<Result<T>> outcome;
  try {
    // Chosen at compile time: only jobs that accept a Lifetime receive the call's handle.
    if constexpr (std::is_invocable_v<Job&, const util::Lifetime&>) {
      outcome.emplace(co_await util::run_blocking(
          blocking_, [job = std::move(job), call = call_scope.handle()]() mutable { return job(call); }));
    } else {
      outcome.emplace(co_await util::run_blocking(blocking_, std::move(job)));
    }
  } catch (const std::exception& e) {
    // Exceptions fail the call itself instead of becoming an RpcResult failure.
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
  // No known home is a successful null, not a failure.
  if (!home) co_return std::optional<ProtocolPath>();
  auto converted = to_protocol_path(*home);
  // A home directory with no protocol form, such as a relative HOME, fails the call.
  if (!converted) co_return std::move(converted).error();
  co_return std::optional<ProtocolPath>(std::move(converted).value());
}

Awaitable<Result<RpcResult<std::vector<FileInfo>>>> FsApi::list_directory(ProtocolPath path, bool with_attrs) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#list_directory({})", display(local));
  co_return co_await run_file_job<std::vector<FileInfo>>(
      [local, with_attrs](const util::Lifetime& call) -> Result<std::vector<FileInfo>> {
    auto entries = read_directory(local, with_attrs, call);
    // Context is attached here so every listing failure names the requested directory.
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
  co_return co_await run_file_job<HashText>([local](const util::Lifetime& call) { return hash_file(local, call); });
}

Awaitable<Result<RpcResult<Unit>>> FsApi::read_file(rpc::CallContext call, ProtocolPath path, ByteSender byte_stream) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#read_file({})", display(local));
  // Opening happens before answering, so a missing or unreadable file is reported in the reply
  // rather than on the stream.
  auto opened = co_await run_job<OpenedForReading>([local] { return open_for_streaming(local); });
  if (!opened) co_return to_rpc_result(Result<Unit>(std::move(opened).error()));
  // The task is tied to the call context and owns the open file; streaming continues after this
  // method has answered.
  call.spawn(stream_file(blocking_, std::move(opened->file), opened->reading, std::move(byte_stream), std::move(local)));
  co_return RpcResult<Unit>::success(Unit{});
}

Awaitable<Result<RpcResult<FileAttributes>>> FsApi::read_file_with_attributes(rpc::CallContext call, ProtocolPath path,
                                                                              ByteSender byte_stream) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#read_file_with_attributes({})", display(local));
  auto opened = co_await run_job<OpenedForReading>([local] { return open_for_streaming(local); });
  if (!opened) co_return to_rpc_result(Result<FileAttributes>(std::move(opened).error()));
  // The opened file's metadata (links followed); the requested name decides isHidden.
  auto attributes = FileAttributes::of(opened->metadata, file_name(local));
  call.spawn(stream_file(blocking_, std::move(opened->file), opened->reading, std::move(byte_stream), std::move(local)));
  co_return RpcResult<FileAttributes>::success(attributes);
}

Awaitable<Unit> FsApi::write_file(rpc::CallContext call, ProtocolPath path, ByteReceiver byte_stream, std::optional<HashText> expected_hash,
                                  OpenMode open_mode, rpc::Sender<RpcResult<HashText>> completion) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#write_file {}, mode {}, expected hash: {}", display(local), name_of(open_mode),
            expected_hash ? fmt::format("Some({})", *expected_hash) : std::string("None"));
  // The task gets its own reference to the store gate and the pool. This method answers with Unit
  // at once, and the outcome goes only to `completion`.
  call.spawn(write_file_task(blocking_, stores_, std::move(local), std::move(byte_stream), std::move(expected_hash), open_mode,
                             std::move(completion)));
  co_return Unit{};
}

Awaitable<Unit> FsApi::create_file(rpc::CallContext call, ProtocolPath path, std::optional<ByteReceiver> byte_stream,
                                   rpc::Sender<RpcResult<Unit>> completion) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#create_file({})", display(local));
  call.spawn(create_file_task(blocking_, std::move(local), std::move(byte_stream), std::move(completion)));
  co_return Unit{};
}

Awaitable<Result<RpcResult<Unit>>> FsApi::set_executable(ProtocolPath path, bool executable) {
  TRV_TRACE(log, "FsApi#set_executable {} {}", debug_form(path), executable);
  LocalPath local = to_local_path(path);
  co_return co_await run_file_job<Unit>([local, executable, stores = stores_]() -> Result<Unit> {
    // The pass is held until the mode change ends. If the gate refuses entry, the mode is left
    // unchanged and the call gets the refusal.
    const auto pass = stores->enter();
    if (!pass) return util::StoreGate::refused();
    auto changed = change_execute_bits(local, executable);
    if (!changed) return std::move(changed).error().context(path_context(local));
    return Unit{};
  });
}

Awaitable<Result<RpcResult<DetectedCharset>>> FsApi::detect_charset(ProtocolPath path) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#detectCharset({})", display(local));
  co_return co_await run_file_job<DetectedCharset>(
      [local](const util::Lifetime& call) { return detect_charset_of(local, call); });
}

Awaitable<Result<RpcResult<Unit>>> FsApi::copy_file(ProtocolPath source, ProtocolPath target, OpenMode open_mode) {
  LocalPath from = to_local_path(source);
  LocalPath to = to_local_path(target);
  TRV_TRACE(log, "FsApi#copy_file(source: {}, target: {}, open_mode: {})", display(from), display(to),
            name_of(open_mode));
  // The lambda holds its own shared_ptr copy, so the gate reference passed to copy_one_file stays
  // valid for the whole job.
  co_return co_await run_file_job<Unit>([from, to, open_mode, stores = stores_](const util::Lifetime& call) {
    return copy_one_file(from, to, open_mode, *stores, call);
  });
}

Awaitable<Result<RpcResult<Unit>>> FsApi::move_file(ProtocolPath source, ProtocolPath target, OpenMode open_mode) {
  LocalPath from = to_local_path(source);
  LocalPath to = to_local_path(target);
  TRV_TRACE(log, "FsApi#move_file(source:{}, target: {}, open_mode: {})", display(from), display(to),
            name_of(open_mode));
  // This job takes no Lifetime, so cancelling the call does not stop a move.
  co_return co_await run_file_job<Unit>(
      [from, to, open_mode, stores = stores_] { return move_one_file(from, to, open_mode, *stores); });
}

Awaitable<Result<RpcResult<Unit>>> FsApi::copy_directory(ProtocolPath source, ProtocolPath target) {
  LocalPath from = to_local_path(source);
  LocalPath to = to_local_path(target);
  TRV_TRACE(log, "FsApi#copy_directory(source [{}] target [{}])", display(from), display(to));
  co_return co_await run_file_job<Unit>([from, to](const util::Lifetime& call) { return copy_tree(from, to, call); });
}

Awaitable<Result<RpcResult<Unit>>> FsApi::delete_path(ProtocolPath path, bool recursive) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#delete({})", display(local));
  // Qualified so that the free function is called; unqualified lookup inside the member would find
  // FsApi::delete_path itself.
  co_return co_await run_file_job<Unit>(
      [local, recursive](const util::Lifetime& call) { return apis::delete_path(local, recursive, call); });
}

Awaitable<Result<RpcResult<Unit>>> FsApi::create_directory_all(ProtocolPath path) {
  LocalPath local = to_local_path(path);
  TRV_TRACE(log, "FsApi#create_directory({})", display(local));
  co_return co_await run_file_job<Unit>([local] { return make_directories(local); });
}

Awaitable<Result<ProtocolPath>> FsApi::create_temp_dir() {
  auto created = co_await run_job<LocalPath>([temp_dirs = temp_dirs_] { return temp_dirs->create(); });
  // Failures here fail the call instead of becoming an RpcResult failure.
  if (!created) co_return std::move(created).error();
  co_return to_protocol_path(*created);
}

}  // namespace trovand::apis
