// The scan notice in a message's body properties, against a strict fake of
// a MAPI message and its property streams:
//  - a stream works on its own copy of the property: Commit hands it to the
//    message, Revert and a release without Commit lose it;
//  - a property that is missing opens only with MAPI_CREATE (which also
//    needs MAPI_MODIFY), and MAPI_CREATE starts the value empty;
//  - a stream opened without MAPI_MODIFY refuses every change;
//  - reads hand out at most 1000 bytes a call, short of what was asked;
//  - released streams leave their memory to the next stream, as a heap
//    does, so an address says nothing about which stream it is;
//  - each operation can be told to fail.
// RTFSync comes from a library named as Outlook's own MAPI library, loaded
// before the first call, as it is inside Outlook.
#include "scan/scannotice.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <mapicode.h>
#include <mapidefs.h>
#include <mapitags.h>
#include <mapiutil.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/comobject.h"
#include "mapi/mapiids.h"

namespace mapilib {
namespace {

using tarvixlib::CComObject;
using tarvixlib::CComPtr;
using tarvixlib::CMyStreamBuf;

constexpr ULONG kHtml = PROP_TAG(PT_STRING8, 0x1013);
constexpr ULONG kRtfOk = STORE_RTF_OK;
constexpr ULONG kReadPiece = 1000;  // what a fake stream hands out per Read

std::string Utf16(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// What the fake is told to do wrong for one property.
struct Faults {
  HRESULT open = S_OK;        // OpenProperty fails with this
  long readFailsAfter = -1;   // Read fails once this many bytes were handed out
  bool endsEarly = false;     // Read reports the end after half of the value
  bool readsTooMuch = false;  // Read claims more bytes than were asked for
  bool writeFails = false;
  bool commitFails = false;
  bool setSizeFails = false;
};

class FakeMessage;

// Stream memory goes back to a free list and is handed out again, last
// freed first, as a heap reuses a block of the same size.
struct RecycledBlocks {
  std::vector<void*> free;
  ~RecycledBlocks() {
    for (void* block : free) ::operator delete(block);
  }
};
RecycledBlocks g_blocks;

class FakeStream final : public CComObject<IStream> {
public:
  FakeStream(FakeMessage* message, ULONG tag, std::string bytes, bool writable);
  ~FakeStream() override;

  static void* operator new(size_t size) {
    if (!g_blocks.free.empty()) {
      void* block = g_blocks.free.back();
      g_blocks.free.pop_back();
      return block;
    }
    return ::operator new(size);
  }
  static void operator delete(void* block) { g_blocks.free.push_back(block); }

  HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* read) noexcept override;
  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) noexcept override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) noexcept override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) noexcept override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) noexcept override;
  HRESULT STDMETHODCALLTYPE Revert() noexcept override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER,
                                         DWORD) noexcept override {
    return STG_E_INVALIDFUNCTION;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) noexcept override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = {};
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = bytes_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) noexcept override { return STG_E_INVALIDFUNCTION; }

private:
  const Faults& MyFaults() const;

  CComPtr<FakeMessage> message_;
  ULONG tag_;
  std::string bytes_;
  size_t position_ = 0;
  size_t handedOut_ = 0;
  bool writable_;
};

// One message: its committed properties and what it was asked.
class FakeMessage final : public CComObject<IMessage> {
public:
  std::map<ULONG, std::string> props;
  std::map<ULONG, Faults> faults;
  bool readOnly = false;     // MAPI_MODIFY is refused
  bool bodyAIsHtml = false;  // PR_BODY_A hands out the open HTML stream itself

