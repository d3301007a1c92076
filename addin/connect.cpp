#include "addin/connect.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <utility>

#include <oleidl.h>

#include "addin/latebinding.h"
#include "addin/module.h"
#include "addin/scanmessage.h"
#include "foundation/asciitext.h"
#include "foundation/winhandles.h"
#include "mapi/mapiloader.h"
#include "registry/registry.h"

namespace mapilib {

using tarvixlib::CComPtr;
using tarvixlib::CMyStringW;
using tarvixlib::CUniqueBstr;
namespace registry = tarvixlib::registry;

HRESULT CConnect::Create(IUnknown* outer, REFIID iid, void** result) {
  return tarvixlib::CComAggregatableCreate<CConnect>(outer, iid, result);
}

void* CConnect::QueryOther(REFIID iid) noexcept {
  return IsEqualIID(iid, IID_IDispatch) ? static_cast<IDispatch*>(static_cast<IConnect*>(this))
                                        : nullptr;
}

HRESULT CConnect::ConnectTypeInfo(ITypeInfo** info) noexcept {
  *info = nullptr;
  if (!typeInfo_) {
    wchar_t path[MAX_PATH];
    if (!NorvellaModule().ModulePath(path, MAX_PATH)) return TYPE_E_CANTLOADLIBRARY;
    CComPtr<ITypeLib> library;
    HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, library.Out());
    if (FAILED(hr)) return hr;
    hr = library->GetTypeInfoOfGuid(IID_IConnect, typeInfo_.Out());
    if (FAILED(hr)) return hr;
  }
  return typeInfo_.QueryTo(IID_ITypeInfo, reinterpret_cast<void**>(info));
}

HRESULT CConnect::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CConnect::GetTypeInfo(UINT index, LCID, ITypeInfo** info) noexcept {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return ConnectTypeInfo(info);
}

HRESULT CConnect::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                DISPID* ids) noexcept {
  if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  CComPtr<ITypeInfo> info;
  HRESULT hr = ConnectTypeInfo(info.Out());
  if (FAILED(hr)) return hr;
  return DispGetIDsOfNames(info.Get(), names, count, ids);
}

HRESULT CConnect::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, UINT* argumentError) noexcept {
  if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  CComPtr<ITypeInfo> info;
  HRESULT hr = ConnectTypeInfo(info.Out());
  if (FAILED(hr)) return hr;
  return DispInvoke(static_cast<IConnect*>(this), info.Get(), id, flags, params, result, exception,
                    argumentError);
}

// ---- lifecycle and event routing ----

