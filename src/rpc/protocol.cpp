/*
 * Turns connection messages into compact JSON text and back, and renders them as short log lines
 * in a derived debug style. Reading and writing go through each message type's JSON codec. Writing
 * first estimates the output size, so the string is reserved once. Log forms dispatch over the
 * message variant to one formatter per alternative, and bulky texts and values are cut down to
 * their two ends.
 */
#include "rpc/protocol.hpp"

#include <type_traits>

namespace trovand::rpc {

namespace {

// Room for the tag, the identifiers and the punctuation around a message's
// bulky part, so that writing it allocates once.
constexpr std::size_t kFramingRoom = 192;

// Only a raw value has a length known without serializing it. A parsed value contributes 0, and
// the writer grows the string as needed.
std::size_t any_value_size_hint(const json::AnyValue& value) {
  return value.is_raw() ? value.raw_text().size() : 0;
}

// Bulk is the raw result or raw stream data. For example, a raw result of 4000 bytes reserves 4000
// + 192 = 4192 bytes. Every other variant reserves the framing room alone.
std::size_t size_hint(const RpcMessage& message) {
  const std::size_t bulk = std::visit(
      [](const auto& m) -> std::size_t {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::CallResult>) return any_value_size_hint(m.result);
        if constexpr (std::is_same_v<M, msg::StreamData>) return any_value_size_hint(m.data);
        return 0;
      },
      message);
  return bulk + kFramingRoom;
}

// Route messages are tiny, so only an envelope adds its payload plus a sixteenth for escapes. A
// 1600-byte payload reserves 1600 + 100 + 192 = 1892 bytes.
std::size_t size_hint(const TransportMessage& message) {
  const auto* envelope = std::get_if<Envelope>(&message);
  if (envelope == nullptr) return kFramingRoom;
  // Every quote of the payload's own JSON gains a backslash; stream chunks
  // have a dozen of them, arbitrary results may have more (one reallocation).
  const std::size_t payload = envelope->payload.size();
  return payload + payload / 16 + kFramingRoom;
}

// The hint only sets capacity, so a low estimate costs a reallocation and never changes the
// output.
template <typename T>
std::string write_compact(const T& value, std::size_t capacity) {
  std::string out;
  out.reserve(capacity);
  json::Writer writer(out);
  json::Codec<T>::encode(value, writer);
  return out;
}

// ---------------------------------------------------------------------------
// Log forms

// Beyond this many bytes a text or JSON value is shown by its two ends.
constexpr std::size_t kLongText = 512;
constexpr std::size_t kShownHead = 192;
constexpr std::size_t kShownTail = 64;

// True for bytes of the form 10xxxxxx, which continue a UTF-8 sequence and never start one.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text, or its first and last bytes joined by "..." when it is long; the
// cuts fall between UTF-8 sequences.
std::string shortened(std::string_view text) {
  if (text.size() <= kLongText) return std::string(text);
  // Each cut steps off continuation bytes: the head cut moves back and the tail cut moves forward.
  // For 600 ASCII bytes this keeps bytes 0..191 and 536..599, giving 192 + 3 + 64 = 259 bytes.
  // Texts of at most 512 bytes are returned unchanged.
  std::size_t head = kShownHead;
  while (head > 0 && is_continuation_byte(text[head])) --head;
  std::size_t tail = text.size() - kShownTail;
  while (tail < text.size() && is_continuation_byte(text[tail])) ++tail;
  std::string out;
  out.reserve(head + 3 + (text.size() - tail));
  out.append(text.substr(0, head));
  out.append("...");
  out.append(text.substr(tail));
  return out;
}

// Shortening happens before quoting, so escapes never count against the limit and the ellipsis
// sits inside the quotes.
std::string quoted(std::string_view text) { return json::debug_quoted(shortened(text)); }

// Raw text is shown as received, while a parsed value is serialized first, so both forms are cut
// by the same byte limit.
std::string json_text(const json::AnyValue& value) {
  if (value.is_raw()) return shortened(value.raw_text());
  return shortened(json::to_string(value.value()));
}

std::string json_text(const json::Object& object) {
  std::string text;
  json::Writer writer(text);
  json::encode(object, writer);
  return shortened(text);
}

// Appends name: "text" for a set field and nothing for an unset one. `first` opens the brace at
// the first set field and turns later ones into comma separators.
void append_failure_field(std::string& out, bool& first, std::string_view name,
                          const std::optional<std::string>& text) {
  if (!text) return;
  out.append(first ? " { " : ", ");
  first = false;
  out.append(name);
  out.append(": ");
  out.append(quoted(*text));
}

std::string log_text_of(const RouteOpened& m) { return fmt::format("RouteOpened {{ address: {} }}", m.address); }
std::string log_text_of(const RouteClosed& m) { return fmt::format("RouteClosed {{ address: {} }}", m.address); }
// The outer Envelope(...) mirrors a derived printout of a tuple variant around the struct. The
// payload is shown as a quoted string, not parsed.
std::string log_text_of(const Envelope& m) {
  return fmt::format("Envelope(Envelope {{ destination: {}, origin: {}, payload: {} }})", m.destination, m.origin,
                     quoted(m.payload));
}

std::string log_text_of(const msg::CallRequest& m) {
  return fmt::format("CallRequest {{ request_id: {}, service: {}, method: {}, args: {} }}", m.request_id,
                     quoted(m.service), quoted(m.method), json_text(m.args));
}
std::string log_text_of(const msg::CallResult& m) {
  return fmt::format("CallResult {{ request_id: {}, result: {} }}", m.request_id, json_text(m.result));
}
std::string log_text_of(const msg::Failure& m) {
  return fmt::format("Failure {{ request_id: {}, error: {} }}", m.request_id, log_text(m.error));
}
std::string log_text_of(const msg::StreamData& m) {
  return fmt::format("StreamData {{ stream_id: {}, data: {} }}", m.stream_id, json_text(m.data));
}
std::string log_text_of(const msg::StreamClosed& m) {
  // An absent error prints None, and a present one prints Some(...) around the FailureInfo form.
  if (!m.error) return fmt::format("StreamClosed {{ stream_id: {}, error: None }}", m.stream_id);
  return fmt::format("StreamClosed {{ stream_id: {}, error: Some({}) }}", m.stream_id, log_text(*m.error));
}
std::string log_text_of(const msg::StreamNext& m) {
  return fmt::format("StreamNext {{ stream_id: {}, count: {} }}", m.stream_id, m.count);
}
std::string log_text_of(const msg::Cancel& m) { return fmt::format("Cancel {{ request_id: {} }}", m.request_id); }

}  // namespace

