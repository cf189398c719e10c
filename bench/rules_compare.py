#!/usr/bin/env python3
"""The cost of a rule decision at 10, 10,000 and 200,000 rules, side by side
with v2ray 4.34 (Debian) in one run.

Each profile holds N patterns, none matching the probe: DOMAIN-SUFFIX 40 %,
DOMAIN-KEYWORD 25 %, DOMAIN 15 %, IP-CIDR 20 % (half no-resolve), then
MATCH,DIRECT. The core gets them as rules; v2ray gets the same patterns
(domain:, keyword:, full:, CIDRs) through its SOCKS inbound in two layouts:
one routing rule per pattern ("literal"), and the patterns of one outbound
merged into one rule's lists, domains in one and addresses in another
("merged", the form a v2ray user writes). --baseline-core adds another core
build as "before".

Per process: the time to load the profile (the core: setupConfig; v2ray:
start until its port accepts), RSS after the load, and for the core the time
of PUT /configs (the same profile again) and RSS after it. Then, in rounds
that visit every process in turn, 300 sequential SOCKS5 connections per
figure, each timed from the connect to the origin's first byte, to a host
name ("localhost") and to an IP literal (127.0.0.1); the median and the 99th
percentile over all rounds are printed. The proxies share one CPU, the client
and the origin another (taskset). Figures are printed, never asserted.

    python3 bench/rules_compare.py --core build/bench/core/NimbraCore [--baseline-core OLD]
        [--sizes 10,10000,200000] [--conns 300] [--rounds 3] [--cpus 2,3]
"""
import argparse
import http.client
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402

PROBE_HOST = "localhost"
PROBE_IP = "127.0.0.1"

ORIGIN = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(1024)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    try:
        c.sendall(b"o")
    except OSError:
        pass
    c.close()
