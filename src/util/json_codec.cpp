/*
 * Builds the client-facing failure texts the codecs throw as `json::Error`, implements `Writer`'s
 * comma placement and the out-of-line parts of the built-in codecs. A bad value flows from a codec
 * into `describe`, which uses `debug_quoted` for strings, and then into one of the throwing
 * helpers. Every `Writer` method that starts a value goes through `start_value`, so `need_comma_`
 * alone decides where commas fall.
 */
#include "util/json_codec.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace trovand::json {

// ---------------------------------------------------------------------------
// Failure texts

namespace {

// Code point ranges that Rust's `{:?}` writes as \u{...}: control, format,
// separator and private-use characters, unpaired-looking noncharacters and
// the common combining marks (grapheme extenders). Rare unassigned code
// points are not listed; they are written as they are.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
constexpr CodePointRange kEscapedRanges[] = {
    {0x00, 0x1F},       {0x7F, 0x9F},       {0xA0, 0xA0},       {0xAD, 0xAD},
    {0x300, 0x36F},     {0x483, 0x489},     {0x591, 0x5BD},     {0x600, 0x605},
    {0x610, 0x61A},     {0x61C, 0x61C},     {0x64B, 0x65F},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// Relies on `kEscapedRanges` being sorted and non-overlapping: the first range starting above the
// code point ends the search. For example, 0x41 passes {0x00, 0x1F}, then is below 0x7F, so it is
// false.
bool escaped_in_debug(char32_t code_point) {
  for (const auto& range : kEscapedRanges) {
    if (code_point < range.first) return false;
    if (code_point <= range.last) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence; malformed bytes read as U+FFFD, one at a time.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // Lead bytes 0x80 to 0xC1 and from 0xF5 up cannot start a sequence, so they get length 0 and
  // become U+FFFD.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3
                                                                       : lead < 0xF5 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For C3 A9,
  // (0x03 << 6) | 0x29 gives 0xE9.
  char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return code_point;
}

}  // namespace

// Only the two quotes are reserved; escapes may still grow the string.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '\0': out.append("\\0"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      default: break;
    }
    if (escaped_in_debug(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else if (c == 0xFFFD) {
      out.append("\xEF\xBF\xBD");  // also stands for malformed bytes
    } else {
      // Characters that need no escape are copied as their original bytes, not re-encoded.
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& found) {
  switch (found.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", found.as_uint());
    case Kind::Int: return fmt::format("integer `{}`", found.as_int());
    case Kind::Float: return fmt::format("floating point `{}`", format_double(found.as_float()));
    case Kind::String: return "string " + debug_quoted(found.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only if `kind()` returns a value that none of the cases name.
  return "value";
}

void invalid_type(const Value& found, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

void invalid_value(const Value& found, std::string_view expected) {
  throw Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
  throw Error(fmt::format("invalid length {}, expected {}", length, expected));
}

// Phrasing depends on the count. With three tags the text is "unknown variant `x`, expected one of
// `a`, `b`, `c`".
void unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string text = fmt::format("unknown variant `{}`, ", name);
  if (expected.empty()) {
    text += "there are no variants";
  } else if (expected.size() == 1) {
    text += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    text += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    text += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) text += ", ";
      text += fmt::format("`{}`", expected[i]);
    }
  }
  throw Error(text);
}

void missing_field(std::string_view name) {
  throw Error(fmt::format("missing field `{}`", name));
}

void duplicate_field(std::string_view name) {
  throw Error(fmt::format("duplicate field `{}`", name));
}

void custom(std::string text) { throw Error(text); }

// ---------------------------------------------------------------------------
// Writer

void Writer::null() {
  start_value();
  out_.append("null");
}

// Each value writer calls `start_value` first, which adds a comma when a sibling precedes it.
void Writer::boolean(bool value) {
  start_value();
  out_.append(value ? "true" : "false");
}

void Writer::uint(std::uint64_t value) {
  start_value();
  // 24 bytes hold any 64-bit integer: at most 20 digits, or 19 plus a sign.
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void Writer::integer(std::int64_t value) {
  start_value();
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void Writer::number(double value) {
  start_value();
  write_double(value, out_);
}

void Writer::string(std::string_view text) {
  start_value();
  write_string(text, out_);
}

// The text is appended unchecked, so a malformed one corrupts the surrounding document.
void Writer::raw(std::string_view json) {
  start_value();
  out_.append(json);
}

void Writer::value(const Value& value) {
  start_value();
  write(value, out_);
}

void Writer::begin_object() {
  start_value();
  out_.push_back('{');
  need_comma_ = false;
}

// The comma comes before the key. Clearing the flag after the colon keeps a comma from being put
// between the key and its value.
void Writer::key(std::string_view name) {
  start_value();
  write_string(name, out_);
  out_.push_back(':');
  need_comma_ = false;
}

// No `start_value` here, so no comma precedes the closing brace. Setting the flag gives the next
// sibling its comma.
void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  start_value();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

// ---------------------------------------------------------------------------
// Built-in codecs

bool Codec<bool>::decode(const Value& value) {
  if (!value.is_bool()) invalid_type(value, expecting);
  return value.as_bool();
}

double Codec<double>::decode(const Value& value) {
  switch (value.kind()) {
    // Integers above 2^53 cannot all be represented and are rounded to the nearest double.
    case Kind::UInt: return static_cast<double>(value.as_uint());
    case Kind::Int: return static_cast<double>(value.as_int());
    case Kind::Float: return value.as_float();
    // `invalid_type` never returns, so the function needs no return after the switch.
    default: invalid_type(value, expecting);
  }
}

std::string Codec<std::string>::decode(const Value& value) {
  if (!value.is_string()) invalid_type(value, expecting);
  return value.as_string();
}

std::string Codec<std::string>::decode(Value&& value) {
  if (!value.is_string()) invalid_type(value, expecting);
  // Takes the string out of the value, which the caller is about to drop.
  return std::move(value.as_string());
}

namespace {

// Each object is collapsed before recursing, so values removed as duplicates are never visited.
// Recursion depth equals nesting depth.
void collapse_all_duplicates(Value& value) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) collapse_all_duplicates(item);
  } else if (value.is_object()) {
    value.as_object().collapse_duplicates();
    for (auto& member : value.as_object()) collapse_all_duplicates(member.second);
  }
}

}  // namespace

Value Codec<Value>::decode(const Value& value) {
  Value copy = value;
  collapse_all_duplicates(copy);
  return copy;
}

Value Codec<Value>::decode(Value&& value) {
  Value taken = std::move(value);
  collapse_all_duplicates(taken);
  return taken;
}

Object Codec<Object>::decode(const Value& value) {
  // The type is checked first so the failure names "a map" rather than whatever the nested
  // conversion would report.
  if (!value.is_object()) invalid_type(value, expecting);
  return Codec<Value>::decode(value).as_object();
}

Object Codec<Object>::decode(Value&& value) {
  if (!value.is_object()) invalid_type(value, expecting);
  return std::move(Codec<Value>::decode(std::move(value)).as_object());
}

void Codec<Object>::encode(const Object& value, Writer& writer) {
  // Written member by member rather than through a Value, which would need
  // a deep copy of the object.
  writer.begin_object();
  // Sorting pointers avoids copying members. `stable_sort` keeps members with equal keys in their
  // stored order. For example, {"b":1,"a":2} is written as {"a":2,"b":1}.
  std::vector<const Object::Member*> order;
  order.reserve(value.size());
  for (const auto& member : value) order.push_back(&member);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* member : order) {
    writer.key(member->first);
    writer.value(member->second);
  }
  writer.end_object();
}

}  // namespace trovand::json
