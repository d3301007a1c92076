/*
 * Keeps started threads in one list guarded by lock_. AddThread stores a thread, starts the
 * watchdog's own thread if needed and signals wake_, and Run then reaps threads that have ended.
 * StopAll sets stopped_ so no thread is added after it, ends Run, then stops the kept threads and
 * waits for them.
 */
#include "foundation/taskqueue.h"

namespace tarvixlib {

CMyThreadWatchdog::CMyThreadWatchdog(uint32_t stopTimeoutMs)
    : CWorkThread(stopTimeoutMs), wake_(platform::CreateEventObject(false, false)) {}

CMyThreadWatchdog::~CMyThreadWatchdog() {
  StopAll();
  platform::CloseOsHandle(wake_);
}

bool CMyThreadWatchdog::AddThread(CWorkThread* thread) {
  if (!thread) return false;
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  if (stopped_ || !wake_) {
    delete thread;
    return false;
  }
  if (!threads_.Add(thread, /*deleteOnFailure=*/true)) return false;
  if (!IsRunning()) Start();
  platform::SetEventObject(wake_);
  return true;
}

void CMyThreadWatchdog::StopAll() {
  {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    stopped_ = true;
  }
  // Run takes lock_ on each wake, so lock_ is not held across Stop.
  Stop();
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  threads_.StopAll(/*wait=*/true);
}

size_t CMyThreadWatchdog::Count() {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  return threads_.Count();
}

unsigned CMyThreadWatchdog::Run() {
  const platform::OsHandle events[2] = {StopEvent(), wake_};
  // Index 1 is wake_; the stop event (index 0) or any other result ends the loop.
  while (platform::WaitForAny(events, 2, platform::kInfinite) == 1) {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    threads_.Reap();
  }
  return 0;
}

}  // namespace tarvixlib
