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
// Memory: besides the document itself, reading the headers holds one
// header line, one unfolded header and the header stream's read buffer;
// writing the bodies holds the document model (its parts' header tables)
// and one piece of a body with its base64 form (kSpamBodyPiece). Either
// stays under 64 KiB when the header stream lends its memory or reads
// through a buffer of at most 16 KiB.
//
//   CMyStreamBuf document;
//   WriteSpamDocument(headerText, &plainBody, &htmlBody, document);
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

// A message body as the spam document sends it, read from another stream
// (not owned): at most kMaxSpamBody bytes of it, ending at its first NUL
// byte (a text property's stream may carry the terminator). Read-only; it
// rewinds to the other stream's start and knows no size ahead.
class CSpamBodyStream : public tarvixlib::CMyStream {
public:
  explicit CSpamBodyStream(tarvixlib::CMyStream& body) : body_(body) {}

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
  tarvixlib::CMyStream& body_;
  size_t position_ = 0;
  bool ended_ = false;
};

// Writes the spam document into `out` (emptied first) and leaves `out`
// rewound to its start:
//  - the headers of the header block (ReadTransportHeaderBlock), each
//    folded like a top-level header of the MIME writer (WriteFoldedHeader),
//    in the order read;
//  - when no content header was seen, nothing at all (the message is not
//    MIME; the service judges it without a document);
//  - otherwise the bodies that have text (either may be null), each a text
//    part in base64 with charset "iso-8859-1": text/plain first, then
//    text/html; with both they form a multipart/mixed.
// The result is the document CMimeMail writes from these headers and parts.
// False (and `out` empty) when `out` refused data or memory ran short.
bool WriteSpamDocument(tarvixlib::CMyStream& headerText, tarvixlib::CMyStream* plainBody,
                       tarvixlib::CMyStream* htmlBody, tarvixlib::CMyStream& out);

}  // namespace mapilib
