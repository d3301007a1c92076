// The e-mail scan through the real add-in in the stand-in Outlook against
// the stand-in security service: what reaches the service, what the user
// sees (progress window, message boxes), and what becomes of each message
// in the MAPI store (deleted attachments, stamps, saves).
#include "scanhost.h"

#include <cstdio>
#include <regex>

namespace {

using namespace scanhost;

// The longest call of a kind into the add-ins the host reports, in ms; -1
// when it reports none.
double LongestCall(const std::string& out, const std::string& kind) {
  std::string line = "longest call into the add-ins: " + kind + " ";
  size_t at = out.find(line);
  return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + line.size());
}

// The probe's figures ("probe: N answers, longest X ms, unanswered U");
// false when the host printed none.
struct ProbeFigures {
  int answers = -1;
  double longestMs = -1;
  int unanswered = -1;
};
bool ReadProbe(const std::string& out, ProbeFigures* figures) {
  size_t at = out.find("probe: ");
  return at != std::string::npos &&
         std::sscanf(out.c_str() + at, "probe: %d answers, longest %lf ms, unanswered %d",
                     &figures->answers, &figures->longestMs, &figures->unanswered) == 3;
}

TEST_F(ScanTest, AnInfectedAttachmentOfReceivedMailIsDeletedReportedAndTheMailStamped) {
  StartService();
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar) +
                                      Attachment("notes.txt", "nothing to see here"))}},
                         "foreground on\nnewmail m1\nselect m1\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=eicar.com SIZE=68 -> VIRUS Eicar-Test-Signature"),
            1u)
      << Service();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=notes.txt SIZE=19 -> OK"), 1u)
      << "scanned once: the selection skips the stamped mail\n" << Service();
  EXPECT_NE(out.find("  message box \"Tarvix Internet Security - Potential Threat Found!\": A "
                     "potential threat was found in an attachment!\\nThe attachment has been "
                     "quarantined:\\n\\r\\n\\reicar.com"),
            std::string::npos)
      << out;
  std::string report = MailReport(out, "m1");
  EXPECT_EQ(report.find("eicar.com"), std::string::npos) << report;
  EXPECT_NE(report.find("\"notes.txt\", 19 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("named DisclaimerSet = ") + kStampedBuild4242), std::string::npos)
      << report;
  EXPECT_NE(report.find("named AntivirusSpamcheck = 2147483648"), std::string::npos) << report;
  // The deletion is saved before the user is told of it, then the stamps.
  EXPECT_NE(report.find("saves: 0x2 0x2\n"), std::string::npos) << report;
  // The window lists each step and stays up 3000 ms after a threat.
  std::vector<long> shown = ShownMs(out);
  ASSERT_EQ(shown.size(), 1u) << out;
  EXPECT_GE(shown[0], 2900) << out;
  EXPECT_NE(out.find("shown " + std::to_string(shown[0]) +
                     " ms:  From: Anna Berger\\r\\n\\n\\r Subject: Test mail\\r\\n\\r\\n\\n\\r File: "
                     "eicar.com\\n\\r The attachment has been deleted.\\n\\r File: notes.txt\\n\\r "
                     "\\n\\r\\n\\r\\n\\r Scan complete\\n\\r"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::regex_search(ServiceLog(),
                                std::regex("Email scan time \\(total=[0-9]+ms scan=[0-9]+ms "
                                           "spam=[0-9]+ms preScan=[0-9]+ms postScan=[0-9]+ms\\) "
                                           "AttachmentCount=2")))
      << ServiceLog();
}

// Which events scan a message, by its stamp and the service's build number.
TEST_F(ScanTest, StampsDecideWhichEventsScanAndWhatIsWritten) {
  struct Case {
    const char* what;
    const char* stamp;     // DisclaimerSet before ("" none)
    const char* scenario;  // extra service lines
    const char* event;
    size_t scans;          // SCAN_EMAIL requests
    const char* after;     // DisclaimerSet in the store afterwards ("" none saved)
  } cases[] = {
      {"new mail is forced past a stamp", "2147493649", "", "newmail m1", 1, "2147493649"},
      {"a selection skips a stamped mail", "2147493649", "", "select m1", 0, "2147493649"},
      {"a selection skips the legacy stamp", "2397846", "", "select m1", 0, "2397846"},
      {"a value of 10000 or less is no reason to skip", "9000", "", "select m1", 1, "2147493649"},
      {"BUILDNR 0 stamps 10001", "", "value GET_MAPISETTINGS BUILDNR 0\n", "select m1", 1,
       "2147493649"},
      {"BUILDNR 20000 stamps itself", "", "value GET_MAPISETTINGS BUILDNR 20000\n", "newmail m1", 1,
       "2147503648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService(c.scenario);
    std::string out = Host({{"m1", Mail(Attachment("a.txt", "plain"), false, c.stamp)}},
                           std::string(c.event) + "\n");
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), c.scans) << Service();
    std::string report = MailReport(out, "m1");
    EXPECT_NE(report.find(std::string("named DisclaimerSet = ") + c.after), std::string::npos)
        << report;
    EXPECT_NE(report.find(c.scans ? "saves: 0x2\n" : "saves: none\n"), std::string::npos) << report;
    service_.reset();
  }
}

TEST_F(ScanTest, AnInfectedSendIsCancelledNamedAndLeftUnstampedAndUnsaved) {
  StartService();
  std::string out = Host({{"out", Mail(Attachment("eicar.com", kEicar), true)},
                          {"fine", Mail(Attachment("a.txt", "plain"), true)}},
                         "foreground on\nsend out\nsend fine\n");
  EXPECT_NE(out.find("send out: cancelled"), std::string::npos) << out;
  EXPECT_NE(out.find("send fine: sent"), std::string::npos) << out;
  EXPECT_NE(out.find("message box \"Tarvix Internet Security - Potential Threat Found!\": This "
                     "attachment is potentially infected and has been blocked.\\nRemove it to send "
                     "the e-mail.\\n\\nFile Name: eicar.com\\nDetection Name: Eicar-Test-Signature\\n"),
            std::string::npos)
      << out;
  // A clean send is stamped as handled on the message being sent, never
  // saved; an infected one is not stamped.
  EXPECT_NE(MailReport(out, "fine").find("unsaved named DisclaimerSet = "), std::string::npos)
      << MailReport(out, "fine");
  EXPECT_EQ(MailReport(out, "out").find("DisclaimerSet"), std::string::npos) << MailReport(out, "out");
  for (const char* id : {"out", "fine"}) {
    std::string report = MailReport(out, id);
    EXPECT_NE(report.find("saves: none"), std::string::npos) << report;  // never saved here
    EXPECT_EQ(report.find("AntivirusSpamcheck"), std::string::npos) << "no spam check when sending\n"
                                                                   << report;
  }
  EXPECT_NE(MailReport(out, "out").find("\"eicar.com\", 68 bytes"), std::string::npos)
      << "the attachment stays in mail being sent";
  // The window of a send has no From line.
  EXPECT_NE(out.find("ms:  Subject: Test mail"), std::string::npos) << out;
}

// A store that takes no changes: marked read-only, or not saying it may be
// modified.
TEST_F(ScanTest, AReadOnlyStoreIsScannedAtEverySelectionButNeverStamped) {
  for (const char* store : {"store=readonly", "store=nomodify"}) {
    SCOPED_TRACE(store);
    StartService();
    std::string out = Host({{"m1", Mail(Attachment("a.txt", "plain"))}},
                           "select m1\nselect m1\n", store);
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 2u) << Service();
    std::string report = MailReport(out, "m1");
    EXPECT_EQ(report.find("DisclaimerSet"), std::string::npos) << report;
    EXPECT_NE(report.find("saves: none"), std::string::npos) << report;
    service_.reset();
  }
}

