// The stand-in Outlook object model: the few objects an add-in reaches
// through late binding (IDispatch by name), the connection points it
// advises its event sinks on, the events Outlook fires at them, and the
// windows behind the explorer and the inspectors.
//
//   application  Version, GetNamespace("MAPI"), Session, ActiveExplorer,
//                ActiveInspector; one connection point per event interface,
//                each firing only its own events:
//                  ApplicationEvents    {0006304E-...}: ItemSend
//                  ApplicationEvents_10 {0006300E-...}: ItemSend
//                  ApplicationEvents_11 {0006302C-...}: ItemSend, NewMailEx,
//                                                       ItemLoad
//   namespace    GetDefaultFolder(23) (the junk folder: Name),
//                GetItemFromID(EntryIDItem[, EntryIDStore]): an item of the
//                default store by its entry id alone, one of another store
//                only with that store's StoreID (else an error, as Outlook
//                raises), MAPIOBJECT (the MAPI session), Stores
//   stores       Session.Stores: Count, Item(n) (1-based, or by DisplayName),
//                the stores of the profile in its order; each store has
//                StoreID (its entry id as text) and DisplayName
//   explorers    Application.Explorers: Count, Item(n) (the open ones, in
//                the order they were made); events ExplorersEvents
//                {00063078-...}: NewExplorer (the new explorer by value)
//   explorer     Session, Selection (Count, Item(n)), Close; IOleWindow
//                (the main window, or a window of its own for the second
//                and later ones); events ExplorerEvents {0006304F-...}:
//                SelectionChange, Close. Once closed (Close fired), every
//                call on it fails, it takes no sink and fires nothing; the
//                active explorer is the open one in front (none when all
//                are closed)
//   folder       an item's Parent: Name, EntryID, Items (one collection per
//                folder, held by the model; events ItemsEvents
//                {00063077-...}: ItemAdd, ItemChange, ItemRemove)
//   inspector    CurrentItem, Caption; IOleWindow (its compose window, once
//                displayed; closed: every call fails)
//   item         MessageClass, Saved, Save, MAPIOBJECT, DownloadState,
//                GetInspector, and Sent where its kind has it: a mail
//                (_MailItem), meeting request or response (_MeetingItem),
//                sharing invitation (_SharingItem); a task request
//                (_TaskRequestItem and its Accept, Decline and Update
//                kinds), post (_PostItem) or delivery report (_ReportItem)
//                has no Sent. Each answers only its own kind's interface.
//
// Events carry their arguments as Outlook passes them: ItemSend the item
// by value and Cancel by reference, ItemLoad the item by value, NewMailEx
// the list of entry ids as a text by value.
//
// The application answers _Application and each item its kind's interface,
// both as the object's IDispatch. An object answers IConnectionPointContainer
// only when it fires events and IOleWindow only when it has a window.
// Everything runs on the thread that made the model (an apartment-threaded
// host); the windows are real top-level windows of that thread.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <oaidl.h>
#include <oleidl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/comobject.h"
#include "foundation/comptr.h"
#include "foundation/winhandles.h"

