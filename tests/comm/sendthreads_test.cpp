// Background sends, broadcasts and watched commands through real pipes:
// every host is a stand-in service on a pipe of this machine, which the
// client finds through a host-to-pipe map (the only part of its way to a
// pipe a test replaces).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/client.h"
#include "comm/protocol.h"
#include "comm/server.h"
#include "comm/tarvixpipe.h"
#include "commands/commandset.h"
#include "kit/pipes.h"
#include "registry/registry.h"
#include "service_process.h"

namespace tarvixlib {
namespace commands {
namespace comm {
namespace {

using commtest::CServiceProcess;
using tarvixlib::comm::HOST;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Host "h07" is the pipe "TarvixPipe-h07-<tag>" of this machine.
class CLocalHosts : public tarvixlib::comm::CHostPipePaths {
public:
  explicit CLocalHosts(const std::string& tag) : tag_(tag) {}
  CMyStringA PathOf(const char* host, const char* pipeName) const override {
    return tarvixlib::comm::PipePath(".", PipeOf(host ? host : "").c_str());
  }
  std::string PipeOf(const std::string& host) const {
    return "TarvixPipe-" + Lower(host.empty() ? "local" : host) + "-" + tag_;
  }

private:
  std::string tag_;
};

// A NOP whose deletion is seen.
class CCountedNop : public CNopCommand {
public:
  explicit CCountedNop(std::atomic<int>* deleted) : deleted_(deleted) {}
  ~CCountedNop() override {
    if (deleted_) ++*deleted_;
  }
  CCopyableTarvixPipeCommand* Clone(bool newId) const override {
    return new CCountedNop(*this, newId);
  }

private:
  CCountedNop(const CCountedNop& other, bool newId) : CNopCommand(other, newId), deleted_(nullptr) {}
  std::atomic<int>* deleted_;
};

// When each send to a host ended (ms from the test's start), as the client
// tells its observers of reachability.
class CEnds : public CMyObserver<tarvixlib::comm::CClientUnreachableEvent> {
public:
  void OnEvent(CMyEventSource<tarvixlib::comm::CClientUnreachableEvent>&,
               const tarvixlib::comm::CClientUnreachableEvent& event) override {
    std::lock_guard<std::mutex> hold(lock);
    ends.push_back(GetTickCount64() - origin);
    hosts.push_back(event.host);
  }
  std::vector<uint64_t> Ends() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<uint64_t> sorted = ends;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::mutex lock;
  std::vector<uint64_t> ends;
  std::vector<std::string> hosts;
  uint64_t origin = GetTickCount64();
};

// Result events of the tracker.
class CResults : public CMyObserver<CCommandResultEvent> {
public:
  void OnEvent(CMyEventSource<CCommandResultEvent>&, const CCommandResultEvent& event) override {
    std::string line;
    for (size_t i = 0; i < event.HostCount(); ++i)
      line += std::string(i ? " " : "") + Lower(event.HostAt(i)) + "=" +
              std::to_string(event.ResultAt(i));
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(line);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  std::mutex lock;
  std::vector<std::string> events;
};

// Remembers the name each connecting host goes by.
class CConnects : public CMyObserver<CClientConnectEvent> {
public:
  void OnEvent(CMyEventSource<CClientConnectEvent>&, const CClientConnectEvent& event) override {
    names.push_back(event.peerName ? event.peerName : "");
  }
  std::vector<std::string> names;
};

// A host of this machine connects to a server session of ours (over a pipe
// pair): its handshake is answered, the session tells its observers, then
// the host hangs up and the session ends.
void ConnectAsHost(testkit::CPipePair& pair, CMyObserver<CClientConnectEvent>& observer) {
  CMyLogBuf log;
  CCommandSet commands;
  commands.Add(new CNopCommand());
  CTarvixPipeCommandSession session(&log, 0x1001, "Watch Session", &commands,
                                    /*handshake=*/true, /*answerUnknown=*/true, 5000);
  session.Attach(tarvixlib::comm::OwnPipe(pair.ReleaseServer()), nullptr, 5000);
  session.CMyEventSource<CClientConnectEvent>::AddObserver(&observer);
  tarvixlib::comm::CTarvixConnection host;
  host.Attach(tarvixlib::comm::OwnPipe(pair.ReleaseClient()), nullptr, 30000);
  ASSERT_TRUE(session.Start());
  tarvixlib::comm::ConnectParams params;
  params.appType = 0x1001;
  params.processId = GetCurrentProcessId();
  EXPECT_EQ(host.ClientHandshake(params), tarvixlib::comm::HandshakeResult::kOk);
  // The session tells its observers before it reads a line: a goodbye
  // answered means the event has been handled.
  CNopCommand goodbye("CLOSE_CONNECTION");
  goodbye.Send(host.ReadStream(), host.WriteStream(), nullptr);
  host.Close();
  EXPECT_TRUE(session.WaitForEnd(30000));
}

std::string ProbePeerName(testkit::CPipePair& pair) {
  CConnects connects;
  ConnectAsHost(pair, connects);
  return connects.names.empty() ? std::string() : connects.names[0];
}

bool WaitUntil(const std::function<bool()>& done, DWORD ms = 20000) {
  for (ULONGLONG start = GetTickCount64(); !done();) {
    if (GetTickCount64() - start > ms) return false;
    Sleep(10);
  }
  return true;
}

class SendThreadsTest : public ::testing::Test {
protected:
  void SetUp() override { log_.EnableAllLevels(); }
  void TearDown() override {
    client_.reset();
    for (auto& [name, service] : services_) service->Stop();
  }
  // A client of the add-in's kind that finds hosts through the map.
  CTarvixNamedPipeComm& Client(uint32_t limitMs = 20000) {
    if (!client_)
      client_ = std::make_unique<CTarvixNamedPipeComm>(&log_, kMailAddinType, kServiceTypeBits, 0,
                                                       limitMs, false, &hosts_);
    return *client_;
  }
  // The host's service, with scenario lines.
  CServiceProcess& Serve(const std::string& host, const std::string& scenario = "") {
    auto& service = services_[Lower(host)];
    service = std::make_unique<CServiceProcess>();
    EXPECT_TRUE(service->Start(hosts_.PipeOf(host), scenario));
    return *service;
  }
  std::string LogText() {
    CMySynchronizedBlock<CMyThreadSave> hold(log_.EntryLock());
    std::string text;
    for (size_t i = 0; i < log_.Count(); ++i) text += std::string(log_.TextAt(i)) + "\n";
    return text;
  }

