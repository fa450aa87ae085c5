/*
 * Tests the wire protocol's two layers: transport messages (opened, closed, envelope) and RPC
 * messages, which travel as an envelope's payload string. Parameterised read cases pass text to
 * read_transport or read_rpc and compare one string: either "ok " plus the message written back,
 * or the exact failure text with its line and column. Further tests check that read fields keep
 * their values and that write_rpc and write_transport emit compact JSON with the tag first. Others
 * check that make_envelope output round-trips through both layers and that fmt formatting gives
 * the expected log text, including shortening of long values.
 */
#include "rpc/protocol.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/json_any.hpp"

namespace trovand::rpc {
namespace {

// Records a non-fatal failure naming the text when it is rejected. It then returns a
// default-constructed Uid, so the test still reaches its later comparisons instead of
// dereferencing a failed result.
Uid uid(std::string_view text) {
  auto parsed = Uid::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Uid();
}

// Same pattern as uid for JSON text: on success the value is moved out of the result, otherwise a
// default json::Value is returned after the failure is recorded.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : json::Value();
}

// ---------------------------------------------------------------------------
// Reading

enum class Level { transport, rpc };

// "ok " and the message written back in its own form, or the failure text.
std::string read_outcome(Level level, std::string_view text) {
  // The write-back shows the normalised form, not the input. For example
  // {"address":"x","type":"closed"} becomes ok {"type":"closed","address":"x"}: the tag comes
  // first and unknown keys such as "extra" are gone.
  if (level == Level::transport) {
    auto message = read_transport(text);
    return message ? "ok " + write_transport(*message) : message.error();
  }
  // Any level other than transport goes through the RPC reader. The failure text is returned
  // unchanged, so every case compares the full message including its position.
  auto message = read_rpc(text);
  return message ? "ok " + write_rpc(*message) : message.error();
}

// One table row: which reader to use, the input text, and the expected string exactly as
// read_outcome builds it.
struct ReadCase {
  Level level;
  std::string text;
  std::string outcome;
};

// With this overload, gtest prints only the input text when a parameterised case fails, not the
// struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.text; }

// Every INSTANTIATE_TEST_SUITE_P below feeds its rows through this fixture, so each row runs the
// one check in GivesTheMessageOrTheFailureText.
class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, GivesTheMessageOrTheFailureText) {
  EXPECT_EQ(read_outcome(GetParam().level, GetParam().text), GetParam().outcome);
}

// id36 sits at the 36-character limit and must be accepted. id37 is one over and must give the "at
// most 36 characters" message.
const std::string id36(36, 'a');
const std::string id37(37, 'a');

