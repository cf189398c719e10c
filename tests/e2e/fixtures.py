"""Fixtures the protocol suites share: a UDP echo and a SOCKS5 UDP round
trip through the core, a case with certificates below the core's home, the
profile of a selector group over the proxies under test, a recording relay
in front of a server, what a server answers (or does not) to a prober, and
an HTTP server of a fixed body (a subscription) with the provider fetching
it."""
import http.server
import os
import socket
import ssl
import struct
import subprocess
import threading

import datagrams
import harness

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")


class UdpEcho:
    """Echoes datagrams on one address (127.0.0.1 unless given)."""

    def __init__(self, host="127.0.0.1"):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind((host, 0))
        self.port = self.s.getsockname()[1]
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while True:
            try:
                data, peer = self.s.recvfrom(65536)
                self.s.sendto(data, peer)
            except OSError:
                return

    def close(self):
        self.s.close()


# TCP and UDP echoes on one address (argv[1]) and ports (the rest). The
# sockets open in the order of the ports, UDP first, so the last port's TCP
# listener standing means every echo does.
ECHO_SERVER = r"""
import socket, sys, threading
host = sys.argv[1]
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
def udp(u):
    while True:
        d, a = u.recvfrom(65536)
        u.sendto(d, a)
def serve(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d:
                return
            c.sendall(d)
def accept(s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for p in sys.argv[2:]:
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.bind((host, int(p)))
    threading.Thread(target=udp, args=(u,), daemon=True).start()
    s = socket.socket(fam)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(p)))
    s.listen(16)
    threading.Thread(target=accept, args=(s,), daemon=True).start()
threading.Event().wait()
"""


def socks5_echo(proxy_port, host, port, payload, timeout=5.0):
    """A SOCKS5 CONNECT to an echo; what came back of payload. The payload
    is sent beside the reading, so a large one never waits on the buffers
    along the way to hold all of it."""
    s = harness.socks5_connect(proxy_port, host, port, timeout=timeout)
    with s:
        failed = []

        def send():
            try:
                s.sendall(payload)
            except OSError as e:
                failed.append(e)

        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        got = bytearray()
        try:
            while len(got) < len(payload):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        finally:
            sender.join(timeout)
        if failed and len(got) < len(payload):
            raise failed[0]
        return bytes(got)


def socks5_udp_round_trip(proxy_port, host, port, payload, timeout=5.0, as_ip=False):
    """UDP ASSOCIATE, one datagram to host:port (a name, or with as_ip an
    IPv4 address), the answer's payload."""
    ctl = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    try:
        ctl.sendall(b"\x05\x01\x00")
        if harness.recv_exact(ctl, 2) != b"\x05\x00":
            raise OSError("socks5: method refused")
        ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        head = harness.recv_exact(ctl, 4)
        if head[1] != 0 or head[3] != 1:
            raise OSError("socks5: associate reply %r" % head)
        relay = harness.recv_exact(ctl, 6)
        relay_addr = (socket.inet_ntoa(relay[:4]), struct.unpack(">H", relay[4:])[0])
        if relay_addr[0] == "0.0.0.0":
            relay_addr = ("127.0.0.1", relay_addr[1])
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(timeout)
        try:
            if as_ip:
                hdr = b"\x00\x00\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port)
            else:
                hdr = b"\x00\x00\x00\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)
            u.sendto(hdr + payload, relay_addr)
            data, _ = u.recvfrom(65536)
        finally:
            u.close()
        alen = {1: 4, 4: 16}.get(data[3])
        off = 4 + (alen if alen is not None else 1 + data[4]) + 2
        return data[off:]
    finally:
        ctl.close()


class ContentServer:
    """An HTTP server on 127.0.0.1 answering a GET of a path in `bodies`
    with its bytes (any other path with `default`, which may be replaced at
    will, or 404 while that is None), counting the requests per path."""

    def __init__(self, bodies=None, default=None):
        bodies = dict(bodies or {})
        self.default = default
        self.asked = {}
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with outer.lock:
                    outer.asked[self.path] = outer.asked.get(self.path, 0) + 1
                body = bodies.get(self.path, outer.default)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def count(self, path):
        with self.lock:
            return self.asked.get(path, 0)

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


def serve_body(body):
    """An HTTP server on 127.0.0.1 answering every GET with body (a
    subscription, say); (its close function, its port)."""
    srv = ContentServer(default=body)
    return srv.close, srv.port


