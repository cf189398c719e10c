#!/usr/bin/env python3
"""Memory a stranger pins in a QUIC server before any handshake: half-open
connections whose client Initials carry one-byte CRYPTO pieces at every
other offset (2, 4, 6 ...) and never the piece at offset 0, so no hello
can ever be read. Our Hysteria 2 listener and a quic-go 0.29 server (the
helper of bench/quic_amplification.py) get the same datagrams in one run;
the figure is each process's RSS growth per 1,000 such connections.

  python3 bench/quic_halfopen.py --core build/test/core/NimbraCore [--conns 1000] [--initials 10]
"""
import argparse
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import time

import quic_amplification as amp
from quic_amplification import harness, seal_initial, stop
from harness import rss_kb


def pieces(first_offset, room):
    """One-byte CRYPTO frames from first_offset on, every other offset,
    as many as fit in room bytes, and the offset after the last one."""
    out = b""
    off = first_offset
    while True:
        f = bytes([0x06]) + (0x80000000 | off).to_bytes(4, "big") + b"\x01" + b"\x16"
        if len(out) + len(f) > room:
            return out, off
        out += f
        off += 2


def flood(addr, conns, initials):
    socks = []
    for _ in range(conns):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        dcid, scid = os.urandom(8), os.urandom(8)
        off = 2
        for n in range(initials):
            frames, off = pieces(off, 1100)
            s.sendto(seal_initial(dcid, scid, frames, 1200, number=n), addr)
        socks.append(s)
    return socks


def measure(name, pid, addr, conns, initials, settle):
    base = rss_kb(pid)
    socks = flood(addr, conns, initials)
    peak = rss_kb(pid)
    end = time.monotonic() + settle
    while time.monotonic() < end:
        time.sleep(0.2)
        peak = max(peak, rss_kb(pid))
    for s in socks:
        s.close()
    per = (peak - base) / 1024.0 * 1000 / conns
    print("| %s | %d KiB | %d KiB | %.1f MB |" % (name, base, peak, per))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--initials", type=int, default=10, help="Initials of one-byte pieces per connection")
    ap.add_argument("--settle", type=float, default=5)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.conns * 2 + 64)), hard))
    work = tempfile.mkdtemp(prefix="quic_halfopen_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", amp.MAKE_CERTS, pki], check=True, capture_output=True)
    helper = amp.go_helper(work)
    procs = []
    try:
        c, ours = amp.core_server(os.path.abspath(args.core), work, "ours", pki)
        procs.append(c)
        qport = harness.free_port(socket.SOCK_DGRAM)
        q = subprocess.Popen([helper, "-mode", "server", "-l", "127.0.0.1:%d" % qport,
                              "-cert", os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(q)
        if q.stdout.readline().strip() != "ready":
            raise RuntimeError("the quic-go server did not start")
        print("%d half-open connections, %d Initials of 1,200 B each (one-byte CRYPTO pieces, offset 0 never sent)"
              % (args.conns, args.initials))
        print("| server | RSS before | RSS peak | growth per 1,000 |")
        print("|---|---|---|---|")
        measure("ours (hysteria2 listener)", c.proc.pid, ours, args.conns, args.initials, args.settle)
        measure("quic-go 0.29", q.pid, ("127.0.0.1", qport), args.conns, args.initials, args.settle)
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
