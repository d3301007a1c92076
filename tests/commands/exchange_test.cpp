// Send and Process: the exact bytes each side writes, the codes each ends
// with, and the two talking to each other over an in-memory pipe pair.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "commands/command.h"
#include "test_commands.h"
#include "test_streams.h"

namespace tarvixlib {
namespace commands {
namespace {

using testing_::ContentOf;
using testing_::EchoCommand;
using testing_::EchoWithReplyDataCommand;
using testing_::LimitedSink;
using testing_::PipePair;
using testing_::SpillFolder;
using testing_::StreamOf;

// ---- Send against a canned reply ----

struct SendResult {
  // What Send returned: 100 for a complete successful reply, 2 for any failure on the wire, and
  // otherwise the code the status line carried.
  int32_t code;
  std::string written;
};

// Send reads the canned reply from `in` and writes its request into a fresh memory buffer, so one
// call shows both the bytes written and the code that reading the reply gave; no context is
// passed.
SendResult SendWith(CTarvixPipeCommand& command, const std::string& reply) {
  auto in = StreamOf(reply);
  CMyStreamBuf out;
  int32_t code = command.Send(*in, out, nullptr);
  return {code, ContentOf(out)};
}

TEST(Send, WritesNameBlockAndTerminator) {
  EchoCommand c;
  c.flag.Set(true);
  c.number.Set(-3);
  c.small.Set(9);
  c.sigid.Set(42);
  c.big.Set(1ull << 40);
  c.text.Set("report.pdf");
  c.data.SetBytes("xyz", 3);
  // The request lists the parameters in their declared order; the DATA line gives the byte count,
  // and the three bytes follow with no LF of their own before the ".\n" terminator.
  SendResult r = SendWith(c, "100 1536\n.\n");
  EXPECT_EQ(r.code, 100);
  EXPECT_EQ(r.written,
            "ECHO\nFLAG:yes\nNUMBER:-3\nSMALL:9\nSIGID:42\nBIG:1099511627776\n"
            "TEXT:report.pdf\nDATA 3\nxyz.\n");
  // The text id comes from the code (100 pairs with 1536), not from the "1536" on the wire, which
  // is kept only as the return text.
  EXPECT_EQ(c.GetReturnMessage(), CReturnMessage(100, 1536));
  EXPECT_STREQ(c.GetReturnText().GetString(), "1536");
}

// A trailing LF or CRLF on the name is dropped, so there is never a second LF; any other CR or LF
// becomes a blank, e.g. "A\r\n.\nB\n" gives "A", blank, blank, ".", blank, "B" and then the one
// LF.
TEST(Send, NameLinesAndWhatTheyBecome) {
  struct {
    const char* name;
    const char* line;
  } cases[] = {
      {"NOP", "NOP\n"},
      {"NOP\n", "NOP\n"},      // no second LF
      {"NOP\r\n", "NOP\n"},
      {"", "\n"},
      {"A\nB", "A B\n"},       // no line of its own
      {"A\r\n.\nB\n", "A  . B\n"},
  };
  for (auto& c : cases) {
    // A command built with 0 has no request parameters, so the whole request is the name line and
    // the terminator.
    CTarvixPipeCommand command(c.name, 0);
    SendResult r = SendWith(command, "100 1536\n.\n");
    EXPECT_EQ(r.written, std::string(c.line) + ".\n") << c.name;
  }
}

// Worked cases: a status line without a blank, an empty reply, a missing terminator or an
// unexpected LISTEND each end with code 2 and id 1537; text that is no number gives code 0; a
// number too large for int32 gives INT32_MAX; codes with no known text id (7, 101, -5) give id 0.
TEST(Send, StatusLinesAndTheCodesTheyGive) {
  struct {
    const char* reply;
    int32_t code;
    int32_t textId;
    const char* returnText;
  } cases[] = {
      {"100 1536\n.\n", 100, 1536, "1536"},
      {"100 9999\n.\n", 100, 1536, "9999"},  // the received id is not kept
      {"100\n.\n", 2, 1537, ""},             // no blank
      {"100 \n.\n", 100, 1536, ""},
      {"2 1537\n.\n", 2, 1537, "1537"},
      {"7 \n.\n", 7, 0, ""},
      {"101 Unknown command\n.\n", 101, 0, "Unknown command"},
      {"-5 x\n.\n", -5, 0, "x"},
      {"abc def\n.\n", 0, 0, "def"},
      {"250 a b c\r\n.\r\n", 250, 1539, "a b c"},
      {"99999999999 x\n.\n", INT32_MAX, 0, "x"},
      {"", 2, 1537, ""},
      {"100 1536\n", 2, 1537, "1536"},         // no terminator
      {"100 1536\nLISTEND\n.\n", 2, 1537, "1536"},
  };
  for (auto& c : cases) {
    CTarvixPipeCommand command("X", 0);
    SendResult r = SendWith(command, c.reply);
    EXPECT_EQ(r.code, c.code) << c.reply;
    // Even when the code is forced to 2, the return text already read stays, as the "no
    // terminator" case keeps "1536".
    EXPECT_EQ(command.GetReturnMessage(), CReturnMessage(c.code, c.textId)) << c.reply;
    EXPECT_STREQ(command.GetReturnText().GetString(), c.returnText) << c.reply;
  }
}

// One command reading reply after reply: each status line's text replaces
// the last one, an equal text included, and a line without a blank leaves
// no text.
TEST(Send, EachStatusLineSetsTheReturnText) {
  // The same command object reads every reply in turn, so the return text read from one reply must
  // not survive into the next.
  CTarvixPipeCommand command("X", 0);
  const struct {
    const char* reply;
    const char* returnText;
  } replies[] = {{"100 1536\n.\n", "1536"}, {"100 1536\n.\n", "1536"}, {"100 \n.\n", ""},
                 {"2 x\n.\n", "x"},          {"100\n.\n", ""},          {"100 1536\n.\n", "1536"},
                 {"", ""},                    {"7 a longer text than before\n.\n", "a longer text than before"},
                 {"7 a\n.\n", "a"}};
  for (const auto& r : replies) {
    SendWith(command, r.reply);
    EXPECT_STREQ(command.GetReturnText().GetString(), r.returnText) << r.reply;
  }
}

TEST(Send, StatusLineLimit) {
  // "100 " plus kMaxStatusLine - 5 sevens makes a line of kMaxStatusLine - 1 characters without
  // its LF, the longest one accepted; the second command gets one character more and fails with
  // code 2.
  std::string fits = "100 " + std::string(kMaxStatusLine - 1 - 4, '7');
  CTarvixPipeCommand a("X", 0);
  EXPECT_EQ(SendWith(a, fits + "\n.\n").code, 100);
  CTarvixPipeCommand b("X", 0);
  EXPECT_EQ(SendWith(b, fits + "7\n.\n").code, 2);
}

TEST(Send, AReplyCutOffAnywhereEndsWithCode2) {
  const std::string reply =
      "100 1536\nR_FLAG:yes\nR_NUMBER:-9\nR_TEXT:abc\nLISTSTART\nX:1\nLISTEND\n"
      "DATA 4\nwxyzR_SIGID:77\n.\n";
  // Every cut short of the whole fails; the one that drops only the last LF
  // is a complete reply (checked below).
  for (size_t cut = 0; cut + 1 < reply.size(); ++cut) {
    EchoWithReplyDataCommand c;
    // cut runs from 0 to size - 2, so every prefix lacks at least the final ".\n", including
    // prefixes that stop inside the DATA bytes or inside the list.
    EXPECT_EQ(SendWith(c, reply.substr(0, cut)).code, 2) << "cut at " << cut;
  }
  EchoWithReplyDataCommand whole;
  EXPECT_EQ(SendWith(whole, reply).code, 100);
  // The four DATA bytes "wxyz" run straight into "R_SIGID:77" with no LF, so 77 shows that the
  // reader counted exactly four bytes before taking the next line.
  EXPECT_EQ(whole.rSigid.Get(), 77u);
  // The last line may end without LF.
  EchoWithReplyDataCommand noLf;
  EXPECT_EQ(SendWith(noLf, reply.substr(0, reply.size() - 1)).code, 100);
}

// Both response values hold something non-default before the send, so the results show which
// values a failed reply overwrites.
TEST(Send, ResponseParametersTakeDefaultsFromAFailedReply) {
  EchoCommand c;
  c.rText.Set("stale");
  c.rNumber.Set(55);
  // The reply has no terminator, so the send fails with code 2, yet R_NUMBER:4 has already been
  // applied.
  EXPECT_EQ(SendWith(c, "100 1536\nR_NUMBER:4\n").code, 2);
  EXPECT_EQ(c.rNumber.Get(), 4) << "what arrived is taken";
  EXPECT_STREQ(c.rText.Get().GetString(), "none") << "what did not arrive is the default";
}

TEST(Send, AReplyHoldingMoreDataThanItsBoundEndsWithCode2) {
  SpillFolder folder;
  EchoWithReplyDataCommand c;
  // Worked bound: 100000 bytes for all DATA blocks of one reply together, with a spill threshold
  // of 1000; the first reply's 60000 bytes spill to one file, and 60000 + 40001 = 100001 in the
  // second reply passes the bound by one byte.
  testing_::LimitData(c.ResponseParams(), folder, 100000, kMaxDataMemoryPerBlock, 1000);
  const std::string first = "100 1536\nR_SIGID:5\nDATA 60000\n" + std::string(60000, 'a');
  EXPECT_EQ(SendWith(c, first + ".\n").code, 100);
  EXPECT_FALSE(c.WireFailed());
  EXPECT_EQ(folder.Files(), 1u) << "the block spilled; the store holds it";

  EXPECT_EQ(SendWith(c, first + "DATA 40001\n" + std::string(40001, 'b') + ".\n").code, 2);
  EXPECT_TRUE(c.WireFailed());
  EXPECT_EQ(c.rSigid.Get(), 5u) << "values before the refused block still count";
  // The failed reply leaves the store empty and deletes the spill file, and the earlier reply's
  // block is gone as well.
  EXPECT_EQ(c.ResponseParams().Store().StreamCount(), 0u);
  EXPECT_EQ(folder.Files(), 0u) << "nothing of the refused reply stays on disk";
}

// A reply holds DATA only for a command that expects binary response
// data; for any other it is a protocol error at the DATA line: none of its
// bytes is read (none earns its exchange time), nothing is kept.
TEST(Send, AReplyWithDataIsAProtocolErrorUnlessBinaryDataIsExpected) {
  const std::string reply = "100 1536\nR_SIGID:5\nDATA 4\nwxyz.\n";
  // Sums what the command layer tells it is payload.
  struct Noted : CMyStreamBuf {
    void NotePayload(uint64_t bytes) override { noted += bytes; }
    uint64_t noted = 0;
  };
  EchoCommand plain;
  Noted in;
  // Write then rewind: Send reads the reply from the start of this same buffer.
  in.Write(reply.data(), reply.size());
  in.Seek(0, nullptr, 0);
  CMyStreamBuf out;
  // EchoCommand expects no binary response, so the DATA line alone ends the send with code 2,
  // before any of its four bytes is read.
  EXPECT_EQ(plain.Send(in, out, nullptr), 2);
  EXPECT_TRUE(plain.WireFailed());
  EXPECT_EQ(plain.ResponseParams().Store().StreamCount(), 0u);
  EXPECT_EQ(in.noted, 0u) << "no DATA byte earned time";

  EchoWithReplyDataCommand expecting;
  // The same reply is accepted by a command that expects binary data, and the block goes to rData.
  EXPECT_EQ(SendWith(expecting, reply).code, 100);
  EXPECT_FALSE(expecting.WireFailed());
  EXPECT_EQ(ContentOf(expecting.rData.Stream()), "wxyz");
}

TEST(Send, CanRunRefusedWritesNothing) {
  EchoCommand c;
  c.canRun = false;
  // With canRun false Send returns 1 without writing even the name line, and the command is not
  // executed.
  SendResult r = SendWith(c, "100 1536\n.\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.written, "");
  EXPECT_EQ(c.executed, 0);
}

TEST(Send, WriteFailuresEndWithCode2) {
  EchoCommand c;
  c.text.Set("abc");
  // Every cut of the request fails the send, before any reply is read.
  CMyStreamBuf full;
  auto reply = StreamOf("100 1536\n.\n");
  // A full send is made first only to measure the request size, so every capacity below it cuts
  // the request somewhere.
  ASSERT_EQ(c.Send(*reply, full, nullptr), 100);
  size_t size = ContentOf(full).size();
  for (size_t capacity = 0; capacity < size; ++capacity) {
    auto in = StreamOf("100 1536\n.\n");
    LimitedSink sink(capacity);
    EXPECT_EQ(c.Send(*in, sink, nullptr), 2) << capacity;
    // Position 0 shows that the reply stream was not touched once a write failed.
    EXPECT_EQ(in->Position(), 0u) << "no reply read after a failed write";
  }
}

TEST(Send, BufferedWriterIsFlushedBeforeTheReplyIsRead) {
  EchoCommand c;
  auto in = StreamOf("100 1536\n.\n");
  LimitedSink sink(1 << 20);
  // A 4096-byte write buffer would hold the small request; the terminator at the end of the sink
  // shows that Send flushed it before waiting for a reply.
  ASSERT_TRUE(sink.SetBuffering(CMyStream::kWriteBuffer, 0, 4096));
  EXPECT_EQ(c.Send(*in, sink, nullptr), 100);
  EXPECT_EQ(sink.bytes.substr(sink.bytes.size() - 2), ".\n");
}

// ---- Process against a canned request ----

struct ProcessResult {
  int32_t code;
  std::string written;
};

// The request here starts after the name line, which a dispatcher reads first (as Exchange does
// below); the context defaults to null.
ProcessResult ProcessWith(CTarvixPipeCommand& command, const std::string& request,
                          CCommandContext* context = nullptr) {
  auto in = StreamOf(request);
  CMyStreamBuf out;
  int32_t code = command.Process(*in, out, context);
  return {code, ContentOf(out)};
}

TEST(Process, ReadsTheRequestAndWritesTheReply) {
  EchoCommand c;
  ProcessResult r = ProcessWith(c, "SIGID:5\nTEXT:hi\nDATA 2\nab.\n");
  EXPECT_EQ(r.code, 100);
  // Every response parameter is written, untouched ones with their defaults; R_DATASIZE and
  // R_DATACRC are computed from the two DATA bytes "ab", so the expected CRC is read back from the
  // command.
  EXPECT_EQ(r.written,
            "100 1536\nR_FLAG:no\nR_NUMBER:0\nR_SMALL:0\nR_SIGID:5\nR_BIG:0\nR_TEXT:hi\n"
            "R_DATASIZE:2\nR_DATACRC:" +
                std::to_string(c.rDataCrc.Get()) + "\n.\n");
  EXPECT_EQ(c.executed, 1);
  EXPECT_EQ(c.finished, 1);
  EXPECT_TRUE(c.IsStatusWritten());
}

// A command set serves every request of a connection with the same
// command object: each one starts from the parameters' defaults, so a
// value refused (or not given) is never the one the request before left.
TEST(Process, EachRequestStartsFromTheDefaults) {
  EchoCommand c;
  ProcessResult first =
      ProcessWith(c, "FLAG:yes\nNUMBER:5\nSMALL:3\nSIGID:7\nBIG:9\nTEXT:hi\nDATA 2\nab.\n");
  ASSERT_NE(first.written.find("R_NUMBER:5\nR_SMALL:3\nR_SIGID:7\nR_BIG:9\nR_TEXT:hi\n"),
            std::string::npos)
      << first.written;
  // Each value is refused ("x", "-1", "7y", an empty BIG), and DATA and TEXT are absent, so every
  // field falls back to its default rather than to 5, 3, 7, 9 or "hi".
  ProcessResult second = ProcessWith(c, "NUMBER:x\nSMALL:-1\nSIGID:7y\nBIG:\n.\n");
  EXPECT_EQ(second.code, 100);
  // The CRC is cut off because only the fields before it are compared here.
  EXPECT_EQ(second.written.substr(0, second.written.find("R_DATACRC")),
            "100 1536\nR_FLAG:no\nR_NUMBER:0\nR_SMALL:0\nR_SIGID:0\nR_BIG:0\nR_TEXT:\n"
            "R_DATASIZE:0\n");
}

TEST(Process, AFailedRequestGetsNoReply) {
  // In order: empty input, no terminator, a terminator inside an open list, and a DATA block cut
  // short; none of them reaches Execute, Finish or the status line.
  for (const char* request : {"", "SIGID:5\n", "LISTSTART\n.\n", "DATA 9\nabc"}) {
    EchoCommand c;
    ProcessResult r = ProcessWith(c, request);
    EXPECT_EQ(r.code, 2) << request;
    EXPECT_EQ(r.written, "") << request;
    EXPECT_EQ(c.executed, 0) << request;
    EXPECT_EQ(c.finished, 0) << request;
  }
}

TEST(Process, TheStatusLineCarriesTheCodeOfExecute) {
  struct {
    int32_t result;
    const char* status;
  } cases[] = {{100, "100 1536\n"}, {2, "2 1537\n"}, {140, "140 1538\n"}, {7, "7 \n"},
               {-1, "-1 \n"}, {0, "0 \n"}, {110, "110 1537\n"}, {250, "250 1539\n"},
               {INT32_MAX, "2147483647 \n"}, {INT32_MIN, "-2147483648 \n"},
               // An own text id is written as printf's %u writes it.
               {55, "55 4294967295\n"}, {56, "56 0\n"}};
  for (auto& c : cases) {
    EchoCommand command;
    // Own text ids for codes 55 and 56: -1 is written unsigned as 4294967295, and an own id of 0
    // still writes "0", while a code with no id writes nothing after the blank.
    command.AddReturnMessage(55, -1);
    command.AddReturnMessage(56, 0);
    command.result = c.result;
    // ".\n" is an empty block, so only the Execute result decides the status line.
    ProcessResult r = ProcessWith(command, ".\n");
    EXPECT_EQ(r.code, c.result);
    EXPECT_EQ(r.written.substr(0, std::string(c.status).size()), c.status);
  }
}

TEST(Process, CanRunRefusedWithholdsSuccessAndClearsTheResponse) {
  EchoCommand c;
  c.canRun = false;
  ProcessResult r = ProcessWith(c, "SIGID:5\nTEXT:hi\n.\n");
  // A refused run turns the success code into 1 and resets the response to its defaults (R_NUMBER
  // -1, R_TEXT "none"), dropping SIGID 5 and "hi".
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.written,
            "1 \nR_FLAG:no\nR_NUMBER:-1\nR_SMALL:0\nR_SIGID:0\nR_BIG:0\nR_TEXT:none\n"
            "R_DATASIZE:0\nR_DATACRC:0\n.\n");
  // A failure code stays what it was.
  EchoCommand d;
  d.canRun = false;
  d.result = 140;
  EXPECT_EQ(ProcessWith(d, ".\n").code, 140);
}

TEST(Process, ExecutionBudgetIsHalfTheConnectionsLimit) {
  EchoCommand c;
  CCommandContext context;
  // Worked budget: with no I/O limit the budget stays 0; a limit of 60001 gives 60001 / 2 = 30000,
  // rounded down.
  ProcessWith(c, ".\n", &context);
  EXPECT_EQ(c.GetExecutionBudget(), 0) << "no limit: untouched";
  context.SetIoTimeLimit(60001);
  ProcessWith(c, ".\n", &context);
  EXPECT_EQ(c.GetExecutionBudget(), 30000);
}

TEST(Process, WriteFailuresEndWithCode2) {
  EchoCommand c;
  ProcessResult full = ProcessWith(c, ".\n");
  // Every capacity short of the full reply cuts it somewhere, yet Finish still runs exactly once.
  for (size_t capacity = 0; capacity < full.written.size(); ++capacity) {
    EchoCommand d;
    auto in = StreamOf(".\n");
    LimitedSink sink(capacity);
    EXPECT_EQ(d.Process(*in, sink, nullptr), 2) << capacity;
    EXPECT_EQ(d.finished, 1);
  }
}

// A notification: no status line, so no terminator either.
class SilentCommand : public CTarvixPipeCommand {
public:
  SilentCommand() : CTarvixPipeCommand("STATUS_CHANGED", 0) {}
  // Reports success while writing nothing, so Process must add no terminator of its own.
  bool WriteResponse(CMyStream&) override { return true; }
};

TEST(Process, NoStatusLineMeansNoTerminator) {
  SilentCommand c;
  ProcessResult r = ProcessWith(c, ".\n");
  EXPECT_EQ(r.code, 100);
  EXPECT_EQ(r.written, "");
}

TEST(Process, StatusLineIsWrittenOncePerProcess) {
  // An Execute that writes the status line early: WriteResponse adds none.
  class Early : public EchoCommand {
  public:
    // Must be set before Process, since Execute writes to it directly.
    CMyStream* out = nullptr;
    int32_t Execute(CCommandContext* context) override {
      EchoCommand::Execute(context);
      WriteResponse(*out);
      return kReturnSuccess;
    }
  };
  Early c;
  auto in = StreamOf(".\n");
  CMyStreamBuf out;
  c.out = &out;
  EXPECT_EQ(c.Process(*in, out, nullptr), 100);
  std::string text = ContentOf(out);
  EXPECT_EQ(text.find("100 1536\n"), 0u);
  // A second "100 1536" after offset 0 would mean the status line was written twice.
  EXPECT_EQ(text.find("100 1536\n", 1), std::string::npos);
  // The next Process writes its own status line again.
  auto in2 = StreamOf(".\n");
  CMyStreamBuf out2;
  c.out = &out2;
  // The mark that the status line was written belongs to one Process call, so the next call writes
  // it again.
  EXPECT_EQ(c.Process(*in2, out2, nullptr), 100);
  EXPECT_EQ(ContentOf(out2).find("100 1536\n"), 0u);
}

// ---- both sides over a pipe pair ----

struct Progress : CMyObserver<CBinaryDownloadProgressEvent> {
  std::vector<int> percents;
  void OnEvent(CMyEventSource<CBinaryDownloadProgressEvent>&,
               const CBinaryDownloadProgressEvent& e) override {
    percents.push_back(e.percent);
  }
};

// The client sends `client`; the server reads its name line and processes
// `server` on its own thread.
int32_t Exchange(PipePair& pipe, CTarvixPipeCommand& client, CTarvixPipeCommand& server,
                 int32_t* serverCode) {
  // The server thread reads the name line itself, because Process expects the block that follows
  // it; a failed ASSERT there ends only the lambda.
  std::thread serving([&] {
    CMyLineBuffer line;
    ASSERT_EQ(ReadWireLine(pipe.server, line, kMaxParamLine), LineResult::kLine);
    ASSERT_STREQ(line.Text(), client.GetName());
    *serverCode = server.Process(pipe.server, pipe.server, nullptr);
  });
  // Both sides use the same pipe ends for reading and writing; joining before returning makes
  // *serverCode valid for the caller.
  int32_t code = client.Send(pipe.client, pipe.client, nullptr);
  serving.join();
  return code;
}

TEST(PipeExchange, EveryParameterTypeGoesThereAndBack) {
  PipePair pipe;
  EchoCommand client, server;
  client.flag.Set(true);
  // Extreme values of each type check that none is clipped or wraps on the way there and back.
  client.number.Set(INT32_MIN);
  client.small.Set(255);
  client.sigid.Set(UINT32_MAX);
  client.big.Set(UINT64_MAX);
  // The embedded LFs become blanks, so "DATA 5" stays text inside the value and never starts a
  // DATA block.
  client.text.Set("Re: invoice\nDATA 5\n");  // made safe on the way
  int32_t serverCode = 0;
  EXPECT_EQ(Exchange(pipe, client, server, &serverCode), 100);
  EXPECT_EQ(serverCode, 100);
  EXPECT_TRUE(client.rFlag.Get());
  EXPECT_EQ(client.rNumber.Get(), INT32_MIN);
  EXPECT_EQ(client.rSmall.Get(), 255);
  EXPECT_EQ(client.rSigid.Get(), UINT32_MAX);
  EXPECT_EQ(client.rBig.Get(), UINT64_MAX);
  EXPECT_STREQ(server.text.Get().GetString(), "Re: invoice DATA 5 ") << "one line, no DATA block";
  // Only the client's own (empty) binary parameter made a DATA block.
  EXPECT_EQ(server.RequestParams().Store().StreamCount(), 1u);
  EXPECT_STREQ(client.rText.Get().GetString(), "Re: invoice DATA 5 ");
  EXPECT_EQ(client.rDataSize.Get(), 0u);
}

TEST(PipeExchange, ListsReachOnlyTheNestedStores) {
  // Nothing here writes lists; the service does. Write one by hand.
  PipePair pipe;
  EchoCommand server;
  // Process starts on the block directly, with no name line, because the lines are written by
  // hand.
  std::thread serving([&] { server.Process(pipe.server, pipe.server, nullptr); });
  std::string request = "LISTSTART\nSIGID:1\nLISTEND\nLISTSTART\nSIGID:2\nLISTEND\nSIGID:3\n.\n";
  pipe.client.Write(request.data(), request.size());
  CMyLineBuffer line;
  ASSERT_EQ(ReadWireLine(pipe.client, line, kMaxStatusLine), LineResult::kLine);
  serving.join();
  EXPECT_STREQ(line.Text(), "100 1536");
  // The SIGIDs inside list items stay in their items' stores; only the top-level 3 reaches the
  // parameter.
  EXPECT_EQ(server.sigid.Get(), 3u);
  ASSERT_EQ(server.RequestParams().Store().ListCount(), 2u);
  EXPECT_STREQ(server.RequestParams().Store().ListItem(1)->FindValue("SIGID"), "2");
}

class DataSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(DataSizes, DataBlockArrivesWholeWithItsProgress) {
  size_t size = GetParam();
  std::string bytes(size, '\0');
  // The bytes vary with their position, so a lost, doubled or shifted byte shows up in the
  // comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  PipePair pipe;
  EchoCommand client, server;
  ASSERT_TRUE(client.data.SetBytes(bytes.data(), bytes.size()));
  Progress progress;
  server.data.AddObserver(&progress);  // chained from the request list
  int32_t serverCode = 0;
  EXPECT_EQ(Exchange(pipe, client, server, &serverCode), 100);
  EXPECT_EQ(serverCode, 100);
  EXPECT_EQ(client.rDataSize.Get(), size);
  EXPECT_EQ(client.rDataCrc.Get(), client.data.Stream().Crc32());
  EXPECT_TRUE(ContentOf(server.data.Stream()) == bytes);

