#include "scan/spamdocument.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/asciitext.h"
#include "foundation/textconv.h"
#include "mime/mimemail.h"

namespace mapilib {
namespace {

using tarvixlib::CMyStream;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A header line: a field name (no blank, tab or colon in it), optional
// blanks or tabs, a colon. Gives the name's length and where the value
// begins.
bool SplitHeaderLine(const char* line, size_t length, size_t* nameLength, size_t* valueStart) {
  size_t i = 0;
  while (i < length && !IsBlank(line[i]) && line[i] != ':') ++i;
  if (i == 0) return false;
  *nameLength = i;
  while (i < length && IsBlank(line[i])) ++i;
  if (i == length || line[i] != ':') return false;
  *valueStart = i + 1;
  return true;
}

// MIME's own headers (Content-Type, Content-Transfer-Encoding, ...): their
// presence is what makes the message worth a document.
bool IsContentHeader(const char* name, size_t length) {
  static constexpr char kContent[] = "content";
  constexpr size_t n = sizeof kContent - 1;
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tarvixlib::AsciiLower(name[i]) != kContent[i]) return false;
  return true;
}

// One pass over a header block: each header waits here until the line
// after it shows whether continuation lines follow.
class CHeaderBlockReader {
public:
  CHeaderBlockReader(CMyStream& text, CTransportHeaderSink& sink) : text_(text), sink_(sink) {}
  ~CHeaderBlockReader() { std::free(pending_); }
  CHeaderBlockReader(const CHeaderBlockReader&) = delete;
  CHeaderBlockReader& operator=(const CHeaderBlockReader&) = delete;

  TransportHeaderBlock Read();

private:
  enum class Pending { kNone, kKept, kDropped };

  // The rest of a line cut at the line limit is read and forgotten.
  void SkipRestOfLine();
  bool Start(const char* name, size_t nameLength, const char* value, size_t valueLength);
  void Continue(const char* line, size_t length);
  // Hands the waiting header to the sink (when it is kept and has a value).
  bool Finish();

