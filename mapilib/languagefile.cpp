#include "mapilib/languagefile.h"

#include <cstring>

#include "foundation/bytemask.h"

namespace mapilib {
namespace {

using tarvixlib::ByteMask;
using tarvixlib::Bytes16;

constexpr WChar kLineFeed = 0x0A;
constexpr WChar kQuote = '"';
constexpr WChar kBackslash = '\\';
constexpr WChar kEquals = '=';

// The character an escape stands for, 0 when backslash + c is no escape.
WChar Unescaped(WChar c) {
  switch (c) {
    case 'n': return 0x0A;
    case 'r': return 0x0D;
    case 't': return 0x09;
    case '\\': return '\\';
    case '"': return '"';
    default: return 0;
  }
}

const WChar kNoText[1] = {0};
constexpr size_t kNoUnit = ~size_t{0};

// The scans below test 16 bytes or 8 units at once in the vector types of
// the compilers this code is built with (GCC and clang lower them to
// whatever the target has) and find the first hit from a mask of one bit
// per byte (foundation/bytemask.h), so no run ends in a loop of single
// units.
typedef int8_t SignedBytes16 __attribute__((vector_size(16)));
typedef uint16_t Units8 __attribute__((vector_size(16)));
typedef uint16_t Units16 __attribute__((vector_size(32)));
static_assert(sizeof(WChar) == sizeof(uint16_t), "units are 16 bits");

// The first unit a unit mask (two bits per unit) marks; the mask is not 0.
size_t FirstUnit(unsigned mask) { return static_cast<size_t>(__builtin_ctz(mask)) / 2; }

Units8 LoadUnits(const WChar* text) {
  Units8 v;
  std::memcpy(&v, text, sizeof v);
  return v;
}

Units8 Splat(WChar c) { return Units8{} + static_cast<uint16_t>(c); }
Bytes16 SplatByte(WChar c) { return Bytes16{} + static_cast<uint8_t>(c); }

// The position of the first unit c at or after `from`, or `end`.
size_t FindUnit(const WChar* text, size_t from, size_t end, WChar c) {
  const Units8 wanted = Splat(c);
  size_t i = from;
  for (; i + 8 <= end; i += 8)
    if (unsigned mask = ByteMask(LoadUnits(text + i) == wanted)) return i + FirstUnit(mask);
  if (i == end) return end;
  // The last units: a vector that ends at `end` when the range holds one
  // (the units it shares with the loop's have no c), else one by one.
  if (end - from >= 8) {
    unsigned mask = ByteMask(LoadUnits(text + end - 8) == wanted);
    return mask ? end - 8 + FirstUnit(mask) : end;
  }
  while (i < end && text[i] != c) ++i;
  return i;
}

// Cuts the piece at its first line feed or NUL and replaces the escapes,
// into out (kLanguagePieceChars units at most); returns the units written.
// *percent tells whether they may hold a "%" (false: none of them does).
size_t CutAndUnescape(const WChar* piece, size_t length, WChar* out, bool* percent) {
  size_t m = length < kLanguagePieceChars ? length : kLanguagePieceChars;
  // Runs without a line feed, NUL or backslash are copied as they are, a
  // vector at a time; out never runs ahead of the piece, so a whole vector
  // always fits. Percent signs are gathered from every vector loaded,
  // those beyond the cut too.
  const Units8 lineFeed = Splat(kLineFeed), nul = Splat(0), backslash = Splat(kBackslash);
  const Units8 percentSign = Splat('%');
  Units8 percents = {};
  size_t i = 0, n = 0;
  while (i + 8 <= m) {
    Units8 v = LoadUnits(piece + i);
    std::memcpy(out + n, &v, sizeof v);
    percents |= v == percentSign;
    unsigned mask = ByteMask((v == lineFeed) | (v == nul) | (v == backslash));
    if (!mask) {
      i += 8;
      n += 8;
      continue;
    }
    size_t k = FirstUnit(mask);
    i += k;
    n += k;
    if (piece[i] != kBackslash) {
      *percent = ByteMask(percents) != 0;
      return n;
    }
    if (i + 1 < length && piece[i + 1] != kLineFeed) {
      if (WChar replaced = Unescaped(piece[i + 1])) {
        out[n++] = replaced;
        i += 2;
        continue;
      }
    }
    out[n++] = kBackslash;
    ++i;
  }
  // The last units of a piece copied as it is so far: the vector that ends
  // with the piece, whose units before i are copied already and unchanged.
  if (n == i && i < m && m == length && m >= 8) {
    const size_t last = m - 8;
    Units8 v = LoadUnits(piece + last);
    std::memcpy(out + last, &v, sizeof v);
    percents |= v == percentSign;
    unsigned mask = ByteMask((v == lineFeed) | (v == nul) | (v == backslash));
    mask &= ~0u << 2 * (i - last);
    size_t stop = mask ? last + FirstUnit(mask) : m;
    if (stop == m || piece[stop] != kBackslash) {
      *percent = ByteMask(percents) != 0;
      return stop;
    }
    i = n = stop;
  }
  bool any = ByteMask(percents) != 0;
  for (; i < length && piece[i] != kLineFeed && piece[i] != 0 && n < kLanguagePieceChars; ++i) {
    WChar c = piece[i];
    if (c == kBackslash && i + 1 < length && piece[i + 1] != kLineFeed) {
      if (WChar replaced = Unescaped(piece[i + 1])) {
        out[n++] = replaced;
        ++i;
        continue;
      }
    }
    any |= c == '%';
    out[n++] = c;
  }
  *percent = any;
  return n;
}

}  // namespace

void ParseLanguageLine(const WChar* piece, size_t length, LanguageLine& line) {
  line.name = line.text = kNoText;
  line.nameLength = line.textLength = 0;
  line.percent = false;
  if (length > 0 && piece[0] == '#') {
    line.kind = LanguageLineKind::kComment;
    return;
  }
  // Cut at the first line feed, then replace the escapes. A NUL ends the
  // line too: the tokens are zero-terminated texts, and one that began with
  // a NUL would make an entry with an empty text.
  WChar* text = line.buffer;
  size_t n = CutAndUnescape(piece, length, text, &line.percent);

  // Split at "=" into tokens; quoted tokens run to the next quote. The
  // tokens after the name are joined in place: each moves left over at
  // least the separator before it, so the text never overtakes what is
  // still to be read.
  size_t tokens = 0;
  size_t nameStart = 0, nameEnd = 0;
  size_t textStart = 0, textEnd = 0;
  size_t i = 0;
  while (i < n) {
    if (text[i] == kEquals) {
      ++i;
      continue;
    }
    size_t start, end;
    if (text[i] == kQuote) {
      start = ++i;
      i = FindUnit(text, i, n, kQuote);
      end = i;
      if (i < n) ++i;  // the closing quote
    } else {
      start = i;
      i = FindUnit(text, i, n, kEquals);
      end = i;
    }
    if (end == start) continue;
    if (tokens == 0) {
      nameStart = start;
      nameEnd = end;
    } else if (tokens == 1) {
      textStart = start;
      textEnd = end;
    } else {
      text[textEnd++] = kEquals;
      std::memmove(text + textEnd, text + start, (end - start) * sizeof(WChar));
      textEnd += end - start;
    }
    ++tokens;
  }
  // The terminators go in last: the name's end may be the "=" the split
  // still had to see.
  if (tokens >= 1) {
    text[nameEnd] = 0;
    line.name = text + nameStart;
    line.nameLength = nameEnd - nameStart;
  }
  if (tokens >= 2) {
    text[textEnd] = 0;
    line.text = text + textStart;
    line.textLength = textEnd - textStart;
  }
  line.kind = tokens == 0   ? LanguageLineKind::kNoTokens
              : tokens == 1 ? LanguageLineKind::kNameOnly
                            : LanguageLineKind::kEntry;
}

int CLanguageFileReader::NextSpan() {
  if (tooLong_) return -1;
  uint64_t left = kLanguageFileMaxBytes - taken_;
  // At the bound, one byte more tells whether the file goes on.
  size_t want = left == 0                  ? 1
                : left < kLanguageReadBuffer ? static_cast<size_t>(left)
                                             : kLanguageReadBuffer;
  const uint8_t* data = nullptr;
  size_t n = 0;
  if (!byBytes_ && !stream_.ReadSpan(&data, want, &n)) {
    // Neither memory to lend nor a read buffer: the stream gets one. A
    // stream with buffering of its own that lends nothing (a write buffer
    // alone) is read byte by byte instead, as is one when memory is short.
    byBytes_ = stream_.GetBufferingFlags() != 0 ||
               !stream_.SetBuffering(CMyStream::kReadBuffer, kLanguageReadBuffer, 0) ||
               !stream_.ReadSpan(&data, want, &n);
  }
  if (byBytes_) {
    int byte = stream_.ReadByte();
    if (byte < 0) return -1;
    if (left == 0) {
      tooLong_ = true;
      return -1;
    }
    ++taken_;
    return byte;
  }
  if (n == 0) return -1;
  if (left == 0) {
    tooLong_ = true;
    return -1;
  }
  taken_ += n;
  next_ = data + 1;
  end_ = data + n;
  return data[0];
}

// UTF-8 as the library decodes it: invalid and overlong sequences and
// four-byte forms produce nothing.
int CLanguageFileReader::NextUnit() {
  if (pendingUnit_ >= 0) {
    int unit = pendingUnit_;
    pendingUnit_ = -1;
    return unit;
  }
  for (;;) {
    int lead = NextByte();
    if (lead < 0) return -1;
    if (lead < 0x80) return lead;
    if (lead < 0xC0) continue;  // stray continuation byte
    int need = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : lead < 0xF4 ? 3 : 0;
    if (need == 0) continue;
    uint32_t value = static_cast<uint32_t>(lead) & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
    int got = 0;
    for (; got < need; ++got) {
      int next = NextByte();
      if (next < 0x80 || next > 0xBF) {
        PushBack(next);
        break;
      }
      value = (value << 6) | (static_cast<uint32_t>(next) & 0x3F);
    }
    if (got < need) continue;  // the lead is dropped; the byte that broke it is read anew
    if (need == 3) continue;   // beyond the BMP: nothing
    uint32_t least = need == 1 ? 0x80 : 0x800;
    if (value < least) continue;  // overlong
    return static_cast<int>(value & 0xFFFF);
  }
}

// Notes a unit put into the piece at `at` for NextLine.
void CLanguageFileReader::NoteUnit(int unit, size_t at) {
  if (unit == kEquals) {
    if (equalsAt_ == kNoUnit)
      equalsAt_ = at;
    else
      intricate_ = true;
  } else if (unit == '%') {
    percent_ = true;
  } else if (unit == kQuote || unit == kBackslash || unit == 0) {
    intricate_ = true;
  }
}

// The bulk of a language file goes from the span into the piece here: runs
// of printable ASCII bytes are widened 16 at a time, other ASCII bytes go
// one by one, and complete, well-formed two- and three-byte sequences are
// decoded in line, exactly as NextUnit decodes them. Anything else (CR, LF,
// a broken or four-byte sequence, one that crosses the span's end) is left
// to NextUnit. Writes from piece[at] on and returns the units written.
size_t CLanguageFileReader::CopyPlain(WChar* piece, size_t at) {
  WChar* out = piece + at;
  const size_t room = kLanguagePieceChars - at;
  const uint8_t* in = next_;
  const size_t avail = static_cast<size_t>(end_ - next_);
  // The ASCII characters NoteUnit looks at (NUL among the control
  // characters, which go one by one).
  const Bytes16 equals = SplatByte(kEquals), quote = SplatByte(kQuote),
                backslash = SplatByte(kBackslash), percentSign = SplatByte('%');
  const SignedBytes16 belowSpace = SignedBytes16{} + static_cast<int8_t>(' ');
  size_t k = 0, n = 0;
  for (;;) {
    if (k + 16 <= avail && n + 16 <= room) {
      // All 16 are widened into the room; only those before the first
      // byte of a sequence, CR or LF count.
      Bytes16 v;
      std::memcpy(&v, in + k, sizeof v);
      Units16 wide = __builtin_convertvector(v, Units16);
      std::memcpy(out + n, &wide, sizeof wide);
      // As signed bytes, those beyond ASCII and the control characters
      // (CR, LF and NUL among them) are all below a space: one test finds
      // where the plain run stops.
      unsigned stops = ByteMask(Bytes16(SignedBytes16(v) < belowSpace));
      unsigned marks =
          ByteMask(Bytes16((v == equals) | (v == quote) | (v == backslash) | (v == percentSign)));
      if (!(stops | marks)) {
        k += 16;
        n += 16;
        continue;
      }
      size_t plain = stops ? static_cast<size_t>(__builtin_ctz(stops)) : 16;
      for (marks &= (1u << plain) - 1; marks; marks &= marks - 1) {
        size_t lane = static_cast<size_t>(__builtin_ctz(marks));
        NoteUnit(in[k + lane], at + n + lane);
      }
      k += plain;
      n += plain;
      if (plain == 16) continue;
    } else if (k >= avail || n >= room) {
      break;
    }
    // One character at k.
    uint8_t b = in[k];
    if (b < 0x80) {
      if (b == 0x0D || b == 0x0A) break;
      NoteUnit(b, at + n);
      out[n++] = b;
      k += 1;
    } else if (b >= 0xC2 && b < 0xE0 && k + 1 < avail && (in[k + 1] & 0xC0) == 0x80) {
      out[n++] = static_cast<WChar>(((b & 0x1F) << 6) | (in[k + 1] & 0x3F));
      k += 2;
    } else if (b >= 0xE0 && b < 0xF0 && k + 2 < avail && (in[k + 1] & 0xC0) == 0x80 &&
               (in[k + 2] & 0xC0) == 0x80 && (b > 0xE0 || in[k + 1] >= 0xA0)) {
      out[n++] = static_cast<WChar>(((b & 0x0F) << 12) | ((in[k + 1] & 0x3F) << 6) |
                                    (in[k + 2] & 0x3F));
      k += 3;
    } else {
      break;  // left to NextUnit
    }
  }
  next_ += k;
  return n;
}

size_t CLanguageFileReader::ReadPiece(WChar* piece) {
  equalsAt_ = kNoUnit;
  intricate_ = percent_ = false;
  size_t n = 0;
  for (;;) {
    if (started_ && pushed_ == -2 && pendingUnit_ < 0) {
      n += CopyPlain(piece, n);
      if (n == kLanguagePieceChars) break;
      // The line's end, LF or CR LF within the span: CR before LF is dropped.
      size_t left = static_cast<size_t>(end_ - next_);
      size_t end = left >= 1 && next_[0] == kLineFeed                      ? 1
                   : left >= 2 && next_[0] == 0x0D && next_[1] == kLineFeed ? 2
                                                                          : 0;
      if (end) {
        next_ += end;
        piece[n++] = kLineFeed;
        break;
      }
    }
    int unit = NextUnit();
    if (!started_) {
      started_ = true;
      if (unit == 0xFEFF) continue;  // byte-order mark
    }
    if (unit < 0) break;
    if (unit == 0x0D) {
      int next = NextUnit();
      if (next == kLineFeed) {
        unit = kLineFeed;
      } else if (next >= 0) {
        pendingUnit_ = next;
      }
    }
    NoteUnit(unit, n);
    piece[n++] = static_cast<WChar>(unit);
    if (unit == kLineFeed || n == kLanguagePieceChars) break;
  }
  piece[n] = 0;
  return n;
}

bool CLanguageFileReader::NextPiece(const WChar** piece, size_t* length) {
  *length = ReadPiece(buffer_);
  *piece = buffer_;
  return *length > 0;
}

bool CLanguageFileReader::NextLine(LanguageLine& line) {
  // The piece goes straight into the line's buffer; one that needs the
  // whole parse is parsed from a copy.
  WChar* text = line.buffer;
  size_t length = ReadPiece(text);
  if (length == 0) return false;
  if (intricate_ || equalsAt_ == kNoUnit || equalsAt_ == 0 || text[0] == '#') {
    std::memcpy(buffer_, text, (length + 1) * sizeof(WChar));
    ParseLanguageLine(buffer_, length, line);
    return true;
  }
  // A line feed is only ever a piece's last unit. Without anything else
  // that ParseLanguageLine treats apart, the piece up to it is the name,
  // its one "=" and the text, as they are.
  size_t end = text[length - 1] == kLineFeed ? length - 1 : length;
  text[equalsAt_] = 0;
  text[end] = 0;
  line.name = text;
  line.nameLength = equalsAt_;
  if (equalsAt_ + 1 < end) {
    line.kind = LanguageLineKind::kEntry;
    line.text = text + equalsAt_ + 1;
    line.textLength = end - equalsAt_ - 1;
  } else {
    line.kind = LanguageLineKind::kNameOnly;
    line.text = kNoText;
    line.textLength = 0;
  }
  line.percent = percent_;
  return true;
}

// ---- the arguments a text reads ----

namespace {

// The size letters of a conversion, as the engine records them.
enum : unsigned {
  kSizeShort = 1u << 0,   // h (for c s C S: narrow text)
  kSizeLong = 1u << 1,    // l w (for c s C S: wide text)
  kSizeInt64 = 1u << 2,   // ll q j t z I64 I
  kSizeUtf8 = 1u << 3,    // I alone (for S: UTF-8)
};

bool IsDigit(WChar c) { return c >= '0' && c <= '9'; }

// Digits of a width or precision; false when the field exceeds the bound
// (the value stops growing past it, so long runs of digits cannot
// overflow).
bool ReadField(const WChar*& p) {
  int value = 0;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + static_cast<int>(*p - '0');
    if (value > kMaxConversionField) return false;
  }
  return true;
}

// What an integer conversion reads: "h" cuts the int, 64 bits win over it.
TextArgument IntegerArgument(unsigned size) {
  return (size & kSizeInt64)   ? TextArgument::kInt64
         : (size & kSizeShort) ? TextArgument::kShortInt
                               : TextArgument::kInt;
}

// Whether c C s S read wide text in the wide engine: "h" forces narrow,
// "l" and "w" wide, else the lower-case letter reads wide text and the
// upper-case letter narrow text.
bool ReadsWide(unsigned size, bool upperCase) {
  if (size & kSizeShort) return false;
  if (size & kSizeLong) return true;
  return !upperCase;
}

}  // namespace

