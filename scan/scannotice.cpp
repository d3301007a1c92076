#include "scan/scannotice.h"

#include <cstring>
#include <initializer_list>

#include "foundation/bytemask.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace mapilib {
namespace {

using tarvixlib::ByteMask;
using tarvixlib::Bytes16;

using tarvixlib::platform::WideToAnsi;

bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// "&#<decimal>;" into out (room for kLongestEscape bytes); its length.
size_t FormatEntity(uint32_t codePoint, char* out) {
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + codePoint % 10);
    codePoint /= 10;
  } while (codePoint && n < sizeof digits);
  out[0] = '&';
  out[1] = '#';
  for (size_t i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
  out[2 + n] = ';';
  return n + 3;
}

// Runs of HTML that cannot change the scanner's state are skipped 16
// bytes at a time (foundation/bytemask.h).
Bytes16 Load16(const uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Bytes16 Splat16(uint8_t c) { return Bytes16{} + c; }


// The first byte in [p, end) that is `a`, or `end`.
const uint8_t* FindByte(const uint8_t* p, const uint8_t* end, uint8_t a) {
  const Bytes16 wantA = Splat16(a);
  for (; end - p >= 16; p += 16)
    if (unsigned mask = ByteMask(Load16(p) == wantA)) return p + __builtin_ctz(mask);
  while (p < end && *p != a) ++p;
  return p;
}

// The first byte in [p, end) that is `a` or `b`, or `end`.
const uint8_t* FindEither(const uint8_t* p, const uint8_t* end, uint8_t a, uint8_t b) {
  const Bytes16 wantA = Splat16(a), wantB = Splat16(b);
  for (; end - p >= 16; p += 16) {
    Bytes16 v = Load16(p);
    if (unsigned mask = ByteMask((v == wantA) | (v == wantB))) return p + __builtin_ctz(mask);
  }
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

// The bytes of a 64-byte block that the tag states turn on, one bit per
// byte (bit i: the block's byte i). `before` holds the bytes a quote that
// opens a value can follow ('=' and the HTML blanks) and every other byte
// up to ' ' (no quote after those opens a value, and the blocks where one
// seems to go to the states). `pair` holds at least the letters
// that begin a name that matters (b h i n p s t x) followed by one that
// may come second in it (c e f i l m o t), and the block's last byte when
// it is such a first letter: a tag whose name begins with no such pair
// needs no closer look.
struct CBlockMasks {
  uint64_t lt, gt, dq, sq, before, slash, letter, pair;
};

// Classifies `count` blocks from `p` into `out`. One of three, chosen by
// what the processor has; all three give the same masks.
using ClassifyBlocks = void (*)(const uint8_t* p, size_t count, CBlockMasks* out);

uint64_t Mask64(unsigned m0, unsigned m1, unsigned m2, unsigned m3) {
  return uint64_t{m0} | uint64_t{m1} << 16 | uint64_t{m2} << 32 | uint64_t{m3} << 48;
}

// Sixteen bytes at a time in the compilers' vector types (SSE2 on x86);
// every letter counts as the first of a pair.
void ClassifyPortable(const uint8_t* p, size_t count, CBlockMasks* out) {
  for (; count > 0; --count, p += 64, ++out) {
    unsigned lt[4], gt[4], dq[4], sq[4], before[4], slash[4], letter[4];
    for (int k = 0; k < 4; ++k) {
      const Bytes16 v = Load16(p + 16 * k);
      lt[k] = ByteMask(v == Splat16('<'));
      gt[k] = ByteMask(v == Splat16('>'));
      dq[k] = ByteMask(v == Splat16('"'));
      sq[k] = ByteMask(v == Splat16('\''));
      before[k] = ByteMask((v == Splat16('=')) | (v <= Splat16(' ')));
      slash[k] = ByteMask(v == Splat16('/'));
      const Bytes16 lower = (v | Splat16(0x20)) - Splat16('a');
      letter[k] = ByteMask(lower < Splat16(26));
    }
    out->lt = Mask64(lt[0], lt[1], lt[2], lt[3]);
    out->gt = Mask64(gt[0], gt[1], gt[2], gt[3]);
    out->dq = Mask64(dq[0], dq[1], dq[2], dq[3]);
    out->sq = Mask64(sq[0], sq[1], sq[2], sq[3]);
    out->before = Mask64(before[0], before[1], before[2], before[3]);
    out->slash = Mask64(slash[0], slash[1], slash[2], slash[3]);
    out->letter = Mask64(letter[0], letter[1], letter[2], letter[3]);
    out->pair = out->letter;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The name letters by a byte's low and high nibble (of the byte with 0x20
// set, so capitals count): bit 0 a first letter 0x6_, bit 1 one 0x7_, bit
// 2 a second letter 0x6_, bit 3 one 0x7_.
constexpr char kLetterByLow[16] = {2, 0, 1, 6, 10, 4, 4, 0, 3, 5, 0, 0, 4, 4, 1, 4};
constexpr char kLetterByHigh[16] = {0, 0, 0, 0, 0, 0, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0};
// The same repeated for each 16-byte lane of a vector.
struct CLaneTable {
  char at[64] = {};
  constexpr explicit CLaneTable(const char (&table)[16]) {
    for (int i = 0; i < 64; ++i) at[i] = table[i % 16];
  }
};
constexpr CLaneTable kLaneLow(kLetterByLow), kLaneHigh(kLetterByHigh);

#define TARVIX_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define TARVIX_AVX512 __attribute__((target("avx512bw"), always_inline)) inline

TARVIX_AVX2 uint32_t Bits256(__m256i lanes) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lanes));
}
TARVIX_AVX2 uint32_t Is256(__m256i v, char c) {
  return Bits256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(c)));
}
// Lanes where v <= limit, unsigned.
TARVIX_AVX2 uint32_t AtMost256(__m256i v, char limit) {
  return Bits256(_mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(limit)), v));
}

