"""The profiles under examples/, loaded by the real core so they stay true:
each one validates as written, and each one that needs no outside server
runs. The servers serve a client core; the subscription profile gets its
subscription, rule sets and health checks from a server in the test.

A run changes only what cannot stand on a test machine: ports (free ones),
addresses (loopback), the placeholders for keys, and the outside URLs. Each
change names text the example holds, so an example that drifts away from
what its test runs fails here instead of passing untested."""
import base64
import glob
import http.server
import json
import os
import socket
import socketserver
import subprocess
import threading
import urllib.request
import uuid

import harness
from harness import BODY, curl, free_port
from fixtures import UdpEcho, udp_gets_through
from test_reality import SServer, x25519_pair, b64url, MAKE_CERTS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(ROOT, "examples")
LOOPBACK_RULES = "  - IP-CIDR,127.0.0.0/8,REJECT\n"
# Every wait below is a hang guard: a sanitizer build on a loaded machine
# may take many seconds to start a listener or finish a health check.
GUARD = 90


def example(name, changes=()):
    """The example's text with each (old, new) change made; old must occur."""
    with open(os.path.join(EXAMPLES, name)) as f:
        text = f.read()
    for old, new in changes:
        if old not in text:
            raise AssertionError("%s no longer holds %r" % (name, old))
        text = text.replace(old, new)
    return text


