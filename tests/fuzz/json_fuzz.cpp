// The JSON reader: any text either fails with a message or reads a value
// whose written form reads back to the same written form.
#include "fuzz_target.hpp"
#include "util/json.hpp"

using namespace trovand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto value = json::parse(text);
  if (!value) {
    fuzz::require(!value.error().empty(), "a failure has a message");
    return 0;
  }
  const std::string written = json::to_string(*value);
  auto again = json::parse(written);
  fuzz::require(again.ok(), "written JSON reads back");
  fuzz::require(json::to_string(*again) == written, "written JSON is stable");
  (void)json::detail::parse_prefix(text);
  return 0;
}
