"""Proxy groups over real upstreams: Debian's squid (HTTP) and dante-server
(SOCKS5). A select group is switched with "changeProxy"; url-test and
fallback groups lose one upstream during the test."""

import harness
from harness import BODY, Dante, Squid, curl, free_port


def profile(mixed, squid, dante, origin):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
x-upstream: &upstream
  server: 127.0.0.1
  udp: false
x-check: &check
  url: http://127.0.0.1:{origin}/generate_204
  interval: 1
  lazy: false
proxies:
  - <<: *upstream
    name: squid
    type: http
    port: {squid}
  - <<: *upstream
    name: dante
    type: socks5
    port: {dante}
proxy-groups:
  - name: pick
    type: select
    proxies: [DIRECT, squid, dante]
  - <<: *check
    name: fastest
    type: url-test
    tolerance: 0
    proxies: [squid, dante]
  - <<: *check
    name: standby
    type: fallback
    proxies: [squid, dante]
rules:
  - IP-CIDR,127.0.0.2/32,fastest,no-resolve
  - IP-CIDR,127.0.0.3/32,standby,no-resolve
  - MATCH,pick
""".format(mixed=mixed, squid=squid, dante=dante, origin=origin)


class Groups(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.squid = self.peer(Squid)
        self.dante = self.peer(Dante)
        self.mixed = free_port()
        self.c = self.core(profile(self.mixed, self.squid.port, self.dante.port, self.origin.port))
        self.proxy = "http://127.0.0.1:%d" % self.mixed

    def fetch(self, url=None):
        before = len(self.c.requests())
        rc, body, err = curl("-x", self.proxy, url or self.url(), timeout=8)
        self.assertEqual((rc, body), (0, BODY), err)
        # The push follows the connection's close, which a loaded machine can take seconds to reach.
        rec = harness.until(lambda: self.c.requests()[before:], 15)
        self.assertTrue(rec, "no request push")
        return rec[0]

    def test_select_switches_between_direct_squid_and_dante(self):
        # An origin of its own, so the health checks of the other groups
        # (which go to the main origin) do not show in the upstreams' logs.
        target = harness.Origin("127.0.0.4")
        self._closers.append(target.close)
        url = "http://127.0.0.4:%d/" % target.port
        tunnels = lambda: self.squid.log().count("CONNECT 127.0.0.4:%d " % target.port)  # noqa: E731
        via_dante = lambda: self.dante.log().count("127.0.0.4.%d" % target.port)  # noqa: E731

        rec = self.fetch(url)
        self.assertEqual(rec["chains"], ["DIRECT", "pick"])
        self.assertEqual((tunnels(), via_dante()), (0, 0))

        self.assertEqual(self.c.change_proxy("pick", "squid"), "")
        rec = self.fetch(url)
        self.assertEqual(rec["chains"], ["squid", "pick"])
        self.assertTrue(harness.until(lambda: tunnels() == 1, 5), self.squid.log())

        self.assertEqual(self.c.change_proxy("pick", "dante"), "")
        rec = self.fetch(url)
        self.assertEqual(rec["chains"], ["dante", "pick"])
        self.assertTrue(harness.until(via_dante, 5), self.dante.log())
        self.assertEqual(tunnels(), 1)

        proxies = self.c.proxies()
        self.assertEqual(proxies["proxies"]["pick"]["now"], "dante")
        for name in ("pick", "fastest", "standby"):
            self.assertIn(name, proxies["all"])

        # Errors of the request are answered as text.
        self.assertEqual(self.c.change_proxy("nope", "DIRECT"), "Not found group")
        self.assertEqual(self.c.change_proxy("squid", "DIRECT"), "Group is not selectable")
        self.assertEqual(self.c.change_proxy("pick", "missing"), "proxy not exist")
        self.assertEqual(self.c.proxies()["proxies"]["pick"]["now"], "dante")

    def test_selection_sent_with_setup_is_restored(self):
        self.assertEqual(self.c.setup({"pick": "squid"}), "")
        self.assertEqual(self.c.proxies()["proxies"]["pick"]["now"], "squid")
        rec = self.fetch()
        self.assertEqual(rec["chains"], ["squid", "pick"])

    def test_url_test_and_fallback_survive_a_dead_upstream(self):
        targets = {}
        for host, group in (("127.0.0.2", "fastest"), ("127.0.0.3", "standby")):
            o = harness.Origin(host)
            self._closers.append(o.close)
            targets[group] = "http://%s:%d/" % (host, o.port)
        for group in ("fastest", "standby"):
            with self.subTest(group=group, upstreams="both"):
                rec = self.fetch(targets[group])
                self.assertEqual(rec["chains"][-1], group)
                self.assertIn(rec["chains"][0], ("squid", "dante"))
        self.squid.kill()
        # Both groups leave squid once its health check fails (interval 1 s);
        # the url-test group keeps its pick up to 10 s.
        for group in ("fastest", "standby"):
            now = harness.until(lambda: self.c.proxies()["proxies"][group]["now"] == "dante", 15, 0.2)
            self.assertTrue(now, "%s still on %s" % (group, self.c.proxies()["proxies"][group]["now"]))
        for group in ("fastest", "standby"):
            with self.subTest(group=group, upstreams="dante only"):
                rec = self.fetch(targets[group])
                self.assertEqual(rec["chains"], ["dante", group])
        self.assertCoreAlive(self.c)


if __name__ == "__main__":
    harness.main()
