/*
 * Tests the charset classifier. A byte-order mark names an encoding, and otherwise the first
 * decisive byte decides: NUL or a control byte gives binary, a byte that breaks the UTF-8
 * lead/continuation structure gives undecided, and any complete multi-byte character makes the
 * result UTF-8 instead of ASCII-only. Every case is checked on the whole buffer with detect, and
 * through the incremental CharsetDetector fed in arbitrary blocks, and both must agree. File
 * detection is checked for content spanning blocks, system errors, a FIFO without a writer, and an
 * ended lifetime.
 */
#include "util/charset.hpp"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/lifetimes.hpp"

namespace trovand::util {

void PrintTo(const CharsetOutcome& outcome, std::ostream* out) {
  // The array is indexed by the enum's value, so its order must follow CharsetKind's. The seen
  // counters in the random test rely on the same order.
  static const char* const kinds[] = {"binary", "named", "ascii_only", "undecided"};
  *out << kinds[static_cast<int>(outcome.kind)];
  if (!outcome.name.empty()) *out << " " << outcome.name;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const CharsetOutcome binary{CharsetKind::binary, {}};
const CharsetOutcome ascii{CharsetKind::ascii_only, {}};
const CharsetOutcome undecided{CharsetKind::undecided, {}};
// Only named outcomes carry an encoding name; the constants above leave it empty.
CharsetOutcome named(std::string_view name) { return {CharsetKind::named, name}; }

// Feeds the content cut at the given offsets (ascending) and finishes.
CharsetOutcome detect_in_pieces(const Bytes& content, std::initializer_list<std::size_t> cuts) {
  CharsetDetector detector;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    detector.feed(std::span(content.data() + from, cut - from));
    from = cut;
  }
  detector.feed(std::span(content.data() + from, content.size() - from));
  return detector.finish();
}

struct Case {
  const char* what;
  Bytes content;
  CharsetOutcome expected;
};

std::vector<Case> cases() {
  using namespace std::string_literals;
  // Longer marks win: FF FE 00 00 is UTF-32LE. A partial mark is judged as ordinary bytes, so half
  // a UTF-32BE mark is binary because of its NUL. Only the byte structure is checked, so overlong
  // forms, surrogates and lead F5 all pass. A sequence cut off by the end leaves the result
  // undecided.
  return {
      {"empty", {}, ascii},
      {"plain ASCII, tab, line ends, DEL", bytes_of("plain text\t\r\n~\x7F"), ascii},
      {"UTF-8 mark, whatever follows", {0xEF, 0xBB, 0xBF, 0x00, 0xFF}, named("UTF-8")},
      {"UTF-8 mark alone", {0xEF, 0xBB, 0xBF}, named("UTF-8")},
      {"UTF-32LE mark, not UTF-16LE", {0xFF, 0xFE, 0x00, 0x00}, named("UTF-32LE")},
      {"UTF-32BE mark", {0x00, 0x00, 0xFE, 0xFF, 0x00}, named("UTF-32BE")},
      {"UTF-16LE mark", {0xFF, 0xFE, 0x41, 0x00}, named("UTF-16LE")},
      {"UTF-16LE mark alone", {0xFF, 0xFE}, named("UTF-16LE")},
      {"UTF-16LE mark, three bytes", {0xFF, 0xFE, 0x00}, named("UTF-16LE")},
      {"UTF-16BE mark", {0xFE, 0xFF, 0x00, 0x00}, named("UTF-16BE")},
      {"half a UTF-32BE mark is binary", {0x00, 0x00, 0xFE}, binary},
      {"half a UTF-8 mark", {0xEF, 0xBB}, undecided},
      {"NUL after valid text", bytes_of("valid text\0more"s), binary},
      {"control byte 08", bytes_of("a\x08"), binary},
      {"image header: invalid lead before the NUL", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00}, undecided},
      {"ISO 8859-1 e-acute between letters", bytes_of("caf\xE9s"), undecided},
      {"emoji as the very last character", bytes_of("smile \xF0\x9F\x98\x80"), named("UTF-8")},
      {"two-byte lead as the last byte", bytes_of("ab\xC3"), undecided},
      {"lead followed by NUL is undecided, not binary", {0xC3, 0x00}, undecided},
      {"NUL after a multi-byte character", {0xC3, 0xA9, 0x00}, binary},
      {"continuation byte in lead position", {'a', 0x80, 0x00}, undecided},
      {"11111xxx lead", {0xF8, 0x88, 0x80, 0x80, 0x80}, undecided},
      {"overlong form passes", {0xC0, 0x80}, named("UTF-8")},
      {"surrogate passes", {'x', 0xED, 0xA0, 0x80}, named("UTF-8")},
      {"lead F5 passes", {0xF5, 0x80, 0x80, 0x80}, named("UTF-8")},
      {"three-byte sequence cut by the end", {'a', 'b', 'c', 0xE2, 0x82}, undecided},
      {"mixed text", bytes_of("na\xC3\xAFve \xE2\x82\xAC 10 \xF0\x9F\x8D\x95!"), named("UTF-8")},
  };
}

