#pragma once
// Streams between the daemon and the client, element by element under credit.
//
// A stream the daemon produces has a `StreamPump`: it takes one unit of the
// client's credit (`Budget`) per element and one for the closing
// `stream_closed`, then asks its `StreamSource` for the next item. A stream
// the client produces has a `StreamForwarder`: it grants the client 100 units
// at a time and moves the elements the executor delivers (through the
// stream's `DeliveryEndpoint`) on to the local consumer.
//
// A client-fed stream that ends for any reason other than the client's own
// `stream_closed` (its route closed, the connection ended, an overflow, an
// element that does not decode) reaches the local consumer as a failure after
// the elements already buffered, never as a normal end: a consumer writing a
// file must be able to tell a cut upload from a complete one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "rpc/protocol.hpp"
#include "rpc/serialization_context.hpp"
#include "util/async.hpp"
#include "util/lifetimes.hpp"
#include "util/queue.hpp"
#include "util/semaphore.hpp"

namespace trovand::rpc {

class Registry;

// What the tasks of one connection share to send messages and file streams.
struct ConnectionLink {
  Uid own_address;
  util::QueueSender<TransportMessage> outgoing;
  std::shared_ptr<Registry> registry;
  util::asio::any_io_executor executor;  // the connection's serial executor

  // Sends `message` to `route`, waiting for room; false once the transport is gone.
  util::Awaitable<bool> send(const Uid& route, const RpcMessage& message);
};

// The next item of a daemon-produced stream, already converted to JSON.
struct SourceItem {
  enum class Kind { data, end, failure, conversion_error };
  Kind kind = Kind::end;
  std::string json;             // data
  Registrations registrations;  // data: channel halves inside the element
  FailureInfo failure;          // failure
  std::string error;            // conversion_error
};

class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Waits for the local producer's next item.
  virtual util::Awaitable<SourceItem> next() = 0;
};

// The verdict on one delivered element.
struct Delivery {
  enum class Kind { accepted, buffer_full, receiver_gone, conversion_error };
  Kind kind = Kind::accepted;
  Registrations registrations;  // accepted: channel halves inside the element
  std::string error;            // conversion_error
};

// Why the daemon cut a client-fed stream, as its consumer reads it.
inline std::string connection_closed_reason(const Uid& stream_id) {
  return fmt::format("Stream {} is cut: the connection is closed", stream_id);
}
inline std::string route_closed_reason(const Uid& stream_id, const Uid& route) {
  return fmt::format("Stream {} is cut: route {} is closed", stream_id, route);
}

// How a client-fed stream's intake ended, shared by its endpoint and forwarder.
struct IntakeEnd {
  std::mutex mutex;
  bool completed = false;                 // the client closed the stream itself
  std::optional<std::string> cut_reason;  // why the daemon dropped it
};

class DeliveryEndpoint {
 public:
  explicit DeliveryEndpoint(Uid stream_id) : stream_id_(stream_id), end_(std::make_shared<IntakeEnd>()) {}
  virtual ~DeliveryEndpoint();

  // Converts the element and offers it to the intake queue without waiting.
  // Called on the connection's executor, outside the registry's lock.
  virtual Delivery deliver(json::Value data) = 0;
  // Offers the client's failure as the stream's last item (never waits).
  virtual void deliver_failure(FailureInfo failure) = 0;

  // The client ended the stream (without an error): a normal end.
  void complete();
  // The daemon drops the stream: the consumer learns `reason` as a failure.
  void cut(std::string reason);

  const std::shared_ptr<IntakeEnd>& end() const { return end_; }
  const Uid& stream_id() const { return stream_id_; }

 private:
  Uid stream_id_;
  std::shared_ptr<IntakeEnd> end_;
};

class StreamForwarder {
 public:
  virtual ~StreamForwarder() = default;
  // Grants credit and moves the client's elements to the local consumer
  // until the stream ends or the consumer goes away.
  virtual util::Awaitable<void> run(ConnectionLink& link, const Uid& route, const Uid& stream_id) = 0;
  // After the client has been told that the stream is closed: tells the
  // local consumer why a stream that the daemon cut ended.
  virtual util::Awaitable<void> finish() = 0;
};

// Credit of one daemon-produced stream. The registry entry owns the
// lifetime's definition: removing the entry ends the budget, which makes the
// pump's wait for credit give up.
class Budget {
 public:
  // The budget and the definition of its lifetime.
  static std::pair<std::shared_ptr<Budget>, util::LifetimeDef> create();

  void add(std::uint32_t units) { credit_.add(units); }
  std::uint64_t available() const { return credit_.available(); }
  // One unit, waiting for it; false once the budget's lifetime has ended.
  util::Awaitable<bool> withdraw() { return credit_.acquire(); }

 private:
  util::Semaphore credit_;
  std::optional<util::Lifetime> lifetime_;
};

// Credit the daemon grants per stream_next, and when it grants again.
inline constexpr std::uint32_t credit_grant = 100;
inline constexpr std::uint32_t regrant_threshold = 10;
inline constexpr std::size_t intake_capacity = 1024;

inline constexpr std::string_view overflow_text =
    "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention";

// Wires registrations under `route`: a forwarder task for each stream the
// client feeds, a budget and a pump task for each stream the daemon feeds.
void wire_streams(const std::shared_ptr<ConnectionLink>& link, Registrations registrations, const Uid& route);

}  // namespace trovand::rpc
