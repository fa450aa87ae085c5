#pragma once
// The JSON document model of the daemon, its strict reader and its compact
// writer.
//
// Clients rely on the exact texts of the reader's failures ("expected `,` or
// `}` at line 1 column 9"), so the reader is written here rather than taken
// from a library: it follows the positions and wording of the Rust
// serde_json reader the clients were built against. Every message passes
// through it, so it parses in one pass, scans string bodies in bulk and builds
// the tree directly.
//
// Objects keep their members in the order read, duplicates included: a
// record decoded from a freshly read message reports a key given twice as
// "duplicate field". Values that the daemon holds as arbitrary client data go
// through `Codec<Value>` (json_codec.hpp), which collapses duplicates the way
// a map would (the last one wins).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/result.hpp"

namespace trovand::json {

class Value;
class Object;
struct Member;
using Array = std::vector<Value>;

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// Object members in insertion order. Lookups are linear: objects on the wire
// have a handful of keys, and a vector keeps them in the order they were read.
class Object {
 public:
  using Member = json::Member;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Declared here and defaulted below, once `Member` is complete.
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // The last member with this key, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Removes every member with this key and returns the value of the last one.
  std::optional<Value> take(std::string_view key);

  void push_back(std::string key, Value value);
  // Appends a member holding null and returns its value, to be filled in.
  Value& append(std::string key);
  void reserve(std::size_t n);

  // Defined below, once `Member` is complete.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  Member& back();
  std::vector<Member>& members() noexcept { return members_; }
  const std::vector<Member>& members() const noexcept { return members_; }

  // Keeps one member per key: the first one's place, the last one's value.
  void collapse_duplicates();

  // Equal when they hold the same members once sorted by key (stable for
  // duplicates): two objects that are written as the same text are equal.
  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : data_(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
             !std::is_same_v<I, char8_t> && !std::is_same_v<I, char16_t> &&
             !std::is_same_v<I, char32_t> && !std::is_same_v<I, wchar_t>)
  Value(I number) noexcept {
    // Non-negative integers are always unsigned, so that 5 reads back equal
    // to 5 whatever type it was built from.
    if constexpr (std::is_signed_v<I>) {
      if (number < 0) {
        data_.emplace<std::int64_t>(number);
        return;
      }
    }
    data_.emplace<std::uint64_t>(static_cast<std::uint64_t>(number));
  }
  Value(double number) noexcept : data_(number) {}
  Value(std::string text) noexcept : data_(std::move(text)) {}
  Value(std::string_view text) : data_(std::string(text)) {}
  Value(const char* text) : data_(std::string(text)) {}
  Value(Array items) noexcept : data_(std::move(items)) {}
  Value(Object members) noexcept : data_(std::move(members)) {}

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_uint() const noexcept { return kind() == Kind::UInt; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_number() const noexcept { return is_uint() || is_int() || is_float(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors require the matching kind (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Null when this is not an object or has no such key.
  const Value* find(std::string_view key) const {
    return is_object() ? as_object().find(key) : nullptr;
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  // The order of the alternatives is the order of `Kind`.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

struct Member {
  std::string first;
  Value second;

  friend bool operator==(const Member& a, const Member& b) { return a.first == b.first && a.second == b.second; }
};

inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }
inline Object::iterator Object::begin() noexcept { return members_.begin(); }
inline Object::iterator Object::end() noexcept { return members_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline Object::Member& Object::back() { return members_.back(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }

// Reads exactly one JSON value, with optional whitespace around it. A failure
// is a text such as "trailing comma at line 1 column 4".
Result<Value, std::string> parse(std::string_view text);

// Appends the compact JSON text of a value; object keys come out in
// ascending byte order (stable for duplicates).
void write(const Value& value, std::string& out);
std::string to_string(const Value& value);

// Pieces of the writer shared with the typed writer (json_codec.hpp).
// A string in double quotes with JSON escapes; bytes from 0x7f up are copied.
void write_string(std::string_view text, std::string& out);
// The shortest text that reads back as the same double, laid out like the
// Rust `ryu` crate ("1.0", "1e20", "1e-7", "0.001"); null when not finite.
void write_double(double number, std::string& out);
// Like write_double, but "NaN", "inf" and "-inf" for non-finite numbers.
std::string format_double(double number);

namespace detail {

// A value read from the start of a text, for readers that report conversion
// failures at the value's position and rank them before trailing garbage.
struct PrefixParse {
  Value value;
  std::size_t value_end = 0;                  // index just past the value's last byte
  std::optional<std::string> error;           // a syntax error inside the value
  std::optional<std::string> trailing_error;  // set when more than whitespace follows
};
PrefixParse parse_prefix(std::string_view text);

// " at line {line} column {column}" for the byte just before `index`, the
// way failures are located: both from 1, columns counting bytes since the
// last newline (0 right after a newline or at the start of an empty text).
std::string position_suffix(std::string_view text, std::size_t index);

}  // namespace detail

}  // namespace trovand::json

template <>
struct fmt::formatter<trovand::json::Value> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::json::Value& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::json::to_string(value), ctx);
  }
};
