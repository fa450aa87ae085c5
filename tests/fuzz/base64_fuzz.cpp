// Base64 as it crosses the wire: any text decodes or fails; decoded bytes
// encode to a text that decodes to them again; any bytes survive a round
// trip.
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "util/base64.hpp"

using namespace trovand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (auto bytes = base64_decode(text)) {
    auto again = base64_decode(base64_encode(std::span<const std::uint8_t>(*bytes)));
    fuzz::require(again.ok() && *again == *bytes, "decoded bytes survive encoding");
  }
  const std::vector<std::uint8_t> raw(data, data + size);
  auto round = base64_decode(base64_encode(std::span<const std::uint8_t>(raw)));
  fuzz::require(round.ok() && *round == raw, "any bytes survive a round trip");
  return 0;
}
