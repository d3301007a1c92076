// The add-in object against the stand-in Outlook object model, in-process:
// when it becomes active, the junk folder's name, the registry switches,
// the sinks it connects and the scans its handlers ask for (seen through
// the ScanMessage hook). Each scan is handed Outlook's own window for its
// event, which the model's explorer and inspectors give through IOleWindow.
// The model itself is held to Outlook's ways too: its connection points,
// event arguments and windows.
#include <gtest/gtest.h>

#include <windows.h>
#include <olectl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "addin/connect.h"
#include "addin/latebinding.h"
#include "addin/scanmessage.h"
#include "outlookmodel.h"
#include "registry/registry.h"

namespace mapilib {
namespace {

using tarvixlib::CComPtr;
using namespace tarvixstandin::outlook;
namespace registry = tarvixlib::registry;

// What ScanMessage was asked.
struct ScanCall {
  std::string junk;
  IUnknown* message;
  HWND parent;
  bool incoming;
  std::wstring messageClass;
  bool force;
};
std::vector<ScanCall> g_scans;
IUnknown* g_threat = nullptr;  // the message the hook finds a threat in

bool RecordScan(const char* junk, IUnknown* message, HWND parent, bool incoming,
                const wchar_t* messageClass, bool force) {
  // The junk name and message class are copied into owned strings here because the add-in's
  // pointers need not outlive the call; the message and parent stay bare pointers and are compared
  // only by identity.
  g_scans.push_back({junk, message, parent, incoming, messageClass, force});
  // The verdict the add-in receives is true only for the exact pointer stored in g_threat, which
  // is how a test marks one mail as the infected one and checks that its send is cancelled.
  return message == g_threat;
}

// A scan that shows a message box: the box's loop dispatches every message
// of the thread. Once, `g_duringScan` new mail arrives in the box's loop.
int g_depth = 0, g_deepest = 0;
COutlookModel* g_duringModel = nullptr;
const wchar_t* g_duringScan = nullptr;

bool ScanWithABox(const char* junk, IUnknown* message, HWND parent, bool incoming,
                  const wchar_t* messageClass, bool force) {
  // The depth rises before anything else, so a scan started from inside this one's message loop
  // would push g_deepest to 2; the ordering test expects it to stay at 1.
  g_deepest = std::max(g_deepest, ++g_depth);
  RecordScan(junk, message, parent, incoming, messageClass, force);
  // The pending ids are cleared before firing, so the new mail arrives once even if a scan started
  // during the loop below comes back here.
  if (const wchar_t* ids = g_duringScan) {
    g_duringScan = nullptr;
    g_duringModel->FireNewMailEx(ids);
  }
  // Pumping every queued message the way a modal box would lets any scan the add-in posted run
  // now, nested inside this one, where g_depth would catch it.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  --g_depth;
  // No threat is ever reported here, so a send scanned through this hook is never cancelled.
  return false;
}

// Each mail's MAPI object is one of these bare IUnknown objects, so a scan can be matched to its
// mail by pointer alone.
class CPlainMessage final : public tarvixlib::CComObject<IUnknown> {};

// A sink of one event interface that records what each event brought: its
// DISPID and its arguments as they came (DISPPARAMS order, the last
// argument first). It sets ItemSend's cancel flag when told to.
class CRecordingSink final : public tarvixlib::CComObject<IDispatch> {
public:
  struct Call {
    DISPID dispid;
    std::vector<VARTYPE> types;
    // The pointer is stored without AddRef and used only for comparison, so the sink takes no
    // reference to the item.
    IDispatch* item = nullptr;  // a VT_DISPATCH argument
    std::wstring text;          // a VT_BSTR argument
  };
  explicit CRecordingSink(const IID& events) : events_(events) {}
  // These are the DISPIDs in the order the events arrived, which is what the per-interface test
  // compares against.
  std::vector<DISPID> Dispids() const {
    std::vector<DISPID> ids;
    for (const Call& call : calls) ids.push_back(call.dispid);
    return ids;
  }

  std::vector<Call> calls;
  bool cancel = false;

  // The sink reports no type information, so a source has to invoke it by DISPID rather than
  // through a type library.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) noexcept override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
    // No names resolve, so the source must already know the fixed DISPIDs of the events it fires.
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) noexcept override {
    Call call;
    call.dispid = id;
    // The loop walks rgvarg from index 0, which is the last declared argument; ItemSend(Item,
    // Cancel) is therefore recorded as {VT_BOOL|VT_BYREF, VT_DISPATCH}. A null params records an
    // event with no arguments.
    for (UINT i = 0; params && i < params->cArgs; ++i) {
      VARIANT& arg = params->rgvarg[i];
      call.types.push_back(arg.vt);
      // When an event carries several arguments of one type, the one read last wins.
      if (arg.vt == VT_DISPATCH) call.item = arg.pdispVal;
      if (arg.vt == VT_BSTR) call.text = arg.bstrVal;
      // The flag is written through the by-reference pointer, so the source reads VARIANT_TRUE
      // once Invoke returns; this happens only when `cancel` was set beforehand.
      if (arg.vt == (VT_BOOL | VT_BYREF) && cancel) *arg.pboolVal = VARIANT_TRUE;
    }
    calls.push_back(call);
    // Every DISPID is accepted and recorded, including ones the interface does not define, so an
    // event fired on the wrong interface shows up in `calls`.
    return S_OK;
  }

protected:
  void* QueryOther(REFIID iid) noexcept override {
    // Only the event IID given at construction is answered here. A sink advised on another
    // interface's point is therefore refused, which the connection-point test checks as
    // CONNECT_E_CANNOTCONNECT.
    return IsEqualIID(iid, events_) ? static_cast<IDispatch*>(this) : nullptr;
  }

private:
  IID events_;
};

// Advises `sink` on the source's connection point for `events`.
HRESULT AdviseOn(IDispatch* source, const IID& events, IUnknown* sink, DWORD* cookie) {
  CComPtr<IConnectionPointContainer> container;
  // Each step runs only if the one before it succeeded, and the first failing HRESULT is what
  // comes back. The cookie is touched only if Advise is reached.
  HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.OutVoid());
  CComPtr<IConnectionPoint> point;
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(events, point.Out());
  if (SUCCEEDED(hr)) hr = point->Advise(sink, cookie);
  return hr;
}

