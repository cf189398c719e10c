#!/usr/bin/env python3
"""Per-connection cost of the protocol clients, side by side in one run.

For each client: resident memory of the client process per idle proxied
connection (--idle connections opened through its SOCKS5 port to the
compiled sink, each proven by a one-byte echo, then held; first round only,
0 skips it), and sequential connections per second (connect, one-byte echo,
close) for --seconds, with the median time of one connection and the
client's CPU per connection.

Shadowsocks (each of --methods) runs our client and ss-local against the
same ss-server build; the plain SOCKS5 path (the core relaying DIRECT) is
the floor. VMess, VLESS, Trojan, AnyTLS and Snell run our client against our
server (--protocols picks a subset). --baseline PATH runs every row of ours
again with that NimbraCore executable (e.g. the build before a change), each
right after its own. All rows run --rounds times, the rounds interleaved so a
busy spell touches every row alike; medians are printed with the machine's
load, never asserted.

    python3 bench/protocol_conns_compare.py [--build build/test] [--idle 1000] [--seconds 5] [--rounds 3]
        [--methods aes-128-gcm,chacha20-ietf-poly1305]
        [--protocols ss,vmess,vless,trojan,anytls,snell] [--baseline PATH]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from shadowsocks_compare import Sink, core_client, core_socks, libev_client, libev_server, stop  # noqa: E402
from stream_protocols_compare import MAKE_CERTS, core_pair, cpu  # noqa: E402

PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
METHODS = "aes-128-gcm,chacha20-ietf-poly1305"


def rss_kib(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE_KIB


def idle(loadgen, socks, sink, pid, n):
    before = rss_kib(pid)
    p = subprocess.Popen([loadgen, "idle", "127.0.0.1:%d" % socks, "127.0.0.1:%d" % sink, str(n)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline().split()
        if line[:1] != ["READY"] or int(line[1]) != n:
            raise RuntimeError("idle connections: %s" % line)
        time.sleep(0.5)  # lazily made per-connection state settles
        after = rss_kib(pid)
    finally:
        p.stdin.write("\n")
        p.stdin.flush()
        p.wait(timeout=60)
    return (after - before) / n


def conns(loadgen, socks, sink, pid, seconds):
    c0 = cpu(pid)
    out = subprocess.run([loadgen, "conns", "127.0.0.1:%d" % socks, "127.0.0.1:%d" % sink, str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 120)
    f = dict(kv.split("=", 1) for kv in out.stdout.split())
    n, dt = int(f.get("conns", 0)), float(f.get("seconds", 1))
    if n == 0:
        raise RuntimeError("no connection went through: %s" % out.stderr.strip())
    return n / dt, float(f.get("p50_us", 0)), (cpu(pid) - c0) / n * 1000


def snell_pair():
    srv = harness.free_port()
    b = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, type: snell, listen: 127.0.0.1, port: {port}, psk: bench}}
rules:
  - MATCH,DIRECT
""".format(port=srv))
    harness.wait_port(srv, 10)
    socks, a, pid = core_socks("MATCH,p", """proxies:
  - {{name: p, type: snell, server: 127.0.0.1, port: {port}, psk: bench, version: 4}}
""".format(port=srv))
    return socks, [a, b], pid


