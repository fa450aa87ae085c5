#include "util/charset.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <vector>

#include "util/fd.hpp"
#include "util/fs_util.hpp"
#include "util/lifetimes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include "util/cpu.hpp"
#endif

namespace trovand::util {
namespace {

constexpr CharsetOutcome binary{CharsetKind::binary, {}};
constexpr CharsetOutcome ascii_only{CharsetKind::ascii_only, {}};
constexpr CharsetOutcome undecided{CharsetKind::undecided, {}};

constexpr CharsetOutcome named(std::string_view name) { return {CharsetKind::named, name}; }

bool starts_with(std::span<const std::uint8_t> content, std::initializer_list<std::uint8_t> prefix) {
  return content.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), content.begin());
}

// The byte-order mark the content starts with, if any. The four-byte marks
// are tried before the two-byte ones they begin with.
std::optional<CharsetOutcome> byte_order_mark(std::span<const std::uint8_t> content) {
  if (starts_with(content, {0xEF, 0xBB, 0xBF})) return named("UTF-8");
  if (starts_with(content, {0xFF, 0xFE, 0x00, 0x00})) return named("UTF-32LE");
  if (starts_with(content, {0x00, 0x00, 0xFE, 0xFF})) return named("UTF-32BE");
  if (starts_with(content, {0xFF, 0xFE})) return named("UTF-16LE");
  if (starts_with(content, {0xFE, 0xFF})) return named("UTF-16BE");
  return std::nullopt;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Tab, line feed, carriage return and every other byte from 0x09 to 0x7F.
bool is_plain_text(std::uint8_t byte) { return byte >= 0x09 && byte < 0x80; }

// Continuation bytes a lead byte asks for; nullopt for a byte that cannot
// lead a sequence (a continuation byte, or 11111xxx).
std::optional<unsigned> continuations_after(std::uint8_t lead) {
  if ((lead & 0xE0) == 0xC0) return 1;
  if ((lead & 0xF0) == 0xE0) return 2;
  if ((lead & 0xF8) == 0xF0) return 3;
  return std::nullopt;
}

// ---- finding the next byte that is not plain text -----------------------------
//
// As signed bytes, both 0x00..0x08 and 0x80..0xFF are below 9, so one signed
// comparison finds every byte that ends a run of plain text.

#if defined(__x86_64__)

// SSE2 is part of the x86-64 baseline.
std::size_t plain_text_run_sse2(const std::uint8_t* bytes, std::size_t length) {
  const __m128i nine = _mm_set1_epi8(9);
  auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)); };
  std::size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const int mask = _mm_movemask_epi8(_mm_cmplt_epi8(load(i), nine));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  return i;
}

