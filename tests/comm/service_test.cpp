// The stand-in security service as the add-in's service side meets it: the
// built-in answers of the three queries read through the add-in's own
// command classes, START_LISTENER, and the commands the service pushes down
// a registered listener connection (from the scenario's timeline and from
// control lines on its input), byte for byte, with what the service makes
// of the answers. The scenario's new lines are parsed in-process.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "comm/client.h"
#include "comm/session.h"
#include "comm_printers.h"
#include "kit/names.h"
#include "commands/notifycommands.h"
#include "commands/scancommands.h"
#include "commands/servicequeries.h"
#include "logging/logcommand.h"
#include "registry/registry.h"
#include "service_process.h"
#include "servicescenario.h"

namespace tarvixlib {
namespace commands {
namespace comm {
namespace {

using commtest::Client;
using commtest::CServiceProcess;
using commtest::UniquePipeName;
using tarvix::CGetTarvixStatusCommand;
using tarvixlib::comm::CTarvixSession;
using tarvixservice::CGetMAPISettingsCommand;
using tarvixservice::CGetSpecificationValueCommand;
using tarvixstandin::ListenerPush;
using tarvixstandin::ServiceScenario;

// A listener of the add-in's kind without the watcher: it registers a
// connection and reads and answers the pushes itself.
class CRawListener {
public:
  // Opens a connection and sends START_LISTENER; the reply code, or -1
  // when the connection could not be opened.
  int32_t Register(const std::string& pipe) {
    // The connection is identified by the watcher application type and this process's id. If
    // OpenPipe fails, -1 is returned, which no reply code uses.
    tarvixlib::comm::ConnectParams identity;
    identity.appType = tarvixlib::comm::kMailAddinWatcherType;
    identity.processId = GetCurrentProcessId();
    if (!session_.OpenPipe(".", pipe.c_str(), identity)) return -1;
    CStartListenerCommand start;
    // The START_LISTENER reply code is returned unchanged, whether it is an acceptance or a
    // refusal, so tests compare it with kReturnSuccess, kReturnFailed or
    // CStartListenerCommand::kRefused.
    int32_t code = start.Send(session_.Reader(), session_.Writer(), &session_);
    // The limit is set after the reply, even a refusal, so each later ReadPush or Send on this
    // connection gives up after 10 s unless SetReadLimit changes it.
    SetReadLimit(10000);
    return code;
  }
  // This sets the I/O time limit of the connection's pipe. OnePushAtATimeOnAConnection lowers it
  // to 300 ms to show that nothing arrives, then sets it back to 10 s.
  void SetReadLimit(uint32_t ms) { session_.TarvixPipe::SetIoTimeLimit(ms); }

