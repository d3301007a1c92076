#!/usr/bin/env python3
"""Checks that the product's includes only run downwards.

Each product folder sits in a layer; a file may include headers of its own
folder and of folders in lower layers, never of a folder in its own layer
or above, and never of tests, stand-ins, benchmarks or fuzz targets.
Prints every offending include and exits 1 when there is one.

  include_layers.py [ROOT]
"""
import os
import re
import sys

# Lowest first; folders in one layer do not include each other.
LAYERS = [
    ["foundation"],
    ["commands", "registry", "mime"],
    ["logging"],
    ["comm"],
    ["mapilib", "mapi"],
    ["scan"],
    ["addin", "console"],
]
RANK = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c", ".rc", ".idl")


def offences(root):
    found = []
    for folder, rank in sorted(RANK.items()):
        base = os.path.join(root, folder)
        for directory, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = match.group(1)
                        if target == folder:
                            continue
                        if target not in RANK:
                            # A subfolder of its own ("gen/...") is no arrow.
                            if os.path.isdir(os.path.join(directory, target)):
                                continue
                            found.append(f"{os.path.relpath(path, root)}:{number}: "
                                         f"includes {target}/, which the product may not use")
                        elif RANK[target] >= rank:
                            found.append(f"{os.path.relpath(path, root)}:{number}: "
                                         f"{folder}/ includes {target}/, not a lower layer")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    missing = [folder for folder in RANK if not os.path.isdir(os.path.join(root, folder))]
    if missing:
        print("no such folder: " + ", ".join(missing))
        return 1
    found = offences(root)
    for offence in found:
        print(offence)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