TEST(Charset, WholeContentFollowsTheRules) {
  for (const auto& c : cases()) {
    EXPECT_EQ(detect(c.content), c.expected) << c.what;
  }
}

// Every way of cutting each case into up to three blocks, empty blocks
// included: marks and sequences straddling a boundary, a one-byte first block.
TEST(Charset, BlocksCutAnywhereGiveTheSameOutcome) {
  // For n bytes there are (n+1)(n+2)/2 pairs of cuts, for example 21 pairs for a 5-byte case.
  for (const auto& c : cases()) {
    const std::size_t n = c.content.size();
    for (std::size_t first = 0; first <= n; ++first) {
      for (std::size_t second = first; second <= n; ++second) {
        EXPECT_EQ(detect_in_pieces(c.content, {first, second}), c.expected)
            << c.what << ", cut at " << first << " and " << second;
      }
    }
  }
}

// A long run of plain text with one decisive byte at each offset: the
// vectorised search must find it wherever it sits in a step.
TEST(Charset, DecisiveByteAtAnyOffsetOfALongRun) {
  // Tab (0x09) and DEL (0x7F) count as text. NUL and 0x08 make the content binary. 0x80 and 0xFF
  // cannot start a character.
  const std::vector<std::pair<std::uint8_t, CharsetOutcome>> bytes = {
      {0x00, binary}, {0x08, binary}, {0x80, undecided}, {0xFF, undecided}, {0x09, ascii}, {0x7F, ascii}};
  for (const auto& [byte, expected] : bytes) {
    for (std::size_t at = 0; at < 300; ++at) {
      // Lengths of 300 to 306 move the run's end to different alignments, while the byte at `at`
      // always stays inside the content.
      Bytes content(300 + at % 7, 'x');
      content[at] = byte;
      EXPECT_EQ(detect(content), expected) << int{byte} << " at " << at;
      // The second block starts at at/2, which is never beyond `at`, so the decisive byte is
      // always in the second block. For at = 0 the first block is empty.
      EXPECT_EQ(detect_in_pieces(content, {at / 2}), expected) << int{byte} << " at " << at;
    }
  }
}

