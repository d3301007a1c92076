// The pipe watcher against a service played by the test: absent, refusing
// the registration, holding its reply, falling silent, and a registered
// listener that the service sends its notifications to. Every pause and
// limit is configured short; the watcher is stopped in each phase.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/client.h"
#include "comm/protocol.h"
#include "comm/session.h"
#include "kit/names.h"
#include "kit/pipes.h"
#include "mapilib/appdetails.h"
#include "mapilib/pipewatcher.h"
#include "mapilib/textids.h"
#include "tableclient.h"

namespace mapilib {
namespace {

using tarvixlib::CMyLogBuf;
using tarvixlib::CMySynchronizedBlock;
using tarvixlib::CMyThreadSave;
using tarvixlib::comm::CTarvixSession;
using tarvixlib::comm::OwnPipe;

// A language choice the test can change between loads.
class CSwitchableLanguage : public CLanguageSettings {
public:
  std::atomic<const char*> code{"en"};
  bool ReadLanguage(bool machineWide, CMyStringA& out) override {
    if (machineWide) return false;
    out = code.load();
    return true;
  }
  uint32_t ReadForceMachineLanguage() override { return 0; }
  bool WriteLanguage(bool, const char*) override { return true; }
  bool WriteForceMachineLanguage(uint32_t) override { return true; }
  uint16_t SystemUiLanguage() override { return 0x0409; }
};

const char kSettings[] = "100 0\nSCANEMAIL:yes\nBUILDNR:4711\n.\n";

bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    Sleep(10);
  }
  return done();
}

// The service's end of one connection, as a session lent the server's
// handle for as long as the script runs.
class CServiceEnd {
public:
  explicit CServiceEnd(HANDLE h) : session_(false) {
    session_.Attach(OwnPipe(h), nullptr, 5000);
  }
  ~CServiceEnd() { (void)session_.Detach().Release(); }  // the pipe server closes it

  bool Handshake(uint32_t appType = tarvixlib::comm::kServiceType) {
    return session_.ServerHandshake(appType) == tarvixlib::comm::ServerHandshakeResult::kOk;
  }
  // The next line, or "<none>" when none came within the limit.
  std::string Line() {
    char line[4096];
    if (session_.Reader().ReadLine(line, true, sizeof line) < 0) return "<none>";
    return line;
  }
  // A request: its name line, then its block up to ".".
  std::string Request() {
    std::string name = Line();
    for (std::string l = name; l != "." && l != "<none>";) l = Line();
    return name;
  }
  // A reply of a status line and its ".": "status|.".
  std::string Reply() {
    std::string status = Line();
    return status + "|" + Line();
  }
  bool Write(const std::string& bytes) {
    return session_.Writer().WriteBuffered(bytes.data(), bytes.size()) == bytes.size() &&
           session_.Writer().FlushWriteBuffer() >= 0;
  }
  // Whether the add-in hung up: a read fails at once with nothing to read.
  bool HungUp() { return Line() == "<none>"; }
  CTarvixSession& Session() { return session_; }

private:
  CTarvixSession session_;
};

class PipeWatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    log_.EnableAllLevels();
    pipeName_ = testkit::UniquePipeName("watcher");
    path_ = tarvixlib::comm::PipePath(tarvixlib::comm::kLocalHost, pipeName_.c_str()).GetString();
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string dir(exe);
    dir = dir.substr(0, dir.find_last_of('\\') + 1);
    client_.Reply("GET_TARVIXSTATUS", "100 0\nMAIN_PATH_W:" + dir + "main\\\n.\n");
    client_.Reply("GET_SPECIFICATION_VALUE", "100 0\n.\n");
    client_.Reply("GET_MAPISETTINGS", kSettings);
  }
  void TearDown() override { details_.reset(); }

  // Details whose watcher registers on the test's pipe with timing_,
  // started by a load.
  void StartWatcher() {
    details_ = std::make_unique<CAppDetails>(commandClient_, &instance_, watcherLog_,
                                             pipeName_.c_str(), language_);
    details_->Watcher()->SetTiming(timing_);
    ASSERT_TRUE(details_->Load());
  }
  CPipeWatcher& Watcher() { return *details_->Watcher(); }

  // The log's entries as "level text" lines.
  std::string LogText() {
    CMySynchronizedBlock<CMyThreadSave> hold(log_.EntryLock());
    std::string text;
    for (size_t i = 0; i < log_.Count(); ++i)
      text += std::to_string(log_.LevelAt(i)) + " " + log_.TextAt(i) + "\n";
    return text;
  }
  // Plays a service that takes each listener the add-in registers and
  // hangs up holdMs[n] after the add-in counted the n-th registration (a
  // reply is lost when the pipe is disconnected before the add-in read it).
  // Returns the milliseconds from each START_LISTENER to the next.
  std::vector<int64_t> GapsBetweenRegistrations(const std::vector<int>& holdMs) {
    using Clock = std::chrono::steady_clock;
    const int count = static_cast<int>(holdMs.size());
    std::mutex lock;
    std::vector<Clock::time_point> asked;
    std::atomic<int> served{0};
    {
      testkit::CPipeServer service(path_, count, [&](HANDLE h) {
        CServiceEnd end(h);
        if (end.Handshake() && end.Request() == "START_LISTENER") {
          size_t n;
          {
            std::lock_guard<std::mutex> hold(lock);
            asked.push_back(Clock::now());
            n = asked.size();
          }
          if (end.Write("100 0\n.\n") &&
              WaitUntil([&] { return Watcher().Registrations() >= n; }))
            Sleep(holdMs[n - 1]);
        }
        ++served;
      });
      StartWatcher();
      EXPECT_TRUE(WaitUntil([&] { return served == count; }, 60000)) << LogText();
      details_.reset();
    }
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < asked.size(); ++i)
      gaps.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(asked[i] - asked[i - 1]).count());
    return gaps;
  }

  size_t LogCount(const std::string& what) {
    std::string text = LogText();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string pipeName_;
  std::string path_;
  CTableClient client_;
  // What the details send through and where the watcher writes.
  tarvixlib::commands::comm::CTarvixPipeComm* commandClient_ = &client_;
  tarvixlib::CMyLog* watcherLog_ = &log_;
  CSwitchableLanguage language_;
  HINSTANCE instance_ = nullptr;
  CMyLogBuf log_;
  CPipeWatcher::Timing timing_ = ShortTiming();
  std::unique_ptr<CAppDetails> details_;

private:
  static CPipeWatcher::Timing ShortTiming() {
    CPipeWatcher::Timing timing;
    timing.openFailedMs = 50;
    timing.refusedMs = 300;
    timing.startFailedMs = 50;
    timing.livenessPollMs = 100;
    timing.listenerIoLimitMs = 60000;
    timing.shortLivedPauseMs = 50;
    return timing;
  }
};

TEST_F(PipeWatcherTest, WithoutAServiceItTriesAgainAfterEachPauseAndStopsAtOnce) {
  StartWatcher();
  ASSERT_TRUE(WaitUntil([&] { return Watcher().Attempts() >= 3; })) << LogText();
  details_.reset();  // a stop request during a pause (or an open)
  std::string text = LogText();
  EXPECT_EQ(text.find(std::to_string(tarvixlib::kLogDebug) + " Trying to start PipeWatcher..."),
            0u)
      << text;
  for (const char* line : {"1. Attempt: PipeWatcher could not open session pipe!",
                           "2. Attempt: PipeWatcher could not open session pipe!",
                           "3. Attempt: PipeWatcher could not open session pipe!"})
    EXPECT_NE(text.find(std::to_string(tarvixlib::kLogWarn) + " " + line), std::string::npos)
        << text;
  EXPECT_EQ(LogCount("successfully started"), 0u);
}

TEST_F(PipeWatcherTest, EveryFailedOpenIsFollowedByItsPause) {
  timing_.openFailedMs = 100;
  StartWatcher();
  ASSERT_TRUE(WaitUntil([&] { return Watcher().Attempts() >= 1; })) << LogText();
  auto start = std::chrono::steady_clock::now();
  uint32_t before = Watcher().Attempts();
  Sleep(1500);
  uint32_t made = Watcher().Attempts() - before;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  details_.reset();
  EXPECT_GE(made, 3u) << "it goes on trying";
  EXPECT_LE(made, static_cast<uint32_t>(ms / 100 + 3))
      << "but never sooner than the pause after the last failed open allows";
}

