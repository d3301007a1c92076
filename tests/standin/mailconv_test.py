#!/usr/bin/env python3
"""Tests of the stand-in Outlook's mail converter (.eml <-> message text).

Runs mailconv.py as a program, as its users do. The sample mails of
standin/mail are the round-trip fixtures; the mails are compared as parsed
structures, read here with the email package independently of the converter.
"""
import calendar
import os
import quopri
import subprocess
import sys
import tempfile
import unittest
from email import policy
from email.parser import BytesParser
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CONVERTER = ROOT / "standin" / "outlook" / "mailconv.py"
SAMPLES = ROOT / "standin" / "mail"

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
GTUBE = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X"
# 100 ns ticks from 1601-01-01 to 1970-01-01.
UNIX_EPOCH_TICKS = 116444736000000000


def hx(text):
    return text.encode("utf-8").hex()


def ticks(year, month, day, hour, minute, second):
    return calendar.timegm((year, month, day, hour, minute, second)) * 10_000_000 + UNIX_EPOCH_TICKS


def parse_eml(path):
    with open(path, "rb") as f:
        return BytesParser(policy=policy.default).parse(f)


def structure(mail):
    """What must survive a round trip: subject, bodies, attachments in order
    (name, bytes) and attached messages as nested structures."""
    result = {"subject": mail["Subject"] and str(mail["Subject"]), "text": None, "html": None,
              "attachments": []}

    def walk(part):
        ctype = part.get_content_type()
        if ctype == "message/rfc822":
            result["attachments"].append((part.get_filename(), structure(part.get_payload()[0])))
        elif part.is_multipart():
            for sub in part.iter_parts():
                walk(sub)
        elif (ctype in ("text/plain", "text/html") and part.get_filename() is None
              and part.get_content_disposition() != "attachment"
              and result["text" if ctype == "text/plain" else "html"] is None):
            result["text" if ctype == "text/plain" else "html"] = part.get_content()
        else:
            result["attachments"].append((part.get_filename(), part.get_payload(decode=True)))

    walk(mail)
    return result


def named_headers(mail):
    return sorted((k.lower(), str(v)) for k, v in mail.items()
                  if k.lower().startswith("x-standin-"))


def part_headers(mail):
    """Our own headers of the attachment parts that carry any, in order (an
    attached message's own headers are its own)."""
    result = []

    def walk(part, top):
        if not top and (part.get_content_disposition() == "attachment"
                        or part.get_content_type() == "message/rfc822"):
            ours = [(k.lower(), str(v).lower()) for k, v in part.items()
                    if k.lower().startswith("x-standin-")]
            if ours:
                result.append(ours)
            return
        if part.is_multipart():
            for sub in part.iter_parts():
                walk(sub, False)

    walk(mail, True)
    return result


