#!/usr/bin/env python3
"""The demo's sample mails through the 32-bit add-in.

scripts/demo-outlook.sh runs norvella_x86.dll, registered by the 32-bit
regsvr32, in the 32-bit stand-in Outlook against the 64-bit stand-in
service of the win64 tree; the mails it writes back out are read here.
Usage: sample_mails_test.py SOURCE-DIR WIN32-BUILD-DIR WIN64-BUILD-DIR
"""
import email
import email.policy
import pathlib
import struct
import subprocess
import sys

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def machine(path):
    """The COFF machine of a PE image (0x14C i386, 0x8664 x64)."""
    data = path.read_bytes()[:4096]
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", path
    return struct.unpack_from("<H", data, pe + 4)[0]


def parts(path):
    """Every leaf part of a mail, attached mails followed: (file name, bytes)."""
    mail = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
    found = []
    stack = [mail]
    while stack and len(found) < 1000:
        part = stack.pop()
        if part.is_multipart():
            stack.extend(part.iter_parts())
        elif part.get_content_type() == "message/rfc822":
            stack.extend(part.iter_parts())
        else:
            found.append((part.get_filename() or "", part.get_payload(decode=True) or b""))
    return mail, found


def main():
    source, win32, win64 = map(pathlib.Path, sys.argv[1:4])
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    check(machine(win32 / "addin" / "norvella_x86.dll") == 0x14C, "norvella_x86.dll is an i386 image")
    check(machine(win32 / "standin/outlook/outlook-standin.exe") == 0x14C, "the stand-in Outlook is 32-bit")
    service = win64 / "standin/service/tarvix-service-standin.exe"
    check(machine(service) == 0x8664, "the stand-in service is 64-bit")

    run = subprocess.run(["bash", str(source / "scripts/demo-outlook.sh"), str(win32), str(win64)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=540)
    out = run.stdout.decode("utf-8", "replace")
    print(out)
    check(run.returncode == 0, "the demo ran (status %d)" % run.returncode)
    check("regsvr32 /s norvella_x86.dll" in out, "the 32-bit add-in was registered")
    check("SCAN_EMAIL FILE=eicar.com" in out and "VIRUS" in out, "the service judged eicar.com a virus")
    check("listener registered" in out, "the add-in registered its listener with the service")

    work = win32 / "demo-mail"
    outdir = work / "out"
    for name in ("eicar.eml", "eicar-nested.eml"):
        path = outdir / name
        if not path.exists():
            check(False, name + " came back out")
            continue
        _, found = parts(path)
        check(not any(EICAR in data for _, data in found), name + ": the EICAR attachment was deleted")
    path = outdir / "clean.eml"
    if path.exists():
        _, found = parts(path)
        check(any(n == "notes.txt" for n, _ in found), "clean.eml keeps its attachment")
    else:
        check(False, "clean.eml came back out")
    path = outdir / "spam.eml"
    if path.exists():
        mail, _ = parts(path)
        check("SPAM" in str(mail["Subject"]), "spam.eml is marked in its subject: %s" % mail["Subject"])
    else:
        check(False, "spam.eml came back out")
    moved = list((work / "out-junk").glob("*/spam.eml"))
    check(len(moved) == 1, "the second run moved spam.eml into the junk folder")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
