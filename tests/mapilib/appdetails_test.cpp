// The application details against a command client that answers from a
// table: what a full load sends, what it keeps, and the state table of
// loaded and valid settings.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mystream.h"
#include "mapilib/appdetails.h"
#include "mapilib/listener.h"
#include "tableclient.h"

namespace mapilib {
namespace {

using tarvixlib::CMyStreamBuf;

// Language settings that hold no stored choice: both reads fail, the forced flag is 0, writes
// report success and the system UI language is a fixed value.
class CNoSettings : public CLanguageSettings {
public:
  bool ReadLanguage(bool, CMyStringA&) override { return false; }
  uint32_t ReadForceMachineLanguage() override { return 0; }
  bool WriteLanguage(bool, const char*) override { return true; }
  bool WriteForceMachineLanguage(uint32_t) override { return true; }
  uint16_t SystemUiLanguage() override { return 0x0409; }
};

// Counts the language lookups: each load of a language file asks first.
class CCountingSettings : public CNoSettings {
public:
  // Counts each call and then defers to the base, so every read still fails; a count of zero means
  // no language file was looked for.
  bool ReadLanguage(bool machine, CMyStringA& code) override {
    ++reads;
    return CNoSettings::ReadLanguage(machine, code);
  }
  int reads = 0;
};

// Canned answers in the client's line format, each ended by a ".\n" line; the literal is split
// after \xC3\xBC so that the hex escape does not also swallow the hex digits f and e of "fen".
const char kStatus[] = "100 0\nVER_SERVICE:7\nMAIN_PATH_W:C:\\Pr\xC3\xBC" "fen\\\n.\n";
const char kSpec[] = "100 0\nPRODUCT_LONG:Tarvix \xC3\xA9 Mail\nContactHomepage:https://t.test/\n.\n";
const char kSettings[] =
    "100 0\nSCANEMAIL:yes\nSHOWWINDOW:yes\nBUILDNR:4711\nLANGUAGE:7\nDISCLR:2\nSPAMCHECK:yes\n"
    "SPAMACTION:1\nCLOSEWIN:yes\n.\n";

// Every test starts with all three queries answered; a test changes an answer by calling Reply
// again for the same command, before or between loads.
class AppDetailsTest : public ::testing::Test {
protected:
  void SetUp() override {
    client_.Reply("GET_TARVIXSTATUS", kStatus);
    client_.Reply("GET_SPECIFICATION_VALUE", kSpec);
    client_.Reply("GET_MAPISETTINGS", kSettings);
  }
  std::unique_ptr<CAppDetails> Make() {
    // The details get pointers to the fixture's client and instance and a reference to its
    // settings, so the fixture must outlive every object made here.
    return std::make_unique<CAppDetails>(&client_, &instance_, nullptr, nullptr, language_);
  }
  CTableClient client_;
  CNoSettings language_;
  HINSTANCE instance_ = nullptr;
};

TEST_F(AppDetailsTest, AFullLoadSendsThreeQueriesOnceAndKeepsWhatItNeeds) {
  auto details = Make();
  EXPECT_TRUE(details->Load());
  EXPECT_EQ(client_.Sent(), (std::vector<std::string>{"GET_TARVIXSTATUS", "GET_SPECIFICATION_VALUE",
                                                    "GET_MAPISETTINGS"}));
  // The expected wide path shows the UTF-8 in kStatus decoded to a single ü, so the main path is
  // read as UTF-8.
  EXPECT_STREQ(details->GetMainPath(), L"C:\\Pr\u00FCfen\\");
  EXPECT_STREQ(details->GetProductLongName(), L"Tarvix \u00E9 Mail");
  EXPECT_STREQ(details->GetHomepage(), L"https://t.test/");
  // The UTF-8 ü has become the single byte FC, so this expectation holds only where the ANSI code
  // page maps ü to that byte.
  EXPECT_STREQ(details->Language().FilePath(), "C:\\Pr\xFC" "fen\\..\\image\\")
      << "the main path in the ANSI code page, then ..\\image\\";
  MapiSettings settings;
  bool closeWindow = false;
  EXPECT_TRUE(details->GetSettings(&settings, &closeWindow));
  EXPECT_EQ(settings.SCANEMAIL, 1u);
  EXPECT_EQ(settings.SHOWWINDOW, 1u);
  EXPECT_EQ(settings.BUILDNR, 4711u);
  EXPECT_EQ(settings.DISCLR, 2u);
  // DISCLS and SAVETOQU are absent from kSettings and come out as 0; LANGUAGE is sent but not
  // checked here.
  EXPECT_EQ(settings.DISCLS, 0u);
  EXPECT_EQ(settings.SPAMCHECK, 1u);
  EXPECT_EQ(settings.SPAMACTION, 1u);
  EXPECT_EQ(settings.SAVETOQU, 0u);
  // CLOSEWIN comes back through the separate out parameter, not through MapiSettings.
  EXPECT_TRUE(closeWindow);

  client_.Clear();
  EXPECT_TRUE(details->Load());
  EXPECT_TRUE(client_.Sent().empty()) << "loaded and valid: nothing is sent";
}

// An empty reply counts as a failed query; the load stops at once, so the other two queries are
// never sent.
TEST_F(AppDetailsTest, AFailedStatusQueryLoadsNothing) {
  client_.Reply("GET_TARVIXSTATUS", "");
  auto details = Make();
  EXPECT_FALSE(details->Load());
  EXPECT_EQ(client_.Sent(), std::vector<std::string>{"GET_TARVIXSTATUS"});
  EXPECT_FALSE(details->IsLoaded());
  client_.Reply("GET_TARVIXSTATUS", kStatus);
  EXPECT_TRUE(details->Load()) << "the next call tries again from the start";
}

// A "2 0" reply fails the query, yet Load still succeeds, with the name and homepage left empty.
TEST_F(AppDetailsTest, AFailedSpecificationQueryKeepsTheNamesAndGoesOn) {
  client_.Reply("GET_SPECIFICATION_VALUE", "2 0\n.\n");
  auto details = Make();
  EXPECT_TRUE(details->Load());
  EXPECT_STREQ(details->GetProductLongName(), L"");
  EXPECT_STREQ(details->GetHomepage(), L"");
}

// After the settings query fails, the next Load sends all three queries again, which is why
// exactly 3 are counted after Clear.
TEST_F(AppDetailsTest, AFailedSettingsQueryRepeatsTheWholeLoad) {
  client_.Reply("GET_MAPISETTINGS", "");
  auto details = Make();
  EXPECT_FALSE(details->Load());
  EXPECT_FALSE(details->IsLoaded());
  client_.Clear();
  client_.Reply("GET_MAPISETTINGS", kSettings);
  EXPECT_TRUE(details->Load());
  EXPECT_EQ(client_.Sent().size(), 3u);
}

// After Invalidate, Load reports false without sending anything; only a successful ReloadSettings,
// which sends just the settings query, makes the details valid again.
TEST_F(AppDetailsTest, InvalidateThenReloadFollowTheStateTable) {
  auto details = Make();
  ASSERT_TRUE(details->Load());
  details->Invalidate();
  client_.Clear();
  EXPECT_FALSE(details->Load()) << "loaded and invalid";
  EXPECT_TRUE(client_.Sent().empty());
  client_.Reply("GET_MAPISETTINGS", "");
  EXPECT_FALSE(details->ReloadSettings());
  EXPECT_FALSE(details->Load()) << "a failed reload changes nothing";
  client_.Reply("GET_MAPISETTINGS", kSettings);
  EXPECT_TRUE(details->ReloadSettings());
  client_.Clear();
  EXPECT_TRUE(details->Load());
  EXPECT_TRUE(client_.Sent().empty()) << "valid again without a full load";
}

TEST_F(AppDetailsTest, AMainPathWithoutItsSeparatorStillNamesTheImageFolder) {
  client_.Reply("GET_TARVIXSTATUS", "100 0\nMAIN_PATH_W:C:\\Tarvix\n.\n");
  auto details = Make();
  details->Load();
  EXPECT_STREQ(details->Language().FilePath(), "C:\\Tarvix\\..\\image\\");
}

// Without MAIN_PATH_W the load still succeeds, and the language folder stays relative to the
// working directory.
TEST_F(AppDetailsTest, AStatusWithoutMainPathLeavesTheRelativeFolder) {
  client_.Reply("GET_TARVIXSTATUS", "100 0\n.\n");
  auto details = Make();
  EXPECT_TRUE(details->Load());
  EXPECT_STREQ(details->GetMainPath(), L"");
  EXPECT_STREQ(details->Language().FilePath(), "..\\image\\");
}

// The service's main path names where files are opened from, on Outlook's
// thread: only a local absolute path is used, and with an installation
// folder only one whose image folder lies inside it as well.
TEST(AppDetailsMainPathTest, OnlyALocalPathInsideTheInstallationIsUsed) {
  // The cases show that only an absolute drive path is accepted, not a share, a relative path, a
  // drive-relative path or a rooted one. Letter case and a trailing separator do not count when
  // the path is compared with the installation. A ".." that leads outside the installation, or an
  // image folder one level up that leaves it, rejects the path.
  struct Case {
    const wchar_t* given;
    const wchar_t* installation;
    bool used;
  } const cases[] = {
      {L"C:\\Tarvix\\main\\", nullptr, true},
      {L"C:\\Tarvix", nullptr, true},
      {L"\\\\host\\share\\main\\", nullptr, false},
      {L"//host/share/main/", nullptr, false},
      {L"main\\", nullptr, false},
      {L"C:main\\", nullptr, false},
      {L"\\main\\", nullptr, false},
      {L"", nullptr, false},
      {L"C:\\", nullptr, false},  // its image folder would be above the drive
      {L"C:\\Tarvix\\main\\", L"C:\\Tarvix", true},
      {L"c:\\TARVIX\\Main", L"C:\\Tarvix\\", true},
      {L"C:\\Tarvix\\", L"C:\\Tarvix", false},  // its image folder lies outside
      {L"C:\\Other\\main\\", L"C:\\Tarvix", false},
      {L"C:\\Tarvix\\..\\Other\\main\\", L"C:\\Tarvix", false},
      {L"\\\\host\\share\\main\\", L"\\\\host\\share", false},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    CMyStringW used = CAppDetails::AcceptMainPath(c.given, c.installation);
    // An accepted path comes back exactly as given, in its own letter case and without an added
    // separator; a rejected one comes back empty.
    EXPECT_STREQ(used.GetString(), c.used ? c.given : L"") << "case " << i;
  }
}

// A main path on a share or a relative one is never used: no language file
// is looked for (the built-in texts stay) and no icon is loaded.
TEST_F(AppDetailsTest, AShareOrRelativeMainPathOpensNothing) {
  // Each rejected path gets fresh settings and details, so one run's counts cannot mask the
  // other's.
  for (const char* path : {"\\\\host\\share\\main\\", "main\\"}) {
    SCOPED_TRACE(path);
    client_.Reply("GET_TARVIXSTATUS", std::string("100 0\nMAIN_PATH_W:") + path + "\n.\n");
    CCountingSettings settings;
    CAppDetails details(&client_, &instance_, nullptr, nullptr, settings);
    EXPECT_TRUE(details.Load());
    EXPECT_STREQ(details.GetMainPath(), L"");
    EXPECT_EQ(settings.reads, 0) << "no language was chosen, so no file was opened";
    EXPECT_EQ(details.GetSmallIcon(), nullptr);
    // A rejected main path keeps ReloadLanguage from reading a language setting as well.
    details.ReloadLanguage();  // the listener's reload, too
    EXPECT_EQ(settings.reads, 0);
  }
  // A local one is used.
  client_.Reply("GET_TARVIXSTATUS", "100 0\nMAIN_PATH_W:C:\\Tarvix\\main\\\n.\n");
  CCountingSettings settings;
  CAppDetails details(&client_, &instance_, nullptr, nullptr, settings);
  EXPECT_TRUE(details.Load());
  EXPECT_GT(settings.reads, 0);
}

// A settings reload waiting for a slow service holds no lock: meanwhile the
// details can be invalidated, loaded and asked on another thread (Outlook's
// while the listener reloads).
TEST_F(AppDetailsTest, ASlowSettingsReloadHoldsNoLock) {
  auto details = Make();
  ASSERT_TRUE(details->Load());
  // A manual-reset event that starts unset; the held reply is let through only by SetEvent below.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  client_.Hold("GET_MAPISETTINGS", release);
  std::thread reload([&] { details->ReloadSettings(); });
  // Polls for up to 500 × 10 ms until GET_MAPISETTINGS has been sent twice, once by Load and once
  // by the reload now held inside its query.
  for (int i = 0; i < 500 && client_.SentCount("GET_MAPISETTINGS") < 2; ++i) Sleep(10);
  ASSERT_EQ(client_.SentCount("GET_MAPISETTINGS"), 2u);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread outlook([&] {
    details->Invalidate();
    details->Load();
    MapiSettings settings;
    details->GetSettings(&settings, nullptr);
    SetEvent(done);
  });
  // If the reload held a lock across its held query, this thread would block on it and the 10 s
  // wait would time out.
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0)
      << "Outlook's thread waited for the listener's exchange";
  SetEvent(release);
  reload.join();
  outlook.join();
  // The invalidation happened after the query was sent, so the late answer must not make the
  // settings valid again.
  EXPECT_FALSE(details->SettingsValid()) << "the invalidation came after the query left";
  CloseHandle(release);
  CloseHandle(done);
}

// A STOP_APPLICATION served while a settings query is out wins over the
// query's answer: the add-in does not scan after the service said stop.
// A reload that leaves after it makes the settings valid again.
TEST_F(AppDetailsTest, AStopWhileAQueryIsOutWinsOverItsAnswer) {
  auto details = Make();
  ASSERT_TRUE(details->Load());
  CListenerCommandSet set(details.get());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  client_.Hold("GET_MAPISETTINGS", release);
  std::atomic<bool> reloaded{true};
  // reloaded starts true, so the false expected later can only come from ReloadSettings itself.
  std::thread reload([&] { reloaded = details->ReloadSettings(); });
  for (int i = 0; i < 500 && client_.SentCount("GET_MAPISETTINGS") < 2; ++i) Sleep(10);
  ASSERT_EQ(client_.SentCount("GET_MAPISETTINGS"), 2u);
  CMyStreamBuf in, out;
  // The command block is just the end line; rewinding the stream is needed before Dispatch can
  // read what was written.
  in.Write(".\n", 2);
  in.Seek(0, nullptr, 0);
  set.Dispatch("STOP_APPLICATION", in, out, nullptr, true);
  SetEvent(release);
  reload.join();
  EXPECT_FALSE(reloaded);
  EXPECT_FALSE(details->SettingsValid()) << "the late answer undid the stop";
  // A reload that starts after the stop is not undone by it and succeeds.
  EXPECT_TRUE(details->ReloadSettings());
  EXPECT_TRUE(details->SettingsValid());
  CloseHandle(release);
}

// Settings whose language lookup waits for an event: a language file being
// read slowly (a large one, a slow disk) by the listener's reload.
class CSlowLanguageSettings : public CNoSettings {
public:
  // While hold is set, signals entered and then blocks for up to 20 s until release, so the test
  // can keep a language reload in the middle of its read.
  bool ReadLanguage(bool machine, CMyStringA& code) override {
    if (hold) {
      SetEvent(entered);
      WaitForSingleObject(release, 20000);
    }
    return CNoSettings::ReadLanguage(machine, code);
  }
  // Atomic because the test thread sets it and the reload thread reads it.
  std::atomic<bool> hold{false};
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~CSlowLanguageSettings() {
    CloseHandle(entered);
    CloseHandle(release);
  }
};

// The same for a language reload (STATUS_CHANGED with E=10): while it
// reads, Outlook's thread invalidates, loads and asks for settings and
// texts without waiting.
TEST_F(AppDetailsTest, ASlowLanguageReloadHoldsNoLock) {
  CSlowLanguageSettings settings;
  CAppDetails details(&client_, &instance_, nullptr, nullptr, settings);
  ASSERT_TRUE(details.Load());
  // Hold is set only after the first Load, so that load reads without blocking.
  settings.hold = true;
  std::thread reload([&] { details.ReloadLanguage(); });
  ASSERT_EQ(WaitForSingleObject(settings.entered, 10000), WAIT_OBJECT_0);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread outlook([&] {
    details.Invalidate();
    details.Load();
    details.ReloadSettings();
    MapiSettings values;
    details.GetSettings(&values, nullptr);
    details.GetText(TEXT_WINTEXT_SCAN_FILE);
    SetEvent(done);
  });
  EXPECT_EQ(WaitForSingleObject(done, 10000), WAIT_OBJECT_0)
      << "Outlook's thread waited for the language file";
  SetEvent(settings.release);
  reload.join();
  outlook.join();
  // The other thread's ReloadSettings ran after its Invalidate, so the settings end up valid.
  EXPECT_TRUE(details.SettingsValid());
  CloseHandle(done);
}

TEST_F(AppDetailsTest, ListenerCommandsActOnTheDetails) {
  auto details = Make();
  ASSERT_TRUE(details->Load());
  CListenerCommandSet set(details.get());
  EXPECT_NE(set.Find("NOP"), nullptr);
  EXPECT_NE(set.Find("close_connection"), nullptr);

  auto serve = [&](const char* name, const std::string& block) {
    CMyStreamBuf in, out;
    in.Write(block.data(), block.size());
    in.Seek(0, nullptr, 0);
    set.Dispatch(name, in, out, nullptr, true);
    // The output is sized from out.Size() and rewound before reading, because the dispatch left
    // the position at its end.
    std::string written(static_cast<size_t>(out.Size()), '\0');
    out.Seek(0, nullptr, 0);
    out.Read(&written[0], written.size());
    return written;
  };
  // Lower-case stop_application is matched as well; it writes nothing and invalidates the
  // settings.
  EXPECT_EQ(serve("stop_application", ".\n"), "") << "lower case is recognised; no answer";
  EXPECT_FALSE(details->SettingsValid());
  client_.Clear();
  // STATUS_CHANGED sends exactly one settings query and makes the settings valid again without a
  // full load.
  EXPECT_EQ(serve("STATUS_CHANGED", ".\n"), "");
  EXPECT_EQ(client_.Sent(), std::vector<std::string>{"GET_MAPISETTINGS"});
  EXPECT_TRUE(details->SettingsValid());
  EXPECT_EQ(serve("NOP", ".\n"), "100 1536\n.\n");
}

TEST_F(AppDetailsTest, IconsComeFromTheImageFolderAndAreKept) {
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string dir(exe);
  dir = dir.substr(0, dir.find_last_of('\\') + 1);
  std::string status = "100 0\nMAIN_PATH_W:" + dir + "main\\\n.\n";
  client_.Reply("GET_TARVIXSTATUS", status);
  auto details = Make();
  // No Load comes first, so the icon getter itself obtains the main path from the status query.
  HICON small = details->GetSmallIcon();
  ASSERT_NE(small, nullptr) << dir << "image\\big_main_icon.ico";
  // A second call returns the same handle, so the icon is loaded once and then kept.
  EXPECT_EQ(details->GetSmallIcon(), small);
  HICON big = details->GetBigIcon();
  ASSERT_NE(big, nullptr);
  ICONINFO info;
  // GetIconInfo hands out copies of the colour and mask bitmaps, which the caller must delete, as
  // the last two lines do.
  ASSERT_TRUE(GetIconInfo(big, &info));
  BITMAP bitmap;
  GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  // The big icon is expected at 32 pixels wide.
  EXPECT_EQ(bitmap.bmWidth, 32);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
}

}  // namespace
}  // namespace mapilib
