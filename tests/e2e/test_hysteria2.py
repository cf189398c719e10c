"""The hysteria2 listener and the hysteria2 proxy type through the real core,
core to core over QUIC on loopback: TCP and UDP through the listener, a
wrong password refused (and a prober shown the masquerade site, as any
visitor is), Salamander and Gecko with the right and Salamander with a wrong
password, a port list, the masquerade as a folder and as a reverse proxy
that keeps its upstream connections for the next visitor (seen with
ngtcp2's HTTP/3 client), and hy2:// and hysteria2:// links carrying
traffic; ECN marks on its QUIC packets only when the profile turns them
on; our client against a Hysteria 2 server on quic-go written in the
test; the hysteria2-realm rendezvous server through its routes, and a
hysteria2+realm link meeting a listener through it."""
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import threading
import unittest

import harness
import netns
from harness import BODY, curl, free_port
from fixtures import CertCase, socks5_udp_round_trip

H3_CLIENT = shutil.which("gtlsclient")
SITE_PAGE = b"<html><body>just an ordinary site</body></html>\n"


def h3_request(port, path, method="GET", authority="127.0.0.1", timeout=10):
    """One HTTP/3 request with ngtcp2's client: (status, body)."""
    out_dir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "h3-%d-%d" % (os.getpid(), free_port()))
    os.makedirs(out_dir)
    try:
        p = subprocess.run([H3_CLIENT, "--exit-on-all-streams-close", "--timeout=5s", "--download=" + out_dir,
                            "-m", method, "127.0.0.1", str(port),
                            "https://%s%s" % (authority, path)],
                           capture_output=True, timeout=timeout)
        text = (p.stdout + p.stderr).decode(errors="replace")
        m = re.findall(r":status: (\d+)", text)
        status = int(m[-1]) if m else None
        body = b""
        for name in os.listdir(out_dir):
            with open(os.path.join(out_dir, name), "rb") as f:
                body += f.read()
        return status, body, text
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def advertised_idle_timeout(port):
    """The max_idle_timeout (ms) a QUIC server on `port` advertises, from ngtcp2's qlog."""
    qlog = os.path.join(os.environ.get("TMPDIR", "/tmp"), "qlog-%d-%d" % (os.getpid(), free_port()))
    try:
        subprocess.run([H3_CLIENT, "--exit-on-all-streams-close", "--timeout=5s", "--qlog-file=" + qlog,
                        "127.0.0.1", str(port), "https://127.0.0.1/"], capture_output=True, timeout=10)
        with open(qlog, errors="replace") as f:
            for line in f:
                try:
                    ev = json.loads(line.strip().lstrip("\x1e"))
                except ValueError:
                    continue
                data = ev.get("data", {}) if isinstance(ev, dict) else {}
                if data.get("owner") == "remote" and "max_idle_timeout" in data:
                    return data["max_idle_timeout"]
        return None
    finally:
        if os.path.exists(qlog):
            os.remove(qlog)


class CountingOrigin(harness.Origin):
    """The harness origin that counts the TCP connections it accepted and
    can cut every open one from its side (an upstream that timed its idle
    connections out)."""

    def __init__(self):
        super().__init__()
        self.accepted = 0
        self.open = []
        get = self.server.get_request

        def counted():
            sock, addr = get()
            self.accepted += 1
            self.open.append(sock)
            return sock, addr
        self.server.get_request = counted

    def cut(self):
        for sock in self.open:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.open = []


class TosRelay:
    """Forwards datagrams between one client and a server on 127.0.0.1,
    keeping and recording the ECN codepoint of each, per direction."""

    def __init__(self, server_port):
        self.server = ("127.0.0.1", server_port)
        self.front, self.back = self._socket(), self._socket()
        self.port = self.front.getsockname()[1]
        self.to_server, self.to_client = [], []
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    @staticmethod
    def _socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
        s.settimeout(0.05)
        return s

    @staticmethod
    def _recv(s):
        data, anc, _, addr = s.recvmsg(65536, socket.CMSG_SPACE(4))
        ecn = 0
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == socket.IP_TOS:
                ecn = value[0] & 3
        return data, addr, ecn

    @staticmethod
    def _send(s, data, addr, ecn):
        s.sendmsg([data], [(socket.IPPROTO_IP, socket.IP_TOS, struct.pack("i", ecn))], 0, addr)

    def _run(self):
        client = None
        while not self._stop:
            for s in (self.front, self.back):
                try:
                    data, addr, ecn = self._recv(s)
                except (socket.timeout, BlockingIOError):
                    continue
                except OSError:
                    return
                if s is self.front:
                    client = addr
                    self.to_server.append(ecn)
                    self._send(self.back, data, self.server, ecn)
                elif client:
                    self.to_client.append(ecn)
                    self._send(self.front, data, client, ecn)

    def close(self):
        self._stop = True
        self._t.join()
        self.front.close()
        self.back.close()


class Hysteria2Case(CertCase):
    def setUp(self):
        super().setUp()
        self.site = os.path.join(self.home, "site")
        os.makedirs(os.path.join(self.site, "docs"))
        with open(os.path.join(self.site, "index.html"), "wb") as f:
            f.write(SITE_PAGE)
        with open(os.path.join(self.site, "docs", "a.txt"), "wb") as f:
            f.write(b"a text file\n")
        with open(os.path.join(self.home, "secret.txt"), "wb") as f:
            f.write(b"outside the site\n")
        os.symlink(os.path.join(self.home, "secret.txt"), os.path.join(self.site, "escape.txt"))

    def start(self, listeners, proxies, rules, extra="", extra_listeners=""):
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
{extra}
listeners:
{listeners}
proxies:
{proxies}
rules:
  - IN-TYPE,HYSTERIA2,DIRECT
  - IN-TYPE,INNER,DIRECT
{rules}
""".format(mixed=mixed, extra=extra, listeners=listeners + extra_listeners, proxies=proxies, rules=rules),
                      home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        return c, mixed

    def test_tcp_udp_wrong_password_and_the_site(self):
        hy, dead = free_port(socket.SOCK_DGRAM), free_port()
        c, mixed = self.start("""
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{alice: a-pass, bob: b-pass}}, masquerade: "file://{site}", down: 200 Mbps}}
""".format(hy=hy, cert=self.pem("server.pem"), key=self.pem("server.key"), site=self.site), """
  - {{name: self, type: hysteria2, server: 127.0.0.1, port: {hy}, password: b-pass, sni: localhost,
      skip-cert-verify: true, up: 50 Mbps}}
  - {{name: wrong, type: hysteria2, server: 127.0.0.1, port: {hy}, password: guess, sni: localhost,
      skip-cert-verify: true}}
