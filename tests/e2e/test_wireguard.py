"""The wireguard proxy type through the real core against Debian's
wireguard-go (configured with `wg`) in a network namespace the test makes.
A veth pair joins the namespace to the host's; behind the tunnel
address 10.239.0.1 in the namespace run a TCP echo and a UDP echo. The
core's mixed port carries a TCP stream and a SOCKS5 UDP datagram through
the user-space tunnel; a proxy with the wrong server key gets nothing
through."""
import os
import re
import shutil
import socket
import sys
import unittest

import harness
import netns
from harness import free_port
from fixtures import ECHO_SERVER, socks5_echo
from netns import genkey
from test_outbound import socks5_udp_round_trip

TUN_SERVER, TUN_CLIENT = "10.239.0.1", "10.239.0.2"
TUN_SERVER6, TUN_CLIENT6 = "fd39::1", "fd39::2"
TUN_NAME = "echo.wg.test"  # known only to the nameserver inside the tunnel
TCP_ECHO, TCP_ECHO_WRONG, UDP_ECHO = 7, 8, 7


def can_run():
    return netns.can_run("wireguard-go", "wg", "ip", "dnsmasq")


class Namespace(netns.VethNamespace):
    """A namespace with wireguard-go (10.239.0.1/24) and the echoes."""

    def __init__(self, peer_pub):
        super().__init__("wg", "10.238", work="nimbra_wg_")
        # wireguard-go's control socket is named by the interface in a
        # folder every namespace shares.
        self.wg = "wgt%d_%d" % (os.getpid() % 100000, netns.VethNamespace.made)
        try:
            self.start_wireguard(self.wg, os.path.join(self.work, "server.key"), peer_pub,
                                 TUN_CLIENT + "/32," + TUN_CLIENT6 + "/128")
            self.exec("ip", "addr", "add", TUN_SERVER + "/24", "dev", self.wg)
            self.exec("ip", "-6", "addr", "add", TUN_SERVER6 + "/64", "dev", self.wg, "nodad")
            self.exec("ip", "link", "set", self.wg, "up")
            for host in (TUN_SERVER, TUN_SERVER6):
                self.serve([sys.executable, "-c", ECHO_SERVER, host, str(TCP_ECHO), str(TCP_ECHO_WRONG)])
            self.serve(["dnsmasq", "--no-daemon", "--port=53", "--listen-address=" + TUN_SERVER, "--bind-interfaces",
                        "--no-resolv", "--no-hosts", "--address=/%s/%s" % (TUN_NAME, TUN_SERVER)])
            for addr in (TUN_SERVER, "[%s]" % TUN_SERVER6):
                for proto, port in (("tcp", TCP_ECHO), ("tcp", TCP_ECHO_WRONG), ("udp", UDP_ECHO)):
                    self.wait_listening(proto, addr, port, "the echo did not open on " + addr)
            self.wait_listening("udp", TUN_SERVER, 53, "dnsmasq did not open")
        except Exception:
            self.close()
            raise


def profile(mixed, ns, client_priv, extra="", ipv6=False):
    """The proxy "wg" (with extra keys) and one with a wrong server key."""
    _, other_pub = genkey()
    return """
mixed-port: {mixed}
mode: rule
log-level: debug
ipv6: {ipv6}
proxies:
  - name: wg
    type: wireguard
    server: {server}
    port: {port}
    ip: {client}
    private-key: {priv}
    public-key: {pub}
    udp: true
    mtu: 1380
{extra}
  - name: wg-wrong-key
    type: wireguard
    server: {server}
    port: {port}
    ip: {client}
    private-key: {priv}
    public-key: {other}
    udp: true
rules:
  - DST-PORT,{wrong},wg-wrong-key
  - MATCH,wg
""".format(mixed=mixed, server=ns.ns_ip, port=ns.port, client=TUN_CLIENT, priv=client_priv, pub=ns.pub,
           other=other_pub, wrong=TCP_ECHO_WRONG, extra=extra, ipv6="true" if ipv6 else "false")


def echo(port, payload, timeout=30.0, host=TUN_SERVER):
    return socks5_echo(port, host, TCP_ECHO, payload, timeout)