namespace {

// The classes of items that carry mail and its attachments: mail (S/MIME
// included), meeting requests and responses, task requests, sharing
// invitations, posts and delivery reports, whatever interface Outlook
// gives them. Message classes are compared without regard to letter case,
// as MAPI compares them: a class written in another case is the same class.
const wchar_t* const kMailCarryingClasses[] = {
    L"IPM.Note", L"IPM.Schedule.Meeting.", L"IPM.TaskRequest", L"IPM.Sharing", L"IPM.Post",
    L"REPORT.",
};

bool CarriesMail(const wchar_t* messageClass) {
  for (const wchar_t* prefix : kMailCarryingClasses)
    if (tarvixlib::AsciiStartsWithNoCase(messageClass, prefix)) return true;
  return false;
}

// A registry switch: the value as text, empty when it is missing, too long
// or unreadable (the read's result is not looked at).
bool SwitchIs(const char* value, const char* text) {
  char buffer[CConnect::kSwitchSize] = {};
  uint32_t size = CConnect::kSwitchSize;
  registry::ReadStringSize(HKEY_CURRENT_USER, registry::kProductKey, value, buffer, &size);
  buffer[CConnect::kSwitchSize - 1] = 0;
  return tarvixlib::AsciiEqualsNoCase(buffer, text);
}

// The item's MessageClass, empty when it cannot be read.
CMyStringW MessageClassOf(IDispatch* mail) {
  CVariant value;
  if (SUCCEEDED(GetProperty(mail, L"MessageClass", value)) && value.Text())
    return CMyStringW(value.Text());
  return CMyStringW();
}

// MAPIOBJECT: the item's MAPI message; null when there is none.
CComPtr<IUnknown> MapiObjectOf(IDispatch* mail) {
  CVariant value;
  CComPtr<IUnknown> message;
  if (FAILED(GetProperty(mail, L"MAPIOBJECT", value))) return message;
  const VARIANT& v = value.Get();
  if ((v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH) && v.punkVal) message = CComPtr<IUnknown>(v.punkVal);
  return message;
}

// The item a new-mail entry id names. Outlook finds an item of the default
// store by its entry id alone; one of any other store (a second mailbox, an
// Outlook.com account, another data file) only together with that store's
// id, and NewMailEx gives no store: each store of the session is tried.
CComPtr<IDispatch> ItemOfEntryId(IDispatch* session, BSTR entryId) {
  constexpr long kMaxStores = 256;  // far beyond any profile; bounds the walk
  CVariant item, stores, count;
  if (SUCCEEDED(CallMethod(session, L"GetItemFromID", {TextArg(entryId)}, &item)) &&
      item.Dispatch())
    return CComPtr<IDispatch>(item.Dispatch());
  long number = 0;
  if (FAILED(GetProperty(session, L"Stores", stores)) || !stores.Dispatch() ||
      FAILED(GetProperty(stores.Dispatch(), L"Count", count)) || !count.Long(&number))
    return CComPtr<IDispatch>();
  for (long i = 1; i <= number && i <= kMaxStores; ++i) {
    CVariant store, storeId;
    if (FAILED(CallMethod(stores.Dispatch(), L"Item", {LongArg(i)}, &store)) ||
        !store.Dispatch() || FAILED(GetProperty(store.Dispatch(), L"StoreID", storeId)) ||
        !storeId.Text())
      continue;
    if (SUCCEEDED(CallMethod(session, L"GetItemFromID",
                             {TextArg(entryId), TextArg(storeId.Get().bstrVal)}, &item)) &&
        item.Dispatch())
      return CComPtr<IDispatch>(item.Dispatch());
  }
  return CComPtr<IDispatch>();
}

// An event argument as an object, whether Outlook passed it by value or by
// reference.
IDispatch* ObjectArg(const VARIANT& arg) {
  if (arg.vt == VT_DISPATCH) return arg.pdispVal;
  if (arg.vt == (VT_DISPATCH | VT_BYREF) && arg.ppdispVal) return *arg.ppdispVal;
  return nullptr;
}

// The source's connection point for an event interface; null when it has
// none (*hr, when asked, tells why).
CComPtr<IConnectionPoint> PointOf(IUnknown* source, const IID& events, HRESULT* hr = nullptr) {
  CComPtr<IConnectionPointContainer> container;
  CComPtr<IConnectionPoint> point;
  HRESULT result = source ? source->QueryInterface(IID_IConnectionPointContainer,
                                                   container.OutVoid())
                          : E_POINTER;
  if (SUCCEEDED(result)) result = container->FindConnectionPoint(events, point.Out());
  if (FAILED(result)) point.Reset();
  if (hr) *hr = result;
  return point;
}

// Ends an advise made on the source's point for the event interface.
void UnadviseFrom(IUnknown* source, const IID& events, DWORD cookie) {
  if (CComPtr<IConnectionPoint> point = PointOf(source, events)) point->Unadvise(cookie);
}

}  // namespace

const char* const kLegacyProbeKeys[] = {
    "Software\\Microsoft\\Office\\15.0\\Common\\LanguageResources",
    "Software\\Microsoft\\Office\\14.0\\Common\\LanguageResources",
    "Software\\Microsoft\\Office\\12.0\\Common\\LanguageResources",
    "Software\\Microsoft\\Office\\11.0\\Common\\LanguageResources",
};

bool CConnect::LegacyOffice() {
  auto language = [](const char* key) {
    uint32_t value = registry::ReadDwordDefault(HKEY_CURRENT_USER, key, "InstallLanguage", 0);
    if (value == 0) value = registry::ReadDwordDefault(HKEY_CURRENT_USER, key, "SKULanguage", 0);
    return value;
  };
  if (language(kLegacyProbeKeys[3]) == 0) return false;
  for (int i = 0; i < 3; ++i)
    if (language(kLegacyProbeKeys[i]) != 0) return false;
  return true;
}

CConnect::CConnect() : junkFolderName_(LegacyOffice() ? "Junk-E-Mail" : "Junk E-mail") {
  for (int i = 0; i < kSinkCount; ++i) {
    cookies_[i] = kNoCookie;
    sinks_[i] = tarvixlib::CComObjectMake<CEventSink>(this, kSinkTable[i]);
  }
}

