/*
 * Tests Uid. parse accepts ASCII text of at most 36 characters and keeps it unchanged. Longer or
 * non-ASCII text is rejected with an error whose display text and stored input are checked
 * exactly. Equality follows the text, and fresh makes 20-character ids drawn from Uid::alphabet.
 */
#include "util/uid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace trovand {
namespace {

TEST(Uid, ParsesAnyAsciiTextUpTo36Characters) {
  // The cases are the empty string, exactly 36 characters (the upper limit), and mixed case with
  // spaces and punctuation.
  for (std::string text : {std::string(), std::string(36, 'x'), std::string("Upper CASE 0189 ,.;!")}) {
    auto uid = Uid::parse(text);
    ASSERT_TRUE(uid.ok()) << text;
    EXPECT_EQ(uid->str(), text);
  }
}

TEST(Uid, RejectsLongAndNonAsciiTextWithExactMessages) {
  struct Case {
    std::string input;
    std::string display;
  };
  const std::string long_text(37, 'a');
  // 41 bytes that are both too long and non-ASCII, so the message shows which check is reported.
  const std::string long_accented = std::string(40, 'a') + "\xc3\xa9";
  const Case cases[] = {
      {long_text, "Invalid UID format \"" + long_text + "\": UID should be at most 36 characters long"},
      {"caf\xc3\xa9", "Invalid UID format \"caf\xc3\xa9\": UID should be ASCII string"},
      // The ASCII check comes first.
      {long_accented, "Invalid UID format \"" + long_accented + "\": UID should be ASCII string"},
  };
  for (const auto& c : cases) {
    auto uid = Uid::parse(c.input);
    ASSERT_FALSE(uid.ok()) << c.input;
    EXPECT_EQ(uid.error().display(), c.display);
    EXPECT_EQ(uid.error().input, c.input);
  }
}

TEST(Uid, EqualityIsTextEquality) {
  EXPECT_EQ(*Uid::parse("abc"), *Uid::parse("abc"));
  EXPECT_FALSE(*Uid::parse("abc") == *Uid::parse("abcd"));
  EXPECT_FALSE(*Uid::parse("") == *Uid::parse("a"));
  // A default-constructed Uid equals the parsed empty text.
  EXPECT_EQ(Uid(), *Uid::parse(""));
}

TEST(Uid, FreshIdsAre20AlphabetCharactersAndDistinct) {
  std::set<std::string> seen;
  // One counter per alphabet symbol, indexed by the symbol's position from find.
  std::array<int, 32> counts{};
  for (int i = 0; i < 2000; ++i) {
    auto uid = Uid::fresh();
    ASSERT_EQ(uid.size(), 20u);
    for (char c : uid.str()) {
      auto at = Uid::alphabet.find(c);
      ASSERT_NE(at, std::string_view::npos) << c;
      ++counts[at];
    }
    seen.insert(std::string(uid.str()));
  }
  // All 2000 fresh ids must be distinct.
  EXPECT_EQ(seen.size(), 2000u);
  // 40000 draws over 32 symbols: every symbol shows up near 1250 times.
  for (int count : counts) {
    // The bounds allow 250 either way around the expected 1250.
    EXPECT_GT(count, 1000);
    EXPECT_LT(count, 1500);
  }
}

}  // namespace
}  // namespace trovand
