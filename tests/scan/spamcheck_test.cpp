// The spam check's MAPI side: the document built from a message's
// properties (streams, values, the terminator a text stream may carry),
// the SCAN_SPAM exchange and its levels, the subject mark with the
// results a store may report, and the move into the junk folder through a
// session of its own against the stand-in MAPI library.
#include "scan/spamcheck.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <mapitags.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "foundation/comobject.h"
#include "foundation/comptr.h"
#include "mapi/mapiids.h"
#include "mapi/mapiloader.h"
#include "mapistandin.h"
#include "tests/mapi/standinclient.h"
#include "scan/spamdocument.h"
#include "tableclient.h"
#include "tests/mime/mimedecode.h"

namespace mapilib {
namespace {

using tarvixlib::CComObject;
using tarvixlib::CComPtr;
using tarvixlib::CMyStreamBuf;

// FakeMessage keys values by these exact tags and never converts between them, so a text stored
// under a wide tag is not found under its 8-bit tag. The tests use this to show which form the
// product reads.
constexpr ULONG kHeadersTag = 0x007D001E;
constexpr ULONG kPlainTag = 0x1000001E;      // PR_BODY_A
constexpr ULONG kPlainWideTag = 0x1000001F;  // PR_BODY_W
constexpr ULONG kHtmlTag = 0x1013001E;       // PR_BODY_HTML_A
constexpr ULONG kHtmlBytesTag = 0x10130102;  // PR_HTML
constexpr ULONG kCodePageTag = 0x3FDE0003;   // PR_INTERNET_CPID
// This is the fallback target of the subject mark. MarkTakesOnlyPlainSuccess expects a SetProps on
// it only after the one on PR_SUBJECT_W is refused or reports a problem.
constexpr ULONG kNormalizedSubjectTag = 0x0E1D001F;

// MAPI's allocator as the loader resolved it: what a property holder hands
// out must be freed by the MAPIFreeBuffer the product calls.
SCODE Allocate(ULONG size, void** out) {
  // Loading fills g_MAPIFuncs. The loop finds the MAPIAllocateBuffer slot by name and calls
  // through it, so every block handed to the product comes from the allocator that its
  // MAPIFreeBuffer releases.
  AutoLoadMAPI();
  for (const MAPIFuncEntry& entry : g_MAPIFuncs) {
    if (std::strcmp(entry.name, "MAPIAllocateBuffer") == 0 && *entry.slot)
      return reinterpret_cast<SCODE(STDAPICALLTYPE*)(ULONG, void**)>(
          reinterpret_cast<void*>(*entry.slot))(size, out);
  }
  // No loaded allocator: GetProps then answers MAPI_E_NOT_ENOUGH_MEMORY, and SetProps leaves its
  // problem array null.
  return MAPI_E_CALL_FAILED;
}

// A message held in memory. Values come back only in the type they were
// stored with (texts are not converted) and only up to 32 KiB, as stores
// refuse large values through GetProps; streams are memory streams of the
// stored bytes, a text's with its terminator when asked to carry one.
// SetProps answers per tag as told and records every call.
class FakeMessage final : public CComObject<IMessage> {
public:
  // This is what SetProps does for one tag. A failing result is returned as it is. A problem other
  // than S_OK goes into a one-entry problem array, and the value is not stored.
  struct SetAnswer {
    HRESULT result = S_OK;
    SCODE problem = S_OK;  // reported for the property in the problem array
  };

