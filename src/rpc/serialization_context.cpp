#include "rpc/serialization_context.hpp"

#include <optional>

#include "logging/fatal.hpp"

namespace trovand::rpc::SerializationContext {
namespace {

// One slot per thread; conversions never wait, so a context never spans a
// suspension point and never moves between threads.
thread_local std::optional<Registrations> slot;

}  // namespace

void install() {
  if (slot) panic("Reentrance");
  slot.emplace();
}

bool record(StreamRegistration registration) {
  if (!slot) return false;
  slot->push_back(std::move(registration));
  return true;
}

Registrations take() {
  if (!slot) panic("someone stole our context");
  auto registrations = std::move(*slot);
  slot.reset();
  return registrations;
}

}  // namespace trovand::rpc::SerializationContext
