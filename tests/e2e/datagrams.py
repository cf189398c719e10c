"""Datagram bursts through a SOCKS5 UDP association, and bulk transfers with
an integrity check: what every UDP- and stream-capable protocol pair must
carry intact."""

import hashlib
import os
import socket
import struct
import threading
import time

import harness

# From one byte to 16 KiB; 8,193 is one past a Trojan frame.
BURST_SIZES = [1, 2, 100, 1400, 4096, 8192, 8193, 9000, 12000, 16384]
# Where the datagram itself travels sealed, its header and tag must fit the
# 16 KiB packet buffers beside the payload.
SEALED_SIZES = BURST_SIZES[:-1] + [16384 - 128]


def payload(i, size):
    """A datagram that names its place in the burst and its size."""
    head = struct.pack(">HI", i, size)[:size]
    body = bytes((i * 7 + k) & 0xFF for k in range(max(0, size - len(head))))
    return head + body


class Association:
    """A SOCKS5 UDP association on a local port; datagrams to host:port
    (127.0.0.1 unless given) as an IPv4 address (every protocol carries that
    form)."""

    def __init__(self, proxy_port, timeout=5.0, host="127.0.0.1"):
        self.host = socket.inet_aton(host)
        self.ctl = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
        self.ctl.sendall(b"\x05\x01\x00")
        if harness.recv_exact(self.ctl, 2) != b"\x05\x00":
            raise OSError("socks5: method refused")
        self.ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        head = harness.recv_exact(self.ctl, 4)
        if head[1] != 0 or head[3] != 1:
            raise OSError("socks5: associate reply %r" % head)
        relay = harness.recv_exact(self.ctl, 6)
        host = socket.inet_ntoa(relay[:4])
        self.relay = ("127.0.0.1" if host == "0.0.0.0" else host, struct.unpack(">H", relay[4:])[0])
        self.u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.u.settimeout(timeout)

    def send(self, port, data):
        self.u.sendto(b"\x00\x00\x00\x01" + self.host + struct.pack(">H", port) + data,
                      self.relay)

    def recv(self):
        data, _ = self.u.recvfrom(1 << 17)
        alen = {1: 4, 4: 16}.get(data[3])
        return data[4 + (alen if alen is not None else 1 + data[4]) + 2:]

    def close(self):
        self.u.close()
        self.ctl.close()


def udp_burst(proxy_port, echo_port, sizes=BURST_SIZES, timeout=5.0, host="127.0.0.1"):
    """Sends one datagram of each size at once to the echo and returns the
    sizes of the sent datagrams that came back, each checked byte for byte
    (a merged, cut or split datagram shows as a foreign answer)."""
    a = Association(proxy_port, timeout, host)
    try:
        # One small round first: the flow is set up before the burst.
        a.send(echo_port, b"warm")
        if a.recv() != b"warm":
            raise AssertionError("the warm-up datagram did not come back")
        sent = {payload(i, n): n for i, n in enumerate(sizes)}
        for data in sent:
            a.send(echo_port, data)
        got, foreign = [], []
        deadline = time.monotonic() + timeout
        while len(got) < len(sent) and time.monotonic() < deadline:
            try:
                d = a.recv()
            except socket.timeout:
                break
            if d in sent:
                got.append(sent[d])
            else:
                foreign.append(len(d))
        if foreign:
            raise AssertionError("datagrams that were never sent came back, sizes %s" % foreign)
        return sorted(got)
    finally:
        a.close()


class UdpDigest:
    """Answers each datagram with its length and the first 8 bytes of its
    SHA-256, so what reached the target is judged there, whatever size the
    way back carries."""

    def __init__(self, host="127.0.0.1"):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.s.bind((host, 0))
        self.port = self.s.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    @staticmethod
    def answer(data):
        return struct.pack(">I", len(data)) + hashlib.sha256(data).digest()[:8]

    def _run(self):
        while True:
            try:
                data, peer = self.s.recvfrom(1 << 17)
                self.s.sendto(self.answer(data), peer)
            except OSError:
                return

    def close(self):
        self.s.close()


