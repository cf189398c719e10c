"""Remote resources end to end: rule and proxy providers fetched over HTTP
from a local origin, data files downloaded on demand, and what survives a
restart in the cache file. The origin can hang up instead of answering, the
way a dead download proxy or a REJECT rule ends the request. And the
server's own resources: clients that stay silent or stop half-way are
dropped at the first-request deadline (made short here) on every listener,
connections that made their request stay, and a core out of descriptors
says so once and serves again once they are free."""
import http.client
import http.server
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import harness
from harness import free_port

RULES = b"DOMAIN,listed.test\nDOMAIN-SUFFIX,also-listed.test\n"
# One link of a kind this build speaks, one of a kind it may not.
SUBSCRIPTION = (b"socks5://127.0.0.1:1080#speaks-socks\n"
                b"anytls://secret@127.0.0.1:8443?sni=x.test#maybe-unbuilt\n")
SUB_INFO = "upload=11; download=22; total=33; expire=44"


def pb_field(num, payload):
    """A length-delimited protobuf field."""
    n, out = len(payload), bytes([num << 3 | 2])
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n]) + payload


def geosite(code, domain):
    """A GeoSite list with one code and one domain entry (type Domain = 2)."""
    entry = pb_field(1, code.encode()) + pb_field(2, b"\x08\x02" + pb_field(2, domain.encode()))
    return pb_field(1, entry)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server
        with srv.lock:
            srv.seen.append((self.path, dict(self.headers)))
            hang_up = self.path in srv.hang_up
        if hang_up:
            # Gone before the first byte of an answer.
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        body, headers = srv.routes.get(self.path, (None, {}))
        etag = (headers or {}).get("ETag")
        if body is None:
            self.reply(404, b"", {})
        elif etag and self.headers.get("If-None-Match") == etag:
            self.reply(304, None, {"ETag": etag})
        else:
            self.reply(200, body, headers)

    def reply(self, code, body, headers):
        self.send_response(code)
        for k, v in headers.items():
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)