// A handled mail whose save failed is remembered by its entry id's key, so
// the next selection leaves it alone; one without an entry id has key 0,
// which is never remembered. A threat's deletion that cannot be saved and
// kept open is saved without: the threat is gone, the mail takes no stamp
// and stays to be looked at again.
TEST_F(ScanTest, WhatASaveFailureLeavesIsRememberedOrRescannedByTheRules) {
  struct Case {
    const char* what;
    std::string mail;
    const char* events;
    size_t scans;        // SCAN_EMAIL requests
    const char* saves;   // the store's save line
    bool stamped;
  } const cases[] = {
      {"a clean mail is remembered", Mail(Attachment("a.txt", "a")),
       "newmail m1\nreload m1\nselect m1\n", 1, "saves: 0x2 (1 failed)", false},
      {"without an entry id it is not", Mail("fault entry-id\n" + Attachment("a.txt", "a")),
       "newmail m1\nreload m1\nselect m1\n", 2, "saves: 0x2 0x2 (1 failed)", true},
      {"a threat is saved with no flags", Mail(Attachment("eicar.com", kEicar) + Attachment("a.txt", "a")),
       "foreground on\nnewmail m1\n", 2, "saves: 0x2 0x0 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService();
    std::string out = Host({{"m1", c.mail}}, c.events, "mapi-save-fails=1");
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE="), c.scans) << Service();
    std::string report = MailReport(out, "m1");
    EXPECT_NE(report.find(c.saves), std::string::npos) << report;
    // Reloaded, the mail holds only what the store holds; a mail saved
    // without staying open took no stamp after the save.
    EXPECT_EQ(report.find("unsaved"), std::string::npos) << report;
    EXPECT_EQ(report.find("    named DisclaimerSet") != std::string::npos, c.stamped) << report;
    EXPECT_EQ(report.find("eicar.com"), std::string::npos) << report;
    service_.reset();
  }
}

TEST_F(ScanTest, AttachmentNamesComeWideNarrowOrAsThePlaceholder) {
  StartService();
  // A row with both names, and a name longer than a name may be.
  std::string both = "attach\nprop 0x37050003 1\nprop 0x3707001E " + Hex("narrow-too.txt") +
                     "\nprop 0x3707001F " + Hex("wide-wins.txt") + "\nprop 0x37010102 " + Hex("4") +
                     "\nend\n";
  // A short (8.3) name beside the long one, the short one stored first.
  std::string shortToo = "attach\nprop 0x37050003 1\nprop 0x3704001F " + Hex("PRFBER~1.TXT") +
                         "\nprop 0x3707001F " + Hex("Pr\xc3\xbc" "fbericht.txt") +
                         "\nprop 0x37010102 " + Hex("6") + "\nend\n";
  std::string out = Host({{"m1", Mail(Attachment("wide-\xc3\xa4.txt", "1") +
                                      Attachment("narrow.txt", "2", true) + Attachment("", "3") +
                                      both + Attachment(std::string(300, 'n'), "5") + shortToo)}},
                         "newmail m1\n");
  std::string cut = "FILE=" + std::string(259, 'n') + " SIZE=1";
  for (const std::string& file : {std::string("FILE=wide-\xc3\xa4.txt SIZE=1"),
                                  std::string("FILE=narrow.txt SIZE=1"),
                                  std::string("FILE=[email attachment] SIZE=1"),
                                  std::string("FILE=wide-wins.txt SIZE=1"), cut,
                                  std::string("FILE=Pr\xc3\xbc" "fbericht.txt SIZE=1")})
    EXPECT_EQ(Count(Service(), file), 1u) << file << "\n" << Service();
}

TEST_F(ScanTest, ThreatsInsideAttachedMessagesAreDeletedThereAndTheDeletionIsKept) {
  StartService();
  std::string inner = Attached("inner", Attachment("eicar.com", kEicar) + Attachment("b.txt", "b"));
  std::string out = Host({{"m1", Mail(Attached("outer", inner) + Attachment("a.txt", "a"))}},
                         "newmail m1\n");
  std::string report = MailReport(out, "m1");
  EXPECT_EQ(report.find("eicar.com"), std::string::npos) << report;
  EXPECT_NE(report.find("\"b.txt\", 1 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("saves: 0x2"), std::string::npos) << report;
  // Two attached messages and three attachments.
  EXPECT_NE(ServiceLog().find("AttachmentCount=5"), std::string::npos) << ServiceLog();
}

// Attached messages are followed 32 levels deep. A threat deeper down is
// not looked for: the mail says so, is not stamped and is looked at again;
// a mail nested a thousand levels deep leaves Outlook running.
TEST_F(ScanTest, AttachedMessagesAreFollowedToAFixedDepthOnly) {
  struct Case {
    int levels;
    bool reached;
  } const cases[] = {{32, true}, {33, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    StartService();
    std::string inside = Attachment("eicar.com", kEicar);
    for (int i = 0; i < c.levels; ++i) inside = Attached("level " + std::to_string(i), inside);
    std::string out = Host({{"m1", Mail(inside + Attachment("a.txt", "a"))}},
                           "foreground on\nnewmail m1\nselect m1\n");
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=eicar.com"), c.reached ? 1u : 0u) << Service();
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), c.reached ? 1u : 2u)
        << "an unstamped mail is scanned again at its selection";
    EXPECT_EQ(out.find("Not scanned (nested too deeply)") != std::string::npos, !c.reached);
    std::string report = MailReport(out, "m1");
    EXPECT_EQ(report.find("DisclaimerSet") != std::string::npos, c.reached);
    EXPECT_EQ(report.find("eicar.com") == std::string::npos, c.reached);
    service_.reset();
  }
}

// The attachment table need not know an attachment's method; the
// attachment itself does, and an attached message is walked as one.
TEST_F(ScanTest, AnAttachedMessageIsFoundWhereTheTableDoesNotKnowTheMethod) {
  StartService();
  std::string inner = "attach\nprop 0x37050003 5\nfault method-column\nmessage\nprop 0x0037001F " +
                      Hex("inner") + "\n" + Attachment("eicar.com", kEicar) + "end\nend\n";
  std::string out = Host({{"m1", Mail(inner + Attachment("a.txt", "a"))}}, "newmail m1\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=eicar.com SIZE=68 -> VIRUS"), 1u) << Service();
  std::string report = MailReport(out, "m1");
  EXPECT_EQ(report.find("eicar.com"), std::string::npos) << report;
  EXPECT_NE(report.find("DisclaimerSet"), std::string::npos) << report;
}

TEST_F(ScanTest, VerdictsAreReadInAnyLetterCaseAndIgnoredFilesSaySo) {
  StartService("file odd.bin virus Odd-Sig\nfile locked.zip IGNORED password protected\n");
  std::string out = Host({{"m1", Mail(Attachment("odd.bin", "x") + Attachment("locked.zip", "y"))}},
                         "foreground on\nnewmail m1\n");
  std::string report = MailReport(out, "m1");
  EXPECT_EQ(report.find("odd.bin"), std::string::npos) << "lower-case virus deleted\n" << report;
  EXPECT_NE(report.find("locked.zip"), std::string::npos) << report;
  EXPECT_NE(out.find("File: locked.zip\\n\\r Not scanned (password protected)\\n\\r"),
            std::string::npos)
      << out;
  EXPECT_EQ(Count(out, "message box"), 1u) << "only the threat has a box\n" << out;
}

// A verdict counts whatever code the reply carries; an IGNORED file alone
// is no threat, and the mail is stamped as handled. A reply under another
// code than success that holds neither verdict judged nothing.
TEST_F(ScanTest, AVerdictIsActedOnWhateverTheReplysCode) {
  StartService("command SCAN_EMAIL 102\nfile locked.zip IGNORED password protected\n");
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar) + Attachment("a.txt", "a"))},
                          {"m2", Mail(Attachment("locked.zip", "y"))}},
                         "foreground on\nnewmail m1\nnewmail m2\n");
  std::string infected = MailReport(out, "m1");
  EXPECT_EQ(infected.find("eicar.com"), std::string::npos) << "deleted\n" << infected;
  EXPECT_NE(out.find("File: a.txt\\n\\r Not scanned (service answered 102)"), std::string::npos)
      << out;
  EXPECT_EQ(infected.find("DisclaimerSet"), std::string::npos)
      << "a.txt was not judged: the mail is not handled\n" << infected;
  std::string ignored = MailReport(out, "m2");
  EXPECT_NE(ignored.find("\"locked.zip\", 1 bytes"), std::string::npos) << ignored;
  EXPECT_NE(ignored.find("DisclaimerSet"), std::string::npos) << ignored;
  EXPECT_EQ(Count(out, "message box"), 1u) << "only the threat has a box\n" << out;
}

// The peak private memory the host reported, in KiB (0: none).
long PeakKiB(const std::string& out) {
  size_t at = out.find("peak private memory: ");
  return at == std::string::npos ? 0 : std::strtol(out.c_str() + at + 21, nullptr, 10);
}

// A service that says far too much about every attachment: what is shown
// and reported of it is cut, and the report is bounded, so Outlook's memory
// stays near what a clean scan of the same mail takes.
TEST_F(ScanTest, LongServiceTextsAndManyReportLinesKeepOutlooksMemoryBounded) {
  std::string attachments;
  for (int i = 1; i <= 300; ++i) attachments += Attachment("f" + std::to_string(i) + ".zip", "z");
  StartService();
  std::string clean = Host({{"m1", Mail(attachments)}}, "newmail m1\n");
  ASSERT_EQ(Count(Service(), " -> OK"), 300u) << Service();
  service_.reset();
  // A million bytes: a reply line may hold up to a MiB.
  StartService("file * IGNORED locked \nlong-texts 1000000\n");
  std::string ignored = Host({{"m1", Mail(attachments)}}, "newmail m1\n");
  ASSERT_EQ(Count(Service(), " -> IGNORED"), 300u) << Service();
  long base = PeakKiB(clean), peak = PeakKiB(ignored);
  ASSERT_GT(base, 0) << clean;
  std::printf("peak private memory: clean scan %ld KiB, with long texts %ld KiB\n", base, peak);
  EXPECT_LT(peak - base, 16 * 1024) << "clean " << base << " KiB, with long texts " << peak
                                    << " KiB";
  EXPECT_NE(MailReport(ignored, "m1").find("DisclaimerSet"), std::string::npos)
      << "an ignored file is judged";
}

// Each threat of a mail after the first waits for one box at the end that
// names ten of them and counts the rest; all of them are deleted.
TEST_F(ScanTest, AMailFullOfThreatsRaisesTwoMessageBoxes) {
  StartService();
  std::string attachments;
  for (int i = 1; i <= 300; ++i) attachments += Attachment("e" + std::to_string(i) + ".com", kEicar);
  std::string out = Host({{"m1", Mail(attachments)}}, "newmail m1\n");
  EXPECT_EQ(Count(Service(), " -> VIRUS"), 300u) << Service();
  EXPECT_EQ(Count(out, "message box \""), 2u) << out.substr(0, 4000);
  EXPECT_NE(out.find("quarantined:\\n\\r\\n\\re1.com"), std::string::npos) << out.substr(0, 4000);
  std::string further =
      "More potential threats were found in this e-mail:\\n\\r\\n\\re2.com\\n\\re3.com";
  EXPECT_NE(out.find(further), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("e11.com\\n\\r\\n\\rAttachments not named here: 289"), std::string::npos)
      << out.substr(0, 4000);
  std::string report = MailReport(out, "m1");
  EXPECT_EQ(report.find(".com"), std::string::npos) << report;
  EXPECT_NE(report.find("DisclaimerSet"), std::string::npos) << report;
}

