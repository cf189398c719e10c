#!/usr/bin/env python3
"""Hysteria2 and TUIC core to core beside a VMess core pair and the plain
QUIC stream, in one run. Debian packages no Hysteria2 or TUIC peer, so
there is no peer pair: the plain QUIC stream of our own transport
(bench_quic's BM_OurStream, client and server on one thread each) is what
the QUIC protocols are held against, and VMess over TCP (no TLS) is the
stream protocol of the same cores. Hysteria2 runs three ways: the local
controller (no rates), Brutal (the client's `up` against the server's
`down`), and Brutal under Salamander.

For each pair: single-stream download throughput from a loopback source
through the client's SOCKS5 port, CPU seconds per GiB relayed of the client
core and of the server core, and UDP datagrams per second echoed through a
SOCKS5 UDP association (a window of datagrams in flight). Each figure is
the median of --runs runs (3 by default); figures are printed, never
asserted.

With --baseline-core (and --baseline-quic-bench) a second build runs the
same pairs in the same run, each pair on both cores in turn, its rows
printed beside the first build's.

    python3 bench/quic_protocols_compare.py --core build/bench/core/NimbraCore \
        [--quic-bench build/bench/bench_quic] [--mib 256] [--runs 3] [--only tuic5,vmess] \
        [--baseline-core OLD/NimbraCore] [--baseline-quic-bench OLD/bench_quic]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from fixtures import UdpEcho  # noqa: E402
from ssh_compare import drain, source  # noqa: E402
from stream_protocols_compare import ID, MAKE_CERTS, cpu  # noqa: E402

PAIRS = {
    # name: (listener keys, proxy keys, over QUIC)
    "tuic": ("type: tuic, token: [bench]", "type: tuic, token: bench, udp: true", True),
    "tuic5": ("type: tuic, users: {3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b: bench}",
              "type: tuic, uuid: 3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b, password: bench, udp: true", True),
    "tuic5-cubic": ("type: tuic, users: {3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b: bench}, congestion-controller: cubic",
                    "type: tuic, uuid: 3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b, password: bench, udp: true, "
                    "congestion-controller: cubic", True),
    "hysteria2": ("type: hysteria2, users: {u: bench}", "type: hysteria2, password: bench", True),
    "hysteria2-brutal": ("type: hysteria2, users: {u: bench}, down: 2 Gbps",
                         "type: hysteria2, password: bench, up: 2 Gbps, down: 2 Gbps", True),
    "hysteria2-salamander": ("type: hysteria2, users: {u: bench}, down: 2 Gbps, obfs: salamander, "
                             "obfs-password: bench-obfs",
                             "type: hysteria2, password: bench, up: 2 Gbps, down: 2 Gbps, obfs: salamander, "
                             "obfs-password: bench-obfs", True),
    "vmess": ("type: vmess, users: [{uuid: %s}]" % ID, "type: vmess, uuid: %s, alterId: 0, cipher: aes-128-gcm, "
              "udp: true" % ID, False),
}


def core_pair(name, work, pki):
    listen, proxy, quic = PAIRS[name]
    srv_port, socks = harness.free_port(socket.SOCK_DGRAM if quic else socket.SOCK_STREAM), harness.free_port()
    home = os.path.join(work, "home-" + name)
    shutil.copytree(pki, os.path.join(home, "pki"))
    pki = os.path.join(home, "pki")
    tls = ", certificate: {pki}/server.pem, private-key: {pki}/server.key".format(pki=pki) if quic else ""
    b = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, {listen}, listen: 127.0.0.1, port: {port}{tls}}}
rules:
  - MATCH,DIRECT
""".format(listen=listen, port=srv_port, tls=tls), home=home)
    tls = ", sni: localhost, skip-cert-verify: true" if quic else ""
    a = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, server: 127.0.0.1, port: {port}, {proxy}{tls}}}
rules:
  - MATCH,p