  // The bytes of one pushed request through its "." line, as they came;
  // what came before the connection ended or the read limit passed, with
  // "<end>" appended.
  std::string ReadPush() {
    std::string bytes;
    // Bytes are read one at a time so nothing after this request's "\n.\n" is taken, which leaves
    // a following push in the pipe for the next call. The 65536-byte cap stops an endless stream,
    // and in that case the bytes come back without "<end>".
    while (bytes.size() < 65536) {
      int byte = session_.Reader().ReadByte();
      // A negative ReadByte means the connection ended or the read limit ran out, and "<end>"
      // marks this. After a hang-up with nothing pending, the result is exactly "<end>", which
      // tests compare as a whole string.
      if (byte < 0) return bytes + "<end>";
      bytes += static_cast<char>(byte);
      // After each byte only the last three are checked. For "NOP\n.\n" the loop stops on the
      // sixth byte.
      if (bytes.size() >= 3 && bytes.compare(bytes.size() - 3, 3, "\n.\n") == 0) return bytes;
    }
    return bytes;
  }
  // The bytes go out exactly as given and nothing is added, so an incomplete answer such as "100
  // 15" reaches the service without an end line. The flush sends them at once instead of leaving
  // them buffered.
  bool Answer(const std::string& bytes) {
    return WriteBytes(session_.Writer(), bytes.data(), bytes.size()) &&
           FlushWriter(session_.Writer());
  }
  // Bytes waiting in the pipe, not yet read.
  DWORD Waiting() {
    // Peeking leaves the bytes in the pipe. The call's result is not checked, so if it fails,
    // available stays 0.
    DWORD available = 0;
    PeekNamedPipe(session_.Handle(), nullptr, 0, nullptr, &available, nullptr);
    return available;
  }
  CTarvixSession& Session() { return session_; }
  // In the tests the service reports this as "listener closed by the add-in".
  void Close() { session_.Close(false); }

private:
  // Each CRawListener owns one session for its whole life, and tests hold several of them side by
  // side, each on its own connection.
  CTarvixSession session_{/*polite=*/false};
};

// The buffer has one UTF-16 unit per input byte, which is always enough because no UTF-8 sequence
// decodes to more units than it has bytes. If conversion fails, n is 0 and the result is empty.
std::wstring Wide(const std::string& utf8) {
  std::wstring text(utf8.size(), L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &text[0],
                              static_cast<int>(text.size()));
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size check comes first, so compare never gets a position below zero. For example,
  // EndsWith("C:\\T\\main\\", "\\main\\") is true and EndsWith("in\\", "\\main\\") is false.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Adds a helper to the fixture's pipe and service for tests that need a registered listener before
// they write pushes to the service's input.
class ServiceTest : public commtest::ServiceProcessTest {
protected:
  // Starts the service with the scenario and registers the listener.
  void StartRegistered(const char* scenario, CRawListener& listener) {
    // A failed ASSERT here returns only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_TRUE(service.Start(pipe, scenario));
    ASSERT_EQ(listener.Register(pipe), kReturnSuccess);
    // The helper waits for the service's own line saying the listener is registered, not only for
    // the reply, before a caller writes any push.
    ASSERT_TRUE(service.WaitFor("] listener registered", 5000)) << service.Output();
  }
};

// A client that trusts only the installed service: the stand-in that
// registered its folder as the installation folder is served; a copy of it
// squatting on the pipe from another folder is refused before anything is
// sent, and so is every server while the registry names no usable folder.
TEST_F(ServiceTest, OnlyAServerRunningFromTheInstallationFolderIsTalkedTo) {
  // Each call uses a new client, so its Count starts from nothing. The expectation ties Count to
  // the result: 1 after kOk and 0 after any other result.
  auto nop = [&](bool requireInstalled) {
    Client client(pipe);
    client.comm.Dispatcher().RequireInstalledServer(requireInstalled);
    CNopCommand command;
    host::SendResult result = client.comm.SendLocal(command, false, nullptr);
    EXPECT_EQ(client.comm.Count(), result == host::SendResult::kOk ? 1u : 0u);
    return result;
  };
  {
    // Each block owns its process, so the first service is stopped before the copy takes the same
    // pipe name.
    CServiceProcess installed;
    ASSERT_TRUE(installed.Start(pipe, "", "", "--register"));
    EXPECT_EQ(nop(true), host::SendResult::kOk) << installed.Output();
    ASSERT_TRUE(installed.Stop());
  }

  // The copy is the same program in a temporary folder. Only the folder it runs from differs, so
  // only the folder check can refuse it.
  std::string folder = commtest::TempPath("squatter");
  // The folder may be left over from an earlier run, so ERROR_ALREADY_EXISTS counts as success.
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  std::string copy = folder + "\\tarvix-service-standin.exe";
  ASSERT_TRUE(CopyFileA(SERVICE_STANDIN_PATH, copy.c_str(), FALSE));
  {
    CServiceProcess squatter;
    ASSERT_TRUE(squatter.Start(pipe, "", "", "--squat", copy));
    EXPECT_EQ(nop(true), host::SendResult::kWrongPeer);
    EXPECT_EQ(nop(false), host::SendResult::kOk) << "without the check it would have been used";
    ASSERT_TRUE(squatter.Stop());
    // There are two connections, one for each nop call, but only one NOP. The client with the
    // check broke off before sending anything.
    EXPECT_EQ(squatter.Count("] connected:"), 2u) << squatter.Output();
    EXPECT_EQ(squatter.Count("] NOP"), 1u) << squatter.Output();
  }
  DeleteFileA(copy.c_str());
  RemoveDirectoryA(folder.c_str());

  // The service where it was installed, but the registry names no local
  // folder, or none at all.
  const std::string key = registry::kProductKey;
  // Each of these must be refused: a network share path, a bare name, an empty value, and no value
  // at all, where nullptr deletes it.
  for (const char* value :
       std::initializer_list<const char*>{"\\\\host\\share\\", "service", "", nullptr}) {
    SCOPED_TRACE(value ? value : "no value");
    CServiceProcess installed;
    ASSERT_TRUE(installed.Start(pipe, "", "", "--register"));
    // The value is written after Start has returned with the service listening, so the client's
    // check reads this value and not the one registered at start.
    if (value)
      ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, key.c_str(), "MainPath", value,
                                        registry::kView64));
    else
      registry::DeleteValue(HKEY_LOCAL_MACHINE, key.c_str(), "MainPath", registry::kView64);
    EXPECT_EQ(nop(true), host::SendResult::kWrongPeer);
    ASSERT_TRUE(installed.Stop());
    // Zero NOP lines shows that the refusal came before any command was written.
    EXPECT_EQ(installed.Count("] NOP"), 0u) << installed.Output();
  }
}

// The service runs in the session of services; the installer records it
// (0 unless it says otherwise). A server outside it is refused before
// anything is sent, though it run the installed program. wine gives every
// process session 1 and reports a pipe server's session as the caller's
// own, so the server's session here is this process's: recorded as
// another, the installed stand-in stands for a server outside it.
TEST_F(ServiceTest, OnlyAServerInTheServicesSessionIsTalkedTo) {
  ASSERT_TRUE(service.Start(pipe, "", "", "--register"));
  DWORD own = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &own));
  // The recorded session is rewritten before each new client connects, so each check reads the
  // value under test.
  auto nop = [&](DWORD recorded) {
    EXPECT_TRUE(registry::WriteDword(HKEY_LOCAL_MACHINE, registry::kProductKey,
                                     registry::kServiceSessionValue, recorded, registry::kView64));
    Client client(pipe);
    client.comm.Dispatcher().RequireInstalledServer(true);
    CNopCommand command;
    return client.comm.SendLocal(command, false, nullptr);
  };
  // own + 1 stands for any session other than the server's. The client refuses the server, and the
  // service logs no NOP.
  EXPECT_EQ(nop(own + 1), host::SendResult::kWrongPeer);
  EXPECT_EQ(service.Count("] NOP"), 0u) << service.Output();
  EXPECT_EQ(nop(own), host::SendResult::kOk) << service.Output();
  // WaitFor is used instead of Count because the service may print its line only after the reply
  // is already on its way to the client.
  EXPECT_TRUE(service.WaitFor("] NOP", 5000)) << service.Output();
}

// Once an exchange ran out of time the service is held off; only a scan
// answered in time ends that. A service whose scans hang still answers
// settings queries (the listener's registration and reloads) and log
// lines: those prove nothing.
TEST_F(ServiceTest, OnlyAScanAnsweredInTimeEndsTheHoldOff) {
  // The scenario holds SCAN_EMAIL back for 6000 ms, longer than this client's 2000 ms limit, so
  // the first scan runs out of time and starts the hold-off.
  ASSERT_TRUE(service.Start(pipe, "fault SCAN_EMAIL delay 6000\n"));
  Client client(pipe, 2000);
  // A reference is taken so the same hold-off can be checked after each send. Active compares it
  // with the current GetTickCount each time.
  CServiceHoldOff& holdOff = client.comm.Dispatcher().HoldOff();
  tarvixservice::CScanEmailCommand slow;
  slow.file.Set("slow.txt");
  // kFailed is the time-out. Nothing in the scenario delays the later commands.
  EXPECT_EQ(client.comm.SendLocal(slow, false, nullptr), host::SendResult::kFailed);
  ASSERT_TRUE(holdOff.Active(GetTickCount()));

  CGetMAPISettingsCommand settings;
  EXPECT_EQ(client.comm.SendLocal(settings, false, nullptr), host::SendResult::kOk);
  EXPECT_TRUE(holdOff.Active(GetTickCount())) << "a settings query answered";
  CLogCommand log;
  EXPECT_EQ(client.comm.SendLocal(log, false, nullptr), host::SendResult::kOk);
  EXPECT_TRUE(holdOff.Active(GetTickCount())) << "a log line answered";

  // The document is 19 bytes: a header, a blank line and a body. It is sought back to 0 so the
  // command reads it from the start, not from the end where Write left it.
  tarvixlib::CMyStreamBuf document;
  document.Write("Subject: x\r\n\r\nbody", 19);
  document.Seek(0, nullptr, 0);
  tarvixservice::CScanSpamCommand spam(&document);
  EXPECT_EQ(client.comm.SendLocal(spam, false, nullptr), host::SendResult::kOk);
  // SCAN_SPAM has no fault line in the scenario, so it answers within the 2000 ms, and only this
  // ends the hold-off.
  EXPECT_FALSE(holdOff.Active(GetTickCount())) << "a scan answered in time";
}

TEST_F(ServiceTest, QueryDefaultsParseThroughTheAddinsCommands) {
  ASSERT_TRUE(service.Start(pipe, ""));
  Client client(pipe);

  CGetTarvixStatusCommand status;
  ASSERT_EQ(client.comm.SendLocal(status, false, nullptr), host::SendResult::kOk);
  EXPECT_EQ(status.GetReturnCode(), kReturnSuccess);
  const tarvix::StatusRecord& r = status.Record();
  // The wide main path is compared as narrow text. For an ASCII folder, the narrow field must hold
  // the same characters, as the next line checks.
  std::string mainPath = r.MAIN_PATH_W.GetString();
  EXPECT_TRUE(EndsWith(mainPath, "\\main\\")) << mainPath;
  EXPECT_STREQ(r.MAIN_PATH.GetString(), mainPath.c_str()) << "an ASCII folder reads the same";
  // The add-in finds its language files and icon in "..\image\" from there.
  for (const char* file : {"omlang.en", "omlang.de", "big_main_icon.ico"}) {
    // Wide converts the path so a folder with non-ASCII characters still resolves. Each file must
    // exist under "..\image\" relative to the reported main folder.
    std::wstring path = Wide(mainPath + "..\\image\\" + file);
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << mainPath << file;
  }
  // These are the service's built-in answers for the status query. A change to those defaults must
  // be made here too.
  EXPECT_EQ(r.VER_SERVICE, 1503u);
  EXPECT_EQ(r.VER_VDB_DATE, 1796083200u);
  EXPECT_EQ(r.VDB_SIGNATURE_COUNT, 4718592u);
  EXPECT_EQ(r.CONFIGCRC, 3735928559u);
  EXPECT_EQ(r.STAT_WATCH, 1u);
  EXPECT_TRUE(r.LIVESCAN_STATUS);
  EXPECT_TRUE(r.EMAILSCAN_STATUS);
  EXPECT_TRUE(r.SPAMCHECK);
  EXPECT_TRUE(r.WRITEALLOWED);
  EXPECT_FALSE(r.SCAN_RUNNING);
  EXPECT_STREQ(r.HLVX_HOST.GetString(), "update.zelvok.example");

  CGetSpecificationValueCommand spec;
  // The specification query also uses the built-in defaults, read through the add-in's own command
  // fields.
  ASSERT_EQ(client.comm.SendLocal(spec, false, nullptr), host::SendResult::kOk);
  EXPECT_EQ(spec.GetReturnCode(), kReturnSuccess);
  EXPECT_STREQ(spec.productLong.Get().GetString(), "Tarvix Internet Security");
  EXPECT_STREQ(spec.contactHomepage.Get().GetString(), "https://www.zelvok.example/tarvix");
  EXPECT_STREQ(spec.product.Get().GetString(), "tarvix");
  EXPECT_STREQ(spec.productType.Get().GetString(), "IS");
  EXPECT_STREQ(spec.name.Get().GetString(), "Zelvok Software GmbH");
  EXPECT_STREQ(spec.mail.Get().GetString(), "support@zelvok.example");
  EXPECT_FALSE(spec.rightToLeft.Get());

  CGetMAPISettingsCommand settings;
  // The settings query is read the same way. ScenarioLinesReplaceTheDefaults changes two of these
  // values and keeps the rest.
  ASSERT_EQ(client.comm.SendLocal(settings, false, nullptr), host::SendResult::kOk);
  EXPECT_EQ(settings.GetReturnCode(), kReturnSuccess);
  EXPECT_TRUE(settings.scanEmail.Get());
  EXPECT_TRUE(settings.showWindow.Get());
  EXPECT_FALSE(settings.saveToQu.Get());
  EXPECT_EQ(settings.buildNr.Get(), 4242u);
  EXPECT_EQ(settings.language.Get(), 1033u);
  EXPECT_EQ(settings.vdbDate.Get(), 20261201u);
  EXPECT_EQ(settings.disclR.Get(), 1u);
  EXPECT_EQ(settings.disclS.Get(), 1u);
  EXPECT_TRUE(settings.spamCheck.Get());
  EXPECT_EQ(settings.spamAction.Get(), 1u);
  EXPECT_TRUE(settings.closeWin.Get());
}

TEST_F(ServiceTest, ScenarioLinesReplaceTheDefaults) {
  // The lowercase "get_mapisettings" and "scanemail" still reach GET_MAPISETTINGS and its scan
  // flag. "command" sets only the reply code. "clear" drops every status value before the later
  // "value" line adds MAIN_PATH_W back.
  ASSERT_TRUE(service.Start(pipe,
                            "value GET_MAPISETTINGS BUILDNR 77\n"
                            "value get_mapisettings scanemail no\n"
                            "command GET_SPECIFICATION_VALUE 1\n"
                            "clear GET_TARVIXSTATUS\n"
                            "value GET_TARVIXSTATUS MAIN_PATH_W C:\\Tarvix\\main\\\n"));
  Client client(pipe);
  CGetMAPISettingsCommand settings;
  ASSERT_EQ(client.comm.SendLocal(settings, false, nullptr), host::SendResult::kOk);
  EXPECT_EQ(settings.GetReturnCode(), kReturnSuccess);
  EXPECT_EQ(settings.buildNr.Get(), 77u);
  EXPECT_FALSE(settings.scanEmail.Get());
  EXPECT_TRUE(settings.showWindow.Get()) << "the other defaults stay";

  CGetSpecificationValueCommand spec;
  ASSERT_EQ(client.comm.SendLocal(spec, false, nullptr), host::SendResult::kOk);
  // The reply code comes from the "command" line, while the values are still the defaults, as the
  // next check shows.
  EXPECT_EQ(spec.GetReturnCode(), kReturnNotRun);
  EXPECT_STREQ(spec.productLong.Get().GetString(), "Tarvix Internet Security")
      << "only the code changed";

  CGetTarvixStatusCommand status;
  ASSERT_EQ(client.comm.SendLocal(status, false, nullptr), host::SendResult::kOk);
  EXPECT_EQ(status.GetReturnCode(), kReturnSuccess);
  EXPECT_STREQ(status.Record().MAIN_PATH_W.GetString(), "C:\\Tarvix\\main\\");
  // After "clear", keys with no value read as zero or as an empty string.
  EXPECT_EQ(status.Record().VER_SERVICE, 0u) << "cleared";
  EXPECT_STREQ(status.Record().MAIN_PATH.GetString(), "") << "cleared";
}

// A spam filter reads the mail as its reader does: GTUBE in a base64 body
// (even split across the encoded lines) is spam. Every document is kept
// byte for byte for the test, and the line names what came with it.
TEST_F(ServiceTest, SpamDocumentsAreJudgedAsTheirReaderSeesThemAndKept) {
  const std::string gtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
  // base64 of "Hi\r\n" + GTUBE + "\r\n", in lines of 76 as the writer makes them.
  auto base64 = [](const std::string& bytes) {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      // v holds up to three bytes in its high-to-low 24 bits, and missing bytes stay zero. For
      // example, "Hi" gives v = 0x486900 and the digits "SGk=".
      uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
      out += digits[v >> 18 & 63];
      out += digits[v >> 12 & 63];
      out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
      out += i + 2 < bytes.size() ? digits[v & 63] : '=';
      if (out.size() % 78 == 76) out += "\r\n";
    }
    return out + "\r\n";
  };
  // This builds a MIME part whose headers declare a base64 plain-text body, followed by a blank
  // line and the encoded body.
  auto part = [&](const std::string& body) {
    return "From: a@example.com\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n\r\n" +
           base64(body);
  };
  // level is the verdict the service must give: 2 for the GTUBE documents and 0 for the clean
  // ones.
  struct Case {
    const char* what;
    std::string document;
    unsigned level;
  } const cases[] = {
      {"GTUBE as plain text", "Subject: x\r\n\r\n" + gtube + "\r\n", 2},
      {"GTUBE in a base64 body, across its lines", part("Hi\r\n" + gtube + "\r\n"), 2},
      {"a clean base64 body", part("See you at noon.\r\n"), 0},
      {"nothing at all", "", 0},
  };
  std::string folder = testkit::TempPath("spam-documents");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  // --documents makes the service save each scanned document into this folder.
  ASSERT_TRUE(service.Start(pipe, "", "", "--documents \"" + folder + "\""));
  Client client(pipe);
  // n follows the order of sending, because kept files are numbered from 1: spam-1.eml, spam-2.eml
  // and so on.
  unsigned n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarvixlib::CMyStreamBuf document;
    document.Write(c.document.data(), c.document.size());
    document.Seek(0, nullptr, 0);
    tarvixservice::CScanSpamCommand spam(&document);
    spam.subject.Set("Lunch");
    spam.from.Set("<a@example.com> Anna");
    spam.to.Set("me@example.com");
    ASSERT_EQ(client.comm.SendLocal(spam, false, nullptr), host::SendResult::kOk);
    EXPECT_EQ(spam.Verdict(), static_cast<int>(c.level));
    std::string kept = folder + "\\spam-" + std::to_string(++n) + ".eml";
    // The kept file must equal the sent bytes exactly, including CRLFs and an empty document.
    EXPECT_EQ(testkit::ReadFileText(kept), c.document);
    // The service prints its line once the reply is on its way.
    EXPECT_TRUE(service.WaitFor("SCAN_SPAM MSGID=0 SUBJECT=Lunch FROM=<a@example.com> Anna "
                                "TO=me@example.com SIZE=" +
                                    std::to_string(c.document.size()) + " KEPT=" + kept +
                                    " -> SPAMLEVEL " + std::to_string(c.level),
                                5000))
        << service.Output();
    // Each kept file is deleted here so the folder is empty when RemoveDirectoryA runs after the
    // loop.
    DeleteFileA(kept.c_str());
  }
  RemoveDirectoryA(folder.c_str());
}

