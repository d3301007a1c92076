#include "scan/spamcheck.h"

#include <mapitags.h>
#include <mapiutil.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "commands/returnmessages.h"
#include "commands/scancommands.h"
#include "foundation/comptr.h"
#include "mapi/mapiids.h"
#include "mapi/mapiloader.h"
#include "mapi/mapiprops.h"
#include "scan/spamdocument.h"
#include "scan/spammark.h"

namespace mapilib {
namespace {

using tarvixlib::CComPtr;
using tarvixlib::CMyStream;

constexpr ULONG kTransportHeadersTag = 0x007D001E;  // PR_TRANSPORT_MESSAGE_HEADERS_A
constexpr ULONG kPlainBodyTag = 0x1000001F;         // PR_BODY_W
constexpr ULONG kHtmlBytesTag = 0x10130102;         // PR_HTML
constexpr ULONG kInternetCodePageTag = 0x3FDE0003;  // PR_INTERNET_CPID
constexpr ULONG kSubjectTag = 0x0037001F;           // PR_SUBJECT_W
constexpr ULONG kSubjectTagA = 0x0037001E;          // PR_SUBJECT_A
constexpr ULONG kNormalizedSubjectTag = 0x0E1D001F; // PR_NORMALIZED_SUBJECT_W
constexpr ULONG kDisplayNameTagA = 0x3001001E;      // PR_DISPLAY_NAME_A
constexpr ULONG kDefaultStoreTag = 0x3400000B;      // PR_DEFAULT_STORE

// Header lines are read through a buffer of this size (ReadLineAlloc would
// give the stream one of 64 KiB).
constexpr size_t kHeaderReadBuffer = 16384;

// A profile has a handful of stores; a table that keeps going past this
// many rows is not read further.
constexpr int kMaxStoreRows = 1024;

// Folders are opened as the mail client has them: MAPI_NO_CACHE would ask
// a cached store for the server's copy, which fails while offline.
constexpr ULONG kOpenWritable = MAPI_MODIFY;
constexpr ULONG kAdditionalRenEntryIdsTag = PROP_TAG(PT_MV_BINARY, 0x36D8);  // PR_ADDITIONAL_REN_ENTRYIDS
// Index of the junk e-mail folder in PR_ADDITIONAL_REN_ENTRYIDS.
constexpr ULONG kRenJunkIndex = 4;
constexpr ULONG kMapiLogonFlags = MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NEW_SESSION;

// ---- the spam document ----

// A text or binary property for reading, as its bytes: its stream where
// the message gives one, else its value (a store without property streams
// still gives small values through GetProps; a store whose 8-bit body has
// no UTF-16 stream converts the value). A UTF-16 text's bytes are its
// UTF-16LE units.
class CTextProperty {
public:
  bool Open(IMAPIProp* object, ULONG tag) {
    if (stream_.Open(object, tag)) {
      source_ = &stream_;
      return true;
    }
    if (FAILED(mapi::HrGetOneProp(object, tag, value_.Out())) || !value_.Get() ||
        value_.Get()->ulPropTag != tag)
      return false;
    const SPropValue& v = *value_.Get();
    void* bytes = nullptr;
    size_t length = 0;
    if (PROP_TYPE(tag) == PT_STRING8 && v.Value.lpszA) {
      bytes = v.Value.lpszA;
      length = std::strlen(v.Value.lpszA);
    } else if (PROP_TYPE(tag) == PT_UNICODE && v.Value.lpszW) {
      bytes = v.Value.lpszW;
      length = std::wcslen(v.Value.lpszW) * sizeof(wchar_t);
    } else if (PROP_TYPE(tag) == PT_BINARY && (v.Value.bin.lpb || !v.Value.bin.cb)) {
      bytes = v.Value.bin.lpb;
      length = v.Value.bin.cb;
    } else {
      return false;
    }
    view_.reset(new (std::nothrow) tarvixlib::CMyStreamStaticBuffer(bytes, length, length, 0));
    source_ = view_.get();
    return source_ != nullptr;
  }
  bool IsPropertyStream() const { return source_ == &stream_; }
  // Null until opened.
  CMyStream* Stream() const { return source_; }

private:
  CPropertyStream stream_;
  CMapiBuffer<SPropValue> value_;
  std::unique_ptr<tarvixlib::CMyStreamStaticBuffer> view_;
  CMyStream* source_ = nullptr;
};

// ---- the subject ----

enum class SubjectRead { kRead, kMissing, kUnreadable };

// The message's subject, whole: the wide form, else the 8-bit form widened.
// GetProps rather than HrGetOneProp, so that a subject too large to be
// handed out is told apart from a missing one.
SubjectRead ReadWholeSubject(IMessage* message, CMyStringW* subject) {
  SizedSPropTagArray(2, tags) = {2, {kSubjectTag, kSubjectTagA}};
  ULONG count = 0;
  CMapiBuffer<SPropValue> values;
  if (FAILED(message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count,
                               values.Out())) ||
      !values.Get() || count != 2)
    return SubjectRead::kUnreadable;
  const SPropValue& wide = values.Get()[0];
  const SPropValue& narrow = values.Get()[1];
  if (wide.ulPropTag == kSubjectTag && wide.Value.lpszW) {
    subject->Assign(wide.Value.lpszW);
    return subject->GetLength() == std::wcslen(wide.Value.lpszW) ? SubjectRead::kRead
                                                                  : SubjectRead::kUnreadable;
  }
  if (narrow.ulPropTag == kSubjectTagA && narrow.Value.lpszA) {
    if (!*narrow.Value.lpszA) return SubjectRead::kRead;
    return subject->AssignWideFromAnsi(narrow.Value.lpszA) ? SubjectRead::kRead
                                                           : SubjectRead::kUnreadable;
  }
  auto missing = [](const SPropValue& v) {
    return PROP_TYPE(v.ulPropTag) == PT_ERROR && v.Value.err == MAPI_E_NOT_FOUND;
  };
  return missing(wide) && missing(narrow) ? SubjectRead::kMissing : SubjectRead::kUnreadable;
}

// Sets one wide text property; the result of SetProps, or the problem the
// object reported for the property.
HRESULT SetText(IMessage* message, ULONG tag, const wchar_t* text) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszW = const_cast<wchar_t*>(text);
  CMapiBuffer<SPropProblemArray> problems;
  HRESULT hr = message->SetProps(1, &value, problems.Out());
  if (SUCCEEDED(hr) && problems.Get() && problems.Get()->cProblem > 0)
    hr = problems.Get()->aProblem[0].scode;
  return hr;
}

