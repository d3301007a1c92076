// What the mail client's thread answers while one mail's scan waits: for the
// service (each transfer on the pipe, and the wait for a free pipe
// instance) and while the progress window stays up to be read.
//
// Windows marks a window "Not Responding" when its thread has not looked at
// its queue for a few seconds, and other programs' messages to it (a DDE
// broadcast, a SendMessage to every top-level window) wait for that thread.
// So a scan's waits keep handling at once: messages sent by other threads
// and processes, paint, timers, and everything for the progress window
// (its own input included). Keyboard and mouse input for the mail client's
// windows and posted messages stay queued until the mail is done: a user
// cannot act on a mail before its scan has judged it, and no other scan
// starts inside this one (new mail, a selection, the add-in's own queue are
// posted). A request to quit (WM_QUIT) is posted again for the mail
// client's own loop and ends this wait and every later one of the mail.
#pragma once

#include <windows.h>

#include "foundation/platform.h"

namespace mapilib {

class CScanPump final : public tarvixlib::platform::CWaitPump {
public:
  // Rounds of the queue are bounded: a window whose paint never validates
  // cannot hold the wait in one round.
  static constexpr int kMaxPerRound = 64;

  // Lent to the calling thread's waits until destroyed.
  CScanPump();
  ~CScanPump();
  CScanPump(const CScanPump&) = delete;
  CScanPump& operator=(const CScanPump&) = delete;

  // The progress window, whose messages are all handled (null: none).
  void SetWindow(HWND window) { window_ = window; }
  // WaitForAny of the platform seam, answering the queue as above; a quit
  // ends it as failed.
  int WaitForAny(const tarvixlib::platform::OsHandle* handles, uint32_t count,
                 uint32_t timeoutMs) override;
  // Waits `ms`, answering the queue; ends early on a quit.
  void Pause(DWORD ms) { WaitForAny(nullptr, 0, ms); }
  // Whether a request to quit came during this mail.
  bool QuitSeen() const { return quit_; }

private:
  // One round of what must not wait.
  void HandleQueue();
  // Takes the next message the filter lets through; false when there is
  // none, or it was a quit (then noted and posted again).
  bool Take(MSG& msg, HWND window, UINT first, UINT last);

  tarvixlib::platform::CWaitPump* before_;
  HWND window_ = nullptr;
  bool quit_ = false;
};

}  // namespace mapilib
