#pragma once
// The connection's ends of the streams that channel halves stand for.
//
// Two directions, named from the daemon's side: a FromRemote stream is
// produced by the client and consumed by the daemon (a `Receiver` argument, a
// `Sender` in a result); a ToRemote stream is produced by the daemon and
// consumed by the client (a `Sender` argument, a `Receiver` or `Deferred` in
// a result).
//
// - A ToRemote stream's items come from a `StreamSource`, which converts the
//   local producer's elements to JSON.
// - A FromRemote stream's elements go through its `DeliveryEndpoint` into an
//   intake queue; its `StreamForwarder` moves them on to the local consumer
//   and grants the client credit.
//
// Only the conversions and the queues depend on the element type:
// `StreamSource`, `IntakeOffer` and `IntakeChannel` are implemented per type
// next to the channel halves (rpc/channels.hpp); everything else here is
// written once (rpc/streams.cpp).
//
// A FromRemote stream that ends for any reason other than the client's own
// `stream_closed` (its route closed, the connection ended, an overflow, an
// element that does not decode) reaches the local consumer as a failure
// after the elements already buffered, never as a normal end: a consumer
// writing a file must be able to tell a cut upload from a complete one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/protocol.hpp"
#include "rpc/serialization_context.hpp"
#include "util/async.hpp"

namespace trovand::rpc {

class Connection;

// ---- ToRemote ------------------------------------------------------------------

// The next item of a ToRemote stream, already converted to JSON.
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

// ---- FromRemote ----------------------------------------------------------------

// The verdict on one delivered element.
struct Delivery {
  enum class Kind { accepted, buffer_full, receiver_gone, conversion_error };
  Kind kind = Kind::accepted;
  Registrations registrations;  // accepted: channel halves inside the element
  std::string error;            // conversion_error
};

// The typed entrance of a FromRemote stream: the sending end of its intake
// queue. Dropping it ends the intake (after what is queued).
class IntakeOffer {
 public:
  virtual ~IntakeOffer() = default;
  // Converts a client's element and offers it to the intake without waiting.
  virtual Delivery offer(json::Value data) = 0;
  // Offers the client's failure as the stream's last item, without waiting.
  virtual void offer_failure(FailureInfo failure) = 0;
};

// What the forwarder took from the intake queue.
enum class Taken { element, failure, end };

// The typed exit of a FromRemote stream: the receiving end of its intake
// queue and the sending end of the local channel. Dropping it tells the
// endpoint that nobody consumes the stream any more.
class IntakeChannel {
 public:
  virtual ~IntakeChannel() = default;

  // Takes the intake's next item and holds it for `pass_on`.
  virtual util::Awaitable<Taken> take() = 0;
  // The same without waiting; nullopt when nothing is queued.
  virtual std::optional<Taken> try_take() = 0;
  // Hands the held item to the local consumer, waiting for room; false once
  // the consumer is gone.
  virtual util::Awaitable<bool> pass_on() = 0;

  // Tells the local consumer that the stream failed, waiting for room.
  virtual util::Awaitable<void> fail_local(std::string reason) = 0;
  // The same for a stream that never started: its channel is still empty.
  virtual void fail_unstarted(std::string reason) = 0;
  // Ends the stream for the local consumer (after what it holds).
  virtual void end_local() = 0;
};

// Why the daemon cut a FromRemote stream, as its consumer reads it.
std::string connection_closed_reason(const Uid& stream_id);
std::string route_closed_reason(const Uid& stream_id, const Uid& route);

// How a FromRemote stream's intake ended, shared by its endpoint and forwarder.
struct IntakeEnd {
  std::mutex mutex;
  bool completed = false;                 // the client closed the stream itself
  std::optional<std::string> cut_reason;  // why the daemon dropped it
};

// Where the executor delivers a FromRemote stream's elements. Its registry
// entry owns it; dropping it ends the forwarder's intake.
class DeliveryEndpoint {
 public:
  DeliveryEndpoint(Uid stream_id, std::unique_ptr<IntakeOffer> intake, std::shared_ptr<IntakeEnd> end);
  ~DeliveryEndpoint();
  DeliveryEndpoint(const DeliveryEndpoint&) = delete;
  DeliveryEndpoint& operator=(const DeliveryEndpoint&) = delete;

  // Converts the element and offers it to the intake queue without waiting.
  // Called on the connection's executor, outside the registry's lock.
  Delivery deliver(json::Value data) { return intake_->offer(std::move(data)); }
  // Offers the client's failure as the stream's last item (never waits).
  void deliver_failure(FailureInfo failure) { intake_->offer_failure(std::move(failure)); }

  // The client ended the stream (without an error): a normal end.
  void complete();
  // The daemon drops the stream: the consumer learns `reason` as a failure.
  void cut(std::string reason);

  const Uid& stream_id() const { return stream_id_; }

 private:
  Uid stream_id_;
  std::unique_ptr<IntakeOffer> intake_;
  std::shared_ptr<IntakeEnd> end_;
};

// Moves a FromRemote stream from its intake to the local consumer, granting
// the client credit as elements are taken.
class StreamForwarder {
 public:
  StreamForwarder(Uid stream_id, std::unique_ptr<IntakeChannel> channel, std::shared_ptr<IntakeEnd> end);
  // A stream dropped before it was wired (its call's answer could not be
  // sent, say) never ran: its consumer learns that it was cut, not that it
  // ended.
  ~StreamForwarder();
  StreamForwarder(const StreamForwarder&) = delete;
  StreamForwarder& operator=(const StreamForwarder&) = delete;

  // Grants credit and moves the client's elements to the local consumer
  // until the stream ends or the consumer goes away.
  util::Awaitable<void> run(Connection& connection, const Uid& route);
  // After the client has been told that the stream is closed: tells the
  // local consumer why a stream that the daemon cut ended.
  util::Awaitable<void> finish();

 private:
  util::Awaitable<void> forward(Connection& connection, const Uid& route);
  // Hands the elements still queued to the consumer; false once it is gone
  // or a failure was handed over (nothing more to tell it then).
  util::Awaitable<bool> drain_queued();
  // Why the intake ended; nullopt when the client ended the stream itself.
  std::optional<std::string> cut_reason();

  Uid stream_id_;
  std::unique_ptr<IntakeChannel> channel_;
  std::shared_ptr<IntakeEnd> end_;
  bool started_ = false;
  std::optional<std::string> cut_;  // why the daemon cut the stream, until `finish` says so
};

// The registration of a FromRemote stream with the two typed ends of its intake.
StreamRegistration from_remote_registration(const Uid& stream_id, std::unique_ptr<IntakeOffer> entrance,
                                            std::unique_ptr<IntakeChannel> exit);
// The registration of a ToRemote stream whose items come from `source`.
StreamRegistration to_remote_registration(const Uid& stream_id, std::shared_ptr<StreamSource> source);

// Credit the daemon grants per stream_next, and when it grants again.
inline constexpr std::uint32_t credit_grant = 100;
inline constexpr std::uint32_t regrant_threshold = 10;
// Elements a client may have in flight on a FromRemote stream.
inline constexpr std::size_t intake_capacity = 1024;

inline constexpr std::string_view overflow_text =
    "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention";

}  // namespace trovand::rpc
