#include "util/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "util/cpu.hpp"
#define TROVAND_BASE64_AVX2 1
#endif

namespace trovand {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// ---------------------------------------------------------------------------
// Encoding: two symbols per table lookup, 12 bits of input at a time.

using SymbolPair = std::array<char, 2>;

constexpr std::array<SymbolPair, 4096> kSymbolPairs = [] {
  std::array<SymbolPair, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  }
  return pairs;
}();

std::uint64_t load_big_endian_64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

void put_pair(char* out, std::uint32_t twelve_bits) {
  std::memcpy(out, kSymbolPairs[twelve_bits & 0xFFF].data(), 2);
}

// Six bytes held in the top 48 bits of `bits` become eight symbols.
void encode_six(std::uint64_t bits, char* out) {
  put_pair(out, static_cast<std::uint32_t>(bits >> 52));
  put_pair(out + 2, static_cast<std::uint32_t>(bits >> 40));
  put_pair(out + 4, static_cast<std::uint32_t>(bits >> 28));
  put_pair(out + 6, static_cast<std::uint32_t>(bits >> 16));
}

void encode_three(const std::uint8_t* in, char* out) {
  std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
  put_pair(out, bits >> 12);
  put_pair(out + 2, bits);
}

void encode_tail(const std::uint8_t* in, std::size_t count, char* out) {
  if (count == 1) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[(in[0] & 0x03) << 4];
    out[2] = kPad;
    out[3] = kPad;
  } else if (count == 2) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kAlphabet[(in[1] & 0x0F) << 2];
    out[3] = kPad;
  }
}

// ---------------------------------------------------------------------------
// Decoding: one table per symbol position maps a byte straight to its bits
// in the output word (first output byte lowest), so a group of four symbols
// is four lookups ORed together and one store. Bytes outside the alphabet
// map to kInvalid, which no valid combination can produce.

constexpr std::uint32_t kInvalid = 0x01000000;
constexpr std::uint8_t kNoSextet = 0xFF;

constexpr std::array<std::uint8_t, 256> kSextets = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNoSextet);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

template <int Position>
constexpr std::array<std::uint32_t, 256> make_position_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    std::uint32_t s = kSextets[c];
    if (s == kNoSextet) {
      table[c] = kInvalid;
    } else if constexpr (Position == 0) {
      table[c] = s << 2;
    } else if constexpr (Position == 1) {
      table[c] = (s >> 4) | ((s & 0x0F) << 12);
    } else if constexpr (Position == 2) {
      table[c] = ((s >> 2) << 8) | ((s & 0x03) << 22);
    } else {
      table[c] = s << 16;
    }
  }
  return table;
}

constexpr auto kDecode0 = make_position_table<0>();
constexpr auto kDecode1 = make_position_table<1>();
constexpr auto kDecode2 = make_position_table<2>();
constexpr auto kDecode3 = make_position_table<3>();

std::string invalid_byte(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid byte {}, offset {}.", byte, offset);
}

// Decodes one group of four symbols, writing four bytes of which the first
// three are the data (the fourth is overwritten by the next group).
bool decode_quad(const unsigned char* in, std::uint8_t* out) {
  std::uint32_t word = kDecode0[in[0]] | kDecode1[in[1]] | kDecode2[in[2]] | kDecode3[in[3]];
  if (word >= kInvalid) return false;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &word, 4);
  } else {
    out[0] = static_cast<std::uint8_t>(word);
    out[1] = static_cast<std::uint8_t>(word >> 8);
    out[2] = static_cast<std::uint8_t>(word >> 16);
  }
  return true;
}

std::string first_invalid_byte(const unsigned char* quad, std::size_t offset) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (kSextets[quad[i]] == kNoSextet) return invalid_byte(offset + i, quad[i]);
  }
  return invalid_byte(offset, quad[0]);  // not reached: some byte was invalid
}

