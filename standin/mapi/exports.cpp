// mapi-standin.dll: the mail client's MAPI library of the stand-in Outlook.
// It exports the MAPI functions an add-in resolves by name (plain names, as
// a 64-bit MAPI library does), FGetComponentPath (so the system mapi32.dll,
// which forwards it to the registered mail client's library, names this
// library), and the host functions of mapistandin.h.
#include <windows.h>
#include <mapicode.h>
#include <mapix.h>
#include <mapiutil.h>

#include <cstring>
#include <map>
#include <mutex>
#include <fstream>
#include <sstream>

#include "mapistandin.h"
#include "mapistore.h"

using namespace tarvixstandin::mapi;

namespace {

// Module handle saved by DllMain; FGetComponentPath passes it to GetModuleFileNameA so that the
// path it reports is this library's own file.
HMODULE g_module = nullptr;
// Nesting depth of MAPIInitialize calls minus MAPIUninitialize calls. Changes go through
// Interlocked calls, but MAPILogonEx and StandinInitializeDepth read it as a plain LONG.
LONG g_initialized = 0;

// dynamic_cast yields null for any IMessage that is not a CMessage of this library. Each host
// function below turns that into E_INVALIDARG, 0 or -1 rather than touching a foreign object.
CMessage* MessageOf(IMessage* message) { return dynamic_cast<CMessage*>(message); }

}  // namespace

