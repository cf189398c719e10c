"""Download locations as users paste them, secrets and all: a password with a
raw "#", "?" or "/", a link without its scheme, a token that is the whole
user information or a path segment. Whether the download loads or fails,
none of the secrets shows anywhere the core writes: the log, the /logs
stream, the channel's pushes, the provider's REST refresh and the channel's
updateExternalProvider, updateGeoData and setupConfig answers, and the
data files' locations in GET /configs. Host, port and path stay readable.
And a link longer than the cache file's key limit keeps its entity tag."""
import http.client
import json
import os
import socket
import threading

import harness
from harness import free_port
from test_resources import RULES, SUBSCRIPTION, Origin

CTL_KEY = "ctl-key"
PATH_TOKEN = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b"


def shapes(port, closed):
    """Each shape: a name, the link, its secrets, and what the log shows of it."""
    at = "127.0.0.1:%d" % port
    return [
        ("hash", "http://alice:Qz7Pass#x9Frag@%s/sub?token=HashT0kenA" % at, ("Qz7Pass", "x9Frag", "HashT0kenA"),
         "http://xxxxx@%s/sub?token=xxxxx" % at),
        # "user:1234/Secret@": the strict reading's host and port are a
        # closed port here, so the request fails at once.
        ("slash", "http://127.0.0.1:%d/Sl4shSecret@%s/sub?token=SlashT0kenB" % (closed, at),
         ("Sl4shSecret", "SlashT0kenB"), "http://xxxxx@%s/sub?token=xxxxx" % at),
        ("query", "http://bob:Qm1Part?Qm2Part@%s/sub" % at, ("Qm1Part", "Qm2Part"), "http://xxxxx@%s/sub" % at),
        ("noscheme", "carol:Sch3mePassw@%s/sub?token=NoSchemeT0kC" % at, ("Sch3mePassw", "NoSchemeT0kC", "carol"),
         "xxxxx@%s/sub?token=xxxxx" % at),
        ("usertoken", "http://tok_Uq8ZwL3vN5@%s/sub" % at, ("tok_Uq8ZwL3vN5",), "http://xxxxx@%s/sub" % at),
        ("pathtoken", "http://%s/sub/%s" % (at, PATH_TOKEN), (PATH_TOKEN,), "http://%s/sub/xxxxx" % at),
    ]