// The first three rows are accepted and the rest must fail. For a missing field, the column points
// at the closing brace: {"address":"x"} is 15 characters long, hence column 15. Empty input
// reports column 0. The last two rows show ordering: with {"type":"opened"} x the missing address
// wins at column 17. Once the object is complete, the stray x is reported as trailing characters
// at column 33, after the 31-character object and a space.
INSTANTIATE_TEST_SUITE_P(
    Transport, ReadTest,
    testing::Values(
        ReadCase{Level::transport, R"({"address":"x","type":"closed"})", R"(ok {"type":"closed","address":"x"})"},
        ReadCase{Level::transport, R"({"type":"opened","address":"c","extra":[1]})",
                 R"(ok {"type":"opened","address":"c"})"},
        ReadCase{Level::transport, R"({"origin":"o","payload":"not json","type":"envelope","destination":"d"})",
                 R"(ok {"type":"envelope","destination":"d","origin":"o","payload":"not json"})"},
        ReadCase{Level::transport, R"({"address":"x"})", "missing field `type` at line 1 column 15"},
        ReadCase{Level::transport, R"({"type":"route","address":"x"})",
                 "unknown variant `route`, expected one of `opened`, `closed`, `envelope` at line 1 column 30"},
        ReadCase{Level::transport, R"({"type":"opened"})", "missing field `address` at line 1 column 17"},
        ReadCase{Level::transport, R"({"type":"envelope","destination":"d","payload":"p"})",
                 "missing field `origin` at line 1 column 51"},
        ReadCase{Level::transport, R"({"type":"opened","address":"a","address":"b"})",
                 "duplicate field `address` at line 1 column 45"},
        ReadCase{Level::transport, R"({"type":"opened","address":"a","type":"closed"})",
                 "duplicate field `type` at line 1 column 47"},
        ReadCase{Level::transport, R"({"type":"envelope","destination":"d","origin":"o","payload":{}})",
                 "invalid type: map, expected a string at line 1 column 63"},
        ReadCase{Level::transport, R"({"type":7,"address":"a"})",
                 "invalid type: integer `7`, expected variant identifier at line 1 column 24"},
        ReadCase{Level::transport, R"({"type":"opened","address":")" + id37 + R"("})",
                 R"(Invalid UID format ")" + id37 +
                     R"(": UID should be at most 36 characters long at line 1 column 67)"},
        ReadCase{Level::transport, "{\"type\":\"closed\",\"address\":\"\xC3\xA9\"}",
                 "Invalid UID format \"\xC3\xA9\": UID should be ASCII string at line 1 column 32"},
        ReadCase{Level::transport, R"("opened")",
                 R"(invalid type: string "opened", expected internally tagged enum TransportMessage at line 1 column 8)"},
        // Not JSON: the reader's syntax errors with their positions.
        ReadCase{Level::transport, R"({"type":"opened",})", "trailing comma at line 1 column 18"},
        ReadCase{Level::transport, R"({"type":"opened" "address":"x"})", "expected `,` or `}` at line 1 column 18"},
        ReadCase{Level::transport, "{\"type\":\n\"opened\"", "EOF while parsing an object at line 2 column 8"},
        ReadCase{Level::transport, "hello", "expected value at line 1 column 1"},
        ReadCase{Level::transport, "", "EOF while parsing a value at line 1 column 0"},
        // A conversion failure is reported before garbage after the object.
        ReadCase{Level::transport, R"({"type":"opened"} x)", "missing field `address` at line 1 column 17"},
        ReadCase{Level::transport, R"({"type":"opened","address":"a"} x)",
                 "trailing characters at line 1 column 33"}));

INSTANTIATE_TEST_SUITE_P(
    Calls, ReadTest,
    testing::Values(
        ReadCase{Level::rpc, R"({"type":"call","requestId":"r1","service":"s","method":"m","args":{}})",
                 R"(ok {"type":"call","requestId":"r1","service":"s","method":"m","args":{}})"},
        ReadCase{Level::rpc, R"({"args":{"b":[1],"a":null},"method":"m","service":"s","requestId":"r1","type":"call"})",
                 R"(ok {"type":"call","requestId":"r1","service":"s","method":"m","args":{"a":null,"b":[1]}})"},
        ReadCase{Level::rpc, R"({"type":"call","requestId":"r1","service":"s","method":"m","args":[]})",
                 "invalid type: sequence, expected a map at line 1 column 69"},
        ReadCase{Level::rpc, R"({"type":"call","requestId":"r1","service":"s","method":"m"})",
                 "missing field `args` at line 1 column 59"},
        ReadCase{Level::rpc, R"({"type":"call","requestId":")" + id36 + R"(","service":"s","method":"m","args":{}})",
                 R"(ok {"type":"call","requestId":")" + id36 + R"(","service":"s","method":"m","args":{}})"},
        ReadCase{Level::rpc, R"({"type":"call","requestId":")" + id37 + R"(","service":"s","method":"m","args":{}})",
                 R"(Invalid UID format ")" + id37 +
                     R"(": UID should be at most 36 characters long at line 1 column 104)"},
        ReadCase{Level::rpc, R"({"type":"call","requestId":"","service":"s","method":"m","args":{}})",
                 R"(ok {"type":"call","requestId":"","service":"s","method":"m","args":{}})"},
        ReadCase{Level::rpc, R"({"type":"call_result","requestId":"r1","result":null})",
                 R"(ok {"type":"call_result","requestId":"r1","result":null})"},
        ReadCase{Level::rpc, R"({"type":"call_result","requestId":"r1"})",
                 "missing field `result` at line 1 column 39"},
        ReadCase{Level::rpc, R"({"type":"cancel_call","requestId":"r1"})",
                 R"(ok {"type":"cancel_call","requestId":"r1"})"},
        ReadCase{Level::rpc, "{\"type\":\"cancel_call\",\n\"requestId\":5}",
                 "invalid type: integer `5`, expected a string at line 2 column 14"},
        ReadCase{Level::rpc, R"({"type":"call_return","requestId":"r1"})",
                 "unknown variant `call_return`, expected one of `call`, `call_result`, `call_failure`, "
                 "`stream_data`, `stream_closed`, `stream_next`, `cancel_call` at line 1 column 39"},
        ReadCase{Level::rpc, R"({"requestId":"r1"})", "missing field `type` at line 1 column 18"},
        ReadCase{Level::rpc, "[1]", "invalid type: integer `1`, expected variant identifier at line 1 column 3"},
        ReadCase{Level::rpc, "null", "invalid type: null, expected internally tagged enum RpcMessage at line 1 column 4"}));

