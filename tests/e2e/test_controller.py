"""The REST controller of a live engine: endpoints, the secret, cross-origin
answers, the WebSocket handshake and the streams, driven with curl and
Python's websockets client."""
import asyncio
import http.server as httpserver
import io
import json
import os
import select
import shutil
import socket
import stat
import subprocess
import socketserver
import sys
import tarfile
import unittest
import threading
import time
import zipfile

import harness
import test_resources
from harness import curl, free_port

try:
    import websockets
except ImportError:  # a Python of its own beside Debian's packages
    sys.path.append("/usr/lib/python3/dist-packages")
    import websockets

SECRET = "s3cret-token"


def controller_profile(port, secret=SECRET, extra=""):
    return """
mixed-port: 0
log-level: info
external-controller: {addr}
secret: "{secret}"
proxies:
  - name: out
    type: direct
proxy-groups:
  - name: pick
    type: select
    proxies: [out, DIRECT]
rules:
  - MATCH,pick
{extra}
""".format(addr="127.0.0.1:%d" % port, secret=secret, extra=extra)


def http(port, path, *args, method="GET", token=SECRET, unix=None, timeout=5):
    """(status, headers dict with lower-case names, body bytes)."""
    argv = ["-i", "-X", method]
    if token is not None:
        argv += ["-H", "Authorization: Bearer " + token]
    if unix:
        argv += ["--unix-socket", unix]
    argv += list(args) + ["http://127.0.0.1:%d%s" % (port, path)]
    rc, out, err = curl(*argv, timeout=timeout)
    if rc != 0:
        raise AssertionError("curl %s: %d %s" % (path, rc, err))
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    return status, headers, body


def raw(port, request, read=65536):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(request.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(read)
        if not chunk:
            break
        data += chunk
    s.close()
    return data


def ws_lines(url, count, headers=None):
    """The first `count` text messages of a WebSocket stream."""
    async def run():
        async with websockets.connect(url, extra_headers=headers or {}, open_timeout=5, close_timeout=0.3) as ws:
            return [await asyncio.wait_for(ws.recv(), 10) for _ in range(count)]
    return asyncio.run(run())


class Controller(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.c = self.core(controller_profile(self.port))
        self.assertTrue(harness.wait_port(self.port, 5), self.c.stderr()[-3000:])

    def test_secret_and_reply_conventions(self):
        status, h, body = http(self.port, "/")
        self.assertEqual((status, json.loads(body)), (200, {"hello": "kestrum"}))
        self.assertEqual(h["content-type"], "application/json")
        self.assertTrue(body.endswith(b"\n"))
        status, _, body = http(self.port, "/version")
        self.assertEqual(json.loads(body)["vantor"], True)
        # One version text: the reply's and the default user agent's.
        version = json.loads(body)["version"]
        self.assertEqual(json.loads(http(self.port, "/configs")[2])["global-ua"], "quorra/" + version)
        for auth in (None, "bearer " + SECRET, "Bearer  " + SECRET, "Bearer" + SECRET, "Bearer wrong"):
            args = [] if auth is None else ["-H", "Authorization: " + auth]
            status, _, body = http(self.port, "/version", *args, token=None)
            self.assertEqual((status, json.loads(body)), (401, {"message": "Unauthorized"}), auth)
        # The router's own answers.
        self.assertEqual(http(self.port, "/nothing-here")[0], 404)
        status, h, _ = http(self.port, "/version", method="DELETE")
        self.assertEqual((status, h.get("allow")), (405, "GET"))
        status, _, body = http(self.port, "/logs?level=warn")
        self.assertEqual((status, json.loads(body)), (400, {"message": "Body invalid"}))

    def test_websocket_token_and_handshake_checks(self):
        url = "ws://127.0.0.1:%d/traffic" % self.port
        line = json.loads(ws_lines(url + "?token=" + SECRET, 1)[0])
        self.assertEqual(list(line), ["up", "down", "upTotal", "downTotal"])
        # A wrong token is refused even beside a right header; an empty one
        # leaves the header to decide.
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as e:
            ws_lines(url + "?token=nope", 1, {"Authorization": "Bearer " + SECRET})
        self.assertEqual(e.exception.status_code, 401)
        ws_lines(url + "?token=", 1, {"Authorization": "Bearer " + SECRET})
        base = ("GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" % SECRET)
        reply = raw(self.port, base + "Sec-WebSocket-Version: 8\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 426 "), reply)
        self.assertIn(b"Sec-Websocket-Version: 13", reply)
        self.assertIn(b"handshake error: bad Sec-WebSocket-Version header", reply)
        self.assertTrue(raw(self.port, base + "\r\n").startswith(b"HTTP/1.1 400 "))
        reply = raw(self.port, base + "Sec-WebSocket-Version: 13\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                        b"Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                                        b"Upgrade: websocket\r\n\r\n"), reply)

    def test_plain_streams_and_logs(self):
        # A plain stream is one JSON line per second; memory starts at 0.
        rc, out, _ = curl("-N", "-H", "Authorization: Bearer " + SECRET,
                          "http://127.0.0.1:%d/memory" % self.port, timeout=2)
        first = json.loads(out.split(b"\n")[0])
        self.assertEqual(first, {"inuse": 0, "oslimit": 0})
        # Log events reach a structured stream with "warn" for warnings.
        url = "ws://127.0.0.1:%d/logs?level=warning&format=structured&token=%s" % (self.port, SECRET)

        async def run():
            async with websockets.connect(url, open_timeout=5, close_timeout=0.3) as ws:
                # A controller address that cannot be opened is logged as an
                # error; the taken-over stream outlives the re-creation.
                self.c.update(**{"external-controller": "256.0.0.1:1"})
                return json.loads(await asyncio.wait_for(ws.recv(), 10))
        got = asyncio.run(run())
        self.assertEqual(got["level"], "error")
        self.assertIn("External controller listen error", got["message"])
        self.assertEqual(got["fields"], [])
        self.assertEqual(len(got["time"]), 8)

    def test_cors(self):
        def preflight(origin, pna=False):
            args = ["-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: put",
                    "-H", "Access-Control-Request-Headers: authorization"]
            if pna:
                args += ["-H", "Access-Control-Request-Private-Network: true"]
            return http(self.port, "/configs", *args, method="OPTIONS", token=None)

        status, h, body = preflight("http://dash.example")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(h["access-control-allow-origin"], "*")
        self.assertEqual(h["access-control-allow-methods"], "PUT")
        self.assertEqual(h["access-control-max-age"], "300")
        self.assertNotIn("access-control-allow-private-network", h)