class ConverterCase(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)

    def tearDown(self):
        self._dir.cleanup()

    def run_conv(self, *args):
        return subprocess.run([sys.executable, str(CONVERTER), *map(str, args)],
                              capture_output=True, text=True, timeout=300)

    def convert(self, mode, source, target):
        done = self.run_conv(mode, source, target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return target

    def write(self, name, text, newline="\n"):
        path = self.dir / name
        path.write_bytes(text.replace("\n", newline).encode("utf-8"))
        return path

    def to_text(self, eml):
        out = self.convert("to-text", eml, self.dir / (Path(eml).stem + ".msgtxt"))
        return out.read_text(encoding="utf-8")

    def to_eml(self, text, newline="\n"):
        source = self.write("in.msgtxt", text, newline)
        return parse_eml(self.convert("to-eml", source, self.dir / "out.eml"))


class RoundTripTest(ConverterCase):
    def test_every_sample_survives_eml_text_eml(self):
        samples = sorted(SAMPLES.glob("*.eml"))
        self.assertGreaterEqual({p.name for p in samples}, {
            "clean.eml", "eicar.eml", "eicar-nested.eml", "protected.eml", "outgoing-eicar.eml",
            "stamped.eml", "spam.eml", "nameless.eml", "unicode.eml", "ole-object.eml"})
        for sample in samples:
            with self.subTest(sample=sample.name):
                text = self.dir / (sample.stem + ".msgtxt")
                back = self.dir / (sample.stem + ".eml")
                self.convert("to-text", sample, text)
                self.convert("to-eml", text, back)
                original, result = parse_eml(sample), parse_eml(back)
                self.assertEqual(structure(result), structure(original))
                self.assertEqual(named_headers(result), named_headers(original))
                self.assertEqual(part_headers(result), part_headers(original))
                self.assertEqual(result["From"], original["From"])
                self.assertEqual(result["Date"].datetime, original["Date"].datetime)
                self.assertEqual(result.defects, [])
                # A second pass changes nothing more.
                again = self.dir / (sample.stem + ".2.msgtxt")
                self.convert("to-text", back, again)
                self.assertEqual(structure(parse_eml(self.convert("to-eml", again, back))),
                                 structure(original))

    def test_samples_carry_what_they_are_for(self):
        eicar = structure(parse_eml(SAMPLES / "eicar.eml"))
        self.assertEqual(eicar["attachments"], [("eicar.com", EICAR)])
        nested = structure(parse_eml(SAMPLES / "eicar-nested.eml"))
        self.assertEqual(nested["attachments"][0][1]["attachments"], [("eicar.com", EICAR)])
        self.assertIn(GTUBE, structure(parse_eml(SAMPLES / "spam.eml"))["text"])
        unicode = structure(parse_eml(SAMPLES / "unicode.eml"))
        self.assertEqual(unicode["subject"], "Grüße aus Köln – Prüfbericht")
        self.assertEqual(unicode["attachments"][0][0], "Prüfbericht – Köln.txt")
        ole = parse_eml(SAMPLES / "ole-object.eml")
        self.assertEqual(part_headers(ole), [[("x-standin-attach-method", "ole")]])
        raw = (SAMPLES / "unicode.eml").read_bytes()
        self.assertTrue(raw.isascii())
        self.assertIn(b"filename*=utf-8''", raw)
        self.assertIn(b"Subject: =?utf-8?", raw)


class ToTextTest(ConverterCase):
    def test_mapped_properties_of_a_mail(self):
        lines = self.to_text(SAMPLES / "clean.eml").splitlines()
        self.assertEqual(lines[0], "message")
        self.assertEqual(lines[-1], "end")
        for expected in [
            "  prop 0x001A001F " + hx("IPM.Note"),
            "  prop 0x0037001F " + hx("Notes for Monday"),
            "  prop 0x0C1A001F " + hx("Anna Berger"),
            "  prop 0x0C1F001F " + hx("anna.berger@example.com"),
            "  prop 0x0E04001F " + hx("Tom Lenz; bea@example.org"),
            "  prop 0x00390040 %d" % ticks(2026, 12, 7, 9, 30, 0),
            "  prop 0x1000001F " + hx("Hello Tom,\n\nthe notes for Monday are attached.\n\nAnna\n"),
            "  prop 0x10130102 " + hx("<html><body><p>Hello Tom,</p><p>the notes for Monday are "
                                      "attached.</p><p>Anna</p></body></html>\n"),
            "  prop 0x0E070003 1",
            "  attach",
            "    prop 0x37050003 1",
            "    prop 0x3707001F " + hx("notes.txt"),
            "    prop 0x3704001F " + hx("notes.txt"),
            "    prop 0x3001001F " + hx("notes.txt"),
            "    prop 0x370E001F " + hx("text/plain"),
            "    prop 0x37010102 " + b"Meeting notes: bring the quarterly figures.\r\n"
                                     b"Room 4.12, 10:00.\r\n".hex(),
        ]:
            self.assertIn(expected, lines)
        headers = next(l for l in lines if l.startswith("  prop 0x007D001F "))
        block = bytes.fromhex(headers.split()[2]).decode()
        self.assertTrue(block.startswith("Received: from mx.example.com by mail.example.org with "
                                         "ESMTP;\r\n Mon, 07 Dec 2026 09:30:00 +0000\r\n"
                                         "From: Anna Berger <anna.berger@example.com>\r\n"
                                         "To: Tom Lenz <tom.lenz@example.org>, bea@example.org\r\n"))
        self.assertTrue(block.endswith("Content-Type: multipart/mixed; boundary=\"outer-clean\"\r\n"))
        self.assertNotIn("\n", block.replace("\r\n", ""))

    def test_whole_text_of_a_small_nested_mail(self):
        # The exact layout the C++ reader expects: order, indent, tag case, lower-case hex.
        # The outer mail travelled (Received): it has transport headers; the
        # attached one has none.
        mail = self.write("small.eml", (
            "Received: from a by b; Mon, 7 Dec 2026 09:30:00 +0000\n"
            "From: a@example.com\nSubject: Outer\nX-Standin-Message-Class: IPM.Note.SMIME\n"
            "X-Standin-Named-Count: -2\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b1\n\n"
            "--b1\nContent-Type: text/plain\n\nhi\n"
            "--b1\nContent-Type: message/rfc822\n\n"
            "Subject: \n\nin\n"
            "--b1--\n"))
        self.assertEqual(self.to_text(mail), "\n".join([
            "message",
            "  prop 0x001A001F " + hx("IPM.Note.SMIME"),
            "  prop 0x0037001F " + hx("Outer"),
            "  prop 0x0C1A001F " + hx("a@example.com"),
            "  prop 0x0C1F001F " + hx("a@example.com"),
            "  prop 0x007D001F " + hx("Received: from a by b; Mon, 7 Dec 2026 09:30:00 +0000\r\n"
                                      "From: a@example.com\r\nSubject: Outer\r\n"
                                      "X-Standin-Message-Class: IPM.Note.SMIME\r\n"
                                      "X-Standin-Named-Count: -2\r\nMIME-Version: 1.0\r\n"
                                      "Content-Type: multipart/mixed; boundary=b1\r\n"),
            "  prop 0x1000001F " + hx("hi"),   # the last line break belongs to the boundary
            "  prop 0x0E070003 1",
            "  named Count 0x0003 4294967294",
            "  attach",
            "    prop 0x37050003 5",
            "    prop 0x3001001F -",
            "    prop 0x370E001F " + hx("message/rfc822"),
            "    message",
            "      prop 0x001A001F " + hx("IPM.Note"),
            "      prop 0x0037001F -",
            "      prop 0x1000001F " + hx("in"),
            "      prop 0x0E070003 1",
            "    end",
            "  end",
            "end",
            ""]))

    def test_sample_specific_properties(self):
        cases = [
            # sample, line that must be there, line that must not
            ("outgoing-eicar.eml", "  prop 0x0E070003 8", "  prop 0x0E070003 1"),
            ("stamped.eml", "  named DisclaimerSet 0x0003 2147493649", "  attach"),
            ("protected.eml", "    prop 0x3704001F " + hx("archive-.zip"), None),
            ("eicar.eml", "    prop 0x37010102 " + EICAR.hex(), None),
            ("nameless.eml", "    prop 0x370E001F " + hx("application/octet-stream"),
             "    prop 0x3707001F"),
            ("unicode.eml", "    prop 0x3707001F " + hx("Prüfbericht – Köln.txt"), None),
            ("unicode.eml", "  prop 0x0037001F " + hx("Grüße aus Köln – Prüfbericht"), None),
            ("unicode.eml", "  prop 0x0C1A001F " + hx("Jürgen Müller"), None),
            ("unicode.eml", "  prop 0x00390040 %d" % ticks(2026, 12, 11, 9, 20, 30), None),
            ("ole-object.eml", "    prop 0x37050003 6", "    prop 0x37010102"),
            ("ole-object.eml", "    prop 0x3701000D " + b"Packaged note: bring the quarterly "
             b"figures.\r\nRoom 4.12, 10:00.\r\n".hex(), None),
        ]
        for sample, present, absent in cases:
            with self.subTest(sample=sample, line=present):
                text = self.to_text(SAMPLES / sample)
                self.assertIn(present + "\n", text)
                if absent:
                    self.assertNotIn(absent, text)

    def test_eicar_nested_is_an_attached_message(self):
        lines = self.to_text(SAMPLES / "eicar-nested.eml").splitlines()
        start = lines.index("    message")
        self.assertEqual(lines[start - 5:start], [
            "    prop 0x37050003 5",
            "    prop 0x3707001F " + hx("Your invoice.eml"),
            "    prop 0x3704001F " + hx("Your inv.eml"),
            "    prop 0x3001001F " + hx("Your invoice"),
            "    prop 0x370E001F " + hx("message/rfc822")])
        self.assertIn("        prop 0x37010102 " + EICAR.hex(), lines[start:])
        self.assertNotIn("    prop 0x37010102 " + EICAR.hex(), lines[:start])

    def test_short_names(self):
        cases = [("archive-protected.zip", "archive-.zip"), ("README", "README"),
                 ("a.tar.gzip", "a.tar.gzi"), ("eicar.com", "eicar.com"),
                 ("übergrößenliste.xlsx", "übergröß.xls")]
        for long_name, short in cases:
            with self.subTest(name=long_name):
                mail = self.write("n.eml", (
                    "Subject: s\nMIME-Version: 1.0\nContent-Type: application/octet-stream\n"
                    "Content-Disposition: attachment; filename*=utf-8''%s\n\nx\n")
                    % "".join("%%%02X" % b for b in long_name.encode()))
                self.assertIn("    prop 0x3704001F %s\n" % hx(short), self.to_text(mail))

    def test_body_in_an_unknown_charset_is_kept(self):
        mail = self.write("cs.eml", "Subject: s\nMIME-Version: 1.0\n"
                          "Content-Type: text/plain; charset=x-unheard-of\n\nplain words\n")
        self.assertIn("  prop 0x1000001F %s\n" % hx("plain words\n"), self.to_text(mail))

    def test_named_header_errors_name_the_line(self):
        for value in ["4294967296", "-2147483649", "many", "0x001F zz"]:
            with self.subTest(value=value):
                mail = self.write("bad.eml", "Subject: s\nFrom: a@b\nX-Standin-Named-Stamp: %s\n\nx\n"
                                  % value)
                done = self.run_conv("to-text", mail, self.dir / "bad.msgtxt")
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, r"\Amailconv: .*bad\.eml:3: .+\n\Z")
                self.assertFalse((self.dir / "bad.msgtxt").exists())

    def test_mail_nested_beyond_32_levels_is_refused(self):
        def nested(levels):
            mail = "Subject: level %d\n\nbottom\n" % levels
            for level in range(levels - 1, 0, -1):
                mail = ("Subject: level %d\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\n"
                        % level) + mail
            return mail

        good = self.write("deep32.eml", nested(32))
        self.assertEqual(self.to_text(good).count("message\n"), 32)
        bad = self.write("deep33.eml", nested(33))
        done = self.run_conv("to-text", bad, self.dir / "deep33.msgtxt")
        self.assertEqual(done.returncode, 1)
        self.assertIn("deeper than 32", done.stderr)


