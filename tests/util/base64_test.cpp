/*
 * Tests the base64 encoder and decoder against the standard vectors, a bit-by-bit reference
 * encoder and random round trips of many sizes, then checks the exact error texts the decoder
 * returns. Errors are compared as whole strings, so the tests fix both which fault is reported
 * first and the zero-based offset it names. The last section checks Base64 as a JSON value:
 * reading, writing, decoder and type failures, and the shortened form used in logs.
 */
#include "util/base64.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trovand {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::uint8_t> random_bytes(std::mt19937& random, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A successful decode maps to the text "decoded", so every outcome can be compared as a string.
std::string decode_error(std::string_view text) {
  auto result = base64_decode(text);
  return result.ok() ? "decoded" : result.error();
}

TEST(Base64, EncodesTheStandardVectors) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // The inputs are C strings and so contain no NUL. The last case produces the two
  // non-alphanumeric symbols, '+' and '/'.
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="},
                        Case{"foobar", "Zm9vYmFy"},
                        Case{"\xFB\xFF\xBF", "+/+/"}}) {
    EXPECT_EQ(base64_encode(std::string_view(c.bytes)), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes_of(c.bytes));
  }
}

TEST(Base64, RoundTripsRandomBytesOfEverySize) {
  // The fixed seed gives the same bytes on every run, so a failure at a given size can be
  // reproduced.
  std::mt19937 random(2024);
  // Up to 300 bytes, so every path of the block loops and every tail is used.
  for (std::size_t size = 0; size <= 300; ++size) {
    auto bytes = random_bytes(random, size);
    std::string text = base64_encode(bytes);
    // The predicted size includes padding: for example, 4 bytes give 8 characters, and 3 bytes
    // give 4.
    EXPECT_EQ(text.size(), base64_encoded_size(size));
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << size << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << size;
  }
}

// Bit by bit, as the standard describes it: the fast paths (several bytes at
// a time, and vector instructions where the processor has them) must agree
// with it on every length and on long runs.
std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  // Bits accumulate in a 32-bit word. After each byte at most 5 bits are left over, so held never
  // exceeds 13. Example 'f' (0x66): with 8 bits held, the top six (011001 = 25) give 'Z'. The
  // remaining "10" is shifted left by 4 to give 32, which is 'g', and padding makes the result
  // "Zg==".
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::uint32_t bits = 0;
  int held = 0;
  for (auto byte : bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    // Bits shifted past the top of the word are never needed, because each symbol is masked to its
    // six bits after the shift.
    while (held >= 6) {
      held -= 6;
      text.push_back(alphabet[(bits >> held) & 63]);
    }
  }
  // The leftover 1 to 5 bits are moved to the top of a final symbol, with zero low bits.
  if (held > 0) text.push_back(alphabet[(bits << (6 - held)) & 63]);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

TEST(Base64, AgreesWithABitwiseEncoderOnEveryLengthAndLongRuns) {
  std::mt19937 random(7);
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 200; ++size) sizes.push_back(size);
  // Long inputs with odd remainders run the fast paths over many blocks and then through their
  // tails.
  for (std::size_t size : {8192u, 8193u, 8194u, 65536u + 7u}) sizes.push_back(size);
  for (std::size_t size : sizes) {
    auto bytes = random_bytes(random, size);
    const auto text = base64_encode(bytes);
    ASSERT_EQ(text, reference_encode(bytes)) << size;
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << size << ": " << decoded.error();
    ASSERT_EQ(*decoded, bytes) << size;
  }
}

TEST(Base64, AnInvalidByteAnywhereInALongTextIsNamedWithItsOffset) {
  std::mt19937 random(11);
  // 300 is a multiple of 3, so no padding is produced and every offset holds an ordinary symbol.
  const auto text = base64_encode(random_bytes(random, 300));  // 400 symbols, no padding
  for (std::size_t offset : {0u, 5u, 31u, 32u, 63u, 100u, 250u, 350u, 383u}) {
    // The bad bytes are the ASCII neighbours of the alphabet's ranges ('@' and '[' around the
    // capitals, '`' and '{' around the small letters, '.' and ':' beside '/' and the digits),
    // along with '=', '-', '_', a line feed and two high bytes.
    for (unsigned char bad : {'\n', '-', '_', '=', '\x80', '\xff', '.', ':', '@', '[', '`', '{'}) {
      auto broken = text;
      broken[offset] = static_cast<char>(bad);
      auto decoded = base64_decode(broken);
      ASSERT_FALSE(decoded.ok()) << offset << " " << int(bad);
      // The byte is printed as a decimal integer, and its offset counts from the start of the
      // whole text.
      EXPECT_EQ(decoded.error(), fmt::format("Invalid byte {}, offset {}.", int(bad), offset)) << offset;
    }
  }
}

TEST(Base64, EveryByteValueAndSymbolRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // All 256 byte values make a round trip, and 256 is not a multiple of 3, so this input ends in
  // padding.
  auto decoded = base64_decode(base64_encode(all));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, all);

  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The 64 symbols decode to exactly 48 bytes with no padding, and re-encoding those bytes must
  // give the alphabet back.
  auto symbols = base64_decode(alphabet);
  ASSERT_TRUE(symbols.ok()) << symbols.error();
  EXPECT_EQ(base64_encode(*symbols), alphabet);
}

TEST(Base64, EncodeToAppendsAndAcceptsStdBytes) {
  std::string out = "x=";
  const std::byte raw[] = {std::byte{'h'}, std::byte{'i'}};
  // The encoder appends to the string, leaving the existing "x=" prefix untouched. It also accepts
  // a std::byte span.
  base64_encode_to(out, std::span<const std::byte>(raw));
  EXPECT_EQ(out, "x=aGk=");
  EXPECT_EQ(base64_encode(std::span<const std::byte>(raw)), "aGk=");
}

TEST(Base64, DecodeIntoReportsTheLength) {
  // The buffer is sized for an 8-character text and filled with 0xEE, so only the bytes inside the
  // reported length are compared.
  std::vector<std::uint8_t> buffer(base64_decoded_capacity(8), 0xEE);
  // The returned value is the number of bytes written (4 for "Zm9vYg=="), not the buffer's
  // capacity.
  auto length = base64_decode_into("Zm9vYg==", buffer.data());
  ASSERT_TRUE(length.ok());
  EXPECT_EQ(*length, 4u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "foob");
}

struct DecodeCase {
  std::string text;
  std::string error;
};

// gtest shows each failing parameter by its input text alone.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.text; }

class Base64DecodeErrorTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeErrorTest, ReportsTheClientText) {
  EXPECT_EQ(decode_error(GetParam().text), GetParam().error);
}

// A length of 1 mod 4, counted with padding, is a 6-bit remainder. Lengths of 2 or 3 mod 4 are
// "Invalid padding", because padding is required. "!AAAA" shows the length being judged first, but
// an invalid last byte is reported before the length.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Base64DecodeErrorTest,
    testing::Values(
        DecodeCase{"A", "Encoded text cannot have a 6-bit remainder."},
        DecodeCase{"AAAAA", "Encoded text cannot have a 6-bit remainder."},
        DecodeCase{"AAA==", "Encoded text cannot have a 6-bit remainder."},
        DecodeCase{"AAAAAAAA=", "Encoded text cannot have a 6-bit remainder."},
        // The length is judged before the content, unless the last byte is
        // plainly wrong.
        DecodeCase{"!AAAA", "Encoded text cannot have a 6-bit remainder."},
        DecodeCase{"AAAA\n", "Invalid byte 10, offset 4."},
        DecodeCase{"AAAAAAAA\n", "Invalid byte 10, offset 8."},
        DecodeCase{"AB", "Invalid padding"},
        DecodeCase{"ABC", "Invalid padding"},
        DecodeCase{"AAAAAA", "Invalid padding"},
        DecodeCase{"AAAAAA=", "Invalid padding"},
        DecodeCase{"AAAAAAAAAA", "Invalid padding"}));

// Offsets count through the whole text and past the first eight symbols, for example 7 and 8 for a
// space on either side of that boundary.
INSTANTIATE_TEST_SUITE_P(
    Symbols, Base64DecodeErrorTest,
    testing::Values(DecodeCase{"-AAA", "Invalid byte 45, offset 0."},
                    DecodeCase{"AAA_", "Invalid byte 95, offset 3."},
                    DecodeCase{"\xFF" "AAA", "Invalid byte 255, offset 0."},
                    DecodeCase{"Zm9v!mFy", "Invalid byte 33, offset 4."},
                    DecodeCase{"AAAA AAA", "Invalid byte 32, offset 4."},
                    DecodeCase{"AAAAAAA AAAAAAAA", "Invalid byte 32, offset 7."},
                    DecodeCase{"AAAAAAAA AAAAAAA", "Invalid byte 32, offset 8."}));

// A '=' that starts a group of four, or that is followed by a symbol, is reported as invalid byte
// 61 at its own offset, which is the first misplaced '='.
INSTANTIATE_TEST_SUITE_P(
    Padding, Base64DecodeErrorTest,
    testing::Values(DecodeCase{"====", "Invalid byte 61, offset 0."},
                    DecodeCase{"A===", "Invalid byte 61, offset 1."},
                    DecodeCase{"AA=A", "Invalid byte 61, offset 2."},
                    DecodeCase{"AA==AA==", "Invalid byte 61, offset 2."},
                    DecodeCase{"AAAA====", "Invalid byte 61, offset 4."},
                    DecodeCase{"AAAAAAAAA=AA", "Invalid byte 61, offset 9."},
                    DecodeCase{"AAAAAAAAAA==AAAA", "Invalid byte 61, offset 10."},
                    // Before the last chunk of eight, "=" is an ordinary bad byte.
                    DecodeCase{"Zm=vYmFyZm9vYmFy", "Invalid byte 61, offset 2."}));