TEST_F(PipeWatcherTest, ARefusedRegistrationClosesPolitelyAndPausesUntilStopped) {
  std::atomic<int> refusals{0};
  std::string goodbye;
  testkit::CPipeServer service(path_, 2, [&](HANDLE h) {
    CServiceEnd end(h);
    if (!end.Handshake() || end.Request() != "START_LISTENER") return;
    end.Write("2 0\n.\n");
    ++refusals;
    goodbye = end.Request();
    if (goodbye == "CLOSE_CONNECTION") end.Write("100 0\n.\n");
  });
  timing_.refusedMs = 60000;
  StartWatcher();
  ASSERT_TRUE(WaitUntil([&] {
    return LogCount("1. Attempt: PipeWatcher could not register observer / listener!") == 1;
  })) << LogText();
  ASSERT_TRUE(WaitUntil([&] { return !goodbye.empty(); }));
  EXPECT_EQ(goodbye, "CLOSE_CONNECTION") << "a refused registration says goodbye";
  Sleep(500);
  EXPECT_EQ(Watcher().Attempts(), 1u) << "the next attempt waits for the long pause";

  auto start = std::chrono::steady_clock::now();
  details_.reset();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 5000) << "a stop request ends the pause";
  EXPECT_EQ(refusals, 1);
}

// A server that is not the service gets no registration: one of another
// type, or, for a watcher that trusts only the installed service, one that
// does not run from the installation folder (this test's own process). The
// watcher treats it as a refusal and pauses.
TEST_F(PipeWatcherTest, AServerThatIsNotTheServiceIsNeverAskedToRegister) {
  struct Case {
    const char* what;
    uint32_t appType;
    bool requireInstalled;
  } const cases[] = {
      {"a desktop window's type", 0x4004, false},
      {"the service's type from outside the installation folder", tarvixlib::comm::kServiceType,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    std::atomic<int> handshakes{0};
    std::string asked;
    std::mutex lock;
    testkit::CPipeServer service(path_, 2, [&](HANDLE h) {
      CServiceEnd end(h);
      if (!end.Handshake(c.appType)) return;
      ++handshakes;
      std::string request = end.Request();
      std::lock_guard<std::mutex> hold(lock);
      asked += request + "\n";
    });
    details_ = std::make_unique<CAppDetails>(&client_, &instance_, &log_, pipeName_.c_str(),
                                             language_);
    CPipeWatcher::Timing timing;
    timing.refusedMs = 60000;
    details_->Watcher()->SetTiming(timing);
    details_->RequireInstalledService(c.requireInstalled);
    ASSERT_TRUE(details_->Load());
    ASSERT_TRUE(WaitUntil([&] { return LogCount("PipeWatcher: the pipe's server is not the service!") == 1; }))
        << LogText();
    details_.reset();
    EXPECT_EQ(handshakes.load(), 1) << "one attempt, then the long pause";
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(asked, "<none>\n") << "the watcher hung up without a word";
    EXPECT_EQ(LogCount("successfully started"), 0u);
  }
}

TEST_F(PipeWatcherTest, AStopRequestEndsAHeldRegistrationReplyAtOnce) {
  std::atomic<bool> asked{false};
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  testkit::CPipeServer service(path_, 1, [&](HANDLE h) {
    CServiceEnd end(h);
    if (!end.Handshake() || end.Request() != "START_LISTENER") return;
    asked = true;
    WaitForSingleObject(release, 30000);  // the reply never comes
  });
  // The watcher alone, with a stop wait long enough to tell a thread that
  // ended by itself from one that would have been abandoned.
  CAppDetails details(&client_, &instance_, nullptr, nullptr, language_);
  CPipeWatcher watcher(&log_, details, ".", pipeName_.c_str());
  watcher.SetStopTimeout(20000);
  ASSERT_TRUE(watcher.Start());
  ASSERT_TRUE(WaitUntil([&] { return asked.load(); })) << LogText();
  Sleep(200);
  auto start = std::chrono::steady_clock::now();
  watcher.RequestStop();
  watcher.Stop();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 5000) << "the exchange waits on the stop event, not the 24-hour limit";
  EXPECT_EQ(watcher.Attempts(), 1u);
  SetEvent(release);
  CloseHandle(release);
}

