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
//                GetItemFromID(id), MAPIOBJECT (the MAPI session)
//   explorer     Session, Selection (Count, Item(n)); IOleWindow (the main
//                window); events ExplorerEvents {0006304F-...}:
//                SelectionChange
//   inspector    CurrentItem, Caption; IOleWindow (its compose window, once
//                displayed; closed: every call fails)
//   mail item    Saved, Save, MAPIOBJECT, MessageClass, Sent, GetInspector
//
// Events carry their arguments as Outlook passes them: ItemSend the item
// by value and Cancel by reference, ItemLoad the item by value, NewMailEx
// the list of entry ids as a text by value.
//
// The application answers _Application and each mail item _MailItem, both
// as the object's IDispatch. An object answers IConnectionPointContainer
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
extern const IID IID_ApplicationEvents;    // ApplicationEvents: ItemSend
extern const IID IID_ApplicationEvents10;  // ApplicationEvents_10: ItemSend
extern const IID IID_ApplicationEvents11;  // ApplicationEvents_11: ItemSend, NewMailEx, ItemLoad
extern const IID IID_ExplorerEvents;       // ExplorerEvents

constexpr DISPID kDispItemSend = 0xF002;
constexpr DISPID kDispNewMailEx = 0xFAB5;
constexpr DISPID kDispItemLoad = 0xFBA7;
constexpr DISPID kDispSelectionChange = 0xF007;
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

// One mail as Outlook shows it.
struct MailSpec {
  std::wstring id;  // the entry id GetItemFromID finds it by
  std::wstring messageClass = L"IPM.Note";
  bool sent = true;
  bool saved = true;
  bool answersMailItem = true;  // false: the item is no _MailItem
  bool saveFails = false;
  CComPtr<IUnknown> mapiObject;  // MAPIOBJECT; none: the read fails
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
  // The explorer (none until ShowExplorer).
  CDispatchObject* Explorer() { return explorer_.Get(); }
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

  void AddMail(const MailSpec& spec);
  CDispatchObject* Item(const std::wstring& id);
  MailSpec* Spec(const std::wstring& id);
  // The explorer's selection, first selected first.
  void Select(const std::vector<std::wstring>& ids) { selection_ = ids; }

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
  bool FireItemSend(const std::wstring& id, int* sinks = nullptr, bool cancelBefore = false);
  int FireNewMailEx(const std::wstring& idList);
  int FireItemLoad(const std::wstring& id);
  int FireSelectionChange();

private:
  // Counts one event being fired for as long as its handlers run.
  class CFiring {
  public:
    explicit CFiring(COutlookModel& model) : model_(model) {
      if (++model_.firing_ > model_.deepestFiring_) model_.deepestFiring_ = model_.firing_;
    }
    ~CFiring() { --model_.firing_; }
    CFiring(const CFiring&) = delete;
    CFiring& operator=(const CFiring&) = delete;

  private:
    COutlookModel& model_;
  };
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
  CComPtr<CDispatchObject> explorer_;
  HWND explorerWindow_ = nullptr;
  tarvixlib::CUniqueWindow ownWindow_;  // the main window when the model made it
  std::vector<std::unique_ptr<MailSpec>> specs_;
  std::map<std::wstring, CComPtr<CDispatchObject>> items_;
  std::vector<std::wstring> selection_;
  // Every selection object handed out: the add-in must release them too.
  std::vector<CComPtr<CDispatchObject>> selections_;
  // Every inspector made, done ones too (the add-in must release them);
  // the open ones in z-order, topmost last.
  std::vector<std::shared_ptr<Inspector>> inspectors_;
  std::vector<Inspector*> open_;
};

}  // namespace outlook
}  // namespace tarvixstandin
