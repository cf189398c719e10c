#!/usr/bin/env python3
"""Shadowsocks side by side in one run, for aes-128-gcm and
chacha20-ietf-poly1305: core to core (our client and our server), the Debian
pair ss-local -> ss-server, our client against ss-server and ss-local
against our server; then 2022-blake3-aes-128-gcm core to core. Three ceilings
come first: the load generator straight to its sink, through its plain
blocking SOCKS5 forwarder (one relay hop, two threads), and through the core
relaying DIRECT.

For each pair: single-stream download throughput from the compiled sink
(bench_compare_loadgen) through the client's SOCKS5 port, and CPU seconds per
GiB of the client and of the server process apart. Every pair runs --runs
times, the rounds interleaved so a busy spell touches all pairs alike; the
median of each figure is printed, never asserted.

    python3 bench/shadowsocks_compare.py [--build build/test] [--mib 1024] [--runs 3]
        [--methods chacha20-ietf-poly1305]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import harness  # noqa: E402
from stream_protocols_compare import cpu, spawn  # noqa: E402

KEY16 = "AAECAwQFBgcICQoLDA0ODw=="
METHODS = ("aes-128-gcm", "chacha20-ietf-poly1305")
SS2022 = "2022-blake3-aes-128-gcm"
CEILING = "-"


def core_socks(rules, proxies=""):
    socks = harness.free_port()
    c = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
{proxies}rules:
  - {rules}
""".format(socks=socks, proxies=proxies, rules=rules))
    harness.wait_port(socks, 10)
    return socks, c, c.proc.pid


def core_server(method, password):
    port = harness.free_port()
    c = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, type: shadowsocks, listen: 127.0.0.1, port: {port}, cipher: {method}, password: "{pw}", udp: false}}
rules:
  - MATCH,DIRECT
""".format(port=port, method=method, pw=password))
    harness.wait_port(port, 10)
    return port, c, c.proc.pid


def core_client(server_port, method, password):
    return core_socks("MATCH,p", """proxies:
  - {{name: p, type: ss, server: 127.0.0.1, port: {port}, cipher: {method}, password: "{pw}"}}
