"""Snell core to core: the core's snell proxies against its own snell
listeners (version 4, with and without stream reuse, behind simple-obfs http
and tls), TCP through curl and UDP through a SOCKS5 association to an echo
server; a stream without the key gets no answer."""

import os

import harness
from fixtures import SelectorCase, Tee, UdpEcho, close_order, socks5_udp_round_trip
from harness import BODY, curl, free_port


def proxy(name, port, psk, extra=""):
    return """  - name: {name}
    type: snell
    server: 127.0.0.1
    port: {port}
    psk: {psk}
    version: 4
    udp: true
{extra}""".format(name=name, port=port, psk=psk, extra=extra)


def listener(name, port, psk, extra=""):
    return """  - name: {name}
    type: snell
    listen: 127.0.0.1
    port: {port}
    psk: {psk}
{extra}""".format(name=name, port=port, psk=psk, extra=extra)


class SnellCoreToCore(SelectorCase):
    def start(self, listeners, proxies, extra=""):
        return self.start_selector(proxies, listeners, ["IN-TYPE,SNELL,DIRECT"], head=extra)

    def test_tcp_udp_reuse_and_obfs(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        plain, http, tls = free_port(), free_port(), free_port()
        c = self.start(
            [listener("in-plain", plain, "s3cret"),
             listener("in-http", http, "s3cret", "    obfs-opts: {mode: http}\n"),
             listener("in-tls", tls, "s3cret", "    obfs-opts: {mode: tls}\n")],
            [proxy("plain", plain, "s3cret"),
             proxy("reuse", plain, "s3cret", "    reuse: true\n"),
             proxy("http", http, "s3cret", "    obfs-opts: {mode: http, host: www.example.com}\n"),
             proxy("tls", tls, "s3cret", "    reuse: true\n    obfs-opts: {mode: tls, host: www.example.com}\n")])
        # With reuse the requests share pooled streams.
        self.assert_each_proxy_carries(c, ("plain", "reuse", "http", "tls"), echo.port, b"snell ")
        self.assertCoreAlive(c)

    def test_wrong_psk_and_hostile_clients_get_no_answer(self):
        port = free_port()
        c = self.start([listener("in", port, "s3cret")],
                       [proxy("wrong", port, "not-it"), proxy("right", port, "s3cret")])
        harness.wait_port(port)
        self.assert_no_answer(port, [("random bytes", os.urandom(200)), ("cut salt", os.urandom(7)), ("nothing", b"")])
        self.assert_only_right_proxy_carries(c, ["wrong"], "right", timeout=2)
        self.assertCoreAlive(c)

    def test_marker_names_are_plain_destinations(self):
        # A Snell destination named like the bridge's UDP-over-stream marker
        # is dialled as a host, not served as a UDP relay.
        port = free_port()
        c = self.start([listener("in", port, "s3cret")], [proxy("plain", port, "s3cret")],
                       extra="hosts:\n  sp.udp-over-tcp.arpa: 127.0.0.1\n")
        rc, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % self.mixed,
                             "http://sp.udp-over-tcp.arpa:%d/" % self.origin.port, timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def test_refused_key_holder_is_closed_at_once(self):
        # UDP on a server without it: the client holds the key, so it is
        # refused and closed, not read on like a stranger.
        port = free_port()
        tee = Tee(port)
        self._closers.append(tee.close)
        c = self.start([listener("in", port, "s3cret", "    udp: false\n")], [proxy("plain", tee.listen_port, "s3cret")])
        harness.wait_port(port)
        with self.assertRaises(OSError):
            socks5_udp_round_trip(self.mixed, "127.0.0.1", 9, b"no udp here", timeout=2)
        self.assertTrue(harness.until(lambda: tee.server_closed >= 1, 10), "the server kept the stream open")
        self.assertCoreAlive(c)

    def test_failed_handshakes_close_by_accept_time(self):
        port = free_port()
        self.start([listener("in", port, "s3cret")], [proxy("plain", port, "s3cret")])
        harness.wait_port(port)
        probes = [("nothing", b""), ("cut salt", os.urandom(7)), ("random bytes", os.urandom(200))]
        self.assertEqual(close_order(port, probes), [name for name, _ in probes])

    def test_bursts_and_bulk(self):
        port = free_port()
        c = self.start([listener("in", port, "s3cret")],
                       [proxy("plain", port, "s3cret"), proxy("reuse", port, "s3cret", "    reuse: true\n")])
        self.assert_bulk_and_bursts(c, ("plain", "reuse"))
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
