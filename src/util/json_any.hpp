#pragma once
// `AnyValue`: an arbitrary JSON value that is either parsed or already
// serialised.
//
// Values the daemon reads from a client (a call's result, a stream element)
// arrive as a parsed `Value` and are converted further by whoever consumes
// them. Values the daemon sends are produced by typed codecs as JSON text; a
// stream of file content sends one such value per 8 KiB chunk, and parsing
// that text into a tree only to write it out again would double the cost of
// every element. `AnyValue` carries either form and writes the text as it is.
//
//     json::AnyValue sent = json::AnyValue::of(chunk);        // encoded once, copied verbatim
//     json::AnyValue read = json::decode<json::AnyValue>(v);  // always the parsed form

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_codec.hpp"

namespace trovand::json {

class AnyValue {
 public:
  // JSON null.
  AnyValue() = default;
  AnyValue(Value value) noexcept : data_(std::move(value)) {}

  // Text that a `Writer` produced: exactly one well-formed JSON value. It is
  // trusted and written unchanged; it is never checked on this path.
  static AnyValue raw(std::string json_text) {
    AnyValue value;
    value.data_.emplace<std::string>(std::move(json_text));
    return value;
  }

  // The value encoded through its codec, held as text.
  template <typename T>
  static AnyValue of(const T& value) {
    std::string text;
    Writer writer(text);
    Codec<T>::encode(value, writer);
    return raw(std::move(text));
  }

  bool is_raw() const noexcept { return std::holds_alternative<std::string>(data_); }

  // The parsed form; requires !is_raw().
  const Value& value() const& { return std::get<Value>(data_); }
  Value& value() & { return std::get<Value>(data_); }

  // The serialised form; requires is_raw().
  std::string_view raw_text() const { return std::get<std::string>(data_); }

  // The parsed form whichever is held; raw text is parsed (a malformed one
  // breaks the promise made to `raw` and is a fatal error).
  Value to_value() const&;
  Value to_value() &&;

  // Compact JSON text, object keys of a parsed value in ascending order.
  void write(Writer& writer) const;
  std::string to_json() const;

  // Equal when both stand for the same JSON value, whichever form they hold.
  friend bool operator==(const AnyValue& a, const AnyValue& b);

 private:
  std::variant<Value, std::string> data_;
};

// Read as the parsed form (duplicate keys collapse as in `Codec<Value>`);
// written verbatim when raw.
template <>
struct Codec<AnyValue> {
  static constexpr std::string_view expecting = Codec<Value>::expecting;
  static AnyValue decode(const Value& value) { return AnyValue(Codec<Value>::decode(value)); }
  static AnyValue decode(Value&& value) { return AnyValue(Codec<Value>::decode(std::move(value))); }
  static void encode(const AnyValue& value, Writer& writer) { value.write(writer); }
};

}  // namespace trovand::json

// The log form is the compact JSON text.
template <>
struct fmt::formatter<trovand::json::AnyValue> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::json::AnyValue& value, Context& ctx) const {
    if (value.is_raw()) return fmt::formatter<std::string_view>::format(value.raw_text(), ctx);
    return fmt::formatter<std::string_view>::format(trovand::json::to_string(value.value()), ctx);
  }
};
