#!/usr/bin/env python3
"""Loading a large rule set and a large rule list through the real process.

For each binary given (--core, repeatable: an old and a new build are run
interleaved, round by round, so the machine's load falls on both alike) and
each case it prints: setupConfig time; for the set, the time from "Start
initial rule provider" to its "loaded" push; the baseline RSS (the same
profile with an empty set), peak RSS during the load (VmHWM) and RSS after
it (also for the set in place at setupConfig, from the call to "loaded"); then RSS after each of --reloads reloads (the file rewritten with one
line changed, then updateExternalProvider) and after a forceGc. Cases:
1,000,000 domains as text, the same as YAML, and a profile of 200,000 rules.
Figures are printed, never asserted.

    python3 bench/ruleset_load.py --core build/test/core/NimbraCore [--core old/NimbraCore]
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))


def rss_mb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def domains(n, seed=7):
    rnd = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz0123456789"
    out = []
    for i in range(n):
        name = "".join(rnd.choice(letters) for _ in range(rnd.randint(5, 12)))
        tld = rnd.choice(("com", "net", "org", "io", "cn", "ru"))
        out.append(("+." if i % 10 == 0 else "") + f"{name}{i}.{tld}")
    return out


def set_file(names, fmt, tag):
    if fmt == "text":
        return "# %s\n" % tag + "\n".join(names) + "\n"
    return "# %s\npayload:\n" % tag + "".join("  - '%s'\n" % n for n in names)


def set_profile(fmt, path):
    return f"""mixed-port: 0
rule-providers:
  big:
    type: file
    behavior: domain
    format: {fmt}
    path: {path}
rules:
  - RULE-SET,big,REJECT
  - MATCH,DIRECT
"""


def rules_profile(n, seed=11):
    rnd = random.Random(seed)
    lines = []
    for i in range(n):
        r = rnd.random()
        if r < 0.40:
            lines.append(f"  - DOMAIN-SUFFIX,s{i}.example{i % 97}.com,DIRECT")
        elif r < 0.65:
            lines.append(f"  - DOMAIN-KEYWORD,kw{i}x,DIRECT")
        elif r < 0.80:
            lines.append(f"  - DOMAIN,d{i}.example.net,DIRECT")
        else:
            a, b = (i >> 8) & 255, i & 255
            nr = ",no-resolve" if i % 2 else ""
            lines.append(f"  - IP-CIDR,10.{a}.{b}.0/24,DIRECT{nr}")
    return "mixed-port: 0\nrules:\n" + "\n".join(lines) + "\n  - MATCH,DIRECT\n"


def run_set(harness, core_bin, fmt, names, reloads):
    harness.CORE = core_bin
    c = harness.Core()
    try:
        path = os.path.join(c.home, "big." + ("txt" if fmt == "text" else "yaml"))
        with open(path, "w") as f:
            f.write(set_file(names[:1], fmt, "base"))
        c.write_profile(set_profile(fmt, path))
        c.init()
        assert c.setup() == ""
        assert c.wait_push(lambda p: p.get("type") == "loaded", 60)
        c.call("getExternalProviders")  # lists the names an update may name
        c.call("forceGc")
        base = rss_mb(c.proc.pid)
        with open(path, "w") as f:
            f.write(set_file(names, fmt, "load 0"))
        c.pushes.clear()
        t0 = time.monotonic()
        err = c.call("updateExternalProvider", "big", timeout=300)
        load = time.monotonic() - t0
        assert err == "", err
        out = {"base": base, "load": load, "peak": rss_mb(c.proc.pid, "VmHWM"), "after": rss_mb(c.proc.pid)}
        after = []
        for i in range(reloads):
            with open(path, "w") as f:
                f.write(set_file(names, fmt, "load %d" % (i + 1)))
            assert c.call("updateExternalProvider", "big", timeout=300) == ""
            after.append(rss_mb(c.proc.pid))
        out["reloads"] = after
        out["peak_all"] = rss_mb(c.proc.pid, "VmHWM")
        c.call("forceGc")
        out["gc"] = rss_mb(c.proc.pid)
        return out
    finally:
        c.close()


def run_startup(harness, core_bin, fmt, names):
    """The set in place before setupConfig: its first load, with no file
    watcher reading the file a second time beside the update."""
    harness.CORE = core_bin
    c = harness.Core()
    try:
        path = os.path.join(c.home, "big." + ("txt" if fmt == "text" else "yaml"))
        with open(path, "w") as f:
            f.write(set_file(names, fmt, "startup"))
        c.write_profile(set_profile(fmt, path))
        c.init()
        t0 = time.monotonic()
        assert c.setup() == ""
        assert c.wait_push(lambda p: p.get("type") == "loaded", 300)
        took = time.monotonic() - t0
        return {"load": took, "peak": rss_mb(c.proc.pid, "VmHWM"), "after": rss_mb(c.proc.pid)}
    finally:
        c.close()


def run_rules(harness, core_bin, profile):
    harness.CORE = core_bin
    c = harness.Core()
    try:
        c.write_profile(profile)
        c.init()
        t0 = time.monotonic()
        assert c.setup() == ""
        setup = time.monotonic() - t0
        return {"setup": setup, "after": rss_mb(c.proc.pid), "peak": rss_mb(c.proc.pid, "VmHWM")}
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", action="append", required=True)
    ap.add_argument("--domains", type=int, default=1_000_000)
    ap.add_argument("--rules", type=int, default=200_000)
    ap.add_argument("--reloads", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--cases", default="text,yaml,rules")
    args = ap.parse_args()
    import harness  # noqa: E402  (the e2e harness drives the process)

    names = domains(args.domains)
    cases = args.cases.split(",")
    profile = rules_profile(args.rules) if "rules" in cases else ""
    for rnd in range(args.rounds):
        for case in cases:
            for core in args.core:
                core = os.path.abspath(core)
                if case == "rules":
                    r = run_rules(harness, core, profile)
                    print(f"round {rnd} {case:5} {core}: setupConfig {r['setup']:.2f} s, "
                          f"RSS after {r['after']:.0f} MB (peak {r['peak']:.0f})", flush=True)
                    continue
                st = run_startup(harness, core, case, names)
                print(f"round {rnd} {case:5} {core}: at startup: setupConfig to loaded {st['load']:.2f} s, "
                      f"peak {st['peak']:.0f} MB, after {st['after']:.0f} MB", flush=True)
                r = run_set(harness, core, case, names, args.reloads)
                print(f"round {rnd} {case:5} {core}: load {r['load']:.2f} s, base {r['base']:.0f} MB, "
                      f"peak {r['peak']:.0f} MB, after load {r['after']:.0f} MB, "
                      f"after reloads {' '.join('%.0f' % x for x in r['reloads'])} MB "
                      f"(peak {r['peak_all']:.0f}), after forceGc {r['gc']:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