// The symbol before the padding must leave zero the bits that no byte uses. 'B' (66) carries 1 in
// its low four bits, and '9' (57) is 111101, whose low two bits are not zero. The message names
// the symbol's value and its offset.
INSTANTIATE_TEST_SUITE_P(
    TrailingBits, Base64DecodeErrorTest,
    testing::Values(DecodeCase{"AB==", "Invalid last symbol 66, offset 1."},
                    DecodeCase{"AAB=", "Invalid last symbol 66, offset 2."},
                    DecodeCase{"Zm9=", "Invalid last symbol 57, offset 2."},
                    DecodeCase{"AAAAAAAAAAB=", "Invalid last symbol 66, offset 10."},
                    DecodeCase{"AAAAAB==", "Invalid last symbol 66, offset 5."}));

TEST(Base64, CanonicalPaddedFormsDecode) {
  EXPECT_EQ(*base64_decode("AA=="), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(*base64_decode("AAA="), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(*base64_decode("/w=="), (std::vector<std::uint8_t>{0xFF}));
  EXPECT_EQ(*base64_decode("//8="), (std::vector<std::uint8_t>{0xFF, 0xFF}));
  // Sixteen characters with one '=' give 12 − 1 = 11 bytes.
  EXPECT_EQ(base64_decode("AAAAAAAAAAAAAAA=")->size(), 11u);
  // An empty text decodes to no bytes rather than an error.
  EXPECT_TRUE(base64_decode("")->empty());
}

TEST(Base64, AnInvalidByteIsReportedWhereItStands) {
  std::mt19937 random(7);
  // Sizes 20 to 60 cover all three tail lengths several times.
  for (std::size_t size = 20; size <= 60; ++size) {
    std::string text = base64_encode(random_bytes(random, size));
    // The loop stops at the first '=', because replacing padding is covered by the Padding cases.
    // '*' is byte 42.
    for (std::size_t at = 0; at < text.size() && text[at] != '='; ++at) {
      std::string broken = text;
      broken[at] = '*';
      EXPECT_EQ(decode_error(broken), fmt::format("Invalid byte 42, offset {}.", at))
          << size << " " << at;
    }
  }
}

// ---------------------------------------------------------------------------
// As a JSON value

TEST(Base64Json, ReadsAndWritesAString) {
  auto decoded = json::from_text<Base64>(R"("aGVsbG8=")");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->bytes, bytes_of("hello"));

  EXPECT_EQ(json::to_json(Base64{bytes_of("hello")}), R"("aGVsbG8=")");
  // An empty value writes as an empty JSON string.
  EXPECT_EQ(json::to_json(Base64{}), R"("")");
  EXPECT_EQ(json::to_json(std::vector<Base64>{Base64{bytes_of("hi")}, Base64{}}),
            R"(["aGk=",""])");
}

TEST(Base64Json, FailuresUseTheDecoderAndTypeTexts) {
  auto text_of = [](std::string_view json) {
    auto value = json::parse(json);
    auto result = json::try_decode<Base64>(value.value());
    return result.ok() ? std::string("decoded") : result.error();
  };
  // Seven characters is 3 mod 4, so the decoder's padding text comes through unchanged.
  EXPECT_EQ(text_of(R"("aGVsbG8")"), "Invalid padding");
  EXPECT_EQ(text_of(R"("aGVs bG8")"), "Invalid byte 32, offset 4.");
  // A value that is not a string fails with a type text, before the decoder runs.
  EXPECT_EQ(text_of("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(text_of("null"), "invalid type: null, expected a string");
}

TEST(Base64Json, LogFormShortensLongTexts) {
  // 24 bytes encode to exactly 32 characters: shown whole.
  Base64 exact{std::vector<std::uint8_t>(24, 0)};
  // Thirty-two characters are shown whole. The 36 characters of the next value are cut to their
  // first 16 and last 16 with "..." between them.
  EXPECT_EQ(fmt::format("{}", exact), "Base64(\"" + std::string(32, 'A') + "\")");

  Base64 longer{bytes_of("abcdefghijklmnopqrstuvwxyz")};  // YWJj...eXo=
  EXPECT_EQ(fmt::format("{}", longer), "Base64(\"YWJjZGVmZ2hpamts...cHFyc3R1dnd4eXo=\")");
  EXPECT_EQ(fmt::format("{}", Base64{}), "Base64(\"\")");
}

}  // namespace
}  // namespace trovand
