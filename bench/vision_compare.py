#!/usr/bin/env python3
"""VLESS with the Vision flow against the same inner TLS 1.3 stream without
it, through the same pair of cores (VLESS over TLS from A's SOCKS5 port to
B's listener), beside the TLS stream taken straight to its source, in one
run. The source is a TLS 1.3 server that sends --mib MiB on each connection;
the client reads them through TLS. Throughput and CPU seconds per GiB of the
two cores are printed, never asserted.

    python3 bench/vision_compare.py --core build/bench/core/NimbraCore [--mib 512]
"""
import argparse
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402
from stream_protocols_compare import cpu, ID, MAKE_CERTS  # noqa: E402


def tls_source(size, pki):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(pki + "/server.pem", pki + "/server.key")
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    chunk = b"\x5a" * (1 << 20)

    def serve(c):
        try:
            with ctx.wrap_socket(c, server_side=True) as s:
                left = size
                while left > 0:
                    n = s.send(chunk[:min(left, len(chunk))])
                    left -= n
                s.unwrap()
        except (OSError, ssl.SSLError):
            pass

    def run():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    return srv


def read_tls(sock, size):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(sock, server_hostname="localhost") as s:
        total, t0 = 0, time.perf_counter()
        while total < size:
            b = s.recv(1 << 20)
            if not b:
                break
            total += len(b)
        return total, time.perf_counter() - t0


def core_pair(flow, work, pki, n):
    srv_port, socks = harness.free_port(), harness.free_port()
    home = os.path.join(work, "home-%d" % n)
    shutil.copytree(pki, os.path.join(home, "pki"))
    hp = os.path.join(home, "pki")
    user = "{uuid: %s%s}" % (ID, ", flow: xtls-rprx-vision" if flow else "")
    b = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, type: vless, listen: 127.0.0.1, port: {port}, certificate: {pki}/server.pem,
      private-key: {pki}/server.key, users: [{user}]}}
rules:
  - MATCH,DIRECT
""".format(port=srv_port, pki=hp, user=user), home=home)
    a = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, type: vless, server: 127.0.0.1, port: {port}, uuid: {id}, tls: true, servername: localhost,
      skip-cert-verify: true{flow}}}
rules:
  - MATCH,p
""".format(socks=socks, port=srv_port, id=ID, flow=", flow: xtls-rprx-vision" if flow else ""))
    harness.wait_port(srv_port, 10)
    harness.wait_port(socks, 10)
    return socks, [a, b]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=512)
    args = ap.parse_args()
    harness.CORE = args.core
    work = tempfile.mkdtemp(prefix="nimbra_vision_bench_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
    size = args.mib << 20
    src = tls_source(size, pki)
    port = src.getsockname()[1]
    rows = []
    try:
        got, dt = read_tls(socket.create_connection(("127.0.0.1", port)), size)
        rows.append(("TLS straight to the source", got / dt / (1 << 20), float("nan")))
        for n, (name, flow) in enumerate((("VLESS over TLS", False), ("VLESS over TLS, Vision", True))):
            socks, cores = core_pair(flow, work, pki, n)
            try:
                pids = [c.proc.pid for c in cores]
                before = sum(cpu(p) for p in pids)
                s = harness.socks5_connect(socks, "127.0.0.1", port, timeout=120)
                got, dt = read_tls(s, size)
                spent = sum(cpu(p) for p in pids) - before
                if got < size:
                    raise RuntimeError("short transfer: %d of %d bytes" % (got, size))
                rows.append((name, got / dt / (1 << 20), spent / (got / (1 << 30))))
            finally:
                for c in cores:
                    c.close()
    finally:
        src.close()
        shutil.rmtree(work, ignore_errors=True)
    print("\n%-28s %12s %20s" % ("inner TLS 1.3 stream", "MiB/s", "cores' CPU s per GiB"))
    for name, mibs, c in rows:
        print("%-28s %12.1f %20.2f" % (name, mibs, c))
    print("Vision against VLESS over TLS: throughput x%.2f, CPU per GiB x%.2f" %
          (rows[2][1] / rows[1][1], rows[2][2] / rows[1][2]))
    print("Vision against the straight TLS stream: throughput x%.2f" % (rows[2][1] / rows[0][1]))


if __name__ == "__main__":
    main()