TEST_F(ServiceTest, StartListenerIsAcceptedUnlessTheScenarioRefusesIt) {
  struct {
    const char* scenario;
    int32_t code;
  } cases[] = {
      {"", kReturnSuccess},
      {"command START_LISTENER 2\n", kReturnFailed},
      {"command START_LISTENER 170\n", CStartListenerCommand::kRefused},
  };
  // Each case gets its own process and a unique pipe name, so a listener accepted in one case is
  // not seen by the next.
  for (auto& c : cases) {
    CServiceProcess one;
    std::string name = UniquePipeName("listener");
    ASSERT_TRUE(one.Start(name, c.scenario));
    CRawListener listener;
    EXPECT_EQ(listener.Register(name), c.code) << c.scenario;
    // An accepted case stops here, and its process is stopped by its destructor at the end of the
    // iteration.
    if (c.code == kReturnSuccess) {
      EXPECT_TRUE(one.WaitFor("] listener registered", 5000)) << one.Output();
      continue;
    }
    // Refused: the connection still carries the client's commands.
    CNopCommand nop;
    // After a refusal, the same connection must still answer an ordinary command. The service must
    // log the NOP and must not register the listener.
    EXPECT_EQ(nop.Send(listener.Session().Reader(), listener.Session().Writer(),
                       &listener.Session()),
              kReturnSuccess)
        << c.scenario;
    EXPECT_TRUE(one.WaitFor("NOP -> 100", 5000)) << one.Output();
    EXPECT_EQ(one.Count("listener registered"), 0u) << one.Output();
    listener.Close();
    // The listener is closed first so the service can stop without a pending connection.
    EXPECT_TRUE(one.Stop());
  }
}

