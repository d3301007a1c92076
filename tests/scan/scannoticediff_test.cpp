// The HTML notice's place against the byte-wise reading of the tokenizer
// that the scanner replaced (referencenoticescanner.h): random bodies made
// of the pieces of HTML the tokenizer turns on, and bodies as Outlook and
// other mailers write them, mutated at random, each handed over in random
// pieces and in one; the block must land where the old reading put it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scan/scannotice.h"
#include "tests/scan/referencenoticescanner.h"

namespace mapilib {
namespace {

using noticereference::CPiecewiseStream;
using noticereference::ReferenceNoticePosition;
using tarvixlib::CMyStreamBuf;

// Text the tokenizer turns on: tag openings of every element that matters
// and of some that only look like them, quotes, blanks, comment marks.
const char* const kPieces[] = {
    "<", ">", "/", "!", "?", "-", "--", "=", "\"", "'", " ", "\t", "\n", "\r", "\f", "\v",
    "" /* a NUL byte */, "a", "b", "p", "x", "\xe4", "\xff", "<body", "<BODY", "</body",
    "</BoDy", "<html", "</html", "<template", "</template", "<plaintext", "<script", "</script",
    "<title", "</title", "<textarea", "</TEXTAREA", "<style", "</style", "<xmp", "</xmp", "<iframe",
    "</iframe", "<noembed", "</noembed", "<noframes", "</noframes", "<!--", "-->", "--!>", "<!-->",
    "<!--->", "<!DOCTYPE html>", "<?xml version=\"1.0\"?>", "<p", "<span", "<a href=", "<b>",
    "</b>", "<o:p>", "</o:p>", "<bodyx", "<htm", "<bod", "<scrip", "<s", "<t", "< body", "</ body",
    "</>", "<!-", "<p class=x>", " a=\"", " a='", "=\"", "='", " =", "/>", "<script>", "</script>",
    "<body>", "</body>", "<html>", "</html>", "<!--<script>", "</script -->", "<br/>",
    "Some longer text of the message, well over sixteen bytes ",
    " style='font-size:10.0pt; font-family:\"Calibri\"' ",
    " href=\"https://example.com/x?a=1&amp;b=2>3\" ",
};

// Bodies as mailers write them, the seeds of the mutations.
const char* const kSeeds[] = {
    "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\">\r\n<head>\r\n<meta "
    "http-equiv=Content-Type content=\"text/html; charset=windows-1252\">\r\n<title>Re: <BODY> "
    "offer</title>\r\n<!--[if gte mso 9]><xml><o:AllowPNG/></xml><![endif]-->\r\n<style><!--\r\n"
    "p.MsoNormal {margin:0cm; font-family:\"Calibri\"}\r\n--></style>\r\n</head>\r\n<body lang=DE "
    "link=\"#0563C1\" style='word-wrap:break-word'>\r\n<div class=WordSection1>\r\n<p "
    "class=MsoNormal><span style='font-size:10.0pt'>Zeile 1 f\xfcr Sie, mit <b>Gr\xfc\xdf"
    "en</b> und <a href=\"https://example.com/x?a=1&amp;b=2\">Verweis</a>.<o:p></o:p></span></p>"
    "\r\n</div>\r\n</body>\r\n</html>\r\n",
    "<!DOCTYPE html><html><head><script>var s = '<body>'; if (a < b && c > d) x();"
    "<!-- <script> document.write('</script>') </script> --></script><textarea></body>"
    "</textarea></head><body class=\"x\" data-x='a>b'><template><body></template>"
    "<p>Hi</p></body></html>",
    "<HTML><BODY BGCOLOR=#ffffff><XMP><BODY></XMP><IFRAME></body></IFRAME><NOEMBED><body>"
    "</NOEMBED><NOFRAMES></body></NOFRAMES><P>Text</P></BODY><!-- </body> --></HTML>",
    "<div><body/><p a=b/c d = \"e\" f='g' h=i>j</p></body x=\"</body>\"></html><plaintext></body>",
};

std::string RandomBody(std::mt19937& random) {
  std::string body;
  size_t pieces = random() % 40;
  for (size_t i = 0; i < pieces; ++i) {
    size_t which = random() % std::size(kPieces);
    if (kPieces[which][0] == '\0') body += '\0';
    else body += kPieces[which];
  }
  return body;
}

std::string Mutated(std::mt19937& random) {
  std::string body = kSeeds[random() % std::size(kSeeds)];
  size_t edits = 1 + random() % 6;
  for (size_t i = 0; i < edits; ++i) {
    size_t at = random() % (body.size() + 1);
    switch (random() % 4) {
      case 0: {  // a piece of HTML put in
        const char* piece = kPieces[random() % std::size(kPieces)];
        body.insert(at, piece[0] ? std::string(piece) : std::string(1, '\0'));
        break;
      }
      case 1:  // bytes taken out
        body.erase(at, random() % 12);
        break;
      case 2:  // a byte changed
        if (at < body.size()) body[at] = static_cast<char>(random());
        break;
      default:  // a stretch repeated
        body.insert(at, body.substr(random() % (body.size() + 1), random() % 64));
        break;
    }
  }
  return body;
}

// Piece sizes as a property stream or a dribbling one may hand them out.
std::vector<size_t> RandomPieces(std::mt19937& random) {
  std::vector<size_t> pieces(random() % 8);
  for (size_t& piece : pieces) piece = random() % 3 == 0 ? random() % 4 : random() % 80;
  return pieces;
}

std::string Bytes(CMyStream& stream) {
  std::string out;
  EXPECT_EQ(stream.SeekBuffered(0, 0), 0);
  char piece[4096];
  for (size_t n; (n = stream.ReadBuffered(piece, sizeof piece)) > 0;) out.append(piece, n);
  return out;
}

// The new body from the product with the body read through `bodyStream`.
std::string Spliced(CMyStream& bodyStream, bool top,
                     NoticeVectors vectors = NoticeVectors::kWidest) {
  CMyStreamBuf report(7), out(64);
  const char reportBytes[] = {'O', 0, 'K', 0};
  report.Write(reportBytes, sizeof reportBytes);
  EXPECT_TRUE(InsertHtmlNotice(bodyStream, report, top, kNoticePrefixClean, kNoticeSuffix, out,
                               vectors));
  return Bytes(out);
}

// Runs the product and the reference on one body; false on a difference
// (reported with the body).
bool SamePlace(const std::string& body, bool top, const std::vector<size_t>& pieces) {
  static const std::string topBlock = [] {
    CMyStreamBuf empty;
    return Spliced(empty, true);
  }();
  static const std::string bottomBlock = [] {
    CMyStreamBuf empty;
    return Spliced(empty, false);
  }();
  const std::string& block = top ? topBlock : bottomBlock;
  auto at = static_cast<size_t>(ReferenceNoticePosition(body, top, pieces));
  std::string expected = body.substr(0, at) + block + body.substr(at);
  CPiecewiseStream piecewise(body, pieces);
  CMyStreamBuf lending(1 + pieces.size() * 7);  // memory chunks the scan looks at in place
  lending.Write(body.data(), body.size());
  CMyStreamBuf whole(body.size() + 1);  // all of it lent at once
  whole.Write(body.data(), body.size());
  std::string fromPieces = Spliced(piecewise, top);
  std::string fromChunks = Spliced(lending, top);
  std::string fromWhole = Spliced(whole, top);
  EXPECT_EQ(fromPieces, expected) << (top ? "top" : "bottom") << " in pieces: " << body;
  EXPECT_EQ(fromChunks, expected) << (top ? "top" : "bottom") << " in chunks: " << body;
  EXPECT_EQ(fromWhole, expected) << (top ? "top" : "bottom") << " at once: " << body;
  bool same = fromPieces == expected && fromChunks == expected && fromWhole == expected;
  // Each kind of vectors this processor runs reads the blocks alike.
  for (NoticeVectors vectors :
       {NoticeVectors::kPortable, NoticeVectors::kAvx2, NoticeVectors::kAvx512}) {
    if (!CanUseNoticeVectors(vectors)) continue;
    int kind = static_cast<int>(vectors);
    std::string chunks = Spliced(lending, top, vectors), atOnce = Spliced(whole, top, vectors);
    EXPECT_EQ(chunks, expected) << (top ? "top" : "bottom") << " in chunks, vectors " << kind
                                << ": " << body;
    EXPECT_EQ(atOnce, expected) << (top ? "top" : "bottom") << " at once, vectors " << kind
                                << ": " << body;
    same = same && chunks == expected && atOnce == expected;
  }
  return same;
}

// `count` bodies that `make` draws from `seed`, each read top and bottom
// in pieces drawn after it; stops at the first difference.
void ExpectSamePlaces(uint32_t seed, int count, std::string (*make)(std::mt19937&)) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    std::string body = make(random);
    std::vector<size_t> pieces = RandomPieces(random);
    if (!SamePlace(body, true, pieces) || !SamePlace(body, false, pieces)) return;
  }
}

