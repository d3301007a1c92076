// The MIME document model: header tables and their order, the encoding
// table and choice, header folding, parameters, multipart construction and
// the exact bytes of whole documents.
#include "mime/mimemail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/textconv.h"
#include "mimedecode.h"

namespace tarvixlib {
namespace {

// Flushes the write buffer first so bytes still pending in it are counted by Size(), then rewinds
// and reads everything back; a short read fails the expectation but still returns the full-sized
// string.
std::string Contents(CMyStreamBuf& s) {
  s.FlushWriteBuffer();
  std::string out(static_cast<size_t>(s.Size()), '\0');
  s.Seek(0, nullptr, 0);
  EXPECT_EQ(s.Read(&out[0], out.size()), out.size());
  return out;
}

// Writes the whole document into a fresh memory stream and returns its bytes; a failed write is
// reported through the expectation rather than an empty result.
std::string Written(CMimeMail& mail) {
  CMyStreamBuf out;
  EXPECT_TRUE(mail.WriteMime(out));
  return Contents(out);
}

// The same as for a document, but for one part: its header block, the blank line and its encoded
// body.
std::string Written(CMimePart& part) {
  CMyStreamBuf out;
  EXPECT_TRUE(part.WriteMime(out));
  return Contents(out);
}

// Runs one header through the folder alone; the result always ends in CRLF, and continuation lines
// begin with a tab.
std::string Folded(const char* name, const char* value) {
  CMyStreamBuf out;
  EXPECT_TRUE(WriteFoldedHeader(out, name, value));
  return Contents(out);
}

// ASSERT_* in a void helper only returns from this helper, so the calling test carries on after a
// failure here.
void SetBody(CMimePartFile* part, const std::string& body) {
  ASSERT_NE(part->DataStream(), nullptr);
  ASSERT_EQ(part->DataStream()->Write(body.data(), body.size()), body.size());
}

// A text part (as NewTextPart makes it) holding `body`.
CMimePartFile* TextPart(CMimeMail& mail, const std::string& body) {
  // The part is made with no parent and is not yet in the document; the caller hands it over with
  // AddPart, after which the document deletes it.
  CMimePartFile* part = mail.NewTextPart(nullptr);
  EXPECT_NE(part, nullptr);
  if (part) SetBody(part, body);
  return part;
}

// The header lines of a text part: the transfer encoding comes first
// (bucket 250 before 982).
const std::string kTextHeaders =
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
    "\r\n";

// Shorthand for the long runs that push a header value past the fold columns.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The bucket of a header name computed from the rule itself: h = h * 33 + c
// over the bytes taken as signed, a-z and bytes 0xE0 and up shifted down by
// 32, then plus the length; 64 bits, wrapping.
uint32_t BucketByRule(const std::string& name) {
  // Traced for "a": 'a' becomes 'A' (65), h = 65, plus length 1 gives 66, so bucket 66. Bytes at
  // 0x80 and above go through signed char and add a negative amount; for example 0xE9 becomes
  // 0xC9, which adds -55.
  uint64_t h = 0;
  for (char ch : name) {
    auto u = static_cast<unsigned char>(ch);
    // Folding a-z and 0xE0 and up to 32 lower makes "content-type" share a bucket with
    // "Content-Type", and "\xE9t\xE9" share one with "\xC9T\xC9".
    if ((u >= 'a' && u <= 'z') || u >= 224) u = static_cast<unsigned char>(u - 32);
    h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(u)));
  }
  // The length is added once, after the loop; only the low 10 bits are kept, which gives the 1024
  // buckets checked below.
  h += name.size();
  return static_cast<uint32_t>(h & 1023);
}

// ---- header table ----

TEST(MimeHeaderTable, BucketFollowsTheNameHash) {
  CMimeHeaderTable table;
  // The two content header buckets pinned here, 250 and 982, are what put
  // Content-Transfer-Encoding ahead of Content-Type in every written part.
  EXPECT_EQ(table.Core().BucketCount(), 1024u);
  EXPECT_EQ(table.Core().BucketOf("Content-Transfer-Encoding"), 250u);
  EXPECT_EQ(table.Core().BucketOf("Content-Type"), 982u);
  // The list covers case pairs, bytes above 0x7F, a single character and the empty name, so each
  // branch of the rule is compared with the table.
  for (const char* name : {"Content-Type", "content-type", "X-Mailer", "Subject", "\xE9t\xE9",
                           "\xC9T\xC9", "Content-Disposition", "MIME-Version", "a", ""}) {
    EXPECT_EQ(table.Core().BucketOf(name), BucketByRule(name)) << name;
  }
}

