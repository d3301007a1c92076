// The registered add-in in the stand-in Outlook, as Outlook loads it: the
// library registered by regsvr32, found through the add-in keys, created by
// its ProgID and connected; the host's script fires the events.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kit/childprocess.h"
#include "kit/names.h"
#include "registeredaddin.h"
#include "registry/registry.h"

namespace {

namespace registry = tarvixlib::registry;

constexpr char kAddinKey[] = "Software\\Microsoft\\Office\\Outlook\\Addins\\norvella.Connect";

// The mails the add-in read, as the host saw them below each step: one id
// a line.
std::string Scans(const std::string& out) {
  std::string scans;
  for (size_t at = out.find("  scanned "); at != std::string::npos;
       at = out.find("  scanned ", at + 1)) {
    size_t end = out.find_first_of(",\r\n", at + 10);
    scans += out.substr(at + 10, end - at - 10) + "\n";
  }
  return scans;
}

// The indented lines right below the first line that starts with `step`.
std::string Below(const std::string& out, const std::string& step) {
  size_t end = out.find("\n" + step);
  if (end == std::string::npos) return "<no line " + step + ">";
  std::string lines;
  for (end = out.find('\n', end + 1); end != std::string::npos && out.compare(end + 1, 2, "  ") == 0;) {
    size_t next = out.find('\n', end + 1);
    lines += out.substr(end + 1, next == std::string::npos ? std::string::npos : next - end);
    end = next;
  }
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostTest : public CRegisteredAddinTest {
protected:
  // Runs the host over the script; its output.
  std::string Host(const std::string& script, DWORD* code) {
    std::string path = testkit::TempPath("host-script");
    EXPECT_TRUE(testkit::WriteFileText(path, script));
    std::string out = testkit::RunToEnd("\"" OUTLOOK_STANDIN_PATH "\" \"" + path + "\"", code, 60000);
    DeleteFileA(path.c_str());
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
  }
};

TEST_F(HostTest, TheRegisteredAddinIsLoadedConnectedAndUnloaded) {
  DWORD code = 1;
  std::string out = Host(
      "explorer\n"
      "mail m1\n"
      "mail meeting class=IPM.Schedule.Meeting.Request\n"
      "connect\n"
      "foreground on\n"
      "report\n"
      "send m1\n"
      "newmail m1,,meeting\n"
      "select m1 meeting\n"
      "load m1\n"
      "disconnect\n",
      &code);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_EQ(out.find("no window"), std::string::npos) << "the host's main window is in front\n"
                                                      << out;
  EXPECT_EQ(out.find("not as asked"), std::string::npos) << out;
  // All three application sinks on the one interface that has all three
  // events; each event reaches every sink of that interface.
  for (const char* line :
       {"add-in norvella.Connect: OnConnection 0x00000000, OnStartupComplete 0x00000000, "
        "application sinks 3, explorer sinks 1, MAPI initialized 1",
        "  sinks by interface: ApplicationEvents 0, ApplicationEvents_10 0, "
        "ApplicationEvents_11 3, ExplorerEvents 1",
        "send m1: sent (3 sink(s))", "newmail m1,,meeting: 3 sink(s)",
        "select 2 item(s): 1 sink(s)", "load m1: 3 sink(s)",
        "add-in norvella.Connect: OnDisconnection 0x00000000, application sinks left 0, MAPI "
        "initialized 0",
        "objects the add-in still holds: none"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The three scanning events read the mail, each below its own line, and
  // new mail the meeting request too (it carries mail, though it is no mail
  // item); the second selected item, the load and the host's own report
  // were not read.
  EXPECT_EQ(Scans(out), "m1\nm1\nmeeting\nm1\n") << out;
  for (const char* event : {"send m1:", "select 2 item(s):"})
    EXPECT_EQ(Below(out, event), "  scanned m1\n") << event << "\n" << out;
  EXPECT_EQ(Below(out, "newmail m1,,meeting:"), "  scanned m1\n  scanned meeting\n") << out;
  EXPECT_EQ(Below(out, "load m1:"), "") << out;
}

TEST_F(HostTest, AnOldOutlookLeavesTheAddinInactive) {
  DWORD code = 1;
  std::string out = Host("version 12.0.6423.1000\nexplorer\nconnect\ndisconnect\n", &code);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_NE(out.find("OnConnection 0x00000000, OnStartupComplete 0x80004001, application sinks "
                     "0, explorer sinks 0, MAPI initialized 0"),
            std::string::npos)
      << out;
}

TEST_F(HostTest, AnAddinNotLoadedAtStartupIsLeftAlone) {
  ASSERT_TRUE(registry::WriteDword(HKEY_LOCAL_MACHINE, kAddinKey, "LoadBehavior", 2));
  DWORD code = 0;
  std::string out = Host("connect\n", &code);
  EXPECT_EQ(code, 3u) << out;
  EXPECT_NE(out.find("no add-in loaded"), std::string::npos) << out;
}

// Each handler's rules as Outlook's events reach the registered add-in: the
// version, the two registry switches, a late explorer, the selection, the
// new-mail list, the foreground window and failing saves. Every case ends
// with the add-in letting go of every sink it advised and every object.
TEST_F(HostTest, TheHandlersFollowTheirRulesInTheRealHost) {
  constexpr char kMails[] =
      "mail m1\nmail m2\nmail m3\nmail m4\nmail m5\nmail draft sent=no\n"
      "mail lower class=ipm.note\nmail short class=IPM.Not\nmail smime class=IPM.Note.SMIME\n"
      "mail nosave saved=no save-fails\n";
  struct Case {
    const char* what;
    const char* version;     // Outlook's, "": the host's own
    const char* deactivate;  // "mapi-deactivate", null: not set
    const char* onNew;       // "mapi-onnew"
    const char* script;      // after the mails
    const char* scans;       // what reached the scan, in order
    std::vector<const char*> lines;
  } const cases[] = {
      {"Outlook 9.0 is too old", "9.0", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nnewmail m1\nselect m1\nsend m1\n", "",
       {"OnStartupComplete 0x80004001, application sinks 0, explorer sinks 0"}},
      {"deactivated by TRUE", "", "TRUE", nullptr,
       "explorer\nconnect\nforeground on\nnewmail m1\nselect m1\nsend m1\n", "",
       {"OnStartupComplete 0x80004001, application sinks 0, explorer sinks 0"}},
      {"\"true \" is no switch", "", "true ", nullptr, "explorer\nconnect\nforeground on\nnewmail m1\n",
       "m1\n", {"application sinks 3, explorer sinks 1"}},
      {"new mail off by False", "", nullptr, "False",
       "explorer\nconnect\nforeground on\nnewmail m1\nselect m2\nsend m3\n",
       "m2\nm3\n",
       {"application sinks 2, explorer sinks 1", "newmail m1: 2 sink(s)"}},
      // A window Outlook opens once the add-in is connected is announced by
      // the Explorers' NewExplorer and followed from then on.
      {"no explorer at connect, then a window opens", "", nullptr, nullptr,
       "connect\nforeground on\nselect m1\nexplorer\nselect m2\nload m2\nselect m3\n",
       "m2\nm3\n",
       {"application sinks 3, explorer sinks 0", "select 1 item(s): 0 sink(s)",
        "explorer: NewExplorer, 1 sink(s)", "select 1 item(s): 1 sink(s)"}},
      {"five selected: the first one only", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nselect m4 m1 m2 m3 m5\n",
       "m4\n", {"select 5 item(s): 1 sink(s)"}},
      {"unsent and other classes are not selected for a scan; a class in another case is "
       "the same class", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nselect draft\nselect lower\nselect short\nselect smime\n",
       "lower\nsmime\n", {}},
      {"a list with an empty piece", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nnewmail m1,,m2\n",
       "m1\nm2\n", {"newmail m1,,m2: 3 sink(s)"}},
      {"no window in front: every event is scanned all the same", "", nullptr, nullptr,
       "explorer\nconnect\nforeground none\nsend m1\nnewmail m2\nselect m3\nforeground off\n"
       "send m4\n",
       "m1\nm2\nm3\nm4\n", {"foreground none\n", "foreground off\n", "send m1: sent"}},
      {"a failing Save: no scan; a send cancelled before stays cancelled", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nsend nosave cancelled\nsend m1 cancelled\nsend m2\n",
       "m1\nm2\n", {"send nosave: cancelled", "send m1: cancelled", "send m2: sent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, "mapi-deactivate");
    registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, "mapi-onnew");
    if (c.deactivate)
      registry::WriteString(HKEY_CURRENT_USER, registry::kProductKey, "mapi-deactivate", c.deactivate);
    if (c.onNew) registry::WriteString(HKEY_CURRENT_USER, registry::kProductKey, "mapi-onnew", c.onNew);
    DWORD code = 1;
    // Outlook's version comes before the first mail.
    std::string version = *c.version ? std::string("version ") + c.version + "\n" : "";
    std::string out = Host(version + kMails + c.script + "disconnect\n", &code);
    EXPECT_EQ(code, 0u) << out;
    EXPECT_EQ(Scans(out), c.scans) << out;
    for (const char* line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    bool active = out.find("application sinks 0,") == std::string::npos;
    size_t applicationSinks = !active ? 0 : c.onNew ? 2 : 3;
    size_t explorerSinks = active && std::strstr(c.script, "explorer\n") ? 1 : 0;
    std::string unadvised = "advised " + std::to_string(applicationSinks) + " and unadvised " +
                            std::to_string(applicationSinks) +
                            " of the application's events; explorer sinks left 0, advised " +
                            std::to_string(explorerSinks) + ", unadvised " +
                            std::to_string(explorerSinks);
    EXPECT_NE(out.find(unadvised), std::string::npos) << unadvised << "\n" << out;
    EXPECT_NE(out.find("objects the add-in still holds: none"), std::string::npos) << out;
  }
  registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, "mapi-deactivate");
  registry::DeleteValue(HKEY_CURRENT_USER, registry::kProductKey, "mapi-onnew");
}

// A mail as the converter writes it: unsent, S/MIME class, a named
// property, an attachment and an attached message.
constexpr char kMailText[] =
    "message\n"
    "  prop 0x001A001F 49504d2e4e6f74652e534d494d45\n"  // IPM.Note.SMIME
    "  prop 0x0037001F 5175617274657220726570c3b27274\n"  // Quarter repòrt
    "  prop 0x0E070003 8\n"
    "  named DisclaimerSet 0x0003 2147493649\n"
    "  attach\n"
    "    prop 0x37050003 1\n"
    "    prop 0x3707001F 7265706f72742e747874\n"  // report.txt
    "    prop 0x37010102 4142434445\n"
    "  end\n"
    "  attach\n"
    "    prop 0x37050003 5\n"
    "    message\n"
    "      prop 0x0037001F 496e6e6572\n"  // Inner
    "    end\n"
    "  end\n"
    "end\n";

TEST_F(HostTest, MailsComeFromTheMapiStoreAndGoBackOutUnchangedWhenNothingWasDone) {
  std::string mail = testkit::TempPath("host-mail");
  ASSERT_TRUE(testkit::WriteFileText(mail, kMailText));
  std::string folder = testkit::TempPath("host-out");
  DWORD code = 1;
  std::string out = Host(
      "mail m1 file=" + mail + " folder=Archive\n"
      "explorer\n"
      "connect\n"
      "can-unload norvella_x64.dll\n"
      "foreground on\n"
      "send m1\n"
      "select m1\n"
      "report\n"
      "out " + folder + "\n"
      "disconnect\n"
      "can-unload norvella_x64.dll\n",
      &code);
  EXPECT_EQ(code, 0u) << out;
  // Sent came from the message: the unsent mail is scanned when it is sent,
  // and not when it is selected (only sent mail is).
  EXPECT_EQ(Scans(out), "m1\n") << out;
  EXPECT_LT(out.find("send m1: sent"), out.find("  scanned m1")) << out;
  for (const char* line : {"can-unload norvella_x64.dll: S_FALSE",
                           "    in folder Archive",
                           "    class IPM.Note.SMIME, subject \"Quarter rep\xc3\xb2rt\"",
                           "    named DisclaimerSet = 2147493649",
                           "    attachment 0 \"report.txt\", 5 bytes",
                           "      class (none), subject \"Inner\"", "    saves: none",
                           "MAPI objects still alive: 0, buffers not freed: 0, bad frees: 0, sessions not logged "
                           "off: 0"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Released by the host and freed by COM, or at least willing to go.
  EXPECT_EQ(out.find("can-unload norvella_x64.dll: S_FALSE", out.find("OnDisconnection")),
            std::string::npos)
      << out;
  EXPECT_EQ(testkit::ReadFileText(folder + "\\m1.msgtxt"), kMailText);
  DeleteFileA((folder + "\\m1.msgtxt").c_str());
  RemoveDirectoryA(folder.c_str());
  DeleteFileA(mail.c_str());
}

TEST_F(HostTest, MessageBoxesAreClosedAndTheirTextsRecorded) {
  DWORD code = 1;
  std::string out = Host("foreground on\nalert The attachment was deleted\n", &code);
  size_t box = out.find("  message box \"Outlook stand-in\": The attachment was deleted");
  ASSERT_NE(box, std::string::npos) << out;
  EXPECT_NE(out.find("alert: button 1", box), std::string::npos) << "OK pressed\n" << out;
}

TEST_F(HostTest, ABrokenMessageTextStopsTheScriptWithItsLine) {
  std::string mail = testkit::TempPath("host-mail");
  ASSERT_TRUE(testkit::WriteFileText(mail, "message\n  prop 0x0037001F 4\nend\n"));
  DWORD code = 0;
  std::string out = Host("mail m1 file=" + mail + "\n", &code);
  EXPECT_EQ(code, 2u) << out;
  EXPECT_NE(out.find("mail m1: line 2: bad property"), std::string::npos) << out;
  DeleteFileA(mail.c_str());
}

// Outlook reads an add-in's LoadBehavior from the user's key first, then
// the machine's, and loads each ProgID once.
TEST_F(HostTest, TheUsersLoadBehaviorWinsAndEachAddinLoadsOnce) {
  constexpr char kUserAddins[] = "Software\\Microsoft\\Office\\Outlook\\Addins\\";
  constexpr int kNoValue = -1;
  struct {
    const char* what;
    uint32_t machine;     // HKLM's LoadBehavior
    const char* userKey;  // the key under HKCU, null: none
    int user;             // its LoadBehavior
    bool loaded;
  } const cases[] = {
      {"the machine's alone", 3, nullptr, 0, true},
      {"the user's 2 over the machine's 3", 3, "norvella.Connect", 2, false},
      {"the user's 3 over the machine's 2", 2, "norvella.Connect", 3, true},
      {"the user's 0 under another letter case", 3, "NORVELLA.connect", 0, false},
      {"on in both, another letter case: once", 3, "Norvella.CONNECT", 3, true},
      {"a user key without LoadBehavior leaves the machine's", 3, "norvella.Connect", kNoValue,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(registry::WriteDword(HKEY_LOCAL_MACHINE, kAddinKey, "LoadBehavior", c.machine));
    std::string userKey = c.userKey ? std::string(kUserAddins) + c.userKey : "";
    if (c.userKey) {
      ASSERT_TRUE(c.user == kNoValue
                      ? registry::WriteString(HKEY_CURRENT_USER, userKey.c_str(), "Description", "x")
                      : registry::WriteDword(HKEY_CURRENT_USER, userKey.c_str(), "LoadBehavior",
                                             static_cast<uint32_t>(c.user)));
    }
    DWORD code = 1;
    std::string out = Host("connect\ndisconnect\n", &code);
    if (c.userKey) registry::DeleteKeyTree(HKEY_CURRENT_USER, userKey.c_str(), nullptr);
    EXPECT_EQ(code, c.loaded ? 0u : 3u) << out;
    EXPECT_EQ(Count(out, ": OnConnection 0x00000000"), c.loaded ? 1u : 0u) << out;
    EXPECT_EQ(Count(out, ": OnDisconnection 0x00000000"), c.loaded ? 1u : 0u) << out;
    EXPECT_EQ(out.find("no add-in loaded") != std::string::npos, !c.loaded) << out;
  }
}

// Outlook 2010 and later quit without OnBeginShutdown and OnDisconnection:
// the process ends with the add-in still connected.
TEST_F(HostTest, ExitEndsTheProcessWithoutTellingTheAddin) {
  DWORD code = 1;
  std::string out = Host(
      "explorer\nmail m1\nconnect\nforeground on\nsend m1\nexit\nsend m1\ndisconnect\n", &code);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_NE(out.find("exit: 1 add-in(s) not told"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "send m1:"), 1u) << "nothing after exit runs\n" << out;
  EXPECT_EQ(out.find("OnDisconnection"), std::string::npos) << out;
  // The mails are reported; what the add-in still holds is not looked at.
  EXPECT_NE(out.find("what became of the mails:\n  mail m1:"), std::string::npos) << out;
  EXPECT_EQ(out.find("objects the add-in still holds"), std::string::npos) << out;
  EXPECT_EQ(out.find("MAPI objects still alive"), std::string::npos) << out;
}

// WM_QUIT on Outlook's thread ends the host as Outlook quits, wherever the
// host's own look for messages finds it: in a wait, or between two steps
// (a scan that pumps no messages leaves it there).
TEST_F(HostTest, AQuitMessageEndsTheHostWhereverItArrives) {
  DWORD code = 1;
  DWORD start = GetTickCount();
  std::string out = Host(
      "explorer\nmail m1\nconnect\nforeground on\npost quit\nwait 20000\nsend m1\ndisconnect\n",
      &code);
  DWORD took = GetTickCount() - start;
  EXPECT_EQ(code, 0u) << out;
  EXPECT_LT(took, 15000u) << "the wait ended on the message\n" << out;
  EXPECT_NE(out.find("posted quit\nquit received\nwhat became of the mails:"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("send m1"), std::string::npos) << out;
  EXPECT_EQ(out.find("OnDisconnection"), std::string::npos) << out;

  out = Host("explorer\nmail m1\nconnect\nforeground on\npost quit\nsend m1\nsend m1\n", &code);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_NE(out.find("posted quit\nsend m1: sent (3 sink(s))\n  scanned m1\nquit received\n"),
            std::string::npos)
      << "not looked for right after it was posted, found after the next step\n" << out;
  EXPECT_EQ(Count(out, "send m1:"), 1u) << out;
  EXPECT_EQ(out.find("OnDisconnection"), std::string::npos) << out;
}

// Compose windows: each opened inspector is a window in front; the add-in
// may take inspectors from the items and must let go of them.
TEST_F(HostTest, InspectorsOpenInFrontAndClose) {
  DWORD code = 1;
  std::string out = Host(
      "explorer\nmail m1\nmail m2\nconnect\nforeground on\n"
      "inspector m1 open\ninspector m2 open\ninspector m1 front\nsend m1\n"
      "inspector m1 close\nsend m1\nforeground on\nsend m2\ninspector m2 close\ndisconnect\n",
      &code);
  EXPECT_EQ(code, 0u) << out;
  for (const char* line : {"inspector m1 open (in front)", "inspector m2 open (in front)",
                           "inspector m1 front (in front)", "inspector m1 closed",
                           "inspector m2 closed", "objects the add-in still holds: none"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(Scans(out), "m1\nm1\nm2\n") << out;

  // Only an open inspector can be put in front or closed.
  for (const char* script : {"mail m1\ninspector m1 close\n", "mail m1\ninspector m1 front\n",
                             "mail m1\ninspector m1 open\ninspector m1 close\ninspector m1 close\n",
                             "mail m1\ninspector m9 open\n"}) {
    out = Host(script, &code);
    EXPECT_EQ(code, 2u) << script << out;
  }
}

// Outlook's own MAPI library is loaded before any add-in connects; another
// mail client registered as the default one later changes nothing for the
// add-in, which keeps to the loaded library (one store, one allocator).
TEST_F(HostTest, TheAddinKeepsToTheMapiLibraryOutlookLoaded) {
  constexpr char kMailClients[] = "Software\\Clients\\Mail";
  for (const char* script :
       {"mail-client elsewhere\nexplorer\nmail m1\nconnect\nforeground on\nsend m1\ndisconnect\n",
        "explorer\nmail m1\nconnect\nmail-client elsewhere\nforeground on\nsend m1\ndisconnect\n"}) {
    SCOPED_TRACE(script);
    DWORD code = 1;
    std::string out = Host(script, &code);
    EXPECT_EQ(code, 0u) << out;
    for (const char* line :
         {"mail-client elsewhere", "application sinks 3, explorer sinks 1, MAPI initialized 1",
          "send m1: sent (3 sink(s))\n  scanned m1\n",
          "MAPI objects still alive: 0, buffers not freed: 0, bad frees: 0, sessions not logged "
          "off: 0"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    char client[64] = "";
    EXPECT_TRUE(registry::ReadString(HKEY_LOCAL_MACHINE, kMailClients, nullptr, client, sizeof client));
    EXPECT_STREQ(client, "Elsewhere Mail") << "the other client is the default one now";
  }
  // The next host registers its own again; until then the default is ours.
  registry::DeleteKeyTree(HKEY_LOCAL_MACHINE, "Software\\Clients\\Mail\\Elsewhere Mail", nullptr);
  registry::WriteString(HKEY_LOCAL_MACHINE, kMailClients, nullptr, "Outlook Stand-in");
}


// What a test of the spam check and the scan notice reads from the host:
// the bodies' bytes, the folder, and the mails written out, a moved one in
// a folder of its folder's name.
TEST_F(HostTest, TheHostShowsTheBodiesAndWritesAMovedMailIntoItsFoldersName) {
  std::string mail = testkit::TempPath("host-mail");
  ASSERT_TRUE(testkit::WriteFileText(mail,
                                     "message\n"
                                     "  prop 0x10130102 3c703e48693c2f703e\n"  // <p>Hi</p>
                                     "  prop 0x1000001F 48690d0a\n"            // Hi\r\n
                                     "end\n"));
  std::string folder = testkit::TempPath("host-out");
  DWORD code = 1;
  std::string out = Host("mail m1 file=" + mail + " store=nortf store=shared-body\n"
                         "mail m2 file=" + mail + " folder=Archive\n"
                         "mail m3\n"
                         "mapi-fault open-folder Junk E-mail\n"
                         "mapi-fault move\n"
                         "mapi-fault none\n"
                         "bodies m1\n"
                         "bodies m3\n"
                         "move m2 Junk E-mail\n"
                         "out " + folder + "\n",
                         &code);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_NE(out.find("bodies m1:\n"
                     "    native html\n"
                     "    html (PT_BINARY) 9 bytes: <p>Hi</p>\n"
                     "    text (PT_UNICODE) 4 characters: Hi\\r\\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("bodies m3:\n    native none\n    no html\n    no text\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("move m2: in folder Junk E-mail\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  mail m2:\n    in folder Junk E-mail\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  mail m1:\n    in folder Inbox\n"), std::string::npos) << out;
  std::string moved = folder + "\\Junk E-mail\\m2.msgtxt";
  EXPECT_EQ(testkit::ReadFileText(folder + "\\m1.msgtxt"), testkit::ReadFileText(mail));
  EXPECT_EQ(testkit::ReadFileText(moved), testkit::ReadFileText(mail));
  EXPECT_EQ(GetFileAttributesA((folder + "\\m2.msgtxt").c_str()), INVALID_FILE_ATTRIBUTES);
  for (const std::string& f : {folder + "\\m1.msgtxt", folder + "\\m3.msgtxt", moved})
    DeleteFileA(f.c_str());
  RemoveDirectoryA((folder + "\\Junk E-mail").c_str());
  RemoveDirectoryA(folder.c_str());

  for (const char* bad : {"mapi-fault no-such-fault\n", "mapi-fault open-folder\n",
                          "mapi-fault move Inbox\n", "mail m1\nmapi-junk-folder missing\n"}) {
    code = 0;
    out = Host(bad, &code);
    EXPECT_EQ(code, 2u) << bad << out;
    EXPECT_NE(out.find("cannot run"), std::string::npos) << bad << out;
  }
  DeleteFileA(mail.c_str());
}

}  // namespace