int ListTextConversions(const WChar* text, TextConversion* out, size_t capacity) {
  if (!text) return 0;
  size_t count = 0;
  auto add = [&](char letter, TextArgument argument) {
    if (count >= capacity) return false;
    out[count++] = {letter, argument};
    return true;
  };
  for (const WChar* p = text; *p;) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p == ' ' || *p == '#' || *p == '+' || *p == '-' || *p == '0') ++p;
    if (*p == '*') {
      if (!add('*', TextArgument::kInt)) return -1;
      ++p;
    } else if (!ReadField(p)) {
      return -1;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (!add('*', TextArgument::kInt)) return -1;
        ++p;
      } else if (!ReadField(p)) {
        return -1;
      }
    }
    unsigned size = 0;
    for (bool more = true; more;) {
      switch (static_cast<int>(*p)) {
        case 'h':
          size |= kSizeShort;
          ++p;
          break;
        case 'l':
          if (p[1] == 'l') {
            size |= kSizeInt64;
            p += 2;
          } else {
            size |= kSizeLong;
            ++p;
          }
          break;
        case 'q': case 'j': case 't': case 'z':
          size |= kSizeInt64;
          ++p;
          break;
        case 'L':  // a long double, read as a double: nothing changes
          ++p;
          break;
        case 'w':
          size |= kSizeLong;
          ++p;
          break;
        case 'I':
          if (p[1] == '3' && p[2] == '2') {
            size &= ~static_cast<unsigned>(kSizeInt64);
            p += 3;
          } else if (p[1] == '6' && p[2] == '4') {
            size |= kSizeInt64;
            p += 3;
          } else {
            size |= kSizeInt64 | kSizeUtf8;
            ++p;
          }
          break;
        default:
          more = false;
          break;
      }
    }
    bool ok;
    WChar letter = *p;
    switch (static_cast<int>(letter)) {
      case 'd': case 'i': case 'D': ok = add('d', IntegerArgument(size)); break;
      case 'u': case 'U': ok = add('u', IntegerArgument(size)); break;
      case 'o': case 'O': ok = add('o', IntegerArgument(size)); break;
      case 'x': case 'X': ok = add('x', IntegerArgument(size)); break;
      case 'p': case 'P': ok = add('p', TextArgument::kPointer); break;
      case 'c': case 'C':
        ok = add('c', ReadsWide(size, letter == 'C') ? TextArgument::kWideChar
                                                     : TextArgument::kAnsiChar);
        break;
      case 's': case 'S':
        ok = add('s', ReadsWide(size, letter == 'S') ? TextArgument::kWideText
                      : (size & kSizeUtf8)           ? TextArgument::kUtf8Text
                                                     : TextArgument::kAnsiText);
        break;
      case 'e': case 'E': ok = add('e', TextArgument::kDouble); break;
      case 'f': ok = add('f', TextArgument::kDouble); break;
      case 'g': case 'G': ok = add('g', TextArgument::kDouble); break;
      default: ok = false; break;  // no letter, or one the engine prints as itself
    }
    if (!ok) return -1;
    ++p;
  }
  return static_cast<int>(count);
}

bool SameConversions(const WChar* text, size_t length, const TextConversionList& reference) {
  if (reference.count < 0) return false;
  // Most texts have no "%" at all: they fit a reference without conversions.
  if (FindUnit(text, 0, length, '%') == length) return reference.count == 0;
  TextConversion ours[kMaxTextConversions];
  int n = ListTextConversions(text, ours, kMaxTextConversions);
  if (n != reference.count) return false;
  for (int i = 0; i < n; ++i)
    if (!(ours[i] == reference.items[i])) return false;
  return true;
}

bool SameConversions(const WChar* text, const WChar* reference) {
  TextConversion ours[kMaxTextConversions];
  TextConversion theirs[kMaxTextConversions];
  int n = ListTextConversions(text, ours, kMaxTextConversions);
  int m = ListTextConversions(reference, theirs, kMaxTextConversions);
  if (n < 0 || m < 0 || n != m) return false;
  for (int i = 0; i < n; ++i)
    if (!(ours[i] == theirs[i])) return false;
  return true;
}

}  // namespace mapilib
