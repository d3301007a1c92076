// The message text: one message as lines a Python converter writes from an
// .eml file and reads back (standin/outlook/mailconv.py).
//
//   message
//     prop 0x0037001F 48656c6c6f          a property: tag, value
//     named DisclaimerSet 0x0003 1       a string-named property (public strings)
//     fault attachment-table             GetAttachmentTable fails
//     fault query-rows 2                 that QueryRows call of each of its
//                                        attachment tables fails (1: the first)
//     fault entry-id                     PR_ENTRYID cannot be read (MAPI_E_NOT_FOUND)
//     fault parent-entry-id              PR_PARENT_ENTRYID cannot be read (MAPI_E_NOT_FOUND)
//     fault open-stream 0x1000001F       OpenProperty(IID_IStream) of that exact tag
//                                        fails (one line per tag)
//     fault commit-stream 0x1013001E     Commit of a stream opened on that exact tag
//                                        fails and changes nothing (one line per tag)
//     attach
//       prop ...
//       prop 0x3701000D 0102...          an OLE object's native data (see below)
//       fault open-attach                OpenAttach of it fails
//       fault delete-attach              DeleteAttach of it fails
//       fault method-column              its attachment table row has no
//                                        PR_ATTACH_METHOD (the attachment has)
//       fault read-after 4096            a Read of its data stream fails (STG_E_READFAULT)
//                                        once that many bytes were read through it
//       message ... end                  an attached message
//     end
//   end
//
// Values: PT_LONG, PT_BOOLEAN, PT_I8, PT_SYSTIME in decimal; PT_UNICODE as
// the hex of its UTF-8 bytes; PT_STRING8 and PT_BINARY as the hex of their
// bytes; "-" for an empty text or binary.
//
// An OLE attachment (PR_ATTACH_METHOD 6, ATTACH_OLE) keeps its object in
// PR_ATTACH_DATA_OBJ as PT_OBJECT, 0x3701000D, the one PT_OBJECT property
// a text may give and only in an attachment; its value is the object's
// native data. OpenProperty(PR_ATTACH_DATA_OBJ, IID_IStorage) hands out a
// storage of class Package whose "\1Ole10Native" stream holds the data as
// OLE 1.0 keeps it: its size (4 bytes, little-endian), then the data. An
// attachment holds object data, binary data or an attached message, never
// two of them.
//
// Faults (MAPI_E_CALL_FAILED unless said otherwise) belong to what the
// store holds: a saved message keeps them, and they are written back, in
// the order listed above (tags in the order given).
// Unknown names and names in the wrong block are refused. An attachment's
// data streams are its PR_ATTACH_DATA_BIN stream and each stream of its OLE
// storage; each counts its own bytes, and a storage's CopyTo fails
// (STG_E_READFAULT) when it would read more than the fault allows.
#include <mapitags.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "mapistore.h"

namespace tarvixstandin {
namespace mapi {
namespace {

// Deeper than any reader follows attached messages, so that a test can
// give one more than it takes; the parser's recursion stays small.
constexpr int kMaxDepth = 1024;

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
  return out;
}

bool FromHex(const std::string& hex, std::string* bytes) {
  bytes->clear();
  if (hex == "-") return true;
  if (hex.size() % 2) return false;
  bytes->reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string ToHex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

bool ParseNumber(const std::string& text, ULONG type, int64_t* number) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno || *end) return false;
  if (type == PT_LONG && (v < -2147483648LL || v > 4294967295LL)) return false;
  if (type == PT_BOOLEAN && v != 0 && v != 1) return false;
  *number = v;
  return true;
}

bool ParseValue(ULONG tag, const std::string& text, Prop* p) {
  p->tag = tag;
  ULONG type = PROP_TYPE(tag);
  switch (type) {
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME:
      if (!ParseNumber(text, type, &p->number)) return false;
      if (type == PT_LONG) p->number = static_cast<LONG>(static_cast<uint32_t>(p->number));
      return true;
    case PT_UNICODE: {
      std::string utf8;
      if (!FromHex(text, &utf8)) return false;
      p->text = FromUtf8(utf8);
      return true;
    }
    case PT_STRING8:
    case PT_BINARY:
    case PT_OBJECT:
      return FromHex(text, &p->bytes);
    default:
      return false;
  }
}

std::string FormatValue(const Prop& p) {
  switch (PROP_TYPE(p.tag)) {
    case PT_LONG:
      return std::to_string(static_cast<uint32_t>(p.number));
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME:
      return std::to_string(p.number);
    case PT_UNICODE:
      return ToHex(ToUtf8(p.text));
    default:
      return ToHex(p.bytes);
  }
}

bool ParseTag(const std::string& text, ULONG* tag) {
  if (text.size() != 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str() + 2, &end, 16);
  if (*end) return false;
  *tag = static_cast<ULONG>(v);
  return true;
}

class CReader {
public:
  explicit CReader(const std::string& text) : in_(text) {}

