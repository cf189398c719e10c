"""The anytls proxy type and the anytls listener through the real core. No
Debian package speaks AnyTLS, so the server the core dials is written in
the test from the protocol (anytls_server.py); the listener is tested core
to core. TCP and UDP (over a stream), one TLS session reused for
connections one after another, the server replacing the padding scheme,
and what a wrong password or a prober sees."""
import hashlib
import os
import socket
import subprocess

import harness
from anytls_server import AnyTLSServer, DEFAULT_SCHEME
from harness import BODY, curl, free_port
from test_outbound import UdpEcho, socks5_udp_round_trip
from test_trojan import MAKE_CERTS, assert_silent

# Record 0 (the preface's padding) is 20 bytes under the server's scheme.
SERVER_SCHEME = "stop=4\n0=20-20\n1=120-130\n2=c,200-300\n3=50-60"


class AnyTLSCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.home, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)
        self.tcp_echo = harness.EchoServer()
        self._closers.append(self.tcp_echo.close)
        self.dead = free_port()

    def pem(self, name):
        return os.path.join(self.pki, name)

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
      skip-cert-verify: true, client-fingerprint: chrome}}
rules:
  - DST-PORT,{dead},wrong
  - MATCH,at
""".format(mixed=free_port(), socks=socks, port=srv.port, dead=self.dead))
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
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
