#!/usr/bin/env python3
"""The carriers that run over HTTP/2 in TLS and over HTTP/3 on QUIC, core to
core in one run: TrustTunnel (a proxy's quic against a listener's udp
network) and VLESS over split HTTP in stream-up and packet-up modes (alpn
h2 against alpn h3). No other program speaks these, so the HTTP/2 row of
each is the reference.

For each pair and direction: one single-stream transfer through the
client's SOCKS5 port, down (a loopback source sends, the client reads) and
up (the client sends, a loopback sink counts and answers once it has
everything), with the CPU seconds per GiB of the client core and of the
server core apart. Every pair is started first; then each of --rounds
rounds measures every pair and direction in turn, printing the machine's
load at the start of the round, so a busy spell falls on all pairs alike;
the medians over all rounds are printed at the end. --baseline-core adds
the same pairs on another build as "before", measured in the same rounds.
Figures are printed, never asserted.

    python3 bench/h3_carriers_compare.py --core build/test/core/NimbraCore [--mib 256] [--rounds 3]
        [--only tt-h2,tt-h3] [--dirs down,up] [--baseline-core OLD]
"""
import argparse
import os
import shutil
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from ssh_compare import drain, source  # noqa: E402
from stream_protocols_compare import ID, cpu  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")
TT_IN = "type: trusttunnel, users: [{username: u, password: p}]"
TT_OUT = "type: trusttunnel, username: u, password: p, sni: localhost, skip-cert-verify: true"
XH_IN = "type: vless, users: [{uuid: %s}], xhttp-config: {path: /x}" % ID
XH_OUT = "type: vless, uuid: %s, tls: true, servername: localhost, skip-cert-verify: true, network: xhttp" % ID
PAIRS = {
    # name: (listener keys, proxy keys)
    "tt-h2": (TT_IN, TT_OUT),
    "tt-h3": (TT_IN + ", network: [udp]", TT_OUT + ", quic: true"),
    "xhttp-h2-stream-up": (XH_IN, XH_OUT + ", xhttp-opts: {path: /x, mode: stream-up}"),
    "xhttp-h3-stream-up": (XH_IN, XH_OUT + ", alpn: [h3], xhttp-opts: {path: /x, mode: stream-up}"),
    "xhttp-h2-packet-up": (XH_IN, XH_OUT + ", xhttp-opts: {path: /x, mode: packet-up}"),
    "xhttp-h3-packet-up": (XH_IN, XH_OUT + ", alpn: [h3], xhttp-opts: {path: /x, mode: packet-up}"),
}
CHUNK = b"\x5a" * (1 << 20)


def core_pair(name, work, who, core):
    listen, proxy = PAIRS[name]
    # Each server its own home (where the core reads files), holding the certificate.
    home = os.path.join(work, "home-%s-%s" % (name, who))
    shutil.copytree(os.path.join(work, "pki"), os.path.join(home, "pki"))
    harness.CORE = core
    srv_port, socks = harness.free_port(), harness.free_port()
    b = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, listen: 127.0.0.1, port: {port}, certificate: {cert}, private-key: {key}, {listen}}}
rules:
  - MATCH,DIRECT
""".format(port=srv_port, listen=listen, cert=os.path.join(home, "pki", "server.pem"),
           key=os.path.join(home, "pki", "server.key")), home=home)
    a = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, server: 127.0.0.1, port: {port}, {proxy}}}
rules:
  - MATCH,p
""".format(socks=socks, port=srv_port, proxy=proxy))
    harness.wait_port(socks, 10)
    if name == "tt-h3":  # its listener holds no TCP port
        harness.until(lambda: udp_bound(srv_port), 10, 0.05)
    else:
        harness.wait_port(srv_port, 10)
    return socks, [a, b], (a.proc.pid, b.proc.pid)


def udp_bound(port):
    with open("/proc/net/udp") as f:
        return any(":%04X " % port in line.split()[1] + " " for line in f.readlines()[1:])


