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

// A body that lends no memory and hands out a few bytes a call, as a
// property stream may: the search must not depend on how the bytes come.
class CDribble final : public CMyStream {
public:
  explicit CDribble(const std::string& bytes) { inner_.Write(bytes.data(), bytes.size()); }
  size_t Read(void* buffer, size_t length) override {
    return inner_.Read(buffer, length < 3 ? length : 3);
  }
  size_t Write(const void* data, size_t length) override { return inner_.Write(data, length); }
  bool Truncate() override { return inner_.Truncate(); }
  bool Seek(int64_t offset, int64_t* position, int origin) override {
    return inner_.Seek(offset, position, origin);
  }
  bool IsOpen() const override { return true; }

private:
  CMyStreamBuf inner_;
};

std::string SpliceDribbled(const std::string& body, const std::string& reportBytes, bool top) {
  CDribble bodyStream(body);
  CMyStreamBuf report(7), out(5);
  Fill(report, reportBytes);
  EXPECT_TRUE(InsertHtmlNotice(bodyStream, report, top, kNoticePrefixClean, kNoticeSuffix, out));
  return ReadAll(out);
}

// An HTML body as Outlook writes it: attributes on the html and body tags,
// a head whose title and comment hold "<BODY>" and "</body>", a style
// block in a comment.
const char kOutlookHead[] =
    "<html xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:"
    "office\" xmlns=\"http://www.w3.org/TR/REC-html40\">\r\n<head>\r\n<meta http-equiv=Content-Type "
    "content=\"text/html; charset=windows-1252\">\r\n<title>Re: <BODY> of the offer</title>\r\n"
    "<!-- [if gte mso 9]> <BODY> and </body> <![endif] -->\r\n<style><!--\r\np.MsoNormal "
    "{margin:0cm;} body {font-family:Calibri}\r\n--></style>\r\n</head>\r\n"
    "<body lang=EN-US link=\"#0563C1\" vlink=\"#954F72\" style='word-wrap:break-word'>";
const char kOutlookRest[] =
    "\r\n<div class=WordSection1><p class=MsoNormal>Gr\xfc\xdf" "e<o:p></o:p></p></div>\r\n";
const char kOutlookEnd[] = "</body>\r\n</html>\r\n";

