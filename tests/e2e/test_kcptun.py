"""The ss proxy type's kcptun plug-in through the real core against Debian's
kcptun: kcptun-server in front of ss-server, for the ciphers, compression,
smux versions and error-correction settings both sides must agree on."""

import os
import subprocess
import time

import harness
from fixtures import SelectorCase
from harness import BODY, curl, free_port
import test_shadowsocks
from test_outbound import UdpEcho, socks5_udp_round_trip
from test_shadowsocks import SsLocal, SsServer


def udp_bound(port):
    want = ":%04X " % port
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                if any(want in line.split(None, 2)[1] + " " for line in f.readlines()[1:]):
                    return True
        except OSError:
            pass
    return False


def wait_udp(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if udp_bound(port):
            return True
        time.sleep(0.05)
    return False


def kcp_flags(crypt, nocomp, smuxver, ds, ps, key="kcp-secret"):
    flags = ["--key", key, "--crypt", crypt, "--mode", "fast3", "--smuxver", str(smuxver),
             "--ds", str(ds), "--ps", str(ps)]
    if nocomp:
        flags.append("--nocomp")
    return flags


class KcptunServer(harness._Peer):
    name = "kcptun-server"

    def __init__(self, workdir, target_port, flags):
        self.port = free_port()
        argv = ["kcptun-server", "-l", "127.0.0.1:%d" % self.port, "-t", "127.0.0.1:%d" % target_port,
                "--quiet"] + flags
        self.log_path = os.path.join(workdir, "kcptun-server-%d" % self.port)
        self._out = open(self.log_path + ".out", "wb")
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=self._out, stdin=subprocess.DEVNULL)
        if not wait_udp(self.port):
            self.stop()
            raise RuntimeError("kcptun-server did not start")


class KcptunClient(harness._Peer):
    name = "kcptun-client"

    def __init__(self, workdir, server_port, flags):
        self.port = free_port()
        argv = ["kcptun-client", "-r", "127.0.0.1:%d" % server_port, "-l", "127.0.0.1:%d" % self.port,
                "--quiet"] + flags
        self._start(argv, self.port, os.path.join(workdir, "kcptun-client-%d" % self.port))


def kcp_section(crypt, nocomp, smuxver, key="kcp-secret"):
    return ("    kcp-tun: {{enable: true, key: {key}, crypt: {crypt}, mode: fast3, nocomp: {nocomp}, "
            "smuxver: {smuxver}}}\n").format(key=key, crypt=crypt, nocomp="true" if nocomp else "false",
                                              smuxver=smuxver)


def plugin_opts(crypt, nocomp, smuxver, ds, ps, key="kcp-secret"):
    return ("    plugin: kcptun\n    plugin-opts: {{key: {key}, crypt: {crypt}, mode: fast3, nocomp: {nocomp}, "
            "smuxver: {smuxver}, datashard: {ds}, parityshard: {ps}}}\n").format(
        key=key, crypt=crypt, nocomp="true" if nocomp else "false", smuxver=smuxver, ds=ds, ps=ps)


def proxy(name, port, extra):
    return test_shadowsocks.proxy(name, port, "aes-128-gcm", extra=extra)


# crypt, nocomp, smuxver, datashard, parityshard (the peer's; ours are the
# same except that zero shards mean the defaults on our side).
CLIENT_CASES = [
    ("aes", False, 1, 10, 3),
    ("aes", True, 2, 10, 3),
    ("none", True, 1, 10, 3),
    ("none", False, 2, 10, 3),
    ("aes-128", False, 1, 10, 3),
    ("salsa20", True, 1, 10, 3),
    ("blowfish", False, 2, 10, 3),
    ("3des", True, 1, 10, 3),
    ("tea", True, 1, 10, 3),
    ("xtea", False, 1, 10, 3),
    ("cast5", True, 1, 10, 3),
    ("aes-192", True, 2, 10, 3),
    ("twofish", False, 2, 10, 3),
    ("aes", False, 1, 0, 0),
]


