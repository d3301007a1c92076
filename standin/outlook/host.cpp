// outlook-standin.exe: loads the registered Outlook add-ins the way Outlook
// does and runs a script of mails and events against them.
//
//   outlook-standin SCRIPT
//
// Add-ins are found under Software\Microsoft\Office\Outlook\Addins of
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER: each key whose LoadBehavior has
// bit 0 set names a ProgID, which is created in-process on this
// (apartment-threaded) thread and connected through _IDTExtensibility2.
//
// Script lines ("#" starts a comment; words are separated by blanks):
//   version <text>           Outlook's Version (before connect; 16.0.0.5000)
//   junk-folder <name>       the junk folder's Name (before connect)
//   explorer                 an explorer window exists from now on
//   mail <id> [file=<path>] [class=<c>] [sent=no] [saved=no] [no-mailitem]
//             [save-fails] [no-mapiobject] [mapi-save-fails=<n>] [store=readonly]
//             [folder=<name>]
//                            a mail; its MAPIOBJECT is a message of the
//                            stand-in MAPI store, read from a message text
//                            file (mailconv.py makes one from an .eml) or
//                            empty. Class and Sent default to the message's
//                            PR_MESSAGE_CLASS and MSGFLAG_UNSENT. It is in
//                            the Inbox (unsent: the Outbox) unless a folder
//                            is named.
//   mapi-logon fails|works   MAPILogonEx of the MAPI library fails or works
//   connect                  loads the add-ins: OnConnection(startup),
//                            OnStartupComplete
//   foreground on|off|none   the host's main window is in front; another
//                            program's window is (the desktop's: so it is
//                            when the host starts); no window is in front
//   newmail <id>[,<id>...]   NewMailEx with the list as given
//   select <id>...           the explorer's selection, then SelectionChange
//   send <id> [cancelled]    ItemSend (with the cancel flag already set, as
//                            another add-in may leave it); prints whether
//                            the send stays cancelled
//   load <id>                ItemLoad
//   wait <ms>                dispatches window messages for that long
//   post newmail <id>[,...]  NewMailEx fired from a posted window message:
//                            it arrives when the thread next dispatches
//                            messages (inside a scan's message box, say)
//   disconnect               OnBeginShutdown, OnDisconnection(host shutdown)
//   can-unload <module>      prints the module's DllCanUnloadNow answer
//   alert <text>             shows a message box itself (checks the closer)
//   report                   what the store holds of each mail now
//   out <folder>             at the end, each mail's message text is written
//                            there as <id>.msgtxt
// Message boxes the process shows are closed by the host (OK), and their
// caption and text printed; so are the caption, last text and display time
// of each progress window once it goes away (line breaks shown as \r \n). The host is the stand-in mail client: it
// registers mapi-standin.dll (beside it) as the default mail client's MAPI
// library, which is where an add-in's MAPI calls go.
// One output line per step, and below an event one line per message the
// add-in asked to scan (through the file NORVELLA_SCAN_TRACE names, set here
// when it is not set). At the end the host says which of its objects the
// add-in still holds, what became of every mail, and how many MAPI objects
// and buffers are still alive. Exit code 0 when the script ran and the
// add-in let go of everything, 2 for a bad script or a missing MAPI
// library, 3 when no add-in could be loaded at connect, 4 when objects or
// buffers are still held.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <atomic>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "addin/mapiids.h"
#include "addin/norvella.h"
#include "foundation/comobject.h"
#include "foundation/winhandles.h"
#include "mapistandin.h"
#include "outlookmodel.h"

namespace {

using tarvixlib::CComPtr;
using namespace tarvixstandin::outlook;

std::wstring Wide(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], n);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &narrow[0], n, nullptr, nullptr);
  return narrow;
}

// The stand-in mail client's MAPI library, loaded from beside the host and
// registered as the default mail client's, so that the add-in's MAPI loader
// finds the same module (one store, one allocator).
class CMapiLibrary {
public:
  static constexpr const char* kClientName = "Outlook Stand-in";
  static constexpr const char* kComponentId = "{5A1D7E55-0B57-4A6B-9C1E-7A2F00D1CE55}";

