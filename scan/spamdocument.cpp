#include "scan/spamdocument.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/asciitext.h"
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
bool AddBody(tarvixlib::CMimeMail& mail, CMyStream* body, const char* type, bool front) {
  if (!body) return true;
  {
    CSpamBodyStream probe(*body);
    if (!probe.HasText()) return true;
  }
  tarvixlib::CMimePartFile* part = mail.NewTextPart(nullptr);
  if (!part) return false;
  auto* data = new (std::nothrow) CSpamBodyStream(*body);
  if (!data) {
    delete part;
    return false;
  }
  part->SetDataStream(data);  // the part owns it now
  part->SetReadPiece(kSpamBodyPiece);
  if (!part->SetHeader("Content-Type", nullptr, type) ||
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

}  // namespace

TransportHeaderBlock ReadTransportHeaderBlock(CMyStream& text, CTransportHeaderSink& sink) {
  CHeaderBlockReader reader(text, sink);
  return reader.Read();
}

size_t CSpamBodyStream::Read(void* buffer, size_t length) {
  if (ended_) return 0;
  size_t room = kMaxSpamBody - position_;
  if (length > room) length = room;
  if (length == 0) return 0;
  size_t got = body_.ReadBuffered(buffer, length);
  if (got > length) got = length;
  if (const void* nul = std::memchr(buffer, '\0', got)) {
    got = static_cast<const char*>(nul) - static_cast<const char*>(buffer);
    ended_ = true;
  }
  if (got == 0) ended_ = true;
  position_ += got;
  return got;
}

bool CSpamBodyStream::Seek(int64_t offset, int64_t* newPosition, int origin) {
  if (offset != 0 || (origin != 0 && origin != 1)) return false;
  if (origin == 0) {
    if (body_.SeekBuffered(0, 0) != 0) return false;
    position_ = 0;
    ended_ = false;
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

bool WriteSpamDocument(CMyStream& headerText, CMyStream* plainBody, CMyStream* htmlBody,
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
    ok = AddBody(mail, plainBody, "text/plain", /*front=*/true) &&
         AddBody(mail, htmlBody, "text/html", /*front=*/false) && mail.WriteMime(out);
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
