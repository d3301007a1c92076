// ASCII character helpers for the whole tree: case folding, comparing
// without regard to ASCII case, hexadecimal digits. Only a-z and A-Z fold;
// every other byte, 0x80 and above included, stays as it is. (The name
// hashes and the text search of the library fold more: FoldNameByte.)
//
//   AsciiEqualsNoCase("Content-Type", "content-TYPE")   -> true
//   AsciiStartsWithNoCase("removable1", "REMOVABLE")    -> true
//   HexDigitValue('b')                                   -> 11
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvixlib {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline void AsciiUpperInPlace(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) text[i] = AsciiUpper(text[i]);
}
inline void AsciiLowerInPlace(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) text[i] = AsciiLower(text[i]);
}

// Equal zero-terminated texts with ASCII letters compared without regard to
// case. A null text reads as the empty text.
inline bool AsciiEqualsNoCase(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  for (;; ++a, ++b) {
    if (AsciiUpper(*a) != AsciiUpper(*b)) return false;
    if (*a == '\0') return true;
  }
}

// Whether `text` begins with `prefix`, compared as above. A null text
// begins with nothing.
inline bool AsciiStartsWithNoCase(const char* text, const char* prefix) {
  if (!text) return false;
  for (; *prefix; ++text, ++prefix) {
    if (AsciiUpper(*text) != AsciiUpper(*prefix)) return false;  // also the end of text
  }
  return true;
}

// The same for UTF-16 text (Windows' wide strings): only a-z and A-Z fold.
inline bool AsciiStartsWithNoCase(const wchar_t* text, const wchar_t* prefix) {
  auto upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; };
  if (!text) return false;
  for (; *prefix; ++text, ++prefix) {
    if (upper(*text) != upper(*prefix)) return false;  // also the end of text
  }
  return true;
}

// The folding of the library's name hashes and text search: a-z and the
// bytes 0xE0..0xFF move down by 32 (to upper case in code page 1252).
constexpr unsigned char FoldNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || c >= 0xE0 ? static_cast<unsigned char>(c - 32) : c;
}

// FoldNameByte on each of the eight bytes of a word at once, without a
// branch. Every byte it folds (0x61..0x7A, 0xE0..0xFF) has bit 5 set, and
// folding clears it. Per byte, bit 7 of `lower` is set when the low seven
// bits lie in 'a'..'z' and bit 7 itself is clear; bit 7 of `high` when the
// three top bits are set. No sum carries into the next byte (0x7F + 0x1F
// stays below 0x100).
constexpr uint64_t FoldNameWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kTop = 0x80 * kOnes;
  uint64_t low7 = w & ~kTop;
  uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
  uint64_t aboveZ = low7 + (0x80 - 'z' - 1) * kOnes;
  uint64_t lower = atLeastA & ~aboveZ & ~w & kTop;
  uint64_t high = w & (w << 1) & (w << 2) & kTop;
  return w & ~((lower | high) >> 2);
}

// The upper-case hexadecimal digit of the low four bits of `value`.
constexpr char HexDigitUpper(unsigned value) { return "0123456789ABCDEF"[value & 15]; }

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

}  // namespace tarvixlib