__attribute__((target("avx2"))) void ClassifyAvx2(const uint8_t* p, size_t count,
                                                   CBlockMasks* out) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneLow.at));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLaneHigh.at));
  const __m256i nibble = _mm256_set1_epi8(15);
  for (; count > 0; --count, p += 64, ++out) {
    const __m256i v[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
    uint32_t m[9][2];
    for (int k = 0; k < 2; ++k) {
      m[0][k] = Is256(v[k], '<');
      m[1][k] = Is256(v[k], '>');
      m[2][k] = Is256(v[k], '"');
      m[3][k] = Is256(v[k], '\'');
      m[4][k] = Is256(v[k], '=') | AtMost256(v[k], ' ');
      m[5][k] = Is256(v[k], '/');
      const __m256i lower = _mm256_or_si256(v[k], _mm256_set1_epi8(0x20));
      m[6][k] = AtMost256(_mm256_sub_epi8(lower, _mm256_set1_epi8('a')), 25);
      const __m256i names = _mm256_and_si256(
          _mm256_shuffle_epi8(low, _mm256_and_si256(lower, nibble)),
          _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(lower, 4), nibble)));
      m[7][k] = ~Is256(_mm256_and_si256(names, _mm256_set1_epi8(3)), 0);
      m[8][k] = ~Is256(_mm256_and_si256(names, _mm256_set1_epi8(12)), 0);
    }
    auto join = [&m](int i) { return uint64_t{m[i][0]} | uint64_t{m[i][1]} << 32; };
    const uint64_t first = join(7);
    out->lt = join(0);
    out->gt = join(1);
    out->dq = join(2);
    out->sq = join(3);
    out->before = join(4);
    out->slash = join(5);
    out->letter = join(6);
    out->pair = first & (join(8) >> 1 | (first & uint64_t{1} << 63));
  }
}

TARVIX_AVX512 uint64_t Is512(__m512i v, char c) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
}

__attribute__((target("avx512bw"))) void ClassifyAvx512(const uint8_t* p, size_t count,
                                                         CBlockMasks* out) {
  const __m512i low = _mm512_loadu_si512(kLaneLow.at);
  const __m512i high = _mm512_loadu_si512(kLaneHigh.at);
  const __m512i nibble = _mm512_set1_epi8(15);
  for (; count > 0; --count, p += 64, ++out) {
    const __m512i v = _mm512_loadu_si512(p);
    out->lt = Is512(v, '<');
    out->gt = Is512(v, '>');
    out->dq = Is512(v, '"');
    out->sq = Is512(v, '\'');
    out->before = Is512(v, '=') | _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(' '));
    out->slash = Is512(v, '/');
    const __m512i lower = _mm512_or_si512(v, _mm512_set1_epi8(0x20));
    out->letter = _mm512_cmple_epu8_mask(_mm512_sub_epi8(lower, _mm512_set1_epi8('a')),
                                         _mm512_set1_epi8(25));
    const __m512i names = _mm512_and_si512(
        _mm512_shuffle_epi8(low, _mm512_and_si512(lower, nibble)),
        _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(lower, 4), nibble)));
    const uint64_t first = _mm512_test_epi8_mask(names, _mm512_set1_epi8(3));
    const uint64_t second = _mm512_test_epi8_mask(names, _mm512_set1_epi8(12));
    out->pair = first & (second >> 1 | (first & uint64_t{1} << 63));
  }
}

#undef TARVIX_AVX2
#undef TARVIX_AVX512
#endif

// A set/reset latch over a block: bit i of the result is set when the last
// bit of `set` or `reset` at or before i is one of `set`, or there is none
// and *carry (the latch at the end of the block before) is set. The sum
// carries from each set bit through the bytes that keep the latch up to
// the next reset; *carry becomes the latch at the block's last byte.
uint64_t Latch(uint64_t set, uint64_t reset, uint64_t* carry) {
  const uint64_t keep = ~reset;
  uint64_t sum;
  const bool out1 = __builtin_add_overflow(keep, set, &sum);
  const bool out2 = __builtin_add_overflow(sum, *carry, &sum);
  *carry = out1 || out2;
  return ((sum ^ keep) | set) & keep;
}

// What a byte is to the tag states: the five HTML blanks, '/', '>', '='.
enum : uint8_t { kTagSpace = 1, kTagSlash = 2, kTagClose = 4, kTagEquals = 8 };

struct CTagClasses {
  uint8_t of[256] = {};
  constexpr CTagClasses() {
    for (uint8_t c : {' ', '\t', '\n', '\r', '\f'}) of[c] = kTagSpace;
    of[static_cast<uint8_t>('/')] = kTagSlash;
    of[static_cast<uint8_t>('>')] = kTagClose;
    of[static_cast<uint8_t>('=')] = kTagEquals;
  }
};
constexpr CTagClasses kTagClasses;

// Bytes of a body looked at in one go where its stream lends its memory.
constexpr size_t kScanSpan = 1u << 20;

bool WriteAll(CMyStream& out, const void* data, size_t length) {
  return out.WriteBuffered(data, length) == length;
}

bool WriteText(CMyStream& out, const char* text) {
  return WriteAll(out, text, text ? std::strlen(text) : 0);
}

bool Rewind(CMyStream& stream) { return stream.SeekBuffered(0, 0) == 0; }

// The report in pieces of whole UTF-16 units, read kBytes at a time. A
// high surrogate that ends a piece waits for the next one, so that a pair
// is never split between two pieces. A read of an odd count ends the
// report after its whole units (the odd byte is no character).
template <size_t kBytes>
class CReportPieces {
public:
  explicit CReportPieces(CMyStream& report) : report_(report) {}

  // The next piece: *count units at Units(). False at the end.
  bool Next(size_t* count) {
    *count = 0;
    if (ended_) return false;
    // What waited goes first.
    if (held_) units_[0] = units_[heldAt_];
    size_t got = report_.ReadBuffered(reinterpret_cast<uint8_t*>(units_ + held_), kBytes);
    if (got == 0 || got % 2 != 0) ended_ = true;
    size_t units = held_ + got / 2;
    held_ = 0;
    if (!ended_ && units > 0 && IsHighSurrogate(units_[units - 1])) {
      held_ = 1;
      heldAt_ = --units;
    }
    *count = units;
    return units > 0 || !ended_;
  }
  const WChar* Units() const { return units_; }

private:
  CMyStream& report_;
  WChar units_[kBytes / 2 + 1];
  size_t held_ = 0;
  size_t heldAt_ = 0;
  bool ended_ = false;
};

// Escaped report text as it goes into the block: "<br>\r\n" for each line
// feed, carriage returns dropped.
bool WriteHtmlLines(CMyStream& out, const char* text, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    if (!WriteAll(out, text + start, i - start)) return false;
    if (text[i] == '\n' && !WriteText(out, "<br>\r\n")) return false;
    start = i + 1;
  }
  return WriteAll(out, text + start, length - start);
}

bool WriteEscapedReport(CMyStream& report, CMyStream& out) {
  CReportPieces<kReportPiece> pieces(report);
  char escaped[kEscapeBuffer];
  for (size_t count; pieces.Next(&count);) {
    // A piece whose entities outgrow the buffer is escaped in turns.
    for (size_t done = 0; done < count;) {
      size_t written = 0;
      size_t taken =
          EscapeHtmlWide(pieces.Units() + done, count - done, escaped, sizeof escaped, &written);
      if (taken == 0) return false;
      if (!WriteHtmlLines(out, escaped, written)) return false;
      done += taken;
    }
  }
  return true;
}

