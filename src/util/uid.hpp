#pragma once
// `Uid`: the identifier type of the protocol (instance, route addresses,
// request and stream identifiers). ASCII text of at most 36 characters, stored
// inline.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/result.hpp"

namespace trovand {

struct UidParseError {
  std::string msg;
  std::string input;

  // "Invalid UID format \"{input}\": {msg}"
  std::string display() const;
};

class Uid {
 public:
  static constexpr std::size_t max_length = 36;
  static constexpr std::size_t fresh_length = 20;
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz234567";

  // The empty identifier.
  constexpr Uid() noexcept = default;

  static Result<Uid, UidParseError> parse(std::string_view text);
  // 20 characters drawn uniformly from `alphabet` with an OS-seeded generator.
  static Uid fresh();

  std::string_view str() const noexcept { return {bytes_.data(), length_}; }
  std::size_t size() const noexcept { return length_; }
  bool empty() const noexcept { return length_ == 0; }

  friend bool operator==(const Uid& a, const Uid& b) noexcept {
    return a.length_ == b.length_ && a.bytes_ == b.bytes_;
  }

 private:
  std::uint8_t length_ = 0;
  std::array<char, max_length> bytes_{};  // zero after the text
};

}  // namespace trovand

template <>
struct std::hash<trovand::Uid> {
  std::size_t operator()(const trovand::Uid& uid) const noexcept {
    return std::hash<std::string_view>{}(uid.str());
  }
};

template <>
struct fmt::formatter<trovand::Uid> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::Uid& uid, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(uid.str(), ctx);
  }
};
