/*
 * Converts, writes and compares an AnyValue, which holds either a parsed Value or raw JSON text.
 * Raw text is written or serialized unchanged and parsed only when a tree is needed.
 */
#include "util/json_any.hpp"

#include "logging/fatal.hpp"

namespace trovand::json {

namespace {

Value parse_trusted(std::string_view text) {
  auto parsed = parse(text);
  // Raw text is expected to be well formed, so a parse failure ends the process instead of being
  // reported.
  if (!parsed) panic(fmt::format("serialized JSON value is malformed: {}", parsed.error()));
  return std::move(parsed).value();
}

}  // namespace

Value AnyValue::to_value() const& {
  if (is_raw()) return parse_trusted(raw_text());
  return value();
}

Value AnyValue::to_value() && {
  if (is_raw()) return parse_trusted(raw_text());
  return std::move(std::get<Value>(data_));
}

void AnyValue::write(Writer& writer) const {
  if (is_raw()) {
    writer.raw(raw_text());
  } else {
    writer.value(value());
  }
}

std::string AnyValue::to_json() const {
  if (is_raw()) return std::string(raw_text());
  return to_string(value());
}

bool operator==(const AnyValue& a, const AnyValue& b) {
  if (!a.is_raw() && !b.is_raw()) return a.value() == b.value();
  if (a.is_raw() && b.is_raw() && a.raw_text() == b.raw_text()) return true;
  // Different forms, or texts that may differ only in layout or key order.
  auto tree = [](const AnyValue& v) -> Result<Value, std::string> {
    if (v.is_raw()) return parse(v.raw_text());
    return v.value();
  };
  auto left = tree(a);
  auto right = tree(b);
  // A raw side that fails to parse makes them unequal; identical raw texts already matched above
  // without parsing.
  return left.ok() && right.ok() && *left == *right;
}

}  // namespace trovand::json
