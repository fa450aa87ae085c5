#pragma once
// Typed conversion between JSON and the daemon's values.
//
// Every type that crosses the wire has a `Codec<T>` with
//
//     static T decode(const Value&);          // throws json::Error
//     static void encode(const T&, Writer&);
//     static constexpr std::string_view expecting = "...";   // optional
//
// and may add `static T decode(Value&&)` to steal strings from a value that
// is about to be dropped (`from_text` and `decode(Value&&)` use it).
//
// Records, internally tagged unions and string enumerations are declared on
// the type itself, one line per field or alternative:
//
//     struct ProtocolPath {
//       Root root;
//       std::vector<std::string> components;
//       static constexpr auto json_record = json::record<ProtocolPath>("struct ProtocolPath",
//           json::field("root", &ProtocolPath::root),
//           json::field("components", &ProtocolPath::components));
//     };
//
//     struct Root {
//       std::variant<UnixRoot, DriveRoot> value;
//       static constexpr auto json_union = json::tagged<Root>("internally tagged enum Root",
//           "type", &Root::value, json::alt<UnixRoot>("/"), json::alt<DriveRoot>("drive"));
//     };
//
//     enum class OpenMode { Create, Existing, New };
//     constexpr auto json_enum(OpenMode) { return json::enum_names<OpenMode>("Create", "Existing", "New"); }
//
// A type with a form of its own gets a hand-written codec; failures go
// through the helpers below so that their texts stay the clients':
//
//     template <>
//     struct json::Codec<Uid> {
//       static constexpr std::string_view expecting = "a string";
//       static Uid decode(const json::Value& value) {
//         if (!value.is_string()) json::invalid_type(value, expecting);
//         auto uid = Uid::parse(value.as_string());
//         if (!uid) json::custom(uid.error());
//         return *uid;
//       }
//       static void encode(const Uid& uid, json::Writer& writer) { writer.string(uid.text()); }
//     };
//
// Decoding follows the rules the clients were built against (Rust's serde
// derive over serde_json), including the texts of its failures: "missing
// field `root`", "invalid type: null, expected struct ProtocolPath",
// "unknown variant `Unix`, expected `/` or `drive`".

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace trovand::json {

// A failed conversion; what() is the client-facing text, without position.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// What a value is called in failure texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& found);

// A text in double quotes with the escapes of Rust's `{:?}` for strings
// (\" \\ \n \r \t \0, other control and invisible characters as \u{1b}).
std::string debug_quoted(std::string_view text);

// "invalid type: {found}, expected {expected}"
[[noreturn]] void invalid_type(const Value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
[[noreturn]] void invalid_value(const Value& found, std::string_view expected);
// "invalid length {length}, expected {expected}"
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{name}`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
[[noreturn]] void unknown_variant(std::string_view name,
                                  std::span<const std::string_view> expected);
// "missing field `{name}`"
[[noreturn]] void missing_field(std::string_view name);
// "duplicate field `{name}`"
[[noreturn]] void duplicate_field(std::string_view name);
// Any other text, as it is.
[[noreturn]] void custom(std::string text);

// Appends compact JSON to a string, placing commas by itself:
//
//     Writer w(out);
//     w.begin_object(); w.key("count"); w.uint(16); w.end_object();   // {"count":16}
class Writer {
 public:
  explicit Writer(std::string& out) noexcept : out_(out) {}

  void null();
  void boolean(bool value);
  void uint(std::uint64_t value);
  void integer(std::int64_t value);
  void number(double value);  // null when not finite
  void string(std::string_view text);
  // Already encoded JSON, copied as it is.
  void raw(std::string_view json);
  // A DOM value, objects with sorted keys.
  void value(const Value& value);
  // A string of exactly `size` bytes that need no escaping, written in place
  // by `fill(char* destination)`; saves a copy for large encoded payloads.
  template <typename Fill>
  void unescaped_string(std::size_t size, Fill&& fill) {
    start_value();
    std::size_t at = out_.size();
    // Room for the closing brackets that usually follow, so that a large
    // string (a stream chunk) is not copied again by the next byte written.
    out_.reserve(at + size + 2 + 64);
    out_.resize(at + size + 2);
    out_[at] = '"';
    fill(out_.data() + at + 1);
    out_[at + size + 1] = '"';
  }

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void start_value() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;  // a value (or a container's end) was just written
};

template <typename T>
struct Codec;

template <typename T>
T decode(const Value& value) {
  return Codec<T>::decode(value);
}
template <typename T>
T decode(Value&& value) {
  return Codec<T>::decode(std::move(value));
}

template <typename T>
Result<T, std::string> try_decode(const Value& value) {
  try {
    return Codec<T>::decode(value);
  } catch (const Error& e) {
    return fail(std::string(e.what()));
  }
}

template <typename T>
void encode(const T& value, Writer& writer) {
  Codec<T>::encode(value, writer);
}

template <typename T>
std::string to_json(const T& value) {
  std::string out;
  Writer writer(out);
  Codec<T>::encode(value, writer);
  return out;
}

// Reads a text and converts it. A conversion failure is located at the last
// byte of the value (the reader has taken the whole value before converting
// it), and it is reported before anything that follows the value.
template <typename T>
Result<T, std::string> from_text(std::string_view text) {
  detail::PrefixParse parsed = detail::parse_prefix(text);
  if (parsed.error) return fail(std::move(*parsed.error));
  try {
    T value = Codec<T>::decode(std::move(parsed.value));
    if (parsed.trailing_error) return fail(std::move(*parsed.trailing_error));
    return value;
  } catch (const Error& e) {
    return fail(e.what() + detail::position_suffix(text, parsed.value_end));
  }
}

namespace detail {

// A reference that may be moved from when `Move` is set.
template <bool Move, typename T>
using Ref = std::conditional_t<Move, T&, const T&>;

template <typename T, bool Move>
T decode_ref(Ref<Move, Value> value) {
  if constexpr (Move) {
    return Codec<T>::decode(std::move(value));
  } else {
    return Codec<T>::decode(value);
  }
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename I>
concept CodecInteger =
    std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
    !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
    !std::is_same_v<I, char32_t> && !std::is_same_v<I, wchar_t>;

template <typename I>
constexpr std::string_view integer_name() {
  constexpr bool is_signed = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Built-in codecs

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool decode(const Value& value);
  static void encode(bool value, Writer& writer) { writer.boolean(value); }
};

template <detail::CodecInteger I>
struct Codec<I> {
  static constexpr std::string_view expecting = detail::integer_name<I>();

  static I decode(const Value& value) {
    switch (value.kind()) {
      case Kind::UInt:
        if (value.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          return static_cast<I>(value.as_uint());
        }
        invalid_value(value, expecting);
      case Kind::Int:
        if constexpr (std::is_signed_v<I>) {
          if (value.as_int() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            return static_cast<I>(value.as_int());
          }
        }
        invalid_value(value, expecting);
      default: invalid_type(value, expecting);
    }
  }

  static void encode(I value, Writer& writer) {
    if constexpr (std::is_signed_v<I>) {
      writer.integer(value);
    } else {
      writer.uint(value);
    }
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static double decode(const Value& value);
  static void encode(double value, Writer& writer) { writer.number(value); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static std::string decode(const Value& value);
  static std::string decode(Value&& value);
  static void encode(const std::string& value, Writer& writer) { writer.string(value); }
};

// Arbitrary client data. Duplicate keys collapse (the last value wins, in
// the first one's place), as they do in every map the daemon keeps.
template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static Value decode(const Value& value);
  static Value decode(Value&& value);
  static void encode(const Value& value, Writer& writer) { writer.value(value); }
};

template <>
struct Codec<Object> {
  static constexpr std::string_view expecting = "a map";
  static Object decode(const Value& value);
  static Object decode(Value&& value);
  static void encode(const Object& value, Writer& writer);
};

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";

  static std::vector<T> decode(const Value& value) { return decode_items<false>(value); }
  static std::vector<T> decode(Value&& value) { return decode_items<true>(value); }

  static void encode(const std::vector<T>& items, Writer& writer) {
    writer.begin_array();
    for (const auto& item : items) Codec<T>::encode(item, writer);
    writer.end_array();
  }

 private:
  template <bool Move>
  static std::vector<T> decode_items(detail::Ref<Move, Value> value) {
    if (!value.is_array()) invalid_type(value, expecting);
    std::vector<T> items;
    items.reserve(value.as_array().size());
    for (auto& item : value.as_array()) items.push_back(detail::decode_ref<T, Move>(item));
    return items;
  }
};

// Null is "absent"; anything else must be a T.
template <typename T>
struct Codec<std::optional<T>> {
  static std::optional<T> decode(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return Codec<T>::decode(value);
  }
  static std::optional<T> decode(Value&& value) {
    if (value.is_null()) return std::nullopt;
    return Codec<T>::decode(std::move(value));
  }
  static void encode(const std::optional<T>& value, Writer& writer) {
    if (value) {
      Codec<T>::encode(*value, writer);
    } else {
      writer.null();
    }
  }
};

// Keys are written in ascending order; a key read twice keeps the last value.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expecting = "a map";

  static std::map<std::string, T> decode(const Value& value) { return decode_map<false>(value); }
  static std::map<std::string, T> decode(Value&& value) { return decode_map<true>(value); }

  static void encode(const std::map<std::string, T>& map, Writer& writer) {
    writer.begin_object();
    for (const auto& [key, item] : map) {
      writer.key(key);
      Codec<T>::encode(item, writer);
    }
    writer.end_object();
  }

 private:
  template <bool Move>
  static std::map<std::string, T> decode_map(detail::Ref<Move, Value> value) {
    if (!value.is_object()) invalid_type(value, expecting);
    std::map<std::string, T> map;
    for (auto& [key, item] : value.as_object()) {
      map.insert_or_assign(key, detail::decode_ref<T, Move>(item));
    }
    return map;
  }
};

// ---------------------------------------------------------------------------
// Records

enum class FieldFlags : unsigned {
  none = 0,
  omit_if_false = 1u << 0,       // a false bool is not written
  default_if_missing = 1u << 1,  // a missing member keeps the field's default
  write_null = 1u << 2,          // an empty optional is written as null, not omitted
};

constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) {
  return static_cast<FieldFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(FieldFlags set, FieldFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

inline constexpr FieldFlags omit_if_false = FieldFlags::omit_if_false;
inline constexpr FieldFlags default_if_missing = FieldFlags::default_if_missing;
inline constexpr FieldFlags write_null = FieldFlags::write_null;

template <typename Owner, typename M>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  std::string_view key;
  M Owner::*member;
  FieldFlags flags = FieldFlags::none;
};

// One member of a record: its JSON key, the data member, and flags.
// `std::optional` members may be missing or null when read, and are omitted
// when empty unless `write_null` is given.
template <typename Owner, typename M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member,
                                FieldFlags flags = FieldFlags::none) {
  return Field<Owner, M>{key, member, flags};
}

template <typename T, typename... Fields>
struct RecordLayout {
  std::string_view name;  // as in failure texts, e.g. "struct ProtocolPath"
  std::tuple<Fields...> fields;
};

template <typename T, typename... Fields>
constexpr RecordLayout<T, Fields...> record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::owner_type, T> && ...),
                "every field must be a member of the record");
  return RecordLayout<T, Fields...>{name, std::tuple<Fields...>(fields...)};
}

namespace detail {

template <typename S>
struct IsRecordLayout : std::false_type {};
template <typename T, typename... Fields>
struct IsRecordLayout<RecordLayout<T, Fields...>> : std::true_type {};

}  // namespace detail

template <typename T>
concept Record = requires { T::json_record; } &&
                 detail::IsRecordLayout<std::remove_cvref_t<decltype(T::json_record)>>::value;

// Where the elements of a record's array form come from. An array read as a
// record on its own reports extra elements as "fewer elements in array";
// the elements after a union's tag are buffered first, and their extra
// elements are reported as "{n} elements in sequence".
enum class SequenceSource { array, buffered };

namespace detail {

template <typename T, typename Layout>
struct RecordCodec;

template <typename T, typename... Fields>
struct RecordCodec<T, RecordLayout<T, Fields...>> {
  static constexpr std::string_view expecting = T::json_record.name;
  static constexpr std::size_t field_count = sizeof...(Fields);

  static T decode(const Value& value) { return decode_any<false>(value); }
  static T decode(Value&& value) { return decode_any<true>(value); }

  static void encode(const T& value, Writer& writer) {
    writer.begin_object();
    encode_fields(value, writer);
    writer.end_object();
  }

  // The members without braces, for unions that put their tag first.
  static void encode_fields(const T& value, Writer& writer) {
    for_each_field([&]<std::size_t I>() { encode_field<I>(value, writer); });
  }

  // Reads the record from an object's members in their order: unknown keys
  // are ignored (as is `skipped_key`, a union's tag), a key seen twice fails,
  // each value is converted when met, and then the first missing required
  // field in declaration order fails.
  template <bool Move>
  static T decode_members(Ref<Move, Object> object,
                          std::optional<std::string_view> skipped_key = std::nullopt) {
    T out{};
    std::array<bool, field_count> seen{};
    for (auto& member : object) {
      if (skipped_key && member.first == *skipped_key) continue;
      decode_member<Move>(member.first, member.second, out, seen);
    }
    for_each_field([&]<std::size_t I>() { settle_missing<I>(out, seen[I]); });
    return out;
  }

  // Reads the record from `items[first..]`, one element per field in order.
  template <bool Move>
  static T decode_elements(Ref<Move, Array> items, std::size_t first, SequenceSource source) {
    const std::size_t count = items.size() - first;
    T out{};
    for_each_field([&]<std::size_t I>() {
      if (I < count) {
        out.*field<I>().member = decode_ref<MemberType<I>, Move>(items[first + I]);
      } else if (!has_flag(field<I>().flags, FieldFlags::default_if_missing)) {
        invalid_length(I, with_elements_text());
      }
    });
    if (count > field_count) report_extra_elements(count, items.size(), source);
    return out;
  }

 private:
  template <std::size_t I>
  using FieldType = std::tuple_element_t<I, std::tuple<Fields...>>;
  template <std::size_t I>
  using MemberType = typename FieldType<I>::member_type;

  template <std::size_t I>
  static constexpr const FieldType<I>& field() {
    return std::get<I>(T::json_record.fields);
  }

  template <typename F>
  static void for_each_field(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (f.template operator()<I>(), ...);
    }(std::index_sequence_for<Fields...>{});
  }

  template <bool Move>
  static void decode_member(std::string_view key, Ref<Move, Value> value, T& out,
                            std::array<bool, field_count>& seen) {
    bool matched = false;
    for_each_field([&]<std::size_t I>() {
      if (matched || field<I>().key != key) return;
      matched = true;
      if (seen[I]) duplicate_field(field<I>().key);
      seen[I] = true;
      out.*field<I>().member = decode_ref<MemberType<I>, Move>(value);
    });
  }

  template <std::size_t I>
  static void settle_missing(T& out, bool seen) {
    if (seen || has_flag(field<I>().flags, FieldFlags::default_if_missing)) return;
    if constexpr (IsOptional<MemberType<I>>::value) {
      out.*field<I>().member = std::nullopt;
    } else {
      missing_field(field<I>().key);
    }
  }

  template <std::size_t I>
  static void encode_field(const T& value, Writer& writer) {
    using M = MemberType<I>;
    const M& member = value.*field<I>().member;
    if constexpr (IsOptional<M>::value) {
      if (!member && !has_flag(field<I>().flags, FieldFlags::write_null)) return;
    } else if constexpr (std::is_same_v<M, bool>) {
      if (!member && has_flag(field<I>().flags, FieldFlags::omit_if_false)) return;
    }
    writer.key(field<I>().key);
    Codec<M>::encode(member, writer);
  }

  static std::string with_elements_text() {
    return std::string(expecting) + " with " + std::to_string(field_count) +
           (field_count == 1 ? " element" : " elements");
  }

  [[noreturn]] static void report_extra_elements(std::size_t count, std::size_t array_size,
                                                 SequenceSource source) {
    if (source == SequenceSource::array) invalid_length(array_size, "fewer elements in array");
    invalid_length(count, std::to_string(field_count) +
                              (field_count == 1 ? " element in sequence" : " elements in sequence"));
  }

  template <bool Move>
  static T decode_any(Ref<Move, Value> value) {
    if (value.is_object()) return decode_members<Move>(value.as_object());
    if (value.is_array()) return decode_elements<Move>(value.as_array(), 0, SequenceSource::array);
    invalid_type(value, expecting);
  }
};

}  // namespace detail

template <Record T>
struct Codec<T> : detail::RecordCodec<T, std::remove_cvref_t<decltype(T::json_record)>> {};

// ---------------------------------------------------------------------------
// Internally tagged unions

template <typename A>
struct Alt {
  using type = A;
  std::string_view tag;
};

// An alternative of a union and its tag. The alternative is a record; a
// record without fields stands for a variant without data.
template <typename A>
constexpr Alt<A> alt(std::string_view tag) {
  return Alt<A>{tag};
}

// Marks a union type that is itself derived from std::variant.
struct SelfVariant {};

template <typename T, typename Access, typename... Alts>
struct TaggedLayout {
  std::string_view name;     // e.g. "internally tagged enum Root"
  std::string_view tag_key;  // normally "type"
  Access access;             // the std::variant member, or SelfVariant
  std::tuple<Alts...> alts;
};

template <typename T, typename V, typename... As>
constexpr TaggedLayout<T, V T::*, Alt<As>...> tagged(std::string_view name,
                                                   std::string_view tag_key, V T::*member,
                                                   Alt<As>... alts) {
  return {name, tag_key, member, std::tuple<Alt<As>...>(alts...)};
}

template <typename T, typename... As>
constexpr TaggedLayout<T, SelfVariant, Alt<As>...> tagged(std::string_view name,
                                                        std::string_view tag_key,
                                                        Alt<As>... alts) {
  return {name, tag_key, SelfVariant{}, std::tuple<Alt<As>...>(alts...)};
}

namespace detail {

template <typename S>
struct IsTaggedLayout : std::false_type {};
template <typename T, typename Access, typename... Alts>
struct IsTaggedLayout<TaggedLayout<T, Access, Alts...>> : std::true_type {};

// The std::variant base of a type derived from one.
template <typename... Ts>
std::variant<Ts...>& variant_base(std::variant<Ts...>& v) {
  return v;
}
template <typename... Ts>
const std::variant<Ts...>& variant_base(const std::variant<Ts...>& v) {
  return v;
}

template <typename T, typename... As>
inline constexpr bool one_of = (std::is_same_v<T, As> || ...);

template <typename Variant, typename... As>
struct CoversAll;
template <typename... Ts, typename... As>
struct CoversAll<std::variant<Ts...>, As...> : std::bool_constant<(one_of<Ts, As...> && ...)> {};

template <typename... As>
constexpr std::array<std::string_view, sizeof...(As)> tags_of(const std::tuple<Alt<As>...>& alts) {
  return std::apply(
      [](const auto&... alt) { return std::array<std::string_view, sizeof...(As)>{alt.tag...}; },
      alts);
}

template <typename T, typename Access>
struct UnionVariant {
  using type = std::remove_cvref_t<decltype(variant_base(std::declval<T&>()))>;
};
template <typename T, typename V>
struct UnionVariant<T, V T::*> {
  using type = V;
};

template <typename T, typename Layout>
struct TaggedCodec;

template <typename T, typename Access, typename... As>
struct TaggedCodec<T, TaggedLayout<T, Access, Alt<As>...>> {
  static constexpr std::string_view expecting = T::json_union.name;

  static T decode(const Value& value) { return decode_any<false>(value); }
  static T decode(Value&& value) { return decode_any<true>(value); }

  // {"<tag key>":"<tag>", then the alternative's fields}
  static void encode(const T& value, Writer& writer) {
    const VariantType& variant = variant_of(value);
    bool written = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((written = written || write_if_held<I>(variant, writer)), ...);
    }(std::index_sequence_for<As...>{});
  }

 private:
  using VariantType = typename UnionVariant<T, Access>::type;
  static_assert(CoversAll<VariantType, As...>::value,
                "every alternative of the variant needs a tag");
  static constexpr std::size_t alt_count = sizeof...(As);
  static constexpr std::array<std::string_view, alt_count> tags = tags_of(T::json_union.alts);
  template <std::size_t I>
  using AltType = std::tuple_element_t<I, std::tuple<As...>>;

  static VariantType& variant_of(T& value) {
    if constexpr (std::is_same_v<Access, SelfVariant>) {
      return variant_base(value);
    } else {
      return value.*(T::json_union.access);
    }
  }
  static const VariantType& variant_of(const T& value) {
    if constexpr (std::is_same_v<Access, SelfVariant>) {
      return variant_base(value);
    } else {
      return value.*(T::json_union.access);
    }
  }

  template <std::size_t I>
  static bool write_if_held(const VariantType& variant, Writer& writer) {
    const auto* held = std::get_if<AltType<I>>(&variant);
    if (held == nullptr) return false;
    writer.begin_object();
    writer.key(T::json_union.tag_key);
    writer.string(tags[I]);
    Codec<AltType<I>>::encode_fields(*held, writer);
    writer.end_object();
    return true;
  }

  // The tag names an alternative by its string. A number is refused: the
  // clients' reader takes variant indexes only from buffered content, and
  // no union of the protocol is read from there.
  static std::size_t resolve_tag(const Value& tag) {
    if (!tag.is_string()) invalid_type(tag, "variant identifier");
    for (std::size_t i = 0; i < alt_count; ++i) {
      if (tags[i] == tag.as_string()) return i;
    }
    unknown_variant(tag.as_string(), tags);
  }

  template <typename Decode>
  static T build(std::size_t index, Decode&& decode_alternative) {
    T out{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((index == I ? (void)(variant_of(out) = decode_alternative.template operator()<AltType<I>>())
                   : void()),
       ...);
    }(std::index_sequence_for<As...>{});
    return out;
  }

  // All members are looked at before the alternative is read, so the tag may
  // stand anywhere; a second tag fails at once, an unknown one when met.
  template <bool Move>
  static T decode_object(Ref<Move, Object> object) {
    const std::string_view tag_key = T::json_union.tag_key;
    std::optional<std::size_t> index;
    for (const auto& member : object) {
      if (member.first != tag_key) continue;
      if (index) duplicate_field(tag_key);
      index = resolve_tag(member.second);
    }
    if (!index) missing_field(tag_key);
    return build(*index, [&]<typename A>() {
      return Codec<A>::template decode_members<Move>(object, tag_key);
    });
  }

  // The array form: the tag, then the alternative's fields in order.
  template <bool Move>
  static T decode_array(Ref<Move, Array> items) {
    if (items.empty()) missing_field(T::json_union.tag_key);
    std::size_t index = resolve_tag(items.front());
    return build(index, [&]<typename A>() {
      return Codec<A>::template decode_elements<Move>(items, 1, SequenceSource::buffered);
    });
  }

  template <bool Move>
  static T decode_any(Ref<Move, Value> value) {
    if (value.is_object()) return decode_object<Move>(value.as_object());
    if (value.is_array()) return decode_array<Move>(value.as_array());
    invalid_type(value, expecting);
  }
};

}  // namespace detail

template <typename T>
concept TaggedUnion = requires { T::json_union; } &&
                      detail::IsTaggedLayout<std::remove_cvref_t<decltype(T::json_union)>>::value;

template <TaggedUnion T>
struct Codec<T> : detail::TaggedCodec<T, std::remove_cvref_t<decltype(T::json_union)>> {};

// ---------------------------------------------------------------------------
// String enumerations

template <typename E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;  // indexed by the enumerator's value
};

// The names of an enumeration whose enumerators are 0, 1, 2, ... in order.
template <typename E, typename... Names>
constexpr EnumNames<E, sizeof...(Names)> enum_names(Names... names) {
  static_assert(std::is_enum_v<E>);
  return EnumNames<E, sizeof...(Names)>{{std::string_view(names)...}};
}

template <typename E>
concept StringEnum = std::is_enum_v<E> && requires(E e) { json_enum(e); };

// Written as the bare name. Read from the bare name or from an object with
// that name as its single key and null as its value.
template <StringEnum E>
struct Codec<E> {
  static constexpr auto table = json_enum(E{});
  static constexpr std::string_view expecting = "string or map";

  static E decode(const Value& value) {
    const Value* payload = nullptr;
    std::string_view name;
    if (value.is_string()) {
      name = value.as_string();
    } else if (value.is_object()) {
      const Object& object = value.as_object();
      if (object.size() != 1) invalid_value(value, "map with a single key");
      name = object.begin()->first;
      payload = &object.begin()->second;
    } else {
      invalid_type(value, expecting);
    }
    std::size_t index = index_of(name);
    if (payload != nullptr && !payload->is_null()) invalid_type(*payload, "unit");
    return static_cast<E>(index);
  }

  static void encode(E value, Writer& writer) {
    writer.string(table.names[static_cast<std::size_t>(value)]);
  }

 private:
  static std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < table.names.size(); ++i) {
      if (table.names[i] == name) return i;
    }
    unknown_variant(name, table.names);
  }
};

// The wire name of an enumerator ("Create"), for log lines.
template <StringEnum E>
constexpr std::string_view enum_name(E value) {
  return Codec<E>::table.names[static_cast<std::size_t>(value)];
}

}  // namespace trovand::json
