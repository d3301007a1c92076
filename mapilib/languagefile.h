// The language file format: UTF-8 text, one "NAME=text" line per text id.
//
// Lines reach the parser in pieces of at most kLanguagePieceChars UTF-16
// units (a longer line arrives as several pieces, each parsed as a line of
// its own). A piece that begins with "#" is a comment. Everything from the
// first line feed on is cut off; then the escapes \n \r \t \\ \" are
// replaced left to right (a backslash before anything else stays, and the
// next character is read normally); then the piece is split at "=" into
// tokens. A token that begins with a double quote runs to the next double
// quote (without the quotes) and may hold "="; after its closing quote the
// next token begins. Empty tokens are dropped and nothing is trimmed. The
// first token names the id, the text is the second token followed by "="
// and each further token.
//
// A file is read through a buffer and up to kLanguageFileMaxBytes bytes;
// one that goes on beyond that is no language file.
//
// Texts are format strings of the library's wide printf engine (the scan
// formats them with CMyStringW::Format and the arguments of their id), so
// a text from a file is only as safe as the arguments it reads:
// SameConversions tells whether it reads the same ones as the built-in
// text of its id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/mystream.h"
#include "foundation/mystring.h"

namespace mapilib {

using tarvixlib::CMyStream;
using tarvixlib::CMyStringW;
using tarvixlib::WChar;

// The reader's buffer holds 1024 units with the terminator.
constexpr size_t kLanguagePieceChars = 1023;
// The most bytes read from one file. A file with a line of 1023
// three-byte characters for each of the 656 ids holds about 2 MB.
constexpr uint64_t kLanguageFileMaxBytes = 8u * 1024 * 1024;
// The read buffer the reader gives a stream that has none.
constexpr size_t kLanguageReadBuffer = 16384;

enum class LanguageLineKind {
  kComment,   // "#" first
  kNoTokens,  // nothing left after escapes and the split
  kNameOnly,  // one token: no text
  kEntry,     // a name and a text
};

// One parsed piece. name and text are zero-terminated; they point into the
// line's own buffer (or at an empty text) and stay valid until the line is
// parsed again.
struct LanguageLine {
  LanguageLineKind kind = LanguageLineKind::kNoTokens;
  const WChar* name = buffer;
  size_t nameLength = 0;
  const WChar* text = buffer;
  size_t textLength = 0;
  // Whether the line may hold a "%"; false only when it holds none, and
  // its text then reads no argument.
  bool percent = false;
  WChar buffer[kLanguagePieceChars + 1] = {};

  LanguageLine() = default;
  LanguageLine(const LanguageLine&) = delete;
  LanguageLine& operator=(const LanguageLine&) = delete;
};

// Parses one piece of `length` units (no terminator needed).
void ParseLanguageLine(const WChar* piece, size_t length, LanguageLine& line);

// Reads a language file's bytes as UTF-8 text in pieces: a byte-order mark
// at the very start is skipped, CR before LF is dropped, a piece ends after
// a line feed or when it holds kLanguagePieceChars units. Memory stays
// bounded whatever the file holds, and reading stops after
// kLanguageFileMaxBytes bytes (see TooLong).
//
// The bytes come in spans from the stream's memory or its read buffer
// (CMyStream::ReadSpan); a stream that has neither, such as a file opened
// without buffering, is given a read buffer of kLanguageReadBuffer bytes,
// so a file costs one read call per buffer, not one per byte. Nothing else
// may use the stream while the reader reads it.
class CLanguageFileReader {
public:
  explicit CLanguageFileReader(CMyStream& stream) : stream_(stream) {}
  CLanguageFileReader(const CLanguageFileReader&) = delete;
  CLanguageFileReader& operator=(const CLanguageFileReader&) = delete;
  // The next piece (terminated, with its line feed if it had one); false at
  // the end of the file or at the bound.
  bool NextPiece(const WChar** piece, size_t* length);
  // The next piece parsed into line, as ParseLanguageLine parses it; false
  // at the end of the file or at the bound. A plain "NAME=text" line, as
  // most are, is taken from what reading it learnt, without a second scan.
  bool NextLine(LanguageLine& line);
  // Whether reading stopped at kLanguageFileMaxBytes with more bytes in
  // the stream: the file is no language file, and its pieces so far are
  // not to be used.
  bool TooLong() const { return tooLong_; }

private:
  int NextUnit();  // next UTF-16 unit, -1 at the end
  int NextByte() {
    if (pushed_ != -2) {
      int byte = pushed_;
      pushed_ = -2;
      return byte;
    }
    return next_ != end_ ? *next_++ : NextSpan();
  }
  int NextSpan();  // the first byte of the next span, -1 at the end
  size_t ReadPiece(WChar* piece);  // into piece (kLanguagePieceChars + 1 units)
  size_t CopyPlain(WChar* piece, size_t at);
  void NoteUnit(int unit, size_t at);
  void PushBack(int byte) { pushed_ = byte; }