// The window an object's IOleWindow gives; the HRESULT of the way there.
HRESULT WindowOf(IDispatch* object, HWND* window) {
  *window = nullptr;
  CComPtr<IOleWindow> ole;
  HRESULT hr = object->QueryInterface(IID_IOleWindow, ole.OutVoid());
  // If the QueryInterface fails, its own HRESULT (such as E_NOINTERFACE for the application) is
  // returned and the window stays null. Otherwise GetWindow's result is returned as it stands.
  return SUCCEEDED(hr) ? ole->GetWindow(window) : hr;
}

std::wstring TitleOf(HWND window) {
  // The buffer starts empty, so a failed GetWindowTextW yields an empty title. Titles longer than
  // 127 characters are cut short.
  wchar_t title[128] = L"";
  GetWindowTextW(window, title, 128);
  return title;
}

// The tests write language values under these paths to steer the junk-folder default, and
// ClearRegistry removes them again; an index into this array names a key in the cases below.
const char* const kOfficeKeys[] = {
    "Software\\Microsoft\\Office\\11.0\\Common\\LanguageResources",
    "Software\\Microsoft\\Office\\12.0\\Common\\LanguageResources",
    "Software\\Microsoft\\Office\\14.0\\Common\\LanguageResources",
    "Software\\Microsoft\\Office\\15.0\\Common\\LanguageResources",
};

class ConnectTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The single-threaded apartment is entered so the model's objects and windows live on this
    // test thread, whose queue RunQueue pumps.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    g_scans.clear();
    g_threat = nullptr;
    // Every scan the add-in requests lands in g_scans through this hook until a test swaps in
    // another.
    SetScanMessageHookForTests(RecordScan);
    // Switches left behind by an earlier run would turn the add-in or its new-mail scans off, so
    // they are cleared before each test as well as after it.
    ClearRegistry();
  }
  void TearDown() override {
    if (connect_) {
      // Disconnecting before the release takes the add-in's sinks off the model's sources while
      // the model still exists.
      connect_->OnDisconnection(ext_dm_HostShutdown, nullptr);
      connect_ = {};
    }
    // The model is destroyed only after the add-in has let go of it.
    model_.reset();
    // The hook is cleared so that no later code calls into this test's recorder.
    SetScanMessageHookForTests(nullptr);
    ClearRegistry();
    CoUninitialize();
  }
  static void ClearRegistry() {
    registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, CConnect::kDeactivateValue);
    registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, CConnect::kOnNewValue);
    for (const char* key : kOfficeKeys) {
      registry::DeleteValue(HKEY_CURRENT_USER, key, "InstallLanguage");
      registry::DeleteValue(HKEY_CURRENT_USER, key, "SKULanguage");
    }
  }

  // The arguments are used only when no model exists yet and are ignored on later calls, so a case
  // that needs another version or junk name resets model_ first.
  COutlookModel& Model(const wchar_t* version = L"16.0.0.5000",
                       const wchar_t* junk = L"Junk E-mail") {
    if (!model_) model_ = std::make_unique<COutlookModel>(version, junk);
    return *model_;
  }
  void AddMail(const wchar_t* id, const wchar_t* messageClass = L"IPM.Note", bool sent = true) {
    MailSpec spec;
    spec.id = id;
    spec.messageClass = messageClass;
    // The item kind follows the class, so a meeting-request class yields an item that is not a
    // mail item, as the selection and new-mail cases rely on.
    spec.kind = KindOfClass(messageClass);  // as Outlook makes items of it
    spec.sent = sent;
    spec.mapiObject = CComPtr<IUnknown>::Attach(new CPlainMessage());
    Model().AddMail(spec);
  }
  // The pointer stays valid only while the current model holds the spec.
  IUnknown* MessageOf(const wchar_t* id) { return Model().Spec(id)->mapiObject.Get(); }
  // Outlook's message loop after an event: what the add-in posted runs.
  static void RunQueue() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

  // A new add-in object, connected to the model's application.
  HRESULT Connect() {
    // Any previous add-in object is released first, so at most one is held by the fixture.
    connect_ = {};
    CComPtr<_IDTExtensibility2> extensibility;
    // EXPECT is used instead of ASSERT because gtest's fatal assertions can only appear in
    // functions that return void.
    EXPECT_EQ(CConnect::Create(nullptr, IID__IDTExtensibility2, extensibility.OutVoid()), S_OK);
    connect_ = CComPtr<CConnect>(static_cast<CConnect*>(extensibility.Get()));
    // Activation, the junk name and the sinks are all decided during this call, from the model's
    // application object in startup mode.
    return connect_->OnConnection(Model().Application(), ext_cm_Startup, nullptr, nullptr);
  }
  // connect_ is declared after model_, so it is destroyed first, and the add-in is released before
  // the model it points into.
  std::unique_ptr<COutlookModel> model_;
  CComPtr<CConnect> connect_;
};

