// Memory that must no longer be read, marked for AddressSanitizer: pools
// that hand out pieces of their own blocks poison what they take back, so a
// reader that keeps a piece too long is still reported. Without the
// sanitizer the calls do nothing.
//
//   PoisonMemory(piece, size);    // given back
//   UnpoisonMemory(piece, size);  // handed out again
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TARVIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVIX_ASAN 1
#endif
#endif
#ifdef TARVIX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tarvixlib {

#ifdef TARVIX_ASAN
// The sanitizer's calls take a const pointer but read nothing: memory fresh
// from malloc is poisoned before anything is written into it, which g++
// takes for a read of uninitialized bytes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
inline void PoisonMemory(const void* p, size_t n) { __asan_poison_memory_region(p, n); }
inline void UnpoisonMemory(const void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#else
inline void PoisonMemory(const void*, size_t) {}
inline void UnpoisonMemory(const void*, size_t) {}
#endif

}  // namespace tarvixlib
