/*
 * Compares hosts, hands out the process-wide failure handler and logon registry, and performs
 * forced logons. ForceConnection builds "\\host" and the logon user name and asks the
 * INetworkLogon to connect. On success it records the remote name, under a lock, in a table that
 * ignores case, which IsEstablished reads.
 */
#include "comm/host.h"

#include <cstring>

#include "foundation/asciitext.h"
#include "foundation/singleton.h"

namespace tarvixlib {
namespace comm {

bool SameHost(const HOST& a, const HOST& b) {
  return AsciiEqualsNoCase(a.name.GetString(), b.name.GetString()) &&
         std::strcmp(a.user.GetString(), b.user.GetString()) == 0 &&
         std::strcmp(a.password.GetString(), b.password.GetString()) == 0;
}

CConnectionFailureHandler& FailureHandler() {
  return CSingleton<CConnectionFailureHandler>::Instance();
}

CForcedLogons& ForcedLogons() { return CSingleton<CForcedLogons>::Instance(); }

CMyStringA CForcedLogons::LogonUserName(const char* host, const char* user) {
  CMyStringA name;
  // No user gives an empty name, which makes ForceConnection pass a null user and password.
  if (!user || !*user) return name;
  // Example: host "alpha" and user "bob" give "alpha\bob"; "dom\bob" or "bob@dom" stay as given.
  if (std::strchr(user, '\\') || std::strchr(user, '@'))
    name.Assign(user);
  else
    name.Format("%s\\%s", host ? host : "", user);
  return name;
}

void CForcedLogons::Enter(const char* remoteName) {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  established_.Set(remoteName, 1);
}

bool CForcedLogons::IsEstablished(const char* remoteName) {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  return established_.Contains(remoteName);
}

bool CForcedLogons::ForceConnection(const HOST& host, INetworkLogon& network) {
  if (host.name.IsEmpty()) return false;
  CMyStringA remote;
  remote.Format("\\\\%s", host.name.GetString());
  CMyStringA user = LogonUserName(host.name.GetString(), host.user.GetString());
  const char* userArg = user.IsEmpty() ? nullptr : user.GetString();
  const char* passwordArg = user.IsEmpty() ? nullptr : host.password.GetString();
  // A conflicting connection is cancelled once; a second conflict is not
  // retried for ever.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t result = network.AddConnection(remote.GetString(), userArg, passwordArg);
    if (result == kLogonOk || result == kLogonAlreadyAssigned) {
      Enter(remote.GetString());
      return true;
    }
    if (result != kLogonCredentialConflict) return false;
    uint32_t cancelled = network.CancelConnection(remote.GetString());
    // A retry follows only the first conflict, and only when the cancel succeeded or found no
    // connection.
    if (attempt == 0 && (cancelled == kLogonOk || cancelled == kLogonNotConnected)) continue;
    break;
  }
  // Reached after a second conflict or a failed cancel: a C$ share that lists any file still
  // counts as an established logon.
  CMyStringA share;
  share.Format("\\\\%s\\C$\\*", host.name.GetString());
  if (!network.ListsAnyFile(share.GetString())) return false;
  Enter(remote.GetString());
  return true;
}

}  // namespace comm
}  // namespace tarvixlib
