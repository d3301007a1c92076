/*
 * Implements a scriptable model of a mail client's automation objects, in which an add-in under
 * test can call, advise and hold objects while the model records what it does. CDispatchObject is
 * a generic IDispatch whose members are lambdas registered by name, with each DISPID equal to the
 * member's position plus one. It also carries connection points (CConnectionPoint) and, on
 * request, an IOleWindow. COutlookModel builds the application, namespace, stores, folders,
 * explorers, inspectors and items from these objects, and its lambdas read the specs, selections
 * and windows it keeps. Fire* methods push events through CDispatchObject::Fire into every advised
 * sink, timed and nested through CFiring, and explorers and inspectors are reached only through
 * weak pointers. HeldObjects reports which objects still have references beyond the model's own.
 */
#include "outlookmodel.h"

#include <olectl.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "addin/outlookids.h"
#include "foundation/winhandles.h"

namespace tarvixstandin {
namespace outlook {

const IID IID_Application = outlookids::kApplication;
const IID IID_MailItem = outlookids::kMailItem;
const IID IID_ApplicationEvents = outlookids::kApplicationEvents;
// The item interfaces of Outlook's type library that are not _MailItem.
const IID IID_MeetingItem = {0x00063062, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_TaskRequestItem = {0x00063036, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_TaskRequestAcceptItem = {0x00063038, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_TaskRequestDeclineItem = {0x00063039, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_TaskRequestUpdateItem = {0x00063037, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_SharingItem = {0x00063130, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_PostItem = {0x00063024, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ReportItem = {0x00063026, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ApplicationEvents10 = outlookids::kApplicationEvents10;
const IID IID_ApplicationEvents11 = outlookids::kApplicationEvents11;
const IID IID_ExplorerEvents = outlookids::kExplorerEvents;
const IID IID_ExplorersEvents = outlookids::kExplorersEvents;
const IID IID_ItemsEvents = outlookids::kItemsEvents;
const wchar_t kMainWindowTitle[] = L"Inbox - Outlook stand-in";

namespace {

// Compares case-insensitively, one character at a time, and both strings must end together: "mapi"
// matches L"MAPI", but "MAP" does not, because b[3] is still non-zero; b must be NUL-terminated.
bool SameName(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return i == a.size() && b[i] == 0;
}

// VariantInit overwrites the slot without clearing it, so it must hold nothing owned; a null
// pointer, which means the caller wants no result, is ignored.
void SetBool(VARIANT* v, bool value) {
  if (!v) return;
  VariantInit(v);
  v->vt = VT_BOOL;
  v->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// Copies by length, so embedded NULs survive, and an empty string gives a zero-length BSTR rather
// than a null one.
void SetText(VARIANT* v, const std::wstring& text) {
  if (!v) return;
  VariantInit(v);
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// The VARIANT gets its own reference, which the receiver or a later VariantClear releases; a null
// object still gives VT_DISPATCH, which a script sees as Nothing.
void SetObject(VARIANT* v, IDispatch* object) {
  if (!v) return;
  VariantInit(v);
  v->vt = VT_DISPATCH;
  v->pdispVal = object;
  if (object) object->AddRef();
}

// The value of an argument as a long (by value or by reference).
bool ArgLong(VARIANT* arg, long* value) {
  VARIANT copy;
  VariantInit(&copy);
  if (FAILED(VariantChangeType(&copy, arg, 0, VT_I4))) return false;
  *value = copy.lVal;
  return true;
}

// Numbers and other convertible types come back as their text, a null BSTR becomes an empty
// string, and the converted copy is cleared to free its BSTR.
bool ArgText(VARIANT* arg, std::wstring* text) {
  VARIANT copy;
  VariantInit(&copy);
  if (FAILED(VariantChangeType(&copy, arg, 0, VT_BSTR))) return false;
  *text = copy.bstrVal ? std::wstring(copy.bstrVal, SysStringLen(copy.bstrVal)) : L"";
  VariantClear(&copy);
  return true;
}

// The connection points of a container, in the order they were added.
class CEnumConnectionPoints final : public tarvixlib::CComObject<IEnumConnectionPoints> {
public:
  // Taking the start position lets Clone begin at the same place as its source.
  CEnumConnectionPoints(std::vector<CComPtr<IConnectionPoint>> points, size_t next)
      : points_(std::move(points)), next_(next) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, LPCONNECTIONPOINT* points,
                                 ULONG* fetched) noexcept override {
    if (fetched) *fetched = 0;
    // Under the enumerator contract, a caller asking for more than one item must pass fetched to
    // learn how many it got.
    if (!points || (count != 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    // With 3 points, next_ at 2 and count 2, only one point is returned, fetched becomes 1 and the
    // result is S_FALSE.
    for (; n < count && next_ < points_.size(); ++n, ++next_) {
      points[n] = points_[next_].Get();
      // Each pointer handed out carries a reference that the caller releases.
      points[n]->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) noexcept override {
    // Skipping past the end parks the cursor at the end: with 3 points and next_ at 1, Skip(5)
    // leaves next_ at 3 and returns S_FALSE.
    if (count > points_.size() - next_) {
      next_ = points_.size();
      return S_FALSE;
    }
    next_ += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() noexcept override {
    next_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** copy) noexcept override {
    if (!copy) return E_POINTER;
    *copy = tarvixlib::CComObjectMake<CEnumConnectionPoints>(points_, next_).Detach();
    return S_OK;
  }

private:
  // Owned references, kept for the enumerator's life.
  std::vector<CComPtr<IConnectionPoint>> points_;
  // Index of the next point Next returns.
  size_t next_;
};

}  // namespace

namespace {

// Ties each item kind to its script name, to its message-class prefix, to the interface its item
// answers and to whether the item has a Sent property.
struct KindEntry {
  ItemKind kind;
  const char* name;        // as a script names it
  const wchar_t* prefix;   // the classes Outlook makes this kind of
  const IID* iid;
  bool hasSent;
};
// Longer prefixes first: the first match wins.
const KindEntry kKinds[] = {
    {ItemKind::kMeeting, "meeting", L"IPM.Schedule.Meeting.", &IID_MeetingItem, true},
    {ItemKind::kTaskAccept, "task-accept", L"IPM.TaskRequest.Accept", &IID_TaskRequestAcceptItem, false},
    {ItemKind::kTaskDecline, "task-decline", L"IPM.TaskRequest.Decline", &IID_TaskRequestDeclineItem, false},
    {ItemKind::kTaskUpdate, "task-update", L"IPM.TaskRequest.Update", &IID_TaskRequestUpdateItem, false},
    {ItemKind::kTaskRequest, "task-request", L"IPM.TaskRequest", &IID_TaskRequestItem, false},
    {ItemKind::kSharing, "sharing", L"IPM.Sharing", &IID_SharingItem, true},
    {ItemKind::kPost, "post", L"IPM.Post", &IID_PostItem, false},
    {ItemKind::kReport, "report", L"REPORT.", &IID_ReportItem, false},
    {ItemKind::kMail, "mail", L"", &IID_MailItem, true},
};

// A kind missing from the table falls back to the last entry, the mail one.
const KindEntry& EntryOf(ItemKind kind) {
  for (const KindEntry& e : kKinds)
    if (e.kind == kind) return e;
  return kKinds[sizeof kKinds / sizeof kKinds[0] - 1];
}

}  // namespace

// Takes the first entry whose prefix matches the start of the class, ignoring case.
// "IPM.TaskRequest.Accept.X" matches task-accept before the shorter task-request prefix. The mail
// entry's empty prefix matches any class, so "IPM.Note" ends there, and so does
// "IPM.Schedule.Meeting" without the trailing dot.
ItemKind KindOfClass(const std::wstring& messageClass) {
  for (const KindEntry& e : kKinds) {
    size_t n = std::wcslen(e.prefix);
    if (messageClass.size() < n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i)
      same = std::towlower(messageClass[i]) == std::towlower(e.prefix[i]);
    if (same) return e.kind;
  }
  return ItemKind::kMail;
}

// Exact, case-sensitive match on the script names; an unknown name returns false and leaves *kind
// untouched.
bool KindByName(const std::string& name, ItemKind* kind) {
  for (const KindEntry& e : kKinds)
    if (name == e.name) {
      *kind = e.kind;
      return true;
    }
  return false;
}

// Readable names for messages; L"item" covers values outside the enumeration.
const wchar_t* KindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::kMail: return L"mail item";
    case ItemKind::kMeeting: return L"meeting item";
    case ItemKind::kTaskRequest: return L"task request item";
    case ItemKind::kTaskAccept: return L"task request accept item";
    case ItemKind::kTaskDecline: return L"task request decline item";
    case ItemKind::kTaskUpdate: return L"task request update item";
    case ItemKind::kSharing: return L"sharing item";
    case ItemKind::kPost: return L"post item";
    case ItemKind::kReport: return L"report item";
  }
  return L"item";
}

// Decides whether MakeMailItem gives an item a Sent getter.
bool KindHasSent(ItemKind kind) { return EntryOf(kind).hasSent; }

// ---- CDispatchObject ----

CDispatchObject::CDispatchObject(const wchar_t* what) : what_(what) {}

// A point can outlive this container through references handed out by FindConnectionPoint and the
// enumerator, so each point is told before the container goes.
CDispatchObject::~CDispatchObject() {
  for (auto& point : points_) point->Orphan();
}

// Position sets the DISPID, so members must not be reordered once scripts may hold ids. With
// duplicate names, GetIDsOfNames resolves to the last entry while Calls reads the first.
void CDispatchObject::AddMember(const wchar_t* name, Member member) {
  members_.push_back(Entry{name, std::move(member)});
}

// Any call without the property-get flag, such as a plain method call or a put, gets
// DISP_E_MEMBERNOTFOUND; arguments are ignored.
void CDispatchObject::AddGetter(const wchar_t* name, std::function<HRESULT(VARIANT*)> get) {
  AddMember(name, [get](WORD flags, const std::vector<VARIANT*>&, VARIANT* result) -> HRESULT {
    if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    return get(result);
  });
}

// Adds one point per event interface; dispids lists what that point carries, and Fire uses it to
// route an event.
void CDispatchObject::AddEvents(const IID& events, const char* name, std::vector<DISPID> dispids) {
  points_.push_back(tarvixlib::CComObjectMake<CConnectionPoint>(
      events, name, std::move(dispids), static_cast<IConnectionPointContainer*>(this)));
}

// Applies to every point of that interface; a negative limit means no limit, as Advise checks only
// limits of zero or more.
void CDispatchObject::LimitAdvises(const IID& events, int advises) {
  for (auto& point : points_)
    if (IsEqualIID(point->Events(), events)) point->LimitAdvises(advises);
}

// A dispid listed on several points fires on each of them. ItemSend, for example, reaches sinks of
// all three application interfaces, and the result is the total number of sinks invoked; after
// Disconnect nothing fires.
int CDispatchObject::Fire(DISPID dispid, std::vector<VARIANT> args) {
  int called = 0;
  if (disconnected_) return 0;
  for (auto& point : points_)
    if (point->Has(dispid)) called += point->Fire(dispid, args);
  return called;
}

// Total over every point, whatever its interface.
size_t CDispatchObject::SinkCount() const {
  size_t sinks = 0;
  for (auto& point : points_) sinks += point->SinkCount();
  return sinks;
}

// Only the first point of the given interface counts; 0 when there is none.
size_t CDispatchObject::SinkCount(const IID& events) const {
  for (auto& point : points_)
    if (IsEqualIID(point->Events(), events)) return point->SinkCount();
  return 0;
}

int CDispatchObject::Advises() const {
  int advises = 0;
  for (auto& point : points_) advises += point->Advises();
  return advises;
}

int CDispatchObject::Unadvises() const {
  int unadvises = 0;
  for (auto& point : points_) unadvises += point->Unadvises();
  return unadvises;
}

// Gives text such as "ApplicationEvents 1, ApplicationEvents_10 0", in the order the points were
// added.
std::string CDispatchObject::SinksByInterface() const {
  std::string text;
  for (auto& point : points_)
    text += (text.empty() ? "" : ", ") + point->Name() + " " + std::to_string(point->SinkCount());
  return text;
}

// Number of Invoke dispatches to the first member of that name, ignoring case; 0 for a name never
// added.
int CDispatchObject::Calls(const wchar_t* name) const {
  for (const Entry& e : members_)
    if (SameName(e.name, name)) return e.calls;
  return 0;
}

// No type information is offered, so callers must resolve names through GetIDsOfNames.
HRESULT CDispatchObject::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CDispatchObject::GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept { return E_NOTIMPL; }

// Only the first name is resolved, to position plus one, so the third member gets DISPID 3. Any
// further names, which are named arguments, fail the whole call even though ids[0] may be set.
HRESULT CDispatchObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                       DISPID* ids) noexcept {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  for (UINT n = 0; n < count; ++n) ids[n] = DISPID_UNKNOWN;
  for (size_t i = 0; i < members_.size(); ++i)
    if (names[0] && SameName(members_[i].name, names[0])) ids[0] = static_cast<DISPID>(i + 1);
  if (ids[0] == DISPID_UNKNOWN || count > 1) hr = DISP_E_UNKNOWNNAME;  // no named arguments
  return hr;
}

// A disconnected object refuses everything, and the DISPID is range-checked before members_ is
// indexed. Named arguments are accepted only for puts, where the property-put value arrives named.
HRESULT CDispatchObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO*, UINT* argError) noexcept {
  if (disconnected_) return RPC_E_DISCONNECTED;
  if (id < 1 || static_cast<size_t>(id) > members_.size()) return DISP_E_MEMBERNOTFOUND;
  std::vector<VARIANT*> args;
  if (params) {
    if (params->cNamedArgs > 0 && !(flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)))
      return DISP_E_NONAMEDARGS;
    // rgvarg holds the last argument first, so GetItemFromID(id, store) arrives as {store, id} and
    // leaves here as args = {id, store}.
    for (UINT i = params->cArgs; i > 0; --i) args.push_back(&params->rgvarg[i - 1]);
  }
  if (argError) *argError = 0;
  Entry& entry = members_[static_cast<size_t>(id - 1)];
  // Counted before the member runs, so failed calls count too.
  ++entry.calls;
  return entry.member(flags, args, result);
}

// The enumerator gets references of its own to the points as they are now; it is not refused after
// Disconnect, unlike FindConnectionPoint.
HRESULT CDispatchObject::EnumConnectionPoints(IEnumConnectionPoints** points) noexcept {
  if (!points) return E_POINTER;
  *points = nullptr;
  std::vector<CComPtr<IConnectionPoint>> all;
  for (auto& point : points_) all.emplace_back(point.Get());
  *points = tarvixlib::CComObjectMake<CEnumConnectionPoints>(std::move(all), 0).Detach();
  return S_OK;
}

// An interface with no point gets CONNECT_E_NOCONNECTION, and the returned point carries a
// reference for the caller.
HRESULT CDispatchObject::FindConnectionPoint(REFIID iid, IConnectionPoint** point) noexcept {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (disconnected_) return RPC_E_DISCONNECTED;
  for (auto& own : points_)
    if (IsEqualIID(own->Events(), iid)) {
      *point = own.Get();
      (*point)->AddRef();
      return S_OK;
    }
  return CONNECT_E_NOCONNECTION;
}

// The handle comes from the callback set by SetWindow. Objects without one never expose IOleWindow
// (see QueryInterface), and a callback failure such as RPC_E_DISCONNECTED is passed through.
HRESULT CDispatchObject::GetWindow(HWND* window) noexcept {
  if (!window) return E_INVALIDARG;
  *window = nullptr;
  if (!window_) return E_FAIL;
  HWND found = nullptr;
  HRESULT hr = window_(&found);
  if (FAILED(hr)) return hr;
  *window = found;
  return S_OK;
}

HRESULT CDispatchObject::ContextSensitiveHelp(BOOL) noexcept { return E_NOTIMPL; }

// Hides IConnectionPointContainer from objects that have no events and IOleWindow from objects
// that have no window callback before the base lookup runs. A folder therefore refuses the
// container query while its items object answers it.
HRESULT CDispatchObject::QueryInterface(REFIID iid, void** result) noexcept {
  if (result && ((IsEqualIID(iid, IID_IConnectionPointContainer) && points_.empty()) ||
                 (IsEqualIID(iid, IID_IOleWindow) && !window_))) {
    *result = nullptr;
    return E_NOINTERFACE;
  }
  return Base::QueryInterface(iid, result);
}

// An interface registered with AnswerAs is answered with this object's IDispatch, but only while
// its flag, if any, is true at the moment of the query; so changing spec->answersMailItem changes
// what a later query gets.
void* CDispatchObject::QueryOther(REFIID iid) noexcept {
  for (const Answer& answer : answers_)
    if (IsEqualIID(answer.iid, iid) && (!answer.when || *answer.when))
      return static_cast<IDispatch*>(this);
  return nullptr;
}

// ---- CConnectionPoint ----

HRESULT CConnectionPoint::GetConnectionInterface(IID* iid) noexcept {
  if (!iid) return E_POINTER;
  *iid = events_;
  return S_OK;
}

// After the container is gone, *container stays null and the result is E_UNEXPECTED.
HRESULT CConnectionPoint::GetConnectionPointContainer(
    IConnectionPointContainer** container) noexcept {
  if (!container) return E_POINTER;
  *container = container_;
  if (!container_) return E_UNEXPECTED;
  container_->AddRef();
  return S_OK;
}

// The limit counts successful advises ever made, since Unadvise never lowers advises_: with a
// limit of 1, advise, unadvise, advise again gets CONNECT_E_ADVISELIMIT.
HRESULT CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) noexcept {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  if (adviseLimit_ >= 0 && advises_ >= adviseLimit_) return CONNECT_E_ADVISELIMIT;
  // Outlook asks the sink for the event interface itself.
  CComPtr<IDispatch> events;
  // A sink that answers only IDispatch and not the event interface itself is refused with
  // CONNECT_E_CANNOTCONNECT.
  if (FAILED(sink->QueryInterface(events_, reinterpret_cast<void**>(events.Out()))) || !events)
    return CONNECT_E_CANNOTCONNECT;
  *cookie = nextCookie_++;
  sinks_[*cookie] = events;
  ++advises_;
  return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD cookie) noexcept {
  ++unadvises_;  // counted even when it names no connection: that is a fault too
  // An unknown or already used cookie gets CONNECT_E_NOCONNECTION.
  return sinks_.erase(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
}

// Enumerating connections is not supported.
HRESULT CConnectionPoint::EnumConnections(IEnumConnections** connections) noexcept {
  if (connections) *connections = nullptr;
  return E_NOTIMPL;
}

bool CConnectionPoint::Has(DISPID dispid) const {
  for (DISPID own : dispids_)
    if (own == dispid) return true;
  return false;
}

// args come in script order. The copies are shallow, so a by-reference argument such as ItemSend's
// cancel flag points at the caller's variable and any sink's write reaches it; the caller keeps
// ownership and clears the originals.
int CConnectionPoint::Fire(DISPID dispid, std::vector<VARIANT>& args) {
  // DISPPARAMS holds the last argument first.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  // No arguments gives a null rgvarg with a count of 0.
  DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                       static_cast<UINT>(reversed.size()), 0};
  // A sink may unadvise while it runs: call a copy of the list.
  std::vector<CComPtr<IDispatch>> sinks;
  for (auto& [cookie, sink] : sinks_) sinks.push_back(sink);
  // Sink results are ignored; the count returned is the number of sinks called, not of calls that
  // succeeded.
  for (const CComPtr<IDispatch>& sink : sinks)
    sink->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
  return static_cast<int>(sinks.size());
}

// ---- COutlookModel ----

COutlookModel::CFiring::CFiring(COutlookModel& model, const char* kind)
    : model_(model), kind_(kind) {
  if (++model_.firing_ > model_.deepestFiring_) model_.deepestFiring_ = model_.firing_;
  QueryPerformanceCounter(&start_);
}

// Records the elapsed time in milliseconds: 3000 ticks at a 10,000,000 Hz frequency give 0.3 ms.
COutlookModel::CFiring::~CFiring() {
  LARGE_INTEGER end, frequency;
  QueryPerformanceCounter(&end);
  QueryPerformanceFrequency(&frequency);
  model_.NoteCall(kind_, 1000.0 * static_cast<double>(end.QuadPart - start_.QuadPart) /
                             static_cast<double>(frequency.QuadPart));
  --model_.firing_;
}

// Keeps only the longest time per kind, adding a kind on its first call.
void COutlookModel::NoteCall(const char* kind, double ms) {
  for (auto& [name, longest] : longest_)
    if (name == kind) {
      if (ms > longest) longest = ms;
      return;
    }
  longest_.emplace_back(kind, ms);
}

// An inspector: the item it shows and, once displayed, its compose window.
// Its object reaches it only through a weak reference, so that an add-in
// holding the object past the model's end gets failures, not a crash.
struct COutlookModel::Inspector {
  // The item's id, by which InspectorOf finds the inspector again.
  std::wstring id;
  CDispatchObject* item = nullptr;  // the model's, not counted
  // The object handed to scripts; it can outlive this record.
  CComPtr<CDispatchObject> object;
  tarvixlib::CUniqueWindow window;  // while displayed
  bool done = false;                // closed: every call fails
};

// An explorer: its window (the host's, or one of its own) and its
// selection. Its object reaches it through a weak reference, as an
// inspector's does.
struct COutlookModel::ExplorerRecord {
  // One-based position in explorers_, used by OpenExplorer, ExplorerAt and the numbered
  // operations.
  int number = 0;
  // The object handed to scripts; its lambdas reach this record only weakly.
  CComPtr<CDispatchObject> object;
  // The host's window for explorer 1 when ShowExplorer was given one; otherwise own's window.
  HWND window = nullptr;
  tarvixlib::CUniqueWindow own;  // when the model made the window
  std::vector<std::wstring> selection;
  // Closed records stay in explorers_ so later explorer numbers do not shift.
  bool closed = false;
};

// Builds the fixed objects. Getters that read members such as storesObject_ do so at call time, so
// it does not matter that storesObject_ is made after the Stores getter.
COutlookModel::COutlookModel(const wchar_t* version, const wchar_t* junkName)
    : version_(version), junkName_(junkName) {
  using tarvixlib::CComObjectMake;
  explorersObject_ = CComObjectMake<CDispatchObject>(L"explorers");
  explorersObject_->AddEvents(IID_ExplorersEvents, "ExplorersEvents", {kDispNewExplorer});
  // Counts open explorers only.
  explorersObject_->AddGetter(L"Count", [this](VARIANT* r) {
    VariantInit(r);
    r->vt = VT_I4;
    r->lVal = 0;
    for (auto& e : explorers_) r->lVal += e->closed ? 0 : 1;
    return S_OK;
  });
  // One-based over open explorers, skipping closed ones: with explorer 1 closed and 2 and 3 open,
  // Item(1) gives explorer 2. An index of 0 or less never reaches zero and gets DISP_E_BADINDEX.
  explorersObject_->AddMember(L"Item", [this](WORD, const std::vector<VARIANT*>& args,
                                              VARIANT* r) -> HRESULT {
    long index = 0;
    if (args.size() != 1 || !ArgLong(args[0], &index)) return DISP_E_BADPARAMCOUNT;
    for (auto& e : explorers_)
      if (!e->closed && --index == 0) {
        SetObject(r, e->object.Get());
        return S_OK;
      }
    return DISP_E_BADINDEX;
  });
  application_ = CComObjectMake<CDispatchObject>(L"application");
  namespace_ = CComObjectMake<CDispatchObject>(L"namespace");
  junkFolder_ = CComObjectMake<CDispatchObject>(L"junk folder");
  application_->AnswerAs(IID_Application);
  // Three interfaces carry ItemSend, so a sink on any of them sees it, and only
  // ApplicationEvents_11 carries NewMailEx and ItemLoad.
  application_->AddEvents(IID_ApplicationEvents, "ApplicationEvents", {kDispItemSend});
  application_->AddEvents(IID_ApplicationEvents10, "ApplicationEvents_10", {kDispItemSend});
  application_->AddEvents(IID_ApplicationEvents11, "ApplicationEvents_11",
                          {kDispItemSend, kDispNewMailEx, kDispItemLoad});

  application_->AddGetter(L"Version", [this](VARIANT* r) {
    SetText(r, version_);
    return S_OK;
  });
  // Only "MAPI", in any case, is answered; namespaceFails_ lets a test make this fail.
  application_->AddMember(L"GetNamespace", [this](WORD, const std::vector<VARIANT*>& args,
                                                  VARIANT* r) -> HRESULT {
    std::wstring type;
    if (args.size() != 1 || !ArgText(args[0], &type)) return DISP_E_BADPARAMCOUNT;
    if (namespaceFails_ || !SameName(type, L"MAPI")) return E_FAIL;
    SetObject(r, namespace_.Get());
    return S_OK;
  });
  // OpenExplorer(0) is the last entry of explorerOrder_, which FrontExplorer moves to the end.
  application_->AddMember(L"ActiveExplorer", [this](WORD, const std::vector<VARIANT*>&,
                                                    VARIANT* r) -> HRESULT {
    // The one in front; Nothing while no explorer is open.
    ExplorerRecord* front = OpenExplorer(0);
    SetObject(r, front ? front->object.Get() : nullptr);
    return S_OK;
  });
  application_->AddGetter(L"Explorers", [this](VARIANT* r) -> HRESULT {
    SetObject(r, explorersObject_.Get());
    return S_OK;
  });
  application_->AddMember(L"ActiveInspector", [this](WORD, const std::vector<VARIANT*>&,
                                                     VARIANT* r) -> HRESULT {
    SetObject(r, ActiveInspector());  // Nothing while no inspector is open
    return S_OK;
  });
  application_->AddGetter(L"Session", [this](VARIANT* r) -> HRESULT {
    SetObject(r, namespace_.Get());
    return S_OK;
  });

  // The VARIANT gets its own reference to the session for the caller to release.
  namespace_->AddGetter(L"MAPIOBJECT", [this](VARIANT* r) -> HRESULT {
    if (namespaceFails_ || !mapiSession_) return E_FAIL;
    r->vt = VT_UNKNOWN;
    r->punkVal = mapiSession_.Get();
    r->punkVal->AddRef();
    return S_OK;
  });
  // Only kFolderJunk is answered; any other folder number gets E_FAIL.
  namespace_->AddMember(L"GetDefaultFolder", [this](WORD, const std::vector<VARIANT*>& args,
                                                    VARIANT* r) -> HRESULT {
    long folder = 0;
    if (args.size() != 1 || !ArgLong(args[0], &folder)) return DISP_E_BADPARAMCOUNT;
    if (namespaceFails_ || folder != kFolderJunk) return E_FAIL;
    SetObject(r, junkFolder_.Get());
    return S_OK;
  });
  // Resolves an entry id to its item, with the store match taken into account. An item with no
  // store of its own belongs to the default store: with no store argument it is found, but asked
  // for with store "S2" it gets kNotFound. An item in "S2" is found only when "S2" is given; an
  // unknown id gets kInvalidEntryId.
  namespace_->AddMember(L"GetItemFromID", [this](WORD, const std::vector<VARIANT*>& args,
                                                 VARIANT* r) -> HRESULT {
    std::wstring id, store;
    if (args.empty() || args.size() > 2 || !ArgText(args[0], &id)) return DISP_E_BADPARAMCOUNT;
    // EntryIDStore is optional: a missing argument comes as VT_ERROR.
    VARIANT* storeArg = args.size() == 2 ? args[1] : nullptr;
    // Scripts pass variables by reference, so one level of VARIANT reference is unwrapped first.
    if (storeArg && storeArg->vt == (VT_BYREF | VT_VARIANT) && storeArg->pvarVal)
      storeArg = storeArg->pvarVal;
    bool storeGiven = storeArg && storeArg->vt != VT_ERROR && storeArg->vt != VT_EMPTY;
    if (storeGiven && !ArgText(storeArg, &store)) return DISP_E_TYPEMISMATCH;
    // An empty store string counts as no store given.
    if (store.empty()) storeGiven = false;
    MailSpec* spec = Spec(id);
    CDispatchObject* item = Item(id);
    constexpr HRESULT kInvalidEntryId = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0107);
    constexpr HRESULT kNotFound = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x010F);
    if (!item || !spec) return kInvalidEntryId;
    // Without a store id Outlook looks in the default store only.
    std::wstring itemStore = spec->store.empty() ? DefaultStoreId() : spec->store;
    if (storeGiven ? itemStore != store : itemStore != DefaultStoreId()) return kNotFound;
    SetObject(r, item);
    return S_OK;
  });
  namespace_->AddGetter(L"Stores", [this](VARIANT* r) -> HRESULT {
    if (namespaceFails_) return E_FAIL;
    SetObject(r, storesObject_.Get());
    return S_OK;
  });
  // Starts with no stores until SetStores fills storeObjects_.
  storesObject_ = CComObjectMake<CDispatchObject>(L"stores");
  storesObject_->AddGetter(L"Count", [this](VARIANT* r) {
    VariantInit(r);
    r->vt = VT_I4;
    r->lVal = static_cast<long>(storeObjects_.size());
    return S_OK;
  });
  // A string index is matched against store display names, ignoring case. Anything else is a
  // one-based number: with two stores, Item(2) is storeObjects_[1] and Item(0) gets
  // DISP_E_BADINDEX. Item("1") looks for a store named "1".
  storesObject_->AddMember(L"Item", [this](WORD, const std::vector<VARIANT*>& args,
                                           VARIANT* r) -> HRESULT {
    if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
    long index = 0;
    std::wstring name;
    VARIANT* arg = args[0];
    if (arg->vt == (VT_BYREF | VT_VARIANT) && arg->pvarVal) arg = arg->pvarVal;
    if (arg->vt == VT_BSTR || arg->vt == (VT_BSTR | VT_BYREF)) {
      // By the default property, DisplayName.
      if (!ArgText(arg, &name)) return DISP_E_TYPEMISMATCH;
      for (size_t i = 0; i < stores_.size(); ++i)
        if (SameName(stores_[i].name, name.c_str())) {
          SetObject(r, storeObjects_[i].Get());
          return S_OK;
        }
      return DISP_E_BADINDEX;
    }
    if (!ArgLong(arg, &index)) return DISP_E_TYPEMISMATCH;
    if (index < 1 || static_cast<size_t>(index) > storeObjects_.size()) return DISP_E_BADINDEX;
    SetObject(r, storeObjects_[static_cast<size_t>(index - 1)].Get());
    return S_OK;
  });
  junkFolder_->AddGetter(L"Name", [this](VARIANT* r) {
    SetText(r, junkName_);
    return S_OK;
  });
}

// Destroying the windows here keeps them from outliving the model.
COutlookModel::~COutlookModel() {
  // Inspectors still held elsewhere are done from now on.
  for (auto& inspector : inspectors_) {
    inspector->window.Reset();
    inspector->done = true;
  }
}

// Replaces every store object. Each getter captures its own copy of the id and name, so store
// objects a script still holds keep answering with the old values.
void COutlookModel::SetStores(const std::vector<StoreSpec>& stores) {
  stores_ = stores;
  storeObjects_.clear();
  for (const StoreSpec& spec : stores_) {
    auto store = tarvixlib::CComObjectMake<CDispatchObject>((L"store " + spec.name).c_str());
    std::wstring id = spec.id, name = spec.name;
    store->AddGetter(L"StoreID", [id](VARIANT* r) {
      SetText(r, id);
      return S_OK;
    });
    store->AddGetter(L"DisplayName", [name](VARIANT* r) {
      SetText(r, name);
      return S_OK;
    });
    storeObjects_.push_back(store);
  }
}

// The first store flagged as default; an empty string when none is.
std::wstring COutlookModel::DefaultStoreId() const {
  for (const StoreSpec& s : stores_)
    if (s.isDefault) return s.id;
  return L"";
}

// Only the first call has effect. A window passed in is not owned, so closing explorer 1 hides it
// rather than destroying it, while a null window makes the model create and own one.
void COutlookModel::ShowExplorer(HWND window) {
  if (!explorers_.empty()) return;
  auto record = std::make_shared<ExplorerRecord>();
  record->number = 1;
  if (!window) {
    record->own.Reset(CreateWindowExW(0, L"STATIC", kMainWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0,
                                      640, 480, nullptr, nullptr, GetModuleHandleW(nullptr),
                                      nullptr));
    ShowWindow(record->own.Get(), SW_SHOWNOACTIVATE);
    window = record->own.Get();
  }
  record->window = window;
  record->object = MakeExplorer(record);
  explorers_.push_back(record);
  explorerOrder_.push_back(record.get());
}

// Explorer 1 is named "explorer" and the others "explorer N". Every lambda holds the record
// weakly, so the object it owns does not keep the record alive.
CComPtr<CDispatchObject> COutlookModel::MakeExplorer(const std::shared_ptr<ExplorerRecord>& record) {
  auto explorer = tarvixlib::CComObjectMake<CDispatchObject>(
      record->number == 1 ? std::wstring(L"explorer").c_str()
                          : (L"explorer " + std::to_wstring(record->number)).c_str());
  explorer->AddEvents(IID_ExplorerEvents, "ExplorerEvents",
                      {kDispSelectionChange, kDispExplorerClose});
  std::weak_ptr<ExplorerRecord> weak = record;
  // A closed explorer is disconnected from its callers.
  explorer->SetWindow([weak](HWND* w) -> HRESULT {
    auto self = weak.lock();
    if (!self || self->closed) return RPC_E_DISCONNECTED;
    if (!self->window || !IsWindow(self->window)) return E_FAIL;
    *w = self->window;
    return S_OK;
  });
  explorer->AddGetter(L"Session", [this, weak](VARIANT* r) -> HRESULT {
    auto self = weak.lock();
    if (!self || self->closed) return RPC_E_DISCONNECTED;
    SetObject(r, namespace_.Get());
    return S_OK;
  });
  // Each call snapshots the ids at that moment, so a later Select does not change a selection
  // already fetched. selections_ keeps every one, in fetch order, for HeldObjects.
  explorer->AddGetter(L"Selection", [this, weak](VARIANT* r) -> HRESULT {
    auto self = weak.lock();
    if (!self || self->closed) return RPC_E_DISCONNECTED;
    // A fresh selection object each time, as Outlook gives one.
    auto selection = tarvixlib::CComObjectMake<CDispatchObject>(L"selection");
    selections_.push_back(selection);
    std::vector<std::wstring> ids = self->selection;
    selection->AddGetter(L"Count", [ids](VARIANT* c) {
      VariantInit(c);
      c->vt = VT_I4;
      c->lVal = static_cast<long>(ids.size());
      return S_OK;
    });
    selection->AddMember(L"Item", [this, ids](WORD, const std::vector<VARIANT*>& args,
                                              VARIANT* item) -> HRESULT {
      long index = 0;
      if (args.size() != 1 || !ArgLong(args[0], &index)) return DISP_E_BADPARAMCOUNT;
      if (index < 1 || static_cast<size_t>(index) > ids.size()) return DISP_E_BADINDEX;
      // Item returns null for an id with no item, which the script sees as Nothing.
      SetObject(item, Item(ids[static_cast<size_t>(index - 1)]));
      return S_OK;
    });
    SetObject(r, selection.Get());
    return S_OK;
  });
  // CloseExplorer fires Close and then disconnects this very object, so the call returns S_OK and
  // every later call fails.
  explorer->AddMember(L"Close", [this, weak](WORD, const std::vector<VARIANT*>&,
                                             VARIANT*) -> HRESULT {
    auto self = weak.lock();
    if (!self || self->closed) return RPC_E_DISCONNECTED;
    CloseExplorer(self->number);
    return S_OK;
  });
  return explorer;
}

// n == 0 means the explorer in front; any other n is one-based into explorers_, and out of range
// or closed gives null.
COutlookModel::ExplorerRecord* COutlookModel::OpenExplorer(int n) {
  if (n == 0) return explorerOrder_.empty() ? nullptr : explorerOrder_.back();
  if (n < 1 || static_cast<size_t>(n) > explorers_.size()) return nullptr;
  ExplorerRecord* record = explorers_[static_cast<size_t>(n - 1)].get();
  return record->closed ? nullptr : record;
}

// Unlike OpenExplorer, also returns the object of a closed explorer.
CDispatchObject* COutlookModel::ExplorerAt(int n) {
  if (n < 1 || static_cast<size_t>(n) > explorers_.size()) return nullptr;
  return explorers_[static_cast<size_t>(n - 1)]->object.Get();
}

// Needs ShowExplorer to have run first and returns the new number, or 0 on failure. Numbers
// continue from explorers_.size(), so closed explorers keep theirs. The event is fired only after
// the explorer is listed, shown and in front, so a sink calling ActiveExplorer gets the new one.
int COutlookModel::NewExplorer(int* sinks) {
  if (sinks) *sinks = 0;
  if (explorers_.empty()) return 0;
  auto record = std::make_shared<ExplorerRecord>();
  record->number = static_cast<int>(explorers_.size()) + 1;
  record->own.Reset(CreateWindowExW(0, L"STATIC",
                                    (L"Outlook stand-in window " + std::to_wstring(record->number)).c_str(),
                                    WS_OVERLAPPEDWINDOW, 80, 80, 640, 480, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr));
  if (!record->own) return 0;
  record->window = record->own.Get();
  record->object = MakeExplorer(record);
  explorers_.push_back(record);
  explorerOrder_.push_back(record.get());
  ShowWindow(record->window, SW_SHOW);
  SetForegroundWindow(record->window);
  int called = AnnounceExplorer(record->number);
  if (sinks) *sinks = called;
  return record->number;
}

// The VARIANT's reference, added by SetObject, is released by VariantClear once all sinks have
// run.
int COutlookModel::AnnounceExplorer(int n) {
  ExplorerRecord* record = OpenExplorer(n);
  if (!record) return 0;
  CFiring firing(*this, "NewExplorer");
  std::vector<VARIANT> args(1);
  SetObject(&args[0], record->object.Get());
  int called = explorersObject_->Fire(kDispNewExplorer, args);
  VariantClear(&args[0]);
  return called;
}

// Close is fired while the object is still connected, so sinks may still call it; then the object
// is disconnected and dropped from the front order, making the previous explorer active. A window
// the model owns is destroyed, while the host's window for explorer 1 is only hidden.
bool COutlookModel::CloseExplorer(int n) {
  ExplorerRecord* record = OpenExplorer(n);
  if (!record) return false;
  {
    CFiring firing(*this, "Close");
    record->object->Fire(kDispExplorerClose, {});
  }
  record->closed = true;
  record->object->Disconnect();
  explorerOrder_.erase(std::remove(explorerOrder_.begin(), explorerOrder_.end(), record),
                       explorerOrder_.end());
  record->own.Reset();
  if (record->number == 1 && record->window && IsWindow(record->window))
    ShowWindow(record->window, SW_HIDE);  // the host's own window stays, hidden
  return true;
}

// Moves the explorer to the end of explorerOrder_, which is what ActiveExplorer reads.
bool COutlookModel::FrontExplorer(int n) {
  ExplorerRecord* record = OpenExplorer(n);
  if (!record) return false;
  explorerOrder_.erase(std::remove(explorerOrder_.begin(), explorerOrder_.end(), record),
                       explorerOrder_.end());
  explorerOrder_.push_back(record);
  ShowWindow(record->window, SW_SHOW);
  SetForegroundWindow(record->window);
  return true;
}

// Only replaces the ids; SelectionChange is fired separately through FireSelectionChange.
bool COutlookModel::Select(const std::vector<std::wstring>& ids, int n) {
  ExplorerRecord* record = OpenExplorer(n);
  if (!record) return false;
  record->selection = ids;
  return true;
}

// The first explorer's window, even when it is closed.
HWND COutlookModel::ExplorerWindow() const {
  return explorers_.empty() ? nullptr : explorers_[0]->window;
}

// Each spec gets a stable heap address that item lambdas can capture. A duplicate id replaces the
// item in items_, but both specs stay, and Spec returns the first.
void COutlookModel::AddMail(const MailSpec& spec) {
  specs_.push_back(std::make_unique<MailSpec>(spec));
  items_[spec.id] = MakeMailItem(specs_.back().get());
}

CDispatchObject* COutlookModel::Item(const std::wstring& id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.Get();
}

MailSpec* COutlookModel::Spec(const std::wstring& id) {
  for (auto& spec : specs_)
    if (spec->id == id) return spec.get();
  return nullptr;
}

// Reuses the live inspector of the item; closed ones are skipped, so reopening after a close
// builds a new inspector with a new object. Without make this only looks up, and an id with no
// item gives null.
COutlookModel::Inspector* COutlookModel::InspectorOf(const std::wstring& id, bool make) {
  for (auto& inspector : inspectors_)
    if (inspector->id == id && !inspector->done) return inspector.get();
  CDispatchObject* item = Item(id);
  if (!make || !item) return nullptr;
  auto inspector = std::make_shared<Inspector>();
  inspector->id = id;
  inspector->item = item;
  inspector->object = tarvixlib::CComObjectMake<CDispatchObject>((L"inspector of " + id).c_str());
  std::weak_ptr<Inspector> weak = inspector;
  // A closed inspector is disconnected from its callers, as Outlook's are.
  inspector->object->SetWindow([weak](HWND* w) -> HRESULT {
    auto self = weak.lock();
    if (!self || self->done) return RPC_E_DISCONNECTED;
    if (!self->window || !IsWindow(self->window.Get())) return E_FAIL;  // not displayed
    *w = self->window.Get();
    return S_OK;
  });
  inspector->object->AddGetter(L"CurrentItem", [weak](VARIANT* r) -> HRESULT {
    auto self = weak.lock();
    if (!self || self->done) return RPC_E_DISCONNECTED;
    SetObject(r, self->item);
    return S_OK;
  });
  inspector->object->AddGetter(L"Caption", [weak](VARIANT* r) -> HRESULT {
    auto self = weak.lock();
    if (!self || self->done) return RPC_E_DISCONNECTED;
    SetText(r, self->id + L" - Message");
    return S_OK;
  });
  inspectors_.push_back(inspector);
  return inspector.get();
}

// open_ runs from back to front, so its last entry is the inspector in front.
void COutlookModel::PutInFront(Inspector* inspector) {
  ShowWindow(inspector->window.Get(), SW_SHOW);
  SetForegroundWindow(inspector->window.Get());
  open_.erase(std::remove(open_.begin(), open_.end(), inspector), open_.end());
  open_.push_back(inspector);
}

// A window is created only once, so an inspector made by GetInspector but not yet displayed gets
// its window here.
bool COutlookModel::OpenInspector(const std::wstring& id) {
  Inspector* inspector = InspectorOf(id, true);
  if (!inspector) return false;
  if (!inspector->window) {
    inspector->window.Reset(CreateWindowExW(0, L"STATIC", (id + L" - Message").c_str(),
                                            WS_OVERLAPPEDWINDOW, 40, 40, 600, 440, nullptr,
                                            nullptr, GetModuleHandleW(nullptr), nullptr));
    if (!inspector->window) return false;
  }
  PutInFront(inspector);
  return true;
}

// Only an inspector that is displayed can be brought to the front.
bool COutlookModel::FrontInspector(const std::wstring& id) {
  Inspector* inspector = InspectorOf(id, false);
  if (!inspector || !inspector->window) return false;
  PutInFront(inspector);
  return true;
}

// The record stays in inspectors_ but is done, so an object a script still holds fails from now
// on.
bool COutlookModel::CloseInspector(const std::wstring& id) {
  Inspector* inspector = InspectorOf(id, false);
  if (!inspector || !inspector->window) return false;
  open_.erase(std::remove(open_.begin(), open_.end(), inspector), open_.end());
  inspector->window.Reset();
  inspector->done = true;
  return true;
}

HWND COutlookModel::InspectorWindow(const std::wstring& id) {
  Inspector* inspector = InspectorOf(id, false);
  return inspector ? inspector->window.Get() : nullptr;
}

// Walks from the front and skips entries whose window no longer exists.
CDispatchObject* COutlookModel::ActiveInspector() {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it)
    if (IsWindow((*it)->window.Get())) return (*it)->object.Get();
  return nullptr;
}

namespace {

// References held beside the one the model keeps.
ULONG OtherReferences(IUnknown* object) {
  object->AddRef();
  return object->Release() - 1;
}

}  // namespace

// Lists, by name, every object that something beyond the model still references; selections are
// numbered by fetch order.
std::vector<std::wstring> COutlookModel::HeldObjects() {
  std::vector<std::wstring> held;
  for (CDispatchObject* o : {application_.Get(), namespace_.Get(), junkFolder_.Get(),
                            explorersObject_.Get(), storesObject_.Get()})
    if (o && OtherReferences(static_cast<IDispatch*>(o)) > 0) held.push_back(o->What());
  for (auto& store : storeObjects_)
    if (OtherReferences(static_cast<IDispatch*>(store.Get())) > 0) held.push_back(store->What());
  for (auto& explorer : explorers_)
    if (OtherReferences(static_cast<IDispatch*>(explorer->object.Get())) > 0)
      held.push_back(explorer->object->What());
  for (auto& [name, f] : folders_)
    for (CDispatchObject* o : {f.folder.Get(), f.items.Get()})
      if (OtherReferences(static_cast<IDispatch*>(o)) > 0) held.push_back(o->What());
  for (auto& [id, item] : items_)
    if (OtherReferences(static_cast<IDispatch*>(item.Get())) > 0) held.push_back(L"item " + id);
  for (size_t i = 0; i < selections_.size(); ++i)
    if (OtherReferences(static_cast<IDispatch*>(selections_[i].Get())) > 0)
      held.push_back(L"selection " + std::to_wstring(i + 1));
  for (auto& inspector : inspectors_)
    if (OtherReferences(static_cast<IDispatch*>(inspector->object.Get())) > 0)
      held.push_back(inspector->object->What());
  for (auto& spec : specs_)
    if (spec->mapiObject && OtherReferences(spec->mapiObject.Get()) > 0)
      held.push_back(L"MAPIOBJECT of " + spec->id);
  return held;
}

// Maps a MAPI object pointer back to its mail id, or an empty string when no spec has that object.
std::wstring COutlookModel::MailOf(const void* message) {
  for (auto& spec : specs_)
    if (spec->mapiObject && static_cast<const void*>(spec->mapiObject.Get()) == message)
      return spec->id;
  return L"";
}

// Each lambda captures the raw spec pointer, which specs_ keeps valid for the model's life.
CComPtr<CDispatchObject> COutlookModel::MakeMailItem(MailSpec* spec) {
  auto item = tarvixlib::CComObjectMake<CDispatchObject>(spec->id.c_str());
  // Its own kind's interface only: a meeting request is no _MailItem.
  item->AnswerAs(*EntryOf(spec->kind).iid, &spec->answersMailItem);
  item->AddGetter(L"Saved", [spec](VARIANT* r) {
    SetBool(r, spec->saved);
    return S_OK;
  });
  item->AddMember(L"Save", [spec](WORD, const std::vector<VARIANT*>&, VARIANT*) -> HRESULT {
    if (spec->saveFails) return E_FAIL;
    spec->saved = true;
    return S_OK;
  });
  item->AddGetter(L"MessageClass", [spec](VARIANT* r) {
    SetText(r, spec->messageClass);
    return S_OK;
  });
  // Only kinds whose entry has hasSent get a Sent getter; for the others the name is unknown to
  // GetIDsOfNames.
  if (KindHasSent(spec->kind))
    item->AddGetter(L"Sent", [spec](VARIANT* r) {
      SetBool(r, spec->sent);
      return S_OK;
    });
  // The folder object is created on first use by Folder.
  item->AddGetter(L"Parent", [this, spec](VARIANT* r) -> HRESULT {
    SetObject(r, Folder(spec->folder));
    return S_OK;
  });
  item->AddGetter(L"EntryID", [spec](VARIANT* r) -> HRESULT {
    SetText(r, spec->id);
    return S_OK;
  });
  item->AddGetter(L"DownloadState", [spec](VARIANT* r) {
    VariantInit(r);
    r->vt = VT_I4;
    r->lVal = spec->headerOnly ? 0 : 1;  // olHeaderOnly, olFullItem
    return S_OK;
  });
  // Registered as a getter, so it answers property-get calls only.
  item->AddGetter(L"GetInspector", [this, spec](VARIANT* r) -> HRESULT {
    // As Outlook: the open inspector, or a new one not displayed yet.
    Inspector* inspector = InspectorOf(spec->id, true);
    if (!inspector) return E_FAIL;
    SetObject(r, inspector->object.Get());
    return S_OK;
  });
  item->AddGetter(L"MAPIOBJECT", [spec](VARIANT* r) -> HRESULT {
    if (!spec->mapiObject) return E_FAIL;
    VariantInit(r);
    r->vt = VT_UNKNOWN;
    r->punkVal = spec->mapiObject.Get();
    r->punkVal->AddRef();
    return S_OK;
  });
  return item;
}

// cancel is shared by reference with every sink, so any one of them may set it, and the value
// after the last sink is returned. cancelBefore starts it as true. An unknown id sends a Nothing
// item.
bool COutlookModel::FireItemSend(const std::wstring& id, int* sinks, bool cancelBefore) {
  CFiring firing(*this, "ItemSend");
  VARIANT_BOOL cancel = cancelBefore ? VARIANT_TRUE : VARIANT_FALSE;
  std::vector<VARIANT> args(2);
  SetObject(&args[0], Item(id));  // by value: the event's reference for the call
  VariantInit(&args[1]);
  args[1].vt = VT_BOOL | VT_BYREF;
  args[1].pboolVal = &cancel;
  int called = application_->Fire(kDispItemSend, args);
  VariantClear(&args[0]);
  if (sinks) *sinks = called;
  return cancel != VARIANT_FALSE;
}

// The id list is passed on as a single string, just as given.
int COutlookModel::FireNewMailEx(const std::wstring& idList) {
  CFiring firing(*this, "NewMailEx");
  std::vector<VARIANT> args(1);
  SetText(&args[0], idList);
  int called = application_->Fire(kDispNewMailEx, args);
  VariantClear(&args[0]);
  return called;
}

// operator[] creates the entry on first use. The key is the full name, and Name cuts it at " of
// store ": "Inbox of store Work" gives Name "Inbox" and EntryID "folder:Inbox of store Work".
CDispatchObject* COutlookModel::Folder(const std::wstring& name) {
  FolderObjects& f = folders_[name];
  if (!f.folder) {
    f.folder = tarvixlib::CComObjectMake<CDispatchObject>((L"folder " + name).c_str());
    f.items = tarvixlib::CComObjectMake<CDispatchObject>((L"items of " + name).c_str());
    f.items->AddEvents(IID_ItemsEvents, "ItemsEvents",
                       {kDispItemAdd, kDispItemChange, kDispItemRemove});
    // A folder of another store than the default one is known by its name
    // and its store's ("Inbox of store Outlook.com"); its Name is its own.
    f.folder->AddGetter(L"Name", [name](VARIANT* r) -> HRESULT {
      SetText(r, name.substr(0, name.find(L" of store ")));
      return S_OK;
    });
    f.folder->AddGetter(L"EntryID", [name](VARIANT* r) -> HRESULT {
      SetText(r, L"folder:" + name);
      return S_OK;
    });
    CDispatchObject* items = f.items.Get();
    f.folder->AddGetter(L"Items", [items](VARIANT* r) -> HRESULT {
      SetObject(r, items);
      return S_OK;
    });
  }
  return f.folder.Get();
}

int COutlookModel::FireItemChange(const std::wstring& id) {
  MailSpec* spec = Spec(id);
  if (!spec) return 0;
  // Makes sure the folder's items object exists before folders_ is indexed below; otherwise
  // operator[] would make an entry with a null items object.
  Folder(spec->folder);
  CFiring firing(*this, "ItemChange");
  std::vector<VARIANT> args(1);
  SetObject(&args[0], Item(id));
  int called = folders_[spec->folder].items->Fire(kDispItemChange, args);
  VariantClear(&args[0]);
  return called;
}

// An unknown id sends a Nothing item, as ItemSend does.
int COutlookModel::FireItemLoad(const std::wstring& id) {
  CFiring firing(*this, "ItemLoad");
  std::vector<VARIANT> args(1);
  SetObject(&args[0], Item(id));
  int called = application_->Fire(kDispItemLoad, args);
  VariantClear(&args[0]);
  return called;
}

// Fires with no arguments on the given explorer's own point; a closed explorer or a bad number
// fires nothing and returns 0.
int COutlookModel::FireSelectionChange(int n) {
  ExplorerRecord* record = OpenExplorer(n);
  if (!record) return 0;
  CFiring firing(*this, "SelectionChange");
  return record->object->Fire(kDispSelectionChange, {});
}

}  // namespace outlook
}  // namespace tarvixstandin
