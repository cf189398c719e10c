"""TLS on named local inbounds: curl's HTTPS proxy support against the http
and mixed listeners (with and without a client certificate), a TLS SOCKS5
client from Python's ssl module, and a port with ECH keys, which our own
TLS server serves, to a client without ECH too."""
import os
import socket
import ssl
import subprocess
import tempfile

import ech_keys
import harness
from harness import BODY, curl, free_port, recv_exact

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")

PROFILE = """
allow-lan: false
bind-address: 127.0.0.1
mode: rule
log-level: info
listeners:
  - {{name: h-tls, type: http, listen: 127.0.0.1, port: {http}, certificate: server.pem, private-key: server.key}}
  - {{name: s-tls, type: socks, listen: 127.0.0.1, port: {socks}, certificate: server.pem, private-key: server.key}}
  - {{name: m-auth, type: mixed, listen: 127.0.0.1, port: {mixed}, certificate: server.pem, private-key: server.key,
      client-auth-type: require-and-verify, client-auth-cert: ca.pem}}
  - {{name: h-ech, type: http, listen: 127.0.0.1, port: {ech}, certificate: server.pem, private-key: server.key,
      ech-key: ech.pem}}
  - {{name: h-badech, type: http, listen: 127.0.0.1, port: {badech}, certificate: server.pem, private-key: server.key,
      ech-key: missing.pem}}
rules:
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - MATCH,REJECT
"""


class TlsInbound(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="nimbra_e2e_tls_")
        self._closers.append(lambda: subprocess.run(["rm", "-rf", self.home]))
        subprocess.run(["sh", MAKE_CERTS, self.home], check=True)
        with open(os.path.join(self.home, "ech.pem"), "w") as f:
            f.write(ech_keys.make("localhost")[1])
        self.http, self.socks, self.mixed, self.ech, self.badech = (free_port() for _ in range(5))
        self.c = self.core(PROFILE.format(http=self.http, socks=self.socks, mixed=self.mixed, ech=self.ech,
                                          badech=self.badech), home=self.home)
        for port in (self.http, self.socks, self.mixed, self.ech):
            self.assertTrue(harness.wait_port(port, 5), "port %d not open\n%s" % (port, self.c.stderr()[-3000:]))

    def pem(self, name):
        return os.path.join(self.home, name)

    def test_https_proxy_with_and_without_client_certificate(self):
        ca = ["--proxy-cacert", self.pem("ca.pem")]
        client = ["--proxy-cert", self.pem("client.pem"), "--proxy-key", self.pem("client.key")]
        stranger = ["--proxy-cert", self.pem("stranger.pem"), "--proxy-key", self.pem("stranger.key")]
        cases = [
            # (port, curl arguments, served)
            (self.http, ca, True),
            (self.http, ca + ["-p"], True),
            (self.mixed, ca + client, True),
            (self.mixed, ca + client + ["-p"], True),
            (self.mixed, ca, False),            # no client certificate
            (self.mixed, ca + stranger, False),  # one the roots do not know
            (self.http, [], False),             # the server is not trusted
        ]
        for port, args, served in cases:
            with self.subTest(port=port, args=" ".join(args)):
                rc, body, err = curl("--proxy", "https://localhost:%d" % port, *args, self.url(), timeout=5)
                if served:
                    self.assertEqual((rc, body), (0, BODY), err)
                else:
                    self.assertNotEqual(rc, 0)
                    self.assertNotEqual(body, BODY)
        # A plain client on a TLS port gets nothing served.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % self.http, self.url(), timeout=3)
        self.assertNotEqual(body, BODY)
        self.assertCoreAlive(self.c)

    def test_socks5_over_tls(self):
        ctx = ssl.create_default_context(cafile=self.pem("ca.pem"))
        with socket.create_connection(("127.0.0.1", self.socks), timeout=5) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exact(s, 2), b"\x05\x00")
                s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                          self.origin.port.to_bytes(2, "big"))
                reply = recv_exact(s, 10)
                self.assertEqual(reply[:2], b"\x05\x00")
                s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
        self.assertTrue(data.endswith(BODY), data[:200])

    def test_ech_keys_switch_the_port_to_our_server(self):
        rc, body, err = curl("--proxy", "https://localhost:%d" % self.ech, "--proxy-cacert", self.pem("ca.pem"),
                             self.url(), timeout=5)
        self.assertEqual((rc, body), (0, BODY), err + self.c.stderr()[-3000:])
        # Keys that cannot be read keep the port closed, and say why.
        self.assertFalse(harness.wait_port(self.badech, 0.5))
        self.assertTrue(harness.until(lambda: 'h-badech' in self.c.stderr() and
                                      'parse ECH keys failed, maybe format error:invalid ECH keys pem' in self.c.stderr()),
                        self.c.stderr()[-3000:])

if __name__ == "__main__":
    harness.main()
