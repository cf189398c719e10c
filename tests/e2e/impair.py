#!/usr/bin/env python3
"""A userspace UDP relay that impairs each direction on its own: drop,
delay (fixed plus jitter), reordering, corruption, duplication, a rate
limit, blackhole windows and "drop the Nth datagram". No root, no netem.

Clients reach the relay's port; each client address is a flow with a
socket of its own towards the server (a NAT, so the server tells clients
apart), and rebind() moves a client to a fresh one, the way a NAT
rebinding does.

Every decision comes from a seeded generator per flow and direction that
draws the same number of values for each datagram, so datagram N of a
flow's direction meets the same fate in every run with the same seed,
whatever the other direction, the other flows or the thread timing do: the
k-th connection of two programs dialled through relays of one seed meets
the same losses, datagram for datagram. drop-nth counts per flow too (the
Nth datagram of each connection).

As a library, in the test's process:

    r = Relay(("127.0.0.1", server_port), seed=7,
              up=Impairment(drop=0.3), down=Impairment(drop=0.3, delay_ms=25))
    ... dial 127.0.0.1:r.port ...
    r.stats["down"]["dropped"]; r.log (with record=True); r.close()

or in a process of its own, which keeps its work off the caller's CPU
figures and its GIL (benchmarks):

    p = RelayProcess(("127.0.0.1", server_port), seed=7, up="drop=0.05,delay=25", down="drop=0.05,delay=25")
    ... p.port ...; stats = p.close()

    python3 tests/e2e/impair.py --upstream 127.0.0.1:4433 --seed 7 \
        --up drop=0.1,delay=25,jitter=5 --down drop=0.1,delay=25,drop-nth=2 \
        --down blackhole=3:11
prints {"port": N} once it listens and, when stdin closes or on SIGTERM,
the statistics as one JSON line.

Impairment keys (each direction): drop (probability), delay (ms), jitter
(ms, uniform in ±jitter), reorder (probability that a datagram is held
reorder-ms longer, so those behind it pass), reorder-ms, corrupt
(probability that one byte is flipped), duplicate (probability), rate
(bytes per second the direction serialises at, 0 for none), queue (bytes
the rate limit holds before it drops at the tail), blackhole (start:end in
seconds since the relay started; repeatable), drop-nth (the 1-based index
of a datagram of each flow in this direction to drop; repeatable).
"""
import argparse
import heapq
import json
import os
import random
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

DIRECTIONS = ("up", "down")  # up: client to server; down: server to client


class Impairment:
    def __init__(self, drop=0.0, delay_ms=0.0, jitter_ms=0.0, reorder=0.0, reorder_ms=10.0,
                 corrupt=0.0, duplicate=0.0, rate=0, queue=256 << 10, blackholes=(), drop_nth=()):
        self.drop, self.delay_ms, self.jitter_ms = drop, delay_ms, jitter_ms
        self.reorder, self.reorder_ms = reorder, reorder_ms
        self.corrupt, self.duplicate = corrupt, duplicate
        self.rate, self.queue = rate, queue
        self.blackholes = [tuple(map(float, w)) for w in blackholes]
        self.drop_nth = set(int(n) for n in drop_nth)

    @classmethod
    def parse(cls, text):
        """From "drop=0.1,delay=25,blackhole=2:10,drop-nth=3" (the command
        line's and RelayProcess's form); an empty text is a clean path."""
        kw = {"blackholes": [], "drop_nth": []}
        names = {"drop": "drop", "delay": "delay_ms", "jitter": "jitter_ms", "reorder": "reorder",
                 "reorder-ms": "reorder_ms", "corrupt": "corrupt", "duplicate": "duplicate",
                 "rate": "rate", "queue": "queue"}
        for item in filter(None, (text or "").split(",")):
            key, sep, value = item.partition("=")
            if not sep:
                raise ValueError("impairment %r: want key=value" % item)
            if key == "blackhole":
                start, colon, end = value.partition(":")
                if not colon or float(end) < float(start):
                    raise ValueError("impairment blackhole %r: want start:end seconds" % value)
                kw["blackholes"].append((float(start), float(end)))
            elif key == "drop-nth":
                kw["drop_nth"].append(int(value))
            elif key in names:
                kw[names[key]] = float(value)
            else:
                raise ValueError("impairment %r: unknown key (one of %s, blackhole, drop-nth)"
                                 % (key, ", ".join(names)))
        return cls(**kw)

    def form(self):
        """The parse() text of these settings."""
        parts = ["%s=%s" % (k, v) for k, v in (
            ("drop", self.drop), ("delay", self.delay_ms), ("jitter", self.jitter_ms),
            ("reorder", self.reorder), ("reorder-ms", self.reorder_ms), ("corrupt", self.corrupt),
            ("duplicate", self.duplicate), ("rate", self.rate), ("queue", self.queue))]
        parts += ["blackhole=%s:%s" % w for w in self.blackholes]
        parts += ["drop-nth=%d" % n for n in sorted(self.drop_nth)]
        return ",".join(parts)


