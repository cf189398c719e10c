"""QUIC handshakes and transfers through the impairment relay (impair.py)
between real processes: the core's Hysteria2 listener and client, quic-go
clients (quicpeer/) and the quic-go Hysteria2 server (hy2server/). The
relay is seeded and its record of each datagram's QUIC packets is what the
order and content checks read; nothing here measures time."""
import os
import shutil
import socket
import threading
import unittest

import harness
import impair
from datagrams import BulkOrigin, bulk_digest
from fixtures import CertCase
from harness import BODY, curl, free_port
from test_hysteria2 import GoServer
from test_quic_close import go_peer, text

GUARD = 90


@unittest.skipUnless(shutil.which("go"), "Go is not installed")
class QuicLossCase(CertCase):
    def listener(self, extra=""):
        """A core with a Hysteria2 listener; its port."""
        hy = free_port(socket.SOCK_DGRAM)
        c = self.core("""
log-level: debug
listeners:
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}{extra}}}
rules:
  - MATCH,DIRECT
""".format(hy=hy, cert=self.pem("server.pem"), key=self.pem("server.key"), extra=extra), home=self.home)
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening" in c.stderr(), 10),
                        c.stderr()[-3000:])
        return c, hy

    def client(self, port, password="pw"):
        """A core whose mixed port goes through a Hysteria2 client to
        127.0.0.1:port; the core and the mixed port."""
        mixed = free_port()
        home = os.path.join(self.work, "client-%d" % mixed)
        os.makedirs(home)
        c = harness.Core("""
mixed-port: {mixed}
log-level: debug
proxies:
  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: {port}, password: {pw}, sni: localhost,
      skip-cert-verify: true}}
rules:
  - MATCH,hy
""".format(mixed=mixed, port=port, pw=password), home=home)
        self._closers.append(c.close)
        self.assertTrue(harness.wait_port(mixed, 10), c.stderr()[-3000:])
        return c, mixed

    def relay(self, port, **kw):
        r = impair.Relay(("127.0.0.1", port), **kw)
        self._closers.append(r.close)
        return r

    def quic_go_opens(self, port, n):
        """n quic-go clients dialled at once through 127.0.0.1:port; the
        output of each once all opened or one ended."""
        outs = [go_peer(self, "quicpeer", ["-dial", "127.0.0.1:%d" % port, "-alpn", "h3", "-handshake", "60"])[1]
                for _ in range(n)]
        harness.until(lambda: all("open" in text(o) or "dial:" in text(o) for o in outs), GUARD)
        return [text(o) for o in outs]

    def test_a_lost_server_flight_is_sent_again_with_its_handshake_data(self):
        c, hy = self.listener()
        for who in ("quic-go client", "our client"):
            with self.subTest(client=who):
                r = self.relay(hy, seed=3, down="drop-nth=1", record=True)
                if who == "quic-go client":
                    out = self.quic_go_opens(r.port, 1)[0]
                    self.assertIn("open", out)
                else:
                    cc, mixed = self.client(r.port)
                    rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=GUARD)
                    self.assertEqual((rc, body), (0, BODY), err + cc.stderr()[-3000:])
                log = [e for e in r.log if e[1] == 0]
                up = [e for e in log if e[2] == "up"]
                down = [e for e in log if e[2] == "down"]
                lost = down[0]
                self.assertEqual(lost[6], "dropped")
                self.assertIn("initial", lost[5])
                self.assertIn("handshake", lost[5])
                # The server's next Initial with the Handshake data goes
                # after the client's hello came again (a quic-go client
                # repeats it at its probe timeout) or after the server's own
                # probe timeout, and it brings both levels again: not an
                # Initial alone, which the client cannot go on from.
                after = [e for e in down[1:] if "initial" in e[5]]
                self.assertTrue(after, log)
                self.assertIn("handshake", after[0][5], log)
                repeated = [e for e in up[1:] if "initial" in e[5]]
                self.assertTrue(repeated, log)
                # Completion: 1-RTT packets both ways after it (the
                # server's may leave after the client reported it open).
                def flow(direction):
                    return [e for e in r.log if e[1] == 0 and e[2] == direction]
                for direction in ("down", "up"):
                    self.assertTrue(harness.until(
                        lambda: any("1rtt" in e[5] for e in flow(direction) if e[0] > after[0][0]), GUARD), r.log)
        self.assertCoreAlive(c)

    def test_handshakes_complete_at_30_percent_loss(self):
        c, hy = self.listener()
        r = self.relay(hy, seed=7, up="drop=0.3", down="drop=0.3")
        outs = self.quic_go_opens(r.port, 6)
        self.assertEqual([("open" in o) for o in outs], [True] * 6, outs)
        # Our client, against our server and against the quic-go one.
        go = GoServer(self.work, "-p", "go-pass")
        self._closers.append(go.stop)
        for name, port, pw in (("our server", hy, "pw"), ("quic-go server", go.port, "go-pass")):
            with self.subTest(server=name):
                rr = self.relay(port, seed=11, up="drop=0.3", down="drop=0.3")
                cc, mixed = self.client(rr.port, pw)
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=GUARD)
                self.assertEqual((rc, body), (0, BODY), err + cc.stderr()[-3000:])
                self.assertGreater(rr.stats["down"]["dropped"] + rr.stats["up"]["dropped"], 0)
        self.assertCoreAlive(c)

    def test_bytes_arrive_whole_under_impairment_and_rebinding(self):
        c, hy = self.listener()
        origin = BulkOrigin(4 << 20)
        self._closers.append(origin.close)
        cases = (
            ("loss, corruption, reordering and duplication",
             "drop=0.03,corrupt=0.05,reorder=0.1,reorder-ms=15,duplicate=0.05,delay=5,jitter=3", False),
            ("the client's address changes six times", "delay=5", True),
        )
        for name, imp, rebind in cases:
            with self.subTest(name):
                r = self.relay(hy, seed=5, up=imp, down=imp)
                cc, mixed = self.client(r.port)
                result = {}

                def fetch():
                    try:
                        result["got"] = bulk_digest(mixed, origin.port, timeout=GUARD)
                    except OSError as e:
                        result["got"] = (None, repr(e))
                t = threading.Thread(target=fetch)
                t.start()
                if rebind:
                    for k in range(6):
                        # Each move once more of the transfer went.
                        harness.until(lambda: r.stats["down"]["bytes"] > (k + 1) * (origin.size // 8), GUARD)
                        r.rebind()
                t.join(GUARD)
                self.assertEqual(result.get("got"), (origin.size, origin.digest), cc.stderr()[-3000:])
                if rebind:
                    self.assertEqual(len(r.clients), 1)
                else:
                    self.assertGreater(r.stats["down"]["corrupted"], 0)
                    self.assertGreater(r.stats["down"]["duplicated"], 0)
                cc.close()
        self.assertCoreAlive(c)

    def test_a_blackhole_ends_both_sides_connections(self):
        # Short idle limits: a path that never comes back ends the QUIC
        # connection on both sides at the idle timeout, and the relayed
        # connection with it.
        c, hy = self.listener(", max-idle-time: 3000")
        origin = BulkOrigin(64 << 20)
        self._closers.append(origin.close)
        r = self.relay(hy, seed=2, up="delay=5", down="delay=5")
        cc, mixed = self.client(r.port)
        s = harness.socks5_connect(mixed, "127.0.0.1", origin.port, timeout=GUARD)
        self._closers.append(s.close)
        self.assertTrue(s.recv(1 << 16))
        self.assertTrue(harness.until(lambda: (c.connections().get("connections") or []), GUARD))
        r.blackhole("both", 3600)
        for side in (c, cc):
            self.assertTrue(harness.until(lambda: not (side.connections().get("connections") or []), GUARD),
                            side.connections())
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
