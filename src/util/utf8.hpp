#pragma once
// UTF-8 checks for bytes that come from the system (file names, host names,
// environment values) and must become protocol text.

#include <string>
#include <string_view>

namespace trovand::util {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as text, each maximal ill-formed subsequence replaced by one
// U+FFFD (the Unicode "substitution of maximal subparts" practice, which the
// clients' own lossy conversion follows): "a\xF0\x9F\x98b" gives "a\uFFFDb",
// "\xC0\x80" gives two replacement characters.
std::string utf8_lossy(std::string_view bytes);

}  // namespace trovand::util
