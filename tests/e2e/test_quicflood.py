"""The QUIC listeners (hysteria2, tuic, trusttunnel over HTTP/3, split HTTP
over HTTP/3) against a flood of strangers written on quic-go
(quicflood/main.go): connections that complete the handshake from 32
addresses, and more from the real client's own address, then never log in
or never finish a request while PINGs keep QUIC's idle timer alive. Core to
core, a real client is served through the flood (patiently: a flood may
close its connection before it logged in, never lock it out), every
stranger is closed once the handshake deadline has passed, and in the
release build the core's memory grows by at most 90 MB per 1,000 strangers
held. With NIMBRA_QUICFLOOD_FIGURES=1 the growth is printed for each
listener and for the quic-go Hysteria 2 server of test_hysteria2 beside
them."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import BODY, curl, free_port, rss_kb
from fixtures import CertCase

DEADLINE_MS = 3000
ADDRESSES = ["127.0.0.%d" % i for i in range(2, 34)]
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
# A hang guard, for a loaded sanitizer build too.
GUARD = 90


def sanitized():
    ldd = subprocess.run(["ldd", harness.CORE], capture_output=True, text=True).stdout
    return "libasan" in ldd or "libubsan" in ldd or "libtsan" in ldd


class Flood:
    """One run of quicflood, its lines read as they come."""

    def __init__(self, workdir, port, mode, n, extra, hold=GUARD):
        binary = harness.go_binary("quicflood", workdir)
        self.lines = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen(
            [binary, "-s", "127.0.0.1:%d" % port, "-from", ",".join(ADDRESSES), "-own", "127.0.0.1",
             "-n", str(n), "-extra", str(extra), "-mode", mode, "-hold", "%ds" % hold],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self._t = threading.Thread(target=self._read, daemon=True)
        self._t.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cv:
                self.lines.append(raw.decode(errors="replace").strip())
                self._cv.notify_all()
        with self._cv:
            self.lines.append("<exit>")
            self._cv.notify_all()

    def wait_line(self, prefix, timeout):
        """The first line starting with prefix (None at exit or timeout)."""
        by = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                if "<exit>" in self.lines or time.monotonic() >= by:
                    return None
                self._cv.wait(by - time.monotonic())

    def output(self):
        with self._cv:
            return "\n".join(self.lines[-20:])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._t.join(5)
        self.proc.stdout.close()


class Sampler:
    """The largest resident size of a process while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kb(pid)
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.wait(0.05):
            try:
                self.peak = max(self.peak, rss_kb(self.pid))
            except OSError:
                return

    def stop(self):
        self._stop.set()
        self._t.join()
        return self.peak


@unittest.skipUnless(shutil.which("go"), "Go is not installed")
class QuicFloodCase(CertCase):
    def setUp(self):
        super().setUp()
        self.sanitized = sanitized()
        # A sanitizer build on two busy cores gets a tenth of the flood.
        self.n, self.extra = (100, 20) if self.sanitized else (1000, 200)
        harness.raise_nofile()

    def served(self, mixed, c, timeout=GUARD):
        """Retries through the proxy until the origin's body comes back; the
        attempts it took, or fails at the hang guard."""
        by = time.monotonic() + timeout
        attempts = 0
        last = ""
        while time.monotonic() < by:
            attempts += 1
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=15)
            if rc == 0 and body == BODY:
                if attempts > 1:
                    print("\nserved at attempt %d; the one before: %s" % (attempts, last), file=sys.stderr)
                return attempts
            last = "rc %d, %d bytes: %s" % (rc, len(body), err[-300:])
            time.sleep(0.2)
        self.fail("the real client was never served: %s\n%s" % (last, c.stderr()[-3000:]))

    def flood(self, listener, proxy, port, mode, rules=""):
        mixed = free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
{listener}
proxies:
{proxy}
rules:
{rules}  - IN-NAME,in,DIRECT
  - MATCH,real
