"""The trojan proxy type and the trojan listener through the real core:
Debian's trojan 1.16 as the server the core dials and as the client of the
core's server, TCP and UDP, core to core, and what a wrong password or a
prober sees."""
import json
import os

import datagrams
import ech_keys
import harness
from fixtures import MAKE_CERTS, CertCase, answer, assert_silent, udp_round_trip_v4  # noqa: F401 (MAKE_CERTS: other suites)
from harness import BODY, curl, free_port

# A Trojan frame holds 8,192 bytes: a longer datagram is dropped, never split.
FITS = sorted(n for n in datagrams.BURST_SIZES if n <= 8192)


class Trojan(harness._Peer):
    """Debian's trojan in server or client mode with a config of its own."""
    name = "trojan"

    def __init__(self, workdir, conf):
        self.port = conf["local_port"]
        path = os.path.join(workdir, "trojan-%d.json" % self.port)
        with open(path, "w") as f:
            json.dump(conf, f)
        self._start(["trojan", "-c", path], self.port, path)





class TrojanCase(CertCase):
    def setUp(self):
        super().setUp()
        self.dead = free_port()  # the servers' fallback: nothing listens

    def server(self, password):
        return self.peer(Trojan, {
            "run_type": "server", "local_addr": "127.0.0.1", "local_port": free_port(),
            "remote_addr": "127.0.0.1", "remote_port": self.dead, "password": [password], "log_level": 2,
            "ssl": {"cert": self.pem("server.pem"), "key": self.pem("server.key"), "alpn": ["http/1.1"]}})

    def client(self, server_port, password):
        return self.peer(Trojan, {
            "run_type": "client", "local_addr": "127.0.0.1", "local_port": free_port(),
            "remote_addr": "127.0.0.1", "remote_port": server_port, "password": [password], "log_level": 2,
            "ssl": {"verify": True, "cert": self.pem("ca.pem"), "sni": "localhost"}})

    def test_core_dials_trojan_server(self):
        srv = self.server("s3cret")
        socks = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - {{name: in, type: socks, listen: 127.0.0.1, port: {socks}, udp: true}}
proxies:
  - {{name: tj, type: trojan, server: 127.0.0.1, port: {port}, password: s3cret, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: tj-fp, type: trojan, server: 127.0.0.1, port: {port}, password: s3cret, sni: localhost,
      skip-cert-verify: true, client-fingerprint: chrome}}
  - {{name: wrong, type: trojan, server: 127.0.0.1, port: {port}, password: guess, sni: localhost,
      skip-cert-verify: true}}
rules:
  - DST-PORT,{alt},wrong
  - DST-PORT,{fp},tj-fp
  - MATCH,tj
""".format(mixed=free_port(), socks=socks, port=srv.port, alt=self.dead, fp=self.origin.port))
        self.assertTrue(harness.wait_port(socks, 5), c.stderr()[-3000:])
        rc, body, err = curl("--socks5", "127.0.0.1:%d" % socks, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests() if r.get("chains") == ["tj-fp"]], 3)
        self.assertTrue(rec, "no record through the fingerprinted proxy")
        got = udp_round_trip_v4(socks, self.echo.port, b"trojan udp")
        self.assertEqual(got, b"trojan udp", c.stderr()[-3000:])
        self.assertEqual(datagrams.udp_burst(socks, self.echo.port), FITS)
        # A wrong password reaches only the server's (dead) fallback.
        rc, body, _ = curl("--socks5", "127.0.0.1:%d" % socks, "http://127.0.0.1:%d/" % self.dead, timeout=5)
        self.assertNotEqual(body, BODY)
        self.assertCoreAlive(c)

    def test_ech_rejected_by_server_without_it(self):
        """Debian's trojan knows no ECH: it answers the outer hello, the core
        checks its certificate for the public name and gives the dial up."""
        srv = self.server("s3cret")
        socks = free_port()
        config, _, _ = ech_keys.make("localhost")
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - {{name: in, type: socks, listen: 127.0.0.1, port: {socks}}}
proxies:
  - {{name: tj-ech, type: trojan, server: 127.0.0.1, port: {port}, password: s3cret, sni: secret.test,
      skip-cert-verify: true, ech-opts: {{enable: true, config: "{config}"}}}}
rules:
  - MATCH,tj-ech
""".format(mixed=free_port(), socks=socks, port=srv.port, config=config))
        self.assertTrue(harness.wait_port(socks, 5), c.stderr()[-3000:])
        rc, body, err = curl("--socks5", "127.0.0.1:%d" % socks, self.url(), timeout=10)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "tls: server rejected ECH" in c.stderr(), 5), c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def serving_core(self, extra_proxies=""):
        self.tj_port = free_port()
        self.mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - name: tj-in
    type: trojan
    listen: 127.0.0.1
    port: {port}
    certificate: {cert}
    private-key: {key}
    users:
      - {{username: alice, password: s3cret}}
      - {{username: bob, password: other}}
