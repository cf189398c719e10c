#!/usr/bin/env python3
"""Fails when a folder includes a header of a folder on a higher floor.

The tree is built in floors: a file may include headers of its own floor and
of the floors below, never of one above. A shared piece that a lower folder
needs moves down to that floor (see docs/ARCHITECTURE.md, "Floors").

    scripts/check-layers.py [ROOT]      (run by CTest as tree_layers)

Prints every offending include as "file:line: includes header (floor a < b)"
and exits 1; exits 0 with a one-line summary when there are none.
"""
import os
import re
import sys

# Bottom up. A path takes the floor of its longest matching prefix.
FLOORS = [
    ["common"],
    ["log", "constant"],
    # built on the constant interfaces or on logging
    ["common/callback", "common/convert", "context", "ntp"],
    ["component"],
    ["rules", "transport"],
    ["tunnel"],
    ["dns"],
    ["adapter"],
    ["listener"],
    ["config"],
    ["hub"],
    ["core"],
    # programs and harnesses: they may use everything
    ["helper", "runner", "bench", "fuzz", "tests", "tools"],
]

FLOOR_OF = {prefix: n for n, prefixes in enumerate(FLOORS) for prefix in prefixes}
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
SKIP_DIRS = {".git", "docs", "scripts", "cmake"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def floor_of(path):
    parts = path.split("/")
    for n in range(len(parts), 0, -1):
        floor = FLOOR_OF.get("/".join(parts[:n]))
        if floor is not None:
            return floor
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    offences, unplaced, files = [], set(), 0
    for top in sorted(os.listdir(root)):
        if top in SKIP_DIRS or top.startswith(("build", ".")) or not os.path.isdir(os.path.join(root, top)):
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = [d for d in dirnames if not d.startswith(("build", "."))]
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                own = floor_of(rel)
                if own is None:
                    unplaced.add(top)
                    continue
                files += 1
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if not os.path.exists(os.path.join(root, target)):
                            continue  # a system or generated header, or one relative to the file
                        theirs = floor_of(target)
                        if theirs is not None and theirs > own:
                            offences.append(f"{rel}:{lineno}: includes {target} (floor {own} < {theirs})")
    for top in sorted(unplaced):
        offences.append(f"{top}/: a folder with sources on no floor (add it to FLOORS in scripts/check-layers.py)")
    for o in offences:
        print(o)
    if offences:
        print(f"{len(offences)} include(s) reach a higher floor")
        return 1
    print(f"layers: {files} files, every include on its own floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
