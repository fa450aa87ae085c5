#pragma once
// A service for tests only (never built into the daemon): calls that echo,
// stay running until cancelled, fail, and exercise streams and channels.

#include "rpc/service.hpp"

namespace trovand::testing {

inline constexpr std::string_view test_service_name = "trovand.test.TestApi";

// Registers the test service next to the daemon's own.
void register_test_service(rpc::ServiceRegistry& registry);

}  // namespace trovand::testing
