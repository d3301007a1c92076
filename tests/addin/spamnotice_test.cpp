// The spam check and the scan notice through the real add-in in the
// stand-in Outlook against the stand-in security service: what the service
// is asked, what becomes of the subject and the folder, and the bytes of
// the bodies afterwards.
#include <cstdio>

#include "scanhost.h"

namespace {

using namespace scanhost;

constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
constexpr char kClean[] = "Hello Tom,\r\nsee you on Monday.\r\n";
// The header block of a mail that came through a mail server.
constexpr char kTransport[] =
    "Received: from mx.example.com by mail.example.org with ESMTP\r\n"
    "From: Anna Berger <anna@example.com>\r\n"
    "Subject: Test mail\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n";
// The header of a clean mail's notice, as the plain body shows it.
constexpr char kCleanHeader[] =
    "\\xe2\\x9c\\x93 Scanned by Tarvix Internet Security\\n\\rhttps://www.zelvok.example/tarvix\\r\\n";
// ... and as the plain text the store makes of the HTML body's notice.
constexpr char kCleanDerived[] =
    "--\\r\\n\\xe2\\x9c\\x93 Scanned by Tarvix Internet Security\\r\\n"
    "https://www.zelvok.example/tarvix\\r\\n";
// ... and as the HTML body does.
constexpr char kCleanHtmlNotice[] =
    "-- <br/><font color=#000000 size=2 face=\"arial\">&#10003; Scanned by Tarvix Internet "
    "Security<br>\\r\\nhttps://www.zelvok.example/tarvix<br>\\r\\n</font>";

std::string Prop(const char* tag, const std::string& value) {
  return std::string("prop ") + tag + " " + Hex(value) + "\n";
}

// A received mail: subject, the sender's name, what else it holds.
std::string ReceivedMail(const std::string& subject, const std::string& inside) {
  return "message\n" + Prop("0x001A001F", "IPM.Note") + Prop("0x0037001F", subject) +
         Prop("0x0C1A001F", "Anna Berger") + "prop 0x0E070003 1\n" + inside + "end\n";
}
std::string Transport(const std::string& headers = kTransport) {
  return Prop("0x007D001F", headers);
}
std::string TextBody(const std::string& text) { return Prop("0x1000001F", text); }
std::string HtmlBody(const std::string& html) { return Prop("0x10130102", html); }

// The body lines of "bodies m1" as the host prints them.
std::string Bodies(const std::string& out) {
  size_t at = out.find("bodies m1:\n");
  if (at == std::string::npos) return "<no bodies>";
  size_t end = out.find("\n", out.find("    text", at));
  size_t unsaved = out.find("    unsaved", end);
  if (unsaved == end + 1) end = out.find("\n", unsaved);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What one body line of "bodies m1" shows after its type and size, "<none>"
// when the body is missing.
std::string BodyText(const std::string& bodies, const std::string& name) {
  size_t at = bodies.find("\n    " + name + " (");
  if (at == std::string::npos) return "<none>";
  at = bodies.find(": ", at) + 2;
  return bodies.substr(at, bodies.find('\n', at) - at);
}

// Bytes as the host's body lines show them: backslash, CR, LF and tab
// escaped, every byte outside printable ASCII as \xNN.
std::string Visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[8];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c > 0x7E) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class SpamCheckInOutlookTest : public ScanTest {};
class ScanNoticeInOutlookTest : public ScanTest {};

// What the verdict does, by the spam action: marked (1), moved or marked
// (2), left (anything else); and the move's failures, which leave the mail
// where it was.
TEST_F(SpamCheckInOutlookTest, VerdictsAreMarkedMovedOrLeftByTheSpamAction) {
  const std::string action2 = "value GET_MAPISETTINGS SPAMACTION 2\n";
  struct Case {
    const char* what;
    std::string scenario;  // service lines
    std::string head;      // host lines before the mails
    std::string subject;
    std::string inside;    // besides subject, sender, flags and headers
    const char* options;   // of the mail line
    const char* events;
    const char* level;     // of the service's answer
    std::string subjectAfter;
    const char* folderAfter;
    const char* saves;
  } const cases[] = {
      {"spam is marked", "", "", "Test mail", TextBody(kGtube), "", "newmail m1\n", "2",
       "******SPAM****** Test mail", "Inbox", "saves: 0x2\n"},
      {"possible spam is marked", "spamlevel 1\n", "", "Test mail", TextBody(kClean), "",
       "newmail m1\n", "1", "******POSSIBLE SPAM****** Test mail", "Inbox", "saves: 0x2\n"},
      {"a mark of either length is not doubled", "", "", "Re: *****SPAM***** Test mail",
       TextBody(kGtube), "", "newmail m1\n", "2", "Re: *****SPAM***** Test mail", "Inbox",
       "saves: 0x2\n"},
      {"a subject longer than the 63 characters shown is marked whole", "", "",
       std::string(80, 'w'), TextBody(kGtube), "", "newmail m1\n", "2",
       "******SPAM****** " + std::string(80, 'w'), "Inbox", "saves: 0x2\n"},
      {"an empty subject becomes the mark", "", "", "", TextBody(kGtube), "", "newmail m1\n", "2",
       "******SPAM****** ", "Inbox", "saves: 0x2\n"},
      {"no spam is left alone", "", "", "Test mail", TextBody(kClean), "", "newmail m1\n", "0",
       "Test mail", "Inbox", "saves: 0x2\n"},
      {"spam goes to the junk folder", action2, "", "Test mail", TextBody(kGtube), "",
       "newmail m1\n", "2", "Test mail", "Junk E-mail", "saves: 0x2\n"},
      {"a level above 2 is spam", action2 + "spamlevel 5\n", "", "Test mail", TextBody(kClean), "",
       "newmail m1\n", "5", "Test mail", "Junk E-mail", "saves: 0x2\n"},
      {"possible spam is marked and saved once more", action2 + "spamlevel 1\n", "", "Test mail",
       TextBody(kClean), "", "newmail m1\n", "1", "******POSSIBLE SPAM****** Test mail", "Inbox",
       "saves: 0x2 0x2\n"},
      {"another action does nothing with the verdict", "value GET_MAPISETTINGS SPAMACTION 3\n", "",
       "Test mail", TextBody(kGtube), "", "newmail m1\n", "2", "Test mail", "Inbox",
       "saves: 0x2\n"},
      {"an answer other than success is no verdict", "command SCAN_SPAM 200\n", "", "Test mail",
       TextBody(kGtube), "", "newmail m1\n", "2", "Test mail", "Inbox", "saves: 0x2\n"},
      {"a junk folder the store lacks is made", action2, "mapi-junk-folder missing\n",
       "Test mail", TextBody(kGtube), "", "newmail m1\n", "2", "Test mail", "Junk E-mail",
       "saves: 0x2\n"},
      {"without its folder the mail leaves the receive folder", action2, "", "Test mail",
       TextBody(kGtube) + "fault parent-entry-id\n", "", "newmail m1\n", "2", "Test mail",
       "Junk E-mail", "saves: 0x2\n"},
      {"... where it must be: not moved, so marked", action2, "", "Test mail",
       TextBody(kGtube) + "fault parent-entry-id\n", "folder=Archive", "newmail m1\n", "2",
       "******SPAM****** Test mail", "Archive", "saves: 0x2 0x2\n"},
      {"Outlook on another profile than the default one moves it", action2, "", "Test mail",
       TextBody(kGtube), "", "mapi-profile other\nnewmail m1\n", "2", "Test mail",
       "Junk E-mail", "saves: 0x2\n"},
      // Without Outlook's session the move logs on by itself.
      {"a logon of its own moves it", action2, "mapi-session none\n", "Test mail",
       TextBody(kGtube), "", "newmail m1\n", "2", "Test mail", "Junk E-mail", "saves: 0x2\n"},
      // A move that cannot be made leaves the mail where it is, marked as
      // spam and saved once more, and the log says so.
      {"... unless the default profile is another", action2, "mapi-session none\n", "Test mail",
       TextBody(kGtube), "", "mapi-profile other\nnewmail m1\n", "2", "******SPAM****** Test mail", "Inbox",
       "saves: 0x2 0x2\n"},
      {"a failed logon leaves the mail", action2, "mapi-session none\n", "Test mail",
       TextBody(kGtube), "", "mapi-fault logon\nnewmail m1\n", "2", "******SPAM****** Test mail", "Inbox",
       "saves: 0x2 0x2\n"},
      {"without a default store the mail's own store is opened", action2, "mapi-session none\n",
       "Test mail", TextBody(kGtube), "", "mapi-fault no-default-store\nnewmail m1\n", "2",
       "Test mail", "Junk E-mail", "saves: 0x2\n"},
      {"a junk folder that cannot be made leaves it", action2, "mapi-junk-folder missing\n",
       "Test mail", TextBody(kGtube), "", "mapi-fault create-folder\nnewmail m1\n", "2",
       "******SPAM****** Test mail", "Inbox", "saves: 0x2 0x2\n"},
      {"a failed move leaves it", action2, "", "Test mail", TextBody(kGtube), "",
       "mapi-fault move\nnewmail m1\n", "2", "******SPAM****** Test mail", "Inbox", "saves: 0x2 0x2\n"},
      // The store's own junk folder, whatever its name: the one its Inbox
      // names in PR_ADDITIONAL_REN_ENTRYIDS.
      {"the store's junk folder under a localised name", action2,
       "mapi-junk-folder named Junk Email\n", "Test mail", TextBody(kGtube), "", "newmail m1\n",
       "2", "Test mail", "Junk Email", "saves: 0x2\n"},
      // Offline, a folder opened for the server's copy fails: the move asks
      // for none.
      {"offline it is moved all the same", action2, "", "Test mail", TextBody(kGtube), "",
       "mapi-fault no-cache\nnewmail m1\n", "2", "Test mail", "Junk E-mail", "saves: 0x2\n"},
      {"... by the store's own folder too", action2, "mapi-junk-folder named Junk Email\n",
       "Test mail", TextBody(kGtube), "", "mapi-fault no-cache\nnewmail m1\n", "2",
       "Test mail", "Junk Email", "saves: 0x2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService(c.scenario);
    scriptHead_ = c.head;
    std::string out =
        Host({{"m1", ReceivedMail(c.subject, Transport() + c.inside)}}, c.events, c.options);
    // The service is told the subject as shown: at most 63 characters.
    EXPECT_EQ(Count(Service(), "SCAN_SPAM MSGID=0 SUBJECT=" + c.subject.substr(0, 63) +
                                   " FROM=<Anna Berger>  TO= "),
              1u)
        << Service();
    EXPECT_NE(Service().find(std::string("-> SPAMLEVEL ") + c.level + "\n"), std::string::npos)
        << Service();
    std::string report = MailReport(out, "m1");
    EXPECT_NE(report.find(std::string("    in folder ") + c.folderAfter + "\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("subject \"" + c.subjectAfter + "\"\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find(c.saves), std::string::npos) << report;
    // Only a verdict marks the mail as spam-checked.
    bool judged = c.scenario.find("command SCAN_SPAM") == std::string::npos;
    EXPECT_EQ(report.find("named AntivirusSpamcheck = 2147483648") != std::string::npos, judged)
        << report;
    EXPECT_NE(out.find("sessions not logged off: 0\n"), std::string::npos) << out;
    bool moveFailed = c.scenario.find("SPAMACTION 2") != std::string::npos &&
                      c.subjectAfter.find("******SPAM******") != std::string::npos;
    EXPECT_EQ(ServiceLog().find("Spam could not be moved to the junk folder") != std::string::npos,
              moveFailed)
        << ServiceLog();
    service_.reset();
  }
}

// Spam that arrives in another store than the default one (an Outlook.com
// account beside the personal folders) is found from its entry id alone
// and moved into that store's own junk folder, online or offline, through
// Outlook's session or a logon of its own; the default store's junk folder
// is never where it goes.
TEST_F(SpamCheckInOutlookTest, SpamInAnotherStoreGoesToThatStoresJunkFolder) {
  struct Case {
    const char* what;
    const char* head;
    const char* events;
  } const cases[] = {
      {"online", "", "newmail m1\n"},
      {"offline", "", "mapi-fault no-cache\nnewmail m1\n"},
      {"a logon of its own", "mapi-session none\n", "newmail m1\n"},
      {"a logon of its own, offline", "mapi-session none\n", "mapi-fault no-cache\nnewmail m1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService("value GET_MAPISETTINGS SPAMACTION 2\n");
    scriptHead_ = c.head;
    std::string out = Host({{"m1", ReceivedMail("Test mail", Transport() + TextBody(kGtube))}},
                           c.events, "in=second");
    EXPECT_EQ(Count(Service(), "SCAN_SPAM MSGID=0 SUBJECT=Test mail"), 1u) << Service();
    std::string report = MailReport(out, "m1");
    EXPECT_NE(report.find("    in folder Junk Email of store Outlook.com\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("subject \"Test mail\"\n"), std::string::npos) << report;
    EXPECT_NE(report.find("saves: 0x2\n"), std::string::npos) << report;
    EXPECT_EQ(ServiceLog().find("Spam could not be moved"), std::string::npos) << ServiceLog();
    EXPECT_NE(out.find("sessions not logged off: 0\n"), std::string::npos) << out;
    service_.reset();
  }
}

// What the service is asked, and when it is not asked at all.
TEST_F(SpamCheckInOutlookTest, OnlyReceivedMailThatTravelledIsAskedAbout) {
  const std::string sender = Prop("0x0C1F001F", "anna@example.com") +
                             Prop("0x3003001E", "tom@example.org");
  struct Case {
    const char* what;
    const char* scenario;
    std::string mail;
    const char* event;
    std::string asked;     // in the SCAN_SPAM line, "" none
    bool spamStamp;        // AntivirusSpamcheck written
    const char* log;       // an info line of the add-in's log, "" none looked for
  } const cases[] = {
      {"sender, address and TO as the mail has them", "",
       ReceivedMail("Test mail", Transport() + sender + TextBody(kClean)), "newmail m1",
       "SUBJECT=Test mail FROM=<Anna Berger> anna@example.com TO=tom@example.org SIZE=", true, ""},
      {"texts longer than 63 characters are cut", "",
       ReceivedMail(std::string(80, 's'), Transport() + Prop("0x0C1F001F", std::string(70, 'a')) +
                                              TextBody(kClean)),
       "newmail m1",
       "SUBJECT=" + std::string(63, 's') + " FROM=<Anna Berger> " + std::string(63, 'a') +
           " TO= SIZE=",
       true, ""},
      {"internal mail is not asked about but logged", "",
       ReceivedMail("Test mail", sender + TextBody(kGtube)), "newmail m1", "", true,
       "info  Mail ignored for spam-check (internal mail-> from: Anna Berger;subject: Test mail;)"},
      {"headers without content lines send an empty document", "",
       ReceivedMail("Test mail", Transport("Received: from a by b\r\nSubject: x\r\n\r\n") +
                                     TextBody(kGtube)),
       "newmail m1", "SUBJECT=Test mail FROM=<Anna Berger>  TO= SIZE=0 -> SPAMLEVEL 0", true, ""},
      {"mail being sent is not asked about", "", Mail(TextBody(kGtube), true), "send m1", "",
       false, ""},
      {"a check the service fails is not stamped as made", "command SCAN_SPAM 2\n",
       ReceivedMail("Test mail", Transport() + sender + TextBody(kGtube)), "newmail m1",
       "SUBJECT=Test mail FROM=<Anna Berger> anna@example.com TO=tom@example.org SIZE=", false,
       ""},
      {"without the spam check nothing is asked", "value GET_MAPISETTINGS SPAMCHECK no\n",
       ReceivedMail("Test mail", Transport() + TextBody(kGtube)), "newmail m1", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService(c.scenario);
    std::string out = Host({{"m1", c.mail}}, std::string(c.event) + "\n");
    // Asked and answered: two lines.
    EXPECT_EQ(Count(Service(), "SCAN_SPAM"), c.asked.empty() ? 0u : 2u) << Service();
    if (!c.asked.empty()) {
      EXPECT_NE(Service().find(c.asked), std::string::npos) << Service();
    }
    std::string report = MailReport(out, "m1");
    EXPECT_EQ(report.find("AntivirusSpamcheck") != std::string::npos, c.spamStamp) << report;
    if (*c.log) {
      EXPECT_NE(ServiceLog().find(c.log), std::string::npos) << ServiceLog();
    }
    service_.reset();
  }
}

// With the virus scan off, received mail still goes through the spam check
// (once: the next selection remembers it) and gets neither the processed
// stamp nor a notice.
TEST_F(SpamCheckInOutlookTest, WithoutTheVirusScanReceivedMailIsOnlySpamChecked) {
  StartService("value GET_MAPISETTINGS SCANEMAIL no\n");
  std::string mail = ReceivedMail("Test mail", Transport() + TextBody(kGtube) +
                                                   Attachment("eicar.com", kEicar));
  std::string out = Host({{"m1", mail}}, "newmail m1\nselect m1\nbodies m1\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL"), 0u) << Service();
  EXPECT_EQ(Count(Service(), "SCAN_SPAM MSGID=0 SUBJECT=Test mail"), 1u) << Service();
  std::string report = MailReport(out, "m1");
  EXPECT_NE(report.find("subject \"******SPAM****** Test mail\""), std::string::npos) << report;
  EXPECT_EQ(report.find("DisclaimerSet"), std::string::npos) << report;
  EXPECT_NE(report.find("named AntivirusSpamcheck = 2147483648"), std::string::npos) << report;
  EXPECT_NE(report.find("\"eicar.com\", 68 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("saves: 0x2\n"), std::string::npos) << report;
  EXPECT_EQ(BodyText(Bodies(out), "text"), std::string(kGtube)) << Bodies(out);
  EXPECT_NE(ServiceLog().find("AttachmentCount=0"), std::string::npos) << ServiceLog();
}

// The notice in both bodies, by the notice setting, the direction, the
// verdict and the store; its exact bytes.
TEST_F(ScanNoticeInOutlookTest, TheNoticeGoesIntoEveryBodyAtTheSettingsPlace) {
  const std::string html = "<html><body><p>Hi</p></body></html>";
  const std::string both = TextBody("Hi\r\n") + HtmlBody(html);
  const std::string outlookHead =
      "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\">\r\n<head><title>Re: "
      "<BODY></title><!-- <BODY> and </body> --></head>\r\n<body lang=DE link=\"#0563C1\" "
      "style='word-wrap:break-word'>";
  const std::string outlookRest = "<p>Gr\xfc\xdf" "e</p>";
  const std::string outlookEnd = "</body>\r\n</html>\r\n";
  const std::string outlookMail = ReceivedMail(
      "Test mail", HtmlBody(outlookHead + outlookRest + outlookEnd) + "prop 0x3FDE0003 1252\n");
  const std::string threatHtml =
      "-- <br/><font color=#FF0000 size=2 face=\"arial\">Attention! Potential threat found by "
      "Tarvix Internet Security!<br>\\r\\n<br>\\r\\nFile Name: eicar.com<br>\\r\\nThe attachment "
      "has been quarantined.<br>\\r\\n</font>";
  // The plain text the store makes of the HTML with the notice.
  const std::string threatText =
      "--\\r\\nAttention! Potential threat found by Tarvix Internet Security!\\r\\n\\r\\nFile "
      "Name: eicar.com\\r\\nThe attachment has been quarantined.\\r\\n";
  struct Case {
    const char* what;
    const char* scenario;
    std::string mail;
    const char* options;
    const char* event;
    std::string html;  // the html body's line after "html (PT_BINARY) N bytes: ", "" the
                       // one the store makes of the plain text
    std::string text;  // the text body's line after ": ": an HTML mail's made by the
                       // store from its HTML, which alone takes the notice
    const char* rtfSync;  // "" none
  } const cases[] = {
      {"clean received mail, at the top", "", ReceivedMail("Test mail", both), "", "newmail m1",
       "<html><body>\\r\\n" + std::string(kCleanHtmlNotice) + "<br>\\r\\n<p>Hi</p></body></html>",
       std::string(kCleanDerived) + "\\r\\nHi\\r\\n", ""},
      {"at the bottom", "value GET_MAPISETTINGS DISCLR 2\n", ReceivedMail("Test mail", both), "",
       "newmail m1",
       "<html><body><p>Hi</p><br>\\r\\n" + std::string(kCleanHtmlNotice) + "\\r\\n</body></html>",
       "Hi\\r\\n\\r\\n" + std::string(kCleanDerived), ""},
      {"a threat, in red", "", ReceivedMail("Test mail", both + Attachment("eicar.com", kEicar)),
       "", "newmail m1", "<html><body>\\r\\n" + threatHtml + "<br>\\r\\n<p>Hi</p></body></html>",
       threatText + "\\r\\nHi\\r\\n", ""},
      {"no tag: at the very start", "", ReceivedMail("Test mail", HtmlBody("<p>Hi</p>")), "",
       "newmail m1", "\\r\\n" + std::string(kCleanHtmlNotice) + "<br>\\r\\n<p>Hi</p>",
       std::string(kCleanDerived) + "\\r\\nHi\\r\\n", ""},
      {"no tag: at the very end", "value GET_MAPISETTINGS DISCLR 2\n",
       ReceivedMail("Test mail", HtmlBody("<p>Hi</p>")), "", "newmail m1",
       "<p>Hi</p><br>\\r\\n" + std::string(kCleanHtmlNotice) + "\\r\\n",
       "Hi\\r\\n\\r\\n" + std::string(kCleanDerived), ""},
      {"after a body tag with attributes", "",
       ReceivedMail("Test mail", HtmlBody("<HTML><body lang=EN><p>Hi</p></body></HTML>")), "",
       "newmail m1",
       "<HTML><body lang=EN>\\r\\n" + std::string(kCleanHtmlNotice) +
           "<br>\\r\\n<p>Hi</p></body></HTML>",
       std::string(kCleanDerived) + "\\r\\nHi\\r\\n", ""},
      // Outlook's HTML in windows-1252: a title and a comment that hold the
      // tags' words, attributes on both tags; its bytes stay around the block.
      {"Outlook's HTML: after its body tag", "", outlookMail, "", "newmail m1",
       Visible(outlookHead) + "\\r\\n" + kCleanHtmlNotice + "<br>\\r\\n" +
           Visible(outlookRest + outlookEnd),
       std::string(kCleanDerived) + "\\r\\nGr\\xc3\\xbc\\xc3\\x9fe\\r\\n", ""},
      {"Outlook's HTML: before its closing body tag", "value GET_MAPISETTINGS DISCLR 2\n",
       outlookMail, "", "newmail m1",
       Visible(outlookHead + outlookRest) + "<br>\\r\\n" + kCleanHtmlNotice + "\\r\\n" +
           Visible(outlookEnd),
       "Gr\\xc3\\xbc\\xc3\\x9fe\\r\\n\\r\\n" + std::string(kCleanDerived), ""},
      {"entities for what HTML cannot hold", "",
       ReceivedMail("Test mail", HtmlBody("<p>Hi</p>") + Attachment("a<b&\xc3\xa4.com", kEicar)),
       "", "newmail m1",
       "\\r\\n-- <br/><font color=#FF0000 size=2 face=\"arial\">Attention! Potential threat "
       "found by Tarvix Internet Security!<br>\\r\\n<br>\\r\\nFile Name: "
       "a&lt;b&amp;&#228;.com<br>\\r\\nThe attachment has been quarantined.<br>\\r\\n</font>"
       "<br>\\r\\n<p>Hi</p>",
       "--\\r\\nAttention! Potential threat found by Tarvix Internet Security!\\r\\n\\r\\nFile "
       "Name: a<b&\\xc3\\xa4.com\\r\\nThe attachment has been quarantined.\\r\\n\\r\\nHi\\r\\n",
       ""},
      {"no notice when the setting is off", "value GET_MAPISETTINGS DISCLR 0\n",
       ReceivedMail("Test mail", both), "", "newmail m1", html, "Hi\\r\\n", ""},
      {"none in signed mail", "", ReceivedMail("Test mail", both), "class=IPM.Note.SMIME",
       "newmail m1", html, "Hi\\r\\n", ""},
      {"none in a stamped mail a selection scans", "",
       ReceivedMail("Test mail", both + "named DisclaimerSet 0x0003 2147483653\n"), "",
       "select m1", html, "Hi\\r\\n", ""},
      {"a stamped mail new mail scans gets one", "",
       ReceivedMail("Test mail", both + "named DisclaimerSet 0x0003 2147483653\n"), "",
       "newmail m1",
       "<html><body>\\r\\n" + std::string(kCleanHtmlNotice) + "<br>\\r\\n<p>Hi</p></body></html>",
       std::string(kCleanDerived) + "\\r\\nHi\\r\\n", ""},
      {"none while part of the mail was not scanned", "",
       ReceivedMail("Test mail", both + "attach\nprop 0x37050003 1\nprop 0x3707001F " +
                                     Hex("a.txt") + "\nprop 0x37010102 " + Hex("abcdef") +
                                     "\nfault read-after 2\nend\n"),
       "", "newmail m1", html, "Hi\\r\\n", ""},
      {"none in a read-only store", "", ReceivedMail("Test mail", both), "store=readonly",
       "newmail m1", html, "Hi\\r\\n", ""},
      {"a store without RTF support gets RTFSync", "", ReceivedMail("Test mail", TextBody("Hi\r\n")),
       "store=nortf", "newmail m1", "", std::string(kCleanHeader) + "\\r\\nHi\\r\\n",
       "RTFSync: 0x2"},
      {"a plain body alone", "", ReceivedMail("Test mail", TextBody("Hi\r\n")), "", "newmail m1",
       "", std::string(kCleanHeader) + "\\r\\nHi\\r\\n", ""},
      {"an 8-bit body takes the notice in 8 bits", "",
       ReceivedMail("Test mail", Prop("0x1000001E", "Gr\xfc\xdf""e\r\n")), "", "newmail m1", "",
       "? Scanned by Tarvix Internet Security\\n\\rhttps://www.zelvok.example/tarvix\\r\\n\\r\\n"
       "Gr\\xfc\\xdfe\\r\\n", ""},
      {"one stream for both bodies takes one notice", "", ReceivedMail("Test mail", both),
       "store=shared-body", "newmail m1",
       "<html><body>\\r\\n" + std::string(kCleanHtmlNotice) + "<br>\\r\\n<p>Hi</p></body></html>",
       std::string(kCleanDerived) + "\\r\\nHi\\r\\n", ""},
      {"no body at all gets one", "", ReceivedMail("Test mail", ""), "", "newmail m1", "",
       std::string(kCleanHeader) + "\\r\\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService(c.scenario);
    std::string out = Host({{"m1", c.mail}}, std::string(c.event) + "\nreload m1\nbodies m1\n",
                           c.options);
    std::string bodies = Bodies(out);
    if (c.html.empty()) {
      std::string made = BodyText(bodies, "html");
      EXPECT_EQ(made.rfind("<html><body>", 0), 0u) << bodies;
      EXPECT_EQ(Count(made, "Scanned by Tarvix"), Count(c.text, "Scanned by Tarvix")) << bodies;
    } else {
      EXPECT_EQ(BodyText(bodies, "html"), c.html) << bodies;
    }
    EXPECT_EQ(BodyText(bodies, "text"), c.text) << bodies;
    EXPECT_EQ(bodies.find("unsaved"), std::string::npos) << bodies;
    std::string report = MailReport(out, "m1");
    if (*c.rtfSync) {
      EXPECT_NE(report.find(c.rtfSync), std::string::npos) << report;
    } else {
      EXPECT_EQ(report.find("RTFSync"), std::string::npos) << report;
    }
    service_.reset();
  }
}

// Bytes as the host's "bodies" lines show them: backslash, CR, LF and tab
// escaped, other bytes outside printable ASCII as \xNN.
std::string Shown(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char hex[8];
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c > 0x7E) std::snprintf(hex, sizeof hex, "\\x%02x", c), out += hex;
    else out += static_cast<char>(c);
  }
  return out;
}

// Whether `after` is `before` with one run inserted somewhere, and that run.
bool OneInsertion(const std::string& before, const std::string& after, std::string* run) {
  if (after.size() < before.size()) return false;
  size_t head = 0;
  while (head < before.size() && before[head] == after[head]) ++head;
  size_t tail = 0;
  while (tail < before.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
    ++tail;
  if (head + tail != before.size()) return false;
  *run = after.substr(head, after.size() - before.size());
  return true;
}

// Only the body the store keeps natively takes the notice, and the store
// makes the others from it: an HTML mail in a code page of its own keeps
// every byte of its markup around the block, top and bottom; a plain or
// RTF mail takes it in the plain text once, and its HTML is made from
// that.
TEST_F(ScanNoticeInOutlookTest, TheNoticeGoesIntoTheNativeBodyOnly) {
  // Outlook's HTML: attributes on both tags, a head, text in windows-1252.
  const std::string html =
      "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\" lang=DE><head>"
      "<meta http-equiv=Content-Type content=\"text/html; charset=windows-1252\">"
      "<title>Gr\xfc\xdf""e</title><style><!-- p {margin:0cm} --></style></head>"
      "<body lang=DE link=\"#0563C1\" style='word-wrap:break-word'><div class=WordSection1>"
      "<p class=MsoNormal>Gr\xfc\xdf""e aus K\xf6ln, 5 \x80<o:p></o:p></p></div></body></html>";
  const std::string htmlMail = HtmlBody(html) + "prop 0x3FDE0003 1252\nprop 0x10160003 3\n";
  const std::string rtf =
      "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 Gr\\'fc\\'dfe\\par\r\n}";
  std::string compressed(16, '\0');
  for (int i = 0; i < 4; ++i) {
    compressed[i] = static_cast<char>((rtf.size() + 12) >> (8 * i));
    compressed[4 + i] = static_cast<char>(rtf.size() >> (8 * i));
  }
  compressed.replace(8, 4, "MELA");
  const std::string rtfMail = Prop("0x10090102", compressed + rtf) + "prop 0x10160003 2\n";
  const std::string plainMail = TextBody("Gr\xc3\xbc\xc3\x9f""e\r\n") + "prop 0x10160003 1\n";
  // RTF as stores keep it, compressed (the example of MS-OXRTFCP).
  const std::string lzfu(
      "\x2d\x00\x00\x00\x2b\x00\x00\x00\x4c\x5a\x46\x75\xf1\xc5\xc7\xa7"
      "\x03\x00\x0a\x00\x72\x63\x70\x67\x31\x32\x35\x42\x32\x0a\xf3\x20"
      "\x68\x65\x6c\x09\x00\x20\x62\x77\x05\xb0\x6c\x64\x7d\x0a\x80\x0f"
      "\xa0", 49);
  const std::string packedRtfMail = Prop("0x10090102", lzfu) + "prop 0x10160003 2\n";
  // A store that does not tell the native body.
  const char* const untold = "mapi-fault no-native-body\n";
  const std::string bottom = "value GET_MAPISETTINGS DISCLR 2\n";
  const std::string text = "Gr\\xc3\\xbc\\xc3\\x9fe\\r\\n";
  struct Case {
    const char* what;
    std::string scenario;
    std::string mail;
    const char* options;
    const char* native;  // after the scan
    std::string text;    // the plain body's line; for HTML: what it holds
    const char* rtfSync;
    const char* head = "";  // host lines before the mail
  } const cases[] = {
      {"HTML, at the top", "", htmlMail, "", "html",
       "Gr\\xc3\\xbc\\xc3\\x9fe aus K\\xc3\\xb6ln, 5 \\xe2\\x82\\xac", ""},
      {"HTML, at the bottom", bottom, htmlMail, "", "html",
       "Gr\\xc3\\xbc\\xc3\\x9fe aus K\\xc3\\xb6ln, 5 \\xe2\\x82\\xac", ""},
      {"HTML in a store without RTF support", "", htmlMail, "store=nortf", "html",
       "Gr\\xc3\\xbc\\xc3\\x9fe aus K\\xc3\\xb6ln, 5 \\xe2\\x82\\xac", ""},
      {"plain, at the top", "", ReceivedMail("Test mail", plainMail), "", "text",
       std::string(kCleanHeader) + "\\r\\n" + text, ""},
      {"plain, at the bottom", bottom, plainMail, "", "text",
       text + "\\r\\n" + kCleanHeader, ""},
      {"RTF", "", rtfMail, "", "text", std::string(kCleanHeader) + "\\r\\n" + text, ""},
      {"RTF in a store without RTF support", "", rtfMail, "store=nortf", "text",
       std::string(kCleanHeader) + "\\r\\n" + text, "RTFSync: 0x2"},
      {"RTF compressed, as stores keep it", "", packedRtfMail, "", "text",
       std::string(kCleanHeader) + "\\r\\nhello world", ""},
      // Without PR_NATIVE_BODY_INFO the bodies there tell.
      {"HTML in a store that does not tell the native body", "", htmlMail, "", "html",
       "Gr\\xc3\\xbc\\xc3\\x9fe aus K\\xc3\\xb6ln, 5 \\xe2\\x82\\xac", "", untold},
      {"HTML at the bottom there", bottom, htmlMail, "", "html",
       "Gr\\xc3\\xbc\\xc3\\x9fe aus K\\xc3\\xb6ln, 5 \\xe2\\x82\\xac", "", untold},
      {"plain there", "", plainMail, "", "text", std::string(kCleanHeader) + "\\r\\n" + text, "",
       untold},
      {"RTF there", "", rtfMail, "", "text", std::string(kCleanHeader) + "\\r\\n" + text, "",
       untold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService(c.scenario);
    scriptHead_ = c.head;
    std::string mail = c.mail.rfind("message\n", 0) == 0 ? c.mail : ReceivedMail("Test mail", c.mail);
    std::string out = Host({{"m1", mail}}, "newmail m1\nreload m1\nbodies m1\n", c.options);
    std::string bodies = Bodies(out);
    EXPECT_NE(bodies.find(std::string("\n    native ") + c.native + "\n"), std::string::npos)
        << bodies;
    EXPECT_EQ(bodies.find("unsaved"), std::string::npos) << bodies;
    if (std::string(c.native) == "html") {
      std::string run;
      ASSERT_TRUE(OneInsertion(Shown(html), BodyText(bodies, "html"), &run)) << bodies;
      EXPECT_NE(run.find(kCleanHtmlNotice), std::string::npos) << run;
      // The plain text the store makes: decoded from the mail's code page,
      // the notice in it once, the head's text not.
      std::string plain = BodyText(bodies, "text");
      EXPECT_NE(plain.find(c.text), std::string::npos) << plain;
      EXPECT_EQ(Count(plain, "Scanned by Tarvix Internet Security"), 1u) << plain;
      EXPECT_EQ(plain.find("</"), std::string::npos) << plain;
      EXPECT_EQ(plain.find("margin"), std::string::npos) << plain;
    } else {
      EXPECT_EQ(BodyText(bodies, "text"), c.text) << bodies;
      // The HTML the store makes from it carries the notice once.
      EXPECT_EQ(Count(BodyText(bodies, "html"), "Scanned by Tarvix Internet Security"), 1u)
          << bodies;
    }
    std::string report = MailReport(out, "m1");
    if (*c.rtfSync) {
      EXPECT_NE(report.find(c.rtfSync), std::string::npos) << report;
    } else {
      EXPECT_EQ(report.find("RTFSync"), std::string::npos) << report;
    }
    service_.reset();
  }
}

// Mail being sent: a threat's notice goes into the message being sent (not
// saved here), by the sending notice setting; clean mail being sent never
// gets one.
TEST_F(ScanNoticeInOutlookTest, MailBeingSentTakesAThreatsNoticeOnly) {
  struct Case {
    const char* what;
    const char* scenario;
    std::string attachment;
    bool notice;
  } const cases[] = {
      {"a threat", "", Attachment("eicar.com", kEicar), true},
      {"a threat with the setting off", "value GET_MAPISETTINGS DISCLS 0\n",
       Attachment("eicar.com", kEicar), false},
      {"clean mail", "", Attachment("a.txt", "plain"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService(c.scenario);
    std::string out = Host({{"m1", Mail(TextBody("Hi\r\n") + c.attachment, true)}},
                           "send m1\nbodies m1\n");
    std::string bodies = Bodies(out);
    EXPECT_EQ(BodyText(bodies, "text"), "Hi\\r\\n") << bodies;  // the store's
    if (c.notice) {
      EXPECT_NE(bodies.find("    unsaved text (PT_UNICODE) 70 characters: Attention! Potential "
                            "threat found by Tarvix Internet Security!\\r\\n\\r\\nHi\\r\\n"),
                std::string::npos)
          << bodies;
    } else {
      EXPECT_EQ(bodies.find("unsaved"), std::string::npos) << bodies;
    }
    EXPECT_NE(MailReport(out, "m1").find("saves: none"), std::string::npos) << out;
    service_.reset();
  }
}

}  // namespace