namespace tarvixstandin {
namespace outlook {

using tarvixlib::CComPtr;

extern const IID IID_Application;          // _Application
extern const IID IID_MailItem;             // _MailItem
extern const IID IID_MeetingItem;          // _MeetingItem
extern const IID IID_TaskRequestItem;      // _TaskRequestItem
extern const IID IID_TaskRequestAcceptItem;
extern const IID IID_TaskRequestDeclineItem;
extern const IID IID_TaskRequestUpdateItem;
extern const IID IID_SharingItem;          // _SharingItem
extern const IID IID_PostItem;             // _PostItem
extern const IID IID_ReportItem;           // _ReportItem
extern const IID IID_ApplicationEvents;    // ApplicationEvents: ItemSend
extern const IID IID_ApplicationEvents10;  // ApplicationEvents_10: ItemSend
extern const IID IID_ApplicationEvents11;  // ApplicationEvents_11: ItemSend, NewMailEx, ItemLoad
extern const IID IID_ExplorerEvents;       // ExplorerEvents
extern const IID IID_ExplorersEvents;      // ExplorersEvents
extern const IID IID_ItemsEvents;          // ItemsEvents

constexpr DISPID kDispItemSend = 0xF002;
constexpr DISPID kDispNewMailEx = 0xFAB5;
constexpr DISPID kDispItemLoad = 0xFBA7;
constexpr DISPID kDispSelectionChange = 0xF007;
constexpr DISPID kDispExplorerClose = 0xF008;
constexpr DISPID kDispNewExplorer = 0xF001;
constexpr DISPID kDispItemAdd = 0xF001;
constexpr DISPID kDispItemChange = 0xF002;
constexpr DISPID kDispItemRemove = 0xF003;
constexpr long kFolderJunk = 23;

// What the main window (the explorer's) is called.
extern const wchar_t kMainWindowTitle[];

class CConnectionPoint;

// A late-bound object: members found by name (letter case ignored), each a
// function of the call. With event interfaces it is also a connection point
// container with one connection point per interface; with a window it
// answers IOleWindow.
class CDispatchObject
    : public tarvixlib::CComObject<IDispatch, IConnectionPointContainer, IOleWindow> {
public:
  // flags: DISPATCH_METHOD / DISPATCH_PROPERTYGET / ...; args in call order
  // (the first argument first, unlike DISPPARAMS).
  using Member = std::function<HRESULT(WORD flags, const std::vector<VARIANT*>& args,
                                       VARIANT* result)>;

  explicit CDispatchObject(const wchar_t* what);
  ~CDispatchObject() override;

  void AddMember(const wchar_t* name, Member member);
  // A property that reads a value made on each call.
  void AddGetter(const wchar_t* name, std::function<HRESULT(VARIANT* result)> get);
  // Further interface ids this object answers with its IDispatch; with
  // `when`, only while that flag is set.
  void AnswerAs(const IID& iid, const bool* when = nullptr) { answers_.push_back({iid, when}); }
  // Adds a connection point for the event interface `events` (called
  // `name` in reports) that fires only the events `dispids`.
  void AddEvents(const IID& events, const char* name, std::vector<DISPID> dispids);
  // The point for `events` takes `advises` more sinks, then refuses with
  // CONNECT_E_ADVISELIMIT, as a connection point may.
  void LimitAdvises(const IID& events, int advises);
  // Gives the object a window: from now on it answers IOleWindow, whose
  // GetWindow fails with what `window` returns when that is no success.
  void SetWindow(std::function<HRESULT(HWND* window)> window) { window_ = std::move(window); }
  // The object is done (a closed window's): every call and every look for a
  // connection point fails with RPC_E_DISCONNECTED, and it fires nothing.
  void Disconnect() { disconnected_ = true; }
  // Calls each sink advised on a connection point whose interface has the
  // event: Invoke(dispid, DISPATCH_METHOD) with args as given (the first
  // argument first). The number of sinks called.
  int Fire(DISPID dispid, std::vector<VARIANT> args);
  // Sinks advised now (on every point, or on the one for `events`);
  // Advise calls that succeeded and Unadvise calls so far, on every point.
  size_t SinkCount() const;
  size_t SinkCount(const IID& events) const;
  int Advises() const;
  int Unadvises() const;
  // The sinks per connection point: "ApplicationEvents 0, ...".
  std::string SinksByInterface() const;
  const std::wstring& What() const { return what_; }
  // Calls of each member by name, for the report.
  int Calls(const wchar_t* name) const;

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) noexcept override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) noexcept override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, UINT* argError) noexcept override;
  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) noexcept override;
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid,
                                                IConnectionPoint** point) noexcept override;
  // IOleWindow
  HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) noexcept override;
  HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) noexcept override;
  // IUnknown: as the base, but without the container when there are no
  // events and without IOleWindow when there is no window.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) noexcept override;

protected:
  void* QueryOther(REFIID iid) noexcept override;