// Buckets ascending; inside a bucket the newest entry first; a header set
// again keeps its place.
TEST(MimeHeaderTable, VisitingOrder) {
  // Tries X-H0, X-H1 and so on until two names land in one bucket. With 1024 buckets this happens
  // by the 1025th name at the latest. first is the earlier name and second the later one.
  std::map<uint32_t, std::string> seen;
  std::string first, second;
  for (int i = 0; second.empty(); ++i) {
    std::string name = "X-H" + std::to_string(i);
    auto it = seen.find(BucketByRule(name));
    if (it != seen.end()) {
      first = it->second;
      second = name;
    } else {
      seen[BucketByRule(name)] = name;
    }
  }
  // Insertion order: Content-Type, first, second, Content-Transfer-Encoding, then first again.
  // Within the shared bucket, newest first would therefore give second before first.
  CMimeHeaderTable table;
  ASSERT_TRUE(table.SetHeader("Content-Type", nullptr, "text/plain"));
  ASSERT_TRUE(table.SetHeader(first.c_str(), nullptr, "1"));
  ASSERT_TRUE(table.SetHeader(second.c_str(), nullptr, "2"));
  ASSERT_TRUE(table.SetHeader("Content-Transfer-Encoding", nullptr, "base64"));
  // Setting first again must change only its value. It keeps its slot behind second, instead of
  // moving to the front as a new entry would.
  ASSERT_TRUE(table.SetHeader(first.c_str(), nullptr, "again"));  // keeps its place

  std::vector<std::string> order;
  // First/Next visit the buckets from low to high, and within a bucket they follow the order the
  // entries are kept in.
  for (CMyHashEntry* e = table.First(); e; e = table.Next(e))
    order.push_back(CMimeHeaderTable::ValueOf(e)->Name());
  std::vector<std::string> expected = {"Content-Transfer-Encoding", "Content-Type"};
  // Slots the colliding pair before, between or after the two content headers by comparing its
  // bucket with 250 and 982; second leads because it is newer.
  size_t at = BucketByRule(first) < 250 ? 0 : BucketByRule(first) < 982 ? 1 : 2;
  expected.insert(expected.begin() + at, {second, first});
  EXPECT_EQ(order, expected);
  EXPECT_STREQ(table.GetHeader(first.c_str(), nullptr, nullptr), "again");
}

TEST(MimeHeaderTable, SetAndGetHeaderAndParameters) {
  CMimeHeaderTable table;
  // A null header name is refused; nothing is created.
  EXPECT_FALSE(table.SetHeader(nullptr, nullptr, "x"));
  // A missing header gives back the caller's default pointer, not an empty string.
  EXPECT_STREQ(table.GetHeader("Content-Type", nullptr, "dflt"), "dflt");

  // A parameter alone creates the header with an empty value.
  ASSERT_TRUE(table.SetHeader("content-type", "Charset", "us-ascii"));
  // Header names are matched without regard to case. A header created only by a parameter has ""
  // as its value, not the default.
  EXPECT_STREQ(table.GetHeader("CONTENT-TYPE", nullptr, "dflt"), "");
  EXPECT_STREQ(table.GetHeader("Content-Type", "charset", "dflt"), "us-ascii");
  EXPECT_STREQ(table.Find("Content-Type")->Name(), "content-type") << "first spelling kept";

  // The value leaves the parameters alone and the other way round.
  ASSERT_TRUE(table.SetHeader("Content-Type", nullptr, "text/html"));
  ASSERT_TRUE(table.SetHeader("Content-Type", "charset", "utf-8"));
  EXPECT_STREQ(table.GetHeader("Content-Type", nullptr, nullptr), "text/html");
  EXPECT_STREQ(table.GetHeader("Content-Type", "CHARSET", nullptr), "utf-8");
  EXPECT_STREQ(table.GetHeader("Content-Type", "format", "dflt"), "dflt");
  // Count() counts headers only; the charset parameter does not add an entry.
  EXPECT_EQ(table.Count(), 1u);
  ASSERT_NE(table.Find("Content-Type")->Parameters(), nullptr);
  EXPECT_EQ(table.Find("Content-Type")->Parameters()->Count(), 1u);
  // Parameters live in their own 1024-bucket table, so they are written in bucket order, not in
  // the order they were set.
  EXPECT_EQ(table.Find("Content-Type")->Parameters()->Core().BucketCount(), 1024u)
      << "parameters are visited in the order of a 1024-bucket table";
}

// MimeEncodingOf matches a known name against the start of the value, ignoring case. Trailing text
// such as "; x" or "-ish" does not matter, but a leading blank or a truncated name gives -1. An
// absent value counts as 7BIT.
TEST(MimeEncoding, NameTable) {
  struct {
    const char* value;
    int index;
  } cases[] = {
      {nullptr, 3},  // absent counts as 7BIT
      {"base64", 0},
      {"BASE64", 0},
      {"Base64; x", 0},  // the beginning of the value decides
      {"quoted-printable", 1},
      {"Quoted-Printable", 1},
      {"8bit", 2},
      {"7BIT", 3},
      {"binary", 4},
      {"x-uuencode", 5},
      {"uuencode", 5},  // the seventh name reports the index of the sixth
      {"UUENCODE-ish", 5},
      {"base6", -1},
      {" base64", -1},
      {"", -1},
      {"x-token", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MimeEncodingOf(c.value), c.index) << (c.value ? c.value : "(absent)");
    // A fresh part for each case, with no stream, so a header from one case never carries over;
    // GetEncoding must agree with MimeEncodingOf on the part's own header.
    CMimePartFile part(true, nullptr);
    if (c.value) part.SetHeader("Content-Transfer-Encoding", nullptr, c.value);
    EXPECT_EQ(part.GetEncoding(), c.index) << (c.value ? c.value : "(absent)");
  }
}