// ---- the junk folder ----

// MAPIInitialize, ended by MAPIUninitialize when it succeeded.
class CMapiInitialization {
public:
  explicit CMapiInitialization(ULONG flags) {
    MAPIINIT_0 init{MAPI_INIT_VERSION, flags};
    initialized_ = SUCCEEDED(mapi::MAPIInitialize(&init));
  }
  ~CMapiInitialization() {
    if (initialized_) mapi::MAPIUninitialize();
  }
  CMapiInitialization(const CMapiInitialization&) = delete;
  CMapiInitialization& operator=(const CMapiInitialization&) = delete;
  bool Initialized() const { return initialized_; }

private:
  bool initialized_ = false;
};

// A session of its own (MAPILogonEx with the default profile, no window),
// logged off and released at the end.
class CMapiLogon {
public:
  CMapiLogon() {
    char defaultProfile[] = "";
    if (FAILED(mapi::MAPILogonEx(0, defaultProfile, nullptr, kMapiLogonFlags, session_.Out())))
      session_.Reset();
  }
  ~CMapiLogon() {
    if (session_) session_->Logoff(0, 0, 0);
  }
  CMapiLogon(const CMapiLogon&) = delete;
  CMapiLogon& operator=(const CMapiLogon&) = delete;
  IMAPISession* Session() const { return session_.Get(); }

private:
  CComPtr<IMAPISession> session_;
};

// The value of a column in a table row; null when the row lacks it.
const SPropValue* Column(const SRow& row, ULONG tag) {
  for (ULONG i = 0; i < row.cValues; ++i)
    if (row.lpProps[i].ulPropTag == tag) return &row.lpProps[i];
  return nullptr;
}

