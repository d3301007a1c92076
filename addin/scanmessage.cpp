/*
 * Runs the e-mail workflow on one message with the process-wide objects, or hands the call to a
 * test hook when one is set.
 */
#include "addin/scanmessage.h"

#include <atomic>

#include "addin/processobjects.h"
#include "foundation/comptr.h"
#include "foundation/mystring.h"
#include "mapi/mapiids.h"
#include "scan/scanworkflow.h"

namespace mapilib {
namespace {

std::atomic<ScanMessageHook> g_hook{nullptr};

}  // namespace

bool ScanMessage(const char* junkFolderName, IUnknown* message, HWND parent, bool incoming,
                 const wchar_t* messageClass, bool force) {
  // A set hook takes the call before any check, so it sees null messages and runs without the
  // library's objects.
  if (ScanMessageHook hook = g_hook.load())
    return hook(junkFolderName, message, parent, incoming, messageClass, force);
  CAddinObjects* objects = AddinObjects();
  // False lets the message go: without objects, a message or an IMessage, nothing is scanned.
  if (!objects || !message) return false;
  tarvixlib::CComPtr<IMessage> mapiMessage;
  if (FAILED(message->QueryInterface(IID_IMessage, mapiMessage.OutVoid()))) return false;
  // The first scan starts the pipe watcher's thread: from then on the
  // library stays loaded, so the thread never runs in unloaded code.
  static std::atomic<bool> pinned{false};
  // exchange lets only the first caller pin, even when two scans start at once.
  if (!pinned.exchange(true)) PinAddinModule(objects->Instance());
  tarvixlib::CMyStringA narrowClass;
  narrowClass.AssignAnsiFromWide(messageClass ? messageClass : L"");
  return ScanMessage(objects->Scan(), junkFolderName, mapiMessage.Get(), parent, incoming,
                     narrowClass.GetString(), force);
}

void LendClientSession(IUnknown* session) {
  if (CAddinObjects* objects = AddinObjects()) objects->LendClientSession(session);
}

void SetScanMessageHookForTests(ScanMessageHook hook) { g_hook.store(hook); }

}  // namespace mapilib
