#!/usr/bin/env python3
"""Trojan, VLESS and VMess core to core against the same protocol between two
Debian peer processes, in one run: trojan 1.16 client and server, v2ray 4.34
client and server (VLESS over TLS, VMess aes-128-gcm over TCP). AnyTLS and
TrustTunnel have no Debian peer: their core pairs run beside trojan's peer
pair, the nearest protocol (one TLS connection, a password header, then the
stream; TrustTunnel carries it as an HTTP/2 CONNECT stream). Sudoku has no
Debian peer either: its core pair runs beside v2ray's VMess pair over plain
TCP (an obfuscated AEAD stream without TLS). mieru (TCP underlay, and with
"mieru-udp" its UDP underlay) has none either and runs beside the same VMess
pair.

For each pair: single-stream download throughput from a loopback source
through the client's SOCKS5 port, and CPU seconds of both processes per GiB
relayed. Every pair is started first; then each of --rounds rounds measures
every pair in turn, --runs transfers each (3 by default), printing the
machine's load at the start of the round, and the median of each figure
over all rounds is printed at the end. --baseline-core adds the core pairs
of another build as "before", measured in the same rounds, so a change is
seen before and after on the same machine state. Figures are printed, never
asserted.

    python3 bench/stream_protocols_compare.py --core build/bench/core/NimbraCore [--mib 512] [--runs 3] [--rounds 1] [--baseline-core OLD]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402
from ssh_compare import drain, source  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")
ID = "b831381d-6324-4d53-ad4f-8cda48b30811"


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def spawn(argv, port, work, name):
    log = open(os.path.join(work, name + ".log"), "wb")
    p = subprocess.Popen(argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    if not harness.wait_port(port, 15):
        p.kill()
        raise RuntimeError("%s did not start" % name)
    return p


def measure(socks_port, src_port, pids, size):
    before = sum(cpu(p) for p in pids)
    s = harness.socks5_connect(socks_port, "127.0.0.1", src_port, timeout=120)
    got, dt = drain(s.recv)
    s.close()
    spent = sum(cpu(p) for p in pids) - before
    if got < size:
        raise RuntimeError("short transfer: %d of %d bytes" % (got, size))
    return got / dt / (1 << 20), spent / (got / (1 << 30))


def core_pair(kind, work, pki, tag="core"):
    """Two cores: A's SOCKS5 port, out through `kind` to B's listener."""
    srv_port, socks = harness.free_port(), harness.free_port()
    # The core reads certificates only below its home.
    home = os.path.join(work, "home-%s-%s" % (kind, tag))
    shutil.copytree(pki, os.path.join(home, "pki"))
    pki = os.path.join(home, "pki")
    users = {"trojan": "[{password: bench}]", "vless": "[{uuid: %s}]" % ID, "vmess": "[{uuid: %s}]" % ID,
             "anytls": "{bench: bench}", "trusttunnel": "[{username: bench, password: bench}]",
             "sudoku": "", "mieru": "{bench: bench}", "mieru-udp": "{bench: bench}"}[kind]
    users = "key: bench" if kind == "sudoku" else "users: " + users
    tls = "" if kind in ("vmess", "sudoku") else "certificate: %s/server.pem\n    private-key: %s/server.key" % (pki, pki)
    if kind.startswith("mieru"):
        tls = "transport: %s" % ("UDP" if kind == "mieru-udp" else "TCP")
    b = harness.Core("""
mode: rule
log-level: warning
listeners:
  - name: in
    type: {ltype}
    listen: 127.0.0.1
    port: {port}
    {tls}
    {users}
rules:
  - MATCH,DIRECT
""".format(ltype=kind.split("-")[0], port=srv_port, tls=tls, users=users), home=home)
    proxy = {"trojan": "type: trojan, password: bench, sni: localhost, skip-cert-verify: true",
             "vless": "type: vless, uuid: %s, tls: true, servername: localhost, skip-cert-verify: true" % ID,
             "vmess": "type: vmess, uuid: %s, alterId: 0, cipher: aes-128-gcm" % ID,
             "anytls": "type: anytls, password: bench, sni: localhost, skip-cert-verify: true",
             "trusttunnel": "type: trusttunnel, username: bench, password: bench, sni: localhost, skip-cert-verify: true",
             "sudoku": "type: sudoku, key: bench",
             "mieru": "type: mieru, transport: TCP, username: bench, password: bench",
             "mieru-udp": "type: mieru, transport: UDP, username: bench, password: bench"}[kind]
    a = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, server: 127.0.0.1, port: {port}, {proxy}}}
rules:
  - MATCH,p
""".format(socks=socks, port=srv_port, proxy=proxy))
    if kind != "mieru-udp":
        harness.wait_port(srv_port, 10)
    harness.wait_port(socks, 10)
    return socks, [a, b], [a.proc.pid, b.proc.pid]