""".format(hy=hy), """
  - DST-PORT,{dead},wrong
  - MATCH,self
""".format(dead=dead))
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening at: 127.0.0.1:%d" % hy
                                      in c.stderr(), 5), c.stderr()[-3000:])
        for _ in range(2):
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("type") == "Hysteria2"], 3)
        self.assertTrue(rec, "no record of a Hysteria2 inbound connection")
        self.assertEqual(rec[0]["metadata"].get("inboundUser"), "bob")
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"over hysteria2", as_ip=True)
        self.assertEqual(got, b"over hysteria2", c.stderr()[-3000:])
        big = bytes(range(256)) * 12  # 3,072 bytes: fragmented in datagrams
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, big, as_ip=True)
        self.assertEqual(got, big, c.stderr()[-3000:])

        # A wrong password: no proxy, and the client is told the status.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % dead, timeout=10)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "authentication failed, status code: 405" in c.stderr(), 5),
                        c.stderr()[-3000:])

        if not H3_CLIENT:
            self.skipTest("ngtcp2's HTTP/3 client is not installed")
        # A prober sees a static site: the page, and for the login path the
        # same answer as for any other POST.
        status, body, text = h3_request(hy, "/index.html")
        self.assertEqual((status, body), (200, SITE_PAGE), text[-2000:])
        status, body, text = h3_request(hy, "/")
        self.assertEqual((status, body), (200, SITE_PAGE), text[-2000:])
        status, body, _ = h3_request(hy, "/docs/a.txt")
        self.assertEqual((status, body), (200, b"a text file\n"))
        login = h3_request(hy, "/auth", method="POST", authority="hysteria")
        other = h3_request(hy, "/docs/a.txt", method="POST")
        self.assertEqual(login[:2], other[:2])
        self.assertEqual(login[0], 405)
        # Nothing outside the folder, by a link or a dot-dot path.
        self.assertEqual(h3_request(hy, "/escape.txt")[:2], (404, b"404 page not found\n"))
        self.assertEqual(h3_request(hy, "/docs/%2e%2e/%2e%2e/secret.txt")[:2], (404, b"404 page not found\n"))
        self.assertEqual(h3_request(hy, "/missing")[0], 404)
        self.assertCoreAlive(c)

    def test_the_server_outlives_a_client_killed_after_udp(self):
        # A client that carried UDP and died: the server ends that flow
        # when the connection idles out (10 s here), and must live on (it
        # once freed the flow's record twice).
        hy = free_port(socket.SOCK_DGRAM)
        server, _ = self.start("""
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{alice: a-pass}}, max-idle-time: 10000}}
""".format(hy=hy, cert=self.pem("server.pem"), key=self.pem("server.key")), "", "  - MATCH,DIRECT")
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening at: 127.0.0.1:%d" % hy
                                      in server.stderr(), 90), server.stderr()[-3000:])

        def udp_flows():
            return [x for x in server.connections().get("connections") or []
                    if x.get("metadata", {}).get("network") == "udp"]

        for round_ in range(2):
            mixed = free_port()
            client = self.core("""
mixed-port: {mixed}
mode: rule
proxies:
  - {{name: hy, type: hysteria2, server: 127.0.0.1, port: {hy}, password: a-pass, sni: localhost,
      skip-cert-verify: true}}
rules:
  - MATCH,hy
""".format(mixed=mixed, hy=hy))
            self.assertTrue(harness.wait_port(mixed, 90), client.stderr()[-3000:])
            payload = b"udp before a kill %d" % round_

            def round_trip():
                try:
                    return socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, payload, as_ip=True)
                except OSError:
                    return None  # the client may still be connecting: asked again
            got = harness.until(round_trip, 90)
            self.assertEqual(got, payload, client.stderr()[-3000:])
            self.assertTrue(harness.until(udp_flows, 90), "the server shows no UDP flow")
            client.proc.kill()
            client.proc.wait()
            self.assertTrue(harness.until(lambda: not server.alive() or not udp_flows(), 90),
                            "the flow outlived its connection")
            self.assertCoreAlive(server)

    def test_salamander_gecko_and_a_wrong_obfs_password(self):
        hy, hy2, dead, hop = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM), free_port(), free_port()
        gk, via_gecko = free_port(socket.SOCK_DGRAM), free_port()
        c, mixed = self.start("""
  - {{name: hy-obfs, type: hysteria2, listen: 127.0.0.1, port: "{hy},{hy2}", certificate: {cert}, private-key: {key},
      users: {{u: pw}}, obfs: salamander, obfs-password: right-obfs}}
  - {{name: hy-gecko, type: hysteria2, listen: 127.0.0.1, port: {gk}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}, obfs: gecko, obfs-password: gecko-obfs, obfs-min-packet-size: 600}}