// Every kind of push from control lines, on one registered connection: the
// bytes that arrive, the answer the test gives, and the service's report.
TEST_F(ServiceTest, PushesFromStandardInputArriveAsWrittenAndAnswersAreReported) {
  CRawListener listener;
  // answer-wait sets the scenario's answerWaitMs, as PushLinesAndTheAnswerWait shows. The 3000 ms
  // covers the answers the test writes after reading each push.
  ASSERT_NO_FATAL_FAILURE(StartRegistered("answer-wait 3000\n", listener));
  // An answer larger than one read: it must be read to its end, not only
  // as far as the first read went.
  const std::string big = "100 0\nX:" + std::string(8000, 'a') + "\n.\n";
  // control is the line written to the service's input. bytes is the request that must arrive.
  // report is the line the service must print after the answer.
  struct {
    const char* control;
    const char* bytes;
    const char* answer;  // null: none
    const char* report;
  } cases[] = {
      {"push STATUS_CHANGED", "STATUS_CHANGED\n.\n", nullptr,
       "] pushed STATUS_CHANGED -> no answer"},
      {"push STATUS_CHANGED E=10", "STATUS_CHANGED\nE:10\n.\n", nullptr,
       "] pushed STATUS_CHANGED E=10 -> no answer"},
      {"push stop_application", "stop_application\n.\n", nullptr,
       "] pushed stop_application -> no answer"},
      {"push Stop_Application", "Stop_Application\n.\n", nullptr,
       "] pushed Stop_Application -> no answer"},
      {"push NOP", "NOP\n.\n", "100 1536\n.\n", "] pushed NOP -> 100 1536"},
      {"  push   NOP  TRACE=1  ", "NOP\nTRACE:1\n.\n", "100 0\nX:1\n.\n",
       "] pushed NOP TRACE=1 -> 100 0 | X:1"},
      {"push MAKE_TEA KIND=green CUPS=2 NOTE=a:b=c", "MAKE_TEA\nKIND:green\nCUPS:2\nNOTE:a:b=c\n.\n",
       "101 Unknown command\n.\n", "] pushed MAKE_TEA KIND=green CUPS=2 NOTE=a:b=c -> 101 Unknown command"},
      {"push AUTOUPDATE_POSTMESSAGE URL=https://u.example/x",
       "AUTOUPDATE_POSTMESSAGE\nURL:https://u.example/x\n.\n", nullptr,
       "] pushed AUTOUPDATE_POSTMESSAGE URL=https://u.example/x -> no answer"},
      {"push NOP WAIT=1", "NOP\nWAIT:1\n.\n", nullptr, "] pushed NOP WAIT=1 -> no answer"},
      {"push NOP CUT=1", "NOP\nCUT:1\n.\n", "100 15", "] pushed NOP CUT=1 -> incomplete answer: 100 15"},
      {"push NOP BIG=1", "NOP\nBIG:1\n.\n", big.c_str(), "] pushed NOP BIG=1 -> 100 0 | X:aaaaaaaa"},
      {"push CLOSE_CONNECTION", "CLOSE_CONNECTION\n.\n", "100 1536\n.\n",
       "] pushed CLOSE_CONNECTION -> 100 1536"},
  };
  // Each case waits for its report before writing the next control line, because a connection
  // carries one push at a time.
  for (auto& c : cases) {
    // The newline ends the control line. Without it, the service would not treat the line as
    // complete.
    ASSERT_TRUE(service.WriteInput(std::string(c.control) + "\n"));
    // The spaced case shows that extra blanks are dropped and that each KEY=VALUE becomes a
    // "KEY:VALUE" line. A value may contain ':' and '=', as in NOTE=a:b=c.
    EXPECT_EQ(listener.ReadPush(), c.bytes) << c.control;
    if (c.answer) {
      // The CUT case sends "100 15" with no end line, and the service reports an incomplete
      // answer. The BIG case is reported by its start only.
      ASSERT_TRUE(listener.Answer(c.answer)) << c.control;
    }
    EXPECT_TRUE(service.WaitFor(c.report, 10000)) << c.control << "\n" << service.Output();
  }
  listener.Close();
  EXPECT_TRUE(service.WaitFor("] listener closed by the add-in", 5000)) << service.Output();
}