def load():
    return "load %.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build", "test"))
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--methods", default=METHODS)
    ap.add_argument("--protocols", default="ss,vmess,vless,trojan,anytls,snell")
    ap.add_argument("--baseline", help="another NimbraCore executable, run after each of our rows")
    args = ap.parse_args()
    ours = os.path.join(args.build, "core", "NimbraCore")
    harness.CORE = ours
    harness.raise_nofile()
    loadgen = os.path.join(args.build, "bench", "bench_compare_loadgen")
    chosen = args.protocols.split(",")
    methods = [m for m in args.methods.split(",") if m]
    work = tempfile.mkdtemp(prefix="nimbra_conns_bench_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
    sink = Sink(loadgen)
    figures = {}  # label -> lists of KiB per idle conn, conn/s, p50 us, client CPU ms
    order = []
    homes = {"work": work}  # the baseline's cores get homes of their own

    def run_with(label, start, first):
        owners = []
        try:
            socks, owners, pid = start(owners)
            per = idle(loadgen, socks, sink.port, pid, args.idle) if first and args.idle > 0 else None
            rate, p50, ms = conns(loadgen, socks, sink.port, pid, args.seconds)
        finally:
            for o in reversed(owners):
                stop(o)
        if label not in figures:
            figures[label] = ([], [], [], [])
            order.append(label)
        f = figures[label]
        if per is not None:
            f[0].append(per)
        f[1].append(rate)
        f[2].append(p50)
        f[3].append(ms)
        print("  %-40s %8.0f conn/s  p50 %7.0f us  %.3f CPU ms" % (label, rate, p50, ms), flush=True)

    def run(label, start, first, core=True):
        run_with(label, start, first)
        if core and args.baseline:
            harness.CORE = args.baseline
            homes["work"] = os.path.join(work, "baseline")
            os.makedirs(homes["work"], exist_ok=True)
            try:
                run_with(label + " (baseline)", start, first)
            finally:
                harness.CORE = ours
                homes["work"] = work

    def plain(owners):
        socks, c, pid = core_socks("MATCH,DIRECT")
        owners.append(c)
        return socks, owners, pid

    def ss(client, method):
        def start(owners):
            sport, so, _ = libev_server(method, "bench", work)
            owners.append(so)
            if client == "core":
                socks, co, pid = core_client(sport, method, "bench")
            else:
                socks, co, pid = libev_client(sport, method, "bench", work)
            owners.append(co)
            return socks, owners, pid
        return start

    def pair(kind):
        def start(owners):
            if kind == "snell":
                socks, cores, pid = snell_pair()
            else:
                socks, cores, pids = core_pair(kind, homes["work"], pki)
                pid = pids[0]
            owners.extend(reversed(cores))
            return socks, owners, pid
        return start

    try:
        for rnd in range(args.rounds):
            print("round %d of %d, %s" % (rnd + 1, args.rounds, load()), flush=True)
            first = rnd == 0
            run("core SOCKS5 DIRECT", plain, first)
            if "ss" in chosen:
                for method in methods:
                    run("core ss %s" % method, ss("core", method), first)
                    run("ss-local %s" % method, ss("libev", method), first, core=False)
            for kind in ("vmess", "vless", "trojan", "anytls", "snell"):
                if kind in chosen:
                    run("core %s -> core" % kind, pair(kind), first)
        print("after the rounds, %s" % load())
    finally:
        sink.close()
        shutil.rmtree(work, ignore_errors=True)

    def med(xs):
        return statistics.median(xs) if xs else float("nan")

    print("\nmedians of %d round(s), %.0f s each" % (args.rounds, args.seconds))
    print("%-40s %14s %10s %10s %14s" % ("client", "KiB/idle conn", "conn/s", "p50 us", "client CPU ms"))
    for label in order:
        f = figures[label]
        print("%-40s %14.1f %10.0f %10.0f %14.3f" % (label, med(f[0]), med(f[1]), med(f[2]), med(f[3])))
    for method in methods:
        a, b = figures.get("core ss %s" % method), figures.get("ss-local %s" % method)
        if a and b:
            print("\nshadowsocks %s: our client's conn/s x%.2f of ss-local's, p50 %.0f against %.0f us; idle KiB x%.2f"
                  % (method, med(a[1]) / med(b[1]), med(a[2]), med(b[2]), med(a[0]) / med(b[0])
                     if a[0] and b[0] else float("nan")))
        base = figures.get("core ss %s (baseline)" % method)
        if a and base:
            print("shadowsocks %s: conn/s x%.2f of the baseline's" % (method, med(a[1]) / med(base[1])))


if __name__ == "__main__":
    main()
