"""Snell core to core: the core's snell proxies against its own snell
listeners (version 4, with and without stream reuse, behind simple-obfs http
and tls), TCP through curl and UDP through a SOCKS5 association to an echo
server; a stream without the key gets no answer."""

import os
import socket

import harness
from fixtures import Tee, UdpEcho, close_order, selector_profile, socks5_udp_round_trip
from harness import BODY, curl, free_port
import datagrams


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


class SnellCoreToCore(harness.CoreCase):
    def start(self, listeners, proxies, extra=""):
        self.mixed = free_port()
        self.c = self.core(selector_profile(self.mixed, proxies, listeners, ["IN-TYPE,SNELL,DIRECT"], head=extra))
        return self.c

    def fetch(self):
        return curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=10)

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
        for name in ("plain", "reuse", "http", "tls"):
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                # Several requests in a row: with reuse they share pooled streams.
                for _ in range(3):
                    rc, body, err = self.fetch()
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                got = socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, b"snell " + name.encode())
                self.assertEqual(got, b"snell " + name.encode(), c.stderr()[-2000:])
        self.assertCoreAlive(c)

    def test_wrong_psk_and_hostile_clients_get_no_answer(self):
        port = free_port()
        c = self.start([listener("in", port, "s3cret")],
                       [proxy("wrong", port, "not-it"), proxy("right", port, "s3cret")])
        harness.wait_port(port)
        for what, data in [("random bytes", os.urandom(200)), ("cut salt", os.urandom(7)), ("nothing", b"")]:
            with self.subTest(what):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(harness.read_to_end(s), b"")
        c.change_proxy("sel", "wrong")
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=2)
        self.assertNotEqual(body, BODY)
        c.change_proxy("sel", "right")
        rc, body, err = self.fetch()
        self.assertEqual((rc, body), (0, BODY), err)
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
        echo = UdpEcho()
        self.addCleanup(echo.close)
        bulk = datagrams.BulkOrigin()
        self.addCleanup(bulk.close)
        port = free_port()
        c = self.start([listener("in", port, "s3cret")],
                       [proxy("plain", port, "s3cret"), proxy("reuse", port, "s3cret", "    reuse: true\n")])
        for name in ("plain", "reuse"):
            with self.subTest(proxy=name):
                c.change_proxy("sel", name)
                self.assertEqual(datagrams.bulk_digest(self.mixed, bulk.port), (bulk.size, bulk.digest))
        sizes = [n for n in datagrams.SEALED_SIZES if n <= 16000]
        self.assertEqual(datagrams.udp_burst(self.mixed, echo.port, sizes), sizes)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
