#pragma once
// `zelko.api.FsApi`, the file-system service, and its records:
// `FileAttributes`, `FileInfo` and the greeting.
//
// File-system failures are values (an `RpcResult` failure carrying an
// `IOError`, apis/records.hpp), not call failures: see `to_rpc_result`. The file-system work of
// a call runs on the runtime's blocking pool: one job per call, except for
// the methods that stream file content, whose tasks run one job per block.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apis/charset_detection.hpp"
#include "apis/file_reading.hpp"
#include "apis/file_writing.hpp"
#include "apis/protocol_path.hpp"
#include "apis/records.hpp"
#include "rpc/channels.hpp"
#include "rpc/service.hpp"
#include "util/base64.hpp"
#include "util/fs_util.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sha1.hpp"
#include "util/store_gate.hpp"
#include "util/uid.hpp"
#include "util/uid_codec.hpp"

namespace trovand::apis {

using util::Awaitable;

// Metadata of one file. False flags are not written; "caseSensitivity" is
// always true here, "length" and "lastModified" are always written.
struct FileAttributes {
  bool is_directory = false;
  bool is_special = false;   // neither a regular file, nor a directory, nor a symbolic link
  bool is_symlink = false;   // only when the metadata was taken without following links
  bool is_readonly = false;  // no write-permission bit set
  bool is_hidden = false;    // the last name is valid UTF-8 and starts with "."
  bool case_sensitivity = true;
  std::uint64_t length = 0;
  std::uint64_t last_modified = 0;  // milliseconds since the epoch; 0 before it

  // From the metadata and the last name of the path it was taken for (see
  // `file_name`; empty for "/").
  static FileAttributes of(const struct stat& metadata, std::string_view last_name);

  static constexpr json::FieldFlags flag = json::omit_if_false | json::default_if_missing;
  static constexpr auto json_record = json::record<FileAttributes>(
      "struct FileAttributes", json::field("isDirectory", &FileAttributes::is_directory, flag),
      json::field("isSpecial", &FileAttributes::is_special, flag),
      json::field("isSymlink", &FileAttributes::is_symlink, flag),
      json::field("isReadonly", &FileAttributes::is_readonly, flag),
      json::field("isHidden", &FileAttributes::is_hidden, flag),
      json::field("caseSensitivity", &FileAttributes::case_sensitivity, flag),
      json::field("length", &FileAttributes::length), json::field("lastModified", &FileAttributes::last_modified));
  friend bool operator==(const FileAttributes&, const FileAttributes&) = default;
};

// One directory entry.
struct FileInfo {
  std::string name;           // invalid UTF-8 replaced by U+FFFD
  bool is_directory = false;  // a link to a directory is not a directory here
  std::optional<FileAttributes> attributes;
  std::optional<HashText> content_sha1;  // never filled by the daemon

  static constexpr auto json_record = json::record<FileInfo>(
      "struct FileInfo", json::field("name", &FileInfo::name),
      json::field("isDirectory", &FileInfo::is_directory, json::omit_if_false | json::default_if_missing),
      json::field("attributes", &FileInfo::attributes), json::field("contentSha1", &FileInfo::content_sha1));
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

struct TrvGreeting {
  Uid trv_id;
  std::string host_name;
  bool case_sensitivity = true;
  Os os = current_os();
  std::vector<Root> roots;

  static constexpr auto json_record = json::record<TrvGreeting>(
      "struct TrvGreeting", json::field("trvId", &TrvGreeting::trv_id),
      json::field("hostName", &TrvGreeting::host_name), json::field("caseSensitivity", &TrvGreeting::case_sensitivity),
      json::field("os", &TrvGreeting::os), json::field("roots", &TrvGreeting::roots));
};

class FsApi : public rpc::Service<FsApi> {
 public:
  static constexpr std::string_view service_name = "zelko.api.FsApi";

  // `blocking` runs the file-system work of every call and must outlive the
  // service. `temp_dirs` is shared with the server, which disposes of it when
  // it stops; `stores` is the server's gate for steps that replace a file's
  // content (util/store_gate.hpp).
  FsApi(Uid instance, util::BlockingPool& blocking, std::shared_ptr<util::TempDirs> temp_dirs,
        std::shared_ptr<util::StoreGate> stores);

  // The methods this service answers. Names not listed here fail like any
  // unknown method ("Service zelko.api.FsApi has not method {}").
  static constexpr auto method_table() {
    return rpc::methods(rpc::method<&FsApi::get_greeting>("getGreeting"), rpc::method<&FsApi::user_home>("userHome"),
                        rpc::method<&FsApi::list_directory>("listDirectory", "path", "withAttrs"),
                        rpc::method<&FsApi::file_attributes>("fileAttributes", "path", "followSymlinks"),
                        rpc::method<&FsApi::canonicalize>("canonicalize", "path"),
                        rpc::method<&FsApi::read_symlink>("readSymlink", "path"),
                        rpc::method<&FsApi::same_file>("sameFile", "source", "target"),
                        rpc::method<&FsApi::file_hash>("fileHash", "path"),
                        rpc::method<&FsApi::read_file>("readFile", "path", "byteStream"),
                        rpc::method<&FsApi::read_file_with_attributes>("readFileWithAttributes", "path", "byteStream"),
                        rpc::method<&FsApi::write_file>("writeFile", "path", "byteStream", "expectedHash", "openMode",
                                                        "completion"),
                        rpc::method<&FsApi::create_file>("createFile", "path", "byteStream", "completion"),
                        rpc::method<&FsApi::set_executable>("setExecutable", "path", "executable"),
                        rpc::method<&FsApi::detect_charset>("detectCharset", "path"),
                        rpc::method<&FsApi::copy_file>("copyFile", "source", "target", "openMode"),
                        rpc::method<&FsApi::move_file>("moveFile", "source", "target", "openMode"),
                        rpc::method<&FsApi::copy_directory>("copyDirectory", "source", "target"),
                        rpc::method<&FsApi::delete_path>("delete", "path", "recursive"),
                        rpc::method<&FsApi::create_directory_all>("createDirectoryAll", "path"),
                        rpc::method<&FsApi::create_temp_dir>("createTempDir"));
  }