// The last chunk of at most eight symbols, where padding may appear. The
// checks and their order follow the clients' decoder: a "=" among the first
// two symbols of a group of four, or followed by a symbol, is an invalid
// byte (reported at the first "="); then the padding must complete the
// groups; then the bits the last symbol carries beyond the data must be 0.
Result<std::size_t, std::string> decode_last_chunk(const unsigned char* chunk,
                                                   std::size_t length, std::size_t offset,
                                                   std::uint8_t* out) {
  std::uint64_t bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char c = chunk[i];
    if (c == kPad) {
      if (i % 4 < 2) return fail(invalid_byte(offset + (padding > 0 ? first_padding : i), c));
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    if (padding > 0) return fail(invalid_byte(offset + first_padding, kPad));
    std::uint8_t sextet = kSextets[c];
    if (sextet == kNoSextet) return fail(invalid_byte(offset + i, c));
    last_symbol = c;
    bits |= std::uint64_t{sextet} << (58 - 6 * symbols);
    ++symbols;
  }
  if ((padding + symbols) % 4 != 0) return fail(std::string("Invalid padding"));

  // Whole bytes carried by the symbols (1 or 5 symbols cannot occur here).
  const std::size_t data_bits = symbols * 6 / 8 * 8;
  const std::uint64_t unused = data_bits == 0 ? bits : bits & (~std::uint64_t{0} >> data_bits);
  if (unused != 0) {
    return fail(fmt::format("Invalid last symbol {}, offset {}.", last_symbol,
                            offset + symbols - 1));
  }
  for (std::size_t i = 0; i < data_bits / 8; ++i) {
    out[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
  return data_bits / 8;
}

// ---------------------------------------------------------------------------
// AVX2: 24 bytes to 32 symbols and back per step, used where the processor
// has it. Stream chunks spend most of their encoding and decoding here. A
// block with an invalid symbol is left to the scalar decoder, which names it.

#if TROVAND_BASE64_AVX2

using util::has_avx2;

// Encodes whole steps while 28 input bytes can be read; returns the bytes taken.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0;
  // Per lane: the three bytes of each group, arranged so that each 32-bit
  // word holds them as b1 b0 b2 b1 (low to high).
  const __m256i arrange = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Offsets from a sextet to its symbol, by range: index 13 for 0..25,
  // 0 for 26..51, 1..10 for the digits, 11 for '+', 12 for '/'.
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i bytes = _mm256_shuffle_epi8(_mm256_setr_m128i(low, high), arrange);
    // Four sextets per word, each in its own byte.
    const __m256i t0 = _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i t1 = _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(t0, t1);
    __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i symbols = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return i;
}

__attribute__((target("avx2"))) __m256i in_range(__m256i v, char low, char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), v));
}

// Decodes whole steps of 32 symbols while `limit` symbols may be read and 8
// bytes beyond each step's output may be written; stops at a step holding
// any byte outside the alphabet. Returns the symbols taken.
__attribute__((target("avx2"))) std::size_t decode_avx2(const unsigned char* in, std::size_t limit,
                                                        std::uint8_t* out) {
  std::size_t i = 0;
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (; i + 32 <= limit; i += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // Bytes from 0x80 up are negative and fall in no range.
    const __m256i upper = in_range(v, 'A', 'Z');
    const __m256i lower = in_range(v, 'a', 'z');
    const __m256i digit = in_range(v, '0', '9');
    const __m256i plus = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('+'));
    const __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
    if (_mm256_movemask_epi8(valid) != -1) break;
    __m256i shift = _mm256_and_si256(upper, _mm256_set1_epi8(-65));
    shift = _mm256_or_si256(shift, _mm256_and_si256(lower, _mm256_set1_epi8(-71)));
    shift = _mm256_or_si256(shift, _mm256_and_si256(digit, _mm256_set1_epi8(4)));
    shift = _mm256_or_si256(shift, _mm256_and_si256(plus, _mm256_set1_epi8(19)));
    shift = _mm256_or_si256(shift, _mm256_and_si256(slash, _mm256_set1_epi8(16)));
    const __m256i sextets = _mm256_add_epi8(v, shift);
    // Pairs of sextets into 12 bits, pairs of those into 24 bits per word.
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
  }
  return i;
}

