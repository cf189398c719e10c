"""Proxy groups over real upstreams: Debian's squid (HTTP) and dante-server
(SOCKS5). A select group is switched with "changeProxy"; url-test and
fallback groups lose one upstream during the test. And groups over a proxy
provider whose one member is a second engine: the first connection after the
provider loads goes through that member, whatever the group chose while the
provider had loaded nothing."""

import harness
from fixtures import ContentServer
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


# The group under test, "fastest", over the provider alone.
KINDS = {
    "url-test": "type: url-test",
    "fallback": "type: fallback",
    "load-balance consistent-hashing": "type: load-balance, strategy: consistent-hashing",
    "load-balance round-robin": "type: load-balance, strategy: round-robin",
    "load-balance sticky-sessions": "type: load-balance, strategy: sticky-sessions",
    "select": "type: select",
}


def provider_profile(mixed, sub, origin, kind):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
proxy-providers:
  subscription:
    type: http
    url: http://127.0.0.1:{sub}/sub
    path: ./proxies/sub.txt
    interval: 0
    health-check: {{enable: true, url: "http://127.0.0.1:{origin}/generate_204", interval: 300, lazy: false}}
proxy-groups:
  - {{name: fastest, {kind}, use: [subscription], url: "http://127.0.0.1:{origin}/generate_204", interval: 300}}
  - {{name: proxy, type: select, proxies: [fastest, DIRECT]}}
rules:
  - MATCH,proxy
""".format(mixed=mixed, sub=sub, origin=origin, kind=kind)


class ProviderGroups(harness.CoreCase):
    """The relay is a second engine whose mixed port is the provider's one
    member ("relay"); the fetched origin listens on 127.0.0.4, apart from the
    health checks' origin, so the relay's records tell the two apart."""

    def setUp(self):
        super().setUp()
        self.target = harness.Origin("127.0.0.4")
        self._closers.append(self.target.close)
        self.relay_port = free_port()
        self.relay = self.core("mixed-port: %d\nmode: rule\nlog-level: info\nrules:\n  - MATCH,DIRECT\n"
                               % self.relay_port)
        self.sub = ContentServer()
        self._closers.append(self.sub.close)
        self.link = b"http://127.0.0.1:%d#relay\n" % self.relay_port

    def start(self, kind):
        mixed = free_port()
        c = self.core(provider_profile(mixed, self.sub.port, self.origin.port, KINDS[kind]))
        return c, "http://127.0.0.1:%d" % mixed

    def fetch(self, c, proxy):
        """One request to the target through the core; its record."""
        before = len(c.requests())
        rc, body, err = curl("-x", proxy, "http://127.0.0.4:%d/" % self.target.port, timeout=8)
        self.assertEqual((rc, body), (0, BODY), err)
        rec = harness.until(lambda: c.requests()[before:], 15)
        self.assertTrue(rec, "no request push")
        return rec[0]

    def relayed(self):
        """The relay's records of connections to the target."""
        def to_target(rec):
            m = rec.get("metadata", {})
            return "127.0.0.4" in (m.get("host"), m.get("destinationIP"))
        return [r for r in self.relay.requests() if to_target(r)]

    def assertThroughRelay(self, c, proxy):
        seen = len(self.relayed())
        rec = self.fetch(c, proxy)
        self.assertEqual(rec["chains"], ["relay", "fastest", "proxy"])
        self.assertTrue(harness.until(lambda: len(self.relayed()) > seen, 15), "the relay saw no connection")

    def test_the_first_connection_after_the_load_goes_through_the_member(self):
        self.sub.default = self.link
        for kind in KINDS:
            with self.subTest(kind=kind):
                c, proxy = self.start(kind)
                self.assertTrue(c.wait_push(lambda p: p.get("type") == "loaded" and p.get("data") == "subscription",
                                            15), "the provider did not load")
                self.assertThroughRelay(c, proxy)
                # An apply loads the provider anew: again straight through it.
                loads = sum(1 for p in c.pushes if p.get("type") == "loaded")
                self.assertEqual(c.setup(), "")
                self.assertTrue(harness.until(
                    lambda: sum(1 for p in c.pushes if p.get("type") == "loaded") > loads, 15))
                self.assertThroughRelay(c, proxy)
                c.close()

    def test_a_choice_made_before_the_provider_had_members_is_not_kept(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                self.sub.default = None  # the first download fails: no members
                c, proxy = self.start(kind)
                self.assertEqual(c.proxies()["proxies"]["fastest"]["all"], ["COMPATIBLE"])
                rec = self.fetch(c, proxy)
                self.assertEqual(rec["chains"], ["COMPATIBLE", "fastest", "proxy"])
                self.sub.default = self.link
                # The list names the providers that an update may reach.
                c.call("getExternalProviders")
                self.assertEqual(c.call("updateExternalProvider", "subscription"), "")
                self.assertEqual(c.proxies()["proxies"]["fastest"]["all"], ["relay"])
                self.assertThroughRelay(c, proxy)
                c.close()


if __name__ == "__main__":
    harness.main()
