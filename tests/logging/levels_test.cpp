// Which level applies to a target, and how targets learn it.

#include <memory>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "logging/test_support.hpp"

namespace trovand::logging {
namespace {

// Constructed during static initialisation, before any configuration, the
// way modules declare their targets.
const Target early_socket{"rpc::socket"};
const bool early_socket_started_off = !early_socket.enabled(Level::error);

struct ResolutionCase {
  const char* directives;
  const char* target;
  Level expected;
};

void PrintTo(const ResolutionCase& c, std::ostream* out) {
  *out << '"' << c.directives << "\" for " << c.target;
}

class EffectiveLevel : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(EffectiveLevel, IsThatOfTheLongestCoveringModule) {
  const auto& c = GetParam();
  EXPECT_EQ(effective_level(parse_directives(c.directives), c.target), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EffectiveLevel,
    ::testing::Values(
        // Root only.
        ResolutionCase{"info", "server", Level::info},
        ResolutionCase{"", "server", Level::off},
        // A module covers itself and what lies below it, by whole segments.
        ResolutionCase{"debug,rpc=trace", "rpc", Level::trace},
        ResolutionCase{"debug,rpc=trace", "rpc::socket", Level::trace},
        ResolutionCase{"debug,rpc=trace", "rpc::socket::frames", Level::trace},
        ResolutionCase{"debug,rpc=trace", "rpcx", Level::debug},
        ResolutionCase{"debug,rpc=trace", "rpc:socket", Level::debug},
        ResolutionCase{"debug,rpc=trace", "apis::rpc", Level::debug},
        ResolutionCase{"debug,rpc::socket=trace", "rpc", Level::debug},
        // The longest covering module wins, whatever the order of the list.
        ResolutionCase{"rpc::socket=warn,rpc=trace", "rpc::socket", Level::warn},
        ResolutionCase{"rpc=trace,rpc::socket=warn", "rpc::socket", Level::warn},
        ResolutionCase{"rpc=trace,rpc::socket=warn", "rpc::socketx", Level::trace},
        ResolutionCase{"a=error,a::b::c=info", "a::b", Level::error},
        ResolutionCase{"a=error,a::b::c=info", "a::b::c::d", Level::info},
        // A module level may also be stricter than the root.
        ResolutionCase{"trace,util::termination=error", "util::termination", Level::error},
        // Without a default level everything outside the modules is off.
        ResolutionCase{"rpc::socket=trace", "server", Level::off},
        ResolutionCase{"rpc::socket=trace", "rpc", Level::off},
        ResolutionCase{"rpc::socket=trace", "rpc::socket", Level::trace},
        ResolutionCase{"rpc::socket=trace", "rpc::socket::inner", Level::trace}));

// Which of the five levels a target lets through, as "ewidt" with dashes for
// the blocked ones; compact enough to compare whole thresholds at once.
std::string passing_levels(const Target& target) {
  std::string shown;
  const std::pair<Level, char> kLevels[] = {{Level::error, 'e'}, {Level::warn, 'w'}, {Level::info, 'i'},
                                            {Level::debug, 'd'}, {Level::trace, 't'}};
  for (const auto& [level, letter] : kLevels) shown += target.enabled(level) ? letter : '-';
  return shown;
}

void configure_console(const char* directives) {
  testing::CapturedFd stdout_capture(STDOUT_FILENO);
  ASSERT_EQ(configure(parse_directives(directives), std::nullopt), std::nullopt);
}

TEST(TargetThreshold, TargetsCreatedBeforeAndAfterConfigurationFollowIt) {
  EXPECT_TRUE(early_socket_started_off) << "a target must be off before any configuration";

  configure_console("rpc::socket=trace");
  const Target late_socket{"rpc::socket"};
  const Target late_server{"server"};
  EXPECT_EQ(passing_levels(early_socket), "ewidt");
  EXPECT_EQ(passing_levels(late_socket), "ewidt");
  EXPECT_EQ(passing_levels(late_server), "-----");

  // A new configuration reaches every live target.
  configure_console("info,rpc=warn");
  EXPECT_EQ(passing_levels(early_socket), "ew---");
  EXPECT_EQ(passing_levels(late_socket), "ew---");
  EXPECT_EQ(passing_levels(late_server), "ewi--");
}

TEST(TargetThreshold, DestroyedTargetsAreForgotten) {
  configure_console("info");
  auto transient = std::make_unique<Target>("apis::fs_api");
  EXPECT_EQ(passing_levels(*transient), "ewi--");
  transient.reset();
  // Reconfiguring must not touch the destroyed target (ASan reports it if it does).
  configure_console("debug");
  const Target survivor{"apis::fs_api"};
  EXPECT_EQ(passing_levels(survivor), "ewid-");
}

class UnusableModulePath : public ::testing::TestWithParam<const char*> {};

TEST_P(UnusableModulePath, IsAConfigurationErrorThatChangesNothing) {
  configure_console("warn");
  const Target server{"server"};
  LevelConfig levels{Level::trace, {{GetParam(), Level::trace}}};
  testing::CapturedFd stdout_capture(STDOUT_FILENO);
  const auto error = configure(levels, std::nullopt);
  stdout_capture.finish();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("invalid module path"), std::string::npos) << *error;
  EXPECT_EQ(passing_levels(server), "ew---") << "the previous configuration must stay";
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableModulePath,
                         ::testing::Values("", ":", "::", "rpc:socket", "rpc::", "::rpc", "rpc:::socket",
                                           "rpc::::socket"));

TEST(ModulePath, NestedAndPunctuatedPathsAreAccepted) {
  for (const char* path : {"rpc", "rpc::socket", "apis::tcp_socket_api", "a-b::c.d::e"}) {
    LevelConfig levels{std::nullopt, {{path, Level::debug}}};
    testing::CapturedFd stdout_capture(STDOUT_FILENO);
    const auto error = configure(levels, std::nullopt);
    stdout_capture.finish();
    EXPECT_EQ(error, std::nullopt) << path;
  }
}

// An argument whose formatting is counted.
struct CountedArgument {
  static inline int formatted = 0;
};

}  // namespace
}  // namespace trovand::logging

