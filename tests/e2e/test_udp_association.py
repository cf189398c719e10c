"""SOCKS5 UDP associations on the mixed port. The reply to a UDP ASSOCIATE
names a relay socket of the association's own, so every datagram a client
sends there is the association's: routed by its user's rules, served only
from the client's IP, ended with its TCP connection. Clients that send to
the mixed port itself instead are served too, each client port by one
association. A flow lives as long as the association it came from: a client
port that an ended association used is routed by the new association's own
rules (DIRECT, a Shadowsocks server, REJECT), not along the old flow; and a
port a new association names is its own from its request on, while the
association that used it before stays open."""

import socket
import struct
import threading

import datagrams
import harness
from harness import free_port
from test_shadowsocks import SsServer, proxy

# Where each destination goes.
ROUTES = {"127.0.0.10": ["DIRECT"], "127.0.0.11": ["REJECT"], "127.0.0.12": ["ss"], "127.0.0.31": ["REJECT"]}


def profile(mixed, ss_port, users=None):
    auth = "authentication: [%s]\n" % ", ".join('"%s:pw"' % u for u in users) if users else ""
    return """
mixed-port: {mixed}
mode: rule
log-level: info
{auth}proxies:
{ss}rules:
  - IN-USER,bob,REJECT
  - IP-CIDR,127.0.0.11/32,REJECT,no-resolve
  - IP-CIDR,127.0.0.31/32,REJECT,no-resolve
  - IP-CIDR,127.0.0.12/32,ss,no-resolve
  - MATCH,DIRECT
""".format(mixed=mixed, auth=auth, ss=proxy("ss", ss_port, "aes-128-gcm"))


class Client:
    """A SOCKS5 UDP association from 127.0.0.1 (optionally authenticated),
    whose datagrams go to the relay the reply names (`via="reply"`) or to
    the mixed port itself (`via="shared"`)."""

    def __init__(self, mixed, via="reply", user=None, declare=0, timeout=5.0, bind=("127.0.0.1", 0),
                 declare_host="0.0.0.0"):
        self.ctl = socket.create_connection(("127.0.0.1", mixed), timeout=timeout)
        self.u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            # Bound first, as a client that names its port in the request is.
            self.u.bind(bind)
            if user:
                self.ctl.sendall(b"\x05\x01\x02")
                if harness.recv_exact(self.ctl, 2) != b"\x05\x02":
                    raise OSError("socks5: user name and password refused")
                self.ctl.sendall(b"\x01" + bytes([len(user)]) + user.encode() + b"\x02pw")
                if harness.recv_exact(self.ctl, 2) != b"\x01\x00":
                    raise OSError("socks5: authentication failed")
            else:
                self.ctl.sendall(b"\x05\x01\x00")
                if harness.recv_exact(self.ctl, 2) != b"\x05\x00":
                    raise OSError("socks5: method refused")
            self.ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(declare_host) + struct.pack(">H", declare))
            head = harness.recv_exact(self.ctl, 4)
            if head[1] != 0 or head[3] != 1:
                raise OSError("socks5: associate reply %r" % head)
            bnd = harness.recv_exact(self.ctl, 6)
        except BaseException:
            self.close()
            raise
        self.bnd = (socket.inet_ntoa(bnd[:4]), struct.unpack(">H", bnd[4:])[0])
        self.to = self.bnd if via == "reply" else ("127.0.0.1", mixed)
        self.u.settimeout(timeout)
        self.port = self.u.getsockname()[1]

    def send(self, host, port, data):
        self.u.sendto(b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port) + data, self.to)

    def recv(self):
        data, _ = self.u.recvfrom(1 << 17)
        return data[10:]

    def close(self):
        self.u.close()
        self.ctl.close()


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


