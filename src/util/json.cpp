#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>

#include "util/cpu.hpp"
#define TROVAND_JSON_AVX2 1
#endif

namespace trovand::json {

// ---------------------------------------------------------------------------
// Object and Value

Object::Object(std::initializer_list<Member> members) : members_(members) {}

const Value* Object::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

std::optional<Value> Object::take(std::string_view key) {
  std::optional<Value> taken;
  auto kept = members_.begin();
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      taken = std::move(it->second);
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  members_.erase(kept, members_.end());
  return taken;
}

void Object::push_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
}

Value& Object::append(std::string key) {
  members_.push_back(Member{std::move(key), Value()});
  return members_.back().second;
}

void Object::collapse_duplicates() {
  std::vector<Member> unique;
  unique.reserve(members_.size());
  for (auto& member : members_) {
    auto same_key = [&](const Member& m) { return m.first == member.first; };
    auto existing = std::find_if(unique.begin(), unique.end(), same_key);
    if (existing == unique.end()) {
      unique.push_back(std::move(member));
    } else {
      existing->second = std::move(member.second);
    }
  }
  members_ = std::move(unique);
}

namespace {

bool key_less(const Object::Member* a, const Object::Member* b) { return a->first < b->first; }

// Members in the order they are written: by key, stable for duplicates.
std::vector<const Object::Member*> written_order(const Object& object) {
  std::vector<const Object::Member*> order;
  order.reserve(object.size());
  for (const auto& member : object) order.push_back(&member);
  std::stable_sort(order.begin(), order.end(), key_less);
  return order;
}

}  // namespace

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  auto left = written_order(a);
  auto right = written_order(b);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i]->first != right[i]->first || !(left[i]->second == right[i]->second)) return false;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---------------------------------------------------------------------------
// Reading

namespace {

enum class SyntaxError {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view syntax_error_text(SyntaxError code) {
  switch (code) {
    case SyntaxError::EofWhileParsingList: return "EOF while parsing a list";
    case SyntaxError::EofWhileParsingObject: return "EOF while parsing an object";
    case SyntaxError::EofWhileParsingString: return "EOF while parsing a string";
    case SyntaxError::EofWhileParsingValue: return "EOF while parsing a value";
    case SyntaxError::ExpectedColon: return "expected `:`";
    case SyntaxError::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case SyntaxError::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case SyntaxError::ExpectedSomeIdent: return "expected ident";
    case SyntaxError::ExpectedSomeValue: return "expected value";
    case SyntaxError::InvalidEscape: return "invalid escape";
    case SyntaxError::InvalidNumber: return "invalid number";
    case SyntaxError::NumberOutOfRange: return "number out of range";
    case SyntaxError::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case SyntaxError::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::KeyMustBeAString: return "key must be a string";
    case SyntaxError::LoneLeadingSurrogateInHexEscape:
      return "lone leading surrogate in hex escape";
    case SyntaxError::TrailingComma: return "trailing comma";
    case SyntaxError::TrailingCharacters: return "trailing characters";
    case SyntaxError::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case SyntaxError::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Containers nested this deep are refused: the reader recurses, and a hostile
// message must not be able to exhaust the stack.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

#if TROVAND_JSON_AVX2
// Long strings (a stream chunk's base64 text, an envelope's payload) are
// scanned 32 bytes at a time where the processor can.
using util::has_avx2;

// Stops at the first byte `special` marks, or where fewer than 32 bytes are left.
template <typename Special>
__attribute__((target("avx2"), always_inline)) inline const char* skip_32(const char* p, const char* end,
                                                                           Special special) {
  while (end - p >= 32) {
    const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const int mask = _mm256_movemask_epi8(special(chunk));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 32;
  }
  return p;
}

// Quotes, backslashes, control bytes and bytes from 0x80 up (negative as
// signed bytes, so below 0x20 in a signed comparison).
__attribute__((target("avx2"))) const char* skip_plain_avx2(const char* p, const char* end) {
  return skip_32(p, end, [](__m256i chunk) __attribute__((target("avx2"))) {
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\\'))),
                           _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), chunk));
  });
}

// Quotes, backslashes and control bytes (up to 0x1f, unsigned).
__attribute__((target("avx2"))) const char* skip_unescaped_avx2(const char* p, const char* end) {
  return skip_32(p, end, [](__m256i chunk) __attribute__((target("avx2"))) {
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(chunk, _mm256_set1_epi8(0x1F)), chunk);
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('"')),
                                           _mm256_cmpeq_epi8(chunk, _mm256_set1_epi8('\\'))),
                           control);
  });
}
#endif