class ControllerEndpoints(harness.CoreCase):
    def test_no_secret_loopback_only_and_unix_socket(self):
        port = free_port()
        sock = "ctl/api.sock"
        c = self.core(None)
        # A regular file where the socket should go stays untouched.
        os.makedirs(os.path.join(c.home, "ctl"))
        blocker = os.path.join(c.home, "ctl", "api.sock")
        with open(blocker, "w") as f:
            f.write("keep")
        extra = "external-controller-unix: %s\nexternal-controller-cors:\n  allow-origins: [http://ok.example]\n" \
                "  allow-private-network: true\n" % sock
        text = controller_profile(port, secret="", extra=extra).replace("127.0.0.1:%d" % port, "0.0.0.0:%d" % port)
        c.write_profile(text)
        c.init()
        self.assertEqual(c.setup(), "")
        self.assertTrue(harness.until(lambda: "not a loopback address" in c.stderr(), 5), c.stderr()[-3000:])
        self.assertFalse(harness.wait_port(port, 0.5))
        self.assertIn("exists and is not a socket", c.stderr())
        with open(blocker) as f:
            self.assertEqual(f.read(), "keep")

        os.remove(blocker)
        c.write_profile(text.replace("0.0.0.0", "127.0.0.1"))
        self.assertEqual(c.setup(), "")
        self.assertTrue(harness.wait_port(port, 5))
        status, _, body = http(port, "/version", token=None)
        self.assertEqual(status, 200)
        path = os.path.join(c.home, sock)
        self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        status, _, body = http(0, "/", unix=path, token=None)
        self.assertEqual(json.loads(body), {"hello": "kestrum"})

        def preflight(origin):
            return http(port, "/version", "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: GET",
                        "-H", "Access-Control-Request-Private-Network: true", method="OPTIONS", token=None)[1]
        h = preflight("http://OK.example")
        self.assertEqual(h["access-control-allow-origin"], "http://OK.example")
        self.assertEqual(h["access-control-allow-private-network"], "true")
        self.assertNotIn("access-control-allow-origin", preflight("http://evil.example"))


class OpenController(harness.CoreCase):
    """No secret and the default cross-origin list: nothing from another page
    or a rebound name reaches a handler; scripts and the endpoint's own pages
    still do."""

    def test_default_profile_refuses_pages_and_rebound_names(self):
        port = free_port()
        c = self.core(controller_profile(port, secret=""))
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        self.assertIn('is ignored without a secret', c.stderr())
        own = "http://127.0.0.1:%d" % port
        evil = "http://evil.example"
        for name, args, method, path, want in (
                ("rebound name", ["-H", "Host: attacker.example:%d" % port], "GET", "/configs", 403),
                ("rebound preflight", ["-H", "Host: attacker.example", "-H", "Origin: " + evil,
                                       "-H", "Access-Control-Request-Method: PUT"], "OPTIONS", "/configs", 403),
                ("loopback name", ["-H", "Host: localhost:%d" % port], "GET", "/version", 200),
                ("v6 loopback", ["-H", "Host: [::1]:%d" % port], "GET", "/version", 200),
                ("foreign simple GET", ["-H", "Origin: " + evil], "GET", "/version", 200),
                ("foreign no-cors POST", ["-H", "Origin: " + evil], "POST", "/restart", 403),
                ("foreign PUT", ["-H", "Origin: " + evil, "--data-binary", '{"name":"DIRECT"}'], "PUT",
                 "/proxies/pick", 403),
                ("own page PATCH", ["-H", "Origin: " + own, "--data-binary", '{"mode":"global"}'], "PATCH",
                 "/configs", 204),
                ("script PATCH", ["--data-binary", '{"mode":"rule"}'], "PATCH", "/configs", 204)):
            with self.subTest(name):
                status, h, body = http(port, path, *args, method=method, token=None)
                self.assertEqual(status, want, body)
                self.assertNotIn("access-control-allow-origin", h)
                if want == 403:
                    self.assertIn(json.loads(body)["message"], ("Host not allowed", "Origin not allowed"))
        self.assertEqual(json.loads(http(port, "/proxies/pick", token=None)[2])["now"], "out")
        # A foreign preflight is answered without any allow header, the
        # private-network one included.
        status, h, _ = http(port, "/configs", "-H", "Origin: " + evil, "-H", "Access-Control-Request-Method: GET",
                            "-H", "Access-Control-Request-Private-Network: true", method="OPTIONS", token=None)
        self.assertEqual(status, 200)
        self.assertFalse([k for k in h if k.startswith("access-control-allow")], h)
        # A WebSocket upgrade from a foreign page is refused; a script's passes.
        with self.assertRaises(Exception) as refused:
            ws_lines("ws://127.0.0.1:%d/traffic" % port, 1, headers={"Origin": evil})
        self.assertIn("403", str(refused.exception))
        self.assertEqual(len(ws_lines("ws://127.0.0.1:%d/traffic" % port, 1)), 1)
        self.assertCoreAlive(c)


def body_json(r):
    return json.loads(r[2]) if r[2] else None