""".format(hy=hy, hy2=hy2, gk=gk, cert=self.pem("server.pem"), key=self.pem("server.key")), """
  - {{name: self, type: hysteria2, server: 127.0.0.1, port: {hy}, password: pw, sni: localhost,
      skip-cert-verify: true, obfs: salamander, obfs-password: right-obfs}}
  - {{name: mismatch, type: hysteria2, server: 127.0.0.1, port: {hy}, password: pw, sni: localhost,
      skip-cert-verify: true, obfs: salamander, obfs-password: wrong-obfs}}
  - {{name: hopping, type: hysteria2, server: 127.0.0.1, ports: "{hy2}", hop-interval: "5-10", password: pw,
      sni: localhost, skip-cert-verify: true, obfs: salamander, obfs-password: right-obfs}}
  - {{name: gecko, type: hysteria2, server: 127.0.0.1, port: {gk}, password: pw, sni: localhost,
      skip-cert-verify: true, obfs: gecko, obfs-password: gecko-obfs, obfs-max-packet-size: 1100}}
""".format(hy=hy, hy2=hy2, gk=gk), """
  - DST-PORT,{dead},mismatch
  - IN-NAME,via-hop,hopping
  - IN-NAME,via-gecko,gecko
  - MATCH,self
""".format(dead=dead), extra_listeners="""
  - {{name: via-hop, type: mixed, listen: 127.0.0.1, port: {hop}}}
  - {{name: via-gecko, type: mixed, listen: 127.0.0.1, port: {via_gecko}}}
""".format(hop=hop, via_gecko=via_gecko))
        # Both ports of the listener, one QUIC listener behind them.
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-obfs] proxy listening at: 127.0.0.1:%d,127.0.0.1:%d"
                                      % (hy, hy2) in c.stderr(), 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"obfuscated", as_ip=True)
        self.assertEqual(got, b"obfuscated", c.stderr()[-3000:])
        # A port list (hopping sockets under Salamander) to the second port.
        self.assertTrue(harness.wait_port(hop, 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % hop, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertTrue(harness.until(lambda: [r for r in c.requests() if "hopping" in r["chains"]], 3),
                        c.stderr()[-3000:])
        # Gecko: the handshake in padded fragments, then the same stream and datagrams.
        self.assertTrue(harness.wait_port(via_gecko, 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % via_gecko, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        got = socks5_udp_round_trip(via_gecko, "127.0.0.1", self.echo.port, b"gecko", as_ip=True)
        self.assertEqual(got, b"gecko", c.stderr()[-3000:])
        # A wrong obfs password looks like a server that never answers.
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % dead, timeout=4)
        self.assertNotEqual(body, BODY)
        self.assertNotIn("authentication failed", c.stderr())
        self.assertCoreAlive(c)

    def test_ecn_marks_follow_the_profile_switch(self):
        """ECN stays off unless the profile turns it on; then the proxy's
        QUIC packets leave marked ECT(0) (while the path is tested)."""
        ect0 = 2
        for extra, marked in (("experimental:\n  quic-disable-ecn: false\n", True), ("", False)):
            hy = free_port(socket.SOCK_DGRAM)
            relay = TosRelay(hy)
            self._closers.append(relay.close)
            c, mixed = self.start("""
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}}}
""".format(hy=hy, cert=self.pem("server.pem"), key=self.pem("server.key")), """
  - {{name: via-relay, type: hysteria2, server: 127.0.0.1, port: {relay}, password: pw, sni: localhost,
      skip-cert-verify: true}}
""".format(relay=relay.port), "  - MATCH,via-relay", extra=extra)
            self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening" in c.stderr(), 5),
                            c.stderr()[-3000:])
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
            self.assertTrue(relay.to_server and relay.to_client)
            if marked:
                self.assertEqual(relay.to_server[0], ect0)
            else:
                self.assertEqual(set(relay.to_server + relay.to_client), {0})
            c.close()

    def test_listener_refusals(self):
        for entry, want in (
                ("obfs: salamander", "missing obfs password"),
                ("obfs: gecko-x, obfs-password: abcd", "unknown obfs type: gecko-x"),
                ('masquerade: "ftp://example.com/"', "unknown masquerade URL scheme: ftp"),
                ('masquerade: "file:///etc"', "path is not subpath of home directory"),
                ("obfs: gecko, obfs-password: abcd, obfs-min-packet-size: 1300", "gecko: invalid packet size range"),
                ("realm-opts: {enable: true, server-url: 'ftp://r.example', token: t, realm-id: x, "
                 "stun-servers: ['127.0.0.1:3478']}", "realm: invalid server URL ftp://r.example"),
                ("realm-opts: {enable: true, server-url: 'https://r.example', token: t, realm-id: x, "
                 "stun-servers: ['127.0.0.1:3478'], fingerprint: zz}", "fingerprint string decode error"),
                ("realm-opts: {enable: true, server-url: 'https://r.example', token: t, realm-id: x, "
                 "stun-servers: ['127.0.0.1:3478'], certificate: %s, private-key: missing.key}" % self.pem("client.pem"),
                 "parse certificate failed")):
            hy = free_port(socket.SOCK_DGRAM)
            c, _ = self.start("""
  - {{name: bad, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}, {entry}}}
""".format(hy=hy, entry=entry, cert=self.pem("server.pem"), key=self.pem("server.key")),
                "  - {name: d, type: direct}", "  - MATCH,DIRECT")
            self.assertTrue(harness.until(lambda: want in c.stderr(), 5), want + ": " + c.stderr()[-3000:])
            self.assertCoreAlive(c)
            c.close()

    def test_masquerade_as_a_reverse_proxy(self):
        if not H3_CLIENT:
            self.skipTest("ngtcp2's HTTP/3 client is not installed")
        hy, gone = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        # A port bound and never listened on: connections to it are refused,
        # and nothing else can take it meanwhile.
        refused = socket.socket()
        refused.bind(("127.0.0.1", 0))
        self._closers.append(refused.close)
        c, _ = self.start("""
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}, masquerade: "{origin}", max-idle-time: 12345}}
  - {{name: hy-gone, type: hysteria2, listen: 127.0.0.1, port: {gone}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}, masquerade: "http://127.0.0.1:{dead}/"}}
