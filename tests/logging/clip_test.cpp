// Cutting quoted input in log lines: at most the limit, never inside a UTF-8
// character, with the number of bytes left out.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/logging.hpp"

namespace trovand::logging {
namespace {

// One table row: input clipped at limit bytes and then formatted must equal expected.
struct ClipCase {
  const char* name;
  std::string input;
  std::size_t limit;
  std::string expected;
};

TEST(Clip, CutsLongInputAtACharacterBoundaryAndCountsWhatIsLeftOut) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // In the across-the-limit row the character would end two bytes past the limit, so it is dropped
  // whole and 3 + 1 = 4 bytes are counted; in the row where it ends exactly at the limit it is
  // kept and only "b" is left out. The smaller-limit row expects 300 - 44, so it holds only while
  // name_clip_limit is 256.
  const std::vector<ClipCase> cases{
      {"short", "hello", clip_limit, "hello"},
      {"exactly the limit", std::string(clip_limit, 'a'), clip_limit, std::string(clip_limit, 'a')},
      {"one byte over", std::string(clip_limit + 1, 'a'), clip_limit,
       std::string(clip_limit, 'a') + "... (1 more bytes left out)"},
      {"a character across the limit", std::string(clip_limit - 1, 'a') + euro + "b", clip_limit,
       std::string(clip_limit - 1, 'a') + "... (4 more bytes left out)"},
      {"a character ending at the limit", std::string(clip_limit - 3, 'a') + euro + "b", clip_limit,
       std::string(clip_limit - 3, 'a') + euro + "... (1 more bytes left out)"},
      {"a smaller limit", std::string(300, 'n'), name_clip_limit,
       std::string(name_clip_limit, 'n') + "... (44 more bytes left out)"},
  };
  for (const auto& item : cases) {
    // Labels any failing expectation with the case name.
    SCOPED_TRACE(item.name);
    EXPECT_EQ(fmt::format("{}", clip(item.input, item.limit)), item.expected);
  }
}

TEST(Clip, FormatsAnyValueAsItsUsualText) {
  EXPECT_EQ(fmt::format("{}", clip(12345)), "12345");
  // 2000 bytes cut at 4 leaves 2000 - 4 = 1996 out; the 12345 above shows that a short non-string
  // value gets no suffix.
  EXPECT_EQ(fmt::format("{}", clip(std::string(2000, '7'), 4)), "7777... (1996 more bytes left out)");
}

}  // namespace
}  // namespace trovand::logging
