#pragma once
// SHA-1 digests (FIPS 180-4) through OpenSSL's EVP interface: the hash of
// file content that the file-system service reports and checks.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace trovand::util {

class Sha1 {
 public:
  static constexpr std::size_t digest_size = 20;
  using Digest = std::array<std::uint8_t, digest_size>;

  // Throws std::runtime_error when OpenSSL cannot provide the digest.
  Sha1();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the object is spent afterwards.
  Digest finish();

 private:
  struct ContextDeleter {
    void operator()(void* context) const noexcept;
  };
  std::unique_ptr<void, ContextDeleter> context_;  // an EVP_MD_CTX
};

}  // namespace trovand::util