// The first byte at or after `p` that a string reader must look at: a quote,
// a backslash, a control byte or the start of a multi-byte UTF-8 sequence.
const char* skip_plain_string_bytes(const char* p, const char* end) {
#if TROVAND_JSON_AVX2
  if (has_avx2()) {
    p = skip_plain_avx2(p, end);
    if (end - p >= 32) return p;  // stopped at a byte to look at
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison with 0x20 catches both the control bytes and the
    // bytes from 0x80 up, which are negative as signed bytes.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
        _mm_cmplt_epi8(chunk, space));
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

bool is_continuation(const char* p, const char* end) {
  return p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
}

bool in_range(const char* p, const char* end, unsigned char low, unsigned char high) {
  if (p >= end) return false;
  auto c = static_cast<unsigned char>(*p);
  return c >= low && c <= high;
}

// Length of the well-formed UTF-8 sequence starting at `p` (whose first byte
// is at least 0x80), or 0 when it is malformed: overlong forms, surrogates and
// code points above U+10FFFF are refused.
std::size_t utf8_sequence_length(const char* p, const char* end) {
  auto lead = static_cast<unsigned char>(*p);
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return is_continuation(p + 1, end) ? 2 : 0;
  if (lead < 0xF0) {
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in_range(p + 1, end, low, high) && is_continuation(p + 2, end) ? 3 : 0;
  }
  if (lead < 0xF5) {
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in_range(p + 1, end, low, high) && is_continuation(p + 2, end) &&
                   is_continuation(p + 3, end)
               ? 4
               : 0;
  }
  return 0;
}

void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader over one text.
//
// Failures are located like the clients expect. A failure found on a byte
// the reader has already taken ("invalid escape", "expected ident") points
// at that byte; a failure found by looking at the next byte without taking
// it ("expected value", "trailing comma") points at the byte looked at, or at
// the last byte of the text when there is none. Both come down to one index:
// the position is that of the byte just before it.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool read_value(Value& out) {
    skip_whitespace();
    if (at_end()) return fail_peeked(SyntaxError::EofWhileParsingValue);
    switch (*p_) {
      case 'n':
        ++p_;
        if (!read_ident("ull")) return false;
        out = Value();
        return true;
      case 't':
        ++p_;
        if (!read_ident("rue")) return false;
        out = Value(true);
        return true;
      case 'f':
        ++p_;
        if (!read_ident("alse")) return false;
        out = Value(false);
        return true;
      case '"': {
        ++p_;
        std::string text;
        if (!read_string_body(text)) return false;
        out = Value(std::move(text));
        return true;
      }
      case '[': return read_array(out);
      case '{': return read_object(out);
      default:
        if (*p_ == '-' || is_digit(*p_)) return read_number(out);
        return fail_peeked(SyntaxError::ExpectedSomeValue);
    }
  }

  void skip_whitespace() {
    while (p_ < end_ && is_whitespace(*p_)) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool fail_peeked(SyntaxError code) {
    return fail_at(std::min(offset() + 1, static_cast<std::size_t>(end_ - begin_)), code);
  }

  std::string error_message() const {
    std::string message(syntax_error_text(error_code_));
    message += detail::position_suffix(std::string_view(begin_, end_ - begin_), error_index_);
    return message;
  }

 private:
  bool fail_at(std::size_t index, SyntaxError code) {
    error_code_ = code;
    error_index_ = index;
    return false;
  }
  // A failure on the byte just taken (or at the end of the text).
  bool fail_taken(SyntaxError code) { return fail_at(offset(), code); }

  bool read_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      if (at_end()) return fail_taken(SyntaxError::EofWhileParsingValue);
      if (*p_++ != *rest) return fail_taken(SyntaxError::ExpectedSomeIdent);
    }
    return true;
  }

  bool enter_container() {
    if (--remaining_depth_ == 0) return fail_peeked(SyntaxError::RecursionLimitExceeded);
    ++p_;
    return true;
  }

  bool read_array(Value& out) {
    if (!enter_container()) return false;
    Array items;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return fail_peeked(SyntaxError::EofWhileParsingList);
      if (*p_ == ']') {
        ++p_;
        break;
      }
      if (!first) {
        if (*p_ != ',') return fail_peeked(SyntaxError::ExpectedListCommaOrEnd);
        ++p_;
        skip_whitespace();
        if (at_end()) return fail_peeked(SyntaxError::EofWhileParsingValue);
        if (*p_ == ']') return fail_peeked(SyntaxError::TrailingComma);
      }
      items.emplace_back();
      if (!read_value(items.back())) return false;
    }
    ++remaining_depth_;
    out = Value(std::move(items));
    return true;
  }

  bool read_object(Value& out) {
    if (!enter_container()) return false;
    Object members;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return fail_peeked(SyntaxError::EofWhileParsingObject);
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (!first) {
        if (*p_ != ',') return fail_peeked(SyntaxError::ExpectedObjectCommaOrEnd);
        ++p_;
        skip_whitespace();
        if (at_end()) return fail_peeked(SyntaxError::EofWhileParsingValue);
        if (*p_ == '}') return fail_peeked(SyntaxError::TrailingComma);
      }
      if (*p_ != '"') return fail_peeked(SyntaxError::KeyMustBeAString);
      ++p_;
      std::string key;
      if (!read_string_body(key)) return false;
      if (!read_colon()) return false;
      if (!read_value(members.append(std::move(key)))) return false;
    }
    ++remaining_depth_;
    out = Value(std::move(members));
    return true;
  }

  bool read_colon() {
    skip_whitespace();
    if (at_end()) return fail_peeked(SyntaxError::EofWhileParsingObject);
    if (*p_ != ':') return fail_peeked(SyntaxError::ExpectedColon);
    ++p_;
    return true;
  }

  // Reads the rest of a string whose opening quote has been taken. Plain runs
  // are copied in bulk; malformed UTF-8 is reported once the string is
  // complete, after any error that comes earlier in it.
  bool read_string_body(std::string& out) {
    const char* run = p_;
    bool malformed_utf8 = false;
    for (;;) {
      p_ = skip_plain_string_bytes(p_, end_);
      if (at_end()) return fail_taken(SyntaxError::EofWhileParsingString);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        if (malformed_utf8) return fail_taken(SyntaxError::InvalidUnicodeCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (!read_escape(out)) return false;
        run = p_;
      } else if (c >= 0x80) {
        std::size_t length = utf8_sequence_length(p_, end_);
        if (length == 0) {
          malformed_utf8 = true;
          length = 1;
        }
        p_ += length;
      } else {
        ++p_;
        return fail_taken(SyntaxError::ControlCharacterWhileParsingString);
      }
    }
  }

  bool read_escape(std::string& out) {
    if (at_end()) return fail_taken(SyntaxError::EofWhileParsingString);
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return read_unicode_escape(out);
      default: return fail_taken(SyntaxError::InvalidEscape);
    }
  }

  // The four hex digits after "\u". All four are taken before they are
  // checked, so a bad digit is reported at the fourth.
  bool read_hex_quad(std::uint32_t& value) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_taken(SyntaxError::EofWhileParsingString);
    }
    value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit_value(p_[i]);
      valid = valid && digit >= 0;
      value = (value << 4) | static_cast<std::uint32_t>(digit & 0xF);
    }
    p_ += 4;
    return valid || fail_taken(SyntaxError::InvalidEscape);
  }

  // Takes the byte that must open the second half of a surrogate pair.
  bool expect_pair_byte(char wanted) {
    if (at_end()) return fail_taken(SyntaxError::EofWhileParsingString);
    if (*p_++ != wanted) return fail_taken(SyntaxError::UnexpectedEndOfHexEscape);
    return true;
  }

  bool read_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!read_hex_quad(first)) return false;
    // A trailing surrogate cannot start a pair; the wording is the clients'.
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return fail_taken(SyntaxError::LoneLeadingSurrogateInHexEscape);
    }
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(first, out);
      return true;
    }
    if (!expect_pair_byte('\\') || !expect_pair_byte('u')) return false;
    std::uint32_t second = 0;
    if (!read_hex_quad(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
      return fail_taken(SyntaxError::LoneLeadingSurrogateInHexEscape);
    }
    append_utf8((((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000, out);
    return true;
  }

  // Numbers: integers that fit become UInt (or Int when negative), anything
  // else a double. The grammar is checked here byte by byte so that each
  // failure lands where the clients expect it; the conversion of fractions
  // and exponents is left to std::from_chars, which rounds correctly.
  bool read_number(Value& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (at_end()) return fail_taken(SyntaxError::EofWhileParsingValue);
    char lead_char = *p_++;
    if (!is_digit(lead_char)) return fail_taken(SyntaxError::InvalidNumber);

    std::uint64_t significand = static_cast<std::uint64_t>(lead_char - '0');
    bool too_long = false;            // the integer part overflows u64
    bool nonzero = lead_char != '0';  // some mantissa digit is not 0
    // |value| lies in [10^(magnitude-1), 10^magnitude) before the exponent;
    // used to tell an overflow from an underflow.
    int magnitude = nonzero ? 1 : 0;
    if (lead_char == '0') {
      if (!at_end() && is_digit(*p_)) return fail_peeked(SyntaxError::InvalidNumber);
    } else {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      while (!at_end() && is_digit(*p_)) {
        auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)) {
          too_long = true;
        }
        significand = significand * 10 + digit;  // only meaningful while !too_long
        ++magnitude;
        ++p_;
      }
    }

    bool fractional = false;
    if (!at_end() && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      bool leading_zero = lead_char == '0';
      for (; !at_end() && is_digit(*p_); ++p_) {
        if (*p_ != '0') {
          nonzero = true;
          leading_zero = false;
        } else if (leading_zero) {
          --magnitude;
        }
      }
      if (p_ == digits) {
        return fail_peeked(at_end() ? SyntaxError::EofWhileParsingValue
                                    : SyntaxError::InvalidNumber);
      }
      fractional = true;
    }

    std::int64_t exponent = 0;
    if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool exponent_negative = false;
      if (!at_end() && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
      if (at_end()) return fail_taken(SyntaxError::EofWhileParsingValue);
      char first_digit = *p_++;
      if (!is_digit(first_digit)) return fail_taken(SyntaxError::InvalidNumber);
      std::int32_t value = first_digit - '0';
      constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
      while (!at_end() && is_digit(*p_)) {
        std::int32_t digit = *p_++ - '0';
        if (value > kMax / 10 || (value == kMax / 10 && digit > kMax % 10)) {
          // An exponent beyond 32 bits: infinity is an error, zero is zero.
          if (nonzero && !exponent_negative) return fail_taken(SyntaxError::NumberOutOfRange);
          while (!at_end() && is_digit(*p_)) ++p_;
          out = Value(negative ? -0.0 : 0.0);
          return true;
        }
        value = value * 10 + digit;
      }
      exponent = exponent_negative ? -static_cast<std::int64_t>(value) : value;
      fractional = true;
    }

    if (!fractional && !too_long) {
      out = integer_value(negative, significand);
      return true;
    }
    return finish_double(start, negative, magnitude + exponent, out);
  }

  static Value integer_value(bool negative, std::uint64_t significand) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
    if (!negative) return Value(significand);
    // "-0" and negative numbers below INT64_MIN are doubles, as the clients
    // read them.
    if (significand == 0) return Value(-0.0);
    if (significand > kMinMagnitude) return Value(-static_cast<double>(significand));
    if (significand == kMinMagnitude) return Value(std::numeric_limits<std::int64_t>::min());
    return Value(-static_cast<std::int64_t>(significand));
  }

  bool finish_double(const char* start, bool negative, std::int64_t decimal_magnitude,
                     Value& out) {
    double number = 0;
    auto [end, error] = std::from_chars(start, p_, number);
    if (error == std::errc::result_out_of_range) {
      if (decimal_magnitude > 0) return fail_taken(SyntaxError::NumberOutOfRange);
      number = negative ? -0.0 : 0.0;  // too small: rounds to zero
    } else if (error != std::errc() || end != p_) {
      return fail_taken(SyntaxError::InvalidNumber);
    }
    if (!std::isfinite(number)) return fail_taken(SyntaxError::NumberOutOfRange);
    out = Value(number);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth;
  SyntaxError error_code_ = SyntaxError::ExpectedSomeValue;
  std::size_t error_index_ = 0;
};

}  // namespace

