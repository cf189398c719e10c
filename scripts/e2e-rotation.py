#!/usr/bin/env python3
"""Prints a CTest -R pattern for one share of the end-to-end suites, for a
sanitizer stage too slow to run them all in every CI run.

  e2e-rotation.py BUILD_DIR SHARES INDEX

The suites that need only the core (no helper, no desktop runner) are
dealt into SHARES shares of about equal cost, the longest first, each to
the share with the least so far (the cost is CTest's COST, else TIMEOUT);
INDEX (taken modulo SHARES) picks one. The deal depends on the list alone,
so every suite comes round within SHARES consecutive indices (CI passes the
commit count). SHARES 1 gives them all."""
import json
import os
import subprocess
import sys


def suites(build):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1", "-L", "e2e"],
                         check=True, capture_output=True, text=True).stdout
    root = os.path.realpath(build) + os.sep
    found = []
    for t in json.loads(out)["tests"]:
        cmd = t.get("command") or []
        built = [a for a in cmd if os.path.isabs(a) and os.path.realpath(a).startswith(root)]
        if not built or any(os.path.basename(a) != "NimbraCore" for a in built):
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        found.append((float(props.get("COST") or props.get("TIMEOUT") or 1), t["name"]))
    return found


def deal(found, shares):
    bins = [[0.0, []] for _ in range(shares)]
    for cost, name in sorted(found, key=lambda x: (-x[0], x[1])):
        b = min(bins, key=lambda b: b[0])
        b[0] += cost
        b[1].append(name)
    return [sorted(b[1]) for b in bins]


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, shares, index = sys.argv[1], max(1, int(sys.argv[2])), int(sys.argv[3])
    share = deal(suites(build), shares)[index % shares]
    if not share:
        sys.exit("e2e-rotation.py: no suites in share %d of %d" % (index % shares, shares))
    print("^(%s)$" % "|".join(share))


if __name__ == "__main__":
    main()
