// The LOG command in both directions and the pipe log's sends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commandset.h"
#include "logging/logcommand.h"
#include "logging/pipelog.h"

namespace tarvixlib {
namespace commands {
namespace {

std::unique_ptr<CMyStreamBuf> StreamOf(const std::string& text) {
  auto s = std::make_unique<CMyStreamBuf>();
  s->Write(text.data(), text.size());
  s->Seek(0, nullptr, 0);
  return s;
}

std::string ContentOf(CMyStream& stream) {
  stream.Sync();
  stream.Seek(0, nullptr, 0);
  std::string out;
  char piece[4096];
  for (size_t n; (n = stream.Read(piece, sizeof piece)) > 0;) out.append(piece, n);
  return out;
}

using Entries = std::vector<std::pair<uint32_t, std::string>>;

Entries EntriesOf(CMyLogBuf& buf) {
  Entries out;
  for (size_t i = 0; i < buf.Count(); ++i) out.emplace_back(buf.LevelAt(i), buf.TextAt(i));
  return out;
}

TEST(LogCommand, RequestCarriesOneLinePerEntry) {
  CLogCommand c;
  c.Buffer().EnableAllLevels();
  c.Buffer().Log(kLogAlert, "boom");
  c.Buffer().Log(kLogSys, "up");
  c.Buffer().Log(kLogInfo, "ends in LF\n");
  c.Buffer().Log(kLogWarn, "ends in CR LF\r\n");
  c.Buffer().Log(kLogDebug, "");
  c.Buffer().Log(0x12345678, "wide");
  auto reply = StreamOf("100 1536\n.\n");
  CMyStreamBuf out;
  EXPECT_EQ(c.Send(*reply, out, nullptr), 100);
  EXPECT_EQ(ContentOf(out),
            "LOG\n[000F] boom\n[F0000] up\n[0F00] ends in LF\n[00F0] ends in CR LF\n"
            "[F000] \n[12345678] wide\n.\n");
}

TEST(LogCommand, LineBreaksInsideATextCannotEndTheRequest) {
  CLogCommand c;
  c.Buffer().Log(kLogInfo, "Subject: hi\n.\nSCAN_EMAIL\r\nFILE:x");
  auto reply = StreamOf("100 1536\n.\n");
  CMyStreamBuf out;
  ASSERT_EQ(c.Send(*reply, out, nullptr), 100);
  std::string wire = ContentOf(out);
  EXPECT_EQ(wire, "LOG\n[0F00] Subject: hi . SCAN_EMAIL  FILE:x\n.\n");
  // And the receiver gets it back as one entry.
  CLogCommand server;
  auto in = StreamOf(wire.substr(4));
  CMyStreamBuf reply2;
  EXPECT_EQ(server.Process(*in, reply2, nullptr), 100);
  EXPECT_EQ(EntriesOf(server.Buffer()),
            (Entries{{kLogInfo, "Subject: hi . SCAN_EMAIL  FILE:x"}}));
}

TEST(LogCommand, ALongTextIsCutToWhatTheReceiverTakes) {
  CLogCommand c;
  c.Buffer().Log(kLogInfo, "%s", std::string(40000, 'a').c_str());
  c.Buffer().Log(kLogSys, "%s", std::string(40000, 's').c_str());
  c.Buffer().Log(kLogWarn, "after");
  auto reply = StreamOf("100 1536\n.\n");
  CMyStreamBuf out;
  ASSERT_EQ(c.Send(*reply, out, nullptr), 100);
  std::string wire = ContentOf(out);
  CLogCommand server;
  auto in = StreamOf(wire.substr(4));
  CMyStreamBuf reply2;
  ASSERT_EQ(server.Process(*in, reply2, nullptr), 100) << "every line within the limit";
  Entries got = EntriesOf(server.Buffer());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<uint32_t, std::string>{kLogInfo, std::string(0x8000 - 1 - 7, 'a')}));
  EXPECT_EQ(got[1].second, "[F0000] " + std::string(0x8000 - 1 - 8, 's'));
  EXPECT_EQ(got[2], (std::pair<uint32_t, std::string>{kLogWarn, "after"}));
}

TEST(LogCommand, ReceiverReadsLevelsAndTakesOtherLinesAtInfo) {
  struct {
    const char* line;
    uint32_t level;
    const char* text;
  } cases[] = {
      {"[00F0] disk full", kLogWarn, "disk full"},
      {"[000F] x", kLogAlert, "x"},
      {"[0f00] lower case hex", kLogInfo, "lower case hex"},
      {"[F0000] x", kLogInfo, "[F0000] x"},  // "]" not at position 5
      {"[00F0] ", kLogWarn, ""},             // seven characters
      {"[00F0]", kLogInfo, "[00F0]"},        // six
      {"[00F0]xyz", kLogWarn, "yz"},         // text from position 7
      {"[0G10] odd", 0, "odd"},              // hex stops at the first non-digit
      {"[zzzz] none", 0, "none"},
      {"plain text", kLogInfo, "plain text"},
      {" [00F0] indented", kLogInfo, " [00F0] indented"},
      {"100%s %n", kLogInfo, "100%s %n"},  // taken as text, never as a format
  };
  for (auto& c : cases) {
    CMyLogBuf buf;
    CLogCommand::TakeLine(buf, c.line, std::strlen(c.line));
    EXPECT_EQ(EntriesOf(buf), (Entries{{c.level, c.text}})) << c.line;
  }
  CMyLogBuf buf;
  CLogCommand::TakeLine(buf, "[F000] debug", 12);
  EXPECT_EQ(buf.Count(), 0u) << "the buffer's own filter drops dbg";
}

struct Received {
  int32_t code;
  std::string reply;
  Entries entries;
};

Received Receive(const std::string& body) {
  CCommandSet set;
  set.Add(new CLogCommand());
  auto in = StreamOf(body);
  CMyStreamBuf out;
  CTarvixPipeCommand* log = set.Find("LOG");
  int32_t code = log->Process(*in, out, nullptr);
  return {code, ContentOf(out), EntriesOf(static_cast<CLogCommand*>(log)->Buffer())};
}

TEST(LogCommand, ReceiverBodies) {
  Received r = Receive("[00F0] a\n\n\r\nplain\n[F000] dbg\n.\nNEXT\n");
  EXPECT_EQ(r.code, 100);
  EXPECT_EQ(r.reply, "100 1536\n.\n");
  EXPECT_EQ(r.entries, (Entries{{kLogWarn, "a"}, {kLogInfo, "plain"}}));

  struct {
    std::string body;
    int32_t code;
    size_t entries;
  } cases[] = {
      {".\n", 100, 0},
      {".", 100, 0},                            // last line without LF
      {"", 2, 0},                               // no terminator
      {"[00F0] a\n", 2, 1},                     // cut off
      {"..\n. \n.\n", 100, 2},                  // only "." ends it
      {std::string(0x8000 - 1, 'x') + "\n.\n", 100, 1},
      {std::string(0x8000, 'x') + "\n.\n", 2, 0},  // reaches the limit
  };
  for (auto& c : cases) {
    Received got = Receive(c.body);
    EXPECT_EQ(got.code, c.code) << c.body.substr(0, 20);
    EXPECT_EQ(got.entries.size(), c.entries) << c.body.substr(0, 20);
    if (c.code == 2) {
      EXPECT_EQ(got.reply, "") << "no reply to a failed request";
    }
  }
}

TEST(LogCommand, ReceiverStopsStoringAtItsBounds) {
  std::string body;
  for (size_t i = 0; i < CLogCommand::kMaxEntriesPerRequest + 5; ++i) body += "e\n";
  Received r = Receive(body + ".\nNEXT\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.entries.size(), CLogCommand::kMaxEntriesPerRequest);

  std::string line(0x7000, 'b');
  std::string big;
  size_t lines = CLogCommand::kMaxTextBytesPerRequest / line.size() + 2;
  for (size_t i = 0; i < lines; ++i) big += line + "\n";
  r = Receive(big + ".\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_LE(r.entries.size() * line.size(), CLogCommand::kMaxTextBytesPerRequest);
  EXPECT_GE(r.entries.size(), lines - 3);
}

TEST(LogCommand, TheWholeRequestIsReadEvenPastTheBounds) {
  // The request ends where its "." is, so the next one starts cleanly.
  std::string body;
  for (size_t i = 0; i < CLogCommand::kMaxEntriesPerRequest + 1; ++i) body += "e\n";
  body += ".\nNEXT\n";
  CLogCommand c;
  auto in = StreamOf(body);
  CMyStreamBuf out;
  EXPECT_EQ(c.Process(*in, out, nullptr), 2);
  CMyLineBuffer line;
  ASSERT_EQ(ReadWireLine(*in, line, kMaxParamLine), LineResult::kLine);
  EXPECT_STREQ(line.Text(), "NEXT");
}

// ---- the pipe log ----

struct Sent {
  std::vector<Entries> commands;
  std::vector<std::string> names;
  int32_t code = 100;
  std::atomic<int> inside{0};
  bool overlapped = false;
  CMyPipeLog* log = nullptr;  // logs into it from inside the send when set
};

int32_t Record(void* connection, CTarvixPipeCommand& command) {
  auto* sent = static_cast<Sent*>(connection);
  if (sent->inside.fetch_add(1) != 0) sent->overlapped = true;
  std::this_thread::yield();
  sent->names.push_back(command.GetName());
  sent->commands.push_back(EntriesOf(static_cast<CLogCommand&>(command).Buffer()));
  if (sent->log) sent->log->LogAlert("from inside the send");
  sent->inside.fetch_sub(1);
  return sent->code;
}

TEST(PipeLog, EveryPassingEntryIsOneLogCommand) {
  Sent sent;
  CMyPipeLog log(&sent, Record);
  EXPECT_EQ(log.Connection(), &sent);
  log.LogWarn("disk %s", "full");
  log.LogDebug("dropped by the pipe log");
  log.LogInfo("%d files", 3);
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(sent.names, (std::vector<std::string>{"LOG", "LOG"}));
  EXPECT_EQ(sent.commands, (std::vector<Entries>{{{kLogWarn, "disk full"}}, {{kLogInfo, "3 files"}}}));
  EXPECT_EQ(log.LastCode(), 100);
  sent.code = 2;
  log.LogAlert("x");
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(log.LastCode(), 2);
}

TEST(PipeLog, ADebugEntryLetThroughGoesOutWithoutEntries) {
  Sent sent;
  CMyPipeLog log(&sent, Record);
  log.SetLevel(kLogDebug);
  log.LogDebug("d");
  ASSERT_TRUE(log.Flush(20000));
  ASSERT_EQ(sent.commands.size(), 1u);
  EXPECT_TRUE(sent.commands[0].empty()) << "the command's new buffer drops dbg";
}

TEST(PipeLog, NoSendFunctionNoSendAndNoRecursion) {
  CMyPipeLog idle;
  idle.LogAlert("nowhere");  // must simply return
  EXPECT_EQ(idle.LastCode(), kReturnInitial);

  Sent sent;
  CMyPipeLog log;
  log.SetSendFunction(&sent, Record);
  sent.log = &log;
  log.LogAlert("outer");
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(sent.commands, (std::vector<Entries>{{{kLogAlert, "outer"}}}))
      << "the entry written inside the send is dropped, not sent again";
}

TEST(PipeLog, SendsLeaveOneAtATime) {
  Sent sent;
  CMyPipeLog log(&sent, Record);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.LogInfo("%d/%d", t, i);
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(sent.commands.size() + log.Dropped(), 200u);
  EXPECT_EQ(log.Dropped(), 0u) << "200 lines fit the queue";
  EXPECT_FALSE(sent.overlapped);
}

// A service that holds every LOG until the test lets go, or until the
// sending thread's cancel event (the pipe log's stop) ends the send.
struct Held {
  platform::OsHandle release = platform::CreateEventObject(true, false);
  std::atomic<int> entered{0};
  std::atomic<int> cancelled{0};
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::string>> lines;  // in the order sent
  bool ready = true;
  ~Held() { platform::CloseOsHandle(release); }
  void Let() { platform::SetEventObject(release); }
  Entries Lines() {
    std::lock_guard<std::mutex> hold(lock);
    return lines;
  }
};

int32_t SendHeld(void* connection, CTarvixPipeCommand& command) {
  auto* held = static_cast<Held*>(connection);
  ++held->entered;
  platform::OsHandle waits[2] = {held->release, CMyCancelScope::Current()};
  if (platform::WaitForAny(waits, waits[1] ? 2 : 1, 60000) != 0) {
    ++held->cancelled;
    return kReturnFailed;
  }
  std::lock_guard<std::mutex> hold(held->lock);
  for (const auto& e : EntriesOf(static_cast<CLogCommand&>(command).Buffer()))
    held->lines.push_back(e);
  return 100;
}

bool HeldReady(void* connection) { return static_cast<Held*>(connection)->ready; }

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  for (int waited = 0; waited < ms && !done(); waited += 5) platform::SleepMs(5);
  return done();
}

// Writers never wait for the service: while one LOG is held, every further
// line is queued and the writer goes on; the lines then leave in order.
TEST(PipeLog, AWriterNeverWaitsForAHeldSend) {
  Held held;
  CMyPipeLog log(&held, SendHeld);
  log.LogInfo("line %d", 0);
  ASSERT_TRUE(WaitFor([&] { return held.entered == 1; }));
  std::atomic<bool> written{false};
  std::thread outlook([&] {
    for (int i = 1; i < 100; ++i) log.LogInfo("line %d", i);
    written = true;
  });
  bool writtenWhileHeld = WaitFor([&] { return written.load(); }, 10000);
  EXPECT_TRUE(writtenWhileHeld) << "a writer waited for the held LOG";
  EXPECT_EQ(log.QueuedLines(), 99u);
  held.Let();
  outlook.join();
  ASSERT_TRUE(log.Flush(20000));
  Entries lines = held.Lines();
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i].second, "line " + std::to_string(i));
  EXPECT_EQ(log.Dropped(), 0u);
}