TEST_F(ServiceTest, AnAnsweredNotificationIsReportedAsUnexpected) {
  CRawListener listener;
  ASSERT_NO_FATAL_FAILURE(StartRegistered("", listener));
  ASSERT_TRUE(service.WriteInput("push STATUS_CHANGED E=3\n"));
  EXPECT_EQ(listener.ReadPush(), "STATUS_CHANGED\nE:3\n.\n");
  ASSERT_TRUE(listener.Answer("100 0\n.\n"));
  // Within the notification's short wait it is the push's answer; later,
  // bytes nobody asked for. Either way the service shows them.
  EXPECT_TRUE(service.WaitFor("100 0\\n.\\n", 5000)) << service.Output();
  EXPECT_NE(service.Output().find("unexpected"), std::string::npos) << service.Output();
}

TEST_F(ServiceTest, OnePushAtATimeOnAConnection) {
  CRawListener listener;
  ASSERT_NO_FATAL_FAILURE(StartRegistered("", listener));
  // Two pushes in one write check that the second is held until the first has its answer.
  ASSERT_TRUE(service.WriteInput("push NOP\npush NOP SECOND=1\n"));
  EXPECT_EQ(listener.ReadPush(), "NOP\n.\n");
  // The pause gives the service time to send the second push early if it were going to, before the
  // pipe is checked.
  Sleep(500);
  EXPECT_EQ(listener.Waiting(), 0u) << "the next push waits for the answer";
  // With a 300 ms limit, "<end>" comes from the time-out and not from a hang-up. The limit is then
  // set back so the later reads can wait for real pushes.
  listener.SetReadLimit(300);
  EXPECT_EQ(listener.ReadPush(), "<end>");
  listener.SetReadLimit(10000);
  ASSERT_TRUE(listener.Answer("100 1536\n.\n"));
  EXPECT_EQ(listener.ReadPush(), "NOP\nSECOND:1\n.\n");
  ASSERT_TRUE(listener.Answer("100 1536\n.\n"));
  EXPECT_TRUE(service.WaitFor("] pushed NOP SECOND=1 -> 100 1536", 5000)) << service.Output();
  // The first push's report must come before the second one's, which shows the answers were
  // matched in order.
  size_t first = service.Output().find("] pushed NOP -> 100 1536");
  EXPECT_LT(first, service.Output().find("] pushed NOP SECOND=1")) << service.Output();
}

