#include "scan/attachmentscan.h"

#include <mapitags.h>
#include <mapiutil.h>

#include <cwchar>
#include <string>

#include "addin/mapiids.h"
#include "addin/mapiloader.h"
#include "commands/returnmessages.h"
#include "commands/scancommands.h"
#include "foundation/comptr.h"
#include "foundation/textconv.h"
#include "mapilib/appdetails.h"
#include "mapilib/textids.h"
#include "scan/mapiprops.h"
#include "scan/progresswindow.h"

namespace mapilib {
namespace {

using tarvixlib::CComPtr;
using tarvixlib::commands::tarvixservice::CScanEmailCommand;

constexpr size_t kNameChars = 260;  // names keep at most 259 characters
constexpr ULONG kRowBatch = 1000;
constexpr UINT kBoxStyle = MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;

// The attachment table's rows, freed with MAPI's allocator.
class CRows {
public:
  ~CRows() { mapi::FreeProws(rows_); }
  LPSRowSet* Out() { return &rows_; }
  LPSRowSet Get() const { return rows_; }

private:
  LPSRowSet rows_ = nullptr;
};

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

// What one table row says about an attachment.
struct Row {
  ULONG num = 0;
  ULONG method = ATTACH_BY_VALUE;
  std::wstring wide;    // the first wide name of the row
  std::wstring narrow;  // the first narrow name, widened
  bool hasNum = false;
};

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
        r.method = v.Value.l == NO_ATTACHMENT ? ATTACH_BY_VALUE : static_cast<ULONG>(v.Value.l);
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

void ShowBox(AttachmentScan& scan, const CMyStringW& text) {
  CMyStringW caption;
  caption.Format(scan.details.GetText(TEXT_WINTEXT_MSGBOX_VIRUS_FOUND),
                 scan.details.GetProductLongName());
  MessageBoxW(scan.window, text.GetString(), caption.GetString(), kBoxStyle);
}

// Sends one by-value attachment; false when the payload could not take the
// content (the walk then ends).
bool SendAttachment(AttachmentScan& scan, IStream* stream, const std::wstring& name,
                    CScanEmailCommand& command) {
  CMyStringA utf8;
  utf8.AssignUtf8FromWide(name.c_str());
  command.file.Set(utf8.GetString());
  utf8.AssignUtf8FromWide(scan.sender);
  command.from.Set(utf8.GetString());
  utf8.AssignUtf8FromWide(scan.subject);
  command.subject.Set(utf8.GetString());
  ++scan.counter;
  tarvixlib::CMyStream& payload = command.content.Stream();
  for (;;) {
    ULONG read = 0;
    if (FAILED(stream->Read(scan.buffer.data(), AttachmentScan::kPiece, &read))) break;
    if (read && payload.Write(scan.buffer.data(), read) < read) return false;
    if (read < AttachmentScan::kPiece) break;
  }
  return true;
}

// Acts on the service's verdict for one attachment; whether it was a threat.
bool ActOnVerdict(AttachmentScan& scan, IMessage* message, const Row& row,
                  const std::wstring& name, CScanEmailCommand& command, bool sent,
                  const char* failure, bool* modified) {
  CAppDetails& d = scan.details;
  CMyStringW line;
  if (!sent) {
    // No verdict: the attachment was not looked at, and says so.
    line.Format(L"Not scanned (%S)", failure);
    AppendProgressLine(scan.window, line.GetString());
    line.Format(L"%s: Not scanned (%S)", name.c_str(), failure);
    WriteReportLine(scan.report, line.GetString());
    scan.notScanned = true;
    return false;
  }
  std::wstring sigName = WideFromUtf8(command.sigName.Get().GetString());
  bool quarantined = command.attSaved.Get().IsEmpty();
  if (command.IsVirus() && scan.incoming) {
    *modified = true;
    message->DeleteAttach(row.num, 0, nullptr, 0);
    line.Format(d.GetText(TEXT_WINTEXT_INFECTED_REMOVED), sigName.c_str());
    AppendProgressLine(scan.window, line.GetString());
    line.Format(L"\n\r%s %s", d.GetText(TEXT_MainViruslistInfoDateiname), name.c_str());
    WriteReportLine(scan.report, line.GetString());
    WriteReportLine(scan.report, d.GetText(quarantined ? TEXT_WINTEXT_INFECTED_REMOVED_QU
                                                       : TEXT_WINTEXT_INFECTED_REMOVED));
    CMyStringW box;
    if (quarantined)
      box.Format(d.GetText(TEXT_WINTEXT_MSGBOX_T_VIRUS_FOUND_READ_QU), name.c_str());
    else
      box.Assign(d.GetText(TEXT_WINTEXT_MSGBOX_T_VIRUS_FOUND_READ));
    box.AppendFormat(L"\n\r\n\r%s", name.c_str());
    ShowBox(scan, box);
    return true;
  }
  if (command.IsVirus()) {
    AppendProgressLine(scan.window, d.GetText(TEXT_WINTEXT_INFECTED));
    CMyStringW box(d.GetText(TEXT_WINTEXT_MSGBOX_T_VIRUS_FOUND_SEND));
    box.AppendFormat(L"\n\n%s %s\n", d.GetText(TEXT_MainViruslistInfoDateiname), name.c_str());
    box.AppendFormat(L"%s %s\n", d.GetText(TEXT_MainViruslistInfoVirusname), sigName.c_str());
    ShowBox(scan, box);
    return true;
  }
  if (command.IsIgnored()) {
    const char* error = command.errorString.Get().GetString();
    line.Format(L"Not scanned (%S)", error);
    AppendProgressLine(scan.window, line.GetString());
    line.Format(L"%s: Not scanned (%S)", name.c_str(), error);
    WriteReportLine(scan.report, line.GetString());
  }
  return false;
}

}  // namespace

void WriteReportLine(tarvixlib::CMyStream& report, const wchar_t* line) {
  if (line) report.Write(line, std::wcslen(line) * sizeof(wchar_t));
  report.Write(L"\r\n", 2 * sizeof(wchar_t));
}

bool ScanAttachments(AttachmentScan& scan, IMessage* message, int depth, bool* modified) {
  CComPtr<IMAPITable> table;
  if (!message || FAILED(message->GetAttachmentTable(0, table.Out()))) return false;
  bool threat = false;
  // Every row, in batches: an attachment past the first batch must not
  // reach the user unscanned.
  for (;;) {
    CRows rows;
    if (FAILED(table->QueryRows(kRowBatch, 0, rows.Out())) || !rows.Get()) return threat;
    if (rows.Get()->cRows == 0) return threat;
    for (ULONG i = 0; i < rows.Get()->cRows; ++i) {
      Row row = ReadRow(rows.Get()->aRow[i]);
      if (!row.hasNum) continue;
      CComPtr<IAttach> attach;
      if (FAILED(message->OpenAttach(row.num, nullptr, MAPI_BEST_ACCESS, attach.Out()))) continue;
      // The row's wide name; without one, a by-value attachment's long file
      // name; the row's narrow name last.
      std::wstring name = row.wide;
      if (row.method == ATTACH_BY_VALUE && name.empty()) name = LongName(attach.Get());
      if (name.empty()) name = row.narrow;

      if (row.method == ATTACH_EMBEDDED_MSG) {
        CComPtr<IUnknown> unknown;
        if (FAILED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, unknown.Out())))
          continue;
        CComPtr<IMessage> inner;
        if (FAILED(unknown->QueryInterface(IID_IMessage, inner.OutVoid()))) continue;
        if (name.empty()) name = LongName(attach.Get());
        if (name.empty())
          name = Cut(ReadTextW(inner.Get(), PR_SUBJECT_W, PR_SUBJECT_A, kNameChars).GetString());
        CMyStringW line;
        line.Format(scan.details.GetText(TEXT_WINTEXT_SCAN_SUBMAIL), name.c_str());
        line.Append(L"\n");
        AppendProgressLine(scan.window, line.GetString());
        ++scan.counter;
        bool innerModified = false;
        if (ScanAttachments(scan, inner.Get(), depth + 1, &innerModified)) threat = true;
        if (innerModified && scan.incoming && SUCCEEDED(inner->SaveChanges(FORCE_SAVE))) {
          // A saved attached message lives in its attachment until the
          // attachment and then the message are saved too: without that the
          // deleted threat would come back.
          if (SUCCEEDED(attach->SaveChanges(KEEP_OPEN_READWRITE))) *modified = true;
        }
        continue;
      }
      if (row.method != ATTACH_BY_VALUE) continue;

      CComPtr<IStream> stream;
      {
        CComPtr<IUnknown> unknown;
        if (FAILED(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, unknown.Out())) ||
            FAILED(unknown->QueryInterface(IID_IStream, stream.OutVoid())))
          continue;
      }
      if (name.empty()) name = L"[email attachment]";
      CMyStringW line;
      line.Format(scan.details.GetText(TEXT_WINTEXT_SCAN_FILE), name.c_str());
      AppendProgressLine(scan.window, line.GetString());
      // The content stays in memory up to a limit and goes to a temporary
      // file beyond it, so a large attachment does not fill Outlook's memory.
      tarvixlib::CMyStreamMixed payload(L"", AttachmentScan::kPayloadInMemory);
      CScanEmailCommand command(&payload);
      if (!SendAttachment(scan, stream.Get(), name, command)) {
        // The walk ends here; this attachment and the ones after it were
        // not looked at, so the message must not count as scanned.
        ActOnVerdict(scan, message, row, name, command, false, "content could not be buffered",
                     modified);
        return threat;
      }
      stream = {};
      auto result = scan.client.SendLocal(command, false, nullptr);
      // A verdict in the reply is acted on whatever the reply's code; a reply
      // without one counts as a verdict only when the service says success.
      bool sent = result == tarvixlib::commands::comm::SendResult::kOk &&
                  (command.GetReturnCode() == tarvixlib::commands::kReturnSuccess ||
                   !command.scanRet.Get().IsEmpty());
      CMyStringA failure;
      if (result != tarvixlib::commands::comm::SendResult::kOk)
        failure.Assign(tarvixlib::commands::comm::host::SendResultName(result));
      else if (!sent)
        failure.Format("service answered %d", static_cast<int>(command.GetReturnCode()));
      if (ActOnVerdict(scan, message, row, name, command, sent, failure.GetString(), modified))
        threat = true;
    }
  }
}

}  // namespace mapilib