  struct Open {
    ULONG tag;
    ULONG options;
    ULONG flags;
    HRESULT result;
  };
  std::vector<Open> opens;
  std::vector<std::pair<ULONG, DWORD>> commits;  // tag, flags
  std::vector<ULONG> reverts;
  std::vector<std::pair<ULONG, uint64_t>> setSizes;
  ULONG largestWrite = 0;
  ULONG largestRead = 0;
  FakeStream* liveHtml = nullptr;
  long liveStreams = 0;

  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags,
                                         LPUNKNOWN* out) noexcept override {
    HRESULT hr = DoOpen(tag, iid, options, flags, out);
    opens.push_back({tag, options, flags, hr});
    return hr;
  }

  // Nothing else of a message is used by the notice.
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray, ULONG, ULONG*,
                                     LPSPropValue*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG, LPSPropTagArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray, LPSPropProblemArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID,
                                   LPVOID, ULONG, LPSPropProblemArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID, LPVOID,
                                      ULONG, LPSPropProblemArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*,
                                            LPMAPINAMEID**) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG,
                                            LPSPropTagArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG, LPMAPITABLE*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE OpenAttach(ULONG, LPCIID, ULONG, LPATTACH*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE CreateAttach(LPCIID, ULONG, ULONG*, LPATTACH*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE DeleteAttach(ULONG, ULONG, LPMAPIPROGRESS, ULONG) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG, LPMAPITABLE*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG, LPADRLIST) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT STDMETHODCALLTYPE SetReadFlag(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }

  // The tags opened with these flags, in order (failed opens too).
  std::vector<ULONG> OpenedTags(ULONG flags) const {
    std::vector<ULONG> tags;
    for (const Open& o : opens)
      if (o.flags == flags) tags.push_back(o.tag);
    return tags;
  }

private:
  HRESULT DoOpen(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* out) {
    if (!out || !iid) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!IsEqualIID(*iid, IID_IStream)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    if ((flags & MAPI_CREATE) && !(flags & MAPI_MODIFY)) return MAPI_E_INVALID_PARAMETER;
    auto fault = faults.find(tag);
    if (fault != faults.end() && FAILED(fault->second.open)) return fault->second.open;
    if ((flags & MAPI_MODIFY) && readOnly) return MAPI_E_NO_ACCESS;
    if (tag == PR_BODY_A && bodyAIsHtml && liveHtml) {
      liveHtml->AddRef();
      *out = liveHtml;
      return S_OK;
    }
    auto prop = props.find(tag);
    if (prop == props.end() && !(flags & MAPI_CREATE)) return MAPI_E_NOT_FOUND;
    std::string bytes = prop == props.end() || (flags & MAPI_CREATE) ? "" : prop->second;
    auto* stream = new FakeStream(this, tag, bytes, (flags & MAPI_MODIFY) != 0);
    if (tag == kHtml) liveHtml = stream;
    *out = stream;
    return S_OK;
  }
};

FakeStream::FakeStream(FakeMessage* message, ULONG tag, std::string bytes, bool writable)
    : message_(message), tag_(tag), bytes_(std::move(bytes)), writable_(writable) {
  ++message_->liveStreams;
}

FakeStream::~FakeStream() {
  --message_->liveStreams;
  if (message_->liveHtml == this) message_->liveHtml = nullptr;
}

const Faults& FakeStream::MyFaults() const {
  static const Faults kNone;
  auto it = message_->faults.find(tag_);
  return it == message_->faults.end() ? kNone : it->second;
}

HRESULT FakeStream::Read(void* data, ULONG size, ULONG* read) noexcept {
  if (read) *read = 0;
  if (!data) return STG_E_INVALIDPOINTER;
  const Faults& f = MyFaults();
  message_->largestRead = std::max(message_->largestRead, size);
  if (f.readFailsAfter >= 0 && handedOut_ >= static_cast<size_t>(f.readFailsAfter))
    return STG_E_READFAULT;
  size_t end = f.endsEarly ? bytes_.size() / 2 : bytes_.size();
  size_t n = position_ < end ? std::min<size_t>({size, kReadPiece, end - position_}) : 0;
  std::memcpy(data, bytes_.data() + position_, n);
  position_ += n;
  handedOut_ += n;
  if (read) *read = static_cast<ULONG>(n) + (f.readsTooMuch && n ? size : 0);
  return S_OK;
}

