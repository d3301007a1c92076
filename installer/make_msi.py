#!/usr/bin/env python3
"""Builds the installer package of the clients from tarvix-clients.wxs.

  make_msi.py --wxs WXS --version X.Y.Z --product-code GUID --out MSI
              --file PATH... [--stage DIR] [--no-strip]

1. Stages the files in one folder (wixl takes sources by relative name):
   each PE binary without its debug sections, with a debug link to the
   symbols, which stay beside the built binary as NAME.debug (objcopy
   --only-keep-debug) for crash analysis.
2. Signs the binaries when a certificate is given (TARVIX_SIGN_PFX, a
   PKCS#12 file, with its password in TARVIX_SIGN_PASSWORD or the file
   TARVIX_SIGN_PASSWORD_FILE), else says "unsigned build".
3. Runs wixl, then finishes the tables where wixl cannot: short|long
   file and folder names, File.Version and Language of versioned files
   from their version resources (and no MsiFileHash row for them), and the
   installation folder's permissions (MsiLockPermissionsEx).
4. Signs the package too.

Python's standard library, objcopy, osslsigncode, wixl, msiinfo and
msibuild only.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# The installation folder: administrators and SYSTEM full control, users
# read and execute, nothing inherited from a parent an administrator chose
# (which may be writable by users); files and subfolders inherit it.
FOLDER_SDDL = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
FOLLOWS = {"DefaultProductName": "LaunchConditions", "SetInstallLocation": "CostFinalize"}
SIGN_URL = "https://www.zelvok.example/tarvix"
MAX_IMAGE = 256 << 20


def log(text):
    print("make_msi: " + text, flush=True)


# ---- version resources ----------------------------------------------------

def version_of(data):
    """(version text, language) from a PE's version resource, or None.

    VS_FIXEDFILEINFO starts with the signature 0xFEEF04BD; its file version
    follows the structure version. The language is the first of
    VarFileInfo's Translation pairs (0 when there is none).
    """
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0 or at + 16 > len(data):
        return None
    ms, ls = struct.unpack_from("<II", data, at + 8)
    version = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    language = 0
    # A Var block: wLength, wValueLength, wType, then its key, the value
    # aligned to 32 bits from the block's start.
    key = "Translation\0".encode("utf-16-le")
    t = data.find(key, at)
    if t >= 6:
        value = t - 6 + ((6 + len(key) + 3) & ~3)
        if value + 2 <= len(data):
            language = struct.unpack_from("<H", data, value)[0]
    return version, language


def is_pe(data):
    if len(data) < 0x40 or data[:2] != b"MZ":
        return False
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return pe + 4 <= len(data) and data[pe:pe + 4] == b"PE\0\0"


# ---- short names ----------------------------------------------------------

SHORT_OK = re.compile(r"^[A-Z0-9_$~!#%&'(){}^@`-]{1,8}(\.[A-Z0-9_$~!#%&'(){}^@`-]{1,3})?$")


def is_short(name):
    return bool(SHORT_OK.match(name))


def short_name(long_name, taken):
    """An 8.3 name for LONG_NAME unique among TAKEN (upper case), as
    Windows makes them: the first six usable characters, ~N, the first
    three of the extension."""
    if long_name.upper() not in taken and is_short(long_name.upper()):
        return long_name.upper()
    stem, dot, ext = long_name.rpartition(".")
    if not dot:
        stem, ext = long_name, ""
    clean = lambda s: re.sub(r"[^A-Z0-9_$~!#%&'(){}^@`-]", "", s.upper())
    stem, ext = clean(stem) or "FILE", clean(ext)[:3]
    for n in range(1, 100000):
        tail = "~%d" % n
        candidate = stem[:8 - len(tail)] + tail + ("." + ext if ext else "")
        if candidate not in taken:
            return candidate
    raise SystemExit("make_msi: no short name left for " + long_name)


# ---- tables ---------------------------------------------------------------

def export(msi, table, work):
    text = subprocess.run(["msiinfo", "export", msi, table], check=True, capture_output=True,
                          cwd=work).stdout.decode("utf-8")
    lines = text.replace("\r\n", "\n").split("\n")
    return lines[:3], [line.split("\t") for line in lines[3:] if line]


def import_table(msi, work, header, rows):
    name = header[2].split("\t")[0]
    path = os.path.join(work, name + ".idt")
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("\r\n".join(header + ["\t".join(row) for row in rows]) + "\r\n")
    subprocess.run(["msibuild", msi, "-i", path], check=True, cwd=work)


def finish_tables(msi, stage):
    with tempfile.TemporaryDirectory() as work:
        # Folders: DefaultDir "target[:source]", each side short|long.
        header, rows = export(msi, "Directory", work)
        taken = {}
        for row in rows:
            parts = []
            for side in row[2].split(":"):
                if "|" in side or side in (".", "SourceDir") or is_short(side):
                    parts.append(side)
                    continue
                siblings = taken.setdefault(row[1], set())
                short = short_name(side, siblings)
                siblings.add(short)
                parts.append(short + "|" + side)
            row[2] = ":".join(parts)
        import_table(msi, work, header, rows)

        # Files: short|long names; versioned files carry Version and
        # Language and no hash (the version decides replacement).
        header, rows = export(msi, "File", work)
        components = {r[0]: r[2] for r in export(msi, "Component", work)[1]}
        taken = {}
        versioned = []
        for row in rows:
            name = row[2].split("|")[-1]
            folder = taken.setdefault(components.get(row[1], ""), set())
            short = short_name(name, folder)
            folder.add(short.upper())
            row[2] = name if short == name else short + "|" + name
            path = os.path.join(stage, name)
            with open(path, "rb") as f:
                data = f.read(MAX_IMAGE)
            found = version_of(data) if is_pe(data) else None
            if found:
                row[4], row[5] = found[0], str(found[1])
                versioned.append(row[0])
        import_table(msi, work, header, rows)
        header, rows = export(msi, "MsiFileHash", work)
        import_table(msi, work, header, [r for r in rows if r[0] not in versioned])

        # The custom actions just after the action they follow (wixl places
        # them by a count of its own): the product name's default right
        # after the launch conditions, which judge what the search found;
        # ARPINSTALLLOCATION once costing resolved the folder.
        for sequence in ("InstallExecuteSequence", "InstallUISequence"):
            header, rows = export(msi, sequence, work)
            at = {r[0]: int(r[2]) for r in rows if r[2]}
            for row in rows:
                follows = FOLLOWS.get(row[0])
                if follows in at:
                    row[2] = str(at[follows] + 1)
            import_table(msi, work, header, rows)

        # The installation folder's permissions, set where it is created.
        folders = export(msi, "CreateFolder", work)[1]
        locks = [["LockInstallFolder", "INSTALLFOLDER", "CreateFolder", FOLDER_SDDL, ""]
                 for _ in range(1) if any(d == "INSTALLFOLDER" for d, _ in folders)]
        if not locks:
            raise SystemExit("make_msi: the package creates no INSTALLFOLDER to lock")
        import_table(msi, work, [
            "MsiLockPermissionsEx\tLockObject\tTable\tSDDLText\tCondition",
            "s72\ts72\ts32\tl255\tS255",
            "MsiLockPermissionsEx\tMsiLockPermissionsEx"], locks)


# ---- signing --------------------------------------------------------------

def signing_identity():
    pfx = os.environ.get("TARVIX_SIGN_PFX", "")
    if not pfx:
        return None
    password = os.environ.get("TARVIX_SIGN_PASSWORD", "")
    password_file = os.environ.get("TARVIX_SIGN_PASSWORD_FILE", "")
    if password_file:
        with open(password_file, encoding="utf-8") as f:
            password = f.readline().rstrip("\r\n")
    return pfx, password


def sign(path, identity):
    pfx, password = identity
    signed = path + ".signed"
    command = ["osslsigncode", "sign", "-pkcs12", pfx, "-h", "sha256",
               "-n", "ZELVOK ombrix Clients", "-i", SIGN_URL, "-in", path, "-out", signed]
    if password:
        command[4:4] = ["-pass", password]
    r = subprocess.run(command, capture_output=True)
    if r.returncode != 0:
        raise SystemExit("make_msi: signing %s failed: %s" % (path, r.stderr.decode(errors="replace")))
    os.replace(signed, path)


# ---- staging --------------------------------------------------------------

def stage_file(source, stage, strip):
    target = os.path.join(stage, os.path.basename(source))
    with open(source, "rb") as f:
        pe = is_pe(f.read(4096))
    if not (pe and strip):
        shutil.copyfile(source, target)
        return target
    # The symbols stay in the build beside the binary; the package carries
    # the binary without them and a link by which a debugger finds them.
    debug = source + ".debug"
    subprocess.run(["objcopy", "--only-keep-debug", source, debug], check=True)
    subprocess.run(["objcopy", "--strip-debug", "--add-gnu-debuglink=" + debug, source, target],
                   check=True)
    return target


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--wxs", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--product-code", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--stage")
    p.add_argument("--file", action="append", default=[])
    p.add_argument("--no-strip", action="store_true")
    a = p.parse_args()

    out = os.path.abspath(a.out)
    stage = os.path.abspath(a.stage or os.path.join(os.path.dirname(out), "files"))
    os.makedirs(stage, exist_ok=True)
    identity = signing_identity()
    staged = [stage_file(f, stage, not a.no_strip) for f in a.file]
    if identity:
        for path in staged:
            with open(path, "rb") as f:
                if is_pe(f.read(4096)):
                    sign(path, identity)
    subprocess.run(["wixl", "-a", "x64", "-D", "ProductVersion=" + a.version,
                    "-D", "ProductCode=" + a.product_code, "-o", out, os.path.abspath(a.wxs)],
                   check=True, cwd=stage, stdout=subprocess.DEVNULL)
    finish_tables(out, stage)
    if identity:
        sign(out, identity)
        log("signed %s and its binaries" % os.path.basename(out))
    else:
        log("unsigned build: no certificate given (TARVIX_SIGN_PFX)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