TEST_F(ConnectTest, TheVersionDecidesWhetherTheAddinIsActive) {
  struct {
    const wchar_t* version;
    long active;
  } const cases[] = {
      {L"16.0.0.5000", 16}, {L"15.0.4420.1017", 15}, {L"14", 14},
      {L"9.0.0.2711", 0},   {L"13.5", 0},           {L"", 0},
  };
  for (const auto& c : cases) {
    // The model is rebuilt for each case so that Model(c.version) really takes the case's version.
    model_.reset();
    Model(c.version).ShowExplorer();
    EXPECT_EQ(Connect(), S_OK) << c.version;
    EXPECT_EQ(connect_->ActiveVersion(), c.active) << c.version;
    // An inactive add-in answers OnStartupComplete with E_NOTIMPL.
    EXPECT_EQ(connect_->OnStartupComplete(nullptr), c.active ? S_OK : E_NOTIMPL) << c.version;
    // An active add-in holds three application sinks and one explorer sink; an inactive one holds
    // none.
    EXPECT_EQ(Model().ApplicationObject().SinkCount(), c.active ? 3u : 0u) << c.version;
    EXPECT_EQ(Model().Explorer()->SinkCount(), c.active ? 1u : 0u) << c.version;
    EXPECT_EQ(connect_->OnDisconnection(ext_dm_HostShutdown, nullptr), S_OK);
    EXPECT_EQ(Model().ApplicationObject().SinkCount(), 0u) << "every sink is disconnected";
    EXPECT_EQ(Model().Explorer()->SinkCount(), 0u);
    // After the disconnection, every cookie slot is back to kNoCookie, not just the ones that were
    // advised.
    for (int i = 0; i < kSinkCount; ++i) EXPECT_EQ(connect_->Cookie(i), CConnect::kNoCookie);
  }
}

TEST_F(ConnectTest, AnApplicationThatIsNotOutlookLeavesItInactive) {
  CComPtr<_IDTExtensibility2> object;
  ASSERT_EQ(CConnect::Create(nullptr, IID__IDTExtensibility2, object.OutVoid()), S_OK);
  // A local object is used instead of connect_, so TearDown does not disconnect an add-in that was
  // never active.
  auto* connect = static_cast<CConnect*>(object.Get());
  auto other = tarvixlib::CComObjectMake<CDispatchObject>(L"not outlook");
  // Connecting to something that is not Outlook still succeeds; it only leaves the add-in
  // inactive.
  EXPECT_EQ(connect->OnConnection(other.Get(), ext_cm_Startup, nullptr, nullptr), S_OK);
  EXPECT_EQ(connect->ActiveVersion(), 0);
  EXPECT_EQ(connect->OnStartupComplete(nullptr), E_NOTIMPL);
}

TEST_F(ConnectTest, TheJunkFolderNameComesFromOutlookOrTheLegacyProbe) {
  Model(L"16.0", L"Junk-E-Mail-Ordner");
  ASSERT_EQ(Connect(), S_OK);
  EXPECT_STREQ(connect_->JunkFolderName(), "Junk-E-Mail-Ordner");

  // Without a namespace the name keeps its default, which the Office
  // language resources choose.
  struct {
    std::vector<int> keysSet;  // indexes into kOfficeKeys
    const char* name;
  } const cases[] = {
      {{}, "Junk E-mail"},
      {{0}, "Junk-E-Mail"},
      {{0, 2}, "Junk E-mail"},
      {{1}, "Junk E-mail"},
  };
  for (const auto& c : cases) {
    ClearRegistry();
    for (int k : c.keysSet)
      registry::WriteDword(HKEY_CURRENT_USER, kOfficeKeys[k], k == 0 ? "SKULanguage" : "InstallLanguage",
                           1031);
    // The previous add-in is disconnected before its model is destroyed, in the same order
    // TearDown keeps.
    connect_->OnDisconnection(ext_dm_HostShutdown, nullptr);
    model_.reset();
    // Making the namespace fail forces the add-in onto the registry probe instead of Outlook's
    // folder name.
    Model().SetNamespaceFails(true);
    ASSERT_EQ(Connect(), S_OK);
    // The number of keys written is streamed so that a failure names the case.
    EXPECT_STREQ(connect_->JunkFolderName(), c.name) << c.keysSet.size();
  }
}

TEST_F(ConnectTest, TheRegistrySwitchesTurnTheAddinOrNewMailScansOff) {
  struct {
    const char* deactivate;
    const char* onNew;
    long active;
    size_t applicationSinks;
  } const cases[] = {
      {"TRUE", nullptr, 0, 0},       {"true ", nullptr, 16, 3}, {"truely", nullptr, 16, 3},
      {nullptr, "False", 16, 2},     {nullptr, "no", 16, 3},    {"false", "FALSE", 16, 2},
  };
  for (const auto& c : cases) {
    ClearRegistry();
    if (c.deactivate)
      registry::WriteString(HKEY_CURRENT_USER, registry::kProductKey, CConnect::kDeactivateValue,
                            c.deactivate);
    if (c.onNew)
      registry::WriteString(HKEY_CURRENT_USER, registry::kProductKey, CConnect::kOnNewValue,
                            c.onNew);
    model_.reset();
    ASSERT_EQ(Connect(), S_OK);
    EXPECT_EQ(connect_->ActiveVersion(), c.active) << (c.deactivate ? c.deactivate : "-");
    EXPECT_EQ(Model().ApplicationObject().SinkCount(), c.applicationSinks)
        << (c.onNew ? c.onNew : "-");
    connect_->OnDisconnection(ext_dm_HostShutdown, nullptr);
    // Whatever the switches are, the disconnection takes every application sink off.
    EXPECT_EQ(Model().ApplicationObject().SinkCount(), 0u);
  }
}

