// outlook-standin.exe: loads the registered Outlook add-ins the way Outlook
// does and runs a script of mails and events against them.
//
//   outlook-standin SCRIPT
//
// Add-ins are found under Software\Microsoft\Office\Outlook\Addins of
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER: a LoadBehavior under
// HKEY_CURRENT_USER wins over the one under HKEY_LOCAL_MACHINE for the same
// ProgID (letter case ignored), and each ProgID whose LoadBehavior has bit 0
// set is created once, in-process on this (apartment-threaded) thread, and
// connected through _IDTExtensibility2.
//
// The host is the stand-in mail client: as Outlook 2010 and later load
// their own MAPI library, it loads olmapi32.dll (beside it, a copy of the
// stand-in MAPI library) before any add-in connects, and registers that
// library as the default mail client's; an add-in's MAPI calls go there.
//
// Script lines ("#" starts a comment; words are separated by blanks):
//   version <text>           Outlook's Version (before connect; 16.0.0.5000)
//   junk-folder <name>       the junk folder's Name (before connect)
//   explorer                 an explorer exists from now on; its window is
//                            the host's main window ("Inbox - Outlook
//                            stand-in"), made now if there is none yet.
//                            Once Outlook runs (after the first mail or
//                            connect), the window opens then and the
//                            Explorers collection fires NewExplorer with it
//   explorer new             another explorer (numbered 2, 3, ... in the
//                            order they are made) in a window of its own,
//                            shown and put in front; NewExplorer is fired
//   explorer close <n>       explorer n (1: the first) closes: its Close
//                            event, then every call on it fails; prints the
//                            sinks still advised on it
//   explorer front <n>       explorer n is put in front: the active one
//   mail <id> [file=<path>] [class=<c>] [kind=<k>] [sent=no] [saved=no]
//             [no-mailitem] [save-fails] [no-mapiobject]
//             [mapi-save-fails=<n>]
//             [store=readonly|nomodify|nortf|shared-body ...]
//             [folder=<name>] [header-only] [in=second]
//                            an item; its MAPIOBJECT is a message of the
//                            stand-in MAPI store, read from a message text
//                            file (mailconv.py makes one from an .eml) or
//                            empty. Class and Sent default to the message's
//                            PR_MESSAGE_CLASS and MSGFLAG_UNSENT. The kind
//                            of item (mail, meeting, task-request,
//                            task-accept, task-decline, task-update,
//                            sharing, post, report) follows the class as
//                            Outlook's does unless named: each answers its
//                            own interface only, and only a mail, meeting
//                            or sharing item has Sent (no-mailitem: the
//                            item answers no interface of its kind).
//                            Header-only: its DownloadState is olHeaderOnly
//                            and its store message has no body and no
//                            attachment until "download". It is in
//                            the Inbox (unsent: the Outbox) unless a folder
//                            is named; in the personal folders, the default
//                            store, unless in=second: the second store of
//                            the profile, an Outlook.com account with its
//                            own folders and its junk folder "Junk Email"
//                            (Session.Stores lists the personal folders, an
//                            online archive and this one; GetItemFromID
//                            finds its items only with its StoreID). Its
//                            store (each store= adds one trait) may be
//                            read-only (STORE_READONLY) or
//                            lack STORE_MODIFY_OK, either way refusing every
//                            change; may lack STORE_RTF_OK (nortf: a changed
//                            body needs RTFSync); may hand out one stream
//                            object for PR_BODY_HTML_A and PR_BODY_A
//                            (shared-body) instead of keeping them apart.
//   mapi-logon fails|works   MAPILogonEx of the MAPI library fails or works
//   mapi-fault <fault> [<folder name>]
//                            a fault of the whole MAPI store (both stores)
//                            from now on, for every session: logon, stores-table,
//                            no-default-store, open-store, subtree-id,
//                            open-subtree, hierarchy-table, create-folder,
//                            receive-folder, move, no-cache (offline:
//                            opening with MAPI_NO_CACHE fails),
//                            no-native-body (no PR_NATIVE_BODY_INFO, as an
//                            older store: HTML only where the body is
//                            HTML, PR_RTF_IN_SYNC for the others),
//                            open-folder <name> (see
//                            StoreFaults in standin/mapi/mapistore.h);
//                            "mapi-fault none" clears them all
//   mapi-profile other|default
//                            Outlook runs a profile that is not the default
//                            one (other): a MAPI logon to the default profile
//                            reaches none of the stores Outlook has open;
//                            default: it is Outlook's again (as at the start).
//                            Outlook's own session, its namespace's
//                            MAPIOBJECT, always reaches them
//   mapi-session none        Outlook's namespace hands out no MAPIOBJECT
//                            (before the first mail or connect)
//   mapi-junk-folder missing the personal folders have no folder of the
//                            junk folder's name (before the first mail or
//                            connect; by default they have one, as
//                            Outlook's have)
//   mapi-junk-folder named <name>
//                            the personal folders' junk folder (the one its
//                            PR_ADDITIONAL_REN_ENTRYIDS names) carries this
//                            localised name, not the one Outlook gives
//                            (before the first mail or connect)
//   move <id> <folder name>  the user moves the mail into that folder below
//                            the top of its store's folders (made when
//                            missing)
//   bodies <id>              prints the bodies the store holds of the mail
//                            with their exact bytes made visible (\r, \n,
//                            \t, \\, \xNN), and those its MAPIOBJECT
//                            changed and did not save; first the native
//                            body ("native html|text|rtf|none"), the others
//                            as a reader gets them, made from it
//   mail-client elsewhere    another mail client becomes the default one,
//                            its MAPI component a library that is not there;
//                            the host's olmapi32.dll stays loaded
//   connect                  loads the add-ins: OnConnection(startup),
//                            OnStartupComplete
//   foreground on|off|none   on: the main window is shown and in front
//                            (made now when there is no explorer yet; an
//                            explorer made later gets it). off: another
//                            program's window is in front (the desktop's:
//                            so it is when the host starts), the main window
//                            stays behind it. none: no window is in front;
//                            the main window and the compose windows are
//                            hidden, as when Outlook is minimized
//   inspector <id> open|front|close
//                            the mail's inspector: displayed in a compose
//                            window of its own, shown and put in front (the
//                            active inspector from then on); put in front
//                            again; closed (its window destroyed, the
//                            inspector done: calls on it fail, and the mail
//                            has none open)
//   newmail <id>[,<id>...]   NewMailEx with the list as given
//   select <id>...           the active explorer's selection, then its
//                            SelectionChange
//   select@<n> <id>...       the same in explorer n
//   send <id> [cancelled]    ItemSend (with the cancel flag already set, as
//                            another add-in may leave it); prints whether
//                            the send stays cancelled
//   load <id>                ItemLoad
//   download <id>            a header-only item's content arrives: the
//                            store message gets its bodies and attachments,
//                            DownloadState becomes olFullItem, Outlook reads
//                            the item anew (as "reload") and its folder's
//                            Items raise ItemChange with it
//   reload <id>              Outlook lets go of the mail and reads it anew
//                            from the store, as once it has left Outlook's
//                            cache: its MAPIOBJECT is from now on a message
//                            opened afresh, without the changes never saved
//   wait <ms>                dispatches window messages for that long
//   post newmail <id>[,...]  NewMailEx fired from a posted window message:
//                            it arrives when the thread next dispatches
//                            messages, at the earliest after the next line
//                            (posted events and quits wait for it)
//   during-box newmail <id>[,...]
//   during-box quit          NewMailEx fired from a message posted, or
//                            WM_QUIT posted, as the next message box comes
//                            up: it arrives inside that box's loop (mail
//                            arriving, Outlook told to quit, while a scan
//                            shows a box)
//   pictures <folder>        from now on each message box, and each
//                            progress window up for a second or more, is
//                            saved as the screen shows it (box-<n>.bmp,
//                            progress-<n>.bmp in the folder; a line
//                            "picture <path>" in the report)
//   probe on|off             on: a thread sends the main window WM_NULL
//                            every 50 ms and times the answers; off: it
//                            stops and prints how many were answered and
//                            the longest wait for an answer (about the
//                            longest stretch the thread did not look at
//                            its queue)
//   post quit                WM_QUIT posted to this thread. It is not looked
//                            for right after this line, so it arrives where
//                            messages are next looked at: a scan that pumps
//                            them during the next event (which should post
//                            it again), a wait, or the host's look between
//                            the next line and the one after it
//   disconnect               OnBeginShutdown, OnDisconnection(host shutdown)
//   exit                     ends as Outlook 2010 and later quit: the
//                            add-ins are not told (no OnBeginShutdown, no
//                            OnDisconnection); the report of the mails, then
//                            the process ends (ExitProcess)
//   can-unload <module>      prints the module's DllCanUnloadNow answer
//   alert <text>             shows a message box itself (checks the closer)
//   boxes <ms>               message boxes shown from now on stay up that
//                            long before OK is pressed, as while a user
//                            reads them (0, the start: at once)
//   report                   what the store holds of each mail now
//   out <folder>             at the end, each mail's message text is written
//                            there as <id>.msgtxt; a mail that ended in
//                            another folder of the store than it started in
//                            (moved to the junk folder, say) is written into
//                            a subfolder of that folder's name instead
//                            ("Junk E-mail\<id>.msgtxt"; characters a file
//                            name cannot hold become "_")
// Message boxes the process shows are closed by the host (OK), and their
// caption and text printed; so are the caption, last text and display time
// of each progress window once it goes away (line breaks shown as \r \n).
// After each line the host runs its queue as Outlook's message loop does
// between events: what the add-in posted (its scans) runs there, before the
// next line. One output line per step. Below a step, one line per mail the add-in
// read since the step before ("  scanned <id>", with the attachment bytes
// it read, if any): the MAPI library counts the reads of each message, and
// every scan reads its message; the host's own reads are not counted.
// When WM_QUIT reaches the host (its own pump or its look between steps),
// it prints "quit received" and ends as on exit.
// At the end the host says which of its objects the add-in still holds,
// the longest call into the add-ins of each kind (OnConnection,
// OnStartupComplete, each event, OnBeginShutdown, OnDisconnection: Outlook
// times them and switches off slow add-ins), how deep events were fired
// inside other events' handlers (when they were),
// what became of every mail, how many MAPI objects and buffers are still
// alive, and the peak of its private memory. Exit code 0 when the script ran and the add-in let go of
// everything, 2 for a bad script or a missing MAPI library, 3 when no
// add-in could be loaded at connect, 4 when objects or buffers are still
// held, a session of the add-in's was not logged off, or the add-in logged
// off Outlook's own session. Ended by exit or WM_QUIT: "what became of the mails" and any
// progress window still open are printed (nothing that depends on the
// add-in letting go), and the code is 0, or 3 when no add-in was loaded.
#include <windows.h>
#include <psapi.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "addin/norvella.h"
#include "foundation/comobject.h"
#include "foundation/winhandles.h"
#include "mapi/mapiids.h"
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

