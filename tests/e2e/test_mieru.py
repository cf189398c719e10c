"""mieru: the core's mieru proxies against a mieru server written in the
test from the protocol notes (TCP and UDP underlays, a wrong password, a
server clock outside the key window), and core to core (the core's mieru
listeners on TCP and UDP, a port range, the multiplexing levels and
handshake modes, the mieru user as the inbound user), and a client written
from the notes against the core's listeners; strangers get no answer."""

import os
import socket

import datagrams
import harness
from fixtures import SelectorCase, UdpEcho, selector_profile, socks5_udp_round_trip
from harness import BODY, free_port
from mieru_server import (MieruClient, MieruServer, hashed_password, hchacha20, key_at, key_slot, traffic_pattern,
                          user_hint)


def proxy(name, port, transport="TCP", user="alice", password="secret", extra=""):
    return """  - name: {name}
    type: mieru
    server: 127.0.0.1
    {port}
    transport: {transport}
    udp: true
    username: {user}
    password: {password}
{extra}""".format(name=name, port=port if str(port).startswith("port") else "port: %d" % port,
                  transport=transport, user=user, password=password, extra=extra)


def listener(name, port, transport="TCP", extra=""):
    return """  - name: {name}
    type: mieru
    listen: 127.0.0.1
    port: {port}
    transport: {transport}
    users:
      alice: secret
      bob: hunter2
{extra}""".format(name=name, port=port, transport=transport, extra=extra)


class OracleSelfCheck(harness.CoreCase):
    def test_the_oracle_matches_the_published_vectors(self):
        # The notes' key vector and hint example, and HChaCha20's own
        # published vector: the oracle is right before it judges the core.
        h = hashed_password("alice", "secret")
        self.assertEqual(h.hex(), "67b378bdeeeb08cba0d9b00d6087d4b5873da34042df8d02a50a30d22982780c")
        self.assertEqual(key_slot(1700000000), 1700000040)
        self.assertEqual(key_at(h, 1700000040).hex(),
                         "5a6f31e64d069e26a69872e574c1fac00d5bad8595de4f01744b11ea596c315a")
        self.assertEqual(user_hint("alice", bytes(range(16))).hex(), "4e3b9a70")
        self.assertEqual(hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927")).hex(),
                         "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc")


class MieruAgainstOracle(SelectorCase):
    def start(self, proxies):
        return self.start_selector(proxies)

    def oracle(self, **kw):
        s = MieruServer({"alice": "secret"}, **kw)
        self._closers.append(s.close)
        return s

    def test_tcp_and_udp_underlays(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        srv = self.oracle()
        c = self.start([
            proxy("tcp", srv.port),
            proxy("tcp-off-nowait", srv.port,
                  extra="    multiplexing: MULTIPLEXING_OFF\n    handshake-mode: HANDSHAKE_NO_WAIT\n"),
            proxy("tcp-high", srv.port, extra="    multiplexing: MULTIPLEXING_HIGH\n"),
            proxy("udp-underlay", srv.udp_port, transport="UDP"),
        ])
        self.assert_each_proxy_carries(c, ("tcp", "tcp-off-nowait", "tcp-high", "udp-underlay"), echo.port, b"mieru ",
                                       as_ip=True)
        self.assertIn((1, "127.0.0.1", self.origin.port), srv.requests)
        self.assertIn((3, "127.0.0.1", echo.port), srv.requests)
        self.assertGreater(srv.datagrams, 0)
        self.assertEqual(set(srv.hints_seen), {"alice"})
        self.assertCoreAlive(c)

    def test_bulk_through_both_underlays(self):
        bulk = datagrams.BulkOrigin()
        self.addCleanup(bulk.close)
        srv = self.oracle()
        c = self.start([proxy("tcp", srv.port), proxy("udp-underlay", srv.udp_port, transport="UDP")])
        for name in ("tcp", "udp-underlay"):
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                self.assertEqual(datagrams.bulk_digest(self.mixed, bulk.port), (bulk.size, bulk.digest))
        self.assertCoreAlive(c)

    def test_refused_without_an_answer(self):
        cases = [
            ("wrong password tcp", {}, "tcp", "wrong"),
            ("wrong password udp", {}, "udp", "wrong"),
            ("server clock 10 minutes ahead tcp", {"skew": 600}, "tcp", "secret"),
            ("server clock 10 minutes behind udp", {"skew": -600}, "udp", "secret"),
        ]
        for what, kw, transport, password in cases:
            with self.subTest(what):
                srv = self.oracle(**kw)
                port, tr = (srv.port, "TCP") if transport == "tcp" else (srv.udp_port, "UDP")
                c = self.start([proxy("p", port, transport=tr, password=password)])
                rc, body, _ = self.fetch(timeout=3)
                self.assertNotEqual(body, BODY)
                self.assertTrue(harness.until(lambda: srv.refused > 0, 5), "the oracle saw nothing")
                self.assertEqual(srv.requests, [])
                self.assertCoreAlive(c)
                c.close()

    def test_traffic_patterns_shape_the_nonces(self):
        # Printable leading bytes with TCP writes cut into pauses; a fixed
        # prefix on every UDP datagram. The oracle, which checks nothing of
        # it, still serves both.
        echo = UdpEcho()
        self.addCleanup(echo.close)
        srv = self.oracle()
        printable = traffic_pattern(nonce_type=1, min_len=8, max_len=12, fragment=True, sleep_ms=20)
        fixed = traffic_pattern(nonce_type=3, every_datagram=True, hex_prefixes=["c0ffee", "0badf00d"])
        c = self.start([
            proxy("printable", srv.port, extra="    traffic-pattern: %s\n" % printable),
            proxy("fixed-udp", srv.udp_port, transport="UDP", extra="    traffic-pattern: %s\n" % fixed),
        ])
        for name in ("printable", "fixed-udp"):
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                rc, body, err = self.fetch()
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                got = socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, b"shaped", as_ip=True)
                self.assertEqual(got, b"shaped")
        tcp = [n for kind, _, n in srv.nonces if kind == "tcp"]
        udp = [(t, n) for kind, t, n in srv.nonces if kind == "udp"]
        self.assertTrue(tcp and udp, srv.nonces)
        for n in tcp:
            self.assertTrue(all(0x20 <= b <= 0x7E for b in n[:8]), n.hex())
        self.assertIn(6, {t for t, _ in udp})  # data datagrams too, not only the opening ones
        for t, n in udp:
            self.assertTrue(n.startswith(bytes.fromhex("c0ffee")) or n.startswith(bytes.fromhex("0badf00d")),
                            (t, n.hex()))
        self.assertCoreAlive(c)

    def test_clock_inside_the_window(self):
        srv = self.oracle(skew=45)
        c = self.start([proxy("p", srv.port)])
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err)
        self.assertCoreAlive(c)