TEST_F(ConnectTest, ConnectingTwiceWithoutDisconnectingFails) {
  ASSERT_EQ(Connect(), S_OK);
  // A second OnConnection on an object that is still connected returns E_FAIL and leaves the first
  // connection as it was.
  EXPECT_EQ(connect_->OnConnection(Model().Application(), ext_cm_Startup, nullptr, nullptr),
            E_FAIL);
}

// A sink Outlook refuses fails the connection, and the sinks connected
// before it are let go: no handler of a failed add-in stays behind.
TEST_F(ConnectTest, AFailedConnectionLeavesNoSinkBehind) {
  for (int accepted = 0; accepted < 3; ++accepted) {
    SCOPED_TRACE(accepted);
    model_.reset();
    Model().ShowExplorer();
    // The model takes `accepted` advises on ApplicationEvents11 and refuses the next one with
    // CONNECT_E_ADVISELIMIT, so the failure is tried after 0, 1 and 2 successful advises.
    Model().ApplicationObject().LimitAdvises(IID_ApplicationEvents11, accepted);
    EXPECT_EQ(Connect(), CONNECT_E_ADVISELIMIT);
    // Advises and Unadvises match, so every advise the model took is undone before Connect returns
    // the error.
    EXPECT_EQ(Model().ApplicationObject().Advises(), accepted);
    EXPECT_EQ(Model().ApplicationObject().SinkCount(), 0u);
    EXPECT_EQ(Model().ApplicationObject().Unadvises(), accepted);
    EXPECT_EQ(Model().Explorer()->SinkCount(), 0u);
    // The failed add-in is released here, so TearDown does not disconnect it after its model has
    // been replaced.
    connect_ = {};
  }
}

// Each scan is owned by Outlook's window for its event, looked up anew each
// time: none while Outlook shows no window; the explorer's for new mail and
// selections; for a send the active inspector's, while one is open.
TEST_F(ConnectTest, EachScanIsOwnedByOutlooksWindowForItsEvent) {
  AddMail(L"a");
  AddMail(L"b");
  ASSERT_EQ(Connect(), S_OK);
  g_threat = MessageOf(L"a");
  // With no explorer shown, the send is still scanned and the threat still cancels it; only the
  // owner window is null.
  EXPECT_TRUE(Model().FireItemSend(L"a"));
  ASSERT_EQ(g_scans.size(), 1u) << "scanned without a window all the same";
  EXPECT_EQ(g_scans[0].parent, nullptr);

  Model().ShowExplorer();
  Model().FireItemLoad(L"a");  // the add-in finds the explorer now
  Model().Select({L"b"});
  // This inspector stays open through the first three cases; the last case closes it.
  ASSERT_TRUE(Model().OpenInspector(L"a"));
  HWND explorer = Model().ExplorerWindow(), inspector = Model().InspectorWindow(L"a");
  ASSERT_NE(explorer, nullptr);
  ASSERT_NE(inspector, nullptr);
  struct {
    const char* event;
    HWND parent;
  } const cases[] = {
      {"send", inspector}, {"newmail", explorer}, {"select", explorer}, {"close, then send", explorer},
  };
  for (const auto& c : cases) {
    g_scans.clear();
    std::string event = c.event;
    if (event == "newmail") Model().FireNewMailEx(L"b");
    else if (event == "select") Model().FireSelectionChange();
    else if (event == "send") Model().FireItemSend(L"a");
    else if (Model().CloseInspector(L"a")) Model().FireItemSend(L"a");
    // New-mail and selection scans run only once the posted messages are pumped. The send has
    // already been scanned inside FireItemSend.
    RunQueue();
    ASSERT_EQ(g_scans.size(), 1u) << c.event;
    EXPECT_EQ(g_scans[0].parent, c.parent) << c.event;
    // ParentWindow reports the window looked up for the latest scan.
    EXPECT_EQ(connect_->ParentWindow(), c.parent) << c.event;
  }
}

