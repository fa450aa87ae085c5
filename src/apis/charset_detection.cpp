#include "apis/charset_detection.hpp"

#include "util/charset.hpp"

namespace trovand::apis {

Result<DetectedCharset> detect_charset_of(const LocalPath& path, const util::Lifetime& call) {
  auto outcome = util::detect_file_charset(path, call);
  if (!outcome) return std::move(outcome).error();
  switch (outcome->kind) {
    case util::CharsetKind::binary:
      return DetectedCharset{DetectedCharset::Binary{}};
    case util::CharsetKind::named:
      return DetectedCharset{DetectedCharset::Charset{std::string(outcome->name)}};
    case util::CharsetKind::ascii_only:
      return DetectedCharset{DetectedCharset::Charset{"UTF-8"}};
    case util::CharsetKind::undecided:
      break;
  }
  return DetectedCharset{DetectedCharset::Unknown{std::string(fallback_charset)}};
}

}  // namespace trovand::apis
