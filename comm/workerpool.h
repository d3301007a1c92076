// Sending one command to a list of hosts, a few at a time.
//
//   CMyWorkerFamily  one broadcast: its hosts queued, at most five workers
//                    (one per host) running at once, finished ones reaped
//                    every 500 ms
//   CMyWorkerPool    the broadcasts: a task queue whose tasks make
//                    families, and the families still running
//
// What a worker does is the subclass's: the client's families make send
// threads (comm/sendthreads.h); tests make threads of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "comm/host.h"
#include "foundation/taskqueue.h"
#include "foundation/threads.h"

namespace tarvixlib {
namespace commands {
namespace comm {
namespace host {

using tarvixlib::comm::HOST;

class CMyWorkerFamily : public CWorkThread {
public:
  static constexpr size_t kMaxWorkers = 5;
  static constexpr uint32_t kPollMs = 500;

  explicit CMyWorkerFamily(int32_t commandId);
  // Subclasses must call Stop in their own destructor (MakeWorker is theirs).
  ~CMyWorkerFamily() override;

  // Queues the host; false, queueing nothing, for one equal to a host
  // already queued.
  bool AddHost(const HOST& host);
  size_t QueuedHosts();
  int32_t CommandId() const { return commandId_; }

protected:
  // The worker for one host (not started); null when none can be made. A
  // worker that sets `ended` as it ends has its place taken at once;
  // otherwise the family notices within 500 ms.
  virtual CWorkThread* MakeWorker(const HOST& host, platform::OsHandle ended) = 0;
  // Reaps finished workers, starts workers while hosts are queued (five at
  // most at a time), then waits for a worker's end, at most 500 ms; until
  // no host and no worker is left, or a stop, which stops what still runs.
  unsigned Run() override;

private:
  platform::OsHandle workerEnded_;  // auto-reset
  CMyThreadSave lock_;
  std::deque<HOST> hosts_;
  CMyWorkThreadList workers_;  // the family's thread only
  int32_t commandId_;
};

// Stops families on a thread of its own and deletes them, so that whoever
// ends a broadcast does not wait for its sends to end.
class CMyFamilyStopper : public CWorkThread {
public:
  static constexpr uint32_t kStopMs = 30000;

  CMyFamilyStopper() : CWorkThread(kStopMs) {}
  // Stops the families still in hand (waiting for each) first.
  ~CMyFamilyStopper() override;

  // Takes the family (already running or not) and stops and deletes it on
  // the stopper's thread; false, and the family stopped and deleted here,
  // when that thread cannot start.
  bool Give(CMyWorkerFamily* family);

protected:
  unsigned Run() override;

private:
  CMyThreadSave lock_;
  std::deque<CMyWorkerFamily*> families_;  // given, not yet taken by the thread
  bool active_ = false;                    // the thread runs or is about to
};

// A task queue whose processing makes families, and the families that run.
// Subclasses process the tasks and must call Stop in their own destructor.
template <typename Key, typename Task>
class CMyWorkerPool : public CMyTaskQueue<Key, Task> {
public:
  ~CMyWorkerPool() override { StopPool(); }

  // No more tasks (none is half made into a family then), every family
  // stopped (each stops its workers), and the families given to the
  // stopper ended.
  void StopPool() {
    this->Stop();
    CMySynchronizedBlock<CMyThreadSave> hold(familyLock_);
    families_.StopAll(/*wait=*/true);
    stopper_.reset();
  }
  size_t RunningFamilies() {
    CMySynchronizedBlock<CMyThreadSave> hold(familyLock_);
    return families_.Count();
  }
  // Ends the broadcast of that command id without waiting for it: its
  // families leave the running ones and are stopped on the stopper's
  // thread. Returns how many were handed over.
  size_t StopFamilies(int32_t commandId) {
    CMySynchronizedBlock<CMyThreadSave> hold(familyLock_);
    if (!stopper_) return 0;
    size_t n = 0;
    while (CWorkThread* taken = families_.Take([commandId](CWorkThread* t) {
             return static_cast<CMyWorkerFamily*>(t)->CommandId() == commandId;
           })) {
      stopper_->Give(static_cast<CMyWorkerFamily*>(taken));
      ++n;
    }
    return n;
  }

protected:
  // Reaps the families that finished, then starts this one; false (and the
  // family deleted) when it cannot start. The list holds families only.
  bool AddFamily(CMyWorkerFamily* family) {
    CMySynchronizedBlock<CMyThreadSave> hold(familyLock_);
    families_.Reap();
    return families_.Add(family, /*deleteOnFailure=*/true);
  }

private:
  CMyThreadSave familyLock_;
  CMyWorkThreadList families_;
  std::unique_ptr<CMyFamilyStopper> stopper_ = std::make_unique<CMyFamilyStopper>();
};

}  // namespace host
}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
