#pragma once
// `zelko.api.FsApi`, the file-system service, and the records it shares with
// the other services: `RpcResult`, `IOError` and `Unit` (also used by the
// process and TCP services), `FileAttributes`, `FileInfo`, `OpenMode` and the
// hash text.
//
// File-system failures are values (an `RpcResult` failure carrying an
// `IOError`), not call failures: see `to_rpc_result`. The file-system work of
// a call runs on the runtime's blocking pool: one job per call, except for
// the methods that stream file content, whose tasks run one job per block.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apis/protocol_path.hpp"
#include "rpc/channels.hpp"
#include "rpc/service.hpp"
#include "util/base64.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sha1.hpp"
#include "util/uid.hpp"
#include "util/uid_codec.hpp"

namespace trovand::apis {

using util::Awaitable;

// A SHA-1 digest as it travels: standard padded base64 of the 20 bytes
// (28 characters). Decoding a client's hash yields its bytes, so a digest
// of another length simply never matches.
using HashText = Base64;

HashText hash_text(const util::Sha1::Digest& digest);

// The value of methods that return nothing: {}.
struct Unit {
  static constexpr auto json_record = json::record<Unit>("struct Unit");
  friend bool operator==(const Unit&, const Unit&) = default;
};

// How a write or copy treats its target.
enum class OpenMode { Create, Existing, New };
constexpr auto json_enum(OpenMode) { return json::enum_names<OpenMode>("Create", "Existing", "New"); }
constexpr std::string_view name_of(OpenMode mode) { return json_enum(mode).names[static_cast<std::size_t>(mode)]; }

// A failed file-system operation, as the client sees it.
struct IOError {
  struct FileNotFound {
    std::string message;
    static constexpr auto json_record = json::record<FileNotFound>("struct variant IOError::FileNotFound",
                                                                   json::field("message", &FileNotFound::message));
    friend bool operator==(const FileNotFound&, const FileNotFound&) = default;
  };
  struct PermissionDenied {
    std::string message;
    static constexpr auto json_record = json::record<PermissionDenied>(
        "struct variant IOError::PermissionDenied", json::field("message", &PermissionDenied::message));
    friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
  };
  struct FileAlreadyExists {
    std::string message;
    static constexpr auto json_record = json::record<FileAlreadyExists>(
        "struct variant IOError::FileAlreadyExists", json::field("message", &FileAlreadyExists::message));
    friend bool operator==(const FileAlreadyExists&, const FileAlreadyExists&) = default;
  };
  struct FileHashMismatch {
    std::string message;
    HashText actual_hash;
    static constexpr auto json_record = json::record<FileHashMismatch>(
        "struct variant IOError::FileHashMismatch", json::field("message", &FileHashMismatch::message),
        json::field("actualHash", &FileHashMismatch::actual_hash));
    friend bool operator==(const FileHashMismatch&, const FileHashMismatch&) = default;
  };
  struct Other {
    std::string message;
    static constexpr auto json_record =
        json::record<Other>("struct variant IOError::Other", json::field("message", &Other::message));
    friend bool operator==(const Other&, const Other&) = default;
  };

  std::variant<FileNotFound, PermissionDenied, FileAlreadyExists, FileHashMismatch, Other> value;

  // The client's form of `error` when its innermost cause is an input/output
  // error: the variant from the cause's kind, the message "{cause},
  // {outermost}" (so an error without context repeats the cause). Nullopt
  // for every other error.
  static std::optional<IOError> from_error(const Error& error);
  // The variant for an input/output error of `kind`, with `message` as it is.
  static IOError of_kind(IoKind kind, std::string message);

  static constexpr auto json_union = json::tagged<IOError>(
      "internally tagged enum IOError", "type", &IOError::value, json::alt<FileNotFound>("FileNotFound"),
      json::alt<PermissionDenied>("PermissionDenied"), json::alt<FileAlreadyExists>("FileAlreadyExists"),
      json::alt<FileHashMismatch>("FileHashMismatch"), json::alt<Other>("Other"));
  friend bool operator==(const IOError&, const IOError&) = default;
};

// The outcome of a file-system operation: {"type":"success","value":...} or
// {"type":"failure","error":{IOError}}.
template <typename T>
struct RpcResult {
  struct Success {
    T value;
    static constexpr auto json_record =
        json::record<Success>("struct variant RpcResult::Success", json::field("value", &Success::value));
    friend bool operator==(const Success&, const Success&) = default;
  };
  struct Failure {
    IOError error;
    static constexpr auto json_record =
        json::record<Failure>("struct variant RpcResult::Failure", json::field("error", &Failure::error));
    friend bool operator==(const Failure&, const Failure&) = default;
  };