HRESULT FakeStream::Write(const void* data, ULONG size, ULONG* written) noexcept {
  if (written) *written = 0;
  if (!data) return STG_E_INVALIDPOINTER;
  if (!writable_) return STG_E_ACCESSDENIED;
  if (MyFaults().writeFails) return STG_E_MEDIUMFULL;
  message_->largestWrite = std::max(message_->largestWrite, size);
  if (bytes_.size() < position_ + size) bytes_.resize(position_ + size);
  std::memcpy(&bytes_[position_], data, size);
  position_ += size;
  if (written) *written = size;
  return S_OK;
}

HRESULT FakeStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) noexcept {
  int64_t base = origin == STREAM_SEEK_SET   ? 0
                 : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                 : origin == STREAM_SEEK_END ? static_cast<int64_t>(bytes_.size())
                                             : -1;
  if (base < 0) return STG_E_INVALIDFUNCTION;
  int64_t target = base + move.QuadPart;
  if (target < 0) return STG_E_INVALIDFUNCTION;
  position_ = static_cast<size_t>(target);
  if (position) position->QuadPart = position_;
  return S_OK;
}

HRESULT FakeStream::SetSize(ULARGE_INTEGER size) noexcept {
  if (!writable_) return STG_E_ACCESSDENIED;
  message_->setSizes.emplace_back(tag_, size.QuadPart);
  if (MyFaults().setSizeFails) return STG_E_INVALIDFUNCTION;
  bytes_.resize(static_cast<size_t>(size.QuadPart));
  return S_OK;
}

HRESULT FakeStream::Commit(DWORD flags) noexcept {
  if (!writable_) return STG_E_ACCESSDENIED;
  if (MyFaults().commitFails) return STG_E_MEDIUMFULL;
  message_->commits.emplace_back(tag_, flags);
  message_->props[tag_] = bytes_;
  return S_OK;
}

HRESULT FakeStream::Revert() noexcept {
  message_->reverts.push_back(tag_);
  auto it = message_->props.find(tag_);
  bytes_ = it == message_->props.end() ? "" : it->second;
  return S_OK;
}

// The RTFSync of the library standing for Outlook's own.
using CallsFunction = void(__stdcall*)(long*, void**, ULONG*);
using AnswerFunction = void(__stdcall*)(HRESULT);
HMODULE g_outlookMapi = nullptr;

class InsertScanNoticeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring exe(path, n);
    std::wstring library = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"msmapi32.dll";
    g_outlookMapi = LoadLibraryW(library.c_str());
    ASSERT_NE(g_outlookMapi, nullptr);
  }
  void SetUp() override {
    ASSERT_NE(g_outlookMapi, nullptr);
    message = tarvixlib::CComObjectMake<FakeMessage>();
    Answer(S_OK);
    RtfSyncCalls(&callsBefore, nullptr, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(message->liveStreams, 0) << "every stream released";
  }
  static void Answer(HRESULT hr) {
    reinterpret_cast<AnswerFunction>(
        reinterpret_cast<void*>(GetProcAddress(g_outlookMapi, "FakeRtfSyncAnswer")))(hr);
  }
  static void RtfSyncCalls(long* calls, void** lastMessage, ULONG* lastFlags) {
    void* m;
    ULONG f;
    reinterpret_cast<CallsFunction>(reinterpret_cast<void*>(
        GetProcAddress(g_outlookMapi, "FakeRtfSyncCalls")))(calls, lastMessage ? lastMessage : &m,
                                                            lastFlags ? lastFlags : &f);
  }
  long RtfSyncsSinceSetUp() {
    long calls = 0;
    RtfSyncCalls(&calls, nullptr, nullptr);
    return calls - callsBefore;
  }

  // Runs the notice with the report `text` (CR LF added).
  bool Insert(const std::wstring& text, bool top, ULONG supportMask = kRtfOk,
              bool threat = false) {
    CMyStreamBuf report;
    std::string bytes = Utf16(text + L"\r\n");
    report.Write(bytes.data(), bytes.size());
    modified = false;
    return InsertScanNotice(message.Get(), report, top, true, &modified, supportMask, threat);
  }

  CComPtr<FakeMessage> message;
  bool modified = false;
  long callsBefore = 0;
};