# Written the way the C++ side writes: CRLF, comments, blanks, tags in upper case.
HAND_TEXT = """# message text written by hand
message
  prop 0x001A001F {cls}
  prop 0x0037001F {subject}
  prop 0x0C1A001F {sender_name}
  prop 0x0C1F001F {sender}
  prop 0x0E04001F {to}
  prop 0x00390040 {when}
  prop 0x0E070003 9
  prop 0x0FF90102 0102030405
  prop 0x1000001F {body}
  prop 0x10130102 {html}

\tnamed   DisclaimerSet 0x0003 -1
  named Handled 0x000B 1
  named Note 0x001F {note}
  attach
    prop 0x37050003 1
    prop 0x0E200003 4
    prop 0x3707001F {att_name}
    prop 0x370E001F {att_type}
    prop 0x37010102 {att_data}
  end
  attach
    prop 0x37050003 5
    prop 0x3707001F {inner_file}
    message
      # the attached message, with its own attachment
      prop 0x0037001F {inner_subject}
      prop 0x1000001F -
      attach
        prop 0x3707001F 65696361722E636F6D
        prop 0x37010102 {eicar}
      end
    end
  end
end
"""


class ToEmlTest(ConverterCase):
    def hand_text(self, **changes):
        fields = dict(
            cls=hx("IPM.Note.SMIME"), subject=hx("Grüße – ein Test"), sender_name=hx("Jürgen M."),
            sender=hx("jm@example.de"), to=hx("Tom Lenz; bea@example.org"),
            when=ticks(2026, 12, 11, 10, 20, 30), body=hx("Zeile eins\nZeile zwei ✓\n"),
            html=hx("<p>ä</p>"), note=hx("geprüft"), att_name=hx("daten.bin"),
            att_type=hx("application/x-demo"), att_data="00ff10", inner_file=hx("inner.eml"),
            inner_subject=hx("Inner"), eicar=EICAR.hex().upper())
        fields.update(changes)
        return HAND_TEXT.format(**fields)

    def test_hand_written_text_becomes_a_mail(self):
        mail = self.to_eml(self.hand_text(), newline="\r\n")
        self.assertEqual(mail.defects, [])
        self.assertEqual(str(mail["Subject"]), "Grüße – ein Test")
        self.assertEqual(mail["From"].addresses[0].display_name, "Jürgen M.")
        self.assertEqual(mail["From"].addresses[0].addr_spec, "jm@example.de")
        self.assertEqual(mail["Date"].datetime.timestamp(),
                         calendar.timegm((2026, 12, 11, 10, 20, 30)))
        self.assertEqual(str(mail["X-Standin-Message-Class"]), "IPM.Note.SMIME")
        self.assertEqual(str(mail["X-Standin-Outgoing"]), "yes")
        self.assertEqual(str(mail["X-Standin-Named-DisclaimerSet"]), "4294967295")
        self.assertEqual(str(mail["X-Standin-Named-Handled"]), "0x000B 1")
        self.assertEqual(str(mail["X-Standin-Named-Note"]), "0x001F " + hx("geprüft"))
        got = structure(mail)
        self.assertEqual(got["text"], "Zeile eins\nZeile zwei ✓\n")
        self.assertEqual(got["html"], "<p>ä</p>")
        self.assertEqual(got["attachments"][0], ("daten.bin", b"\x00\xff\x10"))
        name, inner = got["attachments"][1]
        self.assertEqual(name, "inner.eml")
        self.assertEqual(inner, {"subject": "Inner", "text": "", "html": None,
                                 "attachments": [("eicar.com", EICAR)]})
        parts = [p.get_content_type() for p in mail.walk()]
        self.assertEqual(parts[:4], ["multipart/mixed", "multipart/alternative", "text/plain",
                                     "text/html"])
        self.assertIn("application/x-demo", parts)
        # Tags it does not map do not reach the mail.
        self.assertNotIn(b"\x01\x02\x03\x04\x05", (self.dir / "out.eml").read_bytes())

    def test_recipients_without_address_survive(self):
        mail = self.to_eml(self.hand_text())
        self.assertEqual(mail["To"].addresses[0].addr_spec, "bea@example.org")
        back = self.to_text(self.dir / "out.eml")
        self.assertIn("  prop 0x0E04001F %s\n" % hx("Tom Lenz; bea@example.org"), back)

    def test_value_encodings_both_ways(self):
        cases = [
            # named value written, header expected, value written back
            ("0x0003 -1", "4294967295", "0x0003 4294967295"),
            ("0x0003 -2147483648", "2147483648", "0x0003 2147483648"),
            ("0x0003 4294967295", "4294967295", "0x0003 4294967295"),
            ("0x0003 0", "0", "0x0003 0"),
            ("0x0014 -9223372036854775808", "0x0014 -9223372036854775808",
             "0x0014 -9223372036854775808"),
            ("0x001F -", "0x001F -", "0x001F -"),
            ("0x001F " + hx("ß✓"), "0x001F " + hx("ß✓"), "0x001F " + hx("ß✓")),
            ("0x001F C39F", "0x001F c39f", "0x001F c39f"),
            ("0x001E 80e4", "0x001E 80e4", "0x001E 80e4"),
            ("0x0102 -", "0x0102 -", "0x0102 -"),
        ]
        for written, header, back in cases:
            with self.subTest(value=written):
                mail = self.to_eml("message\n  named Stamp %s\nend\n" % written)
                self.assertEqual(str(mail["X-Standin-Named-Stamp"]), header)
                self.assertIn("  named Stamp %s\n" % back, self.to_text(self.dir / "out.eml"))

    def test_empty_and_non_ascii_texts(self):
        mail = self.to_eml("message\n  prop 0x0037001F -\n  prop 0x1000001F %s\nend\n"
                           % hx("Ünïcödé ✓ 日本"))
        self.assertEqual(str(mail["Subject"]), "")
        self.assertEqual(mail.get_content(), "Ünïcödé ✓ 日本")
        text = self.to_text(self.dir / "out.eml")
        self.assertIn("  prop 0x0037001F -\n", text)
        self.assertIn("  prop 0x1000001F %s\n" % hx("Ünïcödé ✓ 日本"), text)

    def test_transport_headers_keep_all_but_what_the_add_in_changes(self):
        headers = ("Received: from mx.example.com by mail.example.org;\r\n"
                   " Fri, 11 Dec 2026 10:00:00 +0000\r\n"
                   "From: Anna <anna@example.com>\r\nSubject: Old subject\r\n"
                   "X-Standin-Named-DisclaimerSet: 1\r\nX-Standin-Named-Gone: 5\r\n"
                   "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                   "X-Custom: kept\r\n")
        mail = self.to_eml("message\n  prop 0x007D001F %s\n  prop 0x0037001F %s\n"
                           "  prop 0x1000001F %s\n  named DisclaimerSet 0x0003 2147493649\n"
                           "  named AntivirusSpamcheck 0x0003 1\n  prop 0x0C1F001F %s\nend\n"
                           % (hx(headers), hx("[SPAM] Neuer Betreff"), hx("body\n"),
                              hx("ignored@example.net")))
        self.assertEqual(mail.get_all("Subject"), ["[SPAM] Neuer Betreff"])
        self.assertEqual(str(mail["From"]), "Anna <anna@example.com>")
        self.assertEqual(str(mail["X-Custom"]), "kept")
        self.assertIn("mx.example.com", str(mail["Received"]))
        self.assertEqual(named_headers(mail), [
            ("x-standin-named-antivirusspamcheck", "1"),
            ("x-standin-named-disclaimerset", "2147493649")])
        self.assertEqual(mail.get_all("MIME-Version"), ["1.0"])
        self.assertEqual(mail.get_content_type(), "text/plain")
        self.assertEqual(mail.get_content(), "body\n")

    def test_html_only_and_empty_messages(self):
        mail = self.to_eml("message\n  prop 0x10130102 %s\nend\n" % hx("<b>only</b>"))
        self.assertEqual(mail.get_content_type(), "text/html")
        self.assertEqual(mail.get_content(), "<b>only</b>")
        mail = self.to_eml("message\nend\n")
        self.assertEqual(mail.get_content_type(), "text/plain")

    def test_an_ole_object_round_trips_as_a_marked_part(self):
        native = b"\x02\x00note.txt\x00" + bytes(range(256))
        mail = self.to_eml("message\n  attach\n    prop 0x37050003 6\n    prop 0x3707001F %s\n"
                           "    prop 0x370E001F %s\n    prop 0x3701000D %s\n  end\nend\n"
                           % (hx("note.pkg"), hx("application/x-oleobject"), native.hex()))
        part = [p for p in mail.walk() if p.get_content_disposition() == "attachment"][0]
        self.assertEqual(str(part["X-Standin-Attach-Method"]), "ole")
        self.assertEqual(part.get_content_type(), "application/x-oleobject")
        self.assertEqual(part.get_filename(), "note.pkg")
        self.assertEqual(part.get_payload(decode=True), native)
        text = self.to_text(self.dir / "out.eml")
        self.assertIn("    prop 0x37050003 6\n", text)
        self.assertIn("    prop 0x3701000D %s\n" % native.hex(), text)
        self.assertNotIn("0x37010102", text)
        # Without the mark the same part is plain data.
        self.write("plain.eml", (self.dir / "out.eml").read_text().replace(
            "X-Standin-Attach-Method: ole\n", ""))
        plain = self.to_text(self.dir / "plain.eml")
        self.assertIn("    prop 0x37010102 %s\n" % native.hex(), plain)
        self.assertIn("    prop 0x37050003 1\n", plain)

    def test_html_keeps_its_bytes_and_code_page_as_the_native_body(self):
        html = "<html><body><p>Gr\u00fc\u00dfe \u20ac</p></body></html>"
        raw = html.encode("windows-1252")
        eml = ("From: a@example.com\nSubject: x\nMIME-Version: 1.0\n"
               "Content-Type: text/html; charset=windows-1252\n"
               "Content-Transfer-Encoding: quoted-printable\n\n")
        path = self.dir / "cp.eml"
        path.write_bytes(eml.encode("ascii") + quopri.encodestring(raw))
        text = self.to_text(path)
        self.assertIn("  prop 0x10130102 %s\n" % raw.hex(), text)
        self.assertIn("  prop 0x3FDE0003 1252\n", text)
        self.assertIn("  prop 0x10160003 3\n", text)
        # Back out, the part decodes to the same text.
        back = self.to_eml(text)
        self.assertEqual(back.get_content(), html)

    def test_a_cloud_attachment_is_a_link_without_data_both_ways(self):
        url = "https://files.example.com/s/report.docx"
        mail = self.to_eml("message\n  attach\n    prop 0x37050003 7\n    prop 0x3707001F %s\n"
                           "    prop 0x370D001F %s\n  end\nend\n" % (hx("report.docx"), hx(url)))
        part = [p for p in mail.walk() if p.get_content_disposition() == "attachment"][0]
        self.assertEqual(str(part["X-Standin-Attach-Method"]), "link")
        self.assertEqual(part.get_filename(), "report.docx")
        self.assertEqual(part.get_content().strip(), url)
        text = self.to_text(self.dir / "out.eml")
        self.assertIn("    prop 0x37050003 7\n", text)
        self.assertIn("    prop 0x370D001F %s\n" % hx(url), text)
        self.assertNotIn("0x37010102", text)

    def test_faults_travel_as_headers_both_ways(self):
        text = ("message\n  prop 0x0037001F %s\n  fault query-rows 3\n  fault attachment-table\n"
                "  attach\n    prop 0x3707001F %s\n    prop 0x37010102 414243\n"
                "    fault read-after 0\n    fault delete-attach\n    fault open-attach\n  end\n"
                "  attach\n    prop 0x37050003 5\n    fault delete-attach\n"
                "    message\n      fault query-rows 1\n    end\n  end\nend\n"
                % (hx("Faults"), hx("a.bin")))
        mail = self.to_eml(text)
        self.assertEqual(mail.get_all("X-Standin-Fault"), ["attachment-table", "query-rows 3"])
        self.assertEqual(part_headers(mail), [
            [("x-standin-fault", "open-attach"), ("x-standin-fault", "delete-attach"),
             ("x-standin-fault", "read-after 0")],
            [("x-standin-fault", "delete-attach")]])
        inner = [p for p in mail.walk() if p.get_content_type() == "message/rfc822"][0]
        self.assertEqual(inner.get_payload()[0].get_all("X-Standin-Fault"), ["query-rows 1"])
        expected = [
            "  fault attachment-table", "  fault query-rows 3",
            "    fault open-attach", "    fault delete-attach", "    fault read-after 0",
            "    fault delete-attach", "      fault query-rows 1"]
        for round_trip in range(2):
            with self.subTest(round_trip=round_trip):
                back = self.to_text(self.dir / "out.eml")
                self.assertEqual([l for l in back.splitlines() if "fault" in l.split()[:1]],
                                 expected)
                # The header block keeps the headers, but they are written once.
                self.convert("to-eml", self.dir / "out.msgtxt", self.dir / "out.eml")
                self.assertEqual(parse_eml(self.dir / "out.eml").get_all("X-Standin-Fault"),
                                 ["attachment-table", "query-rows 3"])

    def test_bad_fault_and_method_headers_are_refused(self):
        cases = [
            # header block of the mail, header block of its part, line, reason fragment
            ("X-Standin-Fault: query-rows 0\n", "", 3, "out of range"),
            ("X-Standin-Fault: open-attach\n", "", 3, "no message fault"),
            ("", "X-Standin-Fault: attachment-table\n", None, "no attachment fault"),
            ("", "X-Standin-Fault: read-after\n", None, "takes a number"),
            ("", "X-Standin-Attach-Method: ole2\n", None, "unknown method"),
        ]
        for head, part_head, line, reason in cases:
            with self.subTest(head=head, part=part_head):
                mail = self.write("bad.eml", (
                    "Subject: s\nFrom: a@b\n%sMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=b\n\n"
                    "--b\nContent-Type: application/octet-stream\n%s\nx\n--b--\n")
                    % (head, part_head))
                done = self.run_conv("to-text", mail, self.dir / "bad.msgtxt")
                self.assertEqual(done.returncode, 1)
                where = r"bad\.eml:%d: " % line if line else r"bad\.eml: "
                self.assertRegex(done.stderr, r"\Amailconv: .*%s.*%s.*\n\Z" % (where, reason))
                self.assertFalse((self.dir / "bad.msgtxt").exists())

    def test_folder_forms_convert_each_file_and_report_the_bad_one(self):
        source, target = self.dir / "src", self.dir / "dst"
        source.mkdir()
        (source / "good.msgtxt").write_text("message\n  prop 0x0037001F %s\nend\n" % hx("Good"))
        (source / "bad.msgtxt").write_text("message\n  bogus\nend\n")
        (source / "skip.txt").write_text("not a message")
        done = self.run_conv("to-eml", source, target)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"\Amailconv: .*bad\.msgtxt:2: unknown keyword 'bogus'\n\Z")
        self.assertEqual(sorted(p.name for p in target.iterdir()), ["good.eml"])
        self.assertEqual(str(parse_eml(target / "good.eml")["Subject"]), "Good")
        texts = self.dir / "texts"
        self.convert("to-text", target, texts)
        self.assertEqual(sorted(p.name for p in texts.iterdir()), ["good.msgtxt"])


