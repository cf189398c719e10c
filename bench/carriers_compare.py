#!/usr/bin/env python3
"""The stream carriers core to core against plain TCP, and the same
carriers between two v2ray 4.34 processes, in one run: VMess aes-128-gcm
in the clear over TCP, over WebSocket and (core only; v2ray 4.34 has no
gRPC) over the gRPC-style tunnel; and (core only) VLESS over the split-HTTP
carrier on HTTP/2 and on HTTP/1.1 against plain VLESS.

For each pair: single-stream download throughput from a loopback source
through the client's SOCKS5 port, and CPU seconds of both processes per GiB
relayed. Figures are printed, never asserted.

    python3 bench/carriers_compare.py --core build/bench/core/NimbraCore [--mib 512] [--only tcp,ws]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from ssh_compare import source  # noqa: E402
from stream_protocols_compare import ID, measure, spawn  # noqa: E402

XHTTP_IN = "allow-insecure: true, xhttp-config: {path: /x}"
CARRIERS = {
    # name: (listener keys, proxy keys, v2ray stream settings or None);
    # the vless- rows are against "vless-tcp", the others against "tcp"
    "tcp": ("", "", {"network": "tcp"}),
    "ws": ("ws-path: /ws", "network: ws, ws-opts: {path: /ws}", {"network": "ws", "wsSettings": {"path": "/ws"}}),
    "grpc": ("grpc-service-name: bench", "network: grpc, grpc-opts: {grpc-service-name: bench}", None),
    "vless-tcp": ("allow-insecure: true", "", None),
    "vless-xhttp-h2-stream-up": (XHTTP_IN, "network: xhttp, xhttp-opts: {path: /x, mode: stream-up}", None),
    "vless-xhttp-h1-stream-up": (XHTTP_IN, "network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /x, mode: stream-up}",
                                 None),
    "vless-xhttp-h2-packet-up": (XHTTP_IN, "network: xhttp, xhttp-opts: {path: /x, mode: packet-up}", None),
    "vless-xhttp-h1-packet-up": (XHTTP_IN, "network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /x, mode: packet-up}",
                                 None),
}


def baseline(carrier):
    return "vless-tcp" if carrier.startswith("vless-") else "tcp"


def core_pair(carrier):
    listen, proxy, _ = CARRIERS[carrier]
    kind = "vless" if carrier.startswith("vless-") else "vmess"
    client = "" if kind == "vless" else "alterId: 0, cipher: aes-128-gcm, "
    srv_port, socks = harness.free_port(), harness.free_port()
    b = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, type: {kind}, listen: 127.0.0.1, port: {port}, users: [{{uuid: {id}}}], {listen}}}
rules:
  - MATCH,DIRECT
""".format(kind=kind, port=srv_port, id=ID, listen=listen))
    a = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, type: {kind}, server: 127.0.0.1, port: {port}, uuid: {id}, {client}{proxy}}}
rules:
  - MATCH,p
""".format(kind=kind, socks=socks, port=srv_port, id=ID, client=client, proxy=proxy))
    harness.wait_port(srv_port, 10)
    harness.wait_port(socks, 10)
    return socks, [a, b], [a.proc.pid, b.proc.pid]


def v2ray_pair(carrier, work):
    stream = CARRIERS[carrier][2]
    srv_port, socks = harness.free_port(), harness.free_port()
    sconf = {"log": {"loglevel": "none"},
             "inbounds": [{"listen": "127.0.0.1", "port": srv_port, "protocol": "vmess",
                           "settings": {"clients": [{"id": ID, "alterId": 0}]}, "streamSettings": stream}],
             "outbounds": [{"protocol": "freedom"}]}
    cconf = {"log": {"loglevel": "none"},
             "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks"}],
             "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{
                 "address": "127.0.0.1", "port": srv_port,
                 "users": [{"id": ID, "alterId": 0, "security": "aes-128-gcm"}]}]}, "streamSettings": stream}]}
    procs = []
    for name, conf, port in (("server", sconf, srv_port), ("client", cconf, socks)):
        path = os.path.join(work, "v2ray-%s-%s.json" % (carrier, name))
        with open(path, "w") as f:
            json.dump(conf, f)
        procs.append(spawn(["v2ray", "-config", path], port, work, "v2ray-%s-%s" % (carrier, name)))
    return socks, procs, [p.pid for p in procs]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=512)
    ap.add_argument("--only", default="", help="comma-separated carriers (default: all)")
    args = ap.parse_args()
    harness.CORE = args.core
    work = tempfile.mkdtemp(prefix="nimbra_carrier_bench_")
    size = args.mib << 20
    src = source(size)
    rows = []
    try:
        for carrier in CARRIERS:
            if args.only and carrier not in args.only.split(","):
                continue
            pairs = [("core", lambda c=carrier: core_pair(c))]
            if CARRIERS[carrier][2] is not None:
                pairs.append(("v2ray", lambda c=carrier: v2ray_pair(c, work)))
            for who, make in pairs:
                port, owners, pids = make()
                try:
                    mibs, cpu_gib = measure(port, src.getsockname()[1], pids, size)
                    rows.append((carrier, who, mibs, cpu_gib))
                finally:
                    for o in owners:
                        harness.end_owner(o)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n%-26s %-8s %12s %14s" % ("carrier", "pair", "MiB/s", "CPU s per GiB"))
    by = {}
    for carrier, who, mibs, c in rows:
        by.setdefault(who, {})[carrier] = (mibs, c)
        print("%-26s %-8s %12.1f %14.2f" % (carrier, who, mibs, c))
    for who, d in by.items():
        for carrier, (mibs, c) in d.items():
            base = baseline(carrier)
            if carrier != base and base in d:
                print("%s %s: throughput x%.2f, CPU per GiB x%.2f against %s" %
                      (who, carrier, mibs / d[base][0], c / d[base][1] if d[base][1] else float("nan"), base))
    if "core" in by and "v2ray" in by and "ws" in by["core"] and "ws" in by["v2ray"]:
        print("ws: core throughput x%.2f against the v2ray pair" % (by["core"]["ws"][0] / by["v2ray"]["ws"][0]))


if __name__ == "__main__":
    main()
