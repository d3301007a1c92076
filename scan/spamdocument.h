// The MIME document the spam check sends to the security service, built
// from a received message's transport headers and its two bodies.
// Platform-neutral: the MAPI side (scan/spamcheck.h) only opens the
// message's properties as streams.
//
// The transport headers come from the mail's sender and every relay on the
// way: hostile bytes. They are read line by line (a line is cut at
// kMaxHeaderLine bytes and the rest of it skipped, so the tail of a long
// line never reads as a line of its own), at most kMaxTransportHeaderBytes
// of them, and a header together with its continuation lines is held to
// kMaxUnfoldedHeader bytes.
//
// The bodies go as text parts, each with the charset its bytes are in: the
// plain body from the message's UTF-16 text, converted to UTF-8 here
// (CUtf8FromUtf16Stream); the HTML body as the message keeps its bytes, in
// the message's code page (SpamCharsetOfCodePage names it).
//
// Memory: besides the document itself, reading the headers holds one
// header line, one unfolded header and the header stream's read buffer;
// writing the bodies holds the document model (its parts' header tables)
// and one piece of a body with its base64 form (kSpamBodyPiece). Either
// stays under 64 KiB when the header stream lends its memory or reads
// through a buffer of at most 16 KiB.
//
//   CMyStreamBuf document;
//   CUtf8FromUtf16Stream plain(plainUtf16);
//   WriteSpamDocument(headerText, {&plain, "utf-8"},
//                     {&htmlBytes, SpamCharsetOfCodePage(1251)}, document);
//
// Namespace: mapilib (the add-in's own classes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mystream.h"

namespace mapilib {

constexpr size_t kMaxHeaderLine = 8192;
constexpr uint64_t kMaxTransportHeaderBytes = uint64_t{1} << 20;
constexpr size_t kMaxUnfoldedHeader = 32768;  // name, colon and value
constexpr size_t kMaxSpamBody = 131071;       // bytes of each body sent
// Bodies are read and encoded this many bytes at a time (64 base64 lines).
constexpr size_t kSpamBodyPiece = 57 * 64;

// Receives the headers of a header block that go into the document.
class CTransportHeaderSink {
public:
  virtual ~CTransportHeaderSink() = default;
  // One header, name and value zero-terminated: the name as it stood before
  // its colon (blanks between name and colon removed), the value with its
  // continuation lines joined on and blanks and tabs trimmed at both ends,
  // never empty. False stops the reading.
  virtual bool OnHeader(const char* name, const char* value) = 0;
};

// What reading a header block found.
struct TransportHeaderBlock {
  // A header whose name begins with "content" (any case) was seen: the
  // message has MIME content headers. Such headers are not handed on.
  bool contentSeen = false;
  // False when the sink refused a header or memory ran short; the rest of
  // the block was not read.
  bool complete = true;
  uint32_t headers = 0;  // headers handed to the sink
};

// Reads the header block at the start of the transport header text:
//  - a header line begins with a field name (one or more bytes other than
//    blank, tab and colon), optional blanks or tabs, and a colon;
//  - lines before the first header line are skipped (a mail system's own
//    first line, say);
//  - from the first header line on, a line that begins with a blank or tab
//    continues the header before it (unfolding: the line, its leading blank
//    included, is joined to the value); the first line that is neither a
//    header nor a continuation ends the block (normally the empty line
//    before a body);
//  - line ends are LF or CR LF; CRs are dropped; a NUL byte ends its line;
//  - a header whose value is empty is dropped; a continuation that would
//    take a header past kMaxUnfoldedHeader is dropped with the ones after
//    it.
// A stream that does not keep its bytes in memory should have a read
// buffer (ReadLineAlloc gives it one of 64 KiB otherwise).
TransportHeaderBlock ReadTransportHeaderBlock(tarvixlib::CMyStream& text,
                                              CTransportHeaderSink& sink);

// The name a mail program gives the charset of a Windows code page, as a
// message's PR_INTERNET_CPID holds it (1251 -> "windows-1251", 932 ->
// "shift_jis", 65001 -> "utf-8"); null for a code page not in the table.
// UTF-16 (1200, 1201) is not among them: its bytes are no text a body
// stream could carry (it ends at the first zero byte).
const char* SpamCharsetOfCodePage(uint32_t codePage);

// UTF-16LE text read from another stream (not owned) as UTF-8: a pair of
// surrogates becomes one four-byte sequence, a surrogate without its other
// half U+FFFD; the text ends at its first U+0000 (a text property's stream
// may carry the terminator) and at an odd byte at its end. Read-only; it
// rewinds to the other stream's start and knows no size ahead.
class CUtf8FromUtf16Stream : public tarvixlib::CMyStream {
public:
  explicit CUtf8FromUtf16Stream(tarvixlib::CMyStream& utf16) : source_(utf16) {}

