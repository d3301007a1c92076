#include "scan/scanpump.h"

namespace mapilib {

namespace platform = tarvixlib::platform;

CScanPump::CScanPump() : before_(platform::SetThreadWaitPump(this)) {}

CScanPump::~CScanPump() { platform::SetThreadWaitPump(before_); }

bool CScanPump::Take(MSG& msg, HWND window, UINT first, UINT last) {
  if (!PeekMessageW(&msg, window, first, last, PM_REMOVE)) return false;
  // A quit comes out of any look at the queue, whatever the filter asked.
  if (msg.message != WM_QUIT) return true;
  // For the mail client's own loop; nothing of this mail waits any longer.
  if (!quit_) PostQuitMessage(static_cast<int>(msg.wParam));
  quit_ = true;
  return false;
}

void CScanPump::HandleQueue() {
  MSG msg;
  if (!quit_) Take(msg, nullptr, WM_QUIT, WM_QUIT);  // takes nothing else
  if (quit_) return;
  // Messages sent by other threads and processes are handled inside
  // PeekMessage; nothing is taken from the queue by this look.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  for (int i = 0; window_ && i < kMaxPerRound && Take(msg, window_, 0, 0); ++i) {
    if (IsDialogMessageW(window_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  for (int i = 0; !quit_ && i < kMaxPerRound && Take(msg, nullptr, WM_PAINT, WM_PAINT); ++i)
    DispatchMessageW(&msg);
  for (int i = 0; !quit_ && i < kMaxPerRound && Take(msg, nullptr, WM_TIMER, WM_TIMER); ++i)
    DispatchMessageW(&msg);
}

int CScanPump::WaitForAny(const platform::OsHandle* handles, uint32_t count, uint32_t timeoutMs) {
  if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && !handles)) return platform::kWaitFailed;
  DWORD start = GetTickCount();
  for (;;) {
    if (!quit_) HandleQueue();
    if (quit_) return platform::kWaitFailed;
    DWORD left = INFINITE;
    if (timeoutMs != platform::kInfinite) {
      DWORD passed = GetTickCount() - start;
      left = passed >= timeoutMs ? 0 : timeoutMs - passed;
    }
    // Without MWMO_INPUTAVAILABLE only what arrives from now on wakes the
    // wait: input and posted messages left in the queue do not spin it.
    DWORD r = MsgWaitForMultipleObjectsEx(count, const_cast<HANDLE*>(handles), left, QS_ALLINPUT, 0);
    if (r < WAIT_OBJECT_0 + count) return static_cast<int>(r - WAIT_OBJECT_0);
    if (r != WAIT_OBJECT_0 + count && r != WAIT_TIMEOUT) return platform::kWaitFailed;
    // Something came for the queue, or the time is up: a wait whose time
    // is up answers what came and ends.
    if (left == 0) {
      if (!quit_) HandleQueue();
      return quit_ ? platform::kWaitFailed : platform::kWaitTimeout;
    }
  }
}

}  // namespace mapilib
