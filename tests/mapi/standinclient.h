// The stand-in mail client's MAPI library registered as the default mail
// client's, as the stand-in Outlook registers it, so that the MAPI loader
// finds it (HKEY_LOCAL_MACHINE of the test's prefix; tests that use it hold
// the product_registry_key resource lock).
#pragma once

#include <windows.h>

#include "registry/registry.h"

namespace mapitest {

constexpr char kMailClients[] = "Software\\Clients\\Mail";
constexpr char kStandinClient[] = "Software\\Clients\\Mail\\Outlook Stand-in";

// Replaces every mail client registration with the stand-in's, its
// library at `dllPath`. False when a value could not be written.
inline bool RegisterStandinMailClient(const char* dllPath) {
  namespace registry = tarvixlib::registry;
  registry::DeleteKeyTree(HKEY_LOCAL_MACHINE, kMailClients, nullptr);
  return registry::WriteString(HKEY_LOCAL_MACHINE, kMailClients, nullptr, "Outlook Stand-in") &&
         registry::WriteString(HKEY_LOCAL_MACHINE, kStandinClient, "MSIComponentID",
                               "{5A1D7E55-0B57-4A6B-9C1E-7A2F00D1CE55}") &&
         registry::WriteString(HKEY_LOCAL_MACHINE, kStandinClient, "MSIApplicationLCID", "1033") &&
         registry::WriteString(HKEY_LOCAL_MACHINE, kStandinClient, "DLLPathEx", dllPath);
}

// Removes every mail client registration.
inline void ForgetMailClients() {
  tarvixlib::registry::DeleteKeyTree(HKEY_LOCAL_MACHINE, kMailClients, nullptr);
}

}  // namespace mapitest
