"""The Sudoku HTTP tunnels through the real core, core to core: the stream,
poll, ws and auto modes with TCP and UDP (early handshake and the shared
pool), a path root, a proxy whose key the listener does not know, a prober
and refused tunnel requests handed to the fallback byte for byte, silent and
slow peers that the listener lets go, and a tunnel through nginx as a
reverse proxy in front of the listener."""
import os
import socket
import time

import harness
from harness import BODY, curl, free_port
from test_outbound import UdpEcho, socks5_udp_round_trip
from fixtures import CertCase
from test_carriers import Nginx
from test_sudoku import Fallback, exchange, read_to_eof

MODES = ("stream", "poll", "ws", "auto")


def listeners(ports, fb):
    out = []
    for mode in MODES:
        out.append('  - {{name: l{m}, type: sudoku, listen: 127.0.0.1, port: {p}, key: "tunnel key", '
                   'http-mask-mode: {m}, path-root: edge, fallback: "127.0.0.1:{fb}"}}'
                   .format(m=mode, p=ports[mode], fb=fb))
    return "\n".join(out)


def proxies(ports, extra=""):
    out = []
    for mode in MODES:
        out.append('  - {{name: p{m}, type: sudoku, server: 127.0.0.1, port: {p}, key: "tunnel key", '
                   'http-mask-mode: {m}, path-root: edge{x}}}'.format(m=mode, p=ports[mode], x=extra))
    return "\n".join(out)


class SudokuTunnelCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)
        self.tcp_echo = harness.EchoServer()
        self._closers.append(self.tcp_echo.close)
        self.fallback = Fallback()
        self._closers.append(self.fallback.close)

    def servers(self, **kw):
        ports = {m: free_port() for m in MODES}
        mixed = {m: free_port() for m in MODES}
        server = self.core("""
mode: rule
log-level: debug
listeners:
{l}
rules:
  - MATCH,DIRECT
""".format(l=listeners(ports, self.fallback.port)), **kw)
        for p in ports.values():
            self.assertTrue(harness.wait_port(p, 5), server.stderr()[-3000:])
        return server, ports, mixed

    def client(self, ports, extra=""):
        mixed = {m: free_port() for m in MODES}
        ins = "\n".join("  - {{name: in{m}, type: mixed, listen: 127.0.0.1, port: {p}, proxy: p{m}}}"
                        .format(m=m, p=mixed[m]) for m in MODES)
        c = self.core("""
mode: rule
log-level: debug
listeners:
{ins}
proxies:
{px}
rules:
  - MATCH,DIRECT
""".format(ins=ins, px=proxies(ports, extra)))
        for p in mixed.values():
            self.assertTrue(harness.wait_port(p, 5), c.stderr()[-3000:])
        return c, mixed

    def round_trips(self, c, server, mixed):
        for mode in MODES:
            with self.subTest(mode=mode):
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed[mode], self.url(), timeout=15)
                self.assertEqual((rc, body), (0, BODY), mode + err + c.stderr()[-3000:] + server.stderr()[-3000:])
                # A long echo both ways, written at once.
                s = harness.socks5_connect(mixed[mode], "127.0.0.1", self.tcp_echo.port, timeout=15)
                try:
                    payload = bytes(range(256)) * 3000
                    s.sendall(payload)
                    self.assertEqual(harness.recv_exact(s, len(payload)), payload, mode)
                finally:
                    s.close()
                got = socks5_udp_round_trip(mixed[mode], "127.0.0.1", self.echo.port, b"tunnel udp " + mode.encode(),
                                            as_ip=True)
                self.assertEqual(got, b"tunnel udp " + mode.encode(), mode + c.stderr()[-3000:])

    def test_modes_core_to_core(self):
        server, ports, _ = self.servers()
        # The hellos in the opening request (default), then the handshake
        # inside one pooled tunnel per connection.
        for extra in ("", ", http-mask-multiplex: auto"):
            c, mixed = self.client(ports, extra)
            self.round_trips(c, server, mixed)
            c.close()
        self.assertIn("tunnel stream from", server.stderr())
        # A session's stream names the client that opened it.
        self.assertNotIn("invalid IP", server.stderr())
        self.assertCoreAlive(server)

    def test_refused_and_unauthenticated_peers(self):
        server, ports, _ = self.servers()
        # A key the listener does not know: its token fails, so the opening
        # request goes to the fallback byte for byte and the dial fails.
        wrong = free_port()
        c = self.core("""
mode: rule
log-level: debug
listeners:
  - {{name: w, type: mixed, listen: 127.0.0.1, port: {w}, proxy: bad}}
proxies:
  - {{name: bad, type: sudoku, server: 127.0.0.1, port: {p}, key: "wrong key", http-mask-mode: stream,
      path-root: edge}}
rules:
  - MATCH,DIRECT
""".format(w=wrong, p=ports["stream"]))
        self.assertTrue(harness.wait_port(wrong, 5), c.stderr()[-3000:])
        before = len(self.fallback.received)
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % wrong, self.url(), timeout=15)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: any(r.startswith(b"GET /edge/session?") for r in
                                                  self.fallback.received[before:]), 10), server.stderr()[-3000:])
        self.assertIn("refused tunnel request", server.stderr())
        # A prober's plain request reaches the fallback whole.
        probe = b"GET /index.html HTTP/1.1\r\nHost: example\r\n\r\n"
        self.assertEqual(exchange(ports["auto"], probe), b"FALLBACK:" + probe)
        # A tunnel request naming a session the listener never gave out:
        # the fallback again, with every byte.
        forged = (b"POST /edge/api/v1/upload?token=forged HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: stream\r\n"
                  b"Content-Length: 4\r\n\r\ndata")
        self.assertEqual(exchange(ports["stream"], forged), b"FALLBACK:" + forged)
        # A silent peer is let go: the listener closes it by itself.
        with socket.create_connection(("127.0.0.1", ports["poll"]), timeout=60) as s:
            self.assertEqual(s.recv(1), b"")
        # A peer that drips its head never gets the listener to hold it:
        # what it sent goes on to the fallback, and the connection ends.
        with socket.create_connection(("127.0.0.1", ports["ws"]), timeout=60) as s:
            sent = b"GET /edge/ws HTTP/1.1\r\n"
            s.sendall(sent)
            got = b""
            try:
                while True:
                    s.sendall(b"X")
                    sent += b"X"
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except OSError:
                pass
            self.assertTrue(got.startswith(b"FALLBACK:GET /edge/ws HTTP/1.1\r\nX"), got[:200])
        # A head that never ends is cut at its bound and handed on too: the
        # fallback gets every byte, the connection ends.
        before = len(self.fallback.received)
        with socket.create_connection(("127.0.0.1", ports["stream"]), timeout=60) as s:
            sent = b"GET /edge/session HTTP/1.1\r\n"
            s.sendall(sent)
            for _ in range(100):
                line = b"X-Filler: " + b"y" * 500 + b"\r\n"
                s.sendall(line)
                sent += line
            s.shutdown(socket.SHUT_WR)
            read_to_eof(s)
        self.assertTrue(harness.until(lambda: sent in self.fallback.received[before:], 10),
                        [len(r) for r in self.fallback.received[before:]])
        self.assertCoreAlive(server)

    def test_through_nginx(self):
        """nginx as the reverse proxy a deployment puts in front: the stream,
        poll and ws tunnels pass it (chunked pulls unbuffered, the upgrade
        forwarded)."""
        if not harness.have("nginx"):
            self.skipTest("nginx is not installed")
        server, ports, _ = self.servers()
        front = {m: free_port() for m in ("stream", "poll", "ws")}
        body = "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
        for m, p in front.items():
            body += """  server {{
    listen 127.0.0.1:{front};
    location / {{
      proxy_pass http://127.0.0.1:{back};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 60s;
    }}
  }}
""".format(front=p, back=ports[m])
        self.peer(Nginx, body, list(front.values())[0])
        for p in front.values():
            self.assertTrue(harness.wait_port(p, 5))
        pxs, ins, mixed = [], [], {}
        for m, p in front.items():
            mixed[m] = free_port()
            pxs.append('  - {{name: n{m}, type: sudoku, server: 127.0.0.1, port: {p}, key: "tunnel key", '
                       'http-mask-mode: {m}, path-root: edge}}'.format(m=m, p=p))
            ins.append("  - {{name: i{m}, type: mixed, listen: 127.0.0.1, port: {p}, proxy: n{m}}}".format(
                m=m, p=mixed[m]))
        c = self.core("""
mode: rule
log-level: debug
listeners:
{ins}
proxies:
{pxs}
rules:
  - MATCH,DIRECT
""".format(ins="\n".join(ins), pxs="\n".join(pxs)))
        for m in front:
            self.assertTrue(harness.wait_port(mixed[m], 5), c.stderr()[-3000:])
            with self.subTest(mode=m):
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed[m], self.url(), timeout=20)
                self.assertEqual((rc, body), (0, BODY), m + err + c.stderr()[-3000:] + server.stderr()[-3000:])
                s = harness.socks5_connect(mixed[m], "127.0.0.1", self.tcp_echo.port, timeout=20)
                try:
                    payload = bytes(range(256)) * 2000
                    s.sendall(payload)
                    self.assertEqual(harness.recv_exact(s, len(payload)), payload, m)
                finally:
                    s.close()
        self.assertIn("tunnel stream from", server.stderr())


