#pragma once
// The name of the testing daemon's test-only service, for its clients and
// for the service itself.

#include <string_view>

namespace trovand::testing {

inline constexpr std::string_view test_service_name = "trovand.test.TestApi";

}  // namespace trovand::testing
