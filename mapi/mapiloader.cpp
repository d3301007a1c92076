/*
 * Resolves MAPI entry points at run time into one global table of function-pointer slots, filling
 * each slot from the first loaded module that exports one of its names. AutoLoadMAPI takes the
 * mail client's MAPI library, either one already in the process or the path the installer reports
 * for the default client's component. It then uses the system folder's mapi32.dll for any slots
 * still empty. The component lookup reads the client's MSI ids from the registry and calls
 * FGetComponentPath from a system-folder library. The wrappers in mapi resolve their slot on first
 * use and return a failure value while it stays empty; modules and slots are unlocked process-wide
 * globals.
 */
#include "mapi/mapiloader.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/winhandles.h"

namespace mapilib {
namespace {

using tarvixlib::CUniqueRegKey;

// Slots, one per function.
struct Slots {
  // One pointer per function; g_MAPIFuncs points into these fields, and a null slot means not yet
  // resolved.
  FARPROC LAUNCHWIZARD, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, HrGetOneProp,
      MAPIInitialize, MAPIUninitialize, FreeProws, PpropFindProp, ScDupPropset, ScCountProps,
      ScCopyProps, OpenIMsgOnIStg, MAPIGetDefaultMalloc, OpenTnefStreamEx, OpenStreamOnFile,
      OpenStreamOnFileW, CloseIMsgSession, OpenIMsgSession, HrQueryAllRows, MAPIOpenFormMgr,
      RTFSync, HrSetOneProp, FreePadrlist, PropCopyMore, WrapCompressedRTFStream,
      WrapStoreEntryID, CreateIProp, CreateTable, HrValidateParameters, BuildDisplayTable,
      MNLS_lstrlenW, MAPILogonEx, MAPIAdminProfiles, HrValidateIPMSubtree,
      WrapCompressedRTFStreamEx, MAPIOpenLocalFormContainer, HrDispatchNotifications;
};
Slots g_slots;

// The mail client's library, either pinned from the process or loaded by path; it is never freed.
HMODULE g_clientModule = nullptr;
HMODULE g_systemMapi = nullptr;
// Loaded only as the second place to look for FGetComponentPath.
HMODULE g_systemStub = nullptr;
ComponentPathFunction g_componentPath = nullptr;
// When set, this replaces FGetComponentPath and stops the system libraries from being loaded for
// the lookup.
ComponentPathFunction g_componentPathForTests = nullptr;
char g_systemDir[MAX_PATH];
// Once set, g_systemDir is reused as is; an empty g_systemDir with this flag set means the folder
// could not be determined.
bool g_systemDirKnown = false;

constexpr char kMailKey[] = "Software\\Clients\\Mail";
// The longest key path GetMailKey builds, terminator not counted.
constexpr size_t kMailKeyChars = 256;

}  // namespace

#define SLOT(fn) {&g_slots.fn, #fn}
// One slot gets two entries, the decorated name first: SLOT2(FreeProws, 4) gives "FreeProws@4"
// then "FreeProws", and since filled slots are skipped, the decorated export wins when a module
// has both.
#define SLOT2(fn, decorated) {&g_slots.fn, #fn "@" #decorated}, {&g_slots.fn, #fn}
const MAPIFuncEntry g_MAPIFuncs[kMAPIFuncCount] = {
    SLOT(LAUNCHWIZARD),
    SLOT(MAPIAllocateBuffer),
    SLOT(MAPIAllocateMore),
    SLOT(MAPIFreeBuffer),
    SLOT2(HrGetOneProp, 12),
    SLOT(MAPIInitialize),
    SLOT(MAPIUninitialize),
    SLOT2(FreeProws, 4),
    SLOT2(PpropFindProp, 12),
    SLOT2(ScDupPropset, 16),
    SLOT2(ScCountProps, 12),
    SLOT2(ScCopyProps, 16),
    SLOT2(OpenIMsgOnIStg, 44),
    SLOT2(MAPIGetDefaultMalloc, 0),
    SLOT(OpenTnefStreamEx),
    SLOT(OpenStreamOnFile),
    SLOT(OpenStreamOnFileW),
    SLOT2(CloseIMsgSession, 4),
    SLOT2(OpenIMsgSession, 12),
    SLOT2(HrQueryAllRows, 24),
    SLOT(MAPIOpenFormMgr),
    SLOT(RTFSync),
    SLOT2(HrSetOneProp, 8),
    SLOT2(FreePadrlist, 4),
    SLOT2(PropCopyMore, 16),
    SLOT(WrapCompressedRTFStream),
    SLOT2(WrapStoreEntryID, 24),
    SLOT2(CreateIProp, 24),
    SLOT2(CreateTable, 36),
    SLOT2(HrValidateParameters, 8),
    SLOT2(BuildDisplayTable, 40),
    SLOT(MNLS_lstrlenW),
    SLOT(MAPILogonEx),
    SLOT(MAPIAdminProfiles),
    SLOT2(HrValidateIPMSubtree, 20),
    SLOT(WrapCompressedRTFStreamEx),
    SLOT(MAPIOpenLocalFormContainer),
    SLOT2(HrDispatchNotifications, 4),
};
#undef SLOT
#undef SLOT2

void LoadMAPIFuncs(HMODULE module) {
  if (!module) return;
  // Only empty slots are filled, so an earlier module keeps priority; a name the module lacks
  // leaves the slot null for the next module.
  for (const MAPIFuncEntry& entry : g_MAPIFuncs)
    if (!*entry.slot) *entry.slot = GetProcAddress(module, entry.name);
}

// A null or empty path returns null without calling LoadLibraryA.
HMODULE MyLoadLibrary(const char* path) { return path && *path ? LoadLibraryA(path) : nullptr; }

HMODULE LoadFromSystemDir(const char* file) {
  if (!g_systemDirKnown) {
    UINT n = GetSystemDirectoryA(g_systemDir, sizeof g_systemDir);
    // GetSystemDirectoryA returns 0 on failure and the needed size when the buffer is too short;
    // both leave the folder empty, and that result is cached too.
    if (n == 0 || n >= sizeof g_systemDir) g_systemDir[0] = '\0';
    g_systemDirKnown = true;
  }
  // Without the folder a bare name would go through the DLL search path,
  // where any mapi32.dll could answer: nothing is loaded then.
  if (!g_systemDir[0]) return nullptr;
  char path[MAX_PATH];
  int n = std::snprintf(path, sizeof path, "%s\\%s", g_systemDir, file);
  // A path that would be truncated is refused rather than loaded.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;
  return LoadLibraryA(path);
}

bool GetComponentPath(const char* component, const char* qualifier, char* path, DWORD length) {
  // A test hook wins; otherwise the function is looked up once, in the system mapi32.dll and then
  // mapistub.dll, and cached in g_componentPath.
  ComponentPathFunction function = g_componentPathForTests;
  if (!function) {
    if (!g_componentPath) {
      const char* names[] = {"mapi32.dll", "mapistub.dll"};
      HMODULE* modules[] = {&g_systemMapi, &g_systemStub};
      // Modules loaded here are kept in the globals even when they lack the export, so
      // AutoLoadMAPI can reuse the mapi32.dll handle.
      for (size_t i = 0; i < 2 && !g_componentPath; ++i) {
        if (!*modules[i]) *modules[i] = LoadFromSystemDir(names[i]);
        g_componentPath = tarvixlib::ModuleTraits::Proc<ComponentPathFunction>(
            *modules[i], "FGetComponentPath");
      }
    }
    function = g_componentPath;
  }
  if (!function || !path || length == 0) return false;
  // Emptied before the call so that a failed lookup leaves no stale text; the final TRUE asks the
  // installer to install the component on demand.
  path[0] = '\0';
  return function(component, const_cast<LPSTR>(qualifier), path, length, TRUE) != FALSE;
}

bool HrGetRegistryValueA(HKEY key, const char* valueName, DWORD* type, char** value) {
  *value = nullptr;
  DWORD size = 0;
  // The first query passes no buffer and only learns the type and size; *value stays null on every
  // false return.
  if (RegQueryValueExA(key, valueName, nullptr, type, nullptr, &size) != ERROR_SUCCESS ||
      size == 0)
    return false;
  if (*type != REG_SZ && *type != REG_DWORD && *type != REG_MULTI_SZ) return false;
  // One more byte (two for a list) so that a string stored without its
  // terminator still ends.
  char* buffer = new (std::nothrow) char[size + 2]();
  if (!buffer) return false;
  if (RegQueryValueExA(key, valueName, nullptr, type, reinterpret_cast<BYTE*>(buffer), &size) !=
          ERROR_SUCCESS ||
      size == 0 || (*type == REG_SZ && buffer[0] == '\0')) {
    delete[] buffer;
    return false;
  }
  *value = buffer;
  return true;
}

HKEY GetMailKey(const char* client) {
  char name[kMailKeyChars + 1];
  char* defaultName = nullptr;
  // With a null client, the default value of the Mail key supplies the client's name; it must be a
  // REG_SZ.
  if (!client) {
    CUniqueRegKey mail;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMailKey, 0, KEY_READ, mail.Out()) != ERROR_SUCCESS)
      return nullptr;
    DWORD type;
    if (!HrGetRegistryValueA(mail.Get(), nullptr, &type, &defaultName)) return nullptr;
    if (type != REG_SZ) {
      delete[] defaultName;
      return nullptr;
    }
    client = defaultName;
  }
  int n = std::snprintf(name, sizeof name, "%s\\%s", kMailKey, client);
  // The default name is freed right after snprintf has copied it, before any return below.
  delete[] defaultName;
  // n counts characters without the terminator, so up to kMailKeyChars fits in name; longer paths
  // are refused.
  if (n < 0 || static_cast<size_t>(n) > kMailKeyChars) return nullptr;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  // The caller owns the open key; GetMapiMsiIds closes it through CUniqueRegKey.
  return key;
}