TEST_F(ConnectTest, ASendIsSavedScannedAndCancelledOnAThreat) {
  AddMail(L"clean");
  AddMail(L"infected");
  AddMail(L"unsaved");
  // An unsaved item is saved before it is scanned, as checked below.
  Model().Spec(L"unsaved")->saved = false;
  AddMail(L"nosave");
  Model().Spec(L"nosave")->saved = false;
  // When saving fails, the mail is not scanned at all.
  Model().Spec(L"nosave")->saveFails = true;
  AddMail(L"notmail");
  // An item that does not answer as a mail item is still scanned, because it is reached by name.
  Model().Spec(L"notmail")->answersMailItem = false;
  AddMail(L"nomapi");
  // With no MAPI object, there is nothing to scan.
  Model().Spec(L"nomapi")->mapiObject = {};
  Model().ShowExplorer();
  ASSERT_EQ(Connect(), S_OK);
  g_threat = MessageOf(L"infected");

  // The value returned is the send's cancel flag after the add-in has seen it: it is true only for
  // the threat.
  EXPECT_FALSE(Model().FireItemSend(L"clean"));
  EXPECT_TRUE(Model().FireItemSend(L"infected"));
  EXPECT_FALSE(Model().FireItemSend(L"unsaved"));
  EXPECT_TRUE(Model().Spec(L"unsaved")->saved) << "an unsaved item is saved before the scan";
  for (const wchar_t* id : {L"nosave", L"notmail", L"nomapi"}) Model().FireItemSend(id);

  // The check that these two mails were never scanned runs over every recorded scan, not only the
  // first four.
  for (const ScanCall& s : g_scans)
    for (const wchar_t* id : {L"nosave", L"nomapi"})
      EXPECT_NE(s.message, MessageOf(id)) << "scanned " << std::string(id, id + wcslen(id));
  // An item is reached by name whatever interface it answers.
  ASSERT_EQ(g_scans.size(), 4u) << "no scan when saving or MAPIOBJECT fails";
  EXPECT_EQ(g_scans[0].message, MessageOf(L"clean"));
  EXPECT_EQ(g_scans[1].message, MessageOf(L"infected"));
  EXPECT_EQ(g_scans[2].message, MessageOf(L"unsaved"));
  EXPECT_EQ(g_scans[3].message, MessageOf(L"notmail"));
  // Every send scan is outgoing and unforced, carries the item's class, and is owned by the
  // explorer, since no inspector is open in this test.
  for (const ScanCall& s : g_scans) {
    EXPECT_EQ(s.junk, "Junk E-mail");
    EXPECT_EQ(s.parent, Model().ExplorerWindow());
    EXPECT_FALSE(s.incoming);
    EXPECT_FALSE(s.force);
    EXPECT_EQ(s.messageClass, L"IPM.Note");
  }
  // A send cancelled before the add-in stays cancelled: only a threat
  // touches the flag.
  EXPECT_TRUE(Model().FireItemSend(L"clean", nullptr, /*cancelBefore=*/true));
  EXPECT_EQ(g_scans.size(), 5u);
}

TEST_F(ConnectTest, NewMailScansEachMailOfTheListForcibly) {
  AddMail(L"a");
  AddMail(L"b", L"IPM.Note.SMIME");
  AddMail(L"meeting", L"IPM.Schedule.Meeting.Request");
  Model().ShowExplorer();
  ASSERT_EQ(Connect(), S_OK);
  // In the list "a,,meeting,unknown,b", the empty entry and the unknown id are skipped and the
  // rest are scanned in list order. The empty list that follows adds no scans.
  Model().FireNewMailEx(L"a,,meeting,unknown,b");
  Model().FireNewMailEx(L"");
  // Both events only queue their scans; all of them run here.
  RunQueue();
  // A meeting request carries mail too, though it is no mail item.
  ASSERT_EQ(g_scans.size(), 3u);
  EXPECT_EQ(g_scans[0].message, MessageOf(L"a"));
  EXPECT_EQ(g_scans[1].message, MessageOf(L"meeting"));
  EXPECT_EQ(g_scans[1].messageClass, L"IPM.Schedule.Meeting.Request");
  EXPECT_EQ(g_scans[2].message, MessageOf(L"b"));
  EXPECT_EQ(g_scans[2].messageClass, L"IPM.Note.SMIME");
  for (const ScanCall& s : g_scans) {
    // Every new-mail scan is incoming and forced, whatever the message class.
    EXPECT_TRUE(s.incoming);
    EXPECT_TRUE(s.force);
    EXPECT_EQ(s.parent, Model().ExplorerWindow());
  }
}

// Outlook's events only note what is to be scanned and return; the scans
// run from the add-in's posted messages, one mail each, in the order the
// events came, a window's selection once, and never inside another scan.
TEST_F(ConnectTest, EventsOnlyQueueScansThatRunOneByOneInTheirOrder) {
  for (const wchar_t* id : {L"a", L"b", L"c", L"d", L"e"}) AddMail(id);
  Model().ShowExplorer();
  ASSERT_EQ(Connect(), S_OK);
  // Two new mails and two selection changes are queued before any of them runs.
  Model().FireNewMailEx(L"a,b");
  Model().Select({L"c"});
  Model().FireSelectionChange();
  Model().Select({L"d"});
  Model().FireSelectionChange();
  EXPECT_TRUE(g_scans.empty()) << "no scan inside Outlook's events";

  // From here on, each scan pumps the queue the way a message box would, and its first run brings
  // in mail "e".
  SetScanMessageHookForTests(ScanWithABox);
  g_depth = g_deepest = 0;
  g_duringModel = &Model();
  g_duringScan = L"e";
  RunQueue();
  std::vector<IUnknown*> order;
  for (const ScanCall& scan : g_scans) order.push_back(scan.message);
  // The window's selection is scanned as it stands when its turn comes.
  EXPECT_EQ(order, (std::vector<IUnknown*>{MessageOf(L"a"), MessageOf(L"b"), MessageOf(L"d"),
                                           MessageOf(L"e")}));
  EXPECT_EQ(g_deepest, 1) << "the mail that came during a scan waited for it";
  // The new-mail scans at indexes 0 and 3 are forced, while the selection scan at index 2 is not.
  EXPECT_TRUE(g_scans[0].force && g_scans[3].force);
  EXPECT_FALSE(g_scans[2].force);
}

TEST_F(ConnectTest, NewMailNeedsTheSwitchButNoExplorer) {
  AddMail(L"a");
  // No explorer is shown before connecting; the new-mail sink is on the application, so the scan
  // still runs.
  ASSERT_EQ(Connect(), S_OK);
  Model().FireNewMailEx(L"a");
  RunQueue();
  ASSERT_EQ(g_scans.size(), 1u) << "mail arrives while Outlook shows no explorer too";
  EXPECT_EQ(g_scans[0].message, MessageOf(L"a"));
  g_scans.clear();

  // The switch is read when connecting, so the add-in is disconnected before the switch is written
  // and reconnected afterwards.
  connect_->OnDisconnection(ext_dm_HostShutdown, nullptr);
  registry::WriteString(HKEY_CURRENT_USER, registry::kProductKey, CConnect::kOnNewValue, "false");
  Model().ShowExplorer();
  ASSERT_EQ(Connect(), S_OK);
  Model().FireNewMailEx(L"a");
  RunQueue();
  EXPECT_TRUE(g_scans.empty()) << "new mail is not scanned on arrival";
  Model().Select({L"a"});
  Model().FireSelectionChange();
  RunQueue();
  EXPECT_EQ(g_scans.size(), 1u) << "selection scans still happen";
  // No RunQueue is needed here: a send is scanned inside its own event.
  Model().FireItemSend(L"a");
  EXPECT_EQ(g_scans.size(), 2u) << "and so do sends";
}

