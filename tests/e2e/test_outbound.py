"""Outbound paths of the real core: "dialer-proxy" through the tunnel's
proxy table (squid reached through dante), a "dialer-proxy" loop through a
group, DIRECT refusing the engine's own traffic that comes back in, and
DIRECT resolving names through the direct nameservers (TCP and UDP)."""
import socket

import harness
from fixtures import UdpEcho, socks5_udp_round_trip  # noqa: F401 (used by the other suites too)
from harness import BODY, Dante, Dnsmasq, EchoServer, Squid, curl, free_port


def queries(dnsmasq, name):
    try:
        with open(dnsmasq.log_path + ".out") as f:
            return f.read().count("query[A] " + name)
    except OSError:
        return 0


class OutboundCase(harness.CoreCase):
    def start(self, tail):
        """A core with a mixed port and the given profile lines."""
        self.mixed = free_port()
        return self.core("mixed-port: %d\nmode: rule\nlog-level: info\n%s" % (self.mixed, tail))


class DialerProxy(OutboundCase):
    def test_hop_through_the_real_tunnel_is_used_and_listed(self):
        squid, dante = self.peer(Squid), self.peer(Dante)
        c = self.start("""
proxies:
  - {{name: squid, type: http, server: 127.0.0.1, port: {squid}, dialer-proxy: dante}}
  - {{name: dante, type: socks5, server: 127.0.0.1, port: {dante}}}
rules:
  - MATCH,squid
""".format(squid=squid.port, dante=dante.port))
        mixed = self.mixed
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=8)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        # Squid writes a tunnel's line when the tunnel has closed, which may
        # come after curl has its answer.
        origin = "127.0.0.1:%d" % self.origin.port
        self.assertTrue(harness.until(lambda: origin in squid.log(), 10), squid.log())
        hop = "127.0.0.1.%d" % squid.port
        self.assertTrue(harness.until(lambda: hop in dante.log(), 10), dante.log())

        # While a connection is open, its hop to squid is listed beside it.
        echo = EchoServer()
        self._closers.append(echo.close)
        s = harness.socks5_connect(mixed, "127.0.0.1", echo.port)
        try:
            s.sendall(b"ping")
            self.assertEqual(harness.recv_exact(s, 4), b"ping")
            conns = c.connections().get("connections") or []
            by_chain = {tuple(x["chains"]): x for x in conns}
            self.assertIn(("squid",), by_chain, conns)
            self.assertIn(("dante",), by_chain, conns)
            hop = by_chain[("dante",)]["metadata"]
            self.assertEqual(hop["destinationPort"], str(squid.port))
        finally:
            s.close()

    def test_loop_through_a_group_fails_instead_of_recursing(self):
        dante = self.peer(Dante)
        c = self.start("""
proxy-providers:
  spin:
    type: inline
    payload:
      - {{name: spinner, type: socks5, server: 127.0.0.1, port: {dante}, dialer-proxy: around}}
proxy-groups:
  - {{name: around, type: select, use: [spin]}}
rules:
  - MATCH,around
""".format(dante=dante.port))
        _, body, _ = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=8)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "dialer-proxy nested too deeply" in c.stderr(), 5),
                        c.stderr()[-3000:])
        self.assertCoreAlive(c)


class DirectLoopback(OutboundCase):
    def test_tunnel_to_its_own_port_is_refused_once(self):
        port = free_port()
        c = self.start("tunnels:\n  - tcp,127.0.0.1:{port},127.0.0.1:{port},DIRECT\nrules:\n  - MATCH,DIRECT\n"
                       .format(port=port))
        # Not probed with a connection: that would loop (and be refused) too.
        listening = "listening at: 127.0.0.1:%d" % port
        self.assertTrue(harness.until(lambda: listening in c.stderr(), 5), c.stderr()[-3000:])
        before = c.fd_count()
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            refused = lambda: c.stderr().count("reject loopback connection")  # noqa: E731
            self.assertTrue(harness.until(refused, 5), c.stderr()[-3000:])
            # The loop is cut at once: a few sockets (a loop takes thousands;
            # a loaded core may still be opening its workers' own), and no
            # retry of the refusal.
            self.assertLess(c.fd_count(), before + 64)
            self.assertEqual(refused(), 1, c.stderr()[-3000:])
        finally:
            s.close()
        self.assertCoreAlive(c)


class DirectResolver(OutboundCase):
    def test_direct_names_go_to_the_direct_nameserver(self):
        # The main nameserver answers an address nothing listens on; only
        # the direct nameserver's answer reaches the origin and the echo.
        main = self.peer(Dnsmasq, "127.0.0.2")
        direct = self.peer(Dnsmasq, "127.0.0.1")
        c = self.start("""
dns:
  enable: true
  ipv6: false
  enhanced-mode: redir-host
  default-nameserver: [127.0.0.1:{main}]
  nameserver: [127.0.0.1:{main}]
  direct-nameserver: [127.0.0.1:{direct}]
rules:
  - MATCH,DIRECT
""".format(main=main.port, direct=direct.port))
        mixed = self.mixed
        with self.subTest(network="tcp"):
            url = "http://origin.example.test:%d/" % self.origin.port
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, url, timeout=8)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
            self.assertGreaterEqual(queries(direct, "origin.example.test"), 1)
        with self.subTest(network="udp"):
            echo = UdpEcho()
            self._closers.append(echo.close)
            got = socks5_udp_round_trip(mixed, "echo.example.test", echo.port, b"over udp")
            self.assertEqual(got, b"over udp", c.stderr()[-3000:])
            self.assertGreaterEqual(queries(direct, "echo.example.test"), 1)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