def _impairment(v):
    if v is None:
        return Impairment()
    return v if isinstance(v, Impairment) else Impairment.parse(v)


def quic_packets(datagram):
    """The QUIC packets coalesced in a datagram, as their kinds in order:
    "initial", "0rtt", "handshake", "retry" for long headers (walked by
    their Length fields), "1rtt" for a short header (which runs to the end),
    "version-negotiation"; "?" where the bytes stop making sense."""
    out, i, n = [], 0, len(datagram)
    while i < n:
        first = datagram[i]
        if not first & 0x80:
            out.append("1rtt")
            break
        if i + 6 > n:
            out.append("?")
            break
        version = int.from_bytes(datagram[i + 1:i + 5], "big")
        if version == 0:
            out.append("version-negotiation")
            break
        kind = ("initial", "0rtt", "handshake", "retry")[(first >> 4) & 3]
        if version == 0x6B3343CF:  # QUIC v2 rotates the type bits
            kind = ("retry", "initial", "0rtt", "handshake")[(first >> 4) & 3]
        out.append(kind)
        if kind == "retry":
            break
        j = i + 5
        try:
            dcil = datagram[j]
            j += 1 + dcil
            scil = datagram[j]
            j += 1 + scil
            if kind == "initial":
                tlen, j = _varint(datagram, j)
                j += tlen
            length, j = _varint(datagram, j)
        except IndexError:
            out[-1] = "?"
            break
        i = j + length
        if i > n:
            out[-1] = "?"
            break
    return out


def _varint(b, j):
    first = b[j]
    size = 1 << (first >> 6)
    v = first & 0x3F
    for k in range(1, size):
        v = (v << 8) | b[j + k]
    return v, j + size


class _Direction:
    """A direction's settings, counters and rate limit, shared by its
    flows."""

    def __init__(self, name, imp):
        self.name, self.imp = name, imp
        self.free_at = 0.0  # when the rate limit's serialiser is next idle
        self.extra_holes = []  # (start, end) monotonic, from blackhole()
        self.stats = dict(received=0, forwarded=0, dropped=0, blackholed=0, dropped_nth=0,
                          queue_dropped=0, corrupted=0, duplicated=0, reordered=0, bytes=0)