// The stand-in mail client's MAPI library, loaded from beside the host as
// olmapi32.dll and registered as the default mail client's, so that the
// add-in's MAPI loader finds the same module (one store, one allocator).
class CMapiLibrary {
public:
  static constexpr const char* kClientName = "Outlook Stand-in";
  static constexpr const char* kComponentId = "{5A1D7E55-0B57-4A6B-9C1E-7A2F00D1CE55}";

  bool Load() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring dll(path, n);
    dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"olmapi32.dll";
    if (!Register(kClientName, kComponentId, dll)) return false;
    module_ = LoadLibraryW(dll.c_str());
    if (!module_) return false;
    return Resolve(load, "StandinLoadMessage") && Resolve(options, "StandinSetMessageOptions") &&
           Resolve(write, "StandinWriteMessage") && Resolve(describe, "StandinDescribeMessage") &&
           Resolve(liveObjects, "StandinLiveObjects") && Resolve(liveBuffers, "StandinLiveBuffers") &&
           Resolve(badFrees, "StandinBadFrees") && Resolve(freeBuffer, "MAPIFreeBuffer") &&
           Resolve(putInFolder, "StandinPutInFolder") && Resolve(putInStore, "StandinPutInStore") &&
           Resolve(messageStore, "StandinMessageStore") &&
           Resolve(reopen, "StandinReopenMessage") && Resolve(logonFails, "StandinSetLogonFails") &&
           Resolve(sessions, "StandinSessionCounts") &&
           Resolve(clientSession, "StandinClientSession") &&
           Resolve(defaultProfile, "StandinSetDefaultProfile") &&
           Resolve(clientSessionLogoffs, "StandinClientSessionLogoffs") &&
           Resolve(storeFault, "StandinSetStoreFault") &&
           Resolve(bodyStreams, "StandinSetBodyStreams") &&
           Resolve(makeFolder, "StandinMakeFolder") &&
           Resolve(messageFolder, "StandinMessageFolder") &&
           Resolve(describeBodies, "StandinDescribeBodies") &&
           Resolve(initializeDepth, "StandinInitializeDepth") &&
           Resolve(messageReads, "StandinMessageReads") &&
           Resolve(attachmentReads, "StandinAttachmentReads") &&
           Resolve(headerOnly, "StandinSetHeaderOnly");
  }

  // Another mail client becomes the default one: its installer component
  // is one no library here resolves, its library one that is not there.
  static bool RegisterElsewhere() {
    return Register("Elsewhere Mail", "{E15E3E5E-6D0C-4B55-8A3B-2C0FFEE0D11E}",
                    L"C:\\Program Files\\Elsewhere Mail\\elsemapi.dll");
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
  StandinPutInStoreFn putInStore = nullptr;
  StandinMessageStoreFn messageStore = nullptr;
  StandinReopenMessageFn reopen = nullptr;
  StandinSetLogonFailsFn logonFails = nullptr;
  StandinSessionCountsFn sessions = nullptr;
  StandinClientSessionFn clientSession = nullptr;
  StandinSetDefaultProfileFn defaultProfile = nullptr;
  StandinCountFn clientSessionLogoffs = nullptr;
  StandinSetStoreFaultFn storeFault = nullptr;
  StandinSetBodyStreamsFn bodyStreams = nullptr;
  StandinMakeFolderFn makeFolder = nullptr;
  StandinMessageFolderFn messageFolder = nullptr;
  StandinDescribeBodiesFn describeBodies = nullptr;
  StandinCountFn initializeDepth = nullptr;
  StandinMessageReadsFn messageReads = nullptr;
  StandinAttachmentReadsFn attachmentReads = nullptr;
  StandinSetHeaderOnlyFn headerOnly = nullptr;

private:
  template <typename Fn>
  bool Resolve(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    return fn != nullptr;
  }
  // HKLM\Software\Clients\Mail: the client is the default one, its MAPI
  // library found through its installer component (which the library's
  // own FGetComponentPath resolves).
  static bool Register(const char* clientName, const char* componentId, const std::wstring& dll) {
    tarvixlib::CUniqueRegKey mail, client;
    std::string key = std::string("Software\\Clients\\Mail\\") + clientName;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Clients\\Mail", 0, nullptr, 0, KEY_WRITE,
                        nullptr, mail.Out(), nullptr) != ERROR_SUCCESS ||
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        client.Out(), nullptr) != ERROR_SUCCESS)
      return false;
    auto set = [](HKEY k, const char* name, const char* value) {
      return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                            static_cast<DWORD>(std::strlen(value) + 1)) == ERROR_SUCCESS;
    };
    return set(mail.Get(), nullptr, clientName) && set(client.Get(), "MSIComponentID", componentId) &&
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
// Saves a picture of the window as a 24-bit BMP file.
bool SaveWindowPicture(HWND window, const std::wstring& path) {
  RECT r;
  if (!GetWindowRect(window, &r)) return false;
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return false;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as the file keeps it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap && memory) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    // From the window's own device context: what it last painted.
    HDC own = GetWindowDC(window);
    ok = own && BitBlt(memory, 0, 0, width, height, own, 0, 0, SRCCOPY) != FALSE;
    if (own) ReleaseDC(window, own);
    GdiFlush();
    SelectObject(memory, old);
  }
  DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  DWORD size = stride * static_cast<DWORD>(height);
  if (ok) {
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + size;
    FILE* out = _wfopen(path.c_str(), L"wb");
    ok = out && std::fwrite(&file, sizeof file, 1, out) == 1 &&
         std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
         std::fwrite(bits, size, 1, out) == 1;
    if (out && std::fclose(out) != 0) ok = false;
  }
  if (bitmap) DeleteObject(bitmap);
  if (memory) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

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
  // How long a message box stays up before its OK is pressed.
  void HoldBoxes(DWORD ms) { boxHoldMs_ = ms; }
  // From now on each message box, and each progress window once it has
  // been up for a while (a slow exchange), is saved as a picture into
  // `folder` ("box-<n>.bmp", "progress-<n>.bmp").
  void SavePictures(const std::wstring& folder) {
    std::lock_guard<std::mutex> lock(lock_);
    pictures_ = folder;
  }
  // When the next message box of this thread comes up, `post` runs (what
  // it posts arrives inside the box's loop).
  void PostAtNextBox(std::function<void()> post) { atNextBox_.push_back(std::move(post)); }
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
    bool pictured = false;
  };
  static constexpr DWORD kPictureAfterMs = 1000;
  void Picture(HWND window, const wchar_t* kind) {
    std::lock_guard<std::mutex> lock(lock_);
    PictureLocked(window, kind);
  }
  // The window as it last painted itself.
  void PictureLocked(HWND window, const wchar_t* kind) {
    if (pictures_.empty()) return;
    std::wstring path = pictures_ + L"\\" + kind + L"-" + std::to_wstring(++pictureCount_) + L".bmp";
    if (SaveWindowPicture(window, path))
      events_.push_back("picture " + Narrow(path));
  }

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
      for (auto it = pressed_.begin(); it != pressed_.end();)
        it = IsWindow(*it) ? std::next(it) : pressed_.erase(it);
      for (auto it = boxSeen_.begin(); it != boxSeen_.end();)
        it = IsWindow(it->first) ? std::next(it) : boxSeen_.erase(it);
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
      // OK pressed, not gone yet: a box whose handler is busy with a nested
      // one stays up until that ends.
      if (watcher->pressed_.count(window)) return TRUE;
      DWORD now = GetTickCount();
      DWORD seen = watcher->boxSeen_.emplace(window, now).first->second;
      if (now - seen < watcher->boxHoldMs_.load()) return TRUE;
      std::string line = "message box \"" + Visible(TextOf(window)) + "\": " + Visible(TextOf(box));
      watcher->Picture(window, L"box");
      {
        std::lock_guard<std::mutex> lock(watcher->lock_);
        watcher->events_.push_back(line);
      }
      watcher->pressed_.insert(window);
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
      if (!p.pictured && p.lastSeen - p.firstSeen >= kPictureAfterMs && !watcher->pictures_.empty()) {
        p.pictured = true;
        watcher->PictureLocked(window, L"progress");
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
  // A progress window is made: it is shown from now on. A message box:
  // what waits for it is posted.
  void Created(HWND window) {
    if (GetDlgItem(window, 0xFFFF) && !atNextBox_.empty()) {
      std::vector<std::function<void()>> posts;
      posts.swap(atNextBox_);
      for (auto& post : posts) post();
    }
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
  std::set<HWND> pressed_;  // message boxes whose OK was pressed (this thread's only)
  std::map<HWND, DWORD> boxSeen_;  // when each message box was first seen (this thread's only)
  std::atomic<DWORD> boxHoldMs_{0};
  std::vector<std::function<void()>> atNextBox_;  // this thread's only
  std::wstring pictures_;
  int pictureCount_ = 0;
  std::thread thread_;
};

// Waits `ms`, answering the messages other threads send to this thread's
// windows at once; posted messages and input stay queued.
void AnswerSentMessages(DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    DWORD passed = GetTickCount() - start;
    if (passed >= ms) return;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - passed, QS_SENDMESSAGE);
  }
}

