#include "scan/scanworkflow.h"

#include <mapitags.h>

#include <cstring>
#include <string>

#include "foundation/asciitext.h"
#include "foundation/mystream.h"
#include "foundation/showntext.h"
#include "mapi/mapiids.h"
#include "mapi/mapiprops.h"
#include "mapilib/appdetails.h"
#include "mapilib/textids.h"
#include "scan/attachmentscan.h"
#include "scan/progresswindow.h"
#include "scan/scannotice.h"
#include "scan/scanpump.h"
#include "scan/spamcheck.h"

namespace mapilib {
namespace {

constexpr ULONG kSmimeFlagTag = 0x848C000B;  // a Boolean the store may keep for signed mail
constexpr size_t kShortText = 64;            // sender, address, subject: at most 63 characters
constexpr DWORD kThreatShowMs = 3000;
constexpr DWORD kMinimumShowMs = 250;

bool IsStamped(uint32_t value) { return value == kLegacyStamp || (value & 0x80000000u); }

// Mail proper (IPM.Note and its kinds, letter case ignored): only its body
// takes a notice and only it goes to the spam check. A meeting request,
// task request, post or report is scanned for threats, its body left as
// its sender wrote it.
bool IsNoteClass(const char* messageClass) {
  return tarvixlib::AsciiStartsWithNoCase(messageClass, "IPM.Note");
}

// The report with a header line in front: header, CR LF, what was there.
void PrependHeader(tarvixlib::CMyStream& report, const wchar_t* header) {
  std::string old;
  report.Seek(0, nullptr, 0);
  char piece[4096];
  for (size_t n; (n = report.Read(piece, sizeof piece)) > 0;) old.append(piece, n);
  report.Seek(0, nullptr, 0);
  report.Truncate();
  WriteReportLine(report, header);
  report.Write(old.data(), old.size());
}

std::string Utf8(const wchar_t* wide) {
  tarvixlib::CMyStringA utf8;
  utf8.AssignUtf8FromWide(wide);
  return utf8.GetString();
}

}  // namespace

uint32_t ProcessedStampValue(uint32_t buildNumber) {
  return 0x80000000u | (buildNumber < 10002 ? 10001 : buildNumber);
}

bool ScanMessage(ScanServices& s, const char* junkFolderName, IMessage* message, HWND parent,
                 bool incoming, const char* messageClass, bool force) {
  if (!message) return false;
  // An unsent draft is never scanned as received mail.
  if (incoming && (ReadLong(message, PR_MESSAGE_FLAGS) & MSGFLAG_UNSENT)) return false;
  // The report, and the start for the timing line and for the window.
  tarvixlib::CMyStreamBuf report;
  DWORD start = GetTickCount();
  DWORD shownSince = GetTickCount();
  uint32_t supportMask = ReadLong(message, PR_STORE_SUPPORT_MASK, 0);
  bool canModify = (supportMask & (STORE_MODIFY_OK | STORE_READONLY)) == STORE_MODIFY_OK;
  // The message's key and its two stamps.
  std::string entryId;
  ReadBinary(message, PR_ENTRYID, &entryId);
  uint32_t key = EntryKey(entryId.data(), entryId.size());
  uint32_t processed = ReadNamedLong(message, kProcessedStamp);
  uint32_t spamStamp = ReadNamedLong(message, kSpamStamp);
  bool stamped = IsStamped(processed);
  // Already processed: nothing happens, the lock is not taken.
  if (!force && (processed & 0x7FFFFFFFu) > 10000) return false;

  // From here on every wait of this mail keeps the thread's queue answered.
  CScanPump pump;
  // Texts of the language are only used while the scan lock is held:
  // an outermost scan is where language tables a reload replaced can go.
  bool outermost = !s.scanLock.IsHeldByCaller();
  s.scanLock.Lock();
  if (outermost) s.details.Language().ReleaseRetiredTables();
  bool threat = false, changed = false, ran = false, spam = false, notScanned = false;
  bool spamCheck = false;  // mail proper with the spam check on
  bool spamChecked = false;  // ... and the check came to an end: a verdict, or mail not to ask about
  int spamLevel = 0;
  MapiSettings settings;
  bool closeWindow = false;
  HWND window = nullptr;
  HCURSOR previousCursor = nullptr;
  CMyStringW subject;  // also for a subject mark after the save
  do {
    // Skipped: nothing else happens and nothing is remembered.
    if (key && s.recentVirusScans.Contains(key)) break;
    // One budget for every exchange of the mail (the settings' first load
    // included): Outlook's thread waits on the service no longer than that
    // for one mail, however many attachments it has. Nothing loaded while
    // the service is held off: the mail stays as it is, unstamped.
    tarvixlib::CMyTimeBudget budget(s.mailBudgetMs);
    if (!s.details.IsLoaded() && s.holdOff && s.holdOff->Active(GetTickCount())) break;
    if (!s.details.Load(&budget)) break;
    s.details.GetSettings(&settings, &closeWindow);
    bool note = IsNoteClass(messageClass);
    spamCheck = settings.SPAMCHECK && note;
    if (!settings.SCANEMAIL && (!spamCheck || (key && s.recentSpamChecks.Contains(key))))
      break;
    ran = true;
    // No notice in signed mail, nor in an item that is not mail proper.
    uint32_t noticeMode = incoming ? settings.DISCLR : settings.DISCLS;
    if (!note || (messageClass && std::strstr(messageClass, ".SMIME")) ||
        ReadLong(message, kSmimeFlagTag, 0) == 1)
      noticeMode = 0;
    previousCursor = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    // The sender address and TO value are for the spam check.
    tarvixlib::CMyStringA senderAddress = ReadTextA(message, PR_SENDER_EMAIL_ADDRESS_A, kShortText);
    tarvixlib::CMyStringA to = ReadTextA(message, PR_EMAIL_ADDRESS_A, kShortText);
    CMyStringW senderName = ReadTextW(message, PR_SENDER_NAME_W, PR_SENDER_NAME_A, kShortText);
    subject = ReadTextW(message, PR_SUBJECT_W, PR_SUBJECT_A, kShortText);
    // The service gets the texts as the mail has them; our log lines show
    // them without the sender's controls and marks.
    std::string senderUtf8 = Utf8(senderName.GetString());
    std::string subjectUtf8 = Utf8(subject.GetString());
    std::string senderShown = Utf8(tarvixlib::ShowableText(senderName.GetString()).GetString());
    s.log.LogDebug("from: %s", senderShown.c_str());
    // The window only for Outlook in front.
    DWORD foregroundProcess = 0;
    GetWindowThreadProcessId(GetForegroundWindow(), &foregroundProcess);
    if (foregroundProcess == GetCurrentProcessId() && parent && settings.SHOWWINDOW)
      window = CreateProgressWindow(s.module, parent, s.details, incoming, senderName.GetString(),
                                    subject.GetString());
    pump.SetWindow(window);
    AttachmentScan scan(s.client, s.details, report);
    scan.budget = &budget;
    scan.window = window;
    scan.incoming = incoming;
    scan.sender = senderName.GetString();
    scan.subject = subject.GetString();
    scan.holdOff = s.holdOff;
    DWORD scanStart = GetTickCount();
    if (settings.SCANEMAIL) threat = ScanAttachments(scan, message, 0, &changed);
    notScanned = scan.notScanned;
    DWORD scanEnd = GetTickCount();
    // The spam check, for received mail only.
    DWORD spamEnd = scanEnd;
    if (spamCheck && incoming) {
      tarvixlib::CMyStreamBuf document;
      if (!BuildSpamDocument(message, document)) {
        spamChecked = true;
        s.log.LogInfo("Mail ignored for spam-check (internal mail-> from: %s;subject: %s;)",
                      senderShown.c_str(),
                      Utf8(tarvixlib::ShowableText(subject.GetString()).GetString()).c_str());
      } else {
        std::string sender = "<" + senderUtf8 + "> " + senderAddress.GetString();
        spam = QuerySpamLevel(s.client, document, subjectUtf8.c_str(), sender.c_str(),
                              to.GetString(), 0, &spamLevel, s.holdOff, &budget, &spamChecked);
      }
      spamEnd = GetTickCount();
    }
    if (spam && settings.SPAMACTION == 1)
      MarkSpamSubject(spamLevel, subject.GetString(), message);
    AppendProgressLine(window, L"\n\r\n\r");
    AppendProgressLine(window, s.details.GetText(TEXT_WINTEXT_SCAN_COMPLETE));
    // Stamps and notice, where the store takes changes.
    if (canModify) {
      if (settings.SCANEMAIL) {
        // The notice says the mail was scanned: not while part of it was not.
        if ((force || !stamped) && noticeMode != 0 && (incoming || threat) && !notScanned) {
          CMyStringW header;
          if (threat) {
            header.Format(s.details.GetText(TEXT_WINTEXT_SCAN_RESULT_INFECTED),
                          s.details.GetProductLongName());
          } else {
            header.Format(s.details.GetText(TEXT_WINTEXT_SCAN_RESULT_CLEAN),
                          s.details.GetProductLongName());
            header.AppendFormat(L"\n\r%s", s.details.GetHomepage());
          }
          PrependHeader(report, header.GetString());
          bool modified = false;
          InsertScanNotice(message, report, noticeMode == 1, incoming, &modified, supportMask,
                           threat);
          if (modified) changed = true;
        }
        // A message with an attachment the service never judged is not
        // stamped: the next scan tries again.
        if ((incoming || !threat) && !notScanned) {
          WriteNamedLong(message, kProcessedStamp, ProcessedStampValue(settings.BUILDNR));
          changed = true;
        }
      }
      // Mail the service never judged (unreachable, a failure, no time
      // left of the mail's budget) is not marked as checked.
      if (spamCheck && incoming && spamChecked) {
        WriteNamedLong(message, kSpamStamp, spamStamp | 0x80000000u);
        changed = true;
      }
    }
    DWORD finish = GetTickCount();
    s.log.LogInfo(
        "Email scan time (total=%ums scan=%ums spam=%ums preScan=%ums postScan=%ums) "
        "AttachmentCount=%u",
        finish - start, scanEnd - scanStart, spamEnd - scanEnd, scanStart - start,
        finish - spamEnd, scan.counter);
  } while (false);
  s.scanLock.Unlock();
  if (!ran) return false;

  // Outgoing mail is never saved here.
  bool saved = false;
  if ((canModify || threat) && changed && incoming) {
    saved = SUCCEEDED(message->SaveChanges(KEEP_OPEN_READWRITE));
    if (!saved && threat) saved = SUCCEEDED(message->SaveChanges(0));
  }
  // What could not be saved is remembered, so it is not scanned again at once.
  if (settings.SCANEMAIL && !saved && !threat && changed && incoming && !notScanned) {
    s.scanLock.Lock();
    s.recentVirusScans.Add(key);
    s.scanLock.Unlock();
  }
  if (spamCheck && spamChecked && changed && incoming) {
    s.scanLock.Lock();
    s.recentSpamChecks.Add(key);
    s.scanLock.Unlock();
  }
  // Spam is marked or moved once the message is saved.
  if (spam && settings.SPAMACTION == 2) {
    if (spamLevel == 2) {
      // Spam that cannot be moved stays where it is, marked as spam.
      if (!MoveToJunkFolder(junkFolderName, message, s.clientSession)) {
        s.log.LogWarn("Spam could not be moved to the junk folder; it stays where it is, "
                      "marked as spam");
        if (MarkSpamSubject(spamLevel, subject.GetString(), message) && canModify)
          message->SaveChanges(KEEP_OPEN_READWRITE);
      }
    } else if (MarkSpamSubject(spamLevel, subject.GetString(), message) && canModify)
      message->SaveChanges(KEEP_OPEN_READWRITE);
  }
  SetCursor(previousCursor);
  // The window stays up long enough to be read, painting meanwhile.
  if (window) {
    if (threat) pump.Pause(kThreatShowMs);
    DWORD shown = GetTickCount() - shownSince;
    if (shown < kMinimumShowMs) pump.Pause(kMinimumShowMs - shown);
    if (closeWindow) DestroyWindow(window);
  }
  return threat;
}

}  // namespace mapilib
