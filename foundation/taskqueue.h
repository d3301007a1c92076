// Work handed to threads: a queue of tasks processed one after the other on
// a thread of its own, and a watchdog that owns threads started for one
// job each and deletes them once they have ended.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/platform.h"
#include "foundation/threads.h"

namespace tarvixlib {

// Tasks (each with a key) processed in the order pushed, on the queue's
// thread, which starts with the first push. Subclasses supply Process and
// must call Stop in their own destructor (see CWorkThread).
template <typename Key, typename Task>
class CMyTaskQueue : public CWorkThread {
public:
  CMyTaskQueue() : CWorkThread(platform::kInfinite), taskEvent_(platform::CreateEventObject(false, false)) {}
  ~CMyTaskQueue() override {
    Stop();
    platform::CloseOsHandle(taskEvent_);
  }
  CMyTaskQueue(const CMyTaskQueue&) = delete;
  CMyTaskQueue& operator=(const CMyTaskQueue&) = delete;

  // Takes the task. Once the queue was told to stop the task is deleted
  // and false returned; otherwise it is queued, and the thread started
  // when it does not run.
  bool Push(const Key& key, Task* task) {
    std::unique_ptr<Task> owned(task);
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    if (!owned || !taskEvent_ || StopRequested()) return false;
    tasks_.emplace_back(key, std::move(owned));
    platform::SetEventObject(taskEvent_);
    if (!IsRunning() && !Start()) {
      tasks_.pop_back();
      return false;
    }
    return true;
  }
  // Tasks pushed and not yet taken.
  size_t Pending() {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    return tasks_.size() - next_;
  }
  // Stop, then no push is taken any more (tasks not yet taken go with the
  // queue).
  void Stop() override {
    {
      CMySynchronizedBlock<CMyThreadSave> hold(lock_);
      RequestStop();
    }
    CWorkThread::Stop();
  }

protected:
  // Runs on the queue's thread, outside the queue's lock; the task is
  // deleted afterwards.
  virtual void Process(const Key& key, Task& task) = 0;

  unsigned Run() override {
    const platform::OsHandle events[2] = {StopEvent(), taskEvent_};
    while (platform::WaitForAny(events, 2, platform::kInfinite) == 1) {
      // Every task queued so far; a stop ends the round between two tasks.
      while (!StopRequested()) {
        std::pair<Key, std::unique_ptr<Task>> task;
        {
          CMySynchronizedBlock<CMyThreadSave> hold(lock_);
          if (next_ == tasks_.size()) break;
          task = std::move(tasks_[next_++]);
          if (next_ == tasks_.size()) {
            tasks_.clear();
            next_ = 0;
          }
        }
        Process(task.first, *task.second);
      }
    }
    return 0;
  }

private:
  CMyThreadSave lock_;
  platform::OsHandle taskEvent_;  // auto-reset: tasks were pushed
  std::vector<std::pair<Key, std::unique_ptr<Task>>> tasks_;
  size_t next_ = 0;  // the next task to take
};

// Owns threads that do one job each: they are started when added and
// deleted once they have ended (looked at whenever a thread is added) or
// when the watchdog stops.
class CMyThreadWatchdog : public CWorkThread {
public:
  explicit CMyThreadWatchdog(uint32_t stopTimeoutMs = 10000);
  ~CMyThreadWatchdog() override;  // StopAll
  CMyThreadWatchdog(const CMyThreadWatchdog&) = delete;
  CMyThreadWatchdog& operator=(const CMyThreadWatchdog&) = delete;

  // Starts the thread and keeps it. A thread that cannot start, or comes
  // after StopAll, is deleted; false then.
  bool AddThread(CWorkThread* thread);
  // Stops the watchdog, then stops and deletes every thread it keeps; no
  // thread is taken after this.
  void StopAll();
  // Threads kept (running, or ended and not yet deleted).
  size_t Count();

protected:
  unsigned Run() override;

private:
  CMyThreadSave lock_;
  CMyWorkThreadList threads_;
  platform::OsHandle wake_;  // auto-reset: a thread was added
  bool stopped_ = false;
};

}  // namespace tarvixlib