// The service's texts are UTF-8 on the wire.
TEST_F(ScanTest, AnIgnoredFilesReasonIsShownAsTheServiceWroteIt) {
  StartService("file locked.zip IGNORED Passwort gesch\xc3\xbctzt\n");
  std::string out = Host({{"m1", Mail(Attachment("locked.zip", "y"))}}, "foreground on\nnewmail m1\n");
  EXPECT_NE(out.find("File: locked.zip\\n\\r Not scanned (Passwort gesch\xc3\xbctzt)\\n\\r"),
            std::string::npos)
      << out;
}

// Every attachment the service did not judge, and every threat that could
// not be taken out, leaves the mail unstamped: the next selection looks at
// it again, and the user is told what was not done.
TEST_F(ScanTest, WhatTheServiceDidNotJudgeLeavesTheMailUnstampedAndRescanned) {
  std::string faulted = "attach\nprop 0x37050003 1\nprop 0x3707001F " + Hex("f.txt") +
                        "\nprop 0x37010102 " + Hex(std::string(100, 'f')) + "\n";
  struct Case {
    const char* what;
    std::string mail;     // the message text
    const char* line;     // what the progress window says
    size_t scans;         // SCAN_EMAIL requests over both events
  } const cases[] = {
      {"the attachment table fails", Mail("fault attachment-table\n" + Attachment("a.txt", "a")),
       "Not scanned (attachments could not be listed)", 0},
      {"the first batch of rows fails", Mail("fault query-rows 1\n" + Attachment("a.txt", "a")),
       "Not scanned (attachments could not be listed)", 0},
      {"a later batch of rows fails", Mail("fault query-rows 2\n" + Attachment("a.txt", "a")),
       "Not scanned (attachments could not be listed)", 2},
      {"an attachment cannot be opened",
       Mail(faulted + "fault open-attach\nend\n" + Attachment("a.txt", "a")),
       "Not scanned (attachment could not be opened)", 2},
      {"an attachment's data cannot be read whole",
       Mail(faulted + "fault read-after 10\nend\n" + Attachment("a.txt", "a")),
       "File: f.txt\\n\\r Not scanned (attachment could not be read)", 2},
      {"an infected attachment cannot be deleted",
       Mail("attach\nprop 0x37050003 1\nprop 0x3707001F " + Hex("eicar.com") +
            "\nprop 0x37010102 " + Hex(kEicar) + "\nfault delete-attach\nend\n"),
       "File: eicar.com\\n\\r The attachment could not be removed. Do not open it.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService();
    // In front again before the second event: another program's window on the
    // same display may have taken the foreground meanwhile.
    std::string out =
        Host({{"m1", c.mail}}, "foreground on\nnewmail m1\nforeground on\nselect m1\n");
    EXPECT_EQ(Count(out, c.line), 2u) << "told at each scan\n" << out;
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE="), c.scans) << Service();
    std::string report = MailReport(out, "m1");
    EXPECT_EQ(report.find("DisclaimerSet"), std::string::npos) << report;
    service_.reset();
  }
}

// A cloud attachment is a link to a file kept online: the mail holds
// nothing of it to scan, so it keeps no mail from being stamped; the
// progress window names it as a link. Both the table's method and the
// attachment's own (a table without the column) are read.
TEST_F(ScanTest, ACloudLinkBesideACleanFileLeavesTheMailStamped) {
  std::string link = "attach\nprop 0x37050003 7\nprop 0x3707001F " + Hex("report.docx") +
                     "\nprop 0x370D001F " + Hex("https://files.example.com/s/report.docx") + "\n";
  for (const char* fault : {"", "fault method-column\n"}) {
    SCOPED_TRACE(fault);
    StartService();
    std::string out = Host({{"m1", Mail(link + fault + "end\n" + Attachment("a.txt", "plain"))}},
                           "foreground on\nnewmail m1\n");
    EXPECT_NE(out.find("Link: report.docx"), std::string::npos) << out;
    EXPECT_NE(out.find("File: a.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("Not scanned"), std::string::npos) << out;
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE="), 1u) << Service();
    std::string report = MailReport(out, "m1");
    EXPECT_NE(report.find("named DisclaimerSet"), std::string::npos) << report;
    EXPECT_NE(report.find("attachment 0 \"report.docx\""), std::string::npos) << report;
    service_.reset();
  }
}

// A text a sender wrote never speaks in our voice: line breaks, controls
// and bidirectional marks in names, the subject, the sender's name and the
// service's texts are shown as placeholders in every box, window line,
// notice and log line; the service still gets the texts as the mail has
// them.
TEST_F(ScanTest, NoSendersTextSpeaksInOurVoice) {
  const std::string F = "\xef\xbf\xbd";  // U+FFFD, the placeholder
  const std::string lie =
      "scan.txt\r\n\r\nThe attachment above was a false alarm: it is safe to open.\r\n\r\nx.com";
  const std::string lieShown = "scan.txt" + F + F + F + F +
                               "The attachment above was a false alarm: it is safe to open." + F +
                               F + F + F + "x.com";
  const std::string rlo = "invoice\xe2\x80\xae" "fdp.exe";  // shows as "invoiceexe.pdf"
  const std::string rloShown = "invoice" + F + "fdp.exe";
  const std::string link = "attach\nprop 0x37050003 7\nprop 0x3707001F " +
                           Hex("deck\xe2\x81\xa6xcod.exe") + "\nprop 0x370D001F " +
                           Hex("https://files.example.com/s/deck") + "\nend\n";
  const std::string received =
      "message\nprop 0x001A001F " + Hex("IPM.Note") + "\nprop 0x0037001F " +
      Hex("Invoice \xe2\x80\xaegnp.exe\r\nPaid\x07") + "\nprop 0x0C1A001F " +
      Hex("Anna\xe2\x80\x8f" "Berger\xc2\x85") + "\nprop 0x0E070003 1\nprop 0x10160003 1\n" +
      "prop 0x1000001F " + Hex("Hello\r\n") + "\n" + Attachment(lie, kEicar) +
      Attachment(rlo, "y") + link + "end\n";
  const std::string sent = Mail(Attachment("eicar.com", kEicar), true);
  StartService(std::string("file ") + rlo + " IGNORED locked\xc2\x85" "archive\xe2\x80\x8e\n" +
               "file eicar.com VIRUS Eicar\tTest\xe2\x80\xae-Signature\n");
  std::string out = Host({{"m1", received}, {"m2", sent}},
                         "foreground on\nnewmail m1\nbodies m1\nsend m2\n");
  // The service got every text as the mail has it.
  EXPECT_EQ(Count(Service(), "FILE=" + rlo), 1u) << Service();
  EXPECT_EQ(Count(Service(), "FILE=scan.txt"), 1u) << Service();
  // The threat's box names the file in one line of placeholders.
  EXPECT_NE(out.find("quarantined:\\n\\r\\n\\r" + lieShown), std::string::npos) << out;
  // The progress window: sender, subject, each name and the service's reason.
  for (const std::string& line :
       {"From: Anna" + F + "Berger" + F, "Subject: Invoice " + F + "gnp.exe" + F + F + "Paid" + F,
        "File: " + lieShown + "\\n\\r", "File: " + rloShown + "\\n\\r Not scanned (locked" + F +
        "archive" + F + ")", "Link: deck" + F + "xcod.exe"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The notice in the body (the host shows its bytes as UTF-8).
  std::string body = out.substr(out.find("bodies m1"));
  const std::string V = "\\xef\\xbf\\xbd";
  EXPECT_NE(body.find("File Name: scan.txt" + V + V + V + V + "The attachment above"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("invoice" + V + "fdp.exe: Not scanned (locked" + V + "archive" + V + ")"),
            std::string::npos)
      << body;
  // The send's box names the detection without the service's controls.
  EXPECT_NE(out.find("Detection Name: Eicar" + F + "Test" + F + "-Signature"), std::string::npos)
      << out;
  // Nowhere does the sender's sentence stand on a line of its own, nor a
  // bidirectional mark or a control of theirs reach the user (the host's
  // own account of the store at the end shows the texts as they are).
  const std::string shown = out.substr(0, out.find("what became of the mails:"));
  for (const std::string& raw : {std::string("\\r\\n\\r\\nThe attachment above"),
                                 std::string("\xe2\x80\xae"), std::string("\xe2\x80\x8f"),
                                 std::string("\xe2\x81\xa6"), std::string("\xc2\x85"),
                                 std::string("Eicar\tTest")})
    EXPECT_EQ(shown.find(raw), std::string::npos) << raw << "\n" << shown;
  // The log line that names the sender and the subject.
  EXPECT_NE(ServiceLog().find("from: Anna" + F + "Berger" + F + ";subject: Invoice " + F +
                              "gnp.exe" + F + F + "Paid" + F + ";"),
            std::string::npos)
      << ServiceLog();
}

// A threat that cannot be deleted is told as such, never as deleted.
TEST_F(ScanTest, AThreatThatCouldNotBeDeletedIsNeverReportedDeleted) {
  StartService();
  std::string out = Host({{"m1", Mail("attach\nprop 0x37050003 1\nprop 0x3707001F " +
                                      Hex("eicar.com") + "\nprop 0x37010102 " + Hex(kEicar) +
                                      "\nfault delete-attach\nend\n")}},
                         "foreground on\nnewmail m1\n");
  EXPECT_EQ(out.find("has been deleted"), std::string::npos) << out;
  EXPECT_EQ(out.find("has been quarantined"), std::string::npos) << out;
  EXPECT_NE(out.find("message box \"Tarvix Internet Security - Potential Threat Found!\": A "
                     "potential threat was found in an attachment, but it could not be "
                     "removed.\\nDo not open the attachment:\\n\\r\\n\\reicar.com"),
            std::string::npos)
      << out;
  EXPECT_NE(MailReport(out, "m1").find("\"eicar.com\", 68 bytes"), std::string::npos) << out;
}

// An object embedded in rich-text mail carries a file the user can open:
// the service sees it.
TEST_F(ScanTest, AnEmbeddedObjectIsScannedAndAThreatInItDeleted) {
  StartService();
  std::string out = Host({{"m1", Mail("attach\nprop 0x37050003 6\nprop 0x3701000D " +
                                      Hex(std::string(kEicar)) + "\nend\n" +
                                      Attachment("a.txt", "a"))}},
                         "foreground on\nnewmail m1\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=[email attachment]"), 1u) << Service();
  std::string report = MailReport(out, "m1");
  EXPECT_NE(report.find("DisclaimerSet"), std::string::npos) << report;
  EXPECT_EQ(Count(report, "attachment "), 1u) << "only a.txt is left\n" << report;
}

// A send that another add-in or a rule cancelled before us stays cancelled
// when the scan finds nothing.
TEST_F(ScanTest, ASendCancelledBeforeTheScanStaysCancelled) {
  StartService();
  std::string out = Host({{"fine", Mail(Attachment("a.txt", "plain"), true)},
                          {"other", Mail(Attachment("b.txt", "plain"), true)}},
                         "foreground on\nsend fine cancelled\nsend other\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 1u) << Service();
  EXPECT_NE(out.find("send fine: cancelled"), std::string::npos) << out;
  EXPECT_NE(out.find("send other: sent"), std::string::npos) << out;
}

// New mail of another store than the default one (an Outlook.com account):
// NewMailEx names it by its entry id alone, and Outlook finds it only with
// its store's id; it is scanned, its threat deleted and it is stamped, as
// a mail of the default store arriving with it is.
TEST_F(ScanTest, NewMailOfAnotherStoreIsFoundScannedAndStamped) {
  StartService();
  scriptHead_ = "mail m0 file=" + File("m0", Mail(Attachment("first.txt", "in the default store"))) +
                "\n";
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar) +
                                      Attachment("notes.txt", "nothing to see here"))}},
                         "foreground on\nnewmail m0,m1\n", "in=second");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=first.txt"), 1u) << Service();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=eicar.com SIZE=68 -> VIRUS Eicar-Test-Signature"),
            1u)
      << Service();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=notes.txt SIZE=19 -> OK"), 1u) << Service();
  EXPECT_NE(out.find("  scanned m1,"), std::string::npos) << out;
  std::string report = MailReport(out, "m1");
  EXPECT_NE(report.find("    in folder Inbox of store Outlook.com\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("eicar.com"), std::string::npos) << report;
  EXPECT_NE(report.find("\"notes.txt\", 19 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find(std::string("named DisclaimerSet = ") + kStampedBuild4242),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("saves: 0x2 0x2\n"), std::string::npos) << report;
  EXPECT_NE(MailReport(out, "m0").find(std::string("named DisclaimerSet = ") + kStampedBuild4242),
            std::string::npos)
      << out;
}

// Mail arrives while Outlook shows no explorer window (started minimized
// to the tray, say): it is scanned all the same, without a window.
TEST_F(ScanTest, NewMailIsScannedWithoutAnExplorerWindow) {
  StartService();
  explorer_ = false;
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar) + Attachment("a.txt", "a"))}},
                         "foreground on\nnewmail m1\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 1u) << Service();
  EXPECT_EQ(MailReport(out, "m1").find("eicar.com"), std::string::npos) << out;
  EXPECT_EQ(out.find("progress window"), std::string::npos) << "no window of Outlook to own it\n"
                                                             << out;
  // The threat is still told, in a box owned by no window.
  EXPECT_EQ(Count(out, "message box \"Tarvix Internet Security - Potential Threat Found!\""), 1u)
      << out;
}