  Awaitable<TrvGreeting> get_greeting();
  // Null when no home directory is known; a relative HOME fails the call.
  Awaitable<Result<std::optional<ProtocolPath>>> user_home();
  Awaitable<Result<RpcResult<std::vector<FileInfo>>>> list_directory(ProtocolPath path, bool with_attrs);
  Awaitable<Result<RpcResult<FileAttributes>>> file_attributes(ProtocolPath path, bool follow_symlinks);
  Awaitable<Result<RpcResult<ProtocolPath>>> canonicalize(ProtocolPath path);
  Awaitable<Result<RpcResult<ProtocolPath>>> read_symlink(ProtocolPath path);
  Awaitable<Result<RpcResult<bool>>> same_file(ProtocolPath source, ProtocolPath target);
  Awaitable<Result<RpcResult<HashText>>> file_hash(ProtocolPath path);

  // File content travels as streams of chunks. The read methods answer once
  // the file is open and stream it from a task of their own: chunks of at
  // most 8192 bytes, never empty, then the end; a read error is one failure
  // element, then the end.
  using ByteSender = apis::ByteSender;
  using ByteReceiver = apis::ByteReceiver;
  Awaitable<Result<RpcResult<Unit>>> read_file(rpc::CallContext call, ProtocolPath path, ByteSender byte_stream);
  // The attributes of the opened file (links followed), named by the requested path.
  Awaitable<Result<RpcResult<FileAttributes>>> read_file_with_attributes(rpc::CallContext call, ProtocolPath path,
                                                                        ByteSender byte_stream);

  // The write methods answer at once and report on `completion`. writeFile
  // stages the client's bytes and replaces the file's content only once the
  // stream has ended normally: a failed or cut stream leaves the file as it
  // was. Its completion carries the hash of the content as stored.
  Awaitable<Unit> write_file(rpc::CallContext call, ProtocolPath path, ByteReceiver byte_stream, std::optional<HashText> expected_hash,
                             OpenMode open_mode, rpc::Sender<RpcResult<HashText>> completion);
  // Creates a new file (never overwrites) with the stream's content, if any;
  // a failed stream removes the file again.
  Awaitable<Unit> create_file(rpc::CallContext call, ProtocolPath path, std::optional<ByteReceiver> byte_stream,
                              rpc::Sender<RpcResult<Unit>> completion);
  // Adds the three execute bits, or masks the mode with 0o666.
  Awaitable<Result<RpcResult<Unit>>> set_executable(ProtocolPath path, bool executable);

  Awaitable<Result<RpcResult<DetectedCharset>>> detect_charset(ProtocolPath path);

  // Copying, moving and deleting (apis/file_tree.hpp). Every one answers once
  // its work is done; cancelling the call stops a copy, a tree copy or a
  // recursive deletion at its next step and leaves what was done so far.
  Awaitable<Result<RpcResult<Unit>>> copy_file(ProtocolPath source, ProtocolPath target, OpenMode open_mode);
  Awaitable<Result<RpcResult<Unit>>> move_file(ProtocolPath source, ProtocolPath target, OpenMode open_mode);
  Awaitable<Result<RpcResult<Unit>>> copy_directory(ProtocolPath source, ProtocolPath target);
  Awaitable<Result<RpcResult<Unit>>> delete_path(ProtocolPath path, bool recursive);
  Awaitable<Result<RpcResult<Unit>>> create_directory_all(ProtocolPath path);
  // A new directory that the daemon removes when it stops; its failures fail
  // the call.
  Awaitable<Result<ProtocolPath>> create_temp_dir();

 private:
  // Runs `job` (returning Result<T>) on the blocking pool; a job that ends
  // in an exception fails the call. A job that takes a `const
  // util::Lifetime&` is given one that ends with the call: a cancelled call
  // stops it at its next step instead of leaving it to run on.
  template <typename T, typename Job>
  Awaitable<Result<T>> run_job(Job job);
  // The same, with the outcome mapped to an `RpcResult`.
  template <typename T, typename Job>
  Awaitable<Result<RpcResult<T>>> run_file_job(Job job);

  Uid instance_;
  util::BlockingPool& blocking_;
  std::shared_ptr<util::TempDirs> temp_dirs_;
  std::shared_ptr<util::StoreGate> stores_;
};

}  // namespace trovand::apis
