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

// A stream that gives at most a few bytes per read and keeps no memory to
// lend: line reading then goes through a read buffer and pieces.
class TrickleStream : public CMyStream {
public:
  explicit TrickleStream(std::string data) : data_(std::move(data)) {}
  size_t Read(void* buffer, size_t length) override {
    size_t n = 1 + pos_ % 7;
    if (n > length) n = length;
    if (n > data_.size() - pos_) n = data_.size() - pos_;
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Write(const void*, size_t) override { return 0; }
  bool Truncate() override { return false; }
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

std::unique_ptr<CMyStream> Source(const std::string& text, bool trickle) {
  if (trickle) return std::make_unique<TrickleStream>(text);
  auto memory = std::make_unique<CMyStreamBuf>();
  EXPECT_EQ(memory->Write(text.data(), text.size()), text.size());
  memory->Seek(0, nullptr, 0);
  return memory;
}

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
  while (text.size() <= kMaxTransportHeaderBytes) {
    text += "X-Filler: " + std::to_string(lines++) + "\r\n";
  }
  text += "Content-Type: text/plain\r\n";
  auto source = Source(text, false);
  CollectingSink sink;
  TransportHeaderBlock block = ReadTransportHeaderBlock(*source, sink);
  EXPECT_FALSE(block.contentSeen);
  EXPECT_TRUE(block.complete);
  EXPECT_GT(sink.pairs.size(), lines - 2);
  EXPECT_LE(sink.pairs.size(), lines);
}

TEST(SpamHeaderBlock, RefusingSinkStopsTheReading) {
  auto source = Source("A: 1\r\nB: 2\r\nC: 3\r\nContent-Type: x\r\n", false);
  CollectingSink sink(2);
  TransportHeaderBlock block = ReadTransportHeaderBlock(*source, sink);
  EXPECT_FALSE(block.complete);
  EXPECT_EQ(block.headers, 2u);
  EXPECT_FALSE(block.contentSeen) << "nothing after the refusal was read";
}

// ---- the document ----

// The document the MIME writer makes of the same headers and parts.
std::string Reference(const Pairs& headers, const std::optional<std::string>& plain,
                      const std::optional<std::string>& html) {
  tarvixlib::CMimeMail mail;
  for (const auto& [name, value] : headers) EXPECT_TRUE(mail.AddHeader(name.c_str(), value.c_str(), false));
  auto add = [&](const std::string& body, const char* type, bool front) {
    tarvixlib::CMimePartFile* part = mail.NewTextPart(nullptr);
    ASSERT_NE(part, nullptr);
    ASSERT_EQ(part->DataStream()->Write(body.data(), body.size()), body.size());
    part->SetHeader("Content-Type", nullptr, type);
    part->SetHeader("Content-Transfer-Encoding", nullptr, "BASE64");
    ASSERT_TRUE(mail.AddPart(part, front));
  };
  if (plain) add(*plain, "text/plain", true);
  if (html) add(*html, "text/html", false);
  CMyStreamBuf out;
  EXPECT_TRUE(mail.WriteMime(out));
  return Contents(out);
}

// The text parts of a document, read back without the MIME writer: the
// content type of each and its base64 body decoded.
struct ReadBack {
  std::string head;  // the header block
  std::vector<std::pair<std::string, std::string>> parts;  // type, decoded body
};

// A text part's headers end the header text: the encoding, then the type
// with its charset.
::testing::AssertionResult DecodePart(const std::string& headers, const std::string& body,
                                      ReadBack* back) {
  static const std::string kShape = "Content-Transfer-Encoding: base64\r\nContent-Type: ";
  static const std::string kCharset = "; charset=\"iso-8859-1\"";
  size_t at = headers.rfind(kShape);
  if (at == std::string::npos || headers.size() < kCharset.size() ||
      headers.compare(headers.size() - kCharset.size(), kCharset.size(), kCharset) != 0)
    return ::testing::AssertionFailure() << "part headers: " << headers;
  std::string type = headers.substr(at + kShape.size(),
                                    headers.size() - kCharset.size() - at - kShape.size());
  std::string decoded, why;
  if (!mimetest::DecodeBase64Body(body, &decoded, &why))
    return ::testing::AssertionFailure() << type << ": " << why;
  back->parts.emplace_back(type, decoded);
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
  static const std::string kMultipart = "\r\nContent-Type: multipart/mixed; boundary=\"";
  size_t multipart = back->head.rfind(kMultipart);
  if (multipart == std::string::npos) return DecodePart(back->head, rest, back);
  size_t from = multipart + kMultipart.size();
  size_t quote = back->head.find('"', from);
  if (quote == std::string::npos || quote + 1 != back->head.size())
    return ::testing::AssertionFailure() << "multipart header: " << back->head.substr(multipart);
  std::string delimiter = "\r\n--" + back->head.substr(from, quote - from);
  const std::string preamble = "This is a multi-part message in MIME format.\r\n";
  if (rest.compare(0, preamble.size(), preamble) != 0)
    return ::testing::AssertionFailure() << "no preamble";
  size_t at = rest.find(delimiter);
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
  if (at == std::string::npos || rest.substr(at) != delimiter + "--\r\n")
    return ::testing::AssertionFailure() << "bad closing delimiter";
  return ::testing::AssertionSuccess();
}

std::string Bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(1 + (i * 131 + seed * 7 + i / 97) % 255);
  return s;
}

