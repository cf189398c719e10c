#!/usr/bin/env python3
"""The carriers that run over HTTP/2 in TLS and over HTTP/3 on QUIC, core to
core in one run: TrustTunnel (a proxy's quic against a listener's udp
network) and VLESS over split HTTP in stream-up and packet-up modes (alpn
h2 against alpn h3). No other program speaks these, so the HTTP/2 row of
each is the reference.

For each pair: single-stream download throughput from a loopback source
through the client's SOCKS5 port, and CPU seconds of both processes per GiB
relayed. Figures are printed, never asserted.

    python3 bench/h3_carriers_compare.py --core build/bench/core/NimbraCore [--mib 256] [--only tt-h3]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from ssh_compare import source  # noqa: E402
from stream_protocols_compare import ID, measure  # noqa: E402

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


def core_pair(name, home):
    listen, proxy = PAIRS[name]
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
    return socks, [a, b], [a.proc.pid, b.proc.pid]


def udp_bound(port):
    with open("/proc/net/udp") as f:
        return any(":%04X " % port in line.split()[1] + " " for line in f.readlines()[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--only", default="", help="comma-separated pairs (default: all)")
    args = ap.parse_args()
    harness.CORE = args.core
    work = tempfile.mkdtemp(prefix="nimbra_h3_bench_")
    # The server's certificate lies below its home, where the core reads files.
    subprocess.run(["sh", MAKE_CERTS, os.path.join(work, "pki")], check=True, capture_output=True)
    size = args.mib << 20
    src = source(size)
    rows = []
    try:
        for name in PAIRS:
            if args.only and name not in args.only.split(","):
                continue
            port, owners, pids = core_pair(name, work)
            try:
                mibs, cpu_gib = measure(port, src.getsockname()[1], pids, size)
                rows.append((name, mibs, cpu_gib))
            finally:
                for o in owners:
                    o.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n%-22s %12s %14s" % ("pair", "MiB/s", "CPU s per GiB"))
    by = {}
    for name, mibs, c in rows:
        by[name] = (mibs, c)
        print("%-22s %12.1f %14.2f" % (name, mibs, c))
    for name, (mibs, c) in by.items():
        ref = name.replace("-h3", "-h2")
        if ref != name and ref in by:
            print("%s: throughput x%.2f, CPU per GiB x%.2f against %s" %
                  (name, mibs / by[ref][0], c / by[ref][1] if by[ref][1] else float("nan"), ref))


if __name__ == "__main__":
    main()
