"""Hostile input on every local port closes only that connection: random
bytes, truncated handshakes, a 1 MiB header, a client that stalls. After
each, the core still serves a normal request on every port."""
import os
import socket
import time

import harness
from harness import BODY, curl, free_port

SOCKS5_HELLO = b"\x05\x01\x00"


def junk(port, payload, shut=True, linger=0.3):
    """Sends payload, optionally half-closes, reads what comes back."""
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    try:
        try:
            s.sendall(payload)
            if shut:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the core may close first: that is the point
        s.settimeout(linger + 2)
        out = b""
        try:
            while len(out) < 1 << 20:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except (socket.timeout, OSError):
            pass
        return out
    finally:
        s.close()


class Malformed(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.ports = {"mixed": free_port(), "http": free_port(), "socks": free_port()}
        self.c = self.core("mixed-port: {mixed}\nport: {http}\nsocks-port: {socks}\nlog-level: warning\n"
                           "rules:\n  - MATCH,DIRECT\n".format(**self.ports))

    def assertServing(self):
        self.assertCoreAlive(self.c)
        for name, port in self.ports.items():
            args = ["--socks5", "127.0.0.1:%d" % port] if name == "socks" else ["-x", "http://127.0.0.1:%d" % port]
            rc, body, err = curl(*args, self.url(), timeout=5)
            self.assertEqual((rc, body), (0, BODY), "%s port: %s" % (name, err))

    def test_garbage_and_truncated_handshakes(self):
        rnd = os.urandom(4096)
        o = self.origin.port
        inputs = [
            ("random bytes", rnd),
            ("random after a socks5 hello", SOCKS5_HELLO + rnd),
            ("socks5 hello cut", b"\x05\x05\x00"),
            ("socks5 request cut", SOCKS5_HELLO + b"\x05\x01\x00\x03\x40abc"),
            ("socks5 bad address type", SOCKS5_HELLO + b"\x05\x01\x00\x09\x00\x00"),
            ("socks5 zero-length name", SOCKS5_HELLO + b"\x05\x01\x00\x03\x00\x00\x50"),
            ("socks4 cut", b"\x04\x01\x00"),
            ("socks4a unterminated", b"\x04\x01\x00\x50\x00\x00\x00\x01user\x00host" + b"x" * 2000),
            ("http head without end", b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x" % o),
            ("http bad request line", b"\x00\xff GARBAGE \r\n\r\n"),
            ("http connect without port", b"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n"),
            ("http absurd content length", b"POST http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n"
                                           b"Content-Length: 99999999999999999999999\r\n\r\n" % o),
            ("http bad chunk", b"POST http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                               b"\r\n\r\nzz\r\n" % o),
            ("empty", b""),
        ]
        for name, port in self.ports.items():
            for what, payload in inputs:
                with self.subTest(port=name, input=what):
                    junk(port, payload, linger=0.1)
                    self.assertCoreAlive(self.c)
        self.assertServing()

    def test_huge_header(self):
        big = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\nX-Big: " % self.origin.port + b"a" * (1 << 20) + \
              b"\r\n\r\n"
        for name in ("mixed", "http"):
            with self.subTest(port=name):
                reply = junk(self.ports[name], big, shut=False)
                self.assertNotIn(BODY, reply)
        self.assertServing()

    def test_slow_and_silent_clients_do_not_block_others(self):
        stalled = []
        for port in self.ports.values():
            for partial in (b"", b"\x05", b"GET http://127.0.0.1/ HTTP/1.1\r\nHo"):
                s = socket.create_connection(("127.0.0.1", port), timeout=3)
                s.sendall(partial)
                stalled.append(s)
        # One byte at a time still makes a request.
        s = socket.create_connection(("127.0.0.1", self.ports["http"]), timeout=5)
        req = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % self.origin.port
        for b in req:
            s.send(bytes([b]))
            time.sleep(0.002)
        reply = harness.read_to_end(s)
        self.assertTrue(reply.endswith(BODY), reply[:200])
        self.assertServing()
        for s in stalled:
            s.close()
        self.assertServing()


if __name__ == "__main__":
    harness.main()