CConnect::~CConnect() {
  DestroyQueueWindow();
  // A source may still hold a sink: it must not reach this object.
  for (auto& sink : sinks_) sink->Orphan();
  for (auto& watch : explorers_) watch.sink->Orphan();
  for (auto& watch : folders_) watch.sink->Orphan();
}

HRESULT CConnect::Advise(int index) {
  if (cookies_[index] != kNoCookie) return E_FAIL;
  HRESULT hr = E_POINTER;
  CComPtr<IConnectionPoint> point = PointOf(sources_[index].Get(), *kSinkTable[index].events, &hr);
  if (!point) return hr;
  DWORD cookie = 0;
  hr = point->Advise(static_cast<IDispatch*>(sinks_[index].Get()), &cookie);
  if (SUCCEEDED(hr)) cookies_[index] = cookie;
  return hr;
}

void CConnect::Unadvise(int index) {
  if (cookies_[index] == kNoCookie) return;
  UnadviseFrom(sources_[index].Get(), *kSinkTable[index].events, cookies_[index]);
  cookies_[index] = kNoCookie;
}

namespace {

// The object's identity: two references to one explorer compare equal.
CComPtr<IUnknown> IdentityOf(IDispatch* object) {
  CComPtr<IUnknown> identity;
  if (object) object->QueryInterface(IID_IUnknown, identity.OutVoid());
  return identity;
}

}  // namespace

void CConnect::FollowExplorer(IDispatch* explorer) {
  CComPtr<IUnknown> identity = IdentityOf(explorer);
  if (!identity || explorers_.size() >= kMaxExplorers) return;
  for (const ExplorerWatch& watch : explorers_)
    if (IdentityOf(watch.explorer.Get()).Get() == identity.Get()) return;
  CComPtr<IConnectionPoint> point = PointOf(explorer, IID_OutlookExplorerEvents);
  if (!point) return;
  ExplorerWatch watch{CComPtr<IDispatch>(explorer),
                      tarvixlib::CComObjectMake<CExplorerSink>(this, explorer), 0};
  if (FAILED(point->Advise(static_cast<IDispatch*>(watch.sink.Get()), &watch.cookie))) {
    watch.sink->Orphan();
    return;
  }
  explorers_.push_back(std::move(watch));
}

void CConnect::FollowOpenExplorers() {
  CVariant count;
  long number = 0;
  if (sources_[kSinkNewExplorer] &&
      SUCCEEDED(GetProperty(sources_[kSinkNewExplorer].Get(), L"Count", count)) &&
      count.Long(&number))
    for (long i = 1; i <= number && explorers_.size() < kMaxExplorers; ++i) {
      CVariant explorer;
      if (SUCCEEDED(CallMethod(sources_[kSinkNewExplorer].Get(), L"Item", {LongArg(i)}, &explorer)))
        FollowExplorer(explorer.Dispatch());
    }
  CVariant active;
  if (application_ && SUCCEEDED(CallMethod(application_.Get(), L"ActiveExplorer", {}, &active)))
    FollowExplorer(active.Dispatch());
}

void CConnect::ReleaseExplorer(size_t n) {
  ExplorerWatch watch = std::move(explorers_[n]);
  explorers_.erase(explorers_.begin() + static_cast<std::ptrdiff_t>(n));
  UnadviseFrom(watch.explorer.Get(), IID_OutlookExplorerEvents, watch.cookie);
  watch.sink->Orphan();
}

