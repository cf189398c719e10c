"""A provider keeps its content at its path, so a path that is the profile,
the cache file, a data file of the engine, or another provider's file is
refused by name: that provider never reads, downloads or writes, at the
first load, at an update over REST or the request channel, or when content
is handed over; the file keeps its bytes; the rest of the profile applies.
Two providers of one subscription may still share a file."""

import base64
import http.client
import json
import os

import harness
from fixtures import ContentServer
from harness import free_port, recv_exact

SUBSCRIPTION = base64.b64encode(b"socks5://127.0.0.1:1080#from-sub\n")
KEEP = b"proxies:\n  - {name: kept, type: socks5, server: 127.0.0.1, port: 1080}\n"
OTHER = b"proxies:\n  - {name: other-one, type: socks5, server: 127.0.0.1, port: 1081}\n"
ADS = b"ads.test\n"
GEOIP = b"a GeoIP database the provider must not touch\x00\x01\x02"
RESET_KEY = bytes(range(32))


def rest(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        data = r.read()
        return r.status, json.loads(data) if data else None
    finally:
        conn.close()


def echoes(mixed, port):
    try:
        s = harness.socks5_connect(mixed, "127.0.0.1", port, timeout=30)
    except OSError:
        return False
    try:
        s.sendall(b"ping")
        return recv_exact(s, 4) == b"ping"
    except OSError:
        return False
    finally:
        s.close()


def logged(core, text):
    """Whether the core's log holds text (its lines quote '"' as '\\"')."""
    return text.replace('"', '\\"') in core.stderr()


def snapshot(path):
    """The bytes and the inode: a store renames a new file into place."""
    try:
        with open(path, "rb") as f:
            return f.read(), os.stat(path).st_ino
    except FileNotFoundError:
        return None


class ProviderPathsAreTheirOwn(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.src = ContentServer({"/sub": SUBSCRIPTION, "/keep": KEEP, "/other": OTHER, "/ads": ADS})
        self._closers.append(self.src.close)
        self.allowed, self.blocked = harness.EchoServer(), harness.EchoServer()
        self._closers.append(self.allowed.close)
        self._closers.append(self.blocked.close)
        self.mixed, self.api = free_port(), free_port()

    def head(self):
        return ("mixed-port: %d\nmode: rule\nlog-level: debug\nexternal-controller: 127.0.0.1:%d\n"
                % (self.mixed, self.api))

    def tail(self):
        # The rules after the refused providers' rule set: they are the
        # profile's, not the defaults.
        return "rules:\n  - RULE-SET,ads,REJECT\n  - DST-PORT,%d,REJECT\n  - MATCH,DIRECT\n" % self.blocked.port

    def colliding_profile(self):
        u = self.src.url
        return self.head() + """proxy-providers:
  p: {{type: http, url: '{sub}', path: ./config.yaml, interval: 0}}
  c: {{type: http, url: '{sub}', path: ./cache.db, interval: 0}}
  g: {{type: http, url: '{sub}', path: ./geoip.dat, interval: 0}}
  k: {{type: http, url: '{sub}', path: ./quic-reset.key, interval: 0}}
  l: {{type: http, url: '{sub}', path: sub/../profile-link, interval: 0}}
  keep: {{type: http, url: '{keep}', path: ./keep.yaml, interval: 0}}
  other: {{type: http, url: '{other}', path: keep.yaml, interval: 0}}
  twin: {{type: http, url: '{keep}', path: {home}/keep.yaml, interval: 0}}
rule-providers:
  ads: {{type: http, behavior: domain, format: text, url: '{ads}', path: ./keep.yaml, interval: 0}}
  r: {{type: http, behavior: domain, format: text, url: '{ads}', path: config.yaml, interval: 0}}
""".format(sub=u("/sub"), keep=u("/keep"), other=u("/other"), ads=u("/ads"), home=self.home) + self.tail()

    def refusals(self):
        return {
            "p": 'proxy provider "p": path ./config.yaml is the profile in force',
            "c": 'proxy provider "c": path ./cache.db is the cache file',
            "g": 'proxy provider "g": path ./geoip.dat is the GeoIP database',
            "k": 'proxy provider "k": path ./quic-reset.key is the QUIC reset key',
            "l": 'proxy provider "l": path sub/../profile-link is the profile in force',
            "other": 'proxy provider "other": path keep.yaml is also proxy provider "keep"\'s',
            "ads": 'rule provider "ads": path ./keep.yaml is also proxy provider "keep"\'s',
            "r": 'rule provider "r": path config.yaml is the profile in force',
        }

    def test_each_collision_is_refused_by_name_and_nothing_is_overwritten(self):
        # A first profile without providers makes the cache file; its bytes
        # and those of the data files are taken before the colliding profile.
        c = self.core(self.head() + self.tail().replace("  - RULE-SET,ads,REJECT\n", ""))
        self.home = c.home
        c.change_proxy("GLOBAL", "DIRECT")  # a stored choice in the cache file
        for name, data in (("GeoIP.dat", GEOIP), ("quic-reset.key", RESET_KEY)):
            with open(os.path.join(self.home, name), "wb") as f:
                f.write(data)
        os.symlink(os.path.join(self.home, "config.yaml"), os.path.join(self.home, "profile-link"))
        profile = self.colliding_profile()
        c.write_profile(profile)
        kept = {name: snapshot(os.path.join(self.home, name))
                for name in ("config.yaml", "cache.db", "GeoIP.dat", "quic-reset.key")}
        self.assertIsNotNone(kept["cache.db"], "no cache file to guard")
        self.assertEqual(c.setup(), "")

        refusals = self.refusals()
        self.assertTrue(harness.until(lambda: all(logged(c, r) for r in refusals.values()), 15),
                        c.stderr()[-6000:])
        # The providers that stand loaded: the two of one subscription share its file.
        for name in ("keep", "twin"):
            self.assertTrue(harness.until(
                lambda: [x["name"] for x in rest(self.api, "GET", "/providers/proxies/" + name)[1]["proxies"]]
                == ["kept"], 15), c.stderr()[-4000:])

        # Asked again over REST and the request channel, and handed content,
        # each refused provider answers with its refusal.
        listed = [p["name"] for p in json.loads(c.call("getExternalProviders", timeout=60))]
        self.assertEqual(sorted(listed), sorted(list(self.refusals()) + ["keep", "twin"]))
        for name, text in refusals.items():
            kind = "rules" if name in ("ads", "r") else "proxies"
            status, body = rest(self.api, "PUT", "/providers/%s/%s" % (kind, name))
            self.assertEqual((status, body), (503, {"message": text}), name)
            self.assertEqual(c.call("updateExternalProvider", name, timeout=60), text)
            handed = c.call("sideLoadExternalProvider",
                            json.dumps({"providerName": name, "data": KEEP.decode()}), timeout=60)
            self.assertEqual(handed, text)

        # Nothing was downloaded for them, and every guarded file has its bytes.
        for path in ("/sub", "/other", "/ads"):
            self.assertEqual(self.src.count(path), 0, path)
        self.assertEqual(kept["config.yaml"][0], profile.encode())
        # The engine itself writes the cache file in place (the stored
        # choice, entity tags): the same file, still the database, and
        # nothing of the subscription in it.
        cache, ino = snapshot(os.path.join(self.home, "cache.db"))
        self.assertEqual(ino, kept.pop("cache.db")[1])
        self.assertEqual(cache[16:20], b"\xde\xc0\xef\xbe")  # the database's magic
        self.assertNotIn(SUBSCRIPTION, cache)
        for name, before in kept.items():
            self.assertEqual(snapshot(os.path.join(self.home, name)), before, name)
        self.assertEqual(snapshot(os.path.join(self.home, "keep.yaml"))[0], KEEP)
        self.assertFalse(os.path.exists(os.path.join(self.home, "geoip.dat")))
        # The refused proxy provider lists nothing of the file it shares.
        self.assertEqual(rest(self.api, "GET", "/providers/proxies/other")[1]["proxies"], [])

        # The rest of the profile is in force: its rule after the rule set.
        self.assertTrue(echoes(self.mixed, self.allowed.port))
        self.assertFalse(echoes(self.mixed, self.blocked.port))
        self.assertCoreAlive(c)

        # A restart over the same home refuses the same entries, and the two
        # subscriptions still do not mix.
        rc, _ = c.terminate()
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        c2 = self.core(profile, home=self.home)
        self.assertTrue(harness.until(lambda: all(logged(c2, r) for r in refusals.values()), 15),
                        c2.stderr()[-6000:])
        self.assertEqual(rest(self.api, "GET", "/providers/proxies/other")[1]["proxies"], [])
        self.assertEqual(snapshot(os.path.join(self.home, "config.yaml"))[0], profile.encode())
        self.assertEqual(snapshot(os.path.join(self.home, "GeoIP.dat"))[0], GEOIP)
        self.assertEqual(self.src.count("/sub"), 0)
        self.assertCoreAlive(c2)

    def test_a_profile_applied_by_path_is_the_one_in_force(self):
        c = self.core(self.head() + "rules:\n  - MATCH,DIRECT\n")
        alt = os.path.join(c.home, "alt.yaml")
        profile = self.head() + """proxy-providers:
  a: {{type: http, url: '{sub}', path: alt.yaml, interval: 0}}
rules:
  - DST-PORT,{blocked},REJECT
  - MATCH,DIRECT
""".format(sub=self.src.url("/sub"), blocked=self.blocked.port)
        with open(alt, "w") as f:
            f.write(profile)
        status, _ = rest(self.api, "PUT", "/configs", {"path": alt})
        self.assertEqual(status, 204, c.stderr()[-4000:])
        text = 'proxy provider "a": path alt.yaml is the profile in force'
        self.assertTrue(harness.until(lambda: logged(c, text), 15), c.stderr()[-4000:])
        self.assertEqual(rest(self.api, "PUT", "/providers/proxies/a"), (503, {"message": text}))
        with open(alt, "rb") as f:
            self.assertEqual(f.read(), profile.encode())
        self.assertEqual(self.src.count("/sub"), 0)
        self.assertTrue(echoes(self.mixed, self.allowed.port))
        self.assertFalse(echoes(self.mixed, self.blocked.port))
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
