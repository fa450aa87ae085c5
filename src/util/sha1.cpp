/*
 * Computes SHA-1 through an OpenSSL EVP context owned by a unique_ptr with a custom deleter: the
 * constructor allocates and initialises it, update feeds bytes, and finish writes the 20-byte
 * digest. Any OpenSSL failure becomes a std::runtime_error.
 */
#include "util/sha1.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace trovand::util {
namespace {

// Takes the oldest error from OpenSSL's error queue; with none queued, the message ends in
// "unknown error".
[[noreturn]] void digest_failure(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error(std::string("SHA-1 digest: ") + what + ": " + text);
}

EVP_MD_CTX* evp(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

void Sha1::ContextDeleter::operator()(void* context) const noexcept { EVP_MD_CTX_free(evp(context)); }

Sha1::Sha1() : context_(EVP_MD_CTX_new()) {
  if (!context_) digest_failure("cannot allocate a context");
  if (EVP_DigestInit_ex(evp(context_.get()), EVP_sha1(), nullptr) != 1) digest_failure("cannot initialise");
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(evp(context_.get()), bytes.data(), bytes.size()) != 1) digest_failure("cannot update");
}

Sha1::Digest Sha1::finish() {
  Digest digest{};
  unsigned int length = 0;
  // A reported length other than digest_size also counts as failure, so a partly filled digest is
  // never returned.
  if (EVP_DigestFinal_ex(evp(context_.get()), digest.data(), &length) != 1 || length != digest_size) {
    digest_failure("cannot finish");
  }
  return digest;
}

}  // namespace trovand::util
