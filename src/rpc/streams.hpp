#pragma once
// Streams between the daemon and the client, element by element under credit.
//
// A ToRemote stream has a pump: it takes one unit of the client's credit
// (`Budget`) per element and one for the closing `stream_closed`, then asks
// its `StreamSource` for the next item. A FromRemote stream has a
// `StreamForwarder`: it grants the client 100 units at a time and moves the
// elements the executor delivers (through the stream's `DeliveryEndpoint`)
// on to the local consumer. See rpc/stream_ends.hpp.

#include <memory>

#include "rpc/serialization_context.hpp"
#include "util/uid.hpp"

namespace trovand::rpc {

class Connection;

// Wires registrations under `route`: a forwarder task for each FromRemote
// stream, a budget and a pump task for each ToRemote stream. Streams of a
// closed route or connection are refused: a ToRemote source is dropped, a
// FromRemote stream is cut.
void wire_streams(const std::shared_ptr<Connection>& connection, Registrations registrations, const Uid& route);

}  // namespace trovand::rpc
