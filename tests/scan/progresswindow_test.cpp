// The progress window in-process: the lines it shows and how an append
// keeps the text, the caption and the From and Subject lines it starts
// with. The dialog comes from the same resource script as the add-in's.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "mapilib/appdetails.h"
#include "scan/progressids.h"
#include "scan/progresswindow.h"
#include "tableclient.h"

namespace mapilib {
namespace {

std::wstring TextOf(HWND window) {
  wchar_t text[4096] = L"";
  GetDlgItemTextW(window, IDC_PROGRESS_TEXT, text, 4096);
  return text;
}

class ProgressWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    window_ = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PROGRESS), nullptr,
                                 ProgressDialogProc, 0);
    ASSERT_NE(window_, nullptr) << "error " << GetLastError();
  }
  void TearDown() override { DestroyWindow(window_); }
  HWND window_ = nullptr;
};

TEST_F(ProgressWindowTest, EachAppendAddsABlankTheTextAndLineFeedCarriageReturn) {
  EXPECT_EQ(TextOf(window_), L"");
  AppendProgressLine(window_, L"File: a.txt");
  EXPECT_EQ(TextOf(window_), L" File: a.txt\n\r");
  AppendProgressLine(window_, L"Scan complete");
  EXPECT_EQ(TextOf(window_), L" File: a.txt\n\r Scan complete\n\r");
  AppendProgressLine(nullptr, L"no window: nothing happens");
}

TEST_F(ProgressWindowTest, AnAppendKeeps2047CharactersOfTheTextBeforeIt) {
  std::wstring long_(3000, L'x');
  SetDlgItemTextW(window_, IDC_PROGRESS_TEXT, long_.c_str());
  AppendProgressLine(window_, L"next");
  EXPECT_EQ(TextOf(window_), std::wstring(2047, L'x') + L" next\n\r");
}

TEST(ProgressWindowCreation, CaptionAndTheOpeningLinesFollowTheDirection) {
  CTableClient client;  // no service: texts are the built-in English ones, no product name
  HINSTANCE instance = GetModuleHandleW(nullptr);
  CAppDetails details(&client, &instance, nullptr, nullptr);
  struct Case {
    bool incoming;
    const wchar_t* text;
  } cases[] = {
      {true, L" From: Anna Berger\r\n\n\r Subject: Test mail\r\n\r\n\n\r"},
      {false, L" Subject: Test mail\r\n\r\n\n\r"},
  };
  for (const Case& c : cases) {
    HWND window = CreateProgressWindow(instance, nullptr, details, c.incoming, L"Anna Berger",
                                       L"Test mail");
    ASSERT_NE(window, nullptr);
    wchar_t caption[256] = L"";
    GetWindowTextW(window, caption, 256);
    EXPECT_STREQ(caption, L" - Scanning Mail ...");
    EXPECT_EQ(TextOf(window), c.text);
    EXPECT_TRUE(IsWindowVisible(window));
    DestroyWindow(window);
  }
}

}  // namespace
}  // namespace mapilib