TEST_F(ConnectTest, ASelectionScansOnlyItsFirstSentMail) {
  struct {
    std::vector<std::wstring> selection;
    const wchar_t* scanned;  // null: nothing
  } const cases[] = {
      {{L"m1", L"m2", L"m3", L"m4", L"m5"}, L"m1"},
      {{L"draft", L"m2"}, nullptr},
      {{L"meeting"}, L"meeting"},  // no mail item, but it carries mail
      {{}, nullptr},
      {{L"smime"}, L"smime"},
  };
  for (const wchar_t* id : {L"m1", L"m2", L"m3", L"m4", L"m5"}) AddMail(id);
  AddMail(L"draft", L"IPM.Note", /*sent=*/false);
  AddMail(L"meeting", L"IPM.Schedule.Meeting.Request");
  AddMail(L"smime", L"IPM.Note.SMIME.MultipartSigned");
  Model().ShowExplorer();
  ASSERT_EQ(Connect(), S_OK);
  for (const auto& c : cases) {
    g_scans.clear();
    Model().Select(c.selection);
    Model().FireSelectionChange();
    RunQueue();
    if (!c.scanned) {
      EXPECT_TRUE(g_scans.empty()) << c.selection.size();
      continue;
    }
    ASSERT_EQ(g_scans.size(), 1u);
    EXPECT_EQ(g_scans[0].message, MessageOf(c.scanned));
    EXPECT_EQ(g_scans[0].messageClass, Model().Spec(c.scanned)->messageClass);
    // Selection scans are incoming but not forced, unlike the new-mail scans.
    EXPECT_TRUE(g_scans[0].incoming);
    EXPECT_FALSE(g_scans[0].force);
  }
}

TEST_F(ConnectTest, AnExplorerThatComesLaterIsWiredAtTheFirstItemLoad) {
  AddMail(L"a");
  ASSERT_EQ(Connect(), S_OK);
  // Connecting without an explorer leaves the explorer sink unadvised until an item loads.
  EXPECT_FALSE(connect_->ExplorerSinkAdvised());
  Model().ShowExplorer();
  Model().FireItemLoad(L"a");
  EXPECT_TRUE(connect_->ExplorerSinkAdvised());
  EXPECT_EQ(Model().Explorer()->SinkCount(), 1u);
  Model().FireItemLoad(L"a");
  // A second ItemLoad does not advise again, so the explorer still has one sink.
  EXPECT_EQ(Model().Explorer()->SinkCount(), 1u) << "wired once";
  Model().Select({L"a"});
  Model().FireSelectionChange();
  RunQueue();
  EXPECT_EQ(g_scans.size(), 1u);
  connect_->OnDisconnection(ext_dm_HostShutdown, nullptr);
  // The disconnection also takes off the explorer sink that was wired late.
  EXPECT_EQ(Model().Explorer()->SinkCount(), 0u);
}

TEST_F(ConnectTest, ASinkThatOutlivesTheAddinObjectIsHarmless) {
  AddMail(L"a");
  ASSERT_EQ(Connect(), S_OK);
  // Releasing without disconnecting leaves the model holding all three application sinks.
  connect_ = {};  // released without disconnecting: the sources keep the sinks
  EXPECT_EQ(Model().ApplicationObject().SinkCount(), 3u);
  // Firing on those orphaned sinks neither cancels the send nor asks for a scan.
  EXPECT_FALSE(Model().FireItemSend(L"a"));
  EXPECT_TRUE(g_scans.empty());
}

// ---- the stand-in Outlook's own strictness, with sinks of the test's ----

TEST_F(ConnectTest, EachEventInterfaceFiresOnlyItsOwnEvents) {
  AddMail(L"a");
  Model().ShowExplorer();
  Model().Select({L"a"});
  struct {
    const IID* events;
    IDispatch* source;
    std::vector<DISPID> fired;
  } const cases[] = {
      {&IID_ApplicationEvents, Model().Application(), {kDispItemSend}},
      {&IID_ApplicationEvents10, Model().Application(), {kDispItemSend}},
      {&IID_ApplicationEvents11, Model().Application(),
       {kDispItemSend, kDispNewMailEx, kDispItemLoad}},
      {&IID_ExplorerEvents, Model().Explorer(), {kDispSelectionChange}},
  };
  std::vector<CComPtr<CRecordingSink>> sinks;
  for (const auto& c : cases) {
    // Each sink answers only its own interface, so the model can tell whether it fires an event on
    // the right interface.
    sinks.push_back(tarvixlib::CComObjectMake<CRecordingSink>(*c.events));
    DWORD cookie = 0;
    ASSERT_EQ(AdviseOn(c.source, *c.events, static_cast<IDispatch*>(sinks.back().Get()), &cookie),
              S_OK);
    // A cookie of zero would mean the advise handed out nothing usable.
    EXPECT_NE(cookie, 0u);
  }
  for (const IID* events : {&IID_ApplicationEvents, &IID_ApplicationEvents10, &IID_ApplicationEvents11})
    EXPECT_EQ(Model().ApplicationObject().SinkCount(*events), 1u);
  EXPECT_EQ(Model().ApplicationObject().SinksByInterface(),
            "ApplicationEvents 1, ApplicationEvents_10 1, ApplicationEvents_11 1");

  int sent = 0;
  Model().FireItemSend(L"a", &sent);
  // `sent` counts the sinks that received ItemSend: one on each of the three application
  // interfaces.
  EXPECT_EQ(sent, 3) << "ItemSend is on all three application interfaces";
  EXPECT_EQ(Model().FireNewMailEx(L"a"), 1);
  EXPECT_EQ(Model().FireItemLoad(L"a"), 1);
  EXPECT_EQ(Model().FireSelectionChange(), 1);
  // ApplicationEvents11 receives all three application events in firing order, the two older
  // interfaces receive only ItemSend, and the explorer sink receives only SelectionChange.
  for (size_t i = 0; i < sinks.size(); ++i) EXPECT_EQ(sinks[i]->Dispids(), cases[i].fired) << i;
}