class ControllerTls(harness.CoreCase):
    def test_patch_refuses_ports_out_of_range(self):
        mixed, port = free_port(), free_port()
        self.core(controller_profile(port).replace("mixed-port: 0", "mixed-port: %d" % mixed))
        self.assertTrue(harness.wait_port(port, 5) and harness.wait_port(mixed, 5))
        for key, bad in (("mixed-port", "99999999999"), ("port", "-5"), ("socks-port", "65536"),
                         ("mixed-port", "18446744073709551615")):
            status, _, body = http(port, "/configs", "-d", '{"%s": %s}' % (key, bad), method="PATCH")
            self.assertEqual((status, json.loads(body)), (400, {"message": "%s: %s is not a port (0-65535)" % (key, bad)}))
        # Nothing of a refused patch applies: the mixed port still serves.
        rc, _, _ = curl("-x", "http://127.0.0.1:%d" % mixed, self.url())
        self.assertEqual(rc, 0)

    def test_http2_and_http11_over_tls(self):
        port = free_port()
        c = self.core(controller_profile(free_port(), extra="external-controller-tls: 127.0.0.1:%d\n" % port))
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        base = "https://127.0.0.1:%d" % port
        big = os.path.join(self.work, "big.json")
        with open(big, "wb") as f:
            f.write(b"{" + b" " * (1 << 20) + b"}")
        small = os.path.join(self.work, "small.json")
        with open(small, "wb") as f:
            f.write(b"{" + b" " * (32 << 10) + b"}")

        def call(flag, path, *args, token=SECRET, timeout=5):
            rc, out, err = curl("-k", flag, "-H", "Authorization: Bearer " + token, "-w", "\n%{http_version} %{http_code}",
                                *args, base + path, timeout=timeout)
            body, _, tail = out.rpartition(b"\n")
            return rc, body, tail.decode().split(), err

        for flag, version in (("--http2", "2"), ("--http1.1", "1.1")):
            with self.subTest(version=version):
                rc, body, (got, code), err = call(flag, "/version")
                self.assertEqual((rc, got, code), (0, version, "200"), err)
                self.assertIn("version", json.loads(body))
                _, body, (_, code), _ = call(flag, "/version", token="wrong")
                self.assertEqual(code, "401")
                # Bodies are judged on the head, per stream as per connection.
                _, _, (_, code), err = call(flag, "/configs", "-X", "PUT", "--data-binary", "@" + small, token="wrong")
                self.assertEqual(code, "401", err)
                if version == "1.1":  # curl reports the reset that stops a longer body, not the answer
                    _, _, (_, code), err = call(flag, "/nothing-here", "-X", "POST", "--data-binary", "@" + big,
                                                token="wrong")
                    self.assertEqual(code, "413", err)
                # A request body, and the change it makes.
                _, _, (_, code), err = call(flag, "/configs", "-X", "PATCH", "-d", '{"mode": "global"}')
                self.assertEqual(code, "204", err)
                _, body, _, _ = call(flag, "/configs")
                self.assertEqual(json.loads(body)["mode"], "global")
                # A stream sends its lines as they come.
                rc, body, _, _ = call(flag, "/traffic", timeout=2)
                self.assertEqual(rc, 28)  # ended by curl's own limit
                self.assertTrue(body.startswith(b'{"up"'), body)
        self.assertCoreAlive(c)


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS")


def sanitized(pid):
    """A sanitizer build keeps freed memory in quarantine, and in its RSS."""
    with open("/proc/%d/maps" % pid) as f:
        return any("libasan" in line or "libubsan" in line for line in f)


def head_reply(sock, limit=1 << 16):
    """The status of the reply on sock, its body consumed (by its
    Content-Length), or None when the peer ended first."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < limit:
        try:
            chunk = sock.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    if not data.startswith(b"HTTP/1.") or b"\r\n\r\n" not in data:
        return None
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        chunk = sock.recv(length - len(rest))
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ", 2)[1])


def upload(port, head, body_size, piece=1 << 16):
    """Sends head, then up to body_size bytes while watching for a reply:
    (status or None, body bytes sent before the reply came)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=90)
    try:
        s.sendall(head.encode())
        chunk, sent = b"x" * piece, 0
        s.setblocking(False)
        while sent < body_size:
            readable, writable, _ = select.select([s], [s], [], 90)
            if readable:
                break
            if not writable:
                return None, sent  # hang guard
            try:
                sent += s.send(chunk[:min(piece, body_size - sent)])
            except BlockingIOError:
                continue
            except OSError:
                break
        s.setblocking(True)
        s.settimeout(90)
        return head_reply(s), sent
    finally:
        s.close()


def put_configs(port, length, token=None, origin=None, path="/configs", method="PUT"):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
        method, path, port, length)
    if token is not None:
        head += "Authorization: Bearer %s\r\n" % token
    if origin is not None:
        head += "Origin: %s\r\n" % origin
    return head + "\r\n"