def cp1252_hex(text):
    return text.encode("cp1252").hex()


class AddInChangesTest(ConverterCase):
    """What the add-in writes into a message comes back out in the .eml: the
    marked subject, both bodies with their notice, the junk folder."""

    def edited(self, text, replace):
        """The message text with whole property lines replaced (tag -> line)."""
        lines = []
        for line in text.splitlines():
            words = line.split()
            if len(words) == 3 and words[0] == "prop" and int(words[1], 16) in replace:
                line = replace.pop(int(words[1], 16))
                if line is None:
                    continue
            lines.append(line)
        lines[-1:-1] = [line for line in replace.values() if line]
        return "\n".join(lines) + "\n"

    def test_transport_headers_only_for_mail_that_travelled(self):
        received = self.to_text(SAMPLES / "spam.eml")
        block = next(l for l in received.splitlines() if l.startswith("  prop 0x007D001F "))
        headers = bytes.fromhex(block.split()[2]).decode()
        self.assertTrue(headers.startswith("Received: from mx.example.com"))
        self.assertIn("\r\nSubject: You have won\r\n", headers)
        self.assertNotIn("0x007D001F", self.to_text(SAMPLES / "outgoing-eicar.eml"))
        internal = self.write("internal.eml", "From: a@example.com\nTo: b@example.com\n"
                              "Subject: Lunch\n\nat noon\n")
        self.assertNotIn("0x007D001F", self.to_text(internal))
        # Internal mail goes back out with the headers its properties give.
        back = self.convert("to-eml", self.dir / "internal.msgtxt", self.dir / "internal.2.eml")
        mail = parse_eml(back)
        self.assertEqual(str(mail["Subject"]), "Lunch")
        self.assertEqual(str(mail["To"]), "b@example.com")
        self.assertEqual(mail.get_content(), "at noon\n")

    def test_a_marked_subject_and_both_bodies_with_the_notice_come_back_out(self):
        text = self.to_text(SAMPLES / "clean.eml")
        html = ("<html><body>\r\n-- <br/><font color=#000000 size=2 face=\"arial\">"
                "&#10003; Scanned by Tarvix<br>\r\nwww.example.com</font><br>\r\n"
                "<p>Hello Tom,</p><p>the notes for Monday are attached.</p><p>Anna</p>"
                "</body></html>\n")
        plain = ("\u2713 Scanned by Tarvix\n\rwww.example.com\r\n\r\n"
                 "Hello Tom,\n\nthe notes for Monday are attached.\n\nAnna\n")
        subject = "******SPAM****** Notes for Monday"
        out = self.edited(text, {0x0037001F: "  prop 0x0037001F " + hx(subject),
                                 0x1000001F: "  prop 0x1000001F " + hx(plain),
                                 0x10130102: "  prop 0x10130102 " + hx(html)})
        mail = self.to_eml(out)
        self.assertEqual(mail.get_all("Subject"), [subject])
        got = structure(mail)
        self.assertEqual(got["subject"], subject)
        self.assertEqual(got["text"], plain)
        self.assertEqual(got["html"], html)
        self.assertEqual(got["attachments"][0][0], "notes.txt")
        self.assertIn("mx.example.com", str(mail["Received"]))
        # And in again: the same properties.
        again = self.to_text(self.dir / "out.eml")
        for line in ("  prop 0x0037001F " + hx(subject), "  prop 0x1000001F " + hx(plain),
                     "  prop 0x10130102 " + hx(html)):
            self.assertIn(line + "\n", again)

    def test_texts_kept_in_8_bits_come_out_as_the_same_texts(self):
        subject = "******POSSIBLE SPAM****** Caf\u00e9"
        mail = self.to_eml("message\n  prop 0x0037001E %s\n  prop 0x1000001E %s\n"
                           "  prop 0x1013001E %s\nend\n"
                           % (cp1252_hex(subject), cp1252_hex("Pr\u00fcfung\r\n"),
                              cp1252_hex("<p>&#228; \u00e4</p>")))
        self.assertEqual(str(mail["Subject"]), subject)
        self.assertEqual(str(mail["X-Standin-Body"]), "8bit")
        got = structure(mail)
        self.assertEqual(got["text"], "Pr\u00fcfung\r\n")
        self.assertEqual(got["html"], "<p>&#228; \u00e4</p>")
        # The mark makes it 8-bit again; the subject comes back in UTF-16.
        again = self.to_text(self.dir / "out.eml")
        self.assertIn("  prop 0x1000001E %s\n" % cp1252_hex("Pr\u00fcfung\r\n"), again)
        self.assertNotIn("0x1000001F", again)
        self.assertIn("  prop 0x0037001F %s\n" % hx(subject), again)
        normalized = self.to_eml("message\n  prop 0x0E1D001F %s\nend\n" % hx("Only normalized"))
        self.assertEqual(str(normalized["Subject"]), "Only normalized")

    def test_an_8bit_body_form_must_hold_its_text_in_cp1252(self):
        for form, body, reason in [("8bit", "\u2713 done", "not representable"),
                                   ("7bit", "x", "unknown form")]:
            with self.subTest(form=form):
                mail = self.write("bad.eml", "Subject: s\nX-Standin-Body: %s\n"
                                  "Content-Type: text/plain; charset=utf-8\n\n%s\n" % (form, body))
                done = self.run_conv("to-text", mail, self.dir / "bad.msgtxt")
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, r"bad\.eml:2: X-Standin-Body: .*%s" % reason)

    def test_a_mail_moved_to_the_junk_folder_converts_into_a_folder_of_its_name(self):
        out = self.dir / "out"
        junk = out / "Junk E-mail"
        junk.mkdir(parents=True)
        (out / "kept.msgtxt").write_text("message\n  prop 0x0037001F %s\nend\n" % hx("Kept"))
        (junk / "spam.msgtxt").write_text(
            "message\n  prop 0x0037001F %s\nend\n" % hx("******SPAM****** You have won"))
        # In place, as the demo converts the host's output folder.
        self.convert("to-eml", out, out)
        self.assertEqual(str(parse_eml(out / "kept.eml")["Subject"]), "Kept")
        self.assertEqual(str(parse_eml(junk / "spam.eml")["Subject"]),
                         "******SPAM****** You have won")
        self.assertFalse((junk / "Junk E-mail").exists())
        # Into a folder inside the source: that one is not converted again.
        inside = out / "eml"
        self.convert("to-eml", out, inside)
        self.assertEqual(sorted(p.name for p in inside.iterdir()), ["Junk E-mail", "kept.eml"])
        self.assertEqual(sorted(p.name for p in (inside / "Junk E-mail").iterdir()), ["spam.eml"])

    def test_store_faults_of_bodies_and_folders_travel_both_ways(self):
        text = ("message\n  prop 0x0037001F %s\n  fault entry-id\n  fault parent-entry-id\n"
                "  fault open-stream 0x1000001F\n  fault open-stream 0x1013001E\n"
                "  fault commit-stream 0x1000001E\n"
                "  attach\n    prop 0x37010102 414243\n    fault method-column\n  end\nend\n"
                % hx("Faults"))
        mail = self.to_eml(text)
        self.assertEqual(mail.get_all("X-Standin-Fault"), [
            "entry-id", "parent-entry-id", "open-stream 0x1000001F", "open-stream 0x1013001E",
            "commit-stream 0x1000001E"])
        self.assertEqual(part_headers(mail), [[("x-standin-fault", "method-column")]])
        back = self.to_text(self.dir / "out.eml")
        self.assertEqual([l for l in back.splitlines() if l.split()[:1] == ["fault"]], [
            "  fault entry-id", "  fault parent-entry-id", "  fault open-stream 0x1000001F",
            "  fault open-stream 0x1013001E", "  fault commit-stream 0x1000001E",
            "    fault method-column"])
        for value in ["open-stream", "open-stream 0x1000", "commit-stream body"]:
            with self.subTest(value=value):
                bad = self.write("bad.msgtxt", "message\n  fault %s\nend\n" % value)
                done = self.run_conv("to-eml", bad, self.dir / "bad.eml")
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, r"bad\.msgtxt:2: .*takes a property tag")