// A thread that sends the main window WM_NULL every 50 ms, as a monitor
// of "Not Responding" does, and times the answers: the longest is about
// the longest stretch in which the window's thread did not look at its
// queue.
class CQueueProbe {
public:
  struct Result {
    int answers = 0;
    int unanswered = 0;  // no answer within 30 s
    double longestMs = 0;
  };
  ~CQueueProbe() { Stop(); }
  void Start(HWND window) {
    Stop();
    result_ = Result{};
    stop_ = false;
    done_ = false;
    thread_ = std::thread([this, window] { Run(window); });
  }
  Result Stop() {
    stop_ = true;
    // The probe's last message is answered while it ends: the stop itself is
    // no stretch without a look at the queue.
    while (!done_) AnswerSentMessages(10);
    if (thread_.joinable()) thread_.join();
    return result_;
  }

private:
  void Run(HWND window) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    while (!stop_) {
      LARGE_INTEGER start, end;
      DWORD_PTR answer = 0;
      QueryPerformanceCounter(&start);
      bool answered =
          SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &answer) != 0;
      QueryPerformanceCounter(&end);
      double ms = 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                  static_cast<double>(frequency.QuadPart);
      if (answered) ++result_.answers;
      else ++result_.unanswered;
      if (ms > result_.longestMs) result_.longestMs = ms;
      Sleep(50);
    }
    done_ = true;
  }
  std::atomic<bool> stop_{true};
  std::atomic<bool> done_{true};
  Result result_;
  std::thread thread_;
};