TEST(NoticeScannerAgainstReference, RandomBodiesOfHtmlPieces) {
  ExpectSamePlaces(20261214, 6000, RandomBody);
}

TEST(NoticeScannerAgainstReference, MutatedMailBodies) { ExpectSamePlaces(4711, 4000, Mutated); }

// Long runs of text, of a comment, of a quoted value and of raw text, with
// the bytes that end them at every place of a 16-byte stretch: the runs are
// skipped a vector at a time, the ends must still be seen.
TEST(NoticeScannerAgainstReference, RunEndsAtEveryPlaceOfAVector) {
  const char* const frames[][2] = {
      {"<body>", "</body>x"},
      {"<body><!--", "--></body>"},
      {"<body><!--", "-></body>--></body>"},
      {"<body><p title=\"", "\"></body>"},
      {"<body><p title='", "></body>'></body>"},
      {"<body><style>", "</style></body>"},
      {"<body><script>", "</script></body>"},
      {"<body><script><!--", "--></script></body>"},
      {"<body><script><!--<script>", "</script>--></script></body>"},
      {"<body><script><!--<script>", "--></script></body>"},
      {"<body><script><!--<script>", "-<</script></script></body>"},
      {"<body><script><!--", "-></script></body>"},
      {"<body><a href=", "></body>"},
      {"<body><p ", "a=\"></body>\"></body>"},
      {"<body></body", " x></body>"},
  };
  for (const auto& frame : frames)
    for (size_t run = 0; run < 70; ++run)
      for (bool top : {true, false}) {
        std::string body = frame[0] + std::string(run, 'a') + frame[1];
        if (!SamePlace(body, top, {}) || !SamePlace(body, top, {17, 5})) return;
      }
}