// The three fields of a boundary, or false when it has another shape:
// upper-case hex without leading zeros.
bool BoundaryFields(const std::string& text, uint32_t fields[3]) {
  // Expects the prefix and three '_'-separated fields of 1 to 8 upper-case hex digits, the last
  // one running to the end. For example "----=_NextPart_5F3A_1C_A" gives {0x5F3A, 0x1C, 0xA}.
  const std::string prefix = "----=_NextPart_";
  if (text.rfind(prefix, 0) != 0) return false;
  size_t pos = prefix.size();
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('_', pos) : text.size();
    if (end == std::string::npos || end == pos || end - pos > 8) return false;
    std::string hex = text.substr(pos, end - pos);
    if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
    // Rejects "0A" but accepts "0" alone, so a zero field must be written as a single digit.
    if (hex.size() > 1 && hex[0] == '0') return false;
    fields[i] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    pos = end + 1;
  }
  return true;
}

TEST(MimeBoundary, FormatAndCounter) {
  uint32_t a[3], b[3];
  CMyStringA first = MakeBoundary();
  CMyStringA second = MakeBoundary();
  ASSERT_TRUE(BoundaryFields(first.GetString(), a)) << first.GetString();
  ASSERT_TRUE(BoundaryFields(second.GetString(), b)) << second.GetString();
  // Two boundaries made back to back must differ by exactly one in the third field.
  EXPECT_EQ(b[2], a[2] + 1) << "the counter goes up by one per boundary";
  // Both sides are cut to 32 bits and subtracted unsigned, so the check holds across a wrap of the
  // truncated clock.
  auto now = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  EXPECT_LE(now - a[0], 5u) << "seconds since 1970";
  // The second field is compared with the millisecond tick count cut to 32 bits; 5000 allows for a
  // slow run.
  auto ticks = static_cast<uint32_t>(platform::TickCountMs());
  EXPECT_LE(ticks - a[1], 5000u) << "the millisecond tick count";
}

// ---- folding ----

TEST(MimeFolding, GoldenTable) {
  // Columns count from 0 and include "X: ". With 37 a's the semicolon sits at column 40 and stays;
  // with 38 it is at 41 and folds. One following blank or tab is dropped. Likewise a blank at 81
  // stays and one at 82 becomes the break. Quotes turn both folds off, and a line feed restarts
  // the count.
  struct {
    const char* label;
    std::string value;
    std::string out;
    bool absent = false;
  } cases[] = {
      {"absent value", "", "X:\r\n", true},
      {"empty value", "", "X:\r\n"},
      {"short value", "Hello", "X: Hello\r\n"},
      {"semicolon past column 40, blank dropped", Repeat('a', 38) + "; b",
       "X: " + Repeat('a', 38) + ";\r\n\tb\r\n"},
      {"semicolon past column 40, tab dropped", Repeat('a', 38) + ";\tb",
       "X: " + Repeat('a', 38) + ";\r\n\tb\r\n"},
      {"semicolon past column 40, nothing dropped", Repeat('a', 38) + ";b",
       "X: " + Repeat('a', 38) + ";\r\n\tb\r\n"},
      {"semicolon at column 40 stays", Repeat('a', 37) + "; b", "X: " + Repeat('a', 37) + "; b\r\n"},
      {"semicolon as the last character stays", Repeat('a', 60) + ";",
       "X: " + Repeat('a', 60) + ";\r\n"},
      {"blank past column 81 becomes a break", Repeat('a', 79) + " b",
       "X: " + Repeat('a', 79) + "\r\n\tb\r\n"},
      {"tab past column 81 becomes a break", Repeat('a', 79) + "\tb",
       "X: " + Repeat('a', 79) + "\r\n\tb\r\n"},
      {"blank at column 81 stays", Repeat('a', 78) + " b", "X: " + Repeat('a', 78) + " b\r\n"},
      {"blank as the last character stays", Repeat('a', 90) + " ", "X: " + Repeat('a', 90) + " \r\n"},
      {"no semicolon fold inside double quotes", Repeat('a', 45) + " \"x; y\" ; z",
       "X: " + Repeat('a', 45) + " \"x; y\" ;\r\n\tz\r\n"},
      {"single quote after a blank opens a quote", Repeat('a', 45) + " 'x; y' ; z",
       "X: " + Repeat('a', 45) + " 'x; y' ;\r\n\tz\r\n"},
      {"single quote at the start opens a quote", "'" + Repeat('a', 45) + "; y'",
       "X: '" + Repeat('a', 45) + "; y'\r\n"},
      {"apostrophe inside a word opens nothing", Repeat('a', 45) + "n't; y",
       "X: " + Repeat('a', 45) + "n't;\r\n\ty\r\n"},
      {"a double quote is closed only by a double quote", "\"" + Repeat('a', 45) + "'; b\"; c",
       "X: \"" + Repeat('a', 45) + "'; b\";\r\n\tc\r\n"},
      {"no blank fold inside quotes", "\"" + Repeat('a', 100) + " b\"",
       "X: \"" + Repeat('a', 100) + " b\"\r\n"},
      {"line feed resets the column", "x\n" + Repeat('a', 79) + " b",
       "X: x\n" + Repeat('a', 79) + " b\r\n"},
      {"800 rule cuts a long word", Repeat('a', 1000),
       "X: " + Repeat('a', 798) + "\r\n\t" + Repeat('a', 202) + "\r\n"},
      {"800 rule also inside quotes", "\"" + Repeat('a', 1000) + "\"",
       "X: \"" + Repeat('a', 797) + "\r\n\t" + Repeat('a', 203) + "\"\r\n"},
  };
  // The 800 rule: "X: " plus 798 a's fills columns 0 to 800, then CRLF and a tab begin the next
  // line, even inside quotes. An absent value writes "X:" exactly as an empty one does.
  for (const auto& c : cases)
    EXPECT_EQ(Folded("X", c.absent ? nullptr : c.value.c_str()), c.out) << c.label;
}