// An add-in as the host holds it.
struct AddIn {
  std::wstring progId;
  CComPtr<_IDTExtensibility2> extensibility;
};

// An add-in key as the two hives give it: the ProgID and its LoadBehavior.
struct AddInKey {
  std::wstring progId;
  DWORD behavior;
};

class CHost {
public:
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
  int Run(std::istream& script);

  CMapiLibrary mapi_;

private:
  bool Step(const std::vector<std::string>& words);
  // The model, made on first use (with the explorer, once there is one).
  COutlookModel& Model();
  // The host's main window, made (shown, not put in front) when missing.
  HWND MainWindow();
  // Reads the add-in keys of one hive into `keys`: a ProgID already there
  // takes this hive's LoadBehavior, when it has one.
  static void ReadAddInKeys(HKEY root, std::vector<AddInKey>& keys);
  void Connect();
  void Disconnect();
  // Dispatches messages for that long; ends early on WM_QUIT.
  void Pump(DWORD ms);
  // Outlook's message loop between events: every message the thread's
  // queue holds is dispatched, and what they post meanwhile; ends on
  // WM_QUIT. True when anything but paint was dispatched.
  bool RunQueue();
  // A call into an add-in, timed as Outlook's monitor times it.
  template <class Call>
  HRESULT Timed(const char* kind, Call call) {
    LARGE_INTEGER start, end, frequency;
    QueryPerformanceCounter(&start);
    HRESULT hr = call();
    QueryPerformanceCounter(&end);
    QueryPerformanceFrequency(&frequency);
    Model().NoteCall(kind, 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                               static_cast<double>(frequency.QuadPart));
    return hr;
  }
  // The host's look between steps: whether WM_QUIT has come.
  bool QuitReceived();
  // Ends as Outlook 2010 and later quit, without telling the add-ins.
  [[noreturn]] void EndAsOutlookQuits();
  // Prints the windows seen and the mails read since the last step.
  void ReportScans();
  // Prints the mails the add-in read since the last look, and looks again.
  void PrintReads();
  // Takes the reads so far as seen (after the host's own).
  void SkipReads(const std::wstring& id);
  enum class Foreground { kHost, kOther, kNone };
  // True when the foreground is as asked afterwards.
  bool SetForeground(Foreground which);
  // The window posted events arrive at.
  static LRESULT CALLBACK EventProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool AddMail(const std::vector<std::string>& words);
  // An inspector line (open, front, close); false when it cannot be done.
  bool Inspector(const std::string& id, const std::string& what);
  void PrintWindows();
  // What the store holds of each mail.
  void Report();
  // At the end, whichever way it comes: the mails written out and
  // described, and the progress windows still open.
  void FinalMails();
  // After FinalMails: the MAPI objects and buffers still alive (once the
  // model let go of its own). False when any are.
  bool CheckMapi();
  IMessage* MessageOf(const std::wstring& id);
  // The name of the store folder the mail is in now ("" without a message).
  std::wstring FolderOf(const std::wstring& id);
  void PrintBodies(const std::string& id);

  std::wstring version_ = L"16.0.0.5000";
  std::wstring junkName_ = L"Junk E-mail";
  bool junkInStore_ = true;
  std::wstring storeJunkName_;  // the store's own name for it, when another
  bool explorer_ = false;
  std::unique_ptr<COutlookModel> model_;
  CComPtr<IMAPISession> session_;  // the MAPI session Outlook runs
  bool namespaceSession_ = true;    // its namespace hands it out
  std::vector<AddIn> addIns_;
  tarvixlib::CUniqueWindow window_;  // the main window
  bool connectFailed_ = false;
  std::vector<std::wstring> mails_;
  std::map<std::wstring, std::wstring> startFolders_;  // where each mail was put
  struct Reads {
    LONG props = 0, attachmentBytes = 0;
  };
  std::map<std::wstring, Reads> reads_;  // what each mail's reads stood at
  std::wstring outFolder_;
  tarvixlib::CUniqueWindow events_;
  std::vector<std::wstring> posted_;
  bool quit_ = false;          // WM_QUIT has come
  bool quitPosted_ = false;    // this step posted it: not looked for yet
  bool eventPosted_ = false;   // this step posted an event: it waits for the next
  CQueueProbe probe_;
  bool exit_ = false;          // the script said exit
  CWindowWatcher windows_;
};