  CLocalHosts hosts_{std::to_string(GetCurrentProcessId()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  CMyLogBuf log_;
  std::map<std::string, std::unique_ptr<CServiceProcess>> services_;
  std::unique_ptr<CTarvixNamedPipeComm> client_;
};

// Twelve hosts that each answer after a second: five at a time, the sixth
// sent within about the family's half-second look after one ended.
TEST_F(SendThreadsTest, ABroadcastToTwelveHostsRunsFiveAtATime) {
  std::vector<HOST> hosts;
  for (int i = 1; i <= 12; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "h%02d", i);
    hosts.emplace_back(name);
    Serve(name, "fault NOP delay 1000\n");
  }
  CEnds ends;
  Client().AddObserver(&ends);
  CNopCommand nop;
  ends.origin = GetTickCount64();
  ASSERT_TRUE(Client().SendToHosts(nop, hosts.data(), hosts.size(), false, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return ends.Ends().size() == 12; }, 60000));
  std::vector<uint64_t> e = ends.Ends();
  // No sixth send before one of the first five ended; none waits long for
  // its place.
  EXPECT_GE(e[5] - e[0], 900u) << "more than five at a time";
  EXPECT_LE(e[5] - e[0], 1000u + 500u + 1500u);
  EXPECT_GE(e[10] - e[5], 900u);
  for (auto& [name, service] : services_) {
    // Each service prints its line once the reply is on its way.
    EXPECT_TRUE(service->WaitForCount("NOP -> 100", 1, 5000)) << name;
    EXPECT_EQ(service->Count("NOP -> 100"), 1u) << name;
  }
  EXPECT_NE(LogText().find("Send command 'NOP' to 12 Tarvix client(s)"), std::string::npos)
      << LogText();
  EXPECT_EQ(nop.GetReturnCode(), 3) << "the caller's command stays its own, never sent";
  Client().RemoveObserver(&ends);
}

TEST_F(SendThreadsTest, AHostListedTwiceIsSentOnceWithAWarning) {
  CServiceProcess& service = Serve("alpha");
  std::vector<HOST> hosts = {HOST("alpha", "admin", "pw"), HOST("ALPHA", "admin", "pw")};
  CNopCommand nop;
  ASSERT_TRUE(Client().SendToHosts(nop, hosts.data(), hosts.size(), false, nullptr));
  ASSERT_TRUE(service.WaitForCount("NOP -> 100", 1, 20000));
  Sleep(1000);  // a second send would have come by now
  EXPECT_EQ(service.Count("NOP -> 100"), 1u) << service.Output();
  EXPECT_NE(LogText().find("TarvixComm: host list contains duplicate entries"), std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("Send command 'NOP' to 1 Tarvix client(s)"), std::string::npos)
      << LogText();
}

TEST_F(SendThreadsTest, ABackgroundSendReturnsAtOnceAndItsThreadDeletesTheCommand) {
  CServiceProcess& service = Serve("beta", "fault NOP delay 1500\n");
  std::atomic<int> deleted{0};
  auto* nop = new CCountedNop(&deleted);
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(Client().SendTo(*nop, "beta", /*async=*/true, false, nullptr), host::SendResult::kOk);
  EXPECT_LT(GetTickCount64() - start, 500u);
  EXPECT_EQ(deleted.load(), 0) << "the exchange is still going on";
  ASSERT_TRUE(WaitUntil([&] { return deleted.load() == 1; }));
  EXPECT_GE(GetTickCount64() - start, 1400u) << "deleted after the exchange";
  // The service prints its line once the reply is on its way.
  EXPECT_TRUE(service.WaitForCount("NOP -> 100", 1, 5000)) << service.Output();
  EXPECT_EQ(service.Count("NOP -> 100"), 1u);
  // Thousands of them leave nothing behind: the watchdog deletes each
  // thread that ended when the next comes.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(Client().SendTo(*new CCountedNop(&deleted), "beta", true, false, nullptr),
              host::SendResult::kOk);
  client_.reset();
  EXPECT_EQ(deleted.load(), 51);
}

TEST_F(SendThreadsTest, DestroyingTheClientEndsABackgroundSendToAPeerThatNeverAnswers) {
  CServiceProcess& service = Serve("gamma", "fault NOP noreply\n");
  std::atomic<int> deleted{0};
  Client(60000).SendTo(*new CCountedNop(&deleted), "gamma", true, false, nullptr);
  ASSERT_TRUE(service.WaitForCount("NOP", 1, 20000)) << service.Output();
  uint32_t forced = CWorkThread::ForcedEnds();
  ULONGLONG start = GetTickCount64();
  client_.reset();
  EXPECT_LT(GetTickCount64() - start, 3000u) << "the stop event ends the send";
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(CWorkThread::ForcedEnds(), forced);
}

// Three hosts, the third one away: one result event, the watch incomplete.
// When that host connects to a server session of ours, the command goes to
// it again and the watch completes.
TEST_F(SendThreadsTest, AWatchedCommandReachesAHostThatWasAwayWhenItConnects) {
  // The name a connecting host of this machine goes by in our sessions.
  testkit::CPipePair probePair;
  ASSERT_TRUE(probePair.Open("watch-probe"));
  std::string away = ProbePeerName(probePair);
  ASSERT_FALSE(away.empty());

  Serve("h1");
  Serve("h2");
  CResults results;
  Client().AddObserver(&results);
  std::vector<HOST> hosts = {HOST("h1"), HOST("h2"), HOST(away.c_str())};
  CCountedNop nop(nullptr);
  ASSERT_TRUE(Client().SendWatched(nop, "nightly", hosts.data(), hosts.size(), false, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return results.Events().size() == 1; }));
  EXPECT_EQ(results.Events()[0], "h1=100 h2=100 " + Lower(away) + "=3");
  EXPECT_EQ(Client().Tracker().IncompleteCount(), 1u);