// The FailureInfo rows expect null fields and unknown keys to be dropped on write-back. For
// stream_closed, an absent error and a null error both come back as "error":null, while {} stays
// an empty FailureInfo. count must fit an unsigned 32-bit value: 4294967295 passes, while
// 4294967296, -1, 1.5 and "16" each fail with their own message.
INSTANTIATE_TEST_SUITE_P(
    FailuresAndStreams, ReadTest,
    testing::Values(
        // FailureInfo: null fields and unknown keys are dropped, set ones kept.
        ReadCase{Level::rpc,
                 R"({"type":"call_failure","requestId":"r1","error":{"requestError":null,"securityError":"s","why":1}})",
                 R"(ok {"type":"call_failure","requestId":"r1","error":{"securityError":"s"}})"},
        ReadCase{Level::rpc,
                 R"({"type":"call_failure","requestId":"r1","error":{"authenticationError":"a","securityError":"s","requestError":"r","transportError":"t","producerCancelled":"p"}})",
                 R"(ok {"type":"call_failure","requestId":"r1","error":{"authenticationError":"a","securityError":"s","requestError":"r","transportError":"t","producerCancelled":"p"}})"},
        ReadCase{Level::rpc, R"({"type":"call_failure","requestId":"r1","error":{"requestError":5}})",
                 "invalid type: integer `5`, expected a string at line 1 column 67"},
        ReadCase{Level::rpc, R"({"type":"call_failure","requestId":"r1","error":null})",
                 "invalid type: null, expected struct FailureInfo at line 1 column 53"},
        ReadCase{Level::rpc, R"({"type":"call_failure","requestId":"r1"})", "missing field `error` at line 1 column 40"},
        // "error" of stream_closed: absent and null are no error, {} an empty one.
        ReadCase{Level::rpc, R"({"type":"stream_closed","streamId":"s1"})",
                 R"(ok {"type":"stream_closed","streamId":"s1","error":null})"},
        ReadCase{Level::rpc, R"({"type":"stream_closed","streamId":"s1","error":null})",
                 R"(ok {"type":"stream_closed","streamId":"s1","error":null})"},
        ReadCase{Level::rpc, R"({"type":"stream_closed","streamId":"s1","error":{}})",
                 R"(ok {"type":"stream_closed","streamId":"s1","error":{}})"},
        ReadCase{Level::rpc, R"({"type":"stream_closed","streamId":"s1","error":{},"error":null})",
                 "duplicate field `error` at line 1 column 64"},
        ReadCase{Level::rpc, R"({"type":"stream_data","streamId":"s1","data":{"type":"success","value":"AA=="}})",
                 R"(ok {"type":"stream_data","streamId":"s1","data":{"type":"success","value":"AA=="}})"},
        ReadCase{Level::rpc, R"({"type":"stream_data","streamId":"s1"})", "missing field `data` at line 1 column 38"},
        ReadCase{Level::rpc, R"({"type":"stream_next","streamId":"s1","count":4294967295})",
                 R"(ok {"type":"stream_next","streamId":"s1","count":4294967295})"},
        ReadCase{Level::rpc, R"({"type":"stream_next","streamId":"s1","count":4294967296})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 57"},
        ReadCase{Level::rpc, R"({"type":"stream_next","streamId":"s1","count":-1})",
                 "invalid value: integer `-1`, expected u32 at line 1 column 49"},
        ReadCase{Level::rpc, R"({"type":"stream_next","streamId":"s1","count":1.5})",
                 "invalid type: floating point `1.5`, expected u32 at line 1 column 50"},
        ReadCase{Level::rpc, R"({"type":"stream_next","streamId":"s1","count":"16"})",
                 R"(invalid type: string "16", expected u32 at line 1 column 51)"}));

