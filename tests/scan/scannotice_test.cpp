// The scan notice's splices on memory streams: the HTML block (where it
// goes, its exact bytes, the escaping of the report) and the plain-text
// notice (UTF-16 and 8-bit, top and bottom).
#include "scan/scannotice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mapilib {
namespace {

using tarvixlib::CMyStreamBuf;

// The report's bytes: UTF-16LE, as the workflow writes it.
std::string ReportBytes(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::basic_string<WChar> Wide(const std::u16string& text) {
  return std::basic_string<WChar>(text.begin(), text.end());
}

void Fill(CMyStream& stream, const std::string& bytes) {
  ASSERT_EQ(stream.Write(bytes.data(), bytes.size()), bytes.size());
  ASSERT_TRUE(stream.Seek(0, nullptr, 0));
}

std::string ReadAll(CMyStream& stream) {
  std::string out;
  EXPECT_EQ(stream.SeekBuffered(0, 0), 0);
  char piece[4096];
  for (size_t n; (n = stream.ReadBuffered(piece, sizeof piece)) > 0;) out.append(piece, n);
  return out;
}

// The new HTML body for a body and a report (in memory chunks of 5 bytes
// unless told otherwise, so the search and the copies cross chunk
// boundaries everywhere).
std::string Splice(const std::string& body, const std::string& reportBytes, bool top,
                   const char* prefix = kNoticePrefixClean, size_t chunk = 5) {
  CMyStreamBuf bodyStream(chunk), report(7), out(chunk);
  Fill(bodyStream, body);
  Fill(report, reportBytes);
  EXPECT_TRUE(InsertHtmlNotice(bodyStream, report, top, prefix, kNoticeSuffix, out));
  return ReadAll(out);
}

// The block around an escaped report, at the top and at the bottom.
std::string TopBlock(const std::string& escaped, const char* prefix = kNoticePrefixClean) {
  return std::string("\r\n") + prefix + escaped + "</font><br>\r\n";
}
std::string BottomBlock(const std::string& escaped, const char* prefix = kNoticePrefixClean) {
  return std::string("<br>\r\n") + prefix + escaped + "</font>\r\n";
}

TEST(ScanNoticeTexts, AreTheBlocksOpeningAndClosing) {
  EXPECT_STREQ(kNoticePrefixThreat, "-- <br/><font color=#FF0000 size=2 face=\"arial\">");
  EXPECT_STREQ(kNoticePrefixClean, "-- <br/><font color=#000000 size=2 face=\"arial\">");
  EXPECT_STREQ(kNoticeSuffix, "</font>");
}

// Where the block goes. The report "Clean" CR LF escapes to
// "Clean<br>\r\n".
TEST(InsertHtmlNotice, PlacesTheBlockByTheTags) {
  const std::string r = "Clean<br>\r\n";
  const std::string T = TopBlock(r), B = BottomBlock(r);
  struct Case {
    const char* name;
    std::string body;
    bool top;
    std::string expected;
  } cases[] = {
      {"body tag without attributes, top", "<html><body>Hi</body></html>", true,
       "<html><body>" + T + "Hi</body></html>"},
      {"closing body tag, bottom", "<html><body>Hi</body></html>", false,
       "<html><body>Hi" + B + "</body></html>"},
      {"no tag at all, top", "Just text", true, T + "Just text"},
      {"no tag at all, bottom", "Just text", false, "Just text" + B},
      {"empty body, top", "", true, T},
      {"empty body, bottom", "", false, B},
      // A body tag with attributes is not the six-character tag: the html
      // tag takes the block, or the start when there is none.
      {"body tag with attributes, top", "<HTML><BODY lang=en>Hi</BODY></HTML>", true,
       "<HTML>" + T + "<BODY lang=en>Hi</BODY></HTML>"},
      {"body tag with attributes and no html tag, top", "<body lang=en>Hi", true,
       T + "<body lang=en>Hi"},
      {"no closing body tag, bottom", "<html><body lang=en>Hi</html>", false,
       "<html><body lang=en>Hi" + B + "</html>"},
      {"a closing tag with a space is no closing tag", "<html>Hi</body ></html >", false,
       "<html>Hi</body ></html >" + B},
      {"letter case does not matter, top", "<HtMl><BoDy>x</bOdY></hTmL>", true,
       "<HtMl><BoDy>" + T + "x</bOdY></hTmL>"},
      {"letter case does not matter, bottom", "<HtMl><BoDy>x</bOdY></hTmL>", false,
       "<HtMl><BoDy>x" + B + "</bOdY></hTmL>"},
      {"the first closing body tag, bottom", "a</body>b</BODY>c", false, "a" + B + "</body>b</BODY>c"},
      {"the first body tag after a false start", "<<bo<BODY><body>", true,
       "<<bo<BODY>" + T + "<body>"},
      {"html tag only, top", "<html>x", true, "<html>" + T + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Splice(c.body, ReportBytes(u"Clean\r\n"), c.top), c.expected) << c.name;
  }
}

TEST(InsertHtmlNotice, BlockIsRedWhenAThreatWasFound) {
  EXPECT_EQ(Splice("<body>", ReportBytes(u"X"), true, kNoticePrefixThreat),
            "<body>\r\n-- <br/><font color=#FF0000 size=2 face=\"arial\">X</font><br>\r\n");
}

// The report in the block: entities, line breaks, pieces.
TEST(InsertHtmlNotice, EscapesTheReport) {
  std::u16string longLines;
  std::string longLinesEscaped;
  for (int i = 0; i < 40; ++i) {
    longLines += u"line <" + std::u16string(1, u'a' + i % 26) + u">\r\n";
    longLinesEscaped += "line &lt;" + std::string(1, 'a' + i % 26) + "&gt;<br>\r\n";
  }
  std::u16string checks(250, u'\u2713');
  std::string checksEscaped;
  for (int i = 0; i < 250; ++i) checksEscaped += "&#10003;";
  // "a" first, so that each piece of 100 units ends in a high surrogate.
  std::u16string faces = u"a";
  std::string facesEscaped = "a";
  for (int i = 0; i < 150; ++i) {
    faces += u"\U0001F600";
    facesEscaped += "&#128512;";
  }
  struct Case {
    const char* name;
    std::string report;
    std::string escaped;
  } cases[] = {
      {"less-than, ampersand, a-umlaut", ReportBytes(u"a<b & c\u00e4"), "a&lt;b &amp; c&#228;"},
      {"quotes and greater-than", ReportBytes(u"\"q\" >"), "&quot;q&quot; &gt;"},
      // The clean header: check mark, text, LF CR, homepage, CR LF.
      {"clean header", ReportBytes(u"\u2713 Scanned by Norvella\n\rhttps://norvella.example\r\n"),
       "&#10003; Scanned by Norvella<br>\r\nhttps://norvella.example<br>\r\n"},
      {"every LF a break, every CR dropped", ReportBytes(u"a\r\r\nb\n\nc\r"),
       "a<br>\r\nb<br>\r\n<br>\r\nc"},
      {"DEL stays, 0x80 and U+FFFF are entities", ReportBytes(u"\u007f\u0080\uffff"),
       "\x7f&#128;&#65535;"},
      {"a character beyond U+FFFF is one entity", ReportBytes(u"\U0001F600"), "&#128512;"},
      {"lone surrogates are the replacement character", ReportBytes(u"\xDC00x\xD800"),
       "&#65533;x&#65533;"},
      {"U+0000 is dropped, the rest stays", ReportBytes(std::u16string(u"a\0b", 3)), "ab"},
      {"empty report", "", ""},
      // A report longer than one piece of 200 bytes.
      {"forty lines", ReportBytes(longLines), longLinesEscaped},
      // Entities of 8 bytes: 2000 bytes of escaped text, far more than one
      // escape buffer holds.
      {"250 check marks", ReportBytes(checks), checksEscaped},
      {"surrogate pairs across the pieces", ReportBytes(faces), facesEscaped},
      // An odd byte at the end is no character: the whole ones before it
      // stay, in the last piece as in the first.
      {"odd byte count in the first piece", ReportBytes(u"ab") + "X", "ab"},
      {"odd byte count after a full piece", ReportBytes(std::u16string(101, u'z')) + "X",
       std::string(101, 'z')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Splice("<body>", c.report, true), "<body>" + TopBlock(c.escaped)) << c.name;
  }
}

// The body's bytes around the block are copied unchanged, however large
// the body and wherever the tag lies in it.
TEST(InsertHtmlNotice, KeepsALargeBodyWhole) {
  std::string filler;
  for (size_t i = 0; filler.size() < 300000; ++i) filler += "<p>para " + std::to_string(i) + "</p>\r\n";
  std::string body = "<html><head><title>t</title></head><body>" + filler + "</body></html>";
  std::string report = ReportBytes(u"Clean\r\n");
  std::string bottom = Splice(body, report, false, kNoticePrefixClean, 4093);
  size_t end = body.rfind("</body>");
  EXPECT_EQ(bottom, body.substr(0, end) + BottomBlock("Clean<br>\r\n") + body.substr(end));
  std::string top = Splice(body, report, true, kNoticePrefixClean, 4093);
  size_t start = body.find("<body>") + 6;
  EXPECT_EQ(top, body.substr(0, start) + TopBlock("Clean<br>\r\n") + body.substr(start));
}

// The output stream may hold an older, longer body: nothing of it stays
// after the new end.
TEST(InsertHtmlNotice, CutsTheOutputAfterTheNewBody) {
  CMyStreamBuf body, report, out;
  Fill(body, "<body>x");
  Fill(report, ReportBytes(u"R"));
  Fill(out, std::string(5000, '#'));
  ASSERT_TRUE(InsertHtmlNotice(body, report, true, kNoticePrefixClean, kNoticeSuffix, out));
  EXPECT_EQ(ReadAll(out), "<body>" + TopBlock("R") + "x");
}

TEST(InsertHtmlNotice, FailsWhenTheOutputRefusesBytes) {
  for (uint64_t room : {0u, 3u, 60u, 70u}) {
    CMyStreamBuf body, report, out(32768, room);
    Fill(body, "<body>some text");
    Fill(report, ReportBytes(u"Clean\r\n"));
    EXPECT_FALSE(InsertHtmlNotice(body, report, true, kNoticePrefixClean, kNoticeSuffix, out))
        << room;
  }
  CMyStreamBuf body, report;
  EXPECT_FALSE(InsertHtmlNotice(body, report, true, kNoticePrefixClean, kNoticeSuffix, body))
      << "the body as its own output";
}

// ---- EscapeHtmlWide ----

struct EscapeCase {
  const char* name;
  std::u16string text;
  size_t outSize;
  size_t taken;
  std::string out;
};

TEST(EscapeHtmlWide, WritesWholeCharactersWithinTheBuffer) {
  const EscapeCase cases[] = {
      {"all of it", u"<\u00e4>", 64, 3, "&lt;&#228;&gt;"},
      {"room for the zero alone", u"abc", 1, 0, ""},
      {"two bytes and the zero", u"abc", 3, 2, "ab"},
      // "&#228;" takes 6 bytes and the zero one more.
      {"an entity one byte short", u"\u00e4", 6, 0, ""},
      {"an entity that just fits", u"\u00e4", 7, 1, "&#228;"},
      {"the 8-byte entity and no more", u"\u2713x", 9, 1, "&#10003;"},
      {"a pair is taken whole or not at all", u"\U0001F600", 9, 0, ""},
      {"a pair that fits", u"\U0001F600", 10, 2, "&#128512;"},
      {"the largest code point", u"\U0010FFFF", 11, 2, "&#1114111;"},
      {"quot and amp", u"\"&", 64, 2, "&quot;&amp;"},
      {"a high surrogate at the end is lone", u"a\xD83D", 64, 2, "a&#65533;"},
      {"U+0000 takes nothing", std::u16string(u"\0\0x", 3), 2, 3, "x"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::basic_string<WChar> text = Wide(c.text);
    std::vector<char> out(c.outSize + 8, '@');
    size_t written = 99;
    EXPECT_EQ(EscapeHtmlWide(text.data(), text.size(), out.data(), c.outSize, &written), c.taken);
    EXPECT_EQ(std::string(out.data()), c.out);
    EXPECT_EQ(written, c.out.size());
    for (size_t i = c.outSize; i < out.size(); ++i) ASSERT_EQ(out[i], '@') << "written past " << i;
  }
}

TEST(EscapeHtmlWide, NothingWithoutTextOrBuffer) {
  char out[4] = {'@', '@', '@', '@'};
  size_t written = 99;
  EXPECT_EQ(EscapeHtmlWide(nullptr, 5, out, sizeof out, &written), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(written, 0u);
  std::basic_string<WChar> text = Wide(u"abc");
  out[0] = '@';
  EXPECT_EQ(EscapeHtmlWide(text.data(), text.size(), out, 0, &written), 0u);
  EXPECT_EQ(out[0], '@') << "no room even for the zero: nothing written";
}

// Escaping in turns through a small buffer gives what one large buffer
// gives: no character is lost or split where a buffer fills.
TEST(EscapeHtmlWide, InTurnsGivesTheSameAsAtOnce) {
  std::u16string mixed;
  for (int i = 0; i < 300; ++i) mixed += u"a<\u00e4\U0001F600\u2713\"&";
  std::basic_string<WChar> text = Wide(mixed);
  std::vector<char> whole(text.size() * kLongestEscape + 1);
  size_t wholeLength = 0;
  ASSERT_EQ(EscapeHtmlWide(text.data(), text.size(), whole.data(), whole.size(), &wholeLength),
            text.size());
  for (size_t bufferSize : {11u, 12u, 17u, 1024u}) {
    std::string turns;
    std::vector<char> out(bufferSize);
    for (size_t done = 0; done < text.size();) {
      size_t written = 0;
      size_t taken = EscapeHtmlWide(text.data() + done, text.size() - done, out.data(), out.size(),
                                    &written);
      ASSERT_GT(taken, 0u) << bufferSize;
      turns.append(out.data(), written);
      done += taken;
    }
    EXPECT_EQ(turns, std::string(whole.data(), wholeLength)) << bufferSize;
  }
}

// ---- InsertTextNotice ----

// What a plain body becomes.
std::string TextNotice(const std::string& oldBody, const std::string& reportBytes, bool top,
                       bool eightBit) {
  CMyStreamBuf body(5), copy(3), report(7);
  Fill(body, oldBody);
  Fill(copy, oldBody);
  Fill(report, reportBytes);
  EXPECT_TRUE(InsertTextNotice(report, body, copy, top, eightBit));
  return ReadAll(body);
}

TEST(InsertTextNotice, PutsTheReportAndALineBreakBeforeOrAfterTheBody) {
  const std::string wideBreak = ReportBytes(u"\r\n");
  // The clean header's LF CR stays as it is in a plain body.
  const std::u16string header = u"\u2713 Scanned\n\rhome\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::u16string report;
    bool top;
    bool eightBit;
    std::string expected;
  } cases[] = {
      {"UTF-16, top", ReportBytes(u"Body"), u"R\r\n", true, false,
       ReportBytes(u"R\r\n") + wideBreak + ReportBytes(u"Body")},
      {"UTF-16, bottom", ReportBytes(u"Body"), u"R\r\n", false, false,
       ReportBytes(u"Body") + wideBreak + ReportBytes(u"R\r\n")},
      {"UTF-16, the clean header unchanged", ReportBytes(u"B"), header, true, false,
       ReportBytes(header) + wideBreak + ReportBytes(u"B")},
      // Windows-1252 here and on a Western system: U+00E4 is 0xE4, the
      // check mark has no byte and becomes '?'.
      {"8-bit, top", "Body", u"\u00e4 ok\r\n", true, true, "\xE4 ok\r\n\r\nBody"},
      {"8-bit, bottom", "Body", u"\u00e4 ok\r\n", false, true, "Body\r\n\xE4 ok\r\n"},
      {"8-bit, the clean header", "B", header, false, true, "B\r\n? Scanned\n\rhome\r\n"},
      {"no body yet, UTF-16", "", u"R\r\n", true, false, ReportBytes(u"R\r\n") + wideBreak},
      {"no body yet, 8-bit", "", u"R\r\n", false, true, "\r\nR\r\n"},
      {"empty report", "x", u"", true, true, "\r\nx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextNotice(c.body, ReportBytes(c.report), c.top, c.eightBit), c.expected) << c.name;
  }
}

// A report longer than one piece of 4096 bytes goes in whole, in both
// forms; an odd byte at its end is no character.
TEST(InsertTextNotice, TakesAReportOfManyPieces) {
  std::u16string report;
  std::string report8;
  for (int i = 0; i < 1500; ++i) {
    report += u"line " + std::u16string(1, u'A' + i % 26) + u"\r\n";
    report8 += "line " + std::string(1, 'A' + i % 26) + "\r\n";
  }
  EXPECT_EQ(TextNotice("B", ReportBytes(report) + "X", true, true), report8 + "\r\nB");
  EXPECT_EQ(TextNotice(ReportBytes(u"B"), ReportBytes(report) + "X", false, false),
            ReportBytes(u"B") + ReportBytes(u"\r\n") + ReportBytes(report));
}

// The body stream may hold more than the new text (an older, longer
// body): nothing of it stays after the new end.
TEST(InsertTextNotice, CutsTheBodyAfterTheNewText) {
  CMyStreamBuf body, copy, report;
  Fill(body, std::string(9000, '#'));
  Fill(copy, "short");
  Fill(report, ReportBytes(u"R"));
  ASSERT_TRUE(InsertTextNotice(report, body, copy, true, true));
  EXPECT_EQ(ReadAll(body), "R\r\nshort");
}

TEST(InsertTextNotice, FailsWhenTheBodyRefusesBytes) {
  for (bool eightBit : {false, true}) {
    for (uint64_t room : {0u, 2u, 8u}) {
      CMyStreamBuf body(32768, room), copy, report;
      Fill(copy, "body text");
      Fill(report, ReportBytes(u"Report\r\n"));
      EXPECT_FALSE(InsertTextNotice(report, body, copy, room % 4 == 0, eightBit))
          << room << " " << eightBit;
    }
  }
  CMyStreamBuf body, report;
  EXPECT_FALSE(InsertTextNotice(report, body, body, true, false)) << "the body as its own copy";
}

}  // namespace
}  // namespace mapilib