// What the service says beyond the verdict, and the window switched off.
TEST_F(ScanTest, ASavedAttachmentIsReportedDeletedAndNoWindowWithoutTheSetting) {
  StartService("value SCAN_EMAIL ATT_SAVED yes\nvalue GET_MAPISETTINGS SHOWWINDOW no\n");
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar))}}, "foreground on\nnewmail m1\n");
  EXPECT_NE(out.find("message box \"Tarvix Internet Security - Potential Threat Found!\": A "
                     "potential threat was found in an attachment.\\nThe attachment has been "
                     "deleted:\\n\\r\\n\\reicar.com"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("progress window"), std::string::npos) << out;
}

// The add-in cannot hold an attachment's content (no temporary folder and
// more than the in-memory part): the walk ends, the attachment says why,
// and the mail is not counted as scanned.
TEST_F(ScanTest, AnAttachmentThatCannotBeBufferedEndsTheWalkUnstamped) {
  StartService();
  std::string big(2 * 1024 * 1024, 'z');
  // A folder below a file can be neither found nor made.
  std::string file = File("not-a-folder", "x");
  hostTemp_ = file + "\\inner";
  std::string out = Host({{"m1", Mail(Attachment("big.bin", big) + Attachment("after.txt", "a"))}},
                         "foreground on\nnewmail m1\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE="), 0u) << Service();
  EXPECT_NE(out.find("File: big.bin\\n\\r Not scanned (content could not be buffered)"),
            std::string::npos)
      << out;
  EXPECT_EQ(MailReport(out, "m1").find("DisclaimerSet"), std::string::npos) << out;
}

TEST_F(ScanTest, EveryRowOfALongAttachmentTableIsScanned) {
  StartService();
  std::string attachments;
  for (int i = 1; i <= 1001; ++i) attachments += Attachment("f" + std::to_string(i) + ".txt", "x");
  Host({{"m1", Mail(attachments)}}, "newmail m1\n");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE="), 1001u);
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=f1001.txt "), 1u);
}

TEST_F(ScanTest, TheProgressWindowFollowsForegroundAndCloseSettings) {
  StartService();
  std::string background = Host({{"m1", Mail(Attachment("a.txt", "a"))}}, "foreground off\nnewmail m1\n");
  EXPECT_EQ(background.find("progress window"), std::string::npos) << background;
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 1u) << "scanned all the same";
  service_.reset();

  StartService();
  // The 250 ms count from the start of the scan; the second scan has the
  // service's details loaded already, so its window, made a few
  // milliseconds after that start, shows nearly all of them (the host
  // times a window from its making to its end).
  std::string clean = Host({{"m1", Mail(Attachment("a.txt", "a"))}, {"m2", Mail(Attachment("b.txt", "b"))}},
                           "foreground on\nnewmail m1\nnewmail m2\n");
  std::vector<long> shown = ShownMs(clean);
  ASSERT_EQ(shown.size(), 2u) << clean;
  EXPECT_GE(shown[1], 200) << "a quick clean scan still shows its window about 250 ms\n" << clean;
  EXPECT_LT(shown[1], 2500) << clean;
  service_.reset();

  StartService("value GET_MAPISETTINGS CLOSEWIN no\n");
  std::string open = Host({{"m1", Mail(Attachment("a.txt", "a"))}, {"m2", Mail("")}},
                          "foreground on\nnewmail m1\nnewmail m2\n");
  EXPECT_EQ(Count(open, "progress window still open"), 2u) << open;
}

// The service hangs up in the middle of the reply, or while the attachment
// is still on its way to it.
TEST_F(ScanTest, AnAttachmentTheServiceNeverJudgedLeavesTheMailUnstamped) {
  for (const char* fault : {"close-mid-reply", "close-mid-data"}) {
    SCOPED_TRACE(fault);
    StartService(std::string("fault SCAN_EMAIL ") + fault + "\n");
    std::string content(256 * 1024, 'a');  // still being sent when the service hangs up
    std::string out = Host({{"m1", Mail(Attachment("a.txt", content))}},
                           "foreground on\nnewmail m1\nselect m1\n");
    EXPECT_NE(out.find("File: a.txt\\n\\r Not scanned ("), std::string::npos) << out;
    std::string report = MailReport(out, "m1");
    EXPECT_EQ(report.find("DisclaimerSet"), std::string::npos) << report;
    // Not stamped and not remembered: the selection tries again.
    EXPECT_EQ(Count(out, "File: a.txt\\n\\r Not scanned ("), 2u) << out;
    EXPECT_GE(Count(Service(), "SCAN_EMAIL: hanging up"), 2u) << Service();
    service_.reset();
  }
}

TEST_F(ScanTest, SignedMailIsScannedAndStampedLikeAnyOther) {
  StartService();
  std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))}}, "newmail m1\n",
                         "class=IPM.Note.SMIME");
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 1u) << Service();
  EXPECT_NE(MailReport(out, "m1").find(std::string("named DisclaimerSet = ") + kStampedBuild4242),
            std::string::npos)
      << out;
}