COutlookModel& CHost::Model() {
  if (!model_) {
    model_ = std::make_unique<COutlookModel>(version_.c_str(), junkName_.c_str());
    // Outlook's store has its junk folder, under the name Outlook gives it.
    if (junkInStore_)
      mapi_.makeFolder(storeJunkName_.empty() ? junkName_.c_str() : storeJunkName_.c_str());
    // Outlook's own session, which its namespace hands out as MAPIOBJECT.
    if (namespaceSession_ && SUCCEEDED(mapi_.clientSession(session_.Out())))
      model_->SetMapiSession(session_.Get());
    // The stores of the profile, as the MAPI library keeps them (their
    // entry ids are the StoreIDs), in the profile's order.
    model_->SetStores({{L"store:personal", L"Personal Folders", true},
                       {L"store:archive", L"Online Archive", false},
                       {L"store:second", L"Outlook.com", false}});
  }
  if (explorer_) model_->ShowExplorer(MainWindow());
  return *model_;
}

HWND CHost::MainWindow() {
  if (!window_) {
    window_.Reset(CreateWindowExW(0, L"STATIC", kMainWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 640,
                                  480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
    if (!window_) std::printf("no window: error %lu\n", GetLastError());
    ShowWindow(window_.Get(), SW_SHOWNOACTIVATE);
  }
  return window_.Get();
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
    quitPosted_ = eventPosted_ = false;
    if (!Step(words)) {
      std::fprintf(stderr, "script line %d: cannot run \"%s\"\n", number, line.c_str());
      return 2;
    }
    // What a step posted is dispatched after it, as Outlook's loop runs
    // between events; a message posted by this very line waits for the
    // next one.
    if (!quitPosted_ && !eventPosted_ && RunQueue()) ReportScans();
    PrintReads();
    std::fflush(stdout);
    if (exit_) EndAsOutlookQuits();
    // A quit posted by this very line waits for the next one.
    if (quit_ || (!quitPosted_ && QuitReceived())) {
      std::printf("quit received\n");
      EndAsOutlookQuits();
    }
  }
  if (QuitReceived()) {
    std::printf("quit received\n");
    EndAsOutlookQuits();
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
  FinalMails();
  if (!CheckMapi() && result == 0) result = 4;
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory))
    std::printf("peak private memory: %llu KiB\n",
                static_cast<unsigned long long>(memory.PeakPagefileUsage / 1024));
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
    if (model_ && !model_->Explorer()) {
      // A window opened while Outlook runs: its Explorers raise NewExplorer.
      Model();
      int sinks = model_->AnnounceExplorer(1);
      Pump(50);
      std::printf("explorer: NewExplorer, %d sink(s)\n", sinks);
      ReportScans();
    } else if (!model_) {
      MainWindow();
    }
  } else if (verb == "explorer" && w.size() == 2 && w[1] == "new" && model_ &&
             model_->Explorer()) {
    int sinks = 0;
    int number = model_->NewExplorer(&sinks);
    if (number == 0) return false;
    Pump(50);
    std::printf("explorer new: explorer %d, %d sink(s)\n", number, sinks);
    ReportScans();
  } else if (verb == "explorer" && w.size() == 3 && (w[1] == "close" || w[1] == "front") &&
             model_) {
    int number = std::atoi(w[2].c_str());
    if (w[1] == "front") {
      if (!model_->FrontExplorer(number)) return false;
      Pump(50);
      std::printf("explorer %d in front\n", number);
    } else {
      if (!model_->CloseExplorer(number)) return false;
      std::printf("explorer %d closed: sinks left %zu\n", number,
                  model_->ExplorerAt(number)->SinkCount());
      ReportScans();
    }
  } else if (verb == "mail" && w.size() >= 2) {
    return AddMail(w);
  } else if (verb == "connect" && w.size() == 1) {
    Connect();
  } else if (verb == "foreground" && w.size() == 2 &&
             (w[1] == "on" || w[1] == "off" || w[1] == "none")) {
    bool asked = SetForeground(w[1] == "on"    ? Foreground::kHost
                               : w[1] == "off" ? Foreground::kOther
                                               : Foreground::kNone);
    std::printf("foreground %s%s\n", w[1].c_str(), asked ? "" : " (not as asked)");
  } else if (verb == "inspector" && w.size() == 3 && model_ && model_->Item(Wide(w[1])) &&
             (w[2] == "open" || w[2] == "front" || w[2] == "close")) {
    return Inspector(w[1], w[2]);
  } else if (verb == "post" && w.size() == 3 && w[1] == "newmail" && model_) {
    posted_.push_back(Wide(w[2]));
    PostMessageW(events_.Get(), WM_APP, 0, 0);
    eventPosted_ = true;
    std::printf("posted newmail %s\n", w[2].c_str());
  } else if (verb == "during-box" && w.size() == 3 && w[1] == "newmail" && model_) {
    windows_.PostAtNextBox([this, ids = Wide(w[2])] {
      posted_.push_back(ids);
      PostMessageW(events_.Get(), WM_APP, 0, 0);
    });
    std::printf("newmail %s waits for the next message box\n", w[2].c_str());
  } else if (verb == "during-box" && w.size() == 2 && w[1] == "quit") {
    windows_.PostAtNextBox([] { PostQuitMessage(0); });
    std::printf("quit waits for the next message box\n");
  } else if (verb == "pictures" && w.size() == 2) {
    std::wstring folder = Wide(w[1]);
    CreateDirectoryW(folder.c_str(), nullptr);
    windows_.SavePictures(folder);
    std::printf("pictures into %s\n", w[1].c_str());
  } else if (verb == "probe" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    if (w[1] == "on") {
      probe_.Start(MainWindow());
    } else {
      CQueueProbe::Result r = probe_.Stop();
      std::printf("probe: %d answers, longest %.1f ms, unanswered %d\n", r.answers, r.longestMs,
                  r.unanswered);
    }
  } else if (verb == "post" && w.size() == 2 && w[1] == "quit") {
    PostQuitMessage(0);
    quitPosted_ = true;
    std::printf("posted quit\n");
  } else if (verb == "newmail" && w.size() == 2 && model_) {
    int sinks = model_->FireNewMailEx(Wide(w[1]));
    std::printf("newmail %s: %d sink(s)\n", w[1].c_str(), sinks);
    ReportScans();
  } else if ((verb == "select" || verb.rfind("select@", 0) == 0) && w.size() >= 2 && model_) {
    int which = verb == "select" ? 0 : std::atoi(verb.c_str() + 7);
    if (verb != "select" && which < 1) return false;
    std::vector<std::wstring> ids;
    for (size_t i = 1; i < w.size(); ++i) ids.push_back(Wide(w[i]));
    // Without an open explorer there is nothing to select in.
    int sinks = model_->Select(ids, which) ? model_->FireSelectionChange(which) : 0;
    std::printf("%s %zu item(s): %d sink(s)\n", verb.c_str(), ids.size(), sinks);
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
  } else if (verb == "reload" && w.size() == 2 && model_ && model_->Spec(Wide(w[1])) &&
             model_->Spec(Wide(w[1]))->mapiObject) {
    MailSpec* spec = model_->Spec(Wide(w[1]));
    CComPtr<IMessage> fresh;
    if (FAILED(mapi_.reopen(MessageOf(spec->id), fresh.Out()))) return false;
    spec->mapiObject = CComPtr<IUnknown>(fresh.Get());
    std::printf("reload %s\n", w[1].c_str());
  } else if (verb == "download" && w.size() == 2 && model_ && model_->Spec(Wide(w[1])) &&
             model_->Spec(Wide(w[1]))->headerOnly && model_->Spec(Wide(w[1]))->mapiObject) {
    MailSpec* spec = model_->Spec(Wide(w[1]));
    CComPtr<IMessage> fresh;
    if (FAILED(mapi_.headerOnly(MessageOf(spec->id), FALSE)) ||
        FAILED(mapi_.reopen(MessageOf(spec->id), fresh.Out())))
      return false;
    spec->headerOnly = false;
    spec->mapiObject = CComPtr<IUnknown>(fresh.Get());
    SkipReads(spec->id);
    int sinks = model_->FireItemChange(spec->id);
    std::printf("download %s: %d sink(s)\n", w[1].c_str(), sinks);
    ReportScans();
  } else if (verb == "wait" && w.size() == 2) {
    Pump(static_cast<DWORD>(std::strtoul(w[1].c_str(), nullptr, 10)));
    ReportScans();
  } else if (verb == "disconnect" && w.size() == 1) {
    Disconnect();
  } else if (verb == "exit" && w.size() == 1) {
    std::printf("exit: %zu add-in(s) not told\n", addIns_.size());
    exit_ = true;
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
  } else if (verb == "boxes" && w.size() == 2) {
    windows_.HoldBoxes(static_cast<DWORD>(std::strtoul(w[1].c_str(), nullptr, 10)));
  } else if (verb == "mapi-logon" && w.size() == 2 && (w[1] == "fails" || w[1] == "works")) {
    mapi_.logonFails(w[1] == "fails");
  } else if (verb == "mapi-fault" && w.size() == 2 && w[1] == "none") {
    mapi_.storeFault("all", nullptr, FALSE);
  } else if (verb == "mapi-fault" && w.size() >= 2) {
    std::string folder;
    for (size_t i = 2; i < w.size(); ++i) folder += (i > 2 ? " " : "") + w[i];
    if ((w[1] == "open-folder") == folder.empty()) return false;
    return SUCCEEDED(mapi_.storeFault(w[1].c_str(), Wide(folder).c_str(), TRUE));
  } else if (verb == "mapi-session" && w.size() == 2 && w[1] == "none" && !model_) {
    namespaceSession_ = false;
  } else if (verb == "mapi-profile" && w.size() == 2 && (w[1] == "other" || w[1] == "default")) {
    mapi_.defaultProfile(w[1] == "default");
  } else if (verb == "mapi-junk-folder" && w.size() == 2 && w[1] == "missing" && !model_) {
    junkInStore_ = false;
  } else if (verb == "mapi-junk-folder" && w.size() >= 3 && w[1] == "named" && !model_) {
    std::string name = w[2];
    for (size_t i = 3; i < w.size(); ++i) name += " " + w[i];
    storeJunkName_ = Wide(name);
  } else if (verb == "move" && w.size() >= 3 && MessageOf(Wide(w[1]))) {
    std::string folder = w[2];
    for (size_t i = 3; i < w.size(); ++i) folder += " " + w[i];
    if (FAILED(mapi_.putInFolder(MessageOf(Wide(w[1])), Wide(folder).c_str()))) return false;
    std::printf("move %s: in folder %s\n", w[1].c_str(), Narrow(FolderOf(Wide(w[1]))).c_str());
  } else if (verb == "bodies" && w.size() == 2 && MessageOf(Wide(w[1]))) {
    PrintBodies(w[1]);
  } else if (verb == "mail-client" && w.size() == 2 && w[1] == "elsewhere") {
    if (!CMapiLibrary::RegisterElsewhere()) return false;
    std::printf("mail-client elsewhere\n");
  } else if (verb == "report" && w.size() == 1) {
    Report();
  } else if (verb == "out" && w.size() == 2) {
    outFolder_ = Wide(w[1]);
  } else {
    return false;
  }
  return true;
}

