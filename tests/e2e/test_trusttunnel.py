"""The trusttunnel proxy type and the trusttunnel listener through the real
core, core to core (no Debian package speaks the protocol): TCP CONNECT
streams and the "_udp2" UDP pseudo-host over HTTP/2 in TLS, a wrong password
(answered 407), the "_check" health checks of a pooled client, and the
HTTP/3 settings that this build refuses at load. The other refusals (405,
501, a bad first datagram) are driven against the server over real sockets
in transport/trusttunnel's own test."""
import os
import subprocess

import harness
from harness import BODY, curl, free_port
from test_outbound import UdpEcho, socks5_udp_round_trip

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")


class TrustTunnelCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        # The core reads certificates only below its home.
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.home, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)

    def test_core_to_core(self):
        tt, mixed, wrong, dead, bare = free_port(), free_port(), free_port(), free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - name: tt-in
    type: trusttunnel
    listen: 127.0.0.1
    port: {tt}
    certificate: {cert}
    private-key: {key}
    users:
      - {{username: alice, password: "s3:cret"}}
  - {{name: wrong-in, type: socks, listen: 127.0.0.1, port: {wrong}}}
  - {{name: h3-in, type: trusttunnel, listen: 127.0.0.1, port: {dead}, certificate: {cert}, private-key: {key},
      network: [udp], users: [{{username: alice, password: x}}]}}
  - {{name: bare-in, type: trusttunnel, listen: 127.0.0.1, port: {bare}, users: [{{username: alice, password: x}}]}}
proxies:
  - {{name: self, type: trusttunnel, server: 127.0.0.1, port: {tt}, username: alice, password: "s3:cret",
      sni: localhost, skip-cert-verify: true, udp: true, health-check: true}}
  - {{name: guess, type: trusttunnel, server: 127.0.0.1, port: {tt}, username: alice, password: guess,
      sni: localhost, skip-cert-verify: true}}
  - {{name: over-quic, type: trusttunnel, server: 127.0.0.1, port: {tt}, quic: true}}
rules:
  - IN-NAME,tt-in,DIRECT
  - IN-NAME,wrong-in,guess
  - MATCH,self
""".format(mixed=mixed, tt=tt, wrong=wrong, dead=dead, bare=bare, cert=os.path.join(self.pki, "server.pem"),
           key=os.path.join(self.pki, "server.key")), home=self.home)
        self.assertTrue(harness.wait_port(tt, 5) and harness.wait_port(wrong, 5), c.stderr()[-3000:])
        for _ in range(3):  # several tunnels share the pool's connection
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "alice"], 3)
        self.assertTrue(rec, "no record of user alice")
        self.assertEqual(rec[0]["metadata"]["type"], "TrustTunnel")
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"tt udp", as_ip=True)
        self.assertEqual(got, b"tt udp", c.stderr()[-3000:])

        with self.subTest("wrong password"):
            rc, body, _ = curl("--socks5", "127.0.0.1:%d" % wrong, self.url(), timeout=10)
            self.assertNotEqual(body, BODY)
            self.assertTrue(harness.until(lambda: "[TrustTunnel] 127.0.0.1:%d to 127.0.0.1:%d: unexpected status code: 407" % (tt, self.origin.port) in c.stderr(), 5), c.stderr()[-3000:])
            self.assertTrue(harness.until(
                lambda: "process connection from 127.0.0.1" in c.stderr() and "authorization failed" in c.stderr(), 5))

        with self.subTest("HTTP/3 is refused at load"):
            out = c.stderr()
            self.assertIn("trusttunnel over QUIC (HTTP/3) is not available in this build", out)
            self.assertIn("over QUIC (HTTP/3, network udp) is not available in this build", out)
            self.assertNotIn("over-quic", c.proxies()["proxies"])
            self.assertFalse(harness.wait_port(dead, 0.5))

        with self.subTest("no certificate"):
            self.assertIn("disallow using TrustTunnel without certificates config", c.stderr())
            self.assertFalse(harness.wait_port(bare, 0.2))

        with self.subTest("health check"):
            # The first check comes 7 s after the last answered tunnel.
            self.assertTrue(harness.until(lambda: "[alice] request to _check" in c.stderr(), 12), c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
