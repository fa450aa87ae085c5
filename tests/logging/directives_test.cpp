// Reading the log levels from TROVAND_LOG.

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging/test_support.hpp"

namespace trovand::logging {
namespace {

using Modules = std::map<std::string, Level>;

struct DirectiveCase {
  const char* text;
  LevelConfig expected;
};

void PrintTo(const DirectiveCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ParseDirectives : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(ParseDirectives, YieldsTheExpectedLevels) {
  EXPECT_EQ(parse_directives(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDirectives,
    ::testing::Values(
        DirectiveCase{"info", {Level::info, {}}},
        DirectiveCase{"trace", {Level::trace, {}}},
        DirectiveCase{"rpc::socket=trace", {std::nullopt, Modules{{"rpc::socket", Level::trace}}}},
        DirectiveCase{"debug,rpc=trace,bogus", {Level::debug, Modules{{"rpc", Level::trace}}}},
        // Only the exact lower-case names are levels.
        DirectiveCase{"INFO", {}}, DirectiveCase{"off", {}}, DirectiveCase{"Info", {}},
        DirectiveCase{" info", {}}, DirectiveCase{"info ", {}}, DirectiveCase{"rpc= trace", {}},
        DirectiveCase{"rpc=off", {}}, DirectiveCase{"rpc=INFO", {}},
        // Empty pieces are invalid and skipped; later pieces still count.
        DirectiveCase{"", {}}, DirectiveCase{",", {}}, DirectiveCase{"info,,warn", {Level::warn, {}}},
        DirectiveCase{"rpc=", {}},
        // A later default level replaces an earlier one, even past a bad piece.
        DirectiveCase{"error,bogus,trace", {Level::trace, {}}},
        DirectiveCase{"trace,INFO", {Level::trace, {}}},
        // A later entry for the same module replaces the earlier one.
        DirectiveCase{"rpc=debug,rpc=warn", {std::nullopt, Modules{{"rpc", Level::warn}}}},
        // More than one equals sign makes the piece invalid.
        DirectiveCase{"rpc=socket=trace,warn", {Level::warn, {}}},
        DirectiveCase{"warn,rpc::socket=debug,apis=error",
                      {Level::warn, Modules{{"rpc::socket", Level::debug}, {"apis", Level::error}}}},
        // The module text is taken as written; whether it is a usable path is
        // decided when the configuration is assembled.
        DirectiveCase{"=trace", {std::nullopt, Modules{{"", Level::trace}}}}));

TEST(DefaultLevelConfig, IsErrorWithoutModules) {
  EXPECT_EQ(default_level_config(), (LevelConfig{Level::error, {}}));
}

struct EnvironmentCase {
  const char* name;
  const char* value;  // nullptr: unset
  std::optional<LevelConfig> expected;
};

void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }

class ReadLevelConfig : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(ReadLevelConfig, FollowsTheVariable) {
  testing::ScopedEnv env("TROVAND_LOG", GetParam().value);
  EXPECT_EQ(read_level_config(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadLevelConfig,
    ::testing::Values(
        EnvironmentCase{"Unset", nullptr, std::nullopt},
        EnvironmentCase{"Info", "info", LevelConfig{Level::info, {}}},
        // Set but naming no default level: the root ends up off, not error.
        EnvironmentCase{"Empty", "", LevelConfig{}},
        EnvironmentCase{"UpperCase", "INFO", LevelConfig{}},
        EnvironmentCase{"ModuleOnly", "rpc::socket=trace",
                        LevelConfig{std::nullopt, Modules{{"rpc::socket", Level::trace}}}},
        EnvironmentCase{"Utf8Module", "info,\xc3\xa9t\xc3\xa9=debug",
                        LevelConfig{Level::info, Modules{{"\xc3\xa9t\xc3\xa9", Level::debug}}}},
        // A value that is not valid UTF-8 counts as unset.
        EnvironmentCase{"InvalidUtf8", "info,\xff=debug", std::nullopt},
        EnvironmentCase{"TruncatedSequence", "info,\xc3", std::nullopt},
        EnvironmentCase{"OverlongSlash", "info,\xc0\xaf", std::nullopt},
        EnvironmentCase{"Surrogate", "info,\xed\xa0\x80", std::nullopt},
        EnvironmentCase{"AboveUnicode", "info,\xf4\x90\x80\x80", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trovand::logging