bool CHost::Inspector(const std::string& id, const std::string& what) {
  std::wstring wide = Wide(id);
  bool done = what == "open"    ? model_->OpenInspector(wide)
              : what == "front" ? model_->FrontInspector(wide)
                                : model_->CloseInspector(wide);
  if (!done) {
    std::fprintf(stderr, "inspector %s: %s\n", id.c_str(),
                 what == "open" ? "no window" : "none open");
    return false;
  }
  Pump(50);
  if (what == "close") {
    std::printf("inspector %s closed\n", id.c_str());
  } else {
    bool front = GetForegroundWindow() == model_->InspectorWindow(wide);
    std::printf("inspector %s %s (%s)\n", id.c_str(), what.c_str(),
                front ? "in front" : "not in front");
  }
  return true;
}

void CHost::ReadAddInKeys(HKEY root, std::vector<AddInKey>& keys) {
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
                     &size) != ERROR_SUCCESS)
      continue;
    auto same = std::find_if(keys.begin(), keys.end(), [&](const AddInKey& key) {
      return CompareStringOrdinal(key.progId.c_str(), -1, name, -1, TRUE) == CSTR_EQUAL;
    });
    if (same != keys.end()) same->behavior = behavior;
    else keys.push_back({name, behavior});
  }
}

void CHost::Connect() {
  COutlookModel& model = Model();
  std::vector<AddInKey> keys;
  ReadAddInKeys(HKEY_LOCAL_MACHINE, keys);
  ReadAddInKeys(HKEY_CURRENT_USER, keys);  // the user's LoadBehavior wins
  for (const AddInKey& key : keys) {
    if (!(key.behavior & 1)) continue;
    const std::wstring& progId = key.progId;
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
    HRESULT connected = Timed("OnConnection", [&] {
      return addIn.extensibility->OnConnection(model.Application(), ext_cm_Startup, nullptr,
                                               &custom);
    });
    HRESULT started =
        Timed("OnStartupComplete", [&] { return addIn.extensibility->OnStartupComplete(&custom); });
    SafeArrayDestroy(custom);
    std::printf("add-in %s: OnConnection 0x%08lX, OnStartupComplete 0x%08lX, "
                "application sinks %zu, explorer sinks %zu, MAPI initialized %ld\n",
                Narrow(progId).c_str(), static_cast<unsigned long>(connected),
                static_cast<unsigned long>(started), model.ApplicationObject().SinkCount(),
                model.Explorer() ? model.Explorer()->SinkCount() : 0,
                static_cast<long>(mapi_.initializeDepth()));
    std::printf("  sinks by interface: %s%s%s\n", model.ApplicationObject().SinksByInterface().c_str(),
                model.Explorer() ? ", " : "",
                model.Explorer() ? model.Explorer()->SinksByInterface().c_str() : "");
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
    Timed("OnBeginShutdown", [&] { return addIn.extensibility->OnBeginShutdown(&custom); });
    HRESULT hr = Timed("OnDisconnection", [&] {
      return addIn.extensibility->OnDisconnection(ext_dm_HostShutdown, &custom);
    });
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
  bool classGiven = false, sentGiven = false, noMapiObject = false, sharedBody = false;
  bool kindGiven = false, secondStore = false;
  std::wstring folder;
  for (size_t i = 2; i < w.size(); ++i) {
    const std::string& o = w[i];
    if (o.rfind("file=", 0) == 0) file = Wide(o.substr(5));
    else if (o.rfind("class=", 0) == 0) spec.messageClass = Wide(o.substr(6)), classGiven = true;
    else if (o == "sent=no") spec.sent = false, sentGiven = true;
    else if (o.rfind("kind=", 0) == 0) {
      if (!KindByName(o.substr(5), &spec.kind)) return false;
      kindGiven = true;
    }
    else if (o == "saved=no") spec.saved = false;
    else if (o == "no-mailitem") spec.answersMailItem = false;
    else if (o == "save-fails") spec.saveFails = true;
    else if (o == "no-mapiobject") noMapiObject = true;
    else if (o.rfind("mapi-save-fails=", 0) == 0) mapiSaveFailures = std::atoi(o.c_str() + 16);
    else if (o.rfind("folder=", 0) == 0) folder = Wide(o.substr(7));
    else if (o == "store=readonly") supportMask = (supportMask & ~0x10UL) | 0x2UL;  // STORE_READONLY
    else if (o == "store=nomodify") supportMask &= ~0x8UL;  // without STORE_MODIFY_OK
    else if (o == "store=nortf") supportMask &= ~0x800UL;   // without STORE_RTF_OK
    else if (o == "store=shared-body") sharedBody = true;
    else if (o == "header-only") spec.headerOnly = true;
    else if (o == "in=second") secondStore = true;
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
    mapi_.bodyStreams(message.Get(), sharedBody);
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
    if (secondStore && FAILED(mapi_.putInStore(message.Get(), "second", folder.c_str())))
      return false;
    if (!secondStore && !folder.empty()) mapi_.putInFolder(message.Get(), folder.c_str());
    char store[64] = "";
    if (mapi_.messageStore(message.Get(), store, sizeof store) < sizeof store)
      spec.store = Wide(store);
    if (spec.headerOnly) {
      // Outlook hands out the item as the store has it: headers alone, no
      // body and no attachment in its MAPIOBJECT either.
      CComPtr<IMessage> headers;
      if (FAILED(mapi_.headerOnly(message.Get(), TRUE)) ||
          FAILED(mapi_.reopen(message.Get(), headers.Out())))
        return false;
      message = headers;
    }
    spec.mapiObject = CComPtr<IUnknown>(message.Get());
  }
  if (!kindGiven) spec.kind = KindOfClass(spec.messageClass);
  Model().AddMail(spec);
  mails_.push_back(spec.id);
  startFolders_[spec.id] = FolderOf(spec.id);
  if (!startFolders_[spec.id].empty()) Model().Spec(spec.id)->folder = startFolders_[spec.id];
  SkipReads(spec.id);
  return true;
}

std::wstring CHost::FolderOf(const std::wstring& id) {
  IMessage* message = MessageOf(id);
  if (!message) return {};
  std::wstring name(mapi_.messageFolder(message, nullptr, 0) + 1, L'\0');
  name.resize(mapi_.messageFolder(message, &name[0], static_cast<DWORD>(name.size())));
  return name;
}

void CHost::PrintBodies(const std::string& id) {
  IMessage* message = MessageOf(Wide(id));
  std::vector<char> text(mapi_.describeBodies(message, nullptr, 0) + 1);
  mapi_.describeBodies(message, text.data(), static_cast<DWORD>(text.size()));
  std::printf("bodies %s:\n%s", id.c_str(), text.data());
  SkipReads(Wide(id));
}

IMessage* CHost::MessageOf(const std::wstring& id) {
  MailSpec* spec = model_ ? model_->Spec(id) : nullptr;
  // The store's messages are IMessage objects whose identity is the message.
  return spec && spec->mapiObject ? reinterpret_cast<IMessage*>(spec->mapiObject.Get()) : nullptr;
}

void CHost::Report() {
  PrintReads();  // the add-in's, before the host's own
  for (const std::wstring& id : mails_) {
    IMessage* message = MessageOf(id);
    if (!message) continue;
    std::vector<char> text(mapi_.describe(message, nullptr, 0) + 1);
    mapi_.describe(message, text.data(), static_cast<DWORD>(text.size()));
    std::printf("  mail %s:\n%s", Narrow(id).c_str(), text.data());
    SkipReads(id);
  }
}

void CHost::FinalMails() {
  if (!outFolder_.empty()) {
    CreateDirectoryW(outFolder_.c_str(), nullptr);
    for (const std::wstring& id : mails_) {
      IMessage* message = MessageOf(id);
      if (!message) continue;
      // A mail moved to another folder goes into a subfolder of its name.
      std::wstring folder = outFolder_, now = FolderOf(id);
      if (now != startFolders_[id]) {
        for (wchar_t& c : now)
          if (c < L' ' || std::wcschr(L"\\/:*?\"<>|", c)) c = L'_';
        folder += L"\\" + now;
        CreateDirectoryW(folder.c_str(), nullptr);
      }
      std::wstring path = folder + L"\\" + id + L".msgtxt";
      if (FAILED(mapi_.write(message, path.c_str())))
        std::printf("cannot write %s\n", Narrow(path).c_str());
    }
  }
  if (model_ && model_->DeepestEventNesting() > 1)
    std::printf("events fired inside others' handlers: %d deep at most\n",
                model_->DeepestEventNesting());
  if (model_) {
    std::printf("what became of the mails:\n");
    Report();
  }
  for (const std::string& line : windows_.StillOpen()) std::printf("%s\n", line.c_str());
  if (model_)
    for (const auto& [kind, ms] : model_->LongestCalls())
      std::printf("longest call into the add-ins: %s %.3f ms\n", kind.c_str(), ms);
}

bool CHost::CheckMapi() {
  model_.reset();  // the model's own references go
  // Only Outlook ends its own session.
  long sessionLogoffs = mapi_.clientSessionLogoffs();
  session_.Reset();
  if (sessionLogoffs)
    std::printf("Outlook's own MAPI session was logged off by an add-in %ld time(s)\n",
                sessionLogoffs);
  long objects = mapi_.liveObjects(), buffers = mapi_.liveBuffers(), bad = mapi_.badFrees();
  LONG logons = 0, logoffs = 0;
  mapi_.sessions(&logons, &logoffs);
  std::printf("MAPI objects still alive: %ld, buffers not freed: %ld, bad frees: %ld, "
              "sessions not logged off: %ld\n",
              objects, buffers, bad, static_cast<long>(logons - logoffs));
  return objects == 0 && buffers == 0 && bad == 0 && logons == logoffs && sessionLogoffs == 0;
}

void CHost::EndAsOutlookQuits() {
  // Outlook 2010 and later quit without OnBeginShutdown and OnDisconnection:
  // what the add-ins still hold is not looked at, the process just ends.
  PrintWindows();
  PrintReads();
  int code = connectFailed_ ? 3 : 0;
  FinalMails();
  std::fflush(stdout);
  std::fflush(stderr);
  ExitProcess(static_cast<UINT>(code));
}

void CHost::PrintWindows() {
  for (const std::string& line : windows_.Take()) std::printf("  %s\n", line.c_str());
}

void CHost::ReportScans() {
  // The watcher notices a window gone within its poll. Messages other
  // threads send are answered meanwhile, as Outlook's loop answers them.
  AnswerSentMessages(60);
  PrintWindows();
  PrintReads();
}

void CHost::PrintReads() {
  for (const std::wstring& id : mails_) {
    IMessage* message = MessageOf(id);
    if (!message) continue;
    Reads now{mapi_.messageReads(message), mapi_.attachmentReads(message)};
    Reads& seen = reads_[id];
    if (now.props > seen.props || now.attachmentBytes > seen.attachmentBytes) {
      std::printf("  scanned %s", Narrow(id).c_str());
      if (now.attachmentBytes > seen.attachmentBytes)
        std::printf(", %ld attachment bytes read",
                    static_cast<long>(now.attachmentBytes - seen.attachmentBytes));
      std::printf("\n");
    }
    seen = now;
  }
}

void CHost::SkipReads(const std::wstring& id) {
  IMessage* message = MessageOf(id);
  if (message) reads_[id] = Reads{mapi_.messageReads(message), mapi_.attachmentReads(message)};
}

void CHost::Pump(DWORD ms) {
  DWORD end = GetTickCount() + ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit_ = true;
        return;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DWORD now = GetTickCount();
    if (static_cast<int32_t>(end - now) <= 0) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, end - now, QS_ALLINPUT);
  }
}