// The service registers the listener, then sends what a service sends.
TEST_F(PipeWatcherTest, ARegisteredListenerServesTheServicesCommands) {
  struct Seen {
    std::string nop, unknown, afterUnknown, closeReply;
    bool settingsInvalid = false, germanAfterReload = false, hungUp = false;
  } seen;
  std::atomic<int> registrations{0};
  std::atomic<bool> scriptDone{false};
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  testkit::CPipeServer service(path_, 2, [&](HANDLE h) {
    CServiceEnd end(h);
    if (!end.Handshake() || end.Request() != "START_LISTENER") return;
    end.Write("100 0\n.\n");
    if (++registrations == 2) {
      SetEvent(second);
      end.HungUp();  // wait for the add-in to go away
      return;
    }
    ASSERT_TRUE(WaitUntil([&] { return Watcher().Registrations() == 1; }));

    language_.code = "de";
    end.Write("STATUS_CHANGED\nE:10\n.\n");
    end.Write("NOP\n.\n");
    seen.nop = end.Reply();  // no reply came before this one
    seen.germanAfterReload =
        std::wcscmp(details_->GetText(TEXT_WINTEXT_FROM), L"Von") == 0;

    end.Write("stop_application\n.\n");
    end.Write("NOP\n.\n");
    end.Reply();
    seen.settingsInvalid = !details_->SettingsValid();

    // The payload holds two requests' worth of bytes: read as lines they
    // would be answered.
    end.Write("SCAN_EMAIL\nFILE:a.txt\nDATA 12\nNOP\n.\nNOP\n.\n.\n");
    seen.unknown = end.Reply();
    end.Write("AUTOUPDATE_POSTMESSAGE\nTEXT:update\n.\nNOP\n.\n");
    seen.afterUnknown = end.Reply();

    end.Write("CLOSE_CONNECTION\n.\n");
    seen.closeReply = end.Reply();
    seen.hungUp = end.HungUp();
    scriptDone = true;
  });
  StartWatcher();
  EXPECT_STREQ(details_->GetText(TEXT_WINTEXT_FROM), L"From");
  ASSERT_EQ(WaitForSingleObject(second, 20000), WAIT_OBJECT_0) << LogText();
  ASSERT_TRUE(scriptDone);

  EXPECT_EQ(seen.nop, "100 1536|.") << "STATUS_CHANGED is not answered";
  EXPECT_TRUE(seen.germanAfterReload) << "E=10 reloads the language";
  EXPECT_TRUE(seen.settingsInvalid) << "STOP_APPLICATION in lower case invalidates";
  EXPECT_EQ(seen.unknown, "101 Unknown command|.") << "one answer after the whole block, DATA included";
  EXPECT_EQ(seen.afterUnknown, "100 1536|.") << "AUTOUPDATE_POSTMESSAGE is drained unanswered";
  EXPECT_EQ(seen.closeReply, "100 1536|.");
  EXPECT_TRUE(seen.hungUp) << "after CLOSE_CONNECTION the add-in closes without another line";

  // The second registration made the settings valid again.
  ASSERT_TRUE(WaitUntil([&] { return Watcher().Registrations() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return details_->SettingsValid(); }));
  EXPECT_EQ(LogCount("1. Attempt: PipeWatcher session pipe opened."), 1u) << LogText();
  EXPECT_EQ(LogCount("1. Attempt: PipeWatcher successfully started."), 1u) << LogText();
  EXPECT_EQ(LogCount("2. Attempt: PipeWatcher successfully started."), 1u) << LogText();
  // STATUS_CHANGED and each registration (twice) reloaded the settings.
  EXPECT_GE(client_.SentCount("GET_MAPISETTINGS"), 1u + 1u + 2u + 2u);

  uint32_t attempts = Watcher().Attempts();
  details_.reset();  // stopped while registered: no further attempt
  EXPECT_EQ(attempts, 2u);
  CloseHandle(second);
}

TEST_F(PipeWatcherTest, ASilentServiceEndsTheListenerAndTheWatcherRegistersAnew) {
  timing_.listenerIoLimitMs = 400;
  std::atomic<int> registrations{0};
  std::atomic<bool> firstHungUp{false};
  testkit::CPipeServer service(path_, 2, [&](HANDLE h) {
    CServiceEnd end(h);
    if (!end.Handshake() || end.Request() != "START_LISTENER") return;
    end.Write("100 0\n.\n");
    int n = ++registrations;
    end.Session().TarvixPipe::SetIoTimeLimit(20000);
    bool hungUp = end.HungUp();  // silence: the add-in's read runs out
    if (n == 1) firstHungUp = hungUp;
  });
  StartWatcher();
  ASSERT_TRUE(WaitUntil([&] { return registrations == 2; })) << LogText();
  EXPECT_TRUE(firstHungUp);
  EXPECT_EQ(LogCount("could not"), 0u) << LogText();
}