extern "C" {

// On process attach it records the module for FGetComponentPath and turns off thread attach and
// detach notifications, which nothing here uses.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

// The component id the stand-in Outlook registers as its MAPI library's.
BOOL STDAPICALLTYPE FGetComponentPath(LPCSTR component, LPCSTR, LPSTR path, DWORD size, BOOL) {
  // Null pointers or a zero-sized buffer fail before any comparison is made.
  if (!component || !path || !size) return FALSE;
  // The comparison ignores case; any other component id gets FALSE and no path.
  if (lstrcmpiA(component, "{5A1D7E55-0B57-4A6B-9C1E-7A2F00D1CE55}") != 0) return FALSE;
  DWORD n = GetModuleFileNameA(g_module, path, size);
  // GetModuleFileNameA returns the full buffer size when it has to truncate, so n < size accepts
  // only a complete, terminated path. For example, size 260 and a 40-character path give n = 40
  // and TRUE.
  return n > 0 && n < size;
}

// With a MAPIINIT_0: its version must be MAPI_INIT_VERSION and its flags
// known ones (MAPI_MULTITHREAD_NOTIFICATIONS, MAPI_NO_COINIT,
// MAPI_NT_SERVICE).
HRESULT STDAPICALLTYPE MAPIInitialize(LPVOID init) {
  // A null init pointer is accepted with no checks; only a supplied MAPIINIT_0 has its version and
  // flags tested.
  if (auto* options = static_cast<const MAPIINIT_0*>(init)) {
    if (options->ulVersion != MAPI_INIT_VERSION) return MAPI_E_VERSION;
    // Any bit outside the three accepted flags fails the whole call, and then the count is not
    // raised.
    if (options->ulFlags & ~(MAPI_MULTITHREAD_NOTIFICATIONS | 0x8UL /* MAPI_NO_COINIT */ |
                             MAPI_NT_SERVICE))
      return MAPI_E_UNKNOWN_FLAGS;
  }
  // Each successful call deepens the count, so every call needs its own MAPIUninitialize.
  InterlockedIncrement(&g_initialized);
  return S_OK;
}

// The count has no floor: an extra call takes it below zero, and MAPILogonEx then refuses until
// enough MAPIInitialize calls lift it above zero again.
void STDAPICALLTYPE MAPIUninitialize() { InterlockedDecrement(&g_initialized); }

// A session on the one profile: MAPI must be initialized, and without a
// window to ask in, the profile is the default one (MAPI_USE_DEFAULT) or
// named.
HRESULT STDAPICALLTYPE MAPILogonEx(ULONG_PTR, LPTSTR profile, LPTSTR, ULONG flags,
                                   LPMAPISESSION* session) {
  // The session pointer is cleared before any failure return, so a caller never keeps a stale
  // value.
  if (!session) return MAPI_E_INVALID_PARAMETER;
  *session = nullptr;
  if (g_initialized <= 0) return MAPI_E_NOT_INITIALIZED;
  // MAPI_UNICODE decides whether the profile is read as wide or narrow text. An empty string
  // counts as no name.
  bool named = profile && (flags & MAPI_UNICODE ? *reinterpret_cast<const wchar_t*>(profile) != 0
                                                : *reinterpret_cast<const char*>(profile) != 0);
  // Without a name, the caller must allow the default profile or a logon UI; otherwise the logon
  // fails.
  if (!named && !(flags & (MAPI_USE_DEFAULT | MAPI_LOGON_UI))) return MAPI_E_LOGON_FAILED;
  // This fault is set by StandinSetLogonFails, or by StandinSetStoreFault with the name "logon".
  if (Store().Faults().logon) return MAPI_E_LOGON_FAILED;
  // A named profile is taken for the mail client's; the default one may be
  // another.
  *session = new CSession(named || Store().defaultIsClients ? CSession::Kind::kLogon
                                                            : CSession::Kind::kOtherProfileLogon);
  return S_OK;
}

// The three buffer exports pass straight to the allocator of mapistore.h, so buffers this
// library's objects hand out can be freed with MAPIFreeBuffer.
SCODE STDAPICALLTYPE MAPIAllocateBuffer(ULONG size, LPVOID* buffer) {
  return AllocateBuffer(size, buffer);
}

SCODE STDAPICALLTYPE MAPIAllocateMore(ULONG size, LPVOID base, LPVOID* buffer) {
  return AllocateMore(size, base, buffer);
}

ULONG STDAPICALLTYPE MAPIFreeBuffer(LPVOID buffer) { return FreeBuffer(buffer); }

// Each row's property array is a separate buffer, so rows are freed one by one before the row set
// itself. A null row set is ignored.
void STDAPICALLTYPE FreeProws(LPSRowSet rows) {
  if (!rows) return;
  for (ULONG i = 0; i < rows->cRows; ++i) FreeBuffer(rows->aRow[i].lpProps);
  FreeBuffer(rows);
}

HRESULT STDAPICALLTYPE HrGetOneProp(LPMAPIPROP object, ULONG tag, LPSPropValue* value) {
  if (!object || !value) return MAPI_E_INVALID_PARAMETER;
  *value = nullptr;
  // A stack tag array holding the single requested tag; the cast below passes it where GetProps
  // expects an LPSPropTagArray.
  SizedSPropTagArray(1, tags) = {1, {tag}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  HRESULT hr = object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
  if (FAILED(hr)) return hr;
  // GetProps can succeed yet return a PT_ERROR value for a missing property. That value's error
  // code is returned, or MAPI_E_NOT_FOUND if no single value came back, and the array is freed in
  // both cases. On success the caller owns the buffer and frees it with MAPIFreeBuffer.
  if (count != 1 || !values || PROP_TYPE(values->ulPropTag) == PT_ERROR) {
    HRESULT error = values && PROP_TYPE(values->ulPropTag) == PT_ERROR ? values->Value.err
                                                                      : MAPI_E_NOT_FOUND;
    FreeBuffer(values);
    return error;
  }
  *value = values;
  return S_OK;
}

HRESULT STDAPICALLTYPE HrSetOneProp(LPMAPIPROP object, LPSPropValue value) {
  if (!object || !value) return MAPI_E_INVALID_PARAMETER;
  LPSPropProblemArray problems = nullptr;
  // SetProps can succeed and still report a per-property problem in the array.
  HRESULT hr = object->SetProps(1, value, &problems);
  if (problems) {
    // The first problem's scode replaces only a success code, so a failure from SetProps itself is
    // kept. The problem array is freed either way.
    if (SUCCEEDED(hr)) hr = problems->aProblem[0].scode;
    FreeBuffer(problems);
  }
  return hr;
}

// The store keeps no formatted (RTF) body to bring in line: each call is
// recorded with its flags on the store's message (an attached message's
// calls are not kept).
HRESULT STDAPICALLTYPE RTFSync(LPMESSAGE message, ULONG flags, BOOL* updated) {
  if (updated) *updated = FALSE;
  CMessage* m = MessageOf(message);
  if (!m) return MAPI_E_INVALID_PARAMETER;
  // Record() is null for an attached message, so the flags are dropped there while the call still
  // succeeds.
  if (m->Record()) m->Record()->rtfSyncFlags.push_back(flags);
  // Reports an update exactly when the caller said the body changed.
  if (updated) *updated = (flags & RTF_SYNC_BODY_CHANGED) != 0;
  return S_OK;
}

// ---- for the host ----
HRESULT STDAPICALLTYPE StandinLoadMessage(const wchar_t* path, const wchar_t* entryId,
                                          IMessage** message, char* error, DWORD errorSize) {
  // Copies the reason into the caller's buffer, cut to errorSize including the terminator, and
  // returns E_FAIL.
  auto fail = [&](const std::string& why) {
    if (error && errorSize) lstrcpynA(error, why.c_str(), static_cast<int>(errorSize));
    return E_FAIL;
  };
  if (!message) return E_INVALIDARG;
  *message = nullptr;
  // With no path the record starts empty; with a path the whole file is read in binary and parsed
  // by ReadMessageText, whose reason is passed back on failure.
  auto record = std::make_shared<MessageRecord>();
  if (path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("cannot read the message text");
    std::ostringstream text;
    text << file.rdbuf();
    std::string why;
    if (!ReadMessageText(text.str(), &record->saved, &why)) return fail(why);
  }
  // A null entry id becomes an empty one, which FindMessage matches only against an empty lookup
  // id.
  record->entryId = entryId ? entryId : L"";
  // With an empty folder name, AddMessage places the record in a store's Inbox. The model keeps
  // only a weak reference, so the record lives as long as a CMessage holds it.
  Store().AddMessage(record, L"");
  *message = new CMessage(std::move(record));
  return S_OK;
}

// Both values sit on the shared record, so every CMessage over it sees them. OpenById reads
// supportMask to decide whether a reopened message may be written.
HRESULT STDAPICALLTYPE StandinSetMessageOptions(IMessage* message, int saveFailures,
                                                ULONG supportMask) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return E_INVALIDARG;
  m->Record()->saveFailures = saveFailures;
  m->Record()->supportMask = supportMask;
  return S_OK;
}

// The new object is built from the given message's Root(), and the caller owns it.
HRESULT STDAPICALLTYPE StandinReopenMessage(IMessage* message, IMessage** fresh) {
  if (!fresh) return E_INVALIDARG;
  *fresh = nullptr;
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return E_INVALIDARG;
  *fresh = new CMessage(m->Root());
  return S_OK;
}

// The folder is found case-insensitively, or created, directly under the subtree of the store the
// message is in. Whether it was made is not reported.
HRESULT STDAPICALLTYPE StandinPutInFolder(IMessage* message, const wchar_t* folder) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record() || !folder || !*folder) return E_INVALIDARG;
  bool made = false;
  // Within the store the message is in.
  std::string store = Store().StoreOf(m->Record()->folderId);
  m->Record()->folderId = Store().ChildFolder(Store().SubtreeOf(store), folder, true, &made);
  return S_OK;
}