""".format(mixed=mixed, listener=listener, proxy=proxy, rules=rules), home=self.home,
                      env={"NIMBRA_HANDSHAKE_TIMEOUT_MS": str(DEADLINE_MS)})
        self.assertTrue(harness.wait_port(mixed, 5), c.stderr()[-3000:])
        self.served(mixed, c)
        base = rss_kb(c.proc.pid)
        sampler = Sampler(c.proc.pid)
        f = Flood(self.work, port, mode, self.n, self.extra)
        self._closers.append(f.stop)
        try:
            # While the strangers come and are held.
            attempts = self.served(mixed, c)
            done = f.wait_line("handshakes", GUARD * 2)
            self.assertIsNotNone(done, f.output())
            ended = f.wait_line("done", GUARD + 30)
        finally:
            peak = sampler.stop()
        total = self.n + self.extra
        per_1000 = (peak - base) / 1024.0 * 1000 / total
        print("\n%s: %s; %s; %d strangers, RSS %d -> %d KiB, %.1f MB per 1,000; served after %d attempt(s)" %
              (self.id().rsplit(".", 1)[-1], done, ended, total, base, peak, per_1000, attempts), file=sys.stderr)
        self.assertIsNotNone(ended, f.output())
        self.assertTrue(ended.startswith("done open 0 "), "strangers still held after the deadline: " +
                        ended + "\n" + f.output() + c.stderr()[-2000:])
        self.served(mixed, c)
        self.assertCoreAlive(c)
        # A sanitizer's quarantine keeps what was freed: the bound is the
        # release build's.
        if not self.sanitized:
            self.assertLess(per_1000, 90.0, "RSS %d -> %d KiB for %d strangers" % (base, peak, total))

    def listener_case(self, name):
        listener, proxy, mode = LISTENERS[name]
        port = free_port(socket.SOCK_DGRAM)
        keys = dict(port=port, uuid=UUID, deadline=DEADLINE_MS,
                    tls="certificate: %s, private-key: %s" % (self.pem("server.pem"), self.pem("server.key")))
        self.flood("  - {name: in, listen: 127.0.0.1, port: %(port)d, %(tls)s, " % keys + listener % keys + "}",
                   "  - {name: real, server: 127.0.0.1, port: %(port)d, skip-cert-verify: true, " %
                   keys + proxy % keys + "}", port, mode)

    @unittest.skipUnless(os.environ.get("NIMBRA_QUICFLOOD_FIGURES") == "1", "figures only on request")
    def test_figure_of_the_quic_go_server(self):
        from test_hysteria2 import GoServer
        server = GoServer(self.work, "-p", "go-pass")
        self._closers.append(server.stop)
        base = rss_kb(server.proc.pid)
        sampler = Sampler(server.proc.pid)
        f = Flood(self.work, server.port, "silent", self.n, self.extra, hold=DEADLINE_MS // 1000 + 2)
        self._closers.append(f.stop)
        done = f.wait_line("handshakes", GUARD * 2)
        f.wait_line("done", GUARD)
        peak = sampler.stop()
        total = self.n + self.extra
        print("\nquic-go hy2server: %s; RSS %d -> %d KiB, %.1f MB per 1,000" %
              (done, base, peak, (peak - base) / 1024.0 * 1000 / total), file=sys.stderr)


# Each listener with its real client and what its strangers send.
LISTENERS = {
    "hysteria2_strangers_that_never_log_in": (
        "type: hysteria2, users: {alice: a-pass}", "type: hysteria2, password: a-pass, sni: localhost", "silent"),
    "tuic_strangers_that_never_log_in": (
        "type: tuic, token: [s3cret], authentication-timeout: %(deadline)d",
        "type: tuic, token: s3cret, sni: localhost", "silent"),
    "trusttunnel_strangers_with_half_sent_requests": (
        "type: trusttunnel, network: [udp], users: [{username: bob, password: b0b}]",
        "type: trusttunnel, quic: true, username: bob, password: b0b, sni: localhost", "half"),
    "split_http_strangers_with_settings_only": (
        "type: vless, users: [{username: carol, uuid: %(uuid)s}], xhttp-config: {path: /split}",
        "type: vless, uuid: %(uuid)s, tls: true, servername: localhost, network: xhttp, alpn: [h3],"
        " xhttp-opts: {path: /split, mode: stream-one}", "settings"),
}
for _name in LISTENERS:
    setattr(QuicFloodCase, "test_" + _name, lambda self, n=_name: self.listener_case(n))


if __name__ == "__main__":
    harness.main()