// A service that loses every listener right after taking it: each such
// registration is a failed attempt, and the pauses after them double up to
// the pause after a refused registration.
TEST_F(PipeWatcherTest, ListenersLostAtOnceBackOffDoublingUpToTheRefusalPause) {
  timing_.shortLivedPauseMs = 200;
  timing_.shortLivedGrowth = 2;
  timing_.refusedMs = 800;
  timing_.livenessPollMs = 60000;  // the listener's end is noticed without the poll
  std::vector<int64_t> gaps = GapsBetweenRegistrations({0, 0, 0, 0, 0, 0});
  ASSERT_EQ(gaps.size(), 5u) << LogText();
  const int64_t pauses[] = {200, 400, 800, 800, 800};
  for (size_t i = 0; i < gaps.size(); ++i)
    EXPECT_GE(gaps[i], pauses[i] * 8 / 10) << "after registration " << i + 1;
  EXPECT_GE(gaps[2] - gaps[0], 300) << "the pause grows (by 600 from the first to the third)";
  EXPECT_LT(gaps[4], 1400) << "up to the refusal's pause (without the cap: 3200)";
  EXPECT_GE(LogCount("PipeWatcher listener ended right after its registration!"), 5u)
      << LogText();
}

TEST_F(PipeWatcherTest, AListenerThatLivedStartsTheBackOffAnew) {
  timing_.shortLivedMs = 500;
  timing_.shortLivedPauseMs = 200;
  timing_.refusedMs = 60000;
  timing_.livenessPollMs = 60000;
  // Three lost at once (pauses 200, 400, 800), one that lives 1.5 s (no
  // pause), then one lost at once again.
  std::vector<int64_t> gaps = GapsBetweenRegistrations({0, 0, 0, 1500, 0, 0});
  ASSERT_EQ(gaps.size(), 5u) << LogText();
  EXPECT_GE(gaps[2], 640) << "the row had grown";
  EXPECT_GE(gaps[3], 1500);
  EXPECT_GE(gaps[4], 160);
  EXPECT_LT(gaps[4], 1000) << "the first pause of a new row (the old row's next one: 1600)";
}

// The listener's life is its own: settings queries that take 600 ms each
// around the registration do not make listeners lost at once look like
// ones that lived, so the pauses after them still grow.
TEST_F(PipeWatcherTest, SlowSettingsQueriesDoNotLengthenALostListenersLife) {
  timing_.shortLivedMs = 1000;
  timing_.shortLivedPauseMs = 200;
  timing_.shortLivedGrowth = 2;
  timing_.refusedMs = 1600;
  timing_.livenessPollMs = 60000;
  client_.Delay("GET_MAPISETTINGS", 600);
  std::vector<int64_t> gaps = GapsBetweenRegistrations({0, 0, 0, 0});
  ASSERT_EQ(gaps.size(), 3u) << LogText();
  EXPECT_GE(LogCount("PipeWatcher listener ended right after its registration!"), 3u)
      << LogText();
  EXPECT_GE(gaps[2] - gaps[0], 450) << "the pause grows (by 600 from the first to the third)";
}