proxies:
  - {{name: self, type: trojan, server: 127.0.0.1, port: {port}, password: other, sni: localhost,
      skip-cert-verify: true, udp: true}}
rules:
  - IN-NAME,tj-in,DIRECT
  - MATCH,self
""".format(mixed=self.mixed, port=self.tj_port, cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        self.assertTrue(harness.wait_port(self.tj_port, 5), c.stderr()[-3000:])
        return c

    def test_trojan_client_against_core_server(self):
        c = self.serving_core()
        cli = self.client(self.tj_port, "s3cret")
        rc, body, err = curl("--socks5", "127.0.0.1:%d" % cli.port, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests()
                                     if r["metadata"].get("inboundUser") == "alice"], 3)
        self.assertTrue(rec, "no record of user alice")
        self.assertEqual(rec[0]["metadata"]["type"], "Trojan")
        got = udp_round_trip_v4(cli.port, self.echo.port, b"from trojan client")
        self.assertEqual(got, b"from trojan client", c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_core_to_core_and_probes(self):
        c = self.serving_core()
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertTrue(harness.until(lambda: [r for r in c.requests()
                                               if r["metadata"].get("inboundUser") == "bob"], 3))
        got = udp_round_trip_v4(self.mixed, self.echo.port, b"core to core")
        self.assertEqual(got, b"core to core")
        self.assertEqual(datagrams.udp_burst(self.mixed, self.echo.port), FITS)
        bulk = datagrams.BulkOrigin()
        self._closers.append(bulk.close)
        self.assertEqual(datagrams.bulk_digest(self.mixed, bulk.port), (bulk.size, bulk.digest))
        assert_silent(self, self.tj_port, self.pem("ca.pem"), [
            ("wrong key", b"0" * 56 + b"\r\n\x01\x01\x7f\x00\x00\x01\x00\x50\r\nGET / HTTP/1.1\r\n\r\n", False),
            ("http request", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + b"x" * 40, False),
            ("short", b"abc", True),
        ])
        self.assertCoreAlive(c)

    def test_core_to_core_with_ss_opts(self):
        tj, plain, mixed = free_port(), free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - {{name: tj-ss, type: trojan, listen: 127.0.0.1, port: {tj}, certificate: {cert}, private-key: {key},
      users: [{{username: erin, password: s3cret}}],
      ss-option: {{enabled: true, method: chacha20-ietf-poly1305, password: layer}}}}
  - {{name: tj-plain, type: trojan, listen: 127.0.0.1, port: {plain}, users: [{{username: fred, password: s3cret}}],
      ss-option: {{enabled: true, password: layer}}}}
proxies:
  - {{name: self, type: trojan, server: 127.0.0.1, port: {tj}, password: s3cret, sni: localhost,
      skip-cert-verify: true, udp: true, ss-opts: {{enabled: true, method: chacha20-ietf-poly1305, password: layer}}}}
  - {{name: wrong-layer, type: trojan, server: 127.0.0.1, port: {tj}, password: s3cret, sni: localhost,
      skip-cert-verify: true, ss-opts: {{enabled: true, password: layer}}}}
rules:
  - IN-TYPE,TROJAN,DIRECT
  - DST-PORT,{dead},wrong-layer
  - MATCH,self
""".format(mixed=mixed, tj=tj, plain=plain, dead=self.dead, cert=self.pem("server.pem"),
           key=self.pem("server.key")), home=self.home)
        # The Shadowsocks layer alone stands in for TLS on the second port.
        self.assertTrue(harness.wait_port(tj, 5) and harness.wait_port(plain, 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertTrue(harness.until(lambda: [r for r in c.requests()
                                               if r["metadata"].get("inboundUser") == "erin"], 3))
        got = udp_round_trip_v4(mixed, self.echo.port, b"under the layer")
        self.assertEqual(got, b"under the layer", c.stderr()[-3000:])
        # Another method under the same password does not open the layer.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % self.dead, timeout=5)
        self.assertNotEqual(body, BODY)
        assert_silent(self, tj, self.pem("ca.pem"), [("trojan without the layer", b"0" * 56 + b"\r\n", False)])
        self.assertEqual(answer(plain, os.urandom(300)), b"")
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