"""


def label(rng, lo=4, hi=12):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(rng.randint(lo, hi)))


def patterns(n, seed=57):
    """(kind, pattern, no_resolve) in profile order; none matches the probes."""
    rng = random.Random(seed)
    tlds = ["com", "net", "org", "io", "cn", "de", "co.uk"]
    out = []
    for _ in range(n):
        x = rng.random()
        if x < 0.40:
            out.append(("DOMAIN-SUFFIX", label(rng) + "." + rng.choice(tlds), False))
        elif x < 0.65:
            while True:
                k = label(rng, 5, 10)
                if k not in PROBE_HOST:
                    break
            out.append(("DOMAIN-KEYWORD", k, False))
        elif x < 0.80:
            out.append(("DOMAIN", label(rng, 2, 6) + "." + label(rng) + "." + rng.choice(tlds), False))
        else:
            while True:
                first = rng.randint(1, 223)
                if first != 127:
                    break
            bits = rng.randint(8, 32)
            addr = (first << 24) | rng.getrandbits(24)
            addr &= (0xFFFFFFFF << (32 - bits)) & 0xFFFFFFFF
            text = "%d.%d.%d.%d/%d" % (addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255, bits)
            out.append(("IP-CIDR", text, rng.random() < 0.5))
    return out


def core_profile(pats, port, ctl):
    lines = ["mixed-port: %d" % port, "mode: rule", "log-level: error", "external-controller: 127.0.0.1:%d" % ctl,
             "rules:"]
    for kind, p, nr in pats:
        lines.append("  - %s,%s,REJECT%s" % (kind, p, ",no-resolve" if nr else ""))
    lines.append("  - MATCH,DIRECT")
    return "\n".join(lines) + "\n"


def v2ray_config(pats, port, merged):
    def domain(kind, p):
        return {"DOMAIN-SUFFIX": "domain:", "DOMAIN-KEYWORD": "keyword:", "DOMAIN": "full:"}[kind] + p

    rules = []
    if merged:
        doms = [domain(k, p) for k, p, _ in pats if k != "IP-CIDR"]
        ips = [p for k, p, _ in pats if k == "IP-CIDR"]
        if doms:
            rules.append({"type": "field", "domain": doms, "outboundTag": "block"})
        if ips:
            rules.append({"type": "field", "ip": ips, "outboundTag": "block"})
    else:
        for k, p, _ in pats:
            key, val = ("ip", p) if k == "IP-CIDR" else ("domain", domain(k, p))
            rules.append({"type": "field", key: [val], "outboundTag": "block"})
    return {"log": {"loglevel": "none"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "settings": {"udp": False}}],
            "outbounds": [{"protocol": "freedom", "tag": "direct"}, {"protocol": "blackhole", "tag": "block"}],
            "routing": {"domainStrategy": "AsIs", "rules": rules}}


def wait_accepting(port, proc, limit=120.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("the process ended while loading")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.005)
    raise RuntimeError("nothing listens on %d" % port)


def one_connection(socks, host, port):
    start = time.perf_counter()
    s = harness.socks5_connect(socks, host, port, timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    b = s.recv(1)
    took = time.perf_counter() - start
    s.close()
    if b != b"o":
        raise RuntimeError("no first byte from the origin through port %d" % socks)
    return took


class Subject:
    def __init__(self, who, size):
        self.who, self.size = who, size
        self.load = self.rss_load = self.put = self.rss_put = None
        self.samples = {"host": [], "ip": []}
        self.owner = None
        self.pid = None
        self.port = None


def start_core(binary, pats, cpu, work, who):
    harness.CORE = binary
    sub = Subject(who, len(pats))
    sub.port, ctl = harness.free_port(), harness.free_port()
    core = harness.Core(None, home=os.path.join(work, "%s-%d" % (who, len(pats))), wrap=["taskset", "-c", str(cpu)])
    core.write_profile(core_profile(pats, sub.port, ctl))
    core.init()
    start = time.perf_counter()
    err = core.setup()
    sub.load = time.perf_counter() - start
    if err != "":
        raise RuntimeError("setupConfig: %r" % err)
    assert core.call("startListener") is True
    sub.owner, sub.pid = core, core.proc.pid
    harness.wait_port(sub.port, 30)
    sub.rss_load = harness.rss_kb(sub.pid)
    harness.wait_port(ctl, 30)
    c = http.client.HTTPConnection("127.0.0.1", ctl, timeout=120)
    start = time.perf_counter()
    c.request("PUT", "/configs", body="{}", headers={"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    sub.put = time.perf_counter() - start
    c.close()
    if r.status // 100 != 2:
        raise RuntimeError("PUT /configs answered %d" % r.status)
    harness.wait_port(sub.port, 30)
    sub.rss_put = harness.rss_kb(sub.pid)
    return sub


def start_v2ray(pats, merged, cpu, work):
    who = "v2ray merged" if merged else "v2ray literal"
    sub = Subject(who, len(pats))
    sub.port = harness.free_port()
    path = os.path.join(work, "v2ray-%s-%d.json" % ("merged" if merged else "literal", len(pats)))
    with open(path, "w") as f:
        json.dump(v2ray_config(pats, sub.port, merged), f)
    start = time.perf_counter()
    p = subprocess.Popen(["taskset", "-c", str(cpu), "v2ray", "-config", path], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    wait_accepting(sub.port, p)
    sub.load = time.perf_counter() - start
    sub.owner, sub.pid = p, p.pid
    sub.rss_load = harness.rss_kb(p.pid)
    return sub


def fmt_ms(xs, q):
    if not xs:
        return "-"
    xs = sorted(xs)
    v = statistics.median(xs) if q == 50 else xs[min(len(xs) - 1, int(len(xs) * q / 100))]
    return "%.2f" % (v * 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--baseline-core")
    ap.add_argument("--sizes", default="10,10000,200000")
    ap.add_argument("--conns", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default="", help="two CPUs: the proxies', the client's and origin's")
    ap.add_argument("--no-v2ray", action="store_true")
    args = ap.parse_args()
    cpus = [int(x) for x in args.cpus.split(",")] if args.cpus else sorted(os.sched_getaffinity(0))[-2:]
    proxy_cpu, client_cpu = cpus[0], cpus[-1]
    os.sched_setaffinity(0, {client_cpu})
    harness.raise_nofile()
    work = tempfile.mkdtemp(prefix="nimbra_rules_bench_")
    origin = subprocess.Popen(["taskset", "-c", str(client_cpu), sys.executable, "-c", ORIGIN],
                              stdout=subprocess.PIPE, text=True)
    origin_port = int(origin.stdout.readline())
    subjects = []
    try:
        for size in [int(x) for x in args.sizes.split(",")]:
            pats = patterns(size)
            makers = [lambda: start_core(args.core, pats, proxy_cpu, work, "core")]
            if args.baseline_core:
                makers.append(lambda: start_core(args.baseline_core, pats, proxy_cpu, work, "before"))
            if not args.no_v2ray:
                makers.append(lambda: start_v2ray(pats, False, proxy_cpu, work))
                makers.append(lambda: start_v2ray(pats, True, proxy_cpu, work))
            for make in makers:
                sub = make()
                print("%-14s %7d rules: load %.3f s, RSS %.1f MiB%s" % (
                    sub.who, size, sub.load, sub.rss_load / 1024,
                    "" if sub.put is None else ", PUT /configs %.3f s, RSS %.1f MiB" % (sub.put, sub.rss_put / 1024)),
                    flush=True)
                subjects.append(sub)
        # Warm every path once before the rounds.
        for sub in subjects:
            for target in (PROBE_HOST, PROBE_IP):
                one_connection(sub.port, target, origin_port)
        for rnd in range(args.rounds):
            print("round %d, load %s" % (rnd + 1, " ".join("%.1f" % x for x in os.getloadavg())), flush=True)
            for sub in subjects:
                for kind, target in (("host", PROBE_HOST), ("ip", PROBE_IP)):
                    for _ in range(args.conns // args.rounds or 1):
                        sub.samples[kind].append(one_connection(sub.port, target, origin_port))
        print()
        print("| rules | process | load s | RSS after load MiB | PUT /configs s | RSS after reload MiB | "
              "host median / p99 ms | IP median / p99 ms |")
        print("|---|---|---|---|---|---|---|---|")
        for sub in subjects:
            print("| %d | %s | %.3f | %.1f | %s | %s | %s / %s | %s / %s |" % (
                sub.size, sub.who, sub.load, sub.rss_load / 1024,
                "-" if sub.put is None else "%.3f" % sub.put,
                "-" if sub.rss_put is None else "%.1f" % (sub.rss_put / 1024),
                fmt_ms(sub.samples["host"], 50), fmt_ms(sub.samples["host"], 99),
                fmt_ms(sub.samples["ip"], 50), fmt_ms(sub.samples["ip"], 99)))
        print()
        print("added over the smallest profile, medians (ms):")
        smallest = {}
        for sub in subjects:
            smallest.setdefault(sub.who, sub)
        for sub in subjects:
            base = smallest[sub.who]
            if sub is base:
                continue
            print("  %-14s %7d rules: host %+.3f, IP %+.3f" % (
                sub.who, sub.size,
                (statistics.median(sub.samples["host"]) - statistics.median(base.samples["host"])) * 1000,
                (statistics.median(sub.samples["ip"]) - statistics.median(base.samples["ip"])) * 1000))
    finally:
        for sub in subjects:
            harness.end_owner(sub.owner)
        origin.kill()
        origin.wait()


if __name__ == "__main__":
    main()