// However a registered listener's connection ends, the mail settings stop
// being valid, at once: the poll is too slow to be what notices, and the
// service's one instance lets no new registration make them valid again.
TEST_F(PipeWatcherTest, TheSettingsStopBeingValidWheneverTheListenersConnectionEnds) {
  struct Case {
    const char* what;
    uint32_t listenerIoLimitMs;
    bool addinStops;
    std::function<void(CServiceEnd&)> then;
  } const cases[] = {
      {"the service hangs up", 60000, false, [](CServiceEnd&) {}},
      {"the service says goodbye", 60000, false,
       [](CServiceEnd& end) {
         end.Write("CLOSE_CONNECTION\n.\n");
         end.Reply();
         end.HungUp();
       }},
      {"a request the listener cannot read", 60000, false,
       [](CServiceEnd& end) {
         end.Write("NOP\nLISTSTART\nLISTSTART\n.\n");
         end.HungUp();
       }},
      {"the service falls silent past the listener's limit", 2000, false,
       [](CServiceEnd& end) {
         end.Session().TarvixPipe::SetIoTimeLimit(20000);
         end.HungUp();
       }},
      {"the add-in stops", 60000, true, [](CServiceEnd& end) { end.HungUp(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.Clear();
    timing_.listenerIoLimitMs = c.listenerIoLimitMs;
    timing_.livenessPollMs = 60000;
    std::atomic<bool> go{false};
    std::atomic<bool> ended{false};
    testkit::CPipeServer service(path_, 1, [&](HANDLE h) {
      CServiceEnd end(h);
      if (end.Handshake() && end.Request() == "START_LISTENER" && end.Write("100 0\n.\n") &&
          WaitUntil([&] { return go.load(); }))
        c.then(end);
      ended = true;
    });
    StartWatcher();
    ASSERT_TRUE(WaitUntil([&] { return Watcher().Registrations() == 1; })) << LogText();
    EXPECT_TRUE(details_->SettingsValid());
    go = true;
    if (c.addinStops) {
      Watcher().RequestStop();
      Watcher().Stop();
    }
    EXPECT_TRUE(WaitUntil([&] { return !details_->SettingsValid(); }, 5000)) << LogText();
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
    details_.reset();
  }
}

// STATUS_CHANGED reloads the settings, and the language only with E=10.
// Each request on the listener's connection starts from the defaults: an
// E the listener refuses, after an E=10, is no 10.
TEST_F(PipeWatcherTest, OnlyStatusChangedWithE10ReloadsTheLanguageEachRequestOnItsOwn) {
  struct Step {
    const char* language;  // the choice when the request arrives
    const char* request;
    const wchar_t* from;   // the text afterwards
  } const steps[] = {
      {"de", "STATUS_CHANGED\nE:10\n.\n", L"Von"},
      {"en", "STATUS_CHANGED\nE:x\n.\n", L"Von"},
      {"en", "STATUS_CHANGED\n.\n", L"Von"},
      {"en", "STATUS_CHANGED\nE:7\n.\n", L"Von"},
      {"en", "STATUS_CHANGED\nE:+10\n.\n", L"From"},
  };
  struct Seen {
    std::string nop;
    std::wstring from;
    size_t settingsQueries;
  };
  std::vector<Seen> seen;
  std::atomic<bool> done{false};
  testkit::CPipeServer service(path_, 1, [&](HANDLE h) {
    CServiceEnd end(h);
    // The load's query and the registration's two.
    if (end.Handshake() && end.Request() == "START_LISTENER" && end.Write("100 0\n.\n") &&
        WaitUntil([&] { return client_.SentCount("GET_MAPISETTINGS") >= 3; })) {
      for (const Step& step : steps) {
        language_.code = step.language;
        size_t queries = client_.SentCount("GET_MAPISETTINGS");
        end.Write(step.request);
        end.Write("NOP\n.\n");
        std::string nop = end.Reply();  // served after the notification
        seen.push_back({nop, details_->GetText(TEXT_WINTEXT_FROM),
                        client_.SentCount("GET_MAPISETTINGS") - queries});
      }
    }
    done = true;
    end.HungUp();
  });
  StartWatcher();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << LogText();
  details_.reset();
  ASSERT_EQ(seen.size(), std::size(steps));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(steps[i].request);
    EXPECT_EQ(seen[i].nop, "100 1536|.") << "the notification is not answered";
    EXPECT_EQ(seen[i].from, steps[i].from);
    EXPECT_EQ(seen[i].settingsQueries, 1u);
  }
}

// The service's command pipe, played: each request is answered by its name,
// except the one `hold` picks, whose reply never comes; that connection is
// held until the add-in hangs up (or 35 s pass). Two connections are served
// at a time, as the service serves many: the add-in's client keeps one, and
// a second thread that finds none kept yet opens another meanwhile (with
// one at a time it would wait for a pipe instance until its time limit).
class CCommandService {
public:
  using Pick = std::function<bool(const std::string& name)>;
  CCommandService(const std::string& path, std::string mainPath, Pick hold)
      : hold_(std::move(hold)),
        mainPath_(std::move(mainPath)),
        first_(path, 20, [this](HANDLE h) { Serve(h); }),
        second_(path, 20, [this](HANDLE h) { Serve(h); }) {}

  int Held() const { return held_.load(); }
  int HungUpWhileHeld() const { return hungUpWhileHeld_.load(); }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const std::string& asked : asked_) n += asked == name;
    return n;
  }

private:
  void Serve(HANDLE h) {
    CServiceEnd end(h);
    if (!end.Handshake()) return;
    end.Session().TarvixPipe::SetIoTimeLimit(35000);
    for (;;) {
      std::string name = end.Request();
      if (name == "<none>") return;
      {
        std::lock_guard<std::mutex> hold(lock_);
        asked_.push_back(name);
      }
      if (hold_(name)) {
        ++held_;
        if (end.HungUp()) ++hungUpWhileHeld_;
        return;
      }
      std::string reply = "100 0\n.\n";
      if (name == "GET_TARVIXSTATUS") reply = "100 0\nMAIN_PATH_W:" + mainPath_ + "\n.\n";
      if (name == "GET_MAPISETTINGS") reply = kSettings;
      if (!end.Write(reply)) return;
    }
  }

  Pick hold_;
  std::string mainPath_;
  std::mutex lock_;
  std::vector<std::string> asked_;
  std::atomic<int> held_{0};
  std::atomic<int> hungUpWhileHeld_{0};
  testkit::CPipeServer first_;
  testkit::CPipeServer second_;
};

