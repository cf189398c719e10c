"""The vless proxy type and the vless listener through the real core, over
TLS: Debian's v2ray 4.34 as the server the core dials and as the client of
the core's server (TCP, and UDP where v2ray sends it), core to core, and what
a wrong id, a flow the user does not have or a prober sees."""
import base64
import json
import os
import subprocess
import uuid

import harness
from fixtures import CertCase, answer, assert_silent, udp_round_trip_v4
from harness import BODY, curl, free_port

ID = "b831381d-6324-4d53-ad4f-8cda48b30811"


class V2ray(harness._Peer):
    name = "v2ray"

    def __init__(self, workdir, conf, port):
        self.port = port
        path = os.path.join(workdir, "v2ray-%d.json" % port)
        with open(path, "w") as f:
            json.dump(conf, f)
        self._start(["v2ray", "-config", path], port, path)


class VlessCase(CertCase):

    def test_core_dials_v2ray_server(self):
        port = free_port()
        self.peer(V2ray, {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vless",
                          "settings": {"clients": [{"id": ID}], "decryption": "none"},
                          "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {
                              "certificates": [{"certificateFile": self.pem("server.pem"),
                                                "keyFile": self.pem("server.key")}]}}}],
            "outbounds": [{"protocol": "freedom"}]}, port)
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
proxies:
  - {{name: vl, type: vless, server: 127.0.0.1, port: {port}, uuid: {id}, tls: true, servername: localhost,
      skip-cert-verify: true}}
  - {{name: stranger, type: vless, server: 127.0.0.1, port: {port}, uuid: {other}, tls: true,
      servername: localhost, skip-cert-verify: true}}
rules:
  - DOMAIN,localhost,stranger
  - MATCH,vl
