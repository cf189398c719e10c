#!/usr/bin/env python3
"""TCP upload through the core's masque proxy (a SOCKS5 client in front of
the mixed port) to the CONNECT-IP server on quic-go that
tests/e2e/test_masque.py runs in a namespace, over HTTP/3 and over HTTP/2,
beside the plain veth path to the same namespace. Prints Gb/s and the core's
CPU seconds per GB, each the median of --runs runs. bench/wireguard/run.py
gives the wireguard proxy's figures on the same kind of path. Runs as root.

    python3 bench/masque/run.py --core build/test/core/NimbraCore [--seconds 4] [--runs 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))
import harness  # noqa: E402
import test_masque as mq  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "wireguard"))
import run as wg_bench  # noqa: E402  (its SOURCE pusher and cpu())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--seconds", type=float, default=4)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    harness.CORE = args.core
    work = tempfile.mkdtemp(prefix="nimbra_masque_bench_")
    ns = None
    try:
        _, client_key, client_pub = mq.ec_key(work, "client")
        _, wrong_key, _ = mq.ec_key(work, "wrong")
        ns = mq.Namespace(harness.go_binary("masqueserver", work), client_pub)
        sink = wg_bench.tun_bench().SINK
        ns.serve([sys.executable, "-c", sink, "0.0.0.0", "5001"])
        time.sleep(0.5)

        def push(host, pid=None, socks=None):
            before = wg_bench.cpu(pid) if pid else 0
            extra = [str(socks)] if socks else []
            r = wg_bench.run(sys.executable, "-c", wg_bench.SOURCE, host, "5001", str(args.seconds), *extra)
            rate = float(r.stdout.strip())
            used = (wg_bench.cpu(pid) - before) if pid else 0
            return rate * 8 / 1e9, used / (rate * args.seconds / 1e9)

        def median(f):
            got = [f() for _ in range(args.runs)]
            return statistics.median(g[0] for g in got), statistics.median(g[1] for g in got)

        rows = [("veth, no tunnel",) + median(lambda: push(ns.ns_ip))]
        for name, extra in (("core masque (HTTP/3)", ""), ("core masque (HTTP/2)", "    network: h2\n")):
            mixed = harness.free_port()
            c = harness.Core(mq.profile(mixed, ns, client_key, wrong_key, extra).replace("log-level: debug",
                                                                                        "log-level: warning"))
            try:
                rows.append((name,) + median(lambda: push(mq.TUN_SERVER, c.proc.pid, mixed)))
            except RuntimeError:
                print(c.stderr()[-6000:])
                raise
            finally:
                c.close()

        print("%-24s %10s %14s" % ("client", "Gb/s", "CPU s per GB"))
        for name, gbps, per_gb in rows:
            print("%-24s %10.2f %14s" % (name, gbps, "-" if name.startswith("veth") else "%.2f" % per_gb))
    finally:
        if ns:
            ns.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
