// The progress window of a mail scan: the sender and subject, each
// attachment as it is sent, each finding and "Scan complete". It belongs
// to the mail client's thread; creating it and every append dispatch that
// thread's pending window messages, so the window paints while the scan
// runs (and Outlook events may arrive: nested scans take the scan lock
// again on the same thread).
#pragma once

#include <windows.h>

namespace mapilib {

class CAppDetails;

// Creates the window (dialog 104 of `module`) owned by `parent`, with the
// product's caption and icons, and the From (incoming mail only) and
// Subject lines (sender and subject made showable: see
// foundation/showntext.h); null when it cannot be made. The keyboard focus
// stays where it was.
HWND CreateProgressWindow(HINSTANCE module, HWND parent, CAppDetails& details, bool incoming,
                          const wchar_t* sender, const wchar_t* subject);
// Adds " <text>\n\r" behind the current text (kept to 2047 characters
// before the append); nothing without a window.
void AppendProgressLine(HWND window, const wchar_t* text);
// Dispatches what is pending for the window (dialog messages first).
void PumpProgressWindow(HWND window);
// Waits `ms` while dispatching this thread's window messages, so the
// window paints and the mail client stays responsive. A request to quit
// (WM_QUIT) ends the wait at once and is posted again for the caller's
// message loop.
void WaitDispatching(DWORD ms);

INT_PTR CALLBACK ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace mapilib