void GetMapiMsiIds(const char* client, char** component, char** appLcid, char** officeLcid) {
  *component = *appLcid = *officeLcid = nullptr;
  CUniqueRegKey key(GetMailKey(client));
  if (!key) return;
  DWORD type;
  // Text values only: a number or list here names no component.
  auto read = [&](const char* valueName, char** out) {
    // A REG_DWORD value is freed and reported as null; a failed read has already left *out null,
    // and type is only looked at after a successful read.
    if (HrGetRegistryValueA(key.Get(), valueName, &type, out) && type == REG_DWORD) {
      delete[] *out;
      *out = nullptr;
    }
  };
  read("MSIComponentID", component);
  read("MSIApplicationLCID", appLcid);
  read("MSIOfficeLCID", officeLcid);
}

void GetMAPIPath(const char* client, char* path, size_t size) {
  if (!path || size == 0) return;
  path[0] = '\0';
  char *component, *appLcid, *officeLcid;
  GetMapiMsiIds(client, &component, &appLcid, &officeLcid);
  if (component) {
    DWORD length = static_cast<DWORD>(size);
    bool found = false;
    // Each qualifier is tried only when the one before gave nothing; a lookup that succeeds with
    // an empty path counts as not found.
    if (appLcid) found = GetComponentPath(component, appLcid, path, length) && path[0];
    if (!found && officeLcid) found = GetComponentPath(component, officeLcid, path, length) && path[0];
    if (!found) found = GetComponentPath(component, nullptr, path, length) && path[0];
    // Clears whatever a failed lookup may have left in path.
    if (!found) path[0] = '\0';
  }
  delete[] component;
  delete[] appLcid;
  delete[] officeLcid;
}

