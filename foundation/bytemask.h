// Sixteen bytes tested at once in the vector types of the compilers this
// code is built with (GCC and clang lower them to whatever the target has):
// a comparison of two vectors gives lanes of all ones where it holds, and
// ByteMask turns them into one bit per byte, so the first hit is the mask's
// lowest set bit.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvixlib {

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Bit i set when the top bit of byte i is set: a byte beyond ASCII, or a
// lane of a comparison's result that holds.
template <typename Vector>
inline unsigned ByteMask(const Vector& lanes) {
  static_assert(sizeof(Vector) == 16, "one 16-byte vector");
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(lanes)));
#else
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  // Gathers the top bit of each byte into the top byte.
  auto gather = [](uint64_t half) {
    return static_cast<unsigned>(((half & 0x8080808080808080ull) * 0x0002040810204081ull) >> 56);
  };
  return gather(halves[0]) | gather(halves[1]) << 8;
#endif
}

}  // namespace tarvixlib