class KcptunAgainstDebian(SelectorCase):
    start = test_shadowsocks.ShadowsocksAgainstLibev.start

    def test_our_client_against_kcptun_server(self):
        ss = self.peer(SsServer, "aes-128-gcm")
        proxies = []
        for i, (crypt, nocomp, ver, ds, ps) in enumerate(CLIENT_CASES):
            k = self.peer(KcptunServer, ss.port, kcp_flags(crypt, nocomp, ver, ds, ps))
            proxies.append(proxy("kcp-%d" % i, k.port, plugin_opts(crypt, nocomp, ver, ds, ps)))
        c = self.start(proxies)
        # Several requests share the one KCP session, each its own stream.
        self.assert_each_proxy_carries(c, ["kcp-%d" % i for i in range(len(CLIENT_CASES))])
        self.assertCoreAlive(c)

    def test_disagreeing_settings_fail(self):
        ss = self.peer(SsServer, "aes-128-gcm")
        k = self.peer(KcptunServer, ss.port, kcp_flags("aes", False, 1, 10, 3))
        c = self.start([proxy("wrong-key", k.port, plugin_opts("aes", False, 1, 10, 3, key="other")),
                        proxy("wrong-comp", k.port, plugin_opts("aes", True, 1, 10, 3)),
                        proxy("right", k.port, plugin_opts("aes", False, 1, 10, 3))])
        self.assert_only_right_proxy_carries(c, ("wrong-key", "wrong-comp"), "right")
        self.assertCoreAlive(c)


# crypt, nocomp, smuxver
SERVER_CASES = [("aes", False, 1), ("none", True, 2), ("salsa20", False, 2), ("blowfish", True, 1),
                ("twofish", False, 1)]


class KcptunServerFront(SelectorCase):
    """The core's Shadowsocks server with its kcp-tun front: Debian's
    kcptun-client and ss-local in front of it, and the core's own kcptun
    plug-in (core to core, UDP riding the streams)."""
    start = test_shadowsocks.ShadowsocksServer.start
    listener = staticmethod(test_shadowsocks.ShadowsocksServer.listener)
    via_socks = test_shadowsocks.ShadowsocksServer.via_socks

    def test_kcptun_client_against_our_server(self):
        ports = [free_port() for _ in SERVER_CASES]
        c = self.start([self.listener("kcp-%d" % i, p, "aes-128-gcm", "secret", kcp_section(*case))
                        for i, (case, p) in enumerate(zip(SERVER_CASES, ports))])
        for case, p in zip(SERVER_CASES, ports):
            with self.subTest(case=case):
                self.assertTrue(wait_udp(p), c.stderr()[-2000:])
                kc = self.peer(KcptunClient, p, kcp_flags(case[0], case[1], case[2], 10, 3))
                local = self.peer(SsLocal, kc.port, "aes-128-gcm")
                for _ in range(2):
                    rc, body, err = self.via_socks(local.port)
                    self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        self.assertCoreAlive(c)

    def test_core_to_core_tcp_and_udp(self):
        echo = UdpEcho()
        self.addCleanup(echo.close)
        # crypt, nocomp, smuxver, key ("" leaves it out: both ends take the default key)
        cases = [("aes", False, 1, "kcp-secret"), ("null", True, 2, "kcp-secret"), ("xor", False, 2, "kcp-secret"),
                 ("tea", True, 1, "kcp-secret"), ("aes", False, 1, '""')]
        ports = [free_port() for _ in cases]
        c = self.start([self.listener("in-%d" % i, p, "aes-128-gcm", "secret", kcp_section(*case))
                        for i, (case, p) in enumerate(zip(cases, ports))],
                       [proxy("out-%d" % i, p, plugin_opts(case[0], case[1], case[2], 0, 0, key=case[3]))
                        for i, (case, p) in enumerate(zip(cases, ports))])
        for i, case in enumerate(cases):
            with self.subTest(case=case):
                self.assertTrue(wait_udp(ports[i]))
                c.change_proxy("sel", "out-%d" % i)
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % self.mixed, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
                msg = b"udp over kcptun " + case[0].encode()
                self.assertEqual(socks5_udp_round_trip(self.mixed, "127.0.0.1", echo.port, msg), msg)
        self.assertCoreAlive(c)

    def test_kcp_tun_opens_no_tcp_listener(self):
        port = free_port()
        c = self.start([self.listener("kcp", port, "aes-128-gcm", "secret", kcp_section("aes", False, 1))])
        self.assertTrue(wait_udp(port), c.stderr()[-2000:])
        self.assertFalse(harness.wait_port(port, 0.5))
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
