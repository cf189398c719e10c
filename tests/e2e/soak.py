"""A soak of one core under mixed traffic, reloads, group switches and
upstream kills, with real peers: Debian's ss-server, v2ray (VMess and
VLESS over TLS), trojan, dante and dnsmasq, and a second core serving
Hysteria2 and TUIC.

The core's profile routes each origin port to one route (a proxy, a group,
DIRECT or REJECT) and fake-ip names to a group. Workers drive flows of
1 KiB to 8 MiB through the mixed port: HTTP proxy requests (some kept
alive), CONNECT, SOCKS5 by address and by name, fake-ip, uploads, DNS
queries and SOCKS5 UDP echoes. Every body is checked by its SHA-256, every
datagram against what was sent. Meanwhile the profile is put again
(PUT /configs), groups switch (PUT /proxies/<group>) and upstreams are
killed and started again on their ports.

A failed flow is classed by what happened on its route while it ran: an
upstream it may have used was killed (expected), or not: that fails the
soak, with the flow's details. A SOCKS5 UDP association sends to the relay
its reply names (half of them name their client port in the request, half
send 0.0.0.0:0); a datagram whose echo did not come back to its first send
is counted lost, by route: none may be lost on DIRECT but while a profile
is being put (the core drops the datagrams that come during an apply:
counted apart), and the loss of UDP over QUIC (the Hysteria2 and TUIC
routes, which carry datagrams unreliably) is counted apart. The core's resident size, descriptors
and threads are sampled and reported; after the last flow its descriptors
must come back to what it held before the first.

SOAK_SECONDS (default 60) is how long the flows run; SOAK_WORKERS (16)
how many run at once. Usage: soak.py --core build/test/core/NimbraCore
"""
import argparse
import hashlib
import json
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import harness
from fixtures import MAKE_CERTS
from harness import free_port

ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
TUIC_USER = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
# Every wait is for an event; these only bound a hang.
IO_TIMEOUT = 60.0

# ------------------------------------------------------------- the bytes

BLOCK = random.Random(55).randbytes(65521)
TWICE = BLOCK + BLOCK


def pieces(size, seed):
    """`size` bytes: the block rotated by the seed, repeated."""
    off = seed % len(BLOCK)
    one = memoryview(TWICE)[off:off + len(BLOCK)]
    left = size
    while left:
        n = min(left, len(BLOCK))
        yield one[:n]
        left -= n


def digest(size, seed):
    h = hashlib.sha256()
    for p in pieces(size, seed):
        h.update(p)
    return h.hexdigest()


def first_difference(got, size, seed):
    """Where the bytes first differ from what was sent (for the report)."""
    pos = 0
    for p in pieces(size, seed):
        chunk = got[pos:pos + len(p)]
        if chunk != p:
            for i, (a, b) in enumerate(zip(chunk, p)):
                if a != b:
                    return pos + i
            return pos + len(chunk)
        pos += len(p)
    return pos


def pick_size(rng):
    """1 KiB to 8 MiB, even on a log scale."""
    return int(1024 * 2 ** (rng.random() * 13))


# ------------------------------------------------------------ the origin

class Origin:
    """HTTP/1.1 on one port: GET /b/<size>/<seed> sends the pattern,
    POST /u answers "<count> <SHA-256>" of the body; connections are kept
    alive. The same port echoes UDP datagrams."""

    def __init__(self, port):
        self.port = port
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", port))
        self.lsock.listen(4096)
        self.usock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.usock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        self.usock.bind(("127.0.0.1", port))
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._echo, daemon=True).start()

    def _echo(self):
        while True:
            try:
                d, a = self.usock.recvfrom(65536)
                self.usock.sendto(d, a)
            except OSError:
                return

    def _accept(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(IO_TIMEOUT * 5)
        r = c.makefile("rb")
        try:
            while True:
                line = r.readline(4096)
                if not line:
                    return
                method, path, _ = line.decode("latin-1").split(" ", 2)
                length = 0
                close = False
                while True:
                    h = r.readline(8192)
                    if h in (b"\r\n", b"\n", b""):
                        break
                    k, _, v = h.decode("latin-1").partition(":")
                    k = k.strip().lower()
                    if k == "content-length":
                        length = int(v)
                    elif k == "connection" and v.strip().lower() == "close":
                        close = True
                if method == "GET" and path.startswith("/b/"):
                    _, _, size, seed = path.split("/")
                    size, seed = int(size), int(seed)
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream"
                              b"\r\n\r\n" % size)
                    for p in pieces(size, seed):
                        c.sendall(p)
                elif method == "POST":
                    h = hashlib.sha256()
                    left = length
                    while left:
                        d = r.read(min(left, 1 << 16))
                        if not d:
                            return
                        h.update(d)
                        left -= len(d)
                    body = b"%d %s" % (length, h.hexdigest().encode())
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                else:
                    c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                if close:
                    return
        except (OSError, ValueError):
            return
        finally:
            r.close()
            c.close()


# --------------------------------------------------------------- the peers