def nested_text(levels):
    lines = []
    for level in range(levels):
        lines += ["  " * (2 * level) + "message", "  " * (2 * level + 1) + "attach"]
    lines[-1:] = []
    for level in reversed(range(levels)):
        if level < levels - 1:
            lines.append("  " * (2 * level + 1) + "end")
        lines.append("  " * (2 * level) + "end")
    return "\n".join(lines) + "\n"


class ItemClassTest(ConverterCase):
    """The message class Outlook gives a mail by its content."""

    def mail(self, content_type, body, extra=""):
        return self.write("m.eml", "From: a@example.net\nSubject: s\nMIME-Version: 1.0\n"
                          + extra + "Content-Type: multipart/mixed; boundary=\"b\"\n\n"
                          "--b\nContent-Type: text/plain\n\nhello\n--b\n"
                          "Content-Type: " + content_type + "\n\n" + body + "\n--b--\n")

    def message_class(self, eml):
        line = next(l for l in self.to_text(eml).splitlines()
                    if l.startswith("  prop 0x001A001F "))
        return bytes.fromhex(line.split()[2]).decode()

    def test_calendar_methods_and_reports_give_their_classes(self):
        calendar = "BEGIN:VCALENDAR\nMETHOD:%s\nBEGIN:VEVENT\n%sEND:VEVENT\nEND:VCALENDAR"
        cases = [
            ("text/calendar", calendar % ("REQUEST", ""), "", "IPM.Schedule.Meeting.Request"),
            ("text/calendar", calendar % ("CANCEL", ""), "", "IPM.Schedule.Meeting.Canceled"),
            ("text/calendar", calendar % ("REPLY", "ATTENDEE;PARTSTAT=DECLINED:mailto:t@x\n"),
             "", "IPM.Schedule.Meeting.Resp.Neg"),
            ("text/calendar", calendar % ("REPLY", "ATTENDEE;PARTSTAT=TENTATIVE:mailto:t@x\n"),
             "", "IPM.Schedule.Meeting.Resp.Tent"),
            ("text/calendar; method=REQUEST", "BEGIN:VCALENDAR\nEND:VCALENDAR", "",
             "IPM.Schedule.Meeting.Request"),
            ("text/calendar", calendar % ("PUBLISH", ""), "", "IPM.Note"),
            ("text/calendar", calendar % ("REQUEST", ""),
             "X-Standin-Message-Class: IPM.Note.Custom\n", "IPM.Note.Custom"),
        ]
        for content_type, body, extra, expected in cases:
            with self.subTest(expected=expected, body=body[:40]):
                self.assertEqual(self.message_class(self.mail(content_type, body, extra)),
                                 expected)

    def test_a_delivery_report_is_a_report(self):
        eml = self.write("r.eml", "From: postmaster@example.net\nSubject: Undeliverable\n"
                         "MIME-Version: 1.0\nContent-Type: multipart/report; "
                         "report-type=delivery-status; boundary=\"r\"\n\n--r\n"
                         "Content-Type: text/plain\n\nnot delivered\n--r\n"
                         "Content-Type: message/delivery-status\n\nReporting-MTA: dns; x\n\n"
                         "Final-Recipient: rfc822; t@x\nAction: failed\nStatus: 5.1.1\n--r--\n")
        self.assertEqual(self.message_class(eml), "REPORT.IPM.Note.NDR")

    def test_the_meeting_sample_is_a_meeting_request_with_its_attachment(self):
        self.assertEqual(self.message_class(SAMPLES / "meeting-eicar.eml"),
                         "IPM.Schedule.Meeting.Request")
        meeting = structure(parse_eml(SAMPLES / "meeting-eicar.eml"))
        self.assertIn(("agenda.com", EICAR), meeting["attachments"])

    def test_a_meetings_calendar_is_its_own_content_not_an_attachment(self):
        # A meeting item keeps its calendar in properties: the store message
        # has the sample's one real attachment only, and the calendar text.
        text = self.to_text(SAMPLES / "meeting-eicar.eml")
        self.assertEqual(text.count("\n  attach\n"), 1, text)
        self.assertNotIn(hx("text/calendar"), text)
        named = [l.split() for l in text.splitlines() if l.startswith("  named iCalendar ")]
        self.assertEqual(len(named), 1, text)
        self.assertEqual(named[0][2], "0x001F")
        calendar = bytes.fromhex(named[0][3]).decode()
        self.assertTrue(calendar.startswith("BEGIN:VCALENDAR"), calendar)
        self.assertIn("SUMMARY:Budget review", calendar)
        # Back to .eml it is the meeting's inline calendar again, no attachment.
        back = self.to_eml(text)
        inline = [p for p in back.walk() if p.get_content_type() == "text/calendar"]
        self.assertEqual(len(inline), 1)
        self.assertIsNone(inline[0].get_content_disposition())
        self.assertEqual(inline[0].get_param("method"), "REQUEST")
        self.assertEqual(inline[0].get_content().replace("\r\n", "\n"), calendar)
        self.assertEqual([p.get_filename() for p in back.iter_attachments()], ["agenda.com"])
        self.assertEqual(named_headers(back), [])
        # Mail that is no meeting keeps its calendar part as an attachment,
        # and so does a meeting's calendar file attached by name.
        calendar = "BEGIN:VCALENDAR\nMETHOD:%s\nEND:VCALENDAR"
        for content_type, body, attachments in [
                ("text/calendar", calendar % "PUBLISH", 1),
                ("text/calendar", calendar % "REQUEST", 0),
                ("text/calendar; name=invite.ics\nContent-Disposition: attachment; "
                 "filename=invite.ics", calendar % "REQUEST", 1)]:
            with self.subTest(body=body, content_type=content_type):
                text = self.to_text(self.mail(content_type, body))
                self.assertEqual(text.count("\n  attach\n"), attachments, text)


