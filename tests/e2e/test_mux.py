"""Multiplexed sessions core to core: ss proxies with "smux" (smux, yamux,
padding, statistic) dialling the core's own shadowsocks listener, whose
bridge serves the sessions. Many concurrent streams, half-closes, resets
and UDP flows go through the real core."""
import hashlib
import socket
import struct
import threading

import harness
from harness import BODY, curl, free_port
from test_outbound import UdpEcho, socks5_udp_round_trip
from test_vless import V2ray

ID = "b831381d-6324-4d53-ad4f-8cda48b30811"


class ReplyAfterEof:
    """Reads a connection to its end, then answers the bytes upper-cased and
    closes: a client only sees the answer if its half-close came through."""

    def __init__(self):
        self.s = socket.socket()
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind(("127.0.0.1", 0))
        self.s.listen(512)
        self.port = self.s.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.s.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _serve(c):
        try:
            data = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            c.sendall(data.upper())
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.s.close()


def half_close_exchange(socks_port, port, payload):
    s = harness.socks5_connect(socks_port, "127.0.0.1", port, timeout=10)
    s.settimeout(10)
    s.sendall(payload)
    s.shutdown(socket.SHUT_WR)
    return harness.read_to_end(s)


PROFILES = {
    "smux": "{enabled: true, protocol: smux}",
    "yamux": "{enabled: true, protocol: yamux, max-streams: 4}",
    "padded": "{enabled: true, protocol: yamux, padding: true, max-connections: 2, min-streams: 2}",
    "stat": "{enabled: true, protocol: smux, statistic: true, only-tcp: true}",
    "h2mux": "{enabled: true}",
}


class MuxCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.reply = ReplyAfterEof()
        self._closers.append(self.reply.close)
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)
        self.ss = free_port()
        self.socks = {name: free_port() for name in PROFILES}
        listeners = "".join(
            "  - {{name: via-{n}, type: socks, listen: 127.0.0.1, port: {p}, udp: true, proxy: ss-{n}}}\n".format(
                n=n, p=p) for n, p in self.socks.items())
        proxies = "".join(
            "  - {{name: ss-{n}, type: ss, server: 127.0.0.1, port: {ss}, cipher: aes-128-gcm, password: secret,"
            " udp: true, smux: {smux}}}\n".format(n=n, ss=self.ss, smux=s) for n, s in PROFILES.items())
        self.c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - {{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {ss}, cipher: aes-128-gcm, password: secret, udp: true}}
{listeners}proxies:
{proxies}rules:
  - IN-NAME,ss-in,DIRECT
  - MATCH,DIRECT
