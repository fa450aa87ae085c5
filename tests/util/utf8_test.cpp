#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovand::util {
namespace {

constexpr const char* fffd = "\xEF\xBF\xBD";

TEST(Utf8, LossyConversionReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = fffd;
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},  // valid: unchanged
      {"a\xFF"
       "b",
       "a" + r + "b"},
      // A truncated four-byte sequence is one subpart.
      {"a\xF0\x9F\x98"
       "b",
       "a" + r + "b"},
      {"\xF0\x9F\x98", r},
      // Overlong forms, surrogates and values past U+10FFFF: each byte alone.
      {"\xC0\x80", r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      // A lone continuation byte, and a lead byte followed by a new lead.
      {"\x80", r},
      {"\xE2\x82\xC3\xA9", r + "\xC3\xA9"},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace trovand::util
