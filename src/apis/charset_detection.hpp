#pragma once
// detectCharset: whether a file's bytes are text, and in which encoding.

#include <string>
#include <variant>

#include "apis/protocol_path.hpp"
#include "util/json_codec.hpp"
#include "util/lifetimes.hpp"
#include "util/result.hpp"

namespace trovand::apis {

// {"type":"Binary"}, {"type":"Charset","name":...} or
// {"type":"Unknown","fallbackCharset":"UTF-8"}.
struct DetectedCharset {
  struct Binary {
    static constexpr auto json_record = json::record<Binary>("struct variant DetectedCharset::Binary");
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Charset {
    std::string name;
    static constexpr auto json_record =
        json::record<Charset>("struct variant DetectedCharset::Charset", json::field("name", &Charset::name));
    friend bool operator==(const Charset&, const Charset&) = default;
  };
  struct Unknown {
    std::string fallback_charset;
    static constexpr auto json_record = json::record<Unknown>(
        "struct variant DetectedCharset::Unknown", json::field("fallbackCharset", &Unknown::fallback_charset));
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Binary, Charset, Unknown> value;

  static constexpr auto json_union =
      json::tagged<DetectedCharset>("internally tagged enum DetectedCharset", "type", &DetectedCharset::value,
                                    json::alt<Binary>("Binary"), json::alt<Charset>("Charset"),
                                    json::alt<Unknown>("Unknown"));
  friend bool operator==(const DetectedCharset&, const DetectedCharset&) = default;
};

// What the client should use for content that is neither binary nor
// recognisably UTF-8: a fixed value of the service.
inline constexpr std::string_view fallback_charset = "UTF-8";

// Classifies the file's content, read in blocks only as far as the first
// decisive byte. Errors carry no context. Stops before its next block once
// `call` has ended.
Result<DetectedCharset> detect_charset_of(const LocalPath& path, const util::Lifetime& call);

}  // namespace trovand::apis