class ControllerStrangers(harness.CoreCase):
    """What a peer without the secret costs: its body is never read, it
    waits no longer than the handshake deadline, and strangers are capped
    per endpoint."""

    def core_with(self, extra="", env=None):
        port = free_port()
        c = self.core(controller_profile(port, extra=extra), env=env)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        return c, port

    def served(self, port):
        """An authorised request, retried patiently while a flood runs."""
        def ok():
            try:
                return http(port, "/version", timeout=10)[0] == 200
            except AssertionError:
                return False
        return harness.until(ok, timeout=90, step=0.5)

    def test_heads_are_judged_before_bodies(self):
        c, port = self.core_with(extra="external-doh-server: /dns-query\n"
                                       "external-controller-cors:\n  allow-origins: [https://dash.example]\n")
        cases = [
            # (what, head, status)
            ("no secret, 8 MiB", put_configs(port, 8 << 20), 401),
            ("no secret, past 8 MiB", put_configs(port, (8 << 20) + 1), 401),
            ("wrong secret", put_configs(port, 8 << 20, token="wrong"), 401),
            ("foreign origin, with the secret", put_configs(port, 8 << 20, token=SECRET, origin="https://evil.example"),
             403),
            ("the secret, past 8 MiB", put_configs(port, (8 << 20) + 1, token=SECRET), 413),
            ("open route, stranger past 64 KiB",
             put_configs(port, (64 << 10) + 1, path="/dns-query", method="POST"), 413),
            ("unknown path, stranger past 64 KiB", put_configs(port, (64 << 10) + 1, path="/nothing"), 413),
        ]
        for what, head, status in cases:
            with self.subTest(what):
                got, sent = upload(port, head, 0)
                self.assertEqual(got, status)
        # A stranger's small body on an open route is read and handed on.
        got, _ = upload(port, put_configs(port, 12, path="/dns-query", method="POST"), 12)
        self.assertEqual(got, 500)  # the handler's "invalid content-type"
        self.assertCoreAlive(c)

    def test_150_strangers_uploading_8_mib_cost_no_memory(self):
        c, port = self.core_with()
        pid = c.proc.pid
        self.assertTrue(self.served(port))
        before = rss_mb(pid)
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                peak[0] = max(peak[0], rss_mb(pid))
                time.sleep(0.05)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        results = []
        lock = threading.Lock()

        def stranger():
            r = upload(port, put_configs(port, 8 << 20), 8 << 20)
            with lock:
                results.append(r)
        peers = [threading.Thread(target=stranger) for _ in range(150)]
        for t in peers:
            t.start()
        served = self.served(port)
        for t in peers:
            t.join(90)
        stop.set()
        sampler.join(5)
        self.assertTrue(served, "an authorised request was not served during the flood")
        self.assertEqual(len(results), 150)
        self.assertEqual(sorted(set(status for status, _ in results)), [401], results[:5])
        # Each stranger filled no more than the socket buffers before its
        # answer came; the core read almost none of it.
        growth = peak[0] - before
        bound = 400 if sanitized(pid) else 150  # the old reader held 8 MiB per stranger: 1,200 MB
        self.assertLess(growth, bound, "RSS %.0f -> %.0f MB" % (before, peak[0]))
        self.assertCoreAlive(c)

    def test_strangers_are_capped_and_timed_out(self):
        # A deadline far away: only the cap can close the oldest.
        c, port = self.core_with(env={"NIMBRA_HANDSHAKE_TIMEOUT_MS": "600000"})
        socks = []
        try:
            for _ in range(300):
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=90))
            first = socks[0]
            self.assertIsNone(head_reply(first))  # closed without a word
            self.assertTrue(self.served(port))
            # The newest 256 still wait; a request on one of them is answered.
            last = socks[-1]
            last.sendall(("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                          % SECRET).encode())
            self.assertEqual(head_reply(last), 200)
        finally:
            for s in socks:
                s.close()
        self.assertCoreAlive(c)

        # A short deadline: the silent and the half-sent stranger are closed;
        # a connection that showed the secret is kept past that.
        c, port = self.core_with(env={"NIMBRA_HANDSHAKE_TIMEOUT_MS": "5000"})
        authed = socket.create_connection(("127.0.0.1", port), timeout=90)
        ask = ("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n" % SECRET).encode()
        authed.sendall(ask)
        self.assertEqual(head_reply(authed), 200)
        silent = socket.create_connection(("127.0.0.1", port), timeout=90)
        half = socket.create_connection(("127.0.0.1", port), timeout=90)
        half.sendall(b"PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le")
        try:
            self.assertIsNone(head_reply(silent))
            self.assertIsNone(head_reply(half))
            authed.sendall(ask)
            self.assertEqual(head_reply(authed), 200)
        finally:
            for s in (authed, silent, half):
                s.close()
        self.assertCoreAlive(c)


class _Documents(httpserver.BaseHTTPRequestHandler):
    """Serves the bodies in `files` by path."""
    protocol_version = "HTTP/1.1"
    files = {}

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = self.files.get(self.path, b"")
        self.send_response(200 if self.path in self.files else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ControllerDeepDocuments(harness.CoreCase):
    """Documents nested 200,000 levels (400 KB) used to crash the core when
    their tree was freed; now each entry point refuses them as that entry's
    error and the core lives on."""

    def test_deep_documents_through_every_entry_point(self):
        deep_yaml = "proxies: " + "[" * 200000 + "]" * 200000 + "\n"
        deep_json = "[" * 200000 + "]" * 200000
        _Documents.files = {"/sub": deep_yaml.encode(), "/rules": ("payload: " + "[" * 200000 + "]" * 200000).encode()}
        base = serve_files(self, _Documents)
        port = free_port()
        providers = """
proxy-providers:
  sub:
    type: http
    url: {base}/sub
    path: ./proxies/sub.yaml
    interval: 0
rule-providers:
  deep:
    type: http
    behavior: classical
    format: yaml
    url: {base}/rules
    path: ./rules/deep.yaml
    interval: 0
""".format(base=base)
        good = controller_profile(port, extra=providers)
        c = self.core(good)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        # Each provider's bad document is its own error: the apply went on,
        # and no copy was saved for the next start to trip over. The profile
        # goes into effect at most 5 s into a load, so a slow one's error may
        # come after the controller opens.
        self.assertTrue(harness.until(lambda: "yaml: nesting too deep" in c.stderr(), 60, step=0.2),
                        c.stderr()[-3000:])
        for saved in ("proxies/sub.yaml", "rules/deep.yaml"):
            self.assertFalse(os.path.exists(os.path.join(c.home, saved)), saved)
        self.assertEqual(http(port, "/version")[0], 200)

        # The profile itself, through the request channel and the REST API.
        path = os.path.join(c.home, "deep.yaml")
        with open(path, "w") as f:
            f.write(deep_yaml)
        self.assertIn("yaml: nesting too deep", c.call("validateConfig", path))
        rec = c.request("getConfig", path)
        self.assertEqual(rec["code"], -1)
        self.assertIn("yaml: nesting too deep", rec["data"])
        bodies = {"yaml": json.dumps({"payload": deep_yaml}), "json": '{"payload": %s}' % deep_json,
                  "patch": '{"mode": %s}' % deep_json}
        for name, body in bodies.items():
            with open(os.path.join(self.work, name), "w") as f:
                f.write(body)

        def send(name, method):
            return http(port, "/configs", "--data-binary", "@" + os.path.join(self.work, name), method=method,
                        timeout=30)
        r = send("yaml", "PUT")
        self.assertEqual((r[0], json.loads(r[2])["message"]), (400, "yaml: nesting too deep"))
        self.assertEqual(send("json", "PUT")[0], 400)
        self.assertEqual(send("patch", "PATCH")[0], 400)
        self.assertEqual(c.call("updateConfig", '{"mode": %s}' % deep_json), "json: nesting too deep")
        c.write_profile(deep_yaml)
        self.assertIn("yaml: nesting too deep", c.setup())
        self.assertCoreAlive(c)
        # The built-in default is what runs after a failed apply; the core
        # still answers its channel.
        self.assertEqual(c.update(mode="direct"), "")
        self.assertCoreAlive(c)


def open_quoted_scalars():
    """A quoted scalar never closed, running over lines of hundreds of
    blanks, with or without a byte-order mark: such a text once killed the
    core from inside the YAML library's error report. (name, text, the
    error it reads as)."""
    shapes = []
    for n, quote, bom in ((450, '"', False), (500, '"', True), (1000, '"', False), (4000, '"', False),
                          (500, "'", False), (4000, "'", True)):
        pad = " " * n
        text = ("\ufeff" if bom else "") + "a:\n" + pad + quote + pad + "fo\n" + pad + "fo\n"
        kind = "double" if quote == '"' else "single"
        shapes.append(("%s %d%s" % (kind, n, " bom" if bom else ""), text,
                       "yaml: line 2: %s-quoted scalar without closing quote" % kind))
    return shapes


class ControllerOpenQuotedScalars(harness.CoreCase):
    """Each entry point that reads YAML from outside (the profile of
    setupConfig, PUT /configs, an HTTP proxy provider's body) answers such a
    text with its syntax error, and the core goes on serving."""

    def assertServes(self, c, mixed):
        self.assertCoreAlive(c)
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, harness.BODY), err + c.stderr()[-2000:])

    def test_profile_of_setup_config(self):
        c = self.core(None)
        c.init()
        for name, text, want in open_quoted_scalars():
            with self.subTest(shape=name):
                with open(os.path.join(c.home, "config.yaml"), "w", encoding="utf-8") as f:
                    f.write(text)
                self.assertIn(want, c.setup())
                self.assertCoreAlive(c)
        mixed = free_port()
        c.write_profile("mixed-port: %d\nrules:\n  - MATCH,DIRECT\n" % mixed)
        self.assertEqual(c.setup(), "")
        self.assertIs(c.call("startListener"), True)
        self.assertServes(c, mixed)

    def test_put_configs(self):
        port = free_port()
        c = self.core(controller_profile(port))
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        body = os.path.join(self.work, "body.json")
        for name, text, want in open_quoted_scalars():
            with self.subTest(shape=name):
                with open(body, "w") as f:
                    json.dump({"payload": text}, f)
                r = http(port, "/configs", "--data-binary", "@" + body, method="PUT", timeout=30)
                self.assertEqual((r[0], body_json(r)), (400, {"message": want}))
                self.assertEqual(http(port, "/version")[0], 200)
        self.assertCoreAlive(c)

    def test_http_proxy_provider_body(self):
        shapes = open_quoted_scalars()
        _Documents.files = {"/s%d" % i: text.encode() for i, (_, text, _) in enumerate(shapes)}
        base = serve_files(self, _Documents)
        mixed = free_port()
        providers = "".join("  s%d:\n    type: http\n    url: %s/s%d\n    path: ./proxies/s%d.yaml\n    interval: 0\n"
                            % (i, base, i, i) for i in range(len(shapes)))
        c = self.core("mixed-port: %d\nlog-level: info\nproxy-providers:\n%sproxy-groups:\n"
                      "  - name: subs\n    type: select\n    use: [%s]\n    proxies: [DIRECT]\n"
                      "rules:\n  - MATCH,DIRECT\n"
                      % (mixed, providers, ", ".join("s%d" % i for i in range(len(shapes)))))
        for i, (name, _, want) in enumerate(shapes):
            with self.subTest(shape=name):
                line = "initial proxy provider s%d error: %s" % (i, want)
                self.assertTrue(harness.until(lambda: line in c.stderr(), 10), c.stderr()[-3000:])
                # Nothing was saved for the next start to read again.
                self.assertFalse(os.path.exists(os.path.join(c.home, "proxies", "s%d.yaml" % i)))
        self.assertServes(c, mixed)


class ControllerRoutes(harness.CoreCase):
    def test_routes(self):
        port = free_port()
        extra = 'tuic-server:\n  enable: false\n  token: [tuic-token]\n  users: {alice: tuic-pass}\n'
        c = self.core(controller_profile(port, extra=extra))
        self.assertTrue(harness.wait_port(port, 5))

        def call(method, path, body=None):
            args = [] if body is None else ["--data-binary", body if isinstance(body, (str, bytes)) else json.dumps(body)]
            return http(port, path, *args, method=method)

        # Configuration: the general view without secrets, patches all or nothing.
        status, _, body = call("GET", "/configs")
        self.assertEqual(status, 200)
        self.assertNotIn(b"tuic-token", body)
        self.assertNotIn(b"tuic-pass", body)
        self.assertEqual(json.loads(body)["mode"], "rule")
        self.assertEqual(call("PATCH", "/configs", {"mode": "GLOBAL"})[0], 204)
        self.assertEqual(body_json(call("GET", "/configs"))["mode"], "global")
        r = call("PATCH", "/configs", {"log-level": "debug", "mode": "sideways"})
        self.assertEqual((r[0], body_json(r)), (400, {"message": "Body invalid"}))
        self.assertEqual(body_json(call("GET", "/configs"))["log-level"], "info")
        r = call("PUT", "/configs", {"path": "rel/config.yaml"})
        self.assertEqual((r[0], body_json(r)), (400, {"message": "path is not a absolute path"}))
        r = call("PUT", "/configs", {"path": "/etc/hostname"})
        self.assertEqual(r[0], 400)
        self.assertTrue(body_json(r)["message"].startswith(
            "path is not subpath of home directory or SAFE_PATHS: /etc/hostname \n allowed paths: ["))
        r = call("PUT", "/configs", {"payload": controller_profile(port).replace("rule\n", "direct\n") + "mode: direct\n"})
        self.assertEqual(r[0], 204, r)
        self.assertEqual(body_json(call("GET", "/configs"))["mode"], "direct")

        # Proxies and groups.
        self.assertIn("pick", body_json(call("GET", "/proxies"))["proxies"])
        self.assertEqual(call("GET", "/proxies/nope")[0], 404)
        r = call("PUT", "/proxies/pick", {"name": "nope"})
        self.assertEqual((r[0], body_json(r)), (400, {"message": "Selector update error: proxy not exist"}))
        r = call("PUT", "/proxies/out", {"name": "x"})
        self.assertEqual((r[0], body_json(r)), (400, {"message": "Must be a Selector"}))
        self.assertEqual(call("PUT", "/proxies/pick", {"name": "DIRECT"})[0], 204)
        self.assertEqual(body_json(call("GET", "/proxies/pick"))["now"], "DIRECT")
        self.assertEqual(body_json(call("DELETE", "/proxies/pick")), {"message": "Body invalid"})
        self.assertEqual(call("GET", "/proxies/out/delay?timeout=40000")[0], 400)
        r = call("GET", "/proxies/out/delay?timeout=0&url=http://127.0.0.1:1/")
        self.assertEqual((r[0], body_json(r)), (504, {"message": "Timeout"}))
        groups = body_json(call("GET", "/group"))["proxies"]
        self.assertEqual([g["name"] for g in groups if g["name"] == "pick"], ["pick"])
        self.assertIn("default", body_json(call("GET", "/providers/proxies"))["providers"])
        self.assertEqual(call("GET", "/providers/proxies/none")[0], 404)

        # Rules, connections, DNS, storage.
        rules = body_json(call("GET", "/rules"))["rules"]
        self.assertEqual((rules[0]["type"], rules[0]["proxy"], rules[0]["size"]), ("Match", "pick", -1))
        self.assertEqual(call("PATCH", "/rules/disable", {"x": True})[0], 400)
        self.assertEqual(call("PATCH", "/rules/disable", {"-1": True, "999999": True})[0], 204)
        self.assertIn("connections", body_json(call("GET", "/connections")))
        self.assertEqual(call("DELETE", "/connections/not-tracked")[0], 204)
        r = call("GET", "/dns/query?name=example.com")
        self.assertEqual((r[0], body_json(r)), (500, {"message": "DNS section is disabled"}))
        self.assertEqual(call("PUT", "/storage/k%20ey", {"a": [1, 2]})[0], 204)
        status, h, body = call("GET", "/storage/k%20ey")
        self.assertEqual((status, h["content-type"], json.loads(body)), (200, "application/json", {"a": [1, 2]}))
        self.assertEqual(call("GET", "/storage/never")[2], b"null")
        self.assertEqual(body_json(call("PUT", "/storage/k", "{not json")), {"message": "Body invalid"})
        big = os.path.join(self.work, "big.json")
        with open(big, "w") as f:
            f.write('"' + "x" * (1048576 - 2) + '"')
        self.assertEqual(http(port, "/storage/big", "--data-binary", "@" + big, method="PUT")[0], 204)
        with open(big, "a") as f:
            f.write(" ")
        r = http(port, "/storage/big", "--data-binary", "@" + big, method="PUT")
        self.assertEqual((r[0], body_json(r)), (413, {"message": "payload exceeds 1MB limit"}))
        self.assertEqual(call("PUT", "/storage/" + "k" * 65, "1")[0], 204)
        self.assertEqual(call("GET", "/storage/" + "k" * 65)[2], b"null")

    def run_on_channel(self, exe):
        """Starts `exe` with a request channel, as the desktop program does; (process, port, channel)."""
        port = free_port()
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(controller_profile(port))
        channel = socket.socket()
        channel.bind(("127.0.0.1", 0))
        channel.listen(2)
        channel.settimeout(20)
        self.addCleanup(channel.close)
        err = open(os.path.join(self.work, "core.stderr"), "wb")
        self.addCleanup(err.close)
        proc = subprocess.Popen([exe, str(channel.getsockname()[1])], stdout=err, stderr=err,
                                stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        conn, _ = channel.accept()
        self.addCleanup(conn.close)
        f = conn.makefile("rwb")
        for rid, method, data in (("1", "initCorvell", json.dumps({"home-dir": home, "version": 1, "key": ""})),
                                  ("2", "setupConfig", json.dumps({"selected-map": {}}))):
            f.write((json.dumps({"id": rid, "method": method, "data": data}) + "\n").encode())
            f.flush()
            while json.loads(f.readline()).get("id") != rid:
                pass
        self.assertTrue(harness.wait_port(port, 5))
        return proc, port, channel

    def test_restart_starts_the_same_command_line(self):
        proc, port, channel = self.run_on_channel(harness.CORE)
        r = http(port, "/restart", method="POST")
        self.assertEqual((r[0], body_json(r)), (200, {"status": "ok"}))
        self.assertEqual(proc.wait(timeout=10), 0)
        again, _ = channel.accept()  # the new process dials the same address back
        again.close()  # and ends when its request connection does

    def test_restart_whose_exec_fails_exits_1(self):
        # The running executable removed, as a package upgrade does.
        exe = os.path.join(self.work, "NimbraCore")
        shutil.copy2(harness.CORE, exe)
        proc, port, _ = self.run_on_channel(exe)
        os.unlink(exe)
        self.assertEqual(http(port, "/restart", method="POST")[0], 200)
        self.assertEqual(proc.wait(timeout=10), 1)
        with open(os.path.join(self.work, "core.stderr"), "rb") as f:
            self.assertIn(b"restarting: No such file or directory", f.read())


def tun_unavailable():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        return "needs root, /dev/net/tun and ip"
    return ""


@unittest.skipIf(tun_unavailable(), tun_unavailable())
class ControllerTunPatch(harness.CoreCase):
    """PATCH /configs "tun" re-creates the TUN inbound, in a namespace of the
    test's own; the controller is reached over its Unix socket."""

    def setUp(self):
        super().setUp()
        self.ns = "nctltun%d" % (os.getpid() % 100000)
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns])
        subprocess.run(["ip", "-n", self.ns, "link", "set", "lo", "up"], check=True)
        c = self.c = harness.Core(controller_profile(free_port(), extra="external-controller-unix: api.sock\n"),
                                  wrap=["ip", "netns", "exec", self.ns])
        self._closers.append(c.close)
        self.sock = os.path.join(c.home, "api.sock")
        self.assertTrue(harness.until(lambda: os.path.exists(self.sock), 10), c.stderr()[-3000:])

    def patch(self, body):
        r = http(0, "/configs", "--data-binary", json.dumps(body), method="PATCH", unix=self.sock, token=None)
        return r[0], body_json(r)

    def tun(self):
        return body_json(http(0, "/configs", unix=self.sock, token=None))["tun"]

    def device(self):
        return subprocess.run(["ip", "-n", self.ns, "link", "show", "nimptun0"], capture_output=True).returncode == 0

    def test_patch_starts_and_stops_the_tun(self):
        for bad in ({"stack": "bogus"}, {"enable": "yes"}, {"mtu": -1}, {"dns-hijack": "any:53"}, []):
            with self.subTest(bad=bad):
                self.assertEqual(self.patch({"mode": "global", "tun": bad}), (400, {"message": "Body invalid"}))
        self.assertEqual(body_json(http(0, "/configs", unix=self.sock, token=None))["mode"], "rule")
        self.assertFalse(self.tun()["enable"])

        on = {"enable": True, "device": "nimptun0", "stack": "system", "auto-route": False, "mtu": 1400,
              "inet4-address": ["10.9.9.1/30"]}
        self.assertEqual(self.patch({"tun": on}), (204, None))
        self.assertTrue(harness.until(self.device, 10), self.c.stderr()[-3000:])
        t = self.tun()
        self.assertEqual((t["enable"], t["device"], t["stack"], t["mtu"]), (True, "nimptun0", "System", 1400))
        self.assertNotEqual(t.get("inet4-address"), ["10.9.9.1/30"])  # not a patchable key
        self.assertNotIn("not available on this build", self.c.stderr())
        # {} switches it off: a missing "enable" is false; the rest stays.
        self.assertEqual(self.patch({"tun": {}}), (204, None))
        self.assertTrue(harness.until(lambda: not self.device(), 10))
        t = self.tun()
        self.assertEqual((t["enable"], t["device"], t["mtu"]), (False, "nimptun0", 1400))
        self.assertCoreAlive(self.c)


