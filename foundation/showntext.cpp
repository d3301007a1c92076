#include "foundation/showntext.h"

namespace tarvixlib {
namespace {

bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

bool IsUnshownUnit(WChar unit) {
  uint32_t c = static_cast<uint16_t>(unit);
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
  switch (c) {
    case 0x061C:  // arabic letter mark
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
      return true;
  }
  // Embeddings and overrides (LRE RLE PDF LRO RLO), isolates (LRI RLI FSI PDI).
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

size_t MakeShowable(WChar* text, size_t units) {
  if (!text) return 0;
  size_t replaced = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    if (IsHighSurrogate(c) && i + 1 < units && IsLowSurrogate(static_cast<uint16_t>(text[i + 1]))) {
      ++i;  // a pair: one character beyond the BMP, shown as it is
      continue;
    }
    if (IsHighSurrogate(c) || IsLowSurrogate(c) || IsUnshownUnit(text[i])) {
      text[i] = kShownPlaceholder;
      ++replaced;
    }
  }
  return replaced;
}

CMyStringW ShowableText(const WChar* text) {
  CMyStringW shown(text);
  // An owned copy (never the shared empty text) is changed in place.
  if (shown.GetCapacity() != 0)
    MakeShowable(const_cast<WChar*>(shown.GetString()), shown.GetLength());
  return shown;
}

}  // namespace tarvixlib
