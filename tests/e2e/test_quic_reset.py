"""Stateless resets as a stranger forges them, against the core's QUIC
servers (Hysteria2 and TUIC, both of one core and one home) with a live
client connection of another core through a relay here, which reads the
connection IDs in the clear as any observer on the path can. Sixteen zero
bytes after the server's ID, from anywhere, end no connection (a client
gives no token for its IDs); nor does the reset the other listener answers
for the live connection's ID, forwarded to the client from the server's
address (each listener has a key of its own). What the restarted server
answers for that ID, the connection's own token, still ends it at once.
The key file of the home is taken as it comes: a key others may read is
kept and made owner-only, a FIFO of its name is replaced (the listener
starts and answers), a folder is left alone with a message naming it."""
import os
import socket
import stat
import threading
import unittest

import harness
from fixtures import CertCase
from harness import BODY, curl, free_port

# A hang guard for every wait below.
GUARD = 90
# The length of the IDs the core's QUIC endpoints choose.
CID_LEN = 8
KEY_FILE = "quic-reset.key"


def forged(cid, tail):
    """A short-header datagram to `cid` that no key opens, ending in `tail`."""
    return bytes([0x41]) + cid + bytes((0x9D ^ i) for i in range(30)) + tail


class Relay:
    """UDP between one client and one server. It keeps the destination ID of
    the last short-header packet each way, counts the client's long-header
    packets (a new handshake), and drops everything while paused."""

    def __init__(self, server_port):
        self.server = ("127.0.0.1", server_port)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.client = None
        self.server_cid = self.client_cid = None
        self.long_from_client = 0
        self.paused = False
        self.lock = threading.Lock()
        self._threads = [threading.Thread(target=self._pump, args=(s,), daemon=True) for s in (True, False)]
        for t in self._threads:
            t.start()

    def _pump(self, to_server):
        src = self.front if to_server else self.back
        while True:
            try:
                d, addr = src.recvfrom(65536)
            except OSError:
                return
            with self.lock:
                if to_server:
                    self.client = addr
                    if d and d[0] & 0x80:
                        self.long_from_client += 1
                if len(d) > 1 + CID_LEN and d[0] & 0xC0 == 0x40:
                    if to_server:
                        self.server_cid = d[1:1 + CID_LEN]
                    else:
                        self.client_cid = d[1:1 + CID_LEN]
                if self.paused or (not to_server and self.client is None):
                    continue
                to = self.server if to_server else self.client
            try:
                (self.back if to_server else self.front).sendto(d, to)
            except OSError:
                return

    def to_client(self, datagram):
        """Sends the client a datagram from the server's address as it knows it."""
        with self.lock:
            client = self.client
        self.front.sendto(datagram, client)

    def state(self):
        with self.lock:
            return self.server_cid, self.client_cid, self.long_from_client

    def close(self):
        self.front.close()
        self.back.close()