class Upstream:
    """A peer process on a fixed port that can be killed and started again
    there. `ready` tells when it serves (a TCP port open, or a line in the
    log of a core)."""

    def __init__(self, name, work, argv, port, ready=None):
        self.name, self.argv, self.port = name, argv, port
        self.log_path = os.path.join(work, "%s.log" % name)
        self.ready = ready or (lambda: self._tcp_open())
        self.proc = None
        self.starts = 0

    def _tcp_open(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def start(self):
        # A peer that cannot bind its port yet (the killed one's sockets
        # not yet given back) ends: it is started again.
        for _ in range(20):
            self.starts += 1
            with open(self.log_path, "ab") as log:
                log.write(b"---- start %d\n" % self.starts)
                log.flush()
                self.proc = subprocess.Popen(self.argv, stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            harness.until(lambda: self.proc.poll() is not None or self.ready(), 120, 0.05)
            if self.proc.poll() is None and self.ready():
                return
            self.kill()
            time.sleep(0.5)
        raise RuntimeError("%s does not start: %s" % (self.name, self.tail()))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()

    def tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-2000:].decode(errors="replace")
        except OSError:
            return ""


class SecondCore(Upstream):
    """The second core, serving Hysteria2 and TUIC; one process for both."""

    def __init__(self, work, profile, hy2, tuic):
        super().__init__("hy2+tuic", work, [], hy2)
        self.profile, self.hy2, self.tuic = profile, hy2, tuic
        self.home = os.path.join(work, "second")
        self.core = None

    def start(self):
        self.starts += 1
        self.core = harness.Core(self.profile, home=self.home)
        self.proc = self.core.proc
        want = ["Hysteria2[hy-in] proxy listening", "Tuic[tuic-in] proxy listening"]
        if not harness.until(lambda: all(w in self.core.stderr() for w in want), 120, 0.05):
            raise RuntimeError("the second core does not serve: %s" % self.core.stderr()[-3000:])

    def kill(self):
        if self.core is not None:
            self.core.proc.kill()
            self.core.proc.wait()
            self.core.close()
            self.core = None

    def tail(self):
        return self.core.stderr()[-2000:] if self.core else ""


def dnsmasq(work, port):
    return Upstream("dnsmasq", work, [
        "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=%d" % port,
        "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
        "--address=/example.test/127.0.0.1", "--address=/localhost/127.0.0.1",
        "--pid-file=" + os.path.join(work, "dnsmasq.pid"), "--user=root"], port,
        ready=lambda: _dns_answers(port))


def _dns_answers(port):
    try:
        return dns_ask(port, "probe.example.test", tries=1, timeout=0.5) == ["127.0.0.1"]
    except (OSError, FlowError):
        return False


def descriptor_kinds(pid):
    """The process's descriptors by kind: sockets by protocol and state
    (from /proc/net), pipes, the rest by what they link to."""
    kinds, inodes = {}, {}
    for proto in ("tcp", "tcp6", "udp", "udp6", "unix"):
        try:
            with open("/proc/%d/net/%s" % (pid, proto)) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if proto == "unix":
                if len(cols) >= 7:
                    inodes[cols[6]] = "unix"
            elif proto.startswith("udp") and len(cols) >= 10:
                # By the address bound: a SOCKS5 association's relay is on
                # the mixed port's, outbound sockets are on any.
                host = cols[1].split(":")[0]
                bound = socket.inet_ntoa(struct.pack("<I", int(host, 16))) if len(host) == 8 else "v6"
                peer = int(cols[2].split(":")[1], 16)
                inodes[cols[9]] = "udp on %s%s" % (bound, " to port %d" % peer if peer else "")
            elif len(cols) >= 10:
                inodes[cols[9]] = "tcp %s" % ("listen" if cols[3] == "0A" else "established" if cols[3] == "01"
                                              else "state " + cols[3])
    try:
        names = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return {}
    for n in names:
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, n))
        except OSError:
            continue
        if link.startswith("socket:["):
            kind = inodes.get(link[8:-1], "socket")
        else:
            kind = link.split(":")[0] if ":" in link else "file"
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def listen_overflows():
    """The machine's count of connections its listeners' queues had no room
    for (TcpExt ListenOverflows): such a connection waits for the SYN or
    SYN-ACK to be sent again, seconds later, which a failure's report
    should show."""
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return 0
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            row = dict(zip(names.split()[1:], values.split()[1:]))
            return int(row.get("ListenOverflows", 0))
    return 0


def write_json(work, name, conf):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


# ------------------------------------------------------------- the clients

class FlowError(Exception):
    pass


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            raise FlowError("closed after %d of %d bytes" % (len(out), n))
        out += d
    return bytes(out)


def read_head(s, what="response head"):
    buf = b""
    while b"\r\n\r\n" not in buf:
        try:
            d = s.recv(4096)
        except socket.timeout:
            raise FlowError("no %s in %ds (%d bytes)" % (what, IO_TIMEOUT, len(buf)))
        if not d:
            raise FlowError("closed before the %s (%d bytes: %r)" % (what, len(buf), buf[:200]))
        buf += d
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for ln in lines[1:]:
        k, _, v = ln.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, rest, head


def read_body(s, length, rest):
    """Reads length bytes (rest came with the head); their count, SHA-256
    and the bytes when short enough to locate a fault."""
    h = hashlib.sha256(rest)
    n = len(rest)
    kept = bytearray(rest) if length <= (1 << 20) else None
    while n < length:
        try:
            d = s.recv(min(1 << 16, length - n))
        except socket.timeout:
            raise FlowError("body stalled at %d of %d bytes for %ds" % (n, length, IO_TIMEOUT))
        if not d:
            raise FlowError("body cut at %d of %d bytes" % (n, length))
        h.update(d)
        n += len(d)
        if kept is not None:
            kept += d
    return h.hexdigest(), kept


def get_blob(s, flow, host, absolute_port=None, keep=False):
    """One GET of the flow's blob on s (absolute-form when through the HTTP
    proxy); checks status, length and digest."""
    path = "/b/%d/%d" % (flow.size, flow.seed)
    target = "http://%s:%d%s" % (host, absolute_port, path) if absolute_port else path
    # A proxy keeps the client's connection when asked to, as clients ask.
    ask = ("Proxy-Connection: keep-alive\r\n" if absolute_port else "") if keep else "Connection: close\r\n"
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (target, host, ask)).encode())
    status, headers, rest, head = read_head(s)
    if status != 200:
        raise FlowError("status %d: %r" % (status, head[:300]))
    length = int(headers.get("content-length", "-1"))
    if length != flow.size:
        raise FlowError("content-length %d, sent %d" % (length, flow.size))
    got, kept = read_body(s, length, rest)
    if got != digest(flow.size, flow.seed):
        where = first_difference(kept, flow.size, flow.seed) if kept is not None else "?"
        raise FlowError("WRONG BYTES: SHA-256 differs (first wrong byte at %s)" % where)
    flow.bytes += flow.size
    return headers.get("connection", "").lower() != "close"