class RequestChannelUpdate(harness.CoreCase):
    def test_tun_without_a_required_key_keeps_the_keys_before_it(self):
        port = free_port()
        c = self.core(controller_profile(port))
        self.assertTrue(harness.wait_port(port, 5))
        rec = c.request("updateConfig", json.dumps({"log-level": "debug", "mode": "global", "tun": {"enable": True}}))
        self.assertEqual(rec["code"], -1, rec)
        self.assertTrue(rec["data"].startswith("internal panic: tun: missing required key "), rec)
        now = body_json(http(port, "/configs"))
        self.assertEqual((now["log-level"], now["mode"]), ("debug", "global"))
        self.assertFalse(now["tun"]["enable"])


class _Archives(httpserver.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    files = {}
    agents = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.agents.append(self.headers.get("User-Agent"))
        data = self.files.get(self.path)
        if data is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data) if self.path != "/dying" else 1 << 20))
        self.end_headers()
        self.wfile.write(data)
        if self.path == "/dying":  # the server goes away mid-download
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)


def serve_files(case, handler):
    """Serves `handler` on a loopback port for the test; its base URL."""
    srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    case.addCleanup(srv.server_close)
    case.addCleanup(srv.shutdown)
    return "http://127.0.0.1:%d" % srv.server_address[1]


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def zip_bomb(size):
    """One entry of `size` zero bytes, written a piece at a time."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("dist/big.bin", "w", force_zip64=True) as f:
            piece = bytes(1 << 20)
            for _ in range(size >> 20):
                f.write(piece)
    return buf.getvalue()


def tgz_bytes(entries):
    """Files (name, bytes); a value of ("->", target) makes a symbolic link."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple):
                info.type, info.linkname = tarfile.SYMTYPE, data[1]
                t.addfile(info)
                continue
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class ControllerUpdaters(harness.CoreCase):
    def test_web_ui_install_refusals_and_core_update_key(self):
        _Archives.files = {
            "/good.zip": zip_bytes([("dist/index.html", b"<h1>dash</h1>"), ("dist/assets/app.js", b"app()")]),
            "/evil.tgz": tgz_bytes([("ok.txt", b"ok"), ("../escape.txt", b"bad")]),
            "/dying": b"PK\x03\x04" + b"x" * 100,
            "/bomb.zip": zip_bomb(300 << 20),
            "/many.zip": zip_bytes([("dist/%d" % i, b"") for i in range(20001)]),
            "/link.tgz": tgz_bytes([("index.html", ("->", "/etc/passwd"))]),
            "/noindex.zip": zip_bytes([("dist/readme.txt", b"no page")]),
        }
        base = serve_files(self, _Archives)
        port = free_port()

        def profile(url):
            return controller_profile(port, extra="external-ui: dash\nexternal-ui-url: %s\n" % url)
        # A configured dashboard that is missing is installed by the apply,
        # its single top folder lifted.
        c = self.core(profile(base + "/good.zip"))
        self.assertTrue(harness.wait_port(port, 5))
        ui = os.path.join(c.home, "dash")
        with open(os.path.join(ui, "index.html"), "rb") as f:
            self.assertEqual(f.read(), b"<h1>dash</h1>")
        self.assertEqual(stat.S_IMODE(os.stat(ui).st_mode), 0o755)
        status, h, body = http(port, "/ui", token=None)
        self.assertEqual((status, h["location"]), (307, "/ui/"))
        self.assertEqual(http(port, "/ui/", token=None)[2], b"<h1>dash</h1>")
        self.assertEqual(http(port, "/ui/assets/app.js", token=None)[2], b"app()")
        self.assertEqual(http(port, "/ui/..%2f..%2fcore.stderr", token=None)[0], 404)

        for path, text in (("/evil.tgz", "invalid file path: "), ("/dying", "can't download file"),
                           ("/bomb.zip", "archive unpacks to more than 268435456 bytes"),
                           ("/many.zip", "archive holds more than 20000 entries"),
                           ("/link.tgz", "archive holds no regular file"),
                           ("/noindex.zip", "archive has no index.html at its root")):
            r = http(port, "/configs", "--data-binary", json.dumps({"payload": profile(base + path)}), method="PUT")
            self.assertEqual(r[0], 204, r)
            r = http(port, "/upgrade/ui", method="POST", timeout=20)
            self.assertEqual(r[0], 500, r)
            self.assertIn(text, json.loads(r[2])["message"])
            with open(os.path.join(ui, "index.html"), "rb") as f:
                self.assertEqual(f.read(), b"<h1>dash</h1>")
        self.assertFalse(os.path.exists(os.path.join(c.home, "escape.txt")))
        self.assertFalse(os.path.exists(os.path.join(c.home, "downloadUI.tmp")))
        version = json.loads(http(port, "/version")[2])["version"]
        self.assertEqual(set(_Archives.agents), {"quorra/" + version})

        # Without a built-in verification key the core never replaces itself.
        r = http(port, "/upgrade?force=true", method="POST")
        self.assertEqual((r[0], json.loads(r[2])), (500, {"message": "core update needs a verification key"}))


