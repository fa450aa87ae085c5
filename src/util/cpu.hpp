#pragma once
// What the processor offers beyond the build's baseline, asked once.

namespace trovand::util {

#if defined(__x86_64__)
// AVX2 (32-byte integer vectors): the bulk loops of base64 and of JSON
// strings use it where it is there.
inline bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace trovand::util
