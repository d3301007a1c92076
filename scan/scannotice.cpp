#include "scan/scannotice.h"

#include <cstring>

namespace mapilib {
namespace {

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

// Where the block goes; -1 when the body cannot be searched or measured.
int64_t FindNoticePosition(CMyStream& body, bool top) {
  const char* const topTags[] = {"<BODY>", "<HTML>"};
  const char* const bottomTags[] = {"</BODY>", "</HTML>"};
  for (const char* tag : top ? topTags : bottomTags) {
    if (!Rewind(body)) return -1;
    if (!body.FindString(tag)) continue;
    int64_t after = body.SeekBuffered(0, 1);
    if (after < 0) return -1;
    return top ? after : after - static_cast<int64_t>(std::strlen(tag));
  }
  return top ? 0 : body.GetSize();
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

bool InsertHtmlNotice(CMyStream& body, CMyStream& report, bool top, const char* prefix,
                      const char* suffix, CMyStream& out) {
  if (&out == &body || &out == &report) return false;
  int64_t size = body.GetSize();
  int64_t at = FindNoticePosition(body, top);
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
