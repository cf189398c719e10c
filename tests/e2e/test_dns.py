"""DNS end to end: the core's DNS listener in fake-IP mode in front of
Debian's dnsmasq; a client resolves a name there, connects to the fake IP
over SOCKS5 and reaches the origin by name."""
import os
import socket
import subprocess

import harness
from harness import BODY, Dnsmasq, curl, free_port


class DohDnsdist(harness._Peer):
    """Debian's dnsdist with a DNS-over-HTTPS frontend (self-signed) that
    answers every A query itself with 10.7.7.7."""
    name = "dnsdist"

    def __init__(self, workdir):
        d = os.path.join(workdir, "dnsdist-%d" % free_port())
        os.makedirs(d)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        self.port = free_port()
        with open(d + "/dnsdist.conf", "w") as f:
            f.write("setLocal('127.0.0.1:%d')\nsetSecurityPollSuffix('')\n" % free_port())
            f.write("addDOHLocal('127.0.0.1:%d', '%s/cert.pem', '%s/key.pem', '/dns-query')\n" % (self.port, d, d))
            f.write("addAction(AllRule(), SpoofAction('10.7.7.7'))\n")
        self._start(["dnsdist", "--supervised", "--disable-syslog", "-C", d + "/dnsdist.conf"], self.port,
                    d + "/run")


class DoqServer(harness.GoPeer):
    """A DNS-over-QUIC server on quic-go (doqserver/main.go, built once per
    core binary) that answers every A query with 10.8.8.8 and prints a line
    per connection it accepts."""
    name = "go"  # what building it needs
    program = "doqserver"
    ready_wait = 15

    def __init__(self, workdir, *args):
        self._start_go(workdir, free_port(socket.SOCK_DGRAM) if "-no-tcp" in args or not args else free_port(), args)

    def connections(self):
        return self.output().count("conn\n")

    def tcp_connections(self):
        return self.output().count("tcp\n")

    def url(self):
        return "https://127.0.0.1:%d/dns-query" % self.port


def profile(mixed, dns, upstream, mode="fake-ip", extra_servers=(), store=True):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
profile:
  store-fake-ip: {store}
dns:
  enable: true
  listen: 127.0.0.1:{dns}
  ipv6: false
  enhanced-mode: {mode}
  fake-ip-range: 198.18.0.1/16
  default-nameserver: [127.0.0.1:{up}]
  nameserver: [127.0.0.1:{up}{extra}]
rules:
  - DOMAIN-SUFFIX,example.test,DIRECT
  - MATCH,REJECT
