// The command tracker's bookkeeping: watches, results, the three lists,
// reactivation and the walk over incomplete watches.
#include "comm/commandtracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvixlib {
namespace commands {
namespace comm {
namespace {

// A command that can be cloned and whose code a test sets.
class CTestCommand : public CCopyableTarvixPipeCommand {
public:
  CTestCommand() : CCopyableTarvixPipeCommand("TEST") {}
  int32_t Execute(CCommandContext*) override { return kReturnSuccess; }
  CCopyableTarvixPipeCommand* Clone(bool newId) const override {
    return new CTestCommand(*this, newId);
  }
  CTestCommand& Ended(int32_t code) {
    SetReturn(code);
    return *this;
  }

private:
  CTestCommand(const CTestCommand& other, bool newId) : CCopyableTarvixPipeCommand(other, newId) {}
};

// Remembers the events fired: their host lists and results.
class CRecorder : public CMyObserver<CCommandResultEvent> {
public:
  void OnEvent(CMyEventSource<CCommandResultEvent>&, const CCommandResultEvent& event) override {
    std::string line = std::string(event.Name()) + ":";
    for (size_t i = 0; i < event.HostCount(); ++i)
      line += std::string(" ") + event.HostAt(i) + "=" + std::to_string(event.ResultAt(i));
    events.push_back(line);
  }
  std::vector<std::string> events;
};

std::vector<HOST> Hosts(std::initializer_list<const char*> names) {
  std::vector<HOST> hosts;
  for (const char* n : names) hosts.emplace_back(n);
  return hosts;
}

class CommandTrackerTest : public ::testing::Test {
protected:
  void SetUp() override { tracker.AddObserver(&recorder); }
  void Record(const char* host, CTestCommand& command, int32_t code) {
    tracker.RecordResult(HOST(host), command.Ended(code));
  }
  CCommandTracker tracker;
  CRecorder recorder;
  CTestCommand command;
};

// Three hosts ending 100, 100 and 3: one event, then incomplete; the third
// host coming back makes the watch active for it again, and its success
// completes the watch.
TEST_F(CommandTrackerTest, AWatchWithAHostNotReachedWaitsForItAndCompletesLater) {
  auto hosts = Hosts({"h1", "h2", "h3"});
  ASSERT_TRUE(tracker.AddWatch("update", 7, "nightly", command, hosts.data(), hosts.size()));
  Record("h1", command, 100);
  Record("H2", command, 100);
  EXPECT_TRUE(recorder.events.empty());
  Record("h3", command, kResultNotDelivered);
  EXPECT_EQ(recorder.events, std::vector<std::string>{"update: h1=100 h2=100 h3=3"});
  EXPECT_EQ(tracker.ActiveCount(), 0u);
  EXPECT_EQ(tracker.IncompleteCount(), 1u);

  EXPECT_FALSE(tracker.ReactivateHost(command.GetId(), "h1")) << "h1 has its result";
  EXPECT_FALSE(tracker.ReactivateHost(command.GetId() + 1, "h3")) << "no such watch";
  EXPECT_TRUE(tracker.ReactivateHost(command.GetId(), "H3"));
  EXPECT_EQ(tracker.ActiveCount(), 1u);
  EXPECT_FALSE(tracker.ReactivateHost(command.GetId(), "h3")) << "not incomplete any more";
  Record("h3", command, 100);
  EXPECT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events.back(), "update: h1=100 h2=100 h3=100");
  EXPECT_EQ(tracker.ActiveCount(), 0u);
  EXPECT_EQ(tracker.IncompleteCount(), 0u);
  EXPECT_EQ(tracker.CompleteCount(), 1u);
}

TEST_F(CommandTrackerTest, HostsWithoutANameAndRepeatedHostsAreExpectedOnce) {
  std::vector<HOST> hosts = {HOST("h1"), HOST(""), HOST("H1"), HOST("h1", "admin", "pw")};
  ASSERT_TRUE(tracker.AddWatch("", 0, "", command, hosts.data(), hosts.size()));
  // h1 twice as sent (once plainly, once with a logon): two results, one
  // entry; the nameless host and the repeat expect nothing.
  Record("h1", command, 100);
  EXPECT_TRUE(recorder.events.empty());
  Record("", command, 100);  // cannot be recorded
  EXPECT_TRUE(recorder.events.empty());
  Record("h1", command, 100);
  EXPECT_EQ(recorder.events, std::vector<std::string>{": h1=100"});
  EXPECT_EQ(tracker.CompleteCount(), 1u);
}

TEST(CommandResultEventTest, ResultsByPositionAndName) {
  CCommandResultEvent event(1, "n", "t");
  int32_t code = 0;
  EXPECT_FALSE(event.GetResult("nobody", &code));
  EXPECT_EQ(code, kResultUnknownHost);
  EXPECT_FALSE(event.GetResult("", &code));
  EXPECT_EQ(code, kResultUnknownHost);
  EXPECT_FALSE(event.SetResult("", 100));
  EXPECT_FALSE(event.SetResultAt(0, 100));
  EXPECT_TRUE(event.SetResult("Alpha", 3));
  EXPECT_TRUE(event.SetResult("ALPHA", 100));
  EXPECT_TRUE(event.SetResult("beta", 2));
  EXPECT_EQ(event.HostCount(), 2u);
  EXPECT_TRUE(event.GetResult("alpha", &code));
  EXPECT_EQ(code, 100);
  EXPECT_TRUE(event.SetResultAt(1, 5));
  EXPECT_TRUE(event.GetResult("BETA", &code));
  EXPECT_EQ(code, 5);
  EXPECT_FALSE(event.SetResultAt(2, 5));
}

TEST_F(CommandTrackerTest, ANamedWatchIsNotAddedTwiceForOneCommandAnUnnamedOneIs) {
  auto hosts = Hosts({"h1"});
  struct Case {
    const char* first;
    const char* second;
    bool added;
  } const cases[] = {{"w", "w", false}, {"w", "other", false}, {"w", "", true}, {"", "", true}};
  for (const Case& c : cases) {
    CCommandTracker fresh;
    CTestCommand sent;
    ASSERT_TRUE(fresh.AddWatch(c.first, 0, "", sent, hosts.data(), hosts.size()));
    EXPECT_EQ(fresh.AddWatch(c.second, 0, "", sent, hosts.data(), hosts.size()), c.added)
        << c.first << " then " << c.second;
    EXPECT_EQ(fresh.ActiveCount(), c.added ? 2u : 1u);
  }
  // A command that cannot be cloned cannot be sent again: no watch.
  CTarvixPipeCommand plain("PLAIN");
  EXPECT_FALSE(tracker.AddWatch("", 0, "", plain, hosts.data(), hosts.size()));
}

TEST_F(CommandTrackerTest, AResultNobodyWatchesIsIgnored) {
  Record("h1", command, 100);
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(tracker.ActiveCount() + tracker.IncompleteCount() + tracker.CompleteCount(), 0u);
}

TEST_F(CommandTrackerTest, ReactivatingAllTakesBackEveryHostNotReached) {
  auto hosts = Hosts({"h1", "h2", "h3"});
  ASSERT_TRUE(tracker.AddWatch("w", 0, "", command, hosts.data(), hosts.size()));
  Record("h1", command, 100);
  Record("h2", command, kResultFailed);
  Record("h3", command, kResultNotDelivered);
  ASSERT_EQ(tracker.IncompleteCount(), 1u);
  EXPECT_TRUE(tracker.ReactivateAll(command.GetId()));
  EXPECT_EQ(tracker.ActiveCount(), 1u);
  Record("h2", command, 100);
  EXPECT_EQ(recorder.events.size(), 1u) << "one of two results back";
  Record("h3", command, 100);
  EXPECT_EQ(recorder.events.back(), "w: h1=100 h2=100 h3=100");
  EXPECT_EQ(tracker.CompleteCount(), 1u);
  EXPECT_FALSE(tracker.ReactivateAll(command.GetId()));
}

// A processor that reactivates and "sends" on the spot, recording results
// on the walking thread: every watch incomplete at the start is visited
// once, though the walk moves them (some back into the incomplete list).
class CResend : public CCommandTracker::CWatchProcessor {
public:
  explicit CResend(CCommandTracker& tracker) : tracker_(tracker) {}
  bool Process(CCommandWatch& watch) override {
    visited.push_back(watch.Text());
    if (!tracker_.ReactivateHost(watch.CommandId(), "h2")) return true;
    // The host is still away for odd texts: back into the incomplete list.
    CCopyableTarvixPipeCommand* clone = watch.Command();
    clone->SetReturn(std::string(watch.Text()).back() % 2 ? kResultNotDelivered : 100);
    tracker_.RecordResult(HOST("h2"), *clone);
    return true;
  }
  std::vector<std::string> visited;

private:
  CCommandTracker& tracker_;
};

TEST_F(CommandTrackerTest, TheWalkVisitsEveryIncompleteWatchOnceWhileReactivationMovesThem) {
  auto hosts = Hosts({"h1", "h2"});
  std::vector<std::unique_ptr<CTestCommand>> commands;
  for (int i = 0; i < 6; ++i) {
    commands.push_back(std::make_unique<CTestCommand>());
    CTestCommand& c = *commands.back();
    ASSERT_TRUE(tracker.AddWatch(i % 3 ? "nightly" : "other", 0, std::to_string(i).c_str(), c,
                                 hosts.data(), hosts.size()));
    Record("h1", c, 100);
    Record("h2", c, kResultNotDelivered);
  }
  ASSERT_EQ(tracker.IncompleteCount(), 6u);
  CResend resend(tracker);
  tracker.ForEachIncomplete(resend, nullptr);
  EXPECT_EQ(resend.visited, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  EXPECT_EQ(tracker.CompleteCount(), 3u);    // even texts
  EXPECT_EQ(tracker.IncompleteCount(), 3u);  // odd: still away

  CResend named(tracker);
  tracker.ForEachIncomplete(named, "NIGHTLY");
  EXPECT_EQ(named.visited, (std::vector<std::string>{"1", "5"}));
}

TEST_F(CommandTrackerTest, OnlyTheNewestCompleteWatchesAreKept) {
  auto hosts = Hosts({"h1"});
  for (size_t i = 0; i < CCommandTracker::kKeptCompleteWatches + 10; ++i) {
    CTestCommand c;
    ASSERT_TRUE(tracker.AddWatch("", 0, "", c, hosts.data(), hosts.size()));
    Record("h1", c, 100);
  }
  EXPECT_EQ(tracker.CompleteCount(), CCommandTracker::kKeptCompleteWatches);
  EXPECT_EQ(tracker.ActiveCount(), 0u);
}

}  // namespace
}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