class LogStream:
    """GET /logs read by a thread until closed."""

    def __init__(self, ctl):
        self.sock = socket.create_connection(("127.0.0.1", ctl), timeout=30)
        self.sock.sendall(b"GET /logs?level=debug HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                          + CTL_KEY.encode() + b"\r\n\r\n")
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            self.chunks.append(chunk)

    def text(self):
        return b"".join(self.chunks).decode(errors="replace")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.join(5)
        self.sock.close()


def rest(ctl, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", ctl, timeout=60)
    conn.request(method, path, headers={"Authorization": "Bearer " + CTL_KEY})
    r = conn.getresponse()
    out = (r.status, r.read().decode(errors="replace"))
    conn.close()
    return out


class UrlSecrets(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.res = Origin()
        self._closers.append(self.res.close)
        self.res.server.routes["/sub/" + PATH_TOKEN] = (SUBSCRIPTION, {})
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)

    def test_every_shape_stays_hidden_everywhere(self):
        ctl, mixed = free_port(), free_port()
        cases = shapes(self.res.port, free_port())
        providers = "".join('  {0}:\n    type: http\n    url: "{1}"\n    path: ./proxies/{0}.txt\n    interval: 0\n'
                            .format(name, url) for name, url, _, _ in cases)
        head = """
mixed-port: {mixed}
mode: rule
log-level: info
external-controller: 127.0.0.1:{ctl}
secret: "{key}"
""".format(mixed=mixed, ctl=ctl, key=CTL_KEY)
        c = self.core(head + "proxy-providers:\n" + providers + "rules:\n  - MATCH,DIRECT\n", home=self.home,
                      log=True)
        self.assertTrue(harness.wait_port(ctl), c.stderr()[-3000:])
        logs = LogStream(ctl)
        self._closers.append(logs.close)
        self.assertTrue(harness.until(lambda: "200 OK" in logs.text()))

        # The update request reaches the providers that the list has named.
        answers = [c.call("getExternalProviders")]
        for name, url, _, shown in cases:
            with self.subTest(provider=name):
                status, body = rest(ctl, "PUT", "/providers/proxies/" + name)
                answers.append(body)
                answer = c.call("updateExternalProvider", name, timeout=60)
                answers.append(answer)
                self.assertTrue(harness.until(lambda: ("[Provider] %s start download from %s" % (name, shown))
                                              in c.stderr(), 10), c.stderr()[-3000:])
                if name in ("usertoken", "pathtoken"):
                    # The links are sound: they load.
                    self.assertEqual((status, answer), (204, ""), body)
                else:
                    self.assertEqual(status, 503, body)
                    self.assertIn("download " + shown + ": ", answer)
        # The token that is the user information went as the credentials.
        self.assertIn("Basic dG9rX1VxOFp3TDN2TjU6", [h.get("Authorization") for h in self.res.seen("/sub")])

        # The data files: each shape as a download location, shown in the
        # general view, tried by updateGeoData and by the profile whose GEOIP
        # rule needs the country database (none is in the home). That
        # profile fails, and the defaults that run then have no controller:
        # each round applies the shape's profile (and its controller) anew.
        streams = [logs]
        for name, url, _, shown in cases:
            with self.subTest(geo=name):
                geo = head + 'geox-url:\n  mmdb: "{0}"\n  geosite: "{0}"\n'.format(url)
                c.write_profile(geo + "rules:\n  - MATCH,DIRECT\n")
                self.assertEqual(c.setup(), "")
                self.assertTrue(harness.wait_port(ctl), c.stderr()[-3000:])
                stream = LogStream(ctl)
                streams.append(stream)
                self._closers.append(stream.close)
                self.assertTrue(harness.until(lambda: "200 OK" in stream.text()))
                status, body = rest(ctl, "GET", "/configs")
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["geox-url"]["mmdb"], shown)
                self.assertEqual(json.loads(body)["geox-url"]["geo-site"], shown)
                answers.append(body)
                # Two shapes show alike: each round's lines are counted.
                site_line = "[GEO] Download GeoSite database from " + shown
                mmdb_line = "Can't find MMDB, start download from " + shown
                sites, mmdbs = c.stderr().count(site_line), c.stderr().count(mmdb_line)
                update = json.dumps({"geo-type": "GEOSITE", "geo-name": "GeoSite.dat"})
                answer = c.call("updateGeoData", update, timeout=60)
                self.assertNotEqual(answer, "")
                answers.append(answer)
                self.assertTrue(harness.until(lambda: c.stderr().count(site_line) > sites), c.stderr()[-3000:])
                c.write_profile(geo + "rules:\n  - GEOIP,CN,REJECT,no-resolve\n  - MATCH,DIRECT\n")
                answer = c.setup()
                self.assertNotEqual(answer, "")
                answers.append(answer)
                self.assertTrue(harness.until(lambda: c.stderr().count(mmdb_line) > mmdbs), c.stderr()[-3000:])
                stream.close()

        logs.close()
        places = {"log": c.stderr(), "/logs": "\n".join(s.text() for s in streams), "pushes": json.dumps(c.pushes),
                  "answers": "\n".join(answers)}
        for where, text in places.items():
            for name, _, secrets, _ in cases:
                for secret in secrets:
                    with self.subTest(where=where, shape=name):
                        self.assertNotIn(secret, text)
        # What the reader needs stays.
        self.assertIn("http://127.0.0.1:%d/sub/xxxxx" % self.res.port, places["/logs"])
        self.assertCoreAlive(c)

    # A link past the cache file's 511-byte key limit: its entity tag is
    # kept (no write failure) and sent with the next refresh, also by a new
    # core over the same home.
    def test_long_link_keeps_its_entity_tag(self):
        path = "/rules.txt?pad=" + "a" * 700
        self.res.server.routes[path] = (RULES, {"ETag": '"long1"'})
        profile = """
mixed-port: {mixed}
mode: rule
log-level: info
rule-providers:
  long:
    type: http
    behavior: classical
    format: text
    url: "{url}"
    path: ./rules/long.txt
    interval: 0
rules:
  - RULE-SET,long,DIRECT
  - MATCH,DIRECT
"""
        c = self.core(profile.format(mixed=free_port(), url=self.res.url(path)), home=self.home)
        self.assertTrue(harness.until(lambda: len(self.res.seen(path)) == 1, 10))
        c.call("getExternalProviders")
        self.assertEqual(c.call("updateExternalProvider", "long", timeout=60), "")
        self.assertEqual(self.res.seen(path)[-1].get("If-None-Match"), '"long1"')
        rc, _ = c.terminate()
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        self.assertNotIn("[CacheFile] write cache", c.stderr())

        c2 = self.core(profile.format(mixed=free_port(), url=self.res.url(path)), home=self.home)
        asked = len(self.res.seen(path))
        c2.call("getExternalProviders")
        self.assertEqual(c2.call("updateExternalProvider", "long", timeout=60), "")
        self.assertEqual([h.get("If-None-Match") for h in self.res.seen(path)[asked:]], ['"long1"'])
        self.assertCoreAlive(c2)


if __name__ == "__main__":
    harness.main()
