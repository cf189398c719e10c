"""A profile reload that drops a proxy releases it: a connection it carries
keeps running to its end, and then the proxy's pooled transport closes (a
mieru underlay against the mieru server written in the test, which sees its
TCP connection end), whatever other connections from before the reload
still run. A SOCKS5 proxy to Debian's dante-server that carried a
connection is closed the same way. While a profile is being applied the
running one routes every connection and datagram; the switch is one step,
and of overlapping applies the newest wins. A data file (the country
database, GeoSite.dat) that a GEOIP or GEOSITE rule of the new profile
downloads while "setupConfig" parses it holds no connection, no REST call
and no request that takes no state lock; its failure is named in the answer
and the log."""

import http.client
import http.server
import json
import os
import socket
import threading

import datagrams
import harness
from fixtures import UdpEcho, selector_profile
from harness import BODY, curl, free_port, recv_exact
from mieru_server import MieruServer


def mieru(name, port):
    return """  - name: {name}
    type: mieru
    server: 127.0.0.1
    port: {port}
    transport: TCP
    username: alice
    password: secret
""".format(name=name, port=port)


def socks5(name, port):
    return "  - name: %s\n    type: socks5\n    server: 127.0.0.1\n    port: %d\n" % (name, port)


class LoopbackHttp:
    """A threaded HTTP server on loopback for a handler class that holds
    its answers until `release` is set."""

    def __init__(self, handler):
        self.release = threading.Event()
        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.release.set()
        self.srv.shutdown()
        self.srv.server_close()


class HeldServer(LoopbackHttp):
    """Serves provider contents by path, but answers nothing until released:
    `asked[path]` is set when the first request for the path came."""

    def __init__(self, bodies):
        self.asked = {path: threading.Event() for path in bodies}
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = bodies.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                outer.asked[self.path].set()
                outer.release.wait(60)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler)


class UdpFlow:
    """A SOCKS5 UDP association to a loopback echo that sends a numbered
    datagram and waits for it before the next, until stopped. A datagram not
    back within 10 s (a hang guard: on loopback it takes milliseconds)
    counts as lost."""

    def __init__(self, mixed, echo_port):
        self.a = datagrams.Association(mixed, timeout=10)
        self.echo_port = echo_port
        self.back = self.lost = 0
        self.cv = threading.Condition()
        self._stop = threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        i = 0
        while not self._stop.is_set():
            i += 1
            want = b"datagram %d" % i
            try:
                self.a.send(self.echo_port, want)
                while self.a.recv() != want:
                    pass
                done = "back"
            except socket.timeout:
                done = "lost"
            except OSError:
                return
            with self.cv:
                setattr(self, done, getattr(self, done) + 1)
                self.cv.notify_all()

    def wait_more(self, n=3, timeout=30):
        """True once n more datagrams came back than when it was called."""
        with self.cv:
            want = self.back + n
            return self.cv.wait_for(lambda: self.back >= want, timeout)

    def stop(self):
        self._stop.set()
        self.t.join(20)
        self.a.close()


class StallingServer(LoopbackHttp):
    """Answers every GET with 200 and a length it never reaches: 16 bytes,
    then 16 more each second until `release` is set, then it closes the
    connection, so the download fails short. `sent` is set once the headers
    and the first bytes are out."""

    def __init__(self):
        self.sent = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "10000000")
                self.end_headers()
                try:
                    self.wfile.write(b"\0" * 16)
                    self.wfile.flush()
                    outer.sent.set()
                    # The limit is a hang guard only: the test releases.
                    for _ in range(120):
                        if outer.release.wait(1):
                            break
                        self.wfile.write(b"\0" * 16)
                        self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True

        super().__init__(Handler)


