#include "scan/attachmentscan.h"

#include <objbase.h>
#include <mapitags.h>
#include <mapiutil.h>

#include <cwchar>
#include <string>

#include "commands/returnmessages.h"
#include "commands/scancommands.h"
#include "foundation/comptr.h"
#include "foundation/showntext.h"
#include "foundation/textconv.h"
#include "mapi/mapiids.h"
#include "mapi/mapiloader.h"
#include "mapi/mapiprops.h"
#include "mapilib/appdetails.h"
#include "mapilib/textids.h"
#include "scan/progresswindow.h"

namespace mapilib {
namespace {

using tarvixlib::CComPtr;
using tarvixlib::commands::tarvixservice::CScanEmailCommand;

constexpr size_t kNameChars = 260;  // names keep at most 259 characters
constexpr ULONG kRowBatch = 1000;
constexpr UINT kBoxStyle = MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;
// Why an attachment was not sent once the mail's budget was spent.
constexpr char kTookTooLong[] = "the service took too long";

std::wstring Cut(const std::wstring& text) {
  return text.size() < kNameChars ? text : text.substr(0, kNameChars - 1);
}

std::wstring WideFromUtf8(const char* utf8) {
  std::wstring wide(tarvixlib::Utf16Length(utf8), L'\0');
  std::vector<WChar> buffer(wide.size() + 1);
  tarvixlib::Utf8Decode(buffer.data(), utf8);
  return std::wstring(buffer.data(), wide.size());
}

std::wstring Widen(const char* ansi) {
  CMyStringW wide;
  wide.Format(L"%S", ansi);
  return wide.GetString();
}

// The columns the walk reads; the table gives its strings as UTF-16.
// The long file name before the short (8.3) one of the same width: the first
// name of each width in the row is the one shown and sent.
SizedSPropTagArray(6, kColumns) = {6,
                                   {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_W,
                                    PR_ATTACH_FILENAME_W, PR_ATTACH_LONG_FILENAME_A,
                                    PR_ATTACH_FILENAME_A}};

// What one table row says about an attachment.
struct Row {
  ULONG num = 0;
  ULONG method = ATTACH_BY_VALUE;
  std::wstring wide;    // the first wide name of the row
  std::wstring narrow;  // the first narrow name, widened
  bool hasNum = false;
  bool hasMethod = false;
};

// No attachment data is treated as data by value.
ULONG KnownMethod(LONG method) {
  return method == NO_ATTACHMENT ? ATTACH_BY_VALUE : static_cast<ULONG>(method);
}

// Links to files elsewhere: the mail holds no data of them.
bool IsByReference(ULONG method) {
  return method == ATTACH_BY_REFERENCE || method == ATTACH_BY_REF_RESOLVE ||
         method == ATTACH_BY_REF_ONLY;
}

// A cloud attachment (ATTACH_BY_WEBREFERENCE): a link to a file kept
// online, in PR_ATTACH_LONG_PATHNAME. The mail holds no data of it, so
// there is nothing to scan and nothing that keeps the mail from counting
// as scanned; the progress window names it as a link.
constexpr ULONG kAttachByWebReference = 7;
void ShowLink(AttachmentScan& scan, std::wstring name) {
  if (name.empty()) name = L"[email attachment]";
  // The link's name is the sender's text: shown without its controls.
  tarvixlib::MakeShowable(&name[0], name.size());
  CMyStringW line;
  line.Format(L"Link: %s\n", name.c_str());
  AppendProgressLine(scan.window, line.GetString());
}

Row ReadRow(const SRow& row) {
  Row r;
  std::wstring& wide = r.wide;
  std::wstring& narrow = r.narrow;
  for (ULONG i = 0; i < row.cValues; ++i) {
    const SPropValue& v = row.lpProps[i];
    switch (v.ulPropTag) {
      case PR_ATTACH_NUM:
        r.num = static_cast<ULONG>(v.Value.l);
        r.hasNum = true;
        break;
      case PR_ATTACH_METHOD:
        r.method = KnownMethod(v.Value.l);
        r.hasMethod = true;
        break;
      case PR_ATTACH_FILENAME_W:
      case PR_ATTACH_LONG_FILENAME_W:
        if (wide.empty() && v.Value.lpszW) wide = Cut(v.Value.lpszW);
        break;
      case PR_ATTACH_FILENAME_A:
      case PR_ATTACH_LONG_FILENAME_A:
        if (narrow.empty() && v.Value.lpszA)
          narrow = Widen(std::string(v.Value.lpszA).substr(0, kNameChars - 1).c_str());
        break;
    }
  }
  narrow = Cut(narrow);
  return r;
}

std::wstring LongName(IMAPIProp* attach) {
  return Cut(ReadTextW(attach, PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_LONG_FILENAME_A, kNameChars)
                 .GetString());
}

void ShowBoxNow(AttachmentScan& scan, const wchar_t* text) {
  CMyStringW caption;
  caption.Format(scan.details.GetText(TEXT_WINTEXT_MSGBOX_VIRUS_FOUND),
                 scan.details.GetProductLongName());
  MessageBoxW(scan.window, text, caption.GetString(), kBoxStyle);
}

// A threat's message box: the mail's first threat is shown at once; the
// ones after it wait for one box at the end of the walk (see
// ShowFurtherThreats), so that a mail full of threats cannot raise a modal
// box for each. `note` follows the name there ("" for none).
void ShowBox(AttachmentScan& scan, const CMyStringW& text, const std::wstring& name,
             const wchar_t* note = L"") {
  if (!scan.threatShown) {
    scan.threatShown = true;
    ShowBoxNow(scan, text.GetString());
    return;
  }
  if (scan.furtherThreats.size() >= AttachmentScan::kMaxNamedThreats) {
    ++scan.furtherThreatsNotNamed;
    return;
  }
  std::wstring entry = name;
  if (note && *note) entry += std::wstring(L" - ") + note;
  scan.furtherThreats.push_back(std::move(entry));
}

void ShowFurtherThreats(AttachmentScan& scan) {
  if (scan.furtherThreats.empty()) return;
  CMyStringW text(scan.details.GetText(TEXT_WINTEXT_MSGBOX_T_FURTHER_THREATS));
  text.Append(L"\n\r");
  for (const std::wstring& name : scan.furtherThreats) text.AppendFormat(L"\n\r%s", name.c_str());
  if (scan.furtherThreatsNotNamed)
    text.AppendFormat(L"\n\r\n\r%s %u", scan.details.GetText(TEXT_WINTEXT_MSGBOX_T_MORE_THREATS),
                      scan.furtherThreatsNotNamed);
  ShowBoxNow(scan, text.GetString());
}

// One line of the report while it has room; the ones after are counted.
void ReportLine(AttachmentScan& scan, const wchar_t* line) {
  // Room is kept for the line that says how many were left out.
  constexpr uint64_t kKept = 256;
  uint64_t bytes = (std::wcslen(line ? line : L"") + 2) * sizeof(wchar_t);
  if (scan.reportLinesLeftOut ||
      scan.report.GetSize() + bytes + kKept > AttachmentScan::kMaxReportBytes) {
    ++scan.reportLinesLeftOut;
    return;
  }
  WriteReportLine(scan.report, line);
}

// A text from the mail as shown: no control, line break or bidirectional
// mark of the sender's reaches our window, box or report (the name sent to
// the service stays as it is).
std::wstring Showable(std::wstring text) {
  if (!text.empty()) tarvixlib::MakeShowable(&text[0], text.size());
  return text;
}

// A text of the service as shown: cut to a length a person can read, and
// showable like a text from the mail.
std::wstring Shown(std::wstring text) {
  if (text.size() > AttachmentScan::kMaxShownChars) {
    text.resize(AttachmentScan::kMaxShownChars);
    text += L"...";
  }
  return Showable(std::move(text));
}

// Something the service did not judge: the progress window and the report
// say so, and the mail does not count as scanned.
void NotScanned(AttachmentScan& scan, const std::wstring& rawName, const char* reason) {
  std::wstring name = Showable(rawName);
  CMyStringW line;
  line.Format(L"Not scanned (%S)", reason);
  AppendProgressLine(scan.window, line.GetString());
  if (name.empty())
    line.Format(L"Not scanned (%S)", reason);
  else
    line.Format(L"%s: Not scanned (%S)", name.c_str(), reason);
  ReportLine(scan, line.GetString());
  scan.notScanned = true;
}

enum class Copy { kDone, kUnreadable, kNoRoom };

// The whole stream into the payload: a read may return fewer bytes than
// asked long before the end, so only a read of none ends it.
Copy CopyStream(AttachmentScan& scan, IStream* stream, tarvixlib::CMyStream& payload) {
  for (;;) {
    ULONG read = 0;
    if (FAILED(stream->Read(scan.buffer.data(), AttachmentScan::kPiece, &read)) ||
        read > AttachmentScan::kPiece)
      return Copy::kUnreadable;
    if (read == 0) return Copy::kDone;
    if (payload.Write(scan.buffer.data(), read) < read) return Copy::kNoRoom;
  }
}

// An attachment's data property opened as the interface asked for; null
// when the store cannot give it.
template <typename I>
CComPtr<I> OpenData(IAttach* attach, ULONG tag, const IID& iid, ULONG flags) {
  CComPtr<IUnknown> unknown;
  CComPtr<I> object;
  if (FAILED(attach->OpenProperty(tag, &iid, 0, flags, unknown.Out())) || !unknown ||
      FAILED(unknown->QueryInterface(iid, object.OutVoid())))
    return CComPtr<I>();
  return object;
}

Copy CopyByValue(AttachmentScan& scan, IAttach* attach, tarvixlib::CMyStream& payload) {
  CComPtr<IStream> stream = OpenData<IStream>(attach, PR_ATTACH_DATA_BIN, IID_IStream, 0);
  if (!stream) return Copy::kUnreadable;
  return CopyStream(scan, stream.Get(), payload);
}

// An embedded object: the package it wraps where there is one (what the
// user dropped into the mail), else the whole storage as the compound file
// it makes.
Copy CopyOle(AttachmentScan& scan, IAttach* attach, tarvixlib::CMyStream& payload) {
  CComPtr<IStorage> storage = OpenData<IStorage>(attach, PR_ATTACH_DATA_OBJ, IID_IStorage, 0);
  if (!storage) return Copy::kUnreadable;
  CComPtr<IStream> package;
  wchar_t nativeName[] = L"\1Ole10Native";
  if (SUCCEEDED(storage->OpenStream(nativeName, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                    package.Out())))
    return CopyStream(scan, package.Get(), payload);
  CComPtr<ILockBytes> bytes;
  CComPtr<IStorage> file;
  if (FAILED(CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Out())) ||
      FAILED(StgCreateDocfileOnILockBytes(
          bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, file.Out())) ||
      FAILED(storage->CopyTo(0, nullptr, nullptr, file.Get())) ||
      FAILED(file->Commit(STGC_DEFAULT)))
    return Copy::kUnreadable;
  STATSTG stat{};
  if (FAILED(bytes->Stat(&stat, STATFLAG_NONAME))) return Copy::kUnreadable;
  for (ULARGE_INTEGER at{}; at.QuadPart < stat.cbSize.QuadPart;) {
    ULONG read = 0;
    if (FAILED(bytes->ReadAt(at, scan.buffer.data(), AttachmentScan::kPiece, &read)) || read == 0 ||
        read > AttachmentScan::kPiece)
      return Copy::kUnreadable;
    if (payload.Write(scan.buffer.data(), read) < read) return Copy::kNoRoom;
    at.QuadPart += read;
  }
  return Copy::kDone;
}

// Saves a deletion through every level of the walk, the innermost first.
// A threat must not stay in the store: where the mail itself cannot be
// saved and kept open for writing, it is saved without (it then takes no
// further changes, so it stays unstamped and is looked at again).
bool SaveThroughAllLevels(AttachmentScan& scan) {
  for (size_t i = scan.levels.size(); i-- > 0;) {
    const AttachmentScan::Level& level = scan.levels[i];
    if (!level.holder) {
      if (FAILED(level.message->SaveChanges(KEEP_OPEN_READWRITE)) &&
          FAILED(level.message->SaveChanges(0)))
        return false;
      continue;
    }
    if (FAILED(level.message->SaveChanges(KEEP_OPEN_READWRITE | FORCE_SAVE)) ||
        FAILED(level.holder->SaveChanges(KEEP_OPEN_READWRITE)))
      return false;
  }
  return true;
}

// An infected attachment of received mail: deleted, and the deletion saved
// at once, before the user is told it is gone. One that could not be taken
// out is reported as such, and the mail does not count as handled.
// `name` is the attachment's name as shown (Showable).
void RemoveThreat(AttachmentScan& scan, IMessage* message, CComPtr<IAttach>& attach, ULONG num,
                  const std::wstring& name, CScanEmailCommand& command, bool* modified) {
  CAppDetails& d = scan.details;
  // No object or stream of an attachment may be open while it is deleted.
  attach = {};
  bool deleted = SUCCEEDED(message->DeleteAttach(num, 0, nullptr, 0));
  if (deleted) *modified = true;
  bool removed = deleted && SaveThroughAllLevels(scan);
  std::wstring sigName = Shown(WideFromUtf8(command.sigName.Get().GetString()));
  CMyStringW line;
  line.Format(L"\n\r%s %s", d.GetText(TEXT_MainViruslistInfoDateiname), name.c_str());
  if (!removed) {
    scan.notScanned = true;
    AppendProgressLine(scan.window, d.GetText(TEXT_WINTEXT_INFECTED_NOT_REMOVED));
    ReportLine(scan, line.GetString());
    ReportLine(scan, d.GetText(TEXT_WINTEXT_INFECTED_NOT_REMOVED));
    CMyStringW box(d.GetText(TEXT_WINTEXT_MSGBOX_T_VIRUS_NOT_REMOVED));
    box.AppendFormat(L"\n\r\n\r%s", name.c_str());
    ShowBox(scan, box, name, d.GetText(TEXT_WINTEXT_INFECTED_NOT_REMOVED));
    return;
  }
  bool quarantined = command.attSaved.Get().IsEmpty();
  CMyStringW progress;
  progress.Format(d.GetText(TEXT_WINTEXT_INFECTED_REMOVED), sigName.c_str());
  AppendProgressLine(scan.window, progress.GetString());
  ReportLine(scan, line.GetString());
  ReportLine(scan, d.GetText(quarantined ? TEXT_WINTEXT_INFECTED_REMOVED_QU
                                                     : TEXT_WINTEXT_INFECTED_REMOVED));
  CMyStringW box;
  if (quarantined)
    box.Format(d.GetText(TEXT_WINTEXT_MSGBOX_T_VIRUS_FOUND_READ_QU), name.c_str());
  else
    box.Assign(d.GetText(TEXT_WINTEXT_MSGBOX_T_VIRUS_FOUND_READ));
  box.AppendFormat(L"\n\r\n\r%s", name.c_str());
  ShowBox(scan, box, name);
}

// Acts on the service's verdict for one attachment; whether it was a threat.
// `name` is the attachment's name as shown (Showable).
bool ActOnVerdict(AttachmentScan& scan, IMessage* message, CComPtr<IAttach>& attach, ULONG num,
                  const std::wstring& name, CScanEmailCommand& command, bool* modified) {
  CAppDetails& d = scan.details;
  if (command.IsVirus() && scan.incoming) {
    RemoveThreat(scan, message, attach, num, name, command, modified);
    return true;
  }
  if (command.IsVirus()) {
    std::wstring sigName = Shown(WideFromUtf8(command.sigName.Get().GetString()));
    AppendProgressLine(scan.window, d.GetText(TEXT_WINTEXT_INFECTED));
    CMyStringW box(d.GetText(TEXT_WINTEXT_MSGBOX_T_VIRUS_FOUND_SEND));
    box.AppendFormat(L"\n\n%s %s\n", d.GetText(TEXT_MainViruslistInfoDateiname), name.c_str());
    box.AppendFormat(L"%s %s\n", d.GetText(TEXT_MainViruslistInfoVirusname), sigName.c_str());
    ShowBox(scan, box, name);
    return true;
  }
  if (command.IsIgnored()) {
    // The service's reason, UTF-8 on the wire like every text it sends.
    std::wstring error = Shown(WideFromUtf8(command.errorString.Get().GetString()));
    CMyStringW line;
    line.Format(L"Not scanned (%s)", error.c_str());
    AppendProgressLine(scan.window, line.GetString());
    line.Format(L"%s: Not scanned (%s)", name.c_str(), error.c_str());
    ReportLine(scan, line.GetString());
  }
  return false;
}

// One attachment with content (by value, or an embedded object) to the
// service and its verdict acted on; false in *stop when the walk must end
// (the content could not be held).
bool ScanContent(AttachmentScan& scan, IMessage* message, CComPtr<IAttach>& attach, ULONG num,
                 ULONG method, std::wstring name, bool* modified, bool* stop) {
  if (name.empty()) name = L"[email attachment]";
  // The service gets the name as the mail has it; the user sees it showable.
  const std::wstring shown = Showable(name);
  CMyStringW line;
  line.Format(scan.details.GetText(TEXT_WINTEXT_SCAN_FILE), shown.c_str());
  AppendProgressLine(scan.window, line.GetString());
  // The mail's exchanges share one budget: once it is spent the rest of
  // the mail stays unjudged, and the service is held off as after an
  // exchange that ran out.
  if (scan.budget && scan.budget->Spent()) {
    DWORD now = GetTickCount();
    if (scan.holdOff && !scan.holdOff->Active(now)) scan.holdOff->NoteTimeout(now);
    NotScanned(scan, name, kTookTooLong);
    return false;
  }
  // A service that failed this mail, or lately left a scan unanswered, is
  // not waited on again: the attachment stays unjudged at once.
  if (scan.serviceDown || (scan.holdOff && scan.holdOff->Active(GetTickCount()))) {
    NotScanned(scan, name, "service not reachable");
    return false;
  }
  // The content stays in memory up to a limit and goes to a temporary
  // file beyond it, so a large attachment does not fill Outlook's memory.
  tarvixlib::CMyStreamMixed payload(L"", AttachmentScan::kPayloadInMemory);
  CScanEmailCommand command(&payload);
  CMyStringA utf8;
  utf8.AssignUtf8FromWide(name.c_str());
  command.file.Set(utf8.GetString());
  utf8.AssignUtf8FromWide(scan.sender);
  command.from.Set(utf8.GetString());
  utf8.AssignUtf8FromWide(scan.subject);
  command.subject.Set(utf8.GetString());
  ++scan.counter;
  Copy copied = method == ATTACH_OLE ? CopyOle(scan, attach.Get(), payload)
                                     : CopyByValue(scan, attach.Get(), payload);
  if (copied == Copy::kUnreadable) {
    NotScanned(scan, name, "attachment could not be read");
    return false;
  }
  if (copied == Copy::kNoRoom) {
    // The walk ends here; this attachment and the ones after it are not
    // looked at.
    NotScanned(scan, name, "content could not be buffered");
    *stop = true;
    return false;
  }
  command.SetTimeBudget(scan.budget);
  auto result = scan.client.SendLocal(command, false, nullptr);
  if (result != tarvixlib::commands::comm::SendResult::kOk) {
    scan.serviceDown = true;
    NotScanned(scan, name,
               scan.budget && scan.budget->Spent()
                   ? kTookTooLong
                   : tarvixlib::commands::comm::host::SendResultName(result));
    return false;
  }
  // A verdict in the reply is acted on whatever the reply's code; a reply
  // without one counts as clean only when the service says success.
  if (!command.IsVirus() && !command.IsIgnored() &&
      command.GetReturnCode() != tarvixlib::commands::kReturnSuccess) {
    CMyStringA failure;
    failure.Format("service answered %d", static_cast<int>(command.GetReturnCode()));
    NotScanned(scan, name, failure.GetString());
    return false;
  }
  return ActOnVerdict(scan, message, attach, num, shown, command, modified);
}

}  // namespace