""".format(mixed=mixed, port=port, id=ID, other=uuid.uuid4()))
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        # By name: the server resolves it. An unknown id gets nothing.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(host="localhost"), timeout=5)
        self.assertNotEqual(body, BODY)
        self.assertCoreAlive(c)

    def serving_core(self):
        self.vl_port = free_port()
        self.mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - name: vl-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    certificate: {cert}
    private-key: {key}
    users:
      - {{username: alice, uuid: {id}}}
      - {{username: alice, uuid: free text id, flow: xtls-rprx-vision}}
proxies:
  - {{name: self, type: vless, server: 127.0.0.1, port: {port}, uuid: free text id, tls: true,
      servername: localhost, skip-cert-verify: true}}
rules:
  - IN-NAME,vl-in,DIRECT
  - MATCH,self
""".format(mixed=self.mixed, port=self.vl_port, id=ID, cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        self.assertTrue(harness.wait_port(self.vl_port, 5), c.stderr()[-3000:])
        return c

    def test_v2ray_client_against_core_server(self):
        c = self.serving_core()
        socks = free_port()
        self.peer(V2ray, {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks",
                          "settings": {"udp": True, "ip": "127.0.0.1"}}],
            "outbounds": [{"protocol": "vless", "settings": {"vnext": [{
                "address": "127.0.0.1", "port": self.vl_port, "users": [{"id": ID, "encryption": "none"}]}]},
                "streamSettings": {"network": "tcp", "security": "tls",
                                   "tlsSettings": {"serverName": "localhost", "allowInsecure": True}}}]}, socks)
        rc, body, err = curl("--socks5", "127.0.0.1:%d" % socks, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "alice"], 3)
        self.assertTrue(rec, "no record of user alice")
        self.assertEqual(rec[0]["metadata"]["type"], "Vless")
        got = udp_round_trip_v4(socks, self.echo.port, b"vless udp")
        self.assertEqual(got, b"vless udp", c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_core_to_core_and_refusals(self):
        c = self.serving_core()
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        known = uuid.UUID(ID).bytes
        vision = b"\x12\x0a\x10xtls-rprx-vision"
        dst = b"\x01\x00\x50\x01\x7f\x00\x00\x01"
        req = b"GET / HTTP/1.0\r\n\r\n"
        assert_silent(self, self.vl_port, self.pem("ca.pem"), [
            ("unknown id", b"\x00" + uuid.uuid4().bytes + b"\x00" + dst + req, False),
            ("version 1", b"\x01" + known + b"\x00" + dst + req, False),
            # The second alice has the flow, this id does not: flows are per id.
            ("flow of another user", b"\x00" + known + vision + dst + req, False),
            ("truncated", b"\x00" + known[:7], True),
        ])
        self.assertCoreAlive(c)

    def test_core_to_core_with_encryption(self):
        # Each case: a plain port with "decryption", a proxy with the matching
        # "encryption" behind a SOCKS port of its own; two requests each, so
        # the 0-RTT case's second dial uses the ticket of the first.
        cases = [("native", "1rtt", "600s"), ("xorpub", "1rtt", "0s"), ("random", "0rtt", "300-600s")]
        lines, proxies, rules, socks, ports = [], [], [], [], []
        for i, (mode, rtt, life) in enumerate(cases):
            priv, pub = x25519_keys(self.work, i)
            port, sp = free_port(), free_port()
            ports.append(port)
            socks.append(sp)
            lines.append("  - {name: enc-%d, type: vless, listen: 127.0.0.1, port: %d, users: [{username: u%d, "
                         "uuid: %s}], decryption: mlkem768x25519plus.%s.%s.%s}" % (i, port, i, ID, mode, life, priv))
            lines.append("  - {name: in-%d, type: socks, listen: 127.0.0.1, port: %d}" % (i, sp))
            proxies.append("  - {name: p%d, type: vless, server: 127.0.0.1, port: %d, uuid: %s, "
                           "encryption: mlkem768x25519plus.%s.%s.100-35-200.%s}" % (i, port, ID, mode, rtt, pub))
            rules.append("  - IN-NAME,in-%d,p%d" % (i, i))
        c = self.core("mode: rule\nlog-level: info\nlisteners:\n%s\nproxies:\n%s\nrules:\n%s\n  - MATCH,DIRECT\n" %
                      ("\n".join(lines), "\n".join(proxies), "\n".join(rules)), home=self.home)
        for i, sp in enumerate(socks):
            with self.subTest(case=cases[i]):
                self.assertTrue(harness.wait_port(sp, 5), c.stderr()[-3000:])
                for _ in range(2):
                    rc, body, err = curl("--socks5", "127.0.0.1:%d" % sp, self.url(), timeout=10)
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
                user = "u%d" % i
                self.assertTrue(harness.until(lambda: [r for r in c.requests()
                                                       if r["metadata"].get("inboundUser") == user], 3))
        # A plain VLESS request on an encrypted port gets nothing back.
        plain = b"\x00" + uuid.UUID(ID).bytes + b"\x00\x01\x00\x50\x01\x7f\x00\x00\x01GET / HTTP/1.0\r\n\r\n"
        self.assertEqual(answer(ports[0], plain), b"")
        self.assertCoreAlive(c)

    def test_core_to_core_with_vision(self):
        # Vision over TLS and over the encryption layer; an HTTPS origin
        # (TLS 1.3) takes the direct path, plain HTTP ends the framing.
        priv, pub = x25519_keys(self.work, 9)
        tls_port, enc_port, s1, s2, s3 = free_port(), free_port(), free_port(), free_port(), free_port()
        c = self.core("""
mode: rule
log-level: debug
listeners:
  - {{name: vis-tls, type: vless, listen: 127.0.0.1, port: {tls_port}, certificate: {cert}, private-key: {key},
      users: [{{username: vt, uuid: {id}, flow: xtls-rprx-vision}}]}}
  - {{name: vis-enc, type: vless, listen: 127.0.0.1, port: {enc_port}, decryption: mlkem768x25519plus.random.600s.{priv},
      users: [{{username: ve, uuid: {id}, flow: xtls-rprx-vision}}]}}
  - {{name: in-1, type: socks, listen: 127.0.0.1, port: {s1}}}
  - {{name: in-2, type: socks, listen: 127.0.0.1, port: {s2}}}
  - {{name: in-3, type: socks, listen: 127.0.0.1, port: {s3}}}
proxies:
  - {{name: vt, type: vless, server: 127.0.0.1, port: {tls_port}, uuid: {id}, flow: xtls-rprx-vision, tls: true,
      servername: localhost, skip-cert-verify: true}}
  - {{name: ve, type: vless, server: 127.0.0.1, port: {enc_port}, uuid: {id}, flow: xtls-rprx-vision,
      encryption: mlkem768x25519plus.random.0rtt.{pub}}}
  - {{name: vf, type: vless, server: 127.0.0.1, port: {tls_port}, uuid: {id}, flow: xtls-rprx-vision, tls: true,
      servername: localhost, skip-cert-verify: true, client-fingerprint: chrome}}
rules:
  - IN-NAME,in-1,vt
  - IN-NAME,in-2,ve
  - IN-NAME,in-3,vf
  - MATCH,DIRECT
""".format(tls_port=tls_port, enc_port=enc_port, s1=s1, s2=s2, s3=s3, id=ID, priv=priv, pub=pub,
           cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        https = free_port()
        srv = subprocess.Popen(["openssl", "s_server", "-quiet", "-tls1_3", "-accept", "127.0.0.1:%d" % https,
                                "-cert", self.pem("server.pem"), "-key", self.pem("server.key"), "-www"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._closers.append(lambda: (srv.terminate(), srv.wait()))
        self.assertTrue(harness.wait_port(https, 5))
        # The third dials with our own TLS engine (a browser fingerprint).
        for sp, user in ((s1, "vt"), (s2, "ve"), (s3, "vt")):
            with self.subTest(user=user):
                self.assertTrue(harness.wait_port(sp, 5), c.stderr()[-3000:])
                rc, body, err = curl("--socks5", "127.0.0.1:%d" % sp, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
                for _ in range(2):
                    rc, body, err = curl("-k", "--socks5", "127.0.0.1:%d" % sp, "https://127.0.0.1:%d/" % https,
                                         timeout=10)
                    self.assertEqual(rc, 0, err + c.stderr()[-3000:])
                    self.assertIn(b"TLSv1.3", body)
                self.assertTrue(harness.until(lambda: [r for r in c.requests()
                                                       if r["metadata"].get("inboundUser") == user], 3))
        # Both ends of both pairs stepped past the outer layer.
        log = c.stderr()
        self.assertGreaterEqual(log.count("XTLS Vision direct write start"), 6, log[-3000:])
        self.assertGreaterEqual(log.count("XTLS Vision direct read start"), 6, log[-3000:])
        self.assertCoreAlive(c)


def x25519_keys(work, i):
    """A fresh X25519 pair as the settings spell keys: the raw private and
    public key in URL-safe base64 without padding."""
    key = os.path.join(work, "x25519-%d.pem" % i)
    subprocess.run(["openssl", "genpkey", "-algorithm", "X25519", "-out", key], check=True, capture_output=True)
    priv = subprocess.run(["openssl", "pkey", "-in", key, "-outform", "DER"], check=True, capture_output=True).stdout[-32:]
    pub = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout[-32:]
    enc = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    return enc(priv), enc(pub)


if __name__ == "__main__":
    harness.main()
