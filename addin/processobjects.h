// The add-in's process-wide objects: the command client every command to
// the service goes through, the application details with their language
// and (not yet started) pipe watcher, the two rings of recently handled
// messages and the scan lock. They are made when the
// library loads, before Outlook can call into it, and destroyed when it
// unloads; making them talks to no one and starts no thread, so it is safe
// under the loader lock.
//
// Once the first scan has started the pipe watcher, the library must not be
// unloaded while that thread runs: the scan pins the module (PinAddinModule)
// and the objects then go with the process.
#pragma once

#include <windows.h>

#include "comm/client.h"
#include "foundation/comptr.h"
#include "foundation/threads.h"
#include "mapilib/appdetails.h"
#include "scan/keyring.h"
#include "scan/scanworkflow.h"

namespace mapilib {

class CAddinObjects {
public:
  CAddinObjects();
  CAddinObjects(const CAddinObjects&) = delete;
  CAddinObjects& operator=(const CAddinObjects&) = delete;

  tarvixlib::commands::comm::CSimpleTarvixComm& Client() { return client_; }
  CAppDetails& Details() { return details_; }
  void SetInstance(HINSTANCE instance) {
    instance_ = instance;
    scan_.module = instance;
  }
  HINSTANCE Instance() const { return instance_; }
  // What the e-mail workflow uses of them.
  ScanServices& Scan() { return scan_; }
  // The MAPI session Outlook runs (its namespace's MAPIOBJECT), lent while
  // the add-in is connected; null, or an object that is no MAPI session,
  // takes it back.
  void LendClientSession(IUnknown* session);

private:
  static constexpr size_t kRingKeys = 10000;

  HINSTANCE instance_ = nullptr;
  tarvixlib::commands::comm::CSimpleTarvixComm client_;
  CAppDetails details_;
  KeyRing recentVirusScans_{kRingKeys};
  KeyRing recentSpamChecks_{kRingKeys};
  tarvixlib::CMyThreadSave scanLock_;
  ScanServices scan_;
  tarvixlib::CComPtr<IMAPISession> clientSession_;
};

// The library's objects; null in a process that links the add-in's classes
// without the library (tests).
CAddinObjects* AddinObjects();
void SetAddinObjects(CAddinObjects* objects);
// Keeps the library loaded for the rest of the process.
void PinAddinModule(HINSTANCE instance);

}  // namespace mapilib