@unittest.skipIf(can_run(), can_run())
class WireGuardCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.client_priv, client_pub = genkey()
        self.ns = Namespace(client_pub)
        self._closers.append(self.ns.close)

    def test_tcp_and_udp_through_wireguard_go(self):
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.client_priv, "    persistent-keepalive: 25"))
        # Small, then enough for the server side to drop some datagrams
        # under the burst (its socket buffer), which the stack must recover.
        for payload in (b"ping", os.urandom(3 << 20)):
            self.assertEqual(echo(mixed, payload), payload, c.stderr()[-3000:])
        for payload in (b"datagram", os.urandom(1200)):
            got = socks5_udp_round_trip(mixed, TUN_SERVER, UDP_ECHO, payload, as_ip=True)
            self.assertEqual(got, payload)
        # wireguard-go saw our handshake: the peer has a latest handshake time.
        hs = self.ns.exec("wg", "show", self.ns.wg, "latest-handshakes").stdout.split()
        self.assertTrue(len(hs) == 2 and hs[1] != "0", hs)
        self.assertCoreAlive(c)

    def test_a_lossy_path_delivers_the_stream_whole(self):
        # 3 % of the tunnel's data messages lost each way: the stack's TCP
        # against the kernel's behind wireguard-go recovers every hole, and
        # neither end stalls when both windows shut. Handshake messages
        # pass: one lost is sent again only after 5 s, the dial's whole time.
        if not shutil.which("nft"):
            self.skipTest("nft is not installed")
        self.ns.lose(3, self.ns.port, first_byte=4)
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.client_priv))
        payload = os.urandom(3 << 20)
        self.assertEqual(echo(mixed, payload, timeout=120), payload, c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_datagrams_beyond_the_mtu_leave_in_fragments(self):
        # The profile's tunnel MTU is 1,380 (wireguard-go's 1,420): packets
        # the namespace takes from the tunnel are counted before the kernel
        # reassembles them, by size and by whether they are pieces.
        if not shutil.which("nft"):
            self.skipTest("nft is not installed")
        rules = """table ip nimbra_mtu {
  counter big {}
  counter pieces {}
  chain pre { type filter hook prerouting priority -500;
    iifname "%s" ip length > 1380 counter name big
    iifname "%s" ip frag-off & 0x3fff != 0 counter name pieces
  }
}
""" % (self.ns.wg, self.ns.wg)
        netns.run("ip", "netns", "exec", self.ns.ns, "nft", "-f", "-", input=rules)
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.client_priv))
        for n in (1392, 2000, 8192):
            with self.subTest(size=n):
                payload = os.urandom(n)
                got = socks5_udp_round_trip(mixed, TUN_SERVER, UDP_ECHO, payload, as_ip=True)
                self.assertEqual(got, payload, c.stderr()[-3000:])

        def packets(name):
            out = self.ns.exec("nft", "list", "counter", "ip", "nimbra_mtu", name).stdout
            return int(re.search(r"packets (\d+)", out).group(1))

        self.assertEqual(packets("big"), 0, "a packet beyond the tunnel MTU")
        self.assertNotEqual(packets("pieces"), 0, "no fragments came through the tunnel")
        self.assertCoreAlive(c)

    def test_peers_list_over_both_families(self):
        mixed = free_port()
        peers = """    ipv6: {client6}
    peers:
      - server: {server}
        port: {port}
        public-key: {pub}
        allowed-ips: ["10.239.0.0/24", "fd39::/64"]""".format(client6=TUN_CLIENT6, server=self.ns.ns_ip,
                                                              port=self.ns.port, pub=self.ns.pub)
        c = self.core(profile(mixed, self.ns, self.client_priv, peers, ipv6=True))
        for host in (TUN_SERVER, TUN_SERVER6):
            with self.subTest(host=host):
                payload = os.urandom(50000)
                self.assertEqual(echo(mixed, payload, host=host), payload, c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_names_resolve_inside_the_tunnel(self):
        mixed = free_port()
        extra = "    remote-dns-resolve: true\n    dns: [%s]" % TUN_SERVER
        c = self.core(profile(mixed, self.ns, self.client_priv, extra))
        self.assertEqual(echo(mixed, b"by name", host=TUN_NAME), b"by name", c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_wrong_server_key_gets_nothing_through(self):
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.client_priv))
        s = socket.create_connection(("127.0.0.1", mixed), timeout=3)
        with s:
            s.sendall(b"\x05\x01\x00")
            self.assertEqual(harness.recv_exact(s, 2), b"\x05\x00")
            s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(TUN_SERVER) + TCP_ECHO_WRONG.to_bytes(2, "big"))
            # The mixed port answers before it dials; no handshake
            # completes, so nothing comes back and the stream ends.
            got = b""
            try:
                harness.recv_exact(s, 10)
                s.sendall(b"anyone there?")
                got = s.recv(100)
            except (socket.timeout, OSError):
                pass
            self.assertEqual(got, b"", c.stderr()[-3000:])
        hs = self.ns.exec("wg", "show", self.ns.wg, "latest-handshakes").stdout.split()
        self.assertEqual(hs[1:], ["0"])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
