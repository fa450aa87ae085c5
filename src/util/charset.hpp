#pragma once
// Tells whether content is text and in which encoding, for a client about to
// show a file. Byte-order marks are recognised; otherwise the bytes are
// checked for the shape of UTF-8 (lead-byte patterns and the two top bits of
// continuation bytes only: overlong forms and surrogates pass), with a rule
// for binary content. Legacy single-byte encodings are never guessed: such
// content is "undecided" and the caller names a fallback.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace trovand::util {

class Lifetime;

enum class CharsetKind {
  binary,      // a byte below 0x09 came before anything that decides otherwise
  named,       // a byte-order mark, or UTF-8 with at least one multi-byte sequence
  ascii_only,  // nothing but bytes 0x09 to 0x7F (or no bytes at all)
  undecided,   // neither binary nor well-formed UTF-8
};

struct CharsetOutcome {
  CharsetKind kind = CharsetKind::ascii_only;
  // For `named` only: "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE" or "UTF-32BE".
  std::string_view name;

  friend bool operator==(const CharsetOutcome&, const CharsetOutcome&) = default;
};

// Classifies the whole content at once, rule by rule over the buffer. It is
// the definition that `CharsetDetector` must agree with.
CharsetOutcome detect(std::span<const std::uint8_t> content) noexcept;

// The same classification, fed the content in blocks of any size. It stops
// looking at the first decisive byte, so a caller can stop reading there; a
// multi-byte sequence or a byte-order mark cut by a block boundary is carried
// into the next block.
class CharsetDetector {
 public:
  // Takes the next bytes of the content. False once the outcome no longer
  // depends on anything that follows.
  bool feed(std::span<const std::uint8_t> bytes) noexcept;

  bool decided() const noexcept { return phase_ == Phase::decided; }

  // The outcome for the content fed so far, taken as complete.
  CharsetOutcome finish() noexcept;

 private:
  enum class Phase { head, scan, decided };

  void scan(std::span<const std::uint8_t> bytes) noexcept;
  void decide(CharsetOutcome outcome) noexcept;

  Phase phase_ = Phase::head;
  // The first bytes, held back until there are enough to rule out every
  // byte-order mark (the longest has four bytes).
  std::array<std::uint8_t, 4> head_{};
  std::size_t head_length_ = 0;
  // Continuation bytes still owed by the last lead byte (0 to 3).
  unsigned owed_continuations_ = 0;
  bool multibyte_seen_ = false;
  CharsetOutcome outcome_;
};

// The file is read in blocks of this size: memory stays flat whatever its length.
inline constexpr std::size_t charset_block_size = 256 * 1024;

// Classifies a file's content, reading it in blocks only as far as the first
// decisive byte. The open does not wait for a FIFO's writer; reads do. Stops
// with the `cancelled()` error (util/fs_util.hpp) before the next block once
// `lifetime` has ended. Errors carry no context.
Result<CharsetOutcome> detect_file_charset(const std::filesystem::path& path, const Lifetime& lifetime);

}  // namespace trovand::util