template <>
struct fmt::formatter<trovand::logging::CountedArgument> : fmt::formatter<std::string_view> {
  auto format(const trovand::logging::CountedArgument&, fmt::format_context& context) const {
    ++trovand::logging::CountedArgument::formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace trovand::logging {
namespace {

TEST(DisabledLevel, NeitherEvaluatesNorFormatsItsArguments) {
  const Target target{"rpc::executor"};
  int evaluated = 0;
  const auto evaluate = [&] { return ++evaluated; };
  CountedArgument::formatted = 0;

  testing::CapturedFd stdout_capture(STDOUT_FILENO);
  ASSERT_EQ(configure(parse_directives("warn"), std::nullopt), std::nullopt);
  TRV_TRACE(target, "{} {}", CountedArgument{}, evaluate());
  TRV_DEBUG(target, "{} {}", CountedArgument{}, evaluate());
  TRV_INFO(target, "{} {}", CountedArgument{}, evaluate());
  const int formatted_while_disabled = CountedArgument::formatted;
  const int evaluated_while_disabled = evaluated;
  // The same record at an enabled level shows the counters do count.
  TRV_WARN(target, "{} {}", CountedArgument{}, evaluate());
  const std::string console = stdout_capture.finish();

  EXPECT_EQ(formatted_while_disabled, 0);
  EXPECT_EQ(evaluated_while_disabled, 0);
  EXPECT_EQ(CountedArgument::formatted, 1);
  EXPECT_EQ(evaluated, 1);
  EXPECT_NE(console.find("WARN rpc::executor] counted 1\n"), std::string::npos) << console;
}

}  // namespace
}  // namespace trovand::logging