""".format(hy=hy, gone=gone, dead=refused.getsockname()[1], cert=self.pem("server.pem"), key=self.pem("server.key"),
           origin=self.url("/")), "  - {name: d, type: direct}", "  - MATCH,DIRECT")
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening" in c.stderr(), 5),
                        c.stderr()[-3000:])
        status, body, text = h3_request(hy, "/")
        self.assertEqual((status, body), (200, BODY), text[-2000:] + c.stderr()[-2000:])
        status, _, _ = h3_request(hy, "/generate_204")
        self.assertEqual(status, 204)
        self.assertIn("/generate_204", self.origin.paths)
        login = h3_request(hy, "/auth", method="POST", authority="hysteria")
        self.assertIsNotNone(login[0])
        self.assertNotEqual(login[0], 233)
        # An upstream that is not there: 502, as a proxy in front of a site gives.
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-gone] proxy listening" in c.stderr(), 5))
        self.assertEqual(h3_request(gone, "/")[0], 502)
        # max-idle-time (milliseconds) is the idle time-out the listener
        # offers; without it, the protocol's 30 seconds.
        self.assertEqual(advertised_idle_timeout(hy), 12345)
        self.assertEqual(advertised_idle_timeout(gone), 30000)
        self.assertCoreAlive(c)

    @unittest.skipUnless(shutil.which("go"), "Go is not installed")
    def test_masquerade_answers_every_request_of_a_burst(self):
        # 200 requests at once from one quic-go client: the site answers
        # each, the ones beyond the stream credit waiting for it as a web
        # server's do, none refused.
        hy = free_port(socket.SOCK_DGRAM)
        c, _ = self.start("""
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}, masquerade: "file://{site}"}}
""".format(hy=hy, cert=self.pem("server.pem"), key=self.pem("server.key"), site=self.site),
            "  - {name: d, type: direct}", "  - MATCH,DIRECT")
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening" in c.stderr(), 5),
                        c.stderr()[-3000:])
        many = harness.go_binary("h3many", self.work)
        out = subprocess.run([many, "-url", "https://127.0.0.1:%d/" % hy, "-n", "200"], capture_output=True,
                             timeout=120).stdout.decode(errors="replace")
        lines = out.splitlines()
        self.assertIn("done", lines, out[-2000:])
        answers = [line for line in lines if line != "done"]
        self.assertEqual(answers, ["status 200"] * 200, "\n".join(sorted(set(answers)))[-2000:])
        self.assertCoreAlive(c)

    def test_masquerade_reuses_upstream_connections(self):
        if not H3_CLIENT:
            self.skipTest("ngtcp2's HTTP/3 client is not installed")
        origin = CountingOrigin()
        self._closers.append(origin.close)
        hy = free_port(socket.SOCK_DGRAM)
        c, _ = self.start("""
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: pw}}, masquerade: "http://127.0.0.1:{origin}/"}}
""".format(hy=hy, origin=origin.port, cert=self.pem("server.pem"), key=self.pem("server.key")),
            "  - {name: d, type: direct}", "  - MATCH,DIRECT")
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening" in c.stderr(), 5),
                        c.stderr()[-3000:])
        # Visitors one after another share one upstream connection.
        for path, want in (("/", (200, BODY)), ("/generate_204", (204, b"")), ("/", (200, BODY))):
            status, body, text = h3_request(hy, path)
            self.assertEqual((status, body), want, text[-2000:] + c.stderr()[-2000:])
        self.assertEqual(origin.accepted, 1)
        # The upstream dropped its idle connection: the next visitor still
        # gets the page, over a new one.
        origin.cut()
        status, body, text = h3_request(hy, "/")
        self.assertEqual((status, body), (200, BODY), text[-2000:] + c.stderr()[-2000:])
        self.assertEqual(origin.accepted, 2)
        # A POST may not be sent twice, so it never rides an idle connection
        # the upstream could have closed under it: it gets a new one.
        status, body, text = h3_request(hy, "/form", method="POST")
        self.assertEqual((status, body), (200, b"got 0"), text[-2000:] + c.stderr()[-2000:])
        self.assertEqual(origin.accepted, 3)
        self.assertCoreAlive(c)

    def test_share_links_carry_traffic(self):
        hy = free_port(socket.SOCK_DGRAM)
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "links.txt"), "w") as f:
            f.write("hy2://link-pass@127.0.0.1:%d/?sni=localhost&insecure=1#short\n" % hy)
            f.write("hysteria2://link-pass@127.0.0.1:%d/?sni=localhost&insecure=1&obfs=salamander"
                    "&obfs-password=nope#long\n" % hy)
            # Hopping port sets, a range and a list (of the one live port).
            f.write("hysteria2://link-pass@127.0.0.1:%d-%d/?sni=localhost&insecure=1#hop-range\n" % (hy, hy))
            f.write("hy2://link-pass@127.0.0.1:%d,%d?sni=localhost&insecure=1#hop-list\n" % (hy, hy))
            # Skipped, and told so once without its secrets.
            f.write("hysteria2://s3cret-pass@127.0.0.1:%d-x/?obfs-password=s3cret#bad-set\n" % hy)
        c, mixed = self.start("""
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: link-pass}}}}
""".format(hy=hy, cert=self.pem("server.pem"), key=self.pem("server.key")),
            "  - {name: d, type: direct}", "  - MATCH,sel", extra="""
proxy-providers:
  links: {type: file, path: ./links.txt}
proxy-groups:
  - {name: sel, type: select, use: [links]}
