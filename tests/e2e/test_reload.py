"""A profile reload that drops a proxy releases it: a connection it carries
keeps running to its end, and then the proxy's pooled transport closes (a
mieru underlay against the mieru server written in the test, which sees its
TCP connection end), whatever other connections from before the reload
still run. A SOCKS5 proxy to Debian's dante-server that carried a
connection is closed the same way. A connection that arrives while a
profile is being applied waits for the apply and is routed by the new
profile."""

import http.server
import threading

import harness
from fixtures import selector_profile
from harness import BODY, curl, free_port
from mieru_server import MieruServer


def mieru(name, port):
    return """  - name: {name}
    type: mieru
    server: 127.0.0.1
    port: {port}
    transport: TCP
    username: alice
    password: secret
""".format(name=name, port=port)


def socks5(name, port):
    return "  - name: %s\n    type: socks5\n    server: 127.0.0.1\n    port: %d\n" % (name, port)


class HeldSubscription:
    """A subscription server that answers only once released; `asked` is
    set when the first request came."""

    def __init__(self, body):
        self.asked, self.release = threading.Event(), threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.asked.set()
                outer.release.wait(60)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.srv.shutdown()
        self.srv.server_close()


class ReloadReleasesDroppedProxies(harness.CoreCase):
    def reload(self, c, profile):
        c.write_profile(profile)
        self.assertEqual(c.setup(), "")

    def fetch(self, path="/", timeout=10):
        return curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(path), timeout=timeout)

    def test_a_live_connection_finishes_then_the_pool_closes(self):
        # "m" (mieru, its underlay pooled) is dropped by the reload, "k"
        # (SOCKS5) stays. A download through "m" runs to its end; then the
        # underlay closes, though a connection through "k" opened before
        # the reload is still open.
        srv = MieruServer({"alice": "secret"})
        self._closers.append(srv.close)
        dante = self.peer(harness.Dante)
        echo = harness.EchoServer()
        self._closers.append(echo.close)
        self.mixed = free_port()
        c = self.core(selector_profile(self.mixed, [mieru("m", srv.port), socks5("k", dante.port)], log_level="debug"))
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        self.assertEqual(srv.underlays_open, 1)
        c.change_proxy("sel", "k")
        held = harness.socks5_connect(self.mixed, "127.0.0.1", echo.port)
        self._closers.append(held.close)
        held.sendall(b"before")
        self.assertEqual(harness.recv_exact(held, 6), b"before")
        c.change_proxy("sel", "m")
        got = {}

        def slow():
            got["r"] = self.fetch("/slow?s=3", timeout=20)
        t = threading.Thread(target=slow)
        t.start()
        self.assertTrue(harness.until(lambda: any(p.startswith("/slow") for p in self.origin.paths), 5))
        self.reload(c, selector_profile(self.mixed, [socks5("k", dante.port)], log_level="debug"))
        t.join(25)
        rc, body, err = got["r"]
        self.assertEqual((rc, body), (0, BODY * 20), err + c.stderr()[-2000:])
        self.assertTrue(harness.until(lambda: srv.underlays_open == 0, 10), c.stderr()[-3000:])
        self.assertIn("Closing outdated proxy [m]", c.stderr())
        self.assertNotIn("Closing outdated proxy [k]", c.stderr())
        held.sendall(b"after")
        self.assertEqual(harness.recv_exact(held, 5), b"after")
        # The new profile serves.
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err)
        self.assertCoreAlive(c)

    def test_a_socks5_proxy_that_carried_a_connection_is_closed(self):
        dante = self.peer(harness.Dante)
        self.mixed = free_port()
        c = self.core(selector_profile(self.mixed, [socks5("s5", dante.port)], log_level="debug"))
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        self.reload(c, selector_profile(self.mixed, [], names=["DIRECT"], log_level="debug"))
        self.assertTrue(harness.until(lambda: "Closing outdated proxy [s5]" in c.stderr(), 10), c.stderr()[-3000:])
        self.assertCoreAlive(c)


    def test_a_connection_during_an_apply_is_routed_by_the_new_profile(self):
        # The old profile rejects everything; the new one sends everything
        # direct, and its provider holds the apply until the test lets its
        # answer go. A request made meanwhile is served once the apply ends.
        sub = HeldSubscription(b"socks5://127.0.0.1:1080#from-sub\n")
        self._closers.append(sub.close)
        self.mixed = free_port()
        head = "mixed-port: %d\nmode: rule\nlog-level: debug\n" % self.mixed
        c = self.core(head + "rules:\n  - MATCH,REJECT\n")
        rc, body, _ = self.fetch(timeout=5)
        self.assertNotEqual(body, BODY)
        c.write_profile(head + """proxy-providers:
  sub: {type: http, url: "http://127.0.0.1:%d/sub", path: ./proxies/sub.txt, interval: 0}
proxy-groups:
  - {name: from-sub, type: select, use: [sub]}
rules:
  - MATCH,DIRECT
""" % sub.port)
        applied = {}
        apply = threading.Thread(target=lambda: applied.update(err=c.setup()))
        apply.start()
        self.assertTrue(sub.asked.wait(30), c.stderr()[-3000:])
        # The request reaches the core while the apply waits on the provider.
        arrived = c.stderr().count("Auth success from")
        got = {}
        fetch = threading.Thread(target=lambda: got.update(r=self.fetch(timeout=60)))
        fetch.start()
        self.assertTrue(harness.until(lambda: c.stderr().count("Auth success from") > arrived, 30),
                        c.stderr()[-3000:])
        sub.release.set()
        apply.join(60)
        fetch.join(70)
        self.assertEqual(applied.get("err"), "")
        rc, body, err = got["r"]
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