// Outlook's own MAPI library, when the process has loaded it already (it
// does before any add-in connects); held for the rest of the process.
static HMODULE LoadedOutlookMAPI() {
  for (const wchar_t* name : {L"olmapi32.dll", L"msmapi32.dll"}) {
    HMODULE module = nullptr;
    // GET_MODULE_HANDLE_EX_FLAG_PIN keeps the library loaded until the process ends, so the handle
    // stays valid without a reference to release.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module) && module) return module;
  }
  return nullptr;
}

void AutoLoadMAPI() {
  // Inside Outlook its MAPI library is the one whose objects and buffers the
  // add-in handles: another default mail client must not bring a second
  // MAPI (and a second allocator) into the process.
  if (!g_clientModule) g_clientModule = LoadedOutlookMAPI();
  // When the client library is already in the process, the default client's registry entry is not
  // consulted at all.
  if (g_clientModule) {
    LoadMAPIFuncs(g_clientModule);
  } else {
    char path[MAX_PATH];
    GetMAPIPath(nullptr, path, sizeof path);
    if (path[0]) {
      g_clientModule = MyLoadLibrary(path);
      LoadMAPIFuncs(g_clientModule);
    }
  }
  // mapi32.dll from the system folder is loaded even when every slot is already filled; it is
  // skipped as a source only when it is the client's own module.
  if (!g_systemMapi) g_systemMapi = LoadFromSystemDir("mapi32.dll");
  if (!g_systemMapi) return;
  if (g_systemMapi != g_clientModule) LoadMAPIFuncs(g_systemMapi);
}

