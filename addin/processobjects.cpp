#include "addin/processobjects.h"

#include <atomic>

namespace mapilib {
namespace {
std::atomic<CAddinObjects*> g_objects{nullptr};
}  // namespace

CAddinObjects::CAddinObjects()
    : client_(),
      details_(&client_, &instance_, &client_.PipeLog()),
      scan_{client_, details_, client_.PipeLog(), recentVirusScans_, recentSpamChecks_, scanLock_,
            nullptr, &client_.Dispatcher().HoldOff()} {}

CAddinObjects* AddinObjects() { return g_objects.load(); }
void SetAddinObjects(CAddinObjects* objects) { g_objects.store(objects); }

void PinAddinModule(HINSTANCE instance) {
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(instance), &pinned);
}

}  // namespace mapilib