def put_configs(port, payload):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("PUT", "/configs", body=json.dumps({"payload": payload}),
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def get_json(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        conn.close()


def echoes(mixed, port, data=b"ping"):
    """Whether a SOCKS5 connection through the core to the echo carries
    `data` there and back (a rejected one is closed after its reply)."""
    try:
        s = harness.socks5_connect(mixed, "127.0.0.1", port, timeout=30)
    except OSError:
        return False
    try:
        s.sendall(data)
        return recv_exact(s, len(data)) == data
    except OSError:
        return False
    finally:
        s.close()


class ReloadReleasesDroppedProxies(harness.CoreCase):
    def reload(self, c, profile):
        c.write_profile(profile)
        self.assertEqual(c.setup(), "")

    def fetch(self, path="/", timeout=10):
        return curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(path), timeout=timeout)

    def test_a_live_connection_finishes_then_the_pool_closes(self):
        # "m" (mieru, its underlay pooled) is dropped by the reload, "k"
        # (SOCKS5) stays. A download through "m" runs to its end; then the
        # underlay closes, though a connection through "k" opened before
        # the reload is still open.
        srv = MieruServer({"alice": "secret"})
        self._closers.append(srv.close)
        dante = self.peer(harness.Dante)
        echo = harness.EchoServer()
        self._closers.append(echo.close)
        self.mixed = free_port()
        c = self.core(selector_profile(self.mixed, [mieru("m", srv.port), socks5("k", dante.port)], log_level="debug"))
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        self.assertEqual(srv.underlays_open, 1)
        c.change_proxy("sel", "k")
        held = harness.socks5_connect(self.mixed, "127.0.0.1", echo.port)
        self._closers.append(held.close)
        held.sendall(b"before")
        self.assertEqual(harness.recv_exact(held, 6), b"before")
        c.change_proxy("sel", "m")
        got = {}

        def slow():
            got["r"] = self.fetch("/slow?s=3", timeout=20)
        t = threading.Thread(target=slow)
        t.start()
        self.assertTrue(harness.until(lambda: any(p.startswith("/slow") for p in self.origin.paths), 5))
        self.reload(c, selector_profile(self.mixed, [socks5("k", dante.port)], log_level="debug"))
        t.join(25)
        rc, body, err = got["r"]
        self.assertEqual((rc, body), (0, BODY * 20), err + c.stderr()[-2000:])
        self.assertTrue(harness.until(lambda: srv.underlays_open == 0, 10), c.stderr()[-3000:])
        self.assertIn("Closing outdated proxy [m]", c.stderr())
        self.assertNotIn("Closing outdated proxy [k]", c.stderr())
        held.sendall(b"after")
        self.assertEqual(harness.recv_exact(held, 5), b"after")
        # The new profile serves.
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err)
        self.assertCoreAlive(c)

    def test_a_socks5_proxy_that_carried_a_connection_is_closed(self):
        dante = self.peer(harness.Dante)
        self.mixed = free_port()
        c = self.core(selector_profile(self.mixed, [socks5("s5", dante.port)], log_level="debug"))
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        self.reload(c, selector_profile(self.mixed, [], names=["DIRECT"], log_level="debug"))
        self.assertTrue(harness.until(lambda: "Closing outdated proxy [s5]" in c.stderr(), 10), c.stderr()[-3000:])
        self.assertCoreAlive(c)


