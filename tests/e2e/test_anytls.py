"""The anytls proxy type and the anytls listener through the real core. No
Debian package speaks AnyTLS, so the server the core dials is written in
the test from the protocol (anytls_server.py); the listener is tested core
to core. TCP and UDP (over a stream), one TLS session reused for
connections one after another, the server replacing the padding scheme,
and what a wrong password or a prober sees."""
import hashlib
import socket
import struct

import harness
from anytls_server import AnyTLSServer, DEFAULT_SCHEME
from fixtures import CertCase, socks5_udp_round_trip
from harness import BODY, curl, free_port
from fixtures import assert_silent

# Record 0 (the preface's padding) is 20 bytes under the server's scheme.
SERVER_SCHEME = "stop=4\n0=20-20\n1=120-130\n2=c,200-300\n3=50-60"


class AnyTLSCase(CertCase):
    def setUp(self):
        super().setUp()
        self.tcp_echo = harness.EchoServer()
        self._closers.append(self.tcp_echo.close)
        self.fp_echo = harness.EchoServer()
        self._closers.append(self.fp_echo.close)
        self.dead = free_port()

    def oracle(self, password, scheme=None):
        srv = AnyTLSServer(password, self.pem("server.pem"), self.pem("server.key"), scheme)
        self._closers.append(srv.close)
        return srv

    def test_core_dials_oracle(self):
        srv = self.oracle("s3cret", SERVER_SCHEME)
        socks = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - {{name: in, type: socks, listen: 127.0.0.1, port: {socks}, udp: true}}
proxies:
  - {{name: at, type: anytls, server: 127.0.0.1, port: {port}, password: s3cret, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: wrong, type: anytls, server: 127.0.0.1, port: {port}, password: guess, sni: localhost,
      skip-cert-verify: true}}
  - {{name: at-fp, type: anytls, server: 127.0.0.1, port: {port}, password: s3cret, sni: localhost,
      skip-cert-verify: true, client-fingerprint: chrome}}
rules:
  - DST-PORT,{dead},wrong
  - DST-PORT,{fp},at-fp
  - MATCH,at
