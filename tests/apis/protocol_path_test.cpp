/*
 * Tests the conversion between ProtocolPath values and local paths in both directions, along with
 * the JSON forms, the debug text and the JSON names of the platform enums. A ProtocolPath is a
 * root plus a list of component strings. to_protocol_path splits an absolute local path and
 * refuses what it cannot represent. to_local_path appends the components to the root's text. The
 * round-trip cases show that going there and back drops redundant separators.
 */
#include "apis/protocol_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.hpp"

namespace trovand::apis {

// GoogleTest finds this overload by argument-dependent lookup because it sits in ProtocolPath's
// namespace, so failed EXPECT_EQs print the path as JSON.
void PrintTo(const ProtocolPath& path, std::ostream* out) { *out << json::to_json(path); }

namespace {

// The components go in exactly as given, with no splitting or checks, so a case can hold ".",
// "..", separators or empty strings.
ProtocolPath unix_path(std::vector<std::string> components) {
  return ProtocolPath{Root::unix_root(), std::move(components)};
}

// ---- to_local_path -----------------------------------------------------------

struct LocalCase {
  // The path to convert, and the exact native text that to_local_path must produce.
  ProtocolPath path;
  std::string local;
};

TEST(ToLocalPath, AppendsComponentsWithThePlatformRule) {
  const std::vector<LocalCase> cases = {
      {unix_path({}), "/"},
      {unix_path({"tmp", "x"}), "/tmp/x"},
      // No normalisation: "." and ".." are kept as they are.
      {unix_path({"a", ".", "..", "b"}), "/a/./../b"},
      // A component holding separators adds several levels.
      {unix_path({"a/b", "c"}), "/a/b/c"},
      // A component ending in a separator: the next one is not doubled.
      {unix_path({"a/", "b"}), "/a/b"},
      // An absolute component replaces everything built before it.
      {unix_path({"home", "/etc", "passwd"}), "/etc/passwd"},
      // An empty component leaves a trailing separator.
      {unix_path({"a", ""}), "/a/"},
      // A drive root is the verbatim prefix text, a relative path here.
      {ProtocolPath{Root::drive("C:"), {}}, "\\\\?\\C:\\"},
      {ProtocolPath{Root::drive("C:"), {"x"}}, "\\\\?\\C:\\/x"},
  };
  for (const auto& c : cases) {
    // The exact native() text is compared, so separators matter: {"a", ""} must give "/a/", not
    // "/a".
    EXPECT_EQ(to_local_path(c.path).native(), c.local) << json::to_json(c.path);
  }
}

// On this build the drive prefix text has no leading '/', so the result is relative and converting
// it back fails. The error quotes the whole local text, including the "/x" appended after the
// backslash.
TEST(ToLocalPath, DriveRootIsRelativeHere) {
  EXPECT_FALSE(to_local_path(ProtocolPath{Root::drive("D:"), {"x"}}).is_absolute());
  const auto back = to_protocol_path(to_local_path(ProtocolPath{Root::drive("D:"), {"x"}}));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().full_text(), "Protocol paths must be absolute: \\\\?\\D:\\/x");
}

// ---- to_protocol_path ----------------------------------------------------------

struct ProtocolCase {
  // The absolute local text, and the components expected under the Unix root.
  std::string local;
  std::vector<std::string> components;
};

TEST(ToProtocolPath, SplitsAbsolutePaths) {
  const std::vector<ProtocolCase> cases = {
      {"/", {}},
      {"/tmp/x/", {"tmp", "x"}},
      {"/a/./b", {"a", "b"}},
      {"/./a/.", {"a"}},
      {"/a/../b", {"a", "..", "b"}},
      {"//a///b//", {"a", "b"}},
      {"/..", {".."}},
      {"/with space/\xC3\xA9t\xC3\xA9", {"with space", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto path = to_protocol_path(LocalPath(c.local));
    ASSERT_TRUE(path) << c.local << ": " << path.error().full_text();
    // Empty pieces and "." are dropped but ".." is kept. For example, "//a///b//" gives {"a",
    // "b"}, while "/a/../b" gives {"a", "..", "b"}.
    EXPECT_EQ(*path, unix_path(c.components)) << c.local;
  }
}

TEST(ToProtocolPath, RefusesWhatItCannotRepresent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "Protocol paths must be absolute: a/b"},
      {"", "Protocol paths must be absolute: "},
      {"./a", "Protocol paths must be absolute: ./a"},
      // The relative-path text shows invalid UTF-8 replaced.
      {"a\xFF", "Protocol paths must be absolute: a\xEF\xBF\xBD"},
      {"/ok/bad\xFFname", "Protocol paths must be valid UTF-8: /ok/bad\xEF\xBF\xBDname"},
  };
  // The "a\xFF" case is both relative and not valid UTF-8, yet it gets the absolute-path text, so
  // the absolute check runs before the UTF-8 check.
  for (const auto& [local, text] : cases) {
    auto path = to_protocol_path(LocalPath(local));
    ASSERT_FALSE(path) << local;
    EXPECT_EQ(path.error().full_text(), text);
    EXPECT_FALSE(path.error().root_cause().io_kind) << "must fail the call, not become an IOError";
  }
}

// Trace: "/usr//lib/" splits into {"usr", "lib"}, which rebuilds as "/usr/lib". The bare root "/"
// has no components and comes back as "/".
TEST(ToProtocolPath, RoundTripDropsRedundantSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr//lib/", "/usr/lib"}, {"/", "/"}, {"/a/b/c", "/a/b/c"}, {"/a/b/c/", "/a/b/c"}};
  for (const auto& [local, expected] : cases) {
    auto path = to_protocol_path(LocalPath(local));
    ASSERT_TRUE(path) << local;
    EXPECT_EQ(to_local_path(*path).native(), expected);
  }
}

// ---- file_name, parent_path ------------------------------------------------------

TEST(PathPieces, LastNameAndParentFollowTheComponentRules) {
  // The parent is nullopt when there is none (the root), and an empty path for a bare relative
  // name such as "rel".
  struct Case {
    std::string path;
    std::string name;
    std::optional<std::string> parent;
  };
  // file_name skips a trailing ".", so "/a/b/." names "b" with parent "/a". A trailing ".." gives
  // an empty name, yet "/a/.." still has parent "/a".
  const std::vector<Case> cases = {
      {"/", "", std::nullopt}, {"/x", "x", "/"},    {"/x/l", "l", "/x"},          {"/x//l//", "l", "/x"},
      {"/a/b/.", "b", "/a"},   {"/a/..", "", "/a"}, {"/.hidden", ".hidden", "/"}, {"rel", "rel", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(LocalPath(c.path)), c.name) << c.path;
    auto parent = parent_path(LocalPath(c.path));
    // Comparing the native text, or nullopt, keeps a missing parent apart from a parent whose text
    // is empty.
    EXPECT_EQ(parent ? std::optional<std::string>(parent->native()) : std::nullopt, c.parent) << c.path;
  }
}

// ---- JSON forms ----------------------------------------------------------------

TEST(ProtocolPathJson, AcceptsObjectAndArrayForms) {
  // The root may be an object tagged by "type" or an array whose first element is the tag. The "/"
  // tag carries no fields; "drive" carries a drive string. The whole path may be an object with
  // its fields in any order, or a two-element array.
  const std::vector<std::pair<std::string, ProtocolPath>> cases = {
      {R"({"root":{"type":"/"},"components":["home","ann"]})", unix_path({"home", "ann"})},
      {R"([{"type":"/"},["a"]])", unix_path({"a"})},
      {R"({"components":[],"root":{"type":"drive","drive":"C:"}})", ProtocolPath{Root::drive("C:"), {}}},
      {R"({"root":["drive","C:"],"components":["x"]})", ProtocolPath{Root::drive("C:"), {"x"}}},
      {R"({"root":["/"],"components":[]})", unix_path({})},
      // Fields the records do not name are ignored, the tag may come last.
      {R"({"root":{"drive":"Z:","type":"/"},"components":[],"extra":1})", unix_path({})},
      {R"({"root":{"type":"drive","drive":"C:","label":"sys"},"components":[]})", ProtocolPath{Root::drive("C:"), {}}},
  };
  for (const auto& [text, expected] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto path = json::try_decode<ProtocolPath>(*value);
    ASSERT_TRUE(path) << text << ": " << path.error();
    EXPECT_EQ(*path, expected) << text;
  }
}

// The texts are compared exactly, so any change of wording in the JSON layer breaks these cases.
// The drive variant is named Root::Windows in them.
TEST(ProtocolPathJson, RejectsMalformedValuesWithTheJsonLayersTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"root":{"type":"Unix"},"components":[]})", "unknown variant `Unix`, expected `/` or `drive`"},
      {R"({"root":{"type":"Windows","drive":"C:"},"components":[]})",
       "unknown variant `Windows`, expected `/` or `drive`"},
      {R"({"components":[]})", "missing field `root`"},
      {R"({"root":{"type":"/"}})", "missing field `components`"},
      {R"({"root":{"type":"drive"},"components":[]})", "missing field `drive`"},
      {R"({"root":{},"components":[]})", "missing field `type`"},
      {R"({"root":{"type":"/"},"root":{"type":"/"},"components":[]})", "duplicate field `root`"},
      {R"({"root":{"type":"drive","drive":5},"components":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"root":"/","components":[]})", "invalid type: string \"/\", expected internally tagged enum Root"},
      {R"({"root":{"type":"/"},"components":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"root":{"type":"/"},"components":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([{"type":"/"}])", "invalid length 1, expected struct ProtocolPath with 2 elements"},
      {R"({"root":["drive"],"components":[]})",
       "invalid length 0, expected struct variant Root::Windows with 1 element"},
      {"null", "invalid type: null, expected struct ProtocolPath"},
  };
  for (const auto& [text, message] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    auto path = json::try_decode<ProtocolPath>(*value);
    ASSERT_FALSE(path) << text;
    EXPECT_EQ(path.error(), message) << text;
  }
}