def peer_pair(kind, work, pki):
    srv_port, socks = harness.free_port(), harness.free_port()
    # Sudoku has no Debian peer: VMess over plain TCP is the nearest (an
    # obfuscated AEAD stream without TLS).
    if kind in ("sudoku", "mieru", "mieru-udp"):
        kind = "vmess"
    if kind in ("trojan", "anytls", "trusttunnel"):
        sconf = {"run_type": "server", "local_addr": "127.0.0.1", "local_port": srv_port,
                 "remote_addr": "127.0.0.1", "remote_port": 9, "password": ["bench"], "log_level": 3,
                 "ssl": {"cert": pki + "/server.pem", "key": pki + "/server.key"}}
        cconf = {"run_type": "client", "local_addr": "127.0.0.1", "local_port": socks,
                 "remote_addr": "127.0.0.1", "remote_port": srv_port, "password": ["bench"], "log_level": 3,
                 "ssl": {"verify": False, "sni": "localhost"}}
        argv = lambda path: ["trojan", "-c", path]  # noqa: E731
    else:
        stream = {"network": "tcp"}
        if kind == "vless":
            stream = {"network": "tcp", "security": "tls", "tlsSettings": {"certificates": [
                {"certificateFile": pki + "/server.pem", "keyFile": pki + "/server.key"}]}}
        clients = [{"id": ID}] if kind == "vless" else [{"id": ID, "alterId": 0}]
        sconf = {"log": {"loglevel": "none"}, "inbounds": [{"listen": "127.0.0.1", "port": srv_port, "protocol": kind,
                 "settings": {"clients": clients, "decryption": "none"} if kind == "vless" else {"clients": clients},
                 "streamSettings": stream}], "outbounds": [{"protocol": "freedom"}]}
        user = {"id": ID, "encryption": "none"} if kind == "vless" else {"id": ID, "alterId": 0, "security": "aes-128-gcm"}
        cstream = {"network": "tcp"}
        if kind == "vless":
            cstream = {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "localhost", "allowInsecure": True}}
        cconf = {"log": {"loglevel": "none"}, "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks"}],
                 "outbounds": [{"protocol": kind, "settings": {"vnext": [
                     {"address": "127.0.0.1", "port": srv_port, "users": [user]}]}, "streamSettings": cstream}]}
        argv = lambda path: ["v2ray", "-config", path]  # noqa: E731
    procs = []
    for name, conf, port in (("server", sconf, srv_port), ("client", cconf, socks)):
        path = os.path.join(work, "%s-%s.json" % (kind, name))
        with open(path, "w") as f:
            json.dump(conf, f)
        procs.append(spawn(argv(path), port, work, "%s-%s" % (kind, name)))
    return socks, procs, [p.pid for p in procs]


def stop(owners):
    for o in owners:
        harness.end_owner(o)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--kinds", default="trojan,vless,vmess,anytls,trusttunnel,sudoku")
    ap.add_argument("--runs", type=int, default=3, help="transfers per pair in each round")
    ap.add_argument("--baseline-core", help="another NimbraCore (say, the last release) whose core pairs run "
                    "beside the others as \"before\"")
    ap.add_argument("--rounds", type=int, default=1,
                    help="rounds, each measuring every pair in turn, so a change in the machine's load "
                         "falls on both pairs of a protocol alike")
    args = ap.parse_args()
    harness.CORE = args.core
    work = tempfile.mkdtemp(prefix="nimbra_stream_bench_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True)
    size = args.mib << 20
    src = source(size)
    pairs = []  # (kind, who, socks port, owners, pids)
    samples = {}
    try:
        for kind in args.kinds.split(","):
            peer = "trojan" if kind in ("trojan", "anytls", "trusttunnel") else "v2ray"
            makers = [("core", args.core), (peer, None)]
            if args.baseline_core:
                makers.insert(1, ("before", args.baseline_core))
            for who, core in makers:
                harness.CORE = core or args.core
                if core:
                    port, owners, pids = core_pair(kind, work, pki, who)
                else:
                    port, owners, pids = peer_pair(kind, work, pki)
                pairs.append((kind, who, port, owners, pids))
        for rnd in range(args.rounds):
            print("round %d, load %s" % (rnd + 1, " ".join("%.1f" % x for x in os.getloadavg())), flush=True)
            for kind, who, port, _, pids in pairs:
                for _ in range(args.runs):
                    mibs, c = measure(port, src.getsockname()[1], pids, size)
                    samples.setdefault((kind, who), []).append((mibs, c))
                    print("  %-12s %-8s %8.1f MiB/s %8.2f CPU s per GiB" % (kind, who, mibs, c), flush=True)
    finally:
        for pair in pairs:
            stop(pair[3])
        shutil.rmtree(work, ignore_errors=True)
    print("\nmedians of %d transfers per pair, load at the end %s" %
          (args.rounds * args.runs, " ".join("%.1f" % x for x in os.getloadavg())))
    print("%-12s %-8s %12s %14s" % ("protocol", "pair", "MiB/s", "CPU s per GiB"))
    by = {}
    for (kind, who), runs in samples.items():
        mibs, c = statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)
        by.setdefault(kind, {})[who] = (mibs, c)
        print("%-12s %-8s %12.1f %14.2f" % (kind, who, mibs, c))
    for kind, d in by.items():
        peers = [v for k, v in d.items() if k not in ("core", "before")]
        if not peers:
            continue
        for who in ("core", "before"):
            if who in d:
                print("%s %s: throughput x%.2f, CPU per GiB x%.2f against the peer pair" %
                      (kind, who, d[who][0] / peers[0][0], d[who][1] / peers[0][1] if peers[0][1] else float("nan")))

if __name__ == "__main__":
    main()