class SlowApplyLeavesTrafficToTheRunningProfile(harness.CoreCase):
    """An apply whose providers' server holds its answers: meanwhile the
    running profile decides and carries every new connection and the
    datagrams of a running flow; once the server answers, the new profile
    takes over in one step. Of two applies the newest wins."""

    def setUp(self):
        super().setUp()
        self.echo = harness.EchoServer()
        self._closers.append(self.echo.close)
        self.udp_echo = UdpEcho()
        self._closers.append(self.udp_echo.close)
        self.mixed, self.api = free_port(), free_port()

    def head(self):
        return "mixed-port: %d\nmode: rule\nlog-level: debug\nexternal-controller: 127.0.0.1:%d\n" % (
            self.mixed, self.api)

    def held_profile(self, name, rejected_ports):
        """A profile with a proxy provider `name` and a rule set `name`-rules
        (rejecting the ports) on a held server of their own."""
        srv = HeldServer({"/proxies": b"socks5://127.0.0.1:1080#%s-proxy\n" % name.encode(),
                          "/rules": "".join("DST-PORT,%d\n" % p for p in rejected_ports).encode()})
        self._closers.append(srv.close)
        profile = self.head() + """proxy-providers:
  {name}: {{type: http, url: "http://127.0.0.1:{port}/proxies", path: ./proxies/{name}.txt, interval: 0}}
rule-providers:
  {name}-rules: {{type: http, behavior: classical, format: text, url: "http://127.0.0.1:{port}/rules",
    path: ./rules/{name}.txt, interval: 0}}
proxy-groups:
  - {{name: {name}-group, type: select, use: [{name}]}}
rules:
  - RULE-SET,{name}-rules,REJECT
  - MATCH,DIRECT
""".format(name=name, port=srv.port)
        return srv, profile

    def start(self, rules=()):
        c = self.core(self.head() + "rules:\n" + "".join("  - %s\n" % r for r in list(rules) + ["MATCH,DIRECT"]))
        self.assertTrue(harness.wait_port(self.api, 10), c.stderr()[-3000:])
        flow = UdpFlow(self.mixed, self.udp_echo.port)
        self._closers.append(flow.stop)
        self.assertTrue(flow.wait_more(), c.stderr()[-3000:])
        # Opened before the apply, used after it.
        held = harness.socks5_connect(self.mixed, "127.0.0.1", self.echo.port)
        self._closers.append(held.close)
        return c, flow, held

    def fetch(self):
        return curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=30)

    def assert_running_profile_serves(self, c, flow, applying):
        """New SOCKS5 and HTTP connections and the flow's datagrams, all while
        every apply thread is still waiting on its held providers."""
        self.assertTrue(echoes(self.mixed, self.echo.port, b"during"), c.stderr()[-3000:])
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertTrue(flow.wait_more(), c.stderr()[-3000:])
        for t in applying:
            self.assertTrue(t.is_alive(), "the apply ended before its providers answered")

    def assert_nothing_reset(self, c, flow, held):
        held.sendall(b"after")
        self.assertEqual(recv_exact(held, 5), b"after")
        flow.stop()
        self.assertEqual(flow.lost, 0)
        self.assertNotIn("did not finish in time", c.stderr())
        self.assertCoreAlive(c)

    def test_setup_config_leaves_traffic_to_the_running_profile(self):
        self.one_slow_apply("setupConfig")

    def test_put_configs_leaves_traffic_to_the_running_profile(self):
        self.one_slow_apply("PUT /configs")

    def one_slow_apply(self, via):
        # The running profile rejects the providers' server: the new
        # profile's downloads go by the new profile's rules.
        srv, profile = self.held_profile("sub", [self.echo.port, self.origin.port])
        c, flow, held = self.start(["DST-PORT,%d,REJECT" % srv.port])
        result = {}
        if via == "setupConfig":
            c.write_profile(profile)
            apply = threading.Thread(target=lambda: result.update(r=c.setup()))
            want = ""
        else:
            apply = threading.Thread(target=lambda: result.update(r=put_configs(self.api, profile)))
            want = 204
        apply.start()
        self.assertTrue(srv.asked["/proxies"].wait(30), c.stderr()[-3000:])
        self.assert_running_profile_serves(c, flow, [apply])
        srv.release.set()
        apply.join(60)
        self.assertEqual(result.get("r"), want, c.stderr()[-3000:])
        # One step: the providers are in, and the next connections follow
        # the new rules.
        status, sub = get_json(self.api, "/providers/proxies/sub")
        self.assertEqual(status, 200)
        self.assertEqual([p["name"] for p in sub["proxies"]], ["sub-proxy"])
        self.assertFalse(echoes(self.mixed, self.echo.port))
        rc, body, _ = self.fetch()
        self.assertNotEqual(body, BODY)
        self.assert_nothing_reset(c, flow, held)

    def test_of_two_applies_the_newest_wins(self):
        # "one" would reject the echo, "two" the origin. "one" is superseded
        # while it waits; its providers answering later changes nothing, and
        # both requests end once "two" is in.
        c, flow, held = self.start()
        srv1, one = self.held_profile("one", [self.echo.port])
        srv2, two = self.held_profile("two", [self.origin.port])
        results = {}
        first = threading.Thread(target=lambda: results.update(one=put_configs(self.api, one)))
        first.start()
        self.assertTrue(srv1.asked["/proxies"].wait(30), c.stderr()[-3000:])
        second = threading.Thread(target=lambda: results.update(two=put_configs(self.api, two)))
        second.start()
        self.assertTrue(srv2.asked["/proxies"].wait(30), c.stderr()[-3000:])
        self.assert_running_profile_serves(c, flow, [first, second])
        srv1.release.set()
        self.assertTrue(harness.until(lambda: "[Provider] one download finish" in c.stderr(), 30),
                        c.stderr()[-3000:])
        self.assert_running_profile_serves(c, flow, [first, second])
        srv2.release.set()
        second.join(60)
        first.join(60)
        self.assertEqual(results, {"one": 204, "two": 204}, c.stderr()[-3000:])
        self.assertTrue(echoes(self.mixed, self.echo.port))
        rc, body, _ = self.fetch()
        self.assertNotEqual(body, BODY)
        status, providers = get_json(self.api, "/providers/proxies")
        self.assertIn("two", providers["providers"])
        self.assertNotIn("one", providers["providers"])
        # The desktop program hears of the newest profile's provider only.
        self.assertTrue(c.wait_push(lambda p: p == {"type": "loaded", "data": "two"}, 10))
        self.assertNotIn({"type": "loaded", "data": "one"}, c.pushes)
        self.assert_nothing_reset(c, flow, held)