  bool Read(MessageData* message, std::string* error) {
    std::vector<std::string> w;
    if (!Next(&w) || w.size() != 1 || w[0] != "message")
      return Fail(error, "the text does not start with \"message\"");
    if (!ReadMessage(message, 1, error)) return false;
    if (Next(&w)) return Fail(error, "text after the message's \"end\"");
    return true;
  }

private:
  bool Next(std::vector<std::string>* words) {
    std::string line;
    while (std::getline(in_, line)) {
      ++line_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t first = line.find_first_not_of(" \t");
      if (first == std::string::npos || line[first] == '#') continue;
      std::istringstream split(line);
      words->clear();
      for (std::string w; split >> w;) words->push_back(w);
      return true;
    }
    return false;
  }

  bool Fail(std::string* error, const std::string& what) {
    *error = "line " + std::to_string(line_) + ": " + what;
    return false;
  }

  bool ReadProp(const std::vector<std::string>& w, bool attach, std::vector<Prop>* props,
                std::string* error) {
    Prop p;
    if (w[0] == "prop" && w.size() == 3) {
      ULONG tag = 0;
      bool parsed = ParseTag(w[1], &tag);
      if (parsed && tag == kOleDataTag && !attach)
        return Fail(error, "object data outside an attachment");
      if (!parsed || (tag != kOleDataTag && !IsSupportedType(PROP_TYPE(tag))) ||
          !ParseValue(tag, w[2], &p))
        return Fail(error, "bad property \"" + w[1] + "\" or value");
    } else if (w[0] == "named" && w.size() == 4) {
      ULONG type;
      if (!ParseTag("0x0000" + w[2].substr(w[2].size() >= 6 ? 2 : 0), &type) || w[2].size() != 6 ||
          !IsSupportedType(type))
        return Fail(error, "bad type \"" + w[2] + "\"");
      ULONG id = NamedPropId(PS_PUBLIC_STRINGS, true, FromUtf8(w[1]), 0, true);
      if (!id || !ParseValue(PROP_TAG(type, id), w[3], &p))
        return Fail(error, "bad named property \"" + w[1] + "\"");
    } else {
      return Fail(error, "expected prop, named, fault, attach, message or end");
    }
    SetProp(*props, p);
    return true;
  }

  // A fault's count: a decimal number of at least `least`.
  bool FaultCount(const std::vector<std::string>& w, int64_t least, int64_t* count,
                  std::string* error) {
    if (w.size() != 3 || !ParseNumber(w[2], PT_I8, count) || *count < least)
      return Fail(error, "fault " + w[1] + " takes a number of at least " + std::to_string(least));
    return true;
  }

  bool ReadMessageFault(const std::vector<std::string>& w, MessageFaults* f, std::string* error) {
    int64_t count = 0;
    if (w.size() == 2 && w[1] == "attachment-table") {
      f->attachmentTable = true;
    } else if (w.size() >= 2 && w[1] == "query-rows") {
      if (!FaultCount(w, 1, &count, error)) return false;
      if (count > 0x7FFFFFFF) return Fail(error, "fault query-rows: too many calls");
      f->queryRows = static_cast<int>(count);
    } else if (w.size() == 2 && w[1] == "entry-id") {
      f->entryId = true;
    } else if (w.size() == 2 && w[1] == "parent-entry-id") {
      f->parentEntryId = true;
    } else if (w.size() >= 2 && (w[1] == "open-stream" || w[1] == "commit-stream")) {
      ULONG tag = 0;
      if (w.size() != 3 || !ParseTag(w[2], &tag))
        return Fail(error, "fault " + w[1] + " takes a property tag (0x and 8 hex digits)");
      auto& tags = w[1] == "open-stream" ? f->openStream : f->commitStream;
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
    } else {
      return Fail(error, "no message fault \"" + (w.size() > 1 ? w[1] : "") + "\"");
    }
    return true;
  }