// The session's default store: the stores table read one row at a time up
// to the row that says it is the default.
CComPtr<IMsgStore> OpenDefaultStore(IMAPISession* session) {
  CComPtr<IMsgStore> store;
  CComPtr<IMAPITable> table;
  SizedSPropTagArray(3, columns) = {3, {kDisplayNameTagA, PR_ENTRYID, kDefaultStoreTag}};
  if (FAILED(session->GetMsgStoresTable(0, table.Out())) || !table ||
      FAILED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0)))
    return store;
  for (int read = 0; read < kMaxStoreRows; ++read) {
    CMapiRows rows;
    if (FAILED(table->QueryRows(1, 0, rows.Out())) || !rows.Get() || rows.Get()->cRows == 0)
      return store;
    const SRow& storeRow = rows.Get()->aRow[0];
    const SPropValue* isDefault = Column(storeRow, kDefaultStoreTag);
    if (!isDefault || !isDefault->Value.b) continue;
    const SPropValue* entryId = Column(storeRow, PR_ENTRYID);
    if (!entryId || !entryId->Value.bin.cb || !entryId->Value.bin.lpb) return store;
    if (FAILED(session->OpenMsgStore(0, entryId->Value.bin.cb,
                                     reinterpret_cast<LPENTRYID>(entryId->Value.bin.lpb), nullptr,
                                     MDB_NO_DIALOG | MAPI_BEST_ACCESS, store.Out())))
      store.Reset();
    return store;
  }
  return store;
}

// A folder of the store by its entry identifier; null when it cannot be
// opened as a folder.
CComPtr<IMAPIFolder> OpenFolder(IMsgStore* store, ULONG size, LPENTRYID entryId, ULONG flags) {
  CComPtr<IMAPIFolder> folder;
  CComPtr<IUnknown> unknown;
  ULONG type = 0;
  if (!store || !size || !entryId ||
      FAILED(store->OpenEntry(size, entryId, &IID_IMAPIFolder, flags, &type, unknown.Out())) ||
      !unknown || FAILED(unknown->QueryInterface(IID_IMAPIFolder, folder.OutVoid())))
    folder.Reset();
  return folder;
}

CComPtr<IMAPIFolder> OpenFolder(IMsgStore* store, const std::string& entryId, ULONG flags) {
  return OpenFolder(store, static_cast<ULONG>(entryId.size()),
                    reinterpret_cast<LPENTRYID>(const_cast<char*>(entryId.data())), flags);
}

// The junk folder below the top of the store's folders, made when missing.
CComPtr<IMAPIFolder> OpenJunkFolder(IMsgStore* store, const char* name) {
  CComPtr<IMAPIFolder> junk;
  std::string subtreeId;
  if (!ReadBinary(store, PR_IPM_SUBTREE_ENTRYID, &subtreeId)) return junk;
  CComPtr<IMAPIFolder> subtree = OpenFolder(store, subtreeId, kOpenWritable);
  if (!subtree) return junk;
  // A folder whose subfolders cannot be listed takes no new one either.
  CComPtr<IMAPITable> hierarchy;
  SizedSPropTagArray(2, columns) = {2, {kDisplayNameTagA, PR_ENTRYID}};
  if (FAILED(subtree->GetHierarchyTable(0, hierarchy.Out())) || !hierarchy ||
      FAILED(hierarchy->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0)))
    return junk;
  if (FAILED(subtree->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char*>(name)),
                                   nullptr, nullptr, OPEN_IF_EXISTS, junk.Out())))
    junk.Reset();
  return junk;
}

// The store the message is in (PR_STORE_ENTRYID), opened in the session;
// the default store when the message does not say.
CComPtr<IMsgStore> OpenMessageStore(IMAPISession* session, IMessage* message) {
  std::string storeId;
  if (!ReadBinary(message, PR_STORE_ENTRYID, &storeId) || storeId.empty())
    return OpenDefaultStore(session);
  CComPtr<IMsgStore> store;
  if (FAILED(session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()),
                                   reinterpret_cast<LPENTRYID>(storeId.data()), nullptr,
                                   MDB_NO_DIALOG | MAPI_BEST_ACCESS, store.Out())))
    store.Reset();
  return store;
}

