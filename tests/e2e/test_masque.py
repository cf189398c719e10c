"""The masque proxy type through the real core against a CONNECT-IP server on
quic-go (masqueserver/main.go: HTTP/3 with HTTP datagrams, and HTTP/2 with
DATAGRAM capsules) in a network namespace the test makes. The server puts
the tunnel's packets on a TUN device there (10.237.0.1/24, fd37::1/64),
behind which run a TCP and a UDP echo. The core's mixed port carries TCP
and SOCKS5 UDP through the user-space stack and the tunnel over both
carriers; names resolve through a nameserver behind the tunnel
(remote-dns-resolve); a client key the server does not know gets nothing
through; the routes the server advertises bind what the core sends; a
tunnel the server ends is followed by a new one. quic-go takes DATAGRAM
frames of at most 1,220 bytes, below the tunnel's MTU of 1,280: UDP of
every size up to 16,000 bytes arrives whole over both carriers (in IP
fragments that fit the datagrams), and so QUIC runs through the tunnel (a
DNS-over-QUIC nameserver behind it, on quic-go too)."""
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
import netns
from fixtures import ECHO_SERVER, socks5_echo, socks5_udp_round_trip
from harness import free_port

TUN_SERVER, TUN_CLIENT = "10.237.0.1", "10.237.0.2"
TUN_SERVER6, TUN_CLIENT6 = "fd37::1", "fd37::2"
# What the rules send where: port 7 over HTTP/3, 8 over HTTP/2, 9 with the
# key the server does not know.
H3_PORT, H2_PORT, WRONG_PORT = 7, 8, 9
OUTSIDE = "198.51.100.7"  # not in the advertised routes
TUN_NAME = "echo.masque.test"  # known only to the nameserver behind the tunnel
DOQ_PORT, DOQ_ANSWER = 8853, "10.8.8.8"
# Around one datagram's room (1,187 bytes of payload make a 1,215-byte IP
# packet, what quic-go's limit leaves) and well past it.
UDP_SIZES = (1, 1187, 1188, 1400, 3000, 16000)


def can_run():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        return "needs root and /dev/net/tun"
    if not shutil.which("go") or not os.path.isdir("/usr/share/gocode/src/github.com/lucas-clemente/quic-go/http3"):
        return "needs go and quic-go"
    for p in ("ip", "openssl", "dnsmasq"):
        if not shutil.which(p):
            return "%s is not installed" % p
    return ""


def ec_key(work, name):
    """A P-256 key: its PEM path, the SEC 1 DER in base64 and the public key
    (PKIX DER) in base64."""
    pem = os.path.join(work, name + ".pem")
    netns.run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", pem)
    der = lambda *extra: subprocess.run(["openssl", "ec", "-in", pem, "-outform", "DER"] + list(extra),
                                        check=True, capture_output=True).stdout
    sec1, pub = der(), der("-pubout")
    return pem, base64.b64encode(sec1).decode(), base64.b64encode(pub).decode()


class Namespace(netns.VethNamespace):
    """The CONNECT-IP server on the namespace's address, its TUN device and
    the echoes behind it."""

    def __init__(self, server_bin, client_pub, doq_bin):
        super().__init__("mq", "10.236", work="nimbra_masque_")
        self.tun = "mqt%d" % self.tag
        try:
            key, _, self.pub = ec_key(self.work, "server")
            cert = os.path.join(self.work, "server.crt")
            netns.run("openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=masque.test", "-days", "2",
                      "-out", cert)
            self.port = free_port(socket.SOCK_DGRAM)
            self.log = os.path.join(self.work, "server.log")
            cmd = ["ip", "netns", "exec", self.ns, server_bin, "-listen", "%s:%d" % (self.ns_ip, self.port),
                   "-cert", cert, "-key", key, "-tun", self.tun, "-client-pub", client_pub, "-log", self.log,
                   "-assign", TUN_CLIENT + "/32", "-assign", TUN_CLIENT6 + "/128",
                   "-route", "10.237.0.0-10.237.0.255", "-route", "fd37::-fd37::ffff"]
            with open(os.path.join(self.work, "server.err"), "w") as err:
                self.server = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            self.procs.append(self.server)
            if not harness.until(lambda: "listening" in self.log_text(), 10):
                raise RuntimeError("masqueserver did not start: " + self.err_text())
            self.exec("ip", "addr", "add", TUN_SERVER + "/24", "dev", self.tun)
            self.exec("ip", "-6", "addr", "add", TUN_SERVER6 + "/64", "dev", self.tun, "nodad")
            self.exec("ip", "link", "set", self.tun, "up")
            for host in (TUN_SERVER, TUN_SERVER6):
                self.serve([sys.executable, "-c", ECHO_SERVER, host, "7", "8", "9"])
            self.serve(["dnsmasq", "--no-daemon", "--port=53", "--listen-address=" + TUN_SERVER, "--bind-interfaces",
                        "--no-resolv", "--no-hosts", "--address=/%s/%s" % (TUN_NAME, TUN_SERVER)])
            for addr in (TUN_SERVER, "[%s]" % TUN_SERVER6):
                self.wait_listening("tcp", addr, 9, "the echo did not open on " + addr)
            self.wait_listening("udp", TUN_SERVER, 53, "dnsmasq did not open")
            self.serve([doq_bin, "-l", "%s:%d" % (TUN_SERVER, DOQ_PORT), "-a", DOQ_ANSWER])
            self.wait_listening("udp", TUN_SERVER, DOQ_PORT, "doqserver did not open")
        except Exception:
            self.close()
            raise

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return ""

    def err_text(self):
        try:
            with open(os.path.join(self.work, "server.err")) as f:
                return f.read()
        except OSError:
            return ""

    def tunnels(self, carrier):
        return self.log_text().count("tunnel " + carrier)

    def outside(self):
        lines = [l for l in self.log_text().splitlines() if l.startswith("outside ")]
        return int(lines[-1].split()[1]) if lines else 0