HMODULE MailClientMAPIModule() { return g_clientModule; }
HMODULE SystemMAPIModule() { return g_systemMapi; }

void SetComponentPathFunctionForTests(ComponentPathFunction function) {
  g_componentPathForTests = function;
}

void SetSystemDirectoryForTests(const char* folder) {
  // A null folder marks it unknown, so the next load asks the system again; an empty string marks
  // it known but empty, and LoadFromSystemDir then loads nothing.
  g_systemDirKnown = folder != nullptr;
  lstrcpynA(g_systemDir, folder ? folder : "", sizeof g_systemDir);
}

void ResetMAPILoaderForTests() {
  // Only handles and slots are forgotten: no library is freed, and the test hook and cached system
  // folder keep their values.
  for (const MAPIFuncEntry& entry : g_MAPIFuncs) *entry.slot = nullptr;
  g_clientModule = nullptr;
  g_systemMapi = nullptr;
  g_systemStub = nullptr;
  g_componentPath = nullptr;
}

// ---- wrappers ----
namespace mapi {
namespace {

// The slot as its function type, loading MAPI when it is empty.
template <typename Fn>
Fn Resolve(FARPROC& slot) {
  // Every call with an empty slot retries the whole load; a slot still empty afterwards becomes a
  // null pointer, which each wrapper turns into its failure value.
  if (!slot) AutoLoadMAPI();
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(slot));
}

}  // namespace

HRESULT MAPIInitialize(LPVOID init) {
  auto fn = Resolve<HRESULT(STDMETHODCALLTYPE*)(LPVOID)>(g_slots.MAPIInitialize);
  return fn ? fn(init) : E_FAIL;
}

void MAPIUninitialize() {
  auto fn = Resolve<void(STDMETHODCALLTYPE*)()>(g_slots.MAPIUninitialize);
  if (fn) fn();
}

HRESULT MAPILogonEx(ULONG_PTR uiParam, LPSTR profile, LPSTR password, ULONG flags,
                    LPMAPISESSION* session) {
  auto fn = Resolve<HRESULT(STDMETHODCALLTYPE*)(ULONG_PTR, LPSTR, LPSTR, ULONG, LPMAPISESSION*)>(
      g_slots.MAPILogonEx);
  return fn ? fn(uiParam, profile, password, flags, session) : E_FAIL;
}

HRESULT HrGetOneProp(LPMAPIPROP object, ULONG tag, LPSPropValue* value) {
  auto fn = Resolve<HRESULT(STDAPICALLTYPE*)(LPMAPIPROP, ULONG, LPSPropValue*)>(
      g_slots.HrGetOneProp);
  return fn ? fn(object, tag, value) : E_FAIL;
}

HRESULT HrSetOneProp(LPMAPIPROP object, LPSPropValue value) {
  auto fn = Resolve<HRESULT(STDAPICALLTYPE*)(LPMAPIPROP, LPSPropValue)>(g_slots.HrSetOneProp);
  return fn ? fn(object, value) : E_FAIL;
}

ULONG MAPIFreeBuffer(LPVOID buffer) {
  // A null buffer returns 0 without resolving, so freeing nothing never triggers a MAPI load.
  if (!buffer) return 0;
  auto fn = Resolve<ULONG(STDAPICALLTYPE*)(LPVOID)>(g_slots.MAPIFreeBuffer);
  return fn ? fn(buffer) : 0;
}

void FreeProws(LPSRowSet rows) {
  auto fn = Resolve<void(STDAPICALLTYPE*)(LPSRowSet)>(g_slots.FreeProws);
  if (fn) fn(rows);
}

HRESULT RTFSync(LPMESSAGE message, ULONG flags, BOOL* updated) {
  auto fn = Resolve<HRESULT(STDAPICALLTYPE*)(LPMESSAGE, ULONG, BOOL*)>(g_slots.RTFSync);
  return fn ? fn(message, flags, updated) : E_FAIL;
}

}  // namespace mapi
}  // namespace mapilib