""".format(mixed=free_port(), ss=self.ss, listeners=listeners, proxies=proxies))
        for p in list(self.socks.values()) + [self.ss]:
            self.assertTrue(harness.wait_port(p, 5), self.c.stderr()[-3000:])

    def test_concurrent_half_closed_streams(self):
        for name in ("smux", "yamux", "padded", "h2mux"):
            with self.subTest(profile=name):
                results = {}

                def one(i):
                    payload = (b"%d-" % i) * (20000 + i * 977)
                    try:
                        results[i] = half_close_exchange(self.socks[name], self.reply.port, payload) == payload.upper()
                    except OSError as e:
                        results[i] = repr(e)
                threads = [threading.Thread(target=one, args=(i,)) for i in range(24)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join(30)
                bad = {i: r for i, r in results.items() if r is not True}
                self.assertEqual(len(results), 24)
                self.assertFalse(bad, self.c.stderr()[-3000:])
                rc, body, err = curl("--socks5", "127.0.0.1:%d" % self.socks[name], self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + self.c.stderr()[-3000:])
        self.assertCoreAlive(self.c)

    def test_reset_stream_leaves_the_session_working(self):
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        for name in ("smux", "yamux", "h2mux"):
            with self.subTest(profile=name):
                keep = harness.socks5_connect(self.socks[name], "127.0.0.1", echo.port, timeout=10)
                keep.sendall(b"before")
                self.assertEqual(harness.recv_exact(keep, 6), b"before")
                for _ in range(5):
                    s = harness.socks5_connect(self.socks[name], "127.0.0.1", echo.port, timeout=10)
                    s.sendall(b"x" * 100000)
                    # An abortive close: the client's side goes away with a reset.
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                # The other stream of the same session still carries data.
                keep.sendall(b"after")
                self.assertEqual(harness.recv_exact(keep, 5), b"after")
                keep.close()
        self.assertCoreAlive(self.c)

    def test_udp_flows_over_the_session(self):
        for name in ("smux", "yamux", "padded", "h2mux"):
            with self.subTest(profile=name):
                got = socks5_udp_round_trip(self.socks[name], "127.0.0.1", self.echo.port, b"mux udp " + name.encode(),
                                            as_ip=True)
                self.assertEqual(got, b"mux udp " + name.encode(), self.c.stderr()[-3000:])

    def test_proxy_shows_smux_and_statistic_counts_the_session(self):
        proxies = self.c.proxies()
        entries = proxies.get("proxies", proxies)
        self.assertTrue(entries["ss-smux"]["smux"])
        self.assertEqual(entries["ss-smux"]["type"], "Shadowsocks")
        s = harness.socks5_connect(self.socks["stat"], "127.0.0.1", self.reply.port, timeout=10)
        try:
            def hosts():
                conns = self.c.connections().get("connections") or []
                return [c["metadata"].get("host") for c in conns]
            found = harness.until(lambda: "sp.mux.sing-box.arpa" in hosts(), 5)
            self.assertTrue(found, hosts())
        finally:
            s.close()


class MuxCoolCase(harness.CoreCase):
    """Mux.Cool on the vmess and vless servers: Debian's v2ray with its
    multiplexer as the client, and the core's own XUDP clients."""

    def setUp(self):
        super().setUp()
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)
        self.vm, self.vl = free_port(), free_port()
        self.via_vm, self.via_vl, self.via_pa = free_port(), free_port(), free_port()
        self.via_vpa = free_port()
        self.c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
  - {{name: vm-in, type: vmess, listen: 127.0.0.1, port: {vm}, users: [{{username: carol, uuid: {id}}}]}}
  - {{name: vl-in, type: vless, listen: 127.0.0.1, port: {vl}, allow-insecure: true, users: [{{username: dave, uuid: {id}}}]}}
  - {{name: via-vm, type: socks, listen: 127.0.0.1, port: {via_vm}, udp: true, proxy: vm-xudp}}
  - {{name: via-vl, type: socks, listen: 127.0.0.1, port: {via_vl}, udp: true, proxy: vl-xudp}}
  - {{name: via-pa, type: socks, listen: 127.0.0.1, port: {via_pa}, udp: true, proxy: vl-paddr}}
  - {{name: via-vpa, type: socks, listen: 127.0.0.1, port: {via_vpa}, udp: true, proxy: vm-paddr}}
proxies:
  - {{name: vm-xudp, type: vmess, server: 127.0.0.1, port: {vm}, uuid: {id}, alterId: 0, cipher: aes-128-gcm,
      udp: true, xudp: true}}
  - {{name: vl-xudp, type: vless, server: 127.0.0.1, port: {vl}, uuid: {id}, udp: true}}
  - {{name: vl-paddr, type: vless, server: 127.0.0.1, port: {vl}, uuid: {id}, udp: true, packet-addr: true}}
  - {{name: vm-paddr, type: vmess, server: 127.0.0.1, port: {vm}, uuid: {id}, alterId: 0, cipher: chacha20-poly1305,
      udp: true, packet-encoding: packetaddr}}
rules:
  - IN-NAME,vm-in,DIRECT
  - IN-NAME,vl-in,DIRECT
  - MATCH,DIRECT
