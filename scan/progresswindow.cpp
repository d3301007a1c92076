#include "scan/progresswindow.h"

#include <string>

#include "foundation/mystring.h"
#include "foundation/platform.h"
#include "foundation/showntext.h"
#include "mapilib/appdetails.h"
#include "mapilib/textids.h"
#include "scan/progressids.h"

namespace mapilib {
namespace {

constexpr int kTextChars = 2047;  // what an append keeps of the text before it

}  // namespace

INT_PTR CALLBACK ProgressDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    if (auto* details = reinterpret_cast<CAppDetails*>(lParam)) {
      HICON big = details->GetBigIcon();
      SendDlgItemMessageW(window, IDC_PROGRESS_ICON, STM_SETICON, reinterpret_cast<WPARAM>(big), 0);
      SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(details->GetSmallIcon()));
      SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    }
    return 0;
  }
  // The default window procedure closes the window on the keyboard close
  // command, the only way a user ends a window left open after a scan.
  DefWindowProcW(window, message, wParam, lParam);
  return 0;
}

void PumpProgressWindow(HWND window) {
  if (!window) return;
  MSG msg;
  while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
    // A quit is handed out whatever window was asked for: it goes back for
    // Outlook's own loop.
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    if (IsDialogMessageW(window, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void AppendProgressLine(HWND window, const wchar_t* text) {
  if (!window) return;
  wchar_t old[kTextChars + 1] = L"";
  GetDlgItemTextW(window, IDC_PROGRESS_TEXT, old, kTextChars + 1);
  CMyStringW line;
  line.Format(L"%s %s\n\r", old, text ? text : L"");
  SetDlgItemTextW(window, IDC_PROGRESS_TEXT, line.GetString());
  PumpProgressWindow(window);
}

HWND CreateProgressWindow(HINSTANCE module, HWND parent, CAppDetails& details, bool incoming,
                          const wchar_t* sender, const wchar_t* subject) {
  HWND focus = GetFocus();
  HWND window = CreateDialogParamW(module, MAKEINTRESOURCEW(IDD_PROGRESS), parent,
                                   ProgressDialogProc, reinterpret_cast<LPARAM>(&details));
  if (focus) SetFocus(focus);
  if (!window) return nullptr;
  // Making the window is the longest piece of a scan's start on the mail
  // client's thread: its queue is answered (through the scan's pump) before
  // the texts go in.
  tarvixlib::platform::WaitForAnyPumping(nullptr, 0, 0);
  CMyStringW text;
  text.Format(details.GetText(TEXT_WINTEXT_SCANWINDOW_TITEL), details.GetProductLongName());
  SetWindowTextW(window, text.GetString());
  // The sender's texts go into our lines without their controls and marks.
  if (incoming) {
    text.Format(L"%s: %s\r\n", details.GetText(TEXT_WINTEXT_FROM),
                tarvixlib::ShowableText(sender).GetString());
    AppendProgressLine(window, text.GetString());
  }
  text.Format(L"%s: %s\r\n\r\n", details.GetText(TEXT_WINTEXT_SUBJECT),
              tarvixlib::ShowableText(subject).GetString());
  AppendProgressLine(window, text.GetString());
  PumpProgressWindow(window);
  return window;
}

}  // namespace mapilib
