/*
 * Keeps one stored connection per lowercased host name in a hash table that does not own its
 * values. Entries are reference-counted by hand under lock_ and deleted only once removed and
 * unreferenced. FindConnection adds a reference and can acquire the entry's transferable lock;
 * ReturnConnection drops the reference. Storing and removing fire CConnectionEvent after lock_ is
 * released. CConnectionManager keeps the set of hosts whose last attempt showed them reachable and
 * tells reachability observers.
 */
#include "comm/connections.h"

#include <new>
#include <string>

#include "foundation/asciitext.h"

namespace tarvixlib {

CStoredConnection::CStoredConnection(const comm::CTarvixConnectionContext& peer,
                                     comm::CUniqueConnection handle, CMyTransferableLock& lock)
    : comm::CTarvixConnectionContext(peer), CMyTransferableLock(lock), handle_(std::move(handle)) {}

// The table does not own values; the destructor and Unreference delete them.
CConnectionStore::CConnectionStore()
    : connections_(kBuckets, /*exactCase=*/false, /*owned=*/false) {}

// Deletes each entry still in the table; entries taken out by RemoveConnection or TakeAll are not
// in it.
CConnectionStore::~CConnectionStore() {
  for (CMyHashEntry* e = connections_.First(); e; e = connections_.Next(e))
    delete connections_.ValueOf(e);
  connections_.Clear();
}

// "HostA" and "hosta" yield the same key.
CMyStringA CConnectionStore::Key(const char* host) {
  std::string lower(host ? host : "");
  AsciiLowerInPlace(lower.data(), lower.size());
  return CMyStringA(lower.c_str());
}

bool CConnectionStore::StoreConnection(const char* host, const comm::CTarvixConnectionContext& peer,
                                       comm::CUniqueConnection& handle, CMyTransferableLock& lock) {
  CMyStringA key = Key(host);
  bool stored = false;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    // An existing entry is kept, the handle is left untouched and false is returned.
    if (!connections_.Contains(key.GetString())) {
      // The entry starts with an empty handle, which is moved in only after the insert succeeds;
      // on failure the caller still owns it.
      CStoredConnection* entry =
          new (std::nothrow) CStoredConnection(peer, comm::CUniqueConnection(), lock);
      if (entry && connections_.Insert(key.GetString(), entry)) {
        entry->GiveBack(std::move(handle));
        stored = true;
      } else {
        delete entry;
      }
    }
  }
  // Fires even when nothing was stored.
  Fire(CConnectionEvent{CConnectionEvent::kStored, key.GetString()});
  return stored;
}

CStoredConnection* CConnectionStore::FindConnection(const char* host, bool acquire,
                                                    platform::OsHandle cancel, uint32_t timeoutMs,
                                                    bool* timedOut) {
  if (timedOut) *timedOut = false;
  CMyStringA key = Key(host);
  CStoredConnection* entry = nullptr;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    if (!connections_.Get(key.GetString(), &entry) || !entry) return nullptr;
    // The reference is taken under lock_, so a concurrent RemoveConnection cannot delete the entry
    // before Acquire.
    ++entry->references_;
  }
  // Acquiring happens outside lock_, so waiting does not block the store; on failure the reference
  // is dropped again.
  if (acquire && !entry->Acquire(cancel, timeoutMs, timedOut)) {
    ReturnConnection(entry);
    return nullptr;
  }
  return entry;
}

void CConnectionStore::ReturnConnection(CStoredConnection* connection) {
  if (!connection) return;
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  Unreference(connection);
}

// The caller holds lock_. An entry still stored stays alive at zero references.
void CConnectionStore::Unreference(CStoredConnection* connection) {
  if (--connection->references_ <= 0 && connection->removed_) delete connection;
}

bool CConnectionStore::RemoveConnection(const char* host, CStoredConnection* only) {
  CMyStringA key = Key(host);
  {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    CStoredConnection* entry = nullptr;
    if (!connections_.Get(key.GetString(), &entry)) return false;
    // With only set, a newer entry stored under the same key is left alone.
    if (only && entry != only) return false;
    connections_.Remove(key.GetString());
    entry->removed_ = true;
    if (entry->references_ <= 0) delete entry;
  }
  Fire(CConnectionEvent{CConnectionEvent::kRemoved, key.GetString()});
  return true;
}

// Each taken entry is marked removed and holds one extra reference, so it is freed only through
// ReturnConnection. No event is fired, and entries beyond capacity stay.
size_t CConnectionStore::TakeAll(CStoredConnection** out, size_t capacity) {
  size_t n = 0;
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  while (n < capacity) {
    CMyHashEntry* e = connections_.First();
    if (!e) break;
    CStoredConnection* entry = connections_.ValueOf(e);
    connections_.Remove(connections_.KeyOf(e));
    entry->removed_ = true;
    ++entry->references_;
    out[n++] = entry;
  }
  return n;
}

size_t CConnectionStore::Count() {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  return connections_.Count();
}

namespace commands {
namespace comm {
namespace host {

const char* SendResultName(SendResult result) {
  switch (result) {
    case SendResult::kOk: return "sent";
    case SendResult::kFailed: return "exchange failed";
    case SendResult::kNoConnection: return "host not reachable";
    case SendResult::kHostReachable: return "no service on the host";
    case SendResult::kHostAnswered: return "host answered, no connection";
    case SendResult::kWrongPeer: return "peer is not a service";
  }
  return "?";
}

CConnectionManager::CConnectionManager(int transport)
    : transport_(transport), reachable_(kBuckets, /*exactCase=*/false) {}

CConnectionManager::~CConnectionManager() = default;

void CConnectionManager::ReportAttempt(const char* host, time_t when, SendResult result) {
  if (!host) host = "";
  // kWrongPeer is in neither group: no event is fired, but the host leaves the reachable set.
  bool reachable = result == SendResult::kOk || result == SendResult::kFailed ||
                   result == SendResult::kHostReachable;
  bool unreachable = result == SendResult::kNoConnection || result == SendResult::kHostAnswered;
  if (reachable || unreachable)
    reachability_.Fire(tarvixlib::comm::CClientUnreachableEvent{host, when, reachable ? 1u : 0u});
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  // Only membership matters; the stored 0 carries nothing.
  if (reachable)
    reachable_.Set(host, 0);
  else if (unreachable || result == SendResult::kWrongPeer)
    reachable_.Remove(host);
}

bool CConnectionManager::IsKnownReachable(const char* host) {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  return host && reachable_.Contains(host);
}

}  // namespace host
}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
