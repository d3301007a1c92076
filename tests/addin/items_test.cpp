// Items that carry mail without being mail items, through the real add-in
// in the stand-in Outlook: meeting requests and responses, task requests,
// sharing invitations, posts and delivery reports answer interfaces of
// their own, not _MailItem, and some have no Sent. Each is scanned when it
// arrives, is selected or is sent; only mail proper takes a notice and the
// spam check.
#include "scanhost.h"

namespace {

using namespace scanhost;

constexpr char kBody[] = "Agenda attached.";

// A message of that class with a plain body and one attachment.
std::string ItemText(const std::string& messageClass, const std::string& attachment,
                     bool outgoing = false) {
  return "message\nprop 0x001A001F " + Hex(messageClass) + "\nprop 0x0037001F " + Hex("Agenda") +
         "\nprop 0x0C1A001F " + Hex("Nora Vidal") + "\nprop 0x0E070003 " +
         (outgoing ? "8" : "1") + "\nprop 0x1000001F " + Hex(kBody) + "\n" + attachment + "end\n";
}

// The kinds Outlook makes of these classes, and whether Outlook sends them
// (ItemSend): posts are posted and reports come from servers.
struct Kind {
  const char* id;
  const char* messageClass;
  bool sent;
};
const Kind kKinds[] = {
    {"request", "IPM.Schedule.Meeting.Request", true},
    {"accepted", "IPM.Schedule.Meeting.Resp.Pos", true},
    {"cancelled", "IPM.Schedule.Meeting.Canceled", true},
    {"task", "IPM.TaskRequest", true},
    {"taskaccept", "IPM.TaskRequest.Accept", true},
    {"sharing", "IPM.Sharing", true},
    {"post", "IPM.Post", false},
    {"report", "REPORT.IPM.Note.NDR", false},
    {"lowercase", "ipm.schedule.meeting.request", false},
};

// The body lines of "bodies <id>".
std::string Bodies(const std::string& out, const std::string& id) {
  size_t at = out.find("bodies " + id + ":\n");
  if (at == std::string::npos) return "<no bodies of " + id + ">";
  size_t end = out.find("\nbodies ", at + 1);
  size_t next = out.find("\nwhat became", at + 1);
  if (end == std::string::npos || (next != std::string::npos && next < end)) end = next;
  return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

class ItemsTest : public ScanTest {};

// Received (new mail, then a selection in a second run) and sent: EICAR in
// each kind is found; received, it is deleted and the item stamped with its
// body untouched; sent, the send is cancelled. A mail beside them takes
// the notice and the spam stamp, which the other kinds do not.
TEST_F(ItemsTest, EveryKindOfItemThatCarriesMailIsScannedInAndOut) {
  for (const char* event : {"newmail", "select"}) {
    SCOPED_TRACE(event);
    StartService();
    std::vector<std::pair<std::string, std::string>> mails;
    std::string events = "foreground on\n", list, bodies;
    for (const Kind& k : kKinds) {
      mails.push_back({k.id, ItemText(k.messageClass, Attachment("eicar.com", kEicar))});
      list += (list.empty() ? "" : ",") + std::string(k.id);
      if (std::string(event) == "select") events += std::string("select ") + k.id + "\n";
      bodies += std::string("bodies ") + k.id + "\n";
    }
    mails.push_back({"note", ItemText("IPM.Note", Attachment("eicar.com", kEicar))});
    if (std::string(event) == "newmail") events += "newmail " + list + ",note\n";
    else events += "select note\n";
    std::string out = Host(mails, events + bodies + "bodies note\n");
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=eicar.com SIZE=68 -> VIRUS"), std::size(kKinds) + 1)
        << Service();
    for (const Kind& k : kKinds) {
      SCOPED_TRACE(k.messageClass);
      std::string report = MailReport(out, k.id);
      EXPECT_EQ(report.find("eicar.com"), std::string::npos) << report;
      EXPECT_NE(report.find(std::string("named DisclaimerSet = ") + kStampedBuild4242),
                std::string::npos)
          << report;
      EXPECT_EQ(report.find("AntivirusSpamcheck"), std::string::npos)
          << "only mail proper goes to the spam check\n" << report;
      std::string body = Bodies(out, k.id);
      EXPECT_NE(body.find(std::string(": ") + kBody + "\n"), std::string::npos) << body;
      EXPECT_EQ(body.find("Scanned by"), std::string::npos) << body;
    }
    std::string note = MailReport(out, "note");
    EXPECT_NE(note.find("named AntivirusSpamcheck = "), std::string::npos) << note;
    EXPECT_NE(Bodies(out, "note").find("Potential threat found"), std::string::npos)
        << Bodies(out, "note");
    service_.reset();
  }

  StartService();
  std::vector<std::pair<std::string, std::string>> mails;
  std::string events = "foreground on\n";
  for (const Kind& k : kKinds) {
    if (!k.sent) continue;
    mails.push_back({k.id, ItemText(k.messageClass, Attachment("eicar.com", kEicar), true)});
    events += std::string("send ") + k.id + "\n";
  }
  std::string out = Host(mails, events);
  for (const Kind& k : kKinds) {
    if (!k.sent) continue;
    SCOPED_TRACE(k.messageClass);
    EXPECT_NE(out.find(std::string("send ") + k.id + ": cancelled"), std::string::npos) << out;
    EXPECT_NE(MailReport(out, k.id).find("\"eicar.com\", 68 bytes"), std::string::npos)
        << "the attachment stays in an item being sent";
  }
}

// Kinds without Sent are selected for a scan all the same, but an unsent
// one (a post not yet posted) is not scanned as received mail.
TEST_F(ItemsTest, AKindWithoutSentIsSelectedUnlessItsMessageIsUnsent) {
  StartService();
  std::string out = Host({{"posted", ItemText("IPM.Post", Attachment("a.txt", "posted"))},
                          {"draft", ItemText("IPM.Post", Attachment("b.txt", "draft"), true)},
                          {"report", ItemText("REPORT.IPM.Note.DR", Attachment("c.txt", "r"))}},
                         "select posted\nselect draft\nselect report\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 1u) << Service();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=b.txt"), 0u) << Service();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=c.txt"), 1u) << Service();
}

// Classes that carry no mail stay alone, whatever interface their item has.
TEST_F(ItemsTest, ItemsOfOtherClassesAreNotScanned) {
  StartService();
  std::string out =
      Host({{"appointment", ItemText("IPM.Appointment", Attachment("a.txt", "a"))},
            {"contact", ItemText("IPM.Contact", Attachment("b.txt", "b"))},
            {"short", ItemText("IPM.Not", Attachment("c.txt", "c"))}},
           "newmail appointment,contact,short\nselect appointment\nselect contact\nselect short\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL"), 0u) << Service();
}

