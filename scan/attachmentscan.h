// The attachment scan: every attachment of a message stored by value goes
// to the security service (SCAN_EMAIL); attached messages are walked the
// same way. For received mail an infected attachment is deleted, for mail
// being sent the user is told that it blocks the send. Each step shows in
// the progress window; what the body's notice should mention is written
// to the scan report.
#pragma once

#include <windows.h>
#include <mapidefs.h>

#include <cstdint>
#include <vector>

#include "comm/client.h"
#include "comm/serviceholdoff.h"
#include "foundation/mystream.h"
#include "foundation/timebudget.h"

namespace mapilib {

class CAppDetails;

// One walk over a message and its attached messages.
struct AttachmentScan {
  static constexpr size_t kPiece = 32768;  // attachment data moves through this buffer
  // What of one attachment's content is kept in memory while it is sent;
  // the rest waits in a temporary file.
  static constexpr uint64_t kPayloadInMemory = 1 << 20;
  // Attached messages are followed this many levels deep; deeper content
  // is not scanned and the mail does not count as scanned. The walk is
  // recursive on Outlook's thread: a level takes about 2.6 KiB of stack
  // (measured), so 32 levels and the content scan at the bottom stay far
  // below 256 KiB, while a mail nested a thousand deep cannot overflow it.
  static constexpr int kMaxAttachedDepth = 32;
  // The report holds at most this many bytes; lines beyond are counted, and
  // one last line says how many were left out.
  static constexpr uint64_t kMaxReportBytes = 64 * 1024;
  // Texts of the service shown to the user or reported (a signature's
  // name, why a file was not scanned) are cut to this many characters.
  static constexpr size_t kMaxShownChars = 256;
  // A mail raises one message box for its first threat and at most one
  // more, at the end, for all the others: it names this many of them, then
  // how many more there were.
  static constexpr size_t kMaxNamedThreats = 10;

  AttachmentScan(tarvixlib::commands::comm::CTarvixPipeComm& client, CAppDetails& details,
                 tarvixlib::CMyStream& report)
      : client(client), details(details), report(report), buffer(kPiece) {}

  tarvixlib::commands::comm::CTarvixPipeComm& client;
  CAppDetails& details;
  tarvixlib::CMyStream& report;  // UTF-16 lines, each ended by CR LF
  HWND window = nullptr;         // the progress window, or none
  bool incoming = true;
  const wchar_t* sender = L"";
  const wchar_t* subject = L"";
  // Whether the service lately left a scan unanswered (none: always ask).
  tarvixlib::commands::comm::CServiceHoldOff* holdOff = nullptr;
  // The time all exchanges of the mail share (none: each has its own limit
  // only). Once it is spent nothing more of the mail is sent.
  tarvixlib::CMyTimeBudget* budget = nullptr;
  std::vector<char> buffer;
  // Attached messages and attachments with content looked at, at every
  // level.
  uint32_t counter = 0;
  // Something of the mail the service did not judge, or a threat that could
  // not be removed: the mail must not count as scanned.
  bool notScanned = false;
  // An exchange of this mail failed or the service could not be reached:
  // the rest of the mail is not sent.
  bool serviceDown = false;
  // Report lines left out for want of room.
  uint32_t reportLinesLeftOut = 0;
  // Whether the mail's first threat was shown; the ones after it, for the
  // box at the end (their names, and how many more were not named).
  bool threatShown = false;
  std::vector<std::wstring> furtherThreats;
  uint32_t furtherThreatsNotNamed = 0;

  // The messages being walked, the top one first, each with the attachment
  // that holds it (none for the top): a deletion is saved through all of
  // them, since a change to an attached message reaches the store only when
  // every level above it is saved too.
  struct Level {
    IMessage* message;
    IAttach* holder;
  };
  std::vector<Level> levels;
};

// Walks the message's attachments (depth 0 for the message itself);
// whether any attachment at this level or below was reported infected.
// *modified is set when an attachment of this message, or of a message
// attached to it, was deleted (and the deletion saved).
bool ScanAttachments(AttachmentScan& scan, IMessage* message, int depth, bool* modified);

// Writes one report line: its characters, then CR LF.
void WriteReportLine(tarvixlib::CMyStream& report, const wchar_t* line);

}  // namespace mapilib