class _GeoFiles(httpserver.BaseHTTPRequestHandler):
    """Data files with an entity tag and a date; a matching If-None-Match
    answers 304."""
    protocol_version = "HTTP/1.1"
    files = {}  # path: (body, etag)
    seen = []  # (path, headers)
    modified = "Wed, 01 Jan 2025 00:00:00 GMT"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.seen.append((self.path, dict(self.headers)))
        body, etag = self.files[self.path]
        same = self.headers.get("If-None-Match") == etag
        self.send_response(304 if same else 200)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", self.modified)
        self.send_header("Content-Length", "0" if same else str(len(body)))
        self.end_headers()
        if not same:
            self.wfile.write(body)


def geoip(code):
    """A GeoIP list with one code and one CIDR (1.2.3.0/24)."""
    cidr = test_resources.pb_field(1, b"\x01\x02\x03\x00") + b"\x10\x18"
    return test_resources.pb_field(1, test_resources.pb_field(1, code.encode()) + test_resources.pb_field(2, cidr))


class ControllerGeoUpdate(harness.CoreCase):
    def test_validators_304_and_files_without_cn(self):
        site, ip = test_resources.geosite("CN", "example.cn"), geoip("CN")
        _GeoFiles.files = {"/site.dat": (site, '"s1"'), "/ip.dat": (ip, '"i1"')}
        _GeoFiles.seen = []
        base = serve_files(self, _GeoFiles)
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        for name, data in (("GeoSite.dat", site), ("GeoIP.dat", ip)):
            with open(os.path.join(home, name), "wb") as f:
                f.write(data)
        port = free_port()
        extra = ("geodata-mode: true\ngeox-url:\n  geosite: %s/site.dat\n  geoip: %s/ip.dat\n" % (base, base))
        text = controller_profile(port, extra=extra)
        c = self.core(text, home=home)
        c.write_profile(text.replace("  - MATCH,pick", "  - GEOSITE,cn,REJECT\n  - GEOIP,cn,REJECT,no-resolve\n"
                                                       "  - MATCH,pick"))
        self.assertEqual(c.setup(), "")
        self.assertTrue(harness.wait_port(port, 5))

        def update():
            r = http(port, "/configs/geo", method="POST", timeout=20)
            return r[0], body_json(r)

        def sent(path):
            return [h for p, h in _GeoFiles.seen if p == path]

        def content(name):
            with open(os.path.join(home, name), "rb") as f:
                return f.read()
        self.assertEqual(update(), (204, None))
        self.assertNotIn("If-None-Match", sent("/site.dat")[-1])
        # The copy on disk is the one served: the second asks with its validators.
        self.assertEqual(update(), (204, None))
        for path, etag in (("/site.dat", '"s1"'), ("/ip.dat", '"i1"')):
            h = sent(path)[-1]
            self.assertEqual((h.get("If-None-Match"), h.get("If-Modified-Since")), (etag, _GeoFiles.modified))
        # Files without the "CN" list are refused and the ones in place stay.
        for path, name, label, body in (("/ip.dat", "GeoIP.dat", "GeoIP", geoip("US")),
                                        ("/site.dat", "GeoSite.dat", "GeoSite", test_resources.geosite("US", "x.us"))):
            with self.subTest(label):
                kept = content(name)
                _GeoFiles.files[path] = (body, '"no-cn"')
                status, reply = update()
                self.assertEqual(status, 500)
                self.assertTrue(reply["message"].startswith("invalid %s database file: " % label), reply)
                self.assertEqual(content(name), kept)
                _GeoFiles.files[path] = (kept, '"back"')
        # A changed file is written.
        fresh = test_resources.geosite("CN", "other.cn")
        _GeoFiles.files["/site.dat"] = (fresh, '"s2"')
        self.assertEqual(update(), (204, None))
        self.assertEqual(content("GeoSite.dat"), fresh)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