class MieruCoreToCore(SelectorCase):
    def start(self, listeners, proxies, rules=("IN-TYPE,MIERU,DIRECT",)):
        return self.start_selector(proxies, listeners, rules)

    def start_both_underlays(self):
        """Listeners on TCP and UDP, and a proxy "tcp" and "udp" for each."""
        tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
        c = self.start([listener("in-tcp", tcp), listener("in-udp", udp, transport="UDP")],
                       [proxy("tcp", tcp), proxy("udp", udp, transport="UDP")])
        harness.wait_port(tcp)
        return c

    def test_tcp_udp_ranges_and_modes(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
        c = self.start(
            [listener("in-tcp", tcp), listener("in-udp", udp, transport="UDP")],
            [proxy("tcp", tcp),
             proxy("range", "port-range: %d-%d" % (tcp, tcp), extra="    multiplexing: MULTIPLEXING_MIDDLE\n"),
             proxy("nowait", tcp, user="bob", password="hunter2", extra="    handshake-mode: HANDSHAKE_NO_WAIT\n"),
             proxy("udp", udp, transport="UDP", extra="    multiplexing: MULTIPLEXING_LOW\n")])
        harness.wait_port(tcp)
        self.assert_each_proxy_carries(c, ("tcp", "range", "nowait", "udp"), echo.port, b"c2c ", tail=3000)
        self.assertCoreAlive(c)

    def test_datagrams_reach_the_target_whole_over_both_underlays(self):
        # A frame carries up to 64 KiB: every size a SOCKS5 client can send
        # reaches the target whole, never cut to a buffer's size.
        digest = datagrams.UdpDigest()
        self.addCleanup(digest.close)
        c = self.start_both_underlays()
        sizes = [1, 16374, 16375, 20000, 60000]
        for name in ("tcp", "udp"):
            with self.subTest(underlay=name):
                c.change_proxy("sel", name)
                got = datagrams.arrived_sizes(self.mixed, digest, sizes)
                self.assertEqual(got, {n: n for n in sizes}, c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_inbound_user_is_the_mieru_user(self):
        port = free_port()
        c = self.start([listener("in", port)],
                       [proxy("alice", port), proxy("bob", port, user="bob", password="hunter2")],
                       rules=("IN-USER,bob,REJECT", "IN-TYPE,MIERU,DIRECT"))
        harness.wait_port(port)
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        c.change_proxy("sel", "bob")
        rc, body, _ = self.fetch(timeout=5)
        self.assertNotEqual(body, BODY)
        self.assertCoreAlive(c)

    def test_bulk_and_bursts(self):
        c = self.start_both_underlays()
        self.assert_bulk_and_bursts(c, ("tcp", "udp"))
        self.assertCoreAlive(c)

    def test_strangers_and_wrong_passwords_get_no_answer(self):
        port = free_port()
        c = self.start([listener("in", port)], [proxy("wrong", port, password="nope"), proxy("right", port)])
        harness.wait_port(port)
        self.assert_no_answer(port, [("random bytes", os.urandom(300)), ("cut first segment", os.urandom(40)),
                                     ("nothing", b"")], timeout=70)
        self.assert_only_right_proxy_carries(c, ["wrong"], "right")
        self.assertCoreAlive(c)

    def test_an_oracle_client_reaches_the_listeners(self):
        # The notes' client, not ours, against the core's server: the wire
        # form of both underlays, the reply, and the user's hint in the
        # server's own nonces.
        tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
        c = self.start([listener("in-tcp", tcp), listener("in-udp", udp, transport="UDP")], [proxy("tcp", tcp)])
        harness.wait_port(tcp)
        for what, port, is_udp in (("tcp", tcp, False), ("udp", udp, True)):
            with self.subTest(what):
                cl = MieruClient(port, "bob", "hunter2", udp=is_udp)
                self.addCleanup(cl.close)
                cl.request(1, "127.0.0.1", self.origin.port)
                self.assertEqual(cl.recv(10), b"\x05\x00\x00\x01" + bytes(6))
                cl.send(b"GET / HTTP/1.0\r\nHost: o\r\n\r\n")
                head = cl.recv(15)
                self.assertRegex(head, rb"^HTTP/1\.[01] 200 OK")
                self.assertTrue(cl.server_hints and all(cl.server_hints), cl.server_hints)
                cl.close()
        self.assertCoreAlive(c)

    def test_the_listeners_pattern_shapes_its_nonces(self):
        # The server's own fresh nonces: its first TCP nonce and every UDP
        # datagram it sends carry the prefix, and the hint after it.
        pattern = traffic_pattern(nonce_type=3, every_datagram=True, hex_prefixes=["5eed"])
        tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
        extra = "    traffic-pattern: %s\n" % pattern
        c = self.start([listener("in-tcp", tcp, extra=extra), listener("in-udp", udp, transport="UDP", extra=extra)],
                       [proxy("tcp", tcp)])
        harness.wait_port(tcp)
        for what, port, is_udp in (("tcp", tcp, False), ("udp", udp, True)):
            with self.subTest(what):
                cl = MieruClient(port, "alice", "secret", udp=is_udp)
                self.addCleanup(cl.close)
                cl.request(1, "127.0.0.1", self.origin.port)
                self.assertEqual(cl.recv(10), b"\x05\x00\x00\x01" + bytes(6))
                self.assertTrue(cl.server_nonces and all(n.startswith(b"\x5e\xed") for _, n in cl.server_nonces),
                                [(t, n.hex()) for t, n in cl.server_nonces])
                self.assertTrue(all(cl.server_hints), cl.server_hints)
                cl.close()
        self.assertCoreAlive(c)

    def test_bad_options_are_refused_at_load(self):
        cases = [
            ("port and range", proxy("p", 443, extra="    port-range: 1000-2000\n"),
             "port and port-range cannot be set at the same time"),
            ("lower-case transport", proxy("p", 443, transport="tcp"), "transport must be TCP or UDP"),
            ("range separator", proxy("p", "port-range: 1000 2000"), "invalid port-range format"),
            ("multiplexing name", proxy("p", 443, extra="    multiplexing: MULTIPLEXING_ULTRA\n"),
             "invalid multiplexing level: MULTIPLEXING_ULTRA"),
            ("pattern out of range", proxy("p", 443, extra="    traffic-pattern: %s\n" % traffic_pattern(
                fragment=True, sleep_ms=500)), "invalid traffic pattern"),
        ]
        for what, p, text in cases:
            with self.subTest(what):
                c = self.core(None)
                c.write_profile(selector_profile(free_port(), [p]))
                c.init()
                err = c.setup()
                self.assertIn("failed to build mieru client config: failed to validate mieru option: " + text, err)
                self.assertCoreAlive(c)
                c.close()


if __name__ == "__main__":
    harness.main()