// Every explorer window is followed: one opened later (NewExplorer) has its
// selections scanned from itself; a closed one is let go of (no sink left
// on it, no object of it held) while the others go on; new mail is scanned
// once no window is open at all.
TEST_F(ItemsTest, EveryExplorerWindowIsFollowedAndAClosedOneLetGo) {
  struct Case {
    const char* what;
    const char* events;
    std::vector<const char*> lines;
  } const cases[] = {
      {"the second window closes first",
       "foreground on\nexplorer new\nselect@2 m1\nexplorer close 2\nselect@1 m2\n"
       "explorer close 1\nnewmail m3\n",
       {"explorer new: explorer 2, 1 sink(s)", "select@2 1 item(s): 1 sink(s)\n",
        "explorer 2 closed: sinks left 0", "select@1 1 item(s): 1 sink(s)\n",
        "explorer 1 closed: sinks left 0", "newmail m3: 3 sink(s)\n  scanned m3"}},
      {"the first window closes first",
       "foreground on\nexplorer new\nexplorer close 1\nselect m1\nselect@2 m2\n"
       "explorer new\nselect@3 m3\n",
       {"explorer 1 closed: sinks left 0", "select 1 item(s): 1 sink(s)\n",
        "select@2 1 item(s): 1 sink(s)\n", "explorer new: explorer 3, 1 sink(s)",
        "select@3 1 item(s): 1 sink(s)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService();
    std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))},
                            {"m2", Mail(Attachment("b.txt", "b"))},
                            {"m3", Mail(Attachment("c.txt", "c"))}},
                           c.events);
    for (const char* line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    for (const char* file : {"a.txt", "b.txt", "c.txt"})
      EXPECT_EQ(Count(Service(), std::string("SCAN_EMAIL FILE=") + file), 1u) << Service();
    EXPECT_NE(out.find("objects the add-in still holds: none"), std::string::npos) << out;
    service_.reset();
  }
}

// An item whose headers alone were downloaded has no attachment yet: it is
// neither scanned nor stamped on arrival or selection, and is scanned once
// its content arrives (its folder's ItemChange); the threat then found is
// deleted and the item stamped.
TEST_F(ItemsTest, AHeaderOnlyItemIsScannedOnceItsContentArrives) {
  StartService();
  std::string mail = Mail(Attachment("eicar.com", kEicar) + "prop 0x1000001F " + Hex("Hello") + "\n");
  std::string out = Host({{"h1", mail}},
                         "foreground on\nnewmail h1\nselect h1\nbodies h1\ndownload h1\n",
                         "header-only");
  size_t download = out.find("download h1: 1 sink(s)\n");
  ASSERT_NE(download, std::string::npos) << out;
  std::string before = out.substr(0, download), after = out.substr(download);
  EXPECT_EQ(before.find("scanned h1"), std::string::npos) << "nothing to scan yet\n" << before;
  EXPECT_NE(before.find("bodies h1:\n    native none\n    no html\n    no text\n"), std::string::npos) << before;
  EXPECT_NE(after.find("  scanned h1"), std::string::npos) << after;
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=eicar.com SIZE=68 -> VIRUS"), 1u) << Service();
  std::string report = MailReport(out, "h1");
  EXPECT_EQ(report.find("eicar.com"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("named DisclaimerSet = ") + kStampedBuild4242), std::string::npos)
      << report;
  // The stamp and the deletion are saved once, after the download only.
  EXPECT_NE(report.find("saves: 0x2 0x2\n"), std::string::npos) << report;
}

}  // namespace