// Round-trip rows only compare text. This test checks the typed fields that read_rpc fills in.
TEST(ProtocolRead, KeepsFieldValuesAsRead) {
  auto call = read_rpc(
      R"({"type":"call","requestId":"r1","service":"zelko.api.FsApi","method":"readFile","args":{"path":{"x":1},"byteStream":"s9"}})");
  ASSERT_TRUE(call.ok()) << call.error();
  // std::get names the expected alternative, so a read that produced another variant would throw
  // instead of comparing.
  const auto& request = std::get<msg::CallRequest>(*call);
  EXPECT_EQ(request.request_id, uid("r1"));
  EXPECT_EQ(request.service, "zelko.api.FsApi");
  EXPECT_EQ(request.method, "readFile");
  // find returns a pointer that is null for an absent key. The ASSERT stops the test before the
  // dereference on the next line.
  ASSERT_NE(request.args.find("byteStream"), nullptr);
  EXPECT_EQ(*request.args.find("byteStream"), json::Value("s9"));

  // Values of any shape stay parsed for the executor to convert further.
  auto data = read_rpc(R"({"type":"stream_data","streamId":"s1","data":[1,"two",{"b":2,"b":3}]})");
  ASSERT_TRUE(data.ok()) << data.error();
  // A value read from the wire is held parsed, not as raw text. Because of that, value() can be
  // compared with a parsed json::Value.
  const auto& element = std::get<msg::StreamData>(*data).data;
  ASSERT_FALSE(element.is_raw());
  // The input object has "b" twice. The expectation keeps only the last value, 3, and the whole
  // value compares as a parsed array.
  EXPECT_EQ(element.value(), parsed(R"([1,"two",{"b":3}])"));

  auto closed = read_rpc(R"({"type":"stream_closed","streamId":"s1","error":{"requestError":"boom","x":null}})");
  ASSERT_TRUE(closed.ok()) << closed.error();
  // The unknown key "x" with null is dropped, so the result equals a FailureInfo with only
  // request_error set.
  EXPECT_EQ(std::get<msg::StreamClosed>(*closed).error, FailureInfo::request("boom"));
}

// ---------------------------------------------------------------------------
// Writing

TEST(ProtocolWrite, WritesEachMessageCompactlyWithTheTagFirst) {
  // The keys are given as b then a. The expected output lists a before b, because args objects are
  // written sorted.
  json::Object args{{"b", 1}, {"a", 2}};
  EXPECT_EQ(write_rpc(msg::CallRequest{uid("r1"), "zelko.api.FsApi", "getGreeting", args}),
            R"({"type":"call","requestId":"r1","service":"zelko.api.FsApi","method":"getGreeting","args":{"a":2,"b":1}})");
  EXPECT_EQ(write_rpc(msg::Failure{uid("r1"), FailureInfo::request("Service s has not method m")}),
            R"({"type":"call_failure","requestId":"r1","error":{"requestError":"Service s has not method m"}})");
  // An empty FailureInfo is written as {}, not omitted or null.
  EXPECT_EQ(write_rpc(msg::Failure{uid("r1"), FailureInfo{}}), R"({"type":"call_failure","requestId":"r1","error":{}})");
  // A StreamClosed without error still writes the key, with an explicit null.
  EXPECT_EQ(write_rpc(msg::StreamClosed{uid("s1"), std::nullopt}),
            R"({"type":"stream_closed","streamId":"s1","error":null})");
  EXPECT_EQ(write_rpc(msg::StreamClosed{uid("s1"), FailureInfo::request("overflown")}),
            R"({"type":"stream_closed","streamId":"s1","error":{"requestError":"overflown"}})");
  // The largest u32 count is written as a plain integer, without exponent or quotes.
  EXPECT_EQ(write_rpc(msg::StreamNext{uid("s1"), 4294967295u}),
            R"({"type":"stream_next","streamId":"s1","count":4294967295})");
  EXPECT_EQ(write_rpc(msg::Cancel{uid("r1")}), R"({"type":"cancel_call","requestId":"r1"})");
  // Strings are escaped as JSON needs; text beyond ASCII stays UTF-8.
  EXPECT_EQ(write_rpc(msg::CallResult{uid("r1"), json::Value("\"\\\n\x01 \xC3\xA9")}),
            R"({"type":"call_result","requestId":"r1","result":"\"\\\n\u0001 )"
            "\xC3\xA9\"}");

  // Transport writes use the same tag-first layout, with "address" as the only other field.
  EXPECT_EQ(write_transport(RouteOpened{uid("c")}), R"({"type":"opened","address":"c"})");
  EXPECT_EQ(write_transport(RouteClosed{uid("c")}), R"({"type":"closed","address":"c"})");
  // The payload is written as a JSON string, so quotes and backslashes inside it are escaped
  // again: b\"c becomes b\\\"c.
  EXPECT_EQ(write_transport(Envelope{uid("d"), uid("o"), R"({"a":"b\"c"})"}),
            R"({"type":"envelope","destination":"d","origin":"o","payload":"{\"a\":\"b\\\"c\"}"})");
}