def arrived_sizes(proxy_port, digest, sizes, tries=5, timeout=10.0):
    """For each size, the size at which a datagram of it reached the
    UdpDigest target whole (its digest matched), or a note of what arrived
    instead; None when nothing answered in any try (each try is a hang
    guard)."""
    out = {}
    a = Association(proxy_port, timeout)
    try:
        for i, n in enumerate(sizes):
            data = payload(i, n)
            want = UdpDigest.answer(data)
            out[n] = None
            for _ in range(tries):
                a.send(digest.port, data)
                try:
                    got = a.recv()
                except socket.timeout:
                    continue
                if got == want:
                    out[n] = n
                else:
                    out[n] = "arrived as %d bytes" % struct.unpack(">I", got[:4])[0] if len(got) >= 4 else got
                break
    finally:
        a.close()
    return out


class Pattern:
    """`size` pseudo-random bytes as one block repeated, and their SHA-256.
    The block is not a power of two long, so a piece lost or repeated at a
    buffer boundary changes the hash."""

    def __init__(self, size):
        self.size = size
        self.block = os.urandom(65521)
        h = hashlib.sha256()
        for piece in self.pieces():
            h.update(piece)
        self.digest = h.hexdigest()

    def pieces(self):
        left = self.size
        view = memoryview(self.block)
        while left:
            n = min(left, len(self.block))
            yield view[:n]
            left -= n


class _Listener:
    def __init__(self):
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(8)
        self.port = self.lsock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def close(self):
        self.lsock.close()


class BulkOrigin(_Listener):
    """Serves `size` pseudo-random bytes to every TCP connection, then closes;
    `digest` is their SHA-256."""

    def __init__(self, size=32 << 20):
        self.pattern = Pattern(size)
        self.size, self.digest = size, self.pattern.digest
        super().__init__()

    def _serve(self, c):
        try:
            for piece in self.pattern.pieces():
                c.sendall(piece)
        except OSError:
            pass
        finally:
            c.close()


class BulkSink(_Listener):
    """Reads `size` bytes (or to the client's end) from every TCP connection
    and answers "<count> <SHA-256>" of what it read."""

    def __init__(self, size=32 << 20):
        self.size = size
        super().__init__()

    def _serve(self, c):
        h = hashlib.sha256()
        n = 0
        try:
            while n < self.size:
                d = c.recv(min(1 << 16, self.size - n))
                if not d:
                    break
                h.update(d)
                n += len(d)
            c.sendall(b"%d %s" % (n, h.hexdigest().encode()))
        except OSError:
            pass
        finally:
            c.close()


def bulk_digest(proxy_port, origin_port, timeout=60.0):
    """Reads the origin through a SOCKS5 CONNECT on proxy_port to its close;
    the count and SHA-256 of what arrived."""
    s = harness.socks5_connect(proxy_port, "127.0.0.1", origin_port)
    s.settimeout(timeout)
    h = hashlib.sha256()
    n = 0
    try:
        while True:
            d = s.recv(1 << 16)
            if not d:
                break
            h.update(d)
            n += len(d)
    finally:
        s.close()
    return n, h.hexdigest()


def bulk_upload(proxy_port, sink_port, pattern, timeout=60.0):
    """Sends the pattern to a BulkSink through a SOCKS5 CONNECT on
    proxy_port; the count and SHA-256 the sink read."""
    s = harness.socks5_connect(proxy_port, "127.0.0.1", sink_port)
    s.settimeout(timeout)
    try:
        for piece in pattern.pieces():
            s.sendall(piece)
        answer = harness.read_to_end(s, 200).split()
    finally:
        s.close()
    return (int(answer[0]), answer[1].decode()) if len(answer) == 2 else (None, repr(answer))