// Where the notice goes in an HTML body: one forward pass over its bytes,
// read as a browser's tokenizer reads them (the HTML standard's tokenization
// states), only as far as needed to tell the real body and html tags from
// text that looks like them: comments, <!DOCTYPE ...> and other
// declarations, attribute values (quoted ones may hold '>'), the contents
// of title and textarea, of style, xmp, iframe, noembed and noframes, of
// script (with its "<!--" escapes) and everything after <plaintext>; tags
// inside a <template> are not the document's own either. A sender who
// writes "<body>" into any of those must not decide where our notice goes:
// inside a title, a comment or a script it would never be seen.
//
// Memory is the state below, whatever the body's size; the bytes are
// looked at where the stream keeps them. Text and plain tags go by 64
// bytes at a time in bit masks (FastData). Where those cannot tell, runs
// of text, comments, raw text and quoted values are skipped a vector at a
// time by a search for the bytes that can end them, and a tag that lies
// whole in the bytes at hand is read in one go, from its '<' to the '>'
// that ends it, without a turn through the states for each byte; the
// states take over where the bytes at hand end inside a tag, and for
// everything that is no plain tag.
class CNoticeScanner {
public:
  static constexpr int64_t kNone = -1;

  // Looks at the next bytes of the body. True when the scan is done: the
  // top position needs no more than the first body tag.
  bool Feed(const uint8_t* data, size_t length);

  int64_t BodyOpenEnd() const { return bodyOpenEnd_; }      // after its '>'
  int64_t BodyCloseStart() const { return bodyCloseStart_; }  // at its '<'
  int64_t HtmlOpenEnd() const { return htmlOpenEnd_; }
  int64_t HtmlCloseStart() const { return htmlCloseStart_; }

  CNoticeScanner(bool top, NoticeVectors vectors) : top_(top), fast_(FastFor(vectors)) {}

  // Whether this processor runs the block loop built for `vectors`.
  static bool Runs(NoticeVectors vectors);

private:
  enum State : uint8_t {
    kData,
    kTagOpen,             // after '<'
    kEndTagOpen,          // after "</"
    kTagName,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kAttrValueQuoted,     // until quote_
    kAttrValueUnquoted,
    kAfterAttrValueQuoted,
    kSelfClosing,         // after a '/' in a tag
    kMarkupDecl,          // after "<!"
    kMarkupDeclDash,      // after "<!-"
    kBogusComment,        // declarations, "<?...", "</ ..." up to '>'
    kCommentStart,
    kCommentStartDash,
    kComment,
    kCommentEndDash,
    kCommentEnd,
    kCommentEndBang,
    // The text of title, textarea, style, xmp, iframe, noembed and
    // noframes: only their own end tag ends it.
    kRawText,
    kRawLessThan,
    kRawEndTagOpen,
    kRawEndTagName,
    // Script: its own end tag ends it, except inside "<!--" where a
    // "<script" starts a part that even "</script>" does not end.
    kScript,
    kScriptLessThan,
    kScriptEndTagOpen,
    kScriptEndTagName,
    kScriptEscapeStart,
    kScriptEscapeStartDash,
    kScriptEscaped,
    kScriptEscapedDash,
    kScriptEscapedDashDash,
    kScriptEscapedLessThan,
    kScriptEscapedEndTagOpen,
    kScriptEscapedEndTagName,
    kScriptDoubleEscapeStart,
    kScriptDoubleEscaped,
    kScriptDoubleEscapedDash,
    kScriptDoubleEscapedDashDash,
    kScriptDoubleEscapedLessThan,
    kScriptDoubleEscapeEnd,
    kPlaintext,           // the rest of the body is text
  };
  // Tag names that matter here; the longest has 9 letters.
  enum Name : uint8_t {
    kOther, kBody, kHtml, kTemplate, kPlaintextTag, kScriptTag,
    kTitle, kTextarea, kStyle, kXmp, kIframe, kNoembed, kNoframes,
  };
  static constexpr size_t kNameBytes = 10;
  // By a name's first letter, the lengths (one bit each) of the names
  // that matter beginning with it: most tags are let go at a glance.
  static constexpr uint16_t kNameLengths[26] = {
      0, 1 << 4, 0, 0, 0, 0, 0, 1 << 4, 1 << 6, 0, 0, 0, 0,             // a-m
      1 << 7 | 1 << 8, 0, 1 << 9, 0, 0, 1 << 5 | 1 << 6, 1 << 5 | 1 << 8,  // n-t
      0, 0, 0, 1 << 3, 0, 0};                                            // u-z

  static bool IsSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  }
  static bool IsAlpha(uint8_t c) { return static_cast<uint8_t>((c | 0x20) - 'a') < 26; }
  static char Lower(uint8_t c) { return static_cast<char>(c | 0x20); }
  static Name NameOf(const char* name, size_t length);
  static const char* TextOf(Name name);

  void StartName(bool endTag);
  void AddNameByte(uint8_t c);
  // A tag ended by '>' at `end` (the offset after it).
  void EmitTag(int64_t end) { EmitNamed(NameOf(name_, nameLength_), end); }
  void EmitNamed(Name name, int64_t end);
  // A whole tag from its '<' at `p` to its '>' in one go, where [p, end)
  // holds all of it: the byte after the '>' (the tag emitted), else null
  // and nothing changed, and the byte-wise states read it.
  const uint8_t* WholeTag(const uint8_t* p, const uint8_t* end, int64_t at);
  // The end tag name of raw text or script, one letter more; false when it
  // no longer matches (the bytes were text).
  bool MatchEndName(uint8_t c);
  // After an end tag name that matched whole: the tag goes on as an end tag.
  void ContinueEndTag(uint8_t c, int64_t at);
  // Text and plain tags a 64-byte block at a time, from `p` (at offset
  // `at`) in the data state, while every tag in a block is one whose end
  // bit masks tell exactly and none of them matters here. Returns where the
  // data state holds again with nothing skipped that the states must see:
  // before a tag that matters, or before the tag or block that could not be
  // read this way, which the states then read up to slowUntil_.
  const uint8_t* FastData(const uint8_t* p, const uint8_t* end, int64_t at) {
    return (this->*fast_)(p, end, at);
  }
  // The block loop for `vectors` (kWidest: the widest the processor runs);
  // the portable one where the processor lacks those asked for.
  using Fast = const uint8_t* (CNoticeScanner::*)(const uint8_t*, const uint8_t*, int64_t);
  static Fast FastFor(NoticeVectors vectors);
  // FastData with the masks of kClassify, built for the vectors it needs.
  template <ClassifyBlocks kClassify>
  const uint8_t* FastBlocks(const uint8_t* p, const uint8_t* end, int64_t at);
  const uint8_t* FastPortable(const uint8_t* p, const uint8_t* end, int64_t at);
