#!/usr/bin/env python3
"""The spam documents the add-in sends, read back as a mail program reads them.

The registered add-in runs in the stand-in Outlook against the stand-in
service, which keeps every SCAN_SPAM document it receives (--documents);
Python's email package then parses each one: the header block taken from
the transport headers, the parts, and the bodies decoded byte for byte.

Usage: spam_documents_test.py ROOT BUILD   (the source tree, the win64 build)
"""
import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = BUILD = None


def hexed(data):
    return data.hex() if data else "-"


def mail_text(subject, transport, plain=None, html=None, codepage=None, text=None):
    """A received mail as message text: 8-bit transport headers, an 8-bit
    plain body (plain) or a UTF-16 one (text), the HTML body's bytes and the
    code page they are in (PR_INTERNET_CPID)."""
    lines = ["message",
             "prop 0x001A001F " + hexed(b"IPM.Note"),
             "prop 0x0037001F " + hexed(subject.encode()),
             "prop 0x0C1A001F " + hexed("Anna Berger".encode()),
             "prop 0x0E070003 1",
             "prop 0x007D001E " + hexed(transport)]
    if plain is not None:
        lines.append("prop 0x1000001E " + hexed(plain))
    if text is not None:
        lines.append("prop 0x1000001F " + hexed(text.encode("utf-8")))
    if html is not None:
        lines.append("prop 0x10130102 " + hexed(html))
        # The HTML body is the one the mail came with (PR_NATIVE_BODY_INFO).
        lines.append("prop 0x10160003 3")
    if codepage is not None:
        lines.append("prop 0x3FDE0003 %d" % codepage)
    return "\n".join(lines + ["end", ""])


def winpath(path):
    return "Z:" + path.replace("/", "\\")


TRANSPORT = (b"Received: from mx.example.com by mail.example.org with ESMTP\r\n"
             b"\tid 4711; Mon, 07 Dec 2026 09:30:00 +0000\r\n"
             b"From   : Anna Berger <anna@example.com>\r\n"
             b"To:\t tom@example.org  \r\n"
             b"X-Empty:   \r\n"
             b"Subject: Figures for Monday\r\n"
             b"MIME-Version: 1.0\r\n"
             b"Content-Type: multipart/alternative; boundary=\"outer\"\r\n"
             b"content-transfer-encoding: 7bit\r\n"
             b"\r\n"
             b"This line is the body, no header.\r\n")
PLAIN = b"Hello Tom,\r\nthe figures: 12 \xe4 34.\r\n\r\n-- \r\nAnna\r\n"
HTML = b"<html><body><p>Hello Tom,</p><p>the figures: 12 &auml; 34.</p></body></html>"

# Mail outside the machine's code page: each text, the code page its HTML
# body comes in, and the charset name a mail program reads.
WORLD = {
    "Cyrillic": ("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u042d\u0442\u043e "
                 "\u043f\u0440\u043e\u0432\u0435\u0440\u043a\u0430.", 1251, "windows-1251"),
    "Japanese": ("\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002\u30c6\u30b9\u30c8"
                 "\u3067\u3059\u3002", 932, "shift_jis"),
    "Japanese JIS": ("\u65e5\u672c\u8a9e\u306e\u30e1\u30fc\u30eb\u3067\u3059\u3002", 50220,
                     "iso-2022-jp"),
}


def world_html(text, charset):
    return ("<html><head><title>Test</title></head><body><p>%s</p></body></html>" % text).encode(
        charset)


class SpamDocumentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="spam-documents-", dir=BUILD)
        cls.documents = os.path.join(cls.work, "documents")
        os.mkdir(cls.documents)
        mails = {
            "both": mail_text("Figures for Monday", TRANSPORT, PLAIN, HTML, 1252),
            "htmlonly": mail_text("Only HTML", TRANSPORT, html=HTML, codepage=1252),
            "nocodepage": mail_text("No code page", TRANSPORT, PLAIN, HTML),
        }
        for i, (subject, (text, codepage, charset)) in enumerate(sorted(WORLD.items())):
            mails["world%d" % i] = mail_text(subject, TRANSPORT, html=world_html(text, charset),
                                             codepage=codepage, text=text)
        script = ["explorer"]
        for name, text in mails.items():
            path = os.path.join(cls.work, name + ".msgtxt")
            with open(path, "w") as f:
                f.write(text)
            script.append("mail %s file=%s" % (name, winpath(path)))
        script += ["connect"] + ["newmail " + name for name in mails] + ["disconnect", ""]
        script_path = os.path.join(cls.work, "script.txt")
        with open(script_path, "w") as f:
            f.write("\n".join(script))

        run = os.path.join(ROOT, "cmake", "wine-run.sh")
        dll = winpath(os.path.join(BUILD, "addin", "norvella_x64.dll"))
        service = os.path.join(BUILD, "standin", "service", "tarvix-service-standin.exe")
        host = os.path.join(BUILD, "standin", "outlook", "outlook-standin.exe")
        # The service runs until its input ends; wine-run.sh keeps its
        # output until then.
        cls.service = subprocess.Popen(
            [run, service, "--register", "--documents", winpath(cls.documents)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=BUILD)
        try:
            subprocess.run([run, "regsvr32", "/s", dll], check=True, cwd=BUILD,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The add-in finds no service until its pipe is there: a host
            # run whose add-in saw none is run again, a few times at most.
            for _ in range(10):
                cls.host = subprocess.run([run, host, winpath(script_path)], cwd=BUILD,
                                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                          timeout=300).stdout.decode("utf-8", "replace")
                if len(os.listdir(cls.documents)) >= len(mails):
                    break
                time.sleep(1)
        finally:
            subprocess.run([run, "regsvr32", "/s", "/u", dll], cwd=BUILD,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.service_output = cls.service.communicate(b"", timeout=120)[0].decode(
                "utf-8", "replace")
        cls.kept = {}
        for line in cls.service_output.replace("\r", "").splitlines():
            # "  SCAN_SPAM MSGID=0 SUBJECT=<s> FROM=... SIZE=n KEPT=<path> -> SPAMLEVEL n"
            if "SCAN_SPAM MSGID=" in line and " KEPT=" in line:
                subject = line.split("SUBJECT=", 1)[1].split(" FROM=", 1)[0]
                kept = line.split(" KEPT=", 1)[1].split(" -> ", 1)[0]
                name = kept.replace("\\", "/").rsplit("/", 1)[-1]
                with open(os.path.join(cls.documents, name), "rb") as f:
                    cls.kept[subject] = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def document(self, subject):
        self.assertIn(subject, self.kept, "no document kept for %r\n%s\n%s" %
                      (subject, self.service_output, self.host))
        return email.message_from_bytes(self.kept[subject], policy=email.policy.compat32)

    def test_headers_come_from_the_transport_headers_cleaned(self):
        doc = self.document("Figures for Monday")
        # A continuation line is joined on, whatever colons it has (the
        # writer folds the long line again: white space compared as blanks).
        received = doc.get_all("Received")
        self.assertEqual([" ".join(v.split()) for v in received],
                         ["from mx.example.com by mail.example.org with ESMTP id 4711; "
                          "Mon, 07 Dec 2026 09:30:00 +0000"])
        self.assertEqual(doc.get_all("From"), ["Anna Berger <anna@example.com>"])
        self.assertEqual(doc.get_all("To"), ["tom@example.org"])
        self.assertEqual(doc.get_all("Subject"), ["Figures for Monday"])
        self.assertEqual(doc.get_all("MIME-Version"), ["1.0"])
        self.assertIsNone(doc.get("X-Empty"), "an empty value is dropped")
        # The transport's own content lines are not copied, nor is the body.
        self.assertNotIn(b"outer", self.kept["Figures for Monday"])
        self.assertNotIn(b"This line is the body", self.kept["Figures for Monday"])
        self.assertEqual(doc.get_all("Content-Type")[0].split(";")[0], "multipart/mixed")

    def test_both_bodies_arrive_plain_first_each_in_its_charset(self):
        doc = self.document("Figures for Monday")
        self.assertTrue(doc.is_multipart())
        parts = doc.get_payload()
        self.assertEqual([p.get_content_type() for p in parts], ["text/plain", "text/html"])
        for part in parts:
            self.assertEqual(part.get("Content-Transfer-Encoding").lower(), "base64")
        # The plain text as the store gives it in UTF-16, sent as UTF-8: the
        # store keeps the HTML the mail came with as its one body and makes
        # the text of it (the entity decoded); the HTML body's bytes as they
        # are, named by the mail's code page.
        self.assertEqual(parts[0].get_param("charset"), "utf-8")
        plain = parts[0].get_payload(decode=True).decode("utf-8")
        self.assertIn("Hello Tom,", plain)
        self.assertIn("the figures: 12 \u00e4 34.", plain)
        self.assertEqual(parts[1].get_param("charset"), "windows-1252")
        self.assertEqual(parts[1].get_payload(decode=True), HTML)

    def test_an_html_body_alone_comes_with_the_text_the_store_makes_of_it(self):
        doc = self.document("Only HTML")
        self.assertTrue(doc.is_multipart())
        plain, html = doc.get_payload()
        self.assertEqual(plain.get_param("charset"), "utf-8")
        self.assertIn("the figures: 12 \u00e4 34.", plain.get_payload(decode=True).decode("utf-8"))
        self.assertEqual(html.get_content_type(), "text/html")
        self.assertEqual(html.get_param("charset"), "windows-1252")
        self.assertEqual(html.get_payload(decode=True), HTML)
        self.assertEqual(doc.get_all("From"), ["Anna Berger <anna@example.com>"])

    def test_an_html_body_in_no_known_code_page_is_left_out(self):
        doc = self.document("No code page")
        types = [p.get_content_type() for p in doc.walk() if not p.is_multipart()]
        self.assertEqual(types, ["text/plain"])

    def test_text_outside_the_machines_code_page_arrives_whole(self):
        for subject, (text, codepage, charset) in sorted(WORLD.items()):
            with self.subTest(subject):
                doc = self.document(subject)
                self.assertTrue(doc.is_multipart())
                plain, html = doc.get_payload()
                self.assertEqual(plain.get_content_type(), "text/plain")
                self.assertEqual(plain.get_param("charset"), "utf-8")
                self.assertIn(text, plain.get_payload(decode=True).decode("utf-8"))
                self.assertEqual(html.get_content_type(), "text/html")
                self.assertEqual(html.get_param("charset"), charset)
                self.assertEqual(html.get_payload(decode=True), world_html(text, charset))
                self.assertIn(text, html.get_payload(decode=True).decode(html.get_param("charset")))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ROOT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
