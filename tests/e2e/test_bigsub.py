"""Large subscriptions: what thousands of TLS proxies cost the real process,
and the request channel and the REST controller while a provider loads.

A load is held in the middle of its parse by one proxy whose client
certificate is a named pipe: the parse reads it, and cannot go on until the
test writes the certificate. Everything asked meanwhile must be answered
while the load provably has not finished."""
import json
import os
import threading
import urllib.request

import fixtures
import harness
import sublinks

NEVER = "0001-01-01T00:00:00Z"

# What one verification store of the system bundle costs each proxy that
# builds its own (about 0.8 MB; several times that under the sanitizers).
STORE_MB = 0.8


def get_json(ctl, path, timeout=60):
    with urllib.request.urlopen("http://%s%s" % (ctl, path), timeout=timeout) as r:
        return json.loads(r.read())


class HeldParse(fixtures.CertCase):
    """A provider whose parse waits on a named pipe until released."""

    def setUp(self):
        super().setUp()
        self.fifo = os.path.join(self.pki, "held.pem")
        os.mkfifo(self.fifo)
        self.writer = None
        self._closers.append(self.release)

    def held_body(self, n):
        """YAML content: the proxy that holds the parse, then n more."""
        lines = ["proxies:",
                 "  - {name: held, type: trojan, server: 10.0.0.1, port: 443, password: x, sni: held.example.com,"
                 " certificate: pki/held.pem, private-key: pki/client.key}"]
        for i in range(n):
            lines.append("  - {name: t%d, type: trojan, server: 10.1.%d.%d, port: 443, password: p%d}"
                         % (i, i >> 8 & 255, i & 255 or 1, i))
        return ("\n".join(lines) + "\n").encode()

    def wait_held(self):
        """Until the parse has the pipe open (a writer can open it without
        blocking only then); the write end is kept, so the parse waits."""
        def opened():
            try:
                self.writer = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
                return True
            except OSError:
                return False

        self.assertTrue(harness.until(opened, timeout=120), "the parse never reached the held proxy")

    def release(self):
        """Sends the certificate down the pipe. A plain file of it takes the
        pipe's name first: the certificate watcher that the proxy starts
        reads the path again on a change, and must not find the pipe."""
        if self.writer is None:
            return
        with open(self.pem("client.pem"), "rb") as f:
            pem = f.read()
        with open(self.fifo + ".new", "wb") as f:
            f.write(pem)
        os.replace(self.fifo + ".new", self.fifo)
        os.set_blocking(self.writer, True)
        os.write(self.writer, pem)
        os.close(self.writer)
        self.writer = None


class ChannelDuringLoad(HeldParse):
    def test_requests_are_answered_while_a_provider_parses(self):
        src = sublinks.Source(self.held_body(300))
        self._closers.append(src.close)
        ctl = "127.0.0.1:%d" % harness.free_port()
        c = harness.Core(home=self.home)
        self._closers.append(c.close)
        c.write_profile(sublinks.provider_profile(src.port, controller=ctl))
        c.init()
        setup = {}
        setter = threading.Thread(target=lambda: setup.update(err=c.call("setupConfig", "{}", timeout=120)),
                                  daemon=True)
        setter.start()
        self.wait_held()

        def loaded():
            return any(p.get("type") == "loaded" and p.get("data") == "sub" for p in c.pushes)

        # A burst on the channel lands on every worker.
        answers = []
        burst = [threading.Thread(target=lambda: answers.append(c.call("getIsInit", timeout=60)), daemon=True)
                 for _ in range(24)]
        for t in burst:
            t.start()
        for t in burst:
            t.join(90)
        self.assertEqual(answers, [True] * len(burst))
        # The controller answers too; until the profile is switched in, its
        # provider is not listed, and once it is, it shows its state.
        early = get_json(ctl, "/providers/proxies")["providers"].get("sub")
        if early is not None:
            self.assertEqual((early["proxies"], early["updatedAt"]), ([], NEVER))
        # setupConfig stops waiting for the provider and answers (the parse
        # is held, so only by giving up); the profile is then in effect,
        # with the provider in the state it is in: no proxies yet, and the
        # time of a provider never loaded.
        setter.join(120)
        self.assertEqual(setup.get("err"), "")
        got = get_json(ctl, "/providers/proxies/sub")
        self.assertEqual((got["name"], got["proxies"], got["updatedAt"]), ("sub", [], NEVER))
        listed = get_json(ctl, "/providers/proxies")["providers"]["sub"]
        self.assertEqual((listed["proxies"], listed["updatedAt"]), ([], NEVER))
        ext = json.loads(c.call("getExternalProviders", timeout=60))
        sub = next(p for p in ext if p["name"] == "sub")
        self.assertEqual((sub["count"], sub["update-at"]), (0, NEVER))
        self.assertFalse(loaded(), "the held parse finished before it was released")

        self.release()
        self.assertTrue(c.wait_push(lambda p: p.get("type") == "loaded" and p.get("data") == "sub", 120))
        got = get_json(ctl, "/providers/proxies/sub")
        self.assertEqual(len(got["proxies"]), 301)
        self.assertNotEqual(got["updatedAt"], NEVER)
        self.assertCoreAlive(c)