class MixedPort(harness.CoreCase):
    """The mixed port with a Shadowsocks server and a counting echo on each
    destination of ROUTES."""
    USERS = None

    def setUp(self):
        super().setUp()
        ss = self.peer(SsServer, "aes-128-gcm")
        self.mixed = free_port()
        self.c = self.core(profile(self.mixed, ss.port, self.USERS))
        self.echoes = {}
        for host in ROUTES:
            e = CountingEcho(host)
            self._closers.append(e.close)
            self.echoes[host] = e

    def client(self, **kw):
        c = Client(self.mixed, **kw)
        self._closers.append(c.close)
        return c

    def echoed(self, c, host, data):
        """Whether data sent by c to host's echo came back."""
        c.send(host, self.echoes[host].port, data)
        try:
            return c.recv() == data
        except socket.timeout:
            return False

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

    def new_flow(self, client_port, host, old):
        """The flow from the client port to host other than the flow old, open or closed."""
        def other(records):
            return [f for f in self.matching(records, client_port, host) if f["id"] != old["id"]]
        found = harness.until(lambda: other(self.c.connections().get("connections") or [])
                              or other(self.c.requests()), 15)
        self.assertTrue(found, "no new flow from port %d to %s" % (client_port, host))
        return found[0]

    def port_named_again(self, a_user, c_user, host):
        """Association A sends from client port q to the mixed port, its
        client closes q while A stays open, and a new client binds q and
        associates (C) naming 127.0.0.1:q; C's three datagrams to host go to
        the mixed port too, where C's rules reject them."""
        a = self.client(via="shared", user=a_user)
        q = a.port
        self.assertTrue(self.echoed(a, "127.0.0.10", b"A from q"))
        old = self.flow(q, "127.0.0.10")
        self.assertEqual((old["chains"], old["metadata"].get("inboundUser", "")), (["DIRECT"], a_user or ""))
        a.u.close()

        c = self.client(via="shared", user=c_user, declare=q, declare_host="127.0.0.1", bind=("127.0.0.1", q))
        # From C's request on, the port is C's: A's flow from it ends while
        # A is open, long before it would have idled out.
        self.assertTrue(harness.until(lambda: not any(f["id"] == old["id"] for f in self.flows(q, "127.0.0.10")),
                                      15), "A's flow outlived the port's new association")
        echo = self.echoes[host]
        before = echo.count
        for i in range(3):
            c.send(host, echo.port, b"C %d" % i)
        new = self.new_flow(q, host, old)
        self.assertEqual((new["chains"], new["metadata"].get("inboundUser", "")), (["REJECT"], c_user or ""))
        # Every datagram from q after C's request is C's, so once C's flow
        # exists none of them can be on their way to the echo.
        self.assertEqual(echo.count, before, "C's datagrams left on A's flow")
        c.u.setblocking(False)
        self.assertRaises(BlockingIOError, c.u.recvfrom, 65536)

        # A serves on from another port, as its own user.
        a.u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        a.u.bind(("127.0.0.1", 0))
        a.u.settimeout(5.0)
        self.assertTrue(self.echoed(a, "127.0.0.10", b"A from another port"))
        rec = self.flow(a.u.getsockname()[1], "127.0.0.10")
        self.assertEqual((rec["chains"], rec["metadata"].get("inboundUser", "")), (["DIRECT"], a_user or ""))
        self.assertCoreAlive(self.c)

