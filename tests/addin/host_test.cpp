// The registered add-in in the stand-in Outlook, as Outlook loads it: the
// library registered by regsvr32, found through the add-in keys, created by
// its ProgID and connected; the host's script fires the events.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "kit/childprocess.h"
#include "kit/names.h"
#include "registeredaddin.h"
#include "registry/registry.h"

namespace {

namespace registry = tarvixlib::registry;

constexpr char kAddinKey[] = "Software\\Microsoft\\Office\\Outlook\\Addins\\norvella.Connect";

// The scans the add-in asked for, one line each: "<id> incoming=.. force=..
// class=..".
std::string Scans(const std::string& out) {
  std::string scans;
  for (size_t at = out.find("  ScanMessage "); at != std::string::npos;
       at = out.find("  ScanMessage ", at + 1)) {
    size_t parent = out.find(" incoming=", at);
    size_t junk = out.find(" junk=", at);
    scans += out.substr(at + 14, out.find(':', at) - at - 14) + out.substr(parent, junk - parent) +
             "\n";
  }
  return scans;
}

class HostTest : public CRegisteredAddinTest {
protected:
  // Runs the host over the script; its output.
  std::string Host(const std::string& script, DWORD* code) {
    std::string path = testkit::TempPath("host-script");
    EXPECT_TRUE(testkit::WriteFileText(path, script));
    std::string out = testkit::RunToEnd("\"" OUTLOOK_STANDIN_PATH "\" \"" + path + "\"", code, 60000);
    DeleteFileA(path.c_str());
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
      "send m1\n"
      "newmail m1,,meeting\n"
      "select m1 meeting\n"
      "load m1\n"
      "disconnect\n",
      &code);
  EXPECT_EQ(code, 0u) << out;
  EXPECT_EQ(out.find("no window"), std::string::npos) << "the host's main window is in front\n"
                                                      << out;
  for (const char* line :
       {"add-in norvella.Connect: OnConnection 0x00000000, OnStartupComplete 0x00000000, "
        "application sinks 3, explorer sinks 1, MAPI initialized 1",
        "send m1: sent (3 sink(s))", "newmail m1,,meeting: 3 sink(s)",
        "select 2 item(s): 1 sink(s)", "load m1: 3 sink(s)",
        "add-in norvella.Connect: OnDisconnection 0x00000000, application sinks left 0, MAPI "
        "initialized 0",
        "objects the add-in still holds: none"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The three scanning events reached the scan with their arguments, in
  // order; the meeting request and the second selected item did not.
  EXPECT_EQ(Scans(out),
            "m1 incoming=0 force=0 class=IPM.Note\n"
            "m1 incoming=1 force=1 class=IPM.Note\n"
            "m1 incoming=1 force=0 class=IPM.Note\n")
      << out;
  EXPECT_NE(out.find("junk=Junk E-mail"), std::string::npos) << out;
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
       "m1 incoming=1 force=1 class=IPM.Note\n", {"application sinks 3, explorer sinks 1"}},
      {"new mail off by False", "", nullptr, "False",
       "explorer\nconnect\nforeground on\nnewmail m1\nselect m2\nsend m3\n",
       "m2 incoming=1 force=0 class=IPM.Note\nm3 incoming=0 force=0 class=IPM.Note\n",
       {"application sinks 2, explorer sinks 1", "newmail m1: 2 sink(s)"}},
      {"no explorer until the first ItemLoad", "", nullptr, nullptr,
       "connect\nforeground on\nselect m1\nexplorer\nselect m1\nload m2\nselect m3\n",
       "m3 incoming=1 force=0 class=IPM.Note\n",
       {"application sinks 3, explorer sinks 0", "select 1 item(s): 0 sink(s)",
        "select 1 item(s): 1 sink(s)"}},
      {"five selected: the first one only", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nselect m4 m1 m2 m3 m5\n",
       "m4 incoming=1 force=0 class=IPM.Note\n", {"select 5 item(s): 1 sink(s)"}},
      {"unsent and other classes are not selected for a scan", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nselect draft\nselect lower\nselect short\nselect smime\n",
       "smime incoming=1 force=0 class=IPM.Note.SMIME\n", {}},
      {"a list with an empty piece", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nnewmail m1,,m2\n",
       "m1 incoming=1 force=1 class=IPM.Note\nm2 incoming=1 force=1 class=IPM.Note\n",
       {"newmail m1,,m2: 3 sink(s)"}},
      {"no foreground window ever: nothing scanned, cancel untouched", "", nullptr, nullptr,
       "explorer\nconnect\nforeground none\nsend m1 cancelled\nsend m2\nnewmail m3\nselect m4\n"
       "foreground off\nsend m5\n",
       "m5 incoming=0 force=0 class=IPM.Note\n", {"send m1: cancelled", "send m2: sent"}},
      {"a failing Save: no scan, cancel untouched", "", nullptr, nullptr,
       "explorer\nconnect\nforeground on\nsend nosave cancelled\nsend m1 cancelled\n",
       "m1 incoming=0 force=0 class=IPM.Note\n",
       {"send nosave: cancelled", "send m1: sent"}},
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
      "report\n"
      "out " + folder + "\n"
      "disconnect\n"
      "can-unload norvella_x64.dll\n",
      &code);
  EXPECT_EQ(code, 0u) << out;
  // Class and Sent came from the message: an unsent S/MIME mail is scanned
  // as outgoing with its class.
  EXPECT_NE(out.find("ScanMessage m1: incoming=0 force=0 class=IPM.Note.SMIME"), std::string::npos)
      << out;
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

}  // namespace
