#!/usr/bin/env python3
"""Converts mails between .eml files and the stand-in Outlook's message text.

Usage:
  mailconv.py to-text IN.eml OUT.msgtxt     (or DIR_IN DIR_OUT: every *.eml)
  mailconv.py to-eml IN.msgtxt OUT.eml      (or DIR_IN DIR_OUT: every *.msgtxt)

A folder is converted with the folders below it, each into a folder of
the same name in DIR_OUT: the stand-in Outlook writes a mail that was
moved to another folder of its store (the junk folder, say) into a
subfolder named after it.

Message text (UTF-8, LF or CRLF line ends; blank lines and lines whose first
non-blank character is '#' are ignored; words are split on runs of blanks
and tabs):

  message
    prop 0x0037001F 48656c6c6f
    named DisclaimerSet 0x0003 2147493649
    fault query-rows 2
    attach
      prop 0x37050003 1
      fault read-after 4096
      message ... end          an attached message, nested to 32 levels
    end
  end

Values by the tag's type: PT_LONG decimal (-2147483648..4294967295, written
unsigned), PT_BOOLEAN 0/1, PT_I8 and PT_SYSTIME decimal 64-bit, PT_UNICODE
UTF-8 hex, PT_STRING8 cp1252 hex, PT_BINARY hex; an empty value is '-'.
The one PT_OBJECT property is an OLE attachment's PR_ATTACH_DATA_OBJ,
0x3701000D, in an attachment only: the hex of the object's native data.
Other types take one word and are carried as it is. Hex is written in lower
case and read in either. An attachment holds data or an attached message,
not both.

Faults the stand-in store plays (the store's message text describes them):
in a message "fault attachment-table", "fault query-rows N" (N >= 1),
"fault entry-id", "fault parent-entry-id", "fault open-stream TAG" and
"fault commit-stream TAG" (TAG as 0x and 8 hex digits, one line per tag);
in an attachment "fault open-attach", "fault delete-attach", "fault
method-column" and "fault read-after N" (N >= 0); each at most once per
block (a tag fault once per tag), written in that order.

From .eml: the header block becomes PR_TRANSPORT_MESSAGE_HEADERS_W only
for mail that travelled, that is whose header block has a Received line;
internal mail has none (the add-in's spam check skips it). The first
text/plain part is the plain body, PR_BODY_W, or PR_BODY_A (8-bit, cp1252)
with "X-Standin-Body: 8bit"; the first text/html part is PR_HTML, the
message's native body (PR_NATIVE_BODY_INFO 3), its bytes as the part holds
them in its charset, which becomes PR_INTERNET_CPID (a charset without a
Windows code page here: the text in UTF-8, code page 65001).
The message class is X-Standin-Message-Class, else what Outlook makes of
the content: a text/calendar part with METHOD:REQUEST an
IPM.Schedule.Meeting.Request (CANCEL .Canceled, REPLY .Resp.Pos, .Neg or
.Tent by the PARTSTAT), a multipart/report a REPORT.IPM.Note.NDR, .DR or
.IPNRN, anything else an IPM.Note. A meeting item (IPM.Schedule.Meeting.*)
carries its calendar data in properties, not as an attachment: its first
inline text/calendar part becomes the string-named property "iCalendar"
(PT_UNICODE, the part's text), and back to .eml an inline text/calendar
part again, beside the body; any other text/calendar part stays an
attachment.

Back to .eml the header block comes from PR_TRANSPORT_MESSAGE_HEADERS_W
with the values the add-in may have changed (subject, named properties,
outgoing mark, message class) replaced; without it the headers are built
from the properties. A text property is read as UTF-16 or as 8-bit text,
whichever the message holds (the subject with a spam mark, say; the plain
body as PR_BODY_W or PR_BODY_A, the HTML body as PR_HTML or
PR_BODY_HTML_A), and both bodies are written out as they are, a notice
the add-in put into them included. Named properties become X-Standin-Named-<Name>
headers: a PT_LONG as its unsigned number, any other type as
"0xTTTT <value as in message text>". Faults become X-Standin-Fault headers
("query-rows 2"), a message's in its header block, an attachment's in its
MIME part's. An OLE attachment is a part with "X-Standin-Attach-Method:
ole" whose content is the object's native data. A cloud attachment
(PR_ATTACH_METHOD 7, ATTACH_BY_WEBREFERENCE: a link, no data) is a part
with "X-Standin-Attach-Method: link" whose content is the link's URL, kept
in PR_ATTACH_LONG_PATHNAME_W.

A bad input is reported as "mailconv: FILE:LINE: reason" (FILE: reason
where no line applies) and exit status 1; a folder run converts the other
files and exits 1 when any failed.
"""
import base64
import datetime
import os
import quopri
import re
import sys
from email import policy
from email.message import MIMEPart
from email.parser import BytesParser

MAX_DEPTH = 32               # nested messages, the top one counting as 1
MAX_LINE = 64 * 1024 * 1024  # bytes of one message text line, without its end

PT_LONG = 0x0003
PT_BOOLEAN = 0x000B
PT_I8 = 0x0014
PT_SYSTIME = 0x0040
PT_STRING8 = 0x001E
PT_UNICODE = 0x001F
PT_BINARY = 0x0102
PT_OBJECT = 0x000D