class Files:
    """An HTTP server of fixed files by path; other paths get 404."""

    def __init__(self, files):
        self.hits = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.hits.append(self.path)
                body = files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ExamplesCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)

    def home(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def client(self, proxy):
        """A core with a mixed port whose every connection takes `proxy`."""
        mixed = free_port()
        c = self.core("mixed-port: %d\nmode: rule\nlog-level: debug\nproxies:\n  - %s\nrules:\n  - MATCH,%s\n"
                      % (mixed, proxy, proxy.split("name: ", 1)[1].split(",", 1)[0]))
        return c, mixed

    def wait_log(self, core, text):
        self.assertTrue(harness.until(lambda: text in core.stderr(), GUARD), text + ":\n" + core.stderr()[-3000:])

    def fetch_patiently(self, mixed, url, hostname=False):
        """curl through the mixed port until it succeeds (a listener that was
        just re-created may take a moment on a loaded machine)."""
        args = ("--socks5-hostname", "127.0.0.1:%d" % mixed) if hostname else ("-x", "http://127.0.0.1:%d" % mixed)
        got = []

        def ok():
            got[:] = curl(*args, url, timeout=10)
            return got[0] == 0 and got[1] == BODY

        self.assertTrue(harness.until(ok, GUARD, step=0.5), repr(got[:1]) + (got[2] if got else ""))

    def test_every_example_validates_and_a_broken_copy_does_not(self):
        names = sorted(os.path.basename(p) for p in glob.glob(os.path.join(EXAMPLES, "*.yaml")))
        self.assertIn("subscription.yaml", names)
        home = self.home("home")
        for name in names:
            with open(os.path.join(home, name), "w") as f:
                f.write(example(name))
        with open(os.path.join(home, "broken.yaml"), "w") as f:
            f.write(example("subscription.yaml").replace("proxy-groups:", "proxy-groups: [", 1))
        c = self.core(None, home=home)
        c.init()
        for name in names:
            self.assertEqual(c.call("validateConfig", os.path.join(home, name)), "", name)
        self.assertNotEqual(c.call("validateConfig", os.path.join(home, "broken.yaml")), "")

    def test_shadowsocks_server_refuses_loopback_then_serves_tcp_and_udp(self):
        port = free_port()
        key = base64.b64encode(os.urandom(16)).decode()
        changes = [("port: 8388", "port: %d" % port), ("listen: 0.0.0.0", "listen: 127.0.0.1"),
                   ('"<openssl rand -base64 16>"', '"%s"' % key)]
        server = self.core(example("server-shadowsocks.yaml", changes), home=self.home("server"))
        self.wait_log(server, "[ss-in] proxy listening at: 127.0.0.1:%d" % port)
        c, mixed = self.client("{name: my-server, type: ss, server: 127.0.0.1, port: %d, "
                               "cipher: 2022-blake3-aes-128-gcm, password: \"%s\", udp: true}" % (port, key))
        # As written, the server keeps its users off its own host.
        rc, body, _ = curl("--socks5-hostname", "127.0.0.1:%d" % mixed,
                           "http://localhost:%d/" % self.origin.port, timeout=10)
        self.assertNotEqual((rc, body), (0, BODY))
        self.assertEqual(self.origin.paths, [])
        origin = str(self.origin.port)
        rec = harness.until(lambda: [r for r in server.requests() if r["metadata"]["destinationPort"] == origin], GUARD)
        self.assertTrue(rec, "no record of the refused connection\n" + server.stderr()[-3000:])
        self.assertEqual((rec[0]["chains"][0], rec[0]["rulePayload"]), ("REJECT", "127.0.0.0/8"))
        # Without that rule (the test's origin lives on loopback) it serves.
        server.write_profile(example("server-shadowsocks.yaml", changes + [(LOOPBACK_RULES, "")]))
        self.assertEqual(server.setup(), "")
        self.fetch_patiently(mixed, "http://localhost:%d/" % self.origin.port, hostname=True)
        self.assertTrue(udp_gets_through(mixed, "127.0.0.1", self.echo.port, "over shadowsocks"))
        self.assertCoreAlive(server)

    def test_hysteria2_server_serves_its_users_only(self):
        port = free_port(socket.SOCK_DGRAM)
        home = self.home("server")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=hy.example", "-addext", "subjectAltName=DNS:hy.example",
                        "-keyout", os.path.join(home, "key.pem"), "-out", os.path.join(home, "cert.pem")],
                       check=True, capture_output=True)
        alice = b64url(os.urandom(18))
        changes = [("port: 443", "port: %d" % port), ("listen: 0.0.0.0", "listen: 127.0.0.1"),
                   ('"<a long random password>"', '"%s"' % alice), ('"<another one>"', '"%s"' % b64url(os.urandom(18))),
                   (LOOPBACK_RULES, "")]
        server = self.core(example("server-hysteria2.yaml", changes), home=home)
        self.wait_log(server, "Hysteria2[hy2-in] proxy listening at: 127.0.0.1:%d" % port)
        hy = "name: {n}, type: hysteria2, server: 127.0.0.1, port: %d, password: \"{p}\", sni: hy.example, " \
             "skip-cert-verify: true" % port
        c, mixed = self.client("{%s}" % hy.format(n="my-hy2", p=alice))
        self.fetch_patiently(mixed, self.url())
        self.assertTrue(udp_gets_through(mixed, "127.0.0.1", self.echo.port, "over hysteria2"))
        paths = len(self.origin.paths)
        stranger, mixed2 = self.client("{%s}" % hy.format(n="guess", p="not-a-user"))
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed2, self.url(), timeout=20)
        self.assertNotEqual((rc, body), (0, BODY))
        self.assertEqual(len(self.origin.paths), paths)
        self.assertCoreAlive(server)

    def test_vless_reality_server_serves_the_key_holder(self):
        priv, pub = x25519_pair(self.work)
        pki = os.path.join(self.work, "pki")
        subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
        dest = free_port()
        self.peer(SServer, pki, dest)
        port, uid = free_port(), str(uuid.uuid4())
        changes = [("port: 443", "port: %d" % port), ("listen: 0.0.0.0", "listen: 127.0.0.1"),
                   ('"<a uuid>"', uid), ('"<the private key>"', b64url(priv)),
                   ("dest: www.example.com:443", "dest: 127.0.0.1:%d" % dest), (LOOPBACK_RULES, "")]
        server = self.core(example("server-vless-reality.yaml", changes), home=self.home("server"))
        self.wait_log(server, "[reality-in] proxy listening at: 127.0.0.1:%d" % port)
        c, mixed = self.client("{name: my-reality, type: vless, server: 127.0.0.1, port: %d, uuid: %s, "
                               "flow: xtls-rprx-vision, tls: true, servername: www.example.com, "
                               "client-fingerprint: chrome, reality-opts: {public-key: %s, short-id: 0123abcd}}"
                               % (port, uid, b64url(pub)))
        self.fetch_patiently(mixed, self.url())
        self.assertCoreAlive(server)

    def test_subscription_groups_rule_sets_fake_ip_and_picking(self):
        up_port = free_port()
        self.core("mixed-port: %d\nrules:\n  - MATCH,DIRECT\n" % up_port)
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))  # bound, never listening: refused
        self._closers.append(dead.close)
        sub = ("proxies:\n  - {name: down, type: socks5, server: 127.0.0.1, port: %d}\n"
               "  - {name: up, type: socks5, server: 127.0.0.1, port: %d}\n" % (dead.getsockname()[1], up_port))
        files = Files({"/sub": sub.encode(), "/ads.txt": b"+.ads.test\n",
                       "/streaming.yaml": b"payload:\n  - DOMAIN-SUFFIX,video.test\n"})
        self._closers.append(files.close)
        mixed, api, dns, no_dns = free_port(), free_port(), free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)
        health = self.url("/generate_204")
        text = example("subscription.yaml", [
            ("mixed-port: 7890", "mixed-port: %d" % mixed),
            ("external-controller: 127.0.0.1:9090", "external-controller: 127.0.0.1:%d" % api),
            ('"https://subscription.example/link?token=<your token>"', files.url("/sub")),
            ('"https://rules.example/ads.txt"', files.url("/ads.txt")),
            ('"https://rules.example/streaming.yaml"', files.url("/streaming.yaml")),
            ("https://www.gstatic.com/generate_204", health),
            ("listen: 127.0.0.1:1053", "listen: 127.0.0.1:%d" % dns),
            ("[9.9.9.9, 1.1.1.1]", "[127.0.0.1:%d]" % no_dns),
            ("    - https://dns.quad9.net/dns-query\n    - tls://1.1.1.1\n", "    - 127.0.0.1:%d\n" % no_dns)])
        c = self.core(text, home=self.home("home"))
        self.assertIn("/sub", files.hits)

        def now(group):
            return c.proxies()["proxies"].get(group, {}).get("now")

        # Both groups hold the subscription's proxies in its order; the health
        # checks move the fallback group past the dead first one.
        for group in ("fastest", "first-alive"):
            self.assertEqual(c.proxies()["proxies"][group]["all"], ["down", "up"], group)
        self.assertTrue(harness.until(lambda: now("first-alive") == "up" and now("fastest") == "up", GUARD),
                        json.dumps(c.proxies()["proxies"].get("first-alive")))
        self.fetch_patiently(mixed, self.url())
        # Each rule set, fetched from its URL, routes its own names.
        for host, chain, payload in (("x.ads.test", "REJECT", "ads"), ("www.video.test", "proxy", "streaming")):
            before = len(c.requests())
            curl("--socks5-hostname", "127.0.0.1:%d" % mixed, "http://%s:%d/" % (host, self.origin.port))
            rec = harness.until(lambda: [r for r in c.requests()[before:] if r["metadata"].get("host") == host], GUARD)
            self.assertTrue(rec, "no record of " + host)
            self.assertEqual((rec[0]["rule"], rec[0]["rulePayload"], rec[0]["chains"][-1]),
                             ("RuleSet", payload, chain), host)
        rcode, addrs = harness.dns_query(dns, "anything.example")
        self.assertEqual(rcode, 0)
        self.assertTrue(addrs and addrs[0].startswith("198.18."), addrs)
        # Picking by hand: REST, then the request channel.
        put = urllib.request.Request("http://127.0.0.1:%d/proxies/proxy" % api, method="PUT",
                                     data=json.dumps({"name": "first-alive"}).encode(),
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(put, timeout=GUARD) as r:
            self.assertEqual(r.status // 100, 2)
        self.assertEqual(now("proxy"), "first-alive")
        c.change_proxy("proxy", "DIRECT")
        self.assertEqual(now("proxy"), "DIRECT")
        self.assertCoreAlive(c)

    def test_tun_profile_makes_its_device_and_routes_in_a_namespace(self):
        if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not harness.have("ip"):
            self.skipTest("needs root, /dev/net/tun and ip")
        ns = "nex%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self._closers.append(lambda: subprocess.run(["ip", "netns", "del", ns], check=False))
        subprocess.run(["ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"], check=True)

        def inside(*cmd):
            return subprocess.run(["ip", "netns", "exec", ns] + list(cmd), capture_output=True, text=True).stdout

        text = example("tun.yaml", [("mixed-port: 7890", "mixed-port: %d" % free_port())])
        c = harness.Core(text, wrap=["ip", "netns", "exec", ns])
        self._closers.append(c.close)
        self.assertTrue(harness.until(lambda: "Vantor" in inside("ip", "link", "show"), GUARD), c.stderr()[-3000:])
        self.assertTrue(harness.until(lambda: "lookup 2022" in inside("ip", "rule", "show"), GUARD),
                        inside("ip", "rule", "show"))
        self.assertIn("uidrange 65534-65534", inside("ip", "rule", "show"))
        rc, _ = c.terminate(timeout=GUARD)
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        self.assertNotIn("Vantor", inside("ip", "link", "show"))
        self.assertNotIn("lookup 2022", inside("ip", "rule", "show"))


if __name__ == "__main__":
    harness.main()