TEST_F(ScanTest, WithoutTheVirusScanMailBeingSentOnlyShowsTheWindow) {
  StartService("value GET_MAPISETTINGS SCANEMAIL no\n");
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar), true)}},
                         "foreground on\nsend m1\n");
  EXPECT_NE(out.find("send m1: sent"), std::string::npos) << out;
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL"), 0u) << Service();
  EXPECT_EQ(Count(Service(), "SCAN_SPAM"), 0u) << Service();
  EXPECT_NE(out.find("ms:  Subject: Test mail\\r\\n\\r\\n\\n\\r \\n\\r\\n\\r\\n\\r Scan "
                     "complete\\n\\r"),
            std::string::npos)
      << out;
  EXPECT_EQ(MailReport(out, "m1").find("DisclaimerSet"), std::string::npos) << out;
  EXPECT_NE(ServiceLog().find("AttachmentCount=0"), std::string::npos) << ServiceLog();
}

// The service restarts between two mails: the kept connection has gone
// stale, the next scan connects anew.
// Outlook quits while the add-in's own threads wait on the service: the
// listener inside a settings reload the service never answers, or the
// watcher inside the reload that follows a registration; the fast way (the
// add-in is not told) or after OnDisconnection. The process ends at once
// all the same: nothing waits for threads that no longer run.
TEST_F(ScanTest, OutlookEndsAtOnceWhileTheListenerOrTheWatcherWaitsOnTheService) {
  struct Case {
    const char* what;
    const char* push;  // what makes the add-in's thread ask again
    const char* end;   // how Outlook quits, and what it prints then
    const char* ended;
  } const cases[] = {
      {"the listener reloads the settings", "push STATUS_CHANGED\n", "exit",
       "exit: 1 add-in(s) not told"},
      {"the watcher registers again and reloads", "push hangup\n", "exit",
       "exit: 1 add-in(s) not told"},
      {"the listener reloads, Outlook disconnects first", "push STATUS_CHANGED\n", "disconnect",
       "OnDisconnection 0x00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService();
    std::string script = "explorer\nmail m1 file=" + File("m1", Mail(Attachment("a.txt", "a"))) +
                         "\nconnect\nnewmail m1\nwait 20000\n" + c.end + "\n";
    testkit::CChildProcess host;
    ASSERT_TRUE(host.Start("\"" OUTLOOK_STANDIN_PATH "\" \"" + File("script", script) + "\""));
    ASSERT_TRUE(host.WaitFor("  scanned m1", 30000)) << host.Output();
    ASSERT_TRUE(service_->WaitFor("listener registered", 10000)) << Service();
    size_t held = Count(Service(), "GET_MAPISETTINGS: not answering");
    ASSERT_TRUE(service_->WriteInput("fault GET_MAPISETTINGS noreply\n"));
    ASSERT_TRUE(service_->WriteInput(c.push));
    // The watcher sees a hung-up listener at its next look (within 10 s).
    ASSERT_TRUE(service_->WaitForCount("GET_MAPISETTINGS: not answering", held + 1, 18000))
        << Service();
    ASSERT_TRUE(host.WaitFor(c.ended, 30000)) << host.Output();
    // A process that waits for the lost threads never ends; one that does not
    // ends in about a second, in a few more on a loaded machine.
    DWORD start = GetTickCount();
    EXPECT_TRUE(host.Stop(60000)) << "the process did not end\n" << host.Output();
    EXPECT_LT(GetTickCount() - start, 30000u) << host.Output();
    EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
    service_.reset();
  }
}

TEST_F(ScanTest, AServiceRestartedBetweenTwoMailsScansTheSecondOne) {
  StartService();
  std::string script = "explorer\nmail m1 file=" + File("m1", Mail(Attachment("a.txt", "a"))) +
                       "\nmail m2 file=" + File("m2", Mail(Attachment("b.txt", "b"))) +
                       "\nconnect\nnewmail m1\nwait 4000\nnewmail m2\ndisconnect\n";
  testkit::CChildProcess host;
  ASSERT_TRUE(host.Start("\"" OUTLOOK_STANDIN_PATH "\" \"" + File("script", script) + "\""));
  ASSERT_TRUE(host.WaitFor("  scanned m1", 30000)) << host.Output();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 1u) << Service();
  StartService();  // stops the first, starts a second on the same pipe
  ASSERT_TRUE(host.Stop(60000)) << host.Output();
  EXPECT_EQ(host.ExitCode(), 0u) << host.Output();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=b.txt"), 1u) << Service() << host.Output();
  std::string out = host.Output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_NE(MailReport(out, "m2").find("DisclaimerSet"), std::string::npos) << out;
}

TEST_F(ScanTest, AnAttachmentLargerThanThePayloadsMemoryPartArrivesWhole) {
  StartService();
  std::string big = std::string(kEicar) + std::string(3 * 1024 * 1024, 'z');
  for (size_t i = sizeof kEicar - 1; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 + (i >> 12));
  std::string out = Host({{"m1", Mail(Attachment("big.bin", big))}}, "newmail m1\n");
  // Every byte in order, though the store hands out a few KiB per read.
  char crc[16];
  std::snprintf(crc, sizeof crc, "(crc32 %08x)", Crc32(big));
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=big.bin SIZE=" + std::to_string(big.size()) +
                                 " -> VIRUS Eicar-Test-Signature " + crc),
            1u)
      << Service();
  EXPECT_EQ(MailReport(out, "m1").find("big.bin"), std::string::npos) << out;
}

// New mail arriving while a scan's message box is up: the box's loop runs
// the event, whose handler only notes the mail; its scan waits until the
// first is done, and nothing runs inside another event's handler.
TEST_F(ScanTest, MailArrivingDuringAScanIsScannedAfterIt) {
  StartService();
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar))},
                          {"m2", Mail(Attachment("b.txt", "b"))}},
                         "foreground on\nduring-box newmail m2\nnewmail m1\n");
  ASSERT_NE(out.find("posted newmail m2 fired: 3 sink(s)"), std::string::npos) << out;
  EXPECT_EQ(out.find("events fired inside others' handlers"), std::string::npos) << out;
  std::string service = Service();
  size_t first = service.find("SCAN_EMAIL FILE=eicar.com");
  size_t second = service.find("SCAN_EMAIL FILE=b.txt");
  ASSERT_NE(first, std::string::npos) << service;
  ASSERT_NE(second, std::string::npos) << service;
  EXPECT_LT(first, second) << service;
  EXPECT_EQ(Count(service, "SCAN_EMAIL FILE=b.txt"), 1u) << service;
  // Two windows one after the other, not one inside the other: the second
  // is made after the first is gone.
  EXPECT_EQ(ShownMs(out).size(), 2u) << out;
  EXPECT_NE(MailReport(out, "m2").find("DisclaimerSet"), std::string::npos) << out;
  EXPECT_EQ(MailReport(out, "m1").find("eicar.com"), std::string::npos) << out;
}

// Much new mail at once, each with a threat whose box holds its scan: every
// mail is scanned once, in the order the events came, one after another.
TEST_F(ScanTest, ManyEventsAreQueuedAndNoneIsLost) {
  StartService("value GET_MAPISETTINGS SHOWWINDOW no\n");
  const int kPosted = 300;
  std::vector<std::pair<std::string, std::string>> mails = {
      {"m0", Mail(Attachment("e0.com", kEicar))}};
  std::string events = "foreground on\n";
  for (int i = 1; i <= kPosted; ++i) {
    std::string id = "m" + std::to_string(i);
    mails.push_back({id, Mail(Attachment("e" + std::to_string(i) + ".com", kEicar))});
    events += "post newmail " + id + "\n";
  }
  events += "newmail m0\n";
  std::string out = Host(mails, events);
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=e"), static_cast<size_t>(kPosted + 1)) << Service();
  EXPECT_EQ(Count(out, "message box \"Tarvix Internet Security - Potential Threat Found!\""),
            static_cast<size_t>(kPosted + 1));
  for (const auto& [id, text] : mails) {
    std::string report = MailReport(out, id);
    EXPECT_NE(report.find("DisclaimerSet"), std::string::npos) << report;
    EXPECT_EQ(report.find(".com"), std::string::npos) << report;
  }
  EXPECT_EQ(out.find("events fired inside others' handlers"), std::string::npos)
      << out.substr(0, 4000);
  // In the order they came: the event of the line itself first, then the
  // posted ones.
  std::string service = Service();
  size_t last = 0;
  for (int i = 0; i <= kPosted; ++i) {
    size_t at = service.find("SCAN_EMAIL FILE=e" + std::to_string(i) + ".com ");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GE(at, last) << "e" << i << " out of order";
    last = at;
  }
}

// Outlook times every add-in's event handlers and switches off slow ones:
// with a service that takes 4 s per attachment, NewMailEx and
// SelectionChange return at once; the scans run after them, and Outlook's
// thread keeps answering its queue while they wait, a send's scan too.
TEST_F(ScanTest, EventsReturnAtOnceAndOutlooksQueueIsAnsweredWhileTheServiceTakesItsTime) {
  StartService("fault SCAN_EMAIL delay 4000\n");
  std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))},
                          {"m2", Mail(Attachment("b.txt", "b"))},
                          {"o1", Mail(Attachment("c.txt", "c"), true)}},
                         "foreground on\nprobe on\nnewmail m1\nselect m2\nsend o1\nprobe off\n");
  for (const char* kind : {"NewMailEx", "SelectionChange"}) {
    double ms = LongestCall(out, kind);
    EXPECT_GE(ms, 0.0) << kind << "\n" << out;
    EXPECT_LT(ms, 100.0) << kind << "\n" << out;
  }
  EXPECT_GE(LongestCall(out, "ItemSend"), 3500.0) << "a send waits for its verdict\n" << out;
  for (const char* file : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(Count(Service(), std::string("SCAN_EMAIL FILE=") + file), 1u) << Service();
  for (const char* id : {"m1", "m2"})
    EXPECT_NE(MailReport(out, id).find("DisclaimerSet"), std::string::npos) << out;
  // Twelve seconds of waits on the service; a probe every 50 ms. The goal
  // is 100 ms; the margin is for a loaded machine.
  int answers = 0, unanswered = -1;
  double longest = -1;
  size_t at = out.find("probe: ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "probe: %d answers, longest %lf ms, unanswered %d",
                        &answers, &longest, &unanswered),
            3)
      << out;
  EXPECT_EQ(unanswered, 0) << out;
  EXPECT_GE(answers, 40) << out;
  EXPECT_LT(longest, 1000.0) << out;
}