def post_blob(s, flow, host, absolute_port=None):
    path = "/u"
    target = "http://%s:%d%s" % (host, absolute_port, path) if absolute_port else path
    s.sendall(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        target, host, flow.size)).encode())
    failed = []

    def send():
        try:
            for p in pieces(flow.size, flow.seed):
                s.sendall(p)
        except OSError as e:
            failed.append(e)

    t = threading.Thread(target=send, daemon=True)
    t.start()
    status, headers, rest, head = read_head(s)
    t.join(IO_TIMEOUT)
    if status != 200:
        raise FlowError("status %d: %r" % (status, head[:300]))
    body = rest
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        d = s.recv(4096)
        if not d:
            break
        body += d
    want = "%d %s" % (flow.size, digest(flow.size, flow.seed))
    if body.decode(errors="replace") != want:
        raise FlowError("WRONG BYTES: the origin read %r, sent %r" % (body[:100], want))
    flow.bytes += flow.size


def socks_connect(mixed, host, port):
    s = socket.create_connection(("127.0.0.1", mixed), timeout=IO_TIMEOUT)
    try:
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            raise FlowError("socks5: method refused")
        try:
            addr = b"\x01" + socket.inet_aton(host)
        except OSError:
            addr = b"\x03" + bytes([len(host)]) + host.encode()
        s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", port))
        head = recv_exact(s, 4)
        if head[1] != 0:
            raise FlowError("socks5 reply %d" % head[1])
        alen = {1: 4, 4: 16}.get(head[3])
        if alen is None:
            alen = recv_exact(s, 1)[0]
        recv_exact(s, alen + 2)
        return s
    except BaseException:
        s.close()
        raise


def http_connect(mixed, host, port):
    s = socket.create_connection(("127.0.0.1", mixed), timeout=IO_TIMEOUT)
    try:
        s.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host.encode(), port, host.encode(), port))
        status, _, rest, head = read_head(s, "CONNECT answer")
        if status != 200 or rest:
            raise FlowError("CONNECT: %r" % head[:200])
        return s
    except BaseException:
        s.close()
        raise


def dns_ask(port, name, tries=3, timeout=IO_TIMEOUT / 3):
    """The A answers to one UDP query (sent again, up to `tries`, when no
    answer came)."""
    qid = random.randrange(1 << 16)
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00" + struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        for _ in range(tries):
            s.sendto(q, ("127.0.0.1", port))
            try:
                while True:
                    data, _ = s.recvfrom(4096)
                    if data[:2] == q[:2]:
                        return _a_records(data)
            except socket.timeout:
                continue
        raise FlowError("dns: no answer to %s in %d tries" % (name, tries))
    finally:
        s.close()


def _a_records(data):
    _, flags, qd, an, _, _ = struct.unpack(">HHHHHH", data[:12])
    off = 12

    def skip(off):
        while True:
            b = data[off]
            if b == 0:
                return off + 1
            if b & 0xC0 == 0xC0:
                return off + 2
            off += b + 1

    for _ in range(qd):
        off = skip(off) + 4
    out = []
    for _ in range(an):
        off = skip(off)
        rtype, _, _, rdlen = struct.unpack(">HHIH", data[off:off + 10])
        off += 10
        if rtype == 1 and rdlen == 4:
            out.append(socket.inet_ntoa(data[off:off + 4]))
        off += rdlen
    if flags & 0xF:
        raise FlowError("dns: rcode %d" % (flags & 0xF))
    return out


# ---------------------------------------------------------------- the soak

class Flow:
    def __init__(self, n, kind, route, size, seed):
        self.n, self.kind, self.route, self.size, self.seed = n, kind, route, size, seed
        self.start = self.end = 0.0
        self.bytes = 0
        self.datagrams = 0
        self.lost = 0  # datagrams whose first send was not echoed
        self.lost_excused = False  # a peer it may have used was down
        self.lost_at = []  # when each lost datagram was first sent
        self.error = None
        self.cls = None
        self.local_port = None
        self.note = ""

    def describe(self):
        return "flow %d %s via %s size %d seed %d [%.3f..%.3f]%s%s: %s" % (
            self.n, self.kind, self.route, self.size, self.seed, self.start, self.end,
            " udp port %d, %d of %d datagrams lost" % (self.local_port, self.lost, self.datagrams)
            if self.local_port else "", self.note, self.error)


PROXIES = ["ss", "vmess", "vless", "trojan", "dante", "hy2", "tuic"]
GROUPS = {"grp-a": ["ss", "vmess", "vless", "trojan", "dante"], "grp-b": ["hy2", "tuic", "DIRECT"]}
ROUTES = ["DIRECT"] + PROXIES + list(GROUPS) + ["REJECT"]
# The routes whose datagrams travel as QUIC datagrams, which may be dropped.
QUIC_ROUTES = ["hy2", "tuic", "grp-b"]
# The peer process behind each proxy.
PEER_OF = {"ss": "ss", "vmess": "vmess", "vless": "vless", "trojan": "trojan", "dante": "dante",
           "hy2": "hy2+tuic", "tuic": "hy2+tuic"}
KINDS = [("http", 3), ("http-keep", 2), ("connect", 2), ("socks-addr", 3), ("socks-name", 2), ("fake-ip", 2),
         ("upload", 2), ("dns", 1), ("udp", 3)]


