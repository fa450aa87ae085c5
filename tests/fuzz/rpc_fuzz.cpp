// The RPC payload reader (calls, answers, stream elements, credit, closes).
#include "fuzz_target.hpp"
#include "rpc/protocol.hpp"

using namespace trovand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = rpc::read_rpc(fuzz::as_text(data, size));
  // Unreadable payloads are not findings; only messages that read are checked.
  if (!message) return 0;
  (void)rpc::log_text(*message);
  const std::string written = rpc::write_rpc(*message);
  auto again = rpc::read_rpc(written);
  fuzz::require(again.ok(), "a written RPC message reads back");
  // The second writing is compared with the first, not with the input, since reading may normalise
  // the text it was given.
  fuzz::require(rpc::write_rpc(*again) == written, "an RPC message writes the same twice");
  return 0;
}
