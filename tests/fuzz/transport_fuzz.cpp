// The transport message reader, the first thing every WebSocket text meets:
// it fails with a message or reads a message that writes and reads back the
// same.
#include "fuzz_target.hpp"
#include "rpc/protocol.hpp"

using namespace trovand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = rpc::read_transport(fuzz::as_text(data, size));
  if (!message) return 0;
  (void)rpc::log_text(*message);
  const std::string written = rpc::write_transport(*message);
  auto again = rpc::read_transport(written);
  fuzz::require(again.ok(), "a written transport message reads back");
  fuzz::require(rpc::write_transport(*again) == written, "a transport message writes the same twice");
  return 0;
}