// A realistic transport header: the blank at column 81 stays, the one at
// 91 becomes the break, and the semicolon at column 20 of the new line stays.
TEST(MimeFolding, ReceivedHeader) {
  // The continuation line counts its columns afresh from the tab, so the semicolon that comes
  // early on it is not past column 40 and does not fold.
  std::string value =
      "from mail.example.org (mail.example.org [192.0.2.10]) by mx.example.net "
      "(Postfix) with ESMTPS id 4F2A1; Mon, 1 Jan 2024 10:00:00 +0000";
  EXPECT_EQ(Folded("Received", value.c_str()),
            "Received: from mail.example.org (mail.example.org [192.0.2.10]) by "
            "mx.example.net (Postfix)\r\n\twith ESMTPS id 4F2A1; Mon, 1 Jan 2024 10:00:00 "
            "+0000\r\n");
}

// ---- parts and documents ----

TEST(MimeDocument, OneTextPart) {
  // The written order is: raw lines first, then the document headers by bucket, then the single
  // part's headers with no blank line between. kTextHeaders supplies the blank line, and '=' in
  // the body becomes "=3D".
  CMimeMail mail;
  ASSERT_TRUE(mail.AddHeader("Subject", "Hi", false));
  ASSERT_TRUE(mail.AddHeader("To", "b@example.net", false));
  ASSERT_TRUE(mail.AddHeader("From", "a@example.org", true));
  ASSERT_TRUE(mail.AddRawLine("X-Raw line"));
  CMimePartFile* part = TextPart(mail, "Hello = world\r\n");
  ASSERT_TRUE(mail.AddPart(part, false));
  // A lone part becomes the root itself, with no wrapping container and no parent.
  EXPECT_EQ(mail.Root(), part);
  EXPECT_EQ(part->Parent(), nullptr);
  EXPECT_EQ(Written(mail),
            "X-Raw line\r\n"
            "From: a@example.org\r\n"
            "Subject: Hi\r\n"
            "To: b@example.net\r\n" +
                kTextHeaders + "Hello =3D world\r\n");
}

TEST(MimeDocument, HeadersOnlyAndTopLevelContentHeadersAreFolded) {
  // Top-level Content-Type is folded like any header: "Content-Type: " is 14 characters, so 40 x's
  // put the semicolon at column 54, past 40.
  CMimeMail mail;
  std::string type = Repeat('x', 40) + "; charset=a";
  ASSERT_TRUE(mail.AddHeader("Content-Type", type.c_str(), false));
  ASSERT_TRUE(mail.AddHeader("X-Empty", nullptr, false));
  // A null name is refused and not counted, so HeaderCount stays 2. With no part, nothing follows
  // the headers, not even a blank line.
  EXPECT_FALSE(mail.AddHeader(nullptr, "v", false));
  EXPECT_EQ(mail.HeaderCount(), 2u);
  EXPECT_EQ(Written(mail), "Content-Type: " + Repeat('x', 40) + ";\r\n\tcharset=a\r\nX-Empty:\r\n");
}

TEST(MimeDocument, NewTextPart) {
  CMimeMail mail;
  CMimePartMulti parent;
  // The part is never added to the document, so the unique_ptr is what deletes it. The parent
  // pointer is recorded, but nothing here checks the parent's children.
  std::unique_ptr<CMimePartFile> part(mail.NewTextPart(&parent));
  ASSERT_NE(part, nullptr);
  EXPECT_FALSE(part->IsContainer());
  EXPECT_FALSE(part->IsMessageObject());
  EXPECT_TRUE(part->OwnsStream());
  EXPECT_NE(dynamic_cast<CMyStreamBuf*>(part->DataStream()), nullptr);
  EXPECT_EQ(part->Parent(), &parent);
  EXPECT_STREQ(part->GetHeader("Content-Type", nullptr, nullptr), "text/plain");
  EXPECT_STREQ(part->GetHeader("Content-Type", "charset", nullptr), "iso-8859-1");
  EXPECT_STREQ(part->GetHeader("Content-Transfer-Encoding", nullptr, nullptr), "quoted-printable");
  // Two headers: charset is a parameter of Content-Type, not an entry of its own.
  EXPECT_EQ(part->Headers().Count(), 2u);
}

