#!/usr/bin/env python3
"""Many paced streams over one QUIC connection, every byte checked and,
when wrong, traced to where it came from.

A client core carries SOCKS5 CONNECTs through its mixed ports as a
Hysteria2 client: one port to the quic-go server (tests/e2e/hy2server), one
to a second core serving Hysteria2, each a single QUIC connection. Each
round opens, on both at once, STREAMS downloads and UPLOADS uploads of
SIZE bytes each, paced by the origin and by the uploader (a piece of
PIECE bytes, then GAP seconds). Every stream's bytes are labelled: 16-byte
cells of a marker, the run's number, the stream's key (route, direction,
round, index) and the cell's index. What arrives is compared with what was
sent; a stream that differs is told apart by where its bytes came from:
another stream's cells (crossed), its own cells at a shift (a piece lost,
repeated or moved), cells of another run (another process), or no cells
(zeros, one repeated byte, or other bytes, shown in hex). A round with a
wrong or failed stream also shows the warnings and errors the cores and
the quic-go server wrote during it.

The cores' processes go on for ROUNDS rounds, then start again (CYCLES
times), so a cycle is one QUIC connection per route. --load starts that
many busy loops (nice 19) for the run; --cpus pins the run, its cores,
servers and busy loops to the CPUs named (e.g. 0,1), which crowds the
cores' threads onto few CPUs. Sanitizer reports of every process are
gathered (the harness's report path) and named at the end.

Not part of CTest. Usage:
  python3 bench/quic_streams.py --core build/tsan/core/NimbraCore \\
      --cycles 5 --rounds 20 --load 4 --cpus 0,1
Exit status 1 when a stream was wrong or failed, a core ended or a
sanitizer wrote a report.
"""
import argparse
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from fixtures import MAKE_CERTS  # noqa: E402
from harness import free_port  # noqa: E402
from test_kcptun import wait_udp  # noqa: E402

MAGIC = b"QSC\xa5"
CELL = 16
ROUTES = ("go", "own")
IO_TIMEOUT = 120.0  # only bounds a hang: a sanitizer core under load is slow


def key_of(route, up, rnd, index):
    return ROUTES.index(route) << 31 | int(up) << 30 | (rnd & 0xFFFFF) << 8 | index


def key_text(key):
    return "%s %s round %d #%d" % (ROUTES[key >> 31], "up" if key >> 30 & 1 else "down", key >> 8 & 0xFFFFF,
                                   key & 0xFF)


def cells(run, key, count):
    head = MAGIC + struct.pack(">II", run, key)
    return b"".join(head + struct.pack(">I", i) for i in range(count))