#if defined(__x86_64__) || defined(__i386__)
  const uint8_t* FastAvx2(const uint8_t* p, const uint8_t* end, int64_t at);
  const uint8_t* FastAvx512(const uint8_t* p, const uint8_t* end, int64_t at);
#endif
  // Whether the tag whose '<' is at `p` may be one of the tags that matter
  // (true too when its name runs to `end`).
  static bool MayMatter(const uint8_t* p, const uint8_t* end);

  bool top_;
  Fast fast_;
  State state_ = kData;
  int64_t offset_ = 0;  // of the next byte fed
  int64_t tagStart_ = 0;
  bool endTag_ = false;
  char name_[kNameBytes] = {};
  size_t nameLength_ = 0;  // kNameBytes + 1: longer than any name that matters
  Name rawName_ = kOther;  // the element whose text is being read
  size_t matched_ = 0;     // letters of an end tag or "script" matched so far
  bool mismatch_ = false;
  uint8_t quote_ = 0;
  uint32_t templateDepth_ = 0;
  int64_t bodyOpenEnd_ = kNone;
  int64_t bodyCloseStart_ = kNone;
  int64_t htmlOpenEnd_ = kNone;
  int64_t htmlCloseStart_ = kNone;
  int64_t slowUntil_ = 0;  // the states read the body up to here
};

CNoticeScanner::Name CNoticeScanner::NameOf(const char* name, size_t length) {
  // Every tag of the body comes here: the names are told apart by their
  // length first, so most tags cost one compare or none.
  auto is = [&](const char* text) { return std::memcmp(name, text, length) == 0; };
  switch (length) {
    case 3: return is("xmp") ? kXmp : kOther;
    case 4: return is("body") ? kBody : is("html") ? kHtml : kOther;
    case 5: return is("title") ? kTitle : is("style") ? kStyle : kOther;
    case 6: return is("script") ? kScriptTag : is("iframe") ? kIframe : kOther;
    case 7: return is("noembed") ? kNoembed : kOther;
    case 8:
      return is("template") ? kTemplate : is("textarea") ? kTextarea
             : is("noframes") ? kNoframes : kOther;
    case 9: return is("plaintext") ? kPlaintextTag : kOther;
    default: return kOther;
  }
}

const char* CNoticeScanner::TextOf(Name name) {
  switch (name) {
    case kScriptTag: return "script";
    case kTitle: return "title";
    case kTextarea: return "textarea";
    case kStyle: return "style";
    case kXmp: return "xmp";
    case kIframe: return "iframe";
    case kNoembed: return "noembed";
    case kNoframes: return "noframes";
    default: return "";
  }
}

void CNoticeScanner::StartName(bool endTag) {
  endTag_ = endTag;
  nameLength_ = 0;
}

void CNoticeScanner::AddNameByte(uint8_t c) {
  if (nameLength_ >= kNameBytes || !IsAlpha(c)) {
    nameLength_ = kNameBytes + 1;  // no name that matters
    return;
  }
  name_[nameLength_++] = Lower(c);
}

void CNoticeScanner::EmitNamed(Name name, int64_t end) {
  state_ = kData;
  bool own = templateDepth_ == 0;  // not inside a template's inert content
  if (endTag_) {
    if (name == kBody && own) bodyCloseStart_ = tagStart_;
    if (name == kHtml && own) htmlCloseStart_ = tagStart_;
    if (name == kTemplate && templateDepth_ > 0) --templateDepth_;
    return;
  }
  switch (name) {
    case kBody:
      if (own && bodyOpenEnd_ == kNone) bodyOpenEnd_ = end;
      break;
    case kHtml:
      if (own && htmlOpenEnd_ == kNone) htmlOpenEnd_ = end;
      break;
    case kTemplate:
      if (templateDepth_ < UINT32_MAX) ++templateDepth_;
      break;
    case kPlaintextTag:
      state_ = kPlaintext;
      break;
    case kScriptTag:
      rawName_ = name;
      state_ = kScript;
      break;
    case kTitle: case kTextarea: case kStyle: case kXmp: case kIframe: case kNoembed:
    case kNoframes:
      rawName_ = name;
      state_ = kRawText;
      break;
    default:
      break;
  }
}

const uint8_t* CNoticeScanner::WholeTag(const uint8_t* p, const uint8_t* end, int64_t at) {
  const uint8_t* const open = p;
  const uint8_t* q = p + 1;
  bool endTag = q < end && *q == '/';
  if (endTag) ++q;
  // "<!", "<?", "</>", a '<' in text: the byte-wise states.
  if (q >= end || !IsAlpha(*q)) return nullptr;
  const uint8_t* const name = q;
  while (q < end && !(kTagClasses.of[*q] & (kTagSpace | kTagSlash | kTagClose))) ++q;
  if (q == end) return nullptr;
  Name known = kOther;
  size_t length = static_cast<size_t>(q - name);
  if (length < kNameBytes && (kNameLengths[Lower(*name) - 'a'] >> length & 1)) {
    char lower[kNameBytes];
    bool letters = true;
    for (size_t i = 0; i < length; ++i) {
      letters = letters && IsAlpha(name[i]);
      lower[i] = Lower(name[i]);
    }
    if (letters) known = NameOf(lower, length);
  }
  // The attributes up to the '>' that ends the tag. A '/' before anything
  // but '>', and the end of a quoted value, act as the blank before a new
  // attribute's name; the name's first byte may be anything, '=' or a
  // quote too; only after the '=' that ends a name may a quote open a
  // value, and no '>' inside one ends the tag.
  uint8_t c = *q++;
  if (c == '>') goto closed;
beforeName:
  for (;;) {
    if (q == end) return nullptr;
    c = *q++;
    if (c == '>') goto closed;
    if (!(kTagClasses.of[c] & (kTagSpace | kTagSlash))) break;
  }
  for (;;) {  // the attribute's name
    if (q == end) return nullptr;
    c = *q++;
    uint8_t cls = kTagClasses.of[c];
    if (!cls) continue;
    if (cls == kTagClose) goto closed;
    if (cls == kTagSlash) goto beforeName;
    if (cls == kTagEquals) goto beforeValue;
    // After the name: another name, or its value after all.
    for (;;) {
      if (q == end) return nullptr;
      c = *q++;
      cls = kTagClasses.of[c];
      if (cls != kTagSpace) break;
    }
    if (cls == kTagClose) goto closed;
    if (cls == kTagSlash) goto beforeName;
    if (cls == kTagEquals) goto beforeValue;
  }
beforeValue:
  do {
    if (q == end) return nullptr;
    c = *q++;
  } while (kTagClasses.of[c] == kTagSpace);
  if (c == '>') goto closed;
  if (c == '"' || c == '\'') {
    q = FindByte(q, end, c);
    if (q == end) return nullptr;
    ++q;
    goto beforeName;
  }
  for (;;) {  // an unquoted value
    if (q == end) return nullptr;
    c = *q++;
    if (c == '>') goto closed;
    if (kTagClasses.of[c] == kTagSpace) goto beforeName;
  }
closed:
  tagStart_ = at;
  endTag_ = endTag;
  EmitNamed(known, at + (q - open));
  return q;
}