def profile(mixed, ns, client_key, wrong_key, extra="", top=""):
    proxy = """
  - name: {name}
    type: masque
    server: {server}
    port: {port}
    private-key: {key}
    public-key: {pub}
    ip: {client}
    ipv6: {client6}
    uri: https://masque.test/
    sni: masque.test
    udp: true
{extra}"""
    proxies = "".join(proxy.format(name=n, server=ns.ns_ip, port=ns.port, key=k, pub=ns.pub, client=TUN_CLIENT,
                                   client6=TUN_CLIENT6, extra=e)
                      for n, k, e in (("masque", client_key, extra), ("masque-h2", client_key, "    network: h2\n"),
                                      ("masque-wrong", wrong_key, "")))
    return """
mixed-port: {mixed}
mode: rule
log-level: debug
ipv6: true
{top}
proxies:{proxies}
rules:
  - DST-PORT,{h2},masque-h2
  - DST-PORT,{wrong},masque-wrong
  - MATCH,masque
""".format(mixed=mixed, proxies=proxies, h2=H2_PORT, wrong=WRONG_PORT, top=top)


@unittest.skipIf(can_run(), can_run())
class MasqueCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="nimbra_masque_keys_")
        self._closers.append(lambda: shutil.rmtree(self.work, ignore_errors=True))
        _, self.client_key, client_pub = ec_key(self.work, "client")
        _, self.wrong_key, _ = ec_key(self.work, "wrong")
        server_bin = harness.go_binary("masqueserver", self.work)
        doq_bin = harness.go_binary("doqserver", self.work)
        self.ns = Namespace(server_bin, client_pub, doq_bin)
        self._closers.append(self.ns.close)

    def start(self, extra="", top=""):
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.client_key, self.wrong_key, extra, top))
        return mixed, c

    def udp_echo(self, mixed, dport, payload):
        """The echo of one datagram, asked again until it comes (a hang
        guard: UDP may be lost on the way). What comes is returned as it
        is."""
        end = time.monotonic() + 90
        while True:
            try:
                return socks5_udp_round_trip(mixed, TUN_SERVER, dport, payload, timeout=3, as_ip=True)
            except (socket.timeout, OSError):
                if time.monotonic() > end:
                    raise

    def test_tcp_and_udp_over_http3_and_http2(self):
        mixed, c = self.start()
        for dport, carrier in ((H3_PORT, "h3"), (H2_PORT, "h2")):
            with self.subTest(carrier=carrier):
                for payload in (b"ping", os.urandom(1 << 20)):
                    self.assertEqual(socks5_echo(mixed, TUN_SERVER, dport, payload), payload,
                                     c.stderr()[-3000:] + self.ns.err_text())
                self.assertEqual(socks5_echo(mixed, TUN_SERVER6, dport, b"over v6"), b"over v6")
                # quic-go takes DATAGRAM frames of at most 1220 bytes: 1100
                # bytes of payload fit one with their headers.
                for payload in (b"datagram", os.urandom(1100)):
                    got = socks5_udp_round_trip(mixed, TUN_SERVER, dport, payload, as_ip=True)
                    self.assertEqual(got, payload)
                self.assertEqual(self.ns.tunnels(carrier), 1)
        self.assertCoreAlive(c)

    def test_udp_of_every_size_arrives_whole(self):
        mixed, c = self.start()
        for dport, carrier in ((H3_PORT, "h3"), (H2_PORT, "h2")):
            self.assertEqual(socks5_echo(mixed, TUN_SERVER, dport, b"up"), b"up", c.stderr()[-3000:])
            for size in UDP_SIZES:
                with self.subTest(carrier=carrier, size=size):
                    payload = os.urandom(size)
                    got = self.udp_echo(mixed, dport, payload)
                    self.assertEqual((len(got), got), (size, payload), c.stderr()[-3000:])
            self.assertEqual(self.ns.tunnels(carrier), 1)
        self.assertNotIn("fits no datagram of the tunnel", c.stderr())
        self.assertCoreAlive(c)

    def test_quic_nameserver_through_the_tunnel(self):
        dns = free_port(socket.SOCK_DGRAM)
        top = """dns:
  enable: true
  listen: 127.0.0.1:{dns}
  nameserver: ['quic://{srv}:{port}#masque&skip-cert-verify=true']
""".format(dns=dns, srv=TUN_SERVER, port=DOQ_PORT)
        mixed, c = self.start(top=top)
        # The client's Initial alone is a 1,228-byte IP packet: it passes
        # only in fragments. A hang guard around patient queries.
        end, got = time.monotonic() + 90, None
        while time.monotonic() < end:
            try:
                got = harness.dns_query(dns, "any.masque.test", timeout=10)
                if got == (0, [DOQ_ANSWER]):
                    break
            except (socket.timeout, OSError):
                pass
        self.assertEqual(got, (0, [DOQ_ANSWER]), c.stderr()[-3000:])
        self.assertEqual(self.ns.tunnels("h3"), 1)
        self.assertCoreAlive(c)

    def test_the_tunnel_is_closed_when_the_core_exits(self):
        mixed, c = self.start()
        self.assertEqual(socks5_echo(mixed, TUN_SERVER, H3_PORT, b"up"), b"up", c.stderr()[-3000:])
        rc, _ = c.terminate(timeout=90)
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        # The server is told at once, not by its idle timeout: H3_NO_ERROR,
        # the code of the session's close that follows its GOAWAY.
        self.assertTrue(harness.until(lambda: "connection ended" in self.ns.log_text(), 90), self.ns.log_text())
        line = next(l for l in self.ns.log_text().splitlines() if "connection ended" in l)
        self.assertIn("Application error 0x100", line)

    def test_unknown_client_key_gets_nothing_through(self):
        mixed, c = self.start()
        s = harness.socks5_connect(mixed, TUN_SERVER, WRONG_PORT)
        got = b""
        with s:
            try:
                s.sendall(b"anyone there?")
                got = s.recv(100)
            except (socket.timeout, OSError):
                pass
        self.assertEqual(got, b"")
        self.assertTrue(harness.until(lambda: "server responded with 403" in c.stderr(), 10), c.stderr()[-3000:])
        self.assertEqual(self.ns.tunnels("h3"), 0)
        self.assertCoreAlive(c)

    def test_advertised_routes_bind_what_is_sent(self):
        mixed, c = self.start()
        # The tunnel is up (and the routes are in) once an echo went through.
        self.assertEqual(socks5_echo(mixed, TUN_SERVER, H3_PORT, b"up"), b"up")
        for _ in range(3):
            try:
                socks5_udp_round_trip(mixed, OUTSIDE, H3_PORT, b"outside", timeout=0.5, as_ip=True)
            except (socket.timeout, OSError):
                pass
        # A datagram after them arrives, and none of them reached the server.
        self.assertEqual(socks5_udp_round_trip(mixed, TUN_SERVER, H3_PORT, b"inside", as_ip=True), b"inside")
        self.assertEqual(self.ns.outside(), 0, self.ns.log_text())
        self.assertIn("outside the tunnel's routes", c.stderr())
        self.assertCoreAlive(c)

    def test_names_resolve_inside_the_tunnel(self):
        mixed, c = self.start("    remote-dns-resolve: true\n    dns: [%s]\n" % TUN_SERVER)
        self.assertEqual(socks5_echo(mixed, TUN_NAME, H3_PORT, b"by name"), b"by name", c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_a_tunnel_the_server_ends_is_followed_by_a_new_one(self):
        mixed, c = self.start()
        self.assertEqual(socks5_echo(mixed, TUN_SERVER, H3_PORT, b"first"), b"first")
        self.ns.server.send_signal(signal.SIGUSR1)
        self.assertTrue(harness.until(lambda: "connection closed while" in c.stderr(), 10),
                        c.stderr()[-3000:])
        self.assertEqual(socks5_echo(mixed, TUN_SERVER, H3_PORT, b"second"), b"second", c.stderr()[-3000:])
        self.assertEqual(self.ns.tunnels("h3"), 2)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
