// The scan notice in the message body: the scan report (UTF-16LE lines,
// each ended by CR LF, the result header first) goes into the HTML body as
// a small red or black block and into the plain-text body as text, at the
// top or at the bottom.
//
// The splices work on streams and are platform-neutral; InsertScanNotice
// (Windows) moves a message's body properties through them. Every stream
// is used from its start. Memory stays bounded by fixed pieces: the report
// is escaped 200 bytes at a time into a 1024-byte buffer and converted
// 4096 bytes at a time, and the bodies are copied stream to stream.
//
//   body "<html><body>Hi</body></html>", report u"Clean\r\n", top:
//   "<html><body>\r\n-- <br/><font color=#000000 size=2 face=\"arial\">"
//   "Clean<br>\r\n</font><br>\r\nHi</body></html>"
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mystream.h"

namespace mapilib {

using tarvixlib::CMyStream;
using tarvixlib::WChar;

// The HTML block's opening (red when a threat was found) and closing.
constexpr char kNoticePrefixThreat[] = "-- <br/><font color=#FF0000 size=2 face=\"arial\">";
constexpr char kNoticePrefixClean[] = "-- <br/><font color=#000000 size=2 face=\"arial\">";
constexpr char kNoticeSuffix[] = "</font>";

// Bytes of report escaped at a time (100 characters), and the buffer the
// escaped piece goes into.
constexpr size_t kReportPiece = 200;
constexpr size_t kEscapeBuffer = 1024;
// Bytes of report converted and written into a plain body at a time.
constexpr size_t kTextPiece = 4096;
// The longest entity EscapeHtmlWide writes: "&#1114111;".
constexpr size_t kLongestEscape = 10;

// Escapes `length` units of UTF-16 text into `out` (outSize bytes) as
// 8-bit HTML and zero-terminates it: a character of 128 or more becomes
// its decimal numeric entity ("&#228;"; a surrogate pair is one character,
// a lone surrogate "&#65533;"), '"' "&quot;", '&' "&amp;", '<' "&lt;",
// '>' "&gt;", U+0000 is dropped, any other character is its one byte.
// A character goes in whole or not at all: when `out` has no room for the
// next one, the units taken so far are returned (fewer than `length`) and
// the caller goes on from there. *written: the bytes before the zero.
// A surrogate pair split at the end of `text` counts as lone there;
// callers that escape in pieces hold a trailing high surrogate back.
size_t EscapeHtmlWide(const WChar* text, size_t length, char* out, size_t outSize,
                      size_t* written);

// The vectors the HTML body is read with, 64 bytes at a time: the widest
// the processor runs, or a given kind (the portable ones where the
// processor lacks it). Each kind places the block alike; benchmarks and
// tests compare them.
enum class NoticeVectors { kWidest, kPortable, kAvx2, kAvx512 };
// Whether the processor runs `vectors` (kWidest and kPortable always).
bool CanUseNoticeVectors(NoticeVectors vectors);

// Splices the report into an HTML body. `body` is read from its start,
// the new body is written into `out` from its start and `out` ends after
// it. The block goes
//  - top: right after the '>' of the first real body tag, else of the
//    first real html tag, else at the very start;
//  - bottom: right before the last real closing body tag, else the last
//    real closing html tag, else at the very end.
// A real tag is one a browser reads as that tag: "<body" (any letter case)
// followed by a blank, tab, CR, LF, form feed, '/' or '>', with any
// attributes, quoted values holding '>' included; not inside a comment, a
// declaration, the text of title, textarea, style, script, xmp, iframe,
// noembed or noframes, after <plaintext>, or inside a template. The body's
// bytes stay as they were around the block. The body is read once, in one
// forward pass (for the top only up to the body tag), and once more to be
// copied; memory stays fixed whatever its size. The block is "\r\n" (top) or "<br>\r\n" (bottom), the
// prefix, the escaped report with "<br>\r\n" for each line feed and no
// carriage returns, the suffix, then "<br>\r\n" (top) or "\r\n" (bottom).
// A report of an odd byte count ends with its last whole character.
// False when a stream cannot be positioned or `out` took less than all;
// `out` then holds no complete body. `out` must be another stream than
// `body` and `report`.
bool InsertHtmlNotice(CMyStream& body, CMyStream& report, bool top, const char* prefix,
                      const char* suffix, CMyStream& out,
                      NoticeVectors vectors = NoticeVectors::kWidest);

// Writes a plain-text body with the report into `body` from its start and
// ends `body` after it: top: the report, a line break, `bodyCopy`;
// bottom: `bodyCopy`, a line break, the report. The body copy goes in
// unchanged. A UTF-16 body takes the report unchanged and CR LF as two
// UTF-16 units; an 8-bit body (eightBit) takes the report converted into
// the thread's ANSI code page, as many bytes as the conversion gives, and
// "\r\n". False when a stream cannot be positioned or a write fell short.
// `body` must be another stream than `report` and `bodyCopy`.
bool InsertTextNotice(CMyStream& report, CMyStream& body, CMyStream& bodyCopy, bool top,
                      bool eightBit);

}  // namespace mapilib

#ifdef _WIN32
struct IMessage;

namespace mapilib {

// Puts the report into the message's bodies: PR_BODY_HTML_A when the
// message has one, then the plain body (PR_BODY_W, else PR_BODY_A as
// 8-bit text, else a new PR_BODY_W when there is no HTML body either);
// RTFSync follows when the store lacks STORE_RTF_OK in `supportMask`.
// Each body is rewritten from its start, cut after its new end and
// committed; a body that fails on the way is reverted, not committed.
// `incoming` is not used. *modified is always set: a body partly written,
// or RTFSync, may have changed the message even when a step failed, so the
// caller saves. Returns true when the notice went into every body the
// message has (a plain body created when it had none) and RTFSync, where
// it ran, succeeded; false when any of that failed.
bool InsertScanNotice(IMessage* message, CMyStream& report, bool top, bool incoming,
                      bool* modified, uint32_t supportMask, bool threatFound);

}  // namespace mapilib
#endif
