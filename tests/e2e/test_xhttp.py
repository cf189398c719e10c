"""VLESS over the split-HTTP carrier (network xhttp) through the real core:
core to core over TLS in the three modes on HTTP/2 (ALPN h2), HTTP/1.1 and
HTTP/3 (ALPN h3, also for a download leg alone, TCP and UDP), many
HTTP/1.1 stream-up sessions at once whose two requests land on different
workers (over TLS and in the clear), HTTP/2 in the clear with a download leg on another address and with shared
connections (reuse-settings), the server's keep-alive padding on stream-up
uploads, and nginx in front of the core's clear-text split-HTTP server the
way such servers are deployed (plain proxy_pass, responses unbuffered).
Many tunnels from one address (all of a CDN's users) are served, and a
session whose tunnel never brings its VLESS request is dropped at the
first-request deadline with what it buffered."""
import concurrent.futures
import os
import socket
import subprocess
import time

import harness
from fixtures import UdpEcho, socks5_echo, socks5_udp_round_trip
from harness import BODY, curl, free_port
from test_carriers import Nginx

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")
ID = "b831381d-6324-4d53-ad4f-8cda48b30811"


class XhttpCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.home, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)

    def core_with(self, listeners, proxies):
        mixed = free_port()
        names = [n for n, _ in proxies]
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
{listeners}
proxies:
{proxies}
proxy-groups:
  - {{name: G, type: select, proxies: [{names}]}}
rules:
  - IN-TYPE,VLESS,DIRECT
  - MATCH,G
