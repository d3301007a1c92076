/*
 * Tracks, for one command sent to several hosts, each host's result code. CCommandResultEvent
 * keeps two parallel vectors of host names (matched ignoring case) and codes, and stamps the time
 * on every write. CCommandWatch seeds one not-delivered slot per distinct named host and counts
 * the results that come in. CCommandTracker fires observers once received reaches expected, then
 * moves the watch from active_ to complete_ or incomplete_; Reactivate moves it back. lock_ guards
 * active_ and incomplete_, completeLock_ guards complete_, and AddComplete takes completeLock_
 * while lock_ is already held.
 */
#include "comm/commandtracker.h"

#include <chrono>

#include "foundation/asciitext.h"

namespace tarvixlib {
namespace commands {
namespace comm {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A null name compares as "", so null matches null and matches the empty string.
bool SameName(const char* a, const char* b) { return AsciiEqualsNoCase(a ? a : "", b ? b : ""); }

// Only these two codes count as not reached; any other code the host answered with counts as
// delivered.
bool Undelivered(int32_t code) { return code == kResultFailed || code == kResultNotDelivered; }

}  // namespace

// ---- CCommandResultEvent ----

CCommandResultEvent::CCommandResultEvent(uint32_t number, const char* name, const char* text)
    : changedAtMs_(NowMs()), number_(number), name_(name ? name : ""), text_(text ? text : "") {}

void CCommandResultEvent::Touch() { changedAtMs_ = NowMs(); }

// Linear scan; the first match wins, and size() is the not-found sentinel that callers compare
// against.
size_t CCommandResultEvent::Find(const char* host) const {
  for (size_t i = 0; i < hosts_.size(); ++i)
    if (SameName(hosts_[i].GetString(), host)) return i;
  return hosts_.size();
}

// Overwrites an existing slot only and never appends, so hosts_ and results_ keep the same length.
// It is not overridden by CCommandWatch, so it never adds to received_.
bool CCommandResultEvent::SetResultAt(size_t position, int32_t code) {
  if (position >= results_.size()) return false;
  results_[position] = code;
  Touch();
  return true;
}

bool CCommandResultEvent::SetResult(const char* host, int32_t code) {
  if (!host || !*host) return false;
  size_t at = Find(host);
  // A new host is appended to both vectors together, so index i names the same host in each.
  if (at == hosts_.size()) {
    hosts_.emplace_back(host);
    results_.push_back(code);
  } else {
    results_[at] = code;
  }
  Touch();
  return true;
}

bool CCommandResultEvent::GetResult(const char* host, int32_t* code) const {
  // A null or empty name maps straight to the sentinel without scanning.
  size_t at = host && *host ? Find(host) : hosts_.size();
  bool known = at < hosts_.size();
  // The code is written even on a miss, so the caller reads kResultUnknownHost.
  if (code) *code = known ? results_[at] : kResultUnknownHost;
  return known;
}

// ---- CCommandWatch ----

CCommandWatch::CCommandWatch(uint32_t number, const char* name, const char* text,
                             int32_t commandId, std::unique_ptr<CCopyableTarvixPipeCommand> command,
                             const HOST* hosts, size_t count)
    : CCommandResultEvent(number, name, text),
      commandId_(commandId),
      command_(std::move(command)),
      registeredAtMs_(ChangedAtMs()) {
  // Example: hosts [X, X, unnamed] gives two sendHosts_ entries, expected_ 1, and one result slot
  // for X.
  for (size_t i = 0; hosts && i < count; ++i) {
    const HOST& host = hosts[i];
    bool seen = false;
    for (const HOST& earlier : sendHosts_) seen = seen || tarvixlib::comm::SameHost(earlier, host);
    if (seen) continue;  // sent once: one result
    sendHosts_.push_back(host);
    if (host.name.IsEmpty()) continue;  // no result can be recorded for it
    ++expected_;
    // Qualified call: inside this constructor the virtual call would reach the override and count
    // the seed as received.
    CCommandResultEvent::SetResult(host.name.GetString(), kResultNotDelivered);
  }
}

// Every accepted write counts, including a repeat for the same host or a host that was not seeded.
bool CCommandWatch::SetResult(const char* host, int32_t code) {
  if (!CCommandResultEvent::SetResult(host, code)) return false;
  ++received_;
  return true;
}

// Saturates at zero: received 2, count 5 gives 0.
void CCommandWatch::LowerReceived(size_t count) { received_ = count < received_ ? received_ - count : 0; }

// Both tests are needed. With expected 2, received 2 and one slot still 3, the watch is not
// complete.
bool CCommandWatch::IsComplete() const { return received_ >= expected_ && Undelivered(nullptr) == 0; }

size_t CCommandWatch::Undelivered(const char* host) const {
  size_t n = 0;
  for (size_t i = 0; i < HostCount(); ++i)
    if ((!host || SameName(HostAt(i), host)) && comm::Undelivered(ResultAt(i))) ++n;
  return n;
}

// ---- CCommandTracker ----

std::unique_ptr<CCommandWatch> CCommandTracker::Take(WatchList& list, const CCommandWatch* watch) {
  // Matches by pointer identity; erase keeps the other watches in order.
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() != watch) continue;
    std::unique_ptr<CCommandWatch> taken = std::move(*it);
    list.erase(it);
    return taken;
  }
  return nullptr;
}