// Covers StreamData and CallResult with raw, parsed, encoded and empty values.
TEST(ProtocolWrite, SerialisedValuesAreCopiedAsTheyAre) {
  // A raw value keeps its own key order; a parsed one is written sorted.
  const std::string element = R"({"type":"success","value":"AAEC"})";
  // A raw element is spliced in byte for byte. Its own key order and spacing are kept, with no
  // re-encoding.
  EXPECT_EQ(write_rpc(msg::StreamData{uid("s1"), json::AnyValue::raw(element)}),
            R"({"type":"stream_data","streamId":"s1","data":)" + element + "}");
  // The parsed form is written sorted. For this element the sorted order matches, because "type"
  // sorts before "value".
  EXPECT_EQ(write_rpc(msg::StreamData{uid("s1"), parsed(element)}),
            R"({"type":"stream_data","streamId":"s1","data":{"type":"success","value":"AAEC"}})");
  // Base64 of the bytes 00 01 02 is "AAEC", written as a JSON string.
  EXPECT_EQ(write_rpc(msg::CallResult{uid("r1"), json::AnyValue::of(Base64{{0, 1, 2}})}),
            R"({"type":"call_result","requestId":"r1","result":"AAEC"})");
  // A default-constructed AnyValue writes as null.
  EXPECT_EQ(write_rpc(msg::CallResult{uid("r1"), json::AnyValue()}),
            R"({"type":"call_result","requestId":"r1","result":null})");
}