def subscription_group(port, extra=""):
    """The profile's proxy provider "sub" fetching http://127.0.0.1:port/sub
    once (`extra` adds keys to it), and the select group "sel" over it."""
    return """proxy-providers:
  sub:
    type: http
    url: http://127.0.0.1:%d/sub
    path: ./proxies/sub.txt
    interval: 0
%sproxy-groups:
  - {name: sel, type: select, use: [sub]}
""" % (port, extra)


class BlobSource:
    """A TCP listener on `host` that sends `size` bytes of a pattern to the
    first client and closes."""

    def __init__(self, host, size):
        self.blob = bytes(range(256)) * (size // 256)
        self.s = socket.socket()
        self.s.bind((host, 0))
        self.s.listen(4)
        self.port = self.s.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.s.accept()
        except OSError:
            return
        conn.sendall(self.blob)
        conn.close()

    def close(self):
        self.s.close()


def socks5_download(proxy_port, host, port, timeout=60):
    """Everything a TCP source sends through a SOCKS5 proxy."""
    s = harness.socks5_connect(proxy_port, host, port, timeout=timeout)
    got = bytearray()
    while True:
        d = s.recv(1 << 16)
        if not d:
            break
        got += d
    s.close()
    return bytes(got)


def udp_gets_through(proxy_port, host, port, label, tries=20):
    """Whether one of `tries` datagrams makes the round trip (on a lossy path
    a lost datagram stays lost)."""
    for i in range(tries):
        data = b"%s %d" % (label.encode(), i)
        try:
            if socks5_udp_round_trip(proxy_port, host, port, data, timeout=1.0, as_ip=True) == data:
                return True
        except OSError:
            continue
    return False


class CertCase(harness.CoreCase):
    """A core case whose home holds a certificate authority and server
    certificates (the core reads certificates only below its home), with a
    UDP echo."""

    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.home, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)

    def pem(self, name):
        return os.path.join(self.pki, name)


def proxy_names(proxies):
    """The names of proxy entries written as "  - name: <name>\n    ..."."""
    return [p.split("name: ", 1)[1].split("\n", 1)[0] for p in proxies]


def selector_profile(mixed, proxies, listeners=None, rules=(), names=None, head="", log_level="info"):
    """A profile with a mixed port, the proxy entries as a select group
    "sel" (over `names`, else the proxies' own names), the listener entries
    when given, and `rules` before MATCH,sel; `head` adds top-level keys."""
    names = proxy_names(proxies) if names is None else names
    text = "mixed-port: %d\nmode: rule\nlog-level: %s\n%s" % (mixed, log_level, head)
    if listeners is not None:
        text += "listeners:\n%s" % ("".join(listeners) or "  []\n")
    text += "proxies:\n%s" % ("".join(proxies) or "  []\n")
    text += "proxy-groups:\n  - name: sel\n    type: select\n    proxies: [%s]\n" % ", ".join(names)
    text += "rules:\n" + "".join("  - %s\n" % r for r in list(rules) + ["MATCH,sel"])
    return text


class SelectorCase(harness.CoreCase):
    """A core whose mixed port takes requests to the selector "sel" over the
    proxies under test (selector_profile), and the checks the protocol
    suites run through it."""

    def start_selector(self, proxies, listeners=None, rules=(), **profile):
        self.mixed = harness.free_port()
        self.c = self.core(selector_profile(self.mixed, proxies, listeners, list(rules), **profile))
        return self.c

    def fetch(self, timeout=10):
        return harness.curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=timeout)

    def assert_each_proxy_carries(self, c, names, echo_port=None, label=b"", as_ip=False, tail=2000):
        """Through each proxy in turn: requests in a row (with stream reuse
        or multiplexing they share a connection), then, given an echo, one
        datagram of label and the proxy's name."""
        for name in names:
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                for _ in range(3):
                    rc, body, err = self.fetch()
                    self.assertEqual((rc, body), (0, harness.BODY), err + c.stderr()[-tail:])
                if echo_port is not None:
                    payload = label + name.encode()
                    got = socks5_udp_round_trip(self.mixed, "127.0.0.1", echo_port, payload, as_ip=as_ip)
                    self.assertEqual(got, payload, c.stderr()[-tail:])

    def assert_only_right_proxy_carries(self, c, wrong, right, timeout=3):
        """The proxies in wrong bring nothing of the origin's body (given up
        after timeout: a server may hold a failed stream open without a
        word); right then does."""
        for name in wrong:
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                rc, body, _ = self.fetch(timeout=timeout)
                self.assertNotEqual(body, harness.BODY)
        c.change_proxy("sel", right)
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, harness.BODY), err)

    def assert_bulk_and_bursts(self, c, names):
        """A bulk download whole through each proxy in turn, then a burst of
        datagrams (those a sealed frame of 16 KB holds) back in order."""
        echo = UdpEcho()
        self.addCleanup(echo.close)
        bulk = datagrams.BulkOrigin()
        self.addCleanup(bulk.close)
        for name in names:
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                self.assertEqual(datagrams.bulk_digest(self.mixed, bulk.port), (bulk.size, bulk.digest))
        sizes = [n for n in datagrams.SEALED_SIZES if n <= 16000]
        self.assertEqual(datagrams.udp_burst(self.mixed, echo.port, sizes), sizes)

    def assert_no_answer(self, port, probes, timeout=10):
        """Each probe (name, bytes) sent and half-closed gets the close and
        not a byte back."""
        for what, data in probes:
            with self.subTest(what):
                with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                    s.sendall(data)
                    s.shutdown(socket.SHUT_WR)
                    self.assertEqual(harness.read_to_end(s), b"")