PR_MESSAGE_CLASS = 0x001A001F
PR_SUBJECT = 0x0037001F
PR_CLIENT_SUBMIT_TIME = 0x00390040
PR_TRANSPORT_MESSAGE_HEADERS = 0x007D001F
PR_SENDER_NAME = 0x0C1A001F
PR_SENDER_EMAIL_ADDRESS = 0x0C1F001F
PR_DISPLAY_TO = 0x0E04001F
PR_MESSAGE_FLAGS = 0x0E070003
PR_NORMALIZED_SUBJECT = 0x0E1D001F
PR_BODY = 0x1000001F
PR_BODY_A = 0x1000001E
PR_HTML = 0x10130102
PR_BODY_HTML_A = 0x1013001E
PR_DISPLAY_NAME = 0x3001001F
PR_ATTACH_DATA_BIN = 0x37010102
PR_ATTACH_DATA_OBJ = 0x3701000D
PR_ATTACH_FILENAME = 0x3704001F
PR_ATTACH_METHOD = 0x37050003
PR_ATTACH_LONG_FILENAME = 0x3707001F
PR_ATTACH_MIME_TAG = 0x370E001F
PR_ATTACH_LONG_PATHNAME = 0x370D001F
PR_NATIVE_BODY_INFO = 0x10160003
PR_INTERNET_CPID = 0x3FDE0003
NATIVE_HTML = 3

# Charsets of HTML parts and their Windows code pages.
CODE_PAGES = {
    "utf-8": 65001, "us-ascii": 20127, "iso-8859-1": 28591, "iso-8859-2": 28592,
    "iso-8859-5": 28595, "iso-8859-15": 28605, "windows-1250": 1250, "windows-1251": 1251,
    "windows-1252": 1252, "windows-1253": 1253, "windows-1254": 1254, "windows-1257": 1257,
    "koi8-r": 20866, "shift_jis": 932, "euc-jp": 51932, "iso-2022-jp": 50220, "gb2312": 936,
    "big5": 950, "euc-kr": 949,
}
CHARSETS = {cp: name for name, cp in CODE_PAGES.items()}

MSGFLAG_READ = 0x1
MSGFLAG_UNSENT = 0x8
ATTACH_BY_VALUE = 1
ATTACH_EMBEDDED_MSG = 5
ATTACH_OLE = 6
ATTACH_BY_WEBREFERENCE = 7

NAMED_HEADER = "x-standin-named-"
OUTGOING_HEADER = "X-Standin-Outgoing"
CLASS_HEADER = "X-Standin-Message-Class"
FAULT_HEADER = "X-Standin-Fault"
METHOD_HEADER = "X-Standin-Attach-Method"
BODY_HEADER = "X-Standin-Body"

# Faults by block, in the order they are written: name -> least count, or
# None for a fault without one.
# TAG: a fault that names a property tag, once per tag.
TAG = "tag"
MESSAGE_FAULTS = {"attachment-table": None, "query-rows": 1, "entry-id": None,
                  "parent-entry-id": None, "open-stream": TAG, "commit-stream": TAG}
ATTACH_FAULTS = {"open-attach": None, "delete-attach": None, "method-column": None,
                 "read-after": 0}
DEFAULT_CLASS = "IPM.Note"

NAME_RE = re.compile(r"[A-Za-z0-9_-]+\Z")
TAG_RE = re.compile(r"0[xX][0-9A-Fa-f]{8}\Z")
TYPE_RE = re.compile(r"0[xX][0-9A-Fa-f]{4}\Z")
DEC_RE = re.compile(r"-?[0-9]+\Z")
HEX_RE = re.compile(r"[0-9A-Fa-f]*\Z")
BLANKS_RE = re.compile(r"[ \t]+")

FILETIME_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)

# Output .eml: LF line ends, non-ASCII text as quoted-printable or base64.
OUT_POLICY = policy.default.clone(cte_type="7bit")


class ConvError(Exception):
    """A bad input: reason and, where it applies, the 1-based line."""

    def __init__(self, reason, line=None, header=None):
        super().__init__(reason)
        self.reason = reason
        self.line = line
        self.header = header    # top-level header of an .eml the error is in


class Message:
    def __init__(self, line=None):
        self.line = line
        self.props = {}        # tag -> (value, line)
        self.named = {}        # name -> (type, value, line)
        self.faults = {}       # name -> count or None
        self.attachments = []


class Attachment:
    def __init__(self, line=None):
        self.line = line
        self.props = {}
        self.faults = {}
        self.message = None

    def has_data(self):
        """Binary or object data: one property (PR_ATTACH_DATA_BIN's id) with the message."""
        return any(tag >> 16 == PR_ATTACH_DATA_BIN >> 16 for tag in self.props)


def prop_type(tag):
    return tag & 0xFFFF


def get(node, tag, default=None):
    entry = node.props.get(tag)
    return default if entry is None else entry[0]


def get_text(node, tag, default=None):
    """A text property as UTF-16 (the tag) or, failing that, as 8-bit text:
    one property either way, as a store keeps it."""
    value = get(node, tag)
    if value is None:
        value = get(node, (tag & ~0xFFFF) | PT_STRING8)
    return default if value is None else value


# ---------------------------------------------------------------- values

def decode_cp1252(data):
    # Windows maps the five bytes cp1252 leaves undefined to the same code points.
    return "".join(data[i:i + 1].decode("cp1252", errors="ignore") or chr(data[i])
                   for i in range(len(data)))


def encode_cp1252(text):
    out = bytearray()
    for ch in text:
        try:
            out += ch.encode("cp1252")
        except UnicodeEncodeError:
            if ord(ch) > 0xFF:
                raise ConvError("text not representable in cp1252: %r" % ch)
            out.append(ord(ch))
    return bytes(out)