TEST_F(ServiceTest, TimelinePushesThenHangsUp) {
  // The timeline lines are not in time order. The pushes still fire by their times: NOP at 100,
  // STATUS_CHANGED at 200, then the hang-up at 300.
  ASSERT_TRUE(service.Start(pipe,
                            "push 300 hangup\n"
                            "push 100 NOP\n"
                            "push 200 STATUS_CHANGED E=10\n"));
  CRawListener listener;
  ASSERT_EQ(listener.Register(pipe), kReturnSuccess);
  EXPECT_EQ(listener.ReadPush(), "NOP\n.\n");
  ASSERT_TRUE(listener.Answer("100 1536\n.\n"));
  EXPECT_EQ(listener.ReadPush(), "STATUS_CHANGED\nE:10\n.\n");
  DWORD start = GetTickCount();
  EXPECT_EQ(listener.ReadPush(), "<end>");
  // Less than 5000 ms shows the end was the service hanging up, not the 10000 ms read limit. The
  // unsigned subtraction stays correct across a tick wrap.
  EXPECT_LT(GetTickCount() - start, 5000u) << "the service hung up; no read limit ran out";
  EXPECT_TRUE(service.WaitFor("] listener closed by the service", 5000)) << service.Output();
  std::string out = service.Output();
  EXPECT_NE(out.find("] pushed NOP -> 100 1536"), std::string::npos) << out;
  EXPECT_NE(out.find("] pushed STATUS_CHANGED E=10 -> no answer"), std::string::npos) << out;
  EXPECT_EQ(out.find("closed by the add-in"), std::string::npos) << out;
}

// Each timed push fires once, on the listener registered last that is
// still open; when that one goes, the one before it takes the rest. The
// times leave the second registration room even on a loaded machine.
TEST_F(ServiceTest, TimedPushesGoToTheCurrentListener) {
  // All three pushes are timed at 8000 ms, long enough for both registrations. The newer listener
  // takes NOP and the hang-up, then the older one gets STATUS_CHANGED.
  ASSERT_TRUE(service.Start(pipe,
                            "push 8000 NOP\n"
                            "push 8000 hangup\n"
                            "push 8000 STATUS_CHANGED\n"));
  CRawListener older, newer;
  ASSERT_EQ(older.Register(pipe), kReturnSuccess);
  ASSERT_EQ(newer.Register(pipe), kReturnSuccess);
  // The read limits of 30000 ms outlast the 8000 ms wait, so "<end>" can only come from the
  // hang-up.
  older.SetReadLimit(30000);
  newer.SetReadLimit(30000);
  EXPECT_EQ(newer.ReadPush(), "NOP\n.\n");
  ASSERT_TRUE(newer.Answer("100 1536\n.\n"));
  EXPECT_EQ(newer.ReadPush(), "<end>");
  EXPECT_EQ(older.ReadPush(), "STATUS_CHANGED\n.\n");
  EXPECT_TRUE(service.WaitFor("] pushed STATUS_CHANGED -> no answer", 5000)) << service.Output();
  // Two "] pushed" lines show that the hang-up is not counted as a push and that no push went to
  // both listeners.
  EXPECT_EQ(service.Count("] pushed"), 2u) << service.Output();
}