private:
  using Base = tarvixlib::CComObject<IDispatch, IConnectionPointContainer, IOleWindow>;
  struct Entry {
    std::wstring name;
    Member member;
    int calls = 0;
  };
  std::wstring what_;
  std::vector<Entry> members_;
  struct Answer {
    IID iid;
    const bool* when;
  };
  std::vector<Answer> answers_;
  std::vector<CComPtr<CConnectionPoint>> points_;
  std::function<HRESULT(HWND*)> window_;
  bool disconnected_ = false;
};

// One connection point: Advise asks the sink for the event interface; only
// the events of that interface are fired at its sinks.
class CConnectionPoint final : public tarvixlib::CComObject<IConnectionPoint> {
public:
  CConnectionPoint(const IID& events, const char* name, std::vector<DISPID> dispids,
                   IConnectionPointContainer* container)
      : events_(events), name_(name), dispids_(std::move(dispids)), container_(container) {}

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) noexcept override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(
      IConnectionPointContainer** container) noexcept override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) noexcept override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) noexcept override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) noexcept override;

  // Whether the interface has the event.
  bool Has(DISPID dispid) const;
  int Fire(DISPID dispid, std::vector<VARIANT>& args);
  const IID& Events() const { return events_; }
  const std::string& Name() const { return name_; }
  size_t SinkCount() const { return sinks_.size(); }
  // The container is the object that owns this point: not counted.
  void Orphan() { container_ = nullptr; }
  int Advises() const { return advises_; }
  int Unadvises() const { return unadvises_; }
  void LimitAdvises(int advises) { adviseLimit_ = advises_ + advises; }

private:
  IID events_;
  std::string name_;
  std::vector<DISPID> dispids_;
  IConnectionPointContainer* container_;
  std::map<DWORD, CComPtr<IDispatch>> sinks_;
  DWORD nextCookie_ = 1;
  int advises_ = 0;
  int unadvises_ = 0;
  int adviseLimit_ = -1;  // -1: no limit
};

// The kinds of item Outlook makes of a message, by its class.
enum class ItemKind {
  kMail,          // _MailItem
  kMeeting,       // _MeetingItem: IPM.Schedule.Meeting.*
  kTaskRequest,   // _TaskRequestItem: IPM.TaskRequest
  kTaskAccept,    // _TaskRequestAcceptItem: IPM.TaskRequest.Accept
  kTaskDecline,   // _TaskRequestDeclineItem: IPM.TaskRequest.Decline
  kTaskUpdate,    // _TaskRequestUpdateItem: IPM.TaskRequest.Update
  kSharing,       // _SharingItem: IPM.Sharing*
  kPost,          // _PostItem: IPM.Post*
  kReport,        // _ReportItem: REPORT.*
};
// The kind Outlook makes of a class (letter case ignored); a mail for
// every class not named above. False for an unknown kind name.
ItemKind KindOfClass(const std::wstring& messageClass);
bool KindByName(const std::string& name, ItemKind* kind);
const wchar_t* KindName(ItemKind kind);
// Whether the kind's interface has a Sent property.
bool KindHasSent(ItemKind kind);

// One item as Outlook shows it.
struct MailSpec {
  std::wstring id;  // the entry id GetItemFromID finds it by
  std::wstring messageClass = L"IPM.Note";
  ItemKind kind = ItemKind::kMail;
  bool sent = true;
  bool saved = true;
  bool answersMailItem = true;  // false: the item answers no interface of its kind
  // DownloadState: olHeaderOnly (0) until the item's content is downloaded,
  // olFullItem (1) from then on.
  bool headerOnly = false;
  bool saveFails = false;
  CComPtr<IUnknown> mapiObject;  // MAPIOBJECT; none: the read fails
  std::wstring folder = L"Inbox";  // the folder it is in (its Parent)
  std::wstring store;  // the StoreID of its store; empty: the default store
};

