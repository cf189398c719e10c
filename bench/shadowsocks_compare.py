#!/usr/bin/env python3
"""Shadowsocks side by side in one run, for aes-128-gcm and
chacha20-ietf-poly1305: core to core (our client and our server), the Debian
pair ss-local -> ss-server, our client against ss-server and ss-local
against our server; then 2022-blake3-aes-128-gcm core to core.

For each pair: single-stream download throughput from a loopback source
through the client's SOCKS5 port, and CPU seconds per GiB of the client and
of the server process apart. Figures are printed, never asserted.

    python3 bench/shadowsocks_compare.py --core build/bench/core/NimbraCore [--mib 1024]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402
from ssh_compare import drain, source  # noqa: E402
from stream_protocols_compare import cpu, spawn  # noqa: E402

KEY16 = "AAECAwQFBgcICQoLDA0ODw=="


def core_server(method, password):
    port = harness.free_port()
    c = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, type: shadowsocks, listen: 127.0.0.1, port: {port}, cipher: {method}, password: "{pw}", udp: false}}
rules:
  - MATCH,DIRECT
""".format(port=port, method=method, pw=password))
    harness.wait_port(port, 10)
    return port, c, c.proc.pid


def core_client(server_port, method, password):
    socks = harness.free_port()
    c = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, type: ss, server: 127.0.0.1, port: {port}, cipher: {method}, password: "{pw}"}}
rules:
  - MATCH,p
""".format(socks=socks, port=server_port, method=method, pw=password))
    harness.wait_port(socks, 10)
    return socks, c, c.proc.pid


def libev_server(method, password, work):
    port = harness.free_port()
    p = spawn(["ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method], port, work,
              "ss-server-%d" % port)
    return port, p, p.pid


def libev_client(server_port, method, password, work):
    socks = harness.free_port()
    p = spawn(["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(socks), "-b", "127.0.0.1",
               "-k", password, "-m", method], socks, work, "ss-local-%d" % socks)
    return socks, p, p.pid


def measure(socks_port, src_port, client_pid, server_pid, size):
    c0, s0 = cpu(client_pid), cpu(server_pid)
    s = harness.socks5_connect(socks_port, "127.0.0.1", src_port, timeout=300)
    got, dt = drain(s.recv)
    s.close()
    if got < size:
        raise RuntimeError("short transfer: %d of %d bytes" % (got, size))
    gib = got / (1 << 30)
    return got / dt / (1 << 20), (cpu(client_pid) - c0) / gib, (cpu(server_pid) - s0) / gib


def stop(o):
    if isinstance(o, harness.Core):
        o.close()
    else:
        o.kill()
        o.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=1024)
    args = ap.parse_args()
    harness.CORE = args.core
    work = tempfile.mkdtemp(prefix="nimbra_ss_bench_")
    size = args.mib << 20
    src = source(size)
    rows = []
    plans = []
    for m in ("aes-128-gcm", "chacha20-ietf-poly1305"):
        plans += [(m, "core -> core", "core", "core"), (m, "ss-local -> ss-server", "libev", "libev"),
                  (m, "core -> ss-server", "core", "libev"), (m, "ss-local -> core", "libev", "core")]
    plans.append(("2022-blake3-aes-128-gcm", "core -> core", "core", "core"))
    try:
        for method, label, client, server in plans:
            pw = KEY16 if method.startswith("2022") else "bench"
            owners = []
            try:
                if server == "core":
                    sport, so, spid = core_server(method, pw)
                else:
                    sport, so, spid = libev_server(method, pw, work)
                owners.append(so)
                if client == "core":
                    cport, co, cpid = core_client(sport, method, pw)
                else:
                    cport, co, cpid = libev_client(sport, method, pw, work)
                owners.append(co)
                rows.append((method, label) + measure(cport, src.getsockname()[1], cpid, spid, size))
            finally:
                for o in reversed(owners):
                    stop(o)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n%-24s %-22s %10s %16s %16s" % ("method", "pair", "MiB/s", "client CPU s/GiB", "server CPU s/GiB"))
    by = {}
    for method, label, mibs, ccpu, scpu in rows:
        by[(method, label)] = (mibs, ccpu, scpu)
        print("%-24s %-22s %10.1f %16.2f %16.2f" % (method, label, mibs, ccpu, scpu))
    print()
    for m in ("aes-128-gcm", "chacha20-ietf-poly1305"):
        cc, ll = by.get((m, "core -> core")), by.get((m, "ss-local -> ss-server"))
        cs, lc = by.get((m, "core -> ss-server")), by.get((m, "ss-local -> core"))
        if cc and ll:
            print("%s: core-to-core throughput x%.2f of the Debian pair (target >= 3)" % (m, cc[0] / ll[0]))
        if cs and ll:
            print("%s: our client's CPU per GiB against ss-server x%.2f of ss-local's (target <= 0.25)" %
                  (m, cs[1] / ll[1]))
        if lc and ll:
            print("%s: our server's CPU per GiB with ss-local x%.2f of ss-server's (target <= 0.25)" %
                  (m, lc[2] / ll[2]))
    t22, t = by.get(("2022-blake3-aes-128-gcm", "core -> core")), by.get(("aes-128-gcm", "core -> core"))
    if t22 and t:
        print("2022-blake3-aes-128-gcm core to core: throughput x%.2f, client CPU x%.2f of aes-128-gcm" %
              (t22[0] / t[0], t22[1] / t[1]))


if __name__ == "__main__":
    main()