TEST_F(ServiceTest, APushWithoutAListenerWaitsForTheNextOne) {
  ASSERT_TRUE(service.Start(pipe, ""));
  ASSERT_TRUE(service.WriteInput("push STOP_APPLICATION\n"));
  // The push is kept until a listener registers, then delivered to that listener.
  EXPECT_TRUE(service.WaitFor("push STOP_APPLICATION waits for a listener", 5000))
      << service.Output();
  CRawListener listener;
  ASSERT_EQ(listener.Register(pipe), kReturnSuccess);
  EXPECT_EQ(listener.ReadPush(), "STOP_APPLICATION\n.\n");
  EXPECT_TRUE(service.WaitFor("] pushed STOP_APPLICATION -> no answer", 5000)) << service.Output();
}

TEST_F(ServiceTest, HangUpsOnEitherSideAreReported) {
  ASSERT_TRUE(service.Start(pipe, ""));
  {
    CRawListener listener;
    ASSERT_EQ(listener.Register(pipe), kReturnSuccess);
    listener.Close();
    EXPECT_TRUE(service.WaitFor("] listener closed by the add-in", 5000)) << service.Output();
  }
  CRawListener listener;
  ASSERT_EQ(listener.Register(pipe), kReturnSuccess);
  ASSERT_TRUE(service.WriteInput("push hangup\n"));
  EXPECT_EQ(listener.ReadPush(), "<end>");
  EXPECT_TRUE(service.WaitFor("] listener closed by the service", 5000)) << service.Output();
  // Both registrations are counted, so the service accepts a new listener after the add-in has
  // closed one.
  EXPECT_EQ(service.Count("listener registered"), 2u);
}

TEST_F(ServiceTest, ALanguagePushSetsTheChoiceAndSendsNothing) {
  namespace registry = tarvixlib::registry;
  // Deleting the value first means that reading "de" afterwards can only come from this push.
  registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, "Language");
  CRawListener listener;
  ASSERT_NO_FATAL_FAILURE(StartRegistered("", listener));
  ASSERT_TRUE(service.WriteInput("push language de\npush NOP\n"));
  // The language push writes nothing to the connection, so the next bytes are the NOP that follows
  // it.
  EXPECT_EQ(listener.ReadPush(), "NOP\n.\n") << "the language push wrote nothing";
  EXPECT_TRUE(service.WaitFor("] language choice de: set", 5000)) << service.Output();
  char code[16] = {};
  EXPECT_TRUE(registry::ReadString(HKEY_CURRENT_USER, registry::kProductKey, "Language", code,
                                   sizeof code));
  EXPECT_STREQ(code, "de");
  // The value is removed again so other tests start without a language choice.
  registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, "Language");
}

TEST_F(ServiceTest, StopIsNotHeldUpByAnAnswerThatNeverComes) {
  CRawListener listener;
  // The 600000 ms answer wait outlasts the test, so Stop must not wait for the answer that is
  // never written.
  ASSERT_NO_FATAL_FAILURE(StartRegistered("answer-wait 600000\n", listener));
  ASSERT_TRUE(service.WriteInput("push NOP\n"));
  EXPECT_EQ(listener.ReadPush(), "NOP\n.\n");
  DWORD start = GetTickCount();
  EXPECT_TRUE(service.Stop());
  // Stop returning within 10000 ms shows it did not wait out the answer time.
  EXPECT_LT(GetTickCount() - start, 10000u);
  EXPECT_EQ(service.ExitCode(), 0u) << service.Output();
}

TEST_F(ServiceTest, BadControlLinesAreReportedAndIgnored) {
  ASSERT_TRUE(service.Start(pipe, ""));
  // Five lines are written, including an empty one, but only four are reported as ignored, so an
  // empty line is skipped without a report.
  ASSERT_TRUE(service.WriteInput("push\npull NOP\npush NOP E10\npush hangup now\n\n"));
  EXPECT_TRUE(service.WaitForCount("control line ignored", 4, 5000)) << service.Output();
  std::string out = service.Output();
  EXPECT_NE(out.find("(unknown control line): pull NOP"), std::string::npos) << out;
  EXPECT_NE(out.find("(expected KEY=VALUE: E10): push NOP E10"), std::string::npos) << out;
  EXPECT_NE(out.find("(hangup takes no parameters)"), std::string::npos) << out;
  // The service goes on: a good line after them still pushes.
  ASSERT_TRUE(service.WriteInput("push NOP\n"));
  CRawListener listener;
  ASSERT_EQ(listener.Register(pipe), kReturnSuccess);
  EXPECT_EQ(listener.ReadPush(), "NOP\n.\n");
}

// ---- the scenario's lines, parsed in-process ----

