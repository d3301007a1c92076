/*
 * Holds the add-in's process-wide objects and the atomic pointer through which the rest of the
 * library reaches them; the scan services it builds refer to the client, details, rings and lock
 * it owns.
 */
#include "addin/processobjects.h"

#include <atomic>

#include "mapi/mapiids.h"

namespace mapilib {
namespace {
std::atomic<CAddinObjects*> g_objects{nullptr};
}  // namespace

// Members are built in declaration order, so client_, details_ and the rings exist before scan_
// takes references to them; the client session starts null.
CAddinObjects::CAddinObjects()
    : client_(),
      details_(&client_, &instance_, &client_.PipeLog()),
      scan_{client_, details_, client_.PipeLog(), recentVirusScans_, recentSpamChecks_, scanLock_,
            nullptr, &client_.Dispatcher().HoldOff()} {
  // Any process may make a pipe of the service's name: only the service the
  // product installed is told anything.
  client_.Dispatcher().RequireInstalledServer(true);
  details_.RequireInstalledService(true);
}

void CAddinObjects::LendClientSession(IUnknown* session) {
  tarvixlib::CComPtr<IMAPISession> mapiSession;
  if (session) session->QueryInterface(IID_IMAPISession, mapiSession.OutVoid());
  // A failed QueryInterface leaves the pointer null, so an object without IMAPISession ends the
  // loan as null does.
  clientSession_ = mapiSession;
  scan_.clientSession = clientSession_.Get();
}

CAddinObjects* AddinObjects() { return g_objects.load(); }
void SetAddinObjects(CAddinObjects* objects) { g_objects.store(objects); }

void PinAddinModule(HINSTANCE instance) {
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(instance), &pinned);
}

}  // namespace mapilib
