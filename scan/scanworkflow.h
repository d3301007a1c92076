// The scan of one mail message, called on the mail client's thread by the
// event handlers: decides whether the message has to be looked at, has its
// attachments scanned, stamps what was done, saves and remembers, shows
// the progress window. Returns whether a threat was found (for mail being
// sent, that cancels the send).
#pragma once

#include <windows.h>
#include <mapidefs.h>
#include <mapix.h>

#include "comm/client.h"
#include "foundation/threads.h"
#include "logging/mylog.h"
#include "scan/keyring.h"

namespace mapilib {

class CAppDetails;

// What a scan uses of the add-in's process-wide objects.
struct ScanServices {
  tarvixlib::commands::comm::CTarvixPipeComm& client;
  CAppDetails& details;
  tarvixlib::CMyLog& log;
  KeyRing& recentVirusScans;   // clean, but the stamp could not be saved
  KeyRing& recentSpamChecks;   // went through the spam check
  tarvixlib::CMyThreadSave& scanLock;
  HINSTANCE module;            // where the progress window's dialog lives
  // Whether the service lately left a scan unanswered; none: always ask it.
  tarvixlib::commands::comm::CServiceHoldOff* holdOff = nullptr;
  // The MAPI session the mail client runs, while it lends it (used on the
  // mail client's thread only); none: the junk folder move logs on itself.
  IMAPISession* clientSession = nullptr;
  // The time all exchanges of one mail share: its attachments, attached
  // messages included, and its spam check.
  uint32_t mailBudgetMs = tarvixlib::commands::comm::kAddinTimeLimitMs;
};

// The named properties that stamp a message.
constexpr const wchar_t* kProcessedStamp = L"DisclaimerSet";
constexpr const wchar_t* kSpamStamp = L"AntivirusSpamcheck";
constexpr uint32_t kLegacyStamp = 2397846;
// 0x80000000 with the build number, which is at least 10001.
uint32_t ProcessedStampValue(uint32_t buildNumber);

bool ScanMessage(ScanServices& services, const char* junkFolderName, IMessage* message,
                 HWND parent, bool incoming, const char* messageClass, bool force);

}  // namespace mapilib
