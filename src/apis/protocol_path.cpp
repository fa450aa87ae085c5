/*
 * Converts between protocol paths (a root plus names) and local byte-string paths, splitting the
 * local text by hand. segments_of is the single splitter: to_protocol_path, file_name and
 * parent_path all read names through the byte ranges it returns, so they share its rules for
 * repeated separators and ".". append_component builds paths in the other direction and is also
 * used by resolve_link.
 */
#include "apis/protocol_path.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace trovand::apis {
namespace {

constexpr char separator = '/';

// A half-open byte range [begin, end) into the text it was cut from, valid only while that text
// lives.
struct Segment {
  std::size_t begin;
  std::size_t end;
};

// The names of a path in the platform's reading: empty segments (repeated or
// trailing separators) and "." segments vanish, except a "." that starts a
// relative path; ".." stays.
std::vector<Segment> segments_of(std::string_view text) {
  std::vector<Segment> segments;
  const bool absolute = !text.empty() && text.front() == separator;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(at, end - at);
    // For example, "./a//b/." yields "." at 0..1, "a" at 2..3 and "b" at 5..6. The empty name and
    // the trailing "." are dropped.
    const bool leading_current_dir = name == "." && at == 0 && !absolute;
    if (!name.empty() && (name != "." || leading_current_dir)) segments.push_back(Segment{at, end});
    // end + 1 steps past the separator. After the last name it passes text.size(), which ends the
    // loop.
    at = end + 1;
  }
  return segments;
}

std::string_view name_of(std::string_view text, const Segment& segment) {
  return text.substr(segment.begin, segment.end - segment.begin);
}

std::string root_text(const Root& root) {
  if (const auto* windows = std::get_if<Root::Windows>(&root.value)) {
    return "\\\\?\\" + windows->drive + "\\";
  }
  return std::string(1, separator);
}

}  // namespace

void append_component(std::string& path, std::string_view name) {
  if (!name.empty() && name.front() == separator) {
    path.assign(name);
    return;
  }
  // A separator is added only between a non-empty path and the name: "" + "a" is "a", "/" + "a" is
  // "/a", and "/x" + "a" is "/x/a".
  if (!path.empty() && path.back() != separator) path.push_back(separator);
  path.append(name);
}

LocalPath to_local_path(const ProtocolPath& path) {
  // The local path starts from the root text, so a Unix path with no components gives "/".
  std::string local = root_text(path.root);
  for (const auto& component : path.components) append_component(local, component);
  return LocalPath(std::move(local));
}

Result<ProtocolPath> to_protocol_path(const LocalPath& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != separator) {
    return Error(fmt::format("Protocol paths must be absolute: {}", display(path)));
  }
  // Every local path converted here lands under the Unix root, and ".." passes through as an
  // ordinary name.
  ProtocolPath result{Root::unix_root(), {}};
  for (const Segment& segment : segments_of(text)) {
    const std::string_view name = name_of(text, segment);
    // Each name is checked on its own, but the error shows the whole path.
    if (!util::is_valid_utf8(name)) {
      return Error(fmt::format("Protocol paths must be valid UTF-8: {}", display(path)));
    }
    result.components.emplace_back(name);
  }
  return result;
}

std::string display(const LocalPath& path) { return util::utf8_lossy(path.native()); }

std::string_view file_name(const LocalPath& path) {
  const std::string& text = path.native();
  const auto segments = segments_of(text);
  // Both "/" and "" have no segments.
  if (segments.empty()) return {};
  const std::string_view last = name_of(text, segments.back());
  // A "." can be last only as the single leading segment, as in the path ".".
  if (last == ".." || last == ".") return {};
  return last;
}

std::optional<LocalPath> parent_path(const LocalPath& path) {
  const std::string& text = path.native();
  const auto segments = segments_of(text);
  if (segments.empty()) return std::nullopt;
  // With one name, "/a" gives "/" and "a" gives the empty path.
  if (segments.size() == 1) {
    const bool absolute = text.front() == separator;
    return LocalPath(absolute ? std::string(1, separator) : std::string());
  }
  // The cut falls at the end of the next-to-last name, so "/x//y/" gives "/x".
  return LocalPath(text.substr(0, segments[segments.size() - 2].end));
}

std::string debug_form(const ProtocolPath& path) {
  std::string root = std::holds_alternative<Root::Unix>(path.root.value)
                         ? std::string("Unix")
                         : fmt::format("Windows {{ drive: {} }}",
                                       json::debug_quoted(std::get<Root::Windows>(path.root.value).drive));
  std::string components;
  for (const auto& name : path.components) {
    if (!components.empty()) components += ", ";
    components += json::debug_quoted(name);
  }
  return fmt::format("ProtocolPath {{ root: {}, components: [{}] }}", root, components);
}

}  // namespace trovand::apis