class Origin:
    def __init__(self):
        self.server = harness._Server(("127.0.0.1", 0), _Handler)
        self.server.lock = threading.Lock()
        self.server.seen = []
        self.server.hang_up = set()
        self.server.routes = {
            "/rules.txt": (RULES, {"ETag": '"r1"'}),
            "/sub": (SUBSCRIPTION, {"subscription-userinfo": SUB_INFO}),
        }
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def seen(self, path):
        with self.server.lock:
            return [h for p, h in self.server.seen if p == path]

    def hang_up(self, path, on=True):
        with self.server.lock:
            (self.server.hang_up.add if on else self.server.hang_up.discard)(path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def providers_profile(mixed, origin):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
rule-providers:
  remote:
    type: http
    behavior: classical
    format: text
    url: {rules}
    path: ./rules/remote.txt
    interval: 0
proxy-providers:
  sub:
    type: http
    url: {sub}
    path: ./proxies/sub.txt
    interval: 0
rules:
  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve
  - RULE-SET,remote,DIRECT
  - MATCH,REJECT
""".format(mixed=mixed, rules=origin.url("/rules.txt"), sub=origin.url("/sub"))


class Resources(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.res = Origin()
        self._closers.append(self.res.close)
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)

    def provider(self, c, name):
        # The list also names the providers that the update request may reach.
        listed = json.loads(c.call("getExternalProviders") or "[]")
        return next((p for p in listed if p["name"] == name), None)

    def loaded(self, c, name):
        rec = harness.until(lambda: (self.provider(c, name) or {}).get("count"), 10)
        self.assertTrue(rec, "provider %s never loaded:\n%s" % (name, c.stderr()[-3000:]))
        return self.provider(c, name)

    def test_providers_fetch_fail_safely_and_remember_tags_across_restart(self):
        c = self.core(providers_profile(free_port(), self.res), home=self.home)
        self.assertEqual(self.loaded(c, "remote")["count"], 2)
        # A link of an unbuilt kind costs that link only.
        sub = self.loaded(c, "sub")
        self.assertGreaterEqual(sub["count"], 1)
        self.assertIn("speaks-socks", c.proxies()["proxies"])
        self.assertEqual(sub["subscription-info"], {"Upload": 11, "Download": 22, "Total": 33, "Expire": 44})
        self.assertNotIn("If-None-Match", self.res.seen("/rules.txt")[0])

        # A server that hangs up gave no answer: the update reports it, the
        # rules and the saved copy stay.
        saved = os.path.join(self.home, "rules", "remote.txt")
        self.res.hang_up("/rules.txt")
        answer = c.call("updateExternalProvider", "remote")
        self.assertIn("before a complete response header", answer)
        self.assertEqual(self.provider(c, "remote")["count"], 2)
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), RULES)
        self.res.hang_up("/rules.txt", False)

        rc, _ = c.terminate()
        self.assertEqual(rc, 0, c.stderr()[-3000:])

        # A new core over the same home starts from the saved copies; the
        # entity tag and the subscription figures come from the cache file.
        c2 = self.core(providers_profile(free_port(), self.res), home=self.home)
        self.assertEqual(self.loaded(c2, "remote")["count"], 2)
        sub = self.loaded(c2, "sub")
        self.assertEqual(len(self.res.seen("/sub")), 1, "the saved list was fetched again")
        self.assertEqual(sub["subscription-info"], {"Upload": 11, "Download": 22, "Total": 33, "Expire": 44})
        asked = len(self.res.seen("/rules.txt"))
        self.assertEqual(c2.call("updateExternalProvider", "remote"), "")
        conditional = self.res.seen("/rules.txt")[asked:]
        self.assertEqual(len(conditional), 1)
        self.assertEqual(conditional[0].get("If-None-Match"), '"r1"')
        self.assertCoreAlive(c2)

    # Every download says where it went and how it ended: a start line, then
    # on success the size and time, on failure the URL and the real cause (a
    # refused dial is "connection refused", not the closed hand-off pipe).
    def test_downloads_log_start_end_url_and_cause(self):
        refused = free_port()  # nothing listens there
        self.res.server.routes["/geosite.dat"] = (geosite("CN", "example.cn"), {})
        mixed = free_port()
        base = """
mixed-port: {mixed}
mode: rule
log-level: info
geox-url:
  geosite: {site}
  mmdb: {mmdb}
proxy-providers:
  sub:
    type: http
    url: http://127.0.0.1:{refused}/sub
    path: ./proxies/sub.txt
    interval: 0
  good:
    type: http
    url: {good}
    path: ./proxies/good.txt
    interval: 0
rule-providers:
  gone:
    type: http
    behavior: classical
    format: text
    url: {gone}
    path: ./rules/gone.txt
    interval: 0
rules:
{rules}
  - MATCH,DIRECT
"""
        urls = dict(site=self.res.url("/geosite.dat"), mmdb=self.res.url("/missing.mmdb"), refused=refused,
                    good=self.res.url("/sub"), gone=self.res.url("/gone.txt"))
        c = self.core(base.format(mixed=mixed, rules="", **urls), home=self.home)

        def logged(*parts):
            return harness.until(lambda: any(all(p in l for p in parts) for l in c.stderr().splitlines()), 30)

        refused_url = "http://127.0.0.1:%d/sub" % refused
        for parts in (
                ("Start initial provider sub",),
                ("initial proxy provider sub error: download %s: " % refused_url, "connection refused"),
                ("initial rule provider gone error: download %s: 404 Not Found" % urls["gone"],),
                ("[Provider] good start download from %s" % urls["good"],),
                ("[Provider] good download finish: %d bytes in " % len(SUBSCRIPTION), "ms")):
            with self.subTest(parts[0]):
                self.assertTrue(logged(*parts), c.stderr()[-4000:])
        self.assertNotIn("closed pipe", c.stderr())

        # A data file, fetched on demand by the rule that needs it.
        c.write_profile(base.format(mixed=mixed, rules="  - GEOSITE,cn,REJECT", **urls))
        self.assertEqual(c.setup(), "")
        self.assertTrue(logged("Can't find GeoSite.dat, start download from " + urls["site"]))
        self.assertTrue(logged("Download GeoSite.dat finish: %d bytes in " % len(geosite("CN", "example.cn"))))

        # The GEO update of one file: its start, and an end that names the
        # size, or the location and the cause.
        update = json.dumps({"geo-type": "GEOSITE", "geo-name": "GeoSite.dat"})
        self.res.server.routes["/geosite.dat"] = (geosite("CN", "other.cn"), {})
        self.assertEqual(c.call("updateGeoData", update, timeout=60), "")
        self.assertTrue(logged("[GEO] Download GeoSite database from " + urls["site"]))
        self.assertTrue(logged("[GEO] Download GeoSite database finish: %d bytes in " % len(geosite("CN", "other.cn"))))
        del self.res.server.routes["/geosite.dat"]
        self.assertEqual(c.call("updateGeoData", update, timeout=60),
                         "can't download GeoSite database file from %s: 404 Not Found" % urls["site"])

        # A database that is not there: the profile that needs it fails
        # with the location and the status.
        c.write_profile(base.format(mixed=mixed, rules="  - GEOIP,cn,REJECT,no-resolve", **urls))
        answer = c.setup()
        self.assertTrue(logged("Can't find MMDB, start download from " + urls["mmdb"]))
        self.assertIn("can't download MMDB from %s: 404 Not Found" % urls["mmdb"], answer)
        self.assertCoreAlive(c)

    # Subscription links as users paste them: user information, a token, a
    # non-ASCII name and blanks in the query. They load (sent encoded on the
    # wire), refreshes over REST, the channel and the timer log their start
    # and size, and no password or token shows in the log, /logs, the
    # channel's pushes and replies, or a REST answer, also for links that
    # fail or do not parse.
    def test_subscription_links_load_and_keep_their_secrets(self):
        secrets = ("Pa55w0rdX", "T0K3N5ecret", "T0KEN5ecretBusy", "Unp4rsedPw", "Unp4rsedT0k", "R0LES3cret",
                   "T1CK5ecret")
        routes = self.res.server.routes
        routes["/sub?token=T0K3N5ecret&name=%E6%9C%BA%E5%9C%BA%E8%AE%A2%E9%98%85"] = (SUBSCRIPTION, {})
        routes["/rules?key=R0LES3cret&list=my%20rules%20%E5%88%97%E8%A1%A8"] = (RULES, {})
        routes["/tick?T1CK5ecret"] = (RULES, {})
        self.res.hang_up("/busy?T0KEN5ecretBusy")
        ctl, mixed = free_port(), free_port()
        sub_url = "http://user:Pa55w0rdX@127.0.0.1:%d/sub?token=T0K3N5ecret&name=机场订阅" % self.res.port
        profile = """
mixed-port: {mixed}
mode: rule
log-level: info
external-controller: 127.0.0.1:{ctl}
secret: "ctl-key"
proxy-providers:
  sub:
    type: http
    url: "{sub}"
    path: ./proxies/sub.txt
    interval: 0
  busy:
    type: http
    url: "http://127.0.0.1:{port}/busy?T0KEN5ecretBusy"
    path: ./proxies/busy.txt
    interval: 0
  broken:
    type: http
    url: "http://u:Unp4rsedPw@[v6/sub?token=Unp4rsedT0k"
    path: ./proxies/broken.txt
    interval: 0
rule-providers:
  listed:
    type: http
    behavior: classical
    format: text
    url: "http://127.0.0.1:{port}/rules?key=R0LES3cret&list=my rules 列表"
    path: ./rules/listed.txt
    interval: 0
  tick:
    type: http
    behavior: classical
    format: text
    url: "http://127.0.0.1:{port}/tick?T1CK5ecret"
    path: ./rules/tick.txt
    interval: 1
proxy-groups:
  - {{name: pick, type: select, use: [sub]}}
rules:
  - RULE-SET,listed,DIRECT
  - MATCH,DIRECT
""".format(mixed=mixed, ctl=ctl, sub=sub_url, port=self.res.port)
        c = self.core(profile, home=self.home, log=True)
        self.assertTrue(harness.wait_port(ctl), c.stderr()[-3000:])
        self.assertGreaterEqual(self.loaded(c, "sub")["count"], 1)
        self.assertIn("speaks-socks", c.proxies()["proxies"])
        self.assertEqual(self.loaded(c, "listed")["count"], 2)
        self.assertEqual(self.res.seen(next(p for p in routes if p.startswith("/sub?")))[0].get("Authorization"),
                         "Basic dXNlcjpQYTU1dzByZFg=")  # user:Pa55w0rdX

        # /logs from here on, read by a thread until the end.
        stream = socket.create_connection(("127.0.0.1", ctl), timeout=30)
        stream.sendall(b"GET /logs?level=debug HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ctl-key\r\n\r\n")
        streamed = []

        def read_logs():
            while True:
                try:
                    chunk = stream.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                streamed.append(chunk)

        reader = threading.Thread(target=read_logs, daemon=True)
        reader.start()
        self._closers.append(stream.close)
        self.assertTrue(harness.until(lambda: b"200 OK" in b"".join(streamed)))

        def rest(method, path):
            conn = http.client.HTTPConnection("127.0.0.1", ctl, timeout=60)
            conn.request(method, path, headers={"Authorization": "Bearer ctl-key"})
            r = conn.getresponse()
            out = (r.status, r.read().decode(errors="replace"))
            conn.close()
            return out

        answers = []
        for name, want in (("sub", 204), ("busy", 503), ("broken", 503)):
            status, body = rest("PUT", "/providers/proxies/" + name)
            self.assertEqual(status, want, body)
            answers.append(body)
        self.assertIn("before a complete response header", answers[1])
        self.assertIn("parse URL", answers[2])
        self.assertEqual(rest("PUT", "/providers/rules/listed")[0], 204)
        for path in ("/providers/proxies", "/providers/rules"):
            answers.append(rest("GET", path)[1])
        for name in ("busy", "broken", "listed"):
            answers.append(c.call("updateExternalProvider", name, timeout=60))
        self.assertIn("download http://127.0.0.1:%d/busy?xxxxx: " % self.res.port, answers[-3])
        self.assertIn("download http://xxxxx@[v6/sub?token=xxxxx: parse URL", answers[-2])
        self.assertEqual(answers[-1], "")
        answers.append(c.call("getExternalProviders"))

        # Each refresh logged its start and its size; the timer's too.
        shown_sub = "http://xxxxx@127.0.0.1:%d/sub?token=xxxxx&name=xxxxx" % self.res.port

        def count(text):
            return c.stderr().count(text)

        self.assertEqual(count("[Provider] sub start download from " + shown_sub), 2, c.stderr()[-4000:])
        self.assertEqual(count("[Provider] sub download finish: %d bytes in " % len(SUBSCRIPTION)), 2)
        self.assertIn("(content unchanged)", c.stderr())
        self.assertEqual(count("[Provider] listed download finish: %d bytes in " % len(RULES)), 3)
        self.assertTrue(harness.until(lambda: count("[Provider] tick download finish: ") >= 3, 30))
        self.assertGreaterEqual(count("[Provider] tick start download from "), 3)
        self.assertIn("[Provider] busy pull error: download http://127.0.0.1:%d/busy?xxxxx: " % self.res.port,
                      c.stderr())

        self.assertTrue(harness.until(lambda: b"pull error" in b"".join(streamed)))
        stream.shutdown(socket.SHUT_RDWR)
        reader.join(5)
        places = {"log": c.stderr(), "/logs": b"".join(streamed).decode(errors="replace"),
                  "pushes": json.dumps(c.pushes), "replies": "\n".join(answers)}
        for where, text in places.items():
            for secret in secrets:
                self.assertNotIn(secret, text, where)
        self.assertIn("[Provider] sub start download", places["/logs"])
        self.assertCoreAlive(c)

    # A 0-byte GeoSite.dat (what a download without an answer used to leave)
    # is invalid: it is fetched again instead of failing every start.
    def test_empty_geosite_is_downloaded_again(self):
        self.res.server.routes["/geosite.dat"] = (geosite("CN", "example.cn"), {})
        open(os.path.join(self.home, "GeoSite.dat"), "wb").close()
        mixed = free_port()
        base = """
mixed-port: {mixed}
mode: rule
log-level: info
geox-url:
  geosite: {url}
rules:
{rules}
  - MATCH,DIRECT
"""
        url = self.res.url("/geosite.dat")
        c = self.core(base.format(mixed=mixed, url=url, rules=""), home=self.home)
        # The locations are applied with the first profile; the next one uses them.
        c.write_profile(base.format(mixed=mixed, url=url, rules="  - GEOSITE,cn,REJECT"))
        self.assertEqual(c.setup(), "")
        self.assertEqual(len(self.res.seen("/geosite.dat")), 1)
        with open(os.path.join(self.home, "GeoSite.dat"), "rb") as f:
            self.assertEqual(f.read(), geosite("CN", "example.cn"))
        self.assertCoreAlive(c)


class FakeBroadcast(harness.CoreCase):
    # The last address of the fake-IP pool belongs to the LAN set.
    def test_geoip_lan_covers_the_fake_pool_broadcast(self):
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
dns:
  enable: true
  ipv6: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  default-nameserver: [127.0.0.1:9]
  nameserver: [127.0.0.1:9]
rules:
  - GEOIP,lan,REJECT,no-resolve
  - MATCH,REJECT
""".format(mixed=mixed))
        cases = [("198.18.255.255", "GeoIP"), ("203.0.113.5", "Match")]
        for ip, rule in cases:
            with self.subTest(ip=ip):
                before = len(c.requests())
                try:
                    harness.socks5_connect(mixed, ip, 80).close()
                except OSError:
                    pass  # rejected
                rec = harness.until(lambda: c.requests()[before:], 5)
                self.assertTrue(rec, "no request push for " + ip)
                self.assertEqual(rec[0]["rule"], rule)
        self.assertCoreAlive(c)


ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
DEADLINE_MS = 1500
MAKE_CERTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "component", "tls", "testdata", "make-certs.sh")