TEST_F(ConnectTest, EventArgumentsComeAsOutlookPassesThem) {
  AddMail(L"a");
  auto sink = tarvixlib::CComObjectMake<CRecordingSink>(IID_ApplicationEvents11);
  // The sink raises the cancel flag on ItemSend, so FireItemSend has to read the by-reference
  // argument back.
  sink->cancel = true;
  DWORD cookie = 0;
  ASSERT_EQ(AdviseOn(Model().Application(), IID_ApplicationEvents11,
                     static_cast<IDispatch*>(sink.Get()), &cookie),
            S_OK);
  EXPECT_TRUE(Model().FireItemSend(L"a")) << "the cancel flag the sink set comes back";
  EXPECT_EQ(Model().FireItemLoad(L"a"), 1);
  // The id list reaches the sink as one BSTR, unchanged, empty entry included.
  EXPECT_EQ(Model().FireNewMailEx(L"a,,b"), 1);
  ASSERT_EQ(sink->calls.size(), 3u);
  // ItemSend(Item, Cancel): the item by value, Cancel by reference.
  EXPECT_EQ(sink->calls[0].types, (std::vector<VARTYPE>{VT_BOOL | VT_BYREF, VT_DISPATCH}));
  EXPECT_EQ(sink->calls[0].item, static_cast<IDispatch*>(Model().Item(L"a")));
  EXPECT_EQ(sink->calls[1].types, std::vector<VARTYPE>{VT_DISPATCH});
  EXPECT_EQ(sink->calls[1].item, static_cast<IDispatch*>(Model().Item(L"a")));
  EXPECT_EQ(sink->calls[2].types, std::vector<VARTYPE>{VT_BSTR});
  EXPECT_EQ(sink->calls[2].text, L"a,,b");
  // The sink kept bare item pointers without references, so an empty list means the model let go
  // of everything it passed with the events.
  EXPECT_TRUE(Model().HeldObjects().empty()) << "an event's own references go with it";
}

TEST_F(ConnectTest, ConnectionPointsAreFoundEnumeratedAndRefusedAsOutlooksAre) {
  AddMail(L"a");
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(Model().Application()->QueryInterface(IID_IConnectionPointContainer,
                                                  container.OutVoid()),
            S_OK);
  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(container->EnumConnectionPoints(points.Out()), S_OK);
  IConnectionPoint* got[3] = {};
  ULONG fetched = 0;
  // Next hands out a reference for each of the three points, and each one is released in the loop
  // below.
  ASSERT_EQ(points->Next(3, got, &fetched), S_OK);
  ASSERT_EQ(fetched, 3u);
  const IID* expected[] = {&IID_ApplicationEvents, &IID_ApplicationEvents10,
                           &IID_ApplicationEvents11};
  for (int i = 0; i < 3; ++i) {
    IID iid{};
    EXPECT_EQ(got[i]->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, *expected[i])) << i;
    CComPtr<IConnectionPoint> found;
    EXPECT_EQ(container->FindConnectionPoint(*expected[i], found.Out()), S_OK);
    // The enumerator and FindConnectionPoint return the same connection-point object for each
    // interface.
    EXPECT_EQ(found.Get(), got[i]);
    got[i]->Release();
  }
  EXPECT_EQ(points->Next(1, got, nullptr), S_FALSE) << "at the end";
  // Asking for more than one element with a null count pointer is refused with E_POINTER, as COM's
  // enumerator rules require.
  EXPECT_EQ(points->Next(2, got, nullptr), E_POINTER) << "more than one needs a count";
  EXPECT_EQ(points->Reset(), S_OK);
  EXPECT_EQ(points->Skip(2), S_OK);
  CComPtr<IEnumConnectionPoints> copy;
  ASSERT_EQ(points->Clone(copy.Out()), S_OK);
  // The clone starts at position 2, so asking it for two elements yields one, with S_FALSE.
  EXPECT_EQ(copy->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u) << "the copy goes on where the original was";
  got[0]->Release();
  // Cloning did not move the original, which is still at 2; skipping two goes past the single
  // remaining point.
  EXPECT_EQ(points->Skip(2), S_FALSE);

  CComPtr<IConnectionPoint> none;
  EXPECT_EQ(container->FindConnectionPoint(IID_ExplorerEvents, none.Out()), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(none.Get(), nullptr);
  // A sink that is not of the interface is refused; so is a cookie never
  // given out.
  auto other = tarvixlib::CComObjectMake<CRecordingSink>(IID_ApplicationEvents);
  // The cookie is preset to a non-zero value so the test can see the refusal reset it to 0.
  DWORD cookie = 7;
  EXPECT_EQ(AdviseOn(Model().Application(), IID_ApplicationEvents11,
                     static_cast<IDispatch*>(other.Get()), &cookie),
            CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(IID_ApplicationEvents11, point.Out()), S_OK);
  EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
  // A mail item here fires no events: no container.
  CComPtr<IUnknown> itemContainer;
  EXPECT_EQ(Model().Item(L"a")->QueryInterface(IID_IConnectionPointContainer,
                                               itemContainer.OutVoid()),
            E_NOINTERFACE);
}

