"""The ss proxy type through the real core against Debian's shadowsocks-libev:
ss-server for each AEAD and stream method it shares with us (TCP through
curl, UDP through a SOCKS5 association to an echo server), behind
obfs-server in http and tls mode, and a wrong password failing only its own
connections."""

import base64
import os
import subprocess
import sys
import threading

import datagrams
import harness
from fixtures import (SelectorCase, Tee, UdpEcho, answer, close_order, proxy_names, serve_body,
                      socks5_udp_round_trip, subscription_group)
from harness import BODY, curl, free_port

METHODS = ["aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
           "aes-128-cfb", "aes-256-ctr", "rc4-md5", "chacha20-ietf", "chacha20"]
# The rarer AEAD methods have no Debian peer: core to core only.
RARE_METHODS = ["aegis-128l", "aegis-256", "ascon128", "ascon128a", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm",
                "aez-384", "deoxys-ii-256-128", "rabbit128-poly1305"]


WS_BRIDGE = r"""
import asyncio, struct, sys
sys.path.append("/usr/lib/python3/dist-packages")
import websockets

# "/ws" takes the multiplexer (smux version 1, one stream), "/plain" bare
# binary messages; a connection in the other form is cut.
async def handle(ws, path=None):
    path = path or ws.path
    if path not in ("/ws", "/plain") or ws.request_headers.get("X-Test") != "gost":
        return
    muxed = path == "/ws"
    r, w = await asyncio.open_connection("127.0.0.1", int(sys.argv[2]))
    sid = [None]
    async def up():
        buf = b""
        async for m in ws:
            if not muxed:
                w.write(m)
                continue
            buf += m
            while len(buf) >= 8:
                ver, cmd, n, s = struct.unpack("<BBHI", buf[:8])
                if ver != 1 or len(buf) < 8 + n:
                    break
                data, buf = buf[8:8 + n], buf[8 + n:]
                if cmd == 0:
                    sid[0] = s
                elif cmd == 2 and s == sid[0]:
                    w.write(data)
                elif cmd == 1:
                    w.close()
            if buf and buf[0] != 1:
                break
        w.close()
    async def down():
        while data := await r.read(65536):
            if muxed:
                data = struct.pack("<BBHI", 1, 2, len(data), sid[0]) + data
            await ws.send(data)
        if muxed:
            await ws.send(struct.pack("<BBHI", 1, 1, 0, sid[0]))
        await ws.close()
    await asyncio.gather(up(), down(), return_exceptions=True)

async def main():
    async with websockets.serve(handle, "127.0.0.1", int(sys.argv[1])):
        await asyncio.Future()
asyncio.run(main())
"""





class SsServer(harness._Peer):
    name = "ss-server"

    def __init__(self, workdir, method, password="secret", plugin=None, plugin_opts=None):
        self.port = free_port()
        self.method = method
        argv = ["ss-server", "-s", "127.0.0.1", "-p", str(self.port), "-k", password, "-m", method, "-u",
                "-t", "30"]
        if plugin:
            argv += ["--plugin", plugin, "--plugin-opts", plugin_opts]
        self._start(argv, self.port, os.path.join(workdir, "ss-server-%d" % self.port))


def proxy(name, port, method, password="secret", extra=""):
    return """  - name: {name}
    type: ss
    server: 127.0.0.1
    port: {port}
    cipher: {method}
    password: {password}
    udp: true
{extra}""".format(name=name, port=port, method=method, password=password, extra=extra)