HRESULT CConnect::OnConnection(IDispatch* application, ext_ConnectMode, IDispatch*,
                               SAFEARRAY**) noexcept {
  CComPtr<IDispatch> app;
  if (!application ||
      FAILED(application->QueryInterface(IID_OutlookApplication, app.OutVoid())) || !app)
    return S_OK;  // not Outlook: stay inactive

  CVariant version;
  activeVersion_ = 0;
  if (SUCCEEDED(GetProperty(app.Get(), L"Version", version)) && version.Text()) {
    wchar_t major[3] = {0, 0, 0};
    std::wcsncpy(major, version.Text(), 2);
    activeVersion_ = std::wcstol(major, nullptr, 10);
  }
  if (activeVersion_ < kFirstActiveVersion) {
    activeVersion_ = 0;
    return S_OK;
  }

  // The junk folder's display name; it keeps its default when Outlook
  // cannot tell it.
  CUniqueBstr mapi(SysAllocString(L"MAPI"));
  CVariant session, folder, name;
  if (SUCCEEDED(CallMethod(app.Get(), L"GetNamespace", {TextArg(mapi.Get())}, &session)) &&
      SUCCEEDED(CallMethod(session.Dispatch(), L"GetDefaultFolder", {LongArg(kJunkFolder)},
                           &folder)) &&
      SUCCEEDED(GetProperty(folder.Dispatch(), L"Name", name)) && name.Text())
    junkFolderName_.AssignAnsiFromWide(name.Text());

  if (SwitchIs(kDeactivateValue, "true")) {
    activeVersion_ = 0;
    return S_OK;
  }
  if (SwitchIs(kOnNewValue, "false")) newMailSinkWanted_ = false;

  application_ = app;
  sources_[kSinkItemSend] = sources_[kSinkNewMailEx] = sources_[kSinkItemLoad] = app;
  // The explorers collection is held: Outlook stops its events once no one
  // holds it.
  CVariant explorers;
  if (SUCCEEDED(GetProperty(app.Get(), L"Explorers", explorers)) && explorers.Dispatch())
    sources_[kSinkNewExplorer] = CComPtr<IDispatch>(explorers.Dispatch());

  // A sink that cannot be connected fails the connection, and the ones
  // connected before it are let go again: Outlook will not disconnect an
  // add-in whose connection failed, and a sink left advised would reach an
  // object that is gone.
  HRESULT hr = Advise(kSinkItemSend);
  if (SUCCEEDED(hr) && newMailSinkWanted_) hr = Advise(kSinkNewMailEx);
  if (SUCCEEDED(hr)) hr = Advise(kSinkItemLoad);
  if (FAILED(hr)) {
    UnadviseAll();
    return hr;
  }
  // Every window is followed, those opened later too; either failing is no
  // failure of the connection (an explorer that comes later is found at
  // the next item load).
  if (sources_[kSinkNewExplorer]) Advise(kSinkNewExplorer);
  FollowOpenExplorers();

  CreateQueueWindow();
  mapi::MAPIInitialize(nullptr);  // its result does not matter here
  // Outlook's own session reaches the stores of the profile it runs; a
  // session of the add-in's own would open the default profile's.
  CVariant mapiObject;
  if (session.Dispatch() && SUCCEEDED(GetProperty(session.Dispatch(), L"MAPIOBJECT", mapiObject)) &&
      (mapiObject.Get().vt == VT_UNKNOWN || mapiObject.Get().vt == VT_DISPATCH) &&
      mapiObject.Get().punkVal) {
    LendClientSession(mapiObject.Get().punkVal);
    sessionLent_ = true;
  }
  return S_OK;
}

void CConnect::UnadviseAll() {
  Unadvise(kSinkItemSend);
  if (newMailSinkWanted_) Unadvise(kSinkNewMailEx);
  Unadvise(kSinkItemLoad);
  Unadvise(kSinkNewExplorer);
  sources_[kSinkNewExplorer] = CComPtr<IDispatch>();
  while (!explorers_.empty()) ReleaseExplorer(explorers_.size() - 1);
  for (FolderWatch& watch : folders_) {
    UnadviseFrom(watch.items.Get(), IID_OutlookItemsEvents, watch.cookie);
    watch.sink->Orphan();
  }
  folders_.clear();
  headerOnly_.clear();
}

HRESULT CConnect::OnDisconnection(ext_DisconnectMode, SAFEARRAY**) noexcept {
  if (activeVersion_ == 0) return S_OK;
  UnadviseAll();
  pending_.clear();
  DestroyQueueWindow();
  if (sessionLent_) LendClientSession(nullptr);
  sessionLent_ = false;
  mapi::MAPIUninitialize();
  return S_OK;
}

HRESULT CConnect::OnAddInsUpdate(SAFEARRAY**) noexcept { return S_OK; }

HRESULT CConnect::OnStartupComplete(SAFEARRAY**) noexcept {
  return activeVersion_ != 0 ? S_OK : E_NOTIMPL;
}

