"""Remote resources end to end: rule and proxy providers fetched over HTTP
from a local origin, data files downloaded on demand, and what survives a
restart in the cache file. The origin can hang up instead of answering, the
way a dead download proxy or a REJECT rule ends the request."""
import http.server
import json
import os
import socket
import threading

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


if __name__ == "__main__":
    harness.main()
