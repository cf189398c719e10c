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
the median of --rounds rounds (3 by default); figures are printed, never
asserted.

With --baseline-core (and --baseline-quic-bench) a second build runs the
same pairs in the same run. The rounds interleave: each round measures
every pair on each build in turn (and the plain stream of each build), so
a change in the machine's load falls on both sides alike; the load average
is printed before each round.

    python3 bench/quic_protocols_compare.py --core build/bench/core/NimbraCore \
        [--quic-bench build/bench/bench_quic] [--mib 256] [--rounds 3] [--only tuic5,vmess] \
        [--baseline-core OLD/NimbraCore] [--baseline-quic-bench OLD/bench_quic] [--no-udp]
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
    home = tempfile.mkdtemp(prefix="home-%s-" % name, dir=work)  # one per core pair: rounds start afresh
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


def plain_quic(path):
    """bench_quic's one stream: MiB/s and CPU s per GiB of client and server."""
    p = subprocess.run([path, "--benchmark_filter=BM_OurStream", "--benchmark_format=json"],
                       capture_output=True, timeout=600)
    if p.returncode != 0:
        raise RuntimeError("bench_quic failed: " + p.stderr.decode(errors="replace")[-500:])
    rows = [(b["bytes_per_second"] / (1 << 20), b["client_cpu_s_per_GiB"], b["server_cpu_s_per_GiB"])
            for b in json.loads(p.stdout)["benchmarks"]
            if b.get("run_type", "iteration") == "iteration" and "bytes_per_second" in b]
    return tuple(statistics.median(r[i] for r in rows) for i in range(3))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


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
    ap.add_argument("--rounds", "--runs", dest="rounds", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated pairs (default: all)")
    ap.add_argument("--no-udp", action="store_true", help="skip the UDP echo rate")
    ap.add_argument("--baseline-core", default="", help="a second NimbraCore, measured beside --core")
    ap.add_argument("--baseline-quic-bench", default="", help="the second build's bench_quic")
    args = ap.parse_args()
    builds = [("", args.core, args.quic_bench)]
    if args.baseline_core:
        builds.append((" (baseline)", args.baseline_core, args.baseline_quic_bench))
    names = [n for n in PAIRS if not args.only or n in args.only.split(",")]
    work = tempfile.mkdtemp(prefix="nimbra_quic_bench_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True)
    size = args.mib << 20
    src = source(size)
    echo = UdpEcho()
    downloads = {}  # row name -> [(MiB/s, client s/GiB, server s/GiB)]
    udps = {}       # row name -> [(datagrams/s, lost)]
    try:
        for rnd in range(args.rounds):
            print("round %d of %d, load average %s" % (rnd + 1, args.rounds, load()), flush=True)
            for label, _, bench in builds:
                if bench:
                    downloads.setdefault("plain QUIC stream" + label, []).append(plain_quic(bench))
            for name in names:
                for label, core, _ in builds:
                    harness.CORE = core
                    port, owners, pids = core_pair(name, work, pki)
                    try:
                        downloads.setdefault(name + label, []).append(
                            measure_sides(port, src.getsockname()[1], pids, size))
                        if not args.no_udp:
                            udps.setdefault(name + label, []).append(udp_rate(port, echo.port))
                    finally:
                        for o in owners:
                            o.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("load average at the end %s" % load())
    med = {k: tuple(statistics.median(r[i] for r in v) for i in range(3)) for k, v in downloads.items()}
    print("\n%-33s %10s %16s %16s %12s %6s" % ("pair", "MiB/s", "client CPU s/GiB", "server CPU s/GiB",
                                               "UDP dgram/s", "lost"))
    for row, (mibs, cc, sc) in med.items():
        u = udps.get(row)
        dps = "%.0f" % statistics.median(x[0] for x in u) if u else "-"
        lost = "%d" % max(x[1] for x in u) if u else "-"
        print("%-33s %10.1f %16.2f %16.2f %12s %6s" % (row, mibs, cc, sc, dps, lost))
    for label, _, _ in builds:
        base = med.get("plain QUIC stream" + label)
        vmess = med.get("vmess" + label)
        for name in names:
            row = med.get(name + label)
            if base and row:
                print("%s%s: throughput x%.2f, CPU/GiB x%.2f client, x%.2f server of the plain QUIC stream" %
                      (name, label, row[0] / base[0], row[1] / base[1], row[2] / base[2]))
            if vmess and row and name != "vmess":
                print("%s%s: throughput x%.2f of the vmess pair" % (name, label, row[0] / vmess[0]))


if __name__ == "__main__":
    main()
