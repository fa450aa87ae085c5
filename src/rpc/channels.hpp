#pragma once
// Channel halves that travel as stream identifiers inside call arguments,
// results and stream elements.
//
// A method that streams to the client takes a `Sender<T>` argument; one that
// reads a stream from the client takes a `Receiver<T>`; a method may return a
// record holding a `Receiver<T>` or a `Deferred<T>`. On the wire each is the
// stream's id; converting it to or from JSON records, in the thread's
// serialization context, the stream the executor wires afterwards. Elements
// use the JSON form of T.

#include <cstddef>
#include <optional>
#include <variant>

#include "logging/fatal.hpp"
#include "rpc/serialization_context.hpp"
#include "rpc/stream_ends.hpp"
#include "util/error.hpp"
#include "util/json_codec.hpp"
#include "util/queue.hpp"
#include "util/uid_codec.hpp"

namespace trovand::rpc {

// One item of a stream: an element, or the producer's failure (after which
// it sends nothing more). The end of a stream is not an item: it is the
// channel closing once every sender is gone.
template <typename T>
using StreamItem = std::variant<T, FailureInfo>;

// Local channels created for channel arguments hold one item.
inline constexpr std::size_t local_channel_capacity = 1;

template <typename T>
class Sender {
 public:
  explicit Sender(util::QueueSender<StreamItem<T>> queue) : queue_(std::move(queue)) {}

  // Waits for room; false once the consumer is gone.
  util::Awaitable<bool> send(T value) { co_return co_await queue_.send(StreamItem<T>(std::move(value))); }

  // Waits for room unless `withdraw_waiting_sends` ends the wait first; the
  // element is then not sent (see util::QueueSender).
  util::Awaitable<util::Sent> send_unless_withdrawn(T value) {
    co_return co_await queue_.send_unless_withdrawn(StreamItem<T>(std::move(value)));
  }
  void withdraw_waiting_sends() { queue_.withdraw_waiting_sends(); }
  // Waits until an element would find room; false once the consumer is gone.
  util::Awaitable<bool> room() { co_return co_await queue_.room(); }

  // Queues a failure whose requestError is the error's full text.
  util::Awaitable<bool> fail(const Error& error) {
    co_return co_await queue_.send(StreamItem<T>(FailureInfo::request(error.full_text())));
  }

  // Ends this sender's part of the stream, after a failure when given one.
  util::Awaitable<void> close(std::optional<Error> error = std::nullopt) {
    if (error) co_await fail(*error);
    queue_.reset();
  }

  // Completes once the consumer is gone.
  util::Awaitable<void> closed() { co_await queue_.closed(); }
  bool is_closed() const { return queue_.is_closed(); }

  util::QueueSender<StreamItem<T>>& queue() { return queue_; }

 private:
  util::QueueSender<StreamItem<T>> queue_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(util::QueueReceiver<StreamItem<T>> queue) : queue_(std::move(queue)) {}

  // The next element or failure; nullopt at the end of the stream.
  util::Awaitable<std::optional<StreamItem<T>>> recv() {
    if (!queue_) {
      panic(
          "This Receiver is broken. Contents of receiver are moved out on serialization, this is as if ownership of "
          "receiver itself is passed to connection. Cannot be expressed in types because of Serialize signature");
    }
    co_return co_await queue_->recv();
  }

  // Moves the receiving end out (serialization hands it to the connection).
  std::optional<util::QueueReceiver<StreamItem<T>>> take() const { return std::exchange(queue_, std::nullopt); }

 private:
  mutable std::optional<util::QueueReceiver<StreamItem<T>>> queue_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto [sender, receiver] = util::make_queue<StreamItem<T>>(capacity);
  return {Sender<T>(std::move(sender)), Receiver<T>(std::move(receiver))};
}

// A value that will be available later; on the wire a stream of exactly one
// element, or a failure "Sudden death" when its source is dropped without one.
template <typename T>
class Deferred {
 public:
  explicit Deferred(util::OneShotReceiver<T> source) : source_(std::move(source)) {}
  std::optional<util::OneShotReceiver<T>> take() const { return std::exchange(source_, std::nullopt); }