class SudokuTunnelTLSCase(CertCase):
    def test_https_front_with_a_host_override(self):
        """A TLS front (nginx with the test CA's certificate for localhost)
        before a plain listener: "http-mask-tls" speaks HTTPS to the
        server's address, "http-mask-host" names the host for the URL, the
        Host header and the server name; a front that offers HTTP/2 carries
        the poll requests as HTTP/2 streams, and the WebSocket form still
        upgrades over HTTP/1.1 there."""
        if not harness.have("nginx"):
            self.skipTest("nginx is not installed")
        back, front, front2 = free_port(), free_port(), free_port()
        mixed = {"stream": free_port(), "ws": free_port(), "poll over h2": free_port(), "ws beside h2": free_port()}
        server = self.core("""
mode: rule
log-level: debug
listeners:
  - {{name: l, type: sudoku, listen: 127.0.0.1, port: {b}, key: "tunnel key", http-mask-mode: auto}}
rules:
  - MATCH,DIRECT
""".format(b=back))
        self.assertTrue(harness.wait_port(back, 5), server.stderr()[-3000:])
        access = os.path.join(self.work, "h2-access.log")
        loc = """    location / {{
      if ($host != "localhost") {{ return 421; }}
      proxy_pass http://127.0.0.1:{b};
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
    }}
""".format(b=back)
        self.peer(Nginx, """  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  log_format proto '$server_protocol $request_method $uri';
  server {{
    listen 127.0.0.1:{f} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
{loc}  }}
  server {{
    listen 127.0.0.1:{f2} ssl http2;
    access_log {log} proto;
    ssl_certificate {cert};
    ssl_certificate_key {key};
{loc}  }}
""".format(f=front, f2=front2, loc=loc, log=access, cert=self.pem("server.pem"), key=self.pem("server.key")), front)
        self.assertTrue(harness.wait_port(front2, 5))
        # The test CA comes from the profile's custom roots.
        with open(self.pem("ca.pem")) as f:
            ca = "".join("      " + line for line in f.read().splitlines(True))
        c = self.core("""
mode: rule
log-level: debug
tls:
  custom-certifactes:
    - |
{ca}
listeners:
  - {{name: s, type: mixed, listen: 127.0.0.1, port: {m}, proxy: ps}}
  - {{name: w, type: mixed, listen: 127.0.0.1, port: {m2}, proxy: pw}}
  - {{name: s2, type: mixed, listen: 127.0.0.1, port: {m3}, proxy: p2}}
  - {{name: w2, type: mixed, listen: 127.0.0.1, port: {m4}, proxy: pw2}}
proxies:
  - {{name: ps, type: sudoku, server: 127.0.0.1, port: {f}, key: "tunnel key", http-mask-mode: stream,
      http-mask-tls: true, http-mask-host: localhost}}
  - {{name: pw, type: sudoku, server: 127.0.0.1, port: {f}, key: "tunnel key", http-mask-mode: ws,
      http-mask-tls: true, http-mask-host: localhost}}
  - {{name: p2, type: sudoku, server: 127.0.0.1, port: {f2}, key: "tunnel key", http-mask-mode: poll,
      http-mask-tls: true, http-mask-host: localhost}}
  - {{name: pw2, type: sudoku, server: 127.0.0.1, port: {f2}, key: "tunnel key", http-mask-mode: ws,
      http-mask-tls: true, http-mask-host: localhost}}
rules:
  - MATCH,DIRECT
""".format(ca=ca.rstrip("\n"), m=mixed["stream"], m2=mixed["ws"], m3=mixed["poll over h2"],
           m4=mixed["ws beside h2"], f=front, f2=front2))
        for mode, port in mixed.items():
            self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
            with self.subTest(mode=mode):
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % port, self.url(), timeout=20)
                self.assertEqual((rc, body), (0, BODY), mode + err + c.stderr()[-3000:] + server.stderr()[-2000:])
        self.assertIn("tunnel stream from", server.stderr())
        # nginx logs a request when it ends, and a WebSocket ends only when
        # its connection closes: stop the core, then wait for the line.
        c.close()

        def read_log():
            with open(access) as f:
                return f.read()
        harness.until(lambda: "HTTP/1.1 GET /ws" in read_log(), 10)
        log = read_log()
        self.assertIn("HTTP/2.0 GET /session", log)
        self.assertIn("HTTP/2.0 POST /api/v1/upload", log)
        self.assertIn("HTTP/1.1 GET /ws", log)


if __name__ == "__main__":
    harness.main()
