"""The hysteria proxy type (the protocol's first generation) through the real
core against a server written in the test from the wire format, on quic-go
(hy1server/main.go): TCP and UDP, a UDP payload that travels in fragments
both ways, auth as text and as base64, a wrong auth refused (the core closes
with the protocol's code), XPlus obfuscation and the WeChat-video disguise,
a wrong obfuscation key getting nowhere, port hopping over a port list, a
hysteria:// link in a provider carrying traffic, and transfers over a path
that loses 5 % of the datagrams each way. The system has no server side of this protocol,
so there is no core-to-core case."""
import base64
import os
import re
import shutil
import socket
import threading
import unittest

import harness
import netns
from harness import BODY, curl, free_port
from fixtures import CertCase, UdpEcho, socks5_udp_round_trip


class Server(harness.GoPeer):
    """hy1server on a free UDP port, with its flags; `wrap` runs it (in a
    namespace, say) at `ip`."""
    name = program = "hy1server"

    def __init__(self, workdir, *args, ip="127.0.0.1", port=None, wrap=()):
        self._start_go(workdir, port or free_port(socket.SOCK_DGRAM), args, ip, wrap)


@unittest.skipUnless(shutil.which("go"), "Go is not installed")
class HysteriaCase(CertCase):
    def server(self, *args):
        s = Server(self.work, *args)
        self._closers.append(s.stop)
        return s

    def start(self, proxies, rules, ports=()):
        """The core with the proxies, and a mixed listener per (port, proxy)."""
        mixed = free_port()
        listeners = "".join("  - {name: in-%d, type: mixed, listen: 127.0.0.1, port: %d, proxy: %s}\n" % (p, p, proxy)
                            for p, proxy in ports)
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
{listeners}
proxies:
{proxies}
rules:
{rules}
""".format(mixed=mixed, listeners=listeners or "  []\n", proxies=proxies, rules=rules), home=self.home)
        for p in [mixed] + [p for p, _ in ports]:
            self.assertTrue(harness.wait_port(p, 5), c.stderr()[-3000:])
        return c, mixed

    def round_trips(self, c, port, label):
        """TCP to the origin, a small datagram and one of 3,000 bytes."""
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % port, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), label + ": " + err + c.stderr()[-3000:])
        small = b"over hysteria " + label.encode()
        got = socks5_udp_round_trip(port, "127.0.0.1", self.echo.port, small, as_ip=True)
        self.assertEqual(got, small, label + c.stderr()[-3000:])
        big = bytes(range(256)) * 12  # fragmented in datagrams, both ways
        got = socks5_udp_round_trip(port, "127.0.0.1", self.echo.port, big, as_ip=True)
        self.assertEqual(got, big, label + c.stderr()[-3000:])

    def test_tcp_udp_fragments_and_auth(self):
        s = self.server("-auth", "go-pass", "-recv", "5000000")
        dead, b64_port = free_port(), free_port()
        b64 = base64.b64encode(b"go-pass").decode()
        c, mixed = self.start("""
  - {{name: self, type: hysteria, server: 127.0.0.1, port: {p}, auth-str: go-pass, up: 20 Mbps, down: 50 Mbps,
      sni: localhost, skip-cert-verify: true}}
  - {{name: b64, type: hysteria, server: 127.0.0.1, port: {p}, auth: "{b64}", up: 20, down: 50,
      skip-cert-verify: true, fast-open: true, disable-mtu-discovery: true}}
  - {{name: wrong, type: hysteria, server: 127.0.0.1, port: {p}, auth-str: guess, up: 20, down: 50,
      skip-cert-verify: true}}
""".format(p=s.port, b64=b64), """
  - DST-PORT,{dead},wrong
  - MATCH,self
