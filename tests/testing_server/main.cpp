// The daemon with the test-only service: for end-to-end tests and benchmarks,
// never installed. TROVAND_TEST_HANDSHAKE_DEADLINE_MS shortens the deadline of
// the WebSocket handshake, so that a test of it need not wait half a minute.
#include <cstdlib>
#include <string>

#include "server/server.hpp"
#include "test_service.hpp"

int main(int argc, char** argv) {
  trovand::server::TestHooks hooks;
  hooks.extra_services = [](trovand::rpc::ServiceRegistry& registry, const trovand::server::ServiceDeps& deps) {
    trovand::testing::register_test_service(registry, deps.stores);
  };
  if (const char* deadline = std::getenv("TROVAND_TEST_HANDSHAKE_DEADLINE_MS")) {
    hooks.handshake_deadline = std::chrono::milliseconds(std::stoll(deadline));
  }
  return trovand::server::run(argc, argv, hooks);
}