  size_t Read(void* buffer, size_t length) override;
  size_t Write(const void*, size_t) override { return 0; }
  bool Truncate() override { return false; }
  // Only to the start (origin 0, offset 0) and the current position
  // (origin 1, offset 0).
  bool Seek(int64_t offset, int64_t* newPosition, int origin) override;
  bool IsOpen() const override { return true; }

private:
  static constexpr size_t kUnitBytes = 1024;
  // The next code point; false at the end.
  bool NextCodePoint(uint32_t* codePoint);
  // The next UTF-16 unit; false at the end.
  bool NextUnit(uint16_t* unit);

  tarvixlib::CMyStream& source_;
  uint8_t raw_[kUnitBytes + 1];  // bytes read, one carried over from the last read
  size_t rawLength_ = 0;
  size_t rawPosition_ = 0;
  uint16_t heldUnit_ = 0;        // a unit read ahead after a high surrogate
  bool holding_ = false;
  uint8_t pending_[4];           // the bytes of a character not yet handed out
  size_t pendingLength_ = 0;
  size_t pendingPosition_ = 0;
  bool ended_ = false;
  uint64_t position_ = 0;
};

// A message body as the spam document sends it, read from another stream
// (not owned): at most kMaxSpamBody bytes of it, ending at its first NUL
// byte (a text property's stream may carry the terminator). A body cut at
// the limit is cut between two characters of its charset: for "utf-8"
// before a character that would not fit whole; for the other charsets of
// more than one byte a character (SpamCharsetOfCodePage's multi-byte ones)
// after the last blank, tab, CR or LF in the last kSpamCutWindow bytes, a
// byte none of them writes but as itself (where there is none, at the
// limit). Read-only; it rewinds to the other stream's start and knows no
// size ahead.
constexpr size_t kSpamCutWindow = 1024;

class CSpamBodyStream : public tarvixlib::CMyStream {
public:
  // `charset` decides where a long body is cut; null or unknown: anywhere.
  explicit CSpamBodyStream(tarvixlib::CMyStream& body, const char* charset = nullptr);

  size_t Read(void* buffer, size_t length) override;
  size_t Write(const void*, size_t) override { return 0; }
  bool Truncate() override { return false; }
  // Only to the start (origin 0, offset 0) and the current position
  // (origin 1, offset 0).
  bool Seek(int64_t offset, int64_t* newPosition, int origin) override;
  bool IsOpen() const override { return true; }

  // Whether the body has text: its first byte is there and is not NUL.
  // Leaves the stream at its start; false when it cannot rewind.
  bool HasText();

private:
  enum class Cut { kAnywhere, kUtf8, kAfterBlank };
  // Bytes of the body up to `length` (less at its end or its first NUL).
  size_t ReadBody(uint8_t* buffer, size_t length);
  // The last bytes before the limit, read ahead to see whether the body
  // goes on past it and where to cut it then.
  void LoadTail();

  tarvixlib::CMyStream& body_;
  Cut cut_ = Cut::kAnywhere;
  size_t position_ = 0;
  bool ended_ = false;
  bool tailLoaded_ = false;
  uint8_t tail_[kSpamCutWindow + 1];
  size_t tailLength_ = 0;  // bytes of the tail handed out in all
  size_t tailPosition_ = 0;
};

// One body of the document: its stream (null: the message has none) and
// the charset its bytes are in.
struct SpamBody {
  tarvixlib::CMyStream* stream = nullptr;
  const char* charset = nullptr;
};

// Writes the spam document into `out` (emptied first) and leaves `out`
// rewound to its start:
//  - the headers of the header block (ReadTransportHeaderBlock), each
//    folded like a top-level header of the MIME writer (WriteFoldedHeader),
//    in the order read;
//  - when no content header was seen, nothing at all (the message is not
//    MIME; the service judges it without a document);
//  - otherwise the bodies that have text (either stream may be null), each
//    a text part in base64 with the body's charset parameter (a body
//    without a charset is left out: its bytes would be read as something
//    they are not): text/plain first, then text/html; with both they form
//    a multipart/mixed.
// The result is the document CMimeMail writes from these headers and parts.
// False (and `out` empty) when `out` refused data or memory ran short.
bool WriteSpamDocument(tarvixlib::CMyStream& headerText, const SpamBody& plain,
                       const SpamBody& html, tarvixlib::CMyStream& out);

}  // namespace mapilib
