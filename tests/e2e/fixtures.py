"""Fixtures the protocol suites share: a UDP echo and a SOCKS5 UDP round
trip through the core, a case with certificates below the core's home, and
the profile of a selector group over the proxies under test."""
import os
import socket
import struct
import subprocess
import threading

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


# TCP and UDP echoes on one address (argv[1]) and ports (the rest).
ECHO_SERVER = r"""
import socket, sys, threading
host = sys.argv[1]
fam = socket.AF_INET6 if ":" in host else socket.AF_INET
def udp(port):
    u = socket.socket(fam, socket.SOCK_DGRAM)
    u.bind((host, port))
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
def tcp(port):
    s = socket.socket(fam)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for p in sys.argv[2:]:
    threading.Thread(target=tcp, args=(int(p),), daemon=True).start()
    threading.Thread(target=udp, args=(int(p),), daemon=True).start()
threading.Event().wait()
"""


def socks5_echo(proxy_port, host, port, payload, timeout=5.0):
    """A SOCKS5 CONNECT to an echo; what came back of payload."""
    s = harness.socks5_connect(proxy_port, host, port, timeout=timeout)
    with s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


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
