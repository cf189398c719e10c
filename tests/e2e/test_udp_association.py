"""SOCKS5 UDP associations on the mixed port: a flow lives as long as the
association it came from. When a client port that an ended association used
is handed out again to a new association, the new datagrams are routed by
their own rules (DIRECT, a Shadowsocks server, REJECT), not along the old
flow, and the old flow has ended with the old association's TCP connection."""

import socket
import threading

import datagrams
import harness
from harness import free_port
from test_shadowsocks import SsServer, proxy

# Where each destination goes.
ROUTES = {"127.0.0.10": ["DIRECT"], "127.0.0.11": ["REJECT"], "127.0.0.12": ["ss"]}


def profile(mixed, ss_port):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
proxies:
{ss}rules:
  - IP-CIDR,127.0.0.11/32,REJECT,no-resolve
  - IP-CIDR,127.0.0.12/32,ss,no-resolve
  - MATCH,DIRECT
""".format(mixed=mixed, ss=proxy("ss", ss_port, "aes-128-gcm"))


class CountingEcho:
    """A UDP echo on one address that counts what reached it."""

    def __init__(self, host):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((host, 0))
        self.port = self.s.getsockname()[1]
        self.count = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, peer = self.s.recvfrom(65536)
            except OSError:
                return
            self.count += 1
            self.s.sendto(data, peer)

    def close(self):
        self.s.close()


class ReusedClientPort(harness.CoreCase):
    def setUp(self):
        super().setUp()
        ss = self.peer(SsServer, "aes-128-gcm")
        self.mixed = free_port()
        self.c = self.core(profile(self.mixed, ss.port))
        self.echoes = {}
        for host in ROUTES:
            e = CountingEcho(host)
            self._closers.append(e.close)
            self.echoes[host] = e

    def associate(self, host, client_port=0):
        """An association from 127.0.0.1:client_port (0: any) for datagrams to host's echo."""
        a = datagrams.Association(self.mixed, 5.0, host)
        a.u.bind(("127.0.0.1", client_port))
        self._closers.append(a.close)
        return a

    @staticmethod
    def matching(records, client_port, host):
        return [f for f in records
                if f["metadata"].get("network") == "udp" and str(f["metadata"].get("sourcePort")) == str(client_port)
                and f["metadata"].get("destinationIP") == host]

    def flows(self, client_port, host):
        """The open flows from the client port to host."""
        return self.matching(self.c.connections().get("connections") or [], client_port, host)

    def flow(self, client_port, host):
        """The flow from the client port to host, open or (a rejected one
        ends at once) closed and pushed."""
        found = harness.until(lambda: self.flows(client_port, host)
                              or self.matching(self.c.requests(), client_port, host), 15)
        self.assertTrue(found, "no flow from port %d to %s" % (client_port, host))
        return found[0]

    def test_a_new_association_on_a_used_port_follows_its_own_rules(self):
        cases = [
            ("127.0.0.10", "127.0.0.11"),  # DIRECT, then REJECT
            ("127.0.0.12", "127.0.0.11"),  # ss, then REJECT
            ("127.0.0.12", "127.0.0.10"),  # ss, then DIRECT
            ("127.0.0.10", "127.0.0.12"),  # DIRECT, then ss
        ]
        for first, second in cases:
            with self.subTest(first=ROUTES[first], then=ROUTES[second]):
                a = self.associate(first)
                a.send(self.echoes[first].port, b"first")
                self.assertEqual(a.recv(), b"first")
                port = a.u.getsockname()[1]
                old = self.flow(port, first)
                self.assertEqual(old["chains"], ROUTES[first])
                a.close()
                # The flow ends with the association's TCP connection.
                gone = harness.until(lambda: not any(f["id"] == old["id"] for f in self.flows(port, first)), 15)
                self.assertTrue(gone, "the flow outlived its association")

                b = self.associate(second, port)
                before = self.echoes[second].count
                for i in range(3):
                    b.send(self.echoes[second].port, b"second %d" % i)
                new = self.flow(port, second)
                self.assertEqual(new["chains"], ROUTES[second])
                self.assertNotEqual(new["id"], old["id"])
                if ROUTES[second] == ["REJECT"]:
                    self.assertEqual(self.echoes[second].count, before)
                else:
                    self.assertEqual(sorted(b.recv() for _ in range(3)), [b"second %d" % i for i in range(3)])
                b.close()
                self.assertTrue(harness.until(lambda: not self.flows(port, second), 15))
        self.assertEqual(self.echoes["127.0.0.11"].count, 0, "a rejected datagram reached its destination")
        self.assertCoreAlive(self.c)


if __name__ == "__main__":
    harness.main()
