// The spam mark rules: marks written per level, marks of both lengths
// recognised anywhere in the subject, the empty subject, levels without a
// mark.
#include "scan/spammark.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/foundation/wtext.h"

namespace mapilib {
namespace {

using tarvixlib::CMyStringW;
using tarvixlib::WChar;

// One row of the rule table: the level passed in, the subject (null stands for a missing one),
// whether a mark is expected, and the full subject then expected.
struct MarkCase {
  const char* what;
  int level;
  const WChar* subject;
  bool marked;
  // Null in the rows where marked is false, since those rows expect the output to stay as it was.
  const WChar* result;  // when marked
};

TEST(SpamMark, Rules) {
  const MarkCase cases[] = {
      {"possible spam", 1, WTEXT("Cheap watches"), true, WTEXT("******POSSIBLE SPAM****** Cheap watches")},
      {"spam", 2, WTEXT("Cheap watches"), true, WTEXT("******SPAM****** Cheap watches")},
      {"an empty subject gets the mark and one blank", 2, WTEXT(""), true, WTEXT("******SPAM****** ")},
      {"a missing subject is an empty one", 1, nullptr, true, WTEXT("******POSSIBLE SPAM****** ")},
      {"a six-star mark stays", 2, WTEXT("******SPAM****** old"), true, WTEXT("******SPAM****** old")},
      {"a five-star mark stays, whatever the level", 2, WTEXT("*****SPAM***** old"), true,
       WTEXT("*****SPAM***** old")},
      {"a five-star possible mark stays", 1, WTEXT("RE: *****POSSIBLE SPAM***** x"), true,
       WTEXT("RE: *****POSSIBLE SPAM***** x")},
      {"the other level's mark stays too", 1, WTEXT("******SPAM****** y"), true, WTEXT("******SPAM****** y")},
      {"a mark inside the subject counts", 2, WTEXT("Fwd: ******POSSIBLE SPAM****** z"), true,
       WTEXT("Fwd: ******POSSIBLE SPAM****** z")},
      {"four stars are no mark", 2, WTEXT("****SPAM**** a"), true, WTEXT("******SPAM****** ****SPAM**** a")},
      {"the mark is matched with its case", 1, WTEXT("*****spam***** a"), true,
       WTEXT("******POSSIBLE SPAM****** *****spam***** a")},
      {"no spam: nothing to write", 0, WTEXT("hello"), false, nullptr},
      {"an unknown level: nothing to write", 3, WTEXT("hello"), false, nullptr},
      {"a negative level: nothing to write", -1, WTEXT("*****SPAM***** x"), false, nullptr},
  };
  for (const MarkCase& c : cases) {
    // The output is seeded with "untouched" so a call that returns false can be seen to leave it
    // unwritten.
    CMyStringW marked(WTEXT("untouched"));
    EXPECT_EQ(SpamMarkedSubject(c.level, c.subject, &marked), c.marked) << c.what;
    // With no mark the expectation is the seed itself; for example, level 3 with "hello" must
    // still read "untouched".
    WString expected = c.marked ? c.result : WTEXT("untouched");
    // The escaped actual text is added to a failure message so that stray or invisible characters
    // show.
    EXPECT_EQ(WString(marked.GetString()), expected)
        << c.what << ": " << Escaped(marked.GetString());
  }
}

TEST(SpamMark, WrittenMarks) {
  // Written marks always use six stars on each side; five-star marks are only recognised, as the
  // "*****SPAM***** old" row shows.
  EXPECT_EQ(WString(kPossibleSpamMark), WTEXT("******POSSIBLE SPAM******"));
  EXPECT_EQ(WString(kSpamMark), WTEXT("******SPAM******"));
}

}  // namespace
}  // namespace mapilib