  bool Load() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring dll(path, n);
    dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"mapi-standin.dll";
    if (!Register(dll)) return false;
    module_ = LoadLibraryW(dll.c_str());
    if (!module_) return false;
    return Resolve(load, "StandinLoadMessage") && Resolve(options, "StandinSetMessageOptions") &&
           Resolve(write, "StandinWriteMessage") && Resolve(describe, "StandinDescribeMessage") &&
           Resolve(liveObjects, "StandinLiveObjects") && Resolve(liveBuffers, "StandinLiveBuffers") &&
           Resolve(badFrees, "StandinBadFrees") && Resolve(freeBuffer, "MAPIFreeBuffer") &&
           Resolve(putInFolder, "StandinPutInFolder") && Resolve(logonFails, "StandinSetLogonFails") &&
           Resolve(sessions, "StandinSessionCounts") &&
           Resolve(initializeDepth, "StandinInitializeDepth");
  }

  StandinLoadMessageFn load = nullptr;
  StandinSetMessageOptionsFn options = nullptr;
  StandinWriteMessageFn write = nullptr;
  StandinDescribeMessageFn describe = nullptr;
  StandinCountFn liveObjects = nullptr;
  StandinCountFn liveBuffers = nullptr;
  StandinCountFn badFrees = nullptr;
  ULONG(STDAPICALLTYPE* freeBuffer)(void*) = nullptr;
  StandinPutInFolderFn putInFolder = nullptr;
  StandinSetLogonFailsFn logonFails = nullptr;
  StandinSessionCountsFn sessions = nullptr;
  StandinCountFn initializeDepth = nullptr;

private:
  template <typename Fn>
  bool Resolve(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    return fn != nullptr;
  }
  // HKLM\Software\Clients\Mail: this client is the default one, its MAPI
  // library found through its installer component (which the library's
  // own FGetComponentPath resolves).
  static bool Register(const std::wstring& dll) {
    tarvixlib::CUniqueRegKey mail, client;
    std::string key = std::string("Software\\Clients\\Mail\\") + kClientName;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Clients\\Mail", 0, nullptr, 0, KEY_WRITE,
                        nullptr, mail.Out(), nullptr) != ERROR_SUCCESS ||
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        client.Out(), nullptr) != ERROR_SUCCESS)
      return false;
    auto set = [](HKEY k, const char* name, const char* value) {
      return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>(std::strlen(value) + 1)) == ERROR_SUCCESS;
    };
    return set(mail.Get(), nullptr, kClientName) && set(client.Get(), "MSIComponentID", kComponentId) &&
           set(client.Get(), "MSIApplicationLCID", "1033") &&
           RegSetValueExW(client.Get(), L"DLLPathEx", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(dll.c_str()),
                          static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

  // Never unloaded: the add-in's MAPI loader keeps it too, and messages of
  // its store may outlive the host's own references.
  HMODULE module_ = nullptr;
};

// Watches the dialog windows of this process: closes each message box
// (records caption and text, presses OK) and follows each progress window
// of a scan (a dialog with the text control 1009): its caption, its last
// text and how long it was shown are recorded when it goes away. Made on
// Outlook's thread, where the add-in makes its windows: a hook there reads
// a progress window's final text as it is destroyed, so a text set just
// before the window closes is never missed by the polling.
class CWindowWatcher {
public:
  CWindowWatcher() : thread_([this] { Run(); }) {
    current_ = this;
    hook_ = SetWindowsHookExW(WH_CALLWNDPROC, &CWindowWatcher::BeforeMessage, nullptr,
                              GetCurrentThreadId());
  }
  ~CWindowWatcher() {
    if (hook_) UnhookWindowsHookEx(hook_);
    current_ = nullptr;
    stop_ = true;
    thread_.join();
  }
  // What happened since the last call, one line each.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::string> lines;
    lines.swap(events_);
    return lines;
  }
  // Progress windows still open, one line each.
  std::vector<std::string> StillOpen() {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::string> lines;
    for (auto& [window, p] : progress_)
      lines.push_back("progress window still open \"" + p.caption + "\": " + p.text);
    return lines;
  }