void WriteReportLine(tarvixlib::CMyStream& report, const wchar_t* line) {
  if (line) report.Write(line, std::wcslen(line) * sizeof(wchar_t));
  report.Write(L"\r\n", 2 * sizeof(wchar_t));
}

namespace {

bool WalkAttachments(AttachmentScan& scan, IMessage* message, int depth, bool* modified) {
  if (!message) return false;
  if (depth == 0) scan.levels.assign(1, AttachmentScan::Level{message, nullptr});
  CComPtr<IMAPITable> table;
  if (FAILED(message->GetAttachmentTable(MAPI_UNICODE, table.Out())) || !table ||
      FAILED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&kColumns), 0))) {
    NotScanned(scan, L"", "attachments could not be listed");
    return false;
  }
  bool threat = false;
  // Every row, in batches: an attachment past the first batch must not
  // reach the user unscanned.
  for (;;) {
    CMapiRows rows;
    if (FAILED(table->QueryRows(kRowBatch, 0, rows.Out())) || !rows.Get()) {
      NotScanned(scan, L"", "attachments could not be listed");
      return threat;
    }
    if (rows.Get()->cRows == 0) return threat;
    for (ULONG i = 0; i < rows.Get()->cRows; ++i) {
      Row row = ReadRow(rows.Get()->aRow[i]);
      std::wstring rowName = row.wide.empty() ? row.narrow : row.wide;
      if (row.hasMethod && IsByReference(row.method)) continue;  // no data in the mail
      if (row.hasMethod && row.method == kAttachByWebReference) {
        ShowLink(scan, rowName);
        continue;
      }
      if (!row.hasNum) {
        NotScanned(scan, rowName, "attachment has no number");
        continue;
      }
      CComPtr<IAttach> attach;
      if (FAILED(message->OpenAttach(row.num, nullptr, MAPI_BEST_ACCESS, attach.Out())) ||
          !attach) {
        NotScanned(scan, rowName, "attachment could not be opened");
        continue;
      }
      // A table that does not know the method: the attachment itself does.
      ULONG method =
          row.hasMethod ? row.method : KnownMethod(ReadLong(attach.Get(), PR_ATTACH_METHOD, 0));
      if (IsByReference(method)) continue;
      if (method == kAttachByWebReference) {
        ShowLink(scan, row.wide.empty() ? row.narrow : row.wide);
        continue;
      }
      // The row's wide name; without one, the attachment's long file name;
      // the row's narrow name last.
      std::wstring name = row.wide;
      if (method != ATTACH_EMBEDDED_MSG && name.empty()) name = LongName(attach.Get());
      if (name.empty()) name = row.narrow;

      if (method == ATTACH_EMBEDDED_MSG) {
        if (depth + 1 > AttachmentScan::kMaxAttachedDepth) {
          NotScanned(scan, name.empty() ? std::wstring(L"[email attachment]") : name,
                     "nested too deeply");
          continue;
        }
        // Received mail may lose an attachment of the attached message, so
        // it is opened for writing; mail being sent is only read.
        CComPtr<IMessage> inner = OpenData<IMessage>(attach.Get(), PR_ATTACH_DATA_OBJ, IID_IMessage,
                                                     scan.incoming ? MAPI_MODIFY : 0);
        if (!inner) {
          NotScanned(scan, name, "attached message could not be opened");
          continue;
        }
        if (name.empty()) name = LongName(attach.Get());
        if (name.empty())
          name = Cut(ReadTextW(inner.Get(), PR_SUBJECT_W, PR_SUBJECT_A, kNameChars).GetString());
        CMyStringW line;
        line.Format(scan.details.GetText(TEXT_WINTEXT_SCAN_SUBMAIL), Showable(name).c_str());
        line.Append(L"\n");
        AppendProgressLine(scan.window, line.GetString());
        ++scan.counter;
        bool innerModified = false;
        scan.levels.push_back({inner.Get(), attach.Get()});
        if (WalkAttachments(scan, inner.Get(), depth + 1, &innerModified)) threat = true;
        scan.levels.pop_back();
        // A deletion inside was saved through this message already.
        if (innerModified) *modified = true;
        continue;
      }
      if (method != ATTACH_BY_VALUE && method != ATTACH_OLE) {
        NotScanned(scan, name.empty() ? std::wstring(L"[email attachment]") : name,
                   "attachment of an unknown kind");
        continue;
      }
      bool stop = false;
      if (ScanContent(scan, message, attach, row.num, method, name, modified, &stop)) threat = true;
      if (stop) return threat;
    }
  }
}

}  // namespace

bool ScanAttachments(AttachmentScan& scan, IMessage* message, int depth, bool* modified) {
  bool threat = WalkAttachments(scan, message, depth, modified);
  if (depth == 0) {
    if (scan.reportLinesLeftOut) {
      CMyStringW line;
      line.Format(L"(%u more report lines were left out.)", scan.reportLinesLeftOut);
      WriteReportLine(scan.report, line.GetString());
    }
    ShowFurtherThreats(scan);
  }
  return threat;
}

}  // namespace mapilib