""".format(dead=dead), ports=[(b64_port, "b64")])
        self.round_trips(c, mixed, "text auth")
        out = s.output()
        self.assertEqual(out.count("auth ok"), 1, "one connection carries every stream and session\n" + out)
        frags = re.findall(r"frag (\d+) (\d+)/(\d+)", out)
        self.assertTrue(frags, "the 3,000-byte datagram went whole\n" + out)
        ids = {f[0] for f in frags}
        self.assertEqual(len(ids), 1, out)
        self.assertNotEqual(ids, {"0"})
        count = int(frags[0][2])
        self.assertEqual(sorted(int(f[1]) for f in frags), list(range(count)))

        # A wrong auth: nothing is proxied and the client closed with the
        # authentication code.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % dead, timeout=10)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "closed 2 auth error" in s.output(), 5), s.output())
        self.assertIn("auth refused", s.output())

        # The base64 auth (with fast open) through its own listener.
        self.round_trips(c, b64_port, "base64 auth")
        self.assertCoreAlive(c)

    def test_obfuscation(self):
        xplus = self.server("-auth", "pw", "-obfs", "k3y")
        wechat = self.server("-auth", "pw", "-obfs", "k3y", "-protocol", "wechat-video")
        plain_wechat = self.server("-auth", "pw", "-protocol", "wechat-video")
        ports = [free_port() for _ in range(4)]
        c, mixed = self.start("""
  - {{name: xplus, type: hysteria, server: 127.0.0.1, port: {x}, auth-str: pw, obfs: k3y, up: 20, down: 50,
      skip-cert-verify: true}}
  - {{name: wechat, type: hysteria, server: 127.0.0.1, port: {w}, auth-str: pw, obfs: k3y, protocol: udp,
      obfs-protocol: wechat-video, up: 20, down: 50, skip-cert-verify: true}}
  - {{name: plain-wechat, type: hysteria, server: 127.0.0.1, port: {pw}, auth-str: pw,
      protocol: wechat-video, up: 20, down: 50, skip-cert-verify: true}}
  - {{name: wrong-key, type: hysteria, server: 127.0.0.1, port: {x}, auth-str: pw, obfs: other, up: 20,
      down: 50, skip-cert-verify: true}}
""".format(x=xplus.port, w=wechat.port, pw=plain_wechat.port), """
  - MATCH,DIRECT
""", ports=list(zip(ports, ("xplus", "wechat", "plain-wechat", "wrong-key"))))
        for port, label in zip(ports[:3], ("xplus", "wechat-video with xplus", "wechat-video")):
            self.round_trips(c, port, label)
        before = xplus.output().count("auth ")
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % ports[3], self.url(), timeout=20)
        self.assertNotEqual(body, BODY)
        self.assertEqual(xplus.output().count("auth "), before, "a wrong key never reaches the hello")
        self.assertCoreAlive(c)

    def test_port_hopping(self):
        extra = [free_port(socket.SOCK_DGRAM) for _ in range(3)]
        s = self.server("-auth", "pw", "-ports", ",".join(map(str, extra)))
        c, mixed = self.start("""
  - {{name: hop, type: hysteria, server: 127.0.0.1, port: {p}, ports: "{ports}", hop-interval: 1,
      auth-str: pw, up: 20, down: 50, skip-cert-verify: true}}
""".format(p=s.port, ports=",".join(map(str, extra))), "  - MATCH,hop\n")
        # Requests go on until the client has hopped at least once, to
        # another local socket; every one of them must get through.
        def hopped():
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + s.output() + c.stderr()[-2000:])
            return s.output().count("client ") >= 2
        self.assertTrue(harness.until(hopped, 30, 0.2), s.output())
        out = s.output()
        self.assertEqual(out.count("auth ok"), 1, out)
        ports = {int(p) for p in re.findall(r"port (\d+)", out)}
        self.assertTrue(ports <= set(extra), "only the listed ports are sent to\n" + out)
        self.assertCoreAlive(c)

    def test_share_link_carries_traffic(self):
        s = self.server("-auth", "link-pass")
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "links.txt"), "w") as f:
            f.write("hysteria://127.0.0.1:%d?peer=localhost&auth=link-pass&upmbps=10&downmbps=50"
                    "&insecure=1#linked\n" % s.port)
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
proxy-providers:
  links: {{type: file, path: ./links.txt}}
proxy-groups:
  - {{name: sel, type: select, use: [links]}}
rules:
  - MATCH,sel
""".format(mixed=mixed), home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        proxy = harness.until(lambda: c.proxies()["proxies"].get("linked"), 5)
        self.assertTrue(proxy, c.stderr()[-3000:])
        self.assertEqual(proxy["type"], "Hysteria")
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertIn("auth ok", s.output())