class _Flow:
    """One client's datagrams in one direction: its generator and count."""

    def __init__(self, d, seed, index):
        self.d = d
        self.rng = random.Random("%s/%d/%s" % (seed, index, d.name))
        self.count = 0

    def fate(self, now, since_start, size):
        """(copies as a list of send times, corrupt offset fraction or
        None). Draws the same six values for every datagram."""
        d = self.d
        imp, st = d.imp, d.stats
        self.count += 1
        st["received"] += 1
        u_drop, u_jitter, u_reorder, u_corrupt, u_corrupt_at, u_dup = (self.rng.random() for _ in range(6))
        if self.count in imp.drop_nth:
            st["dropped_nth"] += 1
            return [], None
        if any(a <= since_start < b for a, b in imp.blackholes) or any(a <= now < b for a, b in d.extra_holes):
            st["blackholed"] += 1
            return [], None
        if u_drop < imp.drop:
            st["dropped"] += 1
            return [], None
        depart = now
        if imp.rate > 0:
            start = max(now, d.free_at)
            if (start - now) * imp.rate > imp.queue:
                st["queue_dropped"] += 1
                return [], None
            d.free_at = start + size / imp.rate
            depart = d.free_at
        delay = imp.delay_ms + (2 * u_jitter - 1) * imp.jitter_ms
        if u_reorder < imp.reorder:
            st["reordered"] += 1
            delay += imp.reorder_ms
        at = depart + max(0.0, delay) / 1000.0
        corrupt = None
        if u_corrupt < imp.corrupt:
            st["corrupted"] += 1
            corrupt = u_corrupt_at
        times = [at]
        if u_dup < imp.duplicate:
            st["duplicated"] += 1
            times.append(at)
        return times, corrupt


class Relay:
    """The relay on a thread of the caller's process; see the module text.
    `server` is the (host, port) datagrams from clients go to."""

    def __init__(self, server, seed=1, up=None, down=None, listen=("127.0.0.1", 0), record=False):
        self.server = server
        family = socket.AF_INET6 if ":" in listen[0] else socket.AF_INET
        self.front = socket.socket(family, socket.SOCK_DGRAM)
        self.front.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.front.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.front.bind(listen)
        self.front.setblocking(False)
        self.port = self.front.getsockname()[1]
        self.seed = seed
        self.dirs = {"up": _Direction("up", _impairment(up)), "down": _Direction("down", _impairment(down))}
        self._flows = {}  # client address -> {"up": _Flow, "down": _Flow}
        self.record = record
        # (seconds since start, flow, direction, index in the flow's
        # direction, size, QUIC packet kinds, "sent" or "dropped")
        self.log = []
        self._lock = threading.Lock()
        self._backs = {}  # client address -> socket towards the server
        self._client_of = {}  # back socket fd -> client address
        self._retired = []
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.front, selectors.EVENT_READ, None)
        self._heap, self._seq = [], 0
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._sel.register(self._wake_r, selectors.EVENT_READ, "wake")
        self._calls = []
        self._stop = False
        self.start = time.monotonic()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    @property
    def stats(self):
        with self._lock:
            return {n: dict(d.stats) for n, d in self.dirs.items()}

    @property
    def clients(self):
        with self._lock:
            return list(self._backs)

    def set(self, direction, impairment):
        """New settings for a direction from now on (its counters and
        generator go on)."""
        self._call(lambda: setattr(self.dirs[direction], "imp", _impairment(impairment)))

    def blackhole(self, direction, seconds):
        """Drops everything of a direction ("up", "down" or "both") for the
        next `seconds`."""
        def go():
            now = time.monotonic()
            for d in DIRECTIONS if direction == "both" else (direction,):
                self.dirs[d].extra_holes.append((now, now + seconds))
        self._call(go)

    def rebind(self, client=None):
        """Gives a client (the latest one when None) a fresh socket towards
        the server: the server sees its address change. Datagrams the
        server sends to the old one still reach the client."""
        done = threading.Event()

        def go():
            addr = client or (list(self._backs)[-1] if self._backs else None)
            if addr is not None and addr in self._backs:
                self._retired.append(self._backs.pop(addr))
                self._back(addr)
            done.set()
        self._call(go)
        done.wait(5)

    def close(self):
        self._stop = True
        self._wake_w.send(b"x")
        self._t.join(5)
        for s in [self.front, self._wake_r, self._wake_w] + list(self._backs.values()) + self._retired:
            s.close()
        self._sel.close()
        return self.stats

    # ------------------------------------------------------------------

    def _call(self, fn):
        with self._lock:
            self._calls.append(fn)
        self._wake_w.send(b"x")

    def _back(self, client):
        family = socket.AF_INET6 if ":" in self.server[0] else socket.AF_INET
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        s.bind((self.front.getsockname()[0] if family == self.front.family else "", 0))
        s.setblocking(False)
        self._backs[client] = s
        self._client_of[s.fileno()] = client
        self._sel.register(s, selectors.EVENT_READ, client)
        return s

    def _take(self, client, direction, data, sock, to):
        now = time.monotonic()
        with self._lock:
            flows = self._flows.get(client)
            if flows is None:
                index = len(self._flows)
                flows = self._flows[client] = {n: _Flow(d, self.seed, index) for n, d in self.dirs.items()}
            f = flows[direction]
            d = f.d
            times, corrupt = f.fate(now, now - self.start, len(data))
            if self.record:
                self.log.append((round(now - self.start, 4), list(self._flows).index(client), direction, f.count,
                                 len(data), quic_packets(data), "sent" if times else "dropped"))
        if corrupt is not None and data:
            b = bytearray(data)
            b[int(corrupt * len(b))] ^= 0x5A
            data = bytes(b)
        for at in times:
            self._seq += 1
            heapq.heappush(self._heap, (at, self._seq, sock, data, to, d))

    def _run(self):
        while not self._stop:
            now = time.monotonic()
            while self._heap and self._heap[0][0] <= now:
                _, _, sock, data, to, d = heapq.heappop(self._heap)
                try:
                    sock.sendto(data, to)
                    with self._lock:
                        d.stats["forwarded"] += 1
                        d.stats["bytes"] += len(data)
                except OSError:
                    pass
            timeout = max(0.0, self._heap[0][0] - now) if self._heap else 0.5
            for key, _ in self._sel.select(timeout):
                if key.data == "wake":
                    try:
                        self._wake_r.recv(4096)
                    except BlockingIOError:
                        pass
                    with self._lock:
                        calls, self._calls = self._calls, []
                    for fn in calls:
                        fn()
                    continue
                self._drain(key)

    def _drain(self, key):
        sock = key.fileobj
        for _ in range(256):  # a bounded batch, so timers run under a flood
            try:
                data, addr = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            if sock is self.front:
                with self._lock:
                    back = self._backs.get(addr) or self._back(addr)
                self._take(addr, "up", data, back, self.server)
            else:
                self._take(key.data, "down", data, self.front, key.data)