// The queue is bounded in lines and in bytes; what does not fit is dropped
// and counted, and the next line that fits is preceded by a warning that
// says how many were dropped.
TEST(PipeLog, AFullQueueDropsCountsAndTellsInALaterLine) {
  struct Case {
    const char* why;
    size_t length;   // of each line's text
    size_t written;  // lines written while the first is held
    size_t queued;   // lines the queue then holds
  } const cases[] = {
      {"bounded in lines", 10, CMyPipeLog::kMaxQueuedLines + 40, CMyPipeLog::kMaxQueuedLines},
      {"bounded in bytes", 8000, 100, CMyPipeLog::kMaxQueuedBytes / 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Held held;
    CMyPipeLog log(&held, SendHeld);
    std::string text(c.length - 4, 'x');
    log.LogInfo("held");
    ASSERT_TRUE(WaitFor([&] { return held.entered == 1; }));
    for (size_t i = 0; i < c.written; ++i) log.LogInfo("%04u%s", static_cast<unsigned>(i), text.c_str());
    EXPECT_EQ(log.QueuedLines(), c.queued);
    EXPECT_LE(log.QueuedBytes(), CMyPipeLog::kMaxQueuedBytes);
    EXPECT_EQ(log.Dropped(), c.written - c.queued);
    held.Let();
    ASSERT_TRUE(log.Flush(20000));
    log.LogInfo("after");
    ASSERT_TRUE(log.Flush(20000));
    Entries lines = held.Lines();
    ASSERT_EQ(lines.size(), 1 + c.queued + 2);
    for (size_t i = 0; i < c.queued; ++i)
      EXPECT_EQ(lines[1 + i].second.substr(0, 4), std::string(4 - std::to_string(i).size(), '0') + std::to_string(i));
    EXPECT_EQ(lines[lines.size() - 2],
              (std::pair<uint32_t, std::string>{
                  kLogWarn, std::to_string(c.written - c.queued) +
                                " log lines were dropped (the service was held off or too slow)"}));
    EXPECT_EQ(lines.back().second, "after");
  }
}

// While the service is held off no line is sent, not even one queued
// before: each is dropped and counted, and told of once it is back.
TEST(PipeLog, LinesAreDroppedWhileTheServiceIsHeldOff) {
  Held held;
  held.Let();
  CMyPipeLog log(&held, SendHeld, HeldReady);
  held.ready = false;
  log.LogWarn("one");
  log.LogWarn("two");
  EXPECT_TRUE(log.Flush(20000));
  EXPECT_EQ(held.entered, 0) << "nothing was sent to a service held off";
  EXPECT_EQ(log.Dropped(), 2u);
  held.ready = true;
  log.LogWarn("three");
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(held.Lines(),
            (Entries{{kLogWarn, "2 log lines were dropped (the service was held off or too slow)"},
                     {kLogWarn, "three"}}));
}

// The sender starts with the first line and stops with the log: the stop
// ends a held send through the sender's cancel event, without a forced end.
TEST(PipeLog, TheSenderStopsWithTheLogEndingAHeldSend) {
  Held held;
  uint32_t forcedBefore = CWorkThread::ForcedEnds();
  {
    CMyPipeLog log(&held, SendHeld);
    log.LogInfo("held for ever");
    log.LogInfo("still queued");
    ASSERT_TRUE(WaitFor([&] { return held.entered == 1; }));
  }
  EXPECT_EQ(held.cancelled, 1) << "the stop ended the send";
  EXPECT_EQ(held.entered, 1) << "what was still queued was dropped";
  EXPECT_EQ(CWorkThread::ForcedEnds(), forcedBefore);

  // A new send function takes over from the old one: the old one's send in
  // progress ends, queued lines go to the new one.
  Held first, second;
  second.Let();
  CMyPipeLog log(&first, SendHeld);
  log.LogInfo("a");
  ASSERT_TRUE(WaitFor([&] { return first.entered == 1; }));
  log.LogInfo("b");
  log.SetSendFunction(&second, SendHeld);
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(first.cancelled, 1);
  EXPECT_EQ(second.Lines(), (Entries{{kLogInfo, "b"}}));
}

// The pipe log's command over a real exchange: the receiving side's buffer
// gets what the sending side logged.
struct Loopback {
  CLogCommand server;
  std::string request;
};

int32_t SendThroughServer(void* connection, CTarvixPipeCommand& command) {
  auto* loop = static_cast<Loopback*>(connection);
  CMyStreamBuf toServer;
  auto noReply = StreamOf("");
  command.Send(*noReply, toServer, nullptr);  // writes the request, finds no reply
  loop->request = ContentOf(toServer);
  auto in = StreamOf(loop->request.substr(loop->request.find('\n') + 1));
  CMyStreamBuf reply;
  loop->server.Process(*in, reply, nullptr);
  auto back = StreamOf(ContentOf(reply));
  CMyStreamBuf again;
  // A second send with the real reply, as a client would see it.
  return command.Send(*back, again, nullptr);
}

TEST(PipeLog, EntriesArriveAtTheReceiver) {
  Loopback loop;
  CMyPipeLog log(&loop, SendThroughServer);
  log.SetLevel(kLogDebug);
  log.Log(kLogSys, "service %s", "started");
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(loop.request, "LOG\n[F0000] service started\n.\n");
  EXPECT_EQ(EntriesOf(loop.server.Buffer()), (Entries{{kLogInfo, "[F0000] service started"}}))
      << "sys arrives as info with its bracket";
  EXPECT_EQ(log.LastCode(), 100);
  log.Log(kLogWarn, "w");
  ASSERT_TRUE(log.Flush(20000));
  EXPECT_EQ(EntriesOf(loop.server.Buffer()), (Entries{{kLogWarn, "w"}})) << "cleared per request";
}

}  // namespace
}  // namespace commands
}  // namespace tarvixlib
