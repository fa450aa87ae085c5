/*
 * Decodes a JSON string through Uid::parse, reporting non-strings through invalid_type and parse
 * failures through custom; encodes a Uid as its text.
 */
#pragma once
// JSON form of `Uid`: a string holding its text.

#include "util/json_codec.hpp"
#include "util/uid.hpp"

template <>
struct trovand::json::Codec<trovand::Uid> {
  static constexpr std::string_view expecting = "a string";
  static Uid decode(const Value& value) {
    if (!value.is_string()) invalid_type(value, expecting);
    auto uid = Uid::parse(value.as_string());
    if (!uid) custom(uid.error().display());
    return *uid;
  }
  static void encode(const Uid& uid, Writer& writer) { writer.string(uid.str()); }
};