def answer(port, data, timeout=5):
    """Sends data, half-closes, returns what comes back before the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            # A server that stopped reading may have reset the stream already.
            s.shutdown(socket.SHUT_WR)
            return harness.read_to_end(s)
        except OSError:
            return b""


def udp_round_trip_v4(proxy_port, port, payload):
    """One datagram to 127.0.0.1:port as an IPv4 address (trojan frames carry
    IPs only) through a SOCKS5 port; the answer's payload."""
    return socks5_udp_round_trip(proxy_port, "127.0.0.1", port, payload, as_ip=True)


def assert_silent(case, port, cafile, probes):
    """Each probe (name, bytes, half-close) over TLS gets no byte back."""
    ctx = ssl.create_default_context(cafile=cafile)
    for what, data, half_close in probes:
        with case.subTest(probe=what):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    s.sendall(data)
                    got = b""
                    if half_close:
                        # close_notify ends the input; an answer would come
                        # back as data after it.
                        try:
                            s.unwrap()
                        except (ssl.SSLError, OSError) as e:
                            if "application data" in str(e).lower():
                                got = b"application data"
                    else:
                        try:
                            while True:
                                chunk = s.recv(4096)
                                if not chunk:
                                    break
                                got += chunk
                        except (ssl.SSLError, OSError):
                            pass
                    case.assertEqual(got, b"", "the server answered: %s" % what)


def close_order(port, probes, gap=1.0, wait=45):
    """Connects once per (name, bytes) probe, `gap` seconds apart, sends the
    bytes and reads until the server closes; the names in the order the
    closes came ("(still open)" added to one that outlived `wait`)."""
    closed = []
    lock = threading.Lock()

    def probe(name, data):
        s = socket.create_connection(("127.0.0.1", port), timeout=wait)
        try:
            s.sendall(data)
            harness.read_to_end(s)
        except socket.timeout:
            name += " (still open)"
        except OSError:
            pass
        finally:
            s.close()
        with lock:
            closed.append(name)

    threads = []
    for name, data in probes:
        t = threading.Thread(target=probe, args=(name, data), daemon=True)
        t.start()
        threads.append(t)
        threading.Event().wait(gap)
    for t in threads:
        t.join(wait + 15)
    return closed


class Tee:
    """Forwards one TCP connection at a time to `port`, keeping the first
    bytes the client sent (with `whole`, every byte it sent)."""

    def __init__(self, port, whole=False):
        self.port = port
        self.whole = whole
        self.first = []
        self.server_closed = 0  # connections the server side has ended
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(16)
        self.listen_port = self.lsock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _pump(self, a, b, record):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                if record is not None and (self.whole or not record):
                    record.append(d)
                b.sendall(d)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if record is None:
            self.server_closed += 1

    def _run(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            u = socket.create_connection(("127.0.0.1", self.port))
            rec = []
            self.first.append(rec)
            threading.Thread(target=self._pump, args=(c, u, rec), daemon=True).start()
            threading.Thread(target=self._pump, args=(u, c, None), daemon=True).start()

    def close(self):
        self.lsock.close()