def tls_client(sock, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx.wrap_socket(sock, server_hostname="localhost")


def ended(sock, by):
    """True once the server ends the connection (before the monotonic time
    by), False while it still holds it."""
    while True:
        left = by - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if not sock.recv(4096):
                return True
        except (socket.timeout, TimeoutError):
            return False
        except (OSError, ssl.SSLError):
            return True


class SilentClientsCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.home, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.echo = harness.EchoServer()
        self._closers.append(self.echo.close)

    def test_every_listener_drops_silent_and_half_sent_clients(self):
        names = ["mixed", "http_tls", "vl", "vl_tls", "vm", "vm_ws", "tj", "at", "tt", "vl_x", "vm_grpc"]
        p = {n: free_port() for n in names}
        via = {n: free_port() for n in ("vm_ws", "tj", "vm_grpc", "vl_x", "vl")}
        tls = "certificate: %s, private-key: %s" % (os.path.join(self.pki, "server.pem"),
                                                    os.path.join(self.pki, "server.key"))
        c = self.core("""
mixed-port: {p[mixed]}
mode: rule
log-level: info
listeners:
  - {{name: http-tls, type: http, listen: 127.0.0.1, port: {p[http_tls]}, {tls}}}
  - {{name: vl, type: vless, listen: 127.0.0.1, port: {p[vl]}, allow-insecure: true, users: [{{uuid: {id}}}]}}
  - {{name: vl-tls, type: vless, listen: 127.0.0.1, port: {p[vl_tls]}, {tls}, users: [{{uuid: {id}}}]}}
  - {{name: vm, type: vmess, listen: 127.0.0.1, port: {p[vm]}, users: [{{uuid: {id}}}]}}
  - {{name: vm-ws, type: vmess, listen: 127.0.0.1, port: {p[vm_ws]}, ws-path: /ws, users: [{{uuid: {id}}}]}}
  - {{name: tj, type: trojan, listen: 127.0.0.1, port: {p[tj]}, {tls}, users: [{{password: pw}}]}}
  - {{name: at, type: anytls, listen: 127.0.0.1, port: {p[at]}, {tls}, users: {{a: pw}}}}
  - {{name: tt, type: trusttunnel, listen: 127.0.0.1, port: {p[tt]}, {tls}, users: [{{username: u, password: pw}}]}}
  - {{name: vl-x, type: vless, listen: 127.0.0.1, port: {p[vl_x]}, allow-insecure: true, users: [{{uuid: {id}}}],
      xhttp-config: {{path: /x}}}}
  - {{name: vm-grpc, type: vmess, listen: 127.0.0.1, port: {p[vm_grpc]}, grpc-service-name: g, users: [{{uuid: {id}}}]}}
{via_listeners}
proxies:
  - {{name: o-vm_ws, type: vmess, server: 127.0.0.1, port: {p[vm_ws]}, uuid: {id}, alterId: 0, cipher: auto,
      network: ws, ws-opts: {{path: /ws}}}}
  - {{name: o-tj, type: trojan, server: 127.0.0.1, port: {p[tj]}, password: pw, sni: localhost, skip-cert-verify: true}}
  - {{name: o-vm_grpc, type: vmess, server: 127.0.0.1, port: {p[vm_grpc]}, uuid: {id}, alterId: 0, cipher: auto,
      network: grpc, grpc-opts: {{grpc-service-name: g}}}}
  - {{name: o-vl_x, type: vless, server: 127.0.0.1, port: {p[vl_x]}, uuid: {id}, network: xhttp,
      xhttp-opts: {{path: /x, mode: packet-up}}}}
  - {{name: o-vl, type: vless, server: 127.0.0.1, port: {p[vl]}, uuid: {id}}}
rules:
{via_rules}
  - MATCH,DIRECT
""".format(p=p, tls=tls, id=ID,
           via_listeners="\n".join("  - {name: via-%s, type: socks, listen: 127.0.0.1, port: %d}" % (n, port)
                                   for n, port in via.items()),
           via_rules="\n".join("  - IN-NAME,via-%s,o-%s" % (n, n) for n in via)),
            env={"NIMBRA_HANDSHAKE_TIMEOUT_MS": str(DEADLINE_MS)}, home=self.home)
        for port in list(p.values()) + list(via.values()):
            self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        # Connections that made their request, through each carrier: they
        # must outlive the deadline.
        live = {}
        for n, port in via.items():
            s = harness.socks5_connect(port, "127.0.0.1", self.echo.port, timeout=10)
            s.sendall(b"before " + n.encode())
            self.assertEqual(harness.recv_exact(s, 7 + len(n)), b"before " + n.encode(), n + c.stderr()[-3000:])
            live[n] = s
        hello = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"  # a ClientHello cut short
        cases = [
            ("mixed silent", "mixed", None, b""),
            ("mixed half SOCKS5 greeting", "mixed", None, b"\x05\x02\x00"),
            ("mixed half HTTP head", "mixed", None, b"GET http://x/ HTTP/1.1\r\nHost: x\r\n"),
            ("TLS port silent", "http_tls", None, b""),
            ("TLS port half hello", "http_tls", None, hello),
            ("TLS port silent after the handshake", "http_tls", [], b""),
            ("vless silent", "vl", None, b""),
            ("vless half header", "vl", None, b"\x00" + bytes(8)),
            ("vless TLS half hello", "vl_tls", None, hello),
            ("vless TLS silent after the handshake", "vl_tls", [], b""),
            ("vmess half header", "vm", None, os.urandom(10)),
            ("vmess wrong header drained", "vm", None, os.urandom(200)),
            ("ws half upgrade", "vm_ws", None, b"GET /ws HTTP/1.1\r\nHost: x\r\n"),
            ("ws silent after 101", "vm_ws", None, b"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                                    b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                                    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
            ("trojan half key", "tj", [], b"0" * 20),
            ("anytls silent after the handshake", "at", [], b""),
            ("trusttunnel silent after the handshake", "tt", ["h2"], b""),
            ("trusttunnel half preface", "tt", ["h2"], b"PRI * HTTP/2.0\r\n"),
            ("xhttp half head", "vl_x", None, b"POST /x/s1/0 HTTP/1.1\r\nHost: x\r\n"),
            ("gRPC half preface", "vm_grpc", None, b"PRI * HTTP/2.0\r\n"),
        ]
        socks = []
        for name, where, alpn, data in cases:
            s = socket.create_connection(("127.0.0.1", p[where]), timeout=10)
            if alpn is not None:
                s = tls_client(s, alpn or None)
            if data:
                s.sendall(data)
            socks.append((name, s))
        by = time.monotonic() + 20
        held = [name for name, s in socks if not ended(s, by)]
        for _, s in socks:
            s.close()
        self.assertEqual(held, [], "still held after the deadline")
        for n, s in live.items():
            with self.subTest(live=n):
                s.sendall(b"after")
                self.assertEqual(harness.recv_exact(s, 5), b"after", n + c.stderr()[-3000:])
                s.close()
        self.assertCoreAlive(c)

    def test_out_of_descriptors_is_logged_once_and_passes(self):
        # UBSan checks a vtable by opening a pipe; with every descriptor taken
        # that open fails and it reports a sound object as a bad vptr, so a
        # sanitizer build cannot run this case (the release build does).
        ldd = subprocess.run(["ldd", harness.CORE], capture_output=True, text=True).stdout
        if "libubsan" in ldd:
            self.skipTest("UBSan's vptr check needs free descriptors")
        mixed = free_port()
        limit = 160
        c = self.core("mixed-port: %d\nmode: rule\nlog-level: info\nrules:\n  - MATCH,DIRECT\n" % mixed,
                      wrap=["prlimit", "--nofile=%d:%d" % (limit, limit), "--"],
                      env={"NIMBRA_HANDSHAKE_TIMEOUT_MS": str(DEADLINE_MS)})
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        silent = [socket.create_connection(("127.0.0.1", mixed), timeout=10) for _ in range(limit + 40)]
        line = "too many open files; new connections wait until descriptors are free"
        self.assertTrue(harness.until(lambda: line in c.stderr(), 10), c.stderr()[-3000:])
        by = time.monotonic() + 30
        held = sum(1 for s in silent if not ended(s, by))
        for s in silent:
            s.close()
        self.assertEqual(held, 0, c.stderr()[-3000:])
        rc, body, err = harness.curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, harness.BODY), err + c.stderr()[-3000:])
        self.assertEqual(c.stderr().count(line), 1, c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