  bool ReadAttachFault(const std::vector<std::string>& w, AttachFaults* f, std::string* error) {
    int64_t count = 0;
    if (w.size() == 2 && w[1] == "open-attach") {
      f->openAttach = true;
    } else if (w.size() == 2 && w[1] == "delete-attach") {
      f->deleteAttach = true;
    } else if (w.size() == 2 && w[1] == "method-column") {
      f->methodColumn = true;
    } else if (w.size() >= 2 && w[1] == "read-after") {
      if (!FaultCount(w, 0, &count, error)) return false;
      f->readAfter = count;
    } else {
      return Fail(error, "no attachment fault \"" + (w.size() > 1 ? w[1] : "") + "\"");
    }
    return true;
  }

  bool ReadMessage(MessageData* m, int depth, std::string* error) {
    if (depth > kMaxDepth) return Fail(error, "messages nested too deep");
    std::vector<std::string> w;
    while (Next(&w)) {
      if (w.size() == 1 && w[0] == "end") return true;
      if (w.size() == 1 && w[0] == "attach") {
        AttachData a;
        a.num = m->nextAttachNum++;
        if (!ReadAttach(&a, depth, error)) return false;
        m->attachments.push_back(std::move(a));
      } else if (w[0] == "fault") {
        if (!ReadMessageFault(w, &m->faults, error)) return false;
      } else if (!ReadProp(w, false, &m->props, error)) {
        return false;
      }
    }
    return Fail(error, "a message without \"end\"");
  }

  bool ReadAttach(AttachData* a, int depth, std::string* error) {
    std::vector<std::string> w;
    while (Next(&w)) {
      if (w.size() == 1 && w[0] == "end") return true;
      if (w.size() == 1 && w[0] == "message") {
        if (!a->embedded.empty()) return Fail(error, "a second attached message");
        a->embedded.emplace_back();
        if (!ReadMessage(&a->embedded[0], depth + 1, error)) return false;
      } else if (w[0] == "fault") {
        if (!ReadAttachFault(w, &a->faults, error)) return false;
      } else if (!ReadProp(w, true, &a->props, error)) {
        return false;
      }
      if (!a->embedded.empty() && FindProp(a->props, PROP_ID(PR_ATTACH_DATA_BIN)))
        return Fail(error, "an attachment with data and an attached message");
    }
    return Fail(error, "an attachment without \"end\"");
  }

