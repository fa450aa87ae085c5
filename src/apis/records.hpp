#pragma once
// Records every service shares: `RpcResult` and `IOError` (file-system and
// spawn failures as values the client reads, not call failures), `Unit` (the
// value of methods that return nothing), `OpenMode` and the hash text.

#include <optional>
#include <string>
#include <variant>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"
#include "util/sha1.hpp"

namespace trovand::apis {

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

}  // namespace trovand::apis
