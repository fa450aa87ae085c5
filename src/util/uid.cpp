#include "util/uid.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/random.h>

#include "logging/fatal.hpp"

namespace trovand {

std::string UidParseError::display() const { return fmt::format("Invalid UID format \"{}\": {}", input, msg); }

Result<Uid, UidParseError> Uid::parse(std::string_view text) {
  // The ASCII check comes first: a long text with a non-ASCII byte reports it.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return fail(UidParseError{"UID should be ASCII string", std::string(text)});
  }
  if (text.size() > max_length) {
    return fail(UidParseError{fmt::format("UID should be at most {} characters long", max_length), std::string(text)});
  }
  Uid uid;
  uid.length_ = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), uid.bytes_.begin());
  return uid;
}

namespace {

// Random bytes straight from the kernel's generator, fetched in batches so
// that minting an identifier costs no system call most of the time.
class EntropyBuffer {
 public:
  std::uint8_t next() {
    if (position_ == buffer_.size()) refill();
    return buffer_[position_++];
  }

 private:
  void refill() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      ssize_t n = getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        panic(fmt::format("getrandom failed: {}", Error::last_os().message()));
      }
      filled += static_cast<std::size_t>(n);
    }
    position_ = 0;
  }

  std::array<std::uint8_t, 240> buffer_{};
  std::size_t position_ = buffer_.size();
};

}  // namespace

Uid Uid::fresh() {
  thread_local EntropyBuffer entropy;
  Uid uid;
  uid.length_ = fresh_length;
  // 32 symbols: the low 5 bits of a uniform byte are uniform.
  for (std::size_t i = 0; i < fresh_length; ++i) uid.bytes_[i] = alphabet[entropy.next() & 31];
  return uid;
}

}  // namespace trovand