// Only the object form is written: root before components, and inside the root the tag before the
// drive.
TEST(ProtocolPathJson, EncodesObjectFormsInFieldOrder) {
  EXPECT_EQ(json::to_json(unix_path({"home", "ann", "notes.txt"})),
            R"({"root":{"type":"/"},"components":["home","ann","notes.txt"]})");
  EXPECT_EQ(json::to_json(ProtocolPath{Root::drive("C:"), {}}),
            R"({"root":{"type":"drive","drive":"C:"},"components":[]})");
}

// The Unix root appears as a bare name and a drive root as Windows { drive: ... }. Components are
// quoted, with quotes and tabs escaped.
TEST(ProtocolPathDebugForm, NamesTheRecordItsRootAndQuotedComponents) {
  EXPECT_EQ(debug_form(unix_path({})), "ProtocolPath { root: Unix, components: [] }");
  EXPECT_EQ(debug_form(unix_path({"home", "a \"b\"", "tab\t"})),
            R"(ProtocolPath { root: Unix, components: ["home", "a \"b\"", "tab\t"] })");
  EXPECT_EQ(debug_form(ProtocolPath{Root::drive("C:"), {"x"}}),
            R"(ProtocolPath { root: Windows { drive: "C:" }, components: ["x"] })");
}

// The OS is expected to be linux. The architecture is checked only on x86_64 and aarch64 builds,
// and other targets skip that assertion. The enum values encode as lowercase strings.
TEST(PlatformNames, AreTheBuildTargetsAsBareStrings) {
  EXPECT_EQ(json::to_json(current_os()), R"("linux")");
#if defined(__x86_64__)
  EXPECT_EQ(json::to_json(current_arch()), R"("x86_64")");
#elif defined(__aarch64__)
  EXPECT_EQ(json::to_json(current_arch()), R"("aarch64")");
#endif
  EXPECT_EQ(json::to_json(std::vector<Os>{Os::Windows, Os::MacOs, Os::Linux, Os::Other, Os::Imaginary}),
            R"(["windows","macos","linux","other","imaginary"])");
  EXPECT_EQ(json::to_json(std::vector<Arch>{Arch::X86, Arch::X86_64, Arch::Arm, Arch::Aarch64, Arch::Other}),
            R"(["x86","x86_64","arm","aarch64","other"])");
}

}  // namespace
}  // namespace trovand::apis