class IngressLoss(netns.VethNamespace):
    """A veth pair that drops one datagram in twenty each way on the
    server's port where it arrives (netdev ingress on each end): dropped on
    the way out, a sender would be told so, and quic-go ends its connection
    on such an error."""

    def __init__(self, port):
        super().__init__("hy1", "10.232")
        self.table = "hy1loss%d" % self.tag
        ns_if = "vhy1n%d" % self.tag
        rules = ((self.exec, ns_if, "dport"), (netns.run, self.host_if, "sport"))
        for run, dev, match in rules:
            run("nft", "add table netdev " + self.table)
            run("nft", "add chain netdev %s in { type filter hook ingress device %s priority 0; }" % (self.table, dev))
            run("nft", "add rule netdev %s in udp %s %d numgen random mod 100 lt 5 counter drop"
                % (self.table, match, port))

    def dropped(self):
        """Datagrams dropped so far, both ways."""
        text = self.exec("nft", "list table netdev " + self.table).stdout
        text += netns.run("nft", "list table netdev " + self.table).stdout
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", text))

    def close(self):
        netns.run("nft", "delete table netdev " + self.table, check=False)
        super().close()


@unittest.skipUnless(shutil.which("go") and os.geteuid() == 0 and shutil.which("nft"),
                     "needs Go, root and nftables")
class LossCase(CertCase):
    """Brutal over a path that loses 5 % of the datagrams each way: an
    upload at the rate the server accepts and a download both arrive whole,
    and a datagram gets through within a few tries."""

    def test_transfers_complete_under_loss(self):
        port = free_port(socket.SOCK_DGRAM)
        ns = IngressLoss(port)
        self._closers.append(ns.close)
        s = Server(self.work, "-auth", "lossy", "-recv", "125000000", ip=ns.ns_ip, port=port,
                   wrap=["ip", "netns", "exec", ns.ns])
        self._closers.append(s.stop)
        size = 4 << 20
        blob = bytes(range(256)) * (size // 256)
        sink, source = socket.socket(), socket.socket()
        for l in (sink, source):
            l.bind((ns.host_ip, 0))
            l.listen(4)
            self._closers.append(l.close)
        received = bytearray()

        def drain():
            try:
                conn, _ = sink.accept()
            except OSError:
                return
            while True:
                d = conn.recv(1 << 16)
                if not d:
                    break
                received.extend(d)
            conn.close()

        def serve():
            try:
                conn, _ = source.accept()
            except OSError:
                return
            conn.sendall(blob)
            conn.close()
        drained = threading.Thread(target=drain, daemon=True)
        drained.start()
        threading.Thread(target=serve, daemon=True).start()
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
log-level: debug
proxies:
  - {{name: lossy, type: hysteria, server: {ip}, port: {port}, auth-str: lossy, up: 1 Gbps, down: 1 Gbps,
      skip-cert-verify: true}}
rules:
  - MATCH,lossy
""".format(mixed=mixed, ip=ns.ns_ip, port=port), home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        up = harness.socks5_connect(mixed, ns.host_ip, sink.getsockname()[1], timeout=60)
        try:
            up.sendall(blob)
        except OSError as e:
            self.fail("%s\n%s\n%s" % (e, c.stderr()[-3000:], s.output()[-2000:]))
        up.shutdown(socket.SHUT_WR)
        drained.join(60)
        up.close()
        self.assertEqual(len(received), size, c.stderr()[-3000:] + s.output()[-2000:])
        self.assertTrue(received == blob, "the upload arrived changed")
        down = harness.socks5_connect(mixed, ns.host_ip, source.getsockname()[1], timeout=60)
        got = harness.read_to_end(down)
        self.assertEqual(len(got), size, c.stderr()[-3000:] + s.output()[-2000:])
        self.assertTrue(got == blob, "the download arrived changed")
        echo = UdpEcho(ns.host_ip)
        self._closers.append(echo.close)
        # A lost datagram is lost: a few tries make one round trip very likely.
        ok = False
        for i in range(20):
            try:
                if socks5_udp_round_trip(mixed, ns.host_ip, echo.port, b"lossy %d" % i, timeout=1.0,
                                         as_ip=True) == b"lossy %d" % i:
                    ok = True
                    break
            except OSError:
                continue
        self.assertTrue(ok, c.stderr()[-3000:])
        self.assertGreater(ns.dropped(), 0, "the path lost nothing")
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
