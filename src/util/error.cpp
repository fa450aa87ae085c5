/*
 * Builds the daemon's error values: errno codes are sorted into input/output kinds, `os` and `io`
 * start a one-link chain, `context` puts an outer message in front, and `full_text` renders the
 * chain from the outermost message down to the root cause.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstring>

namespace trovand {

IoKind io_kind_from_errno(int code) noexcept {
  // Codes not listed here, ENOTDIR or EISDIR among them, become Other; UnexpectedEof never comes
  // from an errno.
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EINVAL: return IoKind::InvalidInput;
    case EINTR: return IoKind::Interrupted;
    case EAGAIN: return IoKind::WouldBlock;
    default: return IoKind::Other;
  }
}

std::string_view Error::kind_description(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::NotFound: return "entity not found";
    case IoKind::PermissionDenied: return "permission denied";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::InvalidInput: return "invalid input parameter";
    case IoKind::Interrupted: return "operation interrupted";
    case IoKind::WouldBlock: return "operation would block";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::Other: return "other error";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "other error";
}

Error Error::os(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = strerror_r(code, buffer, sizeof buffer);
  Error e;
  e.chain_.push_back(Link{fmt::format("{} (os error {})", description, code), io_kind_from_errno(code), code});
  return e;
}

Error Error::last_os() { return os(errno); }

Error Error::io(IoKind kind, std::string text) {
  Error e;
  e.chain_.push_back(Link{std::move(text), kind, 0});
  return e;
}

Error Error::context(std::string outer) && {
  // The new link has no kind and no OS code, so root_cause() still reports the original
  // input/output error.
  chain_.insert(chain_.begin(), Link{std::move(outer), {}, 0});
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

std::string Error::full_text() const {
  // front() is valid because every way of building an Error pushes a link before handing it out.
  std::string text = chain_.front().text;
  if (chain_.size() == 1) return text;
  text += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // Three links give "outer\n\nCaused by:\n    0: middle\n    1: root"; two links give one
    // unnumbered cause line.
    text += numbered ? fmt::format("\n    {}: {}", i - 1, chain_[i].text) : fmt::format("\n    {}", chain_[i].text);
  }
  return text;
}

}  // namespace trovand