bool CNoticeScanner::MayMatter(const uint8_t* p, const uint8_t* end) {
  // By the first letter of a name (its low five bits), the second letters
  // (one bit each) of the names that matter: body, html, title, textarea,
  // template, script, style, xmp, iframe, noembed, noframes, plaintext; of
  // end tags only body, html and template.
  static constexpr uint32_t kStart[32] = {
      0, 0, 1u << 15, 0, 0, 0, 0, 0, 1u << 20, 1u << 6, 0, 0, 0, 0, 1u << 15, 0,
      1u << 12, 0, 0, 1u << 3 | 1u << 20, 1u << 9 | 1u << 5, 0, 0, 0, 1u << 13};
  static constexpr uint32_t kEnd[32] = {
      0, 0, 1u << 15, 0, 0, 0, 0, 0, 1u << 20, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 1u << 5};
  const bool endTag = p[1] == '/';
  const uint8_t* name = p + 1 + endTag;
  if (!((endTag ? kEnd : kStart)[name[0] & 31] >> (name[1] & 31) & 1)) return false;
  char lower[kNameBytes];
  size_t length = 0;
  for (; name + length < end && IsAlpha(name[length]); ++length) {
    if (length == kNameBytes) return false;
    lower[length] = Lower(name[length]);
  }
  if (name + length == end) return true;
  const uint8_t c = name[length];
  if (!IsSpace(c) && c != '/' && c != '>') return false;  // no name that matters
  const Name known = NameOf(lower, length);
  return endTag ? known == kBody || known == kHtml || known == kTemplate : known != kOther;
}

// The blocks' bytes are read as the tag states read them wherever that
// follows from bit masks alone, and the block goes to the states otherwise:
//  - in the data state, a tag is a '<' followed by a letter, or by '/' and
//    a letter; every other '<' there ("<!", "<?", "</ ", "a < b") goes to
//    the states;
//  - the masks end a tag at the first '>' after its '<'. The states end it
//    there too unless that '>' lies in a quoted value. Only a quote right
//    after '=' or a blank can open a value (the states skip blanks after
//    the '='), and a value ends at the next like quote; so the '>' lies in
//    a value only if, for one of the two quotes, the last one between the
//    tag's '<' and that '>' follows '=' or a blank. Such a tag sends its
//    block to the states, whatever the quote stood for (a closing quote
//    after '=', a quote in a name): a rare tag read the slow way;
//  - a '<' inside a tag opens nothing, and after a tag's '>' the states
//    are back in the data state unless the tag is one that matters;
//  - the states see every tag whose name may matter, from its '<' on, and
//    every block that fails the above, from the last place before it in
//    the data state on.
bool CNoticeScanner::Runs(NoticeVectors vectors) {
  switch (vectors) {
    case NoticeVectors::kWidest:
    case NoticeVectors::kPortable:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case NoticeVectors::kAvx2:
    case NoticeVectors::kAvx512: {
      // Checked once; the checks include the system's support for the
      // wider registers.
      static const bool bmi = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
      }();
      static const bool avx2 = bmi && __builtin_cpu_supports("avx2");
      static const bool avx512 = bmi && __builtin_cpu_supports("avx512bw");
      return vectors == NoticeVectors::kAvx2 ? avx2 : avx512;
    }
#endif
    default:
      return false;
  }
}

CNoticeScanner::Fast CNoticeScanner::FastFor(NoticeVectors vectors) {
#if defined(__x86_64__) || defined(__i386__)
  if (vectors == NoticeVectors::kWidest)
    vectors = Runs(NoticeVectors::kAvx512) ? NoticeVectors::kAvx512
              : Runs(NoticeVectors::kAvx2) ? NoticeVectors::kAvx2
                                           : NoticeVectors::kPortable;
  if (vectors == NoticeVectors::kAvx512 && Runs(vectors)) return &CNoticeScanner::FastAvx512;
  if (vectors == NoticeVectors::kAvx2 && Runs(vectors)) return &CNoticeScanner::FastAvx2;
#endif
  return &CNoticeScanner::FastPortable;
}

const uint8_t* CNoticeScanner::FastPortable(const uint8_t* p, const uint8_t* end, int64_t at) {
  return FastBlocks<ClassifyPortable>(p, end, at);
}

#if defined(__x86_64__) || defined(__i386__)
// The block loop with its masks' vectors and the processor's bit operations
// inlined.
__attribute__((target("avx2,bmi,bmi2"), flatten)) const uint8_t* CNoticeScanner::FastAvx2(
    const uint8_t* p, const uint8_t* end, int64_t at) {
  return FastBlocks<ClassifyAvx2>(p, end, at);
}

__attribute__((target("avx512bw,bmi,bmi2"), flatten)) const uint8_t* CNoticeScanner::FastAvx512(
    const uint8_t* p, const uint8_t* end, int64_t at) {
  return FastBlocks<ClassifyAvx512>(p, end, at);
}
#endif