  std::istringstream in_;
  int line_ = 0;
};

void WriteProps(const std::vector<Prop>& props, const std::string& indent, std::string* out) {
  char tag[16];
  for (const Prop& p : props) {
    std::wstring name;
    if (PROP_ID(p.tag) >= 0x8000) {
      if (!NamedPropName(PROP_ID(p.tag), &name)) continue;  // not in public strings: not kept
      std::snprintf(tag, sizeof tag, "0x%04lX", static_cast<unsigned long>(PROP_TYPE(p.tag)));
      *out += indent + "named " + ToUtf8(name) + " " + tag + " " + FormatValue(p) + "\n";
    } else {
      std::snprintf(tag, sizeof tag, "0x%08lX", static_cast<unsigned long>(p.tag));
      *out += indent + "prop " + tag + " " + FormatValue(p) + "\n";
    }
  }
}

void WriteFaults(const MessageFaults& f, const std::string& indent, std::string* out) {
  if (f.attachmentTable) *out += indent + "fault attachment-table\n";
  if (f.queryRows > 0) *out += indent + "fault query-rows " + std::to_string(f.queryRows) + "\n";
  if (f.entryId) *out += indent + "fault entry-id\n";
  if (f.parentEntryId) *out += indent + "fault parent-entry-id\n";
  char tag[16];
  for (ULONG t : f.openStream) {
    std::snprintf(tag, sizeof tag, "0x%08lX", static_cast<unsigned long>(t));
    *out += indent + "fault open-stream " + tag + "\n";
  }
  for (ULONG t : f.commitStream) {
    std::snprintf(tag, sizeof tag, "0x%08lX", static_cast<unsigned long>(t));
    *out += indent + "fault commit-stream " + tag + "\n";
  }
}

void WriteFaults(const AttachFaults& f, const std::string& indent, std::string* out) {
  if (f.openAttach) *out += indent + "fault open-attach\n";
  if (f.deleteAttach) *out += indent + "fault delete-attach\n";
  if (f.methodColumn) *out += indent + "fault method-column\n";
  if (f.readAfter >= 0) *out += indent + "fault read-after " + std::to_string(f.readAfter) + "\n";
}

void WriteMessage(const MessageData& m, const std::string& indent, std::string* out) {
  *out += indent + "message\n";
  WriteProps(m.props, indent + "  ", out);
  WriteFaults(m.faults, indent + "  ", out);
  for (const AttachData& a : m.attachments) {
    *out += indent + "  attach\n";
    WriteProps(a.props, indent + "    ", out);
    WriteFaults(a.faults, indent + "    ", out);
    for (const MessageData& e : a.embedded) WriteMessage(e, indent + "    ", out);
    *out += indent + "  end\n";
  }
  *out += indent + "end\n";
}

std::wstring Text(const std::vector<Prop>& props, ULONG id) {
  const Prop* p = FindProp(props, id);
  Prop converted;
  if (!p || !ConvertProp(*p, PT_UNICODE, &converted)) return {};
  return converted.text;
}

void Describe(const MessageData& m, const std::string& indent, std::string* out) {
  std::string klass = ToUtf8(Text(m.props, PROP_ID(PR_MESSAGE_CLASS_W)));
  *out += indent + "class " + (klass.empty() ? "(none)" : klass) + ", subject \"" +
          ToUtf8(Text(m.props, PROP_ID(PR_SUBJECT_W))) + "\"\n";
  for (const Prop& p : m.props) {
    std::wstring name;
    if (PROP_ID(p.tag) >= 0x8000 && NamedPropName(PROP_ID(p.tag), &name))
      *out += indent + "named " + ToUtf8(name) + " = " + FormatValue(p) + "\n";
  }
  Prop html, plain;
  if (BodyOrDerived(m.props, PROP_ID(kHtmlTag), &html))
    *out += indent + "html body " + std::to_string(html.bytes.size()) + " bytes\n";
  if (BodyOrDerived(m.props, PROP_ID(PR_BODY_W), &plain)) {
    Prop wide;
    std::string text = ConvertProp(plain, PT_UNICODE, &wide) ? ToUtf8(wide.text) : "";
    if (PROP_TYPE(plain.tag) == PT_STRING8) text = plain.bytes;
    *out += indent + "body " + std::to_string(text.size()) + " bytes" +
            (PROP_TYPE(plain.tag) == PT_STRING8 ? ", 8-bit" : "") + "\n";
  }
  for (const AttachData& a : m.attachments) {
    std::wstring name = Text(a.props, PROP_ID(PR_ATTACH_LONG_FILENAME_W));
    if (name.empty()) name = Text(a.props, PROP_ID(PR_DISPLAY_NAME_W));
    const Prop* data = FindProp(a.props, PROP_ID(PR_ATTACH_DATA_BIN));
    *out += indent + "attachment " + std::to_string(a.num) + " \"" + ToUtf8(name) + "\"";
    if (data) *out += ", " + std::to_string(data->bytes.size()) + " bytes";
    if (data && data->tag == kOleDataTag) *out += " (OLE object)";
    *out += "\n";
    for (const MessageData& e : a.embedded) Describe(e, indent + "  ", out);
  }
}

}  // namespace

namespace {

// A message given with its native body keeps that body only, at any depth.
void KeepNativeBodies(MessageData* message) {
  KeepNativeBodyOnly(message->props);
  for (AttachData& a : message->attachments)
    for (MessageData& e : a.embedded) KeepNativeBodies(&e);
}

}  // namespace

bool ReadMessageText(const std::string& text, MessageData* message, std::string* error) {
  *message = MessageData();
  if (!CReader(text).Read(message, error)) return false;
  KeepNativeBodies(message);
  return true;
}

