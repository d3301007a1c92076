#!/usr/bin/env python3
"""Shows the HTML body of a mail as a mail program shows it, and what changed.

Usage:
  showhtml.py OUT.eml [IN.eml]

Prints the visible text of OUT.eml's first text/html part, one paragraph a
line (what the head, styles, scripts and comments hold is not shown, as no
mail program shows it). With IN.eml, the mail as it was before, it then
says whether the sender's markup came through byte for byte: the new HTML
must be the old one with one block put in, and that block is printed.
"""
import email
import email.policy
import html.parser
import sys

BLOCKS = {"p", "div", "br", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "table", "hr",
          "blockquote", "pre"}
HIDDEN = {"head", "title", "style", "script", "textarea", "xml"}


class Visible(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines = [""]
        self.hidden = 0

    def handle_starttag(self, tag, attrs):
        if tag in HIDDEN:
            self.hidden += 1
        elif tag in BLOCKS:
            self.lines.append("")

    def handle_startendtag(self, tag, attrs):
        if tag in BLOCKS:
            self.lines.append("")

    def handle_endtag(self, tag):
        if tag in HIDDEN:
            self.hidden = max(0, self.hidden - 1)
        elif tag in BLOCKS:
            self.lines.append("")

    def handle_data(self, data):
        if not self.hidden and data:
            # White space folds into one blank, as a browser folds it.
            words = " ".join(data.split())
            lead = " " if data[0].isspace() else ""
            tail = " " if data[-1].isspace() and words else ""
            self.lines[-1] += lead + words + tail

    def text(self):
        out = [" ".join(line.split()) for line in self.lines]
        return [line for line in out if line]


def html_part(path):
    with open(path, "rb") as f:
        mail = email.message_from_binary_file(f, policy=email.policy.compat32)
    for part in mail.walk():
        if part.get_content_type() == "text/html":
            return part.get_payload(decode=True), part.get_content_charset() or "us-ascii"
    return None, None


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    new, charset = html_part(argv[1])
    if new is None:
        print("  (no HTML body)")
        return 1
    shown = Visible()
    shown.feed(new.decode(charset, errors="replace"))
    print("  HTML body as a mail program shows it (%s):" % charset)
    for line in shown.text():
        print("  | " + line)
    if len(argv) == 3:
        old, _ = html_part(argv[2])
        if old is None:
            return 0
        start = 0
        while start < min(len(old), len(new)) and old[start] == new[start]:
            start += 1
        end = 0
        while (end < len(old) - start and end < len(new) - start
               and old[len(old) - 1 - end] == new[len(new) - 1 - end]):
            end += 1
        kept = len(old) == start + end
        print("  the sender's markup around the notice is unchanged byte for byte: %s"
              % ("yes" if kept else "NO"))
        if kept:
            print("  the block put in after byte %d of %d:" % (start, len(old)))
            for line in new[start:len(new) - end].decode(charset, errors="replace").splitlines():
                print("  + " + line)
        return 0 if kept else 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