def token_of(port, cid):
    """What a listener answers for an ID it does not know: a reset, whose
    last sixteen bytes are its token for that ID."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(GUARD)
    try:
        s.sendto(forged(cid, bytes(16)), ("127.0.0.1", port))
        answer, _ = s.recvfrom(65536)
    finally:
        s.close()
    return answer[-16:]


def stranger_sends(port, datagram):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(datagram, ("127.0.0.1", port))
    s.close()


class ForgedResetCase(CertCase):
    LISTENERS = (
        "  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key}, "
        "users: {{alice: a-pass}}}}\n"
        "  - {{name: tuic-in, type: tuic, listen: 127.0.0.1, port: {tuic}, certificate: {cert}, private-key: {key}, "
        "token: [s3cret]}}\n")
    # The kind of the live connection, its listener's port and proxy entry,
    # and the other listener's port.
    CASES = (
        ("Hysteria2", "hy", "tuic",
         "{{name: out, type: hysteria2, server: 127.0.0.1, port: {relay}, password: a-pass, sni: localhost, "
         "skip-cert-verify: true}}"),
        ("TUIC", "tuic", "hy",
         "{{name: out, type: tuic, server: 127.0.0.1, port: {relay}, token: s3cret, sni: localhost, "
         "skip-cert-verify: true}}"),
    )

    def test_only_the_connections_own_token_ends_it(self):
        ports = dict(hy=free_port(socket.SOCK_DGRAM), tuic=free_port(socket.SOCK_DGRAM))
        profile = "mode: rule\nlog-level: debug\nlisteners:\n%s" % self.LISTENERS.format(
            cert=self.pem("server.pem"), key=self.pem("server.key"), **ports)
        profile += "rules:\n  - MATCH,DIRECT\n"

        def start_server():
            s = self.core(profile, home=self.home)
            for kind, port in (("Hysteria2[hy-in]", ports["hy"]), ("Tuic[tuic-in]", ports["tuic"])):
                line = "%s proxy listening at: 127.0.0.1:%d" % (kind, port)
                self.assertTrue(harness.until(lambda: line in s.stderr(), GUARD), s.stderr()[-3000:])
            return s

        server = start_server()
        for kind, live, other, proxy in self.CASES:
            with self.subTest(kind):
                relay = Relay(ports[live])
                self._closers.append(relay.close)
                mixed = free_port()
                client = self.core("mixed-port: %d\nmode: rule\nlog-level: debug\nproxies:\n  - %s\n"
                                   "rules:\n  - MATCH,out\n" % (mixed, proxy.format(relay=relay.port)))
                self.assertTrue(harness.wait_port(mixed, GUARD), client.stderr()[-3000:])

                def fetch():
                    rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=GUARD)
                    self.assertEqual((rc, body), (0, BODY), err + client.stderr()[-3000:])

                fetch()
                self.assertTrue(harness.until(lambda: all(relay.state()[:2]), GUARD))
                server_cid, client_cid, handshakes = relay.state()
                ended = "connection to 127.0.0.1:%d ended: quic: stateless reset" % relay.port

                # Each forgery goes first on its way; the request after
                # them goes over the same connection, with no new handshake.
                stranger_sends(ports[live], forged(server_cid, bytes(16)))
                others_token = token_of(ports[other], server_cid)
                relay.to_client(forged(client_cid, others_token))
                fetch()
                self.assertEqual(relay.state()[2], handshakes, client.stderr()[-3000:])
                self.assertNotIn(ended, client.stderr())

                # The server restarts on its home while the path is cut; its
                # answer for the live ID ends the connection it forgot.
                relay.paused = True
                server.proc.kill()
                server.proc.wait()
                server = start_server()
                own_token = token_of(ports[live], server_cid)
                self.assertNotEqual(own_token, others_token)
                relay.to_client(forged(client_cid, own_token))
                self.assertTrue(harness.until(lambda: ended in client.stderr(), GUARD), client.stderr()[-3000:])
                relay.paused = False
                fetch()
                self.assertGreater(relay.state()[2], handshakes)
                self.assertCoreAlive(server)
                client.close()


class KeyFileCase(CertCase):
    """What the home holds under the key file's name, as a started core
    finds it. The listener answers an unknown ID with a reset either way."""

    def make_key(self, path):
        with open(path, "wb") as f:
            f.write(bytes(range(32)))
        os.chmod(path, 0o644)

    CASES = (
        ("a key others may read", make_key, "made it owner-only", "kept"),
        ("a FIFO", lambda self, p: os.mkfifo(p, 0o644), "a FIFO, with a new reset key", "new"),
        ("a folder", lambda self, p: os.mkdir(p), "is a folder, not a reset key file", "folder"),
    )

    def test_the_key_file_is_taken_as_it_comes(self):
        path = os.path.join(self.home, KEY_FILE)
        for name, before, message, after in self.CASES:
            with self.subTest(name):
                before(self, path)
                port = free_port(socket.SOCK_DGRAM)
                s = self.core("mode: rule\nlog-level: debug\nlisteners:\n"
                              "  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: %d, certificate: %s, "
                              "private-key: %s, users: {alice: a-pass}}\nrules:\n  - MATCH,DIRECT\n"
                              % (port, self.pem("server.pem"), self.pem("server.key")), home=self.home)
                token_of(port, bytes(CID_LEN))
                log = s.stderr()
                self.assertIn(message, log)
                self.assertIn(path, log)
                st = os.lstat(path)
                if after == "folder":
                    self.assertTrue(stat.S_ISDIR(st.st_mode))
                    os.rmdir(path)
                else:
                    self.assertTrue(stat.S_ISREG(st.st_mode))
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                    with open(path, "rb") as f:
                        key = f.read()
                    self.assertEqual(len(key), 32)
                    self.assertEqual(key == bytes(range(32)), after == "kept")
                    self.assertNotIn(key.hex(), log.lower())
                    os.unlink(path)
                s.close()


if __name__ == "__main__":
    harness.main()