""")
        proxies = harness.until(lambda: c.proxies()["proxies"].get("long"), 5)
        self.assertTrue(proxies, c.stderr()[-3000:])
        self.assertEqual(proxies["type"], "Hysteria2")
        # The group's first member, the hy2:// one, carries the request.
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        for name in ("hop-range", "hop-list"):
            with self.subTest(link=name):
                self.assertEqual(c.change_proxy("sel", name), "", c.stderr()[-3000:])
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertNotIn("bad-set", c.proxies()["proxies"])
        told = [l for l in c.stderr().splitlines() if "#bad-set" in l]
        self.assertEqual(len(told), 1, c.stderr()[-3000:])
        self.assertIn("port set", told[0])
        self.assertNotIn("s3cret", c.stderr())
        self.assertCoreAlive(c)


class RealmCase(harness.CoreCase):
    """The hysteria2-realm rendezvous server through its HTTP routes."""

    def start(self, extra="", token="realm-token", wait=True):
        self.port = free_port()
        c = self.core("""
log-level: debug
listeners:
  - {{name: rv, type: hysteria2-realm, listen: 127.0.0.1, port: {port}, token: "{token}", max-realms-per-ip: 2,
      trusted-proxy-header: X-Real-IP{extra}}}
""".format(port=self.port, token=token, extra=extra))
        if wait:
            self.assertTrue(harness.wait_port(self.port, 5), c.stderr()[-3000:])
        return c

    def call(self, method, path, body=None, token=None, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        conn.request(method, path, body=data, headers=h)
        r = conn.getresponse()
        text = r.read()
        conn.close()
        return r.status, (json.loads(text) if text else None)

    def register(self, realm, addresses=("198.51.100.1:4433",), **kw):
        return self.call("POST", "/v1/" + realm, {"addresses": list(addresses)}, token="realm-token", **kw)

    def test_register_heartbeat_and_refusals(self):
        c = self.start()
        self.assertEqual(self.call("POST", "/v1/r1", {"addresses": ["1.2.3.4:5"]}, token="nope")[0], 401)
        st, body = self.call("POST", "/v1/r1", {"addresses": ["1.2.3.4:5"]},
                             headers={"Authorization": "bearer realm-token"})
        self.assertEqual((st, body["error"]), (401, "invalid_token"))
        st, body = self.register("r1")
        self.assertEqual((st, body["ttl"]), (200, 60))
        sid = body["session_id"]
        self.assertRegex(sid, r"^[0-9a-f]{32}$")
        self.assertEqual(self.register("r1")[1]["error"], "realm_taken")
        for path, want in (("/v1/bad name!", (400, "invalid realm name")), ("/v2/x", (404, "unknown path")),
                           ("/v1/r1/nothing", (404, "unknown path"))):
            st, body = self.call("POST", path.replace(" ", "%20"), {"addresses": ["1.2.3.4:5"]}, token="realm-token")
            self.assertEqual((st, body["message"]), want, path)
        self.assertEqual(self.call("GET", "/v1/r1/heartbeat", token=sid)[0], 405)
        for body, want in (([], "at least one address required"), (["x:1"], "invalid address: x:1"),
                           (["1.1.1.1:1"] * 9, "too many addresses (max 8)")):
            st, got = self.call("POST", "/v1/r2", {"addresses": body}, token="realm-token")
            self.assertEqual((st, got["message"]), (400, want))
        st, got = self.call("POST", "/v1/r2", raw='{"addresses": ["1.2.3.4:5"], "pad": "%s"}' % ("x" * 4096),
                            token="realm-token")
        self.assertEqual((st, got["message"]), (400, "invalid json"))
        # Heartbeats: no body keeps the addresses, an empty list is refused.
        self.assertEqual(self.call("POST", "/v1/r1/heartbeat", token=sid), (200, {"ttl": 60}))
        self.assertEqual(self.call("POST", "/v1/r1/heartbeat", {"addresses": None}, token=sid)[0], 200)
        self.assertEqual(self.call("POST", "/v1/r1/heartbeat", {"addresses": []}, token=sid)[1]["message"],
                         "at least one address required")
        self.assertEqual(self.call("POST", "/v1/other/heartbeat", token=sid)[0], 401)
        # Two realms per address; one behind the trusted header counts apart.
        self.assertEqual(self.register("r2")[0], 200)
        self.assertEqual(self.register("r3")[1]["error"], "ip_limit_reached")
        self.assertEqual(self.register("r3", headers={"X-Real-IP": "203.0.113.7:4000, 10.0.0.1"})[0], 200)
        self.assertEqual(self.call("DELETE", "/v1/r1", token=sid)[0], 204)
        self.assertEqual(self.call("POST", "/v1/r1/heartbeat", token=sid)[0], 401)
        self.assertEqual(self.register("r1")[0], 200)
        self.assertNotIn(sid, c.stderr())
        self.assertCoreAlive(c)

    def test_connect_through_the_event_stream(self):
        c = self.start()
        sid = self.register("home", ("198.51.100.1:4433",))[1]["session_id"]
        nonce, obfs = "ab" * 16, "cd" * 32
        # A connect answer names a nonce of the right length, tested first.
        st, body = self.call("POST", "/v1/home/connects/" + "a" * 31, {"addresses": ["1.1.1.1:1"]})
        self.assertEqual((st, body["message"]), (400, "nonce must be 32 hex characters"))
        events = http.client.HTTPConnection("127.0.0.1", self.port, timeout=15)
        events.request("GET", "/v1/home/events", headers={"Authorization": "Bearer " + sid})
        stream = events.getresponse()
        self.assertEqual((stream.status, stream.getheader("Content-Type")), (200, "text/event-stream"))
        result = {}

        def client():
            result["connect"] = self.call("POST", "/v1/home/connect",
                                          {"addresses": ["203.0.113.9:5000"], "nonce": nonce, "obfs": obfs},
                                          token="realm-token")
        t = threading.Thread(target=client)
        t.start()
        kind = stream.readline().decode().strip()
        data = json.loads(stream.readline().decode().split("data: ", 1)[1])
        stream.readline()
        self.assertEqual((kind, data), ("event: punch", {"addresses": ["203.0.113.9:5000"], "nonce": nonce,
                                                          "obfs": obfs}))
        # The same nonce again while the first waits is refused.
        st, body = self.call("POST", "/v1/home/connect",
                             {"addresses": ["203.0.113.9:5000"], "nonce": nonce, "obfs": obfs}, token="realm-token")
        self.assertEqual((st, body["error"]), (503, "rate_limited"))
        self.assertEqual(self.call("POST", "/v1/home/connects/" + nonce.upper(), {"addresses": ["1.1.1.1:1"]},
                                   token=sid)[1]["error"], "attempt_not_found")
        self.assertEqual(self.call("POST", "/v1/home/connects/" + nonce, {"addresses": ["192.0.2.5:443"]},
                                   token=sid)[0], 204)
        t.join(15)
        self.assertEqual(result["connect"], (200, {"addresses": ["192.0.2.5:443"], "nonce": nonce, "obfs": obfs}))
        # A heartbeat's acknowledgement comes through the stream too.
        self.assertEqual(self.call("POST", "/v1/home/heartbeat", token=sid)[0], 200)
        self.assertEqual(stream.readline().decode().strip(), "event: heartbeat_ack")
        # Deregistering ends the stream and a connect that waits.
        nonce2 = "ef" * 16
        t = threading.Thread(target=lambda: result.update(late=self.call(
            "POST", "/v1/home/connect", {"addresses": ["203.0.113.9:5000"], "nonce": nonce2, "obfs": obfs},
            token="realm-token")))
        stream.readline()
        stream.readline()
        t.start()
        self.assertIn(nonce2, stream.readline().decode() + stream.readline().decode() + stream.readline().decode())
        self.assertEqual(self.call("DELETE", "/v1/home", token=sid)[0], 204)
        t.join(15)
        self.assertEqual(result["late"][1]["error"], "realm_not_found")
        self.assertEqual(stream.read(), b"")
        events.close()
        self.assertEqual(self.call("POST", "/v1/home/connect", {"addresses": ["203.0.113.9:5000"], "nonce": nonce,
                                                                 "obfs": obfs}, token="realm-token")[0], 404)
        self.assertCoreAlive(c)

    def test_refusals_at_start(self):
        c = self.start(extra=', realm-name-pattern: "(["', wait=False)
        self.assertTrue(harness.until(lambda: "invalid realm name pattern" in c.stderr(), 5), c.stderr()[-2000:])
        c.close()
        port = free_port()
        c = self.core("""
