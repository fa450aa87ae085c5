// Log levels: the directive list of TROVAND_LOG and how a target finds its level.

#include <cstdlib>
#include <utility>
#include <vector>

#include "logging/logging.hpp"

namespace trovand::logging {
namespace {

constexpr const char* kLevelVariable = "TROVAND_LOG";

// Only these exact spellings are levels; "INFO", " info" and "off" are not.
std::optional<Level> parse_level_name(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::error}, {"warn", Level::warn},   {"info", Level::info},
      {"debug", Level::debug}, {"trace", Level::trace},
  };
  for (const auto& [name, level] : kNames) {
    if (text == name) return level;
  }
  return std::nullopt;
}

// Splits at every separator; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

void apply_directive(std::string_view directive, LevelConfig& config) {
  const auto parts = split(directive, '=');
  if (parts.size() == 1) {
    if (auto level = parse_level_name(parts[0])) config.default_level = level;
  } else if (parts.size() == 2) {
    if (auto level = parse_level_name(parts[1])) config.modules[std::string(parts[0])] = *level;
  }
  // Anything else is an invalid directive and is dropped without a word.
}

// Number of bytes of the UTF-8 sequence starting at `text[at]`, or 0 when it
// is malformed (bad lead or continuation byte, overlong form, surrogate, or a
// code point above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = at + 2; i < at + length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto length = utf8_sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// True when `module` is `target` itself or one of its ancestors by whole
// `::` segments.
bool covers(std::string_view module, std::string_view target) {
  if (!target.starts_with(module)) return false;
  const auto rest = target.substr(module.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

LevelConfig parse_directives(std::string_view text) {
  LevelConfig config;
  for (const auto directive : split(text, ',')) apply_directive(directive, config);
  return config;
}

std::optional<LevelConfig> read_level_config() {
  const char* value = std::getenv(kLevelVariable);
  // A value that is not text is treated like an unset variable.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return parse_directives(value);
}

LevelConfig default_level_config() { return LevelConfig{Level::error, {}}; }

Level effective_level(const LevelConfig& levels, std::string_view target) {
  Level level = levels.default_level.value_or(Level::off);
  std::size_t longest = 0;
  bool matched = false;
  for (const auto& [module, module_level] : levels.modules) {
    if (!covers(module, target)) continue;
    if (!matched || module.size() > longest) {
      level = module_level;
      longest = module.size();
      matched = true;
    }
  }
  return level;
}

}  // namespace trovand::logging