// Each message is wrapped, written, read back at both layers and compared with the original.
TEST(ProtocolWrite, EnvelopesRoundTrip) {
  Base64 chunk;
  // Builds 8192 bytes in a shifting pattern; each value is truncated to a byte. For example, i=1
  // gives 7, and i=256 gives 1792+1=1793, which truncates to 1.
  for (int i = 0; i < 8192; ++i) chunk.bytes.push_back(static_cast<std::uint8_t>(i * 7 + i / 256));
  // The messages cover quotes, a backslash, a tab, the control character \x01, a three-byte UTF-8
  // character, the longest requestId, an empty requestId, nested values with floats, and a
  // multi-line error text.
  const std::vector<RpcMessage> messages = {
      msg::StreamData{uid("s1"), json::AnyValue::of(chunk)},
      msg::CallRequest{uid(id36), "zelko.api.FsApi", "m",
                       json::Object{{"text", "quote \" backslash \\ tab \t nul \x01 \xE2\x82\xAC"}, {"n", -5}}},
      msg::CallResult{uid(""), parsed(R"({"z":[1.5,true,null],"a":{}})")},
      msg::StreamClosed{uid("s1"), FailureInfo::request("line 1\n\nCaused by:\n    cause")},
      msg::StreamClosed{uid("s1"), std::nullopt},
      msg::StreamNext{uid("s1"), 16},
  };
  const Uid daemon = Uid::fresh();
  const Uid client = uid("client-endpoint");
  for (const auto& message : messages) {
    // The first argument becomes origin and the second destination, as the next three checks pin
    // down. The payload is exactly write_rpc of the message.
    const TransportMessage envelope = make_envelope(daemon, client, message);
    const auto& fields = std::get<Envelope>(envelope);
    EXPECT_EQ(fields.destination, client);
    EXPECT_EQ(fields.origin, daemon);
    EXPECT_EQ(fields.payload, write_rpc(message));

    // Checks the outer layer: writing then reading the envelope gives an equal TransportMessage.
    auto transport = read_transport(write_transport(envelope));
    ASSERT_TRUE(transport.ok()) << transport.error();
    EXPECT_EQ(*transport, envelope);
    // Checks the inner layer: the payload read back from the transport must parse to an equal
    // RpcMessage.
    auto payload = read_rpc(std::get<Envelope>(*transport).payload);
    ASSERT_TRUE(payload.ok()) << payload.error();
    // log_text of the message is streamed into the failure output, so a mismatch shows which
    // message it was.
    EXPECT_EQ(*payload, message) << log_text(message);
  }
  // The chunk reads back as the same bytes.
  auto payload = read_rpc(write_rpc(messages[0]));
  ASSERT_TRUE(payload.ok());
  // Equality of RpcMessage alone does not show the bytes survived, so the chunk is decoded back to
  // Base64 and compared with the original.
  EXPECT_EQ(json::decode<Base64>(std::get<msg::StreamData>(*payload).data.value()), chunk);
}

// One call and its answer, as they cross the wire.
TEST(ProtocolWrite, CallAndAnswerOnTheWire) {
  // The ids are the plain strings that appear in the wire text below, so parsed addresses compare
  // equal to them.
  const Uid daemon = uid("daemon-instance");
  const Uid client = uid("client");

  // The client's route opening arrives as a transport message.
  auto opened = read_transport(R"({"type":"opened","address":"client"})");
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, TransportMessage(RouteOpened{client}));

  // The call is an escaped JSON string inside the envelope. read_transport unwraps the envelope,
  // and read_rpc parses the payload afterwards.
  auto incoming = read_transport(
      R"({"type":"envelope","destination":"daemon-instance","origin":"client","payload":"{\"type\":\"call\",\"requestId\":\"r1\",\"service\":\"zelko.api.FsApi\",\"method\":\"getGreeting\",\"args\":{}}"})");
  ASSERT_TRUE(incoming.ok()) << incoming.error();
  const auto& envelope = std::get<Envelope>(*incoming);
  EXPECT_EQ(envelope.destination, daemon);
  EXPECT_EQ(envelope.origin, client);
  auto call = read_rpc(envelope.payload);
  ASSERT_TRUE(call.ok()) << call.error();
  EXPECT_EQ(*call, RpcMessage(msg::CallRequest{uid("r1"), "zelko.api.FsApi", "getGreeting", {}}));

  // Shared prefix for every reply below: addressed to the client and originating from the daemon.
  const std::string head = R"({"type":"envelope","destination":"client","origin":"daemon-instance","payload":)";
  // The reply goes back to envelope.origin. The raw result is embedded as it is and then escaped
  // as part of the payload string.
  EXPECT_EQ(write_transport(make_envelope(daemon, envelope.origin,
                                          msg::CallResult{uid("r1"), json::AnyValue::raw(R"({"greeting":"hi"})")})),
            head + R"("{\"type\":\"call_result\",\"requestId\":\"r1\",\"result\":{\"greeting\":\"hi\"}}"})");
  EXPECT_EQ(write_transport(make_envelope(
                daemon, client,
                msg::Failure{uid("r1"), FailureInfo::request("Service zelko.api.FsApi has not method getGreting")})),
            head + R"("{\"type\":\"call_failure\",\"requestId\":\"r1\",\"error\":{\"requestError\":\"Service zelko.api.FsApi has not method getGreting\"}}"})");
  EXPECT_EQ(write_transport(make_envelope(daemon, client, msg::StreamClosed{uid("s1"), std::nullopt})),
            head + R"("{\"type\":\"stream_closed\",\"streamId\":\"s1\",\"error\":null}"})");

  // Flow-control credit and cancellation are read at the RPC level on their own, without an
  // envelope.
  auto credit = read_rpc(R"({"type":"stream_next","streamId":"s1","count":16})");
  ASSERT_TRUE(credit.ok()) << credit.error();
  EXPECT_EQ(*credit, RpcMessage(msg::StreamNext{uid("s1"), 16}));
  auto cancel = read_rpc(R"({"type":"cancel_call","requestId":"r1"})");
  ASSERT_TRUE(cancel.ok()) << cancel.error();
  EXPECT_EQ(*cancel, RpcMessage(msg::Cancel{uid("r1")}));
}