""".format(mixed=free_port(), socks=socks, port=srv.port, dead=self.dead, fp=self.fp_echo.port))
        self.assertTrue(harness.wait_port(socks, 5), c.stderr()[-3000:])
        rc, body, err = curl("--socks5", "127.0.0.1:%d" % socks, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertEqual(srv.paddings, [30])
        self.assertEqual(srv.settings[0]["v"], "2")
        self.assertEqual(srv.settings[0]["padding-md5"], hashlib.md5(DEFAULT_SCHEME.encode()).hexdigest())
        self.assertEqual(srv.updates, 1)
        # The first stream is closed and its session idles in the pool: the
        # next connection takes it, with no second TLS handshake.
        self.assertTrue(harness.until(lambda: srv.open_streams() == 0, 5))
        rc, body, err = curl("--socks5", "127.0.0.1:%d" % socks, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertEqual(srv.accepts, 1)
        # While one stream holds that session, the next connection opens a
        # new one under the scheme the server sent: 20 bytes of preface
        # padding and its MD5 in the settings, so no update this time.
        held = harness.socks5_connect(socks, "127.0.0.1", self.tcp_echo.port)
        try:
            held.sendall(b"held")
            self.assertEqual(harness.recv_exact(held, 4), b"held")
            got = socks5_udp_round_trip(socks, "127.0.0.1", self.echo.port, b"anytls udp", as_ip=True)
            self.assertEqual(got, b"anytls udp", c.stderr()[-3000:])
        finally:
            held.close()
        self.assertEqual(srv.accepts, 2)
        self.assertEqual(srv.paddings, [30, 20])
        self.assertEqual(srv.settings[1]["padding-md5"], hashlib.md5(SERVER_SCHEME.encode()).hexdigest())
        self.assertEqual(srv.updates, 1)
        self.assertIn(("sp.v2.udp-over-tcp.arpa", 0), srv.targets)
        # A wrong password is refused at the preface; the dial fails.
        rc, body, _ = curl("--socks5", "127.0.0.1:%d" % socks, "http://127.0.0.1:%d/" % self.dead, timeout=5)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: srv.refused >= 1, 5))
        # A browser's hello (our TLS engine) opens sessions as well.
        with harness.socks5_connect(socks, "127.0.0.1", self.fp_echo.port) as s:
            s.sendall(b"fingerprinted")
            self.assertEqual(harness.recv_exact(s, 13), b"fingerprinted")
        self.assertCoreAlive(c)

    def test_core_to_core(self):
        at, plain, bad, mixed = free_port(), free_port(), free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - name: at-in
    type: anytls
    listen: 127.0.0.1
    port: {at}
    certificate: {cert}
    private-key: {key}
    padding-scheme: "{scheme}"
    users: {{alice: s3cret, bob: other}}
  - {{name: at-plain, type: anytls, listen: 127.0.0.1, port: {plain}, allow-insecure: true, users: {{carol: s3cret}}}}
  - {{name: at-bad, type: anytls, listen: 127.0.0.1, port: {bad}, users: {{dave: s3cret}}}}
proxies:
  - {{name: self, type: anytls, server: 127.0.0.1, port: {at}, password: other, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: wrong, type: anytls, server: 127.0.0.1, port: {at}, password: guess, sni: localhost,
      skip-cert-verify: true}}
rules:
  - IN-TYPE,ANYTLS,DIRECT
  - DST-PORT,{dead},wrong
  - MATCH,self
""".format(mixed=mixed, at=at, plain=plain, bad=bad, dead=self.dead, cert=self.pem("server.pem"),
           key=self.pem("server.key"), scheme=SERVER_SCHEME.replace("\n", "\\n")), home=self.home)
        self.assertTrue(harness.wait_port(at, 5) and harness.wait_port(plain, 5), c.stderr()[-3000:])
        for _ in range(2):
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "bob"], 3)
        self.assertTrue(rec, "no record of user bob")
        self.assertEqual(rec[0]["metadata"]["type"], "AnyTLS")
        # The listener's own scheme replaced the client's default.
        md5 = hashlib.md5(SERVER_SCHEME.encode()).hexdigest()
        self.assertTrue(harness.until(lambda: "[Update padding succeed] " + md5 in c.stderr(), 3), c.stderr()[-3000:])
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"core to core", as_ip=True)
        self.assertEqual(got, b"core to core", c.stderr()[-3000:])
        # A wrong password: the dial fails and the server said nothing.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % self.dead, timeout=5)
        self.assertNotEqual(body, BODY)
        assert_silent(self, at, self.pem("ca.pem"), [
            ("wrong digest", b"\x00" * 32 + b"\x00\x1e" + b"\x00" * 30, False),
            ("http request", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + b"x" * 40, False),
            ("short", b"abc", True),
        ])
        # The plain port speaks the protocol in the clear: a preface, the
        # settings and a SYN before any data get the server's frames back.
        with socket.create_connection(("127.0.0.1", plain), timeout=5) as s:
            s.sendall(hashlib.sha256(b"s3cret").digest() + b"\x00\x00" + frame(4, 0, b"v=2\npadding-md5=x"))
            cmd, _, n = struct.unpack(">BIH", harness.recv_exact(s, 7))
            self.assertEqual(cmd, 6)
            self.assertEqual(harness.recv_exact(s, n), DEFAULT_SCHEME.encode())
            cmd, _, n = struct.unpack(">BIH", harness.recv_exact(s, 7))
            self.assertEqual((cmd, harness.recv_exact(s, n)), (10, b"v=2"))
        # No certificate and no allow-insecure: that listener never opened.
        self.assertIn("disallow using AnyTLS without certificates/allow-insecure config", c.stderr())
        self.assertFalse(harness.wait_port(bad, 0.3))
        self.assertCoreAlive(c)


def frame(cmd, sid, payload=b""):
    return struct.pack(">BIH", cmd, sid, len(payload)) + payload


if __name__ == "__main__":
    harness.main()
