#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), the form in which every
// byte chunk of a stream and every hash travels.
//
// Decoding accepts only the canonical padded text. Its failures carry the
// texts the clients know from the Rust `base64` crate (0.21):
//   "Invalid byte {byte}, offset {offset}."      a byte outside the alphabet, or a misplaced "="
//   "Encoded text cannot have a 6-bit remainder." a length that leaves one symbol over
//   "Invalid last symbol {byte}, offset {offset}." unused bits of the last symbol are not zero
//   "Invalid padding"                             padding missing or of the wrong length
// Bytes are given in decimal; offsets count from 0.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/json_codec.hpp"
#include "util/result.hpp"

namespace trovand {

constexpr std::size_t base64_encoded_size(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

// Room that decoding a text of this length may use (at least the result).
constexpr std::size_t base64_decoded_capacity(std::size_t text_length) {
  return (text_length + 3) / 4 * 3;
}

// Writes exactly base64_encoded_size(bytes.size()) characters at `out`.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);

void base64_encode_to(std::string& out, std::span<const std::uint8_t> bytes);
void base64_encode_to(std::string& out, std::span<const std::byte> bytes);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::span<const std::byte> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes into `out`, which must have room for
// base64_decoded_capacity(text.size()) bytes; returns the decoded length.
Result<std::size_t, std::string> base64_decode_into(std::string_view text, std::uint8_t* out);

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// Bytes that travel as base64 text.
struct Base64 {
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const Base64&, const Base64&) = default;
};

}  // namespace trovand

namespace trovand::json {

// A JSON string holding the encoding; other JSON types fail as "a string".
template <>
struct Codec<Base64> {
  static constexpr std::string_view expecting = "a string";
  static Base64 decode(const Value& value);
  static void encode(const Base64& value, Writer& writer);
};

}  // namespace trovand::json

// The log form: Base64("aGVsbG8="), long texts shortened to their first and
// last 16 characters joined by "...".
template <>
struct fmt::formatter<trovand::Base64> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::Base64& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(log_text(value), ctx);
  }

  static std::string log_text(const trovand::Base64& value);
};