struct DocumentCase {
  const char* what;
  std::string headers;
  std::optional<std::string> plain, html;  // the bodies the message has
  Pairs pairs;                             // expected top-level headers
  std::optional<std::string> sentPlain, sentHtml;  // expected parts
  bool empty;                                      // no document at all
};

TEST(SpamDocument, WrittenAndReadBack) {
  const std::string headers =
      "Return-Path: <a@example.org>\r\nReceived: from relay\r\n\tby mx; Tue, 1 Jan 2030\r\n"
      "Subject :  Offer\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative;\r\n"
      "\tboundary=\"x\"\r\n\r\n--x\r\n";
  const Pairs pairs = {{"Return-Path", "<a@example.org>"},
                       {"Received", "from relay\tby mx; Tue, 1 Jan 2030"},
                       {"Subject", "Offer"},
                       {"MIME-Version", "1.0"}};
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
    if (c.plain) plain = Source(*c.plain, true);
    if (c.html) html = Source(*c.html, false);
    CMyStreamBuf out;
    ASSERT_EQ(out.Write("stale bytes", 11), 11u);  // replaced, not appended to
    ASSERT_TRUE(WriteSpamDocument(*headerText, plain.get(), html.get(), out));
    EXPECT_EQ(out.Position(), 0u) << "left rewound";
    std::string doc = Contents(out);
    if (c.empty) {
      EXPECT_EQ(doc, "");
      continue;
    }
    EXPECT_EQ(mimetest::NormalizeBoundaries(doc), mimetest::NormalizeBoundaries(Reference(c.pairs, c.sentPlain, c.sentHtml)));
    ReadBack back;
    ASSERT_TRUE(Parse(doc, &back)) << doc.substr(0, 2000);
    std::string expectedHead;
    for (const auto& [name, value] : c.pairs) expectedHead += name + ": " + value + "\r\n";
    EXPECT_EQ(back.head.compare(0, expectedHead.size(), expectedHead), 0) << back.head;
    std::vector<std::pair<std::string, std::string>> expectedParts;
    if (c.sentPlain) expectedParts.emplace_back("text/plain", *c.sentPlain);
    if (c.sentHtml) expectedParts.emplace_back("text/html", *c.sentHtml);
    ASSERT_EQ(back.parts.size(), expectedParts.size());
    for (size_t i = 0; i < expectedParts.size(); ++i) {
      EXPECT_EQ(back.parts[i].first, expectedParts[i].first);
      EXPECT_TRUE(back.parts[i].second == expectedParts[i].second)
          << expectedParts[i].first << ": " << back.parts[i].second.size() << " bytes of "
          << expectedParts[i].second.size();
    }
  }
}

// Long header values are folded as the MIME writer folds top-level headers.
TEST(SpamDocument, LongHeadersAreFolded) {
  std::string value;
  for (int i = 0; i < 40; ++i) value += "word" + std::to_string(i) + " ";
  auto headerText = Source("X-Long: " + value + "\r\nContent-Type: text/plain\r\n\r\n", false);
  CMyStreamBuf out;
  ASSERT_TRUE(WriteSpamDocument(*headerText, nullptr, nullptr, out));
  std::string doc = Contents(out);
  EXPECT_NE(doc.find("\r\n\t"), std::string::npos) << doc;
  EXPECT_EQ(doc, Reference({{"X-Long", value.substr(0, value.size() - 1)}}, std::nullopt, std::nullopt));
}

// An output that takes no more leaves nothing behind: a cut document is
// never sent.
TEST(SpamDocument, RefusedOutputLeavesItEmpty) {
  for (uint64_t room : {uint64_t{10}, uint64_t{200}, uint64_t{5000}}) {
    auto headerText = Source("Subject: s\r\nContent-Type: text/plain\r\n\r\n", false);
    auto plain = Source(Bytes(20000, 3), false);
    CMyStreamBuf out(4096, room);
    EXPECT_FALSE(WriteSpamDocument(*headerText, plain.get(), nullptr, out)) << room;
    EXPECT_EQ(out.Size(), 0u) << room;
  }
}

TEST(SpamBodyStream, RewindsAndKnowsNoSize) {
  auto body = Source("abc", false);
  CSpamBodyStream stream(*body);
  ASSERT_TRUE(stream.HasText());
  char buffer[8];
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(stream.Read(buffer, sizeof buffer), 0u);
  int64_t position = -1;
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
