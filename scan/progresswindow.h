// The progress window of a mail scan: the sender and subject, each
// attachment as it is sent, each finding and "Scan complete". It belongs
// to the mail client's thread; creating it and every append dispatch the
// window's own pending messages, so it paints while the scan runs (the
// scan's waits answer the rest of the queue: scan/scanpump.h).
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
INT_PTR CALLBACK ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace mapilib