// 128 bytes per step while nothing stops the run: the signed minimum of four
// vectors is compared once.
__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) std::size_t plain_text_run_avx2(const std::uint8_t* bytes, std::size_t length) {
  const __m256i nine = _mm256_set1_epi8(9);
  std::size_t i = 0;
  for (; i + 128 <= length; i += 128) {
    const __m256i lowest = _mm256_min_epi8(_mm256_min_epi8(load32(bytes + i), load32(bytes + i + 32)),
                                           _mm256_min_epi8(load32(bytes + i + 64), load32(bytes + i + 96)));
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi8(nine, lowest)) != 0) break;
  }
  for (; i + 32 <= length; i += 32) {
    const int mask = _mm256_movemask_epi8(_mm256_cmpgt_epi8(nine, load32(bytes + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  return i;
}

#endif

// The length of the run of plain-text bytes at the start of `bytes`.
std::size_t plain_text_run(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
#if defined(__x86_64__)
  i = has_avx2() ? plain_text_run_avx2(bytes.data(), bytes.size()) : plain_text_run_sse2(bytes.data(), bytes.size());
#endif
  while (i < bytes.size() && is_plain_text(bytes[i])) ++i;
  return i;
}

}  // namespace

// ---- the whole content at once -----------------------------------------------

CharsetOutcome detect(std::span<const std::uint8_t> content) noexcept {
  if (content.empty()) return ascii_only;
  if (auto mark = byte_order_mark(content)) return *mark;
  // A byte past the end counts as a non-continuation byte.
  auto continuation_at = [&](std::size_t i) { return i < content.size() && is_continuation(content[i]); };
  bool multibyte_seen = false;
  std::size_t i = 0;
  while (i < content.size()) {
    const std::uint8_t byte = content[i];
    if (byte < 0x09) return binary;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const auto owed = continuations_after(byte);
    if (!owed) return undecided;
    for (unsigned k = 1; k <= *owed; ++k) {
      if (!continuation_at(i + k)) return undecided;
    }
    multibyte_seen = true;
    i += 1 + *owed;
  }
  return multibyte_seen ? named("UTF-8") : ascii_only;
}

// ---- block by block ---------------------------------------------------------------

bool CharsetDetector::feed(std::span<const std::uint8_t> bytes) noexcept {
  if (phase_ == Phase::head) {
    const std::size_t taken = std::min(head_.size() - head_length_, bytes.size());
    std::copy_n(bytes.begin(), taken, head_.begin() + static_cast<std::ptrdiff_t>(head_length_));
    head_length_ += taken;
    bytes = bytes.subspan(taken);
    if (head_length_ < head_.size()) return true;
    if (auto mark = byte_order_mark(head_)) {
      decide(*mark);
      return false;
    }
    // No mark: the held-back bytes are the first ones the scan looks at.
    phase_ = Phase::scan;
    scan(head_);
  }
  if (phase_ == Phase::scan) scan(bytes);
  return phase_ != Phase::decided;
}

void CharsetDetector::scan(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (owed_continuations_ > 0) {
      if (!is_continuation(bytes[i])) return decide(undecided);
      --owed_continuations_;
      ++i;
      continue;
    }
    i += plain_text_run(bytes.subspan(i));
    if (i == bytes.size()) return;
    const std::uint8_t byte = bytes[i];
    if (byte < 0x09) return decide(binary);
    const auto owed = continuations_after(byte);
    if (!owed) return decide(undecided);
    owed_continuations_ = *owed;
    multibyte_seen_ = true;
    ++i;
  }
}

void CharsetDetector::decide(CharsetOutcome outcome) noexcept {
  outcome_ = outcome;
  phase_ = Phase::decided;
}

CharsetOutcome CharsetDetector::finish() noexcept {
  if (phase_ == Phase::head) {
    // Fewer bytes than the longest mark: the short marks still apply.
    const std::span<const std::uint8_t> content(head_.data(), head_length_);
    if (content.empty()) return ascii_only;
    if (auto mark = byte_order_mark(content)) return *mark;
    phase_ = Phase::scan;
    scan(content);
  }
  if (phase_ == Phase::decided) return outcome_;
  // A sequence cut short by the end of the content.
  if (owed_continuations_ > 0) return undecided;
  return multibyte_seen_ ? named("UTF-8") : ascii_only;
}

// ---- a file -------------------------------------------------------------------------

Result<CharsetOutcome> detect_file_charset(const std::filesystem::path& path, const Lifetime& lifetime) {
  auto file = open_for_reading(path);
  if (!file) return std::move(file).error();
  (void)::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<std::uint8_t> block(charset_block_size);
  CharsetDetector detector;
  for (;;) {
    if (lifetime.is_terminated()) return cancelled();
    const ssize_t got = retry_on_eintr([&] { return ::read(file->get(), block.data(), block.size()); });
    if (got < 0) return Error::last_os();
    if (got == 0) break;
    if (!detector.feed(std::span(block.data(), static_cast<std::size_t>(got)))) break;
  }
  return detector.finish();
}

}  // namespace trovand::util
