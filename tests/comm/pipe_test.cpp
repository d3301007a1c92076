// The pipe connection under wine: opening with its retry rules against a
// missing, a hung and a real server end, the handshake in both roles over a
// real pipe, waking waits, and the TCP variant on loopback.
#include "comm/tarvixpipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/params.h"
#include "foundation/byteorder.h"
#include "kit/names.h"
#include "kit/pipes.h"

namespace tarvixlib {
namespace comm {
namespace {

using testkit::CPipeServer;
using testkit::UniquePipeName;

ConnectParams AddinParams() {
  ConnectParams p;
  p.appType = kMailAddinType;
  p.processId = GetCurrentProcessId();
  return p;
}

std::string PathOf(const std::string& name) {
  return PipePath(kLocalHost, name.c_str()).GetString();
}

// Lends a handle that someone else owns (the pipe server) to a pipe for
// the scope, and takes it back without closing it.
class CLent {
public:
  CLent(TarvixPipe& pipe, HANDLE h, uint32_t limitMs) : pipe_(pipe) {
    pipe_.Attach(OwnPipe(h), nullptr, limitMs);
  }
  ~CLent() {
    ConnectionHandle back = pipe_.Detach().Release();
    (void)back;
  }

private:
  TarvixPipe& pipe_;
};

// Raw overlapped I/O for the scripted server ends.
bool RawWrite(HANDLE h, const void* data, DWORD length) {
  TarvixPipe pipe;
  CLent lent(pipe, h, 5000);
  return pipe.WriteStream().WriteBuffered(data, length) == length &&
         pipe.WriteStream().FlushWriteBuffer() >= 0;
}
bool RawRead(HANDLE h, void* data, DWORD length) {
  TarvixPipe pipe;
  CLent lent(pipe, h, 5000);
  return pipe.ReadStream().ReadExact(data, length);
}

// A client end of the pipe, opened the way OpenPipe does but without the
// handshake.
CUniqueConnection OpenClientEnd(const std::string& name) {
  return OwnPipe(CreateFileA(PathOf(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
}

TEST(OpenPipe, NoServiceFailsAtOnceAfterFiveAttempts) {
  CTarvixConnection connection;
  std::string name = UniquePipeName("missing");
  uint64_t t0 = GetTickCount64();
  EXPECT_FALSE(connection.OpenPipe(".", name.c_str(), AddinParams()));
  uint64_t took = GetTickCount64() - t0;
  EXPECT_LT(took, 400u) << "a missing pipe is not waited for";
  EXPECT_EQ(connection.LastOpenAttempts(), 5u);
  EXPECT_TRUE(connection.HostAnswered()) << "file not found: the host answered";
  EXPECT_FALSE(connection.IsOpen());
}

TEST(OpenPipe, HandshakeWithARealServerEndInBothRoles) {
  std::string name = UniquePipeName("served");
  std::atomic<uint32_t> clientType{0}, clientPid{0};
  std::atomic<int> serverResult{1};
  {
    CPipeServer server(PathOf(name), 1, [&](HANDLE h) {
      CTarvixConnection end;
      CLent lent(end, h, 5000);
      serverResult = static_cast<int>(end.ServerHandshake(kServiceType));
      clientType = end.PeerAppType();
      clientPid = end.PeerProcessId();
      // Say one line on the connection, then let the client close.
      end.WriteStream().WriteBuffered("100 OK\r\n", 8);
      end.WriteStream().FlushWriteBuffer();
      char c;
      end.ReadStream().ReadExact(&c, 1);
    });
    CTarvixConnection connection;
    ASSERT_TRUE(connection.OpenPipe(".", name.c_str(), AddinParams()));
    EXPECT_EQ(connection.PeerAppType(), kServiceType);
    EXPECT_EQ(connection.PeerProcessId(), GetCurrentProcessId());
    EXPECT_STREQ(connection.PeerDisplayName(), ".") << "whatever names the server sent";
    EXPECT_TRUE(connection.HostAnswered());
    EXPECT_EQ(connection.LastOpenAttempts(), 1u);
    char line[9] = {};
    ASSERT_TRUE(connection.ReadStream().ReadExact(line, 8));
    EXPECT_STREQ(line, "100 OK\r\n");
    connection.Close();
    EXPECT_FALSE(connection.IsOpen());
  }
  EXPECT_EQ(serverResult.load(), 0);
  EXPECT_EQ(clientType.load(), kMailAddinType);
  EXPECT_EQ(clientPid.load(), GetCurrentProcessId());
}

TEST(OpenPipe, AVersionTwoServerIsAnsweredWithZeroOnEveryAttempt) {
  std::string name = UniquePipeName("v2");
  std::vector<uint32_t> answers;
  std::mutex lock;
  CPipeServer server(PathOf(name), 5, [&](HANDLE h) {
    uint32_t version = 2, answer = 0xFFFF;
    RawWrite(h, &version, 4);
    if (RawRead(h, &answer, 4)) {
      std::lock_guard<std::mutex> guard(lock);
      answers.push_back(answer);
    }
  });
  CTarvixConnection connection;
  EXPECT_FALSE(connection.OpenPipe(".", name.c_str(), AddinParams()));
  EXPECT_FALSE(connection.IsOpen());
  EXPECT_LE(connection.LastOpenAttempts(), 5u);
  Sleep(100);
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_FALSE(answers.empty());
  for (uint32_t a : answers) EXPECT_EQ(a, kHandshakeRefused);
}

// Sends its handshake one byte per pause, each pause within the I/O limit.
void TrickleHandshake(HANDLE h) {
  IdentityRecord record;
  IdentityFields fields;
  fields.appType = kServiceType;
  BuildIdentityRecord(fields, record);
  uint8_t hello[8 + kIdentityRecordSize];
  StoreLe32(hello, kHandshakeVersion);
  StoreLe32(hello + 4, kIdentityWireLength);
  std::memcpy(hello + 8, record.bytes, sizeof record.bytes);
  for (uint8_t byte : hello) {
    if (!RawWrite(h, &byte, 1)) return;  // the client gave up
    Sleep(50);
  }
}

// A server that says nothing, or one that trickles its handshake: every
// attempt ends once its limit has passed in all (the trickled handshake
// alone would take 23 s).
TEST(OpenPipe, AHungOrTricklingServerReleasesTheCallerAfterTheTimeLimit) {
  struct {
    const char* what;
    CPipeServer::Serve serve;
  } cases[] = {
      {"hung", [](HANDLE h) {
         char c;
         RawRead(h, &c, 1);  // says nothing; returns when the client goes away
       }},
      {"trickling", TrickleHandshake},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = UniquePipeName(c.what);
    CPipeServer server(PathOf(name), 5, c.serve);
    CTarvixConnection connection;
    connection.SetConnectTimeLimit(300);
    uint64_t t0 = GetTickCount64();
    EXPECT_FALSE(connection.OpenPipe(".", name.c_str(), AddinParams()));
    uint64_t took = GetTickCount64() - t0;
    EXPECT_GE(took, 250u) << "an attempt is granted its limit";
    EXPECT_LT(took, 6000u) << "five attempts at most, each bounded by 300 ms in all";
    EXPECT_FALSE(connection.IsOpen());
  }
}

TEST(OpenPipe, ASignalledCancelEventMakesNoAttempt) {
  CUniqueHandle cancel(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  CTarvixConnection connection;
  connection.SetCancelEvent(cancel.Get());
  EXPECT_FALSE(connection.OpenPipe(".", UniquePipeName("cancel").c_str(), AddinParams()));
  EXPECT_EQ(connection.LastOpenAttempts(), 0u);
}

TEST(TarvixPipe, SignallingTheCurrentEventEndsAWaitingRead) {
  std::string name = UniquePipeName("wake");
  CPipeServer server(PathOf(name), 1, [](HANDLE h) {
    char c;
    RawRead(h, &c, 1);
  });
  CUniqueConnection client = OpenClientEnd(name);
  ASSERT_TRUE(client);
  TarvixPipe pipe;
  pipe.Attach(std::move(client), nullptr, 60000);
  EXPECT_EQ(pipe.CurrentEvent(), pipe.OwnEvent()) << "no event given: the own one";
  std::thread waker([&] {
    Sleep(150);
    SetEvent(pipe.CurrentEvent());
  });
  uint64_t t0 = GetTickCount64();
  char c;
  EXPECT_FALSE(pipe.ReadStream().ReadExact(&c, 1));
  EXPECT_LT(GetTickCount64() - t0, 10000u);
  waker.join();
  pipe.Close();
  EXPECT_FALSE(pipe.IsOpen());
}

TEST(TarvixPipe, AttachDetachAndTakeOver) {
  std::string name = UniquePipeName("handover");
  CPipeServer server(PathOf(name), 1, [](HANDLE h) {
    RawWrite(h, "xy", 2);
    char c;
    RawRead(h, &c, 1);
  });
  CUniqueConnection opened = OpenClientEnd(name);
  ASSERT_TRUE(opened);
  platform::FileHandle client = opened.Get().value;
  CUniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  TarvixPipe first, second;
  first.Attach(std::move(opened), event.Get(), 7000);
  EXPECT_EQ(first.IoTimeLimit(), 7000u);
  EXPECT_EQ(first.CurrentEvent(), event.Get());
  char c = 0;
  ASSERT_TRUE(first.ReadStream().ReadExact(&c, 1));
  EXPECT_EQ(c, 'x');

  second.TakeOver(first);
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(first.CurrentEvent(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(second.Handle(), client);
  EXPECT_EQ(second.CurrentEvent(), event.Get());
  EXPECT_EQ(second.IoTimeLimit(), TarvixPipe::kDefaultIoTimeLimit) << "time limit unchanged";
  // The byte the first pipe had buffered is not replayed; the stream goes on
  // from the handle.
  CUniqueConnection back = second.Detach();
  EXPECT_EQ(back.Get().value, client);
  EXPECT_FALSE(second.IsOpen());
  DWORD flags;
  EXPECT_TRUE(GetNamedPipeHandleStateA(client, &flags, nullptr, nullptr, nullptr, nullptr, 0))
      << "detaching closes nothing";
  second.Attach(std::move(back), nullptr, 0);
  second.Close();
  EXPECT_FALSE(GetNamedPipeHandleStateA(client, &flags, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(WaitForSingleObject(event.Get(), 0), WAIT_TIMEOUT)
      << "a caller's event is never signalled";
}

// ---- the time an exchange may take ----

// Writes `bytes` down the server end in pieces of `piece` bytes, pausing
// `pauseMs` after each; stops early when the client has gone.
void WritePaced(HANDLE h, const std::string& bytes, size_t piece, DWORD pauseMs) {
  TarvixPipe end;
  CLent lent(end, h, 5000);
  for (size_t at = 0; at < bytes.size(); at += piece) {
    size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
    if (end.WriteStream().WriteBuffered(bytes.data() + at, n) != n ||
        end.WriteStream().FlushWriteBuffer() < 0)
      return;
    if (pauseMs) Sleep(pauseMs);
  }
}

// Lines without end, however fast they come, end the exchange once its I/O
// limit has passed: their bytes earn no time, not even at a floor rate at
// which each KiB would pay for a second. The reader here takes lines with
// no bound of its own, so that only the clock ends it.
TEST(Exchange, LinesWithoutEndEndAtTheIoLimitHoweverFastTheyCome) {
  for (std::string unit : {"\n", "x:1\n"}) {
    SCOPED_TRACE(unit);
    std::string chunk;
    while (chunk.size() < 4096) chunk += unit;
    std::string name = UniquePipeName("flood");
    // As fast as the pipe takes them, for 20 s unless the client goes.
    CPipeServer server(PathOf(name), 1, [&chunk](HANDLE h) {
      TarvixPipe end;
      CLent lent(end, h, 5000);
      for (uint64_t t0 = GetTickCount64(); GetTickCount64() - t0 < 20000;)
        if (end.WriteStream().WriteBuffered(chunk.data(), chunk.size()) != chunk.size() ||
            end.WriteStream().FlushWriteBuffer() < 0)
          return;
    });
    TarvixPipe pipe;
    pipe.Attach(OpenClientEnd(name), nullptr, 500);
    ASSERT_TRUE(pipe.IsOpen());
    pipe.Exchange().SetFloorRate(1024);
    uint64_t t0 = GetTickCount64();
    pipe.BeginExchange();
    CMyLineBuffer line;
    uint64_t lines = 0;
    while (commands::ReadWireLine(pipe.ReadStream(), line, commands::kMaxParamLine) ==
           commands::LineResult::kLine)
      ++lines;
    pipe.EndExchange();
    uint64_t took = GetTickCount64() - t0;
    EXPECT_TRUE(pipe.Exchange().TimedOut());
    EXPECT_GT(lines, 1000u) << "the lines did flow";
    EXPECT_GE(took, 450u) << "the I/O limit is granted";
    EXPECT_LT(took, 5000u);
    pipe.Close();
  }
}

// The same bytes at the same pace, 10 KB a second for 3 s against an I/O
// limit of 1 s: as the content of a DATA block they earn the exchange the
// time they need (at 2000 bytes a second, 15 s), as parameter lines they
// earn none and the exchange ends at its I/O limit.
TEST(Exchange, DataBytesEarnTheirTimeLinesEarnNone) {
  std::string data = "DATA 30000\n" + std::string(30000, 'd') + ".\n";
  std::string lines;
  while (lines.size() < 30000) lines += "SCANRET:x\n";
  lines += ".\n";
  const struct {
    const char* what;
    const std::string& reply;
    bool earns;
  } cases[] = {{"a DATA block", data, true}, {"parameter lines", lines, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = UniquePipeName("paced");
    const std::string& reply = c.reply;
    CPipeServer server(PathOf(name), 1, [&reply](HANDLE h) { WritePaced(h, reply, 1000, 100); });
    TarvixPipe pipe;
    pipe.Attach(OpenClientEnd(name), nullptr, 1000);
    ASSERT_TRUE(pipe.IsOpen());
    pipe.Exchange().SetFloorRate(2000);
    commands::CCommandParams block;
    commands::CStringParam scanret("SCANRET", "");
    commands::CBinaryParam content;
    block.Add(&scanret);
    block.Add(&content);
    uint64_t t0 = GetTickCount64();
    pipe.BeginExchange();
    bool ok = block.ReadBlock(pipe.ReadStream());
    pipe.EndExchange();
    uint64_t took = GetTickCount64() - t0;
    if (c.earns) {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(pipe.Exchange().TimedOut());
      EXPECT_EQ(content.Stream().GetSize(), 30000);
      EXPECT_GE(took, 2000u) << "the block took its time";
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(pipe.Exchange().TimedOut());
      EXPECT_LT(took, 2500u) << "the whole reply takes 3 s";
    }
    pipe.Close();
  }
}

// The same holds for what we write: 1 MiB to a service that takes 32 KiB
// every 100 ms (3 s and more) against an I/O limit of 1 s earns its time
// as the content of a DATA block (at 100 KiB a second, 10 s), and none as
// one parameter's value.
TEST(Exchange, WrittenDataBytesEarnTheirTimeAValueNone) {
  const size_t kSize = 1u << 20;
  const struct {
    const char* what;
    bool earns;
  } cases[] = {{"a DATA block", true}, {"a value", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = UniquePipeName("slowreader");
    std::atomic<size_t> received{0};
    CPipeServer server(PathOf(name), 1, [&received](HANDLE h) {
      TarvixPipe end;
      CLent lent(end, h, 5000);
      std::string piece(32768, '\0');
      for (size_t n; (n = end.ReadStream().ReadBuffered(&piece[0], piece.size())) > 0;) {
        received += n;
        Sleep(100);
      }
    });
    TarvixPipe pipe;
    pipe.Attach(OpenClientEnd(name), nullptr, 1000);
    ASSERT_TRUE(pipe.IsOpen());
    pipe.Exchange().SetFloorRate(100 * 1024);
    commands::CCommandParams block;
    commands::CBinaryParam content;
    commands::CStringParam value("SCANRET", "");
    if (c.earns) {
      ASSERT_TRUE(content.SetBytes(std::string(kSize, 'd').data(), kSize));
      block.Add(&content);
    } else {
      value.Set(std::string(kSize - 100, 'v').c_str());
      block.Add(&value);
    }
    uint64_t t0 = GetTickCount64();
    pipe.BeginExchange();
    bool ok = block.WriteBlock(pipe.WriteStream()) && commands::WriteTerminator(pipe.WriteStream());
    pipe.EndExchange();
    uint64_t took = GetTickCount64() - t0;
    pipe.Close();
    if (c.earns) {
      EXPECT_TRUE(ok);
      EXPECT_FALSE(pipe.Exchange().TimedOut());
      EXPECT_GE(took, 2000u) << "the service took its time";
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(pipe.Exchange().TimedOut());
      EXPECT_LT(took, 2500u) << "the whole value takes 3 s";
      EXPECT_LT(received.load(), kSize);
    }
  }
}

TEST(HostNames, DisplayRule) {
  EXPECT_STREQ(DisplayHostName(".").GetString(), ".");
  EXPECT_STREQ(DisplayHostName("server.example.test").GetString(), "server.example.test");
  EXPECT_STREQ(DisplayHostName("no-such-host-xyz.invalid").GetString(), "no-such-host-xyz.invalid");
}

TEST(OpenSocket, HandshakeOverLoopback) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  CUniqueSocket listening(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(listening);
  SOCKET listener = listening.Get();
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  uint16_t port = ntohs(address.sin_port);

  std::atomic<int> serverResult{1};
  std::atomic<uint32_t> clientType{0};
  std::thread server([&] {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    CTarvixConnection end(true);
    end.Attach(OwnSocket(reinterpret_cast<platform::FileHandle>(s)), nullptr, 5000);
    serverResult = static_cast<int>(end.ServerHandshake(kServiceType));
    clientType = end.PeerAppType();
    char c;
    end.ReadStream().ReadExact(&c, 1);
    end.Close();
  });
  CTarvixConnection connection;
  EXPECT_TRUE(connection.OpenSocket("127.0.0.1", port, AddinParams()));
  EXPECT_TRUE(connection.IsSocket());
  EXPECT_EQ(connection.PeerAppType(), kServiceType);
  EXPECT_EQ(connection.ConnectTimeLimit(), 300000u);
  connection.Close();
  server.join();
  EXPECT_EQ(serverResult.load(), 0);
  EXPECT_EQ(clientType.load(), kMailAddinType);
}

}  // namespace
}  // namespace comm
}  // namespace tarvixlib