HRESULT STDAPICALLTYPE StandinPutInStore(IMessage* message, const char* store,
                                         const wchar_t* folder) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record() || !store) return E_INVALIDARG;
  // Host store names are turned into model ids by adding the "store:" prefix; a name that does not
  // resolve to a store is rejected.
  std::string id = std::string("store:") + store;
  if (!Store().IsStore(id)) return E_INVALIDARG;
  bool made = false;
  // An empty or missing folder name means the store's Inbox; otherwise a subtree folder of that
  // name is found or created.
  m->Record()->folderId = folder && *folder
                              ? Store().ChildFolder(Store().SubtreeOf(id), folder, true, &made)
                              : Store().InboxOf(id);
  return S_OK;
}

// Returns the full length even when the copy was cut short, so a caller can pass a null buffer
// first to learn the size, then allow one more character for the terminator.
DWORD STDAPICALLTYPE StandinMessageStore(IMessage* message, char* id, DWORD size) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return 0;
  std::string store = Store().StoreOf(m->Record()->folderId);
  if (id && size) lstrcpynA(id, store.c_str(), static_cast<int>(size));
  return static_cast<DWORD>(store.size());
}

// Same effect as StandinSetStoreFault("logon", ..., fails).
void STDAPICALLTYPE StandinSetLogonFails(BOOL fails) { Store().SetFault("logon", L"", fails != FALSE); }

