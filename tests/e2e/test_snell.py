"""Snell core to core: the core's snell proxies against its own snell
listeners (version 4, with and without stream reuse, behind simple-obfs http
and tls), TCP through curl and UDP through a SOCKS5 association to an echo
server; a stream without the key gets no answer."""

import os
import socket

import harness
from harness import BODY, curl, free_port
from test_outbound import UdpEcho, socks5_udp_round_trip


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
    def start(self, listeners, proxies):
        self.mixed = free_port()
        names = [p.split("name: ", 1)[1].split("\n", 1)[0] for p in proxies]
        text = """mixed-port: {mixed}
mode: rule
log-level: info
listeners:
{listeners}
proxies:
{proxies}
proxy-groups:
  - name: sel
    type: select
    proxies: [{names}]
rules:
  - IN-TYPE,SNELL,DIRECT
  - MATCH,sel
""".format(mixed=self.mixed, listeners="".join(listeners), proxies="".join(proxies), names=", ".join(names))
        self.c = self.core(text)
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


if __name__ == "__main__":
    harness.main()