class ReusedClientPort(MixedPort):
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

    def test_the_reply_names_a_relay_of_the_associations_own(self):
        a, b = self.client(), self.client()
        self.assertEqual(a.bnd[0], "127.0.0.1")
        self.assertNotIn(a.bnd[1], (self.mixed, b.bnd[1]))
        # A client port's flow takes the route of its first datagram: one
        # association for each route.
        for host in ("127.0.0.12", "127.0.0.11", "127.0.0.10"):
            with self.subTest(route=ROUTES[host]):
                c = a if host == "127.0.0.10" else self.client()
                before = self.echoes[host].count
                for i in range(3):
                    c.send(host, self.echoes[host].port, b"via the relay %d" % i)
                if ROUTES[host] == ["REJECT"]:
                    self.assertEqual(self.flow(c.port, host)["chains"], ROUTES[host])
                    self.assertEqual(self.echoes[host].count, before)
                    c.close()
                    continue
                self.assertEqual(sorted(c.recv() for _ in range(3)), [b"via the relay %d" % i for i in range(3)])
                self.assertEqual(self.flow(c.port, host)["chains"], ROUTES[host])
        # RFC 1928 section 7: a datagram from another address than the
        # client's is not relayed, nor answered.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._closers.append(stranger.close)
        stranger.bind(("127.0.0.2", 0))
        stranger.settimeout(1.0)
        before = self.echoes["127.0.0.10"].count
        stranger.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.10") +
                        struct.pack(">H", self.echoes["127.0.0.10"].port) + b"stranger", a.bnd)
        self.assertRaises(socket.timeout, stranger.recvfrom, 65536)
        self.assertTrue(self.echoed(a, "127.0.0.10", b"the client still"))
        self.assertEqual(self.echoes["127.0.0.10"].count, before + 1)
        # The relay and its flows end with the association's TCP connection.
        port = a.port
        a.close()
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._closers.append(probe.close)
        probe.connect(a.bnd)
        probe.settimeout(1.0)

        def refused():
            try:
                probe.send(b"\x00")
                probe.recv(16)
            except ConnectionRefusedError:
                return True
            except socket.timeout:
                pass
            return False
        self.assertTrue(harness.until(refused, 15), "the relay socket outlived its association")
        self.assertTrue(harness.until(lambda: not any(self.flows(port, h) for h in ROUTES), 15))
        self.assertTrue(self.echoed(b, "127.0.0.10", b"the other association"))
        self.assertCoreAlive(self.c)

    def test_port_less_associations_side_by_side_lose_nothing(self):
        clients, rounds, grams = 16, 25, 20
        for via in ("reply", "shared"):
            with self.subTest(via=via):
                lost, sent, errors = [0], [0], []
                lock = threading.Lock()

                def run(n):
                    try:
                        for r in range(rounds):
                            c = Client(self.mixed, via=via)
                            try:
                                for i in range(grams):
                                    ok = self.echoed(c, "127.0.0.10", struct.pack(">III", n, r, i))
                                    with lock:
                                        sent[0] += 1
                                        lost[0] += 0 if ok else 1
                            finally:
                                c.close()
                    except Exception as e:  # noqa: BLE001 - reported below
                        errors.append(repr(e))
                threads = [threading.Thread(target=run, args=(n,)) for n in range(clients)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                self.assertEqual(errors, [])
                self.assertEqual((lost[0], sent[0]), (0, clients * rounds * grams))
        self.assertCoreAlive(self.c)

    def test_a_port_that_changed_hands_is_routed_by_its_new_association(self):
        # A sends from p1, B associates, A sends from a second port p2, A
        # ends, and a new client C binds p2 and sends where a rule rejects.
        a = self.client()
        self.assertTrue(self.echoed(a, "127.0.0.10", b"A from p1"))
        b = self.client()
        p2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        p2.bind(("127.0.0.1", 0))
        p2.settimeout(5.0)
        port = p2.getsockname()[1]
        p2.sendto(b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.10") +
                  struct.pack(">H", self.echoes["127.0.0.10"].port) + b"A from p2", a.bnd)
        self.assertEqual(p2.recvfrom(65536)[0][10:], b"A from p2")
        old = self.flow(port, "127.0.0.10")
        p2.close()
        a.close()
        self.assertTrue(harness.until(lambda: not any(f["id"] == old["id"] for f in self.flows(port, "127.0.0.10")),
                                      15), "A's flow from its second port outlived A")
        c = self.client(bind=("127.0.0.1", port))
        for i in range(3):
            c.send("127.0.0.31", self.echoes["127.0.0.31"].port, b"C %d" % i)
        self.assertTrue(self.echoed(c, "127.0.0.10", b"C after"))
        self.assertEqual(self.flow(port, "127.0.0.31")["chains"], ["REJECT"])
        self.assertEqual(self.echoes["127.0.0.31"].count, 0, "a rejected datagram reached its destination")
        self.assertTrue(self.echoed(b, "127.0.0.10", b"B"))
        self.assertCoreAlive(self.c)

    def test_a_port_named_by_a_new_association_leaves_the_old_one(self):
        self.port_named_again(None, None, "127.0.0.31")


class InboundUser(MixedPort):
    """With authentication, datagrams carry their association's user:
    IN-USER,bob,REJECT holds for bob's datagrams as for his streams."""
    USERS = ["alice", "bob"]

    def test_a_rule_on_the_user_holds_for_its_datagrams(self):
        # bob's streams are refused.
        s = socket.create_connection(("127.0.0.1", self.mixed), timeout=5)
        self._closers.append(s.close)
        s.sendall(b"\x05\x01\x02")
        self.assertEqual(harness.recv_exact(s, 2), b"\x05\x02")
        s.sendall(b"\x01\x03bob\x02pw\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") +
                  struct.pack(">H", self.origin.port))
        self.assertEqual(harness.recv_exact(s, 2), b"\x01\x00")
        harness.recv_exact(s, 10)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        try:
            got = s.recv(64)
        except ConnectionResetError:
            got = b""
        self.assertEqual(got, b"", "bob's stream reached the origin")
        # An association without credentials is refused.
        self.assertRaises(OSError, Client, self.mixed)
        echo = self.echoes["127.0.0.10"]
        for via in ("reply", "shared"):
            with self.subTest(via=via):
                bob = self.client(via=via, user="bob")
                before = echo.count
                for i in range(8):
                    bob.send("127.0.0.10", echo.port, b"bob %d" % i)
                # On the shared port a port goes to the associations that
                # hold none when its first datagram arrives: bob's first,
                # then alice associates (with both live, a datagram of
                # users that differ is nobody's and is dropped).
                rec = self.flow(bob.port, "127.0.0.10")
                alice = self.client(via=via, user="alice")
                self.assertTrue(self.echoed(alice, "127.0.0.10", b"alice"))
                self.assertEqual(echo.count, before + 1, "bob's datagrams left")
                self.assertEqual((rec["chains"], rec["metadata"]["inboundUser"]), (["REJECT"], "bob"))
                rec = self.flow(alice.port, "127.0.0.10")
                self.assertEqual((rec["chains"], rec["metadata"]["inboundUser"]), (["DIRECT"], "alice"))
                bob.close()
                alice.close()
        self.assertCoreAlive(self.c)

    def test_a_port_named_by_bob_is_bobs(self):
        self.port_named_again("alice", "bob", "127.0.0.10")


if __name__ == "__main__":
    harness.main()