listeners:
  - {{name: rv, type: hysteria2-realm, listen: 0.0.0.0, port: {port}, token: ""}}
""".format(port=port))
        self.assertTrue(harness.until(lambda: "listens on loopback addresses only" in c.stderr(), 5),
                        c.stderr()[-2000:])
        self.assertCoreAlive(c)


class GoServer(harness.GoPeer):
    """The Hysteria 2 server written in the test on quic-go (hy2server/
    main.go, built once per core binary)."""
    name = program = "hy2server"

    def __init__(self, workdir, *args):
        self._start_go(workdir, free_port(socket.SOCK_DGRAM), args)


@unittest.skipUnless(shutil.which("go"), "Go is not installed")
class AgainstGoServerCase(CertCase):
    """Our client against the quic-go server: TCP, UDP (a reply that comes
    back in fragments too), Salamander, a wrong password, Brutal."""

    def test_client_against_the_quic_go_server(self):
        plain = GoServer(self.work, "-p", "go-pass", "-rx", "2000000")
        self._closers.append(plain.stop)
        obfs = GoServer(self.work, "-p", "go-pass", "-obfs", "go-obfs")
        self._closers.append(obfs.stop)
        s2, s3 = free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - {{name: obfs-in, type: mixed, listen: 127.0.0.1, port: {s2}, proxy: obfs}}
  - {{name: wrong-in, type: mixed, listen: 127.0.0.1, port: {s3}, proxy: wrong}}
proxies:
  - {{name: plain, type: hysteria2, server: 127.0.0.1, port: {p}, password: go-pass, sni: localhost,
      skip-cert-verify: true, up: 50 Mbps, down: 80 Mbps}}
  - {{name: obfs, type: hysteria2, server: 127.0.0.1, port: {o}, password: go-pass, sni: localhost,
      skip-cert-verify: true, obfs: salamander, obfs-password: go-obfs}}
  - {{name: wrong, type: hysteria2, server: 127.0.0.1, port: {p}, password: nope, sni: localhost,
      skip-cert-verify: true}}
rules:
  - MATCH,plain
""".format(mixed=(mixed := free_port()), s2=s2, s3=s3, p=plain.port, o=obfs.port), home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        for port, server in ((mixed, plain), (s2, obfs)):
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % port, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + server.output()[-2000:] + c.stderr()[-3000:])
            for payload in (b"small datagram", bytes(range(256)) * 12):
                got = socks5_udp_round_trip(port, "127.0.0.1", self.echo.port, payload, as_ip=True)
                self.assertEqual(got, payload, server.output()[-2000:] + c.stderr()[-3000:])
        self.assertIn("tcp 127.0.0.1:%d" % self.origin.port, plain.output())
        # Our down rate went out as bytes per second.
        self.assertIn("auth ok cc-rx=10000000", plain.output())
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % s3, self.url(), timeout=10)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "authentication failed, status code: 404" in c.stderr(), 5),
                        c.stderr()[-3000:])
        self.assertIn("auth refused", plain.output())
        self.assertCoreAlive(c)