def parse_int(word, low, high, what):
    if not DEC_RE.match(word):
        raise ConvError("%s is not a decimal number: %r" % (what, word[:40]))
    value = int(word)
    if value < low or value > high:
        raise ConvError("%s out of range: %s" % (what, word[:40]))
    return value


def parse_hex(word):
    if word == "-":
        return b""
    if not HEX_RE.match(word):
        raise ConvError("bad hex value")
    if len(word) % 2:
        raise ConvError("odd number of hex digits")
    return bytes.fromhex(word)


def parse_value(ptype, word):
    """One value word of the given type; numbers as int, texts as str,
    binaries as bytes, unknown types as the word itself."""
    if ptype == PT_LONG:
        return parse_int(word, -0x80000000, 0xFFFFFFFF, "PT_LONG") & 0xFFFFFFFF
    if ptype == PT_BOOLEAN:
        if word not in ("0", "1"):
            raise ConvError("PT_BOOLEAN must be 0 or 1: %r" % word[:40])
        return int(word)
    if ptype in (PT_I8, PT_SYSTIME):
        return parse_int(word, -(1 << 63), (1 << 64) - 1, "64-bit value")
    if ptype == PT_UNICODE:
        try:
            return parse_hex(word).decode("utf-8")
        except UnicodeDecodeError:
            raise ConvError("PT_UNICODE value is not UTF-8")
    if ptype == PT_STRING8:
        return decode_cp1252(parse_hex(word))
    if ptype in (PT_BINARY, PT_OBJECT):
        return parse_hex(word)
    return word


def format_value(ptype, value):
    if ptype in (PT_LONG, PT_BOOLEAN, PT_I8, PT_SYSTIME):
        return str(value)
    if ptype == PT_UNICODE:
        data = value.encode("utf-8")
    elif ptype == PT_STRING8:
        data = encode_cp1252(value)
    elif ptype in (PT_BINARY, PT_OBJECT):
        data = value
    else:
        return value
    return data.hex() if data else "-"


def filetime_from_datetime(when):
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    delta = when - FILETIME_EPOCH
    return (delta.days * 86400 + delta.seconds) * 10_000_000 + delta.microseconds * 10