HRESULT STDAPICALLTYPE StandinSetStoreFault(const char* name, const wchar_t* folder, BOOL on) {
  if (!name) return E_INVALIDARG;
  // SetFault returns false for names it does not know (and for "open-folder" turned on with no
  // folder), which becomes E_INVALIDARG.
  return Store().SetFault(name, folder ? folder : L"", on != FALSE) ? S_OK : E_INVALIDARG;
}

HRESULT STDAPICALLTYPE StandinSetBodyStreams(IMessage* message, BOOL shared) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return E_INVALIDARG;
  m->Record()->sharedBodyStream = shared != FALSE;
  return S_OK;
}

// The folder goes under CStoreModel::kSubtreeId. An existing folder of that name, in any case, is
// reused and gives S_FALSE. Either way it becomes the junk folder of the store it belongs to.
HRESULT STDAPICALLTYPE StandinMakeFolder(const wchar_t* name) {
  if (!name || !*name) return E_INVALIDARG;
  bool made = false;
  // The folder made is the store's junk folder.
  Store().SetJunkFolder(Store().ChildFolder(CStoreModel::kSubtreeId, name, true, &made));
  return made ? S_OK : S_FALSE;
}

// Returns the full length of the description from Where, as StandinMessageStore does.
DWORD STDAPICALLTYPE StandinMessageFolder(IMessage* message, wchar_t* name, DWORD size) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return 0;
  std::wstring folder = Store().Where(m->Record()->folderId);
  if (name && size) lstrcpynW(name, folder.c_str(), static_cast<int>(size));
  return static_cast<DWORD>(folder.size());
}

DWORD STDAPICALLTYPE StandinDescribeBodies(IMessage* message, char* text, DWORD size) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return 0;
  // The description covers both the saved record and the message's unsaved working properties.
  std::string description = DescribeBodies(*m->Record(), &m->WorkingProps());
  if (text && size) lstrcpynA(text, description.c_str(), static_cast<int>(size));
  return static_cast<DWORD>(description.size());
}

void STDAPICALLTYPE StandinSessionCounts(LONG* logons, LONG* logoffs) {
  if (logons) *logons = Store().logons.load();
  if (logoffs) *logoffs = Store().logoffs.load();
}

// Writes only the saved state, not unsaved working properties, and replaces any existing file.
HRESULT STDAPICALLTYPE StandinWriteMessage(IMessage* message, const wchar_t* path) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record() || !path) return E_INVALIDARG;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << WriteMessageText(m->Record()->saved);
  return file.good() ? S_OK : E_FAIL;
}

DWORD STDAPICALLTYPE StandinDescribeMessage(IMessage* message, char* text, DWORD size) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return 0;
  std::string description = DescribeMessage(*m->Record(), &m->WorkingProps());
  if (text && size) lstrcpynA(text, description.c_str(), static_cast<int>(size));
  return static_cast<DWORD>(description.size());
}

