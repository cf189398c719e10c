"""The tuic proxy type and the tuic listener through the real core, core to
core over QUIC on loopback, versions 4 (token) and 5 (UUID and password,
checked with keying material exported from the TLS session): TCP and UDP
(native datagrams and QUIC-stream mode), wrong credentials refused, the
pool opening a second QUIC connection once a connection's streams reach
max-open-streams, and with reduce-rtt that second connection resuming the
first one's session with 0-RTT; the listener's mux-option; the general
section's tuic-server the same way."""
import os
import select
import shutil
import socket
import subprocess
import threading
import unittest

import harness
from harness import BODY, curl, free_port
from fixtures import BlobSource, UdpEcho, socks5_download, socks5_udp_round_trip, udp_gets_through
from test_trojan import MAKE_CERTS


class UdpRelay:
    """Forwards between QUIC clients and one server, counting the datagrams
    each client address sends."""

    def __init__(self, server_port):
        self.server = ("127.0.0.1", server_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sent = {}  # client address -> datagrams
        self.last_client = None
        self.lock = threading.Lock()
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop:
            r, _, _ = select.select([self.sock], [], [], 0.2)
            if not r:
                continue
            data, addr = self.sock.recvfrom(65536)
            if addr == self.server:
                if self.last_client:
                    self.sock.sendto(data, self.last_client)
                continue
            with self.lock:
                self.sent[addr] = self.sent.get(addr, 0) + 1
                self.last_client = addr
            self.sock.sendto(data, self.server)

    def total(self):
        with self.lock:
            return sum(self.sent.values())

    def clients(self):
        with self.lock:
            return len(self.sent)

    def close(self):
        self._stop = True
        self._t.join()
        self.sock.close()


class TuicBase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.home, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)
        self.tcp_echo = harness.EchoServer()
        self._closers.append(self.tcp_echo.close)
        self.dead = free_port()

    def pem(self, name):
        return os.path.join(self.pki, name)


class TuicCase(TuicBase):
    def test_core_to_core(self):
        tu, mixed, quicmode, pooled = free_port(), free_port(), free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - {{name: tuic-in, type: tuic, listen: 127.0.0.1, port: {tu}, certificate: {cert}, private-key: {key},
      token: [s3cret, other]}}
  - {{name: quic-mixed, type: mixed, listen: 127.0.0.1, port: {quicmode}, proxy: quicmode}}
  - {{name: pool-mixed, type: mixed, listen: 127.0.0.1, port: {pooled}, proxy: pooled}}
proxies:
  - {{name: self, type: tuic, server: 127.0.0.1, port: {tu}, token: other, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: quicmode, type: tuic, server: 127.0.0.1, port: {tu}, token: s3cret, sni: localhost,
      skip-cert-verify: true, udp: true, udp-relay-mode: quic}}
  - {{name: pooled, type: tuic, server: 127.0.0.1, port: {tu}, token: s3cret, sni: localhost,
      skip-cert-verify: true, max-open-streams: 2}}
  - {{name: wrong, type: tuic, server: 127.0.0.1, port: {tu}, token: guess, sni: localhost,
      skip-cert-verify: true}}
rules:
  - IN-TYPE,TUIC,DIRECT
  - DST-PORT,{dead},wrong
  - MATCH,self
