#!/usr/bin/env python3
"""A QUIC stream through a MASQUE tunnel over HTTP/3, against TCP through
the same tunnel, in one run: the CONNECT-IP server of the e2e suite
(tests/e2e/masqueserver, quic-go, datagrams of at most 1,220 bytes) in a
network namespace, and behind its TUN device a TCP echo and the quic-go
Hysteria 2 server of the suite (tests/e2e/hy2server). The core's
hysteria2 proxy dials through the masque proxy (dialer-proxy), so its QUIC
packets travel in the tunnel's datagrams, in IP fragments where they are
larger than a datagram's room. Each row sends --mib MiB to the echo and
reads it back at once; figures are printed, never asserted.

    sudo python3 bench/masque_quic_stream.py --core build/test/core/NimbraCore [--mib 16]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402
from fixtures import socks5_echo  # noqa: E402
import test_masque as tm  # noqa: E402
from harness import free_port  # noqa: E402

HY2_PORT = 9443


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=16)
    args = ap.parse_args()
    harness.CORE = os.path.abspath(args.core)
    why = tm.can_run()
    if why:
        sys.exit(why)
    work = tempfile.mkdtemp(prefix="nimbra_masque_bench_")
    ns = core = None
    try:
        _, client_key, client_pub = tm.ec_key(work, "client")
        _, wrong_key, _ = tm.ec_key(work, "wrong")
        ns = tm.Namespace(harness.go_binary("masqueserver", work), client_pub, harness.go_binary("doqserver", work))
        ns.serve([harness.go_binary("hy2server", work), "-l", "%s:%d" % (tm.TUN_SERVER, HY2_PORT), "-p", "bench"])
        time.sleep(1)
        mixed = free_port()
        hy = free_port()
        extra = """
  - {{name: hy-through, type: hysteria2, server: {srv}, port: {port}, password: bench, sni: localhost,
      skip-cert-verify: true, dialer-proxy: masque}}""".format(srv=tm.TUN_SERVER, port=HY2_PORT)
        profile = tm.profile(mixed, ns, client_key, wrong_key).replace("\nrules:", extra + "\nlisteners:\n"
                                                                       "  - {name: hy-in, type: mixed, listen: "
                                                                       "127.0.0.1, port: %d, proxy: hy-through}"
                                                                       "\nrules:" % hy, 1)
        core = harness.Core(profile)
        if not harness.wait_port(mixed, 30) or not harness.wait_port(hy, 30):
            sys.exit("the core did not open its ports:\n" + core.stderr()[-3000:])
        payload = os.urandom(args.mib << 20)
        print("%-28s %10s" % ("path (each way)", "Mbit/s"))
        for name, port in (("TCP in the tunnel", mixed), ("QUIC stream in the tunnel", hy)):
            socks5_echo(port, tm.TUN_SERVER, tm.H3_PORT, b"warm up", timeout=60)
            start = time.monotonic()
            got = socks5_echo(port, tm.TUN_SERVER, tm.H3_PORT, payload, timeout=120)
            took = time.monotonic() - start
            ok = got == payload
            print("%-28s %10.1f%s" % (name, len(payload) * 8 / took / 1e6, "" if ok else "  (echo differs!)"))
    finally:
        if core:
            core.close()
        if ns:
            ns.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
