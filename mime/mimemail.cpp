/*
 * Assembles a MIME mail and writes it to a stream in this order: raw lines, top-level headers,
 * then one root part. The root is either a file part, whose data stream becomes its body, or a
 * multipart container whose children are written between boundary lines. Part headers are kept in
 * hash tables of CMimeHeader, and each header may carry a table of parameters whose names ignore
 * case. All output passes through CMimeSink, a staging buffer in front of the stream that records
 * the first write failure and reports it from Flush. Each writer flushes its sink before a child
 * writes straight to the same stream, which keeps the bytes in order.
 */
#include "mime/mimemail.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/asciitext.h"
#include "foundation/myprintf.h"
#include "foundation/platform.h"
#include "mime/mimeencode.h"

namespace tarvixlib {

namespace {

// Names of the transfer encodings in matching order, with the index each
// one reports ("UUENCODE" shares the index of "X-UUENCODE").
struct EncodingName {
  const char* name;
  int index;
};
// The first name that the value starts with, ignoring case, wins, so text after the name is
// ignored: "base64; x" gives kMimeEncodingBase64.
constexpr EncodingName kEncodingNames[] = {
    {"BASE64", kMimeEncodingBase64}, {"QUOTED-PRINTABLE", kMimeEncodingQuotedPrintable},
    {"8BIT", kMimeEncoding8Bit},     {"7BIT", kMimeEncoding7Bit},
    {"BINARY", kMimeEncodingBinary}, {"X-UUENCODE", kMimeEncodingUuencode},
    {"UUENCODE", kMimeEncodingUuencode},
};

constexpr const char kContentType[] = "Content-Type";
constexpr const char kTransferEncoding[] = "Content-Transfer-Encoding";

// A top-level header: both texts live in the same allocation behind it.
struct CMimeTopHeader {
  const char* name;
  const char* value;  // null: written as "name:" alone
};

// Body pieces are a multiple of 57 bytes, so that every base64 line but
// the last one of the body is a full line.
static_assert(CMimePartFile::kDefaultReadPiece % CMimeBase64::kLineBytes == 0);

// Reads until `length` bytes are there or the stream ends: a short read in
// the middle of a stream must not end the body early.
size_t ReadFull(CMyStream& stream, uint8_t* buffer, size_t length) {
  size_t got = 0;
  while (got < length) {
    size_t n = stream.ReadBuffered(buffer + got, length - got);
    // A zero-byte read stops the loop, and the short count it returns is what tells WriteBody the
    // body has ended.
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Atomic, so MakeBoundary calls on different threads still get distinct counter values.
std::atomic<uint32_t> g_boundaryCounter{0};

}  // namespace

int MimeEncodingOf(const char* value) {
  // A part with no Content-Transfer-Encoding counts as 7bit; a value that matches no name gives
  // kMimeEncodingUnknown.
  if (!value) return kMimeEncoding7Bit;
  for (const EncodingName& e : kEncodingNames) {
    if (AsciiStartsWithNoCase(value, e.name)) return e.index;
  }
  return kMimeEncodingUnknown;
}

// ---- CMimeSink ----

size_t CMimeSink::Write(const void* data, size_t length) {
  const auto* in = static_cast<const char*>(data);
  // Data that does not fit in the space left flushes the staged bytes first. Data of at least
  // kStaging bytes then goes straight to the stream, and smaller data goes into the emptied
  // buffer. A stream failure is only recorded, and it shows up in Flush's result.
  if (length > kStaging - used_) {
    Flush();
    if (length >= kStaging) {
      WriteBulk(in, length);
      return length;
    }
  }
  std::memcpy(buffer_ + used_, in, length);
  used_ += length;
  return length;
}

size_t CMimeSink::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formats through this sink and returns the number of characters produced, which the header
  // writers use as a column count.
  size_t n = FormatToSeqV(*this, format, args);
  va_end(args);
  return n;
}

bool CMimeSink::Flush() {
  // The staged bytes are dropped whether or not the write succeeds; once failed_ is set, later
  // data is discarded and every Flush returns false.
  if (used_ && !failed_ && stream_.WriteBuffered(buffer_, used_) != used_) failed_ = true;
  used_ = 0;
  return !failed_;
}

bool CMimeSink::WriteBulk(const void* data, size_t length) {
  // Staged bytes go out before the bulk data, so the output keeps the order of the calls.
  if (!Flush()) return false;
  if (length && stream_.WriteBuffered(data, length) != length) failed_ = true;
  return !failed_;
}

// ---- headers ----

CMimeHeader::CMimeHeader(const char* name) : name_(name) {}

CMimeHeader::~CMimeHeader() { delete parameters_; }

bool CMimeHeader::SetParameter(const char* name, const char* value) {
  if (!name) return false;
  if (!parameters_) {
    // Created on first use; exactCase false makes parameter names match regardless of letter case.
    parameters_ = new (std::nothrow) ParameterTable(kBuckets, /*exactCase=*/false);
    if (!parameters_) return false;
  }
  CMyStringA* existing = nullptr;
  // An existing parameter is given its new value in place rather than added a second time.
  if (parameters_->Get(name, &existing)) {
    existing->Assign(value);
    return true;
  }
  auto* text = new (std::nothrow) CMyStringA(value);
  if (!text) return false;
  // The table takes the string only if Set succeeds; otherwise it is freed here.
  if (!parameters_->Set(name, text)) {
    delete text;
    return false;
  }
  return true;
}

const char* CMimeHeader::GetParameter(const char* name) const {
  CMyStringA* value = nullptr;
  // Null when the header has no parameters or none of this name.
  return parameters_ && parameters_->Get(name, &value) ? value->GetString() : nullptr;
}

CMimeHeader* CMimeHeaderTable::Find(const char* name) const {
  CMimeHeader* header = nullptr;
  return Get(name, &header) ? header : nullptr;
}

// Creates the header on first use. With a parameter name, only that parameter is set; without one,
// the header's value is set. So SetHeader(Content-Type, null, "multipart/mixed") followed by
// SetHeader(Content-Type, "boundary", b) builds one header.
bool CMimeHeaderTable::SetHeader(const char* name, const char* parameter, const char* value) {
  if (!name) return false;
  CMimeHeader* header = Find(name);
  if (!header) {
    header = new (std::nothrow) CMimeHeader(name);
    if (!header) return false;
    if (!Set(name, header)) {
      delete header;
      return false;
    }
  }
  if (parameter) return header->SetParameter(parameter, value);
  header->SetValue(value);
  return true;
}

const char* CMimeHeaderTable::GetHeader(const char* name, const char* parameter,
                                        const char* defaultValue) const {
  const CMimeHeader* header = Find(name);
  if (!header) return defaultValue;
  // With no parameter asked for, the header's value is returned as it is, and the default is not
  // used.
  if (!parameter) return header->Value();
  const char* value = header->GetParameter(parameter);
  return value ? value : defaultValue;
}

// ---- folding ----

void WriteFoldedHeader(CMimeSink& out, const char* name, const char* value) {
  // A null or empty value writes "name:" and the line end alone.
  if (!value || !*value) {
    out.Format("%s:\r\n", name);
    return;
  }
  // The column starts after "name: ", as counted by Format.
  size_t column = out.Format("%s: ", name);
  size_t length = std::strlen(value);
  char quote = 0;  // the character that opened the current quoted stretch
  for (size_t i = 0; i < length; ++i) {
    char c = value[i];
    // A line past 800 columns is broken even inside quotes.
    if (column > 800) {
      out.Write("\r\n\t", 3);
      column = 0;
    }
    // Inside a quoted stretch nothing is folded; only the closing character is watched for.
    if (quote) {
      if (c == quote) quote = 0;
    } else {
      // Folding needs a following character, so a trailing ';' or blank never starts an empty
      // continuation line.
      if (i + 1 < length) {
        // Breaks after a semicolon once past column 40; a single blank after it is skipped,
        // because the tab that opens the next line takes its place.
        if (c == ';' && column > 40) {
          out.Write(";\r\n\t", 4);
          if (value[i + 1] == ' ' || value[i + 1] == '\t') ++i;
          column = 0;
          continue;
        }
        // Past column 81, the blank itself is replaced by the line break and tab.
        if ((c == ' ' || c == '\t') && column > 81) {
          out.Write("\r\n\t", 3);
          column = 0;
          continue;
        }
      }
      // An apostrophe opens a quote only at the start or after a blank, so the one in "don't" does
      // not.
      bool afterBlank = i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t';
      if (c == '"' || (c == '\'' && afterBlank)) quote = c;
    }
    out.PutChar(c);
    // A newline inside the value starts a new line, so the column count restarts.
    column = c == '\n' ? 0 : column + 1;
  }
  out.Write("\r\n", 2);
}

bool WriteFoldedHeader(CMyStream& stream, const char* name, const char* value) {
  CMimeSink out(stream);
  WriteFoldedHeader(out, name, value);
  // The result is false if any write to the stream failed.
  return out.Flush();
}

// ---- parts ----

int CMimePart::GetEncoding() const {
  // A missing header is passed as null, which MimeEncodingOf reads as 7bit.
  const CMimeHeader* header = headers_.Find(kTransferEncoding);
  return MimeEncodingOf(header ? header->Value() : nullptr);
}

void CMimePart::WriteHeaders(CMimeSink& out) const {
  // First pass: Content headers, written with their parameters quoted, on one line or folded
  // before a parameter.
  for (CMyHashEntry* e = headers_.First(); e; e = headers_.Next(e)) {
    const CMimeHeader* header = CMimeHeaderTable::ValueOf(e);
    if (!AsciiStartsWithNoCase(header->Name(), "Content")) continue;
    size_t n = out.Format("%s: %s", header->Name(), header->Value());
    const CMimeHeader::ParameterTable* params = header->Parameters();
    for (CMyHashEntry* p = params ? params->First() : nullptr; p; p = params->Next(p)) {
      const char* pname = CMimeHeader::ParameterTable::KeyOf(p);
      const char* pvalue = CMimeHeader::ParameterTable::ValueOf(p)->GetString();
      // n is the length of the current line. Once it passes 75, the parameter starts a new line.
      // Subtracting 3 drops ";\r\n" from the count, so x="y" yields 9 characters and leaves n at
      // 6: the tab plus x="y".
      if (n <= 75) {
        n += out.Format("; %s=\"%s\"", pname, pvalue);
      } else {
        n = out.Format(";\r\n\t%s=\"%s\"", pname, pvalue) - 3;
      }
    }
    out.Write("\r\n", 2);
  }
  // Second pass: every other header, folded.
  for (CMyHashEntry* e = headers_.First(); e; e = headers_.Next(e)) {
    const CMimeHeader* header = CMimeHeaderTable::ValueOf(e);
    if (AsciiStartsWithNoCase(header->Name(), "Content")) continue;
    WriteFoldedHeader(out, header->Name(), header->Value());
  }
}

CMimePartFile::~CMimePartFile() {
  if (ownsStream_) delete data_;
}

void CMimePartFile::SetReadPiece(size_t bytes) {
  constexpr size_t kMaxPiece = kDefaultReadPiece * 64;  // a piece is allocated whole
  // Rounds up to whole 57-byte lines, at least one line: 100 bytes gives 2 lines, or 114 bytes.
  // Above the cap, kMaxPiece is used, and it is itself a multiple of 57 through the static_assert.
  size_t lines = bytes / CMimeBase64::kLineBytes + (bytes % CMimeBase64::kLineBytes != 0);
  if (lines == 0) lines = 1;
  readPiece_ = lines < kMaxPiece / CMimeBase64::kLineBytes ? lines * CMimeBase64::kLineBytes
                                                            : kMaxPiece;
}

void CMimePartFile::SetDataStream(CMyStream* data) {
  // Any stream it owns is deleted on replacement, unless the same stream is set again.
  if (ownsStream_ && data_ != data) delete data_;
  data_ = data;
}

bool CMimePartFile::WriteMime(CMyStream& stream) {
  int e = GetEncoding();
  const char* type = GetHeader(kContentType, nullptr, nullptr);
  // Message parts keep their declared encoding. Other parts are relabelled: quoted-printable, 8bit
  // and 7bit become quoted-printable, and base64 and binary become base64. The header is changed
  // before it is written.
  bool message = type && (AsciiStartsWithNoCase(type, "message") || AsciiStartsWithNoCase(type, "text/rfc822"));
  if (!message) {
    if (e == kMimeEncodingQuotedPrintable || e == kMimeEncoding8Bit || e == kMimeEncoding7Bit) {
      SetHeader(kTransferEncoding, nullptr, "quoted-printable");
      e = kMimeEncodingQuotedPrintable;
    } else if (e == kMimeEncodingBase64 || e == kMimeEncodingBinary) {
      SetHeader(kTransferEncoding, nullptr, "base64");
      e = kMimeEncodingBase64;
    }
  }
  CMimeSink out(stream);
  WriteHeaders(out);
  // An empty line separates the headers from the body.
  out.Write("\r\n", 2);
  if (!WriteBody(out, e)) return false;
  return out.Flush();
}

bool CMimePartFile::WriteBody(CMimeSink& out, int encoding) {
  if (!data_) return true;  // a part without data has an empty body
  // Small bodies (most parts) get a buffer of their own size, not a full
  // piece; the piece stays a multiple of 57 bytes.
  size_t piece = readPiece_;
  // The offset after seeking with origin 2 is taken as the data's size; a negative result keeps
  // the full piece.
  int64_t size = data_->SeekBuffered(0, 2);
  if (size >= 0 && static_cast<uint64_t>(size) < piece) {
    // For example, a size of 100 gives 2 lines, a 114-byte piece; a size of 0 still gives one
    // 57-byte line.
    size_t lines = (static_cast<size_t>(size) + CMimeBase64::kLineBytes - 1) / CMimeBase64::kLineBytes;
    piece = (lines ? lines : 1) * CMimeBase64::kLineBytes;
  }
  // The data is read from its start; if that seek fails, the body is abandoned.
  if (data_->SeekBuffered(0, 0) != 0) return false;
  // One allocation holds the input piece followed by room for its encoded form; copying the body
  // as it is needs no extra room.
  size_t outSize = encoding == kMimeEncodingBase64 ? CMimeBase64::EncodedSize(piece)
                   : encoding == kMimeEncodingQuotedPrintable
                       ? CMimeQuotedPrintable::MaxStepOutput(piece)
                       : 0;
  auto* in = static_cast<uint8_t*>(std::malloc(piece + outSize));
  if (!in) return false;
  char* encoded = reinterpret_cast<char*>(in + piece);
  bool ok = true;
  CMimeQuotedPrintable qp;
  for (;;) {
    // A body that fills its last piece exactly is followed by one more, empty read; that short
    // read ends the loop and lets quoted-printable finish.
    size_t got = ReadFull(*data_, in, piece);
    if (encoding == kMimeEncodingBase64) {
      ok = out.WriteBulk(encoded, CMimeBase64::Encode(in, got, encoded));
    } else if (encoding == kMimeEncodingQuotedPrintable) {
      // The encoder's state carries across pieces; Finish is called only with the last, short
      // piece.
      size_t n = qp.Step(in, got, encoded);
      if (got < piece) n += qp.Finish(encoded + n);
      ok = out.WriteBulk(encoded, n);
    } else {
      ok = out.WriteBulk(in, got);
    }
    if (!ok || got < piece) break;
  }
  std::free(in);
  return ok;
}

CMimePartMulti::CMimePartMulti(CMimePart* firstChild) {
  // Each container gets a fresh boundary, which is stored as the boundary parameter of its
  // Content-Type.
  CMyStringA boundary = MakeBoundary();
  SetHeader(kContentType, nullptr, "multipart/mixed");
  SetHeader(kContentType, "boundary", boundary.GetString());
  if (firstChild) AddChild(firstChild, /*front=*/true);
}

bool CMimePartMulti::AddChild(CMimePart* child, bool front) {
  // Null and the container itself are refused; the parent link is set only after the list has
  // taken the child.
  if (!child || child == this) return false;
  if (!(front ? children_.AddHead(child) : children_.AddTail(child))) return false;
  child->SetParent(this);
  return true;
}

bool CMimePartMulti::WriteMime(CMyStream& stream) {
  CMimeSink out(stream);
  WriteHeaders(out);
  out.Write("\r\n", 2);
  const char* boundary = GetHeader(kContentType, "boundary", nullptr);
  // The preamble is written only by the outermost container.
  if (!Parent()) out.Format("%s\r\n", kPreamble);
  for (CMyPtrListNode* node = children_.Head(); node; node = node->next) {
    out.Format("\r\n--%s\r\n", boundary);
    // The staged boundary must reach the stream before the child writes to that stream directly.
    if (!out.Flush()) return false;
    if (!CMyPtrListT<CMimePart>::DataOf(node)->WriteMime(stream)) return false;
  }
  // The closing boundary carries the trailing "--".
  out.Format("\r\n--%s--\r\n", boundary);
  return out.Flush();
}

// ---- the document ----

CMimeMail::CMimeMail() = default;

// The mail owns the root part.
CMimeMail::~CMimeMail() { delete root_; }

CMyStream* CMimeMail::CreateDataStream() {
  const char* name = storageName_.GetString();
  // An empty name or ":mem" (any letter case) gives a memory buffer. Any other name, with one
  // leading ':' removed (":abc" becomes "abc"), gives a mixed stream with kMemoryThreshold.
  if (!*name || AsciiEqualsNoCase(name, ":mem")) return new (std::nothrow) CMyStreamBuf();
  if (*name == ':') ++name;
  return new (std::nothrow) CMyStreamMixed(name, kMemoryThreshold);
}

bool CMimeMail::AddRawLine(const char* line) {
  if (!line) return false;
  size_t length = std::strlen(line);
  // The line is copied, so the caller's buffer need not outlive the call; WriteMime writes it as
  // given, followed by a line end.
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return false;
  std::memcpy(copy, line, length + 1);
  if (!rawLines_.AddTail(copy)) {
    std::free(copy);
    return false;
  }
  return true;
}

bool CMimeMail::AddHeader(const char* name, const char* value, bool front) {
  if (!name) return false;
  size_t nameLength = std::strlen(name);
  size_t valueLength = value ? std::strlen(value) : 0;
  // Name and value follow the record in one block: for name "To" and value "x", the size is the
  // record plus 3 plus 2 bytes, and one free releases all of it.
  auto* record = static_cast<CMimeTopHeader*>(
      std::malloc(sizeof(CMimeTopHeader) + nameLength + 1 + (value ? valueLength + 1 : 0)));
  if (!record) return false;
  char* text = reinterpret_cast<char*>(record + 1);
  std::memcpy(text, name, nameLength + 1);
  record->name = text;
  record->value = nullptr;
  if (value) {
    std::memcpy(text + nameLength + 1, value, valueLength + 1);
    record->value = text + nameLength + 1;
  }
  if (!(front ? headers_.AddHead(record) : headers_.AddTail(record))) {
    std::free(record);
    return false;
  }
  return true;
}

CMimePartFile* CMimeMail::NewTextPart(CMimePartMulti* parent) {
  CMyStream* data = CreateDataStream();
  if (!data) return nullptr;
  auto* part = new (std::nothrow) CMimePartFile(/*ownsStream=*/true, data);
  if (!part) {
    delete data;
    return nullptr;
  }
  // Only the parent link is set; the part is not put in any children list here.
  part->SetParent(parent);
  if (!part->SetHeader(kContentType, nullptr, "text/plain") ||
      !part->SetHeader(kContentType, "charset", "iso-8859-1") ||
      !part->SetHeader(kTransferEncoding, nullptr, "quoted-printable")) {
    // Deleting the part also deletes its data stream, which it owns.
    delete part;
    return nullptr;
  }
  return part;
}

bool CMimeMail::AddPart(CMimePart* part, bool front) {
  if (!part || part == root_) return false;
  // The first part becomes the root.
  if (!root_) {
    part->SetParent(nullptr);
    root_ = part;
    return true;
  }
  // A second part placed next to a file part wraps that root in a new multipart/mixed, which takes
  // it as its first child.
  if (!root_->IsContainer()) {
    auto* multi = new (std::nothrow) CMimePartMulti(root_);
    if (!multi || multi->Children().Count() != 1) {
      if (multi) delete multi;  // it did not take the old root
      return false;
    }
    root_ = multi;
  }
  return static_cast<CMimePartMulti*>(root_)->AddChild(part, front);
}

bool CMimeMail::WriteMime(CMyStream& stream) {
  {
    CMimeSink out(stream);
    for (CMyPtrListNode* node = rawLines_.Head(); node; node = node->next) {
      out.Format("%s\r\n", static_cast<const char*>(node->data));
    }
    for (CMyPtrListNode* node = headers_.Head(); node; node = node->next) {
      const auto* header = static_cast<const CMimeTopHeader*>(node->data);
      WriteFoldedHeader(out, header->name, header->value);
    }
    if (!out.Flush()) return false;
  }
  // A mail without parts consists of its headers alone.
  return root_ ? root_->WriteMime(stream) : true;
}

CMyStringA MakeBoundary() {
  // The counter starts at 1, and together with the time in seconds and the tick count it keeps
  // boundaries made within one second apart.
  uint32_t counter = g_boundaryCounter.fetch_add(1) + 1;
  auto seconds = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  auto ticks = static_cast<uint32_t>(platform::TickCountMs());
  CMyStringA boundary;
  boundary.Format("----=_NextPart_%X_%X_%X", seconds, ticks, counter);
  return boundary;
}

}  // namespace tarvixlib