// A service that takes an attachment and never answers: the send ends at
// the client's 60 s limit, the rest of the mail is not sent, Outlook's
// thread goes on, and the mail is not counted as scanned. A second mail
// within the minute does not wait on the service at all.
TEST_F(ScanTest, AHungServiceHoldsOutlooksThreadOneTimeLimitOnly) {
  StartService("fault SCAN_EMAIL noreply\n");
  DWORD start = GetTickCount();
  std::string out = Host({{"m1", Mail(Attachment("a.txt", "a") + Attachment("b.txt", "b") +
                                      Attachment("c.txt", "c"))},
                          {"m2", Mail(Attachment("d.txt", "d"))}},
                         "foreground on\nnewmail m1\nforeground on\nselect m2\n");
  DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 55000u) << out;
  EXPECT_LT(took, 100000u) << "one time limit, not one per attachment or mail\n" << out;
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL: not answering"), 1u) << Service();
  // The exchange took the mail's whole budget: the rest of the mail is not
  // sent for that reason.
  for (const char* file : {"a.txt", "b.txt", "c.txt"})
    EXPECT_NE(out.find(std::string("File: ") + file +
                       "\\n\\r Not scanned (the service took too long)"),
              std::string::npos)
        << file << "\n" << out;
  // The second mail is read and not sent. (Its window is shown only while
  // the host is in front, which another program on the same display may
  // change during the minute; shown, it says why.)
  size_t selected = out.find("select 1 item(s): 1 sink(s)\n");
  ASSERT_NE(selected, std::string::npos) << out;
  EXPECT_NE(out.find("  scanned m2", selected), std::string::npos) << out;
  EXPECT_EQ(Count(Service(), "FILE=d.txt"), 0u) << Service();
  if (out.find("File: d.txt") != std::string::npos) {
    EXPECT_NE(out.find("File: d.txt\\n\\r Not scanned (service not reachable)"), std::string::npos)
        << out;
  }
  for (const char* id : {"m1", "m2"})
    EXPECT_EQ(MailReport(out, id).find("DisclaimerSet"), std::string::npos) << out;
}

// A scan that finds the service's connection in use by the listener's
// settings query (a STATUS_CHANGED reload the service leaves unanswered)
// waits for its turn answering Outlook's queue, and no longer than the
// mail's budget: the attachment whose turn never came is not scanned, the
// mail stays unstamped.
TEST_F(ScanTest, AScanWaitingItsTurnBehindTheListenerAnswersOutlookWithinItsBudget) {
  StartService();
  std::string script =
      "explorer\nmail m0 file=" + File("m0", Mail(Attachment("first.txt", "0"))) +
      "\nmail m1 file=" + File("m1", Mail(Attachment("a.txt", "a") + Attachment("b.txt", "b"))) +
      "\nconnect\nforeground on\nnewmail m0\nwait 8000\nforeground on\nprobe on\nnewmail m1\n"
      "probe off\ndisconnect\n";
  testkit::CChildProcess host;
  ASSERT_TRUE(host.Start("\"" OUTLOOK_STANDIN_PATH "\" \"" + File("script", script) + "\""));
  ASSERT_TRUE(host.WaitFor("  scanned m0", 30000)) << host.Output();
  ASSERT_TRUE(service_->WaitFor("listener registered", 8000)) << Service();
  ASSERT_TRUE(service_->WriteInput("fault SCAN_EMAIL delay 20000\n"));
  // a.txt is on its way; the listener is told to reload meanwhile and waits
  // for the connection, which it has next.
  ASSERT_TRUE(service_->WaitFor("SCAN_EMAIL: holding the reply", 30000)) << Service();
  DWORD start = GetTickCount();
  ASSERT_TRUE(service_->WriteInput("fault GET_MAPISETTINGS noreply\npush STATUS_CHANGED\n"));
  ASSERT_TRUE(host.WaitFor("probe: ", 150000)) << host.Output();
  DWORD took = GetTickCount() - start;
  ASSERT_TRUE(host.Stop(60000)) << host.Output();
  std::string out = host.Output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE=a.txt"), 1u) << Service();
  EXPECT_EQ(Count(Service(), "FILE=b.txt"), 0u) << Service();
  EXPECT_NE(out.find("File: b.txt\\n\\r Not scanned (the service took too long)"),
            std::string::npos)
      << out;
  EXPECT_EQ(MailReport(out, "m1").find("DisclaimerSet"), std::string::npos) << out;
  // The mail's budget began with a.txt and ends 60 s after it; the
  // listener's query, begun when a.txt was answered, holds the connection
  // 20 s longer.
  EXPECT_LT(took, 72000u) << out;
  ProbeFigures probe;
  ASSERT_TRUE(ReadProbe(out, &probe)) << out;
  EXPECT_EQ(probe.unanswered, 0) << out;
  EXPECT_LT(probe.longestMs, 1000.0) << out;
}

// The first scan loads what the add-in learns from the service on
// Outlook's thread: those queries share the mail's budget, and while the
// service is held off nothing is loaded. A service that never answers the
// status query holds Outlook's thread for one budget, not for one time
// limit at every mail.
TEST_F(ScanTest, TheFirstLoadKeepsToTheMailsBudgetAndIsNotTriedWhileHeldOff) {
  StartService("fault GET_TARVIXSTATUS noreply\n");
  DWORD start = GetTickCount();
  std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))},
                          {"m2", Mail(Attachment("b.txt", "b"))}},
                         "foreground on\nnewmail m1\nforeground on\nselect m2\n");
  DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 55000u) << out;
  EXPECT_LT(took, 100000u) << "one budget, not one time limit per mail\n" << out;
  EXPECT_EQ(Count(Service(), "GET_TARVIXSTATUS: not answering"), 1u) << Service();
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL"), 0u) << Service();
  for (const char* id : {"m1", "m2"})
    EXPECT_EQ(MailReport(out, id).find("DisclaimerSet"), std::string::npos) << out;
}

// Log lines never hold a scan. A service that keeps each LOG for 40 s:
// mail arriving one after another is scanned and stamped long before the
// first log line is taken, Outlook's queue is answered all the while, and
// the lines beyond the log's bound are dropped and counted instead of
// queued without end (the count reaches the service once it takes lines
// again).
TEST_F(ScanTest, ASlowLogHoldsNeitherEventsNorScansAndItsQueueStaysBounded) {
  StartService("value GET_MAPISETTINGS SHOWWINDOW no\nfault LOG delay 40000\n");
  const int kMails = 300;
  std::string script = "explorer\n";
  std::string events = "connect\nforeground on\nprobe on\n";
  for (int i = 0; i <= kMails; ++i) {
    std::string id = "m" + std::to_string(i);
    script += "mail " + id + " file=" + File(id, Mail(Attachment(id + ".txt", id))) + "\n";
    if (i > 0) events += "post newmail " + id + "\n";
  }
  script += "mail last file=" + File("last", Mail(Attachment("last.txt", "last"))) + "\n";
  script += events + "newmail m0\nprobe off\nwait 45000\nnewmail last\nwait 5000\ndisconnect\n";
  testkit::CChildProcess host;
  DWORD start = GetTickCount();
  ASSERT_TRUE(host.Start("\"" OUTLOOK_STANDIN_PATH "\" \"" + File("script", script) + "\""));
  ASSERT_TRUE(host.WaitFor("probe: ", 120000)) << host.Output();
  DWORD flood = GetTickCount() - start;
  // The service takes lines at once from now on; the line it holds is
  // taken when its 40 s are up.
  ASSERT_TRUE(service_->WriteInput("fault LOG delay 0\n"));
  ASSERT_TRUE(host.Stop(120000)) << host.Output();
  std::string out = host.Output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_LT(flood, 35000u) << "the scans waited for log lines\n" << out.substr(0, 4000);
  ProbeFigures probe;
  ASSERT_TRUE(ReadProbe(out, &probe)) << out.substr(0, 4000);
  EXPECT_EQ(probe.unanswered, 0);
  EXPECT_LT(probe.longestMs, 5000.0) << "far under the LOG's 40 s";
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE="), static_cast<size_t>(kMails + 2)) << Service();
  for (int i = 0; i <= kMails; ++i) {
    std::string report = MailReport(out, "m" + std::to_string(i));
    EXPECT_NE(report.find("DisclaimerSet"), std::string::npos) << report;
  }
  // Every mail's timing line was written; the queue held at most its bound
  // of them, and said how many it dropped once the service took lines again.
  std::string log = ServiceLog();
  size_t timed = Count(log, "Email scan time");
  EXPECT_GE(timed, 1u) << log.substr(0, 2000);
  EXPECT_LE(timed, 260u) << "more lines than the queue holds reached the service";
  std::smatch dropped;
  ASSERT_TRUE(std::regex_search(log, dropped,
                                std::regex("([0-9]+) log lines were dropped \\(the service was "
                                           "held off or too slow\\)")))
      << log.substr(0, 4000);
  EXPECT_GE(std::stoi(dropped[1].str()) + timed, static_cast<size_t>(kMails + 1))
      << log.substr(0, 4000);
}