HRESULT CConnect::OnBeginShutdown(SAFEARRAY**) noexcept { return S_OK; }

HWND CConnect::WindowOf(IDispatch* object) {
  if (!object) return nullptr;
  CComPtr<IOleWindow> ole;
  HWND window = nullptr;
  if (FAILED(object->QueryInterface(IID_IOleWindow, ole.OutVoid())) || !ole ||
      FAILED(ole->GetWindow(&window)) || !window || !IsWindow(window))
    return nullptr;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId() ? window : nullptr;
}

HWND CConnect::EventWindow(bool sending) {
  parentWindow_ = nullptr;
  if (!application_) return nullptr;
  const wchar_t* order[2] = {L"ActiveExplorer", L"ActiveInspector"};
  if (sending) std::swap(order[0], order[1]);
  for (const wchar_t* which : order) {
    CVariant window;
    if (SUCCEEDED(CallMethod(application_.Get(), which, {}, &window)) &&
        (parentWindow_ = WindowOf(window.Dispatch())) != nullptr)
      break;
  }
  return parentWindow_;
}

namespace {

const wchar_t kQueueWindowClass[] = L"NorvellaScanQueue";

// The module the queue window's procedure is in: the class is this
// library's.
HINSTANCE QueueModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&QueueModule), &module);
  return module;
}

}  // namespace

void CConnect::CreateQueueWindow() {
  if (queueWindow_) return;
  HINSTANCE module = QueueModule();
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = QueueWindowProc;
  windowClass.hInstance = module;
  windowClass.lpszClassName = kQueueWindowClass;
  // Registered already by another add-in object of this library: the same class.
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return;
  queueWindow_ = CreateWindowExW(0, kQueueWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 module, nullptr);
  if (queueWindow_) SetWindowLongPtrW(queueWindow_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  posted_ = false;
}

void CConnect::DestroyQueueWindow() {
  if (!queueWindow_) return;
  HWND window = queueWindow_;
  queueWindow_ = nullptr;
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  DestroyWindow(window);  // its posted message goes with it
  // Fails while another object of the library still has its window.
  UnregisterClassW(kQueueWindowClass, QueueModule());
  posted_ = false;
}

LRESULT CALLBACK CConnect::QueueWindowProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
  if (message != kScanNextMessage) return DefWindowProcW(window, message, wParam, lParam);
  if (auto* self = reinterpret_cast<CConnect*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
    // Outlook may let go of the add-in inside the scan (a message box runs
    // its loop): the object lives until the scan is done.
    CComPtr<IUnknown> keep(static_cast<IConnect*>(self));
    self->ScanNext();
  }
  return 0;
}

void CConnect::PostNextScan() {
  if (pending_.empty() || posted_) return;
  if (queueWindow_) {
    posted_ = PostMessageW(queueWindow_, kScanNextMessage, 0, 0) != FALSE;
    return;
  }
  // No window of our own: the scans run now, but never inside another.
  while (scanDepth_ == 0 && !pending_.empty()) ScanNext();
}

void CConnect::ScanNext() {
  posted_ = false;
  if (scanDepth_ != 0 || pending_.empty()) return;  // the scan under way posts again
  PendingScan next = std::move(pending_.front());
  pending_.pop_front();
  {
    CNested nested(scanDepth_);
    if (next.explorer)
      ScanSelection(next.explorer.Get());
    else
      ScanNewMail(next.id.c_str());
  }
  PostNextScan();
}

void CConnect::QueueNewMail(const wchar_t* ids) {
  // One scan per mail; the list is walked only as far as the queue has room.
  for (const wchar_t* at = ids; *at && pending_.size() < kMaxPendingEvents;) {
    const wchar_t* comma = std::wcschr(at, L',');
    size_t length = comma ? static_cast<size_t>(comma - at) : std::wcslen(at);
    if (length > 0) pending_.push_back({CComPtr<IDispatch>(), std::wstring(at, length)});
    if (!comma) break;
    at = comma + 1;
  }
  PostNextScan();
}

void CConnect::QueueSelection(IDispatch* explorer) {
  // Only where a window's selection is by then matters: one waits at most
  // per window.
  bool waiting = false;
  for (const PendingScan& scan : pending_)
    if (scan.explorer.Get() == explorer) waiting = true;
  if (!waiting && pending_.size() < kMaxPendingEvents)
    pending_.push_back({CComPtr<IDispatch>(explorer), std::wstring()});
  PostNextScan();
}

