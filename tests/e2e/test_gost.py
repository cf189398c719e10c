"""The gost-relay proxy type through the real core. No Debian package serves
the relay protocol, so a small relay server written here from the protocol's
description is the peer: request (version, flags, features: user, target
address, network), response, and the 2-byte-length UDP framing; optionally
under TLS and a single-stream smux (version 1) session. TCP and UDP through
the core, forward mode, a wrong password and a bad response."""
import os
import select
import socket
import ssl
import struct
import subprocess
import threading

import harness
from harness import BODY, curl, free_port
from test_outbound import UdpEcho, socks5_udp_round_trip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")

# Names the relay server resolves itself (the test's own, not the system's).
NAMES = {"origin.test": "127.0.0.1"}
SMUX_SYN, SMUX_FIN, SMUX_PSH, SMUX_NOP = 0, 1, 2, 3


class Layer:
    """The relay connection as the server sees it: plain bytes, or the
    payload of the one smux stream the client opens."""

    def __init__(self, conn, mux):
        self.conn, self.mux = conn, mux
        self.raw = b""
        self.data = b""
        self.sid = None
        self.eof = False

    def fileno(self):
        return self.conn.fileno()

    def pending(self):
        return bool(self.data) or (hasattr(self.conn, "pending") and self.conn.pending() > 0)

    def _fill(self):
        chunk = self.conn.recv(65536)
        if not chunk:
            self.eof = True
            return
        if not self.mux:
            self.data += chunk
            return
        self.raw += chunk
        while len(self.raw) >= 8:
            ver, cmd, ln, sid = struct.unpack("<BBHI", self.raw[:8])
            if ver != 1:
                raise OSError("smux version %d" % ver)
            if len(self.raw) < 8 + ln:
                break
            body, self.raw = self.raw[8:8 + ln], self.raw[8 + ln:]
            if cmd == SMUX_SYN and self.sid is None:
                self.sid = sid
            elif cmd == SMUX_PSH and sid == self.sid:
                self.data += body
            elif cmd == SMUX_FIN and sid == self.sid:
                self.eof = True

    def read_exact(self, n):
        while len(self.data) < n:
            if self.eof:
                raise EOFError("relay connection ended")
            self._fill()
        out, self.data = self.data[:n], self.data[n:]
        return out

    def read_some(self):
        """Bytes that arrived (maybe none yet), or None at the end."""
        if not self.data:
            if self.eof:
                return None
            self._fill()
            if not self.data:
                return None if self.eof else b""
        out, self.data = self.data, b""
        return out

    def write(self, b):
        if not self.mux:
            self.conn.sendall(b)
            return
        for i in range(0, max(len(b), 1), 32768):
            chunk = b[i:i + 32768]
            self.conn.sendall(struct.pack("<BBHI", 1, SMUX_PSH, len(chunk), self.sid) + chunk)

    def close_write(self):
        try:
            if self.mux:
                self.conn.sendall(struct.pack("<BBHI", 1, SMUX_FIN, 0, self.sid))
            elif not isinstance(self.conn, ssl.SSLSocket):
                self.conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def parse_addr(b):
    if b[0] == 1:
        return socket.inet_ntoa(b[1:5]), struct.unpack(">H", b[5:7])[0], "ipv4"
    if b[0] == 4:
        return socket.inet_ntop(socket.AF_INET6, b[1:17]), struct.unpack(">H", b[17:19])[0], "ipv6"
    if b[0] == 3:
        n = b[1]
        return b[2:2 + n].decode(), struct.unpack(">H", b[2 + n:4 + n])[0], "name"
    raise OSError("address type %d" % b[0])


class RelayServer:
    """A GOST relay server on a free loopback port. users: {name: password}
    to require, forward: (host, port) of forward mode, reply: the response
    head to send instead of success, tls: (cert, key)."""

    def __init__(self, users=None, forward=None, reply=None, tls=None, mux=False):
        self.users, self.forward, self.reply, self.mux = users, forward, reply, mux
        self.requests = []
        self.ctx = None
        if tls:
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(*tls)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.sock.close()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            c.settimeout(10)
            if self.ctx:
                c = self.ctx.wrap_socket(c, server_side=True)
            self._relay(Layer(c, self.mux))
        except (OSError, EOFError, ValueError):
            pass
        finally:
            c.close()

    def _relay(self, conn):
        ver, flags, flen = struct.unpack(">BBH", conn.read_exact(4))
        body = conn.read_exact(flen)
        req = {"version": ver, "flags": flags, "user": None, "target": None, "network": None}
        while body:
            ftype, ln = struct.unpack(">BH", body[:3])
            data, body = body[3:3 + ln], body[3 + ln:]
            if ftype == 1:
                un = data[0]
                req["user"] = (data[1:1 + un].decode(), data[2 + un:2 + un + data[1 + un]].decode())
            elif ftype == 2:
                req["target"] = parse_addr(data)
            elif ftype == 4:
                req["network"] = struct.unpack(">H", data)[0]
        self.requests.append(req)
        if self.users is not None and (req["user"] is None or self.users.get(req["user"][0]) != req["user"][1]):
            conn.write(b"\x01\x02\x00\x00")
            return
        if self.reply is not None:
            conn.write(self.reply)
            return
        host, port = self.forward or req["target"][:2]
        host = NAMES.get(host, host)
        udp = bool(flags & 0x80)
        # Success carries features, which the client reads past.
        ok = b"\x01\x00\x00\x03abc"
        if udp:
            u = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
            u.connect((host, port))
            conn.write(ok)
            self._pump_udp(conn, u)
            return
        try:
            t = socket.create_connection((host, port), timeout=5)
        except OSError:
            conn.write(b"\x01\x06\x00\x00")
            return
        conn.write(ok)
        self._pump_tcp(conn, t)

    def _pump_tcp(self, conn, t):
        up = down = True
        with t:
            while up or down:
                ready = [conn] if conn.pending() and up else select.select(
                    [s for s, on in ((conn, up), (t, down)) if on], [], [], 10)[0]
                if not ready:
                    return
                if conn in ready:
                    b = conn.read_some()
                    if b is None:
                        up = False
                        t.shutdown(socket.SHUT_WR)
                    elif b:
                        t.sendall(b)
                if t in ready:
                    b = t.recv(65536)
                    if not b:
                        down = False
                        conn.close_write()
                    else:
                        conn.write(b)

    def _pump_udp(self, conn, u):
        pending = b""
        with u:
            while True:
                ready = [conn] if conn.pending() else select.select([conn, u], [], [], 10)[0]
                if not ready:
                    return
                if conn in ready:
                    b = conn.read_some()
                    if b is None:
                        return
                    pending += b
                    while len(pending) >= 2 and len(pending) >= 2 + struct.unpack(">H", pending[:2])[0]:
                        n = struct.unpack(">H", pending[:2])[0]
                        u.send(pending[2:2 + n])
                        pending = pending[2 + n:]
                if u in ready:
                    d = u.recv(65535)
                    conn.write(struct.pack(">H", len(d)) + d)


class GostRelayCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.work, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)

    def relay(self, **kw):
        r = RelayServer(**kw)
        self._closers.append(r.close)
        return r

    def test_relay_through_the_core(self):
        auth = self.relay(users={"alice": "s3cret"})
        secure = self.relay(tls=(os.path.join(self.pki, "server.pem"), os.path.join(self.pki, "server.key")),
                            mux=True)
        fwd = self.relay(forward=("127.0.0.1", self.origin.port))
        bad = self.relay(reply=b"\x05\x00\x00\x00")
        ports = {n: free_port() for n in ("auth", "secure", "fwd", "wrong", "bad")}
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - {{name: auth, type: socks, listen: 127.0.0.1, port: {p[auth]}, udp: true}}
  - {{name: secure, type: socks, listen: 127.0.0.1, port: {p[secure]}, udp: true}}
  - {{name: fwd, type: socks, listen: 127.0.0.1, port: {p[fwd]}}}
  - {{name: wrong, type: socks, listen: 127.0.0.1, port: {p[wrong]}}}
  - {{name: bad, type: socks, listen: 127.0.0.1, port: {p[bad]}}}
proxies:
  - {{name: g-auth, type: gost-relay, server: 127.0.0.1, port: {auth}, username: alice, password: s3cret, udp: true}}
  - {{name: g-secure, type: gost-relay, server: 127.0.0.1, port: {secure}, tls: true, mux: true, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: g-fwd, type: gost-relay, server: 127.0.0.1, port: {fwd}, forward: true}}
  - {{name: g-wrong, type: gost-relay, server: 127.0.0.1, port: {auth}, username: alice, password: guess}}
  - {{name: g-bad, type: gost-relay, server: 127.0.0.1, port: {bad}}}
rules:
  - IN-NAME,auth,g-auth
  - IN-NAME,secure,g-secure
  - IN-NAME,fwd,g-fwd
  - IN-NAME,wrong,g-wrong
  - IN-NAME,bad,g-bad
""".format(mixed=free_port(), p=ports, auth=auth.port, secure=secure.port, fwd=fwd.port, bad=bad.port))
        self.assertTrue(all(harness.wait_port(p, 5) for p in ports.values()), c.stderr()[-3000:])

        # A name travels as a name, with the user.
        url = self.url(host="origin.test")
        rc, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % ports["auth"], url, timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        tcp = auth.requests[-1]
        self.assertEqual((tcp["flags"], tcp["network"], tcp["user"]), (0x01, 0, ("alice", "s3cret")))
        self.assertEqual(tcp["target"], ("origin.test", self.origin.port, "name"))
        got = socks5_udp_round_trip(ports["auth"], "127.0.0.1", self.echo.port, b"gost udp", as_ip=True)
        self.assertEqual(got, b"gost udp", c.stderr()[-3000:])
        udp = auth.requests[-1]
        self.assertEqual((udp["flags"], udp["network"]), (0x81, 1))
        self.assertEqual(udp["target"], ("127.0.0.1", self.echo.port, "ipv4"))

        with self.subTest("tls and smux"):
            rc, body, err = curl("--socks5", "127.0.0.1:%d" % ports["secure"], self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
            got = socks5_udp_round_trip(ports["secure"], "127.0.0.1", self.echo.port, b"under tls", as_ip=True)
            self.assertEqual(got, b"under tls", c.stderr()[-3000:])
            self.assertIsNone(secure.requests[-1]["user"])

        with self.subTest("forward mode names no target"):
            rc, body, err = curl("--socks5", "127.0.0.1:%d" % ports["fwd"], "http://192.0.2.1:9/", timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
            self.assertIsNone(fwd.requests[-1]["target"])

        # The tunnel retries a failed dial for a while: both refusals at once.
        refused = {}
        runs = [threading.Thread(target=lambda n=n: refused.__setitem__(
            n, curl("--socks5", "127.0.0.1:%d" % ports[n], self.url(), timeout=10))) for n in ("wrong", "bad")]
        for t in runs:
            t.start()
        for t in runs:
            t.join()
        for name, text in (("wrong", "gost relay connect failed with status 0x02 (unauthorized)"),
                           ("bad", "gost relay bad version: 5")):
            with self.subTest(name):
                self.assertNotEqual(refused[name][1], BODY)
                self.assertIn("127.0.0.1:%d connect error: %s" % ((auth if name == "wrong" else bad).port, text),
                              c.stderr(), c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