class CustomRoots(fixtures.CertCase):
    def test_a_profiles_custom_root_reaches_its_providers_proxies(self):
        """The roots are built once and shared; a profile that adds or drops
        a custom root must still change what its provider's proxies trust."""
        from test_trojan import Trojan
        srv = self.peer(Trojan, {
            "run_type": "server", "local_addr": "127.0.0.1", "local_port": harness.free_port(),
            "remote_addr": "127.0.0.1", "remote_port": harness.free_port(), "password": ["s3cret"], "log_level": 2,
            "ssl": {"cert": self.pem("server.pem"), "key": self.pem("server.key"), "alpn": ["http/1.1"]}})
        # One proxy the test dials, beside many that share its roots.
        body = ("proxies:\n  - {name: tj, type: trojan, server: 127.0.0.1, port: %d, password: s3cret, sni: localhost}\n"
                % srv.port + "".join("  - {name: t%d, type: trojan, server: 10.2.%d.%d, port: 443, password: p}\n"
                                     % (i, i >> 8, i & 255 or 1) for i in range(500))).encode()
        src = sublinks.Source(body)
        self._closers.append(src.close)
        with open(self.pem("ca.pem")) as f:
            ca = "".join("      " + line for line in f.read().splitlines(True))
        trusted = "tls:\n  custom-certifactes:\n    - |\n%s\n" % ca.rstrip("\n")
        mixed = harness.free_port()

        def profile(extra):
            text = sublinks.provider_profile(src.port).replace("MATCH,DIRECT", "MATCH,sel")
            return text.replace("mixed-port: 0\n", "mixed-port: %d\n%s" % (mixed, extra))

        c = harness.Core(home=self.home)
        self._closers.append(c.close)
        c.init()
        for step, (extra, reaches) in enumerate([(trusted, True), ("", False), (trusted, True)]):
            with self.subTest(step=step, custom_root=bool(extra)):
                c.pushes.clear()
                c.write_profile(profile(extra))
                self.assertEqual(c.setup({"sel": "tj"}), "")
                self.assertTrue(c.wait_push(lambda p: p.get("type") == "loaded" and p.get("data") == "sub", 120))
                if step == 0:
                    self.assertTrue(c.call("startListener"))
                self.assertTrue(harness.wait_port(mixed, 10), c.stderr()[-3000:])
                rc, got, err = harness.curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=20)
                if reaches:
                    self.assertEqual((rc, got), (0, harness.BODY), err + c.stderr()[-3000:])
                else:
                    self.assertNotEqual(got, harness.BODY)
        self.assertCoreAlive(c)


class ManyTLSProxies(harness.CoreCase):
    def test_thousands_of_tls_proxies_share_one_root_store(self):
        # Each kind builds a TLS configuration per proxy; with a store of
        # the system bundle per proxy 2,000 of them took 1.6 GB.
        for kind in ("trojan", "hysteria2", "vless"):
            with self.subTest(kind=kind):
                lines = sublinks.links(kind, 2000)
                src = sublinks.Source(sublinks.body(lines))
                c = harness.Core()
                try:
                    c.write_profile(sublinks.provider_profile(src.port))
                    c.init()
                    base = harness.rss_kb(c.proc.pid) / 1024
                    self.assertEqual(c.setup(), "")
                    self.assertTrue(c.wait_push(lambda p: p.get("type") == "loaded" and p.get("data") == "sub",
                                                600), c.stderr()[-4000:])
                    self.assertEqual(len(c.proxies()["proxies"]["sel"]["all"]), 2000)
                    with open("/proc/%d/status" % c.proc.pid) as f:
                        peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024
                    # A quarter of what one store per proxy costs, whatever
                    # else a proxy holds.
                    self.assertLess(peak - base, len(lines) * STORE_MB / 4,
                                    "peak %.0f MB over a base of %.0f MB" % (peak, base))
                finally:
                    c.close()
                    src.close()


if __name__ == "__main__":
    harness.main()
