// The spam mark in front of a subject: which marks are written, which are
// recognised as already there, and the subject that results. Platform-
// neutral; scan/spamcheck.h stores the result in the message.
#pragma once

#include "foundation/mystring.h"
#include "foundation/platform.h"

namespace mapilib {

// Spam levels of the service's verdict.
constexpr int kSpamLevelNone = 0;
constexpr int kSpamLevelPossible = 1;
constexpr int kSpamLevelSpam = 2;

// The marks written for levels 1 and 2.
extern const tarvixlib::WChar* const kPossibleSpamMark;  // "******POSSIBLE SPAM******"
extern const tarvixlib::WChar* const kSpamMark;          // "******SPAM******"

// The subject a message of this spam level gets:
//  - a subject that already holds a mark of either length (five or six
//    stars on each side) stays as it is, whatever the level;
//  - otherwise the level's mark, a blank and the subject (an empty subject
//    becomes the mark and one blank).
// False, with *marked unchanged, for a level that has no mark (0 or an
// unknown one: a subject is never touched without a verdict of spam) or
// when memory is short.
bool SpamMarkedSubject(int level, const tarvixlib::WChar* subject,
                       tarvixlib::CMyStringW* marked);

}  // namespace mapilib