// The store's receive folder (the Inbox: new mail lands there); null when
// the store has none.
CComPtr<IMAPIFolder> OpenReceiveFolder(IMsgStore* store, ULONG flags) {
  ULONG size = 0;
  CMapiBuffer<ENTRYID> receiveId;
  if (FAILED(store->GetReceiveFolder(nullptr, 0, &size, receiveId.Out(), nullptr)))
    return CComPtr<IMAPIFolder>();
  return OpenFolder(store, size, receiveId.Get(), flags);
}

// The store's root folder (OpenEntry with no entry identifier).
CComPtr<IMAPIFolder> OpenRootFolder(IMsgStore* store) {
  CComPtr<IUnknown> root;
  CComPtr<IMAPIFolder> folder;
  ULONG type = 0;
  if (FAILED(store->OpenEntry(0, nullptr, &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type,
                              root.Out())) ||
      !root || FAILED(root->QueryInterface(IID_IMAPIFolder, folder.OutVoid())))
    folder.Reset();
  return folder;
}

// The store's own junk folder: the entry of PR_ADDITIONAL_REN_ENTRYIDS on
// its Inbox, else on its root folder, that names the junk e-mail folder.
// Null when neither names one.
CComPtr<IMAPIFolder> OpenJunkFolderById(IMsgStore* store) {
  for (int which = 0; which < 2; ++which) {
    // The root is opened only when the Inbox does not tell.
    CComPtr<IMAPIFolder> holder =
        which == 0 ? OpenReceiveFolder(store, MAPI_BEST_ACCESS) : OpenRootFolder(store);
    if (!holder) continue;
    CMapiBuffer<SPropValue> ids;
    if (FAILED(mapi::HrGetOneProp(holder.Get(), kAdditionalRenEntryIdsTag, ids.Out())) ||
        !ids.Get() || ids.Get()->ulPropTag != kAdditionalRenEntryIdsTag ||
        ids.Get()->Value.MVbin.cValues <= kRenJunkIndex || !ids.Get()->Value.MVbin.lpbin)
      continue;
    const SBinary& junk = ids.Get()->Value.MVbin.lpbin[kRenJunkIndex];
    if (!junk.cb || !junk.lpb) continue;
    CComPtr<IMAPIFolder> folder =
        OpenFolder(store, junk.cb, reinterpret_cast<LPENTRYID>(junk.lpb), kOpenWritable);
    if (folder) return folder;
  }
  return CComPtr<IMAPIFolder>();
}

// Where the message is: its parent folder, else the store's receive folder
// (new mail lands there).
CComPtr<IMAPIFolder> OpenSourceFolder(IMsgStore* store, IMessage* message) {
  std::string parentId;
  if (ReadBinary(message, PR_PARENT_ENTRYID, &parentId)) {
    CComPtr<IMAPIFolder> parent = OpenFolder(store, parentId, MAPI_BEST_ACCESS);
    if (parent) return parent;
  }
  return OpenReceiveFolder(store, kOpenWritable);
}

}  // namespace

bool BuildSpamDocument(IMessage* message, CMyStream& out) {
  if (!message) return false;
  CTextProperty headers;
  if (!headers.Open(message, kTransportHeadersTag)) return false;  // internal mail
  if (headers.IsPropertyStream())
    headers.Stream()->SetBuffering(CMyStream::kReadBuffer, kHeaderReadBuffer, 0);
  // The plain body as the store keeps its text, UTF-16, sent as UTF-8: the
  // 8-bit form would hold only what this machine's code page can.
  CTextProperty plain, html;
  SpamBody plainBody, htmlBody;
  std::unique_ptr<CUtf8FromUtf16Stream> plainUtf8;
  if (plain.Open(message, kPlainBodyTag)) {
    if (plain.IsPropertyStream())
      plain.Stream()->SetBuffering(CMyStream::kReadBuffer, kHeaderReadBuffer, 0);
    plainUtf8.reset(new (std::nothrow) CUtf8FromUtf16Stream(*plain.Stream()));
    plainBody = {plainUtf8.get(), "utf-8"};
  }
  // The HTML body as its bytes, in the message's code page. One whose code
  // page has no name we know is left out: under a wrong name its text
  // would be read as other characters, and the plain body, which the store
  // derives from it, carries the same text.
  htmlBody.charset = SpamCharsetOfCodePage(ReadLong(message, kInternetCodePageTag, 0));
  if (htmlBody.charset && html.Open(message, kHtmlBytesTag)) htmlBody.stream = html.Stream();
  // A document that found no room stays empty: the service then judges the
  // message by its texts alone.
  WriteSpamDocument(*headers.Stream(), plainBody, htmlBody, out);
  return true;
}