// Adding a second part wraps the first into a multipart with a fresh
// boundary; front decides where the new part goes.
TEST(MimeDocument, SecondPartWrapsTheFirst) {
  // Both directions of front. The multipart root writes no transfer encoding and gets one preamble
  // line. Each part is preceded by CRLF, "--" and the boundary. A part's body adds no CRLF of its
  // own; the closing delimiter ends in "--".
  for (bool front : {false, true}) {
    CMimeMail mail;
    ASSERT_TRUE(mail.AddHeader("Subject", "Two", false));
    CMimePartFile* one = TextPart(mail, "one");
    CMimePartFile* two = TextPart(mail, "two");
    // Only the value changes; the charset parameter set by NewTextPart stays and is written with
    // text/html.
    two->SetHeader("Content-Type", nullptr, "text/html");
    ASSERT_TRUE(mail.AddPart(one, false));
    ASSERT_TRUE(mail.AddPart(two, front));
    ASSERT_TRUE(mail.Root()->IsContainer());
    auto* root = static_cast<CMimePartMulti*>(mail.Root());
    EXPECT_EQ(root->Parent(), nullptr);
    EXPECT_EQ(one->Parent(), root);
    EXPECT_EQ(two->Parent(), root);
    ASSERT_EQ(root->Children().Count(), 2u);
    EXPECT_EQ(CMyPtrListT<CMimePart>::DataOf(root->Children().Head()), front ? two : one);
    EXPECT_STREQ(root->GetHeader("Content-Type", nullptr, nullptr), "multipart/mixed");
    std::string b = root->GetHeader("Content-Type", "boundary", "");
    EXPECT_EQ(b.rfind("----=_NextPart_", 0), 0u) << b;

    std::string partOne = kTextHeaders + "one";
    std::string partTwo =
        "Content-Transfer-Encoding: quoted-printable\r\n"
        "Content-Type: text/html; charset=\"iso-8859-1\"\r\n\r\ntwo";
    EXPECT_EQ(Written(mail), "Subject: Two\r\n"
                             "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n"
                             "\r\n"
                             "This is a multi-part message in MIME format.\r\n"
                             "\r\n--" + b + "\r\n" + (front ? partTwo : partOne) +
                             "\r\n--" + b + "\r\n" + (front ? partOne : partTwo) +
                             "\r\n--" + b + "--\r\n");
  }
}

TEST(MimeDocument, ThirdPartAndBadParts) {
  CMimeMail mail;
  EXPECT_FALSE(mail.AddPart(nullptr, false));
  CMimePartFile* one = TextPart(mail, "1");
  ASSERT_TRUE(mail.AddPart(one, false));
  // A part that is already the root is refused instead of being wrapped into a container with
  // itself.
  EXPECT_FALSE(mail.AddPart(one, false)) << "the root cannot be added again";
  ASSERT_TRUE(mail.AddPart(TextPart(mail, "2"), false));
  CMimePart* wrapper = mail.Root();
  ASSERT_TRUE(mail.AddPart(TextPart(mail, "3"), true));
  // Once the root is a container, later parts join it directly; only the second part triggers the
  // wrap.
  EXPECT_EQ(mail.Root(), wrapper) << "a container root is not wrapped again";
  EXPECT_EQ(static_cast<CMimePartMulti*>(wrapper)->Children().Count(), 3u);
}

// A container inside the root writes no preamble; boundaries differ.
TEST(MimeDocument, NestedMultipart) {
  CMimeMail mail;
  // The inner container is built around an existing part, which becomes its first child; the
  // document takes it over on AddPart.
  auto* inner = new CMimePartMulti(TextPart(mail, "in"));
  ASSERT_TRUE(mail.AddPart(TextPart(mail, "out"), false));
  ASSERT_TRUE(mail.AddPart(inner, false));
  auto* root = static_cast<CMimePartMulti*>(mail.Root());
  std::string ob = root->GetHeader("Content-Type", "boundary", "");
  std::string ib = inner->GetHeader("Content-Type", "boundary", "");
  // Each MakeBoundary call advances the counter, so the outer and inner boundaries cannot be
  // equal.
  EXPECT_NE(ob, ib);
  EXPECT_EQ(inner->Parent(), root);
  std::string text = Written(mail);
  // Only the root gets the preamble line. The nested container goes straight from its blank line
  // to its first delimiter, and its closing delimiter comes before the outer one.
  EXPECT_EQ(text,
            "Content-Type: multipart/mixed; boundary=\"" + ob + "\"\r\n\r\n"
            "This is a multi-part message in MIME format.\r\n"
            "\r\n--" + ob + "\r\n" + kTextHeaders + "out" +
            "\r\n--" + ob + "\r\n"
            "Content-Type: multipart/mixed; boundary=\"" + ib + "\"\r\n\r\n"
            "\r\n--" + ib + "\r\n" + kTextHeaders + "in" +
            "\r\n--" + ib + "--\r\n"
            "\r\n--" + ob + "--\r\n");
}