// The watcher and the listener with the add-in's real command client, whose
// queries and log lines go to a played command pipe.
class WatcherWithClientTest : public PipeWatcherTest {
protected:
  void SetUp() override {
    PipeWatcherTest::SetUp();
    commandPath_ = tarvixlib::comm::PipePath(tarvixlib::comm::kLocalHost,
                                             (pipeName_ + "-commands").c_str())
                       .GetString();
    real_.Dispatcher().SetPipeName((pipeName_ + "-commands").c_str());
    commandClient_ = &real_;
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    mainPath_ = exe;
    mainPath_ = mainPath_.substr(0, mainPath_.find_last_of('\\') + 1) + "main\\";
  }
  void TearDown() override {
    details_.reset();
    PipeWatcherTest::TearDown();
  }
  static int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
  }

  std::string commandPath_;
  std::string mainPath_;
  tarvixlib::commands::comm::CSimpleTarvixComm real_;
};

// Whatever exchange the watcher or the listener is inside, a stop ends it:
// the held connection is given up and no thread is ended by force.
TEST_F(WatcherWithClientTest, AStopEndsEveryHeldExchangeOfTheWatcherAndTheListener) {
  struct Case {
    const char* what;
    bool pipeLog;  // the watcher writes to the client's pipe log
    bool notify;   // the service sends STATUS_CHANGED once registered
    // Picks the held request: `n` is its count among requests of its name.
    std::function<bool(const std::string& name, size_t n)> hold;
  } const cases[] = {
      {"the watcher's settings query after the registration", false, false,
       [](const std::string& name, size_t n) { return name == "GET_MAPISETTINGS" && n == 2; }},
      {"the watcher's first log line", true, false,
       [](const std::string& name, size_t n) { return name == "LOG" && n == 1; }},
      {"the listener's reload after STATUS_CHANGED", false, true,
       [](const std::string& name, size_t n) { return name == "GET_MAPISETTINGS" && n == 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex lock;
    std::map<std::string, size_t> counts;
    CCommandService commands(commandPath_, mainPath_, [&](const std::string& name) {
      std::lock_guard<std::mutex> hold(lock);
      return c.hold(name, ++counts[name]);
    });
    testkit::CPipeServer service(path_, 1, [&](HANDLE h) {
      CServiceEnd end(h);
      if (!end.Handshake() || end.Request() != "START_LISTENER" || !end.Write("100 0\n.\n"))
        return;
      if (c.notify && WaitUntil([&] { return commands.Count("GET_MAPISETTINGS") >= 2; }))
        end.Write("STATUS_CHANGED\n.\n");
      end.Session().TarvixPipe::SetIoTimeLimit(35000);
      end.HungUp();
    });
    watcherLog_ = c.pipeLog ? static_cast<tarvixlib::CMyLog*>(&real_.PipeLog()) : &log_;
    uint32_t forcedBefore = tarvixlib::CWorkThread::ForcedEnds();
    details_ = std::make_unique<CAppDetails>(commandClient_, &instance_, watcherLog_,
                                             pipeName_.c_str(), language_);
    details_->Watcher()->SetTiming(timing_);
    ASSERT_TRUE(details_->Watcher()->Start());  // the watcher alone: no load
    ASSERT_TRUE(WaitUntil([&] { return commands.Held() == 1; })) << LogText();
    Sleep(200);
    auto start = std::chrono::steady_clock::now();
    details_.reset();
    int64_t ms = MsSince(start);
    EXPECT_EQ(tarvixlib::CWorkThread::ForcedEnds(), forcedBefore)
        << "a thread was ended by force after " << ms << " ms";
    EXPECT_LT(ms, 5000);
    // A log line is held by the pipe log's own thread, never by the
    // watcher's: the client gives that exchange up.
    if (c.pipeLog) real_.LogDispatcher().Abort();
    EXPECT_TRUE(WaitUntil([&] { return commands.HungUpWhileHeld() == 1; }, 10000))
        << "the held exchange was given up";
    real_.CloseAllConnections();
  }
}

// An abort of the client's sends during the watcher's settings query ends
// that query only: the watcher's stop event is left alone, and the watcher
// goes on serving.
TEST_F(WatcherWithClientTest, AnAbortDuringTheWatchersQueryDoesNotStopTheWatcher) {
  std::mutex lock;
  size_t settingsQueries = 0;
  CCommandService commands(commandPath_, mainPath_, [&](const std::string& name) {
    std::lock_guard<std::mutex> hold(lock);
    return name == "GET_MAPISETTINGS" && ++settingsQueries == 1;  // the registration's first
  });
  std::atomic<bool> done{false};
  testkit::CPipeServer service(path_, 1, [&](HANDLE h) {
    CServiceEnd end(h);
    if (!end.Handshake() || end.Request() != "START_LISTENER" || !end.Write("100 0\n.\n"))
      return;
    WaitUntil([&] { return done.load(); }, 60000);
  });
  details_ = std::make_unique<CAppDetails>(commandClient_, &instance_, watcherLog_,
                                           pipeName_.c_str(), language_);
  details_->Watcher()->SetTiming(timing_);
  ASSERT_TRUE(details_->Watcher()->Start());
  ASSERT_TRUE(WaitUntil([&] { return commands.Held() == 1; })) << LogText();
  real_.Dispatcher().Abort();
  EXPECT_TRUE(WaitUntil([&] { return Watcher().Registrations() == 1; })) << LogText();
  EXPECT_FALSE(Watcher().StopRequested()) << "the abort stopped the watcher";
  EXPECT_TRUE(Watcher().IsRunning());
  done = true;
  details_.reset();
  real_.CloseAllConnections();
}

// The service drops the listener's connection while the listener waits for
// the reply to the reload STATUS_CHANGED asked for: the listener's
// exchange ends with its connection, the watcher registers again at once,
// and Outlook's next query does not wait for the held one.
TEST_F(WatcherWithClientTest, AListenerLostDuringAHeldReloadIsReplacedAtOnce) {
  std::atomic<bool> dropped{false};
  std::mutex lock;
  size_t settingsQueries = 0;
  CCommandService commands(commandPath_, mainPath_, [&](const std::string& name) {
    std::lock_guard<std::mutex> hold(lock);
    // The load's query and the registration's two are answered; the
    // listener's reload is held.
    return name == "GET_MAPISETTINGS" && ++settingsQueries == 4;
  });
  std::chrono::steady_clock::time_point droppedAt, registeredAgainAt;
  testkit::CPipeServer service(path_, 2, [&](HANDLE h) {
    CServiceEnd end(h);
    if (!end.Handshake() || end.Request() != "START_LISTENER") return;
    if (dropped) registeredAgainAt = std::chrono::steady_clock::now();
    if (!end.Write("100 0\n.\n")) return;
    if (dropped) {
      end.HungUp();
      return;
    }
    if (!WaitUntil([&] { return commands.Count("GET_MAPISETTINGS") >= 3; })) return;
    end.Write("STATUS_CHANGED\n.\n");
    WaitUntil([&] { return commands.Held() == 1; });
    Sleep(200);
    droppedAt = std::chrono::steady_clock::now();
    dropped = true;  // the server disconnects this instance on return
  });
  uint32_t forcedBefore = tarvixlib::CWorkThread::ForcedEnds();
  StartWatcher();
  ASSERT_TRUE(WaitUntil([&] { return dropped.load(); }))
      << LogText() << "settings queries " << commands.Count("GET_MAPISETTINGS") << ", status queries "
      << commands.Count("GET_TARVIXSTATUS") << ", held " << commands.Held();
  // Outlook's thread asks for the settings meanwhile.
  auto asked = std::chrono::steady_clock::now();
  // Its answer may lose to the invalidation the lost listener brings; the
  // new registration makes the settings valid again (below).
  details_->ReloadSettings();
  EXPECT_LT(MsSince(asked), 10000) << "Outlook's query waited for the held one";
  ASSERT_TRUE(WaitUntil([&] { return Watcher().Registrations() == 2; }, 30000)) << LogText();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(registeredAgainAt - droppedAt)
                .count(),
            10000)
      << "the watcher waited for the listener's reload to end";
  EXPECT_TRUE(WaitUntil([&] { return commands.HungUpWhileHeld() == 1; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return details_->SettingsValid(); }));
  details_.reset();
  EXPECT_EQ(tarvixlib::CWorkThread::ForcedEnds(), forcedBefore);
  real_.CloseAllConnections();  // the played service waits for the kept one's goodbye
}

}  // namespace
}  // namespace mapilib