 private:
  mutable std::optional<util::OneShotReceiver<T>> source_;
};

template <typename T>
std::pair<util::OneShotSender<T>, Deferred<T>> deferred() {
  auto [sender, receiver] = util::make_oneshot<T>();
  return {std::move(sender), Deferred<T>(std::move(receiver))};
}

namespace detail {

// Converts an element to JSON, collecting the channel halves inside it.
template <typename T>
SourceItem encode_element(const T& value) {
  SourceItem item;
  try {
    item.registrations = SerializationContext::with_context([&] { item.json = json::to_json(value); });
    item.kind = SourceItem::Kind::data;
  } catch (const json::Error& e) {
    item.kind = SourceItem::Kind::conversion_error;
    item.error = e.what();
  }
  return item;
}

// Where a ToRemote stream's items come from: the local channel.
template <typename T>
class ChannelSource final : public StreamSource {
 public:
  explicit ChannelSource(util::QueueReceiver<StreamItem<T>> queue) : queue_(std::move(queue)) {}

  util::Awaitable<SourceItem> next() override {
    auto item = co_await queue_.recv();
    if (!item) co_return SourceItem{};
    if (auto* failure = std::get_if<FailureInfo>(&*item)) {
      SourceItem failed;
      failed.kind = SourceItem::Kind::failure;
      failed.failure = std::move(*failure);
      co_return failed;
    }
    co_return encode_element(std::get<T>(*item));
  }

 private:
  util::QueueReceiver<StreamItem<T>> queue_;
};

// A deferred value: one element, then the end.
template <typename T>
class DeferredSource final : public StreamSource {
 public:
  explicit DeferredSource(util::OneShotReceiver<T> source) : source_(std::move(source)) {}

  util::Awaitable<SourceItem> next() override {
    if (done_) co_return SourceItem{};
    done_ = true;
    auto value = co_await source_.recv();
    if (!value) {
      SourceItem failed;
      failed.kind = SourceItem::Kind::failure;
      failed.failure = FailureInfo::request("Sudden death");
      co_return failed;
    }
    co_return encode_element(*value);
  }

 private:
  util::OneShotReceiver<T> source_;
  bool done_ = false;
};

// The typed entrance of a FromRemote stream: elements are decoded on
// delivery into the intake queue.
template <typename T>
class TypedIntakeOffer final : public IntakeOffer {
 public:
  explicit TypedIntakeOffer(util::QueueSender<StreamItem<T>> intake) : intake_(std::move(intake)) {}

  Delivery offer(json::Value data) override {
    Delivery delivery;
    std::optional<StreamItem<T>> item;
    try {
      delivery.registrations =
          SerializationContext::with_context([&] { item.emplace(json::decode<T>(std::move(data))); });
    } catch (const json::Error& e) {
      delivery.kind = Delivery::Kind::conversion_error;
      delivery.error = e.what();
      return delivery;
    }
    switch (intake_.try_send(*item)) {
      case util::Offer::accepted: delivery.kind = Delivery::Kind::accepted; break;
      case util::Offer::full: delivery.kind = Delivery::Kind::buffer_full; break;
      case util::Offer::closed: delivery.kind = Delivery::Kind::receiver_gone; break;
    }
    if (delivery.kind != Delivery::Kind::accepted) delivery.registrations.clear();
    return delivery;
  }

  void offer_failure(FailureInfo failure) override {
    StreamItem<T> item(std::move(failure));
    util::Offer ignored = intake_.try_send(item);
    (void)ignored;
  }

 private:
  util::QueueSender<StreamItem<T>> intake_;
};

// The typed exit of a FromRemote stream: items are taken from the intake
// queue and handed on to the local channel one at a time.
template <typename T>
class TypedIntakeChannel final : public IntakeChannel {
 public:
  TypedIntakeChannel(util::QueueReceiver<StreamItem<T>> intake, Sender<T> local)
      : intake_(std::move(intake)), local_(std::move(local)) {}

  util::Awaitable<Taken> take() override { co_return hold(co_await intake_.recv()); }
  std::optional<Taken> try_take() override {
    auto item = intake_.try_recv();
    if (!item) return std::nullopt;
    return hold(std::move(item));
  }
  util::Awaitable<bool> pass_on() override { co_return co_await local_.queue().send(std::move(*held_)); }

  util::Awaitable<void> fail_local(std::string reason) override { co_await local_.fail(Error(std::move(reason))); }
  void fail_unstarted(std::string reason) override {
    StreamItem<T> failure(FailureInfo::request(std::move(reason)));
    util::Offer ignored = local_.queue().try_send(failure);
    (void)ignored;
  }
  void end_local() override { local_.queue().reset(); }