std::string WriteMessageText(const MessageData& message) {
  std::string out;
  WriteMessage(message, "", &out);
  return out;
}

std::string DescribeMessage(const MessageRecord& record, const std::vector<Prop>* working) {
  std::string out = "    in folder " + ToUtf8(Store().Where(record.folderId)) + "\n";
  Describe(record.saved, "    ", &out);
  // Named properties set on the open message but never saved (a mail being
  // sent is stamped, not saved).
  for (const Prop& p : working ? *working : std::vector<Prop>()) {
    std::wstring name;
    if (PROP_ID(p.tag) < 0x8000 || !NamedPropName(PROP_ID(p.tag), &name)) continue;
    const Prop* stored = FindProp(record.saved.props, PROP_ID(p.tag));
    std::string value = FormatValue(p);
    if (!stored || FormatValue(*stored) != value)
      out += "    unsaved named " + ToUtf8(name) + " = " + value + "\n";
  }
  out += "    saves:";
  if (record.saveFlags.empty()) out += " none";
  for (ULONG flags : record.saveFlags) {
    char text[16];
    std::snprintf(text, sizeof text, " 0x%lX", static_cast<unsigned long>(flags));
    out += text;
  }
  if (record.failedSaves) out += " (" + std::to_string(record.failedSaves) + " failed)";
  out += "\n";
  if (!record.rtfSyncFlags.empty()) {
    out += "    RTFSync:";
    for (ULONG flags : record.rtfSyncFlags) {
      char text[16];
      std::snprintf(text, sizeof text, " 0x%lX", static_cast<unsigned long>(flags));
      out += text;
    }
    out += "\n";
  }
  return out;
}

namespace {

// Bytes as one line of printable ASCII: backslash, CR, LF and tab as \\,
// \r, \n and \t, every other byte outside 0x20..0x7E as \xNN.
std::string Visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One body property: "html (PT_BINARY) 12 bytes: ...". UTF-16 text is
// shown in UTF-8 and counted in characters.
std::string BodyLine(const std::string& indent, const char* name, const Prop& p) {
  ULONG type = PROP_TYPE(p.tag);
  const char* typeName = type == PT_UNICODE ? "PT_UNICODE" : type == PT_STRING8 ? "PT_STRING8" : "PT_BINARY";
  std::string count = type == PT_UNICODE ? std::to_string(p.text.size()) + " characters"
                                         : std::to_string(p.bytes.size()) + " bytes";
  std::string bytes = type == PT_UNICODE ? ToUtf8(p.text) : p.bytes;
  return indent + name + " (" + typeName + ") " + count + ": " + Visible(bytes) + "\n";
}

}  // namespace

std::string DescribeBodies(const MessageRecord& record, const std::vector<Prop>* working) {
  struct Body {
    ULONG id;
    const char* name;
  } const bodies[] = {{PROP_ID(kHtmlTag), "html"}, {PROP_ID(PR_BODY_W), "text"}};
  // The native body first; the others as a reader gets them, made from it.
  static const char* const kNativeNames[] = {"none", "text", "rtf", "html"};
  std::string out = std::string("    native ") + kNativeNames[NativeBodyOf(record.saved.props)] + "\n";
  if (working && NativeBodyOf(*working) != NativeBodyOf(record.saved.props))
    out += std::string("    unsaved native ") + kNativeNames[NativeBodyOf(*working)] + "\n";
  for (const Body& b : bodies) {
    Prop savedBody, openBody;
    const Prop* saved = BodyOrDerived(record.saved.props, b.id, &savedBody) ? &savedBody : nullptr;
    if (saved) out += BodyLine("    ", b.name, *saved);
    else out += std::string("    no ") + b.name + "\n";
    const Prop* open = !working ? saved
                       : BodyOrDerived(*working, b.id, &openBody) ? &openBody
                                                                  : nullptr;
    if (open && (!saved || open->tag != saved->tag || FormatValue(*open) != FormatValue(*saved)))
      out += BodyLine("    unsaved ", b.name, *open);
    else if (!open && saved)
      out += std::string("    unsaved: no ") + b.name + "\n";
  }
  return out;
}

}  // namespace mapi
}  // namespace tarvixstandin