const std::string kHtmlBody = "<html><body>Hi</body></html>";
const std::string kCleanTop =
    "<html><body>\r\n-- <br/><font color=#000000 size=2 face=\"arial\">Clean<br>\r\n"
    "</font><br>\r\nHi</body></html>";

// A store that does not name its native body keeps the HTML one natively
// when there is one: only that body is written, the store makes the rest.
TEST_F(InsertScanNoticeTest, OnlyTheHtmlBodyIsWrittenWhenThereIsOne) {
  message->props[kHtml] = kHtmlBody;
  message->props[PR_BODY_W] = Utf16(L"Hi");
  EXPECT_TRUE(Insert(L"Clean", true, 0));
  EXPECT_TRUE(modified);
  EXPECT_EQ(message->props[kHtml], kCleanTop);
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Hi")) << "a plain body written would be native";
  EXPECT_EQ(message->props.count(PR_BODY_A), 0u) << "no 8-bit body made";
  using Commit = std::pair<ULONG, DWORD>;
  EXPECT_EQ(message->commits, (std::vector<Commit>{{kHtml, STGC_OVERWRITE}}));
  // Looked at read-only first, then opened for reading and writing.
  EXPECT_EQ(message->OpenedTags(MAPI_MODIFY), (std::vector<ULONG>{kHtml}));
  for (const auto& o : message->opens)
    if (o.flags & MAPI_MODIFY) {
      EXPECT_EQ(o.options, static_cast<ULONG>(STGM_READWRITE));
    }
  EXPECT_EQ(RtfSyncsSinceSetUp(), 0) << "no plain text changed for RTF to follow";
}

TEST_F(InsertScanNoticeTest, ThreatBlockIsRedAndAtTheBottom) {
  message->props[kHtml] = kHtmlBody;
  message->props[PR_BODY_W] = Utf16(L"Hi");
  EXPECT_TRUE(Insert(L"Threat <x> & \x00e4", false, kRtfOk, true));
  EXPECT_EQ(message->props[kHtml],
            "<html><body>Hi<br>\r\n-- <br/><font color=#FF0000 size=2 face=\"arial\">"
            "Threat &lt;x&gt; &amp; &#228;<br>\r\n</font>\r\n</body></html>");
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Hi"));
  message = tarvixlib::CComObjectMake<FakeMessage>();
  message->props[PR_BODY_W] = Utf16(L"Hi");
  EXPECT_TRUE(Insert(L"Threat <x> & \x00e4", false, kRtfOk, true));
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Hi\r\nThreat <x> & \x00e4\r\n"));
}

// Bodies larger than a piece move through the streams in pieces of at most
// 4096 bytes, each read short of what was asked, and come back whole.
TEST_F(InsertScanNoticeTest, LargeBodiesComeBackWhole) {
  std::string filler;
  for (int i = 0; filler.size() < 100000; ++i) filler += "<p>" + std::to_string(i) + "</p>";
  message->props[kHtml] = "<html><body>" + filler + "</body></html>";
  EXPECT_TRUE(Insert(L"Clean", true));
  EXPECT_EQ(message->props[kHtml],
            "<html><body>\r\n-- <br/><font color=#000000 size=2 face=\"arial\">Clean<br>\r\n"
            "</font><br>\r\n" + filler + "</body></html>");
  std::wstring text(60000, L'x');
  message = tarvixlib::CComObjectMake<FakeMessage>();
  message->props[PR_BODY_W] = Utf16(text);
  EXPECT_TRUE(Insert(L"Clean", true));
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Clean\r\n\r\n" + text));
  EXPECT_LE(message->largestRead, 4096u);
  EXPECT_LE(message->largestWrite, 4096u);
  EXPECT_GT(message->largestWrite, 0u);
}

TEST_F(InsertScanNoticeTest, AnEightBitBodyGetsTheNoticeInTheAnsiCodePage) {
  for (bool top : {true, false}) {
    SCOPED_TRACE(top);
    message = tarvixlib::CComObjectMake<FakeMessage>();
    message->props[PR_BODY_A] = "Hallo";
    EXPECT_TRUE(Insert(L"\x00e4 ok", top));
    // Windows-1252, the code page of the prefix's Western system.
    EXPECT_EQ(message->props[PR_BODY_A], top ? "\xE4 ok\r\n\r\nHallo" : "Hallo\r\n\xE4 ok\r\n");
    EXPECT_EQ(message->props.count(PR_BODY_W), 0u);
    EXPECT_EQ(message->liveStreams, 0);
  }
}