// The model: one application, its namespace, junk folder, an explorer that
// may come later, the mail items and their inspectors.
class COutlookModel {
public:
  explicit COutlookModel(const wchar_t* version = L"16.0.0.5000",
                         const wchar_t* junkName = L"Junk E-mail");
  ~COutlookModel();
  COutlookModel(const COutlookModel&) = delete;
  COutlookModel& operator=(const COutlookModel&) = delete;

  IDispatch* Application() { return application_.Get(); }
  CDispatchObject& ApplicationObject() { return *application_.Get(); }
  // The first explorer (none until ShowExplorer), open or closed.
  CDispatchObject* Explorer() { return ExplorerAt(1); }
  // Explorer n (1: the first), open or closed; null when there is none.
  CDispatchObject* ExplorerAt(int n);
  // Another explorer in a window of its own, shown and put in front, and
  // NewExplorer fired; its number (0: there is no first one yet). `sinks`
  // gets how many sinks the event reached.
  int NewExplorer(int* sinks = nullptr);
  // NewExplorer of the Explorers collection with open explorer n, as
  // Outlook raises it for every window opened while it runs (ShowExplorer
  // alone raises nothing, as for the window Outlook starts with); the
  // number of sinks it reached.
  int AnnounceExplorer(int n);
  // Explorer n's Close: its Close event fires, then it is done (its window
  // destroyed, calls on it fail). False when it is not open.
  bool CloseExplorer(int n);
  // Puts open explorer n in front: the active explorer from now on.
  bool FrontExplorer(int n);
  // The collection Application.Explorers hands out.
  CDispatchObject& ExplorersObject() { return *explorersObject_.Get(); }
  // The explorer appears. Its window is `window` (the host's main window,
  // which the caller keeps), or with none a main window the model makes,
  // shows without putting it in front, and destroys with itself.
  void ShowExplorer(HWND window = nullptr);
  // The explorer's window; null without an explorer.
  HWND ExplorerWindow() const;
  // Namespace or junk folder lookups fail (what a broken profile shows).
  void SetNamespaceFails(bool fails) { namespaceFails_ = fails; }
  // The namespace's MAPIOBJECT: the MAPI session Outlook runs (none: the
  // read fails, as before Outlook has logged on).
  void SetMapiSession(IUnknown* session) { mapiSession_ = CComPtr<IUnknown>(session); }
  // The profile's stores, in its order (Session.Stores); the first one
  // marked default is the default store, whose items GetItemFromID finds
  // without a store id.
  struct StoreSpec {
    std::wstring id, name;
    bool isDefault = false;
  };
  void SetStores(const std::vector<StoreSpec>& stores);

  void AddMail(const MailSpec& spec);
  CDispatchObject* Item(const std::wstring& id);
  MailSpec* Spec(const std::wstring& id);
  // An explorer's selection, first selected first: explorer n, or with 0
  // the active one. False when that explorer is not open.
  bool Select(const std::vector<std::wstring>& ids, int n = 0);

  // Inspectors. Opening displays the item's inspector (the one GetInspector
  // handed out, or a new one) in a compose window of its own, shown and put
  // in front; it becomes the active inspector. Front puts an open one in
  // front again. Closing destroys the window: the inspector is done (every
  // call on it fails from then on) and the item has none open. False for
  // an unknown item, for front and close without an open inspector, or
  // when the window cannot be made.
  bool OpenInspector(const std::wstring& id);
  bool FrontInspector(const std::wstring& id);
  bool CloseInspector(const std::wstring& id);
  // The compose window of the item's open inspector; null when none is.
  HWND InspectorWindow(const std::wstring& id);
  // The topmost open inspector (ActiveInspector); null when none is open.
  CDispatchObject* ActiveInspector();

  // The objects of this model someone else still holds a reference to
  // (after an add-in was unloaded: what it failed to release), by name.
  std::vector<std::wstring> HeldObjects();
  // The mail whose MAPIOBJECT is `message`, or "".
  std::wstring MailOf(const void* message);

