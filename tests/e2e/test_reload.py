"""A profile reload that drops a proxy releases it: a connection it carries
keeps running to its end, and then the proxy's pooled transport closes (a
mieru underlay against the mieru server written in the test, which sees its
TCP connection end), whatever other connections from before the reload
still run. A SOCKS5 proxy to Debian's dante-server that carried a
connection is closed the same way."""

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


if __name__ == "__main__":
    harness.main()
