#pragma once
// A service for tests only (never built into the daemon): calls that echo,
// stay running until cancelled, fail, and exercise streams and channels.

#include <memory>

#include "rpc/service.hpp"
#include "support/test_service_name.hpp"
#include "util/store_gate.hpp"

namespace trovand::testing {

// Registers the test service next to the daemon's own. `stores` is the
// daemon's store gate: `closeStores` closes it as the stop's beginning does,
// without the rest of the stop, so that a test can watch a refused store.
void register_test_service(rpc::ServiceRegistry& registry, std::shared_ptr<util::StoreGate> stores);

}  // namespace trovand::testing