void CConnect::OnItemSend(DISPPARAMS* params) {
  // ItemSend(Item, Cancel): DISPPARAMS holds Cancel first.
  if (!params || params->cArgs != 2) return;
  VARIANT& cancel = params->rgvarg[0];
  // Any item whose class carries mail, reached by name whatever its
  // interface: a meeting request is no MailItem.
  CComPtr<IDispatch> mail(ObjectArg(params->rgvarg[1]));
  if (!mail) return;
  CMyStringW messageClass = MessageClassOf(mail.Get());
  if (!CarriesMail(messageClass)) return;
  CVariant saved;
  if (FAILED(GetProperty(mail.Get(), L"Saved", saved))) return;
  if (!saved.Bool() && FAILED(CallMethod(mail.Get(), L"Save", {}, nullptr))) return;
  CComPtr<IUnknown> message = MapiObjectOf(mail.Get());
  if (!message) return;
  bool threat = false;
  {
    CNested nested(scanDepth_);
    threat = ScanMessage(junkFolderName_, message.Get(), EventWindow(true), false, messageClass,
                         false);
  }
  // Only a threat touches the flag: a send that another add-in or a rule
  // cancelled before us stays cancelled.
  if (threat && cancel.vt == (VT_BOOL | VT_BYREF) && cancel.pboolVal)
    *cancel.pboolVal = VARIANT_TRUE;
  // A posted scan that came during this one waited for it.
  PostNextScan();
}

void CConnect::OnNewMailEx(DISPPARAMS* params) {
  if (!params || params->cArgs != 1) return;
  const VARIANT& list = params->rgvarg[0];
  const wchar_t* ids = list.vt == VT_BSTR                                   ? list.bstrVal
                       : list.vt == (VT_BSTR | VT_BYREF) && list.pbstrVal ? *list.pbstrVal
                                                                            : nullptr;
  if (!ids || !*ids || !application_) return;
  QueueNewMail(ids);
}

void CConnect::ScanNewMail(const wchar_t* id) {
  if (!application_ || !id || !*id) return;
  // The namespace is the application's: mail arrives also while Outlook
  // shows no explorer window.
  CVariant session;
  CUniqueBstr mapi(SysAllocString(L"MAPI"));
  if ((FAILED(GetProperty(application_.Get(), L"Session", session)) || !session.Dispatch()) &&
      (FAILED(CallMethod(application_.Get(), L"GetNamespace", {TextArg(mapi.Get())}, &session)) ||
       !session.Dispatch()))
    return;
  CUniqueBstr entryId(SysAllocString(id));
  CComPtr<IDispatch> mail = ItemOfEntryId(session.Dispatch(), entryId.Get());
  if (!mail) return;
  CMyStringW messageClass = MessageClassOf(mail.Get());
  if (!CarriesMail(messageClass) || WaitsForContent(mail.Get())) return;
  CComPtr<IUnknown> message = MapiObjectOf(mail.Get());
  if (message)
    ScanMessage(junkFolderName_, message.Get(), EventWindow(false), true, messageClass, true);
}

bool CConnect::WaitsForContent(IDispatch* item) {
  CVariant state, entryId, parent, folderId, items;
  // Only an item known to hold its headers alone waits: one whose state
  // cannot be read is scanned as it is.
  if (FAILED(GetProperty(item, L"DownloadState", state)) || state.Get().vt != VT_I4 ||
      state.Get().lVal != 0 /* olHeaderOnly */)
    return false;
  if (FAILED(GetProperty(item, L"EntryID", entryId)) || !entryId.Text() || !*entryId.Text())
    return true;  // nothing to find it by later: it is scanned when selected again
  std::wstring id(entryId.Text());
  if (std::find(headerOnly_.begin(), headerOnly_.end(), id) == headerOnly_.end()) {
    if (headerOnly_.size() >= kMaxHeaderOnly) headerOnly_.pop_front();
    headerOnly_.push_back(id);
  }
  // Its folder's items tell when its content has come.
  if (FAILED(GetProperty(item, L"Parent", parent)) || !parent.Dispatch() ||
      FAILED(GetProperty(parent.Dispatch(), L"EntryID", folderId)) || !folderId.Text())
    return true;
  std::wstring folder(folderId.Text());
  for (const FolderWatch& watch : folders_)
    if (watch.folderId == folder) return true;
  if (folders_.size() >= kMaxWatchedFolders ||
      FAILED(GetProperty(parent.Dispatch(), L"Items", items)) || !items.Dispatch())
    return true;
  CComPtr<IConnectionPoint> point = PointOf(items.Dispatch(), IID_OutlookItemsEvents);
  if (!point) return true;
  FolderWatch watch{folder, CComPtr<IDispatch>(items.Dispatch()),
                    tarvixlib::CComObjectMake<CEventSink>(this, kItemChangeEntry), 0};
  if (SUCCEEDED(point->Advise(static_cast<IDispatch*>(watch.sink.Get()), &watch.cookie)))
    folders_.push_back(std::move(watch));
  else
    watch.sink->Orphan();
  return true;
}

