#pragma once
// The serialization context: while one conversion to or from JSON runs on a
// thread, every channel half that crosses the boundary records here the
// stream that has to be wired to the connection afterwards.

#include <memory>
#include <vector>

#include "util/uid.hpp"

namespace trovand::rpc {

class DeliveryEndpoint;
class StreamForwarder;
class StreamSource;

// One channel half that crossed the JSON boundary.
struct StreamRegistration {
  enum class Direction {
    from_remote,  // the client produces, the daemon consumes
    to_remote,    // the daemon produces, the client consumes
  };
  Direction direction;
  Uid stream_id;
  // from_remote: where the executor delivers the client's elements, and the
  // task that moves them on to the local consumer.
  std::shared_ptr<DeliveryEndpoint> endpoint;
  std::shared_ptr<StreamForwarder> forwarder;
  // to_remote: where the pump takes the local producer's elements from.
  std::shared_ptr<StreamSource> source;
};

using Registrations = std::vector<StreamRegistration>;

namespace SerializationContext {

// Puts a fresh context on this thread; a context already there is a fault
// ("Reentrance").
void install();
// Appends to the installed context; false when none is installed.
bool record(StreamRegistration registration);
// Removes the context and returns what it recorded ("someone stole our
// context" when it is gone).
Registrations take();

// Runs one conversion that does not wait inside a fresh context. The
// registrations are returned; when the conversion throws they are dropped
// (closing their channels) and the exception goes on.
template <typename Conversion>
Registrations with_context(Conversion&& conversion) {
  install();
  try {
    conversion();
  } catch (...) {
    take();
    throw;
  }
  return take();
}

}  // namespace SerializationContext

}  // namespace trovand::rpc