def datetime_from_filetime(filetime):
    try:
        return FILETIME_EPOCH + datetime.timedelta(microseconds=filetime // 10)
    except OverflowError:
        raise ConvError("PT_SYSTIME beyond the year 9999")


def add_fault(faults, words, known, block):
    """Adds the fault of its words (name, and its count or tag when it takes
    one) to a block's faults: name -> count, None, or the list of tags."""
    name = words[0] if words else ""
    if name not in known:
        raise ConvError("no %s fault %r" % (block, name[:40]))
    least = known[name]
    if least is None:
        if len(words) != 1:
            raise ConvError("fault %s takes no value" % name)
        faults[name] = None
    elif least == TAG:
        if len(words) != 2 or not TAG_RE.match(words[1]):
            raise ConvError("fault %s takes a property tag (0x and 8 hex digits)" % name)
        tags = faults.setdefault(name, [])
        if int(words[1], 16) not in tags:
            tags.append(int(words[1], 16))
    else:
        if len(words) != 2:
            raise ConvError("fault %s takes a number of at least %d" % (name, least))
        faults[name] = parse_int(words[1], least, (1 << 63) - 1, "fault %s" % name)


def fault_words(faults, known):
    """The faults as texts of name and count or tag, in the order they are written."""
    words = []
    for name in known:
        if name not in faults:
            continue
        if known[name] == TAG:
            words += ["%s 0x%08X" % (name, tag) for tag in faults[name]]
        else:
            words.append(name if faults[name] is None else "%s %d" % (name, faults[name]))
    return words


# ---------------------------------------------------------- message text

def read_lines(path):
    """Yields (line number, text) with the line end removed."""
    with open(path, "rb") as f:
        number = 0
        while True:
            raw = f.readline(MAX_LINE + 3)
            if not raw:
                return
            number += 1
            body = raw.rstrip(b"\n")
            ended = len(body) < len(raw)
            body = body[:-1] if body.endswith(b"\r") else body
            if len(body) > MAX_LINE or (not ended and len(raw) > MAX_LINE):
                raise ConvError("line longer than %d bytes" % MAX_LINE, number)
            try:
                yield number, body.decode("utf-8")
            except UnicodeDecodeError:
                raise ConvError("line is not UTF-8", number)


def parse_text(path):
    root = None
    stack = []      # open Message and Attachment blocks, innermost last
    depth = 0       # open messages
    last = 0
    for number, text in read_lines(path):
        last = number
        words = [w for w in BLANKS_RE.split(text) if w]
        if not words or words[0].startswith("#"):
            continue
        keyword = words[0]
        top = stack[-1] if stack else None
        try:
            if root is not None and not stack:
                raise ConvError("text after the final 'end'")
            if keyword == "message":
                if len(words) != 1:
                    raise ConvError("'message' takes no value")
                if top is None:
                    root = Message(number)
                    msg = root
                elif isinstance(top, Attachment):
                    if top.message is not None:
                        raise ConvError("a second 'message' in one attachment")
                    if top.has_data():
                        raise ConvError("an attachment with data and an attached message")
                    if depth >= MAX_DEPTH:
                        raise ConvError("messages nested deeper than %d levels" % MAX_DEPTH)
                    msg = top.message = Message(number)
                else:
                    raise ConvError("'message' inside a message outside an 'attach'")
                depth += 1
                stack.append(msg)
            elif keyword == "attach":
                if len(words) != 1:
                    raise ConvError("'attach' takes no value")
                if not isinstance(top, Message):
                    raise ConvError("'attach' outside a message")
                att = Attachment(number)
                top.attachments.append(att)
                stack.append(att)
            elif keyword == "end":
                if len(words) != 1:
                    raise ConvError("'end' takes no value")
                if top is None:
                    raise ConvError("'end' without 'message'")
                if isinstance(stack.pop(), Message):
                    depth -= 1
            elif keyword == "prop":
                if top is None:
                    raise ConvError("'prop' outside a message")
                if len(words) != 3:
                    raise ConvError("'prop' takes a tag and one value")
                if not TAG_RE.match(words[1]):
                    raise ConvError("bad tag %r (0x and 8 hex digits)" % words[1][:40])
                tag = int(words[1], 16)
                if prop_type(tag) == PT_OBJECT and (tag != PR_ATTACH_DATA_OBJ
                                                    or not isinstance(top, Attachment)):
                    raise ConvError("PT_OBJECT only as an attachment's 0x%08X" % PR_ATTACH_DATA_OBJ)
                if (isinstance(top, Attachment) and top.message is not None
                        and tag >> 16 == PR_ATTACH_DATA_BIN >> 16):
                    raise ConvError("an attachment with data and an attached message")
                top.props[tag] = (parse_value(prop_type(tag), words[2]), number)
            elif keyword == "named":
                if not isinstance(top, Message):
                    raise ConvError("'named' outside a message")
                if len(words) != 4:
                    raise ConvError("'named' takes a name, a type and one value")
                if not NAME_RE.match(words[1]):
                    raise ConvError("bad property name %r" % words[1][:40])
                if not TYPE_RE.match(words[2]):
                    raise ConvError("bad type %r (0x and 4 hex digits)" % words[2][:40])
                ptype = int(words[2], 16)
                top.named[words[1]] = (ptype, parse_value(ptype, words[3]), number)
            elif keyword == "fault":
                if top is None:
                    raise ConvError("'fault' outside a message")
                if isinstance(top, Message):
                    add_fault(top.faults, words[1:], MESSAGE_FAULTS, "message")
                else:
                    add_fault(top.faults, words[1:], ATTACH_FAULTS, "attachment")
            else:
                raise ConvError("unknown keyword %r" % keyword[:40])
        except ConvError as e:
            e.line = number
            raise
    if root is None:
        raise ConvError("no 'message'", last or None)
    if stack:
        raise ConvError("missing 'end' of the block opened at line %d" % stack[-1].line, last)
    return root


def write_text(msg, path):
    lines = []

    def put(level, text):
        lines.append("  " * level + text)

    def message(node, level):
        put(level, "message")
        for tag, (value, _) in node.props.items():
            put(level + 1, "prop 0x%08X %s" % (tag, format_value(prop_type(tag), value)))
        for name, (ptype, value, _) in node.named.items():
            put(level + 1, "named %s 0x%04X %s" % (name, ptype, format_value(ptype, value)))
        for fault in fault_words(node.faults, MESSAGE_FAULTS):
            put(level + 1, "fault " + fault)
        for att in node.attachments:
            put(level + 1, "attach")
            for tag, (value, _) in att.props.items():
                put(level + 2, "prop 0x%08X %s" % (tag, format_value(prop_type(tag), value)))
            for fault in fault_words(att.faults, ATTACH_FAULTS):
                put(level + 2, "fault " + fault)
            if att.message is not None:
                message(att.message, level + 2)
            put(level + 1, "end")
        put(level, "end")

    message(msg, 0)
    write_file(path, ("\n".join(lines) + "\n").encode("utf-8"))


# ------------------------------------------------------------ eml -> text

def short_name(name):
    stem, ext = os.path.splitext(name)
    return stem[:8] + ("." + ext[1:4] if ext else "")


def header_block(raw):
    """The header block of a mail's bytes as text with CRLF line ends."""
    match = re.search(rb"\r?\n\r?\n", raw)
    head = raw[:match.start()] if match else raw.rstrip(b"\r\n")
    if not head:
        return ""
    lines = re.split(rb"\r?\n", head)
    return "".join(l.decode("utf-8", errors="replace") + "\r\n" for l in lines)


def named_value(text):
    """Value of an X-Standin-Named header: a PT_LONG number, or 0xTTTT and a value."""
    words = text.split()
    if len(words) == 1:
        return PT_LONG, parse_value(PT_LONG, words[0])
    if len(words) == 2 and TYPE_RE.match(words[0]):
        ptype = int(words[0], 16)
        return ptype, parse_value(ptype, words[1])
    raise ConvError("bad named property value %r" % text[:40])


CALENDAR_NAME = "iCalendar"  # the named property a meeting's calendar part becomes


def is_meeting_class(mclass):
    return str(mclass).lower().startswith("ipm.schedule.meeting.")


def is_inline_calendar(part):
    return (part.get_content_type() == "text/calendar"
            and part.get_content_disposition() != "attachment"
            and part.get_filename() is None)


def is_text_body(part):
    return (part.get_content_type() in ("text/plain", "text/html")
            and part.get_content_disposition() != "attachment"
            and part.get_filename() is None)


def eml_to_message(mail, raw_headers, depth):
    if depth > MAX_DEPTH:
        raise ConvError("messages nested deeper than %d levels" % MAX_DEPTH)
    msg = Message()

    def put(tag, value):
        msg.props[tag] = (value, None)

    mclass = str(mail.get(CLASS_HEADER, "")).strip() or class_of_content(mail)
    put(PR_MESSAGE_CLASS, mclass)
    meeting = is_meeting_class(mclass)
    if "Subject" in mail:
        put(PR_SUBJECT, str(mail["Subject"]))
    sender = address_list(mail, "From")
    if sender:
        name, address = sender[0]
        put(PR_SENDER_NAME, name or address)
        put(PR_SENDER_EMAIL_ADDRESS, address)
    if "To" in mail:
        put(PR_DISPLAY_TO, "; ".join(name or address for name, address in address_list(mail, "To")))
    if "Date" in mail:
        when = getattr(mail["Date"], "datetime", None)
        if when is not None:
            put(PR_CLIENT_SUBMIT_TIME, filetime_from_datetime(when))
    # Only mail that travelled has transport headers: mail a server received
    # says so in Received lines; internal mail has none.
    if raw_headers and mail.get_all("Received"):
        put(PR_TRANSPORT_MESSAGE_HEADERS, raw_headers)
    outgoing = str(mail.get(OUTGOING_HEADER, "")).strip().lower() == "yes"
    body_form = str(mail.get(BODY_HEADER, "")).strip().lower()
    if body_form not in ("", "8bit"):
        raise ConvError("%s: unknown form %r" % (BODY_HEADER, body_form[:40]),
                        header=BODY_HEADER if depth == 1 else None)

    text = html = None
    for part in leaf_parts(mail):
        if text is None and is_text_body(part) and part.get_content_type() == "text/plain":
            text = text_content(part)
            if body_form == "8bit":
                try:
                    encode_cp1252(text)
                except ConvError as e:
                    e.reason = "%s: 8bit: %s" % (BODY_HEADER, e.reason)
                    e.header = BODY_HEADER if depth == 1 else None
                    raise
            put(PR_BODY_A if body_form == "8bit" else PR_BODY, text)
        elif html is None and is_text_body(part) and part.get_content_type() == "text/html":
            html = text_content(part)
            data, cpid = html_bytes(part, html)
            put(PR_HTML, data)
            put(PR_INTERNET_CPID, cpid)
            put(PR_NATIVE_BODY_INFO, NATIVE_HTML)
        elif meeting and CALENDAR_NAME not in msg.named and is_inline_calendar(part):
            # The meeting's own content, as Outlook keeps it: no attachment.
            msg.named[CALENDAR_NAME] = (PT_UNICODE, text_content(part), None)
        else:
            msg.attachments.append(eml_attachment(part, depth))
    put(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT if outgoing else MSGFLAG_READ)

    msg.faults = header_faults(mail, MESSAGE_FAULTS, "message", depth == 1)
    for key, value in mail.items():
        if key.lower().startswith(NAMED_HEADER):
            name = key[len(NAMED_HEADER):]
            if not NAME_RE.match(name) or name == CALENDAR_NAME:
                raise ConvError("bad named property header %r" % key[:60],
                                header=key if depth == 1 else None)
            try:
                ptype, parsed = named_value(str(value))
            except ConvError as e:
                e.reason = "%s: %s" % (key, e.reason)
                e.header = key if depth == 1 else None
                raise
            msg.named[name] = (ptype, parsed, None)
    return msg


# What Outlook makes of an iCalendar part's METHOD (a reply by the
# attendee's PARTSTAT) and of a report's type.
MEETING_CLASSES = {"REQUEST": "IPM.Schedule.Meeting.Request",
                   "CANCEL": "IPM.Schedule.Meeting.Canceled"}
REPLY_CLASSES = {"ACCEPTED": "IPM.Schedule.Meeting.Resp.Pos",
                 "DECLINED": "IPM.Schedule.Meeting.Resp.Neg",
                 "TENTATIVE": "IPM.Schedule.Meeting.Resp.Tent"}
CALENDAR_SCAN = 64 * 1024  # bytes of a calendar part looked at


def class_of_content(mail):
    """The message class Outlook gives a mail by its content: a meeting
    request, cancellation or response for a text/calendar part, a delivery
    or read report for a multipart/report, otherwise a note."""
    if mail.get_content_type() == "multipart/report":
        kind = str(mail.get_param("report-type", "")).lower()
        if kind == "disposition-notification":
            return "REPORT.IPM.Note.IPNRN"
        if kind == "delivery-status":
            failed = any(part.get_content_type() in ("message/delivery-status",
                                                     "message/global-delivery-status")
                         and b"failed" in (part.as_bytes()[:CALENDAR_SCAN]).lower()
                         for part in mail.walk())
            return "REPORT.IPM.Note.NDR" if failed else "REPORT.IPM.Note.DR"
    for part in leaf_parts(mail):
        if part.get_content_type() != "text/calendar":
            continue
        data = (part.get_payload(decode=True) or b"")[:CALENDAR_SCAN]
        text = data.decode("utf-8", errors="replace").replace("\r\n ", "").replace("\n ", "")
        lines = [line.strip() for line in text.splitlines()]
        method = str(part.get_param("method", "")).upper()
        for line in lines:
            if line.upper().startswith("METHOD:"):
                method = line[7:].strip().upper()
                break
        if method in MEETING_CLASSES:
            return MEETING_CLASSES[method]
        if method == "REPLY":
            for line in lines:
                upper = line.upper()
                if upper.startswith("ATTENDEE") and "PARTSTAT=" in upper:
                    stat = upper.split("PARTSTAT=", 1)[1].split(";", 1)[0].split(":", 1)[0]
                    if stat in REPLY_CLASSES:
                        return REPLY_CLASSES[stat]
            return REPLY_CLASSES["ACCEPTED"]
    return DEFAULT_CLASS


def header_faults(part, known, block, top):
    """The faults of a part's X-Standin-Fault headers."""
    faults = {}
    for value in part.get_all(FAULT_HEADER) or []:
        try:
            add_fault(faults, str(value).split(), known, block)
        except ConvError as e:
            e.reason = "%s: %s" % (FAULT_HEADER, e.reason)
            e.header = FAULT_HEADER if top else None
            raise
    return faults


def html_bytes(part, text):
    """An HTML part's bytes as it holds them, and their code page."""
    charset = (part.get_content_charset() or "us-ascii").lower()
    cpid = CODE_PAGES.get(charset)
    data = part.get_payload(decode=True) or b""
    if cpid is None:
        return text.encode("utf-8"), 65001
    try:
        data.decode(charset)
    except (LookupError, UnicodeDecodeError):
        return text.encode("utf-8"), 65001
    return data, cpid


def text_content(part):
    try:
        return part.get_content()
    except LookupError:
        # A charset Python does not know: keep the text readable where it is ASCII.
        return (part.get_payload(decode=True) or b"").decode("utf-8", errors="replace")


def address_list(mail, header):
    """(display name, address) pairs; an empty group stands for its name."""
    value = mail[header]
    if value is None or not hasattr(value, "groups"):
        return []
    pairs = []
    for group in value.groups:
        if group.display_name and not group.addresses:
            pairs.append((group.display_name, ""))
        for addr in group.addresses:
            pairs.append((addr.display_name, addr.addr_spec))
    return pairs


def leaf_parts(mail):
    """Parts in order, not descending into attached messages."""
    if mail.get_content_type() != "message/rfc822" and mail.is_multipart():
        for sub in mail.iter_parts():
            yield from leaf_parts(sub)
    else:
        yield mail


def eml_attachment(part, depth):
    att = Attachment()

    def put(tag, value):
        att.props[tag] = (value, None)

    ctype = part.get_content_type()
    name = part.get_filename()
    att.faults = header_faults(part, ATTACH_FAULTS, "attachment", False)
    method = str(part.get(METHOD_HEADER, "")).strip().lower()
    if method not in ("", "ole", "link"):
        raise ConvError("%s: unknown method %r" % (METHOD_HEADER, method[:40]))
    if ctype == "message/rfc822":
        if method:
            raise ConvError("%s: an attached message is no %s" % (METHOD_HEADER, method))
        inner = part.get_payload()
        inner = inner[0] if isinstance(inner, list) else inner
        put(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG)
        if name:
            put(PR_ATTACH_LONG_FILENAME, name)
            put(PR_ATTACH_FILENAME, short_name(name))
        put(PR_DISPLAY_NAME, str(inner.get("Subject", "")))
        put(PR_ATTACH_MIME_TAG, ctype)
        raw = inner.as_bytes(policy=inner.policy.clone(linesep="\r\n"))
        att.message = eml_to_message(inner, header_block(raw), depth + 1)
        return att
    if method == "link":
        put(PR_ATTACH_METHOD, ATTACH_BY_WEBREFERENCE)
        url = (part.get_payload(decode=True) or b"").decode("utf-8", errors="replace").strip()
        put(PR_ATTACH_LONG_PATHNAME, url)
        if name:
            put(PR_ATTACH_LONG_FILENAME, name)
            put(PR_DISPLAY_NAME, name)
        put(PR_ATTACH_MIME_TAG, ctype)
        return att
    put(PR_ATTACH_METHOD, ATTACH_OLE if method else ATTACH_BY_VALUE)
    if name:
        put(PR_ATTACH_LONG_FILENAME, name)
        put(PR_ATTACH_FILENAME, short_name(name))
        put(PR_DISPLAY_NAME, name)
    put(PR_ATTACH_MIME_TAG, ctype)
    put(PR_ATTACH_DATA_OBJ if method else PR_ATTACH_DATA_BIN, part.get_payload(decode=True) or b"")
    return att


def eml_file_to_message(path):
    with open(path, "rb") as f:
        raw = f.read()
    mail = BytesParser(policy=policy.default).parsebytes(raw)
    try:
        return eml_to_message(mail, header_block(raw), 1)
    except ConvError as e:
        if e.line is None and e.header:
            e.line = header_line(raw, e.header)
        raise


def header_line(raw, name):
    """Line of a top-level header, or None."""
    start = name.lower().encode("utf-8", errors="replace") + b":"
    for number, line in enumerate(raw.split(b"\n"), 1):
        if not line.strip():
            return None
        if line.lower().startswith(start):
            return number
    return None


# ------------------------------------------------------------ text -> eml

def fold(name, value):
    key, header = OUT_POLICY.header_store_parse(name, value)
    return OUT_POLICY.fold_binary(key, header)


def named_header_value(ptype, value):
    if ptype == PT_LONG:
        return str(value)
    return "0x%04X %s" % (ptype, format_value(ptype, value))


def header_lines(msg, implied_class=DEFAULT_CLASS):
    """The top header lines (bytes, LF ended) of a message, without the MIME ones."""
    subject = get_text(msg, PR_SUBJECT, get_text(msg, PR_NORMALIZED_SUBJECT))
    flags = get(msg, PR_MESSAGE_FLAGS, MSGFLAG_READ)
    mclass = get(msg, PR_MESSAGE_CLASS, DEFAULT_CLASS)
    tail = []
    if mclass != implied_class:
        tail.append(fold(CLASS_HEADER, mclass))
    if flags & MSGFLAG_UNSENT:
        tail.append(fold(OUTGOING_HEADER, "yes"))
    for name, (ptype, value, _) in msg.named.items():
        if calendar_of(msg) is not None and name == CALENDAR_NAME:
            continue  # written as the meeting's calendar part
        tail.append(fold("X-Standin-Named-" + name, named_header_value(ptype, value)))
    for fault in fault_words(msg.faults, MESSAGE_FAULTS):
        tail.append(fold(FAULT_HEADER, fault))
    if get(msg, PR_BODY) is None and get(msg, PR_BODY_A) is not None:
        tail.append(fold(BODY_HEADER, "8bit"))

    transport = get_text(msg, PR_TRANSPORT_MESSAGE_HEADERS)
    if transport:
        lines = []
        subject_done = subject is None
        for name, raw in split_headers(transport):
            low = name.lower()
            if low == "subject":
                if not subject_done:
                    lines.append(fold("Subject", subject))
                    subject_done = True
                continue
            if (low.startswith("content-") or low == "mime-version" or low.startswith(NAMED_HEADER)
                    or low in (OUTGOING_HEADER.lower(), CLASS_HEADER.lower(),
                               FAULT_HEADER.lower(), BODY_HEADER.lower())):
                continue
            lines.append(raw.encode("utf-8"))
        if not subject_done:
            lines.append(fold("Subject", subject))
        return lines + tail

    lines = []
    sender = get(msg, PR_SENDER_EMAIL_ADDRESS)
    sender_name = get(msg, PR_SENDER_NAME)
    if sender or sender_name:
        if sender and sender_name and sender_name != sender:
            lines.append(fold("From", '"%s" <%s>' % (quote(sender_name), sender)))
        elif sender:
            lines.append(fold("From", sender))
        else:
            lines.append(fold("From", '"%s":;' % quote(sender_name)))
    to = get(msg, PR_DISPLAY_TO)
    if to:
        names = [n.strip() for n in to.split(";") if n.strip()]
        lines.append(fold("To", ", ".join(n if "@" in n else '"%s":;' % quote(n) for n in names)))
    if subject is not None:
        lines.append(fold("Subject", subject))
    submit = msg.props.get(PR_CLIENT_SUBMIT_TIME)
    if submit is not None:
        try:
            when = datetime_from_filetime(submit[0])
        except ConvError as e:
            e.line = submit[1]
            raise
        lines.append(fold("Date", when))
    return lines + tail


def quote(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def split_headers(text):
    """(name, raw lines joined with LF and LF ended) of each header in a block."""
    headers = []
    for line in re.split(r"\r?\n", text):
        if not line:
            continue
        if line[0] in " \t":
            if headers:
                headers[-1][1].append(line)
            continue
        name, colon, _ = line.partition(":")
        if not colon or not name.strip() or " " in name.strip():
            continue
        headers.append((name.strip(), [line]))
    return [(name, "\n".join(lines) + "\n") for name, lines in headers]


def decode_html(data, cpid=None):
    if isinstance(data, str):   # kept as 8-bit text, already decoded
        return data
    if cpid in CHARSETS:
        try:
            return data.decode(CHARSETS[cpid])
        except UnicodeDecodeError:
            pass
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return decode_cp1252(data)


def set_text(part, text, subtype):
    """A text body that decodes to exactly the given text."""
    lines = text.split("\n")
    if (text.endswith("\n") and text.isascii() and "\r" not in text
            and max(len(l) for l in lines) <= 998):
        part.set_content(text, subtype=subtype)   # 7bit, as it is
        return
    # set_content would end the text with a line break and turn CRLF into LF.
    # Quoted-printable keeps no carriage return (a notice's CR LF, say):
    # such a text goes in base64, byte for byte.
    data = text.encode("utf-8")
    if "\r" in text:
        part.set_payload(base64.encodebytes(data).decode("ascii"))
        encoding = "base64"
    else:
        part.set_payload(quopri.encodestring(data).decode("ascii"))
        encoding = "quoted-printable"
    part["Content-Type"] = "text/%s" % subtype
    part.set_param("charset", "utf-8")
    part["Content-Transfer-Encoding"] = encoding


def set_html(part, data, cpid):
    """The HTML body: its bytes as the store keeps them, in the charset of
    the message's code page, so that what a scan left of the sender's
    markup can be compared byte for byte; UTF-8 text where the code page
    is UTF-8, unknown or does not decode the bytes."""
    charset = CHARSETS.get(cpid)
    if not isinstance(data, bytes) or charset in (None, "utf-8", "us-ascii"):
        set_text(part, decode_html(data, cpid), "html")
        return
    try:
        data.decode(charset)
    except UnicodeDecodeError:
        set_text(part, decode_html(data, cpid), "html")
        return
    if b"\r" in data:
        part.set_payload(base64.encodebytes(data).decode("ascii"))
        encoding = "base64"
    else:
        part.set_payload(quopri.encodestring(data).decode("ascii"))
        encoding = "quoted-printable"
    part["Content-Type"] = "text/html"
    part.set_param("charset", charset)
    part["Content-Transfer-Encoding"] = encoding


def calendar_of(msg):
    """A meeting item's calendar text, or None."""
    named = msg.named.get(CALENDAR_NAME)
    if named is None or named[0] != PT_UNICODE or not is_meeting_class(get(msg, PR_MESSAGE_CLASS, "")):
        return None
    return named[1]


def body_part(msg, depth):
    """The MIME structure of a message: bodies and attachments."""
    text = get_text(msg, PR_BODY)
    html = get(msg, PR_HTML, get(msg, PR_BODY_HTML_A))
    cpid = get(msg, PR_INTERNET_CPID)
    calendar = calendar_of(msg)
    root = MIMEPart(policy=OUT_POLICY)
    if text is not None or html is None:
        set_text(root, text or "", "plain")
        if html is not None:
            alternative = MIMEPart(policy=OUT_POLICY)
            set_html(alternative, html, cpid)
            root.make_alternative()
            root.attach(alternative)
    else:
        set_html(root, html, cpid)
    if calendar is not None:
        # The meeting's calendar, an alternative form of its body as a mail
        # program expects it.
        part = MIMEPart(policy=OUT_POLICY)
        set_text(part, calendar, "calendar")
        method = next((line[7:].strip() for line in calendar.splitlines()
                       if line.upper().startswith("METHOD:")), "")
        if method:
            part.set_param("method", method)
        if root.get_content_type() != "multipart/alternative":
            root.make_alternative()
        root.attach(part)
    for att in msg.attachments:
        name = get(att, PR_ATTACH_LONG_FILENAME) or get(att, PR_ATTACH_FILENAME)
        extra = {"filename": name} if name else {}
        if att.message is not None:
            data = message_bytes(att.message, depth + 1)
            inner = BytesParser(policy=OUT_POLICY).parsebytes(data)
            root.add_attachment(inner, cte="7bit" if data.isascii() else "8bit", **extra)
        else:
            maintype, _, subtype = str(get(att, PR_ATTACH_MIME_TAG, "")).lower().partition("/")
            if not maintype or not subtype or maintype in ("multipart", "message"):
                maintype, subtype = "application", "octet-stream"
            if get(att, PR_ATTACH_METHOD) == ATTACH_BY_WEBREFERENCE:
                root.add_attachment(str(get(att, PR_ATTACH_LONG_PATHNAME, "")), **extra)
                root.get_payload()[-1][METHOD_HEADER] = "link"
                for fault in fault_words(att.faults, ATTACH_FAULTS):
                    root.get_payload()[-1][FAULT_HEADER] = fault
                continue
            ole = PR_ATTACH_DATA_OBJ in att.props
            data = get(att, PR_ATTACH_DATA_OBJ if ole else PR_ATTACH_DATA_BIN, b"")
            root.add_attachment(data, maintype=maintype, subtype=subtype, **extra)
            if ole:
                root.get_payload()[-1][METHOD_HEADER] = "ole"
        for fault in fault_words(att.faults, ATTACH_FAULTS):
            root.get_payload()[-1][FAULT_HEADER] = fault
    return root


def message_bytes(msg, depth=1):
    if depth > MAX_DEPTH:
        raise ConvError("messages nested deeper than %d levels" % MAX_DEPTH, msg.line)
    part = body_part(msg, depth)
    # A class the content gives by itself (a meeting request's calendar
    # part) needs no header of its own.
    heads = header_lines(msg, class_of_content(part))
    body = part.as_bytes(policy=OUT_POLICY)
    return b"".join(heads) + b"MIME-Version: 1.0\n" + body


# ----------------------------------------------------------------- driver

def write_file(path, data):
    temp = path + ".part"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def convert(mode, source, target):
    if mode == "to-text":
        write_text(eml_file_to_message(source), target)
    else:
        write_file(target, message_bytes(parse_text(source)))


def report(path, error):
    where = path if error.line is None else "%s:%d" % (path, error.line)
    print("mailconv: %s: %s" % (where, error.reason), file=sys.stderr)


def convert_one(mode, source, target):
    try:
        convert(mode, source, target)
        return True
    except ConvError as e:
        report(source, e)
    except (OSError, ValueError, LookupError, TypeError) as e:
        # Failures of the email package on malformed input land here too.
        report(source, ConvError("%s: %s" % (type(e).__name__, e)))
    except RecursionError:
        report(source, ConvError("structure nested too deeply"))
    return False


def main(argv):
    if len(argv) != 4 or argv[1] not in ("to-text", "to-eml"):
        print("usage: mailconv.py to-text|to-eml IN OUT  (IN and OUT files or folders)",
              file=sys.stderr)
        return 2
    mode, source, target = argv[1:]
    if not os.path.isdir(source):
        return 0 if convert_one(mode, source, target) else 1
    return 0 if convert_folder(mode, source, target) else 1


def convert_folder(mode, source, target):
    """Every file of the folder and, in a folder of the same name in the
    target, of each folder below it (the stand-in Outlook writes a mail
    moved to another folder, the junk folder say, into a folder of that
    name). False when any failed."""
    suffix, out_suffix = (".eml", ".msgtxt") if mode == "to-text" else (".msgtxt", ".eml")
    entries = sorted(os.listdir(source))
    os.makedirs(target, exist_ok=True)
    ok = True
    for entry in entries:
        path = os.path.join(source, entry)
        if entry.endswith(suffix) and os.path.isfile(path):
            out = os.path.join(target, entry[:-len(suffix)] + out_suffix)
            ok = convert_one(mode, path, out) and ok
        elif (os.path.isdir(path)
              and os.path.realpath(path) != os.path.realpath(target)):
            ok = convert_folder(mode, path, os.path.join(target, entry)) and ok
    return ok


if __name__ == "__main__":
    sys.exit(main(sys.argv))
