// The task queue and the thread watchdog: order, the thread started by the
// first push, pushes after a stop, every task and thread deleted once.
#include "foundation/taskqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvixlib {
namespace {

std::atomic<int> g_tasksAlive{0};

struct Task {
  explicit Task(std::string t) : text(std::move(t)) { ++g_tasksAlive; }
  ~Task() { --g_tasksAlive; }
  std::string text;
};

// Processes by noting the key, the text and the thread; a gate can hold
// the queue's thread inside a task.
class CNotingQueue : public CMyTaskQueue<int, Task> {
public:
  ~CNotingQueue() override {
    Stop();
    platform::CloseOsHandle(gate);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
  platform::OsHandle gate = platform::CreateEventObject(true, true);
  std::atomic<uint32_t> thread{0};

protected:
  void Process(const int& key, Task& task) override {
    platform::WaitForOne(gate, platform::kInfinite);
    thread = platform::CurrentThreadId();
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(std::to_string(key) + task.text);
  }

private:
  std::mutex lock;
  std::vector<std::string> seen;
};

// Asks `done` until it holds, at most 5 s; each answer is asked for once
// (a check may act, as adding one more thread does).
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    platform::SleepMs(10);
  }
  return false;
}

TEST(TaskQueueTest, TasksRunInOrderOnTheQueuesOwnThreadStartedByTheFirstPush) {
  {
    CNotingQueue queue;
    EXPECT_FALSE(queue.IsRunning());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.Push(i, new Task("t")));
    EXPECT_TRUE(queue.IsRunning());
    ASSERT_TRUE(WaitUntil([&] { return queue.Seen().size() == 20; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i) + "t");
    EXPECT_EQ(queue.Seen(), expected);
    EXPECT_NE(queue.thread.load(), platform::CurrentThreadId());
    EXPECT_EQ(queue.Pending(), 0u);
  }
  EXPECT_EQ(g_tasksAlive.load(), 0);
}

TEST(TaskQueueTest, APushAfterTheStopIsRefusedAndEveryTaskIsDeletedOnce) {
  {
    CNotingQueue queue;
    platform::ResetEventObject(queue.gate);  // the first task holds the thread
    ASSERT_TRUE(queue.Push(1, new Task("a")));
    ASSERT_TRUE(queue.Push(2, new Task("b")));
    ASSERT_TRUE(queue.Push(3, new Task("c")));
    ASSERT_TRUE(WaitUntil([&] { return queue.Pending() == 2; }));
    queue.RequestStop();
    platform::SetEventObject(queue.gate);
    queue.Stop();
    // The stop ended the round after the task in hand: the rest is never
    // processed, and goes with the queue.
    EXPECT_EQ(queue.Seen(), std::vector<std::string>{"1a"});
    EXPECT_FALSE(queue.Push(4, new Task("d")));
    EXPECT_FALSE(queue.Push(5, nullptr));
    EXPECT_EQ(g_tasksAlive.load(), 2);
  }
  EXPECT_EQ(g_tasksAlive.load(), 0);
}

// A thread that ends when told to, or by itself when `done` is set.
std::atomic<int> g_threadsAlive{0};
class CJob : public CWorkThread {
public:
  explicit CJob(bool endAtOnce) : endAtOnce_(endAtOnce) { ++g_threadsAlive; }
  ~CJob() override {
    Stop();
    --g_threadsAlive;
  }
  unsigned Run() override {
    if (!endAtOnce_) WaitForStop(platform::kInfinite);
    return 0;
  }

private:
  bool endAtOnce_;
};

TEST(ThreadWatchdogTest, EndedThreadsGoWhenTheNextOneComesTheRestAtTheStop) {
  uint32_t forcedBefore = CWorkThread::ForcedEnds();
  {
    CMyThreadWatchdog watchdog;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(watchdog.AddThread(new CJob(true)));
    // Each addition wakes the watchdog, which deletes what has ended: the
    // number kept stays small, not the number added.
    ASSERT_TRUE(watchdog.AddThread(new CJob(false)));
    ASSERT_TRUE(WaitUntil([&] {
      watchdog.AddThread(new CJob(true));
      return watchdog.Count() <= 3;
    }));
    uint64_t start = platform::TickCountMs();
    watchdog.StopAll();
    // The waiting thread ends through its stop event, well before its stop
    // time-out would end it by force.
    EXPECT_LT(platform::TickCountMs() - start, 3000u);
    EXPECT_EQ(watchdog.Count(), 0u);
    EXPECT_EQ(g_threadsAlive.load(), 0);
    EXPECT_FALSE(watchdog.AddThread(new CJob(false)));
    EXPECT_EQ(g_threadsAlive.load(), 0) << "a thread after the stop is deleted, not kept";
  }
  EXPECT_EQ(g_threadsAlive.load(), 0);
  EXPECT_EQ(CWorkThread::ForcedEnds(), forcedBefore);
}

}  // namespace
}  // namespace tarvixlib