class Stun:
    """A STUN server on 127.0.0.1: each Binding Request is answered with
    the source it came from (XOR-MAPPED-ADDRESS)."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]
        self.seen = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                d, (host, port) = self.s.recvfrom(2048)
            except OSError:
                return
            if len(d) < 20 or d[:2] != b"\x00\x01":
                continue
            self.seen += 1
            ip = bytes(a ^ b for a, b in zip(socket.inet_aton(host), b"\x21\x12\xa4\x42"))
            attr = struct.pack("!HHBBH", 0x20, 8, 0, 1, port ^ 0x2112) + ip
            self.s.sendto(struct.pack("!HH", 0x0101, len(attr)) + d[4:20] + attr, (host, port))

    def close(self):
        self.s.close()


class RealmMeetCase(CertCase):
    """A hysteria2 listener registered at the core's own rendezvous server
    and a hysteria2 proxy that finds it there and punches through."""

    def test_client_and_server_meet_through_the_rendezvous(self):
        stun = Stun()
        self._closers.append(stun.close)
        rv, hy = free_port(), free_port(socket.SOCK_DGRAM)
        realm = ("enable: true, server-url: 'http://127.0.0.1:{rv}', token: rv-token, realm-id: home, "
                 "stun-servers: ['127.0.0.1:{stun}']").format(rv=rv, stun=stun.port)
        c, mixed = self.start_core(rv, hy, realm)
        self.assertTrue(harness.until(lambda: "realm home registered" in c.stderr(), 10), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=20)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-4000:])
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"through the realm", as_ip=True)
        self.assertEqual(got, b"through the realm", c.stderr()[-3000:])
        out = c.stderr()
        self.assertIn("[RealmServer] connect notified realm=home", out)
        self.assertIn("[RealmServer] connect-response delivered realm=home", out)
        self.assertGreaterEqual(stun.seen, 3)  # the server's registration and answer, the client's connect
        self.assertNotIn("rv-token", out)
        self.assertCoreAlive(c)

    def test_share_link_through_the_rendezvous(self):
        # A hysteria2+realm+http:// link from a provider: the proxy it
        # becomes finds the listener through the rendezvous.
        stun = Stun()
        self._closers.append(stun.close)
        rv, hy = free_port(), free_port(socket.SOCK_DGRAM)
        realm = ("enable: true, server-url: 'http://127.0.0.1:{rv}', token: rv-token, realm-id: home, "
                 "stun-servers: ['127.0.0.1:{stun}']").format(rv=rv, stun=stun.port)
        os.makedirs(self.home, exist_ok=True)
        with open(os.path.join(self.home, "links.txt"), "w") as f:
            f.write("hysteria2+realm+http://rv-token@127.0.0.1:%d/home?auth=realm-pass&sni=localhost&insecure=1"
                    "&stun=127.0.0.1:%d#linked-realm\n" % (rv, stun.port))
        c, mixed = self.start_core(rv, hy, realm, proxy="sel", extra="""
proxy-providers:
  links: {type: file, path: ./links.txt}
proxy-groups:
  - {name: sel, type: select, use: [links]}
""")
        self.assertTrue(harness.until(lambda: "realm home registered" in c.stderr(), 10), c.stderr()[-3000:])
        proxy = harness.until(lambda: c.proxies()["proxies"].get("linked-realm"), 5)
        self.assertTrue(proxy, c.stderr()[-3000:])
        self.assertEqual(proxy["type"], "Hysteria2")
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=20)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-4000:])
        self.assertIn("[RealmServer] connect-response delivered realm=home", c.stderr())
        self.assertCoreAlive(c)

    def tls_realm(self, rv, stun, pin, client=True):
        """Realm options towards the TLS rendezvous server: the pin, and
        the CA-signed client certificate unless told otherwise."""
        text = ("enable: true, server-url: 'https://127.0.0.1:{rv}', token: rv-token, realm-id: home, "
                "stun-servers: ['127.0.0.1:{stun}'], fingerprint: '{pin}'").format(rv=rv, stun=stun, pin=pin)
        if client:
            text += ", certificate: %s, private-key: %s" % (self.pem("client.pem"), self.pem("client.key"))
        return text

    def pin(self, name):
        with open(self.pem(name)) as f:
            return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()

    def start_tls_core(self, stun, listener_pin, other):
        """The rendezvous server shows a self-signed certificate no root
        vouches for and wants a client certificate signed by the test CA.
        The listener pins listener_pin; via-realm pins the right one;
        `other` (name, pin, with a client certificate) is one more proxy
        to the realm, taken for the domain <name>.test."""
        rv, hy = free_port(), free_port(socket.SOCK_DGRAM)
        rv_tls = ", certificate: {}, private-key: {}, client-auth-type: require-and-verify, client-auth-cert: {}".format(
            self.pem("stranger.pem"), self.pem("stranger.key"), self.pem("ca.pem"))
        name, pin, client = other
        extra = """
  - {{name: {name}, type: hysteria2, server: 127.0.0.1, port: 1, password: realm-pass, sni: localhost,
      skip-cert-verify: true, realm-opts: {{{realm}}}}}