Result<TransportMessage, std::string> read_transport(std::string_view text) {
  return json::from_text<TransportMessage>(text);
}

std::string write_transport(const TransportMessage& message) {
  return write_compact(message, size_hint(message));
}

// Clearing keeps the buffer's capacity, so after the first large message the reserve usually
// allocates nothing.
void write_transport_to(std::string& out, const TransportMessage& message) {
  out.clear();
  out.reserve(size_hint(message));
  json::Writer writer(out);
  json::Codec<TransportMessage>::encode(message, writer);
}

Result<RpcMessage, std::string> read_rpc(std::string_view text) { return json::from_text<RpcMessage>(text); }

std::string write_rpc(const RpcMessage& message) { return write_compact(message, size_hint(message)); }

// Envelope's fields run destination first, so the brace order is the reverse of the parameter
// order.
TransportMessage make_envelope(const Uid& origin, const Uid& destination, const RpcMessage& message) {
  // Writing a well-formed message cannot fail: every codec on this path
  // writes without checks, and raw values are trusted text.
  return Envelope{destination, origin, write_rpc(message)};
}

// With only request_error set this gives FailureInfo { request_error: "boom" }. With none set it
// gives FailureInfo {}, because the closing text depends on whether any field opened the brace.
std::string log_text(const FailureInfo& failure) {
  std::string out = "FailureInfo";
  bool first = true;
  append_failure_field(out, first, "authentication_error", failure.authentication_error);
  append_failure_field(out, first, "security_error", failure.security_error);
  append_failure_field(out, first, "request_error", failure.request_error);
  append_failure_field(out, first, "transport_error", failure.transport_error);
  append_failure_field(out, first, "producer_cancelled", failure.producer_cancelled);
  out.append(first ? " {}" : " }");
  return out;
}

// Each alternative has a log_text_of overload, and std::visit picks it by the held type.
std::string log_text(const TransportMessage& message) {
  return std::visit([](const auto& m) { return log_text_of(m); }, message);
}

std::string log_text(const RpcMessage& message) {
  return std::visit([](const auto& m) { return log_text_of(m); }, message);
}

}  // namespace trovand::rpc
