#pragma once
// What every fuzz target defines. Built with libFuzzer in the fuzzing build
// (scripts/fuzz.sh); in the normal build the same targets are linked with
// replay_main.cpp and run over their seed corpus as a test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace trovand::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property is a finding: report it and abort so that the fuzzer
// keeps the input.
inline void require(bool property, const char* what) {
  if (!property) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace trovand::fuzz