// Content headers come first with their parameters; the n <= 75 rule
// decides where a parameter goes; other headers of a part are folded.
TEST(MimePart, ContentHeadersAndParameters) {
  // Parameters go in bucket order: a, b and c fall in buckets 66, 67 and 68 by the rule. After
  // a=1, n is 77, past 75, so b starts a new tab-indented line. The content headers come first
  // even though A-Note's bucket is lower, and x-token is written as given.
  CMimePartFile part(true, new CMyStreamBuf());
  // "Content-Type: " is 14 characters: with 56 more, n is 70, then 77.
  std::string type = Repeat('t', 56);
  part.SetHeader("Content-Type", nullptr, type.c_str());
  part.SetHeader("Content-Type", "a", "1");
  part.SetHeader("Content-Type", "b", "2");
  part.SetHeader("Content-Type", "c", "3");
  part.SetHeader("Content-Transfer-Encoding", nullptr, "x-token");
  std::string note = Repeat('n', 38) + "; more";
  part.SetHeader("A-Note", nullptr, note.c_str());  // bucket before both content headers
  ASSERT_LT(BucketByRule("A-Note"), 250u);
  EXPECT_EQ(Written(part), "Content-Transfer-Encoding: x-token\r\n"
                           "Content-Type: " + type + "; a=\"1\";\r\n\tb=\"2\"; c=\"3\"\r\n"
                           "A-Note: " + Repeat('n', 38) + ";\r\n\tmore\r\n"
                           "\r\n");
}

TEST(MimePart, ParameterAtColumn75StaysOnTheLine) {
  CMimePartFile part(true, nullptr);
  // 14 + 61 gives n = 75, which still allows a on the line; after it n is 82, so b moves to the
  // next line.
  std::string type = Repeat('t', 61);  // n = 75
  part.SetHeader("Content-Type", nullptr, type.c_str());
  part.SetHeader("Content-Type", "a", "1");
  part.SetHeader("Content-Type", "b", "2");
  EXPECT_EQ(Written(part), "Content-Transfer-Encoding: quoted-printable\r\n"
                           "Content-Type: " + type + "; a=\"1\";\r\n\tb=\"2\"\r\n\r\n");
}

// The encoding chosen from Content-Type and Content-Transfer-Encoding.
TEST(MimePart, EncodingChoice) {
  // The table shows the choice rules. text types other than text/rfc822-headers turn 7bit, 8bit or
  // no encoding into quoted-printable; binary becomes base64; unknown tokens are written verbatim.
  // message types and text/rfc822-headers keep the given encoding in its own spelling. The four
  // data bytes give the base64 line YT1i/w== plus CRLF, and in quoted-printable '=' and 0xFF are
  // escaped.
  struct {
    const char* type;      // null: no Content-Type
    const char* encoding;  // null: no Content-Transfer-Encoding
    const char* written;   // the Content-Transfer-Encoding written; null: none
    std::string body;      // of the data "a=b\xFF"
  } cases[] = {
      {"text/plain", "quoted-printable", "quoted-printable", "a=3Db=FF"},
      {"text/plain", "8bit", "quoted-printable", "a=3Db=FF"},
      {"text/plain", "7bit", "quoted-printable", "a=3Db=FF"},
      {"text/plain", nullptr, "quoted-printable", "a=3Db=FF"},
      {"text/plain", "BASE64", "base64", "YT1i/w==\r\n"},
      {"application/octet-stream", "binary", "base64", "YT1i/w==\r\n"},
      {nullptr, "binary", "base64", "YT1i/w==\r\n"},
      {"text/plain", "x-uuencode", "x-uuencode", "a=b\xFF"},
      {"text/plain", "x-token", "x-token", "a=b\xFF"},
      {"message/rfc822", "8bit", "8bit", "a=b\xFF"},
      {"message/rfc822", nullptr, nullptr, "a=b\xFF"},
      {"Message/partial", "binary", "binary", "a=b\xFF"},
      {"MESSAGE/rfc822", "base64", "base64", "YT1i/w==\r\n"},
      {"message/rfc822", "Quoted-Printable", "Quoted-Printable", "a=3Db=FF"},
      {"text/rfc822-headers", "7bit", "7bit", "a=b\xFF"},
      {"text/rfc82", "7bit", "quoted-printable", "a=3Db=FF"},
  };
  for (const auto& c : cases) {
    CMimePartFile part(true, new CMyStreamBuf());
    SetBody(&part, "a=b\xFF");
    if (c.type) part.SetHeader("Content-Type", nullptr, c.type);
    if (c.encoding) part.SetHeader("Content-Transfer-Encoding", nullptr, c.encoding);
    std::string expected;
    if (c.written) expected += std::string("Content-Transfer-Encoding: ") + c.written + "\r\n";
    if (c.type) expected += std::string("Content-Type: ") + c.type + "\r\n";
    expected += "\r\n" + c.body;
    EXPECT_EQ(Written(part), expected) << (c.type ? c.type : "-") << " / "
                                       << (c.encoding ? c.encoding : "-");
  }
}

