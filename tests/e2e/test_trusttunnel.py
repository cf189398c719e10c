"""The trusttunnel proxy type and the trusttunnel listener through the real
core, core to core (no Debian package speaks the protocol): TCP CONNECT
streams and the "_udp2" UDP pseudo-host over HTTP/2 in TLS, a wrong password
(answered 407), the "_check" health checks of a pooled client, and both
over HTTP/3 (a proxy's "quic" against a listener whose network is udp). The other refusals (405,
501, a bad first datagram) are driven against the server over real sockets
in transport/trusttunnel's own test."""
import os

import ech_keys
import harness
from fixtures import CertCase, socks5_udp_round_trip
from harness import BODY, curl, free_port



class TrustTunnelCase(CertCase):

    def test_core_to_core(self):
        tt, mixed, wrong, h3, bare, quic_in = (free_port(), free_port(), free_port(), free_port(), free_port(),
                                               free_port())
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
  - {{name: h3-in, type: trusttunnel, listen: 127.0.0.1, port: {h3}, certificate: {cert}, private-key: {key},
      network: [udp], congestion-controller: bbr, users: [{{username: bob, password: "b0b"}}]}}
  - {{name: quic-in, type: socks, listen: 127.0.0.1, port: {quic_in}, udp: true}}
  - {{name: bare-in, type: trusttunnel, listen: 127.0.0.1, port: {bare}, users: [{{username: alice, password: x}}]}}
proxies:
  - {{name: self, type: trusttunnel, server: 127.0.0.1, port: {tt}, username: alice, password: "s3:cret",
      sni: localhost, skip-cert-verify: true, udp: true, health-check: true}}
  - {{name: guess, type: trusttunnel, server: 127.0.0.1, port: {tt}, username: alice, password: guess,
      sni: localhost, skip-cert-verify: true}}
  - {{name: over-quic, type: trusttunnel, server: 127.0.0.1, port: {h3}, quic: true, username: bob, password: "b0b",
      sni: localhost, skip-cert-verify: true, udp: true, congestion-controller: bbr}}
rules:
  - IN-NAME,tt-in,DIRECT
  - IN-NAME,h3-in,DIRECT
  - IN-NAME,wrong-in,guess
  - IN-NAME,quic-in,over-quic
  - MATCH,self
""".format(mixed=mixed, tt=tt, wrong=wrong, h3=h3, bare=bare, quic_in=quic_in, cert=os.path.join(self.pki, "server.pem"),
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

        with self.subTest("over HTTP/3"):
            self.assertTrue(harness.wait_port(quic_in, 5), c.stderr()[-3000:])
            # A UDP-only listener holds no TCP port.
            self.assertFalse(harness.wait_port(h3, 0.2))
            for _ in range(3):  # several tunnels share one QUIC connection
                rc, body, err = curl("--socks5", "127.0.0.1:%d" % quic_in, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
            rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "bob"], 3)
            self.assertTrue(rec, "no record of user bob: " + c.stderr()[-3000:])
            self.assertEqual(rec[0]["metadata"]["type"], "TrustTunnel")
            got = socks5_udp_round_trip(quic_in, "127.0.0.1", self.echo.port, b"tt h3 udp", as_ip=True)
            self.assertEqual(got, b"tt h3 udp", c.stderr()[-3000:])

        with self.subTest("no certificate"):
            self.assertIn("disallow using TrustTunnel without certificates config", c.stderr())
            self.assertFalse(harness.wait_port(bare, 0.2))

        with self.subTest("health check"):
            # The first check comes 7 s after the last answered tunnel.
            self.assertTrue(harness.until(lambda: "[alice] request to _check" in c.stderr(), 12), c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_http3_with_ech(self):
        # The inner hello names the secret server; a stale configuration is
        # refused with the server's retry configurations.
        config, pem, _ = ech_keys.make("public.example", config_id=5, max_name_length=32)
        stale, _, _ = ech_keys.make("public.example", config_id=5)
        with open(os.path.join(self.home, "ech.pem"), "w") as f:
            f.write(pem)
        h3, good, bad = free_port(), free_port(), free_port()
        c = self.core("""
mode: rule
log-level: debug
listeners:
  - {{name: h3-in, type: trusttunnel, listen: 127.0.0.1, port: {h3}, certificate: {cert}, private-key: {key},
      ech-key: ech.pem, network: [udp], users: [{{username: bob, password: "b0b"}}]}}
  - {{name: good-in, type: socks, listen: 127.0.0.1, port: {good}}}
  - {{name: bad-in, type: socks, listen: 127.0.0.1, port: {bad}}}
proxies:
  - {{name: ech, type: trusttunnel, server: 127.0.0.1, port: {h3}, quic: true, username: bob, password: "b0b",
      sni: secret.example, skip-cert-verify: true, ech-opts: {{enable: true, config: "{config}"}}}}
  - {{name: stale, type: trusttunnel, server: 127.0.0.1, port: {h3}, quic: true, username: bob, password: "b0b",
      sni: secret.example, skip-cert-verify: true, ech-opts: {{enable: true, config: "{stale}"}}}}
rules:
  - IN-NAME,h3-in,DIRECT
  - IN-NAME,good-in,ech
  - IN-NAME,bad-in,stale
""".format(h3=h3, good=good, bad=bad, cert=os.path.join(self.pki, "server.pem"),
           key=os.path.join(self.pki, "server.key"), config=config, stale=stale), home=self.home)
        self.assertTrue(harness.wait_port(good, 5), c.stderr()[-3000:])
        rc, body, err = curl("--socks5", "127.0.0.1:%d" % good, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rc, body, _ = curl("--socks5", "127.0.0.1:%d" % bad, self.url(), timeout=10)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "tls: server rejected ECH" in c.stderr(), 5), c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