class Soak:
    def __init__(self, work, seconds, workers):
        self.work, self.seconds, self.workers = work, seconds, workers
        self.lock = threading.Lock()
        self.t0 = time.monotonic()
        self.flows = []
        self.count = 0
        # name -> list of [down_at, up_at or None]; the peer's outages.
        self.outages = {}
        # group -> list of (since, set of members it may have used).
        self.choices = {}
        self.samples = []
        # proxy -> (start, end) of each flow it alone carried, in order of end.
        self.carried = {}
        self.reloads = []
        self.events = {"reload": 0, "switch": 0, "kill": 0}
        self.stop = threading.Event()

    def now(self):
        return time.monotonic() - self.t0

    # -- set-up

    def setup(self):
        w = self.work
        pki = os.path.join(w, "second", "pki")
        subprocess.run(["sh", MAKE_CERTS, pki], check=True)
        cert, key = os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")
        self.origins = {r: Origin(free_port()) for r in ROUTES}
        self.fake_port = self.origins["DIRECT"].port
        dns_up = free_port()
        ports = {n: free_port() for n in ["ss", "vmess", "vless", "trojan", "dante", "hy2", "tuic"]}
        self.ports = ports
        dead = free_port()
        ups = {}
        ups["dnsmasq"] = dnsmasq(w, dns_up)
        ups["ss"] = Upstream("ss", w, ["ss-server", "-s", "127.0.0.1", "-p", str(ports["ss"]), "-k", "secret",
                                       "-m", "aes-256-gcm", "-u", "--reuse-port"], ports["ss"])
        # v2ray's access log names each request it refused, and why.
        self.access_logs = {n: os.path.join(w, "%s-access.log" % n) for n in ("vmess", "vless")}
        ups["vmess"] = Upstream("vmess", w, ["v2ray", "-config", write_json(w, "vmess.json", {
            "log": {"loglevel": "warning", "access": self.access_logs["vmess"]},
            "inbounds": [{"listen": "127.0.0.1", "port": ports["vmess"], "protocol": "vmess",
                          "settings": {"clients": [{"id": ID, "alterId": 0}]}}],
            "outbounds": [{"protocol": "freedom"}]})], ports["vmess"])
        ups["vless"] = Upstream("vless", w, ["v2ray", "-config", write_json(w, "vless.json", {
            "log": {"loglevel": "warning", "access": self.access_logs["vless"]},
            "inbounds": [{"listen": "127.0.0.1", "port": ports["vless"], "protocol": "vless",
                          "settings": {"clients": [{"id": ID}], "decryption": "none"},
                          "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {
                              "certificates": [{"certificateFile": cert, "keyFile": key}]}}}],
            "outbounds": [{"protocol": "freedom"}]})], ports["vless"])
        ups["trojan"] = Upstream("trojan", w, ["trojan", "-c", write_json(w, "trojan.json", {
            "run_type": "server", "local_addr": "127.0.0.1", "local_port": ports["trojan"],
            "remote_addr": "127.0.0.1", "remote_port": dead, "password": ["s3cret"], "log_level": 2,
            "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]}, "tcp": {"reuse_port": True}})],
            ports["trojan"])
        dconf = os.path.join(w, "danted.conf")
        with open(dconf, "w") as f:
            f.write("""logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect udpassociate udpreply
}}
""".format(port=ports["dante"]))
        ups["dante"] = Upstream("dante", w, ["danted", "-f", dconf, "-p", os.path.join(w, "danted.pid")],
                                ports["dante"])
        # At info: its listeners say when they serve.
        ups["hy2+tuic"] = SecondCore(w, """mode: rule
log-level: info
ipv6: false
dns:
  enable: true
  ipv6: false
  nameserver: [127.0.0.1:{dns}]
listeners:
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}}}
  - {{name: tuic-in, type: tuic, listen: 127.0.0.1, port: {tu}, certificate: {cert}, private-key: {key},
      users: {{{user}: pw}}}}
rules:
  - MATCH,DIRECT
""".format(dns=dns_up, hy=ports["hy2"], tu=ports["tuic"], cert=cert, key=key, user=TUIC_USER),
            ports["hy2"], ports["tuic"])
        self.ups = ups
        for u in ups.values():
            u.start()
        for name in ups:
            self.outages[name] = []
        self.mixed, self.dns, self.api = free_port(), free_port(), free_port()
        self.profile_args = dict(mixed=self.mixed, dns=self.dns, api=self.api, up=dns_up, cert=cert, **{
            "p_" + k: v for k, v in ports.items()})
        self.variant = 0
        self.core = harness.Core(self.profile(0), home=os.path.join(w, "core"))
        if not harness.wait_port(self.mixed, 120) or not harness.wait_port(self.api, 120):
            raise RuntimeError("the core does not serve: %s" % self.core.stderr()[-3000:])
        for g, members in GROUPS.items():
            self.choices[g] = [(0.0, {members[0]})]
        self.note_choices(0.0)

    def profile(self, variant):
        """The core's profile; the variant turns the groups' member lists
        around (a put profile then picks other members)."""
        groups = "".join("  - {name: %s, type: select, proxies: [%s]}\n" % (
            g, ", ".join(members[::-1] if variant else members)) for g, members in GROUPS.items())
        rules = ["DOMAIN-SUFFIX,fake.example.test,grp-b"] + [
            "DST-PORT,%d,%s" % (o.port, r) for r, o in self.origins.items()] + ["MATCH,REJECT"]
        a = self.profile_args
        return """mixed-port: {mixed}
mode: rule
log-level: warning
ipv6: false
external-controller: 127.0.0.1:{api}
dns:
  enable: true
  listen: 127.0.0.1:{dns}
  ipv6: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ["+.real.example.test"]
  default-nameserver: [127.0.0.1:{up}]
  nameserver: [127.0.0.1:{up}]
proxies:
  - {{name: ss, type: ss, server: 127.0.0.1, port: {p_ss}, cipher: aes-256-gcm, password: secret, udp: true}}
  - {{name: vmess, type: vmess, server: 127.0.0.1, port: {p_vmess}, uuid: {id}, alterId: 0, cipher: aes-128-gcm,
      udp: true}}
  - {{name: vless, type: vless, server: 127.0.0.1, port: {p_vless}, uuid: {id}, tls: true, servername: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: trojan, type: trojan, server: 127.0.0.1, port: {p_trojan}, password: s3cret, sni: localhost,
      skip-cert-verify: true, udp: true}}
  - {{name: dante, type: socks5, server: 127.0.0.1, port: {p_dante}, udp: true}}
  - {{name: hy2, type: hysteria2, server: 127.0.0.1, port: {p_hy2}, password: pw, sni: localhost,
      skip-cert-verify: true}}
  - {{name: tuic, type: tuic, server: 127.0.0.1, port: {p_tuic}, uuid: {user}, password: pw, sni: localhost,
      skip-cert-verify: true, udp: true}}
proxy-groups:
{groups}rules:
{rules}""".format(id=ID, user=TUIC_USER, groups=groups, rules="".join("  - %s\n" % r for r in rules), **a)

    # -- the controller

    def api_call(self, method, path, body):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.api, path), method=method,
                                     data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=IO_TIMEOUT * 2) as r:
            return r.status, r.read()

    def group_now(self, g):
        with urllib.request.urlopen("http://127.0.0.1:%d/proxies/%s" % (self.api, g), timeout=IO_TIMEOUT) as r:
            return json.loads(r.read())["now"]

    def note_choices(self, since, widen=None):
        """Reads each group's choice; `widen` names groups whose choice was
        unknown from `since` on (every member counts)."""
        for g, members in GROUPS.items():
            with self.lock:
                if widen and g in widen:
                    self.choices[g].append((since, set(members)))
            now = self.group_now(g)
            with self.lock:
                self.choices[g].append((self.now(), {now}))

    def reload(self):
        t = self.now()
        with self.lock:
            for g, members in GROUPS.items():
                self.choices[g].append((t, set(members)))
        self.variant ^= 1
        status, body = self.api_call("PUT", "/configs", {"payload": self.profile(self.variant)})
        with self.lock:
            self.reloads.append((t, self.now()))
        if status != 204:
            raise RuntimeError("PUT /configs: %d %r" % (status, body))
        self.note_choices(t)
        self.events["reload"] += 1

    def switch(self, rng):
        g = rng.choice(list(GROUPS))
        to = rng.choice(GROUPS[g])
        t = self.now()
        with self.lock:
            prev = self.choices[g][-1][1]
            self.choices[g].append((t, prev | {to}))
        status, body = self.api_call("PUT", "/proxies/%s" % g, {"name": to})
        if status != 204:
            raise RuntimeError("PUT /proxies/%s: %d %r" % (g, status, body))
        with self.lock:
            self.choices[g].append((self.now(), {to}))
        self.events["switch"] += 1

    def kill(self, rng, name=None):
        name = name or rng.choice(["ss", "vmess", "vless", "trojan", "dante", "hy2+tuic"])
        u = self.ups[name]
        with self.lock:
            self.outages[name].append([self.now(), None])
        u.kill()
        self.stop.wait(rng.uniform(0.2, 3.0))
        u.start()
        with self.lock:
            self.outages[name][-1][1] = self.now()
        self.events["kill"] += 1

    def chaos(self):
        rng = random.Random(7)
        try:
            while not self.stop.is_set():
                self.stop.wait(rng.uniform(0.5, 3.0))
                if self.stop.is_set():
                    return
                # A peer that ended by itself is a peer's fault: it is
                # counted as an outage and started again.
                for name, u in self.ups.items():
                    if not u.alive():
                        with self.lock:
                            self.outages[name].append([self.now(), None])
                        print("soak: %s ended by itself: %s" % (name, u.tail()[-600:]), flush=True)
                        u.start()
                        with self.lock:
                            self.outages[name][-1][1] = self.now()
                x = rng.random()
                if x < 0.2:
                    self.reload()
                elif x < 0.6:
                    self.switch(rng)
                else:
                    self.kill(rng)
        except Exception as e:  # noqa: BLE001 - a controller fault ends the soak
            self.chaos_error = "%s: %s" % (type(e).__name__, e)
            print("soak: the controller failed: %s\n%s" % (self.chaos_error, self.core.stderr()[-3000:]),
                  flush=True)
            self.stop.set()

    def sampler(self):
        pid = self.core.proc.pid
        while not self.stop.is_set():
            self.samples.append(self.sample(pid))
            self.stop.wait(1.0)

    @staticmethod
    def sample(pid):
        rss = threads = 0
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads = int(line.split()[1])
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            fds = 0
        return rss, fds, threads

    # -- the flows

    def worker(self, wid):
        rng = random.Random(1000 + wid)
        kinds = [k for k, n in KINDS for _ in range(n)]
        while not self.stop.is_set() and self.now() < self.seconds + self.flows_from:
            kind = rng.choice(kinds)
            route = rng.choice(ROUTES)
            if kind == "fake-ip":
                route = "grp-b"
            if kind == "dns":
                route = "dns"
            self.run_flow(kind, route, rng)

    def run_flow(self, kind, route, rng, size=None):
        with self.lock:
            self.count += 1
            n = self.count
        f = Flow(n, kind, route, size or pick_size(rng), rng.randrange(1 << 30))
        if kind == "dns":
            f.size = 0
        f.start = self.now()
        f.wall_start = time.time()
        try:
            self.drive(f, rng)
        except (OSError, FlowError, ValueError, IndexError) as e:
            f.error = "%s: %s" % (type(e).__name__, e) if not isinstance(e, FlowError) else str(e)
        f.end = self.now()
        f.wall_end = time.time()
        if route == "REJECT":
            f.error = None if f.error else "REJECT PASSED: the body came through"
        with self.lock:
            self.flows.append(f)
            if f.lost and route != "REJECT":
                f.lost_excused = self.killed(f) is not None
            if not f.error and route != "REJECT":
                proxies = self.candidates(f)
                if len(proxies) == 1:
                    self.carried.setdefault(proxies.pop(), []).append((f.start, f.end))
        if f.error:
            self.classify(f)
        return f

    def drive(self, f, rng):
        port = self.origins.get(f.route, self.origins["DIRECT"]).port
        m = self.mixed
        if f.kind == "http":
            with socket.create_connection(("127.0.0.1", m), timeout=IO_TIMEOUT) as s:
                get_blob(s, f, "127.0.0.1", port)
        elif f.kind == "http-keep":
            # Requests in a row on one client connection: the core keeps
            # the upstream connection between them.
            rounds = rng.randint(2, 4)
            s = socket.create_connection(("127.0.0.1", m), timeout=IO_TIMEOUT)
            try:
                for i in range(rounds):
                    if i:
                        f.seed = rng.randrange(1 << 30)
                    if not get_blob(s, f, "127.0.0.1", port, keep=i < rounds - 1) and i < rounds - 1:
                        # Told the connection ends: the next one goes on a new one.
                        s.close()
                        s = socket.create_connection(("127.0.0.1", m), timeout=IO_TIMEOUT)
                        f.note = " (not kept)"
            finally:
                s.close()
        elif f.kind == "connect":
            with http_connect(m, "127.0.0.1", port) as s:
                get_blob(s, f, "127.0.0.1")
        elif f.kind == "socks-addr":
            with socks_connect(m, "127.0.0.1", port) as s:
                get_blob(s, f, "127.0.0.1")
        elif f.kind == "socks-name":
            with socks_connect(m, "localhost", port) as s:
                get_blob(s, f, "localhost")
        elif f.kind == "fake-ip":
            name = "h%d.fake.example.test" % rng.randrange(1000)
            addrs = dns_ask(self.dns, name)
            if len(addrs) != 1 or not addrs[0].startswith("198.18."):
                raise FlowError("fake-ip: %s answered %r" % (name, addrs))
            f.note = " %s=%s" % (name, addrs[0])
            with socks_connect(m, addrs[0], port) as s:
                get_blob(s, f, name)
        elif f.kind == "upload":
            if rng.random() < 0.5:
                with socket.create_connection(("127.0.0.1", m), timeout=IO_TIMEOUT) as s:
                    f.note = " http"
                    post_blob(s, f, "127.0.0.1", port)
            else:
                with socks_connect(m, "127.0.0.1", port) as s:
                    f.note = " socks"
                    post_blob(s, f, "127.0.0.1")
        elif f.kind == "dns":
            name = "d%d.fake.example.test" % rng.randrange(1000)
            a, b = dns_ask(self.dns, name), dns_ask(self.dns, name)
            if len(a) != 1 or not a[0].startswith("198.18.") or a != b:
                raise FlowError("dns: fake-ip answers for %s: %r then %r" % (name, a, b))
            real = dns_ask(self.dns, "r%d.real.example.test" % rng.randrange(1000))
            if real != ["127.0.0.1"]:
                raise FlowError("dns: a name outside the fake range answered %r" % real)
        elif f.kind == "udp":
            self.udp_flow(f, rng, port)

    def udp_flow(self, f, rng, port):
        """An association, 20 datagrams each echoed before the next (one
        sent again when its echo did not come)."""
        ctl = socket.create_connection(("127.0.0.1", self.mixed), timeout=IO_TIMEOUT)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("127.0.0.1", 0))
            f.local_port = u.getsockname()[1]
            f.note = ""
            ctl.sendall(b"\x05\x01\x00")
            if recv_exact(ctl, 2) != b"\x05\x00":
                raise FlowError("socks5: method refused")
            # Most clients do not name their port.
            if rng.random() < 0.5:
                ctl.sendall(b"\x05\x03\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", f.local_port))
            else:
                ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
                f.note = " (port-less)"
            head = recv_exact(ctl, 4)
            if head[1] != 0 or head[3] != 1:
                raise FlowError("associate reply %r" % head)
            relay = recv_exact(ctl, 6)
            # The association's own relay.
            relay_addr = (socket.inet_ntoa(relay[:4]), struct.unpack(">H", relay[4:])[0])
            if relay_addr[0] == "0.0.0.0":
                relay_addr = ("127.0.0.1", relay_addr[1])
            hdr = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
            # A route that rejects drops the datagrams: no need to wait long.
            wait = 2.0 if f.route == "REJECT" else IO_TIMEOUT / 4
            u.settimeout(wait)
            for i in range(20):
                data = struct.pack(">II", f.n, i) + rng.randbytes(rng.randint(8, 1000))
                sent_at = self.now()
                if not self.echo(u, hdr, relay_addr, data, f.n, i):
                    f.lost += 1
                    f.lost_at.append(sent_at)
                f.datagrams += 1
                f.bytes += len(data)
        finally:
            u.close()
            ctl.close()

    @staticmethod
    def echo(u, hdr, relay_addr, data, n, i):
        """Sends one datagram and waits for its echo (sent once more when
        none came); a late copy of an earlier one is passed over. Whether
        the first send was echoed."""
        for attempt in range(2):
            u.sendto(hdr + data, relay_addr)
            try:
                while True:
                    got, _ = u.recvfrom(65536)
                    if len(got) < 10 or got[:4] != b"\x00\x00\x00\x01":
                        raise FlowError("datagram %d: answer with header %r" % (i, got[:10]))
                    got = got[10:]
                    if got == data:
                        return attempt == 0
                    if got[:4] == data[:4] and len(got) >= 8 and struct.unpack(">I", got[4:8])[0] < i:
                        continue
                    if got[:8] == data[:8]:
                        raise FlowError("datagram %d: changed (%d bytes back, %d sent)" % (i, len(got), len(data)))
                    raise FlowError("datagram %d: a foreign answer %r" % (i, got[:24]))
            except socket.timeout:
                pass
        raise FlowError("datagram %d: no echo (sent twice)" % i)

    # -- classes of failure

    def candidates(self, f):
        """The proxies the flow's route may have used while it ran."""
        if f.route in GROUPS:
            members = set()
            hist = self.choices[f.route]
            until = float("inf")
            # The latest choices first: a flow is recent.
            for since, m in reversed(hist):
                if since <= f.end and until >= f.start:
                    members |= m
                if since < f.start:
                    break
                until = since
        else:
            members = {f.route}
        return {m for m in members if m in PEER_OF}

    def killed(self, f):
        """The outage of a peer the flow may have used that excuses its
        failure, as a note; None when there is none. Under the lock."""
        for proxy in self.candidates(f):
            peer = PEER_OF[proxy]
            # The peer's last outage that began before the flow ended:
            # down while the flow ran, or before it and the proxy not
            # yet shown working since (a connection the core held to
            # the peer may outlive it until the core learns of it, as
            # QUIC's idle timeout does).
            for down, up in reversed(self.outages[peer]):
                if down > f.end:
                    continue
                if up is None or up >= f.start or self.unproven(proxy, up, f):
                    return " (%s down %.1f..%s)" % (peer, down, "%.1f" % up if up else "-")
                break
        return None

    def classify(self, f):
        with self.lock:
            note = self.killed(f)
            if note:
                f.cls = "upstream killed"
                f.note += note
                return
            for proxy in self.candidates(f):
                line = self.refusal(PEER_OF[proxy], f)
                if line:
                    f.cls = "peer refused"
                    f.note += " (%s: %s)" % (PEER_OF[proxy], line)
                    return
            f.cls = "unexplained"
            # What else went on: a profile being put.
            for a, b in reversed(self.reloads):
                if a <= f.end and b >= f.start:
                    f.note += " (while PUT /configs ran %.3f..%.3f)" % (a, b)
                    break
        print("soak: FAILED " + f.describe(), flush=True)

    def refusal(self, peer, f):
        """The line of v2ray's access log, if any, that refused a request as
        a replay while f ran. v2ray keeps the authenticated ids it has seen
        in a cuckoo filter, which can take a new id for one seen (a false
        positive); it then drains the connection and never answers. A
        refusal for any other reason is no excuse."""
        path = self.access_logs.get(peer)
        if not path or not os.path.exists(path):
            return None
        with open(path, errors="replace") as log:
            for line in log:
                if "rejected" not in line or "replayed request" not in line:
                    continue
                try:
                    t = time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))
                except ValueError:
                    continue
                # The log has whole seconds.
                if f.wall_start - 1 <= t <= f.wall_end + 1:
                    return line.strip()
        return None

    def unproven(self, proxy, up, f):
        """Whether no flow over the proxy alone that started after its peer
        came back had succeeded before f started (the proxy not yet shown
        working: two proxies to one peer recover apart)."""
        for start, end in reversed(self.carried.get(proxy, ())):
            if end < up:
                return True
            if start >= up and end <= f.start:
                return False
        return True

    # -- the run

    def run(self):
        self.chaos_error = None
        self.flows_from = self.now()
        self.overflows = listen_overflows()
        base = self.sample(self.core.proc.pid)
        self.base = base
        self.base_kinds = descriptor_kinds(self.core.proc.pid)
        threads = [threading.Thread(target=self.sampler, daemon=True)]
        threads += [threading.Thread(target=self.worker, args=(i,), daemon=True) for i in range(self.workers)]
        chaos = threading.Thread(target=self.chaos, daemon=True)
        for t in threads:
            t.start()
        chaos.start()
        last = 0
        while any(t.is_alive() for t in threads[1:]):
            time.sleep(1)
            if self.now() - last >= 30:
                last = self.now()
                self.progress()
            if not self.core.alive():
                print("soak: THE CORE ENDED (%s):\n%s" % (self.core.proc.returncode, self.core.stderr()[-4000:]))
                self.stop.set()
        self.stop.set()
        chaos.join(300)
        for u in self.ups.values():
            if not u.alive():
                u.start()
        self.recovery()
        self.quiesce()

    def recovery(self):
        """Each route carries a flow again once its peers are back (the
        core may need its keep-alive to notice a connection to a peer that
        was killed): one TCP and one UDP flow per route, repeated until it
        goes through."""
        rng = random.Random(99)
        self.unrecovered = []
        for route in ROUTES:
            if route == "REJECT":
                continue
            for kind in ("socks-addr", "udp"):
                ok = harness.until(lambda: self.run_flow(kind, route, rng, size=65536).error is None, 180, 1.0)
                if not ok:
                    self.unrecovered.append("%s %s" % (kind, route))

    def quiesce(self):
        """Waits for the core to have no connection left (a UDP flow lives
        on for a while after its last datagram), then for its descriptors
        to come back near what it held before the first flow."""
        def idle():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/connections" % self.api, timeout=IO_TIMEOUT) as r:
                    return not json.loads(r.read()).get("connections")
            except OSError:
                return False

        self.idle = harness.until(idle, 300, 1.0)

        def settled():
            s = self.sample(self.core.proc.pid)
            return s[1] <= self.base[1] + self.fd_allowance() and s
        self.end_sample = harness.until(settled, 60, 1.0) or self.sample(self.core.proc.pid)
        self.end_kinds = descriptor_kinds(self.core.proc.pid)

    def fd_allowance(self):
        """What an idle core may hold above its start: some descriptors for
        the engine, and more per worker thread (one a processor), each of
        which keeps spare splice pipes and its clients' unconnected UDP
        sockets. An hour's run ends no higher than a minute's: no leak."""
        try:
            workers = max(2, len(os.sched_getaffinity(self.core.proc.pid)))
        except OSError:
            workers = 2
        return 64 + 4 * workers

    def progress(self):
        with self.lock:
            n, bad = len(self.flows), sum(1 for f in self.flows if f.error)
        s = self.samples[-1] if self.samples else (0, 0, 0)
        print("soak: %5.0fs %d flows, %d failed; rss %d KiB, %d fds, %d threads; %s" % (
            self.now() - self.flows_from, n, bad, s[0], s[1], s[2], self.events), flush=True)

    def report(self):
        flows = self.flows
        by_kind = {}
        for f in flows:
            k = by_kind.setdefault(f.kind, [0, 0])
            k[0] += 1
            k[1] += 1 if f.error else 0
        classes = {}
        for f in flows:
            if f.error:
                classes[f.cls] = classes.get(f.cls, 0) + 1
        total = sum(f.bytes for f in flows)
        grams = sum(f.datagrams for f in flows)
        rss = [s[0] for s in self.samples] or [0]
        thr = [s[2] for s in self.samples] or [0]
        fds = [s[1] for s in self.samples] or [0]
        print("soak: %d s of flows, %d flows (%s), %.2f GiB checked, %d datagrams echoed" % (
            self.seconds, len(flows), ", ".join("%s %d/%d failed" % (k, v[1], v[0]) for k, v in sorted(
                by_kind.items())), total / (1 << 30), grams))
        print("soak: events %s; failures by class: %s; listen queue overflows on the machine: %d" % (
            self.events, classes or "none", listen_overflows() - self.overflows))
        print("soak: core rss %d -> %d KiB (max %d), fds %d -> %d (max %d), threads %d -> %d (max %d)" % (
            self.base[0], self.end_sample[0], max(rss), self.base[1], self.end_sample[1], max(fds),
            self.base[2], self.end_sample[2], max(thr)))
        print("soak: descriptors before %s, after %s" % (self.base_kinds, self.end_kinds))
        for f in flows:
            if f.error and f.cls != "unexplained":
                print("soak: (%s) %s" % (f.cls, f.describe()))
        # UDP datagrams by route: sent, lost (first send not echoed), of
        # those lost while a peer the route may have used was down, and sent
        # while a profile was being put (the core drops the datagrams that
        # come while it applies one; it holds connections instead).
        def applying(t):
            return any(a - 0.1 <= t <= b for a, b in self.reloads)
        grams_by_route = {}
        for f in flows:
            if f.kind == "udp" and f.route != "REJECT":
                g = grams_by_route.setdefault(f.route, [0, 0, 0, 0])
                g[0] += f.datagrams
                g[1] += f.lost
                g[2] += f.lost if f.lost_excused else 0
                g[3] += sum(1 for t in f.lost_at if applying(t))
        line = lambda routes: ", ".join("%s %d sent %d lost (%d with a peer down, %d during a PUT /configs)" % (
            (r,) + tuple(grams_by_route[r])) for r in routes if r in grams_by_route) or "none"
        print("soak: UDP datagrams: " + line(r for r in ROUTES if r not in QUIC_ROUTES))
        print("soak: UDP over QUIC datagrams (may drop): " + line(QUIC_ROUTES))
        problems = ["unexplained: " + f.describe() for f in flows if f.cls == "unexplained"]
        direct = grams_by_route.get("DIRECT", [0, 0, 0, 0])
        if direct[1] > direct[3]:
            problems.append("DIRECT lost %d of %d UDP datagrams outside a PUT /configs: %s" % (
                direct[1] - direct[3], direct[0], "; ".join(
                    "%s (first sent at %s)" % (f.describe(), ", ".join("%.3f" % t for t in f.lost_at))
                    for f in flows if f.kind == "udp" and f.route == "DIRECT" and f.lost)))
        problems += ["route did not recover: " + r for r in self.unrecovered]
        if self.chaos_error:
            problems.append("controller: " + self.chaos_error)
        if not self.core.alive():
            problems.append("the core ended: %s" % self.core.proc.returncode)
        if not self.idle:
            problems.append("connections still open after the last flow")
        if self.end_sample[1] > self.base[1] + self.fd_allowance():
            problems.append("descriptors did not come back: %d before (%s), %d after (%s)" % (
                self.base[1], self.base_kinds, self.end_sample[1], self.end_kinds))
        return problems

    def close(self):
        for u in self.ups.values():
            try:
                u.kill()
            except Exception:  # noqa: BLE001 - cleanup goes on
                pass
        if getattr(self, "core", None):
            self.core.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", default=os.environ.get("NIMBRA_CORE", ""))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("SOAK_SECONDS", "60")))
    ap.add_argument("--workers", type=int, default=int(os.environ.get("SOAK_WORKERS", "16")))
    ap.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    args = ap.parse_args()
    harness.CORE = args.core
    if not args.core or not os.access(args.core, os.X_OK):
        print("soak: no NimbraCore executable (--core or NIMBRA_CORE)", file=sys.stderr)
        return 2
    for prog in ("ss-server", "v2ray", "trojan", "danted", "dnsmasq"):
        if not harness.have(prog):
            print("soak: %s is not installed (scripts/install-deps.sh)" % prog, file=sys.stderr)
            return 2
    harness.raise_nofile()
    work = tempfile.mkdtemp(prefix="nimbra_soak_")
    os.chmod(work, 0o755)
    soak = Soak(work, args.seconds, args.workers)
    try:
        soak.setup()
        soak.run()
        problems = soak.report()
    finally:
        soak.close()
    # A core that crashed or whose sanitizer reported fails the soak, its
    # report shown whole.
    problems += harness.unjudged_faults()
    harness.drop_report_dir()
    if problems:
        print("soak: FAILED (work folder %s)\n  %s" % (work, "\n  ".join(problems)))
        return 1
    if not args.keep:
        import shutil
        shutil.rmtree(work, ignore_errors=True)
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