private:
  static constexpr int kProgressText = 1009;
  struct Progress {
    std::string caption, text;
    DWORD firstSeen = 0, lastSeen = 0;
  };

  // A progress window counts as gone once it is destroyed (the hook saw it,
  // or it is no window any more): its line is written then.
  void Run() {
    while (!stop_) {
      EnumWindows(&CWindowWatcher::Visit, reinterpret_cast<LPARAM>(this));
      std::lock_guard<std::mutex> lock(lock_);
      for (auto it = progress_.begin(); it != progress_.end();) {
        if (!destroyed_.count(it->first) && IsWindow(it->first)) {
          ++it;
          continue;
        }
        const Progress& p = it->second;
        events_.push_back("progress window \"" + p.caption + "\" shown " +
                          std::to_string(p.lastSeen - p.firstSeen) + " ms: " + p.text);
        it = progress_.erase(it);
      }
      for (auto it = destroyed_.begin(); it != destroyed_.end();)
        it = IsWindow(*it) ? std::next(it) : destroyed_.erase(it);
      Sleep(20);
    }
  }
  // Line breaks made visible, so a window's text stays on one line.
  static std::string Visible(const std::wstring& text) {
    std::string out;
    for (char c : Narrow(text)) {
      if (c == '\r') out += "\\r";
      else if (c == '\n') out += "\\n";
      else out += c;
    }
    return out;
  }
  // The text of a window, without waiting on a busy owner for long; false
  // when the owner did not answer in time (its thread is in a send, say).
  static bool TextOf(HWND window, std::wstring* text) {
    wchar_t buffer[4096] = L"";
    DWORD_PTR result = 0;
    if (!window || !SendMessageTimeoutW(window, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer),
                                        SMTO_NORMAL, 200, &result))
      return false;
    *text = buffer;
    return true;
  }
  static std::wstring TextOf(HWND window) {
    std::wstring text;
    TextOf(window, &text);
    return text;
  }
  static BOOL CALLBACK Visit(HWND window, LPARAM self) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t klass[16];
    if (process != GetCurrentProcessId() || !GetClassNameW(window, klass, 16) ||
        std::wcscmp(klass, L"#32770") != 0 || !IsWindowVisible(window))
      return TRUE;
    auto* watcher = reinterpret_cast<CWindowWatcher*>(self);
    if (HWND box = GetDlgItem(window, 0xFFFF)) {  // a message box's text control
      if (window == watcher->lastBox_) return TRUE;  // OK pressed, not gone yet
      std::string line = "message box \"" + Visible(TextOf(window)) + "\": " + Visible(TextOf(box));
      {
        std::lock_guard<std::mutex> lock(watcher->lock_);
        watcher->events_.push_back(line);
      }
      watcher->lastBox_ = window;
      PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    } else if (HWND text = GetDlgItem(window, kProgressText)) {
      DWORD now = GetTickCount();  // seen now, however long reading it takes
      std::wstring caption, content;
      bool read = TextOf(window, &caption) && TextOf(text, &content);
      std::lock_guard<std::mutex> lock(watcher->lock_);
      if (watcher->destroyed_.count(window) || !IsWindow(window)) return TRUE;
      Progress& p = watcher->progress_[window];
      if (!p.firstSeen) p.firstSeen = now;
      p.lastSeen = now;
      if (read) {  // else the last text read stands
        p.caption = Visible(caption);
        p.text = Visible(content);
      }
    }
    return TRUE;
  }

  // On Outlook's thread, before a window there handles a message.
  static LRESULT CALLBACK BeforeMessage(int code, WPARAM wparam, LPARAM lparam) {
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (code == HC_ACTION && current_) {
      if (message->message == WM_INITDIALOG) current_->Created(message->hwnd);
      else if (message->message == WM_DESTROY) current_->Destroying(message->hwnd);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }
  static HWND ProgressTextOf(HWND dialog) {
    wchar_t klass[16];
    if (!GetClassNameW(dialog, klass, 16) || std::wcscmp(klass, L"#32770") != 0) return nullptr;
    return GetDlgItem(dialog, kProgressText);
  }
  // A progress window is made: it is shown from now on.
  void Created(HWND window) {
    if (!ProgressTextOf(window)) return;
    DWORD now = GetTickCount();
    std::lock_guard<std::mutex> lock(lock_);
    Progress& p = progress_[window];
    p.firstSeen = p.lastSeen = now;
  }
  // A window of Outlook's thread is going: a progress window's caption and
  // text are read directly (same thread, its controls still there).
  void Destroying(HWND window) {
    HWND text = ProgressTextOf(window);
    if (!text) return;
    wchar_t caption[256] = L"", content[4096] = L"";
    GetWindowTextW(window, caption, 256);
    GetWindowTextW(text, content, 4096);
    DWORD now = GetTickCount();
    std::lock_guard<std::mutex> lock(lock_);
    Progress& p = progress_[window];
    if (!p.firstSeen) p.firstSeen = now;
    p.lastSeen = now;
    p.caption = Visible(caption);
    p.text = Visible(content);
    destroyed_.insert(window);  // reported at the next pass
  }

  // Windows being destroyed: the polling no longer follows them.
  std::set<HWND> destroyed_;
  static inline CWindowWatcher* current_ = nullptr;
  HHOOK hook_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> events_;
  std::map<HWND, Progress> progress_;
  HWND lastBox_ = nullptr;
  std::thread thread_;
};