  std::vector<int> expected;
  // For 20000 bytes two events arrive; 81 matches a first piece of 16384 bytes, since 16384 * 100
  // / 20000 = 81.92, rounded down.
  if (size == 20000) expected = {81, 100};
  if (size == 10000000)
    for (int i = 1; i <= 100; ++i) expected.push_back(i);
  EXPECT_EQ(progress.percents, expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DataSizes, ::testing::Values(0u, 20000u, 10000000u));

TEST(PipeExchange, TwoBinaryParametersAndOneBlock) {
  PipePair pipe;
  EchoCommand client;
  // The server has a second binary parameter that the client lacks, so only one DATA block arrives
  // for two parameters.
  EchoCommand server("ECHO", /*withExtra=*/true);
  server.extra.SetBytes("old", 3);
  client.data.SetBytes("only", 4);
  int32_t serverCode = 0;
  EXPECT_EQ(Exchange(pipe, client, server, &serverCode), 100);
  EXPECT_EQ(ContentOf(server.data.Stream()), "only");
  // Binary parameters take blocks by position, and one left without a block is reset, so "old" is
  // gone.
  EXPECT_EQ(ContentOf(server.extra.Stream()), "") << "no block left: reset, empty";
}

TEST(PipeExchange, TheServerGoneMidReplyEndsTheSendWithCode2) {
  PipePair pipe;
  EchoCommand client;
  std::thread serving([&] {
    CMyLineBuffer line;
    // Drains what the client sent so that the partial reply is not written into an unread pipe.
    DrainBlock(pipe.server, line);  // name line and request block
    // 18 bytes: the status line and one response value, with no terminator, and then the write
    // side is closed.
    pipe.server.Write("100 1536\nR_TEXT:x\n", 18);
    pipe.server.CloseWrite();
  });
  EXPECT_EQ(client.Send(pipe.client, pipe.client, nullptr), 2);
  serving.join();
  // The value that arrived before the pipe closed is kept even though the send failed.
  EXPECT_STREQ(client.rText.Get().GetString(), "x");
}

}  // namespace
}  // namespace commands
}  // namespace tarvixlib