// Returns -1 for an object that is not one of this library's messages.
LONG STDAPICALLTYPE StandinMessageReads(IMessage* message) {
  CMessage* m = MessageOf(message);
  return m && m->Record() ? m->Record()->propReads.load() : -1;
}

LONG STDAPICALLTYPE StandinAttachmentReads(IMessage* message) {
  CMessage* m = MessageOf(message);
  return m && m->Record() ? m->Record()->attachmentReads.load() : -1;
}

// A kClients session is not counted in logons; its Logoff counts in clientSessionLogoffs instead.
HRESULT STDAPICALLTYPE StandinClientSession(IMAPISession** session) {
  if (!session) return E_INVALIDARG;
  *session = new CSession(CSession::Kind::kClients);
  return S_OK;
}

// MAPILogonEx reads this flag when a default-profile logon decides which kind of session to
// create.
void STDAPICALLTYPE StandinSetDefaultProfile(BOOL clients) { Store().defaultIsClients = clients != FALSE; }

LONG STDAPICALLTYPE StandinClientSessionLogoffs() { return Store().clientSessionLogoffs.load(); }

LONG STDAPICALLTYPE StandinInitializeDepth() { return g_initialized; }
LONG STDAPICALLTYPE StandinLiveObjects() { return LiveObjects(); }
LONG STDAPICALLTYPE StandinLiveBuffers() { return LiveBuffers(); }
LONG STDAPICALLTYPE StandinBadFrees() { return BadFrees(); }

namespace {
// The content of header-only messages, until their download completes.
std::mutex g_heldLock;
// Keyed by raw record pointer: an entry exists from StandinSetHeaderOnly(TRUE) until the matching
// FALSE call puts its content back.
std::map<MessageRecord*, MessageData> g_held;

// The body property ids that header-only mode holds back: the plain body, compressed RTF, and the
// two numeric ids noted inline.
bool IsBodyId(ULONG id) {
  return id == PROP_ID(PR_BODY_W) || id == PROP_ID(PR_RTF_COMPRESSED) || id == 0x1013 /* PR_HTML */ ||
         id == 0x1016 /* PR_NATIVE_BODY_INFO */;
}
}  // namespace

HRESULT STDAPICALLTYPE StandinSetHeaderOnly(IMessage* message, BOOL headerOnly) {
  CMessage* m = MessageOf(message);
  if (!m || !m->Record()) return E_INVALIDARG;
  MessageRecord* record = m->Record();
  std::lock_guard<std::mutex> lock(g_heldLock);
  MessageData& saved = record->saved;
  if (headerOnly) {
    // operator[] creates the entry on first use. Attachments and the next attachment number move
    // into it, and held props are reset.
    MessageData& held = g_held[record];
    held.attachments = std::move(saved.attachments);
    held.nextAttachNum = saved.nextAttachNum;
    saved.attachments.clear();
    held.props.clear();
    // erase returns the next iterator, so the loop advances only when it keeps a property.
    for (auto it = saved.props.begin(); it != saved.props.end();)
      if (IsBodyId(PROP_ID(it->tag))) {
        held.props.push_back(*it);
        it = saved.props.erase(it);
      } else {
        ++it;
      }
    return S_OK;
  }
  auto held = g_held.find(record);
  // S_FALSE when no earlier TRUE call held anything back for this record.
  if (held == g_held.end()) return S_FALSE;  // nothing was held back
  // Held body props are set back into the saved props, and held attachments are appended after any
  // added meanwhile.
  for (Prop& p : held->second.props) SetProp(saved.props, p);
  for (AttachData& a : held->second.attachments) saved.attachments.push_back(std::move(a));
  // The larger attachment number is kept so numbers are not reused. For example, held 3 and saved
  // 1 gives 3.
  if (held->second.nextAttachNum > saved.nextAttachNum) saved.nextAttachNum = held->second.nextAttachNum;
  g_held.erase(held);
  return S_OK;
}

}  // extern "C"