""".format(mixed=free_port(), vm=self.vm, vl=self.vl, via_vm=self.via_vm, via_vl=self.via_vl, via_pa=self.via_pa,
           via_vpa=self.via_vpa, id=ID))
        for p in (self.vm, self.vl, self.via_vm, self.via_vl, self.via_pa, self.via_vpa):
            self.assertTrue(harness.wait_port(p, 5), self.c.stderr()[-3000:])

    def test_v2ray_mux_client_against_core_server(self):
        socks = free_port()
        self.peer(V2ray, {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": socks, "protocol": "socks",
                          "settings": {"udp": True, "ip": "127.0.0.1"}}],
            "outbounds": [{"protocol": "vmess", "mux": {"enabled": True, "concurrency": 8},
                           "settings": {"vnext": [{"address": "127.0.0.1", "port": self.vm,
                                                   "users": [{"id": ID, "alterId": 0, "security": "aes-128-gcm"}]}]}}]},
            socks)
        self.assertTrue(harness.wait_port(socks, 5))
        results = []

        def one():
            results.append(curl("--socks5", "127.0.0.1:%d" % socks, self.url(), timeout=15)[:2])
        threads = [threading.Thread(target=one) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, [(0, BODY)] * 12, self.c.stderr()[-3000:])
        got = socks5_udp_round_trip(socks, "127.0.0.1", self.echo.port, b"mux.cool udp", as_ip=True)
        self.assertEqual(got, b"mux.cool udp", self.c.stderr()[-3000:])
        # Every stream arrived as its own connection of the session's user.
        rec = harness.until(lambda: [r for r in self.c.requests()
                                     if r["metadata"].get("inboundUser") == "carol"
                                     and r["metadata"].get("destinationPort") == str(self.origin.port)], 3)
        self.assertTrue(rec, "no record of user carol")
        self.assertNotIn("v1.mux.cool", [r["metadata"].get("host") for r in self.c.requests()])
        self.assertCoreAlive(self.c)

    def test_xudp_and_packet_addr_core_to_core(self):
        for name, port in (("vmess", self.via_vm), ("vless", self.via_vl), ("vless packet-addr", self.via_pa),
                           ("vmess packet-addr", self.via_vpa)):
            with self.subTest(protocol=name):
                for i in range(3):
                    msg = b"xudp %s %d" % (name.encode(), i)
                    got = socks5_udp_round_trip(port, "127.0.0.1", self.echo.port, msg, as_ip=True)
                    self.assertEqual(got, msg, self.c.stderr()[-3000:])
                rc, body, err = curl("--socks5", "127.0.0.1:%d" % port, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + self.c.stderr()[-3000:])
        self.assertCoreAlive(self.c)


    def test_packet_addr_one_flow_many_destinations(self):
        # One UDP association, two echo servers: the packet-address form
        # names each datagram's address, so both answer through one flow and
        # each answer says who sent it.
        other = UdpEcho()
        self.addCleanup(other.close)
        for name, port in (("vmess", self.via_vpa), ("vless", self.via_pa)):
            with self.subTest(protocol=name):
                # A hang guard: a loaded sanitizer run can take seconds to set
                # up the flow's session; the first datagram waits in the flow.
                ctl, u, relay = socks5_associate(port, timeout=30)
                try:
                    for i, echo in enumerate((self.echo, other, self.echo)):
                        msg = b"%s %d" % (name.encode(), i)
                        hdr = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo.port)
                        u.sendto(hdr + msg, relay)
                        data, _ = u.recvfrom(65536)
                        self.assertEqual(data, hdr + msg, self.c.stderr()[-3000:])
                finally:
                    u.close()
                    ctl.close()
        self.assertCoreAlive(self.c)


def socks5_associate(proxy_port, timeout=5.0):
    """A SOCKS5 UDP association: control connection, UDP socket, relay."""
    ctl = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    ctl.sendall(b"\x05\x01\x00")
    assert harness.recv_exact(ctl, 2) == b"\x05\x00"
    ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    head = harness.recv_exact(ctl, 4)
    assert head[1] == 0 and head[3] == 1, head
    relay = harness.recv_exact(ctl, 6)
    host = socket.inet_ntoa(relay[:4])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(timeout)
    return ctl, u, ("127.0.0.1" if host == "0.0.0.0" else host, struct.unpack(">H", relay[4:])[0])


def smux_frame(cmd, sid, payload=b""):
    return struct.pack("<BBHI", 1, cmd, len(payload), sid) + payload


class TrojanMuxCase(harness.CoreCase):
    """Trojan command 0x7F: an smux session whose streams each carry a
    command and a destination, written by the test."""

    def session(self, env=None):
        """A core with a trojan listener, and a connection that opened a
        multiplexed session on it."""
        port = free_port()
        c = self.core("""