namespace detail {

std::string position_suffix(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, index - line_start);
}

PrefixParse parse_prefix(std::string_view text) {
  PrefixParse result;
  Reader reader(text);
  if (!reader.read_value(result.value)) {
    result.error = reader.error_message();
    return result;
  }
  result.value_end = reader.offset();
  reader.skip_whitespace();
  if (!reader.at_end()) {
    reader.fail_peeked(SyntaxError::TrailingCharacters);
    result.trailing_error = reader.error_message();
  }
  return result;
}

}  // namespace detail

Result<Value, std::string> parse(std::string_view text) {
  detail::PrefixParse parsed = detail::parse_prefix(text);
  if (parsed.error) return fail(std::move(*parsed.error));
  if (parsed.trailing_error) return fail(std::move(*parsed.trailing_error));
  return std::move(parsed.value);
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// The first byte at or after `p` that must be escaped: a quote, a backslash
// or a control byte. Bytes from 0x7f up are written as they are.
const char* skip_unescaped_bytes(const char* p, const char* end) {
#if TROVAND_JSON_AVX2
  if (has_avx2()) {
    p = skip_unescaped_avx2(p, end);
    if (end - p >= 32) return p;  // stopped at a byte to escape
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // min(chunk, 0x1f) == chunk exactly for the bytes up to 0x1f (unsigned).
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

void write_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

void write_integer(std::uint64_t number, std::string& out) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

void write_integer(std::int64_t number, std::string& out) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

// Shortest digits of a finite, non-zero double as produced by
// std::to_chars: the digits without the point and the decimal exponent of
// the first digit.
struct ShortestDigits {
  bool negative = false;
  char digits[20] = {};
  int count = 0;
  int exponent = 0;  // value = 0.d1d2d3... * 10^(exponent + 1)
};

ShortestDigits shortest_digits(double number) {
  char text[40];
  auto result = std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
  ShortestDigits out;
  const char* p = text;
  if (*p == '-') {
    out.negative = true;
    ++p;
  }
  out.digits[out.count++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) out.digits[out.count++] = *p;
  }
  ++p;  // 'e'
  bool exponent_negative = *p++ == '-';
  int exponent = 0;
  for (; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  out.exponent = exponent_negative ? -exponent : exponent;
  return out;
}

// Lays the digits out as ryu does: plain decimals while the point falls
// within 16 digits of the number or up to 5 places after it, scientific
// notation ("1e20", "1.5e-7") outside that range.
void lay_out_digits(const ShortestDigits& d, std::string& out) {
  if (d.negative) out.push_back('-');
  const int length = d.count;
  const int point = d.exponent + 1;  // digits before the decimal point
  const int zeros_after = point - length;
  if (zeros_after >= 0 && point <= 16) {
    out.append(d.digits, length);
    out.append(static_cast<std::size_t>(zeros_after), '0');
    out.append(".0");
  } else if (point > 0 && point <= 16) {
    out.append(d.digits, point);
    out.push_back('.');
    out.append(d.digits + point, length - point);
  } else if (point > -5 && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(d.digits, length);
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits + 1, length - 1);
    }
    out.push_back('e');
    char exponent[8];
    auto result = std::to_chars(exponent, exponent + sizeof exponent, point - 1);
    out.append(exponent, result.ptr);
  }
}

void write_finite_double(double number, std::string& out) {
  if (number == 0) {
    out.append(std::signbit(number) ? "-0.0" : "0.0");
    return;
  }
  lay_out_digits(shortest_digits(number), out);
}

bool keys_sorted(const Object& object) {
  const auto& members = object.members();
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (members[i].first < members[i - 1].first) return false;
  }
  return true;
}

