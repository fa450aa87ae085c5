/*
 * Tests the JSON codec. It decodes parsed Values into typed C++ values: scalars, containers,
 * records declared through json_record, internally tagged unions declared through json_union, and
 * string enumerations declared through json_enum. It encodes them back with to_json and checks the
 * exact failure texts. Most failure cases run through one parameterized test, ConversionErrorTest,
 * whose cases pair a converting function with input text and the expected message, or "ok" on
 * success. Further tests cover from_text, which reports where a failure sits and which of several
 * failures wins, and how repeated keys are handled there versus in already decoded data. The
 * remaining tests compare decoding by move with decoding by copy and check the Writer's comma
 * placement across nesting.
 */
#include "util/json_codec.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace trovand::json {

namespace {

// ---------------------------------------------------------------------------
// Types shaped like the protocol's

struct UnixRoot {
  // A record with no fields, so it encodes as {}; the name given to record is the text that
  // failure messages use after "expected".
  static constexpr auto json_record = json::record<UnixRoot>("struct variant Root::Unix");
  friend bool operator==(const UnixRoot&, const UnixRoot&) = default;
};

struct DriveRoot {
  std::string drive;
  static constexpr auto json_record =
      json::record<DriveRoot>("struct variant Root::Drive", json::field("drive", &DriveRoot::drive));
  friend bool operator==(const DriveRoot&, const DriveRoot&) = default;
};

struct Root {
  std::variant<UnixRoot, DriveRoot> value;
  // Reads and writes the variant through the "type" member: "/" selects UnixRoot and "drive"
  // selects DriveRoot. In the array form the tag comes first and that alternative's fields follow.
  static constexpr auto json_union =
      json::tagged<Root>("internally tagged enum Root", "type", &Root::value,
                         json::alt<UnixRoot>("/"), json::alt<DriveRoot>("drive"));
  friend bool operator==(const Root&, const Root&) = default;
};

struct ProtocolPath {
  Root root;
  std::vector<std::string> components;
  // Fields are listed in the order used for writing, for matching array elements and for naming
  // the first missing field.
  static constexpr auto json_record = json::record<ProtocolPath>(
      "struct ProtocolPath", json::field("root", &ProtocolPath::root),
      json::field("components", &ProtocolPath::components));
  friend bool operator==(const ProtocolPath&, const ProtocolPath&) = default;
};

struct Attributes {
  bool is_directory = false;
  bool is_hidden = false;
  std::uint64_t length = 0;
  // omit_if_false leaves a false flag out when writing; default_if_missing lets a missing key read
  // as false, though an explicit null is still rejected.
  static constexpr auto json_record = json::record<Attributes>(
      "struct FileAttributes",
      json::field("isDirectory", &Attributes::is_directory,
                  json::omit_if_false | json::default_if_missing),
      json::field("isHidden", &Attributes::is_hidden,
                  json::omit_if_false | json::default_if_missing),
      json::field("length", &Attributes::length));
  friend bool operator==(const Attributes&, const Attributes&) = default;
};

struct Entry {
  std::string name;
  bool is_directory = false;
  std::optional<Attributes> attributes;
  std::optional<std::string> content_sha1 = "preset";  // a missing member still clears it
  // In the array form all four fields are expected, even the optional ones.
  static constexpr auto json_record = json::record<Entry>(
      "struct FileInfo", json::field("name", &Entry::name),
      json::field("isDirectory", &Entry::is_directory,
                  json::omit_if_false | json::default_if_missing),
      json::field("attributes", &Entry::attributes),
      json::field("contentSha1", &Entry::content_sha1));
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct FailureInfo {
  std::optional<std::string> authentication_error;
  std::optional<std::string> request_error;
  static constexpr auto json_record = json::record<FailureInfo>(
      "struct FailureInfo",
      json::field("authenticationError", &FailureInfo::authentication_error),
      json::field("requestError", &FailureInfo::request_error));
  friend bool operator==(const FailureInfo&, const FailureInfo&) = default;
};

struct StreamClosed {
  std::string stream_id;
  std::optional<FailureInfo> error;
  static constexpr auto json_record = json::record<StreamClosed>(
      "struct variant RpcMessage::StreamClosed", json::field("streamId", &StreamClosed::stream_id),
      json::field("error", &StreamClosed::error, json::write_null));
};

struct Call {
  std::string method;
  // Decoding into Object collapses repeated keys, keeping the last value.
  Object args;
  static constexpr auto json_record = json::record<Call>(
      "struct Call", json::field("method", &Call::method), json::field("args", &Call::args));
};

struct RouteOpened {
  std::string address;
  static constexpr auto json_record = json::record<RouteOpened>(
      "struct variant TransportMessage::RouteOpened", json::field("address", &RouteOpened::address));
  friend bool operator==(const RouteOpened&, const RouteOpened&) = default;
};

struct RouteClosed {
  std::string address;
  static constexpr auto json_record = json::record<RouteClosed>(
      "struct variant TransportMessage::RouteClosed", json::field("address", &RouteClosed::address));
  friend bool operator==(const RouteClosed&, const RouteClosed&) = default;
};

struct Envelope {
  std::string destination;
  std::string origin;
  std::string payload;
  static constexpr auto json_record = json::record<Envelope>(
      "struct Envelope", json::field("destination", &Envelope::destination),
      json::field("origin", &Envelope::origin), json::field("payload", &Envelope::payload));
};

// A union that is itself the variant.
struct TransportMessage : std::variant<RouteOpened, RouteClosed, Envelope> {
  using variant::variant;
  // With no member pointer the union type is the variant itself, so std::get works directly on a
  // decoded TransportMessage.
  static constexpr auto json_union = json::tagged<TransportMessage>(
      "internally tagged enum TransportMessage", "type", json::alt<RouteOpened>("opened"),
      json::alt<RouteClosed>("closed"), json::alt<Envelope>("envelope"));
};

enum class OpenMode { Create, Existing, New };
// Found by overload on the enumeration type; names are listed in enumerator order and are both the
// written form and the only accepted spelling, case included.
constexpr auto json_enum(OpenMode) {
  return json::enum_names<OpenMode>("Create", "Existing", "New");
}

enum class Answer { Yes, No };
// Two names, so an unknown-variant message joins them with "or".
constexpr auto json_enum(Answer) { return json::enum_names<Answer>("yes", "no"); }

enum class Lonely { Only };
// A single name, so an unknown-variant message names just that one.
constexpr auto json_enum(Lonely) { return json::enum_names<Lonely>("only"); }

// ---------------------------------------------------------------------------
// Helpers

Value parsed(std::string_view text) {
  auto result = parse(text);
  EXPECT_TRUE(result.ok()) << text;
  return result.ok() ? std::move(result).value() : Value();
}

// The failure text of converting `json` to T, or "ok" when it converts.
template <typename T>
std::string conversion_error(std::string_view json) {
  auto result = try_decode<T>(parsed(json));
  return result.ok() ? "ok" : result.error();
}

template <typename T>
T decoded(std::string_view json) {
  // Records a test failure with the error text and returns a value-initialized T when conversion
  // fails.
  auto result = try_decode<T>(parsed(json));
  EXPECT_TRUE(result.ok()) << json << " -> " << (result.ok() ? "" : result.error());
  return result.ok() ? std::move(result).value() : T{};
}

struct ConversionCase {
  // One of the conversion_error instantiations, which fixes the target type of the case.
  std::string (*convert)(std::string_view);
  std::string json;
  std::string error;
};

// Lets gtest print a case as its input JSON instead of raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.json; }

class ConversionErrorTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionErrorTest, ReportsTheClientText) {
  EXPECT_EQ(GetParam().convert(GetParam().json), GetParam().error);
}

// ---------------------------------------------------------------------------
// Scalars and containers

INSTANTIATE_TEST_SUITE_P(
    Integers, ConversionErrorTest,
    testing::Values(
        ConversionCase{conversion_error<std::uint32_t>, "4294967295", "ok"},
        ConversionCase{conversion_error<std::uint32_t>, "4294967296",
                       "invalid value: integer `4294967296`, expected u32"},
        ConversionCase{conversion_error<std::uint32_t>, "-1",
                       "invalid value: integer `-1`, expected u32"},
        ConversionCase{conversion_error<std::uint32_t>, "1.5",
                       "invalid type: floating point `1.5`, expected u32"},
        ConversionCase{conversion_error<std::uint32_t>, "1.0",
                       "invalid type: floating point `1.0`, expected u32"},
        ConversionCase{conversion_error<std::uint16_t>, "70000",
                       "invalid value: integer `70000`, expected u16"},
        ConversionCase{conversion_error<std::uint16_t>, "null",
                       "invalid type: null, expected u16"},
        ConversionCase{conversion_error<std::uint64_t>, "1e20",
                       "invalid type: floating point `1e20`, expected u64"},
        ConversionCase{conversion_error<std::uint64_t>, "18446744073709551616",
                       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        ConversionCase{conversion_error<std::int32_t>, "-2147483648", "ok"},
        ConversionCase{conversion_error<std::int32_t>, "2147483648",
                       "invalid value: integer `2147483648`, expected i32"},
        ConversionCase{conversion_error<std::int32_t>, "-2147483649",
                       "invalid value: integer `-2147483649`, expected i32"},
        ConversionCase{conversion_error<std::int64_t>, "9223372036854775808",
                       "invalid value: integer `9223372036854775808`, expected i64"},
        ConversionCase{conversion_error<std::uint8_t>, "true",
                       "invalid type: boolean `true`, expected u8"},
        ConversionCase{conversion_error<std::int32_t>, R"("5")",
                       R"(invalid type: string "5", expected i32)"}));

// A boolean accepts only true and false, while f64 accepts an integer such as -3. Strings are
// described in messages in quotes with their own escapes, and other values are named by their kind
// and text.
INSTANTIATE_TEST_SUITE_P(
    OtherScalars, ConversionErrorTest,
    testing::Values(
        ConversionCase{conversion_error<bool>, "1", "invalid type: integer `1`, expected a boolean"},
        ConversionCase{conversion_error<bool>, "null", "invalid type: null, expected a boolean"},
        ConversionCase{conversion_error<std::string>, "[]",
                       "invalid type: sequence, expected a string"},
        ConversionCase{conversion_error<std::string>, "{}", "invalid type: map, expected a string"},
        ConversionCase{conversion_error<std::string>, "false",
                       "invalid type: boolean `false`, expected a string"},
        ConversionCase{conversion_error<double>, R"("x")",
                       R"(invalid type: string "x", expected f64)"},
        ConversionCase{conversion_error<double>, "-3", "ok"},
        // The found string is quoted with escapes of its own.
        ConversionCase{conversion_error<std::uint32_t>,
                       R"("a\"b\\c\n\r\t\u0000\u001b\u007f\u00e9\u200b'")",
                       "invalid type: string \"a\\\"b\\\\c\\n\\r\\t\\0\\u{1b}\\u{7f}\xC3\xA9"
                       "\\u{200b}'\", expected u32"}));

// A failure inside a container reports the element's own error. An optional admits null but passes
// any other value to its inner type, so its messages name u32.
INSTANTIATE_TEST_SUITE_P(
    Containers, ConversionErrorTest,
    testing::Values(
        ConversionCase{conversion_error<std::vector<std::uint32_t>>, "{}",
                       "invalid type: map, expected a sequence"},
        ConversionCase{conversion_error<std::vector<std::uint32_t>>, "[1,-1]",
                       "invalid value: integer `-1`, expected u32"},
        ConversionCase{conversion_error<std::map<std::string, std::uint32_t>>, "[]",
                       "invalid type: sequence, expected a map"},
        ConversionCase{conversion_error<std::map<std::string, std::uint32_t>>, R"({"a":true})",
                       "invalid type: boolean `true`, expected u32"},
        ConversionCase{conversion_error<std::optional<std::uint32_t>>, R"("x")",
                       R"(invalid type: string "x", expected u32)"},
        ConversionCase{conversion_error<Object>, "[]", "invalid type: sequence, expected a map"}));

TEST(JsonCodec, ScalarsAndContainersDecode) {
  // Each integer type accepts exactly its own range, boundaries included.
  EXPECT_EQ(decoded<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(decoded<std::int32_t>("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(decoded<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  // Integer JSON numbers decode into double.
  EXPECT_EQ(decoded<double>("5"), 5.0);
  EXPECT_EQ(decoded<double>("-3"), -3.0);
  EXPECT_EQ(decoded<double>("2.5"), 2.5);
  EXPECT_EQ(decoded<std::string>(R"("\u00e9")"), "\xC3\xA9");
  EXPECT_EQ(decoded<std::optional<std::uint32_t>>("null"), std::nullopt);
  EXPECT_EQ(decoded<std::optional<std::uint32_t>>("7"), 7u);
  EXPECT_EQ(decoded<std::vector<std::string>>(R"(["a","b"])"),
            (std::vector<std::string>{"a", "b"}));
  // A key given twice keeps its last value.
  EXPECT_EQ((decoded<std::map<std::string, int>>(R"({"b":1,"a":2,"b":3})")),
            (std::map<std::string, int>{{"a", 2}, {"b", 3}}));
}

// Doubles keep a ".0" when whole, NaN is written as null, and maps and Objects are written with
// their keys in sorted order.
TEST(JsonCodec, ScalarsAndContainersEncode) {
  EXPECT_EQ(to_json(true), "true");
  EXPECT_EQ(to_json(std::uint16_t{65535}), "65535");
  EXPECT_EQ(to_json(std::int64_t{-9}), "-9");
  EXPECT_EQ(to_json(2.0), "2.0");
  EXPECT_EQ(to_json(std::nan("")), "null");
  EXPECT_EQ(to_json(std::string("a\"\n")), R"("a\"\n")");
  EXPECT_EQ(to_json(std::optional<int>()), "null");
  EXPECT_EQ(to_json(std::vector<int>{1, -2}), "[1,-2]");
  EXPECT_EQ(to_json(std::map<std::string, int>{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  EXPECT_EQ(to_json(Object{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

TEST(JsonCodec, ArbitraryValuesCollapseDuplicateKeys) {
  // The outer object holds three members because "a" appears twice; "c" and "d" also repeat
  // inside.
  Value client_data = parsed(R"({"a":1,"b":{"c":1,"c":[{"d":1,"d":2}]},"a":2})");
  Value kept = decode<Value>(client_data);
  // Collapsing runs at every depth: "a" keeps 2, "c" keeps the array, and the object inside it
  // keeps "d":2.
  EXPECT_EQ(to_json(kept), R"({"a":2,"b":{"c":[{"d":2}]}})");
  EXPECT_EQ(kept.as_object().size(), 2u);
  // The source is left as read.
  EXPECT_EQ(client_data.as_object().size(), 3u);

  // A record field holding an object collapses it too.
  auto call = from_text<Call>(R"({"method":"m","args":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(call->args.size(), 2u);
  EXPECT_EQ(to_json(*call), R"({"method":"m","args":{"a":2,"b":3}})");
}

TEST(JsonCodec, FailureHelpersFormatTexts) {
  // Runs a lambda expected to throw Error and returns its what() text, or "no error" when nothing
  // is thrown.
  auto text_of = [](auto&& raise) -> std::string {
    try {
      raise();
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  };
  const std::string_view three[] = {"a", "b", "c"};
  // The expected list of variant names is worded by count: one of a list for three, "or" for two,
  // a single name for one, and a separate sentence for none.
  EXPECT_EQ(text_of([] { invalid_length(3, "fewer elements in map"); }),
            "invalid length 3, expected fewer elements in map");
  EXPECT_EQ(text_of([&] { unknown_variant("x", three); }),
            "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(text_of([&] { unknown_variant("x", std::span(three, 2)); }),
            "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(text_of([&] { unknown_variant("x", std::span(three, 1)); }),
            "unknown variant `x`, expected `a`");
  EXPECT_EQ(text_of([&] { unknown_variant("x", {}); }),
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(text_of([] { custom("Invalid padding"); }), "Invalid padding");
  EXPECT_EQ(debug_quoted("a\xC2\xA0\xCC\x81\xE2\x80\xA8z"), "\"a\\u{a0}\\u{301}\\u{2028}z\"");
  // An invalid UTF-8 byte is shown as the replacement character U+FFFD.
  EXPECT_EQ(debug_quoted("a\xFFz"), "\"a\xEF\xBF\xBDz\"");
  // Negative zero keeps its sign and the ".0" in the description.
  EXPECT_EQ(describe(Value(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe(Value(std::nan(""))), "floating point `NaN`");
}

// ---------------------------------------------------------------------------
// Records

INSTANTIATE_TEST_SUITE_P(
    Records, ConversionErrorTest,
    testing::Values(
        ConversionCase{conversion_error<ProtocolPath>,
                       R"({"root":{"type":"/"},"components":["a"]})", "ok"},
        ConversionCase{conversion_error<ProtocolPath>,
                       R"({"components":[],"extra":1,"root":["/"]})", "ok"},
        ConversionCase{conversion_error<ProtocolPath>, R"({"root":{"type":"/"}})",
                       "missing field `components`"},
        // The first missing field in declaration order is named.
        ConversionCase{conversion_error<ProtocolPath>, "{}", "missing field `root`"},
        ConversionCase{conversion_error<ProtocolPath>, R"({"components":[]})",
                       "missing field `root`"},
        ConversionCase{conversion_error<ProtocolPath>,
                       R"({"root":{"type":"/"},"root":{"type":"/"},"components":[]})",
                       "duplicate field `root`"},
        // Values are converted as they are met, before a later duplicate.
        ConversionCase{conversion_error<ProtocolPath>, R"({"root":5,"root":{"type":"/"}})",
                       "invalid type: integer `5`, expected internally tagged enum Root"},
        ConversionCase{conversion_error<ProtocolPath>,
                       R"({"root":{"type":"/"},"components":"a","components":[]})",
                       R"(invalid type: string "a", expected a sequence)"},
        ConversionCase{conversion_error<ProtocolPath>,
                       R"({"root":{"type":"Unix"},"components":[]})",
                       "unknown variant `Unix`, expected `/` or `drive`"},
        ConversionCase{conversion_error<ProtocolPath>, R"([{"type":"/"},["a"]])", "ok"},
        ConversionCase{conversion_error<ProtocolPath>, R"([{"type":"/"}])",
                       "invalid length 1, expected struct ProtocolPath with 2 elements"},
        ConversionCase{conversion_error<ProtocolPath>, "[]",
                       "invalid length 0, expected struct ProtocolPath with 2 elements"},
        ConversionCase{conversion_error<ProtocolPath>, R"([{"type":"/"},[],3])",
                       "invalid length 3, expected fewer elements in array"},
        ConversionCase{conversion_error<ProtocolPath>, "null",
                       "invalid type: null, expected struct ProtocolPath"},
        ConversionCase{conversion_error<ProtocolPath>, R"("x")",
                       R"(invalid type: string "x", expected struct ProtocolPath)"},
        ConversionCase{conversion_error<ProtocolPath>, "1.5",
                       "invalid type: floating point `1.5`, expected struct ProtocolPath"},
        // Flags: a defaulted bool may be missing, but not null.
        ConversionCase{conversion_error<Entry>, R"({"name":"x","isDirectory":null})",
                       "invalid type: null, expected a boolean"},
        // In the array form an optional field is required unless defaulted.
        ConversionCase{conversion_error<Entry>, R"(["x"])",
                       "invalid length 2, expected struct FileInfo with 4 elements"},
        ConversionCase{conversion_error<Entry>, R"(["x",true,null,null])", "ok"},
        ConversionCase{conversion_error<DriveRoot>, R"(["C:"])", "ok"},
        ConversionCase{conversion_error<DriveRoot>, R"([])",
                       "invalid length 0, expected struct variant Root::Drive with 1 element"}));

TEST(JsonCodec, RecordsDecodeOptionalAndDefaultedFields) {
  // A missing contentSha1 clears its "preset" default to nullopt, and the defaulted isDirectory
  // reads as false.
  Entry minimal = decoded<Entry>(R"({"name":"n"})");
  EXPECT_EQ(minimal, (Entry{"n", false, std::nullopt, std::nullopt}));

  // Explicit nulls give nullopt, and the unknown member "other" is ignored.
  Entry nulls = decoded<Entry>(R"({"attributes":null,"contentSha1":null,"name":"n","other":[1]})");
  EXPECT_EQ(nulls, (Entry{"n", false, std::nullopt, std::nullopt}));

  Entry full = decoded<Entry>(
      R"({"name":"n","isDirectory":true,"attributes":{"isHidden":true,"length":5},"contentSha1":"h"})");
  // Inside attributes the missing isDirectory defaults to false, while the given isHidden and
  // length are kept.
  EXPECT_EQ(full, (Entry{"n", true, Attributes{false, true, 5}, "h"}));

  EXPECT_EQ(decoded<FailureInfo>(R"({"requestError":null,"unknown":1})"), FailureInfo{});
  // The array form of a record nests the array form of its union: ["drive","C:"] picks DriveRoot
  // with its one field.
  EXPECT_EQ(decoded<ProtocolPath>(R"([["drive","C:"],["a","b"]])"),
            (ProtocolPath{Root{DriveRoot{"C:"}}, {"a", "b"}}));
}

TEST(JsonCodec, RecordsEncodeInDeclarationOrderHonouringFlags) {
  // A false flag and nullopt fields are left out, so only name is written.
  EXPECT_EQ(to_json(Entry{"x", false, std::nullopt, std::nullopt}), R"({"name":"x"})");
  EXPECT_EQ(to_json(Entry{"x", true, Attributes{false, true, 5}, "h"}),
            R"({"name":"x","isDirectory":true,"attributes":{"isHidden":true,"length":5},"contentSha1":"h"})");
  EXPECT_EQ(to_json(StreamClosed{"s", std::nullopt}), R"({"streamId":"s","error":null})");
  EXPECT_EQ(to_json(StreamClosed{"s", FailureInfo{std::nullopt, "boom"}}),
            R"({"streamId":"s","error":{"requestError":"boom"}})");
  // With every optional member empty and no write_null, the object is written with no members.
  EXPECT_EQ(to_json(FailureInfo{}), "{}");
  EXPECT_EQ(to_json(UnixRoot{}), "{}");
  EXPECT_EQ(to_json(ProtocolPath{Root{UnixRoot{}}, {"home", "ann"}}),
            R"({"root":{"type":"/"},"components":["home","ann"]})");
}

// ---------------------------------------------------------------------------
// Internally tagged unions

INSTANTIATE_TEST_SUITE_P(
    Unions, ConversionErrorTest,
    testing::Values(
        ConversionCase{conversion_error<Root>, R"({"type":"drive"})", "missing field `drive`"},
        ConversionCase{conversion_error<Root>, R"({"type":"drive","drive":1})",
                       "invalid type: integer `1`, expected a string"},
        ConversionCase{conversion_error<Root>, "{}", "missing field `type`"},
        ConversionCase{conversion_error<Root>, R"({"drive":"C:"})", "missing field `type`"},
        ConversionCase{conversion_error<Root>, R"({"type":"/","type":"/"})",
                       "duplicate field `type`"},
        // The first tag is checked when met, before a second one is seen.
        ConversionCase{conversion_error<Root>, R"({"type":"bogus","type":"/"})",
                       "unknown variant `bogus`, expected `/` or `drive`"},
        ConversionCase{conversion_error<Root>, R"({"type":"/","type":"bogus"})",
                       "duplicate field `type`"},
        ConversionCase{conversion_error<Root>, R"({"type":5})",
                       "invalid type: integer `5`, expected variant identifier"},
        ConversionCase{conversion_error<Root>, R"({"type":null})",
                       "invalid type: null, expected variant identifier"},
        ConversionCase{conversion_error<Root>, "[]", "missing field `type`"},
        ConversionCase{conversion_error<Root>, "[0]",
                       "invalid type: integer `0`, expected variant identifier"},
        ConversionCase{conversion_error<Root>, R"(["/",1])",
                       "invalid length 1, expected 0 elements in sequence"},
        ConversionCase{conversion_error<Root>, R"(["drive"])",
                       "invalid length 0, expected struct variant Root::Drive with 1 element"},
        ConversionCase{conversion_error<Root>, R"(["drive","C:","x"])",
                       "invalid length 2, expected 1 element in sequence"},
        ConversionCase{conversion_error<Root>, R"("/")",
                       R"(invalid type: string "/", expected internally tagged enum Root)"},
        ConversionCase{conversion_error<Root>, "null",
                       "invalid type: null, expected internally tagged enum Root"},
        ConversionCase{conversion_error<TransportMessage>, R"({"type":"route"})",
                       "unknown variant `route`, expected one of `opened`, `closed`, `envelope`"}));

// The tag may come after other members, and members that belong to no field of the chosen
// alternative are ignored.
TEST(JsonCodec, UnionsPickTheTaggedAlternative) {
  EXPECT_EQ(decoded<Root>(R"({"type":"/"})"), Root{UnixRoot{}});
  EXPECT_EQ(decoded<Root>(R"({"type":"/","drive":"C:"})"), Root{UnixRoot{}});
  EXPECT_EQ(decoded<Root>(R"({"drive":"C:","type":"drive"})"), Root{DriveRoot{"C:"}});
  // In the array form the tag is the first element and the remaining elements are the
  // alternative's fields in order.
  EXPECT_EQ(decoded<Root>(R"(["drive","C:"])"), Root{DriveRoot{"C:"}});
  EXPECT_EQ(decoded<Root>(R"(["/"])"), Root{UnixRoot{}});

  TransportMessage closed = decoded<TransportMessage>(R"({"address":"x","type":"closed"})");
  EXPECT_EQ(std::get<RouteClosed>(closed), RouteClosed{"x"});
}

// The tag is written first and the alternative's fields follow in declaration order.
TEST(JsonCodec, UnionsWriteTheTagFirst) {
  EXPECT_EQ(to_json(Root{UnixRoot{}}), R"({"type":"/"})");
  EXPECT_EQ(to_json(Root{DriveRoot{"C:"}}), R"({"type":"drive","drive":"C:"})");
  // payload is a string, so its JSON text is escaped rather than nested.
  EXPECT_EQ(to_json(TransportMessage{Envelope{"d", "o", R"({"a":1})"}}),
            R"({"type":"envelope","destination":"d","origin":"o","payload":"{\"a\":1}"})");
  EXPECT_EQ(to_json(TransportMessage{RouteOpened{"a"}}), R"({"type":"opened","address":"a"})");
}

// ---------------------------------------------------------------------------
// String enumerations

INSTANTIATE_TEST_SUITE_P(
    Enums, ConversionErrorTest,
    testing::Values(
        ConversionCase{conversion_error<OpenMode>, R"("Bogus")",
                       "unknown variant `Bogus`, expected one of `Create`, `Existing`, `New`"},
        ConversionCase{conversion_error<OpenMode>, R"({"Bogus":null})",
                       "unknown variant `Bogus`, expected one of `Create`, `Existing`, `New`"},
        // The name is checked before its value.
        ConversionCase{conversion_error<OpenMode>, R"({"Bogus":1})",
                       "unknown variant `Bogus`, expected one of `Create`, `Existing`, `New`"},
        ConversionCase{conversion_error<OpenMode>, R"({"Create":1})",
                       "invalid type: integer `1`, expected unit"},
        ConversionCase{conversion_error<OpenMode>, R"({"Create":{}})",
                       "invalid type: map, expected unit"},
        ConversionCase{conversion_error<OpenMode>, "{}",
                       "invalid value: map, expected map with a single key"},
        ConversionCase{conversion_error<OpenMode>, R"({"Create":null,"New":null})",
                       "invalid value: map, expected map with a single key"},
        ConversionCase{conversion_error<OpenMode>, "5",
                       "invalid type: integer `5`, expected string or map"},
        ConversionCase{conversion_error<OpenMode>, "null",
                       "invalid type: null, expected string or map"},
        ConversionCase{conversion_error<OpenMode>, R"(["Create"])",
                       "invalid type: sequence, expected string or map"},
        ConversionCase{conversion_error<OpenMode>, R"("create")",
                       "unknown variant `create`, expected one of `Create`, `Existing`, `New`"},
        ConversionCase{conversion_error<Answer>, R"("maybe")",
                       "unknown variant `maybe`, expected `yes` or `no`"},
        ConversionCase{conversion_error<Lonely>, R"("x")",
                       "unknown variant `x`, expected `only`"}));

// An enumeration reads either as a bare name or as a single-key map whose value is null, and
// always writes the bare name.
TEST(JsonCodec, EnumsReadBothFormsAndWriteTheName) {
  EXPECT_EQ(decoded<OpenMode>(R"("Create")"), OpenMode::Create);
  EXPECT_EQ(decoded<OpenMode>(R"({"New":null})"), OpenMode::New);
  EXPECT_EQ(decoded<OpenMode>(R"({"Existing":null})"), OpenMode::Existing);
  EXPECT_EQ(decoded<Answer>(R"("no")"), Answer::No);
  EXPECT_EQ(to_json(OpenMode::Existing), R"("Existing")");
  EXPECT_EQ(to_json(Answer::Yes), R"("yes")");
  EXPECT_EQ(enum_name(OpenMode::New), "New");
}

// ---------------------------------------------------------------------------
// Reading typed values from text

TEST(JsonCodec, FromTextLocatesConversionFailuresAtTheValuesEnd) {
  // The column is that of the value's last character: the text is 17 characters long, so its
  // closing brace sits at column 17.
  EXPECT_EQ(from_text<TransportMessage>(R"({"type":"opened"})").error(),
            "missing field `address` at line 1 column 17");
  EXPECT_EQ(from_text<TransportMessage>("{\n  \"type\": \"opened\"\n}\n").error(),
            "missing field `address` at line 3 column 1");
  EXPECT_EQ(from_text<TransportMessage>(R"({"type":"bogus"})").error(),
            "unknown variant `bogus`, expected one of `opened`, `closed`, `envelope` at line 1 "
            "column 16");
  std::string payload_object =
      R"({"type":"envelope","destination":"d","origin":"o","payload":{}})";
  // The column is the text's length, since the failing payload is found only when the whole object
  // has been read.
  EXPECT_EQ(from_text<TransportMessage>(payload_object).error(),
            "invalid type: map, expected a string at line 1 column " +
                std::to_string(payload_object.size()));
  // The ten-digit number ends at column 10.
  EXPECT_EQ(from_text<std::uint32_t>("4294967296").error(),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
}

// Checks which failure from_text reports when several exist and that surrounding whitespace is
// accepted.
TEST(JsonCodec, FromTextRanksSyntaxThenConversionThenTrailingText) {
  // A syntax error inside the value wins over everything.
  EXPECT_EQ(from_text<TransportMessage>(R"({"type":"opened",})").error(),
            "trailing comma at line 1 column 18");
  // A conversion failure is reported before text that follows the value.
  EXPECT_EQ(from_text<TransportMessage>(R"({"type":"opened"} x)").error(),
            "missing field `address` at line 1 column 17");
  // With a valid value, the text after it is reported at the "x", column 33, after the
  // 31-character object and a space.
  EXPECT_EQ(from_text<TransportMessage>(R"({"type":"opened","address":"a"} x)").error(),
            "trailing characters at line 1 column 33");
  // Leading whitespace and a trailing newline do not count as trailing characters.
  auto ok = from_text<TransportMessage>(" {\"type\":\"opened\",\"address\":\"a\"}\n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(std::get<RouteOpened>(*ok), RouteOpened{"a"});
}

// Reading text straight into a record rejects a repeated field, while decoding it first into a
// Value collapses the repeat before the record sees it.
TEST(JsonCodec, DuplicatesFailInReadTextButCollapseInClientData) {
  const char* text = R"({"root":{"type":"/"},"components":["a"],"components":["b"]})";
  // The failure is placed at the object's closing brace, the text's last character.
  EXPECT_EQ(from_text<ProtocolPath>(text).error(),
            "duplicate field `components` at line 1 column " + std::to_string(std::strlen(text)));
  // The same text taken as client data first (as call arguments are) keeps
  // the last value.
  ProtocolPath path = decode<ProtocolPath>(decode<Value>(parsed(text)));
  EXPECT_EQ(path.components, std::vector<std::string>{"b"});
}

// Decoding from a moved Value must give the same result and the same failure text as decoding from
// a copy. The inputs cover the object form, the array form, a union missing a field and an element
// of the wrong type.
TEST(JsonCodec, MovingDecodeAgreesWithCopyingDecode) {
  const char* inputs[] = {
      R"({"root":{"type":"drive","drive":"C:"},"components":["a","b"]})",
      R"([["drive","C:"],["x"]])",
      R"({"root":{"type":"drive"},"components":[]})",
      R"({"components":[1]})",
  };
  for (const char* input : inputs) {
    Value source = parsed(input);
    auto copied = try_decode<ProtocolPath>(source);
    std::string moved_error = "ok";
    ProtocolPath moved;
    // Unlike try_decode, decode throws Error on failure, so the text is caught here to compare.
    try {
      moved = decode<ProtocolPath>(std::move(source));
    } catch (const Error& e) {
      moved_error = e.what();
    }
    EXPECT_EQ(copied.ok() ? "ok" : copied.error(), moved_error) << input;
    if (copied.ok()) {
      EXPECT_EQ(*copied, moved) << input;
    }
  }
}

// ---------------------------------------------------------------------------
// Writer

TEST(JsonWriter, PlacesCommasAcrossNesting) {
  // The Writer appends to the given string, so the prefix stays in front of the output.
  std::string out = "prefix:";
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.uint(1);
  w.key("b");
  w.begin_array();
  w.integer(-1);
  w.number(1.5);
  w.null();
  w.boolean(true);
  w.string("x\"y");
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  // raw inserts the text as it stands, still counting as one array element for comma placement.
  w.raw("[1,2]");
  // value writes a tree with its object keys sorted, so "y" comes out before "z".
  w.value(Value(Object{{"z", 1}, {"y", 2}}));
  // Reserves three characters, lets the callback fill them, and writes them in quotes without
  // escaping.
  w.unescaped_string(3, [](char* d) { d[0] = 'a', d[1] = 'b', d[2] = 'c'; });
  w.end_array();
  w.key("c");
  // Infinity is not a JSON number, so it is written as null.
  w.number(std::numeric_limits<double>::infinity());
  w.end_object();
  EXPECT_EQ(out,
            R"(prefix:{"a":1,"b":[-1,1.5,null,true,"x\"y",{},[],[1,2],{"y":2,"z":1},"abc"],"c":null})");
}

}  // namespace
}  // namespace trovand::json
