// norvella_x64.dll: the four COM exports of the add-in library.
#include <windows.h>
#include <olectl.h>

#include <new>

#include "addin/module.h"
#include "addin/processobjects.h"
#include "addin/registration.h"

using mapilib::NorvellaModule;

namespace {

// The library's objects, made when it is loaded. An unload while the
// process lives (FreeLibrary, before the first scan pinned the library)
// destroys them in order: the command client says goodbye on its kept
// connection and waits for the sends in flight. When the process ends
// (Outlook quits, often without OnDisconnection) they are left alone:
// Windows has already ended the watcher and listener threads wherever they
// were, inside a send or holding a lock, and tearing down would wait for
// them for ever. The process's memory and handles go with it.
mapilib::CAddinObjects* g_objects = nullptr;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    NorvellaModule().SetInstance(instance);
    g_objects = new (std::nothrow) mapilib::CAddinObjects();
    if (!g_objects) return FALSE;
    g_objects->SetInstance(instance);
    mapilib::SetAddinObjects(g_objects);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    mapilib::SetAddinObjects(nullptr);
    bool processEnds = reserved != nullptr;
    if (!processEnds) delete g_objects;
    g_objects = nullptr;
  }
  return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return NorvellaModule().GetClassObject(clsid, iid, object);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return NorvellaModule().CanUnloadNow(); }

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
  // A longer path than a registry row holds fails there, not here.
  wchar_t path[1024];
  if (!NorvellaModule().ModulePath(path, 1024)) return SELFREG_E_CLASS;
  return mapilib::RegisterAddin(path);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return mapilib::UnregisterAddin(); }