""".format(mixed=mixed, listeners=listeners, names=", ".join(names),
           proxies="\n".join("  - {name: %s, %s}" % (n, p) for n, p in proxies)), home=self.home)
        return c, mixed, names

    def through_each(self, c, mixed, names):
        for name in names:
            with self.subTest(proxy=name):
                self.assertEqual(c.change_proxy("G", name), "", name)
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=15)
                self.assertEqual((rc, body), (0, BODY), name + ": " + err + c.stderr()[-3000:])

    def test_core_to_core_every_mode_over_tls(self):
        port, port2 = free_port(), free_port()
        listeners = """  - name: xh-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    certificate: {cert}
    private-key: {key}
    users: [{{username: alice, uuid: {id}}}]
    xhttp-config: {{path: /split, host: localhost}}
  - name: xh-headers
    type: vless
    listen: 127.0.0.1
    port: {port2}
    certificate: {cert}
    private-key: {key}
    users: [{{username: alice, uuid: {id}}}]
    xhttp-config: {{path: /split, mode: packet-up, uplink-data-placement: header, uplink-data-key: d,
                    session-placement: query, sc-max-each-post-bytes: 4000}}""".format(
            port=port, port2=port2, id=ID, cert=os.path.join(self.pki, "server.pem"),
            key=os.path.join(self.pki, "server.key"))
        base = ("type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: localhost, "
                "skip-cert-verify: true, network: xhttp" % (port, ID))
        proxies = [
            ("packet", base + ", xhttp-opts: {path: /split, mode: packet-up}"),
            ("stream-up", base + ", xhttp-opts: {path: /split, mode: stream-up}"),
            ("stream-one", base + ", xhttp-opts: {path: /split, mode: stream-one}"),
            ("h1-packet", base + ", alpn: [http/1.1], xhttp-opts: {path: /split, mode: packet-up}"),
            ("h1-stream-up", base + ", alpn: [http/1.1], xhttp-opts: {path: /split, mode: stream-up}"),
            ("h1-stream-one", base + ", alpn: [http/1.1], xhttp-opts: {path: /split, mode: stream-one}"),
            # Placements are the wire contract: the second listener shares them.
            ("in-headers", base.replace("port: %d" % port, "port: %d" % port2) +
             ", xhttp-opts: {path: /split, mode: packet-up, uplink-data-placement: header,"
             " uplink-data-key: d, sc-max-each-post-bytes: 4000, session-placement: query}"),
        ]
        c, mixed, names = self.core_with(listeners, proxies)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        self.through_each(c, mixed, names)
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "alice"], 3)
        self.assertTrue(rec, "no record of user alice")
        # A request outside the split-HTTP forms gets an HTTP error, not a hang.
        rc, body, _ = curl("-sk", "https://127.0.0.1:%d/split/" % port, "-H", "Host: localhost", timeout=5)
        self.assertEqual(rc, 0)
        self.assertIn(b"invalid xpadding", body)
        self.assertCoreAlive(c)

    def test_h1_stream_up_sessions_across_workers(self):
        # A stream-up session's GET and POST are two connections the server
        # accepts on workers of its own choosing, so in many sessions they
        # sit on different threads: the download's tunnel reads the upload's
        # body while the upload's answer gets its head, keep-alive padding
        # (often here) and last chunk. Over TLS, and in the clear as behind a
        # reverse proxy, every byte must come back whole.
        port, clear = free_port(), free_port()
        echo = harness.EchoServer()
        self._closers.append(echo.close)
        listeners = """  - name: xh-tls
    type: vless
    listen: 127.0.0.1
    port: {port}
    certificate: {cert}
    private-key: {key}
    users: [{{username: alice, uuid: {id}}}]
    xhttp-config: {{path: /split, sc-stream-up-server-secs: "0-1"}}
  - name: xh-clear
    type: vless
    listen: 127.0.0.1
    port: {clear}
    allow-insecure: true
    users: [{{username: alice, uuid: {id}}}]
    xhttp-config: {{path: /split, sc-stream-up-server-secs: "0-1"}}""".format(
            port=port, clear=clear, id=ID, cert=os.path.join(self.pki, "server.pem"),
            key=os.path.join(self.pki, "server.key"))
        base = ("type: vless, server: 127.0.0.1, uuid: %s, network: xhttp, alpn: [http/1.1],"
                " xhttp-opts: {path: /split, mode: stream-up}" % ID)
        c, mixed, names = self.core_with(listeners, [
            ("tls", base + ", port: %d, tls: true, servername: localhost, skip-cert-verify: true" % port),
            ("clear", base + ", port: %d" % clear)])
        for p in (port, clear, mixed):
            self.assertTrue(harness.wait_port(p, 5), c.stderr()[-3000:])

        def session(i):
            payload = os.urandom(48 * 1024 + i * 97)
            try:
                got = socks5_echo(mixed, "127.0.0.1", echo.port, payload, timeout=30)
            except OSError as e:
                return "session %d: %s" % (i, e)
            return None if got == payload else "session %d: %d of %d bytes came back intact" % (
                i, len(os.path.commonprefix([got, payload])), len(payload))

        for name in names:
            with self.subTest(carrier=name):
                self.assertEqual(c.change_proxy("G", name), "")
                with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
                    failed = [f for f in pool.map(session, range(160)) if f]
                self.assertEqual(failed, [], c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_core_to_core_over_http3(self):
        port = free_port()
        listeners = """  - name: xh-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    certificate: {cert}
    private-key: {key}
    users: [{{username: carol, uuid: {id}}}]
    xhttp-config: {{path: /split}}""".format(port=port, id=ID, cert=os.path.join(self.pki, "server.pem"),
                                               key=os.path.join(self.pki, "server.key"))
        base = ("type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: localhost, "
                "skip-cert-verify: true, network: xhttp, udp: true" % (port, ID))
        proxies = [
            ("h3-packet", base + ", alpn: [h3], xhttp-opts: {path: /split, mode: packet-up}"),
            ("h3-stream-up", base + ", alpn: [h3], xhttp-opts: {path: /split, mode: stream-up}"),
            ("h3-stream-one", base + ", alpn: [h3], xhttp-opts: {path: /split, mode: stream-one}"),
            # Uploads over HTTP/2 in TLS, the download over HTTP/3.
            ("h3-download", base + ", xhttp-opts: {path: /split, mode: stream-up,"
             " download-settings: {alpn: [h3]}}"),
            ("h3-plain", base.replace("tls: true", "tls: false") + ", alpn: [h3], xhttp-opts: {path: /split}"),
        ]
        c, mixed, names = self.core_with(listeners, proxies)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        self.through_each(c, mixed, names[:-1])
        echo = UdpEcho()
        self._closers.append(echo.close)
        for name in ("h3-packet", "h3-stream-one"):
            with self.subTest(udp=name):
                self.assertEqual(c.change_proxy("G", name), "")
                got = socks5_udp_round_trip(mixed, "127.0.0.1", echo.port, b"xhttp h3 " + name.encode(), as_ip=True)
                self.assertEqual(got, b"xhttp h3 " + name.encode(), c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "carol"], 3)
        self.assertTrue(rec, "no record of user carol")
        with self.subTest("HTTP/3 without TLS"):
            self.assertEqual(c.change_proxy("G", "h3-plain"), "")
            rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertNotEqual(body, BODY)
            self.assertTrue(harness.until(lambda: "xhttp HTTP/3 requires TLS" in c.stderr(), 5), c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_listener_serves_split_http_beside_websocket_and_grpc(self):
        port = free_port()
        listeners = """  - name: all-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    certificate: {cert}
    private-key: {key}
    users: [{{username: dave, uuid: {id}}}]
    ws-path: /ws
    grpc-service-name: tun
    xhttp-config: {{path: /split}}""".format(port=port, id=ID, cert=os.path.join(self.pki, "server.pem"),
                                               key=os.path.join(self.pki, "server.key"))
        base = ("type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: localhost, "
                "skip-cert-verify: true" % (port, ID))
        proxies = [
            ("ws", base + ", network: ws, ws-opts: {path: /ws}"),
            ("grpc", base + ", network: grpc, grpc-opts: {grpc-service-name: tun}"),
            ("xhttp-h2", base + ", network: xhttp, xhttp-opts: {path: /split, mode: stream-up}"),
            ("xhttp-h1", base + ", network: xhttp, alpn: [http/1.1], xhttp-opts: {path: /split, mode: packet-up}"),
            ("xhttp-h3", base + ", network: xhttp, alpn: [h3], xhttp-opts: {path: /split, mode: stream-one}"),
        ]
        c, mixed, names = self.core_with(listeners, proxies)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        self.through_each(c, mixed, names)
        self.assertCoreAlive(c)

    def behind_nginx(self, extra=""):
        """The core's clear-text packet-up server behind nginx the way such
        servers are deployed (plain proxy_pass, responses unbuffered), and a
        proxy through nginx: (core, mixed port, proxy names, nginx port)."""
        core_port, front = free_port(), free_port()
        self.peer(Nginx, """
  server {{
    listen 127.0.0.1:{front};
{extra}
    location /split/ {{
      proxy_pass http://127.0.0.1:{core};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
""".format(front=front, core=core_port, extra=extra), front)
        listeners = """  - name: xh-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    allow-insecure: true
    users: [{{username: bob, uuid: {id}}}]
    xhttp-config: {{path: /split, mode: packet-up}}""".format(port=core_port, id=ID)
        proxies = [("via-nginx", "type: vless, server: 127.0.0.1, port: %d, uuid: %s, network: xhttp, "
                                 "alpn: [http/1.1], "
                                 "xhttp-opts: {path: /split, mode: packet-up, host: front.test}" % (front, ID))]
        c, mixed, names = self.core_with(listeners, proxies)
        self.assertTrue(harness.wait_port(core_port, 5), c.stderr()[-3000:])
        return c, mixed, names, core_port, front

    def test_packet_up_behind_nginx(self):
        c, mixed, names, _, _ = self.behind_nginx()
        self.through_each(c, mixed, names)
        self.assertCoreAlive(c)

    def test_unclaimed_session_flood_behind_nginx_locks_out_no_one(self):
        # Uploads that each open a new session and never download, through
        # nginx (one address for every user) and straight from four other
        # addresses, past both the per-address and the server's bounds: no
        # upload is refused, and the real client behind nginx is served
        # after the flood.
        c, mixed, names, core_port, front = self.behind_nginx("    keepalive_requests 10000;")
        self.through_each(c, mixed, names)
        floods = [("127.0.0.1", front, 300)] + [("127.0.0.%d" % k, core_port, 260) for k in range(2, 6)]
        for source, port, count in floods:
            statuses = flood_sessions(source, port, "%s-%d" % (source, port), count)
            self.assertEqual(statuses, [200] * count, "%s via %d: %s" % (source, port, sorted(set(statuses))))
        self.through_each(c, mixed, names)
        self.assertCoreAlive(c)

    def test_h2_in_the_clear_download_leg_reuse_and_padding(self):
        ports = [free_port() for _ in range(5)]
        a, b, c, d, e = ports
        listeners = """  - name: xh-h2c
    type: vless
    listen: 127.0.0.1
    port: "{ports}"
    allow-insecure: true
    users: [{{username: carol, uuid: {id}}}]
    xhttp-config: {{path: /split}}""".format(ports=",".join(str(p) for p in ports), id=ID)
        base = "type: vless, server: 127.0.0.1, uuid: %s, network: xhttp" % ID
        proxies = [
            # Upload to a, download from b; the legs' connections are kept
            # (reuse-settings), so both can be counted afterwards.
            ("down-leg", base + ", port: %d, xhttp-opts: {path: /split, mode: stream-up, reuse-settings: {},"
                                " download-settings: {port: %d}}" % (a, b)),
            # Every proxied connection of this one shares one connection.
            ("shared", base + ", port: %d, xhttp-opts: {path: /split, mode: packet-up,"
                              " reuse-settings: {max-connections: \"1\"}}" % c),
            ("down-packet", base + ", port: %d, xhttp-opts: {path: /split, mode: packet-up,"
                                   " download-settings: {port: %d}}" % (d, e)),
        ]
        c_, mixed, names = self.core_with(listeners, proxies)
        for p in ports:
            self.assertTrue(harness.wait_port(p, 5), c_.stderr()[-3000:])
        before = established(ports)
        self.through_each(c_, mixed, names)
        for _ in range(2):
            self.assertEqual(c_.change_proxy("G", "shared"), "")
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=15)
            self.assertEqual((rc, body), (0, BODY), err)
        now = established(ports)
        # The download leg came in on its own address.
        self.assertEqual(now[a] - before[a], 1, now)
        self.assertEqual(now[b] - before[b], 1, now)
        # Three proxied connections, one TCP connection at the server.
        self.assertEqual(now[c] - before[c], 1, now)
        self.assertCoreAlive(c_)

        # A stream-up upload that names its page (Referer) gets keep-alive
        # padding in its answer at once: a chunk of "X".
        with socket.create_connection(("127.0.0.1", a), timeout=5) as s:
            referer = "https://127.0.0.1/split/?x_padding=" + "X" * 300
            s.sendall(("POST /split/0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Referer: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % referer).encode())
            got = b""
            while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 16:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            head, body = got.split(b"\r\n\r\n", 1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            size, rest = body.split(b"\r\n", 1)
            self.assertGreaterEqual(int(size, 16), 100)
            self.assertTrue(rest.startswith(b"X" * min(int(size, 16), len(rest) - 2)), rest[:64])


def flood_sessions(source, port, prefix, count):
    """`count` packet-up uploads of 16 bytes, each to a new session, sent
    from `source` on one kept-alive connection; the status of each answer."""
    s = socket.socket()
    s.settimeout(90)  # a hang guard
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    pad = "x_padding=" + "X" * 200
    s.sendall(b"".join(("POST /split/%s-%d/0?%s HTTP/1.1\r\nHost: front.test\r\nContent-Length: 16\r\n\r\n"
                        % (prefix, i, pad)).encode() + b"u" * 16 for i in range(count)))
    statuses, buf = [], b""
    try:
        while len(statuses) < count:
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                head = buf[:end].decode(errors="replace")
                length = 0
                for line in head.split("\r\n")[1:]:
                    k, _, v = line.partition(":")
                    if k.strip().lower() == "content-length":
                        length = int(v)
                if len(buf) >= end + 4 + length:
                    statuses.append(int(head.split()[1]))
                    buf = buf[end + 4 + length:]
                    continue
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    finally:
        s.close()
    return statuses


def established(ports):
    """ESTABLISHED TCP connections whose local port is one of ports (the
    server's side of connections to them)."""
    counts = {p: 0 for p in ports}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            cols = line.split()
            port = int(cols[1].rsplit(":", 1)[1], 16)
            if cols[3] == "01" and port in counts:
                counts[port] += 1
    return counts


class XhttpBoundsCase(harness.CoreCase):
    def listener(self, port):
        return """  - name: xh-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    allow-insecure: true
    users: [{{username: bob, uuid: {id}}}]
    xhttp-config: {{path: /split, mode: packet-up}}""".format(port=port, id=ID)

    def test_many_tunnels_from_one_address(self):
        # Behind a CDN every user comes from one address: far more than 64
        # tunnels from it at once are served.
        port, mixed = free_port(), free_port()
        echo = harness.EchoServer()
        self._closers.append(echo.close)
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
{listener}
proxies:
  - {{name: xh, type: vless, server: 127.0.0.1, port: {port}, uuid: {id}, network: xhttp,
      xhttp-opts: {{path: /split, mode: packet-up}}}}
rules:
  - IN-TYPE,VLESS,DIRECT
  - MATCH,xh
""".format(mixed=mixed, listener=self.listener(port), port=port, id=ID))
        self.assertTrue(harness.wait_port(port, 5) and harness.wait_port(mixed, 5), c.stderr()[-3000:])
        open_tunnels = []
        for i in range(100):
            s = harness.socks5_connect(mixed, "127.0.0.1", echo.port, timeout=10)
            msg = b"tunnel %d" % i
            s.sendall(msg)
            self.assertEqual(harness.recv_exact(s, len(msg)), msg, "tunnel %d\n%s" % (i, c.stderr()[-3000:]))
            open_tunnels.append(s)
        for i, s in enumerate(open_tunnels):
            s.sendall(b"again")
            self.assertEqual(harness.recv_exact(s, 5), b"again", "tunnel %d" % i)
            s.close()
        self.assertCoreAlive(c)

    def test_session_without_a_request_is_dropped(self):
        # A download and an upload that is not packet 0: no VLESS request
        # ever reaches the tunnel, which ends at the deadline (short here)
        # and takes the buffered upload with it.
        port = free_port()
        c = self.core("mode: rule\nlog-level: info\nlisteners:\n%s\nrules:\n  - MATCH,DIRECT\n" % self.listener(port),
                      env={"NIMBRA_HANDSHAKE_TIMEOUT_MS": "1500"})
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        pad = "x_padding=" + "X" * 200
        down = socket.create_connection(("127.0.0.1", port), timeout=10)
        down.sendall(("GET /split/s1?%s HTTP/1.1\r\nHost: x\r\n\r\n" % pad).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = down.recv(4096)
            self.assertTrue(chunk, c.stderr()[-3000:])
            head += chunk
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        up = socket.create_connection(("127.0.0.1", port), timeout=10)
        body = os.urandom(100000)
        up.sendall(("POST /split/s1/1?%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                    % (pad, len(body))).encode() + body)
        answer = up.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer)
        up.close()
        by = time.monotonic() + 20
        gone = False
        down.settimeout(2)
        while time.monotonic() < by:
            try:
                chunk = down.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                gone = True
                break
            if not chunk:
                gone = True
                break
        down.close()
        self.assertTrue(gone, "the download of a session without a request was held")
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