  // Put keeps raw bytes, PutLong keeps the four bytes of the value in host order, and PutWide
  // keeps two bytes for each wchar_t.
  void Put(ULONG tag, const std::string& bytes) { props_[tag] = bytes; }
  void PutLong(ULONG tag, uint32_t value) {
    props_[tag] = std::string(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void PutWide(ULONG tag, const std::wstring& text) {
    props_[tag] = std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  }
  // An absent tag reads as "(none)", so a failed comparison shows the miss. An odd trailing byte
  // is dropped by the division.
  std::wstring Wide(ULONG tag) const {
    auto it = props_.find(tag);
    if (it == props_.end()) return L"(none)";
    return std::wstring(reinterpret_cast<const wchar_t*>(it->second.data()), it->second.size() / 2);
  }
  // When this is false, OpenProperty answers MAPI_E_NO_SUPPORT, and the product must fall back to
  // the values that GetProps gives.
  bool streams = true;
  // When this is set, PT_STRING8 streams get one NUL byte and PT_UNICODE streams get two. Binary
  // streams such as PR_HTML get none.
  bool streamTerminator = false;
  // A tag with no entry is answered with a default SetAnswer, which is S_OK with no problem.
  std::map<ULONG, SetAnswer> answers;
  // Holds each SetProps tag in call order. The tag is pushed before its answer applies, so refused
  // calls are listed too.
  std::vector<ULONG> setCalls;

  // ---- IMAPIProp ----
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SaveChanges(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  // Builds one MAPI block that holds the SPropValue array followed by the padded copy of each
  // found value, so the caller frees everything with a single MAPIFreeBuffer. The array always has
  // cValues entries, in request order.
  STDMETHODIMP GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) noexcept override {
    if (!tags || !count || !values) return MAPI_E_INVALID_PARAMETER;
    *count = 0;
    *values = nullptr;
    // Sizing example: for two tags, with a 5-byte value found for one, the block is
    // 2*sizeof(SPropValue) + Padded(5). Padded(5) is (5+2+7)&~7 = 8 bytes.
    size_t bytes = tags->cValues * sizeof(SPropValue);
    for (ULONG i = 0; i < tags->cValues; ++i) {
      auto it = props_.find(tags->aulPropTag[i]);
      if (it != props_.end()) bytes += Padded(it->second.size());
    }
    void* block = nullptr;
    if (Allocate(static_cast<ULONG>(bytes), &block) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
    auto* out = static_cast<SPropValue*>(block);
    // The value bytes are written into the same block, right after the array.
    char* data = reinterpret_cast<char*>(out + tags->cValues);
    bool errors = false;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      ULONG tag = tags->aulPropTag[i];
      auto it = props_.find(tag);
      out[i] = SPropValue{};
      // A missing tag becomes PT_ERROR with MAPI_E_NOT_FOUND. A value over 32768 bytes becomes
      // MAPI_E_NOT_ENOUGH_MEMORY. For example, a 20000-character wide subject is 40000 bytes and
      // is refused.
      if (it == props_.end() || it->second.size() > 32768) {
        out[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
        out[i].Value.err = it == props_.end() ? MAPI_E_NOT_FOUND : MAPI_E_NOT_ENOUGH_MEMORY;
        errors = true;
        continue;
      }
      out[i].ulPropTag = tag;
      std::memcpy(data, it->second.data(), it->second.size());
      // Two NUL bytes end every copy, so a value read as a narrow or wide string stops there.
      // Padded reserved this room.
      data[it->second.size()] = data[it->second.size() + 1] = '\0';
      // Binary gets its count and pointer, and PT_LONG gets its four bytes. Every other type,
      // 8-bit text included, points at the copy as a narrow string.
      if (PROP_TYPE(tag) == PT_BINARY) {
        out[i].Value.bin.cb = static_cast<ULONG>(it->second.size());
        out[i].Value.bin.lpb = reinterpret_cast<LPBYTE>(data);
      } else if (PROP_TYPE(tag) == PT_UNICODE) {
        out[i].Value.lpszW = reinterpret_cast<wchar_t*>(data);
      } else if (PROP_TYPE(tag) == PT_LONG) {
        std::memcpy(&out[i].Value.l, it->second.data(), sizeof out[i].Value.l);
      } else {
        out[i].Value.lpszA = data;
      }
      data += Padded(it->second.size());
    }
    *count = tags->cValues;
    *values = out;
    // Any PT_ERROR entry turns the result into the MAPI partial-success warning. The array is
    // returned even then.
    return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
  }
  STDMETHODIMP GetPropList(ULONG, LPSPropTagArray*) noexcept override { return MAPI_E_NO_SUPPORT; }
  // Gives only read-only IStream access. Any other interface, or MAPI_MODIFY, is refused, and so
  // is any call while streams is off.
  STDMETHODIMP OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags, LPUNKNOWN* out) noexcept override {
    if (!out || !iid) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!streams) return MAPI_E_NO_SUPPORT;
    if (!IsEqualIID(*iid, IID_IStream) || (flags & MAPI_MODIFY)) return MAPI_E_NO_SUPPORT;
    auto it = props_.find(tag);
    if (it == props_.end()) return MAPI_E_NOT_FOUND;
    // The terminator is added to a copy, so the stored value and later GetProps answers stay
    // unchanged.
    std::string bytes = it->second;
    if (streamTerminator && PROP_TYPE(tag) == PT_STRING8) bytes.push_back('\0');
    if (streamTerminator && PROP_TYPE(tag) == PT_UNICODE) bytes.append(2, '\0');
    IStream* stream = nullptr;
    // With TRUE, the HGLOBAL is freed when the stream is released. The caller gets the stream's
    // reference.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return MAPI_E_NOT_ENOUGH_MEMORY;
    ULONG written = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER start{};
    // Write leaves the position at the end, so the stream is rewound before the reader gets it.
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    *out = stream;
    return S_OK;
  }
  // Accepts only single-value calls, which is how the mark sets one subject tag at a time.
  STDMETHODIMP SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) noexcept override {
    if (problems) *problems = nullptr;
    if (count != 1 || !values) return MAPI_E_INVALID_PARAMETER;
    ULONG tag = values[0].ulPropTag;
    setCalls.push_back(tag);
    SetAnswer answer = answers.count(tag) ? answers[tag] : SetAnswer{};
    // A failing result returns before any problem array is built and before anything is stored.
    if (FAILED(answer.result)) return answer.result;
    // A per-property problem is returned with the configured result, often S_OK. The array comes
    // from MAPI's allocator for the caller to free, and the value is dropped.
    if (answer.problem != S_OK) {
      void* block = nullptr;
      if (problems && Allocate(CbNewSPropProblemArray(1), &block) == S_OK) {
        auto* array = static_cast<LPSPropProblemArray>(block);
        array->cProblem = 1;
        array->aProblem[0] = SPropProblem{0, tag, answer.problem};
        *problems = array;
      }
      return answer.result;
    }
    // Only PT_UNICODE values are kept. Other types are accepted and discarded, so Wide() shows
    // each stored mark.
    if (PROP_TYPE(tag) == PT_UNICODE) PutWide(tag, values[0].Value.lpszW);
    return answer.result;
  }
  STDMETHODIMP DeleteProps(LPSPropTagArray, LPSPropProblemArray*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                      LPSPropProblemArray*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP CopyProps(LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                         LPSPropProblemArray*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  // ---- IMessage ----
  STDMETHODIMP GetAttachmentTable(ULONG, LPMAPITABLE*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP DeleteAttach(ULONG, ULONG, LPMAPIPROGRESS, ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetRecipientTable(ULONG, LPMAPITABLE*) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP ModifyRecipients(ULONG, LPADRLIST) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SubmitMessage(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetReadFlag(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }

protected:
  // An IID_IMAPIProp request is answered with this object. Any other id not handled elsewhere gets
  // null.
  void* QueryOther(REFIID iid) noexcept override {
    return IsEqualIID(iid, IID_IMAPIProp) ? static_cast<IMAPIProp*>(this) : nullptr;
  }

private:
  // Room for a value, its two terminator bytes, and alignment.
  static size_t Padded(size_t size) { return (size + 2 + 7) & ~size_t{7}; }

  // Maps each tag to the raw bytes stored for it.
  std::map<ULONG, std::string> props_;
};

// Each test gets a fresh message through CComPtr's Attach.
CComPtr<FakeMessage> NewMessage() { return CComPtr<FakeMessage>::Attach(new FakeMessage()); }

// Reads the whole stream from offset 0 in a single Read and expects every byte. The stream is left
// at its end.
std::string Contents(CMyStreamBuf& stream) {
  std::string out(static_cast<size_t>(stream.Size()), '\0');
  stream.Seek(0, nullptr, 0);
  if (!out.empty()) {
    EXPECT_EQ(stream.Read(&out[0], out.size()), out.size());
  }
  return out;
}

// The document of the neutral writer for the same texts: the plain body
// as UTF-8, the HTML body in the charset given.
std::string Expected(const std::string& headers, const std::string* plain, const std::string* html,
                     const char* htmlCharset = "windows-1252") {
  // Each text becomes a memory stream rewound to its start, ready for the writer to read.
  auto source = [](const std::string& text) {
    auto stream = std::make_unique<CMyStreamBuf>();
    stream->Write(text.data(), text.size());
    stream->Seek(0, nullptr, 0);
    return stream;
  };
  auto h = source(headers);
  // An absent body becomes a null stream, which WriteSpamDocument takes as no part.
  auto p = plain ? source(*plain) : nullptr;
  auto m = html ? source(*html) : nullptr;
  CMyStreamBuf out;
  // The plain body is always labelled utf-8, because the product converts it from its UTF-16
  // property. Only the HTML charset varies per case.
  EXPECT_TRUE(WriteSpamDocument(*h, {p.get(), "utf-8"}, {m.get(), htmlCharset}, out));
  // Boundaries differ from write to write, so both sides are normalized before comparison.
  return mimetest::NormalizeBoundaries(Contents(out));
}

class SpamCheckFakeMessageTest : public ::testing::Test {
protected:
  // Resetting the loader on both ends means each test starts with MAPI unloaded and leaves it
  // unloaded for the next.
  void SetUp() override { ResetMAPILoaderForTests(); }
  void TearDown() override { ResetMAPILoaderForTests(); }
};

// The Content-Type line matters: without a content header the writer makes no document at all.
const std::string kHeaders =
    "Received: from relay\r\n\tby mx; Tue, 1 Jan 2030\r\nSubject: Offer\r\n"
    "Content-Type: multipart/alternative; boundary=\"x\"\r\n\r\n";

// With no header property, the build fails and leaves the output empty. A null message fails the
// same way.
TEST_F(SpamCheckFakeMessageTest, NoTransportHeadersIsInternalMail) {
  auto message = NewMessage();
  message->Put(kPlainTag, "text");
  CMyStreamBuf out;
  EXPECT_FALSE(BuildSpamDocument(message.Get(), out));
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_FALSE(BuildSpamDocument(nullptr, out));
}

// A header property that is present but empty counts as success with an empty document, whether
// streams are offered or not.
TEST_F(SpamCheckFakeMessageTest, EmptyTransportHeadersGiveAnEmptyDocument) {
  for (bool streams : {true, false}) {
    auto message = NewMessage();
    message->streams = streams;
    message->Put(kHeadersTag, "");
    message->Put(kPlainTag, "text");
    CMyStreamBuf out;
    EXPECT_TRUE(BuildSpamDocument(message.Get(), out)) << streams;
    EXPECT_EQ(out.Size(), 0u) << streams;
  }
}

// The texts arrive through property streams (with or without a terminator)
// or, where the store gives no streams, as values; either way the document
// is the one the neutral writer makes of them: the plain body from its
// UTF-16 text as UTF-8, the HTML body's bytes in the message's code page.
// The 8-bit forms, in the code page of whatever machine runs this, are
// not read.
TEST_F(SpamCheckFakeMessageTest, DocumentFromStreamsOrValues) {
  // The expected texts. The decoys stored under PR_BODY_A and PR_BODY_HTML_A differ from them, so
  // reading the wrong property changes the document.
  const std::string plain = "plain \xC3\xA9 text\r\n";  // UTF-8
  const std::string html = "<p>html \xE9</p>";            // windows-1252
  struct Case {
    bool streams, terminator;
  } cases[] = {{true, false}, {true, true}, {false, false}};
  for (const Case& c : cases) {
    auto message = NewMessage();
    message->streams = c.streams;
    message->streamTerminator = c.terminator;
    message->Put(kHeadersTag, kHeaders);
    message->PutWide(kPlainWideTag, L"plain \u00e9 text\r\n");
    // This is the 8-bit decoy for the plain body. The document must not contain it.
    message->Put(kPlainTag, "plain ? text\r\n");
    message->Put(kHtmlBytesTag, html);
    // This is the decoy for the HTML body. The HTML must come from PR_HTML's bytes.
    message->Put(kHtmlTag, "<p>other</p>");
    message->PutLong(kCodePageTag, 1252);
    CMyStreamBuf out;
    // The stale bytes show that the build replaces the output and rewinds it, rather than
    // appending.
    ASSERT_EQ(out.Write("stale", 5), 5u);
    ASSERT_TRUE(BuildSpamDocument(message.Get(), out));
    EXPECT_EQ(out.Position(), 0u);
    EXPECT_EQ(mimetest::NormalizeBoundaries(Contents(out)), Expected(kHeaders, &plain, &html))
        << "streams " << c.streams << ", terminator " << c.terminator;
  }
}

// Headers and bodies too large for GetProps are read through their streams
// whole (up to the body limit).
TEST_F(SpamCheckFakeMessageTest, LargeTextsComeThroughStreams) {
  std::string headers;
  // Each line is "X-Relay-N: hop\r\n", repeated until the block passes 100000 bytes. That is well
  // over the 32768 that GetProps gives, so only the stream path can deliver it.
  for (int i = 0; headers.size() < 100000; ++i) headers += "X-Relay-" + std::to_string(i) + ": hop\r\n";
  headers += kHeaders;
  // 200000 wide characters are 400000 bytes. Each is one UTF-8 byte, so the expected body is
  // exactly the first kMaxSpamBody characters.
  std::string plain(200000, 'p');
  auto message = NewMessage();
  message->Put(kHeadersTag, headers);
  // The range constructor widens each 'p' to a wchar_t.
  message->PutWide(kPlainWideTag, std::wstring(plain.begin(), plain.end()));
  CMyStreamBuf out;
  ASSERT_TRUE(BuildSpamDocument(message.Get(), out));
  std::string cut = plain.substr(0, kMaxSpamBody);
  EXPECT_EQ(mimetest::NormalizeBoundaries(Contents(out)), Expected(headers, &cut, nullptr));
}

// The HTML body goes with the charset of the message's code page; without
// a code page we can name it is left out, and its 8-bit text form is not
// sent in its place.
TEST_F(SpamCheckFakeMessageTest, HtmlGoesInItsCodePage) {
  const std::string cyrillic = "<p>\xcf\xf0\xe8\xe2\xe5\xf2</p>";  // windows-1251
  const std::string japanese = "<p>\x93\xfa\x96\x7b</p>";            // shift_jis
  struct Case {
    const char* what;
    std::string html;
    bool codePageGiven;
    uint32_t codePage;
    const char* charset;  // null: no HTML part
  } const cases[] = {
      {"windows-1251", cyrillic, true, 1251, "windows-1251"},
      {"shift_jis", japanese, true, 932, "shift_jis"},
      {"utf-8", "<p>\xd0\x96</p>", true, 65001, "utf-8"},
      {"no code page", cyrillic, false, 0, nullptr},
      {"a code page without a name here", cyrillic, true, 1200, nullptr},
  };
  // A case with a charset expects the HTML part under that name. A case without one expects the
  // headers alone, with the decoy under kHtmlTag not sent either. The windows-1252 default then
  // goes unused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool streams : {true, false}) {
      auto message = NewMessage();
      message->streams = streams;
      message->Put(kHeadersTag, kHeaders);
      message->Put(kHtmlBytesTag, c.html);
      message->Put(kHtmlTag, "<p>other</p>");
      // A case without a code page stores no PR_INTERNET_CPID at all, rather than storing zero.
      if (c.codePageGiven) message->PutLong(kCodePageTag, c.codePage);
      CMyStreamBuf out;
      ASSERT_TRUE(BuildSpamDocument(message.Get(), out));
      EXPECT_EQ(mimetest::NormalizeBoundaries(Contents(out)),
                Expected(kHeaders, nullptr, c.charset ? &c.html : nullptr,
                         c.charset ? c.charset : "windows-1252"))
          << streams;
    }
  }
}

// ---- the verdict ----

TEST(SpamCheckQuery, LevelsOnlyFromASuccessfulReply) {
  // The rows show the rules. Only a reply opening with "100" and closed by a "." line gives a
  // verdict. A level above 2 is held at 2, as 5 gives 2. Level 0 is a verdict but not spam, and
  // the "2 0" replies give none whatever level they carry.
  struct Case {
    const char* reply;  // null: the service cannot be reached
    bool spam;
    int level;
    bool answered;  // a verdict, clean or not
  } cases[] = {
      {"100 1536\nSPAMLEVEL:0\nSPAMPOINTS:3\n.\n", false, 0, true},
      {"100 1536\nSPAMLEVEL:1\n.\n", true, 1, true},
      {"100 1536\nSPAMLEVEL:2\n.\n", true, 2, true},
      {"100 1536\nSPAMLEVEL:5\n.\n", true, 2, true},
      {"2 0\nSPAMLEVEL:2\n.\n", false, 0, false},
      {"2 0\nSPAMLEVEL:0\n.\n", false, 0, false},
      {"100 1536\nSPAMLEVEL:2\n", false, 0, false},  // cut off
      {"", false, 0, false},                         // no reply at all
      {nullptr, false, 0, false},
  };
  for (const Case& c : cases) {
    CTableClient client;
    if (c.reply)
      client.Reply("SCAN_SPAM", c.reply);
    else
      client.Unreachable("SCAN_SPAM");
    CMyStreamBuf document;
    document.Write("Subject: x\r\n", 12);
    // The outputs start at values no row expects, so every row proves that level and answered are
    // written.
    int level = 7;
    bool answered = !c.answered;
    // The arguments are the subject, sender, recipient and message id (0), then the level and
    // answered outputs. RequestOnTheWire shows where the first four go.
    EXPECT_EQ(QuerySpamLevel(client, document, "s", "<a@b.c> A", "me@x.y", 0, &level, nullptr,
                             nullptr, &answered),
              c.spam)
        << (c.reply ? c.reply : "(unreachable)");
    EXPECT_EQ(level, c.level) << (c.reply ? c.reply : "(unreachable)");
    EXPECT_EQ(answered, c.answered) << (c.reply ? c.reply : "(unreachable)");
    // Exactly one request per row, including the unreachable one.
    EXPECT_EQ(client.SentCount("SCAN_SPAM"), 1u);
  }
}

// The request carries the texts and the whole document from its start,
// wherever the stream's position was.
TEST(SpamCheckQuery, RequestOnTheWire) {
  CTableClient client;
  client.Reply("SCAN_SPAM", "100 1536\nSPAMLEVEL:0\n.\n");
  CMyStreamBuf document;
  const std::string text = "Subject: hi\r\nContent-Type: text/plain\r\n";
  // The position is left at the end, so a request containing the text proves that QuerySpamLevel
  // rewinds the document.
  document.Write(text.data(), text.size());  // left at its end
  int level = -1;
  QuerySpamLevel(client, document, "Sch\xC3\xB6n", "<a@b.c> Ann", "me@x.y", 0, &level);
  // The layout is the command line, MSGID, SUBJECT, FROM and TO lines, then "DATA" with the byte
  // count, the bytes, and a "." line. The subject's bytes pass unchanged. The text ends in CRLF,
  // so "." starts its own line.
  EXPECT_EQ(client.LastRequest("SCAN_SPAM"),
            "SCAN_SPAM\nMSGID:0\nSUBJECT:Sch\xC3\xB6n\nFROM:<a@b.c> Ann\nTO:me@x.y\nDATA " +
                std::to_string(text.size()) + "\n" + text + ".\n");
  // An empty document is still sent, with an empty DATA block.
  CMyStreamBuf empty;
  // Empty fields still send their lines, and an empty document sends DATA 0.
  QuerySpamLevel(client, empty, "", "", "", 0, &level);
  EXPECT_EQ(client.LastRequest("SCAN_SPAM"), "SCAN_SPAM\nMSGID:0\nSUBJECT:\nFROM:\nTO:\nDATA 0\n.\n");
}

TEST(SpamCheckQuery, ServiceOnHoldIsNotAsked) {
  CTableClient client;
  client.Reply("SCAN_SPAM", "100 1536\nSPAMLEVEL:2\n.\n");
  // A noted timeout puts the service on hold. The query then sends nothing, returns false, sets
  // level 0, and reports no verdict.
  tarvixlib::commands::comm::CServiceHoldOff holdOff;
  holdOff.NoteTimeout(GetTickCount());
  CMyStreamBuf document;
  int level = 7;
  bool answered = true;
  EXPECT_FALSE(QuerySpamLevel(client, document, "s", "f", "t", 0, &level, &holdOff, nullptr,
                              &answered));
  EXPECT_EQ(level, 0);
  EXPECT_FALSE(answered) << "held off is no verdict";
  EXPECT_EQ(client.SentCount("SCAN_SPAM"), 0u);
  // Once an answer is noted, the hold ends, and the same call is sent and yields level 2.
  holdOff.NoteAnswered();
  EXPECT_TRUE(QuerySpamLevel(client, document, "s", "f", "t", 0, &level, &holdOff));
  EXPECT_EQ(level, 2);
}

// ---- the subject mark ----

TEST_F(SpamCheckFakeMessageTest, MarkTakesOnlyPlainSuccess) {
  using Answer = FakeMessage::SetAnswer;
  // ok is plain success, refused is a failing HRESULT, warning is a success code other than S_OK,
  // and problem is S_OK with a per-property error.
  const Answer ok{S_OK, S_OK};
  const Answer refused{MAPI_E_NO_ACCESS, S_OK};
  const Answer warning{MAPI_W_ERRORS_RETURNED, S_OK};
  const Answer problem{S_OK, MAPI_E_COMPUTED};
  struct Case {
    const char* what;
    Answer subject, normalized;
    bool marked;
    std::vector<ULONG> calls;
  } cases[] = {
      {"the subject takes it", ok, ok, true, {PR_SUBJECT_W}},
      {"a refused subject falls back to the normalized subject", refused, ok, true,
       {PR_SUBJECT_W, kNormalizedSubjectTag}},
      {"a problem reported for the subject falls back too", problem, ok, true,
       {PR_SUBJECT_W, kNormalizedSubjectTag}},
      {"success with a warning is no success, and no fallback", warning, ok, false, {PR_SUBJECT_W}},
      {"the fallback's warning counts as failure", refused, warning, false,
       {PR_SUBJECT_W, kNormalizedSubjectTag}},
      {"both refused", refused, refused, false, {PR_SUBJECT_W, kNormalizedSubjectTag}},
      {"the fallback's problem counts as failure", refused, problem, false,
       {PR_SUBJECT_W, kNormalizedSubjectTag}},
  };
  // Both subject tags are wide, so FakeMessage stores whichever one accepts the mark. The calls
  // list checks order and whether a fallback happened.
  for (const Case& c : cases) {
    auto message = NewMessage();
    message->PutWide(PR_SUBJECT_W, L"Cheap watches");
    message->answers[PR_SUBJECT_W] = c.subject;
    message->answers[kNormalizedSubjectTag] = c.normalized;
    // Level 2 gives the "******SPAM****** " prefix. MarkUsesTheWholeSubjectOfTheMessage shows
    // level 1 giving "******POSSIBLE SPAM****** ".
    EXPECT_EQ(MarkSpamSubject(2, L"Cheap watches", message.Get()), c.marked) << c.what;
    EXPECT_EQ(message->setCalls, c.calls) << c.what;
    if (c.marked) {
      // The tag that took the mark is always the last one called.
      ULONG stored = c.calls.back();
      EXPECT_EQ(message->Wide(stored), L"******SPAM****** Cheap watches") << c.what;
    }
  }
}

TEST_F(SpamCheckFakeMessageTest, MarkUsesTheWholeSubjectOfTheMessage) {
  // given is the caller's copy, cut to 63 characters. The message's own subject, read with
  // GetProps, wins whenever it exists. given is used only when the message has no subject.
  struct Case {
    const char* what;
    int level;
    const wchar_t* stored;  // null: the message has no subject
    const wchar_t* given;
    bool marked;
    const wchar_t* result;
  } cases[] = {
      {"the caller's copy is cut; the message's is marked whole", 1,
       L"A subject of more than sixty-three characters, which the scan cuts for showing",
       L"A subject of more than sixty-three characters, which the scan c", true,
       L"******POSSIBLE SPAM****** A subject of more than sixty-three characters, which the "
       L"scan cuts for showing"},
      {"an existing mark is written back unchanged", 2, L"*****SPAM***** old", L"*****SPAM***** old",
       true, L"*****SPAM***** old"},
      {"a message without subject: the caller's stands in", 2, nullptr, L"given", true,
       L"******SPAM****** given"},
      {"no subject anywhere: the mark and a blank", 1, nullptr, L"", true,
       L"******POSSIBLE SPAM****** "},
      {"no spam level: nothing set", 0, L"hello", L"hello", false, nullptr},
  };
  // Unmarked rows must make no SetProps call at all, not just return false.
  for (const Case& c : cases) {
    auto message = NewMessage();
    if (c.stored) message->PutWide(PR_SUBJECT_W, c.stored);
    EXPECT_EQ(MarkSpamSubject(c.level, c.given, message.Get()), c.marked) << c.what;
    if (c.marked) {
      EXPECT_EQ(message->Wide(PR_SUBJECT_W), c.result) << c.what;
    } else {
      EXPECT_TRUE(message->setCalls.empty()) << c.what;
    }
  }
  // An 8-bit subject is widened before it is marked.
  auto narrow = NewMessage();
  // PR_SUBJECT_A holds 8-bit text, and FakeMessage does not convert it. A wide "Offer" in
  // PR_SUBJECT_W therefore proves that the mark read the 8-bit property and wrote a widened
  // result.
  narrow->Put(PR_SUBJECT_A, "Offer");
  EXPECT_TRUE(MarkSpamSubject(1, L"", narrow.Get()));
  EXPECT_EQ(narrow->Wide(PR_SUBJECT_W), L"******POSSIBLE SPAM****** Offer");
  // A subject too large for GetProps is left alone: the caller's cut copy
  // does not take its place.
  auto huge = NewMessage();
  // 20000 wide characters are 40000 bytes, over FakeMessage's 32768 limit, so GetProps reports an
  // error. The mark returns false rather than using "xxx".
  huge->PutWide(PR_SUBJECT_W, std::wstring(20000, L'x'));
  EXPECT_FALSE(MarkSpamSubject(2, L"xxx", huge.Get()));
  EXPECT_TRUE(huge->setCalls.empty());
  // A null message returns false even with a spam level.
  EXPECT_FALSE(MarkSpamSubject(2, nullptr, nullptr));
}

// ---- the junk folder, against the stand-in MAPI library ----

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  // The export is cast through void* to the typed pointer. A missing export comes back null, which
  // SetUp's assertion catches.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class JunkFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetMAPILoaderForTests();
    ASSERT_TRUE(mapitest::RegisterStandinMailClient(MAPI_STANDIN_PATH));
    AutoLoadMAPI();
    HMODULE standin = GetModuleHandleA("mapi-standin.dll");
    ASSERT_NE(standin, nullptr);
    ASSERT_EQ(MailClientMAPIModule(), standin);
    load = Export<StandinLoadMessageFn>(standin, "StandinLoadMessage");
    putInFolder = Export<StandinPutInFolderFn>(standin, "StandinPutInFolder");
    describe = Export<StandinDescribeMessageFn>(standin, "StandinDescribeMessage");
    logonFails = Export<StandinSetLogonFailsFn>(standin, "StandinSetLogonFails");
    sessions = Export<StandinSessionCountsFn>(standin, "StandinSessionCounts");
    clientSession = Export<StandinClientSessionFn>(standin, "StandinClientSession");
    defaultProfile = Export<StandinSetDefaultProfileFn>(standin, "StandinSetDefaultProfile");
    clientSessionLogoffs = Export<StandinCountFn>(standin, "StandinClientSessionLogoffs");
    initializeDepth = Export<StandinCountFn>(standin, "StandinInitializeDepth");
    liveObjects = Export<StandinCountFn>(standin, "StandinLiveObjects");
    liveBuffers = Export<StandinCountFn>(standin, "StandinLiveBuffers");
    badFrees = Export<StandinCountFn>(standin, "StandinBadFrees");
    // Every hook must be present. The tests call them without further null checks.
    ASSERT_TRUE(load && putInFolder && describe && logonFails && sessions && initializeDepth &&
                liveObjects && liveBuffers && badFrees && clientSession && defaultProfile &&
                clientSessionLogoffs);
    logonFails(FALSE);
    defaultProfile(TRUE);
  }
  void TearDown() override {
    // The null checks cover a SetUp that stopped before the hooks were found.
    if (logonFails) logonFails(FALSE);
    if (defaultProfile) defaultProfile(TRUE);
    // Unregisters the client before resetting the loader, so the next test registers afresh.
    mapitest::ForgetMailClients();
    ResetMAPILoaderForTests();
  }

  // Loads a message by entry id, then optionally moves it into a named folder. Without a folder,
  // FolderOf reports "Inbox" in these tests. Any load error text is printed with the failure.
  CComPtr<IMessage> Load(const wchar_t* entryId, const wchar_t* folder) {
    CComPtr<IMessage> message;
    char error[128] = "";
    EXPECT_EQ(load(nullptr, entryId, message.Out(), error, sizeof error), S_OK) << error;
    if (message && folder) {
      EXPECT_EQ(putInFolder(message.Get(), folder), S_OK);
    }
    return message;
  }
  std::string FolderOf(IMessage* message) {
    char text[4096] = "";
    describe(message, text, sizeof text);
    std::string line = text;
    line = line.substr(0, line.find('\n'));
    const std::string prefix = "    in folder ";
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
  }

  // The move leaves nothing behind: MAPI uninitialized as often as
  // initialized, every session logged off, every object and buffer freed.
  struct Counts {
    LONG depth, objects, buffers, bad, logons, logoffs;
  };
  Counts Now() {
    Counts c{initializeDepth(), liveObjects(), liveBuffers(), badFrees(), 0, 0};
    sessions(&c.logons, &c.logoffs);
    return c;
  }
  // newSessions is how many logons, each with a matching logoff, the move should have made since
  // before. It is 0 when the logon fails, when there is nothing to do, or when a session is lent.
  void ExpectCleanAfter(const Counts& before, LONG newSessions) {
    Counts after = Now();
    EXPECT_EQ(after.depth, before.depth) << "MAPIInitialize without MAPIUninitialize";
    EXPECT_EQ(after.objects, before.objects) << "objects left alive";
    EXPECT_EQ(after.buffers, before.buffers) << "buffers left unfreed";
    EXPECT_EQ(after.bad, before.bad) << "frees of what was no buffer";
    EXPECT_EQ(after.logons, before.logons + newSessions);
    EXPECT_EQ(after.logoffs, before.logoffs + newSessions) << "a session was not logged off";
  }

  StandinLoadMessageFn load = nullptr;
  StandinPutInFolderFn putInFolder = nullptr;
  StandinDescribeMessageFn describe = nullptr;
  StandinSetLogonFailsFn logonFails = nullptr;
  StandinSessionCountsFn sessions = nullptr;
  StandinClientSessionFn clientSession = nullptr;
  StandinSetDefaultProfileFn defaultProfile = nullptr;
  StandinCountFn clientSessionLogoffs = nullptr;
  StandinCountFn initializeDepth = nullptr, liveObjects = nullptr, liveBuffers = nullptr,
                 badFrees = nullptr;
};

// The first move has to create the junk folder, and the second finds it. Both use the same before,
// so the second check expects two sessions in all.
TEST_F(JunkFolderTest, MovesFromTheParentFolderAndCleansUp) {
  auto inbox = Load(L"junk-entry-1", nullptr);
  auto archived = Load(L"junk-entry-2", L"Archive");
  ASSERT_EQ(FolderOf(inbox.Get()), "Inbox");
  ASSERT_EQ(FolderOf(archived.Get()), "Archive");
  Counts before = Now();
  MoveToJunkFolder("Junk E-mail", inbox.Get());
  ExpectCleanAfter(before, 1);
  EXPECT_EQ(FolderOf(inbox.Get()), "Junk E-mail");
  // The folder exists now and is opened, not made again.
  MoveToJunkFolder("Junk E-mail", archived.Get());
  EXPECT_EQ(FolderOf(archived.Get()), "Junk E-mail");
  ExpectCleanAfter(before, 2);
}

// Outlook runs a profile that is not the default one: a logon of the
// move's own does not reach the message, the session Outlook lends does,
// and stays Outlook's (no logon, no logoff).
TEST_F(JunkFolderTest, OutlooksOwnSessionReachesTheMessageWhateverTheProfile) {
  auto viaLogon = Load(L"junk-entry-7", nullptr);
  auto viaOutlook = Load(L"junk-entry-8", nullptr);
  // With a non-default profile, the move's own logon cannot reach the message. It still logs on
  // and off once, and the message stays in Inbox.
  defaultProfile(FALSE);
  Counts before = Now();
  MoveToJunkFolder("Junk E-mail", viaLogon.Get());
  ExpectCleanAfter(before, 1);
  EXPECT_EQ(FolderOf(viaLogon.Get()), "Inbox");

  CComPtr<IMAPISession> outlooks;
  // The session from clientSession is passed as the third argument. The move must neither log on
  // nor log off, so zero new sessions and no change in clientSessionLogoffs.
  ASSERT_EQ(clientSession(outlooks.Out()), S_OK);
  LONG logoffsBefore = clientSessionLogoffs();
  before = Now();
  MoveToJunkFolder("Junk E-mail", viaOutlook.Get(), outlooks.Get());
  EXPECT_EQ(FolderOf(viaOutlook.Get()), "Junk E-mail");
  ExpectCleanAfter(before, 0);
  EXPECT_EQ(clientSessionLogoffs(), logoffsBefore) << "Outlook's session was logged off";
  // Still Outlook's to use.
  CComPtr<IMAPITable> stores;
  // The lent session still works after the move.
  EXPECT_EQ(outlooks->GetMsgStoresTable(0, stores.Out()), S_OK);
}

TEST_F(JunkFolderTest, FailedLogonLeavesTheMessage) {
  auto message = Load(L"junk-entry-3", nullptr);
  // With logons failing, no session is counted, and the message stays where it was.
  logonFails(TRUE);
  Counts before = Now();
  MoveToJunkFolder("Junk E-mail", message.Get());
  ExpectCleanAfter(before, 0);
  EXPECT_EQ(FolderOf(message.Get()), "Inbox");
}

TEST_F(JunkFolderTest, NoJunkFolderNameDoesNothing) {
  auto message = Load(L"junk-entry-4", nullptr);
  Counts before = Now();
  // An empty name, a null name and a null message each return before any logon, so no session is
  // counted.
  MoveToJunkFolder("", message.Get());
  MoveToJunkFolder(nullptr, message.Get());
  MoveToJunkFolder("Junk E-mail", nullptr);
  ExpectCleanAfter(before, 0);
  EXPECT_EQ(FolderOf(message.Get()), "Inbox");
}

// Without a parent folder to open, the message is moved out of the receive
// folder when it is there; otherwise nothing happens.
TEST_F(JunkFolderTest, WithoutParentTheReceiveFolderIsTheSource) {
  auto inInbox = Load(L"junk-entry-5", nullptr);
  auto elsewhere = Load(L"junk-entry-6", L"Archive");
  struct Case {
    const char* entryId;
    IMessage* message;
    const char* folderAfter;
  } cases[] = {{"junk-entry-5", inInbox.Get(), "Junk E-mail"},
               {"junk-entry-6", elsewhere.Get(), "Archive"}};
  for (const Case& c : cases) {
    // The only property stored is PR_ENTRYID. Every other tag answers MAPI_E_NOT_FOUND, so the
    // move cannot read a parent folder from this message.
    auto stranger = NewMessage();  // knows its entry id, not its folder
    stranger->Put(PR_ENTRYID, c.entryId);
    Counts before = Now();
    MoveToJunkFolder("Junk E-mail", stranger.Get());
    ExpectCleanAfter(before, 1);
    // Each case costs one session, even when the message is elsewhere and stays in Archive.
    EXPECT_EQ(FolderOf(c.message), c.folderAfter) << c.entryId;
  }
}

}  // namespace
}  // namespace mapilib