// A stream that hands out at most 7 bytes per read, as a file or pipe may.
class TrickleStream : public CMyStreamBuf {
public:
  // Caps every read at 7 bytes, so the writer must loop until the stream is drained rather than
  // trust one read to fill its buffer.
  size_t Read(void* buffer, size_t length) override {
    return CMyStreamBuf::Read(buffer, length < 7 ? length : 7);
  }
};

// Bodies larger than one piece of the writer, data written through a write
// buffer and left pending, data read back in short pieces: the decoded
// body is the data, whole.
TEST(MimePart, LargeAndTrickledBodiesDecodeWhole) {
  // About 200000 bytes. Every fifth line ends in a lone CR, and each line carries '=' and 0xE9, so
  // quoted-printable escapes and line-break handling are exercised across many pieces.
  std::string data;
  for (size_t i = 0; data.size() < 200000; ++i) {
    data += "line " + std::to_string(i) + " =\xE9 ";
    data += (i % 5 == 0) ? "\r" : "\r\n";
  }
  for (const char* encoding : {"base64", "quoted-printable"}) {
    for (bool trickle : {false, true}) {
      CMyStream* stream = trickle ? new TrickleStream() : new CMyStreamBuf();
      CMimePartFile part(true, stream);
      // The 4096-byte write buffer leaves part of the data pending when WriteMime starts; the
      // writer must flush it before reading, or the body would come back short.
      ASSERT_TRUE(stream->SetBuffering(CMyStream::kWriteBuffer, 0, 4096));
      ASSERT_EQ(stream->WriteBuffered(data.data(), data.size()), data.size());
      part.SetHeader("Content-Type", nullptr, "application/octet-stream");
      part.SetHeader("Content-Transfer-Encoding", nullptr, encoding);
      std::string text = Written(part);
      size_t start = text.find("\r\n\r\n");
      ASSERT_NE(start, std::string::npos);
      std::string body = text.substr(start + 4), back, why;
      // Picks the decoder by the first letter of the encoding, 'b' for base64; why receives the
      // decoder's reason on failure.
      bool ok = encoding[0] == 'b' ? mimetest::DecodeBase64Body(body, &back, &why)
                                   : mimetest::DecodeQpBody(body, &back, &why);
      ASSERT_TRUE(ok) << encoding << " trickle " << trickle << ": " << why;
      EXPECT_TRUE(back == data) << encoding << " trickle " << trickle << ": " << back.size()
                                << " of " << data.size() << " bytes";
      // Written twice: the data stream is rewound each time.
      EXPECT_EQ(Written(part), text);
    }
  }
}

// The read piece changes how much is held at a time, never the bytes: a
// body over many small pieces (and one over a piece that does not divide
// it) is written exactly as with the default piece. Pieces are whole
// base64 lines.
TEST(MimePart, ReadPieceKeepsTheBytes) {
  std::string data;
  for (size_t i = 0; data.size() < 70000; ++i) data += "w" + std::to_string(i * 7919) + "\xE9=\r\n ";
  struct Case {
    size_t asked;
    size_t piece;
  };
  // The piece is rounded up to a multiple of 57 bytes, one 76-character base64 line, and 0 counts
  // as 57. For example 1000 is 17.5 lines, so it becomes 18 × 57 = 1026; 14592 is exactly 256
  // lines and is kept.
  const Case cases[] = {{0, 57}, {1, 57}, {57, 57}, {58, 114}, {1000, 1026}, {14592, 14592}};
  for (const char* encoding : {"base64", "quoted-printable", "x-uuencode"}) {
    CMyStreamBuf reference;
    ASSERT_EQ(reference.Write(data.data(), data.size()), data.size());
    // A borrowing part (false): reference is declared before the parts, so it outlives each of
    // them, and every part reads it again from the start.
    CMimePartFile whole(false, &reference);
    whole.SetHeader("Content-Type", nullptr, "application/octet-stream");
    whole.SetHeader("Content-Transfer-Encoding", nullptr, encoding);
    EXPECT_EQ(whole.ReadPiece(), CMimePartFile::kDefaultReadPiece);
    std::string expected = Written(whole);
    for (const Case& c : cases) {
      CMimePartFile part(false, &reference);
      part.SetHeader("Content-Type", nullptr, "application/octet-stream");
      part.SetHeader("Content-Transfer-Encoding", nullptr, encoding);
      part.SetReadPiece(c.asked);
      EXPECT_EQ(part.ReadPiece(), c.piece) << c.asked;
      EXPECT_TRUE(Written(part) == expected) << encoding << ", piece " << c.piece;
    }
  }
  CMimePartFile huge(true, nullptr);
  // Asking for the largest size_t is capped at 64 default pieces, because the whole piece is
  // allocated at once.
  huge.SetReadPiece(~size_t{0});
  EXPECT_EQ(huge.ReadPiece(), CMimePartFile::kDefaultReadPiece * 64) << "a piece is allocated whole";
}