template <ClassifyBlocks kClassify>
const uint8_t* CNoticeScanner::FastBlocks(const uint8_t* p, const uint8_t* end, int64_t at) {
  constexpr size_t kBlock = 64;
  if (end - p < static_cast<ptrdiff_t>(2 * kBlock)) return p;
  const uint8_t* const start = p;
  const uint8_t* safe = p;  // the data state holds before it
  // The latches at the end of the block before, and its byte before a
  // quote that the next block looks back at.
  uint64_t inTag = 0, lastDouble = 0, lastSingle = 0, lastBefore = 0;
  // The masks of a few blocks at a time, and of the block after them,
  // which gives the bytes after each one's last ones.
  constexpr ClassifyBlocks classify = kClassify;
  constexpr size_t kGroup = 4;
  CBlockMasks masks[kGroup + 1];
  size_t ready = 0, used = 0;
  for (; end - p >= static_cast<ptrdiff_t>(2 * kBlock); p += kBlock, ++used) {
    if (used + 1 >= ready) {
      // Blocks whose next block lies whole in the bytes at hand.
      size_t whole = static_cast<size_t>(end - p) / kBlock;
      size_t count = whole < kGroup + 1 ? whole : kGroup + 1;
      if (used + 1 == ready) {
        masks[0] = masks[used];
        classify(p + kBlock, count - 1, masks + 1);
      } else {
        classify(p, count, masks);
      }
      ready = count;
      used = 0;
    }
    const CBlockMasks& m = masks[used];
    const CBlockMasks& n = masks[used + 1];
    const uint64_t nextLetter = m.letter >> 1 | n.letter << 63;
    const uint64_t nextLetter2 = m.letter >> 2 | n.letter << 62;
    const uint64_t nextSlash = m.slash >> 1 | n.slash << 63;
    const uint64_t nextPair = m.pair >> 1 | n.pair << 63;
    const uint64_t nextPair2 = m.pair >> 2 | n.pair << 62;
    const uint64_t opens = m.lt & (nextLetter | (nextSlash & nextLetter2));

    // Tags, each from its '<' to the first '>' after it.
    const uint64_t wasTag = inTag;
    const uint64_t tag = Latch(opens, m.gt, &inTag);
    const uint64_t prevTag = tag << 1 | wasTag;
    const uint64_t starts = opens & ~prevTag;
    uint64_t odd = m.lt & ~prevTag & ~opens;

    // A tag ends at its first '>' unless that '>' lies in a quoted value.
    // A quote opens a value only right after '=' or a blank, and the
    // value runs to the next like quote: the '>' lies in a value only
    // where the last quote of a kind before it, since the tag's '<', is
    // one after '=' or a blank.
    if (m.dq | m.sq | lastDouble | lastSingle) {
      const uint64_t after = m.before << 1 | lastBefore >> 63;
      const uint64_t dbl = Latch(m.dq & after, (m.dq & ~after) | starts, &lastDouble);
      const uint64_t sgl = Latch(m.sq & after, (m.sq & ~after) | starts, &lastSingle);
      odd |= m.gt & prevTag & (dbl | sgl);
    }
    lastBefore = m.before;

    if (odd) {
      slowUntil_ = at + (p + kBlock - start);
      return safe;
    }
    // Tags whose names may matter: their first two letters, after "<" or
    // "</", may begin one.
    const uint64_t mayMatter = starts & (nextPair | (nextSlash & nextPair2));
    for (uint64_t s = mayMatter; s; s &= s - 1) {
      const uint8_t* open = p + __builtin_ctzll(s);
      if (MayMatter(open, end)) {
        slowUntil_ = at + (open - start) + 1;
        return open;
      }
    }
    if (!(tag >> 63)) safe = p + kBlock;
    else if (uint64_t begun = tag & ~prevTag) safe = p + 63 - __builtin_clzll(begun);
  }
  return safe;
}

bool CNoticeScanner::MatchEndName(uint8_t c) {
  const char* want = TextOf(rawName_);
  if (!IsAlpha(c) || matched_ >= std::strlen(want) || Lower(c) != want[matched_]) return false;
  ++matched_;
  return true;
}

void CNoticeScanner::ContinueEndTag(uint8_t c, int64_t at) {
  const char* text = TextOf(rawName_);
  StartName(true);
  for (const char* t = text; *t; ++t) AddNameByte(static_cast<uint8_t>(*t));
  if (c == '>')
    EmitTag(at + 1);
  else
    state_ = c == '/' ? kSelfClosing : kBeforeAttrName;
}