""".format(socks=socks, port=srv_port, proxy=proxy, tls=tls))
    harness.wait_port(socks, 10)
    if quic:
        time.sleep(0.3)  # the server's UDP socket has no port to wait for
    else:
        harness.wait_port(srv_port, 10)
    return socks, [a, b], (a.proc.pid, b.proc.pid)


def measure_sides(socks_port, src_port, pids, size):
    """MiB/s of one download, and CPU seconds per GiB of the client core and
    of the server core."""
    before = [cpu(p) for p in pids]
    s = harness.socks5_connect(socks_port, "127.0.0.1", src_port, timeout=120)
    got, dt = drain(s.recv)
    s.close()
    spent = [cpu(p) - b for p, b in zip(pids, before)]
    if got < size:
        raise RuntimeError("short transfer: %d of %d bytes" % (got, size))
    gib = got / (1 << 30)
    return got / dt / (1 << 20), spent[0] / gib, spent[1] / gib


def plain_quic(path, runs):
    """bench_quic's one stream: MiB/s and CPU s per GiB of client and server."""
    rows = []
    for _ in range(runs):
        p = subprocess.run([path, "--benchmark_filter=BM_OurStream", "--benchmark_format=json"],
                           capture_output=True, timeout=600)
        if p.returncode != 0:
            raise RuntimeError("bench_quic failed: " + p.stderr.decode(errors="replace")[-500:])
        for b in json.loads(p.stdout)["benchmarks"]:
            if b.get("run_type", "iteration") == "iteration" and "bytes_per_second" in b:
                rows.append((b["bytes_per_second"] / (1 << 20), b["client_cpu_s_per_GiB"],
                             b["server_cpu_s_per_GiB"]))
    return tuple(statistics.median(r[i] for r in rows) for i in range(3))


def udp_rate(socks_port, echo_port, count=20000, window=64, size=512):
    """Datagrams per second echoed through a UDP association, `window` in
    flight; lost ones are given up after a quiet second."""
    ctl = socket.create_connection(("127.0.0.1", socks_port), timeout=10)
    ctl.sendall(b"\x05\x01\x00")
    harness.recv_exact(ctl, 2)
    ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    rep = harness.recv_exact(ctl, 10)
    relay = ("127.0.0.1", struct.unpack("!H", rep[8:10])[0])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1.0)
    head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", echo_port)
    payload = head + b"\x5a" * size
    sent = got = 0
    start = time.monotonic()
    while sent < min(window, count):
        u.sendto(payload, relay)
        sent += 1
    while got < sent:
        try:
            u.recvfrom(65535)
        except socket.timeout:
            break
        got += 1
        if sent < count:
            u.sendto(payload, relay)
            sent += 1
    dt = time.monotonic() - start
    u.close()
    ctl.close()
    return got / dt, sent - got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--quic-bench", default="", help="bench_quic, for the plain QUIC stream")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated pairs (default: all)")
    ap.add_argument("--baseline-core", default="", help="a second NimbraCore, measured beside --core")
    ap.add_argument("--baseline-quic-bench", default="", help="the second build's bench_quic")
    args = ap.parse_args()
    builds = [("", args.core, args.quic_bench)]
    if args.baseline_core:
        builds.append((" (baseline)", args.baseline_core, args.baseline_quic_bench))
    work = tempfile.mkdtemp(prefix="nimbra_quic_bench_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True)
    size = args.mib << 20
    src = source(size)
    echo = UdpEcho()
    rows = []
    try:
        for name in PAIRS:
            if args.only and name not in args.only.split(","):
                continue
            for label, core, _ in builds:
                harness.CORE = core
                port, owners, pids = core_pair(name, work, pki)
                try:
                    runs = [measure_sides(port, src.getsockname()[1], pids, size) for _ in range(args.runs)]
                    udp = [udp_rate(port, echo.port) for _ in range(args.runs)]
                    rows.append((name + label,) + tuple(statistics.median(r[i] for r in runs) for i in range(3)) +
                                (statistics.median(u[0] for u in udp), max(u[1] for u in udp)))
                finally:
                    for o in owners:
                        o.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    bases = {label: plain_quic(bench, args.runs) for label, _, bench in builds if bench}
    print("\n%-33s %10s %16s %16s %12s %6s" % ("pair", "MiB/s", "client CPU s/GiB", "server CPU s/GiB",
                                               "UDP dgram/s", "lost"))
    for label, base in bases.items():
        print("%-33s %10.1f %16.2f %16.2f %12s %6s" % (("plain QUIC stream" + label,) + base + ("-", "-")))
    for name, mibs, cc, sc, dps, lost in rows:
        print("%-33s %10.1f %16.2f %16.2f %12.0f %6d" % (name, mibs, cc, sc, dps, lost))
    by = {r[0]: r for r in rows}
    for name, mibs, cc, sc, dps, _ in rows:
        label = next((b[0] for b in builds[1:] if name.endswith(b[0])), "")
        if label in bases:
            print("%s: throughput x%.2f of the plain QUIC stream%s" % (name, mibs / bases[label][0], label))
        vmess = "vmess" + label
        if vmess in by and name != vmess:
            v = by[vmess]
            print("%s: throughput x%.2f, UDP rate x%.2f of the vmess pair%s" % (name, mibs / v[1], dps / v[4], label))


if __name__ == "__main__":
    main()