// ---------------------------------------------------------------------------
// Log forms

TEST(ProtocolLogText, NamesTheVariantAndItsFields) {
  // fmt prints the variant name with its fields. The expected text shows Envelope wrapped as
  // Envelope(Envelope {...}), while RouteOpened is not wrapped. The payload is quoted with its
  // inner quotes escaped.
  EXPECT_EQ(fmt::format("{}", TransportMessage(RouteOpened{uid("abc")})), "RouteOpened { address: abc }");
  EXPECT_EQ(fmt::format("{}", TransportMessage(Envelope{uid("a"), uid("b"), R"({"type":"x"})"})),
            R"(Envelope(Envelope { destination: a, origin: b, payload: "{\"type\":\"x\"}" }))");
  EXPECT_EQ(fmt::format("{}", RpcMessage(msg::CallRequest{uid("r1"), "zelko.api.FsApi", "getGreeting", {}})),
            R"(CallRequest { request_id: r1, service: "zelko.api.FsApi", method: "getGreeting", args: {} })");
  EXPECT_EQ(fmt::format("{}", RpcMessage(msg::StreamClosed{uid("s1"), std::nullopt})),
            "StreamClosed { stream_id: s1, error: None }");
  EXPECT_EQ(fmt::format("{}", RpcMessage(msg::Failure{uid("r1"), FailureInfo::request("a \"b\"")})),
            R"(Failure { request_id: r1, error: FailureInfo { request_error: "a \"b\"" } })");
  // Only the fields that are set appear, in declaration order. The empty FailureInfo on the next
  // check prints as "FailureInfo {}".
  FailureInfo two;
  two.security_error = "s";
  two.producer_cancelled = "p";
  EXPECT_EQ(fmt::format("{}", two), R"(FailureInfo { security_error: "s", producer_cancelled: "p" })");
  EXPECT_EQ(fmt::format("{}", FailureInfo{}), "FailureInfo {}");
}

// Long values are cut in the log text, and the checks below require each cut to fall between UTF-8
// characters.
TEST(ProtocolLogText, ShortensLongValuesBetweenCharacters) {
  // 600 bytes of two-byte characters: the cuts must not split one.
  std::string text;
  // 300 copies of the two-byte sequence C3 A9 give 600 bytes.
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";
  const std::string line = fmt::format("{}", RpcMessage(msg::StreamData{uid("s1"), json::Value(text)}));
  // Under 400 bytes shows the 600-byte value was shortened, and the ellipsis marks where.
  EXPECT_LT(line.size(), 400u);
  EXPECT_NE(line.find("..."), std::string::npos);
  // The offset of 6 skips "data: " to reach the shown value.
  const std::string shown = line.substr(line.find("data: ") + 6);
  // rfind with position 0 acts as a starts-with test: the value must open with a quote followed by
  // a whole character.
  EXPECT_EQ(shown.rfind("\"\xC3\xA9", 0), 0u) << shown;
  // The ellipsis must sit between two complete characters, so neither cut splits a byte pair.
  EXPECT_NE(shown.find("\xC3\xA9...\xC3\xA9"), std::string::npos) << shown;
  // The tail must end with a whole character, the closing quote and " }".
  EXPECT_TRUE(shown.ends_with("\xC3\xA9\" }")) << shown;
  // Short values are shown whole.
  EXPECT_EQ(fmt::format("{}", RpcMessage(msg::StreamData{uid("s1"), json::AnyValue::raw(R"({"b":1})")})),
            R"(StreamData { stream_id: s1, data: {"b":1} })");
}

}  // namespace
}  // namespace trovand::rpc