class ShadowsocksAgainstLibev(SelectorCase):
    def start(self, proxies):
        return self.start_selector(proxies)

    def test_every_shared_method_tcp_and_udp(self):
        servers = {m: self.peer(SsServer, m) for m in METHODS}
        c = self.start([proxy("ss-" + m, s.port, m) for m, s in servers.items()])
        echo = UdpEcho()
        self.addCleanup(echo.close)
        for m in METHODS:
            with self.subTest(method=m):
                c.change_proxy("sel", "ss-" + m)
                rc, body, err = self.fetch()
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                got = socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, b"datagram " + m.encode())
                self.assertEqual(got, b"datagram " + m.encode())
        self.assertCoreAlive(c)

    def test_plugins_simple_obfs_and_v2ray(self):
        # Debian's v2ray-plugin server always reads Mux.Cool frames, so only
        # the multiplexed form (the default) can meet it.
        for program in ("obfs-server", "ss-v2ray-plugin"):
            if not harness.have(program):
                self.skipTest("%s is not installed" % program)
        http = self.peer(SsServer, "aes-128-gcm", "secret", "obfs-server", "obfs=http")
        tls = self.peer(SsServer, "chacha20-ietf-poly1305", "secret", "obfs-server", "obfs=tls")
        ws = self.peer(SsServer, "aes-128-gcm", "secret", "ss-v2ray-plugin", "server;path=/ws;host=ws.example.com")
        c = self.start([
            proxy("obfs-http", http.port, "aes-128-gcm",
                  extra="    plugin: obfs\n    plugin-opts:\n      mode: http\n      host: www.example.com\n"),
            proxy("obfs-tls", tls.port, "chacha20-ietf-poly1305",
                  extra="    plugin: obfs\n    plugin-opts:\n      mode: tls\n      host: www.example.com\n"),
            proxy("ws-mux", ws.port, "aes-128-gcm",
                  extra="    plugin: v2ray-plugin\n    plugin-opts: {mode: websocket, path: /ws, host: ws.example.com}\n"),
        ])
        # An origin that ends its answer by closing: the end must come
        # through each plug-in (Mux.Cool's End frame for v2ray-plugin).
        bulk = datagrams.BulkOrigin(4 << 20)
        self.addCleanup(bulk.close)
        for name in ("obfs-http", "obfs-tls", "ws-mux"):
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                for _ in range(2):
                    rc, body, err = self.fetch()
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                self.assertEqual(datagrams.bulk_digest(self.mixed, bulk.port, timeout=15), (bulk.size, bulk.digest))

    def test_gost_plugin_websocket(self):
        # A gost server's WebSocket transport: smux inside it unless "mux" is
        # turned off (the path tells the bridge which form to expect).
        ss = self.peer(SsServer, "aes-128-gcm", "secret")
        ws_port = free_port()
        bridge = subprocess.Popen([sys.executable, "-c", WS_BRIDGE, str(ws_port), str(ss.port)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._closers.append(lambda: (bridge.kill(), bridge.wait()))
        self.assertTrue(harness.wait_port(ws_port, 10))
        opts = "mode: websocket, host: ws.example.com, headers: {X-Test: gost}"
        c = self.start([proxy("gost-default", ws_port, "aes-128-gcm",
                              extra="    plugin: gost-plugin\n    plugin-opts: {%s, path: /ws}\n" % opts),
                        proxy("gost-plain", ws_port, "aes-128-gcm",
                              extra="    plugin: gost-plugin\n    plugin-opts: {%s, path: /plain, mux: false}\n" % opts)])
        for name in ("gost-default", "gost-plain"):
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                for _ in range(2):
                    rc, body, err = self.fetch()
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])

    def test_subscription_links_padded_and_unpadded(self):
        # Legacy links (the whole authority in base64) come padded and
        # unpadded; SIP002 beside them. Each is carried through to traffic.
        password = next(p for p in ("secret", "secret1", "secret12")
                        if len("aes-256-gcm:%s@127.0.0.1:00000" % p) % 3)
        s = self.peer(SsServer, "aes-256-gcm", password)
        legacy = base64.b64encode(("aes-256-gcm:%s@127.0.0.1:%d" % (password, s.port)).encode()).decode()
        self.assertIn("=", legacy)
        sip002 = base64.urlsafe_b64encode(("aes-256-gcm:" + password).encode()).decode().rstrip("=")
        body = ("ss://%s#padded\nss://%s#unpadded\nss://%s@127.0.0.1:%d#sip002\n" %
                (legacy, legacy.rstrip("="), sip002, s.port)).encode()

        close, sub = serve_body(body)
        self._closers.append(close)
        self.mixed = free_port()
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        c = self.core("""mixed-port: {mixed}
mode: rule
log-level: info
{group}rules:
  - MATCH,sel
""".format(mixed=self.mixed, group=subscription_group(sub)), home=home)
        names = ("padded", "unpadded", "sip002")
        listed = harness.until(lambda: set(names) <= set(c.proxies().get("proxies", {})), 10)
        self.assertTrue(listed, "links skipped: %s\n%s" % (sorted(c.proxies().get("proxies", {})), c.stderr()[-2000:]))
        for name in names:
            with self.subTest(link=name):
                c.change_proxy("sel", name)
                rc, out, err = self.fetch()
                self.assertEqual((rc, out), (0, BODY), err + c.stderr()[-2000:])

    def test_wrong_password_fails_only_its_connections(self):
        s = self.peer(SsServer, "aes-256-gcm")
        c = self.start([proxy("wrong", s.port, "aes-256-gcm", password="not-it"),
                        proxy("right", s.port, "aes-256-gcm")])
        # ss-server keeps a failed connection open without a word: give up early.
        self.assert_only_right_proxy_carries(c, ["wrong"], "right", timeout=2)
        self.assertCoreAlive(c)


