// Protocol paths from the client: decoded from JSON, turned into a local
// path and back into the protocol's normal form.
#include "apis/protocol_path.hpp"
#include "fuzz_target.hpp"
#include "util/json.hpp"

using namespace trovand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  auto path = json::try_decode<apis::ProtocolPath>(*value);
  if (!path) return 0;
  const apis::LocalPath local = apis::to_local_path(*path);
  (void)apis::display(local);
  (void)apis::file_name(local);
  (void)apis::parent_path(local);
  // The protocol form is a normal form (separators collapsed, "." gone), so
  // taking it a second time changes nothing.
  if (auto normal = apis::to_protocol_path(local)) {
    auto again = apis::to_protocol_path(apis::to_local_path(*normal));
    fuzz::require(again.ok() && *again == *normal, "the protocol form is stable");
  }
  return 0;
}