bool CHost::RunQueue() {
  bool any = false;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit_ = true;
      break;
    }
    if (msg.message != WM_PAINT) any = true;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return any;
}

bool CHost::QuitReceived() {
  MSG msg;
  if (!quit_ && PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) quit_ = true;
  return quit_;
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

bool CHost::SetForeground(Foreground which) {
  if (which == Foreground::kHost) {
    HWND main = MainWindow();
    ShowWindow(main, SW_SHOW);
    SetForegroundWindow(main);
  } else {
    // Minimized away, or left behind the other program's window.
    int show = which == Foreground::kNone ? SW_HIDE : SW_SHOWNOACTIVATE;
    if (window_) ShowWindow(window_.Get(), show);
    if (which == Foreground::kNone && model_)
      for (const std::wstring& id : mails_)
        if (HWND inspector = model_->InspectorWindow(id)) ShowWindow(inspector, SW_HIDE);
    // Whatever is in front goes: a passing window of this program is put
    // in front and destroyed, which leaves no window in front at all.
    tarvixlib::CUniqueWindow passing(CreateWindowExW(0, L"STATIC", L"", WS_OVERLAPPEDWINDOW, 0, 0,
                                                     64, 64, nullptr, nullptr,
                                                     GetModuleHandleW(nullptr), nullptr));
    ShowWindow(passing.Get(), SW_SHOW);
    SetForegroundWindow(passing.Get());
    passing.Reset();
    // Another program in front: the desktop's window, which is another
    // process's (wine's explorer).
    if (which == Foreground::kOther) SetForegroundWindow(GetDesktopWindow());
  }
  Pump(50);
  HWND front = GetForegroundWindow();
  DWORD process = 0;
  if (front) GetWindowThreadProcessId(front, &process);
  switch (which) {
    case Foreground::kHost: return front && front == window_.Get();
    case Foreground::kOther: return front && process != GetCurrentProcessId();
    case Foreground::kNone: return !front;
  }
  return false;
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
  int result;
  {
    CHost host;
    if (!host.mapi_.Load()) {
      std::fprintf(stderr, "cannot load and register olmapi32.dll beside this program\n");
      result = 2;
    } else {
      result = host.Run(script);
    }
  }
  CoUninitialize();
  return result;
}
