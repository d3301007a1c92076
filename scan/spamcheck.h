// The spam check of a received message, in four operations the scan
// workflow calls: the message as a MIME document, the service's verdict on
// it (SCAN_SPAM), the spam mark in front of the subject, and the move into
// the junk folder. None of them reports a failure beyond its result: a
// message that cannot be judged counts as no spam, one that cannot be
// marked or moved stays as it is.
#pragma once

#include <windows.h>
#include <mapidefs.h>
#include <mapix.h>

#include <cstdint>

#include "comm/client.h"
#include "comm/serviceholdoff.h"
#include "foundation/mystream.h"

namespace mapilib {

// Writes the message's spam document into `out` (see WriteSpamDocument in
// scan/spamdocument.h), rewound afterwards: the transport headers, the
// plain body from PR_BODY_W as UTF-8, the HTML body as the bytes of PR_HTML
// with the charset of the message's code page (PR_INTERNET_CPID; left out
// when that has no name in SpamCharsetOfCodePage). False when the message has no
// transport headers (mail that never passed a mail server); true
// otherwise, also when the document stays empty (empty headers, no MIME
// content headers, or no room for it).
bool BuildSpamDocument(IMessage* message, tarvixlib::CMyStream& out);

// Sends the document from its start with SCAN_SPAM (texts in UTF-8) through
// the command client and gives the level of the verdict: 1 possible spam, 2
// spam, 0 no spam - also when the service could not be reached, answered
// with another code than success, or (holdOff given) lately left a scan
// unanswered. The exchange takes no more than is left of `budget` when one
// is given (none left: nothing is sent). *answered (when given) is set when
// the service gave a verdict (success), so that a level 0 for want of one
// can be told from a mail judged clean. Returns whether the level is not 0.
bool QuerySpamLevel(tarvixlib::commands::comm::CTarvixPipeComm& client,
                    tarvixlib::CMyStream& document, const char* subject, const char* sender,
                    const char* to, uint32_t messageId, int* level,
                    tarvixlib::commands::comm::CServiceHoldOff* holdOff = nullptr,
                    tarvixlib::CMyTimeBudget* budget = nullptr, bool* answered = nullptr);

// Puts the level's spam mark in front of the message's subject (see
// SpamMarkedSubject in scan/spammark.h) without saving it: PR_SUBJECT_W,
// or PR_NORMALIZED_SUBJECT_W when that set fails. The subject marked is
// the message's own, read whole (the caller's copy may be cut for
// showing); `subject` stands in only when the message has none. A subject
// the message cannot hand out (too large for GetProps, say) is left alone.
// True only when the set that was made reported plain success (S_OK, no
// problem for the property).
bool MarkSpamSubject(int level, const wchar_t* subject, IMessage* message);

// Moves the message into the junk folder of its own store (the store of
// its PR_STORE_ENTRYID): the folder the store names in
// PR_ADDITIONAL_REN_ENTRYIDS, else the folder of that name below the top
// of the store's folders (made when missing); from its parent folder or,
// when that cannot be opened, from the store's receive folder. Runs in the
// mail client's own session when one is given (the message is in its
// stores, whatever profile the mail client runs); otherwise in a MAPI
// session of its own on the default profile, ended before it returns.
// Whether the message was moved: a failure leaves it where it was.
bool MoveToJunkFolder(const char* junkFolderName, IMessage* message,
                      IMAPISession* clientSession = nullptr);

}  // namespace mapilib