  CMyStream& stream_;
  const uint8_t* next_ = nullptr;  // the unread rest of the current span
  const uint8_t* end_ = nullptr;
  uint64_t taken_ = 0;  // bytes taken from the stream
  bool byBytes_ = false;  // no spans to be had: ReadByte
  bool tooLong_ = false;
  bool started_ = false;
  int pushed_ = -2;  // -2: nothing pushed back
  int pendingUnit_ = -1;
  // What the current piece holds, for NextLine: its first "=", whether it
  // holds more the split or the escapes look at (another "=", a quote, a
  // backslash, a NUL), and whether it holds a "%".
  size_t equalsAt_ = 0;
  bool intricate_ = false;
  bool percent_ = false;
  WChar buffer_[kLanguagePieceChars + 1];
};

// ---- the arguments a text reads ----
//
// Conversions are read as the library's wide printf engine reads them (see
// foundation/myprintf.h): "%%" is a literal percent sign; any other "%"
// starts a conversion of flags, width, precision, size and a letter. The
// checker is stricter than the engine, which prints an unknown letter as
// itself and stops at a "%" at the very end: a conversion is refused when
// it has no letter or one that is none of d i D u U o O x X p P c C s S e
// E f g G ("%n", "%-%", "50% Rabatt"), or when its width or precision
// exceeds kMaxConversionField; a text is refused when it holds more than
// kMaxTextConversions. A percent sign meant as such is written "%%" ("50%
// sicher" holds "% s", a conversion).

// The widest field a text may ask for: a larger one would let a language
// file pad one line to megabytes.
constexpr int kMaxConversionField = 128;
// The most conversions one text may hold.
constexpr size_t kMaxTextConversions = 16;

// What a conversion reads from the argument list.
enum class TextArgument : uint8_t {
  kInt,       // an int (also a "*" width or precision)
  kShortInt,  // an int shown cut to 16 bits ("h")
  kInt64,     // ll q j t z I I64
  kDouble,
  kPointer,
  kWideChar,  // an int shown as a UTF-16 unit
  kAnsiChar,  // an int shown as a character of the ANSI code page
  kWideText,  // const WChar*: %s %ls %ws
  kAnsiText,  // const char* in the ANSI code page: %S %hs
  kUtf8Text,  // const char* in UTF-8: %IS
};

// One conversion: its letter in lower case, with the letters that show
// the same value the same way folded (i D -> d, U -> u, O -> o, C -> c,
// S -> s; '*' for a width or precision taken from the arguments), and what
// it reads. Upper and lower case of x e g p differ only in how digits or
// the prefix look and fold too.
struct TextConversion {
  char letter;
  TextArgument argument;
  bool operator==(const TextConversion& other) const {
    return letter == other.letter && argument == other.argument;
  }
};

// Lists the conversions of a zero-terminated text into out (capacity
// entries); the count, or -1 when the text holds a conversion the checker
// refuses or more than `capacity` conversions.
int ListTextConversions(const WChar* text, TextConversion* out, size_t capacity);

// Whether text reads the same arguments as reference, in the same order
// and with the same conversions; false when either is refused by
// ListTextConversions. Flags, widths and precisions within the bounds may
// differ.
bool SameConversions(const WChar* text, const WChar* reference);

// A reference's conversions listed once, so that many texts are checked
// against it without reading it again.
struct TextConversionList {
  int count;  // -1: the reference is refused
  TextConversion items[kMaxTextConversions];

  explicit TextConversionList(const WChar* reference = nullptr)
      : count(ListTextConversions(reference, items, kMaxTextConversions)) {}
};
// The same for a zero-terminated text of `length` units (a faster scan).
bool SameConversions(const WChar* text, size_t length, const TextConversionList& reference);

}  // namespace mapilib
