// The log-level directives read from the environment.
#include "fuzz_target.hpp"
#include "logging/logging.hpp"

using namespace trovand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = logging::parse_directives(fuzz::as_text(data, size));
  (void)logging::effective_level(config, "rpc::socket");
  return 0;
}