// Every short run of the bytes that steer a tag's attributes, inside a
// tag: where the tag ends (and so which of the body tags after it is real)
// must come out as the byte-wise reading has it.
TEST(NoticeScannerAgainstReference, EveryShortRunOfAttributeBytes) {
  const char alphabet[] = {' ', '=', '"', '\'', '/', '>', 'a'};
  std::string run;
  std::vector<size_t> digits;
  for (size_t length = 0; length <= 5; ++length) {
    digits.assign(length, 0);
    for (;;) {
      run.clear();
      for (size_t d : digits) run += alphabet[d];
      // The run right after the tag's name, after an attribute's name and
      // after its '='.
      for (const char* tag : {"<p", "<p a", "<p a="})
        if (!SamePlace(tag + run + "><body>'><body>\"><body>", true, {}) ||
            !SamePlace(tag + run + "></body>'></body>\">x", false, {}))
          return;
      size_t i = 0;
      while (i < length && ++digits[i] == std::size(alphabet)) digits[i++] = 0;
      if (i == length) break;
    }
  }
}

// Plain tags with attributes as mailers write them, and the ways a tag's
// bytes can stray from that: quotes and '=' in odd places, '<' inside a
// tag, blanks around '=', text with quotes, and the tags that matter.
const char* const kTagPieces[] = {
    "<p>", "</p>", "<span style='font-size:10.0pt'>", "</span>", "<a href=\"x?a=1&amp;b=2\">",
    "</a>", "<p class=MsoNormal>", "<o:p>", "</o:p>", "<td>", "</td>", "<br>", "<b>", "</b>",
    "<img src=\"a.png\" alt='x>y' />", "<div title=\"a'b\">", "<font face='\"Calibri\"'>",
    "<p a=b/c d=\"e\">", "<p a=\"x\"b='y'>", "<p a=\"x\"/b=\"y>\">", "<p/a=\"x>\">",
    "<p a= \"x>\">", "<p a =\"x>\">", "<p a = 'x>'>", "<p a=b=\"x>\">", "<p =a=\"x>\">",
    "<p a==\"x>\">", "<p a\"b=\"x>\">", "<p a=\"x\"=\"y>\">", "<a=\"x>\">", "<p a<b=\"x>\">",
    "<p a=\"x=\">\">", "<p a='x='>'>", "<p a=\"x='y>\">", "<p a='x=\"y>'>", "<p a=\"x", "'",
    "\"", "=", "=\"", "='", " a=\"", "<", ">", "/", " ", "\t", "\r\n", "\f", "\v", "a < b",
    "it's \"quoted\" text ", "x=\"y\" ", "Line of text with some words in it. ", "<strong>",
    "</strong>", "<img>", "<head>", "<tt>", "<body>", "</body>", "<BODY lang=DE>", "</BODY >",
    "<html>", "</html>", "<template>", "</template>", "<title>", "</title>", "<script>",
    "</script>", "<style>", "</style>", "<!-- ", " -->", "<!DOCTYPE html>", "<?x?>", "</ p>",
    "</>", "<plaintext>", "<xmp>", "<iframe>", "<noembed>", "<noframes>", "<textarea>",
    "<bodyx>", "</bod>", "<b/>", "<h1>", "\xe4\xfc", "\xff", "" /* a NUL byte */,
};