#endif
}  // namespace

void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  const std::uint8_t* in = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if TROVAND_BASE64_AVX2
  if (has_avx2()) {
    i = encode_avx2(in, n, out);
    out += i / 3 * 4;
  }
#endif
  // Twelve bytes per round through two overlapping 8-byte loads, each
  // supplying six bytes; the second load ends at i + 14.
  for (; n - i >= 14 && n >= 14; i += 12, out += 16) {
    encode_six(load_big_endian_64(in + i), out);
    encode_six(load_big_endian_64(in + i + 6), out + 8);
  }
  for (; n - i >= 3; i += 3, out += 4) encode_three(in + i, out);
  encode_tail(in + i, n - i, out);
}

void base64_encode_to(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t at = out.size();
  out.resize(at + base64_encoded_size(bytes.size()));
  base64_encode_into(bytes, out.data() + at);
}

void base64_encode_to(std::string& out, std::span<const std::byte> bytes) {
  base64_encode_to(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size()));
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  base64_encode_to(out, bytes);
  return out;
}

std::string base64_encode(std::span<const std::byte> bytes) {
  std::string out;
  base64_encode_to(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::size_t, std::string> base64_decode_into(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return std::size_t{0};

  // Lengths of 1 or 5 modulo 8 leave a lone symbol; a visibly wrong last
  // byte (often a stray newline) is named instead.
  if (n % 8 == 1 || n % 8 == 5) {
    unsigned char last = in[n - 1];
    if (last != kPad && kSextets[last] == kNoSextet) return fail(invalid_byte(n - 1, last));
    return fail(std::string("Encoded text cannot have a 6-bit remainder."));
  }

  // Everything before the last (possibly partial) chunk of eight symbols
  // holds no padding and decodes in groups of four.
  const std::size_t last_chunk = (n - 1) / 8 * 8;
  std::uint8_t* written = out;
  std::size_t i = 0;
#if TROVAND_BASE64_AVX2
  // Each step stores 32 bytes for 24: it stays 16 symbols clear of the last chunk.
  if (has_avx2() && last_chunk >= 16) {
    i = decode_avx2(in, last_chunk - 16, written);
    written += i / 4 * 3;
  }
#endif
  for (; i + 8 <= last_chunk; i += 8, written += 6) {
    if (!decode_quad(in + i, written)) return fail(first_invalid_byte(in + i, i));
    if (!decode_quad(in + i + 4, written + 3)) return fail(first_invalid_byte(in + i + 4, i + 4));
  }
  auto tail = decode_last_chunk(in + last_chunk, n - last_chunk, last_chunk, written);
  if (!tail) return fail(std::move(tail).error());
  return static_cast<std::size_t>(written - out) + *tail;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> bytes(base64_decoded_capacity(text.size()));
  auto length = base64_decode_into(text, bytes.data());
  if (!length) return fail(std::move(length).error());
  bytes.resize(*length);
  return bytes;
}

}  // namespace trovand

namespace trovand::json {

Base64 Codec<Base64>::decode(const Value& value) {
  if (!value.is_string()) invalid_type(value, expecting);
  auto bytes = base64_decode(value.as_string());
  if (!bytes) custom(std::move(bytes).error());
  return Base64{std::move(bytes).value()};
}

void Codec<Base64>::encode(const Base64& value, Writer& writer) {
  writer.unescaped_string(base64_encoded_size(value.bytes.size()),
                          [&](char* destination) { base64_encode_into(value.bytes, destination); });
}

}  // namespace trovand::json

std::string fmt::formatter<trovand::Base64>::log_text(const trovand::Base64& value) {
  constexpr std::size_t kShown = 16;
  std::string text = trovand::base64_encode(value.bytes);
  if (text.size() > 2 * kShown) {
    text = text.substr(0, kShown) + "..." + text.substr(text.size() - kShown);
  }
  return fmt::format("Base64(\"{}\")", text);
}