def trace(data, run, key):
    """Where the bytes of a wrong stream came from, as segments."""
    out = []
    pos, n = 0, len(data)
    while pos < n:
        cell = data[pos:pos + CELL]
        if len(cell) == CELL and cell[:4] == MAGIC:
            r, k, i = struct.unpack(">III", cell[4:])
            start = pos
            while pos + CELL <= n and data[pos:pos + 4] == MAGIC and \
                    struct.unpack(">III", data[pos + 4:pos + CELL]) == (r, k, i + (pos - start) // CELL):
                pos += CELL
            shift = start - i * CELL
            if r != run:
                what = "cells of another run (%d), %s" % (r, key_text(k))
            elif k != key:
                what = "CROSSED: cells of %s" % key_text(k)
            else:
                what = "own cells" if shift == 0 else "own cells shifted by %+d" % shift
            out.append("[%d, %d) %s from its offset %d" % (start, pos, what, i * CELL))
            continue
        nxt = data.find(MAGIC, pos + 1)
        end = n if nxt < 0 else nxt
        piece = data[pos:end]
        if piece.count(piece[:1]) == len(piece):
            what = "%d x byte 0x%02x" % (len(piece), piece[0])
        else:
            what = "no cells: %s%s" % (piece[:32].hex(), "..." if len(piece) > 32 else "")
        out.append("[%d, %d) %s" % (pos, end, what))
        pos = end
    if len(out) > 12:
        out = out[:6] + ["... %d segments ..." % (len(out) - 12)] + out[-6:]
    return out


class Origin:
    """Serves each stream by the hello it sends (marker, run, key, cells):
    a download gets its cells, paced; an upload's cells are read and
    checked here. A verdict per key, for the stream's own check."""

    def __init__(self, piece, gap):
        self.piece, self.gap = piece, gap
        self.verdicts = {}
        self.lock = threading.Lock()
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(256)
        self.port = self.lsock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(IO_TIMEOUT)
        try:
            hello = harness.recv_exact(c, CELL)
            if hello[:4] != MAGIC:
                with self.lock:
                    self.verdicts.setdefault("bad hello", []).append(hello.hex())
                return
            run, key, count = struct.unpack(">III", hello[4:])
            want = cells(run, key, count)
            if key >> 30 & 1:
                got = bytearray()
                while len(got) < len(want):
                    d = c.recv(65536)
                    if not d:
                        break
                    got += d
                ok = bytes(got) == want
                with self.lock:
                    self.verdicts[key] = (ok, len(got), None if ok else trace(bytes(got), run, key))
                c.sendall(b"OK" if ok else b"NO")
                return
            view = memoryview(want)
            for at in range(0, len(want), self.piece):
                c.sendall(view[at:at + self.piece])
                if self.gap:
                    time.sleep(self.gap)
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.lsock.close()


def one_stream(args, socks, origin, run, key, up):
    """None when the stream arrived whole; else what went wrong."""
    count = args.size // CELL
    want = cells(run, key, count)
    try:
        s = harness.socks5_connect(socks, "127.0.0.1", origin.port, timeout=IO_TIMEOUT)
    except OSError as e:
        return "connect: %s" % e
    s.settimeout(IO_TIMEOUT)
    try:
        s.sendall(MAGIC + struct.pack(">III", run, key, count))
        if up:
            view = memoryview(want)
            for at in range(0, len(want), args.piece):
                s.sendall(view[at:at + args.piece])
                if args.gap:
                    time.sleep(args.gap)
            answer = harness.read_to_end(s, 16)
            with origin.lock:
                verdict = origin.verdicts.pop(key, None)
            if answer == b"OK" and verdict and verdict[0]:
                return None
            if verdict is None:
                return "upload: no verdict at the origin (answer %r)" % answer
            return "upload: %d bytes reached the origin, wrong:\n      %s" % (verdict[1], "\n      ".join(verdict[2]))
        got = bytearray()
        while True:
            d = s.recv(1 << 16)
            if not d:
                break
            got += d
        if bytes(got) == want:
            return None
        if not got:
            return "download: nothing arrived before the end"
        return "download: %d of %d bytes, wrong:\n      %s" % (len(got), len(want),
                                                             "\n      ".join(trace(bytes(got), run, key)))
    except OSError as e:
        return "%s: %s" % ("upload" if up else "download", e)
    finally:
        s.close()


def start_cores(args, work, cycle):
    """The quic-go server, the serving core and the client core; their
    closers and the client's mixed ports by route."""
    closers = []
    go = harness.GoPeer()
    go.name = go.program = "hy2server"
    go._start_go(work, free_port(socket.SOCK_DGRAM), ["-p", "go-pass", "-rx", str(args.rx)])
    closers.append(go.stop)
    home_s = os.path.join(work, "server-%d" % cycle)
    pki = os.path.join(home_s, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
    own = free_port()
    server = harness.Core("""mode: rule
log-level: warning
listeners:
  - {name: hy, type: hysteria2, listen: 127.0.0.1, port: %d, certificate: %s, private-key: %s, users: {u: pw}}
rules:
  - MATCH,DIRECT
""" % (own, os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")), home=home_s)
    closers.append(server.close)
    if not wait_udp(own, 30):
        raise RuntimeError("the serving core did not open %d:\n%s" % (own, server.stderr()[-3000:]))
    ports = {"go": free_port(), "own": free_port()}
    client = harness.Core("""mode: rule
log-level: warning
listeners:
  - {name: via-go, type: mixed, listen: 127.0.0.1, port: %d, proxy: go}
  - {name: via-own, type: mixed, listen: 127.0.0.1, port: %d, proxy: own}
proxies:
  - {name: go, type: hysteria2, server: 127.0.0.1, port: %d, password: go-pass, sni: localhost,
     skip-cert-verify: true, up: %s, down: %s}
  - {name: own, type: hysteria2, server: 127.0.0.1, port: %d, password: pw, sni: localhost,
     skip-cert-verify: true, up: %s, down: %s}
rules:
  - MATCH,DIRECT
""" % (ports["go"], ports["own"], go.port, args.up, args.down, own, args.up, args.down),
                          home=os.path.join(work, "client-%d" % cycle))
    closers.append(client.close)
    for p in ports.values():
        if not harness.wait_port(p, 30):
            raise RuntimeError("the client core did not open %d:\n%s" % (p, client.stderr()[-3000:]))
    return {"server": server, "client": client, "quic-go": go}, list(reversed(closers)), ports


def warnings_since(procs, seen):
    """The warnings and errors each process wrote since the last call."""
    out = []
    for name, p in procs.items():
        text = p.stderr() if hasattr(p, "stderr") else p.output()
        lines = text.splitlines()
        new = lines[seen.get(name, 0):]
        seen[name] = len(lines)
        out += ["    %s: %s" % (name, line) for line in new
                if "level=warning" in line or "level=error" in line or (name == "quic-go" and "ready" not in line
                                                                          and not line.startswith(("tcp ", "auth ")))]
    return out[-40:]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--core", required=True)
    ap.add_argument("--cycles", type=int, default=3, help="core processes started again (new connections)")
    ap.add_argument("--rounds", type=int, default=10, help="rounds per cycle")
    ap.add_argument("--streams", type=int, default=8, help="downloads per route and round")
    ap.add_argument("--uploads", type=int, default=2, help="uploads per route and round")
    ap.add_argument("--size", type=int, default=1 << 20, help="bytes per stream (a multiple of 16)")
    ap.add_argument("--piece", type=int, default=16384, help="bytes per paced write")
    ap.add_argument("--gap", type=float, default=0.004, help="seconds after each paced write")
    ap.add_argument("--up", default="50 Mbps")
    ap.add_argument("--down", default="80 Mbps")
    ap.add_argument("--rx", type=int, default=2000000, help="the quic-go server's announced receive rate")
    ap.add_argument("--routes", default="go,own")
    ap.add_argument("--load", type=int, default=0, help="busy loops (nice 19) beside the run")
    ap.add_argument("--cpus", default="", help="CPUs the run is pinned to, e.g. 0,1")
    args = ap.parse_args()
    harness.CORE = os.path.abspath(args.core)
    harness.raise_nofile()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    reports = harness.report_path()
    routes = [r for r in args.routes.split(",") if r]
    busy = [subprocess.Popen(["nice", "-n", "19", sys.executable, "-c", "while True: pass"])
            for _ in range(args.load)]
    work = tempfile.mkdtemp(prefix="nimbra_quic_streams_")
    origin = Origin(args.piece, args.gap)
    run = random.getrandbits(32)
    bad, streams, ended = [], 0, []
    began = time.monotonic()
    try:
        for cycle in range(args.cycles):
            procs, closers, ports = start_cores(args, work, cycle)
            seen = {}
            try:
                for rnd in range(args.rounds):
                    jobs = []
                    with ThreadPoolExecutor(len(routes) * (args.streams + args.uploads)) as pool:
                        for route in routes:
                            for i in range(args.streams + args.uploads):
                                up = i >= args.streams
                                key = key_of(route, up, cycle * args.rounds + rnd, i)
                                jobs.append((key, pool.submit(one_stream, args, ports[route], origin, run, key, up)))
                    failed = False
                    for key, job in jobs:
                        streams += 1
                        why = job.result()
                        if why:
                            failed = True
                            bad.append((key, why))
                            print("cycle %d round %d: %s: %s" % (cycle, rnd, key_text(key), why), flush=True)
                    said = warnings_since(procs, seen)
                    if failed and said:
                        print("  what the processes said in that round:\n" + "\n".join(said), flush=True)
                    for c in (procs["server"], procs["client"]):
                        if not c.alive():
                            ended.append("cycle %d: a core ended:\n%s" % (cycle, c.stderr()[-3000:]))
                    if ended:
                        break
                print("cycle %d: %d rounds, %d streams so far, %d wrong or failed, %.0f s" % (
                    cycle, rnd + 1, streams, len(bad), time.monotonic() - began), flush=True)
            finally:
                for close in closers:
                    close()
            if ended:
                break
    finally:
        for b in busy:
            b.kill()
            b.wait()
        origin.close()
        shutil.rmtree(work, ignore_errors=True)
    found = harness.sanitizer_reports()
    with origin.lock:
        stray = origin.verdicts.get("bad hello", [])
    wrong = sum(1 for _, why in bad if "wrong" in why)
    print("%d streams of %d bytes (%s; %d downloads and %d uploads per route and round): %d with wrong bytes, "
          "%d failed without them, %d bad hellos, %d sanitizer reports (%s), %d cores ended; %.0f s" % (
              streams, args.size, ",".join(routes), args.streams, args.uploads, wrong, len(bad) - wrong, len(stray),
              len(found), reports, len(ended), time.monotonic() - began))
    for text in ended:
        print(text)
    for path, text in found:
        print("==== %s\n%s" % (path, text[:20000]))
    harness.drop_report_dir()
    sys.exit(1 if bad or stray or found or ended else 0)


if __name__ == "__main__":
    main()