std::string RandomTagBody(std::mt19937& random) {
  std::string body;
  // Mostly plain pieces, the others now and then.
  const size_t plain = 20;
  size_t pieces = 20 + random() % 200;
  for (size_t i = 0; i < pieces; ++i) {
    size_t which = random() % 4 != 0 ? random() % plain : random() % std::size(kTagPieces);
    if (kTagPieces[which][0] == '\0') body += '\0';
    else body += kTagPieces[which];
  }
  return body;
}

// Long bodies of tags, read in blocks of bit masks where they are plain:
// the block must land where the byte-wise reading put it, whether the body
// comes at once, in chunks or in pieces.
TEST(NoticeScannerAgainstReference, LongBodiesOfTags) {
  ExpectSamePlaces(1214, 3000, RandomTagBody);
}

// Each construct that the bit masks cannot read, or that matters, at every
// place across two 64-byte blocks of plain tags and a chunk's end. The
// body tag in the construct is the last one (bottom: a closing one after a
// real one; top: an opening one after a real html tag), so where the block
// goes tells whether it was read as the byte-wise reading has it.
TEST(NoticeScannerAgainstReference, ConstructsAtEveryPlaceOfABlock) {
  const std::string plain =
      "<p class=x><span style='a:b'>Zeile</span> <a href=\"u?v=w\">z</a></p>\r\n";
  std::string filler;
  while (filler.size() < 400) filler += plain;
  const char* const constructs[] = {
      "</body>", "<html></body>", "<!-- </body> -->", "<p title=\"</body>\">",
      "<p title='>'</body>", "<script></body></script>", "<title></body></title>",
      "<p a= \"x></body>\">", "<p a =\"x></body>\">", "<p a=\"x\"=\"y></body>\">",
      "<p =a=\"x></body>\">", "<p a=b=\"x></body>\">", "<p a=b/c=\"x></body>\">",
      "<p a= b=\"x></body>\">", "<p a=\tb='x></body>'>", "<p a = b=\"x></body>\">",
      "<p/a=\"x></body>\">", "<p/=\"x></body>\">", "<a=\"x></body>\">", "<ab=\"x></body>\">",
      "<p a<b=\"x></body>\">", "a < b </body>", "<strong></body>", "<template></body></template>",
      "</template></body>", "<p a=\"x='></body>\">", "<p a='x=\"></body>'>",
      "<p a\"=\"x></body>\">",
      "<p a=\v\"x></body>\">", "<p a=\"x\"\v'></body>'>", "<p a=\"\"'></body>'>",
      "<p a='x' b=\"></body>\" c='>'>",
      "x=\"</body>\"", "<p \"a=\"x></body>\">", "<p a=b\"c=\"x></body>\">", "<plaintext></body>",
      "<p a=\"", "<p a='", "<p", "<!--", "<p a=\"x\n\f\"b\t=\"></body>\">", "<p a=x/></body>",
  };
  for (const char* construct : constructs) {
    std::string opening = construct;
    for (size_t at; (at = opening.find("</body>")) != std::string::npos;)
      opening.replace(at, 7, "<body>");
    for (size_t at = 0; at < 140; ++at) {
      const std::string before = filler.substr(0, 60), after = filler.substr(60 + at);
      const std::string middle = filler.substr(60, at);
      std::string bottom = before + "</body>" + middle + construct + after;
      std::string top = before + "<html>" + middle + opening + after;
      if (!SamePlace(bottom, false, {}) || !SamePlace(bottom, false, {200, 61}) ||
          !SamePlace(top, true, {}) || !SamePlace(top, true, {200, 61}))
        return;
    }
  }
}

}  // namespace
}  // namespace mapilib