  CMyStream& text_;
  CTransportHeaderSink& sink_;
  TransportHeaderBlock result_;
  uint64_t consumed_ = 0;  // bytes taken from the text
  // The waiting header: its name, a NUL, its value so far.
  char* pending_ = nullptr;
  size_t used_ = 0;
  size_t nameLength_ = 0;
  Pending state_ = Pending::kNone;
  bool full_ = false;  // a continuation did not fit: the header ends there
};

void CHeaderBlockReader::SkipRestOfLine() {
  while (consumed_ < kMaxTransportHeaderBytes) {
    int c = text_.ReadByte();
    if (c < 0) return;
    ++consumed_;
    if (c == '\n') return;
  }
}

bool CHeaderBlockReader::Start(const char* name, size_t nameLength, const char* value,
                               size_t valueLength) {
  full_ = false;
  if (IsContentHeader(name, nameLength)) {
    result_.contentSeen = true;
    state_ = Pending::kDropped;
    return true;
  }
  if (!pending_) {
    pending_ = static_cast<char*>(std::malloc(kMaxUnfoldedHeader + 1));
    if (!pending_) return false;
  }
  // A line is at most kMaxHeaderLine bytes: name and value fit.
  static_assert(kMaxHeaderLine + 1 <= kMaxUnfoldedHeader);
  std::memcpy(pending_, name, nameLength);
  pending_[nameLength] = '\0';
  std::memcpy(pending_ + nameLength + 1, value, valueLength);
  nameLength_ = nameLength;
  used_ = nameLength + 1 + valueLength;
  state_ = Pending::kKept;
  return true;
}

void CHeaderBlockReader::Continue(const char* line, size_t length) {
  if (state_ != Pending::kKept || full_) return;
  if (length > kMaxUnfoldedHeader - used_) {
    full_ = true;
    return;
  }
  std::memcpy(pending_ + used_, line, length);
  used_ += length;
}

bool CHeaderBlockReader::Finish() {
  Pending state = state_;
  state_ = Pending::kNone;
  if (state != Pending::kKept) return true;
  size_t start = nameLength_ + 1;
  size_t end = used_;
  while (start < end && IsBlank(pending_[start])) ++start;
  while (end > start && IsBlank(pending_[end - 1])) --end;
  if (start == end) return true;  // nothing after the colon
  pending_[end] = '\0';
  if (!sink_.OnHeader(pending_, pending_ + start)) return false;
  ++result_.headers;
  return true;
}

TransportHeaderBlock CHeaderBlockReader::Read() {
  tarvixlib::CMyLineBuffer line;
  bool inBlock = false;
  while (consumed_ < kMaxTransportHeaderBytes) {
    int read = text_.ReadLineAlloc(line, kMaxHeaderLine + 1, 256);
    if (read == -1) break;  // the end of the text
    if (read == -2) {
      result_.complete = false;
      return result_;
    }
    consumed_ += line.taken;
    if (read == -3) SkipRestOfLine();
    const char* data = line.Text();
    const void* nul = std::memchr(data, '\0', line.length);
    size_t length = nul ? static_cast<const char*>(nul) - data : line.length;

    bool continuation = length > 0 && IsBlank(data[0]);
    size_t nameLength = 0, valueStart = 0;
    bool header = !continuation && SplitHeaderLine(data, length, &nameLength, &valueStart);
    if (!inBlock) {
      if (!header) continue;  // before the block
      inBlock = true;
    }
    if (header) {
      if (!Finish() || !Start(data, nameLength, data + valueStart, length - valueStart)) {
        result_.complete = false;
        return result_;
      }
    } else if (continuation) {
      Continue(data, length);
    } else {
      break;  // the end of the block
    }
  }
  if (!Finish()) result_.complete = false;
  return result_;
}

// The headers of the block go straight into the document.
class CDocumentHeaders : public CTransportHeaderSink {
public:
  explicit CDocumentHeaders(CMyStream& out) : out_(out) {}
  bool OnHeader(const char* name, const char* value) override {
    tarvixlib::WriteFoldedHeader(out_, name, value);
    return out_.Ok();
  }
  bool Flush() { return out_.Flush(); }

private:
  tarvixlib::CMimeSink out_;
};

// A body with text becomes a base64 text part of the document.
bool AddBody(tarvixlib::CMimeMail& mail, const SpamBody& body, const char* type, bool front) {
  if (!body.stream || !body.charset || !*body.charset) return true;
  {
    CSpamBodyStream probe(*body.stream);
    if (!probe.HasText()) return true;
  }
  tarvixlib::CMimePartFile* part = mail.NewTextPart(nullptr);
  if (!part) return false;
  auto* data = new (std::nothrow) CSpamBodyStream(*body.stream, body.charset);
  if (!data) {
    delete part;
    return false;
  }
  part->SetDataStream(data);  // the part owns it now
  part->SetReadPiece(kSpamBodyPiece);
  if (!part->SetHeader("Content-Type", nullptr, type) ||
      !part->SetHeader("Content-Type", "charset", body.charset) ||
      !part->SetHeader("Content-Transfer-Encoding", nullptr, "BASE64") ||
      !mail.AddPart(part, front)) {
    delete part;
    return false;
  }
  return true;
}

void Empty(CMyStream& out) {
  out.DiscardBuffers();
  out.Seek(0, nullptr, 0);
  out.Truncate();
}

// Windows code pages and the names mail programs give them (the IANA
// charset registry's names, as Windows labels its MIME bodies). multiByte:
// a character may take more than one byte.
struct CodePageCharset {
  uint32_t codePage;
  const char* name;
  bool multiByte;
};
constexpr CodePageCharset kCharsets[] = {
    {874, "windows-874", false},       {866, "ibm866", false},
    {932, "shift_jis", true},          {936, "gb2312", true},
    {949, "ks_c_5601-1987", true},     {950, "big5", true},
    {1250, "windows-1250", false},     {1251, "windows-1251", false},
    {1252, "windows-1252", false},     {1253, "windows-1253", false},
    {1254, "windows-1254", false},     {1255, "windows-1255", false},
    {1256, "windows-1256", false},     {1257, "windows-1257", false},
    {1258, "windows-1258", false},     {10000, "macintosh", false},
    {20127, "us-ascii", false},        {20866, "koi8-r", false},
    {21866, "koi8-u", false},          {28591, "iso-8859-1", false},
    {28592, "iso-8859-2", false},      {28593, "iso-8859-3", false},
    {28594, "iso-8859-4", false},      {28595, "iso-8859-5", false},
    {28596, "iso-8859-6", false},      {28597, "iso-8859-7", false},
    {28598, "iso-8859-8", false},      {28599, "iso-8859-9", false},
    {28603, "iso-8859-13", false},     {28605, "iso-8859-15", false},
    {38598, "iso-8859-8-i", false},    {50220, "iso-2022-jp", true},
    {50221, "iso-2022-jp", true},      {50222, "iso-2022-jp", true},
    {50225, "iso-2022-kr", true},      {51932, "euc-jp", true},
    {51949, "euc-kr", true},           {52936, "hz-gb-2312", true},
    {54936, "gb18030", true},          {65000, "utf-7", true},
    {65001, "utf-8", true},
};

bool IsUtf8Continuation(uint8_t c) { return (c & 0xC0) == 0x80; }
// A byte every charset of the table writes only as itself, never inside
// a character of more bytes (nor inside an escape sequence).
bool IsBlankOrBreak(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

const char* SpamCharsetOfCodePage(uint32_t codePage) {
  for (const CodePageCharset& c : kCharsets)
    if (c.codePage == codePage) return c.name;
  return nullptr;
}

// ---- CUtf8FromUtf16Stream ----

bool CUtf8FromUtf16Stream::NextUnit(uint16_t* unit) {
  if (holding_) {
    holding_ = false;
    *unit = heldUnit_;
    return true;
  }
  if (rawLength_ - rawPosition_ < 2) {
    // An odd byte of the last read waits for its other half.
    size_t carried = rawLength_ - rawPosition_;
    if (carried) raw_[0] = raw_[rawPosition_];
    rawPosition_ = 0;
    rawLength_ = carried;
    while (rawLength_ < 2) {
      size_t got = source_.ReadBuffered(raw_ + rawLength_, kUnitBytes - rawLength_);
      if (got == 0 || got > kUnitBytes - rawLength_) return false;
      rawLength_ += got;
    }
  }
  *unit = static_cast<uint16_t>(raw_[rawPosition_] | (raw_[rawPosition_ + 1] << 8));
  rawPosition_ += 2;
  return true;
}

bool CUtf8FromUtf16Stream::NextCodePoint(uint32_t* codePoint) {
  uint16_t unit;
  if (!NextUnit(&unit)) return false;
  if (unit < 0xD800 || unit > 0xDFFF) {
    *codePoint = unit;
    return true;
  }
  if (unit <= 0xDBFF) {
    uint16_t next;
    if (NextUnit(&next)) {
      if (next >= 0xDC00 && next <= 0xDFFF) {
        *codePoint = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (next - 0xDC00);
        return true;
      }
      heldUnit_ = next;  // not the other half: it is read on its own next
      holding_ = true;
    }
  }
  *codePoint = 0xFFFD;  // a half without its other half
  return true;
}

size_t CUtf8FromUtf16Stream::Read(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t n = 0;
  while (n < length) {
    if (pendingPosition_ < pendingLength_) {
      out[n++] = pending_[pendingPosition_++];
      continue;
    }
    uint32_t c;
    if (ended_ || !NextCodePoint(&c) || c == 0) {
      ended_ = true;
      break;
    }
    pendingPosition_ = 0;
    if (c < 0x80) {
      pending_[0] = static_cast<uint8_t>(c);
      pendingLength_ = 1;
    } else if (c < 0x800) {
      pending_[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
      pending_[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      pendingLength_ = 2;
    } else if (c < 0x10000) {
      pending_[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
      pending_[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      pending_[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      pendingLength_ = 3;
    } else {
      pending_[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
      pending_[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
      pending_[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      pending_[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
      pendingLength_ = 4;
    }
  }
  position_ += n;
  return n;
}

bool CUtf8FromUtf16Stream::Seek(int64_t offset, int64_t* newPosition, int origin) {
  if (offset != 0 || (origin != 0 && origin != 1)) return false;
  if (origin == 0) {
    if (source_.SeekBuffered(0, 0) != 0) return false;
    rawLength_ = rawPosition_ = 0;
    holding_ = false;
    pendingLength_ = pendingPosition_ = 0;
    ended_ = false;
    position_ = 0;
  }
  if (newPosition) *newPosition = static_cast<int64_t>(position_);
  return true;
}

TransportHeaderBlock ReadTransportHeaderBlock(CMyStream& text, CTransportHeaderSink& sink) {
  CHeaderBlockReader reader(text, sink);
  return reader.Read();
}

CSpamBodyStream::CSpamBodyStream(CMyStream& body, const char* charset) : body_(body) {
  if (!charset) return;
  for (const CodePageCharset& c : kCharsets) {
    if (!tarvixlib::TextEqualsNoCase(c.name, charset)) continue;
    if (c.codePage == 65001)
      cut_ = Cut::kUtf8;
    else if (c.multiByte)
      cut_ = Cut::kAfterBlank;
    return;
  }
}

size_t CSpamBodyStream::ReadBody(uint8_t* buffer, size_t length) {
  size_t got = length ? body_.ReadBuffered(buffer, length) : 0;
  if (got > length) got = length;
  if (const void* nul = std::memchr(buffer, '\0', got)) {
    got = static_cast<size_t>(static_cast<const uint8_t*>(nul) - buffer);
    ended_ = true;
  }
  if (got == 0) ended_ = true;
  return got;
}

void CSpamBodyStream::LoadTail() {
  tailLoaded_ = true;
  tailPosition_ = 0;
  // The window and one byte past the limit, if the body has it.
  size_t loaded = 0;
  while (!ended_ && loaded < sizeof tail_) loaded += ReadBody(tail_ + loaded, sizeof tail_ - loaded);
  size_t room = kMaxSpamBody - position_;  // the window's size
  if (loaded <= room) {
    tailLength_ = loaded;
    return;
  }
  // The body goes on past the limit: the cut falls between two characters.
  size_t cut = room;
  if (cut_ == Cut::kUtf8) {
    // Back over the continuation bytes of the character at the limit.
    size_t back = 0;
    while (back < 4 && back < cut && IsUtf8Continuation(tail_[cut - back])) ++back;
    if (back < 4 && back < cut && !IsUtf8Continuation(tail_[cut - back])) cut -= back;
  } else if (cut_ == Cut::kAfterBlank) {
    size_t i = room;
    while (i > 0 && !IsBlankOrBreak(tail_[i - 1])) --i;
    if (i > 0) cut = i;
  }
  tailLength_ = cut;
}

size_t CSpamBodyStream::Read(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  static_assert(kSpamCutWindow < kMaxSpamBody);
  constexpr size_t kTailStart = kMaxSpamBody - kSpamCutWindow;
  if (position_ < kTailStart) {
    if (ended_) return 0;
    size_t room = kTailStart - position_;
    size_t got = ReadBody(out, length < room ? length : room);
    position_ += got;
    return got;
  }
  if (!tailLoaded_) LoadTail();
  size_t left = tailLength_ - tailPosition_;
  if (length > left) length = left;
  std::memcpy(out, tail_ + tailPosition_, length);
  tailPosition_ += length;
  position_ += length;
  return length;
}

bool CSpamBodyStream::Seek(int64_t offset, int64_t* newPosition, int origin) {
  if (offset != 0 || (origin != 0 && origin != 1)) return false;
  if (origin == 0) {
    if (body_.SeekBuffered(0, 0) != 0) return false;
    position_ = 0;
    ended_ = false;
    tailLoaded_ = false;
    tailLength_ = tailPosition_ = 0;
  }
  if (newPosition) *newPosition = static_cast<int64_t>(position_);
  return true;
}

bool CSpamBodyStream::HasText() {
  if (!Seek(0, nullptr, 0)) return false;
  char first;
  bool text = Read(&first, 1) == 1;
  return Seek(0, nullptr, 0) && text;
}

bool WriteSpamDocument(CMyStream& headerText, const SpamBody& plain, const SpamBody& html,
                       CMyStream& out) {
  if (out.SeekBuffered(0, 0) != 0 || !out.Truncate()) {
    Empty(out);
    return false;
  }
  // The headers are written as they are read: the block is not held twice.
  TransportHeaderBlock block;
  bool ok;
  {
    CDocumentHeaders headers(out);
    block = ReadTransportHeaderBlock(headerText, headers);
    ok = headers.Flush() && block.complete;
  }
  if (ok && block.contentSeen) {
    tarvixlib::CMimeMail mail;
    ok = AddBody(mail, plain, "text/plain", /*front=*/true) &&
         AddBody(mail, html, "text/html", /*front=*/false) && mail.WriteMime(out);
  }
  if (ok && !block.contentSeen) {
    Empty(out);  // no MIME content: no document
  } else if (!ok || out.SeekBuffered(0, 0) != 0) {
    Empty(out);
    return false;
  }
  return true;
}

}  // namespace mapilib