// An add-in as the host holds it.
struct AddIn {
  std::wstring progId;
  CComPtr<_IDTExtensibility2> extensibility;
};

class CHost {
public:
  int Run(std::istream& script);

private:
  bool Step(const std::vector<std::string>& words);
  void FindAddIns(HKEY root, std::vector<std::wstring>& progIds);
  void Connect();
  void Disconnect();
  void Pump(DWORD ms);
  // Prints the scans the add-in asked for since the last call.
  void ReportScans();
  enum class Foreground { kHost, kOther, kNone };
  void SetForeground(Foreground which);
  // The window posted events arrive at.
  static LRESULT CALLBACK EventProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool AddMail(const std::vector<std::string>& words);
  void PrintWindows();
  // What the store holds of each mail.
  void Report();
  // At the end: the mails written out, the MAPI objects and buffers still
  // alive (after the model let go of its own). False when any are.
  bool CheckMapi();
  IMessage* MessageOf(const std::wstring& id);

  std::wstring version_ = L"16.0.0.5000";
  std::wstring junkName_ = L"Junk E-mail";
  bool explorer_ = false;
  std::unique_ptr<COutlookModel> model_;
  std::vector<AddIn> addIns_;
  tarvixlib::CUniqueWindow window_;
  bool connectFailed_ = false;
  std::string tracePath_;
  long traceRead_ = 0;
  std::vector<std::wstring> mails_;
  std::wstring outFolder_;
  tarvixlib::CUniqueWindow events_;
  std::vector<std::wstring> posted_;

public:
  void SetTracePath(const std::string& path) { tracePath_ = path; }
  CHost() {
    WNDCLASSW klass{};
    klass.lpfnWndProc = &CHost::EventProc;
    klass.hInstance = GetModuleHandleW(nullptr);
    klass.lpszClassName = L"OutlookStandinEvents";
    RegisterClassW(&klass);
    events_.Reset(CreateWindowExW(0, L"OutlookStandinEvents", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, GetModuleHandleW(nullptr), nullptr));
    SetWindowLongPtrW(events_.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  CMapiLibrary mapi_;
  CWindowWatcher windows_;
};

COutlookModel& EnsureModel(std::unique_ptr<COutlookModel>& model, const std::wstring& version,
                           const std::wstring& junk) {
  if (!model) model = std::make_unique<COutlookModel>(version.c_str(), junk.c_str());
  return *model;
}

int CHost::Run(std::istream& script) {
  // As a user starts Outlook from another program: that one is in front
  // until the script says otherwise.
  SetForeground(Foreground::kOther);
  std::string line;
  int number = 0;
  while (std::getline(script, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    if (!Step(words)) {
      std::fprintf(stderr, "script line %d: cannot run \"%s\"\n", number, line.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  if (!addIns_.empty()) Disconnect();
  int result = connectFailed_ ? 3 : 0;
  if (model_) {
    std::vector<std::wstring> held = model_->HeldObjects();
    std::string names;
    for (const std::wstring& h : held) names += (names.empty() ? "" : ", ") + Narrow(h);
    std::printf("objects the add-in still holds: %s\n", held.empty() ? "none" : names.c_str());
    if (!held.empty() && result == 0) result = 4;
  }
  if (!CheckMapi() && result == 0) result = 4;
  return result;
}

bool CHost::Step(const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  if (verb == "version" && w.size() == 2 && !model_) {
    version_ = Wide(w[1]);
  } else if (verb == "junk-folder" && w.size() >= 2 && !model_) {
    std::string name = w[1];
    for (size_t i = 2; i < w.size(); ++i) name += " " + w[i];
    junkName_ = Wide(name);
  } else if (verb == "explorer" && w.size() == 1) {
    explorer_ = true;
    if (model_) model_->ShowExplorer();
  } else if (verb == "mail" && w.size() >= 2) {
    return AddMail(w);
  } else if (verb == "connect" && w.size() == 1) {
    Connect();
  } else if (verb == "foreground" && w.size() == 2 &&
             (w[1] == "on" || w[1] == "off" || w[1] == "none")) {
    SetForeground(w[1] == "on" ? Foreground::kHost
                  : w[1] == "off" ? Foreground::kOther
                                  : Foreground::kNone);
    std::printf("foreground %s\n", w[1].c_str());
  } else if (verb == "post" && w.size() == 3 && w[1] == "newmail" && model_) {
    posted_.push_back(Wide(w[2]));
    PostMessageW(events_.Get(), WM_APP, 0, 0);
    std::printf("posted newmail %s\n", w[2].c_str());
  } else if (verb == "newmail" && w.size() == 2 && model_) {
    int sinks = model_->FireNewMailEx(Wide(w[1]));
    std::printf("newmail %s: %d sink(s)\n", w[1].c_str(), sinks);
    ReportScans();
  } else if (verb == "select" && w.size() >= 2 && model_) {
    std::vector<std::wstring> ids;
    for (size_t i = 1; i < w.size(); ++i) ids.push_back(Wide(w[i]));
    model_->Select(ids);
    int sinks = model_->FireSelectionChange();
    std::printf("select %zu item(s): %d sink(s)\n", ids.size(), sinks);
    ReportScans();
  } else if (verb == "send" && (w.size() == 2 || (w.size() == 3 && w[2] == "cancelled")) &&
             model_ && model_->Item(Wide(w[1]))) {
    int sinks = 0;
    bool cancel = model_->FireItemSend(Wide(w[1]), &sinks, w.size() == 3);
    std::printf("send %s: %s (%d sink(s))\n", w[1].c_str(), cancel ? "cancelled" : "sent", sinks);
    ReportScans();
  } else if (verb == "load" && w.size() == 2 && model_ && model_->Item(Wide(w[1]))) {
    int sinks = model_->FireItemLoad(Wide(w[1]));
    std::printf("load %s: %d sink(s)\n", w[1].c_str(), sinks);
    ReportScans();
  } else if (verb == "wait" && w.size() == 2) {
    Pump(static_cast<DWORD>(std::strtoul(w[1].c_str(), nullptr, 10)));
  } else if (verb == "disconnect" && w.size() == 1) {
    Disconnect();
  } else if (verb == "can-unload" && w.size() == 2) {
    HMODULE module = GetModuleHandleA(w[1].c_str());
    auto canUnload = module ? reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(
                                  GetProcAddress(module, "DllCanUnloadNow")))
                            : nullptr;
    if (!canUnload)
      std::printf("can-unload %s: not loaded\n", w[1].c_str());
    else
      std::printf("can-unload %s: %s\n", w[1].c_str(), canUnload() == S_OK ? "S_OK" : "S_FALSE");
  } else if (verb == "alert" && w.size() >= 2) {
    std::string text = w[1];
    for (size_t i = 2; i < w.size(); ++i) text += " " + w[i];
    int pressed = MessageBoxW(window_.Get(), Wide(text).c_str(), L"Outlook stand-in", MB_OK);
    PrintWindows();
    std::printf("alert: button %d\n", pressed);
  } else if (verb == "mapi-logon" && w.size() == 2 && (w[1] == "fails" || w[1] == "works")) {
    mapi_.logonFails(w[1] == "fails");
  } else if (verb == "report" && w.size() == 1) {
    Report();
  } else if (verb == "out" && w.size() == 2) {
    outFolder_ = Wide(w[1]);
  } else {
    return false;
  }
  return true;
}

void CHost::FindAddIns(HKEY root, std::vector<std::wstring>& progIds) {
  tarvixlib::CUniqueRegKey addins;
  if (RegOpenKeyExW(root, L"Software\\Microsoft\\Office\\Outlook\\Addins", 0, KEY_READ,
                    addins.Out()) != ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(addins.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    DWORD behavior = 0, size = sizeof behavior;
    if (RegGetValueW(addins.Get(), name, L"LoadBehavior", RRF_RT_REG_DWORD, nullptr, &behavior,
                     &size) != ERROR_SUCCESS ||
        !(behavior & 1))
      continue;
    progIds.push_back(name);
  }
}

void CHost::Connect() {
  COutlookModel& model = EnsureModel(model_, version_, junkName_);
  if (explorer_) model.ShowExplorer();
  std::vector<std::wstring> progIds;
  FindAddIns(HKEY_LOCAL_MACHINE, progIds);
  FindAddIns(HKEY_CURRENT_USER, progIds);
  for (const std::wstring& progId : progIds) {
    CLSID clsid;
    CComPtr<IUnknown> object;
    HRESULT hr = CLSIDFromProgID(progId.c_str(), &clsid);
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(object.Out()));
    AddIn addIn{progId, {}};
    if (SUCCEEDED(hr))
      hr = object->QueryInterface(IID__IDTExtensibility2,
                                  reinterpret_cast<void**>(addIn.extensibility.Out()));
    if (FAILED(hr)) {
      std::printf("add-in %s: not loaded (0x%08lX)\n", Narrow(progId).c_str(),
                  static_cast<unsigned long>(hr));
      continue;
    }
    SAFEARRAY* custom = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    HRESULT connected =
        addIn.extensibility->OnConnection(model.Application(), ext_cm_Startup, nullptr, &custom);
    HRESULT started = addIn.extensibility->OnStartupComplete(&custom);
    SafeArrayDestroy(custom);
    std::printf("add-in %s: OnConnection 0x%08lX, OnStartupComplete 0x%08lX, "
                "application sinks %zu, explorer sinks %zu, MAPI initialized %ld\n",
                Narrow(progId).c_str(), static_cast<unsigned long>(connected),
                static_cast<unsigned long>(started), model.ApplicationObject().SinkCount(),
                model.Explorer() ? model.Explorer()->SinkCount() : 0,
                static_cast<long>(mapi_.initializeDepth()));
    addIns_.push_back(std::move(addIn));
  }
  if (addIns_.empty()) {
    std::printf("no add-in loaded\n");
    connectFailed_ = true;
  }
}

void CHost::Disconnect() {
  for (AddIn& addIn : addIns_) {
    SAFEARRAY* custom = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    addIn.extensibility->OnBeginShutdown(&custom);
    HRESULT hr = addIn.extensibility->OnDisconnection(ext_dm_HostShutdown, &custom);
    SafeArrayDestroy(custom);
    CDispatchObject* explorer = model_ ? model_->Explorer() : nullptr;
    std::printf("add-in %s: OnDisconnection 0x%08lX, application sinks left %zu, MAPI "
                "initialized %ld\n",
                Narrow(addIn.progId).c_str(), static_cast<unsigned long>(hr),
                model_ ? model_->ApplicationObject().SinkCount() : 0,
                static_cast<long>(mapi_.initializeDepth()));
    if (model_)
      std::printf("  advised %d and unadvised %d of the application's events; explorer sinks "
                  "left %zu, advised %d, unadvised %d\n",
                  model_->ApplicationObject().Advises(), model_->ApplicationObject().Unadvises(),
                  explorer ? explorer->SinkCount() : 0, explorer ? explorer->Advises() : 0,
                  explorer ? explorer->Unadvises() : 0);
  }
  addIns_.clear();
  CoFreeUnusedLibraries();
}

bool CHost::AddMail(const std::vector<std::string>& w) {
  MailSpec spec;
  spec.id = Wide(w[1]);
  std::wstring file;
  int mapiSaveFailures = 0;
  ULONG supportMask = 0x00040D19;  // with STORE_MODIFY_OK and STORE_RTF_OK
  bool classGiven = false, sentGiven = false, noMapiObject = false;
  std::wstring folder;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& o = w[i];
    if (o.rfind("file=", 0) == 0) file = Wide(o.substr(5));
    else if (o.rfind("class=", 0) == 0) spec.messageClass = Wide(o.substr(6)), classGiven = true;
    else if (o == "sent=no") spec.sent = false, sentGiven = true;
    else if (o == "saved=no") spec.saved = false;
    else if (o == "no-mailitem") spec.answersMailItem = false;
    else if (o == "save-fails") spec.saveFails = true;
    else if (o == "no-mapiobject") noMapiObject = true;
    else if (o.rfind("mapi-save-fails=", 0) == 0) mapiSaveFailures = std::atoi(o.c_str() + 16);
    else if (o.rfind("folder=", 0) == 0) folder = Wide(o.substr(7));
    else if (o == "store=readonly") supportMask = (supportMask & ~0x10UL) | 0x2UL;  // STORE_READONLY
    else return false;
  }
  if (!noMapiObject) {
    CComPtr<IMessage> message;
    char error[256] = "";
    HRESULT hr = mapi_.load(file.empty() ? nullptr : file.c_str(), spec.id.c_str(), message.Out(),
                            error, sizeof error);
    if (FAILED(hr)) {
      std::fprintf(stderr, "mail %s: %s\n", w[1].c_str(), error);
      return false;
    }
    mapi_.options(message.Get(), mapiSaveFailures, supportMask);
    SizedSPropTagArray(2, tags) = {2, {PR_MESSAGE_CLASS_W, PR_MESSAGE_FLAGS}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    if (SUCCEEDED(message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count,
                                    &values)) &&
        count == 2) {
      if (!classGiven && values[0].ulPropTag == PR_MESSAGE_CLASS_W)
        spec.messageClass = values[0].Value.lpszW;
      if (!sentGiven && values[1].ulPropTag == PR_MESSAGE_FLAGS)
        spec.sent = !(values[1].Value.l & MSGFLAG_UNSENT);
    }
    mapi_.freeBuffer(values);
    if (folder.empty() && !spec.sent) folder = L"Outbox";  // mail being sent waits there
    if (!folder.empty()) mapi_.putInFolder(message.Get(), folder.c_str());
    spec.mapiObject = CComPtr<IUnknown>(message.Get());
  }
  EnsureModel(model_, version_, junkName_).AddMail(spec);
  mails_.push_back(spec.id);
  return true;
}

IMessage* CHost::MessageOf(const std::wstring& id) {
  MailSpec* spec = model_ ? model_->Spec(id) : nullptr;
  // The store's messages are IMessage objects whose identity is the message.
  return spec && spec->mapiObject ? reinterpret_cast<IMessage*>(spec->mapiObject.Get()) : nullptr;
}

void CHost::Report() {
  for (const std::wstring& id : mails_) {
    IMessage* message = MessageOf(id);
    if (!message) continue;
    std::vector<char> text(mapi_.describe(message, nullptr, 0) + 1);
    mapi_.describe(message, text.data(), static_cast<DWORD>(text.size()));
    std::printf("  mail %s:\n%s", Narrow(id).c_str(), text.data());
  }
}

bool CHost::CheckMapi() {
  if (!outFolder_.empty()) {
    CreateDirectoryW(outFolder_.c_str(), nullptr);
    for (const std::wstring& id : mails_) {
      IMessage* message = MessageOf(id);
      std::wstring path = outFolder_ + L"\\" + id + L".msgtxt";
      if (message && FAILED(mapi_.write(message, path.c_str())))
        std::printf("cannot write %s\n", Narrow(path).c_str());
    }
  }
  if (model_) {
    std::printf("what became of the mails:\n");
    Report();
  }
  for (const std::string& line : windows_.StillOpen()) std::printf("%s\n", line.c_str());
  model_.reset();  // the model's own references go
  long objects = mapi_.liveObjects(), buffers = mapi_.liveBuffers(), bad = mapi_.badFrees();
  LONG logons = 0, logoffs = 0;
  mapi_.sessions(&logons, &logoffs);
  std::printf("MAPI objects still alive: %ld, buffers not freed: %ld, bad frees: %ld, "
              "sessions not logged off: %ld\n",
              objects, buffers, bad, static_cast<long>(logons - logoffs));
  return objects == 0 && buffers == 0 && bad == 0 && logons == logoffs;
}

void CHost::PrintWindows() {
  for (const std::string& line : windows_.Take()) std::printf("  %s\n", line.c_str());
}

void CHost::ReportScans() {
  Sleep(60);  // the watcher notices a window gone within its poll
  PrintWindows();
  if (tracePath_.empty() || !model_) return;
  std::ifstream trace(tracePath_, std::ios::binary);
  if (!trace) return;
  trace.seekg(traceRead_);
  std::string line;
  while (std::getline(trace, line)) {
    traceRead_ = static_cast<long>(trace.tellg());
    // "ScanMessage message=<pointer> parent=... incoming=.. force=.. class=.. junk=.."
    size_t at = line.find("message=");
    size_t end = line.find(' ', at);
    if (at == std::string::npos || end == std::string::npos) continue;
    void* message = nullptr;
    std::sscanf(line.c_str() + at + 8, "%p", &message);
    std::wstring mail = model_->MailOf(message);
    size_t rest = line.find("incoming=");
    std::printf("  ScanMessage %s: %s\n", mail.empty() ? "(unknown message)" : Narrow(mail).c_str(),
                rest == std::string::npos ? "" : line.c_str() + rest);
    if (trace.peek() == EOF) break;
  }
}

void CHost::Pump(DWORD ms) {
  DWORD end = GetTickCount() + ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DWORD now = GetTickCount();
    if (static_cast<int32_t>(end - now) <= 0) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, end - now, QS_ALLINPUT);
  }
}

LRESULT CALLBACK CHost::EventProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* host = reinterpret_cast<CHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message != WM_APP || !host || host->posted_.empty() || !host->model_)
    return DefWindowProcW(window, message, wParam, lParam);
  std::wstring ids = host->posted_.front();
  host->posted_.erase(host->posted_.begin());
  int sinks = host->model_->FireNewMailEx(ids);
  std::printf("posted newmail %s fired: %d sink(s)\n", Narrow(ids).c_str(), sinks);
  return 0;
}