  std::variant<Success, Failure> outcome;

  static RpcResult success(T value) { return RpcResult{Success{std::move(value)}}; }
  static RpcResult failure(IOError error) { return RpcResult{Failure{std::move(error)}}; }

  static constexpr auto json_union =
      json::tagged<RpcResult>("internally tagged enum RpcResult", "type", &RpcResult::outcome,
                              json::alt<Success>("success"), json::alt<Failure>("failure"));
  friend bool operator==(const RpcResult&, const RpcResult&) = default;
};

// A value, an `RpcResult` failure for an error whose innermost cause is an
// input/output error, or (any other error) the error itself, which fails
// the call.
template <typename T>
Result<RpcResult<T>> to_rpc_result(Result<T> outcome) {
  if (outcome) return RpcResult<T>::success(std::move(outcome).value());
  if (auto io = IOError::from_error(outcome.error())) return RpcResult<T>::failure(std::move(*io));
  return std::move(outcome).error();
}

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
  // service. The temporary-directory registry (`TempDirs`), shared with the
  // start-up code that disposes of it, joins these arguments together with
  // `createTempDir`.
  FsApi(Uid instance, util::BlockingPool& blocking);

  // The methods this service answers. Names not listed here fail like any
  // unknown method ("Service zelko.api.FsApi has not method {}"). The rest of
  // the service's methods join the table as they are built:
  //   detectCharset (path)                         RpcResult<DetectedCharset>
  //   copyFile (source, target, openMode)          RpcResult<Unit>
  //   moveFile (source, target, openMode)          RpcResult<Unit>
  //   copyDirectory (source, target)               RpcResult<Unit>
  //   delete (path, recursive)                     RpcResult<Unit>
  //   createDirectoryAll (path)                    RpcResult<Unit>
  //   createTempDir ()                             ProtocolPath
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
                        rpc::method<&FsApi::set_executable>("setExecutable", "path", "executable"));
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
  using ByteSender = rpc::Sender<RpcResult<Base64>>;
  using ByteReceiver = rpc::Receiver<Base64>;
  Awaitable<Result<RpcResult<Unit>>> read_file(ProtocolPath path, ByteSender byte_stream);
  // The attributes of the opened file (links followed), named by the requested path.
  Awaitable<Result<RpcResult<FileAttributes>>> read_file_with_attributes(ProtocolPath path, ByteSender byte_stream);

  // The write methods answer at once and report on `completion`. writeFile
  // stages the client's bytes and replaces the file's content only once the
  // stream has ended normally: a failed or cut stream leaves the file as it
  // was. Its completion carries the hash of the content as stored.
  Awaitable<Unit> write_file(ProtocolPath path, ByteReceiver byte_stream, std::optional<HashText> expected_hash,
                             OpenMode open_mode, rpc::Sender<RpcResult<HashText>> completion);
  // Creates a new file (never overwrites) with the stream's content, if any;
  // a failed stream removes the file again.
  Awaitable<Unit> create_file(ProtocolPath path, std::optional<ByteReceiver> byte_stream,
                              rpc::Sender<RpcResult<Unit>> completion);
  // Adds the three execute bits, or masks the mode with 0o666.
  Awaitable<Result<RpcResult<Unit>>> set_executable(ProtocolPath path, bool executable);

 private:
  // Runs `job` (returning Result<T>) on the blocking pool; a job that ends
  // in an exception fails the call.
  template <typename T, typename Job>
  Awaitable<Result<T>> run_job(Job job);
  // The same, with the outcome mapped to an `RpcResult`.
  template <typename T, typename Job>
  Awaitable<Result<RpcResult<T>>> run_file_job(Job job);

  Uid instance_;
  util::BlockingPool& blocking_;
};

}  // namespace trovand::apis
