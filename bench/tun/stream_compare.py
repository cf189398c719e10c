#!/usr/bin/env python3
"""One TCP stream through the TUN inbound against the same stream over the
plain veth path without the engine, in interleaved rounds: each round
measures the veth path, then every stack variant of every core binary
(--base adds an earlier build, measured in the same rounds), starting each
core afresh. Per row: the median throughput, the median of each round's
ratio to that round's veth figure, and CPU seconds per GiB of the core, the
sender and the sink. The machine's load is printed at every round.
Runs as root in the network namespaces of tests/e2e/test_tun.py; figures
are printed, never asserted.

    python3 bench/tun/stream_compare.py --core build/test/core/NimbraCore [--base OLD] [--rounds 5] [--seconds 5]
        [--variants gvisor,gvisor+gso,system,system+gso]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import test_tun  # noqa: E402
from run import SINK, SOURCE  # noqa: E402

GIB = float(1 << 30)


def cpu(pid):
    """utime+stime of a live process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load():
    return "load %.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--base", help="an earlier core binary, measured in the same rounds")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--variants", default="gvisor,gvisor+gso")
    args = ap.parse_args()
    cores = [("", args.core)] + ([(" (base)", args.base)] if args.base else [])
    variants = [v for v in args.variants.split(",") if v]
    ns = test_tun.Namespaces()
    sink = ns.serve(sys.executable, "-c", SINK, test_tun.SERVICE, "5001")
    time.sleep(0.5)
    rows = {}  # name -> list of (Gb/s, ratio, core s/GiB, sender s/GiB, sink s/GiB)

    def stream(core_pid):
        """One stream of --seconds: bytes per second and CPU seconds spent."""
        before = (cpu(core_pid) if core_pid else 0, cpu(sink.pid))
        src = subprocess.Popen(["ip", "netns", "exec", ns.c, sys.executable, "-c", SOURCE, test_tun.SERVICE, "5001",
                                "1", str(args.seconds)], stdout=subprocess.PIPE, text=True)
        out = src.stdout.read()
        _, _, usage = os.wait4(src.pid, 0)
        src.returncode = 0
        rate = float(out.strip())
        got = rate * args.seconds / GIB
        spent_core = (cpu(core_pid) - before[0]) if core_pid else 0.0
        spent_sink = cpu(sink.pid) - before[1]
        return rate, spent_core / got, (usage.ru_utime + usage.ru_stime) / got, spent_sink / got

    try:
        for rnd in range(args.rounds):
            print("round %d, %s" % (rnd + 1, load()), flush=True)
            rate, _, snd, snk = stream(None)
            veth = rate
            rows.setdefault("veth, no engine", []).append((rate * 8 / 1e9, 1.0, 0.0, snd, snk))
            for variant in variants:
                stack, _, gso = variant.partition("+")
                for label, binary in cores:
                    harness.CORE = binary
                    c = harness.Core(test_tun.profile(stack, bool(gso)), wrap=["ip", "netns", "exec", ns.c])
                    try:
                        if not harness.until(lambda: "nimtun0" in ns.c_exec("ip", "link", "show").stdout, 10, 0.1):
                            raise RuntimeError("no TUN device\n" + c.stderr()[-2000:])
                        rate, per_core, snd, snk = stream(c.proc.pid)
                    finally:
                        c.close()
                    rows.setdefault("TUN, " + variant + label, []).append(
                        (rate * 8 / 1e9, rate / veth, per_core, snd, snk))
        print("\nmedians of %d rounds of %.0f s, %s" % (args.rounds, args.seconds, load()))
        print("%-28s %9s %9s %14s %16s %14s" % ("path", "Gb/s", "x veth", "core s/GiB", "sender s/GiB",
                                               "sink s/GiB"))
        for name, got in rows.items():
            med = [statistics.median(r[i] for r in got) for i in range(5)]
            print("%-28s %9.2f %9.2f %14.2f %16.2f %14.2f" % (name, *med))
    finally:
        ns.close()


if __name__ == "__main__":
    main()