TEST_F(InsertScanNoticeTest, AMessageWithoutBodiesGetsANewUnicodeBody) {
  EXPECT_TRUE(Insert(L"Clean", false));
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"\r\nClean\r\n"));
  EXPECT_EQ(message->OpenedTags(MAPI_CREATE | MAPI_MODIFY), std::vector<ULONG>{PR_BODY_W});
  EXPECT_EQ(message->props.count(kHtml), 0u) << "no HTML body made";
}

TEST_F(InsertScanNoticeTest, AnHtmlBodyWithoutPlainBodyGetsNoNewPlainBody) {
  message->props[kHtml] = kHtmlBody;
  EXPECT_TRUE(Insert(L"Clean", true));
  EXPECT_EQ(message->props[kHtml], kCleanTop);
  EXPECT_EQ(message->props.count(PR_BODY_W), 0u);
  EXPECT_TRUE(message->OpenedTags(MAPI_CREATE | MAPI_MODIFY).empty());
}

// A store that hands out the HTML stream itself for PR_BODY_A keeps no
// plain body apart: the notice goes in once.
TEST_F(InsertScanNoticeTest, APlainBodyThatIsTheHtmlStreamIsLeftAlone) {
  message->props[kHtml] = kHtmlBody;
  message->props[PR_BODY_W] = Utf16(L"Hi");
  message->bodyAIsHtml = true;
  EXPECT_TRUE(Insert(L"Clean", true));
  EXPECT_EQ(message->props[kHtml], kCleanTop);
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Hi"));
  EXPECT_EQ(message->OpenedTags(MAPI_MODIFY), (std::vector<ULONG>{kHtml}));
}

// An 8-bit plain body beside the HTML one is the store's to make.
TEST_F(InsertScanNoticeTest, An8BitBodyBesideHtmlIsLeftToTheStore) {
  message->props[kHtml] = kHtmlBody;
  message->props[PR_BODY_A] = "Hi";
  EXPECT_TRUE(Insert(L"Clean", true));
  EXPECT_EQ(message->props[kHtml], kCleanTop);
  EXPECT_EQ(message->props[PR_BODY_A], "Hi");
}

TEST_F(InsertScanNoticeTest, RtfSyncFollowsWhereTheStoreLacksRtfSupport) {
  message->props[PR_BODY_W] = Utf16(L"Hi");
  EXPECT_TRUE(Insert(L"Clean", true, 0x8 /* STORE_MODIFY_OK alone */));
  void* lastMessage = nullptr;
  ULONG lastFlags = 0;
  long calls = 0;
  RtfSyncCalls(&calls, &lastMessage, &lastFlags);
  EXPECT_EQ(calls - callsBefore, 1);
  EXPECT_EQ(lastMessage, static_cast<IMessage*>(message.Get()));
  EXPECT_EQ(lastFlags, static_cast<ULONG>(RTF_SYNC_BODY_CHANGED));

  // A failed RTFSync fails the notice; the bodies stay written.
  Answer(MAPI_E_CALL_FAILED);
  message->props[PR_BODY_W] = Utf16(L"Hi");
  EXPECT_FALSE(Insert(L"Clean", true, 0x8));
  EXPECT_TRUE(modified);
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Clean\r\n\r\nHi"));
  EXPECT_EQ(RtfSyncsSinceSetUp(), 2);
}

