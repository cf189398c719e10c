"""REALITY core to core: a vless listener with reality-config whose real
destination is openssl s_server, and vless proxies with reality-opts (the good one with
the Vision flow, as REALITY is mostly used). The
right key and short id get the proxied stream, also when its ClientHello
comes in two TLS records and two writes, and over the gRPC carrier; a wrong
short id, and a plain TLS client (openssl s_client), reach s_server. A second
listener's destination records what it gets: whatever a stranger sends
reaches it byte for byte, and its answer comes back byte for byte."""
import base64
import os
import socket
import struct
import subprocess
import threading
import time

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


class Acceptor:
    """A listener on loopback serving each connection on a thread of its own."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def close(self):
        self.sock.close()


class Recorder(Acceptor):
    """The destination of the recording listener: sends its greeting at once,
    then keeps everything a connection sends until it closes."""

    def __init__(self, greeting):
        self.greeting = greeting
        self.got = []
        self.lock = threading.Lock()
        super().__init__()

    def _one(self, c):
        c.settimeout(20)
        data = b""
        try:
            c.sendall(self.greeting)
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        c.close()
        with self.lock:
            self.got.append(data)


class SplitFirstRecord(Acceptor):
    """Between a client and a REALITY port: the client's first TLS record is
    sent on as two records of the same handshake message, in two writes
    apart; everything else passes unchanged."""

    def __init__(self, target):
        self.target = target
        super().__init__()

    @staticmethod
    def _pump(a, b):
        try:
            while True:
                chunk = a.recv(65536)
                if not chunk:
                    break
                b.sendall(chunk)
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _one(self, c):
        try:
            up = socket.create_connection(("127.0.0.1", self.target))
            head = harness.recv_exact(c, 5)
            msg = harness.recv_exact(c, struct.unpack(">H", head[3:5])[0])
            half = len(msg) // 2
            up.sendall(head[:3] + struct.pack(">H", half) + msg[:half])
            time.sleep(0.3)
            up.sendall(head[:3] + struct.pack(">H", len(msg) - half) + msg[half:])
        except OSError:
            c.close()
            return
        threading.Thread(target=self._pump, args=(up, c), daemon=True).start()
        self._pump(c, up)


class RealityCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.work, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.dest = free_port()
        self.peer(SServer, self.pki, self.dest)
        priv, pub = x25519_pair(self.work)
        self.greeting = os.urandom(50000)
        self.rec = Recorder(self.greeting)
        self.addCleanup(self.rec.close)
        self.vl, self.vg, self.vr = free_port(), free_port(), free_port()
        self.split = SplitFirstRecord(self.vl)
        self.addCleanup(self.split.close)
        self.mixed, self.via_split, self.via_grpc = free_port(), free_port(), free_port()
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
  - name: vg-in
    type: vless
    listen: 127.0.0.1
    port: {vg}
    grpc-service-name: gs
    users: [{{username: grace, uuid: {id}}}]
    reality-config:
      dest: 127.0.0.1:{dest}
      private-key: {priv}
      short-id: ["0123abcd"]
      server-names: [localhost]
  - name: vr-in
    type: vless
    listen: 127.0.0.1
    port: {vr}
    users: [{{username: rita, uuid: {id}}}]
    reality-config:
      dest: 127.0.0.1:{rec}
      private-key: {priv}
      short-id: ["0123abcd"]
      server-names: [localhost]
  - {{name: via-split, type: mixed, listen: 127.0.0.1, port: {via_split}}}
  - {{name: via-grpc, type: mixed, listen: 127.0.0.1, port: {via_grpc}}}
proxies:
  - {{name: good, type: vless, server: 127.0.0.1, port: {vl}, uuid: {id}, tls: true, servername: localhost, flow: xtls-rprx-vision,
      client-fingerprint: chrome, reality-opts: {{public-key: {pub}, short-id: 0123abcd}}}}
  - {{name: split, type: vless, server: 127.0.0.1, port: {split}, uuid: {id}, tls: true, servername: localhost,
      flow: xtls-rprx-vision, client-fingerprint: chrome, reality-opts: {{public-key: {pub}, short-id: 0123abcd}}}}
  - {{name: grpc, type: vless, server: 127.0.0.1, port: {vg}, uuid: {id}, tls: true, servername: localhost,
      network: grpc, grpc-opts: {{grpc-service-name: gs}},
      client-fingerprint: chrome, reality-opts: {{public-key: {pub}, short-id: 0123abcd}}}}
  - {{name: bad-id, type: vless, server: 127.0.0.1, port: {vl}, uuid: {id}, tls: true, servername: localhost,
      client-fingerprint: chrome, reality-opts: {{public-key: {pub}, short-id: 0123abce}}}}
rules:
  - IN-NAME,vl-in,DIRECT
  - IN-NAME,vg-in,DIRECT
  - IN-NAME,vr-in,DIRECT
  - DST-PORT,{dest},DIRECT
  - DST-PORT,{rec},DIRECT
  - IN-NAME,via-split,split
  - IN-NAME,via-grpc,grpc
  - DOMAIN,localhost,bad-id
  - MATCH,good
""".format(mixed=self.mixed, vl=self.vl, vg=self.vg, vr=self.vr, id=ID, dest=self.dest, rec=self.rec.port,
           priv=b64url(priv), pub=b64url(pub), split=self.split.port, via_split=self.via_split,
           via_grpc=self.via_grpc))
        for port in (self.vl, self.vg, self.vr, self.via_split, self.via_grpc):
            self.assertTrue(harness.wait_port(port, 5), self.c.stderr()[-3000:])

    def test_right_key_is_proxied(self):
        # Straight, with the hello cut into two records sent apart, and over
        # the gRPC carrier (whose client cannot ask REALITY for "h2").
        for port, user in ((self.mixed, "alice"), (self.via_split, "alice"), (self.via_grpc, "grace")):
            with self.subTest(port=port, user=user):
                before = len([r for r in self.c.requests() if r["metadata"].get("inboundUser") == user])
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % port, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + self.c.stderr()[-3000:])
                rec = harness.until(lambda: len([r for r in self.c.requests()
                                                 if r["metadata"].get("inboundUser") == user]) > before, 3)
                self.assertTrue(rec, "no record of user %s" % user)
        self.assertCoreAlive(self.c)

    def test_strangers_bytes_reach_the_destination_unchanged(self):
        # Whatever a client that is not ours sends, the destination gets as
        # it was sent, and its answer comes back as it was sent.
        fake_hello = b"\x01\x00\x01\x00" + os.urandom(256)
        cases = [
            ("not TLS", [b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"]),
            ("a hello with no token", [b"\x16\x03\x01" + struct.pack(">H", len(fake_hello)) + fake_hello,
                                       os.urandom(3000)]),
            ("a hello in two records sent apart",
             [b"\x16\x03\x01\x00\x80" + fake_hello[:128],
              b"\x16\x03\x01" + struct.pack(">H", len(fake_hello) - 128) + fake_hello[128:]]),
            ("bulk after the hello", [b"\x16\x03\x01" + struct.pack(">H", len(fake_hello)) + fake_hello,
                                      os.urandom(1 << 20)]),
        ]
        for name, writes in cases:
            with self.subTest(name):
                n = len(self.rec.got)
                s = socket.create_connection(("127.0.0.1", self.vr), timeout=10)
                got = b""
                for w in writes:
                    s.sendall(w)
                    time.sleep(0.2)
                while len(got) < len(self.greeting):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                s.close()
                self.assertEqual(got, self.greeting, "the destination's answer was changed")
                # (The port checks of the set-up were relayed as well, empty.)
                sent = b"".join(writes)
                self.assertTrue(harness.until(lambda: sent in self.rec.got[n:], 5),
                                "the client's bytes were changed: %r" % [g[:64] for g in self.rec.got[n:]])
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