class ErrorTest(ConverterCase):
    def test_bad_texts_fail_with_file_and_line(self):
        cases = [
            # name, text, line, reason fragment
            ("unknown keyword", "message\n  propp 0x0037001F 41\nend\n", 2, "unknown keyword"),
            ("odd hex", "message\n  prop 0x0037001F 414\nend\n", 2, "odd number of hex digits"),
            ("not hex", "message\n  prop 0x37010102 4g\nend\n", 2, "bad hex"),
            ("end without message", "# c\nend\n", 2, "'end' without 'message'"),
            ("missing final end", "message\n  attach\n  end\n", 3, "missing 'end'"),
            ("empty file", "# nothing\n", 1, "no 'message'"),
            ("text after end", "message\nend\nmessage\nend\n", 3, "after the final"),
            ("short tag", "message\n  prop 0x37010 41\nend\n", 2, "bad tag"),
            ("missing value", "message\n  prop 0x0037001F\nend\n", 2, "tag and one value"),
            ("trailing word", "message\n  prop 0x0037001F 41 # x\nend\n", 2, "tag and one value"),
            ("long too big", "message\n  prop 0x0E070003 4294967296\nend\n", 2, "out of range"),
            ("long too small", "message\n  prop 0x0E070003 -2147483649\nend\n", 2, "out of range"),
            ("long not decimal", "message\n  prop 0x0E070003 0x10\nend\n", 2, "not a decimal"),
            ("boolean two", "message\n  prop 0x0E1F000B 2\nend\n", 2, "0 or 1"),
            ("bad utf-8", "message\n  prop 0x0037001F c328\nend\n", 2, "not UTF-8"),
            ("bad name", "message\n  named Dis.claimer 0x0003 1\nend\n", 2, "bad property name"),
            ("bad named type", "message\n  named X 0x03 1\nend\n", 2, "bad type"),
            ("named in attach", "message\n  attach\n    named X 0x0003 1\n  end\nend\n", 3,
             "'named' outside a message"),
            ("message in message", "message\n  message\n  end\nend\n", 2, "outside an 'attach'"),
            ("two messages in attach", "message\n attach\n message\n end\n message\n end\n"
             " end\nend\n", 5, "a second 'message'"),
            ("systime beyond 9999", "message\n  prop 0x00390040 %d\nend\n" % (1 << 62), 2,
             "year 9999"),
            ("depth 33", nested_text(33), 65, "deeper than 32"),
            ("unknown fault", "message\n  fault nonsense\nend\n", 2, "no message fault"),
            ("fault without a name", "message\n  fault\nend\n", 2, "no message fault"),
            ("attachment fault in a message", "message\n  fault open-attach\nend\n", 2,
             "no message fault"),
            ("message fault in an attachment",
             "message\n  attach\n    fault query-rows 1\n  end\nend\n", 3, "no attachment fault"),
            ("fault without its count", "message\n  fault query-rows\nend\n", 2,
             "takes a number of at least 1"),
            ("fault count too small", "message\n  fault query-rows 0\nend\n", 2, "out of range"),
            ("read-after below 0", "message\n  attach\n    fault read-after -1\n  end\nend\n", 3,
             "out of range"),
            ("fault with a count it takes not",
             "message\n  attach\n    fault open-attach 1\n  end\nend\n", 3, "takes no value"),
            ("fault outside a message", "# c\nfault attachment-table\n", 2, "outside a message"),
            ("object data in a message", "message\n  prop 0x3701000D 00\nend\n", 2,
             "PT_OBJECT only"),
            ("object of another tag", "message\n  attach\n    prop 0x0037000D 00\n  end\nend\n", 3,
             "PT_OBJECT only"),
            ("data, then a message", "message\n  attach\n    prop 0x37010102 00\n    message\n"
             "    end\n  end\nend\n", 4, "data and an attached message"),
            ("a message, then data", "message\n  attach\n    message\n    end\n"
             "    prop 0x3701000D 00\n  end\nend\n", 5, "data and an attached message"),
        ]
        for name, text, line, reason in cases:
            with self.subTest(case=name):
                source = self.write("bad.msgtxt", text)
                target = self.dir / "bad.eml"
                done = self.run_conv("to-eml", source, target)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertRegex(done.stderr, r"\Amailconv: %s:%d: .*%s" % (
                    str(source).replace("\\", "\\\\"), line,
                    reason.replace("(", r"\(").replace(".", r"\.")))
                self.assertFalse(target.exists())

    def test_depth_32_is_accepted(self):
        mail = self.to_eml(nested_text(32))
        depth = 1
        while True:
            inner = [p for p in mail.walk() if p.get_content_type() == "message/rfc822"]
            if not inner:
                break
            mail, depth = inner[0].get_payload()[0], depth + 1
        self.assertEqual(depth, 32)

    def test_line_over_64_mib_is_refused(self):
        source = self.dir / "long.msgtxt"
        with open(source, "wb") as f:
            f.write(b"message\n  prop 0x37010102 ")
            f.write(b"ab" * (32 * 1024 * 1024))
            f.write(b"\nend\n")
        done = self.run_conv("to-eml", source, self.dir / "long.eml")
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"long\.msgtxt:2: line longer than 67108864 bytes")

    def test_a_long_line_under_the_limit_is_read(self):
        data = bytes(range(256)) * 4096
        mail = self.to_eml("message\n  attach\n    prop 0x3707001F %s\n    prop 0x37010102 %s\n"
                           "  end\nend\n" % (hx("big.bin"), data.hex()))
        self.assertEqual(structure(mail)["attachments"], [("big.bin", data)])

    def test_missing_input_and_usage(self):
        done = self.run_conv("to-eml", self.dir / "none.msgtxt", self.dir / "none.eml")
        self.assertEqual(done.returncode, 1)
        self.assertIn("none.msgtxt", done.stderr)
        self.assertEqual(self.run_conv("to-pdf", "a", "b").returncode, 2)


if __name__ == "__main__":
    unittest.main()
