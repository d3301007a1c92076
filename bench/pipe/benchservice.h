// The stand-in service as a child process of a pipe benchmark: started
// with its output discarded, and waited for until its pipe listens.
#pragma once

#include <windows.h>

#include <string>

#include "foundation/winhandles.h"

namespace benchservice {

// A stand-in service with its output discarded; `args` follow the program.
inline HANDLE StartService(const char* exe, const std::string& args) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  tarvixlib::CUniqueHandle nul(CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0, &inherit,
                                           OPEN_EXISTING, 0, nullptr));
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.Get();
  PROCESS_INFORMATION process{};
  std::string line = std::string("\"") + exe + "\" " + args;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Until the service's pipe has an instance waiting (WaitNamedPipe does not
// take it), the service ends or 20 s pass.
inline bool WaitForPipe(HANDLE service, const std::string& pipe) {
  std::string path = "\\\\.\\pipe\\" + pipe;
  for (DWORD start = GetTickCount(); GetTickCount() - start < 20000;) {
    if (WaitNamedPipeA(path.c_str(), 200)) return true;
    if (WaitForSingleObject(service, 50) == WAIT_OBJECT_0) return false;
  }
  return false;
}

}  // namespace benchservice
