/*
 * Turns internal errors into the IOError values that clients receive, and digests into hash text.
 * from_error takes the kind from the innermost cause and pairs that cause's text with the
 * outermost link's text; of_kind chooses the variant.
 */
#include "apis/records.hpp"

#include <fmt/format.h>

namespace trovand::apis {

HashText hash_text(const util::Sha1::Digest& digest) { return HashText{{digest.begin(), digest.end()}}; }

std::optional<IOError> IOError::from_error(const Error& error) {
  const Error::Link& cause = error.root_cause();
  // An error whose innermost cause has no input/output kind is not converted, and to_rpc_result
  // then fails the call with it.
  if (!cause.io_kind) return std::nullopt;
  return of_kind(*cause.io_kind, fmt::format("{}, {}", cause.text, error.outermost().text));
}

IOError IOError::of_kind(IoKind kind, std::string message) {
  switch (kind) {
    case IoKind::NotFound:
      return IOError{FileNotFound{std::move(message)}};
    case IoKind::PermissionDenied:
      return IOError{PermissionDenied{std::move(message)}};
    case IoKind::AlreadyExists:
      return IOError{FileAlreadyExists{std::move(message)}};
    // Every other kind becomes Other. No kind leads to FileHashMismatch.
    default:
      return IOError{Other{std::move(message)}};
  }
}

}  // namespace trovand::apis
