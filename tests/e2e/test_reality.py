"""REALITY core to core: a vless listener with reality-config whose real
destination is openssl s_server, and vless proxies with reality-opts (the good one with
the Vision flow, as REALITY is mostly used). The
right key and short id get the proxied stream; a wrong short id, and a plain
TLS client (openssl s_client), reach s_server byte for byte."""
import base64
import os
import subprocess

import harness
from harness import BODY, curl, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")
ID = "b831381d-6324-4d53-ad4f-8cda48b30811"


def b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def x25519_pair(workdir):
    """An X25519 key pair from the openssl tool: (private, public), raw."""
    path = os.path.join(workdir, "reality.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "X25519", "-out", path], check=True)
    priv = subprocess.run(["openssl", "pkey", "-in", path, "-outform", "DER"], check=True,
                          capture_output=True).stdout[-32:]
    pub = subprocess.run(["openssl", "pkey", "-in", path, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout[-32:]
    return priv, pub


class SServer(harness._Peer):
    """openssl s_server answering GETs with its status page: the real site."""
    name = "openssl"

    def __init__(self, workdir, pki, port):
        self._start(["openssl", "s_server", "-quiet", "-www", "-accept", str(port),
                     "-cert", os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")],
                    port, os.path.join(workdir, "s_server-%d" % port))


class RealityCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.work, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.dest = free_port()
        self.peer(SServer, self.pki, self.dest)
        priv, pub = x25519_pair(self.work)
        self.vl, self.mixed = free_port(), free_port()
        self.c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - name: vl-in
    type: vless
    listen: 127.0.0.1
    port: {vl}
    users: [{{username: alice, uuid: {id}, flow: xtls-rprx-vision}}]
    reality-config:
      dest: 127.0.0.1:{dest}
      private-key: {priv}
      short-id: ["", "0123abcd"]
      server-names: [localhost]
proxies:
  - {{name: good, type: vless, server: 127.0.0.1, port: {vl}, uuid: {id}, tls: true, servername: localhost, flow: xtls-rprx-vision,
      client-fingerprint: chrome, reality-opts: {{public-key: {pub}, short-id: 0123abcd}}}}
  - {{name: bad-id, type: vless, server: 127.0.0.1, port: {vl}, uuid: {id}, tls: true, servername: localhost,
      client-fingerprint: chrome, reality-opts: {{public-key: {pub}, short-id: 0123abce}}}}
rules:
  - IN-NAME,vl-in,DIRECT
  - DST-PORT,{dest},DIRECT
  - DOMAIN,localhost,bad-id
  - MATCH,good
""".format(mixed=self.mixed, vl=self.vl, id=ID, dest=self.dest, priv=b64url(priv), pub=b64url(pub)))
        self.assertTrue(harness.wait_port(self.vl, 5), self.c.stderr()[-3000:])

    def test_right_key_is_proxied(self):
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + self.c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in self.c.requests() if r["metadata"].get("inboundUser") == "alice"], 3)
        self.assertTrue(rec, "no record of user alice")
        self.assertCoreAlive(self.c)

    def test_others_reach_the_real_site(self):
        # A wrong short id: the client sees the real site's certificate,
        # which no system root signs, and gives up.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(host="localhost"), timeout=10)
        self.assertNotEqual(body, BODY)
        # A plain TLS client is relayed to s_server: its certificate verifies
        # against the test CA and its page comes back.
        out = subprocess.run(
            ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % self.vl, "-servername", "localhost",
             "-CAfile", os.path.join(self.pki, "ca.pem"), "-verify_return_error"],
            input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=10)
        self.assertIn(b"s_server", out.stdout, out.stderr.decode(errors="replace") + self.c.stderr()[-3000:])
        fallback = harness.until(lambda: [r for r in self.c.requests()
                                          if r["metadata"].get("type") == "Inner"
                                          and r["metadata"].get("destinationPort") == str(self.dest)], 3)
        self.assertTrue(fallback, "no Inner connection to the destination")
        self.assertCoreAlive(self.c)


if __name__ == "__main__":
    harness.main()
