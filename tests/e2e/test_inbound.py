"""curl through the core's local ports: HTTP proxy, CONNECT, SOCKS5 and
SOCKS5 with remote names, on "mixed-port", "port" and "socks-port"."""
import os
import socket
import threading

import harness
from harness import BODY, curl, free_port


def profile(mixed, http, socks):
    # Written as a user would: shared settings under an anchor, merged in.
    return """
mixed-port: {mixed}
port: {http}
socks-port: {socks}
allow-lan: false
bind-address: 127.0.0.1
mode: rule
log-level: info
hosts:
  origin.hosts.test: 127.0.0.1
x-local: &local
  type: direct
  udp: true
proxies:
  - <<: *local
    name: local-direct
rules:
  - DOMAIN-SUFFIX,hosts.test,local-direct
  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve
  - MATCH,REJECT
""".format(mixed=mixed, http=http, socks=socks)


class Inbound(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.mixed, self.http, self.socks = free_port(), free_port(), free_port()
        self.c = self.core(profile(self.mixed, self.http, self.socks))

    def test_every_port_and_client_form(self):
        o = self.origin.port
        cases = [
            # (ports it should work on, curl arguments, target)
            ("http", ["-x", "http://127.0.0.1:{p}"], self.url()),
            ("http", ["-p", "-x", "http://127.0.0.1:{p}"], self.url()),
            ("socks", ["--socks5", "127.0.0.1:{p}"], self.url()),
            ("socks", ["--socks5-hostname", "127.0.0.1:{p}"], self.url()),
            ("socks", ["--socks5-hostname", "127.0.0.1:{p}"], "http://origin.hosts.test:%d/" % o),
            ("http", ["-x", "http://127.0.0.1:{p}"], "http://origin.hosts.test:%d/" % o),
            ("http", ["-p", "-x", "http://127.0.0.1:{p}"], "http://origin.hosts.test:%d/" % o),
            ("socks", ["--socks4a", "127.0.0.1:{p}"], "http://origin.hosts.test:%d/" % o),
        ]
        ports = {"mixed": self.mixed, "http": self.http, "socks": self.socks}
        for kind, args, target in cases:
            for pname, port in ports.items():
                if pname != "mixed" and pname != kind:
                    continue
                with self.subTest(port=pname, args=" ".join(args), target=target):
                    rc, body, err = curl(*[a.format(p=port) for a in args], target)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(body, BODY)
        # The single-protocol ports do not speak the other protocol.
        for args, port in ((["--socks5", "127.0.0.1:%d" % self.http], self.http),
                           (["-x", "http://127.0.0.1:%d" % self.socks], self.socks)):
            with self.subTest(wrong=" ".join(args)):
                rc, body, _ = curl(*args, self.url(), timeout=3)
                self.assertNotEqual(rc, 0)
                self.assertNotEqual(body, BODY)
        self.assertCoreAlive(self.c)

    def test_socks5_datagrams_arrive_whole_or_not_at_all(self):
        # A request of any size reaches the origin whole; an answer longer
        # than a packet buffer (16 KiB) is dropped, never cut.
        import datagrams
        from test_outbound import UdpEcho
        echo = UdpEcho()
        self._closers.append(echo.close)
        sizes = datagrams.BURST_SIZES + [16385, 20000, 40000]
        for port in (self.mixed, self.socks):
            with self.subTest(port=port):
                self.assertEqual(datagrams.udp_burst(port, echo.port, sizes, timeout=3), datagrams.BURST_SIZES)

    def test_records_name_the_inbound_and_rule(self):
        rc, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % self.mixed,
                             "http://origin.hosts.test:%d/" % self.origin.port)
        self.assertEqual(rc, 0, err)
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.http, self.url())
        self.assertEqual(rc, 0, err)
        recs = harness.until(lambda: len(self.c.requests()) >= 2 and self.c.requests())
        self.assertTrue(recs, "no request pushes")
        by_host = {r["metadata"]["host"] or r["metadata"]["destinationIP"]: r for r in recs}
        named = by_host["origin.hosts.test"]
        self.assertEqual(named["metadata"]["type"], "Socks5")
        self.assertEqual(named["metadata"]["destinationPort"], str(self.origin.port))
        self.assertEqual(named["rule"], "DomainSuffix")
        self.assertEqual(named["rulePayload"], "hosts.test")
        self.assertEqual(named["chains"], ["local-direct"])
        by_ip = by_host["127.0.0.1"]
        self.assertEqual(by_ip["metadata"]["type"], "HTTP")
        self.assertEqual(by_ip["metadata"]["inboundPort"], str(self.http))
        self.assertEqual(by_ip["rule"], "IPCIDR")
        self.assertEqual(by_ip["chains"], ["DIRECT"])

    def test_stop_listener_closes_ports_and_start_reopens(self):
        self.assertIs(self.c.call("stopListener"), True)
        for port in (self.mixed, self.http, self.socks):
            self.assertTrue(harness.wait_closed(port), "port %d still open" % port)
        self.assertIs(self.c.call("startListener"), True)
        for port in (self.mixed, self.http, self.socks):
            self.assertTrue(harness.wait_port(port, 5), "port %d not reopened" % port)
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url())
        self.assertEqual((rc, body), (0, BODY), err)

    def test_a_second_core_on_the_same_ports_takes_none_of_them(self):
        # A core's TCP ports let its own workers share them; a second core
        # of the same user (here one that refuses everything) must fail to
        # listen there, not take a share of the first one's clients.
        refusing = profile(self.mixed, self.http, self.socks).replace("  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n", "")
        other = self.core(refusing)

        def refused(name):
            return any("Start %s server error: " % name in line and "address already in use" in line
                       for line in other.stderr().splitlines())
        for name in ("Mixed(http+socks)", "HTTP", "SOCKS"):
            self.assertTrue(harness.until(lambda: refused(name), 10), other.stderr()[-3000:])
        for i in range(16):
            with self.subTest(client=i):
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url())
                self.assertEqual((rc, body), (0, BODY), err)
        self.assertCoreAlive(other)

    def test_upload_that_waits_for_100_continue(self):
        path = self.work + "/upload.bin"
        with open(path, "wb") as f:
            f.write(os.urandom(2 << 20))  # curl asks "Expect: 100-continue" for a body this large
        for port in (self.http, self.mixed):
            with self.subTest(port=port):
                rc, body, err = curl("-v", "-x", "http://127.0.0.1:%d" % port, "--data-binary", "@" + path,
                                     self.url("/upload"))
                self.assertEqual((rc, body), (0, b"got %d" % (2 << 20)), err[-2000:])
                self.assertIn("HTTP/1.1 100 Continue", err)
        self.assertCoreAlive(self.c)

    def test_clients_that_leave_end_their_silent_upstream_exchanges(self):
        silent = SilentServer()
        self.addCleanup(silent.close)
        clients = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", self.http), timeout=5)
            s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n"
                      % silent.port)
            clients.append(s)
        self.assertTrue(harness.until(lambda: silent.heads == 20, 5), "requests did not reach the upstream")
        for s in clients:
            s.close()
        self.assertTrue(harness.until(lambda: silent.open == 0, 5), "%d upstream sockets still open" % silent.open)
        self.assertTrue(harness.until(lambda: not self.c.connections().get("connections"), 5),
                        self.c.connections())
        self.assertCoreAlive(self.c)


class SilentServer:
    """Accepts, reads request heads, never answers; counts what is open."""

    def __init__(self):
        self.lsock = socket.socket()
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(64)
        self.port = self.lsock.getsockname()[1]
        self.open = 0
        self.heads = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.lsock.accept()
            except OSError:
                return
            with self._lock:
                self.open += 1
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        data = b""
        try:
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                data += chunk
                if b"\r\n\r\n" in data:
                    with self._lock:
                        self.heads += 1
                    data = b""
        except OSError:
            pass
        c.close()
        with self._lock:
            self.open -= 1

    def close(self):
        self.lsock.close()


if __name__ == "__main__":
    harness.main()
