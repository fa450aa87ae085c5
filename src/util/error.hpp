#pragma once
// The general error value of the daemon: a message with an optional chain of
// causes. The innermost cause may be an input/output error (an OS error with
// its number, or a "kind-only" error that carries just a kind and a text);
// the file-system services map those to `IOError` values for the client.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace trovand {

// Kinds of input/output errors, after the classification of errno values.
enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  Interrupted,
  WouldBlock,
  UnexpectedEof,
  Other,
};

IoKind io_kind_from_errno(int code) noexcept;

class Error {
 public:
  struct Link {
    std::string text;
    std::optional<IoKind> io_kind;  // set for input/output errors
    int os_code = 0;                // errno of an OS error, 0 otherwise
  };

  explicit Error(std::string message) { chain_.push_back(Link{std::move(message), {}, 0}); }

  // An OS error: "No such file or directory (os error 2)".
  static Error os(int code);
  // The current errno as an OS error.
  static Error last_os();
  // A kind-only input/output error: "entity not found", or a custom text.
  static Error io(IoKind kind, std::string text);
  // The standard description of a kind ("entity not found", ...).
  static std::string_view kind_description(IoKind kind) noexcept;

  // Wraps this error under a new outermost message.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  const std::string& message() const noexcept { return chain_.front().text; }
  const Link& outermost() const noexcept { return chain_.front(); }
  const Link& root_cause() const noexcept { return chain_.back(); }
  const std::vector<Link>& chain() const noexcept { return chain_; }
  bool has_causes() const noexcept { return chain_.size() > 1; }

  // Message, then "\n\nCaused by:" and the causes, one per line, indented by
  // four spaces and numbered from 0 when there are two or more.
  std::string full_text() const;

 private:
  Error() = default;
  std::vector<Link> chain_;  // front: outermost
};

}  // namespace trovand

template <>
struct fmt::formatter<trovand::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::Error& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.full_text(), ctx);
  }
};
