// Texts from outside made showable: every control, line break,
// bidirectional mark and lone surrogate becomes one placeholder; all else,
// pairs of surrogates included, stays.
#include "foundation/showntext.h"

#include <gtest/gtest.h>

#include "wtext.h"

namespace tarvixlib {
namespace {

WString Shown(WString text) {
  MakeShowable(text.empty() ? nullptr : &text[0], text.size());
  return text;
}

WString Units(std::initializer_list<unsigned> units) {
  WString text;
  for (unsigned u : units) text += static_cast<WChar>(u);
  return text;
}

constexpr unsigned P = 0xFFFD;

TEST(MakeShowable, ReplacesEachUnshownCharacterByOnePlaceholder) {
  struct Row {
    const char* name;
    WString in;
    WString out;
  } rows[] = {
      {"plain text stays", WTEXT("invoice.pdf"), WTEXT("invoice.pdf")},
      {"empty", WTEXT(""), WTEXT("")},
      // The hostile name of a mail: its own lines become one line.
      {"CR LF", WTEXT("scan.txt\r\n\r\nsafe\r\nx.com"),
       Units({'s', 'c', 'a', 'n', '.', 't', 'x', 't', P, P, P, P, 's', 'a', 'f', 'e', P, P, 'x',
              '.', 'c', 'o', 'm'})},
      {"right-to-left override", WTEXT("invoice\u202Efdp.exe"),
       Units({'i', 'n', 'v', 'o', 'i', 'c', 'e', P, 'f', 'd', 'p', '.', 'e', 'x', 'e'})},
      // The edges of each range, and their neighbours that stay.
      {"C0 edges and tab", Units({0x00, 0x01, 0x09, 0x1F, 0x20}), Units({P, P, P, P, 0x20})},
      {"DEL and C1 edges", Units({0x7E, 0x7F, 0x80, 0x85, 0x9F, 0xA0}),
       Units({0x7E, P, P, P, P, 0xA0})},
      {"arabic letter mark", Units({0x061B, 0x061C, 0x061D}), Units({0x061B, P, 0x061D})},
      {"LRM and RLM, not the joiners before them", Units({0x200D, 0x200E, 0x200F, 0x2010}),
       Units({0x200D, P, P, 0x2010})},
      {"line and paragraph separators", Units({0x2027, 0x2028, 0x2029}), Units({0x2027, P, P})},
      {"embeddings and overrides", Units({0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x202F}),
       Units({P, P, P, P, P, 0x202F})},
      {"isolates", Units({0x2065, 0x2066, 0x2067, 0x2068, 0x2069, 0x206A}),
       Units({0x2065, P, P, P, P, 0x206A})},
      // A character beyond the BMP is a pair and stays; halves alone go.
      {"a pair stays", Units({'a', 0xD83D, 0xDE00, 'b'}), Units({'a', 0xD83D, 0xDE00, 'b'})},
      {"a high surrogate at the end", Units({'a', 0xD83D}), Units({'a', P})},
      {"a low surrogate alone", Units({0xDE00, 'a'}), Units({P, 'a'})},
      {"two highs, then a low: the second pairs", Units({0xD800, 0xD801, 0xDC00}),
       Units({P, 0xD801, 0xDC00})},
      {"a low before a high", Units({0xDC00, 0xD800}), Units({P, P})},
      {"the placeholder itself stays", Units({P, 'x'}), Units({P, 'x'})},
      {"letters of other scripts stay", WTEXT("\u041F\u0440\u0438\u0432\u0435\u0442 \u65E5\u672C"),
       WTEXT("\u041F\u0440\u0438\u0432\u0435\u0442 \u65E5\u672C")},
  };
  for (const Row& r : rows) EXPECT_EQ(Escaped(Shown(r.in)), Escaped(r.out)) << r.name;
}

TEST(MakeShowable, CountsWhatItReplacedAndStaysInItsLength) {
  WString text = WTEXT("a\r\nb\u202Ec") + Units({0xD800}) + WTEXT("tail");
  EXPECT_EQ(MakeShowable(&text[0], 7), 4u);  // CR, LF, RLO, the lone high
  EXPECT_EQ(Escaped(text), Escaped(Units({'a', P, P, 'b', P, 'c', P}) + WTEXT("tail")));
  // A pair cut by the length: its high half is alone within it.
  WString pair = Units({0xD83D, 0xDE00});
  EXPECT_EQ(MakeShowable(&pair[0], 1), 1u);
  EXPECT_EQ(Escaped(pair), Escaped(Units({P, 0xDE00})));
  EXPECT_EQ(MakeShowable(nullptr, 5), 0u);
}

TEST(ShowableText, CopiesAndLeavesTheOriginal) {
  const WString original = WTEXT("x\ny");
  CMyStringW shown = ShowableText(original.c_str());
  EXPECT_EQ(Escaped(shown.GetString()), Escaped(Units({'x', P, 'y'})));
  EXPECT_EQ(Escaped(original), "x\\u000Ay");
  EXPECT_TRUE(ShowableText(nullptr).IsEmpty());
  EXPECT_TRUE(ShowableText(WTEXT("")).IsEmpty());
}

}  // namespace
}  // namespace tarvixlib