mode: rule
log-level: info
listeners:
  - {{name: tj-in, type: trojan, listen: 127.0.0.1, port: {port}, allow-insecure: true,
      users: [{{username: erin, password: s3cret}}]}}
rules:
  - MATCH,DIRECT
""".format(port=port), env=env)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = hashlib.sha224(b"s3cret").hexdigest().encode()
        s.sendall(key + b"\r\n" + b"\x7f" + b"\x03\x08MUX_CONN\x00\x00" + b"\r\n")
        return c, s

    def test_streams_of_a_trojan_session(self):
        echo = harness.EchoServer()
        self.addCleanup(echo.close)
        c, s = self.session()
        target = b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo.port)
        for sid in (3, 5):
            s.sendall(smux_frame(0, sid) + smux_frame(2, sid, b"\x01" + target + b"stream %d" % sid))
        got = {}
        buf = b""
        while len(got) < 2 or any(len(v) < 8 for v in got.values()):
            chunk = s.recv(65536)
            self.assertTrue(chunk, c.stderr()[-3000:])
            buf += chunk
            while len(buf) >= 8:
                ver, cmd, length, sid = struct.unpack("<BBHI", buf[:8])
                if len(buf) < 8 + length:
                    break
                if cmd == 2:
                    got[sid] = got.get(sid, b"") + buf[8:8 + length]
                buf = buf[8 + length:]
        self.assertEqual(got, {3: b"stream 3", 5: b"stream 5"})
        s.close()
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "erin"], 3)
        self.assertEqual(len(rec), 2, c.requests())
        self.assertCoreAlive(c)

    def test_a_session_bounds_its_streams_and_their_requests(self):
        # Streams past the session's limit are refused at once, as a full
        # backlog's are; a stream that never names its destination is ended
        # at the first-request deadline (short here) while the others live.
        c, s = self.session(env={"NIMBRA_HANDSHAKE_TIMEOUT_MS": "1500"})
        limit, extra = 1024, 200
        ids = [3 + 2 * i for i in range(limit + extra)]
        s.sendall(b"".join(smux_frame(0, sid) for sid in ids))
        ended = []
        buf = b""
        # Every stream ends: the extras at once, the silent ones at the deadline.
        while len(ended) < len(ids):
            chunk = s.recv(65536)
            self.assertTrue(chunk, "the session ended after %d of %d streams\n%s" % (len(ended), len(ids),
                                                                                  c.stderr()[-3000:]))
            buf += chunk
            while len(buf) >= 8:
                ver, cmd, length, sid = struct.unpack("<BBHI", buf[:8])
                if len(buf) < 8 + length:
                    break
                if cmd == 1:
                    ended.append(sid)
                buf = buf[8 + length:]
        # The refused ones end first, before any silent stream reaches its
        # deadline; nothing ended twice.
        self.assertEqual(sorted(ended), ids)
        self.assertEqual(sorted(ended[:extra]), ids[limit:])
        s.close()
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
