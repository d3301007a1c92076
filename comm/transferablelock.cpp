#include "comm/transferablelock.h"

#include <thread>

namespace tarvixlib {

using namespace platform;

CMyTransferableLock::CMyTransferableLock() = default;

CMyTransferableLock::CMyTransferableLock(bool owned) : CMyTransferableLock() { Create(owned); }

CMyTransferableLock::CMyTransferableLock(CMyTransferableLock& other) : CMyTransferableLock() {
  Guard();
  other.Guard();
  lockEvent_ = std::move(other.lockEvent_);
  closeEvent_ = std::move(other.closeEvent_);
  owner_ = other.owner_;
  count_ = other.count_;
  waiters_ = other.waiters_;
  handOver_ = other.handOver_;
  tickets_ = other.tickets_;
  handOverBelow_ = other.handOverBelow_;
  entitled_ = other.entitled_;
  other.owner_ = other.count_ = other.waiters_ = other.entitled_ = 0;
  other.handOver_ = false;
  other.Unguard();
  Unguard();
  if (IsOwnedByCaller()) CMyHeldLocks::NoteMoved(&other, this);
}

CMyTransferableLock::~CMyTransferableLock() {
  if (IsOwnedByCaller()) {
    count_ = 1;
    Release();
  }
  CloseEvents();
}

void CMyTransferableLock::Guard() const {
  // The guarded sections are short; only the contended paths make kernel
  // calls inside them.
  for (unsigned spins = 0; guard_.test_and_set(std::memory_order_acquire); ++spins)
    if (spins > 64) std::this_thread::yield();
}

void CMyTransferableLock::Unguard() const { guard_.clear(std::memory_order_release); }

void CMyTransferableLock::CloseEvents() {
  lockEvent_.Reset();
  closeEvent_.Reset();
}

bool CMyTransferableLock::Create(bool owned) {
  if (IsOwnedByCaller()) CMyHeldLocks::NoteReleased(this);
  Guard();
  CloseEvents();
  lockEvent_.Reset(CreateEventObject(false, false));
  closeEvent_.Reset(CreateEventObject(true, false));
  bool ok = lockEvent_ && closeEvent_;
  if (!ok) CloseEvents();
  owner_ = ok && owned ? CurrentThreadId() : 0;
  count_ = ok && owned ? 1 : 0;
  waiters_ = entitled_ = 0;
  handOver_ = false;
  Unguard();
  if (ok && owned) CMyHeldLocks::NoteTaken(this);
  return ok;
}

bool CMyTransferableLock::IsOwnedByCaller() const { return owner_ != 0 && owner_ == CurrentThreadId(); }

bool CMyTransferableLock::Acquire(OsHandle cancel, uint32_t timeoutMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  uint32_t me = CurrentThreadId();
  Guard();
  if (!lockEvent_) {  // closed, or never created
    Unguard();
    return false;
  }
  // A free lock that is being handed to a waiter is not free for others.
  if (owner_ == me || (owner_ == 0 && !handOver_)) {
    bool taken = owner_ == 0;
    if (taken) {
      owner_ = me;
      count_ = 1;
      handOver_ = false;
    } else {
      ++count_;
    }
    Unguard();
    if (taken) CMyHeldLocks::NoteTaken(this);
    return true;
  }
  // Wait on copies of the handles: CloseLock may close the originals while
  // this thread waits.
  CUniqueOsHandle lockCopy(DuplicateOsHandle(lockEvent_.Get()));
  CUniqueOsHandle closeCopy(DuplicateOsHandle(closeEvent_.Get()));
  ++waiters_;
  uint64_t ticket = tickets_++;
  Unguard();
  bool got = false;
  bool left = false;  // stopped waiting while the lock is still open
  bool expired = false;
  if (lockCopy && closeCopy) {
    OsHandle handles[3] = {lockCopy.Get(), closeCopy.Get(), cancel};
    uint32_t count = cancel ? 3 : 2;
    uint64_t start = TickCountMs();
    for (;;) {
      uint32_t wait = kInfinite;
      if (timeoutMs != kInfinite) {
        uint64_t passed = TickCountMs() - start;
        wait = passed >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - passed);
      }
      // The mail client's thread answers its queue while it waits its turn.
      int which = WaitForAnyPumping(handles, count, wait);
      // The close event means failure without touching this object again.
      if (which == 1) break;
      if (which != 0) {
        left = true;
        expired = which == kWaitTimeout;
        break;
      }
      Guard();
      if (!lockEvent_) {
        Unguard();
        break;
      }
      if (owner_ == 0 && handOver_ && ticket >= handOverBelow_) {
        // Handed to a thread that waited before the release, which has
        // not come for it yet (it may be looking at its queue): passed on.
        SetEventObject(lockCopy.Get());
        Unguard();
        YieldThread();
        continue;
      }
      if (owner_ == 0) {
        owner_ = me;
        count_ = 1;
        --waiters_;
        handOver_ = false;
        entitled_ = 0;
        Unguard();
        got = true;
        break;
      }
      Unguard();  // another thread took it first: wait on
    }
  } else {
    left = true;
  }
  if (left) {
    Guard();
    if (lockEvent_ && waiters_) --waiters_;
    // Nobody left to take a hand-over: the lock is free for anyone again
    // (a later waiter that holds the lock event's signal takes it).
    if (handOver_ && ticket < handOverBelow_ && entitled_ > 0 && --entitled_ == 0)
      handOver_ = false;
    if (waiters_ == 0) handOver_ = false;
    Unguard();
  }
  if (got) CMyHeldLocks::NoteTaken(this);
  if (timedOut) *timedOut = expired;
  return got;
}

bool CMyTransferableLock::Release() {
  Guard();
  if (!IsOwnedByCaller() || !lockEvent_) {
    Unguard();
    // Closed by another thread while this one owned it: no longer owned.
    CMyHeldLocks::NoteReleased(this);
    return false;
  }
  bool freed = count_ <= 1;
  if (!freed) {
    --count_;
  } else {
    owner_ = count_ = 0;
    if (waiters_ > 0) {
      // For the threads waiting now; whoever comes later waits its turn.
      handOver_ = true;
      handOverBelow_ = tickets_;
      entitled_ = waiters_;
      SetEventObject(lockEvent_.Get());
    }
  }
  Unguard();
  if (freed) CMyHeldLocks::NoteReleased(this);
  return true;
}

bool CMyTransferableLock::ReleaseAbandoned() {
  Guard();
  bool owned = IsOwnedByCaller() && lockEvent_;
  if (owned) count_ = 1;
  Unguard();
  return owned && Release();
}

void CMyTransferableLock::CloseLock() {
  if (IsOwnedByCaller()) CMyHeldLocks::NoteReleased(this);
  Guard();
  if (closeEvent_) SetEventObject(closeEvent_.Get());
  CloseEvents();
  owner_ = count_ = waiters_ = entitled_ = 0;
  handOver_ = false;
  Unguard();
}

}  // namespace tarvixlib