class RelayProcess:
    """The relay in a child process (this file run as a program); `up` and
    `down` are Impairment objects or their parse() text. close() ends it
    and returns its statistics."""

    def __init__(self, server, seed=1, up=None, down=None, listen="127.0.0.1"):
        argv = [sys.executable, os.path.abspath(__file__), "--upstream", "%s:%d" % tuple(server),
                "--listen", "%s:0" % listen, "--seed", str(seed),
                "--up", _impairment(up).form(), "--down", _impairment(down).form()]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError("impair: the relay process did not start")
        self.port = json.loads(line)["port"]
        self.pid = self.proc.pid

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        out = self.proc.stdout.readline()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return json.loads(out) if out else None


def _address(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--upstream", required=True, help="host:port of the server")
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--seed", default="1")
    ap.add_argument("--up", action="append", default=[], help="client-to-server impairment")
    ap.add_argument("--down", action="append", default=[], help="server-to-client impairment")
    args = ap.parse_args()
    try:
        up = Impairment.parse(",".join(args.up))
        down = Impairment.parse(",".join(args.down))
    except ValueError as e:
        sys.exit("impair: %s" % e)
    relay = Relay(_address(args.upstream), seed=args.seed, up=up, down=down, listen=_address(args.listen))
    print(json.dumps({"port": relay.port}), flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait()
    print(json.dumps(relay.close()), flush=True)


if __name__ == "__main__":
    main()