void write_value(const Value& value, std::string& out);

void write_member(const Object::Member& member, bool first, std::string& out) {
  if (!first) out.push_back(',');
  write_string(member.first, out);
  out.push_back(':');
  write_value(member.second, out);
}

void write_object(const Object& object, std::string& out) {
  out.push_back('{');
  if (keys_sorted(object)) {
    bool first = true;
    for (const auto& member : object) {
      write_member(member, first, out);
      first = false;
    }
  } else {
    bool first = true;
    for (const auto* member : written_order(object)) {
      write_member(*member, first, out);
      first = false;
    }
  }
  out.push_back('}');
}

void write_array(const Array& items, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    write_value(item, out);
    first = false;
  }
  out.push_back(']');
}

void write_value(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case Kind::UInt: write_integer(value.as_uint(), out); return;
    case Kind::Int: write_integer(value.as_int(), out); return;
    case Kind::Float: write_double(value.as_float(), out); return;
    case Kind::String: write_string(value.as_string(), out); return;
    case Kind::Array: write_array(value.as_array(), out); return;
    case Kind::Object: write_object(value.as_object(), out); return;
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* special = skip_unescaped_bytes(p, end);
    out.append(p, special);
    if (special == end) break;
    write_escape(static_cast<unsigned char>(*special), out);
    p = special + 1;
  }
  out.push_back('"');
}

void write_double(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out.append("null");
    return;
  }
  write_finite_double(number, out);
}

std::string format_double(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  std::string out;
  write_finite_double(number, out);
  return out;
}

void write(const Value& value, std::string& out) { write_value(value, out); }

std::string to_string(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace trovand::json
