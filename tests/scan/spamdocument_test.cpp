// The spam check's document: the header block of hostile transport headers
// read into name/value pairs (with its limits), and the document written
// from headers and bodies, read back (base64 bodies decoded byte for byte)
// and compared with what the MIME writer makes of the same parts.
#include "scan/spamdocument.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mime/mimemail.h"
#include "tests/mime/mimedecode.h"

namespace mapilib {
namespace {

using tarvixlib::CMyStream;
using tarvixlib::CMyStreamBuf;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

// A charset of one byte a character: the writer cuts such a body anywhere.
constexpr char kSingle[] = "windows-1252";

// A stream that gives at most a few bytes per read and keeps no memory to
// lend: line reading then goes through a read buffer and pieces.
class TrickleStream : public CMyStream {
public:
  // Each read gives 1 + pos % 7 bytes, cut to the request and to what remains. At offset 0 a read
  // gives 1 byte, and at offset 3 it gives 4, so readers must loop.
  explicit TrickleStream(std::string data) : data_(std::move(data)) {}
  size_t Read(void* buffer, size_t length) override {
    size_t n = 1 + pos_ % 7;
    if (n > length) n = length;
    // At the end n drops to 0, which signals end of data.
    if (n > data_.size() - pos_) n = data_.size() - pos_;
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Writing and truncating are refused, so the stream is read-only.
  size_t Write(const void*, size_t) override { return 0; }
  bool Truncate() override { return false; }
  // Origins 0, 1 and 2 are the start, the current position and the end. A target outside the data
  // fails and leaves the position unchanged.
  bool Seek(int64_t offset, int64_t* newPosition, int origin) override {
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(pos_)
                                                 : static_cast<int64_t>(data_.size());
    if (base + offset < 0 || base + offset > static_cast<int64_t>(data_.size())) return false;
    pos_ = static_cast<size_t>(base + offset);
    if (newPosition) *newPosition = static_cast<int64_t>(pos_);
    return true;
  }
  bool IsOpen() const override { return true; }

private:
  std::string data_;
  size_t pos_ = 0;
};

// Trickle streams start at offset 0. Memory streams are filled and then rewound, so both start at
// the first byte.
std::unique_ptr<CMyStream> Source(const std::string& text, bool trickle) {
  if (trickle) return std::make_unique<TrickleStream>(text);
  auto memory = std::make_unique<CMyStreamBuf>();
  EXPECT_EQ(memory->Write(text.data(), text.size()), text.size());
  memory->Seek(0, nullptr, 0);
  return memory;
}

// Reads the whole buffer from offset 0 in a single Read. The stream is left at its end.
std::string Contents(CMyStreamBuf& stream) {
  std::string out(static_cast<size_t>(stream.Size()), '\0');
  stream.Seek(0, nullptr, 0);
  if (!out.empty()) {
    EXPECT_EQ(stream.Read(&out[0], out.size()), out.size());
  }
  return out;
}

class CollectingSink : public CTransportHeaderSink {
public:
  // The default limit is the largest size_t, so the sink never refuses. With refuseAfter N, the
  // sink takes N headers and returns false on the next.
  explicit CollectingSink(size_t refuseAfter = ~size_t{0}) : refuseAfter_(refuseAfter) {}
  bool OnHeader(const char* name, const char* value) override {
    if (pairs.size() == refuseAfter_) return false;
    pairs.emplace_back(name, value);
    return true;
  }
  Pairs pairs;

private:
  size_t refuseAfter_;
};

// ---- the header block ----

struct BlockCase {
  const char* what;
  std::string text;
  Pairs pairs;
  // Records whether any Content-* header was met. Such headers are never passed to the sink.
  bool contentSeen;
};

// Each row is read from a memory stream and from a trickling stream.
TEST(SpamHeaderBlock, Rules) {
  const BlockCase cases[] = {
      {"a block ends at the empty line; content headers are noted, not kept",
       "Received: from a\r\nSubject: hi\r\nContent-Type: text/plain\r\n\r\nBody: not a header\r\n",
       {{"Received", "from a"}, {"Subject", "hi"}},
       true},
      {"lines before the first header line are skipped",
       "Microsoft Mail Internet Headers Version 2.0\r\n  indented\r\n:no name\r\nFrom: a\r\n",
       {{"From", "a"}},
       false},
      {"blanks before the colon go, the value is trimmed",
       "Subject \t : \t hello  world \t\r\n",
       {{"Subject", "hello  world"}},
       false},
      {"empty values are dropped", "X-Empty:   \r\nX-None:\r\nTo: b\r\n", {{"To", "b"}}, false},
      {"continuation lines are joined to their header, colons and all",
       "Received: from a\r\n\tby b; Tue, 1 Jan 2020 10:00:00 +0000\r\n (comment)\r\nX: y\r\n",
       {{"Received", "from a\tby b; Tue, 1 Jan 2020 10:00:00 +0000 (comment)"}, {"X", "y"}},
       false},
      {"a content header's continuation lines go with it",
       "Content-Type: multipart/alternative;\r\n\tboundary=\"b:1\"\r\nSubject: s\r\n",
       {{"Subject", "s"}},
       true},
      {"the content check ignores case", "CONTENT-transfer-encoding: 7bit\r\n", {}, true},
      {"any name that begins with the seven letters counts", "Contentious: x\r\n", {}, true},
      {"six letters do not", "Conten: x\r\n", {{"Conten", "x"}}, false},
      {"LF alone ends a line, CR is dropped", "A: 1\nB: 2\r\nC: 3\r4\r\n",
       {{"A", "1"}, {"B", "2"}, {"C", "34"}}, false},
      {"a line that is neither header nor continuation ends the block",
       "A: 1\r\nnot a header\r\nB: 2\r\n", {{"A", "1"}}, false},
      {"the last line needs no line end", "A: 1\r\nB: 2", {{"A", "1"}, {"B", "2"}}, false},
      {"a NUL byte ends its line", "A: 1\0hidden\r\nB: 2\r\n"s,
       {{"A", "1"}, {"B", "2"}}, false},
      {"a continuation keeps inner blanks; the header trims its ends", "A: x \r\n y \r\n",
       {{"A", "x  y"}}, false},
      {"only the first colon splits", "Date: Tue, 10:00:00\r\n", {{"Date", "Tue, 10:00:00"}}, false},
      {"8-bit and control bytes may be in a name", "X-\xE9\x01: v\r\n", {{"X-\xE9\x01", "v"}},
       false},
      {"nothing at all", "", {}, false},
      {"a continuation before any header is skipped", " lead: x\r\nA: 1\r\n", {{"A", "1"}}, false},
  };
  // Every row must also finish complete, and block.headers must equal the pairs the sink took.
  // Content headers are not counted, so the first row gives 2.
  for (const BlockCase& c : cases) {
    for (bool trickle : {false, true}) {
      auto text = Source(c.text, trickle);
      CollectingSink sink;
      TransportHeaderBlock block = ReadTransportHeaderBlock(*text, sink);
      EXPECT_EQ(sink.pairs, c.pairs) << c.what << (trickle ? " (trickle)" : "");
      EXPECT_EQ(block.contentSeen, c.contentSeen) << c.what;
      EXPECT_TRUE(block.complete) << c.what;
      EXPECT_EQ(block.headers, c.pairs.size()) << c.what;
    }
  }
}

// A line longer than the limit is cut there; its tail is skipped, so bytes
// after the cut never read as a header of their own.
TEST(SpamHeaderBlock, LongLineIsCutAndItsTailSkipped) {
  for (bool trickle : {false, true}) {
    // The line is "X-Long: " (8 bytes) plus kMaxHeaderLine 'a's. The cut at kMaxHeaderLine bytes
    // leaves kMaxHeaderLine - 8 of them, and "Injected: yes" falls in the skipped tail.
    std::string value(kMaxHeaderLine, 'a');
    std::string text = "X-Long: " + value + "Injected: yes\r\nSubject: s\r\n";
    auto source = Source(text, trickle);
    CollectingSink sink;
    TransportHeaderBlock block = ReadTransportHeaderBlock(*source, sink);
    ASSERT_EQ(sink.pairs.size(), 2u) << trickle;
    EXPECT_EQ(sink.pairs[0].first, "X-Long");
    EXPECT_EQ(sink.pairs[0].second, std::string(kMaxHeaderLine - 8, 'a'));
    EXPECT_EQ(sink.pairs[1], (std::pair<std::string, std::string>("Subject", "s")));
    EXPECT_TRUE(block.complete);
  }
}

// A header with more continuation lines than fit is cut at a line
// boundary; the next header comes whole.
TEST(SpamHeaderBlock, UnfoldedHeaderIsBounded) {
  std::string text = "Received: first";
  // A tab plus 999 'c's: the tab is kept and the CRLF dropped, so each continuation adds exactly
  // 1000 bytes to the value.
  std::string line = "\t" + std::string(999, 'c') + "\r\n";  // 1000 bytes joined per line
  text += "\r\n";
  for (int i = 0; i < 40; ++i) text += line;
  text += "To: me\r\n";
  for (bool trickle : {false, true}) {
    auto source = Source(text, trickle);
    CollectingSink sink;
    ReadTransportHeaderBlock(*source, sink);
    ASSERT_EQ(sink.pairs.size(), 2u);
    const std::string& value = sink.pairs[0].second;
    EXPECT_LE(sink.pairs[0].first.size() + 1 + value.size(), kMaxUnfoldedHeader);
    // "first" and then whole continuation lines, as many as fit beside
    // "Received", its NUL and " first" (15 bytes).
    std::string expected = "first";
    // Only whole 1000-byte lines are appended, as many as fit in kMaxUnfoldedHeader minus the 15
    // bytes already used. Any partial line is dropped.
    for (size_t i = 0; i < (kMaxUnfoldedHeader - 15) / 1000; ++i)
      expected += "\t" + std::string(999, 'c');
    EXPECT_EQ(value, expected);
    EXPECT_EQ(sink.pairs[1], (std::pair<std::string, std::string>("To", "me")));
  }
}

// Nothing past the total bound is read: a content header behind a megabyte
// of headers is not seen.
TEST(SpamHeaderBlock, TotalIsBounded) {
  std::string text;
  size_t lines = 0;
  // The filler runs just past kMaxTransportHeaderBytes, so the Content-Type line after it lies
  // beyond the bound.
  while (text.size() <= kMaxTransportHeaderBytes) {
    text += "X-Filler: " + std::to_string(lines++) + "\r\n";
  }
  text += "Content-Type: text/plain\r\n";
  auto source = Source(text, false);
  CollectingSink sink;
  TransportHeaderBlock block = ReadTransportHeaderBlock(*source, sink);
  EXPECT_FALSE(block.contentSeen);
  // Reaching the bound still counts as complete. Only a refusing sink clears that flag.
  EXPECT_TRUE(block.complete);
  // The last filler line may straddle the bound, so the pair count must be lines - 1 or lines.
  EXPECT_GT(sink.pairs.size(), lines - 2);
  EXPECT_LE(sink.pairs.size(), lines);
}

TEST(SpamHeaderBlock, RefusingSinkStopsTheReading) {
  auto source = Source("A: 1\r\nB: 2\r\nC: 3\r\nContent-Type: x\r\n", false);
  // The sink refuses the third header. Reading stops there, so the Content-Type behind it is never
  // met.
  CollectingSink sink(2);
  TransportHeaderBlock block = ReadTransportHeaderBlock(*source, sink);
  EXPECT_FALSE(block.complete);
  EXPECT_EQ(block.headers, 2u);
  EXPECT_FALSE(block.contentSeen) << "nothing after the refusal was read";
}

// ---- the document ----

// The document the MIME writer makes of the same headers and parts.
// The document the MIME writer makes of these headers and parts, each part
// in base64 with its charset.
std::string Reference(const Pairs& headers, const std::optional<std::string>& plain,
                      const std::optional<std::string>& html, const char* plainCharset = kSingle,
                      const char* htmlCharset = kSingle) {
  // The headers are added in order. The plain part goes in front and the HTML part at the back,
  // each base64 with its charset. The result is the exact byte sequence the document must match.
  tarvixlib::CMimeMail mail;
  for (const auto& [name, value] : headers) EXPECT_TRUE(mail.AddHeader(name.c_str(), value.c_str(), false));
  // gtest's ASSERT macros here leave only this lambda, not the caller, so a failed part shows up
  // as a mismatched document.
  auto add = [&](const std::string& body, const char* type, const char* charset, bool front) {
    tarvixlib::CMimePartFile* part = mail.NewTextPart(nullptr);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(part->DataStream()->Write(body.data(), body.size()), body.size());
    part->SetHeader("Content-Type", nullptr, type);
    part->SetHeader("Content-Type", "charset", charset);
    part->SetHeader("Content-Transfer-Encoding", nullptr, "BASE64");
    ASSERT_TRUE(mail.AddPart(part, front));
  };
  if (plain) add(*plain, "text/plain", plainCharset, true);
  if (html) add(*html, "text/html", htmlCharset, false);
  CMyStreamBuf out;
  EXPECT_TRUE(mail.WriteMime(out));
  return Contents(out);
}

// The text parts of a document, read back without the MIME writer: the
// content type of each and its base64 body decoded.
struct ReadBack {
  struct Part {
    std::string type, charset, body;  // the body decoded
  };
  std::string head;  // the header block
  std::vector<Part> parts;
};

// A text part's headers end the header text: the encoding, then the type
// with its charset.
::testing::AssertionResult DecodePart(const std::string& headers, const std::string& body,
                                      ReadBack* back) {
  // A part's headers must end with the base64 encoding line and then the Content-Type. The type
  // lies between that and `; charset="`, and the charset runs up to the final quote.
  static const std::string kShape = "Content-Transfer-Encoding: base64\r\nContent-Type: ";
  static const std::string kCharset = "; charset=\"";
  // rfind keeps a transport header earlier in a single-part head from matching.
  size_t at = headers.rfind(kShape);
  size_t charset = headers.rfind(kCharset);
  if (at == std::string::npos || charset == std::string::npos || charset < at ||
      headers.back() != '"')
    return ::testing::AssertionFailure() << "part headers: " << headers;
  ReadBack::Part part;
  part.type = headers.substr(at + kShape.size(), charset - at - kShape.size());
  part.charset = headers.substr(charset + kCharset.size(),
                                headers.size() - 1 - charset - kCharset.size());
  std::string why;
  if (!mimetest::DecodeBase64Body(body, &part.body, &why))
    return ::testing::AssertionFailure() << part.type << ": " << why;
  back->parts.push_back(part);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Parse(const std::string& doc, ReadBack* back) {
  size_t end = doc.find("\r\n\r\n");
  if (end == std::string::npos) {
    back->head = doc;
    return ::testing::AssertionSuccess();
  }
  back->head = doc.substr(0, end);
  std::string rest = doc.substr(end + 4);
  // In a multipart document, the multipart Content-Type must be the last head line, with its
  // quoted boundary ending the head.
  static const std::string kMultipart = "\r\nContent-Type: multipart/mixed; boundary=\"";
  size_t multipart = back->head.rfind(kMultipart);
  // Without a multipart header, the head itself carries the single part's headers, and the rest is
  // its body.
  if (multipart == std::string::npos) return DecodePart(back->head, rest, back);
  size_t from = multipart + kMultipart.size();
  size_t quote = back->head.find('"', from);
  if (quote == std::string::npos || quote + 1 != back->head.size())
    return ::testing::AssertionFailure() << "multipart header: " << back->head.substr(multipart);
  // The preamble's own CRLF supplies the leading CRLF of the first delimiter, so the delimiter is
  // found right after it.
  std::string delimiter = "\r\n--" + back->head.substr(from, quote - from);
  const std::string preamble = "This is a multi-part message in MIME format.\r\n";
  if (rest.compare(0, preamble.size(), preamble) != 0)
    return ::testing::AssertionFailure() << "no preamble";
  size_t at = rest.find(delimiter);
  // Parts are read until a delimiter is followed by "--". Each part starts after its delimiter's
  // CRLF, hence the + 2.
  while (at != std::string::npos && rest.compare(at + delimiter.size(), 2, "--") != 0) {
    size_t start = at + delimiter.size() + 2;
    size_t next = rest.find(delimiter, start);
    if (next == std::string::npos) return ::testing::AssertionFailure() << "unclosed part";
    std::string part = rest.substr(start, next - start);
    size_t split = part.find("\r\n\r\n");
    if (split == std::string::npos) return ::testing::AssertionFailure() << "part without body";
    ::testing::AssertionResult r = DecodePart(part.substr(0, split), part.substr(split + 4), back);
    if (!r) return r;
    at = next;
  }
  // The document must end exactly with the closing delimiter and one CRLF.
  if (at == std::string::npos || rest.substr(at) != delimiter + "--\r\n")
    return ::testing::AssertionFailure() << "bad closing delimiter";
  return ::testing::AssertionSuccess();
}

std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The values always fall in 1..255, so no NUL cuts a body short. The seed gives each test its
  // own pattern.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(1 + (i * 131 + seed * 7 + i / 97) % 255);
  return s;
}

struct DocumentCase {
  const char* what;
  std::string headers;
  std::optional<std::string> plain, html;  // the bodies the message has
  Pairs pairs;                             // expected top-level headers
  std::optional<std::string> sentPlain, sentHtml;  // expected parts
  // When set, the output must be empty. No parse or comparison is done.
  bool empty;                                      // no document at all
};

TEST(SpamDocument, WrittenAndReadBack) {
  // "Subject :" has a blank before the colon and Content-Type is folded. The "--x" after the empty
  // line must not be read as a header.
  const std::string headers =
      "Return-Path: <a@example.org>\r\nReceived: from relay\r\n\tby mx; Tue, 1 Jan 2030\r\n"
      "Subject :  Offer\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative;\r\n"
      "\tboundary=\"x\"\r\n\r\n--x\r\n";
  // The content headers are dropped, and Subject comes out trimmed with the blank before its colon
  // removed.
  const Pairs pairs = {{"Return-Path", "<a@example.org>"},
                       {"Received", "from relay\tby mx; Tue, 1 Jan 2030"},
                       {"Subject", "Offer"},
                       {"MIME-Version", "1.0"}};
  // kMaxSpamBody + 100 bytes under a one-byte charset, so each body is cut at exactly
  // kMaxSpamBody.
  const std::string big = Bytes(kMaxSpamBody + 100, 1);
  const std::string nul = "visible\0hidden"s;
  const DocumentCase cases[] = {
      {"both bodies: a multipart, plain first", headers, "plain \xE9 text\r\n", "<p>html</p>",
       pairs, "plain \xE9 text\r\n", "<p>html</p>", false},
      {"only HTML: one part, no multipart", headers, std::nullopt, "<b>x</b>", pairs, std::nullopt,
       "<b>x</b>", false},
      {"only plain", headers, "just text", std::nullopt, pairs, "just text", std::nullopt, false},
      {"no body: the headers alone", headers, std::nullopt, std::nullopt, pairs, std::nullopt,
       std::nullopt, false},
      {"empty bodies and a body starting with NUL count as none", headers, "",
       "\0<p>"s, pairs, std::nullopt, std::nullopt, false},
      {"a body ends at its first NUL", headers, nul, std::nullopt, pairs, "visible", std::nullopt,
       false},
      {"a body is cut at 131071 bytes", headers, big, big, pairs, big.substr(0, kMaxSpamBody),
       big.substr(0, kMaxSpamBody), false},
      {"no content header: no document", "From: a\r\nSubject: s\r\n\r\n", "text", "<p>",
       {}, std::nullopt, std::nullopt, true},
      {"empty headers: no document", "", "text", std::nullopt, {}, std::nullopt, std::nullopt,
       true},
  };
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto headerText = Source(c.headers, false);
    std::unique_ptr<CMyStream> plain, html;
    // The plain body comes through a trickling stream and the HTML body from memory, so both read
    // paths run in every row.
    if (c.plain) plain = Source(*c.plain, true);
    if (c.html) html = Source(*c.html, false);
    CMyStreamBuf out;
    // The stale bytes show that the output is replaced, not appended to.
    ASSERT_EQ(out.Write("stale bytes", 11), 11u);  // replaced, not appended to
    ASSERT_TRUE(WriteSpamDocument(*headerText, {plain.get(), kSingle}, {html.get(), kSingle}, out));
    EXPECT_EQ(out.Position(), 0u) << "left rewound";
    std::string doc = Contents(out);
    if (c.empty) {
      EXPECT_EQ(doc, "");
      continue;
    }
    // Bytes must match the MIME writer's output exactly, once boundaries are normalized.
    EXPECT_EQ(mimetest::NormalizeBoundaries(doc), mimetest::NormalizeBoundaries(Reference(c.pairs, c.sentPlain, c.sentHtml)));
    ReadBack back;
    ASSERT_TRUE(Parse(doc, &back)) << doc.substr(0, 2000);
    std::string expectedHead;
    // Only a prefix is compared, because the writer adds its own headers after the transport ones.
    for (const auto& [name, value] : c.pairs) expectedHead += name + ": " + value + "\r\n";
    EXPECT_EQ(back.head.compare(0, expectedHead.size(), expectedHead), 0) << back.head;
    std::vector<std::pair<std::string, std::string>> expectedParts;
    if (c.sentPlain) expectedParts.emplace_back("text/plain", *c.sentPlain);
    if (c.sentHtml) expectedParts.emplace_back("text/html", *c.sentHtml);
    ASSERT_EQ(back.parts.size(), expectedParts.size());
    for (size_t i = 0; i < expectedParts.size(); ++i) {
      EXPECT_EQ(back.parts[i].type, expectedParts[i].first);
      EXPECT_EQ(back.parts[i].charset, kSingle);
      // Comparing with == prints only the sizes on failure, rather than dumping up to 131071
      // bytes.
      EXPECT_TRUE(back.parts[i].body == expectedParts[i].second)
          << expectedParts[i].first << ": " << back.parts[i].body.size() << " bytes of "
          << expectedParts[i].second.size();
    }
  }
}

// Long header values are folded as the MIME writer folds top-level headers.
TEST(SpamDocument, LongHeadersAreFolded) {
  std::string value;
  // Forty words make a value of about 270 characters, long enough that the writer must fold it.
  for (int i = 0; i < 40; ++i) value += "word" + std::to_string(i) + " ";
  auto headerText = Source("X-Long: " + value + "\r\nContent-Type: text/plain\r\n\r\n", false);
  CMyStreamBuf out;
  // Empty body specs give no parts. The Content-Type line only lets the document be made, and is
  // itself dropped.
  ASSERT_TRUE(WriteSpamDocument(*headerText, {}, {}, out));
  std::string doc = Contents(out);
  EXPECT_NE(doc.find("\r\n\t"), std::string::npos) << doc;
  // The reader trims the trailing blank, so the reference gets the value without it.
  EXPECT_EQ(doc, Reference({{"X-Long", value.substr(0, value.size() - 1)}}, std::nullopt, std::nullopt));
}

// An output that takes no more leaves nothing behind: a cut document is
// never sent.
TEST(SpamDocument, RefusedOutputLeavesItEmpty) {
  // Each room is far below a document carrying a 20000-byte body. The write fails partway, and the
  // test requires size 0 afterwards rather than a partial document.
  for (uint64_t room : {uint64_t{10}, uint64_t{200}, uint64_t{5000}}) {
    auto headerText = Source("Subject: s\r\nContent-Type: text/plain\r\n\r\n", false);
    auto plain = Source(Bytes(20000, 3), false);
    CMyStreamBuf out(4096, room);
    EXPECT_FALSE(WriteSpamDocument(*headerText, {plain.get(), kSingle}, {}, out)) << room;
    EXPECT_EQ(out.Size(), 0u) << room;
  }
}

// Each body goes with the charset its bytes are in; a body whose charset
// is not known is left out rather than sent under a wrong name.
TEST(SpamDocument, EachBodyCarriesItsCharset) {
  const std::string headers = "Subject: s\r\nContent-Type: text/plain\r\n\r\n";
  const std::string plain = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82";  // UTF-8
  const std::string html = "<p>\xcf\xf0\xe8\xe2\xe5\xf2</p>";                      // windows-1251
  struct Case {
    const char* what;
    // A null or empty charset means unknown: that body is left out, and the other is still sent.
    const char* plainCharset;
    const char* htmlCharset;
    std::vector<std::pair<std::string, std::string>> parts;  // type, charset
  } const cases[] = {
      {"both", "utf-8", "windows-1251", {{"text/plain", "utf-8"}, {"text/html", "windows-1251"}}},
      {"an HTML body of no known charset is left out", "utf-8", nullptr, {{"text/plain", "utf-8"}}},
      {"an empty charset is none", "", "shift_jis", {{"text/html", "shift_jis"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto headerText = Source(headers, false);
    auto p = Source(plain, true);
    auto h = Source(html, false);
    CMyStreamBuf out;
    ASSERT_TRUE(WriteSpamDocument(*headerText, {p.get(), c.plainCharset}, {h.get(), c.htmlCharset},
                                  out));
    ReadBack back;
    std::string doc = Contents(out);
    ASSERT_TRUE(Parse(doc, &back)) << doc;
    ASSERT_EQ(back.parts.size(), c.parts.size()) << doc;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(back.parts[i].type, c.parts[i].first);
      EXPECT_EQ(back.parts[i].charset, c.parts[i].second);
      EXPECT_EQ(back.parts[i].body, c.parts[i].first == "text/plain" ? plain : html);
    }
  }
}

// Code pages as PR_INTERNET_CPID holds them, and the names mail programs
// read: the IANA charset names Windows gives its MIME bodies.
TEST(SpamCharsetOfCodePage, NamesTheCodePagesOfMail) {
  struct Row {
    uint32_t codePage;
    const char* name;  // null: none
  } const rows[] = {
      {1252, "windows-1252"}, {28591, "iso-8859-1"}, {65001, "utf-8"},
      {1251, "windows-1251"}, {20866, "koi8-r"},     {932, "shift_jis"},
      {50220, "iso-2022-jp"}, {51932, "euc-jp"},     {936, "gb2312"},
      {949, "ks_c_5601-1987"}, {950, "big5"},        {1250, "windows-1250"},
      {1258, "windows-1258"}, {28592, "iso-8859-2"}, {28605, "iso-8859-15"},
      {54936, "gb18030"},     {0, nullptr},          {1200, nullptr},
      {1201, nullptr},        {12345, nullptr},
  };
  // Code page 0 and code pages not in the table give null. The caller then leaves the HTML part
  // out rather than sending it under a guessed name.
  for (const Row& r : rows) {
    const char* name = SpamCharsetOfCodePage(r.codePage);
    if (!r.name)
      EXPECT_EQ(name, nullptr) << r.codePage;
    else
      EXPECT_STREQ(name, r.name) << r.codePage;
  }
}

// A body longer than the limit is cut between two characters of its
// charset; one that ends within it is not cut at all.
TEST(SpamBodyStream, CutsALongBodyBetweenCharacters) {
  const size_t limit = kMaxSpamBody;
  const std::string a(limit, 'a');
  // Repeated until it is at least 2 * kSpamCutWindow bytes, so a multi-byte run covers the whole
  // window before the limit.
  const std::string jis = "\x93\xfa\x96\x7b";  // two Shift_JIS characters, trail bytes below 0x80
  std::string jisRun;
  while (jisRun.size() < 2 * kSpamCutWindow) jisRun += jis;
  // In the UTF-8 rows, a character whose bytes run past the limit is left out whole. With limit -
  // 3 'a's, a 4-byte character would end at limit + 1, so the cut is at limit - 3. A 3-byte
  // character ends exactly at the limit and stays.
  struct Case {
    const char* what;
    const char* charset;
    std::string body;
    // In the shift_jis row, the blank sits at limit - 101, and the cut falls just after it. In the
    // ISO-2022-JP row, CRLF sits at limit - 11 and limit - 10, so the cut is at limit - 9.
    size_t sent;  // bytes of it in the document
  } const cases[] = {
      {"one byte a character: at the limit", "windows-1251", a + "\xe9\xe9", limit},
      {"no charset: at the limit", nullptr, a + "xyz", limit},
      {"utf-8: a character across the limit waits", "utf-8",
       a.substr(0, limit - 1) + "\xd0\x96tail", limit - 1},
      {"utf-8: four bytes, three of them past", "utf-8",
       a.substr(0, limit - 1) + "\xf0\x9f\x98\x80x", limit - 1},
      {"utf-8: four bytes, one of them past", "utf-8",
       a.substr(0, limit - 3) + "\xf0\x9f\x98\x80x", limit - 3},
      {"utf-8: a character that ends at the limit goes", "utf-8",
       a.substr(0, limit - 3) + "\xe2\x9c\x93x", limit},
      {"utf-8: a body that ends within the limit is whole", "utf-8",
       a.substr(0, limit - 2) + "\xd0\x96", limit},
      {"shift_jis: after the last blank before the limit", "shift_jis",
       a.substr(0, limit - 101) + " " + jisRun, limit - 100},
      {"iso-2022-jp: after the last line break", "ISO-2022-JP",
       a.substr(0, limit - 11) + "\r\n\x1b$B" + std::string(2 * kSpamCutWindow, '\x30'), limit - 9},
      {"shift_jis without a blank near the limit: at the limit", "shift_jis",
       a.substr(0, limit - 2 * kSpamCutWindow) + " " + jisRun + jisRun, limit},
      {"a NUL before the limit ends it", "utf-8",
       a.substr(0, limit - 5) + std::string(1, '\0') + "\xd0\x96\xd0\x96", limit - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool trickle : {false, true}) {
      auto body = Source(c.body, trickle);
      // The body is read in kSpamBodyPiece chunks, as the writer would read it.
      CSpamBodyStream stream(*body, c.charset);
      std::string sent;
      char piece[kSpamBodyPiece];
      for (size_t n; (n = stream.Read(piece, sizeof piece)) > 0;) sent.append(piece, n);
      EXPECT_EQ(sent.size(), c.sent) << trickle;
      EXPECT_TRUE(sent == c.body.substr(0, c.sent)) << trickle;
      // Rewound, it gives the same again.
      ASSERT_TRUE(stream.Seek(0, nullptr, 0));
      std::string again;
      for (size_t n; (n = stream.Read(piece, sizeof piece)) > 0;) again.append(piece, n);
      EXPECT_TRUE(again == sent) << trickle;
    }
  }
}

std::string Utf16(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    // Each unit is written low byte first, giving UTF-16LE as the wide properties hold it.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// The plain body from its UTF-16 text: real UTF-8, a pair of surrogates as
// one character, a half alone as U+FFFD, the end at U+0000.
TEST(Utf8FromUtf16Stream, EncodesTheText) {
  struct Case {
    const char* what;
    std::string utf16;
    std::string utf8;
  } const cases[] = {
      {"ASCII", Utf16(u"Hi,\r\n"), "Hi,\r\n"},
      {"Cyrillic", Utf16(u"\u041f\u0440\u0438\u0432\u0435\u0442"),
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"Japanese", Utf16(u"\u65e5\u672c\u8a9e"), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"a pair is one character", Utf16(u"a\U0001F600b"), "a\xf0\x9f\x98\x80" "b"},
      {"a high half alone", Utf16(u"a") + "\x3d\xd8" + Utf16(u"b"), "a\xef\xbf\xbd" "b"},
      {"a high half before a high half and its pair", "\x3d\xd8\x3d\xd8\x00\xde"s,
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"a low half alone", "\x00\xde"s + Utf16(u"x"), "\xef\xbf\xbdx"},
      {"a high half at the end", Utf16(u"x") + "\x3d\xd8", "x\xef\xbf\xbd"},
      {"U+0000 ends the text", Utf16(u"ab") + std::string(2, '\0') + Utf16(u"cd"), "ab"},
      {"an odd byte at the end is no character", Utf16(u"ab") + "c", "ab"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool trickle : {false, true}) {
      auto source = Source(c.utf16, trickle);
      CUtf8FromUtf16Stream utf8(*source);
      // Pieces of 1 and 3 bytes split multi-byte characters across many reads. Each pass rewinds
      // first, and the reported position must equal the UTF-8 bytes given.
      for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
        ASSERT_TRUE(utf8.Seek(0, nullptr, 0));
        std::string out;
        std::vector<char> buffer(piece);
        for (size_t n; (n = utf8.Read(buffer.data(), piece)) > 0;) out.append(buffer.data(), n);
        EXPECT_EQ(out, c.utf8) << trickle << " " << piece;
        int64_t position = -1;
        // A seek of 0 from the current position reports the position without moving.
        EXPECT_TRUE(utf8.Seek(0, &position, 1));
        EXPECT_EQ(position, static_cast<int64_t>(c.utf8.size()));
      }
    }
  }
  auto source = Source("", false);
  CUtf8FromUtf16Stream utf8(*source);
  // A seek from the end, or to any nonzero offset, fails, and writing is refused. Only a rewind is
  // supported.
  EXPECT_FALSE(utf8.Seek(0, nullptr, 2));
  EXPECT_FALSE(utf8.Seek(1, nullptr, 0));
  EXPECT_EQ(utf8.Write("x", 1), 0u);
}

// A long UTF-16 body reaches the document as UTF-8 cut at the limit
// between two characters, never inside one.
TEST(SpamDocument, ALongUtf16BodyIsCutBetweenCharacters) {
  std::u16string text;
  // Two UTF-8 bytes each, and the limit is odd: one lies across it.
  while (text.size() * 2 < kMaxSpamBody + 10) text += u"\u0416";
  auto headerText = Source("Subject: s\r\nContent-Type: text/plain\r\n\r\n", false);
  auto utf16 = Source(Utf16(text), false);
  CUtf8FromUtf16Stream plain(*utf16);
  CMyStreamBuf out;
  ASSERT_TRUE(WriteSpamDocument(*headerText, {&plain, "utf-8"}, {}, out));
  ReadBack back;
  ASSERT_TRUE(Parse(Contents(out), &back));
  ASSERT_EQ(back.parts.size(), 1u);
  std::string expected;
  while (expected.size() + 2 <= kMaxSpamBody) expected += "\xd0\x96";
  EXPECT_EQ(back.parts[0].charset, "utf-8");
  EXPECT_EQ(back.parts[0].body.size(), kMaxSpamBody - 1);
  EXPECT_TRUE(back.parts[0].body == expected);
}

TEST(SpamBodyStream, RewindsAndKnowsNoSize) {
  auto body = Source("abc", false);
  // With no charset given, the body is cut at the limit only. HasText reports true for this
  // three-byte source.
  CSpamBodyStream stream(*body);
  ASSERT_TRUE(stream.HasText());
  char buffer[8];
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
  int64_t position = -1;
  // After reading all three bytes, the position is 3. The size is never known ahead, so only a
  // rewind to 0 succeeds.
  EXPECT_TRUE(stream.Seek(0, &position, 1));
  EXPECT_EQ(position, 3);
  EXPECT_FALSE(stream.Seek(0, nullptr, 2)) << "the size is not known ahead";
  EXPECT_FALSE(stream.Seek(1, nullptr, 0));
  EXPECT_TRUE(stream.Seek(0, nullptr, 0));
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(stream.Write("x", 1), 0u);
}

}  // namespace
}  // namespace mapilib