// Returns the first watch with the id, in insertion order.
CCommandWatch* CCommandTracker::FindById(WatchList& list, int32_t commandId) {
  for (auto& watch : list)
    if (watch->CommandId() == commandId) return watch.get();
  return nullptr;
}

void CCommandTracker::AddComplete(std::unique_ptr<CCommandWatch> watch) {
  CMySynchronizedBlock<CMyThreadSave> hold(completeLock_);
  // Not while a walk holds pointers to watches (the walk holds lock_, which
  // every caller of this holds too: only the walking thread gets here).
  if (walks_ == 0 && complete_.size() >= kKeptCompleteWatches) complete_.erase(complete_.begin());
  complete_.push_back(std::move(watch));
}

bool CCommandTracker::AddWatch(const char* name, uint32_t number, const char* text,
                               const CTarvixPipeCommand& command, const HOST* hosts,
                               size_t count) {
  // Only a copyable command can be cloned for resending; any other returns false before locking.
  auto* copyable = dynamic_cast<const CCopyableTarvixPipeCommand*>(&command);
  if (!copyable) return false;
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  // The duplicate check applies only to named watches, so unnamed watches for one id can pile up,
  // and FindById then hits the first.
  if (name && *name && FindById(active_, command.GetId())) return false;
  std::unique_ptr<CCopyableTarvixPipeCommand> clone(copyable->Clone(false));
  if (!clone) return false;
  active_.push_back(std::make_unique<CCommandWatch>(number, name, text, command.GetId(),
                                                    std::move(clone), hosts, count));
  return true;
}

void CCommandTracker::RecordResult(const HOST& host, const CTarvixPipeCommand& command) {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  CCommandWatch* watch = FindById(active_, command.GetId());
  // An unknown id, or a host with an empty name, records nothing.
  if (!watch || !watch->SetResult(host.name.GetString(), command.GetReturnCode())) return;
  if (watch->Received() < watch->Expected()) return;
  // Observers run with lock_ held, and their sends may re-enter here on this thread.
  Fire(*watch);
  std::unique_ptr<CCommandWatch> done = Take(active_, watch);
  if (!done) return;  // an observer's send finished it meanwhile
  if (done->IsComplete())
    AddComplete(std::move(done));
  else
    incomplete_.push_back(std::move(done));
}

bool CCommandTracker::Reactivate(int32_t commandId, const char* host) {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  CCommandWatch* watch = FindById(incomplete_, commandId);
  if (!watch) return false;
  // With a host this counts only that host's failed or not-delivered slot.
  size_t undelivered = watch->Undelivered(host);
  if (undelivered == 0) return false;
  // Example: expected 3, received 3, one slot at 3. Received drops to 2, so the next result for
  // that host fires the watch again.
  watch->LowerReceived(undelivered);
  std::unique_ptr<CCommandWatch> taken = Take(incomplete_, watch);
  // Only the all-hosts path checks completeness; with a host the watch always goes back to active.
  if (!host && taken->IsComplete())
    AddComplete(std::move(taken));
  else
    active_.push_back(std::move(taken));
  return true;
}

bool CCommandTracker::ReactivateHost(int32_t commandId, const char* host) {
  // An empty host is refused here because a null host means all hosts to Reactivate.
  return host && *host && Reactivate(commandId, host);
}

bool CCommandTracker::ReactivateAll(int32_t commandId) { return Reactivate(commandId, nullptr); }

void CCommandTracker::ForEachIncomplete(CWatchProcessor& processor, const char* name) {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  // The watches as they are now: reactivation moves them between the lists
  // (never deletes them) while the walk goes on.
  std::vector<CCommandWatch*> now;
  now.reserve(incomplete_.size());
  for (auto& watch : incomplete_) now.push_back(watch.get());
  // While walks_ is nonzero, AddComplete trims nothing, so pointers in the snapshot that moved to
  // complete_ stay valid.
  ++walks_;
  for (CCommandWatch* watch : now) {
    // The name is checked when each watch is visited, not when the snapshot is taken.
    if (name && *name && !SameName(watch->Name(), name)) continue;
    if (!processor.Process(*watch)) break;
  }
  --walks_;
}

size_t CCommandTracker::ActiveCount() {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  return active_.size();
}

size_t CCommandTracker::IncompleteCount() {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  return incomplete_.size();
}

// Uses completeLock_ only, so it does not wait on a walk holding lock_.
size_t CCommandTracker::CompleteCount() {
  CMySynchronizedBlock<CMyThreadSave> hold(completeLock_);
  return complete_.size();
}

}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