bool CNoticeScanner::Feed(const uint8_t* data, size_t length) {
  const uint8_t* p = data;
  const uint8_t* const end = data + length;
  auto at = [&] { return offset_ + static_cast<int64_t>(p - data); };
  // The next byte that is `c`, or the end.
  auto skipTo = [&](uint8_t c) {
    p = FindByte(p, end, c);
    return p != end;
  };
  while (p < end) {
    if (top_ && bodyOpenEnd_ != kNone) break;
    uint8_t c = *p;
    switch (state_) {
      case kData: {
        // Blocks of text and plain tags go by in bit masks; where those
        // cannot tell, tags that lie whole in the bytes at hand are read in
        // one go, text and tag after tag, until one changes the state or
        // the masks may take over again.
        if (at() >= slowUntil_) p = FastData(p, end, at());
        const uint8_t* after = nullptr;
        while (skipTo('<') && (after = WholeTag(p, end, at())) != nullptr) {
          p = after;
          if (state_ != kData || (top_ && bodyOpenEnd_ != kNone) || at() >= slowUntil_) break;
        }
        if (p == end || after) break;
        tagStart_ = at();
        ++p;
        state_ = kTagOpen;
        break;
      }
      case kTagOpen:
        if (IsAlpha(c)) {
          StartName(false);
          state_ = kTagName;
        } else if (c == '!') {
          ++p;
          state_ = kMarkupDecl;
        } else if (c == '/') {
          ++p;
          state_ = kEndTagOpen;
        } else {
          // "<?" is a bogus comment; anything else leaves '<' as text.
          state_ = c == '?' ? kBogusComment : kData;
        }
        break;
      case kEndTagOpen:
        if (IsAlpha(c)) {
          StartName(true);
          state_ = kTagName;
        } else if (c == '>') {
          ++p;  // "</>" is nothing
          state_ = kData;
        } else {
          state_ = kBogusComment;
        }
        break;
      case kTagName:
        for (; p < end; ++p) {
          c = *p;
          if (IsSpace(c) || c == '/' || c == '>') break;
          AddNameByte(c);
        }
        if (p == end) break;
        ++p;
        if (c == '>') EmitTag(at());
        else state_ = c == '/' ? kSelfClosing : kBeforeAttrName;
        break;
      case kBeforeAttrName:
        ++p;
        if (IsSpace(c)) break;
        if (c == '/') state_ = kSelfClosing;
        else if (c == '>') EmitTag(at());
        else state_ = kAttrName;  // '=' or any other byte starts a name
        break;
      case kAttrName:
        for (; p < end; ++p) {
          c = *p;
          if (IsSpace(c) || c == '/' || c == '>' || c == '=') break;
        }
        if (p == end) break;
        ++p;
        if (c == '>') EmitTag(at());
        else if (c == '=') state_ = kBeforeAttrValue;
        else state_ = c == '/' ? kSelfClosing : kAfterAttrName;
        break;
      case kAfterAttrName:
        if (IsSpace(c)) {
          ++p;
        } else if (c == '/' || c == '=' || c == '>') {
          ++p;
          if (c == '>') EmitTag(at());
          else state_ = c == '/' ? kSelfClosing : kBeforeAttrValue;
        } else {
          state_ = kAttrName;
        }
        break;
      case kBeforeAttrValue:
        if (IsSpace(c)) {
          ++p;
        } else if (c == '"' || c == '\'') {
          ++p;
          quote_ = c;
          state_ = kAttrValueQuoted;
        } else if (c == '>') {
          ++p;
          EmitTag(at());
        } else {
          state_ = kAttrValueUnquoted;
        }
        break;
      case kAttrValueQuoted:
        if (!skipTo(quote_)) break;
        ++p;
        state_ = kAfterAttrValueQuoted;
        break;
      case kAttrValueUnquoted:
        for (; p < end; ++p) {
          c = *p;
          if (IsSpace(c) || c == '>') break;
        }
        if (p == end) break;
        ++p;
        if (c == '>') EmitTag(at());
        else state_ = kBeforeAttrName;
        break;
      case kAfterAttrValueQuoted:
      case kSelfClosing:
        if (c == '>') {
          ++p;
          EmitTag(at());
        } else if (state_ == kAfterAttrValueQuoted && (IsSpace(c) || c == '/')) {
          ++p;
          state_ = c == '/' ? kSelfClosing : kBeforeAttrName;
        } else {
          state_ = kBeforeAttrName;
        }
        break;
      case kMarkupDecl:
        if (c == '-') {
          ++p;
          state_ = kMarkupDeclDash;
        } else {
          state_ = kBogusComment;
        }
        break;
      case kMarkupDeclDash:
        if (c == '-') {
          ++p;
          state_ = kCommentStart;
        } else {
          state_ = kBogusComment;
        }
        break;
      case kBogusComment:
        if (!skipTo('>')) break;
        ++p;
        state_ = kData;
        break;
      // "<!-->" and "<!--->" are whole comments; "-->" and "--!>" end one.
      case kCommentStart:
      case kCommentStartDash:
        if (c == '-' || c == '>') {
          ++p;
          state_ = c == '>' ? kData : state_ == kCommentStart ? kCommentStartDash : kCommentEnd;
        } else {
          state_ = kComment;
        }
        break;
      case kComment:
        if (!skipTo('-')) break;
        ++p;
        state_ = kCommentEndDash;
        break;
      case kCommentEndDash:
        if (c == '-') {
          ++p;
          state_ = kCommentEnd;
        } else {
          state_ = kComment;
        }
        break;
      case kCommentEnd:
        if (c == '>' || c == '!' || c == '-') {
          ++p;
          if (c == '>') state_ = kData;
          else if (c == '!') state_ = kCommentEndBang;
        } else {
          state_ = kComment;
        }
        break;
      case kCommentEndBang:
        if (c == '-' || c == '>') {
          ++p;
          state_ = c == '>' ? kData : kCommentEndDash;
        } else {
          state_ = kComment;
        }
        break;
      case kRawText:
      case kScript:
        if (!skipTo('<')) break;
        tagStart_ = at();
        ++p;
        state_ = state_ == kRawText ? kRawLessThan : kScriptLessThan;
        break;
      case kRawLessThan:
      case kScriptLessThan:
        if (c == '/') {
          ++p;
          matched_ = 0;
          state_ = state_ == kRawLessThan ? kRawEndTagOpen : kScriptEndTagOpen;
        } else if (c == '!' && state_ == kScriptLessThan) {
          ++p;
          state_ = kScriptEscapeStart;
        } else {
          state_ = state_ == kRawLessThan ? kRawText : kScript;
        }
        break;
      case kRawEndTagOpen:
      case kScriptEndTagOpen:
      case kScriptEscapedEndTagOpen: {
        State back = state_ == kRawEndTagOpen ? kRawText
                     : state_ == kScriptEndTagOpen ? kScript
                                                   : kScriptEscaped;
        if (IsAlpha(c))
          state_ = back == kRawText ? kRawEndTagName
                   : back == kScript ? kScriptEndTagName
                                     : kScriptEscapedEndTagName;
        else
          state_ = back;
        break;
      }
      case kRawEndTagName:
      case kScriptEndTagName:
      case kScriptEscapedEndTagName: {
        State back = state_ == kRawEndTagName ? kRawText
                     : state_ == kScriptEndTagName ? kScript
                                                   : kScriptEscaped;
        if (MatchEndName(c)) {
          ++p;
        } else if ((IsSpace(c) || c == '/' || c == '>') &&
                   matched_ == std::strlen(TextOf(rawName_))) {
          ++p;
          ContinueEndTag(c, at() - 1);
        } else {
          state_ = back;  // text after all
        }
        break;
      }
      case kScriptEscapeStart:
      case kScriptEscapeStartDash:
        if (c == '-') {
          ++p;
          state_ = state_ == kScriptEscapeStart ? kScriptEscapeStartDash : kScriptEscapedDashDash;
        } else {
          state_ = kScript;
        }
        break;
      case kScriptEscaped:
        p = FindEither(p, end, '-', '<');
        if (p == end) break;
        c = *p;
        if (c == '<') tagStart_ = at();
        ++p;
        state_ = c == '-' ? kScriptEscapedDash : kScriptEscapedLessThan;
        break;
      case kScriptEscapedDash:
      case kScriptEscapedDashDash:
        if (c == '-') {
          ++p;
          state_ = kScriptEscapedDashDash;
        } else if (c == '<') {
          tagStart_ = at();
          ++p;
          state_ = kScriptEscapedLessThan;
        } else if (c == '>' && state_ == kScriptEscapedDashDash) {
          ++p;
          state_ = kScript;
        } else {
          state_ = kScriptEscaped;
        }
        break;
      case kScriptEscapedLessThan:
        if (c == '/') {
          ++p;
          matched_ = 0;
          state_ = kScriptEscapedEndTagOpen;
        } else if (IsAlpha(c)) {
          matched_ = 0;
          mismatch_ = false;
          state_ = kScriptDoubleEscapeStart;
        } else {
          state_ = kScriptEscaped;
        }
        break;
      case kScriptDoubleEscapeStart:
      case kScriptDoubleEscapeEnd: {
        bool start = state_ == kScriptDoubleEscapeStart;
        if (IsSpace(c) || c == '/' || c == '>') {
          ++p;
          bool script = !mismatch_ && matched_ == 6;
          state_ = start ? (script ? kScriptDoubleEscaped : kScriptEscaped)
                         : (script ? kScriptEscaped : kScriptDoubleEscaped);
        } else if (IsAlpha(c)) {
          ++p;
          if (matched_ < 6 && Lower(c) == "script"[matched_]) ++matched_;
          else mismatch_ = true;
        } else {
          state_ = start ? kScriptEscaped : kScriptDoubleEscaped;
        }
        break;
      }
      case kScriptDoubleEscaped:
        p = FindEither(p, end, '-', '<');
        if (p == end) break;
        c = *p;
        ++p;
        state_ = c == '-' ? kScriptDoubleEscapedDash : kScriptDoubleEscapedLessThan;
        break;
      case kScriptDoubleEscapedDash:
      case kScriptDoubleEscapedDashDash:
        if (c == '-') {
          ++p;
          state_ = kScriptDoubleEscapedDashDash;
        } else if (c == '<') {
          ++p;
          state_ = kScriptDoubleEscapedLessThan;
        } else if (c == '>' && state_ == kScriptDoubleEscapedDashDash) {
          ++p;
          state_ = kScript;
        } else {
          state_ = kScriptDoubleEscaped;
        }
        break;
      case kScriptDoubleEscapedLessThan:
        if (c == '/') {
          ++p;
          matched_ = 0;
          mismatch_ = false;
          state_ = kScriptDoubleEscapeEnd;
        } else {
          state_ = kScriptDoubleEscaped;
        }
        break;
      case kPlaintext:
        p = end;
        break;
    }
  }
  offset_ += static_cast<int64_t>(p - data);
  return top_ && bodyOpenEnd_ != kNone;
}