class Sink(socketserver.ThreadingTCPServer):
    """Reads `size` bytes from every connection, then answers one byte."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, size):
        self.size = size
        super().__init__(("127.0.0.1", 0), SinkHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class SinkHandler(socketserver.BaseRequestHandler):
    def handle(self):
        left = self.server.size
        while left > 0:
            b = self.request.recv(1 << 20)
            if not b:
                return
            left -= len(b)
        self.request.sendall(b"k")


def push(s, size):
    """Sends size bytes; done when the sink says it has them all."""
    t0 = time.perf_counter()
    left = size
    while left > 0:
        left -= s.send(CHUNK[:min(left, len(CHUNK))])
    got = size if s.recv(1) == b"k" else 0
    return got, time.perf_counter() - t0


def measure(direction, socks_port, target_port, pids, size):
    """MiB/s and the CPU seconds per GiB of the client and the server core."""
    before = [cpu(p) for p in pids]
    s = harness.socks5_connect(socks_port, "127.0.0.1", target_port, timeout=120)
    got, dt = drain(s.recv) if direction == "down" else push(s, size)
    s.close()
    if got < size:
        raise RuntimeError("short transfer: %d of %d bytes" % (got, size))
    gib = got / (1 << 30)
    return (got / dt / (1 << 20),) + tuple((cpu(p) - b) / gib for p, b in zip(pids, before))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--baseline-core", help="another NimbraCore whose pairs run beside the others as \"before\"")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--only", default="", help="comma-separated pairs (default: all)")
    ap.add_argument("--dirs", default="down,up", help="down, up or both")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="nimbra_h3_bench_")
    subprocess.run(["sh", MAKE_CERTS, os.path.join(work, "pki")], check=True, capture_output=True)
    size = args.mib << 20
    src, snk = source(size), Sink(size)
    target = {"down": src.getsockname()[1], "up": snk.server_address[1]}
    dirs = args.dirs.split(",")
    builds = [("core", args.core)] + ([("before", args.baseline_core)] if args.baseline_core else [])
    pairs = []  # (name, who, socks port, owners, pids)
    samples = {}
    try:
        for name in PAIRS:
            if args.only and name not in args.only.split(","):
                continue
            for who, core in builds:
                port, owners, pids = core_pair(name, work, who, core)
                pairs.append((name, who, port, owners, pids))
        for rnd in range(args.rounds):
            print("round %d, load %s" % (rnd + 1, " ".join("%.1f" % x for x in os.getloadavg())), flush=True)
            for d in dirs:
                for name, who, port, _, pids in pairs:
                    r = measure(d, port, target[d], pids, size)
                    samples.setdefault((name, who, d), []).append(r)
                    print("  %-20s %-6s %-4s %8.1f MiB/s  CPU s/GiB client %6.2f server %6.2f" %
                          ((name, who, d) + r), flush=True)
    finally:
        for p in pairs:
            for o in p[3]:
                o.close()
        src.close()
        snk.shutdown()
        snk.server_close()
        shutil.rmtree(work, ignore_errors=True)
    print("\nmedians of %d rounds, load at the end %s" %
          (args.rounds, " ".join("%.1f" % x for x in os.getloadavg())))
    print("%-20s %-6s %-4s %10s %18s %18s" % ("pair", "build", "dir", "MiB/s", "client CPU s/GiB",
                                              "server CPU s/GiB"))
    med = {}
    for key, runs in samples.items():
        med[key] = tuple(statistics.median(r[i] for r in runs) for i in range(3))
        print("%-20s %-6s %-4s %10.1f %18.2f %18.2f" % (key + med[key]))
    print()
    for (name, who, d), (mibs, cc, sc) in med.items():
        ref = med.get((name.replace("-h3", "-h2"), who, d))
        if "-h3" in name and ref:
            print("%-20s %-6s %-4s throughput x%.2f, CPU per GiB client x%.2f server x%.2f against HTTP/2" %
                  (name, who, d, mibs / ref[0], cc / ref[1] if ref[1] else float("nan"),
                   sc / ref[2] if ref[2] else float("nan")))
    for (name, who, d), (mibs, cc, sc) in med.items():
        old = med.get((name, "before", d))
        if who == "core" and old:
            print("%-20s %-4s after/before: throughput x%.2f, CPU per GiB client x%.2f server x%.2f" %
                  (name, d, mibs / old[0], cc / old[1] if old[1] else float("nan"),
                   sc / old[2] if old[2] else float("nan")))


if __name__ == "__main__":
    main()