// Failures: a body that fails on the way keeps what it had (nothing of it
// committed), no other body is written in its place, and the result says
// that the notice is missing.
TEST_F(InsertScanNoticeTest, ABodyThatFailsKeepsWhatItHad) {
  struct Case {
    const char* name;
    ULONG tag;
    Faults faults;
  } cases[] = {
      {"HTML read fails", kHtml, {.readFailsAfter = 10}},
      {"HTML ends before its size", kHtml, {.endsEarly = true}},
      {"HTML read claims too much", kHtml, {.readsTooMuch = true}},
      {"HTML write fails", kHtml, {.writeFails = true}},
      {"HTML commit fails", kHtml, {.commitFails = true}},
      {"plain read fails", PR_BODY_W, {.readFailsAfter = 0}},
      {"plain write fails", PR_BODY_W, {.writeFails = true}},
      {"plain commit fails", PR_BODY_W, {.commitFails = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    message = tarvixlib::CComObjectMake<FakeMessage>();
    if (c.tag == kHtml) message->props[kHtml] = kHtmlBody;
    message->props[PR_BODY_W] = Utf16(L"Hi");
    message->faults[c.tag] = c.faults;
    EXPECT_FALSE(Insert(L"Clean", true));
    EXPECT_TRUE(modified);
    if (c.tag == kHtml) {
      EXPECT_EQ(message->props[kHtml], kHtmlBody);
    }
    // The plain body is written only where there is no HTML one.
    EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Hi"));
    EXPECT_EQ(message->reverts, (std::vector<ULONG>{c.tag}));
    EXPECT_EQ(message->liveStreams, 0);
  }
}

// Without MAPI_CREATE a missing body does not open; a store that refuses
// to make one, or refuses writing altogether, leaves the notice out.
TEST_F(InsertScanNoticeTest, NoBodyThatCanBeWrittenFails) {
  message->faults[PR_BODY_W].open = MAPI_E_NO_ACCESS;
  EXPECT_FALSE(Insert(L"Clean", true));
  EXPECT_TRUE(modified);
  EXPECT_TRUE(message->props.empty());

  message = tarvixlib::CComObjectMake<FakeMessage>();
  message->props[kHtml] = kHtmlBody;
  message->readOnly = true;
  EXPECT_FALSE(Insert(L"Clean", true, 0));
  EXPECT_EQ(message->props[kHtml], kHtmlBody);
  EXPECT_EQ(message->props.count(PR_BODY_W), 0u);
  EXPECT_EQ(RtfSyncsSinceSetUp(), 0) << "no plain text changed";

  bool flag = false;
  CMyStreamBuf report;
  EXPECT_FALSE(InsertScanNotice(nullptr, report, true, true, &flag, kRtfOk, false));
  EXPECT_TRUE(flag);
}

// An HTML body that failed gets no plain body in its place: written, it
// would become the native body and the store would remake the HTML from
// it, the sender's formatting lost.
TEST_F(InsertScanNoticeTest, AFailedHtmlBodyGetsNoPlainBodyInstead) {
  message->props[kHtml] = kHtmlBody;
  message->faults[kHtml].commitFails = true;
  EXPECT_FALSE(Insert(L"Clean", true));
  EXPECT_EQ(message->props[kHtml], kHtmlBody);
  EXPECT_EQ(message->props.count(PR_BODY_W), 0u);
}

// SetSize cuts the rewritten body at its end; a stream that refuses it is
// accepted when nothing lies beyond the new end anyway.
TEST_F(InsertScanNoticeTest, EachBodyIsCutAtItsNewEnd) {
  using Size = std::pair<ULONG, uint64_t>;
  message->props[kHtml] = kHtmlBody;
  EXPECT_TRUE(Insert(L"Clean", true));
  EXPECT_EQ(message->setSizes, (std::vector<Size>{{kHtml, kCleanTop.size()}}));
  message = tarvixlib::CComObjectMake<FakeMessage>();
  message->props[PR_BODY_W] = Utf16(L"Hi");
  message->faults[PR_BODY_W].setSizeFails = true;
  EXPECT_TRUE(Insert(L"Clean", true));
  EXPECT_EQ(message->setSizes,
            (std::vector<Size>{{PR_BODY_W, Utf16(L"Clean\r\n\r\nHi").size()}}));
  EXPECT_EQ(message->props[PR_BODY_W], Utf16(L"Clean\r\n\r\nHi"));
}

}  // namespace
}  // namespace mapilib