""".format(mixed=mixed, tu=tu, quicmode=quicmode, pooled=pooled, dead=self.dead,
           cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        self.assertTrue(harness.until(lambda: "Tuic[tuic-in] proxy listening at" in c.stderr(), 5),
                        c.stderr()[-3000:])
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        # TCP, twice over the same QUIC connection.
        for _ in range(2):
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("type") == "Tuic"], 3)
        self.assertTrue(rec, "no record of a TUIC inbound connection")
        # UDP in both relay modes.
        for port, label in ((mixed, "native"), (quicmode, "quic")):
            got = socks5_udp_round_trip(port, "127.0.0.1", self.echo.port, b"udp " + label.encode(), as_ip=True)
            self.assertEqual(got, b"udp " + label.encode(), label + c.stderr()[-3000:])
        # A wrong token: the dial fails, the server closed the connection.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % self.dead, timeout=5)
        self.assertNotEqual(body, BODY)
        # max-open-streams 2: one stream charged per QUIC connection, so two
        # streams open at once need two clients.
        before = c.stderr().count("New TuicV4 Client at")
        held = []
        for i in range(2):
            s = harness.socks5_connect(pooled, "127.0.0.1", self.tcp_echo.port)
            s.sendall(b"held %d" % i)
            self.assertEqual(harness.recv_exact(s, 6), b"held %d" % i)
            held.append(s)
        self.assertGreaterEqual(c.stderr().count("New TuicV4 Client at") - before, 2, c.stderr()[-3000:])
        for s in held:
            s.close()
        self.assertCoreAlive(c)

    def test_version5_core_to_core(self):
        tu, mixed, quicmode, early, wrong = free_port(), free_port(), free_port(), free_port(), free_port()
        user = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - {{name: tuic5-in, type: tuic, listen: 127.0.0.1, port: {tu}, certificate: {cert}, private-key: {key},
      users: {{{user}: pa55, 00000000-0000-4000-8000-000000000002: other}}}}
  - {{name: quic-mixed, type: mixed, listen: 127.0.0.1, port: {quicmode}, proxy: quicmode}}
  - {{name: early-mixed, type: mixed, listen: 127.0.0.1, port: {early}, proxy: early}}
  - {{name: wrong-mixed, type: mixed, listen: 127.0.0.1, port: {wrong}, proxy: wrong}}
proxies:
  - {{name: self, type: tuic, server: 127.0.0.1, port: {tu}, uuid: {user}, password: pa55, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: quicmode, type: tuic, server: 127.0.0.1, port: {tu}, uuid: {user}, password: pa55, sni: localhost,
      skip-cert-verify: true, udp: true, udp-relay-mode: quic}}
  - {{name: early, type: tuic, server: 127.0.0.1, port: {tu}, uuid: {user}, password: pa55, sni: localhost,
      skip-cert-verify: true, reduce-rtt: true, max-open-streams: 2}}
  - {{name: wrong, type: tuic, server: 127.0.0.1, port: {tu}, uuid: {user}, password: guess, sni: localhost,
      skip-cert-verify: true}}
rules:
  - IN-TYPE,TUIC,DIRECT
  - MATCH,self
""".format(mixed=mixed, tu=tu, quicmode=quicmode, early=early, wrong=wrong, user=user,
           cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        self.assertTrue(harness.until(lambda: "Tuic[tuic5-in] proxy listening at" in c.stderr(), 5),
                        c.stderr()[-3000:])
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        for _ in range(2):
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertIn("New TuicV5 Client at", c.stderr())
        # The server's side of the connection carries the user's UUID.
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("type") == "Tuic"
                                     and r["metadata"].get("inboundUser") == user], 3)
        self.assertTrue(rec, "no TUIC inbound connection of the user")
        # UDP in both relay modes; 3,000 bytes go natively as several pieces.
        for port, label, size in ((mixed, "native", 40), (mixed, "native pieces", 3000), (quicmode, "quic", 3000)):
            data = (label.encode() + b" ") * (size // (len(label) + 1) + 1)
            data = data[:size]
            got = socks5_udp_round_trip(port, "127.0.0.1", self.echo.port, data, as_ip=True)
            self.assertEqual(got, data, label + c.stderr()[-3000:])
        # A wrong password gets nothing of the page the right one gets.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % wrong, self.url(), timeout=5)
        self.assertNotEqual(body, BODY)
        # reduce-rtt: the first connection leaves a ticket; one stream held
        # open makes the pool dial a second connection, which resumes with
        # 0-RTT and still authenticates.
        held = harness.socks5_connect(early, "127.0.0.1", self.tcp_echo.port)
        held.sendall(b"held")
        self.assertEqual(harness.recv_exact(held, 4), b"held")
        second = harness.socks5_connect(early, "127.0.0.1", self.tcp_echo.port)
        second.sendall(b"early")
        self.assertEqual(harness.recv_exact(second, 5), b"early")
        self.assertTrue(harness.until(lambda: "resumed its session and sent 0-RTT data" in c.stderr(), 5),
                        c.stderr()[-3000:])
        for s in (held, second):
            s.close()
        self.assertCoreAlive(c)

    def test_heartbeat_keeps_an_idle_connection(self):
        # The server drops a connection quiet for 1 s; the client's
        # heartbeat (QUIC keep-alive PINGs every 50 ms) keeps its one
        # connection: the relay sees one client address only, also after
        # 40 heartbeats, and a later request goes over that connection.
        tu, mixed = free_port(), free_port()
        relay = UdpRelay(tu)
        self._closers.append(relay.close)
        user = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
        c = self.core("""
mixed-port: {mixed}
mode: rule
listeners:
  - {{name: tuic5-in, type: tuic, listen: 127.0.0.1, port: {tu}, certificate: {cert}, private-key: {key},
      users: {{{user}: pa55}}, max-idle-time: 1000}}
proxies:
  - {{name: self, type: tuic, server: 127.0.0.1, port: {relay}, uuid: {user}, password: pa55, sni: localhost,
      skip-cert-verify: true, heartbeat-interval: 50}}
rules:
  - IN-TYPE,TUIC,DIRECT
  - MATCH,self
""".format(mixed=mixed, tu=tu, relay=relay.port, user=user,
           cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        after_request = relay.total()
        self.assertTrue(harness.until(lambda: relay.total() >= after_request + 40, 20),
                        "the idle client sent %d datagrams" % (relay.total() - after_request))
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertEqual(relay.clients(), 1, "the client dialled again")
        self.assertCoreAlive(c)

    def test_tuic_server_of_the_general_section(self):
        # One socket serves a version 4 token and a version 5 user.
        tu, mixed, v5 = free_port(), free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
tuic-server:
  enable: true
  listen: 127.0.0.1:{tu}
  token: [gen3ral]
  users: {{3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b: gen5ral}}
  certificate: {cert}
  private-key: {key}
listeners:
  - {{name: v5-mixed, type: mixed, listen: 127.0.0.1, port: {v5}, proxy: v5}}
proxies:
  - {{name: self, type: tuic, server: 127.0.0.1, port: {tu}, token: gen3ral, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: v5, type: tuic, server: 127.0.0.1, port: {tu}, uuid: 3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b,
      password: gen5ral, sni: localhost, skip-cert-verify: true, udp: true}}
rules:
  - IN-TYPE,TUIC,DIRECT
  - MATCH,self
""".format(mixed=mixed, tu=tu, v5=v5, cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        self.assertTrue(harness.until(lambda: "TUIC proxy listening at: 127.0.0.1:%d" % tu in c.stderr(), 5),
                        c.stderr()[-3000:])
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"general", as_ip=True)
        self.assertEqual(got, b"general", c.stderr()[-3000:])
        self.assertTrue(harness.wait_port(v5, 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % v5, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        got = socks5_udp_round_trip(v5, "127.0.0.1", self.echo.port, b"general 5", as_ip=True)
        self.assertEqual(got, b"general 5", c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_listener_mux_option(self):
        # mux-option padding: the listener's multiplexer takes padded
        # sessions over a TUIC stream and refuses unpadded ones, which a
        # listener without the option serves.
        tu, tu_any, padded, plain, plain_any = (free_port() for _ in range(5))
        user = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
        proxy = ("{{name: {n}, type: tuic, server: 127.0.0.1, port: {p}, uuid: " + user +
                 ", password: pa55, sni: localhost, skip-cert-verify: true, smux: {{enabled: true, protocol: smux{pad}}}}}")
        c = self.core("""
mixed-port: {mixed}
mode: rule
listeners:
  - {{name: tuic-mux, type: tuic, listen: 127.0.0.1, port: {tu}, certificate: {cert}, private-key: {key},
      users: {{{user}: pa55}}, mux-option: {{padding: true}}}}
  - {{name: tuic-any, type: tuic, listen: 127.0.0.1, port: {tu_any}, certificate: {cert}, private-key: {key},
      users: {{{user}: pa55}}}}
  - {{name: padded-mixed, type: mixed, listen: 127.0.0.1, port: {padded}, proxy: padded}}
  - {{name: plain-mixed, type: mixed, listen: 127.0.0.1, port: {plain}, proxy: plain}}
  - {{name: plain-any-mixed, type: mixed, listen: 127.0.0.1, port: {plain_any}, proxy: plain-any}}
proxies:
  - {p1}
  - {p2}
  - {p3}
rules:
  - IN-TYPE,TUIC,DIRECT
  - MATCH,DIRECT
""".format(mixed=free_port(), tu=tu, tu_any=tu_any, padded=padded, plain=plain, plain_any=plain_any, user=user,
           p1=proxy.format(n="padded", p=tu, pad=", padding: true"), p2=proxy.format(n="plain", p=tu, pad=""),
           p3=proxy.format(n="plain-any", p=tu_any, pad=""),
           cert=self.pem("server.pem"), key=self.pem("server.key")), home=self.home)
        self.assertTrue(harness.until(lambda: "Tuic[tuic-mux] proxy listening at" in c.stderr(), 5),
                        c.stderr()[-3000:])
        self.assertTrue(harness.wait_port(plain_any, 5), c.stderr()[-3000:])
        for port, served in ((padded, True), (plain_any, True), (plain, False)):
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % port, self.url(), timeout=8)
            if served:
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
            else:
                self.assertNotEqual(body, BODY)
        self.assertCoreAlive(c)

    def test_share_link_loads(self):
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "links.txt"), "w") as f:
            f.write("tuic://tok@127.0.0.1:%d?sni=localhost&udp_relay_mode=quic#linked\n" % free_port())
            f.write("tuic://3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b:pa55@127.0.0.1:%d?sni=localhost#linked5\n"
                    % free_port())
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
        # Both versions load: a token link and a UUID-and-password one.
        for name in ("linked", "linked5"):
            proxy = harness.until(lambda: c.proxies()["proxies"].get(name), 5)
            self.assertTrue(proxy, name + c.stderr()[-3000:])
            self.assertEqual(proxy["type"], "Tuic")
        self.assertCoreAlive(c)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("nft"), "needs root and nftables")
class TuicLossCase(TuicBase):
    """Version 5 over a veth pair that drops one datagram in twenty each way
    on the TUIC port: a 32 MiB download arrives whole, and UDP datagrams in
    both relay modes still get through."""

    def test_transfer_completes_under_loss(self):
        from test_hysteria2 import LossyNamespace
        tu = free_port(socket.SOCK_DGRAM)
        ns = LossyNamespace(tu)
        self._closers.append(ns.close)
        size = 32 << 20
        src = BlobSource(ns.host_ip, size)
        self._closers.append(src.close)
        user = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
        srv_home = os.path.join(self.work, "srv")
        shutil.copytree(self.pki, os.path.join(srv_home, "pki"))
        server = harness.Core("""
log-level: info
listeners:
  - {{name: tuic-in, type: tuic, listen: {ip}, port: {tu}, certificate: {pki}/server.pem,
      private-key: {pki}/server.key, users: {{{user}: lossy}}}}
rules:
  - MATCH,DIRECT
""".format(ip=ns.ns_ip, tu=tu, user=user, pki=os.path.join(srv_home, "pki")), home=srv_home,
            wrap=["ip", "netns", "exec", ns.ns])
        self._closers.append(server.close)
        self.assertTrue(harness.until(lambda: "Tuic[tuic-in] proxy listening" in server.stderr(), 5),
                        server.stderr()[-2000:])
        mixed, quicmode = free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
listeners:
  - {{name: quic-mixed, type: mixed, listen: 127.0.0.1, port: {quicmode}, proxy: quicmode}}
proxies:
  - {{name: lossy, type: tuic, server: {ip}, port: {tu}, uuid: {user}, password: lossy, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: quicmode, type: tuic, server: {ip}, port: {tu}, uuid: {user}, password: lossy, sni: localhost,
      skip-cert-verify: true, udp: true, udp-relay-mode: quic}}
rules:
  - MATCH,lossy
""".format(mixed=mixed, quicmode=quicmode, ip=ns.ns_ip, tu=tu, user=user), home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        got = socks5_download(mixed, ns.host_ip, src.port, timeout=90)
        self.assertEqual(len(got), size, c.stderr()[-3000:] + server.stderr()[-2000:])
        self.assertTrue(got == src.blob, "the download arrived changed")
        echo = UdpEcho(ns.host_ip)
        self._closers.append(echo.close)
        for port, label in ((mixed, "native"), (quicmode, "quic")):
            self.assertTrue(udp_gets_through(port, ns.host_ip, echo.port, "lossy " + label), label + c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