// Where the block goes. The report "Clean" CR LF escapes to
// "Clean<br>\r\n".
TEST(InsertHtmlNotice, PlacesTheBlockByTheRealTags) {
  const std::string r = "Clean<br>\r\n";
  const std::string T = TopBlock(r), B = BottomBlock(r);
  const std::string head = kOutlookHead, rest = kOutlookRest, tail = kOutlookEnd;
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
      // Outlook's own HTML: after the body tag with its attributes, not in
      // the title or the comment that hold the word.
      {"Outlook HTML, top", head + rest + tail, true, head + T + rest + tail},
      {"Outlook HTML, bottom", head + rest + tail, false, head + rest + B + tail},
      {"body tag with attributes, top", "<HTML><BODY lang=en>Hi</BODY></HTML>", true,
       "<HTML><BODY lang=en>" + T + "Hi</BODY></HTML>"},
      {"body tag with attributes and no html tag, top", "<body lang=en>Hi", true,
       "<body lang=en>" + T + "Hi"},
      {"quoted values holding '>'", "<body title=\"a>b\" class='c>d'>x", true,
       "<body title=\"a>b\" class='c>d'>" + T + "x"},
      {"a quote inside a name opens no value", "<body a\"b c'd>x\">y", true,
       "<body a\"b c'd>" + T + "x\">y"},
      {"tab, CR LF, form feed and slash after the name",
       "<body\tid=1><body\r\nid=2>", true, "<body\tid=1>" + T + "<body\r\nid=2>"},
      {"form feed", "<body\fid=3>x", true, "<body\fid=3>" + T + "x"},
      {"self-closing", "<html><BODY/>x", true, "<html><BODY/>" + T + "x"},
      {"letter case does not matter, top", "<HtMl><BoDy>x</bOdY></hTmL>", true,
       "<HtMl><BoDy>" + T + "x</bOdY></hTmL>"},
      {"letter case does not matter, bottom", "<HtMl><BoDy>x</bOdY></hTmL>", false,
       "<HtMl><BoDy>x" + B + "</bOdY></hTmL>"},
      {"<bodyx> is no body tag, top", "<html lang=\"en\"><bodyx>a</bodyx></html>", true,
       "<html lang=\"en\">" + T + "<bodyx>a</bodyx></html>"},
      {"</bodyx> is no closing body tag, bottom", "<html><body>a</bodyx></html>", false,
       "<html><body>a</bodyx>" + B + "</html>"},
      {"a '<' inside a tag's name starts no tag", "<<bo<BODY><body>", true,
       "<<bo<BODY><body>" + T},
      {"a body tag in an attribute value", "<html><div title=\"<body>\">x</div></html>", true,
       "<html>" + T + "<div title=\"<body>\">x</div></html>"},
      {"an unquoted value ends at a blank", "<p a=b<body> <body>x", true, "<p a=b<body> <body>" + T + "x"},
      {"a tag cut off at the end is no tag", "<html><body", true, "<html>" + T + "<body"},
      {"a closing tag cut off at the end is none", "<body>x</body", false, "<body>x</body" + B},
      {"no closing body tag, bottom", "<html><body lang=en>Hi</html>", false,
       "<html><body lang=en>Hi" + B + "</html>"},
      // The last closing tag, with or without attributes.
      {"the last closing body tag, bottom", "a</body>b</BODY >c<!-- </body> -->", false,
       "a</body>b" + B + "</BODY >c<!-- </body> -->"},
      {"a closing tag with attributes", "<body>x</body class='>'>", false,
       "<body>x" + B + "</body class='>'>"},
      {"the last closing html tag", "<html>a</html>b</html>", false, "<html>a</html>b" + B + "</html>"},
      {"html tag only, top", "<html>x", true, "<html>" + T + "x"},
      // Comments, declarations and processing instructions.
      {"a comment holds the body tag", "<!-- <body> --><body>x", true,
       "<!-- <body> --><body>" + T + "x"},
      {"\"-- >\" ends no comment", "<!-- -- ><body> -->x", true, T + "<!-- -- ><body> -->x"},
      {"\"--!>\" ends one", "<!-- a --!><body>x", true, "<!-- a --!><body>" + T + "x"},
      {"\"<!-->\" is a whole comment", "<!--><body>x", true, "<!--><body>" + T + "x"},
      {"\"<!--->\" is one too", "<!---><body>x", true, "<!---><body>" + T + "x"},
      {"a comment left open hides the rest", "<html><!-- <body>x", true,
       "<html>" + T + "<!-- <body>x"},
      {"a declaration ends at '>'", "<!DOCTYPE html><body>x", true, "<!DOCTYPE html><body>" + T + "x"},
      {"a processing instruction", "<?xml <body> ?><body>x", true,
       "<?xml <body> ?><body>" + T + "x"},
      {"<!- opens no comment, only a declaration up to '>'", "<!-<body>-><body>x", true,
       "<!-<body>-><body>" + T + "x"},
      // Texts of elements whose content is no markup.
      {"title", "<title><body></title><body>x", true, "<title><body></title><body>" + T + "x"},
      {"title closed in capitals", "<TITLE>x</TiTlE ><body>y", true,
       "<TITLE>x</TiTlE ><body>" + T + "y"},
      {"a longer name does not close the title", "<title>a</titlex><body></title><body>b", true,
       "<title>a</titlex><body></title><body>" + T + "b"},
      {"textarea, bottom", "<body>a<textarea></body></textarea>b</body>c", false,
       "<body>a<textarea></body></textarea>b" + B + "</body>c"},
      {"style", "<style>body{} <body></style><body>x", true,
       "<style>body{} <body></style><body>" + T + "x"},
      {"script, top", "<script>s='<body>'</script><body>x", true,
       "<script>s='<body>'</script><body>" + T + "x"},
      {"script after the body, bottom", "<body>x</body><script>'</body>'</script>", false,
       "<body>x" + B + "</body><script>'</body>'</script>"},
      {"script with its comment escape",
       "<script><!--<script></script><body></script><body>x", true,
       "<script><!--<script></script><body></script><body>" + T + "x"},
      {"script: an escape the script tag does not double",
       "<script><!--<b></script><body>x", true, "<script><!--<b></script><body>" + T + "x"},
      {"script: the escape ended by -->", "<script><!-- --></script><body>x", true,
       "<script><!-- --></script><body>" + T + "x"},
      {"xmp, iframe, noembed, noframes",
       "<xmp><body></xmp><iframe><body></iframe><noembed><body></noembed>"
       "<noframes><body></noframes><body>x",
       true,
       "<xmp><body></xmp><iframe><body></iframe><noembed><body></noembed>"
       "<noframes><body></noframes><body>" + T + "x"},
      {"a script never closed hides the rest", "<html><script><body>", true,
       "<html>" + T + "<script><body>"},
      {"plaintext: the rest is text", "<html><plaintext><body>", true,
       "<html>" + T + "<plaintext><body>"},
      {"a template's body tag is not the document's", "<template><body></template><body lang=x>y",
       true, "<template><body></template><body lang=x>" + T + "y"},
      {"nested templates", "<template><template></template><body></template><body>y", true,
       "<template><template></template><body></template><body>" + T + "y"},
      {"a template's closing body tag, bottom", "<body>a</body><template></body></template>", false,
       "<body>a" + B + "</body><template></body></template>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Splice(c.body, ReportBytes(u"Clean\r\n"), c.top), c.expected) << c.name;
    EXPECT_EQ(SpliceDribbled(c.body, ReportBytes(u"Clean\r\n"), c.top), c.expected) << c.name;
  }
}

// A body in one memory chunk: the search looks at it in one go.
TEST(InsertHtmlNotice, FindsTheTagsInOneChunkAsInMany) {
  const std::string body = std::string(kOutlookHead) + kOutlookRest + kOutlookEnd;
  const std::string report = ReportBytes(u"Clean\r\n");
  for (bool top : {true, false})
    EXPECT_EQ(Splice(body, report, top, kNoticePrefixClean, 65536),
              Splice(body, report, top, kNoticePrefixClean, 1))
        << top;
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