// Where the block goes; -1 when the body cannot be read or measured.
//  - top: after the first real body tag, else after the first real html
//    tag, else at the start;
//  - bottom: before the last real closing body tag, else before the last
//    closing html tag, else at the end.
int64_t FindNoticePosition(CMyStream& body, bool top, NoticeVectors vectors) {
  int64_t size = body.GetSize();
  if (size < 0 || !Rewind(body)) return -1;
  CNoticeScanner scanner(top, vectors);
  // The bytes where the stream keeps them, else through a buffer of ours.
  uint8_t piece[4096];
  bool lends = true;
  bool done = false;
  int64_t seen = 0;
  while (!done) {
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (lends && !body.ReadSpan(&data, kScanSpan, &length)) lends = false;
    if (!lends) {
      length = body.ReadBuffered(piece, sizeof piece);
      data = piece;
    }
    if (length == 0) break;
    seen += static_cast<int64_t>(length);
    done = scanner.Feed(data, length);
  }
  // A body that gave fewer bytes than its size was not read whole.
  if (!done && seen != size) return -1;
  if (top) {
    if (scanner.BodyOpenEnd() != CNoticeScanner::kNone) return scanner.BodyOpenEnd();
    if (scanner.HtmlOpenEnd() != CNoticeScanner::kNone) return scanner.HtmlOpenEnd();
    return 0;
  }
  if (scanner.BodyCloseStart() != CNoticeScanner::kNone) return scanner.BodyCloseStart();
  if (scanner.HtmlCloseStart() != CNoticeScanner::kNone) return scanner.HtmlCloseStart();
  return size;
}

// The report as plain text: UTF-16 unchanged, or converted into the
// thread's ANSI code page.
bool WriteTextReport(CMyStream& report, CMyStream& body, bool eightBit) {
  CReportPieces<kTextPiece> pieces(report);
  // The widest ANSI code page (UTF-8) takes at most three bytes a unit.
  char ansi[(kTextPiece / 2 + 1) * 3];
  for (size_t count; pieces.Next(&count);) {
    if (count == 0) continue;
    if (!eightBit) {
      if (!WriteAll(body, pieces.Units(), count * sizeof(WChar))) return false;
      continue;
    }
    int n = WideToAnsi(pieces.Units(), static_cast<int>(count), ansi, static_cast<int>(sizeof ansi));
    if (n <= 0 || !WriteAll(body, ansi, static_cast<size_t>(n))) return false;
  }
  return true;
}

}  // namespace

size_t EscapeHtmlWide(const WChar* text, size_t length, char* out, size_t outSize,
                      size_t* written) {
  if (written) *written = 0;
  if (!out || outSize == 0) return 0;
  if (!text) length = 0;
  size_t used = 0;
  size_t taken = 0;
  while (taken < length) {
    char entity[kLongestEscape];
    const char* piece = entity;
    size_t pieceLength = 0;
    size_t units = 1;
    uint32_t c = text[taken];
    if (c >= 128) {
      if (IsHighSurrogate(c) && taken + 1 < length && IsLowSurrogate(text[taken + 1])) {
        c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[taken + 1]) - 0xDC00);
        units = 2;
      } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
        c = 0xFFFD;
      }
      pieceLength = FormatEntity(c, entity);
    } else if (c == '"') {
      piece = "&quot;";
      pieceLength = 6;
    } else if (c == '&') {
      piece = "&amp;";
      pieceLength = 5;
    } else if (c == '<') {
      piece = "&lt;";
      pieceLength = 4;
    } else if (c == '>') {
      piece = "&gt;";
      pieceLength = 4;
    } else if (c != 0) {
      entity[0] = static_cast<char>(c);
      pieceLength = 1;
    }
    // The terminating zero always keeps its byte.
    if (pieceLength > outSize - 1 - used) break;
    std::memcpy(out + used, piece, pieceLength);
    used += pieceLength;
    taken += units;
  }
  out[used] = '\0';
  if (written) *written = used;
  return taken;
}

bool CanUseNoticeVectors(NoticeVectors vectors) { return CNoticeScanner::Runs(vectors); }

bool InsertHtmlNotice(CMyStream& body, CMyStream& report, bool top, const char* prefix,
                      const char* suffix, CMyStream& out, NoticeVectors vectors) {
  if (&out == &body || &out == &report) return false;
  int64_t size = body.GetSize();
  int64_t at = FindNoticePosition(body, top, vectors);
  if (size < 0 || at < 0 || at > size) return false;
  if (!Rewind(body) || !Rewind(report) || !Rewind(out)) return false;
  if (CMyStream::CopyStream(body, out, static_cast<uint64_t>(at)) != static_cast<uint64_t>(at))
    return false;
  if (!WriteText(out, top ? "\r\n" : "<br>\r\n") || !WriteText(out, prefix) ||
      !WriteEscapedReport(report, out) || !WriteText(out, suffix) ||
      !WriteText(out, top ? "<br>\r\n" : "\r\n"))
    return false;
  uint64_t rest = static_cast<uint64_t>(size - at);
  if (CMyStream::CopyStream(body, out, CMyStream::kAll) != rest) return false;
  return out.TruncateHere();
}

bool InsertTextNotice(CMyStream& report, CMyStream& body, CMyStream& bodyCopy, bool top,
                      bool eightBit) {
  if (&body == &report || &body == &bodyCopy) return false;
  int64_t copySize = bodyCopy.GetSize();
  if (copySize < 0 || !Rewind(report) || !Rewind(body) || !Rewind(bodyCopy)) return false;
  auto writeCopy = [&] {
    return CMyStream::CopyStream(bodyCopy, body, CMyStream::kAll) ==
           static_cast<uint64_t>(copySize);
  };
  static const WChar kWideBreak[] = {'\r', '\n'};
  auto writeBreak = [&] {
    return eightBit ? WriteAll(body, "\r\n", 2) : WriteAll(body, kWideBreak, sizeof kWideBreak);
  };
  bool ok = top ? WriteTextReport(report, body, eightBit) && writeBreak() && writeCopy()
                : writeCopy() && writeBreak() && WriteTextReport(report, body, eightBit);
  return ok && body.TruncateHere();
}

}  // namespace mapilib
