"""The ss proxy type's restls plug-in through the real core, against a RESTLS
server written in the test (restls_server.py) that relays the handshake to
openssl s_server and the data to Debian's ss-server. A wrong password never
reaches the data; a stranger's plain TLS client of the RESTLS port gets the
real server's page."""
import os
import subprocess
import sys

import harness
from fixtures import selector_profile
from harness import BODY, curl, free_port
from test_shadowsocks import SsServer, proxy
from test_shadowtls import MAKE_CERTS, SServer

HERE = os.path.dirname(os.path.abspath(__file__))


class SServer12(harness._Peer):
    """openssl s_server speaking only TLS 1.2, with a chosen curve and suites."""
    name = "openssl"

    def __init__(self, workdir, pki, port, curve, ciphers):
        self._start(["openssl", "s_server", "-quiet", "-www", "-tls1_2", "-accept", str(port), "-curves", curve,
                     "-cipher", ciphers, "-cert", os.path.join(pki, "server.pem"),
                     "-key", os.path.join(pki, "server.key")], port, os.path.join(workdir, "s_server-%d" % port))


class GoTls12(harness._Peer):
    """Go's crypto/tls as a TLS 1.2 server: AES-GCM nonces from zero."""
    name = "go"

    def __init__(self, workdir, pki, port):
        binary = harness.go_binary("tls12server", workdir)
        self._start([binary, str(port), os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")], port,
                    os.path.join(workdir, "tls12server-%d" % port))


class Oracle(harness._Peer):
    name = "python3"

    def __init__(self, workdir, mimic_port, target_port, password, script=None):
        self.port = free_port()
        args = [sys.executable, os.path.join(HERE, "restls_server.py"), str(self.port), "127.0.0.1:%d" % mimic_port,
                str(target_port), password]
        if script:
            args.append(script)
        self._start(args, self.port, os.path.join(workdir, "restls-%d" % self.port))


def restls(password="restls-pw", hint="tls13", script="", fp=""):
    opts = "{host: localhost, password: %s, version-hint: %s%s}" % (
        password, hint, ", restls-script: '%s'" % script if script else "")
    extra = "    plugin: restls\n    plugin-opts: %s\n" % opts
    if fp:
        extra += "    client-fingerprint: %s\n" % fp
    return extra


class RestlsCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.work, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)
        self.tls13 = free_port()
        self.peer(SServer, self.pki, self.tls13, "-tls1_3")
        self.ss = self.peer(SsServer, "aes-128-gcm", "secret")

    def start(self, proxies):
        self.mixed = free_port()
        rules = ["IN-TYPE,SHADOWSOCKS,DIRECT", "DST-PORT,%d,DIRECT" % self.tls13]
        self.c = self.core(selector_profile(self.mixed, proxies, [""], rules, log_level="debug"))
        return self.c

    def logs(self, *oracles):
        out = ""
        for o in oracles:
            with open(o.log_path + ".out", errors="replace") as f:
                out += f.read()[-3000:]
        return out

    def closes(self, oracle, mark=0):
        """The oracle's close lines from byte `mark` of its log on."""
        with open(oracle.log_path + ".out", errors="replace") as f:
            f.seek(mark)
            return [l for l in f.read().splitlines() if l.startswith("close:")]

    def assertClosedCleanly(self, oracle, mark, want):
        # The core closes its side after curl is done: wait for the close
        # lines (a hang guard), then judge every one.
        harness.until(lambda: self.closes(oracle, mark), 90)
        got = self.closes(oracle, mark)
        self.assertTrue(got, self.logs(oracle))
        self.assertEqual(set(got), {want}, self.logs(oracle))

    def fetch(self, *args, path="/", timeout=10):
        return curl("-x", "http://127.0.0.1:%d" % self.mixed, *args, self.url(path), timeout=timeout)

    def test_client_through_the_oracle(self):
        # The oracle's own script asks for answers early; the clients' scripts
        # differ: the default, one that asks for several answers at once and
        # runs out fast, and a browser's hello.
        oracle = self.peer(Oracle, self.tls13, self.ss.port, "restls-pw")
        quick = self.peer(Oracle, self.tls13, self.ss.port, "restls-pw", "50<2,0~10,30<1")
        cases = [("default", oracle, restls()),
                 ("script", quick, restls(script="100<3, 20~30<1, 64, 1000?5")),
                 ("firefox", oracle, restls(fp="firefox")),
                 ("quick-server", quick, restls(script="10<1"))]
        # Without a fingerprint the hello is Chrome's (GREASE first), with
        # "firefox" Firefox's (none).
        greases = {"default": "hello: grease", "firefox": "hello: no grease"}
        c = self.start([proxy(name, o.port, "aes-128-gcm", extra=extra) for name, o, extra in cases])
        upload = os.path.join(self.work, "upload")
        with open(upload, "wb") as f:
            f.write(os.urandom(300 * 1024))
        for name, _, _ in cases:
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                mark = os.path.getsize(oracle.log_path + ".out")
                for _ in range(2):
                    rc, body, err = self.fetch()
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:] + self.logs(oracle, quick))
                if name in greases:
                    with open(oracle.log_path + ".out") as f:
                        f.seek(mark)
                        self.assertEqual(set(l for l in f.read().splitlines() if l.startswith("hello:")),
                                         {greases[name]})
                # Many records each way: a large upload and a trickled download.
                rc, body, err = self.fetch("--data-binary", "@" + upload, timeout=20)
                self.assertEqual((rc, body), (0, b"got %d" % (300 * 1024)), err + c.stderr()[-3000:])
                rc, body, err = self.fetch(path="/slow?s=0.2", timeout=20)
                self.assertEqual((rc, body), (0, BODY * 20), err + c.stderr()[-3000:])
        # TLS 1.3 ends with a record of a close_notify's size, never a reset.
        self.assertClosedCleanly(oracle, 0, "close: tls13 close_notify")
        self.assertCoreAlive(c)

    def test_tls12_through_the_oracle_every_curve(self):
        # AES-GCM (explicit nonces; Go's server starts them at zero, so the
        # oracle numbers its own records too) and ChaCha20 (none), on each
        # curve the session id commits to.
        cases = [("x25519-gcm", "X25519", "ECDHE+AESGCM"), ("p256-gcm", "P-256", "ECDHE+AESGCM"),
                 ("p384-chacha", "P-384", "ECDHE+CHACHA20"), ("go-gcm-zero-nonce", None, None)]
        oracles = {}
        for name, curve, ciphers in cases:
            port = free_port()
            if curve:
                self.peer(SServer12, self.pki, port, curve, ciphers)
            else:
                self.peer(GoTls12, self.pki, port)
            oracles[name] = self.peer(Oracle, port, self.ss.port, "restls-pw")
        c = self.start([proxy(name, oracles[name].port, "aes-128-gcm", extra=restls(hint="tls12"))
                        for name, _, _ in cases] +
                       [proxy("wrong12", oracles["x25519-gcm"].port, "aes-128-gcm",
                              extra=restls(password="nope", hint="tls12"))])
        for name, _, _ in cases:
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                mark = os.path.getsize(oracles[name].log_path + ".out")
                for _ in range(2):
                    rc, body, err = self.fetch()
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:] + self.logs(oracles[name]))
                rc, body, err = self.fetch(path="/slow?s=0.2", timeout=20)
                self.assertEqual((rc, body), (0, BODY * 20), err + c.stderr()[-3000:])
                # Every connection ended with an alert record, none with a
                # record the server had to reset.
                self.assertClosedCleanly(oracles[name], mark, "close: alert")
        c.change_proxy("sel", "wrong12")
        rc, body, _ = self.fetch(timeout=5)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "did not prove the password" in c.stderr(), 5), c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_tls12_resumes_with_the_servers_ticket(self):
        # The first connection's full handshake brings s_server's ticket;
        # the next ones offer it, the session id commits to it, and s_server
        # resumes: the oracle sees the tag and the data flows.
        port = free_port()
        mimic = self.peer(SServer12, self.pki, port, "X25519", "ECDHE+AESGCM")
        oracle = self.peer(Oracle, port, self.ss.port, "restls-pw")
        c = self.start([proxy("p", oracle.port, "aes-128-gcm", extra=restls(hint="tls12"))])

        def resumptions():
            with open(oracle.log_path + ".out") as f:
                return [l for l in f.read().splitlines() if l.startswith("resumed:")]
        for i in range(3):
            rc, body, err = self.fetch()
            self.assertEqual((rc, body), (0, BODY), "fetch %d: %s" % (i, err + c.stderr()[-3000:] + self.logs(oracle)))
        self.assertTrue(resumptions(), self.logs(oracle))
        self.assertEqual(set(resumptions()), {"resumed: tagged"})
        rc, body, err = self.fetch(path="/slow?s=0.2", timeout=20)
        self.assertEqual((rc, body), (0, BODY * 20), err + c.stderr()[-3000:])
        # A restarted s_server cannot open the kept ticket: the full
        # handshake follows, its keys committed in the ticket's layout, and
        # the new ticket resumes again.
        mimic.stop()
        self.peer(SServer12, self.pki, port, "X25519", "ECDHE+AESGCM")
        seen = len(resumptions())
        for i in range(2):
            rc, body, err = self.fetch()
            self.assertEqual((rc, body), (0, BODY), "after restart %d: %s" % (i, err + self.logs(oracle)))
        self.assertEqual(len(resumptions()), seen + 1, self.logs(oracle))
        self.assertCoreAlive(c)

    def test_wrong_password_meets_the_real_server(self):
        oracle = self.peer(Oracle, self.tls13, self.ss.port, "restls-pw")
        c = self.start([proxy("wrong", oracle.port, "aes-128-gcm", extra=restls(password="nope"))])
        c.change_proxy("sel", "wrong")
        rc, body, _ = self.fetch(timeout=5)
        self.assertNotEqual(body, BODY)
        # The oracle left the client with s_server, whose records carry no mask.
        self.assertTrue(harness.until(lambda: "did not prove the password" in c.stderr(), 5), c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_a_stranger_gets_the_real_server(self):
        oracle = self.peer(Oracle, self.tls13, self.ss.port, "restls-pw")
        out = subprocess.run(
            ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % oracle.port, "-servername", "localhost",
             "-CAfile", os.path.join(self.pki, "ca.pem"), "-verify_return_error"],
            input=b"GET / HTTP/1.0\r\n\r\n", capture_output=True, timeout=10)
        self.assertIn(b"s_server", out.stdout, out.stderr.decode(errors="replace"))

    def test_refused_at_load_with_their_reasons(self):
        for extra, want in [(restls(hint="tls14"), "initialize restls-plugin error: restls: unknown version hint"),
                            (restls(script="10<200"), "initialize restls-plugin error: restls-script"),
                            ("    plugin: restls\n    plugin-opts: {password: x, version-hint: tls13}\n",
                             "initialize restls-plugin error: '' has unset fields: host")]:
            with self.subTest(want=want):
                with self.assertRaises(AssertionError) as e:
                    self.start([proxy("bad", 1, "aes-128-gcm", extra=extra)])
                self.assertIn(want, str(e.exception))


if __name__ == "__main__":
    harness.main()
