"""The ss proxy type's shadow-tls plug-in through the real core: against a
ShadowTLS server written in the test (shadowtls_server.py, versions 1 to 3)
that relays the handshake to openssl s_server and the data to Debian's
ss-server; and core to core, a shadowsocks listener with a shadow-tls front
before s_server. A wrong password never reaches the data; a plain TLS client
of the listener gets the handshake server's page."""
import os
import subprocess
import sys

import harness
from fixtures import selector_profile
from harness import BODY, curl, free_port
from test_shadowsocks import SsServer, proxy

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")


class SServer(harness._Peer):
    name = "openssl"

    def __init__(self, workdir, pki, port, version_flag):
        self._start(["openssl", "s_server", "-quiet", "-www", version_flag, "-accept", str(port),
                     "-cert", os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")],
                    port, os.path.join(workdir, "s_server-%d" % port))


class Oracle(harness._Peer):
    name = "python3"

    def __init__(self, workdir, handshake_port, target_port, version, password):
        self.port = free_port()
        self._start([sys.executable, os.path.join(HERE, "shadowtls_server.py"), str(self.port),
                     "127.0.0.1:%d" % handshake_port, str(target_port), str(version), password],
                    self.port, os.path.join(workdir, "shadowtls-%d" % self.port))


def stls(version, password="stls-pw", fp=""):
    extra = "    plugin: shadow-tls\n    plugin-opts: {host: localhost, password: %s, version: %d, skip-cert-verify: true}\n" % (
        password, version)
    if fp:
        extra += "    client-fingerprint: %s\n" % fp
    return extra


class ShadowTLSCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.work, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.tls13, self.tls12 = free_port(), free_port()
        self.peer(SServer, self.pki, self.tls13, "-tls1_3")
        self.peer(SServer, self.pki, self.tls12, "-tls1_2")
        self.ss = self.peer(SsServer, "aes-128-gcm", "secret")

    def start(self, proxies, listeners=""):
        self.mixed = free_port()
        rules = ["IN-TYPE,SHADOWSOCKS,DIRECT", "DST-PORT,%d,DIRECT" % self.tls13]
        self.c = self.core(selector_profile(self.mixed, proxies, [listeners], rules, log_level="debug"))
        return self.c

    def fetch(self, timeout=10):
        return curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=timeout)

    def test_client_against_the_oracle_every_version(self):
        cases = [("v1", 1, self.tls12, ""), ("v2", 2, self.tls12, ""), ("v2-chrome", 2, self.tls12, "chrome"),
                 ("v3", 3, self.tls13, ""), ("v3-chrome", 3, self.tls13, "chrome")]
        oracles = {name: self.peer(Oracle, hs, self.ss.port, v, "stls-pw") for name, v, hs, _ in cases}
        c = self.start([proxy(name, oracles[name].port, "aes-128-gcm", extra=stls(v, fp=fp))
                        for name, v, _, fp in cases] +
                       [proxy("v3-wrong", oracles["v3"].port, "aes-128-gcm", extra=stls(3, password="nope"))])
        for name, _, _, _ in cases:
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                for _ in range(2):
                    rc, body, err = self.fetch()
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        # A wrong password: the oracle leaves the client with s_server, whose
        # records carry no tag, and the client gives up.
        c.change_proxy("sel", "v3-wrong")
        rc, body, _ = self.fetch(timeout=5)
        self.assertNotEqual(body, BODY)
        self.assertIn("traffic hijacked", c.stderr())
        self.assertCoreAlive(c)

    def test_refused_at_load_with_their_reasons(self):
        for extra, want in [(stls(4), "ss 127.0.0.1:1 initialize shadow-tls-plugin error: unknown protocol version: 4"),
                            ("    plugin: restls\n", "ss 127.0.0.1:1 initialize restls-plugin error")]:
            with self.subTest(want=want):
                with self.assertRaises(AssertionError) as e:
                    self.start([proxy("bad", 1, "aes-128-gcm", extra=extra)])
                self.assertIn(want, str(e.exception))

    def test_core_to_core_behind_a_shadow_tls_front(self):
        port = free_port()
        listener = """  - name: ss-stls
    type: shadowsocks
    listen: 127.0.0.1
    port: {port}
    cipher: 2022-blake3-aes-128-gcm
    password: "AAECAwQFBgcICQoLDA0ODw=="
    shadow-tls:
      enable: true
      version: 3
      users: [{{name: alice, password: stls-pw}}]
      handshake: {{dest: "127.0.0.1:{dest}"}}
""".format(port=port, dest=self.tls13)
        key = '"AAECAwQFBgcICQoLDA0ODw=="'
        c = self.start([proxy("c2c", port, "2022-blake3-aes-128-gcm", password=key, extra=stls(3, fp="chrome")),
                        proxy("c2c-wrong", port, "2022-blake3-aes-128-gcm", password=key,
                              extra=stls(3, password="nope"))], listener)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        c.change_proxy("sel", "c2c")
        for _ in range(2):
            rc, body, err = self.fetch()
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        users = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "alice"], 3)
        self.assertTrue(users, "no record of user alice")
        c.change_proxy("sel", "c2c-wrong")
        rc, body, _ = self.fetch(timeout=5)
        self.assertNotEqual(body, BODY)
        # Not ours: the front relays a plain TLS client to s_server.
        out = subprocess.run(
            ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
             "-CAfile", os.path.join(self.pki, "ca.pem"), "-verify_return_error"],
            input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=10)
        self.assertIn(b"s_server", out.stdout, out.stderr.decode(errors="replace") + c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
