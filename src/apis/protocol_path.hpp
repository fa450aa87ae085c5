#pragma once
// Paths as they cross the protocol: a root and a list of names, independent
// of the separator and drive conventions of either side, and their
// conversion to and from local paths. Also the platform names the daemon
// reports (`Os`, `Arch`).
//
// Local paths are `std::filesystem::path`: on this platform it is a plain
// byte string (names need not be UTF-8), its type keeps local and protocol
// paths apart in signatures, and the later file-tree operations use the
// std::filesystem calls on it directly. The conversions below work on its
// byte string themselves, so the append and split rules are the ones written
// here rather than the library's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json_codec.hpp"
#include "util/result.hpp"

namespace trovand::apis {

using LocalPath = std::filesystem::path;

// Where a protocol path starts: the single Unix root ("/"), or a Windows
// drive ("drive", with the designator such as "C:").
struct Root {
  struct Unix {
    static constexpr auto json_record = json::record<Unix>("unit variant Root::Unix");
    friend bool operator==(const Unix&, const Unix&) = default;
  };
  struct Windows {
    std::string drive;
    static constexpr auto json_record =
        json::record<Windows>("struct variant Root::Windows", json::field("drive", &Windows::drive));
    friend bool operator==(const Windows&, const Windows&) = default;
  };

  std::variant<Unix, Windows> value;

  static Root unix_root() { return Root{Unix{}}; }
  static Root drive(std::string designator) { return Root{Windows{std::move(designator)}}; }

  static constexpr auto json_union = json::tagged<Root>("internally tagged enum Root", "type", &Root::value,
                                                        json::alt<Unix>("/"), json::alt<Windows>("drive"));
  friend bool operator==(const Root&, const Root&) = default;
};

struct ProtocolPath {
  Root root;
  std::vector<std::string> components;  // outermost first; empty for the root itself

  static constexpr auto json_record =
      json::record<ProtocolPath>("struct ProtocolPath", json::field("root", &ProtocolPath::root),
                                 json::field("components", &ProtocolPath::components));
  friend bool operator==(const ProtocolPath&, const ProtocolPath&) = default;
};

enum class Os { Windows, MacOs, Linux, Other, Imaginary };
constexpr auto json_enum(Os) { return json::enum_names<Os>("windows", "macos", "linux", "other", "imaginary"); }

enum class Arch { X86, X86_64, Arm, Aarch64, Other };
constexpr auto json_enum(Arch) { return json::enum_names<Arch>("x86", "x86_64", "arm", "aarch64", "other"); }

// The platform the daemon was built for.
constexpr Os current_os() {
#if defined(__linux__)
  return Os::Linux;
#elif defined(__APPLE__)
  return Os::MacOs;
#elif defined(_WIN32)
  return Os::Windows;
#else
  return Os::Other;
#endif
}

constexpr Arch current_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return Arch::X86_64;
#elif defined(__i386__) || defined(_M_IX86)
  return Arch::X86;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return Arch::Aarch64;
#elif defined(__arm__) || defined(_M_ARM)
  return Arch::Arm;
#else
  return Arch::Other;
#endif
}

// The local path named by `path`. Never fails and does not normalise: each
// component is appended with the platform's rule (a separator in between
// unless the path already ends with one; a component that is itself absolute
// replaces what was built). A Windows root gives the verbatim prefix text
// `\\?\C:\`, which is a relative path here.
LocalPath to_local_path(const ProtocolPath& path);

// The protocol form of an absolute local path. Repeated separators collapse,
// "." segments disappear, ".." segments stay. Fails with "Protocol paths must
// be absolute: {}" for a relative path, and when a name is not valid UTF-8.
Result<ProtocolPath> to_protocol_path(const LocalPath& path);

// The path as shown in log lines and error contexts: its bytes, with invalid
// UTF-8 replaced.
std::string display(const LocalPath& path);

// The last name of the path after the platform's component rules ("/a/b/"
// and "/a/b/." give "b"); empty when the path ends in the root or "..".
// Used for the hidden-file test.
std::string_view file_name(const LocalPath& path);

// The path without its last name, in its original spelling ("/x/l" gives
// "/x"); nullopt when there is no name to remove (the root).
std::optional<LocalPath> parent_path(const LocalPath& path);

// Appends `name` with the platform's rule (see `to_local_path`).
void append_component(std::string& path, std::string_view name);

// The log form of a protocol path: the record and its fields, as in
// ProtocolPath { root: Unix, components: ["home", "a b"] }.
std::string debug_form(const ProtocolPath& path);

}  // namespace trovand::apis
