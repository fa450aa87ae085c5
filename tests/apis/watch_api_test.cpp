// The names whose changes the watch service keeps from clients.

#include <gtest/gtest.h>

#include "apis/watch_api.hpp"

namespace trovand::apis {
namespace {

struct NameCase {
  std::string_view name;
  bool ignored;
};

TEST(WatchApiIgnoredNames, OnlyTheLogFileAndNamesHoldingTheArchiveExpressionAreIgnored) {
  const NameCase cases[] = {
      {"zelko.json.log", true},
      {"zelko.json.log.1", false},    // the plain name is compared whole
      {"a-zelko.json.log", false},
      {"zelko12.json.log.gz", true},
      {"zelko0.json.log.gz", true},
      {"zelko.json.log.gz", false},   // at least one digit
      {"zelkoX1.json.log.gz", false},
      {"zelko12json.log.gz", true},   // "1", then "2" stands for the first dot
      {"zelko7-json_log+gz", true},   // every dot stands for any character
      {"zelko7\xc3\xa9json\xe2\x82\xaclog\xf0\x9f\x98\x80gz", true},  // a dot is one character, not one byte
      {"zelko7\njson.log.gz", false}, // but never a line feed
      {"old-zelko3.json.log.gz.bak", true},  // found anywhere in the name
      {"zelko3.json.log.g", false},
      {"zelkozelko42.json.log.gz", true},
      {"Zelko1.json.log.gz", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ignored_name(c.name), c.ignored) << c.name;
}

}  // namespace
}  // namespace trovand::apis