  // The host is there now, and connects to us.
  CServiceProcess& late = Serve(away);
  testkit::CPipePair pair;
  ASSERT_TRUE(pair.Open("watch-connect"));
  ConnectAsHost(pair, Client());
  ASSERT_TRUE(late.WaitForCount("NOP -> 100", 1, 20000)) << late.Output();
  ASSERT_TRUE(WaitUntil([&] { return results.Events().size() == 2; }));
  EXPECT_EQ(results.Events()[1], "h1=100 h2=100 " + Lower(away) + "=100");
  EXPECT_EQ(Client().Tracker().IncompleteCount(), 0u);
  EXPECT_EQ(Client().Tracker().CompleteCount(), 1u);
  for (const char* h : {"h1", "h2"}) EXPECT_EQ(services_[h]->Count("NOP -> 100"), 1u) << h;
  Client().RemoveObserver(&results);
}

// Sends from two threads, one with a cancel event of its own: the
// client's Abort ends both, though the other send took its turn later.
TEST_F(SendThreadsTest, AbortEndsEverySendInFlightWhateverItsCancelEvent) {
  CServiceProcess& a = Serve("hung-a", "fault NOP noreply\n");
  CServiceProcess& b = Serve("hung-b", "fault NOP noreply\n");
  CTarvixNamedPipeComm& client = Client(30000);
  CUniqueHandle own(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ULONGLONG endA = 0, endB = 0;
  std::thread first([&] {
    CNopCommand nop;
    client.Dispatcher().Send(nop, HOST("hung-a"), own.Get(), false, nullptr, nullptr);
    endA = GetTickCount64();
  });
  ASSERT_TRUE(a.WaitForCount("NOP", 1, 20000));
  std::thread second([&] {
    CNopCommand nop;
    client.Dispatcher().Send(nop, HOST("hung-b"), nullptr, false, nullptr, nullptr);
    endB = GetTickCount64();
  });
  ASSERT_TRUE(b.WaitForCount("NOP", 1, 20000));
  ULONGLONG start = GetTickCount64();
  client.Dispatcher().Abort();
  first.join();
  second.join();
  EXPECT_LT(endA - start, 5000u) << "the send with its own cancel event was not aborted";
  EXPECT_LT(endB - start, 5000u);
}

// A background send goes through a copy of the client's dispatcher: the
// copy trusts only an installed service, as the client does.
TEST_F(SendThreadsTest, ABackgroundSendTrustsOnlyWhatTheClientTrusts) {
  namespace registry = tarvixlib::registry;
  CServiceProcess& service = Serve("delta");
  CTarvixNamedPipeComm& client = Client();
  client.Dispatcher().RequireInstalledServer(true);
  // The product is installed elsewhere: this service is nobody to trust.
  char value[1024] = "";
  bool had = registry::ReadString(HKEY_LOCAL_MACHINE, registry::kProductKey, "MainPath", value,
                                  sizeof value, registry::kView64);
  ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, registry::kProductKey, "MainPath",
                                    "C:\\Program Files\\Zelvok\\Elsewhere\\", registry::kView64));
  std::atomic<int> deleted{0};
  client.SendTo(*new CCountedNop(&deleted), "delta", true, false, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return deleted.load() == 1; }));
  EXPECT_EQ(service.Count("NOP"), 0u) << service.Output();
  if (had)
    registry::WriteString(HKEY_LOCAL_MACHINE, registry::kProductKey, "MainPath", value,
                          registry::kView64);
  else
    registry::DeleteValue(HKEY_LOCAL_MACHINE, registry::kProductKey, "MainPath", registry::kView64);
}

}  // namespace
}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
