/*
 * Checks the JSON reader and writer by behaviour: exact error messages with line and column, the
 * nesting limit, how numbers pick their kind, string escapes and UTF-8, duplicate keys, and the
 * compact writer's sorted keys and float layout. Two helpers wrap parse. parsed records any
 * failure without stopping the test, and parse_error turns a result into comparable text. The
 * round-trip tests feed writer output back through parse, so a change on either side shows up
 * there.
 */
#include "util/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trovand::json {

// Readable failure messages for values.
static void PrintTo(const Value& value, std::ostream* os) { *os << to_string(value); }

namespace {

// Uses a non-fatal expectation and then returns a default Value on failure, so the calling test
// keeps running and its own comparisons fail with the input and error text attached.
Value parsed(std::string_view text) {
  auto result = parse(text);
  EXPECT_TRUE(result.ok()) << text << " -> " << (result.ok() ? "" : result.error());
  return result.ok() ? std::move(result).value() : Value();
}

// Returns the error message, or "parsed: " plus the written value when parsing succeeds. A case
// expected to fail then shows in the mismatch what the parser produced.
std::string parse_error(std::string_view text) {
  auto result = parse(text);
  if (result.ok()) return "parsed: " + to_string(result.value());
  return result.error();
}

// ---------------------------------------------------------------------------
// Syntax errors: the text and where it points

struct SyntaxCase {
  std::string input;
  std::string error;
};

// Prints only the input, so a failing parameterised case is identified by the text it fed the
// parser.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.input; }

class SyntaxErrorTest : public testing::TestWithParam<SyntaxCase> {};

// The whole message is compared, position included, so any change to wording or to column counting
// breaks these cases.
TEST_P(SyntaxErrorTest, ReportsTextAndPosition) {
  EXPECT_EQ(parse_error(GetParam().input), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Structure, SyntaxErrorTest,
    testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{R"({} x)", "trailing characters at line 1 column 4"},
        SyntaxCase{R"([1]x)", "trailing characters at line 1 column 4"},
        SyntaxCase{"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{R"({"a":1,})", "trailing comma at line 1 column 8"},
        SyntaxCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"{,}", "key must be a string at line 1 column 2"},
        SyntaxCase{R"({"a":1,2})", "key must be a string at line 1 column 8"},
        SyntaxCase{R"({"a" 1})", "expected `:` at line 1 column 6"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{R"({"a")", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[,1]", "expected value at line 1 column 2"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"[+1]", "expected value at line 1 column 2"},
        SyntaxCase{".5", "expected value at line 1 column 1"},
        // Columns count bytes: the two-byte letter moves the position by two.
        SyntaxCase{"[\"\xC3\xA9\" x]", "expected `,` or `]` at line 1 column 7"}));

// A literal is matched byte by byte. Input ending mid-literal is an EOF error at the last byte
// read ("nul" gives column 3). The first mismatching byte is reported where it stands ("trUe"
// gives column 3). A complete literal followed by more text is a trailing error.
INSTANTIATE_TEST_SUITE_P(
    Literals, SyntaxErrorTest,
    testing::Values(SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
                    SyntaxCase{"nulx", "expected ident at line 1 column 4"},
                    SyntaxCase{"trUe", "expected ident at line 1 column 3"},
                    SyntaxCase{"fals", "EOF while parsing a value at line 1 column 4"},
                    SyntaxCase{"[true false]", "expected `,` or `]` at line 1 column 7"},
                    SyntaxCase{"nullnull", "trailing characters at line 1 column 5"}));

// A leading zero followed by a digit is refused at that digit, and a dot or exponent needs a digit
// after it: end of input gives an EOF error, any other byte gives "invalid number". "1x" reads 1
// and then reports x as trailing. Out of range is reported at the number's last byte, so "1e400"
// gives column 5. A mantissa too long for 64 bits still counts toward the range check.
INSTANTIATE_TEST_SUITE_P(
    Numbers, SyntaxErrorTest,
    testing::Values(SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
                    SyntaxCase{"-x", "invalid number at line 1 column 2"},
                    SyntaxCase{"[-]", "invalid number at line 1 column 3"},
                    SyntaxCase{"01", "invalid number at line 1 column 2"},
                    SyntaxCase{"-01", "invalid number at line 1 column 3"},
                    SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"1.x", "invalid number at line 1 column 3"},
                    SyntaxCase{"[1.]", "invalid number at line 1 column 4"},
                    SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
                    SyntaxCase{"1e+", "EOF while parsing a value at line 1 column 3"},
                    SyntaxCase{"1ex", "invalid number at line 1 column 3"},
                    SyntaxCase{"1x", "trailing characters at line 1 column 2"},
                    SyntaxCase{"1e400", "number out of range at line 1 column 5"},
                    SyntaxCase{"[-1.5e309]", "number out of range at line 1 column 9"},
                    SyntaxCase{"1e99999999999", "number out of range at line 1 column 12"},
                    SyntaxCase{"100000000000000000000000e300",
                               "number out of range at line 1 column 28"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, SyntaxErrorTest,
    testing::Values(
        SyntaxCase{R"("abc)", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{R"("abc\)", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{R"("a\qb")", "invalid escape at line 1 column 4"},
        SyntaxCase{R"("\u12G4")", "invalid escape at line 1 column 7"},
        SyntaxCase{R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        SyntaxCase{R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{R"("\uD800\u0041")",
                   "lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
        SyntaxCase{R"("\uD800\)", "EOF while parsing a string at line 1 column 8"},
        SyntaxCase{std::string("\"a\x01 b\""),
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
        // A raw newline is taken before it is refused, so the position is the
        // start of the next line.
        SyntaxCase{"\"a\nb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                   "column 0"},
        // The bulk scanner must stop on a control byte deep inside a long run.
        SyntaxCase{"\"" + std::string(37, 'x') + "\t\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 39"},
        SyntaxCase{"{\"k\x1f\":1}",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 4"}));

// Malformed UTF-8 never reaches a value: it is reported at the closing quote.
INSTANTIATE_TEST_SUITE_P(
    MalformedUtf8, SyntaxErrorTest,
    testing::Values(
        SyntaxCase{"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"ab\xC3\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        SyntaxCase{"\"\xFF", "EOF while parsing a string at line 1 column 2"}));

// 127 nested containers parse and the 128th opening bracket fails at its own column. For objects
// each "{\"a\":" is 5 bytes, so the 128th brace sits at 127 × 5 + 1 = 636.
TEST(JsonParse, NestingIsLimitedTo127Containers) {
  std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deepest_allowed).ok());

  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(too_deep), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
}

// The outer bracket plus 126 inner ones reaches depth 127. If depth were not decreased when a
// container closes, the second sibling would already exceed the limit.
TEST(JsonParse, DepthIsRestoredAfterEachContainer) {
  // Many siblings, each nested just under the limit, must all be accepted.
  std::string nested = std::string(126, '[') + std::string(126, ']');
  std::string text = "[" + nested;
  for (int i = 0; i < 10; ++i) text += "," + nested;
  text += "]";
  EXPECT_TRUE(parse(text).ok());
}

// ---------------------------------------------------------------------------
// Values read

TEST(JsonParse, IntegersKeepTheirExactKind) {
  // A plain integer that fits uint64 is UInt, a negative one that fits int64 is Int, and one
  // beyond either range falls back to Float. "-0" is Float, which keeps its sign. Any fraction or
  // exponent makes a Float.
  struct Case {
    const char* text;
    Kind kind;
  };
  for (const Case& c : {Case{"0", Kind::UInt}, Case{"18446744073709551615", Kind::UInt},
                        Case{"-1", Kind::Int}, Case{"-9223372036854775808", Kind::Int},
                        Case{"18446744073709551616", Kind::Float},
                        Case{"-9223372036854775809", Kind::Float}, Case{"-0", Kind::Float},
                        Case{"1.0", Kind::Float}, Case{"1e2", Kind::Float}}) {
    EXPECT_EQ(parsed(c.text).kind(), c.kind) << c.text;
  }
  EXPECT_EQ(parsed("18446744073709551615").as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parsed("-9223372036854775808").as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parsed("-42").as_int(), -42);
  // An integer beyond range is still read as the nearest double. 2^64 is exactly representable, so
  // equality holds.
  EXPECT_EQ(parsed("18446744073709551616").as_float(), 18446744073709551616.0);
  EXPECT_EQ(parsed("-9223372036854775809").as_float(), -9223372036854775809.0);
}

// Each value must equal the compiler's own reading of the same literal bit for bit. This covers
// the smallest normal, the largest finite value, the smallest subnormal and mantissas longer than
// 17 digits.
TEST(JsonParse, FloatsAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double value;
  };
  // The thirty-digit fraction scales the mantissa by 1e-30 and the exponent adds 1e30, so
  // "0.000000000000000000000000000001e30" must come out as exactly 1.0.
  for (const Case& c : {Case{"1.5", 1.5}, Case{"-2.25", -2.25}, Case{"1E2", 100.0},
                        Case{"1e+2", 100.0}, Case{"123.456e-2", 1.23456},
                        Case{"0.1", 0.1}, Case{"2.2250738585072014e-308", 2.2250738585072014e-308},
                        Case{"1.7976931348623157e308", 1.7976931348623157e308},
                        Case{"4.9e-324", 4.9e-324},
                        Case{"0.000000000000000000000000000001e30", 1.0},
                        Case{"123456789012345678901234567890", 123456789012345678901234567890.0}}) {
    EXPECT_EQ(parsed(c.text).as_float(), c.value) << c.text;
  }
}

// Underflow is not an error: the result is a zero that keeps the input's sign. A zero mantissa or
// a huge negative exponent stays in range, unlike the huge positive exponents refused above.
TEST(JsonParse, TinyNumbersBecomeSignedZero) {
  for (const char* text : {"1e-400", "0e99999999999", "1e-99999999999", "0.0"}) {
    Value v = parsed(text);
    ASSERT_TRUE(v.is_float()) << text;
    EXPECT_EQ(v.as_float(), 0.0) << text;
    EXPECT_FALSE(std::signbit(v.as_float())) << text;
  }
  for (const char* text : {"-1e-400", "-0", "-0.0", "-5e-99999999999"}) {
    Value v = parsed(text);
    ASSERT_TRUE(v.is_float()) << text;
    EXPECT_EQ(v.as_float(), 0.0) << text;
    EXPECT_TRUE(std::signbit(v.as_float())) << text;
  }
}

TEST(JsonParse, EscapesDecode) {
  EXPECT_EQ(parsed(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parsed(R"("\u00e9\u00E9")").as_string(), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(parsed(R"("\u20AC")").as_string(), "\xE2\x82\xAC");
  EXPECT_EQ(parsed(R"("\uD83D\uDE00")").as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parsed(R"("a\u0000b")").as_string(), std::string("a\0b", 3));
  // Raw multi-byte UTF-8 passes through untouched.
  EXPECT_EQ(parsed("\"\xE6\x97\xA5\xF0\x9F\x98\x80\x7F\"").as_string(),
            "\xE6\x97\xA5\xF0\x9F\x98\x80\x7F");
}

// at runs to 100 inclusive, so the last round inserts the escape after every x.
TEST(JsonParse, EscapeAtEveryOffsetOfALongString) {
  // Moves one escape and one multi-byte letter across the bulk scanner's
  // block boundaries.
  for (std::size_t at = 0; at <= 100; ++at) {
    std::string body(100, 'x');
    std::string expected = body;
    body.insert(at, "\\n\xC3\xA9");
    expected.insert(at, "\n\xC3\xA9");
    EXPECT_EQ(parsed("\"" + body + "\"").as_string(), expected) << at;
    // A raw control byte is refused wherever it stands.
    std::string raw(100, 'x');
    // at % 100 wraps the final round to offset 0, keeping the index inside the 100-byte string.
    raw[at % 100] = '\x1f';
    EXPECT_FALSE(parse("\"" + raw + "\"").ok()) << at;
  }
}

// Space, tab, CR and LF are skipped around every token. members() keeps input order, while find
// returns a pointer to the member's value.
TEST(JsonParse, BuildsNestedStructure) {
  Value v = parsed(" {\"a\" : [1, -2, 2.5, true, false, null, \"s\"], \"b\":{}, \"c\":[]}\r\n\t");
  ASSERT_TRUE(v.is_object());
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(*o.find("a"), Value(Array{1, -2, 2.5, true, false, nullptr, "s"}));
  EXPECT_EQ(*o.find("b"), Value(Object{}));
  EXPECT_EQ(*o.find("c"), Value(Array{}));
}

// Every duplicate is stored in input order, and find returns the last one.
TEST(JsonParse, KeepsDuplicateKeysInOrder) {
  Value v = parsed(R"({"a":1,"b":2,"a":3})");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0], (Object::Member{"a", 1}));
  EXPECT_EQ(o.members()[2], (Object::Member{"a", 3}));
  EXPECT_EQ(*o.find("a"), Value(3));
}

// value_end is the byte offset just past the value: two spaces plus the 6-byte array give 8.
// Trailing whitespace raises no error. Other trailing text is reported in trailing_error while
// value stays filled, and the column points at the x (9).
TEST(JsonParse, PrefixReportsWhereTheValueEnds) {
  auto whole = detail::parse_prefix("  [1, 2]  ");
  EXPECT_FALSE(whole.error);
  EXPECT_FALSE(whole.trailing_error);
  EXPECT_EQ(whole.value_end, 8u);

  auto trailing = detail::parse_prefix("{\"a\":1} x");
  EXPECT_FALSE(trailing.error);
  EXPECT_EQ(trailing.value, Value(Object{{"a", 1}}));
  EXPECT_EQ(trailing.value_end, 7u);
  EXPECT_EQ(trailing.trailing_error, "trailing characters at line 1 column 9");

  // Failure inside the value itself goes to error, not trailing_error.
  auto broken = detail::parse_prefix("[1,");
  EXPECT_EQ(broken.error, "EOF while parsing a value at line 1 column 3");
}

// ---------------------------------------------------------------------------
// Object and Value

TEST(JsonObject, FindTakeAndCollapseWorkOnTheLastDuplicate) {
  // The Object has a duplicate "a"; find gives the later value 3, and a missing key gives nullptr.
  Object o{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}};
  EXPECT_EQ(*o.find("a"), Value(3));
  EXPECT_EQ(o.find("z"), nullptr);

  // Collapsing keeps the first occurrence's position but the last occurrence's value, so "a" stays
  // first with 3.
  Object collapsed = o;
  collapsed.collapse_duplicates();
  EXPECT_EQ(collapsed.members(),
            (std::vector<Object::Member>{{"a", 3}, {"b", 2}, {"c", 4}}));

  // take removes every member with the key and returns the last value. A second take of the same
  // key finds nothing and yields nullopt.
  EXPECT_EQ(o.take("a"), Value(3));
  EXPECT_EQ(o.members(), (std::vector<Object::Member>{{"b", 2}, {"c", 4}}));
  EXPECT_EQ(o.take("a"), std::nullopt);
  EXPECT_EQ(o.take("c"), Value(4));
  EXPECT_EQ(o.size(), 1u);
}

// Distinct keys compare without regard to order. Duplicates must match in count and in their
// relative order, so {a:1,a:2} differs from {a:2,a:1}.
TEST(JsonObject, EqualityIgnoresMemberOrderButNotDuplicates) {
  EXPECT_EQ((Object{{"a", 1}, {"b", 2}}), (Object{{"b", 2}, {"a", 1}}));
  EXPECT_NE((Object{{"a", 1}, {"b", 2}}), (Object{{"a", 1}, {"b", 3}}));
  EXPECT_NE((Object{{"a", 1}, {"a", 2}}), (Object{{"a", 2}, {"a", 1}}));
  EXPECT_NE((Object{{"a", 1}}), (Object{{"a", 1}, {"a", 1}}));
}

// Any non-negative integer, signed or not, is stored as UInt, so Value(5) equals Value(5u) and
// int64 7 equals uint8 7. Integers never equal floats, 0 never equals false, and an empty string
// is not null.
TEST(JsonValue, IntegersAreNormalisedBySign) {
  EXPECT_TRUE(Value(5).is_uint());
  EXPECT_TRUE(Value(std::int64_t{0}).is_uint());
  EXPECT_TRUE(Value(-5).is_int());
  EXPECT_TRUE(Value(static_cast<short>(-1)).is_int());
  EXPECT_EQ(Value(5), Value(5u));
  EXPECT_EQ(Value(std::int64_t{7}), Value(std::uint8_t{7}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(""), Value());
  EXPECT_TRUE(Value("text").is_string());
  EXPECT_TRUE(Value(std::string_view("text")).is_string());
}

// ---------------------------------------------------------------------------
// Writing

TEST(JsonWrite, ObjectKeysComeOutSortedByByte) {
  // Keys are sorted at every nesting level, inside arrays too. Uppercase B (0x42) sorts before
  // lowercase letters.
  EXPECT_EQ(to_string(parsed(R"({"b":1,"a":{"d":2,"c":3},"B":[{"z":1,"y":2}]})")),
            R"({"B":[{"y":2,"z":1}],"a":{"c":3,"d":2},"b":1})");
  // Bytes compare unsigned: a key starting with a letter above 0x7f comes last.
  EXPECT_EQ(to_string(Value(Object{{"\xC3\xA9", 1}, {"z", 2}})), "{\"z\":2,\"\xC3\xA9\":1}");
  // Duplicates stay in their relative order.
  EXPECT_EQ(to_string(Value(Object{{"b", 1}, {"a", 1}, {"b", 2}, {"a", 0}})),
            R"({"a":1,"a":0,"b":1,"b":2})");
}

// Output has no whitespace. Infinity and NaN have no JSON form and are written as null. The fmt
// formatter for Value gives the same text as to_string.
TEST(JsonWrite, ScalarsAndContainersAreCompact) {
  EXPECT_EQ(to_string(parsed(" [ null , true,false, 0, -1, 18446744073709551615 , \"\" , [ ] , { } ] ")),
            R"([null,true,false,0,-1,18446744073709551615,"",[],{}])");
  EXPECT_EQ(to_string(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_string(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(to_string(Value(std::nan(""))), "null");
  EXPECT_EQ(fmt::format("{}", Value(Object{{"b", 1}, {"a", "x"}})), R"({"a":"x","b":1})");
}

TEST(JsonWrite, StringEscapes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(to_string(Value(all_controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
            "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\"");
  // Slash, DEL and all bytes above 0x7f are written unescaped; only quote and backslash get a
  // backslash.
  EXPECT_EQ(to_string(Value("q\"b\\s/ \x7F \xE2\x80\xA8 \xC3\xA9")),
            "\"q\\\"b\\\\s/ \x7F \xE2\x80\xA8 \xC3\xA9\"");
}

// Offsets 0 to 99 move the byte through every position of the 100-byte text.
TEST(JsonWrite, EveryByteToEscapeIsFoundAtEveryOffsetOfALongString) {
  // Moves each kind of byte to escape, and one that is written as it is,
  // across the bulk scanner's block boundaries.
  const std::vector<std::pair<char, std::string>> cases = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\x7f', "\x7f"}, {'\x80', "\x80"}};
  for (const auto& [byte, written] : cases) {
    for (std::size_t at = 0; at < 100; ++at) {
      std::string text(100, 'x');
      text[at] = byte;
      std::string json;
      write_string(text, json);
      // The expected text is at x's, then the written form, then 99 - at x's, which together
      // rebuild the 100 bytes.
      EXPECT_EQ(json, "\"" + std::string(at, 'x') + written + std::string(99 - at, 'x') + "\"") << at;
    }
  }
}

// A fixed seed keeps the 300 rounds the same on every run. Each round joins up to 59 random
// pieces, mixing escapes, control bytes and multi-byte sequences, and must parse back unchanged.
TEST(JsonWrite, StringsRoundTrip) {
  std::mt19937 random(12345);
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01",
                                           "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "0123456789abcdef"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::size_t count = random() % 60;
    for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    std::string json;
    write_string(text, json);
    EXPECT_EQ(parsed(json), Value(text)) << json;
  }
}

// Digits are the shortest that read back to the same double. In the cases shown, values from 1e-5
// to 1e15 are written in decimal, with ".0" added to whole numbers. Smaller and larger values use
// an exponent with no "+", no zero padding and no ".0".
TEST(JsonWrite, FloatsUseShortestRyuLayout) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{1.0, "1.0"},
                        Case{1.5, "1.5"},
                        Case{-2.5, "-2.5"},
                        Case{0.0, "0.0"},
                        Case{-0.0, "-0.0"},
                        Case{0.1, "0.1"},
                        Case{0.3, "0.3"},
                        Case{0.001, "0.001"},
                        Case{1e-5, "0.00001"},
                        Case{1.2345e-5, "0.000012345"},
                        Case{1e-6, "1e-6"},
                        Case{1e-7, "1e-7"},
                        Case{1.5e-7, "1.5e-7"},
                        Case{123456.0, "123456.0"},
                        Case{123456.789, "123456.789"},
                        Case{1e15, "1000000000000000.0"},
                        Case{9007199254740993.0, "9007199254740992.0"},
                        Case{1e16, "1e16"},
                        Case{1.5e16, "1.5e16"},
                        Case{1e20, "1e20"},
                        Case{1.2345678901234568e17, "1.2345678901234568e17"},
                        Case{1.7976931348623157e308, "1.7976931348623157e308"},
                        Case{5e-324, "5e-324"},
                        Case{-1.25e-300, "-1.25e-300"}}) {
    std::string out;
    write_double(c.value, out);
    EXPECT_EQ(out, c.text) << c.text;
  }
  // format_double names the non-finite values, unlike to_string, which writes null for them.
  EXPECT_EQ(format_double(std::nan("")), "NaN");
  EXPECT_EQ(format_double(-std::numeric_limits<double>::infinity()), "-inf");
}

// Random bit patterns reach subnormals, negative zero and extreme exponents; non-finite patterns
// are skipped. memcmp compares the bits, so 0.0 and -0.0 count as different.
TEST(JsonWrite, FloatsReadBackExactly) {
  std::mt19937_64 random(99);
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    std::string text;
    write_double(value, text);
    Value back = parsed(text);
    ASSERT_TRUE(back.is_float()) << text;
    double read = back.as_float();
    EXPECT_EQ(std::memcmp(&value, &read, sizeof value), 0) << text;
  }
}

TEST(JsonWrite, DocumentsRoundTrip) {
  const char* documents[] = {
      R"({"args":{"a":2,"b":1},"method":"getGreeting","requestId":"r1","service":"zelko.api.FsApi","type":"call"})",
      R"([[[]],{"":{"":null}},-0.5,1e-7,"\u0000"])",
  };
  for (const char* document : documents) {
    EXPECT_EQ(to_string(parsed(document)), document);
  }
}

}  // namespace
}  // namespace trovand::json