""".format(name=name, realm=self.tls_realm(rv, stun.port, pin, client))
        c, mixed = self.start_core(rv, hy, self.tls_realm(rv, stun.port, listener_pin),
                                   proxy_realm=self.tls_realm(rv, stun.port, self.pin("stranger.pem")),
                                   rv_extra=rv_tls, extra=extra, rules="  - DOMAIN,%s.test,%s\n" % (name, name))
        return c, mixed

    def test_pinned_rendezvous_with_a_client_certificate(self):
        stun = Stun()
        self._closers.append(stun.close)
        c, mixed = self.start_tls_core(stun, self.pin("stranger.pem"), ("no-cert", self.pin("stranger.pem"), False))
        self.assertTrue(harness.until(lambda: "realm home registered" in c.stderr(), 10), c.stderr()[-3000:])
        # Without its certificate the same proxy is turned away by the server.
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, "http://no-cert.test/", timeout=20)
        self.assertNotEqual((rc, body), (0, BODY))
        self.assertNotIn("[RealmServer] connect notified", c.stderr())
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=20)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-4000:])
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"through the pinned realm", as_ip=True)
        self.assertEqual(got, b"through the pinned realm", c.stderr()[-3000:])
        self.assertIn("[RealmServer] connect-response delivered realm=home", c.stderr())
        self.assertCoreAlive(c)

    def test_a_wrong_pin_is_refused(self):
        # The CA-signed server certificate's pin: the listener holding it
        # never registers, and a proxy holding it never connects.
        stun = Stun()
        self._closers.append(stun.close)
        wrong = self.pin("server.pem")
        c, mixed = self.start_tls_core(stun, wrong, ("wrong-pin", wrong, True))
        mismatch = "certificate fingerprints do not match"
        self.assertTrue(harness.until(lambda: "realm home: " in c.stderr() and mismatch in c.stderr(), 10),
                        c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, "http://wrong-pin.test/", timeout=20)
        self.assertNotEqual((rc, body), (0, BODY))
        out = c.stderr()
        self.assertNotIn("realm home registered", out)
        self.assertNotIn("[RealmServer] registered", out)
        self.assertNotIn("[RealmServer] connect notified", out)
        self.assertGreaterEqual(out.count(mismatch), 2, out[-3000:])
        self.assertCoreAlive(c)

    def start_core(self, rv, hy, realm, proxy="via-realm", extra="", proxy_realm=None, rv_extra="", rules=""):
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - {{name: rv, type: hysteria2-realm, listen: 127.0.0.1, port: {rv}, token: rv-token{rv_extra}}}
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy}, certificate: {cert}, private-key: {key},
      users: {{u: realm-pass}}, realm-opts: {{{realm}}}}}
proxies:
  - {{name: via-realm, type: hysteria2, server: 127.0.0.1, port: 1, password: realm-pass, sni: localhost,
      skip-cert-verify: true, realm-opts: {{{proxy_realm}}}}}
{extra}
rules:
  - IN-TYPE,HYSTERIA2,DIRECT
  - IN-TYPE,INNER,DIRECT
{rules}  - MATCH,{proxy}
""".format(mixed=mixed, rv=rv, hy=hy, realm=realm, proxy=proxy, extra=extra, cert=self.pem("server.pem"),
           key=self.pem("server.key"), proxy_realm=realm if proxy_realm is None else proxy_realm,
           rv_extra=rv_extra, rules=rules), home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        return c, mixed


class LossyNamespace(netns.VethNamespace):
    """The server side of a veth pair that drops one datagram in twenty each
    way on the Hysteria 2 port (nftables' random numbers)."""

    def __init__(self, port):
        super().__init__("hy", "10.231")
        self.exec("nft", "add table inet lossy")
        for chain, hook, match in (("in", "input", "dport"), ("out", "output", "sport")):
            self.exec("nft", "add chain inet lossy %s { type filter hook %s priority 0; }" % (chain, hook))
            self.exec("nft", "add rule inet lossy %s udp %s %d numgen random mod 100 lt 5 drop" % (chain, match, port))


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("nft"), "needs root and nftables")
class LossCase(CertCase):
    """Brutal over a path that loses 5 % of the datagrams each way: a
    download and datagrams still arrive whole. The rate is high enough for
    a window of several packets at a veth's round trip (Brutal's window is
    rate times round trip)."""

    def test_transfer_completes_under_loss(self):
        hy = free_port(socket.SOCK_DGRAM)
        ns = LossyNamespace(hy)
        self._closers.append(ns.close)
        size = 4 << 20
        blob = bytes(range(256)) * (size // 256)
        src = socket.socket()
        src.bind((ns.host_ip, 0))
        src.listen(4)
        self._closers.append(src.close)

        def serve():
            try:
                conn, _ = src.accept()
            except OSError:
                return
            conn.sendall(blob)
            conn.close()
        threading.Thread(target=serve, daemon=True).start()
        shutil.copytree(self.pki, os.path.join(self.work, "srv", "pki"))
        server = harness.Core("""
log-level: info
listeners:
  - {{name: hy-in, type: hysteria2, listen: {ip}, port: {hy}, certificate: {pki}/server.pem,
      private-key: {pki}/server.key, users: {{u: lossy}}, down: 1 Gbps}}
rules:
  - MATCH,DIRECT
""".format(ip=ns.ns_ip, hy=hy, pki=os.path.join(self.work, "srv", "pki")), home=os.path.join(self.work, "srv"),
            wrap=["ip", "netns", "exec", ns.ns])
        self._closers.append(server.close)
        self.assertTrue(harness.until(lambda: "Hysteria2[hy-in] proxy listening" in server.stderr(), 5),
                        server.stderr()[-2000:])
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
log-level: debug
proxies:
  - {{name: lossy, type: hysteria2, server: {ip}, port: {hy}, password: lossy, sni: localhost,
      skip-cert-verify: true, up: 1 Gbps, down: 1 Gbps}}
rules:
  - MATCH,lossy
""".format(mixed=mixed, ip=ns.ns_ip, hy=hy), home=self.home)
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        s = harness.socks5_connect(mixed, ns.host_ip, src.getsockname()[1], timeout=60)
        got = bytearray()
        while True:
            d = s.recv(1 << 16)
            if not d:
                break
            got += d
        s.close()
        self.assertEqual(len(got), size, c.stderr()[-3000:] + server.stderr()[-2000:])
        self.assertTrue(got == blob, "the download arrived changed")
        echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        echo.bind((ns.host_ip, 0))
        self._closers.append(echo.close)

        def echo_loop():
            while True:
                try:
                    d, a = echo.recvfrom(65535)
                    echo.sendto(d, a)
                except OSError:
                    return
        threading.Thread(target=echo_loop, daemon=True).start()
        # A lost datagram is lost: a few tries make one round trip very likely.
        ok = False
        for i in range(20):
            try:
                if socks5_udp_round_trip(mixed, ns.host_ip, echo.getsockname()[1], b"lossy %d" % i,
                                         timeout=1.0, as_ip=True) == b"lossy %d" % i:
                    ok = True
                    break
            except OSError:
                continue
        self.assertTrue(ok, c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
