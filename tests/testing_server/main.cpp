// The daemon with the test-only service: for end-to-end tests and benchmarks,
// never installed.
#include "server/server.hpp"
#include "test_service.hpp"

int main(int argc, char** argv) {
  return trovand::server::run(argc, argv, trovand::testing::register_test_service);
}