void CHost::SetForeground(Foreground which) {
  // Whatever is in front now goes: the host's window is made and put in
  // front, and destroyed when it is not to stay there, which leaves no
  // window in front at all.
  if (!window_)
    window_.Reset(CreateWindowExW(0, L"STATIC", L"Inbox - Outlook stand-in", WS_OVERLAPPEDWINDOW,
                                  0, 0, 640, 480, nullptr, nullptr, GetModuleHandleW(nullptr),
                                  nullptr));
  if (!window_) std::printf("no window: error %lu\n", GetLastError());
  ShowWindow(window_.Get(), SW_SHOW);
  SetForegroundWindow(window_.Get());
  if (which != Foreground::kHost) window_.Reset();
  // Another program in front: the desktop's window, which is another
  // process's (wine's explorer).
  if (which == Foreground::kOther) SetForegroundWindow(GetDesktopWindow());
  Pump(50);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: outlook-standin SCRIPT\n");
    return 2;
  }
  std::ifstream script(argv[1]);
  if (!script) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
  // Where the add-in's scan seam writes the scans it was asked for.
  std::string trace;
  if (const char* given = std::getenv("NORVELLA_SCAN_TRACE")) {
    trace = given;
  } else {
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    trace = std::string(folder) + "outlook-standin-scans-" + std::to_string(GetCurrentProcessId()) + ".txt";
    SetEnvironmentVariableA("NORVELLA_SCAN_TRACE", trace.c_str());
    _putenv_s("NORVELLA_SCAN_TRACE", trace.c_str());
  }
  DeleteFileA(trace.c_str());
  int result;
  {
    CHost host;
    host.SetTracePath(trace);
    if (!host.mapi_.Load()) {
      std::fprintf(stderr, "cannot load and register mapi-standin.dll beside this program\n");
      result = 2;
    } else {
      result = host.Run(script);
    }
  }
  DeleteFileA(trace.c_str());
  CoUninitialize();
  return result;
}
