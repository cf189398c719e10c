#!/usr/bin/env python3
"""How fast the tailnet node reads its map stream through the real process:
the coordination server (tests/e2e/tailnetserver) holds --peers static
peers and writes every frame in --split-byte pieces (reads end inside
frames), and a full map goes out at each change, which this script makes
one after another for --seconds. The figures are what the server got
written to the node in that time (its write counter), in MB, and the core's
CPU time per MB of it: the node gives the stream window back only as it
reads, so the server writes no faster than the node consumes, but on a
loaded machine the server's own map building is often what limits the rate,
and the CPU per MB is then the figure that tells builds apart. Each --core is run in turn, --rounds times, so a loaded
machine falls on all alike.

    python3 bench/tailscale/map_stream.py --core old/NimbraCore --core new/NimbraCore
"""
import argparse
import os
import socket
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import test_tailscale as tst  # noqa: E402


def written(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(core, peers, split, seconds):
    harness.CORE = core
    work = tempfile.mkdtemp(prefix="nimbra_tsmap_")
    statics = ["d%d,%s,100.%d.%d.%d,192.0.2.1:%d" % (
        i, os.urandom(32).hex(), 65 + i // 62500, (i // 250) % 250, 1 + i % 250, 1000 + i % 60000)
        for i in range(peers)]
    control = tst.Control(work, statics, extra=("-split", str(split)))
    node_priv, _ = tst.genkey()
    state = os.path.join(work, "state")
    tst.write_state(state, node_priv)
    mixed = harness.free_port()
    c = harness.Core(tst.profile(mixed, control.url, state, "bench").replace("log-level: debug", "log-level: info"),
                     home=work)
    try:
        # The node starts on first use; its map poll streams from then on.
        try:
            harness.socks5_connect(mixed, "100.64.0.99", 7, timeout=2).close()
        except (OSError, RuntimeError):
            pass
        if not harness.until(lambda: "map bench stream=true" in control.log(), 60):
            raise RuntimeError("no map stream\n" + c.stderr()[-3000:])
        time.sleep(2)
        start, t0, cpu0, n = written(control.proc.pid), time.monotonic(), cpu_seconds(c.proc.pid), 0
        while time.monotonic() - t0 < seconds:
            req = urllib.request.Request("%s/debug/renumber?name=d0&addr=100.65.0.%d" % (control.url, 1 + n % 250),
                                         method="POST")
            urllib.request.urlopen(req, timeout=30).close()
            n += 1
            time.sleep(0.01)
        return (written(control.proc.pid) - start) / 1e6, time.monotonic() - t0, cpu_seconds(c.proc.pid) - cpu0
    finally:
        c.close()
        control.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", action="append", required=True)
    ap.add_argument("--peers", type=int, default=4000)
    ap.add_argument("--split", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    for rnd in range(args.rounds):
        for core in args.core:
            mb, took, cpu = run(os.path.abspath(core), args.peers, args.split, args.seconds)
            print("round %d %s: %.1f MB of map stream in %.0f s (%.2f MB/s), core CPU %.1f ms per MB" % (
                rnd, core, mb, took, mb / took, 1000 * cpu / mb), flush=True)


if __name__ == "__main__":
    main()
