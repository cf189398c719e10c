#!/usr/bin/env python3
"""Brutal's goodput under random loss, core to core over a veth pair.

The Hysteria 2 server core runs in a network namespace joined to the host
by a veth pair (sub-millisecond round trip); the client core runs on the
host with `down: 40 Mbps` (5.00 MB/s), which the server's Brutal sender
holds. nftables in the namespace drops that percentage of the UDP datagrams
each way on the server's port, at random. A download from a source on the
host side through the client's SOCKS5 port is timed after a warm-up; each
figure is the median of --runs runs, in MB/s (10^6 bytes). With
--baseline-core a second build runs the same cases in the same run, each
case on both builds in turn. Figures are printed, never asserted. Needs
root and nftables.

    sudo python3 bench/brutal_loss.py --core build/test/core/NimbraCore \
        [--baseline-core OLD/NimbraCore] [--loss 0,1,5] [--seconds 8] [--runs 2]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import netns  # noqa: E402
from test_trojan import MAKE_CERTS  # noqa: E402

RATE = "40 Mbps"
RATE_MB = 5.0


class Source:
    """A TCP server on the host side that sends zeros until the peer goes."""

    def __init__(self, ip):
        self.sock = socket.socket()
        self.sock.bind((ip, 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        chunk = bytes(1 << 16)
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return

            def pump(c=c):
                try:
                    while True:
                        c.sendall(chunk)
                except OSError:
                    pass
                finally:
                    c.close()
            threading.Thread(target=pump, daemon=True).start()

    def close(self):
        self.sock.close()


def pair(core, ns, work, pki, port):
    """A server core in the namespace and a client core on the host; both
    processes and the client's SOCKS5 port."""
    harness.CORE = core
    srv_home = tempfile.mkdtemp(prefix="brutal_srv_", dir=work)
    shutil.copytree(pki, os.path.join(srv_home, "pki"))
    server = harness.Core("""
log-level: warning
listeners:
  - {{name: hy-in, type: hysteria2, listen: {ip}, port: {port}, certificate: {pki}/server.pem,
      private-key: {pki}/server.key, users: {{u: bench}}}}
rules:
  - MATCH,DIRECT
""".format(ip=ns.ns_ip, port=port, pki=os.path.join(srv_home, "pki")), home=srv_home,
        wrap=["ip", "netns", "exec", ns.ns])
    socks = harness.free_port()
    client = harness.Core("""
socks-port: {socks}
log-level: warning
proxies:
  - {{name: hy, type: hysteria2, server: {ip}, port: {port}, password: bench, sni: localhost,
      skip-cert-verify: true, up: {rate}, down: {rate}}}
rules:
  - MATCH,hy
""".format(socks=socks, ip=ns.ns_ip, port=port, rate=RATE), home=tempfile.mkdtemp(prefix="brutal_cli_", dir=work))
    if not harness.wait_port(socks, 10):
        raise RuntimeError("the client core did not listen: " + client.stderr()[-2000:])
    return server, client, socks


def goodput(socks, src, seconds, warmup=1.5):
    """MB/s of a download timed after the warm-up."""
    s = harness.socks5_connect(socks, src[0], src[1], timeout=30)
    s.settimeout(30)
    start = time.monotonic()
    counted, t0 = 0, None
    while True:
        d = s.recv(1 << 16)
        if not d:
            break
        now = time.monotonic()
        if t0 is None:
            if now - start >= warmup:
                t0 = now
            continue
        counted += len(d)
        if now - t0 >= seconds:
            break
    s.close()
    if t0 is None:
        return 0.0
    return counted / max(time.monotonic() - t0, 1e-9) / 1e6


def set_loss(ns, percent, port):
    ns.exec("nft", "delete", "table", "inet", "nimbra_loss", check=False)
    if percent > 0:
        ns.lose(percent, port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--baseline-core")
    ap.add_argument("--loss", default="0,1,5")
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    if os.geteuid() != 0 or not shutil.which("nft"):
        sys.exit("brutal_loss: needs root and nftables")
    builds = [("new", os.path.abspath(args.core))]
    if args.baseline_core:
        builds.insert(0, ("old", os.path.abspath(args.baseline_core)))
    losses = [int(x) for x in args.loss.split(",")]
    work = tempfile.mkdtemp(prefix="brutal_loss_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
    ns = netns.VethNamespace("bl", "10.233")
    src = Source(ns.host_ip)
    results = {}
    try:
        port = harness.free_port(socket.SOCK_DGRAM)
        for loss in losses:
            set_loss(ns, loss, port)
            for name, core in builds:
                samples = []
                for _ in range(args.runs):
                    server, client, socks = pair(core, ns, work, pki, port)
                    try:
                        samples.append(goodput(socks, (ns.host_ip, src.port), args.seconds))
                    finally:
                        client.close()
                        server.close()
                results[(name, loss)] = statistics.median(samples)
                print("loss %d %%, %s: %s MB/s" % (loss, name, ", ".join("%.2f" % x for x in samples)), flush=True)
    finally:
        src.close()
        ns.close()
        shutil.rmtree(work, ignore_errors=True)
    print("\nBrutal at %s (%.2f MB/s), goodput in MB/s, median of %d:" % (RATE, RATE_MB, args.runs))
    print("| loss | " + " | ".join(n for n, _ in builds) + " |")
    print("|---|" + "---|" * len(builds))
    for loss in losses:
        print("| %d %% | " % loss + " | ".join("%.2f" % results[(n, loss)] for n, _ in builds) + " |")


if __name__ == "__main__":
    main()
