/*
 * Builds the subject a spam verdict gives a message: the level picks one of two marks, and a
 * subject already holding any recognised mark of five or six stars is kept as it is, so a subject
 * is never marked twice.
 */
#include "scan/spammark.h"

#include <string_view>
#include <utility>

namespace mapilib {
namespace {

using tarvixlib::WChar;
using Text = std::basic_string_view<WChar>;

// The marks this add-in writes and the shorter ones of earlier versions.
const WChar* const kRecognisedMarks[] = {
    TARVIX_WTEXT("*****POSSIBLE SPAM*****"), TARVIX_WTEXT("*****SPAM*****"),
    TARVIX_WTEXT("******POSSIBLE SPAM******"), TARVIX_WTEXT("******SPAM******")};

bool HasMark(Text subject) {
  // A mark anywhere in the subject counts, not only at its start.
  for (const WChar* mark : kRecognisedMarks)
    if (subject.find(mark) != Text::npos) return true;
  return false;
}

}  // namespace

const WChar* const kPossibleSpamMark = TARVIX_WTEXT("******POSSIBLE SPAM******");
const WChar* const kSpamMark = TARVIX_WTEXT("******SPAM******");

bool SpamMarkedSubject(int level, const WChar* subject, tarvixlib::CMyStringW* marked) {
  const WChar* mark = level == kSpamLevelPossible ? kPossibleSpamMark
                      : level == kSpamLevelSpam   ? kSpamMark
                                                  : nullptr;
  if (!mark) return false;
  Text old = subject ? Text(subject) : Text();
  tarvixlib::CMyStringW result;
  size_t expected = old.size();
  if (!old.empty() && HasMark(old)) {
    result.Assign(subject);
  } else {
    result.Assign(mark);
    result.Append(TARVIX_WTEXT(" "));
    result.Append(subject);
    expected += Text(mark).size() + 1;
  }
  // Example: subject "Hi" at level 2 expects 2 + 16 + 1 = 19 units; a shorter result means an
  // assign or append fell short.
  if (result.GetLength() != expected) return false;  // memory ran short
  *marked = std::move(result);
  return true;
}

}  // namespace mapilib