class DataFileDownloadLeavesTheCoreServing(harness.CoreCase):
    """"setupConfig" of a profile whose GEOIP, GEOSITE or IP-ASN rule needs
    a data file the home lacks, from a server that sends its headers and
    then trickles: while the download is held open the running profile carries
    new connections, REST answers, and so do the channel's requests that
    take no state lock, while those that take it wait for the apply; the
    failed download is named in the answer and the log."""

    def setUp(self):
        super().setUp()
        self.echo = harness.EchoServer()
        self._closers.append(self.echo.close)
        self.mixed, self.api = free_port(), free_port()
        self.srv = StallingServer()
        self._closers.append(self.srv.close)

    def head(self):
        return "mixed-port: %d\nmode: rule\nlog-level: info\nexternal-controller: 127.0.0.1:%d\n" % (
            self.mixed, self.api)

    def test_a_stalled_country_database(self):
        self.stalled_download("mmdb", "GEOIP,CN,REJECT", "MMDB")

    def test_a_stalled_geosite_file(self):
        self.stalled_download("geosite", "GEOSITE,CN,REJECT", "GeoSite.dat")

    def test_a_stalled_asn_database(self):
        self.stalled_download("asn", "IP-ASN,13335,REJECT", "ASN.mmdb")

    def stalled_download(self, key, rule, name):
        # On one processor the core runs two workers, and a download that
        # held one of them held about every second connection, REST call and
        # request: each is tried a few times.
        one_cpu = ["taskset", "-c", str(min(os.sched_getaffinity(0)))]
        c = self.core(self.head() + "rules:\n  - MATCH,DIRECT\n", wrap=one_cpu)
        self.assertTrue(harness.wait_port(self.api, 10), c.stderr()[-3000:])
        url = "http://127.0.0.1:%d/%s" % (self.srv.port, key)
        # Were the new profile in force, it would reject the echo and the
        # origin.
        c.write_profile(self.head() + """geox-url: {{{key}: "{url}"}}
rules:
  - {rule}
  - DST-PORT,{echo},REJECT
  - DST-PORT,{origin},REJECT
  - MATCH,DIRECT
""".format(key=key, url=url, rule=rule, echo=self.echo.port, origin=self.origin.port))
        result = {}
        apply = threading.Thread(target=lambda: result.update(r=c.setup()))
        apply.start()
        self.assertTrue(self.srv.sent.wait(30), c.stderr()[-3000:])
        # getProxies takes the state lock: it is answered after the apply.
        locked = threading.Thread(target=c.proxies)
        locked.start()
        for _ in range(4):
            self.assertTrue(echoes(self.mixed, self.echo.port, b"during"), c.stderr()[-3000:])
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=30)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
            status, version = get_json(self.api, "/version")
            self.assertEqual(status, 200)
            self.assertIn("version", version)
            self.assertIs(c.call("getIsInit"), True)
            self.assertEqual(c.call("validateConfig", os.path.join(c.home, "config.yaml")), "")
        self.assertFalse(self.srv.release.is_set())
        self.assertTrue(apply.is_alive(), "setupConfig ended while its download was held open")
        self.srv.release.set()
        apply.join(60)
        locked.join(30)
        answer = result.get("r")
        failed = "can't download %s from %s" % (name, url)
        self.assertIn(failed, answer or "", c.stderr()[-3000:])
        self.assertIn(failed, c.stderr())
        order = c.answer_order()
        last_setup = len(order) - 1 - order[::-1].index("setupConfig")
        self.assertLess(last_setup, order.index("getProxies"), order)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