TEST_F(ConnectTest, TheExplorerAndOpenInspectorsHaveRealWindows) {
  AddMail(L"a");
  AddMail(L"b");
  HWND window = nullptr;
  // The application exposes no IOleWindow, so WindowOf returns QueryInterface's E_NOINTERFACE.
  EXPECT_EQ(WindowOf(Model().Application(), &window), E_NOINTERFACE) << "the application has none";
  CVariant explorer;
  ASSERT_EQ(CallMethod(Model().Application(), L"ActiveExplorer", {}, &explorer), S_OK);
  EXPECT_EQ(explorer.Dispatch(), nullptr) << "no explorer yet";

  Model().ShowExplorer();
  ASSERT_EQ(WindowOf(Model().Explorer(), &window), S_OK);
  DWORD process = 0;
  EXPECT_TRUE(IsWindow(window));
  GetWindowThreadProcessId(window, &process);
  // The explorer's window is a real window belonging to this test's own process.
  EXPECT_EQ(process, GetCurrentProcessId());
  EXPECT_EQ(TitleOf(window), kMainWindowTitle);
  EXPECT_EQ(window, Model().ExplorerWindow());

  // No inspector is open: none is active, and the one an item hands out
  // is not displayed, so it has no window yet.
  CVariant active, inspector;
  ASSERT_EQ(CallMethod(Model().Application(), L"ActiveInspector", {}, &active), S_OK);
  EXPECT_EQ(active.Dispatch(), nullptr);
  ASSERT_EQ(GetProperty(Model().Item(L"a"), L"GetInspector", inspector), S_OK);
  ASSERT_NE(inspector.Dispatch(), nullptr);
  // An inspector handed out for an item that is not displayed has IOleWindow but no window, so
  // GetWindow fails with E_FAIL.
  EXPECT_EQ(WindowOf(inspector.Dispatch(), &window), E_FAIL);

  // Displayed: the same inspector, in a window of its own in front.
  ASSERT_TRUE(Model().OpenInspector(L"a"));
  // Opening the item gives a window to the very inspector object fetched earlier.
  ASSERT_EQ(WindowOf(inspector.Dispatch(), &window), S_OK);
  EXPECT_EQ(window, Model().InspectorWindow(L"a"));
  EXPECT_NE(window, Model().ExplorerWindow());
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_EQ(TitleOf(window), L"a - Message");
  ASSERT_EQ(CallMethod(Model().Application(), L"ActiveInspector", {}, &active), S_OK);
  EXPECT_EQ(active.Dispatch(), inspector.Dispatch());
  CVariant item;
  ASSERT_EQ(GetProperty(inspector.Dispatch(), L"CurrentItem", item), S_OK);
  EXPECT_EQ(item.Dispatch(), static_cast<IDispatch*>(Model().Item(L"a")));

  // The topmost one is the active one.
  ASSERT_TRUE(Model().OpenInspector(L"b"));
  EXPECT_NE(Model().ActiveInspector(), inspector.Dispatch());
  ASSERT_TRUE(Model().FrontInspector(L"a"));
  // Bringing a's inspector to the front makes it active again over b's.
  EXPECT_EQ(Model().ActiveInspector(), inspector.Dispatch());

  // Closed: the window is gone, the inspector still held fails every call,
  // and the item hands out a new one.
  HWND closed = window;
  ASSERT_TRUE(Model().CloseInspector(L"a"));
  EXPECT_FALSE(IsWindow(closed));
  // Once a's inspector is closed, the object the test still holds answers every call with
  // RPC_E_DISCONNECTED, and the window comes back null.
  EXPECT_EQ(WindowOf(inspector.Dispatch(), &window), RPC_E_DISCONNECTED);
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(GetProperty(inspector.Dispatch(), L"CurrentItem", item), RPC_E_DISCONNECTED);
  EXPECT_EQ(Model().InspectorWindow(L"a"), nullptr);
  EXPECT_NE(Model().ActiveInspector(), inspector.Dispatch());
  EXPECT_NE(Model().ActiveInspector(), nullptr) << "b is still open";
  CVariant again;
  ASSERT_EQ(GetProperty(Model().Item(L"a"), L"GetInspector", again), S_OK);
  // After closing, the item hands out a new inspector, which again has no window until it is
  // displayed.
  EXPECT_NE(again.Dispatch(), inspector.Dispatch());
  EXPECT_EQ(WindowOf(again.Dispatch(), &window), E_FAIL);
  EXPECT_FALSE(Model().CloseInspector(L"a")) << "none open";
  EXPECT_FALSE(Model().FrontInspector(L"a"));

  // Held inspectors are named among the objects still held.
  std::vector<std::wstring> held = Model().HeldObjects();
  // Two inspectors of a are still held: the closed one in `inspector` and the new one in `again`.
  EXPECT_EQ(std::count(held.begin(), held.end(), L"inspector of a"), 2) << held.size();
}

}  // namespace
}  // namespace mapilib