void CConnect::OnItemChange(DISPPARAMS* params) {
  if (!params || params->cArgs != 1 || headerOnly_.empty()) return;
  IDispatch* item = ObjectArg(params->rgvarg[0]);
  CVariant entryId, state;
  if (!item || FAILED(GetProperty(item, L"EntryID", entryId)) || !entryId.Text()) return;
  auto waiting = std::find(headerOnly_.begin(), headerOnly_.end(), std::wstring(entryId.Text()));
  if (waiting == headerOnly_.end()) return;
  // Changed, but still without its content: it waits on.
  if (SUCCEEDED(GetProperty(item, L"DownloadState", state)) && state.Get().vt == VT_I4 &&
      state.Get().lVal == 0)
    return;
  std::wstring id = *waiting;
  headerOnly_.erase(waiting);
  // Scanned as the new mail it is, found again by its entry id.
  QueueNewMail(id.c_str());
}

void CConnect::OnItemLoad(DISPPARAMS*) {
  // An explorer Outlook opened without telling (before the add-in was
  // connected, or where its collection gives no events) is found here.
  if (activeVersion_ == 0 || !application_ || !explorers_.empty()) return;
  FollowOpenExplorers();
}

void CConnect::OnNewExplorer(DISPPARAMS* params) {
  if (activeVersion_ == 0 || !params || params->cArgs != 1) return;
  FollowExplorer(ObjectArg(params->rgvarg[0]));
}

void CConnect::OnExplorerClose(IDispatch* explorer) {
  for (size_t i = 0; i < explorers_.size(); ++i)
    if (explorers_[i].explorer.Get() == explorer) {
      ReleaseExplorer(i);
      break;
    }
  // A selection of the closed window waiting to be scanned has nothing left.
  for (auto it = pending_.begin(); it != pending_.end();)
    it = it->explorer.Get() == explorer ? pending_.erase(it) : std::next(it);
}

void CConnect::OnExplorerSelectionChange(IDispatch* explorer) {
  if (explorer) QueueSelection(explorer);
}

void CConnect::ScanSelection(IDispatch* explorer) {
  CVariant selection, count;
  if (!explorer || FAILED(GetProperty(explorer, L"Selection", selection)) ||
      FAILED(GetProperty(selection.Dispatch(), L"Count", count)))
    return;
  long number = 0;
  if (!count.Long(&number) || number < 1) return;
  CVariant item;
  if (FAILED(CallMethod(selection.Dispatch(), L"Item", {LongArg(1)}, &item))) return;
  CComPtr<IDispatch> mail(item.Dispatch());
  if (!mail) return;
  CMyStringW messageClass = MessageClassOf(mail.Get());
  if (!CarriesMail(messageClass) || WaitsForContent(mail.Get())) return;
  // A draft is not scanned as received mail. Posts, task requests and
  // reports have no Sent: for them, and wherever Sent cannot be read, the
  // message's own unsent flag decides in the scan.
  CVariant sent;
  if (SUCCEEDED(GetProperty(mail.Get(), L"Sent", sent)) && !sent.Bool()) return;
  CComPtr<IUnknown> message = MapiObjectOf(mail.Get());
  if (!message) return;
  // The window the selection was made in owns what the scan shows.
  HWND parent = WindowOf(explorer);
  if (parent) parentWindow_ = parent;
  else parent = EventWindow(false);
  ScanMessage(junkFolderName_, message.Get(), parent, true, messageClass, false);
}

}  // namespace mapilib
