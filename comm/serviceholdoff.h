// How long a service that left an exchange unanswered is left alone.
//
// A command the service did not answer within its I/O limit has held the
// caller's thread for that whole limit; in the mail client that thread is
// Outlook's. Every scan of the next minute would wait as long again, once
// per attachment and once more at every selection of a mail that stayed
// unscanned. So once an exchange has run out of time (or a mail's scan has
// spent its budget), senders that must not wait (the attachment scan, the
// spam check) ask Active() and give up at once for kHoldOffMs. Only a scan
// request (SCAN_EMAIL, SCAN_SPAM) answered in time ends the hold-off early:
// a service whose scans hang may still answer settings queries (the
// listener registering again, every STATUS_CHANGED reload), log lines and
// the rest, and none of those is proof that it scans again.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvixlib {
namespace commands {
namespace comm {

class CServiceHoldOff {
public:
  static constexpr uint32_t kHoldOffMs = 60000;

  // An exchange ran out of time at `nowMs` (a tick count).
  void NoteTimeout(uint32_t nowMs) {
    since_.store(nowMs);
    active_.store(true);
  }
  // The service answered a command: it is back.
  void NoteAnswered() { active_.store(false); }
  // Whether senders should not wait on the service at `nowMs`.
  bool Active(uint32_t nowMs) const {
    return active_.load() && static_cast<uint32_t>(nowMs - since_.load()) < kHoldOffMs;
  }

private:
  std::atomic<bool> active_{false};
  std::atomic<uint32_t> since_{0};
};

}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
