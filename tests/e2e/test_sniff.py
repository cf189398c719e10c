"""Sniffing: a SOCKS5 client reaches local origins by IP only; the core finds
the host name in the first bytes (HTTP Host, TLS server name, QUIC Initial)
and routes by it, as the connection records show."""
import os
import socket
import struct
import subprocess
import unittest

import harness
from harness import BODY, curl, free_port

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "component", "sniffer",
                        "testdata", "quic_initials.txt")


def quic_packets():
    out = {}
    with open(FIXTURES) as f:
        for line in f:
            name, hexed = line.split()
            out[name] = bytes.fromhex(hexed)
    return out


def profile(mixed, http_port, tls_port, quic_port):
    return """
mixed-port: {mixed}
mode: rule
log-level: debug
hosts:
  web.sniff.test: 127.0.0.1
  tls.sniff.test: 127.0.0.1
  quic.sniff.test: 127.0.0.1
proxies:
  - {{name: via-sniff, type: direct, udp: true}}
sniffer:
  enable: true
  parse-pure-ip: true
  override-destination: true
  sniff:
    HTTP: {{ports: [{http}]}}
    TLS: {{ports: [{tls}]}}
    QUIC: {{ports: [{quic}]}}
rules:
  - DOMAIN-SUFFIX,sniff.test,via-sniff
  - MATCH,DIRECT
""".format(mixed=mixed, http=http_port, tls=tls_port, quic=quic_port)


class TlsOrigin:
    """openssl s_server with a fresh self-signed certificate."""

    def __init__(self, work):
        self.port = free_port()
        key, cert = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=tls.sniff.test"],
                       check=True, capture_output=True)
        self.proc = subprocess.Popen(["openssl", "s_server", "-quiet", "-www", "-accept", str(self.port),
                                      "-cert", cert, "-key", key], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_port(self.port):
            raise RuntimeError("openssl s_server did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


class UdpSink:
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(5)
        self.port = self.s.getsockname()[1]

    def recv(self):
        return self.s.recvfrom(65536)[0]


class Sniff(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.tls = TlsOrigin(self.work)
        self._closers.append(self.tls.stop)
        self.udp = UdpSink()
        self._closers.append(self.udp.s.close)
        self.mixed = free_port()
        self.c = self.core(profile(self.mixed, self.origin.port, self.tls.port, self.udp.port))
        self.proxy = "127.0.0.1:%d" % self.mixed

    def record(self, before, dst_port):
        recs = harness.until(lambda: [r for r in self.c.requests()[before:]
                                      if r["metadata"]["destinationPort"] == str(dst_port)], 5)
        self.assertTrue(recs, "no record for port %d\n%s" % (dst_port, self.c.stderr()[-3000:]))
        return recs[0]

    def test_http_host_and_tls_server_name_route_by_ip_connections(self):
        cases = [
            (["http://127.0.0.1:%d/" % self.origin.port, "-H", "Host: web.sniff.test"],
             self.origin.port, "web.sniff.test"),
            (["-k", "https://tls.sniff.test:%d/" % self.tls.port, "--resolve",
              "tls.sniff.test:%d:127.0.0.1" % self.tls.port], self.tls.port, "tls.sniff.test"),
        ]
        for args, port, host in cases:
            with self.subTest(host=host):
                before = len(self.c.requests())
                # --socks5 resolves locally: the core sees an IP only.
                rc, body, err = curl("--socks5", self.proxy, *args, timeout=8)
                self.assertEqual(rc, 0, err)
                if port == self.origin.port:
                    self.assertEqual(body, BODY)
                rec = self.record(before, port)
                self.assertEqual(rec["metadata"]["sniffHost"], host)
                self.assertEqual(rec["metadata"]["host"], host)
                self.assertEqual(rec["chains"][0], "via-sniff")
                self.assertEqual(rec["rule"], "DomainSuffix")

    def test_http_host_line_is_read_before_the_head_ends(self):
        # Host on line 2 with a cookie that takes the head past one peek, and a
        # request whose lines end in bare line feeds.
        cookie = b"Cookie: k=" + b"c" * 6000
        cases = [
            ("long cookie", b"GET / HTTP/1.0\r\nHost: web.sniff.test\r\n" + cookie + b"\r\n\r\n"),
            ("bare LF", b"GET / HTTP/1.0\nHost: web.sniff.test\nAccept: */*\n\n"),
        ]
        for name, request in cases:
            with self.subTest(name):
                before = len(self.c.requests())
                s = harness.socks5_connect(self.mixed, "127.0.0.1", self.origin.port)
                s.sendall(request)
                reply = harness.read_to_end(s)
                self.assertIn(b" 200 ", reply.split(b"\r\n", 1)[0], reply[:200])
                self.assertTrue(reply.endswith(BODY))
                rec = self.record(before, self.origin.port)
                self.assertEqual(rec["metadata"]["sniffHost"], "web.sniff.test")
                self.assertEqual(rec["chains"][0], "via-sniff")

    def test_quic_initial_split_over_two_packets(self):
        pk = quic_packets()
        ctl = socket.create_connection(("127.0.0.1", self.mixed), timeout=5)
        self._closers.append(ctl.close)
        ctl.sendall(b"\x05\x01\x00")
        self.assertEqual(harness.recv_exact(ctl, 2), b"\x05\x00")
        ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        head = harness.recv_exact(ctl, 4)
        self.assertEqual(head[1], 0)
        relay = harness.recv_exact(ctl, 6)
        relay_addr = ("127.0.0.1", struct.unpack(">H", relay[4:])[0])
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._closers.append(u.close)
        hdr = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", self.udp.port)
        before = len(self.c.requests())
        for name in ("part1", "part2"):
            u.sendto(hdr + pk[name], relay_addr)
        got = [self.udp.recv(), self.udp.recv()]
        self.assertEqual(got, [pk["part1"], pk["part2"]])  # nothing lost or reordered
        rec = self.record(before, self.udp.port)
        self.assertEqual(rec["metadata"]["sniffHost"], "quic.sniff.test")
        self.assertEqual(rec["chains"][0], "via-sniff")

    def test_the_sniffer_line_is_only_logged_when_a_dispatcher_runs(self):
        self.assertIn("Sniffer is loaded and working", self.c.stderr())


if __name__ == "__main__":
    harness.main()