""".format(port=server_port, method=method, pw=password))


def libev_server(method, password, work):
    port = harness.free_port()
    p = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method], port, work,
              "ss-server-%d" % port)
    return port, p, p.pid


def libev_client(server_port, method, password, work):
    socks = harness.free_port()
    p = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(socks), "-b", "127.0.0.1",
               "-k", password, "-m", method], socks, work, "ss-local-%d" % socks)
    return socks, p, p.pid


class Sink:
    """The compiled data server (mode "sink": sends each connection the length
    it asks for), or its plain SOCKS5 forwarder (mode "fwd")."""

    def __init__(self, loadgen, mode="sink"):
        self.proc = subprocess.Popen([loadgen, mode], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.pid = self.proc.pid

    def close(self):
        self.proc.kill()
        self.proc.wait()


def measure(loadgen, socks_port, sink_port, client_pid, server_pid, size):
    """One download of size bytes; socks_port None goes straight to the sink."""
    pids = [p for p in (client_pid, server_pid) if p]
    before = [cpu(p) for p in pids]
    proxy = "127.0.0.1:%d" % socks_port if socks_port else "none"
    out = subprocess.run([loadgen, "stream", proxy, "127.0.0.1:%d" % sink_port, "1", str(size)],
                         capture_output=True, text=True, timeout=600)
    fields = dict(kv.split("=", 1) for kv in out.stdout.split())
    got, dt = int(fields.get("bytes", 0)), float(fields.get("seconds", 0))
    if out.returncode != 0 or got < size:
        raise RuntimeError("short transfer: %d of %d bytes %s" % (got, size, out.stderr.strip()))
    gib = got / (1 << 30)
    spent = [(cpu(p) - b) / gib for p, b in zip(pids, before)]
    ccpu = spent[0] if client_pid else 0.0
    scpu = spent[-1] if server_pid else 0.0
    return got / dt / (1 << 20), ccpu, scpu


def seal_cost(method):
    """OpenSSL's seal alone at full chunk size (s/GiB), the floor under any
    framing of the method; None when openssl cannot tell."""
    name = {"aes-128-gcm": "aes-128-gcm", "chacha20-ietf-poly1305": "chacha20-poly1305"}[method]
    out = subprocess.run(["openssl", "speed", "-evp", name, "-bytes", "16384", "-seconds", "1"],
                         capture_output=True, text=True).stdout.strip().splitlines()
    try:
        return (1 << 30) / (float(out[-1].split()[-1].rstrip("k")) * 1000)
    except (IndexError, ValueError):
        return None


stop = harness.end_owner


def run_plan(plan, loadgen, sink, work, size):
    method, label, client, server = plan
    if method == CEILING:
        if client == "none":
            return measure(loadgen, None, sink.port, None, None, size)
        if client == "fwd":
            fwd = Sink(loadgen, "fwd")
            try:
                return measure(loadgen, fwd.port, sink.port, fwd.pid, None, size)
            finally:
                fwd.close()
        cport, co, cpid = core_socks("MATCH,DIRECT")
        try:
            return measure(loadgen, cport, sink.port, cpid, None, size)
        finally:
            stop(co)
    pw = KEY16 if method.startswith("2022") else "bench"
    owners = []
    try:
        if server == "core":
            sport, so, spid = core_server(method, pw)
        else:
            sport, so, spid = libev_server(method, pw, work)
        owners.append(so)
        if client == "core":
            cport, co, cpid = core_client(sport, method, pw)
        else:
            cport, co, cpid = libev_client(sport, method, pw, work)
        owners.append(co)
        return measure(loadgen, cport, sink.port, cpid, spid, size)
    finally:
        for o in reversed(owners):
            stop(o)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build", "test"))
    ap.add_argument("--core")
    ap.add_argument("--loadgen")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--methods", default=",".join(METHODS + (SS2022,)),
                    help="comma-separated subset of the methods compared")
    args = ap.parse_args()
    harness.CORE = args.core or os.path.join(args.build, "core", "NimbraCore")
    loadgen = args.loadgen or os.path.join(args.build, "bench", "bench_compare_loadgen")
    chosen = args.methods.split(",")
    work = tempfile.mkdtemp(prefix="nimbra_ss_bench_")
    size = args.mib << 20
    plans = [(CEILING, "loadgen direct", "none", "none"), (CEILING, "loadgen SOCKS5 fwd", "fwd", "none"),
             (CEILING, "core DIRECT", "core", "none")]
    for m in METHODS:
        if m in chosen:
            plans += [(m, "core -> core", "core", "core"), (m, "ss-local -> ss-server", "libev", "libev"),
                      (m, "core -> ss-server", "core", "libev"), (m, "ss-local -> core", "libev", "core")]
    if SS2022 in chosen:
        plans.append((SS2022, "core -> core", "core", "core"))
        if "aes-128-gcm" not in chosen:
            plans.append(("aes-128-gcm", "core -> core", "core", "core"))
    samples = {p: [] for p in plans}
    sink = Sink(loadgen)
    try:
        for _ in range(args.runs):
            for plan in plans:
                samples[plan].append(run_plan(plan, loadgen, sink, work, size))
    finally:
        sink.close()
        shutil.rmtree(work, ignore_errors=True)
    print("\n%-24s %-22s %10s %16s %16s" % ("method", "pair", "MiB/s", "client CPU s/GiB", "server CPU s/GiB"))
    by = {}
    for plan in plans:
        method, label = plan[0], plan[1]
        mibs, ccpu, scpu = (statistics.median(col) for col in zip(*samples[plan]))
        by[(method, label)] = (mibs, ccpu, scpu)
        print("%-24s %-22s %10.1f %16.2f %16.2f" % (method, label, mibs, ccpu, scpu))
    print()
    for m in METHODS:
        cc, ll = by.get((m, "core -> core")), by.get((m, "ss-local -> ss-server"))
        cs, lc = by.get((m, "core -> ss-server")), by.get((m, "ss-local -> core"))
        if cc and ll:
            print("%s: core-to-core throughput x%.2f of the Debian pair (target >= 3)" % (m, cc[0] / ll[0]))
        if cs and ll:
            print("%s: our client's CPU per GiB against ss-server x%.2f of ss-local's (target <= 0.25)" %
                  (m, cs[1] / ll[1]))
        if lc and ll:
            print("%s: our server's CPU per GiB with ss-local x%.2f of ss-server's (target <= 0.25)" %
                  (m, lc[2] / ll[2]))
        ceiling, cost = by.get((CEILING, "core DIRECT")), seal_cost(m) if cs or lc else None
        if ceiling and ll:
            print("%s: the core's DIRECT relay alone x%.2f of the Debian pair" % (m, ceiling[0] / ll[0]))
        if cost and ll:
            print("%s: OpenSSL's seal alone %.2f s/GiB at 16 KiB; the CPU targets are %.2f (client), %.2f (server)" %
                  (m, cost, ll[1] / 4, ll[2] / 4))
    t22, t = by.get((SS2022, "core -> core")), by.get(("aes-128-gcm", "core -> core"))
    if t22 and t:
        print("%s core to core: throughput x%.2f, client CPU x%.2f of aes-128-gcm" %
              (SS2022, t22[0] / t[0], t22[1] / t[1]))


if __name__ == "__main__":
    main()
