#!/usr/bin/env python3
"""Hysteria2 core to core beside the TUIC pairs, in one run. Debian packages
no Hysteria2 server or client, so there is no peer pair: TUIC (versions 4
and 5, over the same QUIC stack) is the nearest protocol. Hysteria2 runs three
ways: the local controller (no rates), Brutal (the client's `up` against
the server's `down`), and Brutal under Salamander.

For each pair: single-stream download throughput from a loopback source
through the client's SOCKS5 port, CPU seconds of both processes per GiB
relayed, and UDP datagrams per second echoed through a SOCKS5 UDP
association (a window of datagrams in flight). Each figure is the median
of --runs runs (3 by default); figures are printed, never asserted. The
plain QUIC stream is bench_quic (bench/quic_bench.cpp).

    python3 bench/quic_protocols_compare.py --core build/bench/core/NimbraCore [--mib 256] [--runs 3]
"""
import argparse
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
from ssh_compare import source  # noqa: E402
from stream_protocols_compare import MAKE_CERTS, measure  # noqa: E402

PAIRS = {
    # name: (listener keys, proxy keys)
    "tuic": ("type: tuic, token: [bench]", "type: tuic, token: bench, udp: true"),
    "tuic5": ("type: tuic, users: {3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b: bench}",
              "type: tuic, uuid: 3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b, password: bench, udp: true"),
    "hysteria2": ("type: hysteria2, users: {u: bench}", "type: hysteria2, password: bench"),
    "hysteria2-brutal": ("type: hysteria2, users: {u: bench}, down: 2 Gbps",
                         "type: hysteria2, password: bench, up: 2 Gbps, down: 2 Gbps"),
    "hysteria2-salamander": ("type: hysteria2, users: {u: bench}, down: 2 Gbps, obfs: salamander, "
                             "obfs-password: bench-obfs",
                             "type: hysteria2, password: bench, up: 2 Gbps, down: 2 Gbps, obfs: salamander, "
                             "obfs-password: bench-obfs"),
}


def core_pair(name, work, pki):
    listen, proxy = PAIRS[name]
    srv_port, socks = harness.free_port(socket.SOCK_DGRAM), harness.free_port()
    home = os.path.join(work, "home-" + name)
    shutil.copytree(pki, os.path.join(home, "pki"))
    pki = os.path.join(home, "pki")
    b = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, {listen}, listen: 127.0.0.1, port: {port}, certificate: {pki}/server.pem,
      private-key: {pki}/server.key}}
rules:
  - MATCH,DIRECT
""".format(listen=listen, port=srv_port, pki=pki), home=home)
    a = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, server: 127.0.0.1, port: {port}, {proxy}, sni: localhost, skip-cert-verify: true}}
rules:
  - MATCH,p
""".format(socks=socks, port=srv_port, proxy=proxy))
    harness.wait_port(socks, 10)
    time.sleep(0.3)  # the server's UDP socket has no port to wait for
    return socks, [a, b], [a.proc.pid, b.proc.pid]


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
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated pairs (default: all)")
    args = ap.parse_args()
    harness.CORE = args.core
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
            port, owners, pids = core_pair(name, work, pki)
            try:
                runs = [measure(port, src.getsockname()[1], pids, size) for _ in range(args.runs)]
                udp = [udp_rate(port, echo.port) for _ in range(args.runs)]
                rows.append((name, statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs),
                             statistics.median(u[0] for u in udp), max(u[1] for u in udp)))
            finally:
                for o in owners:
                    o.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n%-22s %10s %14s %14s %8s" % ("pair (core to core)", "MiB/s", "CPU s per GiB", "UDP dgram/s", "lost"))
    by = {}
    for name, mibs, c, dps, lost in rows:
        by[name] = (mibs, c, dps)
        print("%-22s %10.1f %14.2f %14.0f %8d" % (name, mibs, c, dps, lost))
    base = by.get("tuic")
    for name, (mibs, c, dps) in by.items():
        if base and name != "tuic":
            print("%s: throughput x%.2f, CPU per GiB x%.2f, UDP rate x%.2f against tuic" %
                  (name, mibs / base[0], c / base[1] if base[1] else float("nan"), dps / base[2]))


if __name__ == "__main__":
    main()