TEST(ServiceScenarioTest, PushLinesAndTheAnswerWait) {
  ServiceScenario s;
  std::string error;
  ASSERT_TRUE(tarvixstandin::ParseServiceScenario(
      "push 250 stop_application\n"
      "push 0 STATUS_CHANGED E=10 NOTE=a=b EMPTY=\n"
      "push 0x10 hangup\n"
      "answer-wait 700\n",
      s, error))
      << error;
  // Pushes keep the order of their lines, whatever their times.
  ASSERT_EQ(s.pushes.size(), 3u);
  EXPECT_EQ(s.pushes[0].atMs, 250u);
  EXPECT_EQ(s.pushes[0].name, "stop_application");
  EXPECT_FALSE(s.pushes[0].hangup);
  ASSERT_EQ(s.pushes[1].params.size(), 3u);
  EXPECT_EQ(s.pushes[1].params[0].key, "E");
  EXPECT_EQ(s.pushes[1].params[0].text, "10");
  // Only the first '=' separates key from value, so NOTE=a=b keeps "a=b", and EMPTY= gives an
  // empty value.
  EXPECT_EQ(s.pushes[1].params[1].text, "a=b");
  EXPECT_EQ(s.pushes[1].params[2].text, "");
  EXPECT_EQ(s.pushes[1].Describe(), "STATUS_CHANGED E=10 NOTE=a=b EMPTY=");
  EXPECT_TRUE(s.pushes[2].hangup);
  // The time is read as a C-style number, so "0x10" is 16 ms.
  EXPECT_EQ(s.pushes[2].atMs, 16u);
  EXPECT_EQ(s.answerWaitMs, 700u);
}

TEST(ServiceScenarioTest, OneWayPushesAreThoseTheListenerNeverAnswers) {
  struct {
    const char* name;
    bool oneWay;
  } cases[] = {
      {"STATUS_CHANGED", true},          {"status_changed", true},
      {"Stop_Application", true},        {"AUTOUPDATE_POSTMESSAGE", true},
      {"autoupdate_postmessage", false},  // the listener drains it silently only so spelt
      {"NOP", false},                    {"CLOSE_CONNECTION", false},
      {"STATUS_CHANGED_X", false},
  };
  for (auto& c : cases) {
    ListenerPush push;
    push.name = c.name;
    // Only whole names match, so STATUS_CHANGED_X is not one-way. Case does not matter, except for
    // AUTOUPDATE_POSTMESSAGE.
    EXPECT_EQ(push.OneWay(), c.oneWay) << c.name;
  }
}

TEST(ServiceScenarioTest, BadNewLinesNameTheirLineAndReason) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"push\n", "line 1: expected: push <ms> <NAME>|hangup"},
      {"push soon NOP\n", "line 1: expected: push <ms> <NAME>|hangup"},
      {"push -5 NOP\n", "line 1: expected: push <ms> <NAME>|hangup"},
      {"push 100\n", "line 1: expected: push <NAME> [KEY=VALUE ...] or push hangup"},
      {"push 100 NOP E10\n", "line 1: expected KEY=VALUE: E10"},
      {"push 100 NOP =10\n", "line 1: expected KEY=VALUE: =10"},
      {"push 100 NOP A:B=1\n", "line 1: expected KEY=VALUE: A:B=1"},
      {"push 100 hangup now\n", "line 1: hangup takes no parameters"},
      {"push 100 language\n", "line 1: expected: language <code>"},
      {"push 100 language de now\n", "line 1: expected: language <code>"},
      {"push 100 A:B\n", "line 1: not a command name: A:B"},
      {"push 100 .\n", "line 1: not a command name: ."},
      {"# timeline\npush 100 NOP\npush 200 X=1\n", "line 3: not a command name: X=1"},
      {"clear\n", "line 1: expected: clear <NAME>"},
      {"clear NOP now\n", "line 1: expected: clear <NAME>"},
      {"answer-wait\n", "line 1: expected a number"},
      {"answer-wait 1s\n", "line 1: expected a number"},
  };
  for (auto& c : cases) {
    ServiceScenario s;
    std::string error;
    EXPECT_FALSE(tarvixstandin::ParseServiceScenario(c.text, s, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ServiceScenarioTest, ValueLinesReplaceAKeyInPlaceAndClearDropsAll) {
  ServiceScenario s;
  // AddQueryDefaults fills the built-in answers, using the same folder for both path arguments,
  // before the scenario text changes them.
  tarvixstandin::AddQueryDefaults(s, "C:\\T\\main\\", "C:\\T\\main\\");
  const tarvixstandin::ScriptedCommand* status = s.FindCommand("GET_TARVIXSTATUS");
  ASSERT_NE(status, nullptr);
  size_t keys = status->values.size();
  EXPECT_EQ(keys, 42u) << "one value per key of the status command";
  std::string error;
  ASSERT_TRUE(tarvixstandin::ParseServiceScenario(
      "value GET_TARVIXSTATUS main_path_w D:\\Other\\\n"
      "value GET_TARVIXSTATUS EXTRA 1\n"
      "value GET_TARVIXSTATUS EXTRA 2\n"
      "clear GET_MAPISETTINGS\n"
      "value GET_MAPISETTINGS BUILDNR 9\n",
      s, error))
      << error;
  status = s.FindCommand("GET_TARVIXSTATUS");
  // The lowercase main_path_w replaces the existing key, which keeps its stored spelling
  // MAIN_PATH_W. EXTRA is added once and then replaced, so only one value is added in total.
  ASSERT_EQ(status->values.size(), keys + 1);
  // Index 40 is where MAIN_PATH_W sits among the defaults. Replacing a value in place keeps it
  // there.
  EXPECT_EQ(status->values[40].key, "MAIN_PATH_W");
  EXPECT_EQ(status->values[40].text, "D:\\Other\\");
  EXPECT_EQ(status->values.back().text, "2");
  const tarvixstandin::ScriptedCommand* settings = s.FindCommand("GET_MAPISETTINGS");
  ASSERT_EQ(settings->values.size(), 1u);
  EXPECT_EQ(settings->values[0].text, "9");
  // clear drops a command's values but keeps its reply code.
  EXPECT_EQ(settings->code, kReturnSuccess);
}

}  // namespace
}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