""".format(mixed=mixed, dns=dns, up=upstream, mode=mode, extra="".join(", " + x for x in extra_servers),
           store="true" if store else "false")


class Dns(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.dnsmasq = self.peer(Dnsmasq)
        self.mixed, self.dns = free_port(), free_port(socket.SOCK_DGRAM)

    def start(self, mode="fake-ip", home=None, extra_servers=(), store=True):
        c = self.core(profile(self.mixed, self.dns, self.dnsmasq.port, mode, extra_servers, store), home=home)
        ok = harness.until(lambda: self._answers(), 90, 0.1)
        self.assertTrue(ok, "the core's DNS listener does not answer:\n" + c.stderr()[-3000:])
        return c

    def _answers(self):
        try:
            harness.dns_query(self.dns, "probe.example.test", timeout=0.3)
            return True
        except OSError:
            return False

    def _resolves(self, ip):
        """The probe name resolves to ip: an upstream answered, where any
        answer (SERVFAIL while the first handshake is still on its way on a
        loaded machine) only shows the core's listener is up."""
        try:
            return harness.dns_query(self.dns, "probe.example.test", timeout=0.3) == (0, [ip])
        except OSError:
            return False

    def fetch_ip(self, ip):
        s = harness.socks5_connect(self.mixed, ip, self.origin.port)
        s.settimeout(5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: origin.example.test\r\nConnection: close\r\n\r\n")
        return harness.read_to_end(s)

    def test_fake_ip_round_trip_and_state_kept_across_sigterm(self):
        home = self.work + "/home"
        c = self.start(home=home)
        rcode, addrs = harness.dns_query(self.dns, "origin.example.test")
        self.assertEqual(rcode, 0)
        self.assertEqual(len(addrs), 1)
        fake = addrs[0]
        self.assertTrue(fake.startswith("198.18."), fake)
        # The same name keeps its address; another name gets another one.
        self.assertEqual(harness.dns_query(self.dns, "origin.example.test")[1], [fake])
        other = harness.dns_query(self.dns, "other.example.test")[1]
        self.assertNotEqual(other, [fake])

        before = len(c.requests())
        data = self.fetch_ip(fake)
        self.assertTrue(data.endswith(BODY), data[:200])
        rec = harness.until(lambda: c.requests()[before:], 3)[0]
        self.assertEqual(rec["metadata"]["host"], "origin.example.test")
        self.assertEqual(rec["metadata"]["dnsMode"], "fake-ip")
        self.assertEqual(rec["rule"], "DomainSuffix")
        self.assertIn("origin.example.test", self.dnsmasq_log())

        rc, took = c.terminate()
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        # A new core over the same home directory remembers the pool: a new
        # name does not get the stored address, the stored name keeps it.
        c2 = self.start(home=home)
        self.assertNotIn(fake, harness.dns_query(self.dns, "third.example.test")[1])
        self.assertEqual(harness.dns_query(self.dns, "origin.example.test")[1], [fake])
        self.assertCoreAlive(c2)

    def test_names_resolved_through_the_upstream(self):
        c = self.start(mode="normal")
        rcode, addrs = harness.dns_query(self.dns, "origin.example.test")
        self.assertEqual((rcode, addrs), (0, ["127.0.0.1"]))
        rc, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % self.mixed,
                             "http://origin.example.test:%d/" % self.origin.port)
        self.assertEqual((rc, body), (0, BODY), err)
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed,
                             "http://nowhere.invalid:%d/" % self.origin.port)
        self.assertNotEqual(body, BODY)
        self.assertCoreAlive(c)

    def test_fake_ips_handed_out_stay_valid_across_a_reload(self):
        for store in (False, True):
            with self.subTest(store_fake_ip=store):
                c = self.start(home=self.work + "/reload-%s" % store, store=store)
                # Every name asked before the reload, the start-up probe's included.
                probe = harness.dns_query(self.dns, "probe.example.test")[1]
                foo = harness.dns_query(self.dns, "foo.example.test")[1]
                bar = harness.dns_query(self.dns, "bar.example.test")[1]
                self.assertEqual(c.setup(), "")
                baz = harness.dns_query(self.dns, "baz.example.test")[1]
                self.assertEqual(len(baz), 1)
                self.assertNotIn(baz[0], probe + foo + bar)
                self.assertEqual(harness.dns_query(self.dns, "foo.example.test")[1], foo)
                # A connection to an address from before the reload goes to its own name.
                before = len(c.requests())
                s = harness.socks5_connect(self.mixed, bar[0], self.origin.port)
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(harness.read_to_end(s).endswith(BODY))
                rec = harness.until(lambda: c.requests()[before:], 3)[0]
                self.assertEqual(rec["metadata"]["host"], "bar.example.test")
                c.close()

    def test_quic_nameserver_resolves_over_one_connection(self):
        doq = self.peer(DoqServer)
        dead = free_port(socket.SOCK_DGRAM)
        c = self.core(profile(self.mixed, self.dns, self.dnsmasq.port, "normal").replace(
            "nameserver: [127.0.0.1:%d]" % self.dnsmasq.port,
            "nameserver: ['quic://127.0.0.1:%d#skip-cert-verify=true']" % doq.port))
        ok = harness.until(lambda: self._answers(), 90, 0.1)
        self.assertTrue(ok, c.stderr()[-3000:])
        for name in ("a.example.test", "b.example.test", "c.example.test"):
            self.assertEqual(harness.dns_query(self.dns, name), (0, ["10.8.8.8"]))
        self.assertEqual(doq.connections(), 1, "queries share the QUIC connection")
        # A quic nameserver nobody serves next to one that answers.
        c.write_profile(profile(self.mixed, self.dns, self.dnsmasq.port, "normal").replace(
            "nameserver: [127.0.0.1:%d]" % self.dnsmasq.port,
            "nameserver: ['quic://127.0.0.1:%d#skip-cert-verify=true', 'quic://127.0.0.1:%d#skip-cert-verify=true']"
            % (dead, doq.port)))
        self.assertEqual(c.setup(), "")
        self.assertEqual(harness.dns_query(self.dns, "d.example.test"), (0, ["10.8.8.8"]))
        self.assertCoreAlive(c)

    def test_https_nameserver_resolves(self):
        doh = self.peer(DohDnsdist)
        url = "https://127.0.0.1:%d/dns-query" % doh.port
        c = self.core(profile(self.mixed, self.dns, self.dnsmasq.port, "normal").replace(
            "nameserver: [127.0.0.1:%d]" % self.dnsmasq.port, "nameserver: ['%s#skip-cert-verify=true']" % url))
        ok = harness.until(lambda: self._answers(), 90, 0.1)
        self.assertTrue(ok, c.stderr()[-3000:])
        self.assertEqual(harness.dns_query(self.dns, "origin.example.test"), (0, ["10.7.7.7"]))
        self.assertCoreAlive(c)

    def doh_profile(self, servers, prefer_h3=False):
        p = profile(self.mixed, self.dns, self.dnsmasq.port, "normal").replace(
            "nameserver: [127.0.0.1:%d]" % self.dnsmasq.port,
            "nameserver: [%s]" % ", ".join("'%s'" % x for x in servers))
        if prefer_h3:
            p = p.replace("  ipv6: false\n", "  ipv6: false\n  prefer-h3: true\n")
        return p

    def test_h3_nameserver_resolves_over_one_quic_connection(self):
        doh = self.peer(DoqServer, "-doh")
        c = self.core(self.doh_profile([doh.url() + "#h3=true&skip-cert-verify=true"]))
        ok = harness.until(lambda: self._resolves("10.8.8.8"), 90, 0.1)
        self.assertTrue(ok, c.stderr()[-3000:])
        # A first query that gives up on a loaded machine may leave a
        # handshake behind it; once one connection answers, every query
        # rides it.
        warm = doh.connections()
        self.assertGreaterEqual(warm, 1)
        for name in ("a.example.test", "b.example.test", "c.example.test"):
            self.assertEqual(harness.dns_query(self.dns, name), (0, ["10.8.8.8"]))
        self.assertEqual(doh.connections(), warm, "queries share the QUIC connection")
        self.assertEqual(doh.tcp_connections(), 0, "h3=true opens no TCP connection")
        # An h3 nameserver nobody serves next to one that answers.
        dead = free_port(socket.SOCK_DGRAM)
        c.write_profile(self.doh_profile(["https://127.0.0.1:%d/dns-query#h3=true&skip-cert-verify=true" % dead,
                                          doh.url() + "#h3=true&skip-cert-verify=true"]))
        self.assertEqual(c.setup(), "")
        self.assertEqual(harness.dns_query(self.dns, "d.example.test"), (0, ["10.8.8.8"]))
        self.assertCoreAlive(c)

    def test_prefer_h3_falls_back_to_http2_without_a_quic_server(self):
        doh = self.peer(DoqServer, "-doh", "-no-h3")
        c = self.core(self.doh_profile([doh.url() + "#skip-cert-verify=true"], prefer_h3=True))
        ok = harness.until(lambda: self._answers(), 90, 0.1)
        self.assertTrue(ok, c.stderr()[-3000:])
        for name in ("a.example.test", "b.example.test"):
            self.assertEqual(harness.dns_query(self.dns, name), (0, ["10.8.8.8"]))
        self.assertEqual(doh.connections(), 0)
        self.assertEqual(doh.tcp_connections(), 1, "the raced TLS connection serves every query")
        self.assertCoreAlive(c)

    def test_prefer_h3_against_a_server_of_both_keeps_one_winner(self):
        # Either handshake may win on loopback; whichever does, the queries
        # after the race ride its connection and open no other.
        doh = self.peer(DoqServer, "-doh")
        c = self.core(self.doh_profile([doh.url() + "#skip-cert-verify=true"], prefer_h3=True))
        ok = harness.until(lambda: self._answers(), 90, 0.1)
        self.assertTrue(ok, c.stderr()[-3000:])
        for name in ("a.example.test", "b.example.test", "c.example.test"):
            self.assertEqual(harness.dns_query(self.dns, name), (0, ["10.8.8.8"]))
        # One handshake of each kind, the race's: none after it.
        self.assertLessEqual(doh.connections(), 1)
        self.assertLessEqual(doh.tcp_connections(), 1)
        self.assertCoreAlive(c)

    def test_prefer_h3_core_to_core_against_the_controllers_doh(self):
        # The serving core answers DNS over HTTPS on its TLS controller (no
        # QUIC there): the asking core's race settles on HTTP/2.
        ctl = free_port()
        b = self.core("""
mixed-port: 0
log-level: info
external-controller-tls: 127.0.0.1:{ctl}
external-doh-server: /dns-query
dns:
  enable: true
  ipv6: false
  default-nameserver: [127.0.0.1:{up}]
  nameserver: [127.0.0.1:{up}]
rules:
  - MATCH,DIRECT
""".format(ctl=ctl, up=self.dnsmasq.port))
        self.assertTrue(harness.wait_port(ctl, 5), b.stderr()[-3000:])
        a = self.core(self.doh_profile(["https://127.0.0.1:%d/dns-query#skip-cert-verify=true" % ctl], prefer_h3=True))
        ok = harness.until(lambda: self._answers(), 90, 0.1)
        self.assertTrue(ok, a.stderr()[-3000:] + b.stderr()[-2000:])
        self.assertEqual(harness.dns_query(self.dns, "far.example.test"), (0, ["127.0.0.1"]))
        self.assertCoreAlive(a)
        self.assertCoreAlive(b)

    def test_large_answers_fit_the_udp_clients_size_and_come_whole_over_tcp(self):
        # An upstream answering about 6,400 bytes (400 A records), over DoQ
        # and over DoH3: the listener's UDP answer fits what dig allows
        # (512 without EDNS, else its buffer size), truncated with TC set;
        # over TCP it is whole. dig +ignore keeps the truncated answer.
        doq = self.peer(DoqServer, "-big", "400")
        doh3 = self.peer(DoqServer, "-doh", "-no-tcp", "-big", "400")
        upstreams = [("DoQ", "quic://127.0.0.1:%d#skip-cert-verify=true" % doq.port),
                     ("DoH3", doh3.url() + "#h3=true&skip-cert-verify=true")]
        c = None
        for name, server in upstreams:
            with self.subTest(upstream=name):
                p = self.doh_profile([server])
                if c is None:
                    c = self.core(p)
                else:
                    c.write_profile(p)
                    self.assertEqual(c.setup(), "")
                self.assertTrue(harness.until(lambda: self._answers(), 90, 0.1), c.stderr()[-3000:])
                dig = ["dig", "@127.0.0.1", "-p", str(self.dns), "+tries=3", "+time=10"]
                for opts, limit in (("+noedns", 512), ("+bufsize=1232", 1232), ("+bufsize=4096", 4096)):
                    out = subprocess.run(dig + ["+ignore", opts, "big.example.test", "A"], capture_output=True,
                                         text=True, timeout=90).stdout
                    self.assertRegex(out, r"flags: qr[a-z ]* tc", opts + "\n" + out)
                    size = int(out.split("MSG SIZE  rcvd: ")[1].split()[0])
                    self.assertLessEqual(size, limit, opts)
                    self.assertGreater(size, limit - 40, opts)
                for opts in ("+tcp", "+noedns"):  # without +ignore dig retries over TCP
                    out = subprocess.run(dig + [opts, "+short", "big.example.test", "A"], capture_output=True,
                                         text=True, timeout=90).stdout
                    self.assertEqual(len(out.split()), 400, opts)
        self.assertCoreAlive(c)

    def dnsmasq_log(self):
        with open(self.dnsmasq.log_path + ".out", "rb") as f:
            return f.read().decode(errors="replace")


if __name__ == "__main__":
    harness.main()