  // Events, as Outlook fires them. ItemSend passes the item by value and a
  // cancel flag by reference (the flag starts as another add-in may have
  // left it) and gives back what the sinks left in it; ItemLoad passes the
  // item by value; NewMailEx the list as a text by value.
  // How deep events were fired inside the handlers of others (an add-in
  // pumping messages in a handler lets the next event in): 1 when never.
  int DeepestEventNesting() const { return deepestFiring_; }
  // Outlook times every call into an add-in (its events, and its
  // OnConnection, OnStartupComplete, OnBeginShutdown, OnDisconnection) and
  // switches off the slow ones; so does the model: the longest call of
  // each kind so far, in milliseconds, kinds in the order first seen. The
  // host notes the calls it makes itself.
  void NoteCall(const char* kind, double ms);
  const std::vector<std::pair<std::string, double>>& LongestCalls() const { return longest_; }
  bool FireItemSend(const std::wstring& id, int* sinks = nullptr, bool cancelBefore = false);
  int FireNewMailEx(const std::wstring& idList);
  int FireItemLoad(const std::wstring& id);
  // ItemChange of the Items of the item's folder, the item by value.
  int FireItemChange(const std::wstring& id);
  // The folder object of that name (made on first use).
  CDispatchObject* Folder(const std::wstring& name);
  // SelectionChange of explorer n, or with 0 of the active one; nothing
  // for one that is not open.
  int FireSelectionChange(int n = 0);

private:
  // Counts one event being fired for as long as its handlers run.
  // and times it as a call of `kind`.
  class CFiring {
  public:
    CFiring(COutlookModel& model, const char* kind);
    ~CFiring();
    CFiring(const CFiring&) = delete;
    CFiring& operator=(const CFiring&) = delete;

  private:
    COutlookModel& model_;
    const char* kind_;
    LARGE_INTEGER start_;
  };
  std::vector<std::pair<std::string, double>> longest_;
  int firing_ = 0;
  int deepestFiring_ = 0;

  struct Inspector;
  CComPtr<CDispatchObject> MakeMailItem(MailSpec* spec);
  // The item's inspector that is not done yet, made (not displayed) when
  // it has none.
  Inspector* InspectorOf(const std::wstring& id, bool make);
  void PutInFront(Inspector* inspector);

  std::wstring version_;
  std::wstring junkName_;
  bool namespaceFails_ = false;
  CComPtr<CDispatchObject> application_;
  CComPtr<CDispatchObject> namespace_;
  CComPtr<IUnknown> mapiSession_;
  CComPtr<CDispatchObject> junkFolder_;
  CComPtr<CDispatchObject> storesObject_;
  std::vector<StoreSpec> stores_;
  std::vector<CComPtr<CDispatchObject>> storeObjects_;
  // The StoreID of the default store ("" while the stores are not known).
  std::wstring DefaultStoreId() const;
  struct ExplorerRecord;
  CComPtr<CDispatchObject> MakeExplorer(const std::shared_ptr<ExplorerRecord>& record);
  // Open explorer n (0: the active one); null when it is not open.
  ExplorerRecord* OpenExplorer(int n);
  // Every explorer made, closed ones too, first made first; the open ones
  // in z-order, topmost last.
  std::vector<std::shared_ptr<ExplorerRecord>> explorers_;
  std::vector<ExplorerRecord*> explorerOrder_;
  CComPtr<CDispatchObject> explorersObject_;
  struct FolderObjects {
    CComPtr<CDispatchObject> folder, items;
  };
  std::map<std::wstring, FolderObjects> folders_;
  std::vector<std::unique_ptr<MailSpec>> specs_;
  std::map<std::wstring, CComPtr<CDispatchObject>> items_;
  // Every selection object handed out: the add-in must release them too.
  std::vector<CComPtr<CDispatchObject>> selections_;
  // Every inspector made, done ones too (the add-in must release them);
  // the open ones in z-order, topmost last.
  std::vector<std::shared_ptr<Inspector>> inspectors_;
  std::vector<Inspector*> open_;
};

}  // namespace outlook
}  // namespace tarvixstandin
