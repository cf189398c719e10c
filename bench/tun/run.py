#!/usr/bin/env python3
"""TCP throughput through the TUN inbound, per stack, with and without
segmentation offload (gso), side by side with the same transfer over the
plain veth path without the engine, in one run; UDP datagrams per second;
memory per idle TCP connection. Each figure is the median of --runs runs.
Runs as root in network namespaces it makes (those of tests/e2e/test_tun.py).

    python3 bench/tun/run.py --core build/test/core/NimbraCore [--base OLD] [--seconds 5] [--runs 3]
"""
import statistics
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import test_tun  # noqa: E402

SINK = r"""
import socket, sys, threading
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[1], int(sys.argv[2])))
srv.listen(64)
def drain(c):
    buf = bytearray(1 << 20)
    while c.recv_into(buf):
        pass
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
"""

SOURCE = r"""
import socket, sys, threading, time
host, port, streams, secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
total = [0] * streams
def push(i):
    s = socket.create_connection((host, port))
    data = memoryview(bytearray(1 << 18))
    end = time.monotonic() + secs
    while time.monotonic() < end:
        s.sendall(data)
        total[i] += len(data)
    s.close()
ts = [threading.Thread(target=push, args=(i,)) for i in range(streams)]
start = time.monotonic()
for t in ts: t.start()
for t in ts: t.join()
print(sum(total) / (time.monotonic() - start))
"""

# Echoed datagrams per second with 32 in flight: throughput rather than
# the round-trip time of one datagram.
UDP = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.2)
host, secs = sys.argv[1], float(sys.argv[2])
s.connect((host, 7))
n, end = 0, time.monotonic() + secs
while time.monotonic() < end:
    for _ in range(32):
        s.send(b"x" * 64)
    try:
        for _ in range(32):
            s.recv(100)
            n += 1
    except socket.timeout:
        pass
print(n / secs)
"""

IDLE = r"""
import socket, sys, time
conns = [socket.create_connection((sys.argv[1], int(sys.argv[2]))) for _ in range(int(sys.argv[3]))]
print("open", flush=True)
time.sleep(float(sys.argv[4]))
"""


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated row names (veth, system, system+gso, ...)")
    ap.add_argument("--base", help="a second core binary (an earlier build) measured in the same run")
    args = ap.parse_args()
    harness.CORE = args.core
    ns = test_tun.Namespaces()
    try:
        ns.start_services()
        ns.serve(sys.executable, "-c", SINK, test_tun.SERVICE, "5001")
        time.sleep(0.5)

        def tcp(streams):
            r = ns.c_exec(sys.executable, "-c", SOURCE, test_tun.SERVICE, "5001", str(streams), str(args.seconds))
            return float(r.stdout.strip()) * 8 / 1e9

        def udp():
            r = ns.c_exec(sys.executable, "-c", UDP, test_tun.SERVICE, str(args.seconds))
            return float(r.stdout.strip())

        def median(f):
            return statistics.median(f() for _ in range(args.runs))

        def measure(stack, gso):
            c = harness.Core(test_tun.profile(stack, gso), wrap=["ip", "netns", "exec", ns.c])
            try:
                harness.until(lambda: "nimtun0" in ns.c_exec("ip", "link", "show").stdout, 10, 0.1)
                one, eight, dgrams = median(lambda: tcp(1)), median(lambda: tcp(8)), median(udp)
                before = rss_kb(c.proc.pid)
                idle = subprocess.Popen(["ip", "netns", "exec", ns.c, sys.executable, "-c", IDLE, test_tun.SERVICE,
                                         "5001", "1000", "3"], stdout=subprocess.PIPE, text=True)
                idle.stdout.readline()
                time.sleep(1)
                per_conn = (rss_kb(c.proc.pid) - before) * 1024 / 1000
                idle.wait()
                return one, eight, dgrams, per_conn
            finally:
                c.close()

        only = set(filter(None, args.only.split(",")))
        rows = []
        if not only or "veth" in only:
            rows.append(("veth, no engine", median(lambda: tcp(1)), median(lambda: tcp(8)), median(udp), None))
        cores = [("", args.core)] + ([(" (base)", args.base)] if args.base else [])
        for stack in ("system", "gvisor"):
            for gso in (False, True):
                name = stack + ("+gso" if gso else "")
                if only and name not in only:
                    continue
                for label, core in cores:
                    harness.CORE = core
                    rows.append(("TUN, " + name + label,) + measure(stack, gso))
        print("%-30s %14s %14s %14s %18s" % ("path", "1 stream Gb/s", "8 streams Gb/s", "UDP echo/s",
                                             "bytes/idle conn"))
        for name, one, eight, dgrams, mem in rows:
            print("%-30s %14.2f %14.2f %14.0f %18s" % (name, one, eight, dgrams, "-" if mem is None else "%.0f" % mem))
    finally:
        ns.close()


if __name__ == "__main__":
    main()