bool QuerySpamLevel(tarvixlib::commands::comm::CTarvixPipeComm& client, CMyStream& document,
                    const char* subject, const char* sender, const char* to, uint32_t messageId,
                    int* level, tarvixlib::commands::comm::CServiceHoldOff* holdOff,
                    tarvixlib::CMyTimeBudget* budget, bool* answered) {
  int verdict = kSpamLevelNone;
  if (level) *level = verdict;
  if (answered) *answered = false;
  // A service that lately left a scan unanswered is not waited on again.
  if (holdOff && holdOff->Active(GetTickCount())) return false;
  if (document.SeekBuffered(0, 0) != 0) return false;
  tarvixlib::commands::tarvixservice::CScanSpamCommand command(&document);
  command.msgId.Set(messageId);
  command.subject.Set(subject ? subject : "");
  command.from.Set(sender ? sender : "");
  command.to.Set(to ? to : "");
  command.SetTimeBudget(budget);
  if (client.SendLocal(command, false, nullptr) != tarvixlib::commands::comm::SendResult::kOk)
    return false;
  verdict = command.Verdict();
  if (level) *level = verdict;
  // A failure code is no verdict, whatever level came with it.
  if (answered)
    *answered = command.GetReturnCode() == tarvixlib::commands::kReturnSuccess;
  return verdict != kSpamLevelNone;
}

bool MarkSpamSubject(int level, const wchar_t* subject, IMessage* message) {
  if (!message) return false;
  // The caller's copy may be cut for showing: writing it back would lose
  // the rest. A subject the message cannot hand out is left alone.
  CMyStringW current;
  SubjectRead read = ReadWholeSubject(message, &current);
  if (read == SubjectRead::kUnreadable) return false;
  CMyStringW marked;
  if (!SpamMarkedSubject(level, read == SubjectRead::kRead ? current.GetString() : subject,
                         &marked))
    return false;
  HRESULT hr = SetText(message, kSubjectTag, marked.GetString());
  if (FAILED(hr)) hr = SetText(message, kNormalizedSubjectTag, marked.GetString());
  return hr == S_OK;
}

namespace {

// The move itself, in a session that stays open while it runs, within the
// message's own store: its junk folder as the store names it, else the
// folder of Outlook's name below the top of its folders. Whether the
// message was moved.
bool MoveInSession(IMAPISession* session, const char* junkFolderName, IMessage* message) {
  CComPtr<IMsgStore> store = OpenMessageStore(session, message);
  if (!store) return false;
  CComPtr<IMAPIFolder> junk = OpenJunkFolderById(store.Get());
  if (!junk) junk = OpenJunkFolder(store.Get(), junkFolderName);
  if (!junk) return false;
  CComPtr<IMAPIFolder> source = OpenSourceFolder(store.Get(), message);
  std::string entryId;
  if (!source || !ReadBinary(message, PR_ENTRYID, &entryId) || entryId.empty()) return false;
  SBinary entry{static_cast<ULONG>(entryId.size()),
                reinterpret_cast<LPBYTE>(const_cast<char*>(entryId.data()))};
  ENTRYLIST list{1, &entry};
  // A partial completion moved nothing of a one-entry list.
  return source->CopyMessages(&list, nullptr, junk.Get(), 0, nullptr, MESSAGE_MOVE) == S_OK;
}

}  // namespace

bool MoveToJunkFolder(const char* junkFolderName, IMessage* message, IMAPISession* clientSession) {
  if (!message || !junkFolderName || !*junkFolderName) return false;
  // The mail client's session is its own: it is neither logged off nor
  // uninitialized here.
  if (clientSession) return MoveInSession(clientSession, junkFolderName, message);
  CMapiInitialization mapi(MAPI_MULTITHREAD_NOTIFICATIONS);
  if (!mapi.Initialized()) return false;
  CMapiLogon logon;
  // Everything the move opens is released before the session ends.
  return logon.Session() && MoveInSession(logon.Session(), junkFolderName, message);
}

}  // namespace mapilib
