/*
 * Tests AnyValue, which holds either a JSON tree or raw JSON text. A value read through decode
 * keeps a tree whose object keys come out sorted, with a repeated key keeping its last value. Raw
 * text is written out as it stands, and equality compares the JSON that the two forms stand for
 * rather than their spelling.
 */
#include "util/json_any.hpp"

#include <string>

#include <gtest/gtest.h>

namespace trovand::json {
namespace {

// Parses text into a Value, recording a test failure and returning an empty Value() when the text
// does not parse.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : Value();
}

struct Pair {
  std::string name;
  std::uint32_t count = 0;
  static constexpr auto json_record =
      json::record<Pair>("struct Pair", json::field("name", &Pair::name), json::field("count", &Pair::count));
};

TEST(AnyValue, ReadsParsedAndWritesRawTextUnchanged) {
  // The inner object repeats "c", so only its last value, 2, should survive the read.
  AnyValue read = decode<AnyValue>(parsed(R"({"b":1,"a":{"c":1,"c":2}})"));
  ASSERT_FALSE(read.is_raw());
  EXPECT_EQ(read.value(), parsed(R"({"a":{"c":2},"b":1})"));
  EXPECT_EQ(read.to_json(), R"({"a":{"c":2},"b":1})");

  // Raw text is copied as it stands, even in an order a tree would not keep.
  AnyValue raw = AnyValue::raw(R"({"name":"x","count":3})");
  EXPECT_EQ(to_json(raw), R"({"name":"x","count":3})");
  // AnyValue::of encodes the record into raw text with its fields in declaration order, name
  // before count.
  EXPECT_EQ(AnyValue::of(Pair{"x", 3}).raw_text(), R"({"name":"x","count":3})");
  EXPECT_EQ(raw.to_value(), parsed(R"({"count":3,"name":"x"})"));
  EXPECT_EQ(to_json(AnyValue()), "null");
  EXPECT_EQ(fmt::format("{} {}", raw, read), R"({"name":"x","count":3} {"a":{"c":2},"b":1})");
}

TEST(AnyValue, EqualWhenTheyStandForTheSameJson) {
  const AnyValue raw = AnyValue::raw(R"({"name":"x","count":3})");
  // Raw text and a tree are equal when they hold the same members, whatever their order or
  // spacing.
  EXPECT_EQ(raw, AnyValue(parsed(R"({"count":3,"name":"x"})")));
  EXPECT_EQ(raw, AnyValue::raw(R"({"count":3, "name":"x"})"));
  EXPECT_NE(raw, AnyValue(parsed(R"({"count":4,"name":"x"})")));
  EXPECT_NE(raw, AnyValue::raw(R"({"name":"x"})"));
  // Number 1 and string "1" differ even though their printed digits match.
  EXPECT_NE(AnyValue(Value(1)), AnyValue(Value("1")));
  EXPECT_NE(AnyValue::raw("not json"), AnyValue());
}

}  // namespace
}  // namespace trovand::json