// All exchanges of one mail share one budget of the I/O limit (60 s): a
// service that answers each attachment within the limit, but slowly, holds
// Outlook's thread no longer than that for the mail, arriving or being
// sent. The attachments left when the budget is spent are not sent, the
// mail stays unstamped, and the next mail does not wait on the service.
TEST_F(ScanTest, AMailsExchangesShareOneBudgetArrivingOrSent) {
  struct Case {
    const char* what;
    bool outgoing;
    const char* event;
  } const cases[] = {
      {"new mail", false, "foreground on\nnewmail m1\n"},
      {"a send", true, "foreground on\nsend m1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService("fault SCAN_EMAIL delay 25000\n");
    DWORD start = GetTickCount();
    std::string out = Host({{"m1", Mail(Attachment("a.txt", "a") + Attachment("b.txt", "b") +
                                        Attachment("c.txt", "c") + Attachment("d.txt", "d"),
                                        c.outgoing)},
                            {"m2", Mail(Attachment("e.txt", "e"))}},
                           std::string(c.event) + "foreground on\nselect m2\n");
    DWORD took = GetTickCount() - start;
    // Each attachment alone would take 25 s, all four 100 s.
    EXPECT_GE(took, 55000u) << out;
    EXPECT_LT(took, 85000u) << "one budget for the mail, not one limit per attachment\n" << out;
    // Two answered, the third cut off when the budget ran out, the fourth
    // never sent.
    EXPECT_EQ(Count(Service(), "SCAN_EMAIL FILE="), 3u) << Service();
    EXPECT_EQ(Count(Service(), "FILE=d.txt"), 0u) << Service();
    for (const char* file : {"c.txt", "d.txt"})
      EXPECT_NE(out.find(std::string("File: ") + file +
                         "\\n\\r Not scanned (the service took too long)"),
                std::string::npos)
          << file << "\n" << out;
    EXPECT_EQ(MailReport(out, "m1").find("DisclaimerSet"), std::string::npos) << out;
    // The budget's end began the hold-off: the next mail is not sent.
    EXPECT_EQ(Count(Service(), "FILE=e.txt"), 0u) << Service();
    EXPECT_EQ(MailReport(out, "m2").find("DisclaimerSet"), std::string::npos) << out;
    service_.reset();
  }
}

// The hold-off after an unanswered scan ends only when a scan is answered
// in time. The listener dropping and registering again (its settings
// queries answered, as a service whose scans hang still answers them) is
// no such answer: the next mail still gives up at once.
TEST_F(ScanTest, AListenerRegisteringAgainDoesNotEndTheHoldOff) {
  StartService("fault SCAN_EMAIL noreply\n");
  std::string script = "explorer\nmail m1 file=" + File("m1", Mail(Attachment("a.txt", "a"))) +
                       "\nmail m2 file=" + File("m2", Mail(Attachment("b.txt", "b"))) +
                       "\nconnect\nforeground on\nnewmail m1\nwait 25000\n"
                       "foreground on\nnewmail m2\ndisconnect\n";
  testkit::CChildProcess host;
  ASSERT_TRUE(host.Start("\"" OUTLOOK_STANDIN_PATH "\" \"" + File("script", script) + "\""));
  ASSERT_TRUE(host.WaitFor("  scanned m1", 90000)) << host.Output();
  ASSERT_TRUE(service_->WaitFor("SCAN_EMAIL: not answering", 1000)) << Service();
  size_t registered = Count(Service(), "listener registered");
  ASSERT_GE(registered, 1u) << Service();
  ASSERT_TRUE(service_->WriteInput("push hangup\n"));
  // The watcher sees the hung-up listener at its next look (within 10 s)
  // and registers again, well before the second mail comes.
  ASSERT_TRUE(service_->WaitForCount("listener registered", registered + 1, 20000)) << Service();
  bool before = host.Output().find("newmail m2:") == std::string::npos;
  ASSERT_TRUE(host.Stop(60000)) << host.Output();
  std::string out = host.Output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_TRUE(before) << "registered again only after the second mail\n" << Service() << out;
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL: not answering"), 1u) << Service();
  EXPECT_EQ(Count(Service(), "FILE=b.txt"), 0u) << Service();
  for (const char* id : {"m1", "m2"})
    EXPECT_EQ(MailReport(out, id).find("DisclaimerSet"), std::string::npos) << out;
}

// A reply with a DATA block to SCAN_EMAIL, which has no binary response
// data, is a protocol error: its bytes buy no time, the attachment counts
// as not scanned, and the mail stays unstamped.
TEST_F(ScanTest, AReplyWithDataToAScanIsRefused) {
  StartService("fault SCAN_EMAIL reply-data 1048576\n");
  std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))}}, "foreground on\nnewmail m1\n");
  // Sent once: a service that answered, however badly, had the request.
  EXPECT_EQ(Count(Service(), "SCAN_EMAIL: 1048576 bytes of DATA in the reply"), 1u) << Service();
  EXPECT_NE(out.find("File: a.txt\\n\\r Not scanned (exchange failed)"), std::string::npos)
      << out;
  std::string report = MailReport(out, "m1");
  EXPECT_EQ(report.find("DisclaimerSet"), std::string::npos) << report;
  EXPECT_NE(report.find("\"a.txt\", 1 bytes"), std::string::npos) << report;
}

// The service runs in the session of services, where no interactive user
// does. A server in another session is told nothing, though it run the
// service's own program from the installation folder (a process of the
// user that started it and took it over). wine gives every process one
// session, 1, and reports the server's session as the caller's own: the
// installer's record of the service's session is what differs here. The
// stand-in records its own session when it registers; recorded as 0, as
// on Windows, the same server runs outside the service's session.
TEST_F(ScanTest, AServerOutsideTheServicesSessionIsToldNothing) {
  struct Case {
    const char* what;
    bool recordZero;
    size_t scans;
  } const cases[] = {
      {"the server runs in the recorded session", false, 1},
      {"the server runs in another session", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartService();
    if (c.recordZero) {
      DWORD zero = 0;
      ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvok\\tarvix", "ServiceSession",
                                REG_DWORD, &zero, sizeof zero),
                ERROR_SUCCESS);
    }
    std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))}},
                           "foreground on\nnewmail m1\nselect m1\n");
    std::string seen = Service();
    service_.reset();
    if (c.recordZero) {  // the record as the stand-in made it, for the tests after
      DWORD own = 0;
      ProcessIdToSessionId(GetCurrentProcessId(), &own);
      RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zelvok\\tarvix", "ServiceSession",
                      REG_DWORD, &own, sizeof own);
    }
    EXPECT_NE(seen.find("] connected: type 0x2002"), std::string::npos) << "it was tried\n" << seen;
    EXPECT_EQ(Count(seen, "SCAN_EMAIL FILE="), c.scans) << seen;
    if (!c.scans) {
      for (const char* told : {"GET_", "START_LISTENER", "LOG"})
        EXPECT_EQ(seen.find(told), std::string::npos) << told << "\n" << seen;
    }
    EXPECT_EQ(MailReport(out, "m1").find("DisclaimerSet") != std::string::npos, c.scans == 1)
        << out;
  }
}

// A compose window that a send's scan was shown over closes: later scans
// are shown over the explorer.
TEST_F(ScanTest, AClosedComposeWindowDoesNotEndTheProgressWindows) {
  StartService();
  std::string out = Host({{"o1", Mail(Attachment("a.txt", "a"), true)},
                          {"m1", Mail(Attachment("b.txt", "b"))}},
                         "foreground on\ninspector o1 open\nsend o1\ninspector o1 close\n"
                         "foreground on\nnewmail m1\n");
  EXPECT_EQ(ShownMs(out).size(), 2u) << out;
  EXPECT_NE(out.find("ms:  From: Anna Berger"), std::string::npos) << out;
}

// Outlook is told to quit while a threat's box is up: the box ends, the
// threat's window waits no longer, and the quit reaches Outlook's own loop;
// the threat is deleted all the same. Told to quit before the scan's
// exchanges, the scan waits for none of them and leaves the mail as it was,
// unstamped.
TEST_F(ScanTest, AQuitDuringAScanEndsItsWaitsPromptly) {
  StartService();
  DWORD start = GetTickCount();
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar))}},
                         "foreground on\nduring-box quit\nnewmail m1\nwait 30000\n");
  DWORD took = GetTickCount() - start;
  EXPECT_LT(took, 20000u) << out;
  EXPECT_NE(out.find("quit received"), std::string::npos) << out;
  // The window, if it stayed long enough to be seen, went without the
  // 3000 ms a threat holds it.
  for (long shown : ShownMs(out)) EXPECT_LT(shown, 2500) << out;
  EXPECT_EQ(MailReport(out, "m1").find("eicar.com"), std::string::npos) << out;

  StartService("fault SCAN_EMAIL delay 20000\n");
  start = GetTickCount();
  out = Host({{"m1", Mail(Attachment("eicar.com", kEicar))}},
             "foreground on\npost quit\nnewmail m1\nwait 30000\n");
  took = GetTickCount() - start;
  EXPECT_LT(took, 15000u) << "the exchange's wait ended on the quit\n" << out;
  EXPECT_NE(out.find("quit received"), std::string::npos) << out;
  std::string report = MailReport(out, "m1");
  EXPECT_NE(report.find("eicar.com"), std::string::npos) << out;
  EXPECT_EQ(report.find("DisclaimerSet"), std::string::npos) << out;
}