// Text with characters of every length, single bytes that matter at a rate
// that varies per round (none at all in some), and now and then the start of
// a byte-order mark; fed in random blocks.
Bytes random_content(std::mt19937& random) {
  const std::vector<std::string> characters = {"a", "Z", " ", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  const std::vector<std::uint8_t> bytes = {0x00, 0x08, 0x09, 0x7F, 0x80, 0xBF, 0xC3, 0xE2, 0xF0, 0xF8, 0xFF, 0xFE};
  const std::vector<Bytes> marks = {{0xEF, 0xBB, 0xBF}, {0xFF, 0xFE, 0x00, 0x00}, {0x00, 0x00, 0xFE, 0xFF}, {0xFE, 0xFF}};
  // The rate is chosen once per round, and a rate of 0 gives rounds built only from whole
  // characters.
  const unsigned odd_byte_rate = std::array{0u, 5u, 50u, 300u}[random() % 4];  // per thousand
  Bytes content;
  // One round in ten starts with a prefix of a mark, from 1 byte up to the full mark.
  if (random() % 10 == 0) {
    const Bytes& mark = marks[random() % marks.size()];
    content.assign(mark.begin(), mark.begin() + 1 + random() % mark.size());
  }
  const std::size_t length = random() % 300;
  // A multi-byte character is appended whole, so the content can run up to 3 bytes past the chosen
  // length.
  while (content.size() < length) {
    if (random() % 1000 < odd_byte_rate) {
      content.push_back(bytes[random() % bytes.size()]);
    } else {
      // Twelve picks in sixteen choose one of the four single-byte characters; the others choose a
      // 2-, 3- or 4-byte character.
      const std::string& c = characters[random() % 16 < 12 ? random() % 4 : 4 + random() % 3];
      content.insert(content.end(), c.begin(), c.end());
    }
  }
  return content;
}

TEST(Charset, RandomContentAgreesWithTheWholeBufferClassifier) {
  std::mt19937 random(20240611);
  std::vector<int> seen(4);
  for (int round = 0; round < 20000; ++round) {
    const Bytes content = random_content(random);
    // The whole-buffer classifier serves as the reference for the block-fed detector.
    const auto expected = detect(content);
    ++seen[static_cast<int>(expected.kind)];
    CharsetDetector detector;
    for (std::size_t from = 0; from < content.size();) {
      // Blocks are 1 to 70 bytes long, clipped at the content's end.
      const std::size_t length = std::min<std::size_t>(1 + random() % 70, content.size() - from);
      detector.feed(std::span(content.data() + from, length));
      from += length;
    }
    ASSERT_EQ(detector.finish(), expected) << ::testing::PrintToString(content);
  }
  // Each of the four kinds must occur more than 100 times in the 20000 rounds, so the generator
  // keeps reaching every outcome.
  for (int kind = 0; kind < 4; ++kind) EXPECT_GT(seen[kind], 100) << "outcome " << kind << " rarely produced";
}

TEST(Charset, DetectorReportsWhenMoreInputCannotChangeTheOutcome) {
  CharsetDetector detector;
  // feed returns true while more input could still change the outcome.
  EXPECT_TRUE(detector.feed(bytes_of("plain")));
  // The control byte 0x01 settles the result as binary, so later bytes, even valid UTF-8, are
  // ignored.
  EXPECT_FALSE(detector.feed(bytes_of("\x01rest")));
  EXPECT_TRUE(detector.decided());
  EXPECT_FALSE(detector.feed(bytes_of("\xC3\xA9")));
  EXPECT_EQ(detector.finish(), binary);
}

class CharsetFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const Bytes& content) {
    const auto path = dir_ / name;
    // The file is written in binary mode, so its bytes match the content exactly.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    return path;
  }

  Result<CharsetOutcome> detect_file(const std::filesystem::path& path) {
    // The fixture's lifetime is passed in, so terminating it affects this call.
    return detect_file_charset(path, lifetime_.handle());
  }

  testing::TempDir dir_;
  LifetimeDef lifetime_;
};

TEST_F(CharsetFile, ContentSpanningBlocksIsClassifiedAsAWhole) {
  // The two-byte character starts on the first block's last byte and ends on the second block's
  // first byte.
  Bytes straddling(charset_block_size - 1, 'a');
  straddling.insert(straddling.end(), {0xC3, 0xA9});  // cut by the first block's end
  EXPECT_EQ(*detect_file(write("straddling", straddling)), named("UTF-8"));

  // The NUL is the last byte of the third block, so the whole file must be read to find it.
  Bytes late_nul(2 * charset_block_size + 5, 'a');
  late_nul.back() = 0x00;
  EXPECT_EQ(*detect_file(write("late-nul", late_nul)), binary);

  EXPECT_EQ(*detect_file(write("empty", {})), ascii);
}

TEST_F(CharsetFile, FailuresCarryTheSystemErrorWithoutContext) {
  auto missing = detect_file(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  // The message is the OS text alone, with no path context and no causes.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(missing.error().has_causes());

  auto directory = detect_file(dir_.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().root_cause().os_code, EISDIR);
}

// Without O_NONBLOCK the open would wait for a writer that never comes.
TEST_F(CharsetFile, FifoWithoutWriterDoesNotBlock) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With no writer, the FIFO reads as empty content, which is classified ASCII-only like an empty
  // buffer.
  EXPECT_EQ(*detect_file(fifo), ascii);
}

TEST_F(CharsetFile, EndedLifetimeStopsBeforeReading) {
  const auto path = write("text", bytes_of("text"));
  // The lifetime ends before the call, which fails as Interrupted without reading the file.
  lifetime_.terminate();
  auto outcome = detect_file(path);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().root_cause().io_kind, IoKind::Interrupted);
}

}  // namespace
}  // namespace trovand::util
