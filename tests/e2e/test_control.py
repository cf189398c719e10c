"""The request channel driving a live engine: run-time updates, re-applying
a profile under an open transfer, and termination during traffic."""
import threading

import harness
from harness import BODY, curl, free_port


def profile(mixed, extra=""):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
x-direct: &direct
  type: direct
proxies:
  - <<: *direct
    name: out
rules:
  - DOMAIN-SUFFIX,allowed.test,out
  - MATCH,REJECT
{extra}
""".format(mixed=mixed, extra=extra)


class Control(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.mixed = free_port()
        self.proxy = "http://127.0.0.1:%d" % self.mixed

    def get(self, c, url=None):
        before = len(c.requests())
        rc, body, err = curl("-x", self.proxy, url or self.url(), timeout=5)
        rec = harness.until(lambda: c.requests()[before:], 3)
        return rc, body, (rec[0] if rec else None)

    # The profile's log level holds from the first line its parse logs: a
    # quieter level keeps the parse's info lines off the console.
    def test_log_level_holds_from_the_first_line(self):
        for level, shown in (("info", True), ("warning", False), ("error", False), ("silent", False)):
            with self.subTest(level):
                c = self.core(profile(free_port()).replace("log-level: info", "log-level: " + level))
                out = c.stderr()
                self.assertEqual("Initial configuration complete" in out, shown, out[-2000:])
                self.assertEqual("level=info" in out, shown, out[-2000:])
                c.close()

    # A profile that never mentions QUIC must not be reported as applied
    # without it (the experimental section's default turns quic-disable-ecn on).
    def test_plain_profile_applies_cleanly(self):
        c = self.core(None)
        c.write_profile("mixed-port: %d\nrules:\n  - MATCH,DIRECT\n" % self.mixed)
        c.init()
        self.assertEqual(c.setup(), "")

    def test_mode_global_and_direct(self):
        c = self.core(profile(self.mixed))
        # A rejected plain-HTTP request gets an error answer, not the body.
        rc, body, rec = self.get(c)
        self.assertNotEqual(body, BODY)
        self.assertEqual(rec["chains"], ["REJECT"])

        self.assertEqual(c.update(mode="global"), "")
        rc, body, rec = self.get(c)
        self.assertEqual((rc, body), (0, BODY))
        self.assertEqual(rec["chains"][-1], "GLOBAL")
        self.assertEqual(c.change_proxy("GLOBAL", "REJECT"), "")
        rc, body, rec = self.get(c)
        self.assertNotEqual(body, BODY)
        self.assertEqual(rec["chains"], ["REJECT", "GLOBAL"])

        self.assertEqual(c.update(mode="Direct"), "")
        rc, body, rec = self.get(c)
        self.assertEqual((rc, body), (0, BODY))
        self.assertEqual(rec["chains"], ["DIRECT"])

        self.assertEqual(c.update(mode="rule"), "")
        rc, body, rec = self.get(c)
        self.assertNotEqual(body, BODY)
        self.assertEqual(c.update(mode="sideways"), "invalid mode")

    def test_update_moves_the_mixed_port(self):
        c = self.core(profile(self.mixed))
        # A value that is no port is refused by name, and the port stays open.
        for bad in ("99999999999", "-5", "65536", "18446744073709551615"):
            self.assertEqual(c.call("updateConfig", '{"mixed-port": %s}' % bad),
                             "mixed-port: %s is not a port (0-65535)" % bad)
        rc, body, _ = curl("-x", self.proxy, self.url())
        self.assertEqual(rc, 0)
        moved = free_port()
        self.assertEqual(c.update(**{"mixed-port": moved, "mode": "direct"}), "")
        self.assertTrue(harness.wait_closed(self.mixed))
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % moved, self.url())
        self.assertEqual((rc, body), (0, BODY))

    def test_reapply_keeps_an_open_transfer(self):
        c = self.core(profile(self.mixed, "hosts:\n  origin.allowed.test: 127.0.0.1\n"))
        result = {}

        def download():
            result["r"] = curl("-x", self.proxy, "http://origin.allowed.test:%d/slow?s=2" % self.origin.port,
                               timeout=15)

        t = threading.Thread(target=download)
        t.start()
        self.assertTrue(harness.until(lambda: c.connections().get("connections"), 3), "transfer not tracked")
        conns = c.connections()["connections"]
        self.assertEqual(conns[0]["chains"], ["out"])
        self.assertEqual(conns[0]["metadata"]["host"], "origin.allowed.test")
        # The same ports, another rule order: the listener stays and so does
        # the connection.
        c.write_profile(profile(self.mixed, "hosts:\n  origin.allowed.test: 127.0.0.1\n")
                        .replace("  - MATCH,REJECT", "  - DOMAIN,nothing.test,REJECT\n  - MATCH,REJECT"))
        self.assertEqual(c.setup(), "")
        t.join(20)
        rc, body, err = result["r"]
        self.assertEqual(rc, 0, err)
        self.assertEqual(body, BODY * 20)
        self.assertTrue(harness.until(lambda: not c.connections().get("connections"), 3))

    def test_close_connections_cuts_a_transfer(self):
        c = self.core(profile(self.mixed, "hosts:\n  origin.allowed.test: 127.0.0.1\n"))
        result = {}
        # The origin takes a minute, so only the close can end the transfer
        # within the join's bound however slowly the core starts it.
        t = threading.Thread(target=lambda: result.setdefault(
            "r", curl("-x", self.proxy, "http://origin.allowed.test:%d/slow?s=60" % self.origin.port, timeout=120)))
        t.start()
        conns = harness.until(lambda: c.connections().get("connections"), 15)
        self.assertTrue(conns)
        self.assertIs(c.call("closeConnection", conns[0]["id"]), True)
        self.assertIs(c.call("closeConnection", conns[0]["id"]), False)
        t.join(45)
        self.assertFalse(t.is_alive(), "the closed connection kept its transfer")
        self.assertNotEqual(result["r"][0], 0)

    def test_sigterm_during_traffic_exits_zero_quickly(self):
        c = self.core(profile(self.mixed, "hosts:\n  origin.allowed.test: 127.0.0.1\n"))
        held = []
        for _ in range(20):
            s = harness.socks5_connect(self.mixed, "origin.allowed.test", self.origin.port)
            s.sendall(b"GET /slow?s=120 HTTP/1.1\r\nHost: x\r\n\r\n")
            held.append(s)
        self.assertTrue(harness.until(lambda: len(c.connections().get("connections") or []) == 20, 5))
        # Quickly: without waiting for the responses, which take far longer
        # than the limit (a bound a loaded sanitizer build keeps well within).
        rc, took = c.terminate(timeout=30.0)
        for s in held:
            s.close()
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        self.assertLess(took, 30.0)


if __name__ == "__main__":
    harness.main()