class SsLocal(harness._Peer):
    name = "ss-local"

    def __init__(self, workdir, server_port, method, password="secret", plugin=None, plugin_opts=None):
        self.port = free_port()
        argv = ["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(self.port), "-b", "127.0.0.1",
                "-k", password, "-m", method, "-u", "-t", "30"]
        if plugin:
            argv += ["--plugin", plugin, "--plugin-opts", plugin_opts]
        self._start(argv, self.port, os.path.join(workdir, "ss-local-%d" % self.port))


KEY16 = "AAECAwQFBgcICQoLDA0ODw=="
KEY32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="


class ShadowsocksServer(SelectorCase):
    """The core's own Shadowsocks server: ss-local as the client, and the
    core's ss proxies as the client of its own listeners (core to core)."""

    def start(self, listeners, proxies=(), ss_config=""):
        return self.start_selector(proxies, listeners, ["IN-TYPE,SHADOWSOCKS,DIRECT"],
                                   names=proxy_names(proxies) or ["DIRECT"], head='ss-config: "%s"\n' % ss_config)

    @staticmethod
    def listener(name, port, method, password, extra=""):
        return """  - name: {name}
    type: shadowsocks
    listen: 127.0.0.1
    port: {port}
    cipher: {method}
    password: "{password}"
{extra}""".format(name=name, port=port, method=method, password=password, extra=extra)

    def via_socks(self, port):
        return curl("--socks5-hostname", "127.0.0.1:%d" % port, self.url(), timeout=10)

    def test_ss_local_against_ss_config_and_a_listener(self):
        cfg_port, obfs_port = free_port(), free_port()
        c = self.start([self.listener("ss-obfs", obfs_port, "chacha20-ietf-poly1305", "secret",
                                      "    simple-obfs: {enable: true, mode: http}\n")],
                       ss_config="ss://aes-256-gcm:secret@127.0.0.1:%d" % cfg_port)
        harness.wait_port(cfg_port)
        plain = self.peer(SsLocal, cfg_port, "aes-256-gcm")
        rc, body, err = self.via_socks(plain.port)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        if harness.have("obfs-local"):
            obfs = self.peer(SsLocal, obfs_port, "chacha20-ietf-poly1305", "secret", "obfs-local",
                             "obfs=http;obfs-host=www.example.com")
            rc, body, err = self.via_socks(obfs.port)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        self.assertCoreAlive(c)

    def test_core_to_core_2022_and_udp(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        cases = [("2022-blake3-aes-128-gcm", KEY16), ("2022-blake3-aes-256-gcm", KEY32),
                 ("2022-blake3-chacha20-poly1305", KEY32), ("2022-blake3-chacha8-poly1305", KEY32),
                 ("2022-blake3-aes-128-ccm", KEY16), ("chacha8-ietf-poly1305", "secret"), ("aes-256-gcm-siv", "secret"), ("none", "x")] + [
                     (m, "secret") for m in RARE_METHODS]
        ports = [free_port() for _ in cases]
        c = self.start([self.listener("in-%d" % i, p, m, k) for i, ((m, k), p) in enumerate(zip(cases, ports))],
                       [proxy("out-%d" % i, p, m, password='"%s"' % k) for i, ((m, k), p) in enumerate(zip(cases, ports))] +
                       [proxy("uot-%d" % v, ports[0], cases[0][0], password='"%s"' % cases[0][1],
                              extra="    udp-over-tcp: true\n    udp-over-tcp-version: %d\n" % v) for v in (1, 2)])
        for i, (m, _) in enumerate(cases):
            with self.subTest(method=m):
                c.change_proxy("sel", "out-%d" % i)
                rc, body, err = self.fetch()
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                got = socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, b"udp " + m.encode())
                self.assertEqual(got, b"udp " + m.encode())
        # UDP over the stream, both versions, to the first listener.
        for v in (1, 2):
            with self.subTest(uot=v):
                c.change_proxy("sel", "uot-%d" % v)
                got = socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, b"uot %d" % v)
                self.assertEqual(got, b"uot %d" % v, c.stderr()[-2000:])
        self.assertCoreAlive(c)

    def test_core_to_core_2022_multi_user(self):
        # One server key and two users; each client names its user with an
        # identity header ("server key:user key"), over TCP and UDP. A key
        # the server does not know gets no answer.
        echo = UdpEcho()
        self.addCleanup(echo.close)
        users = {"alice": "AQECAwQFBgcICQoLDA0ODw==", "bob": "AgECAwQFBgcICQoLDA0ODw=="}
        stranger = "AwECAwQFBgcICQoLDA0ODw=="
        port = free_port()
        users_yaml = "    users:\n" + "".join('      - {name: %s, password: "%s"}\n' % u for u in users.items())
        c = self.start([self.listener("multi", port, "2022-blake3-aes-128-gcm", KEY16, users_yaml)],
                       [proxy(n, port, "2022-blake3-aes-128-gcm", password='"%s:%s"' % (KEY16, k))
                        for n, k in list(users.items()) + [("stranger", stranger)]])
        harness.wait_port(port)
        for name in users:
            with self.subTest(user=name):
                c.change_proxy("sel", name)
                rc, body, err = self.fetch()
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                msg = b"udp as " + name.encode()
                self.assertEqual(socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, msg), msg)
                seen = harness.until(lambda: [r for r in c.requests()
                                              if r["metadata"].get("inboundUser") == name
                                              and r["metadata"].get("network") == "udp"], 5)
                self.assertTrue(seen, "no udp record of user " + name)
        tcp_users = {r["metadata"].get("inboundUser") for r in c.requests()
                     if r["metadata"].get("inboundName") == "multi" and r["metadata"].get("network") == "tcp"}
        self.assertTrue({"alice", "bob"} <= tcp_users, tcp_users)
        c.change_proxy("sel", "stranger")
        rc, body, _ = self.fetch(timeout=3)
        self.assertNotEqual(body, BODY)
        with self.assertRaises(OSError):
            socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, b"stranger", timeout=2)
        self.assertCoreAlive(c)

    def test_replayed_requests_are_not_served(self):
        # A client's whole stream sent again: refused for an AEAD salt and a
        # stream-cipher IV alike, the origin sees each request once.
        methods = ("aes-256-gcm", "aes-256-cfb", "chacha20-ietf")
        ports = [free_port() for _ in methods]
        c = self.start([self.listener("in-%d" % i, p, m, "secret") for i, (m, p) in enumerate(zip(methods, ports))])
        for i, (method, port) in enumerate(zip(methods, ports)):
            with self.subTest(method=method):
                harness.wait_port(port)
                tee = Tee(port, whole=True)
                self._closers.append(tee.close)
                client = self.peer(SsLocal, tee.listen_port, method)
                path = "/replay-%d" % i
                rc, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % client.port, self.url(path), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                sent = b"".join(tee.first[0])
                self.assertEqual(answer(port, sent), b"")
                self.assertEqual(self.origin.paths.count(path), 1)

    def test_failed_handshakes_close_by_accept_time(self):
        # However much of a salt arrived, or however soon the bytes stopped
        # making sense, a failed connection closes one deadline after its
        # accept: the closes come in the order of the connects.
        port = free_port()
        self.start([self.listener("in", port, "aes-256-gcm", "secret")])
        harness.wait_port(port)
        probes = [("nothing", b""), ("cut salt", os.urandom(10)), ("random bytes", os.urandom(200))]
        self.assertEqual(close_order(port, probes), [name for name, _ in probes])

    def test_core_to_core_bursts_and_bulk(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        bulk = datagrams.BulkOrigin()
        self.addCleanup(bulk.close)
        cases = [("aes-128-gcm", "secret"), ("2022-blake3-aes-128-gcm", KEY16), ("aes-256-cfb", "secret")]
        ports = [free_port() for _ in cases]
        c = self.start([self.listener("in-%d" % i, p, m, k) for i, ((m, k), p) in enumerate(zip(cases, ports))],
                       [proxy("out-%d" % i, p, m, password='"%s"' % k) for i, ((m, k), p) in enumerate(zip(cases, ports))])
        for i, (m, _) in enumerate(cases):
            with self.subTest(method=m):
                c.change_proxy("sel", "out-%d" % i)
                self.assertEqual(datagrams.udp_burst(self.mixed, echo.port, datagrams.SEALED_SIZES),
                                 datagrams.SEALED_SIZES)
                self.assertEqual(datagrams.bulk_digest(self.mixed, bulk.port), (bulk.size, bulk.digest))
        self.assertCoreAlive(c)

    def test_hostile_clients_get_no_answer(self):
        port = free_port()
        c = self.start([self.listener("in", port, "2022-blake3-aes-128-gcm", KEY16)],
                       [proxy("out", port, "2022-blake3-aes-128-gcm", password='"%s"' % KEY16)])
        harness.wait_port(port)
        self.assert_no_answer(port, [("random bytes", os.urandom(200)), ("cut salt", os.urandom(7)), ("nothing", b"")])
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