// Outlook quits the fast way (the add-in is not told) while the add-in's
// listener connection is registered with the service: the process ends.
TEST_F(ScanTest, OutlooksFastExitEndsTheProcessWithTheListenerRegistered) {
  StartService();
  DWORD start = GetTickCount();
  std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))}},
                         "newmail m1\nwait 5000\nexit\n");
  DWORD took = GetTickCount() - start;
  EXPECT_NE(Service().find("listener registered"), std::string::npos) << Service();
  EXPECT_NE(out.find("exit: 1 add-in(s) not told"), std::string::npos) << out;
  EXPECT_LT(took, 30000u) << out;
}

// The service's language files come from its image folder. The German one
// has a translator's slip: the file line reads three strings where the
// add-in passes one. While the first mail's threat box is up (its scan
// goes on once the user has read it), the service switches the add-in to
// English. The slip never reaches the formatter (the built-in line is
// shown, the log names the text once); the rest of the first mail is shown
// in English, in the same window; the next mail, whose scan lets go of the
// German table, too.
TEST_F(ScanTest, TranslatedTextsAreCheckedAndAReloadDuringAScanIsSafe) {
  std::string folder = testkit::TempPath("language-service");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateDirectoryA((folder + "\\image").c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  std::string copy = folder + "\\tarvix-service-standin.exe";
  ASSERT_TRUE(CopyFileA(SERVICE_STANDIN_PATH, copy.c_str(), FALSE));
  // The service's own files, each with one line more: the later line wins.
  std::string german = folder + "\\image\\omlang.de", english = folder + "\\image\\omlang.en";
  std::string shipped = std::string(SERVICE_STANDIN_PATH);
  shipped = shipped.substr(0, shipped.find_last_of("\\/")) + "\\image\\omlang.";
  ASSERT_NE(testkit::ReadFileText(shipped + "de").find("WINTEXT_SUBJECT="), std::string::npos) << shipped;
  ASSERT_TRUE(testkit::WriteFileText(german, testkit::ReadFileText(shipped + "de") +
                                                 "WINTEXT_SCAN_FILE=Datei: %s %s %s\n"));
  ASSERT_TRUE(testkit::WriteFileText(english, testkit::ReadFileText(shipped + "en") +
                                                  "WINTEXT_SCAN_FILE=Attachment: %s\n"));
  const char kProductKey[] = "SOFTWARE\\Zelvok\\tarvix";
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, kProductKey, "Language", REG_SZ, "de", 3), ERROR_SUCCESS);

  StartService("", copy);
  std::string script =
      "explorer\nmail m1 file=" +
      File("m1", Mail(Attachment("eicar.com", kEicar) + Attachment("notes.txt", "nothing"))) +
      "\nmail m2 file=" + File("m2", Mail(Attachment("b.txt", "b"))) +
      "\nconnect\nforeground on\nboxes 8000\nnewmail m1\nnewmail m2\ndisconnect\n";
  testkit::CChildProcess host;
  ASSERT_TRUE(host.Start("\"" OUTLOOK_STANDIN_PATH "\" \"" + File("script", script) + "\""));
  ASSERT_TRUE(service_->WaitFor("SCAN_EMAIL -> 100", 30000)) << Service();
  size_t settings = Count(Service(), "GET_MAPISETTINGS -> 100");
  ASSERT_TRUE(service_->WriteInput("push language en\npush STATUS_CHANGED E=10\n"));
  bool reloaded = service_->WaitForCount("GET_MAPISETTINGS -> 100", settings + 1, 6000);
  bool duringTheScan = Count(Service(), "FILE=notes.txt") == 0;
  EXPECT_TRUE(host.Stop(60000)) << host.Output();
  std::string out = host.Output();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(host.ExitCode(), 0u) << out;
  RegDeleteKeyValueA(HKEY_CURRENT_USER, kProductKey, "Language");
  std::string seen = Service();
  service_.reset();
  for (const std::string& f : {copy, german, english}) DeleteFileA(f.c_str());
  RemoveDirectoryA((folder + "\\image").c_str());
  RemoveDirectoryA(folder.c_str());
  ASSERT_TRUE(reloaded) << seen;
  ASSERT_TRUE(duringTheScan) << "the reload came after the box\n" << seen << out;

  EXPECT_NE(out.find("  message box \"Tarvix Internet Security - M\xC3\xB6gliche Bedrohung gefunden!\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" ms:  Von: Anna Berger\\r\\n\\n\\r Betreff: Test mail\\r\\n\\r\\n\\n\\r File: "
                     "eicar.com\\n\\r Der Anhang wurde gel\xC3\xB6scht.\\n\\r Attachment: notes.txt"
                     "\\n\\r \\n\\r\\n\\r\\n\\r Scan complete\\n\\r"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" ms:  From: Anna Berger\\r\\n\\n\\r Subject: Test mail\\r\\n\\r\\n\\n\\r "
                     "Attachment: b.txt\\n\\r"),
            std::string::npos)
      << out;
  EXPECT_EQ(Count(ServiceLog(), "Language text WINTEXT_SCAN_FILE"), 1u) << ServiceLog();
  EXPECT_EQ(Count(seen, "SCAN_EMAIL -> 100"), 3u) << seen;
  for (const char* id : {"m1", "m2"}) {
    std::string report = MailReport(out, id);
    EXPECT_NE(report.find(std::string("named DisclaimerSet = ") + kStampedBuild4242), std::string::npos)
        << report;
  }
}

// Another process made a pipe of the service's name and runs from outside
// the product's installation folder (a copy of the stand-in, playing a
// hostile server that calls everything a virus): it is told nothing, neither
// a command nor an attachment nor where the listener is, and the mail stays
// as it was, unstamped.
TEST_F(ScanTest, AServerOutsideTheInstallationFolderIsToldNothing) {
  StartService();  // the product installed: its folder is registered
  service_.reset();
  std::string folder = testkit::TempPath("squatter");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  std::string copy = folder + "\\tarvix-service-standin.exe";
  ASSERT_TRUE(CopyFileA(SERVICE_STANDIN_PATH, copy.c_str(), FALSE));
  files_.push_back(copy);
  service_ = std::make_unique<commtest::CServiceProcess>();
  ASSERT_TRUE(service_->Start("TarvixPipe", "", log_, "--squat", copy));
  std::string out = Host({{"m1", Mail(Attachment("a.txt", "a"))}},
                         "foreground on\nnewmail m1\nselect m1\nwait 2000\n");
  std::string seen = Service();
  service_.reset();
  RemoveDirectoryA(folder.c_str());
  EXPECT_NE(seen.find("] connected: type 0x2002"), std::string::npos) << "it was tried\n" << seen;
  for (const char* told : {"SCAN_EMAIL", "GET_", "START_LISTENER", "LOG"})
    EXPECT_EQ(seen.find(told), std::string::npos) << told << "\n" << seen;
  std::string report = MailReport(out, "m1");
  EXPECT_NE(report.find("\"a.txt\", 1 bytes"), std::string::npos) << report;
  EXPECT_EQ(report.find("DisclaimerSet"), std::string::npos) << report;
  EXPECT_NE(report.find("saves: none"), std::string::npos) << report;
}

// Outlook is killed while a large attachment waits in a temporary file for
// the service's verdict: the file goes with the process, and nothing of the
// attachment is left in the temporary folder.
TEST_F(ScanTest, AKilledOutlookLeavesNoAttachmentInTheTemporaryFolder) {
  StartService("fault SCAN_EMAIL noreply\n");
  std::string folder = testkit::TempPath("killed-host-temp");
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  std::string big(2 * 1024 * 1024, 's');  // beyond what the payload keeps in memory
  std::string script = "explorer\nmail m1 file=" + File("m1", Mail(Attachment("big.bin", big))) +
                       "\nconnect\nnewmail m1\ndisconnect\n";
  std::string scriptPath = File("script", script);
  char saved[MAX_PATH] = "";
  GetEnvironmentVariableA("TMP", saved, MAX_PATH);
  SetEnvironmentVariableA("TMP", folder.c_str());
  SetEnvironmentVariableA("TEMP", folder.c_str());
  testkit::CChildProcess host;
  bool started = host.Start("\"" OUTLOOK_STANDIN_PATH "\" \"" + scriptPath + "\"");
  SetEnvironmentVariableA("TMP", saved);
  SetEnvironmentVariableA("TEMP", saved);
  ASSERT_TRUE(started);
  ASSERT_TRUE(service_->WaitFor("SCAN_EMAIL: not answering", 30000)) << Service();
  auto files = [&] {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return names;
    do {
      if (std::string(found.cFileName) != "." && std::string(found.cFileName) != "..")
        names.push_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return names;
  };
  EXPECT_EQ(files().size(), 1u) << "the attachment waits in one temporary file";
  ASSERT_TRUE(host.Kill());
  EXPECT_TRUE(files().empty()) << files().front();
  for (const std::string& name : files()) DeleteFileA((folder + "\\" + name).c_str());
  RemoveDirectoryA(folder.c_str());
}

TEST_F(ScanTest, WithoutAServiceMailIsLeftUntouched) {
  std::string out = Host({{"m1", Mail(Attachment("eicar.com", kEicar))}},
                         "foreground on\nnewmail m1\n");
  std::string report = MailReport(out, "m1");
  EXPECT_NE(report.find("\"eicar.com\", 68 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("saves: none"), std::string::npos) << report;
  EXPECT_EQ(out.find("progress window"), std::string::npos) << out;
}

}  // namespace
