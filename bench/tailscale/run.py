#!/usr/bin/env python3
"""TCP upload to Debian's wireguard-go as a tailnet node, side by side in
one run: the core's tailscale proxy over the direct UDP path, with the
tailnet holding only that peer and with 4,000 peers (the others plain
/32 nodes that never answer), and the core's wireguard proxy to the same
wireguard-go with the same key. Prints Mb/s and the core's CPU seconds
per GB, each the median of --runs runs of --mib MiB.
Runs as root; the peer lives in the namespace tests/e2e/test_tailscale.py
makes, the coordination server is tests/e2e/tailnetserver.

    python3 bench/tailscale/run.py --core build/test/core/NimbraCore [--mib 64] [--runs 3] [--peers 4000]
"""
import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import test_tailscale as tst  # noqa: E402


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, "..", *path))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--peers", type=int, default=4000)
    args = ap.parse_args()
    harness.CORE = args.core
    wgbench = load("wg_bench", ("wireguard", "run.py"))
    sink = load("tun_bench", ("tun", "run.py")).SINK
    work = tempfile.mkdtemp(prefix="nimbra_tsbench_")
    node_priv, node_pub = tst.genkey()
    svc = tst.Svc(node_pub)
    controls, rows = [], []
    try:
        svc.serve([sys.executable, "-c", sink, tst.SVC_ADDR, "5001"])
        time.sleep(0.5)
        static = "svc,%s,%s,%s:%d" % (tst.hexkey(svc.pub), tst.SVC_ADDR, svc.ns_ip, svc.port)

        def push(pid, socks):
            before = wgbench.cpu(pid)
            start = time.monotonic()
            r = wgbench.run(sys.executable, "-c", wgbench.SOURCE, tst.SVC_ADDR, "5001", "0", str(socks),
                            str(args.mib << 20))
            rate = float(r.stdout.strip())
            used = wgbench.cpu(pid) - before
            return rate * 8 / 1e6, used / (rate * (time.monotonic() - start) / 1e9)

        def measure(label, text):
            mixed = harness.free_port()
            c = harness.Core(text.replace("{MIXED}", str(mixed)), home=work)
            try:
                # The node joins and finds its path before the clock starts.
                ok = harness.until(lambda: tst.socks5_echo(mixed, tst.SVC_ADDR, tst.ECHO_PORT, b"up", timeout=30)
                                   == b"up", 90, 0.5)
                if not ok:
                    raise RuntimeError(label + ": no path\n" + c.stderr()[-4000:])
                got = [push(c.proc.pid, mixed) for _ in range(args.runs)]
                rows.append((label, statistics.median(g[0] for g in got), statistics.median(g[1] for g in got)))
            finally:
                c.close()

        def tailnet(peers):
            dummies = []
            for i in range(peers - 1):
                dummies.append("d%d,%s,100.%d.%d.%d,192.0.2.1:%d" % (
                    i, os.urandom(32).hex(), 65 + i // 62500, (i // 250) % 250, 1 + i % 250, 1000 + i % 60000))
            control = tst.Control(work, [static] + dummies)
            controls.append(control)
            state = os.path.join(work, "state-%d" % peers)
            tst.write_state(state, node_priv)
            return tst.profile(0, control.url, state, "bench").replace("mixed-port: 0", "mixed-port: {MIXED}")

        measure("tailscale proxy, direct UDP, 1 peer", tailnet(1))
        measure("tailscale proxy, direct UDP, %d peers" % args.peers, tailnet(args.peers))
        measure("wireguard proxy", """
mixed-port: {MIXED}
mode: rule
log-level: info
proxies:
  - name: wg
    type: wireguard
    server: %s
    port: %d
    ip: 100.64.0.1
    private-key: %s
    public-key: %s
    udp: true
    mtu: 1280
rules:
  - MATCH,wg
""" % (svc.ns_ip, svc.port, node_priv, svc.pub))
        print("%-48s %10s %14s" % ("client (%d MiB upload)" % args.mib, "Mb/s", "CPU s per GB"))
        for name, mbps, per_gb in rows:
            print("%-48s %10.0f %14.2f" % (name, mbps, per_gb))
    finally:
        for c in controls:
            c.stop()
        svc.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