 private:
  Taken hold(std::optional<StreamItem<T>> item) {
    held_ = std::move(item);
    if (!held_) return Taken::end;
    return std::holds_alternative<FailureInfo>(*held_) ? Taken::failure : Taken::element;
  }

  util::QueueReceiver<StreamItem<T>> intake_;
  Sender<T> local_;
  std::optional<StreamItem<T>> held_;
};

// Records a FromRemote stream whose local consumer receives elements from `local`.
template <typename T>
void record_from_remote(const Uid& stream_id, Sender<T> local, std::string_view no_context_error) {
  auto [intake_sender, intake_receiver] = util::make_queue<StreamItem<T>>(intake_capacity);
  auto registration = from_remote_registration(
      stream_id, std::make_unique<TypedIntakeOffer<T>>(std::move(intake_sender)),
      std::make_unique<TypedIntakeChannel<T>>(std::move(intake_receiver), std::move(local)));
  if (!SerializationContext::record(std::move(registration))) {
    json::custom(std::string(no_context_error));
  }
}

inline void record_to_remote(const Uid& stream_id, std::shared_ptr<StreamSource> source,
                             std::string_view no_context_error) {
  if (!SerializationContext::record(to_remote_registration(stream_id, std::move(source)))) {
    json::custom(std::string(no_context_error));
  }
}

}  // namespace detail

}  // namespace trovand::rpc

// ---- JSON forms: the stream id -----------------------------------------------

template <typename T>
struct trovand::json::Codec<trovand::rpc::Sender<T>> {
  static constexpr std::string_view expecting = "a string";

  // The client will produce; the daemon's consumer reads from `sender`'s channel.
  static void encode(const rpc::Sender<T>& sender, Writer& writer) {
    const auto id = Uid::fresh();
    rpc::detail::record_from_remote<T>(id, sender, "Sender can only be serialized in presense of call context");
    writer.string(id.str());
  }

  // The daemon will produce into the returned sender; the client consumes.
  static rpc::Sender<T> decode(const Value& value) {
    const auto id = json::decode<Uid>(value);
    auto [sender, receiver] = util::make_queue<rpc::StreamItem<T>>(rpc::local_channel_capacity);
    rpc::detail::record_to_remote(id, std::make_shared<rpc::detail::ChannelSource<T>>(std::move(receiver)),
                                  "Sender can only be deserialized in presense of call context");
    return rpc::Sender<T>(std::move(sender));
  }
};

template <typename T>
struct trovand::json::Codec<trovand::rpc::Receiver<T>> {
  static constexpr std::string_view expecting = "a string";

  // The daemon's producer feeds the channel; the client consumes.
  static void encode(const rpc::Receiver<T>& receiver, Writer& writer) {
    auto queue = receiver.take();
    if (!queue) custom("Contents of this receiver was already taken, perhaps it was serialized twice? This is not supported at the moment");
    const auto id = Uid::fresh();
    rpc::detail::record_to_remote(id, std::make_shared<rpc::detail::ChannelSource<T>>(std::move(*queue)),
                                  "Receiver can only be serialized in presense of call context");
    writer.string(id.str());
  }

  // The client produces; the method reads the returned receiver.
  static rpc::Receiver<T> decode(const Value& value) {
    const auto id = json::decode<Uid>(value);
    auto [sender, receiver] = rpc::channel<T>(rpc::local_channel_capacity);
    rpc::detail::record_from_remote<T>(id, std::move(sender),
                                       "Receiver can only be deserialized in presense of call context");
    return std::move(receiver);
  }
};

template <typename T>
struct trovand::json::Codec<trovand::rpc::Deferred<T>> {
  static constexpr std::string_view expecting = "a string";

  static void encode(const rpc::Deferred<T>& deferred, Writer& writer) {
    auto source = deferred.take();
    if (!source) custom("Contents of this deferred was already taken, perhaps it was serialized twice?");
    const auto id = Uid::fresh();
    rpc::detail::record_to_remote(id, std::make_shared<rpc::detail::DeferredSource<T>>(std::move(*source)),
                                  "Deferred can only be serialized in presense of call context");
    writer.string(id.str());
  }
};
