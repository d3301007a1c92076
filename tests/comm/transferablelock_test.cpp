// The transferable lock: recursion, ownership, closing under waiters and
// moving its state to another object.
#include "comm/transferablelock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/owner.h"

namespace tarvixlib {
namespace {

// Starts a thread that tries to acquire `lock` and records the outcome.
struct Contender {
  explicit Contender(CMyTransferableLock& lock, platform::OsHandle cancel = nullptr)
      : thread([this, &lock, cancel] {
          bool got = lock.Acquire(cancel);
          result = got ? 1 : -1;
          if (got) lock.Release();
        }) {}
  ~Contender() { thread.join(); }
  // Waits up to ms for an outcome; 0 while still waiting.
  int Outcome(uint32_t ms) {
    for (uint32_t waited = 0; result == 0 && waited < ms; waited += 10) platform::SleepMs(10);
    return result;
  }
  std::atomic<int> result{0};
  std::thread thread;
};

// A pump as a thread lends its waits while it looks at its window queue:
// it waits in slices, and (lookMs) spends that long on the queue before
// each; answers as the free function does.
struct SlicingPump final : platform::CWaitPump {
  SlicingPump(uint32_t sliceMs, uint32_t lookMs) : slice(sliceMs), look(lookMs) {}
  int WaitForAny(const platform::OsHandle* handles, uint32_t count, uint32_t ms) override {
    for (;;) {
      ++calls;
      if (look) platform::SleepMs(look);
      uint32_t part = ms < slice ? ms : slice;
      int r = platform::WaitForAny(handles, count, part);
      if (r != platform::kWaitTimeout || ms == part) return r;
      if (ms != platform::kInfinite) ms -= part;
    }
  }
  const uint32_t slice, look;
  std::atomic<int> calls{0};
};

TEST(TransferableLock, RecursionNeedsAsManyReleases) {
  CMyTransferableLock lock(true);
  EXPECT_TRUE(lock.IsOwnedByCaller());
  EXPECT_TRUE(lock.Acquire());
  EXPECT_TRUE(lock.Acquire());
  EXPECT_EQ(lock.Count(), 3u);
  Contender other(lock);
  EXPECT_TRUE(lock.Release());
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(other.Outcome(150), 0) << "still held once";
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(other.Outcome(5000), 1);
  EXPECT_FALSE(lock.Release()) << "no longer the owner";
}

// A waiter given a cancel event stops waiting when it is signalled; the
// lock goes on working for the others.
TEST(TransferableLock, ACancelledWaiterGivesUpAndTheLockStaysUsable) {
  CUniqueOsHandle cancel(platform::CreateEventObject(true, false));
  CMyTransferableLock lock(true);
  Contender cancelled(lock, cancel.Get());
  Contender patient(lock);
  EXPECT_EQ(cancelled.Outcome(150), 0) << "waits while the lock is held";
  platform::SetEventObject(cancel.Get());
  EXPECT_EQ(cancelled.Outcome(5000), -1);
  EXPECT_EQ(patient.Outcome(150), 0) << "a cancel is not a release";
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(patient.Outcome(5000), 1);
  Contender later(lock);
  EXPECT_EQ(later.Outcome(5000), 1) << "the departed waiter left nothing behind";
}

TEST(TransferableLock, OnlyTheOwnerReleases) {
  CMyTransferableLock lock(true);
  std::atomic<bool> released{true};
  std::thread([&] { released = lock.Release(); }).join();
  EXPECT_FALSE(released.load());
  EXPECT_TRUE(lock.IsOwnedByCaller());
  EXPECT_EQ(lock.Count(), 1u);
  EXPECT_TRUE(lock.Release());

  CMyTransferableLock free(false);
  EXPECT_EQ(free.Owner(), 0u);
  Contender taker(free);
  EXPECT_EQ(taker.Outcome(5000), 1);
}

TEST(TransferableLock, ClosingFailsEveryWaiterAndLaterAcquire) {
  CMyTransferableLock lock(true);
  Contender first(lock), second(lock);
  EXPECT_EQ(first.Outcome(100), 0);
  lock.CloseLock();
  EXPECT_EQ(first.Outcome(5000), -1);
  EXPECT_EQ(second.Outcome(5000), -1);
  EXPECT_TRUE(lock.IsClosed());
  EXPECT_FALSE(lock.Acquire());
  EXPECT_FALSE(lock.Release());
  EXPECT_TRUE(lock.Create(false)) << "a closed lock can be made anew";
  EXPECT_TRUE(lock.Acquire());
  EXPECT_TRUE(lock.Release());
}

TEST(TransferableLock, TransferMovesOwnerCountAndWaiters) {
  CMyTransferableLock original(true);
  ASSERT_TRUE(original.Acquire());
  CMyTransferableLock moved(original);
  EXPECT_TRUE(original.IsClosed());
  EXPECT_EQ(original.Owner(), 0u);
  EXPECT_FALSE(original.Acquire()) << "the old object has no events left";
  EXPECT_TRUE(moved.IsOwnedByCaller());
  EXPECT_EQ(moved.Count(), 2u);

  Contender other(moved);
  EXPECT_TRUE(moved.Release());
  EXPECT_EQ(other.Outcome(100), 0);
  EXPECT_TRUE(moved.Release());
  EXPECT_EQ(other.Outcome(5000), 1);
}

// The owner's list of held locks (what a guard lets go of after a fault)
// notes a transferable lock while it is owned, follows its state to the
// object it moved to, and drops it when its owner closes it.
TEST(TransferableLock, TheOwnersHeldListFollowsItsState) {
  size_t owned = CMyHeldLocks::Count();
  uint64_t mark = CMyHeldLocks::Mark();
  CMyTransferableLock closed(true);
  closed.CloseLock();
  CMyTransferableLock original(false);
  ASSERT_TRUE(original.Acquire());
  ASSERT_TRUE(original.Acquire());
  CMyTransferableLock moved(original);
  EXPECT_EQ(CMyHeldLocks::Count(), owned + 1);

  EXPECT_EQ(CMyHeldLocks::ReleaseSince(mark), 1u);
  ASSERT_EQ(moved.Owner(), 0u);  // else the contender would wait for ever
  Contender other(moved);
  EXPECT_EQ(other.Outcome(5000), 1);
}

// A waiter with a time limit stops when it runs out and says so; the lock
// stays with its owner and goes on working.
TEST(TransferableLock, AWaitWithATimeLimitEndsWhenItRunsOut) {
  CMyTransferableLock lock(true);
  std::atomic<int> outcome{0};
  std::atomic<bool> timedOut{false};
  std::atomic<uint64_t> waited{0};
  std::thread limited([&] {
    uint64_t start = platform::TickCountMs();
    bool expired = false;
    bool got = lock.Acquire(nullptr, 300, &expired);
    waited = platform::TickCountMs() - start;
    timedOut = expired;
    outcome = got ? 1 : -1;
    if (got) lock.Release();
  });
  limited.join();
  EXPECT_EQ(outcome.load(), -1);
  EXPECT_TRUE(timedOut.load());
  EXPECT_GE(waited.load(), 250u);
  EXPECT_LT(waited.load(), 10000u);
  EXPECT_TRUE(lock.IsOwnedByCaller());
  Contender later(lock);
  EXPECT_EQ(later.Outcome(150), 0) << "the expired waiter took nothing";
  EXPECT_TRUE(lock.Release());
  EXPECT_EQ(later.Outcome(5000), 1) << "nor left a hand-over behind";

  // Closed or free, the limit plays no part and nothing timed out.
  bool expired = true;
  EXPECT_TRUE(lock.Acquire(nullptr, 0, &expired));
  EXPECT_FALSE(expired);
  EXPECT_TRUE(lock.Release());
  lock.CloseLock();
  expired = true;
  EXPECT_FALSE(lock.Acquire(nullptr, 300, &expired));
  EXPECT_FALSE(expired);
}

// A thread that lets go of the lock while another waits, and comes for it
// again at once (a sender with one command after another), waits its turn:
// the waiter has the lock first.
TEST(TransferableLock, AReleaseHandsTheLockToAWaiterFirst) {
  CMyTransferableLock lock(true);
  Contender waiter(lock);
  ASSERT_EQ(waiter.Outcome(200), 0);
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(lock.Release());
    ASSERT_TRUE(lock.Acquire());
    if (round == 0) {
      EXPECT_EQ(waiter.result.load(), 1) << "the waiter had its turn before";
    }
  }
  EXPECT_TRUE(lock.Release());
}

// A waiter whose thread looks at its window queue between its waits may
// not be waiting at the moment of the release: the lock waits for it all
// the same, and the releasing thread, back for the lock at once, has its
// turn after it.
TEST(TransferableLock, AHandOverWaitsForAWaiterLookingAtItsQueue) {
  SlicingPump pump(10, 40);  // on its queue for most of the time
  CMyTransferableLock lock(true);
  std::atomic<int> outcome{0};
  std::thread waiter([&] {
    platform::CWaitPump* before = platform::SetThreadWaitPump(&pump);
    bool got = lock.Acquire();
    outcome = got ? 1 : -1;
    if (got) lock.Release();
    platform::SetThreadWaitPump(before);
  });
  for (int i = 0; i < 500 && pump.calls.load() < 3; ++i) platform::SleepMs(10);
  ASSERT_EQ(outcome.load(), 0);
  EXPECT_TRUE(lock.Release());
  ASSERT_TRUE(lock.Acquire());
  EXPECT_EQ(outcome.load(), 1) << "the waiter had its turn before";
  EXPECT_TRUE(lock.Release());
  waiter.join();
}

// While the thread lends its waits a pump (the mail client's thread during
// a scan), the wait for the lock goes through it and the pump's answer
// counts as the wait's.
TEST(TransferableLock, AWaitGoesThroughTheThreadsPump) {
  SlicingPump pump(20, 0);
  CMyTransferableLock lock(true);
  std::atomic<int> outcome{0};
  std::thread waiter([&] {
    platform::CWaitPump* before = platform::SetThreadWaitPump(&pump);
    outcome = lock.Acquire() ? 1 : -1;
    if (outcome == 1) lock.Release();
    platform::SetThreadWaitPump(before);
  });
  for (int i = 0; i < 500 && pump.calls.load() < 3; ++i) platform::SleepMs(10);
  EXPECT_GE(pump.calls.load(), 3) << "the wait went through the thread's pump";
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_TRUE(lock.Release());
  waiter.join();
  EXPECT_EQ(outcome.load(), 1);
}

}  // namespace
}  // namespace tarvixlib
