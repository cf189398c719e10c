"""Encrypted ClientHello core to core: a trojan listener with "ech-key" and
trojan proxies with "ech-opts" (plain and fingerprinted hellos) reach it
through a loopback relay that keeps what the client sent first, so the test
sees the outer hello on the wire; a proxy holding another server's
configuration is answered with the outer hello and gives the dial up."""
import os
import socket
import socketserver
import subprocess
import threading

import ech_keys
import harness
from harness import BODY, curl, free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")

PUBLIC = "public.example"
SECRET = "secret.example"


class Relay(socketserver.ThreadingTCPServer):
    """Forwards each connection to a target and keeps the first bytes every
    client sent (its ClientHello records)."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, target_port, keep=4096):
        self.target, self.keep = target_port, keep
        self.first = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Forward)
        self.port = self.server_address[1]
        threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def hellos(self):
        with self.lock:
            return list(self.first)

    def close(self):
        self.shutdown()
        self.server_close()


class _Forward(socketserver.BaseRequestHandler):
    def handle(self):
        relay, c = self.server, self.request
        try:
            u = socket.create_connection(("127.0.0.1", relay.target), timeout=5)
        except OSError:
            return
        with relay.lock:
            relay.first.append(b"")
            slot = len(relay.first) - 1

        def up():
            seen = b""
            try:
                for d in iter(lambda: c.recv(65536), b""):
                    if len(seen) < relay.keep:
                        seen += d[:relay.keep - len(seen)]
                        with relay.lock:
                            relay.first[slot] = seen
                    u.sendall(d)
            except OSError:
                pass
            try:
                u.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=up, daemon=True)
        t.start()
        try:
            for d in iter(lambda: u.recv(65536), b""):
                c.sendall(d)
        except OSError:
            pass
        t.join(5)
        u.close()


class Ech(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.work, "home")
        subprocess.run(["sh", MAKE_CERTS, self.home], check=True)
        self.config, pem, self.config_list = ech_keys.make(PUBLIC, config_id=9, max_name_length=32)
        with open(os.path.join(self.home, "ech.pem"), "w") as f:
            f.write(pem)
        self.stale, _, _ = ech_keys.make(PUBLIC, config_id=9)

    def test_ech_core_to_core(self):
        tj, mixed, dead = free_port(), free_port(), free_port()
        relay = Relay(tj)
        self._closers.append(relay.close)
        second = harness.Origin()
        self._closers.append(second.close)
        common = "server: 127.0.0.1, port: %d, password: s3cret, sni: %s, skip-cert-verify: true" % (relay.port, SECRET)
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - {{name: tj-in, type: trojan, listen: 127.0.0.1, port: {tj}, certificate: server.pem, private-key: server.key,
      ech-key: ech.pem, users: [{{username: ech-user, password: s3cret}}]}}
proxies:
  - {{name: ech-plain, type: trojan, {common}, ech-opts: {{enable: true, config: "{config}"}}}}
  - {{name: ech-chrome, type: trojan, {common}, client-fingerprint: chrome, ech-opts: {{enable: true, config: "{config}"}}}}
  - {{name: ech-stale, type: trojan, {common}, ech-opts: {{enable: true, config: "{stale}"}}}}
rules:
  - IN-NAME,tj-in,DIRECT
  - DST-PORT,{dead},ech-stale
  - DST-PORT,{second},ech-chrome
  - MATCH,ech-plain
""".format(mixed=mixed, tj=tj, common=common, config=self.config, stale=self.stale, dead=dead,
           second=second.port), home=self.home)
        self.assertTrue(harness.wait_port(tj, 5) and harness.wait_port(mixed, 5), c.stderr()[-3000:])

        for name, url in (("ech-plain", self.url()), ("ech-chrome", "http://127.0.0.1:%d/" % second.port)):
            with self.subTest(proxy=name):
                before = len(relay.hellos())
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, url, timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
                hellos = relay.hellos()[before:]
                self.assertTrue(hellos, "nothing went through the relay")
                for h in hellos:
                    self.assertEqual(h[:1], b"\x16")  # a handshake record
                    self.assertIn(PUBLIC.encode(), h)
                    self.assertNotIn(SECRET.encode(), h)
                rec = harness.until(lambda: [r for r in c.requests() if r.get("chains") == [name]], 3)
                self.assertTrue(rec, "no record through " + name)
        self.assertTrue([r for r in c.requests() if r["metadata"].get("inboundUser") == "ech-user"])

        # Another server's configuration: the listener answers the outer
        # hello (with its retry configurations) and the client gives up.
        before = len(relay.hellos())
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % dead, timeout=10)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "tls: server rejected ECH" in c.stderr(), 5), c.stderr()[-3000:])
        for h in relay.hellos()[before:]:
            self.assertNotIn(SECRET.encode(), h)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