TEST(MimePart, NoDataStreamWritesAnEmptyBody) {
  // With no data stream the body is empty, but the chosen transfer encoding and the blank line
  // that ends the headers are still written.
  CMimePartFile part(true, nullptr);
  part.SetHeader("Content-Type", nullptr, "text/plain");
  EXPECT_EQ(Written(part), "Content-Transfer-Encoding: quoted-printable\r\nContent-Type: text/plain\r\n\r\n");
}

// A stream that reports its destruction.
class TrackedStream : public CMyStreamBuf {
public:
  explicit TrackedStream(bool* destroyed) : destroyed_(destroyed) {}
  // The flag must outlive the stream, since it is written from the destructor.
  ~TrackedStream() override { *destroyed_ = true; }

private:
  bool* destroyed_;
};

TEST(MimePart, StreamOwnership) {
  bool ownedGone = false, borrowedGone = false, replacedGone = false;
  TrackedStream borrowed(&borrowedGone);
  {
    CMimeMail mail;
    // The part owns its stream (true), so replacing that stream deletes the old one at once, well
    // before the document goes away.
    auto* owning = new CMimePartFile(true, new TrackedStream(&replacedGone));
    owning->SetDataStream(new TrackedStream(&ownedGone));
    EXPECT_TRUE(replacedGone) << "an owned stream is deleted when replaced";
    ASSERT_TRUE(mail.AddPart(owning, false));
    // borrowed lives outside the block, so the part must leave it alone when the document deletes
    // the part.
    ASSERT_TRUE(mail.AddPart(new CMimePartFile(false, &borrowed), false));
    EXPECT_FALSE(ownedGone);
  }
  EXPECT_TRUE(ownedGone) << "the document deletes its parts and their streams";
  EXPECT_FALSE(borrowedGone) << "a borrowed stream stays";
}

// A stream that refuses data makes the write fail instead of reporting a
// complete document.
TEST(MimeDocument, RefusedOutputIsReported) {
  CMimeMail mail;
  ASSERT_TRUE(mail.AddHeader("Subject", "x", false));
  ASSERT_TRUE(mail.AddPart(TextPart(mail, Repeat('x', 5000)), false));
  ASSERT_TRUE(mail.AddPart(TextPart(mail, "y"), false));
  size_t full = Written(mail).size();
  // The second constructor argument caps the bytes the stream accepts. Each limit, down to one
  // byte short of the whole document, must make WriteMime return false.
  for (uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{200}, uint64_t{full - 1}}) {
    CMyStreamBuf out(32768, limit);
    EXPECT_FALSE(mail.WriteMime(out)) << limit;
  }
  // With exactly the document's size allowed, the write succeeds, so the failures above come from
  // the cap alone.
  CMyStreamBuf exact(32768, full);
  EXPECT_TRUE(mail.WriteMime(exact));
}

TEST(MimeDocument, CreateDataStream) {
  // An empty storage name and ":mem" in any case give a plain memory stream.
  for (const char* name : {"", ":mem", ":MEM"}) {
    CMimeMail mail;
    mail.SetStorageName(name);
    std::unique_ptr<CMyStream> s(mail.CreateDataStream());
    EXPECT_NE(dynamic_cast<CMyStreamBuf*>(s.get()), nullptr) << name;
  }
  WChar temp[260];
  ASSERT_TRUE(platform::GetTempDirectory(temp, 260));
  CMyStringA dir;
  // The storage name is narrow text, so the wide temp directory is converted before ":" is put in
  // front of it.
  ASSERT_TRUE(dir.AssignAnsiFromWide(temp));
  CMimeMail mail;
  mail.SetStorageName((std::string(":") + dir.GetString()).c_str());
  std::unique_ptr<CMyStream> s(mail.CreateDataStream());
  auto* mixed = dynamic_cast<CMyStreamMixed*>(s.get());
  ASSERT_NE(mixed, nullptr);
  // Exactly kMemoryThreshold bytes still stay in memory; one byte more moves the data into a file
  // whose name begins with the configured directory.
  std::string block(CMimeMail::kMemoryThreshold, 'm');
  ASSERT_EQ(mixed->Write(block.data(), block.size()), block.size());
  EXPECT_TRUE(mixed->IsInMemory()) << "up to the threshold in memory";
  ASSERT_EQ(mixed->Write("x", 1), 1u);
  EXPECT_FALSE(mixed->IsInMemory()) << "past it in a file";
  CMyStringA file;
  ASSERT_TRUE(file.AssignAnsiFromWide(mixed->FileName()));
  EXPECT_EQ(std::string(file.GetString()).rfind(dir.GetString(), 0), 0u) << file.GetString();
}

}  // namespace
}  // namespace tarvixlib
