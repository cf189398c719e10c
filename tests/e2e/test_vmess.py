"""The vmess proxy type and the vmess listener through the real core:
Debian's v2ray 4.34 as the server the core dials (AEAD and the older header,
every body security, TCP and UDP) and as the client of the core's server,
and what a stranger and a replayed request see."""
import os

import datagrams
import harness
from harness import BODY, curl, free_port
from test_outbound import UdpEcho
from fixtures import Tee, answer, udp_round_trip_v4
from test_vless import V2ray

ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
V2RAY_SIZES = [1, 2, 100, 500, 1000, 1400, 1400, 1400]
SECURITIES = ["aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb", "auto"]


class VmessCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)

    def test_core_dials_v2ray_server_with_every_security(self):
        port = free_port()
        self.peer(V2ray, {
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "vmess",
                          "settings": {"clients": [{"id": ID, "alterId": 4}]}}],
            "outbounds": [{"protocol": "freedom"}]}, port)
        cases = [(sec, 0, "") for sec in SECURITIES] + [("aes-128-gcm", 4, ""), ("aes-128-cfb", 4, "")] + [
            ("aes-128-gcm", 0, ", global-padding: true")]
        ports = [free_port() for _ in cases]
        listeners, proxies, rules = [], [], []
        for i, ((sec, alter, extra), p) in enumerate(zip(cases, ports)):
            name = "%s-%d-%d" % (sec, alter, i)
            listeners.append("  - {name: in-%s, type: socks, listen: 127.0.0.1, port: %d, udp: true}" % (name, p))
            proxies.append("  - {name: %s, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: %d, "
                           "cipher: %s, udp: true%s}" % (name, port, ID, alter, sec, extra))
            rules.append("  - IN-NAME,in-%s,%s" % (name, name))
        c = self.core("mode: rule\nlog-level: info\nlisteners:\n%s\nproxies:\n%s\nrules:\n%s\n  - MATCH,DIRECT\n" %
                      ("\n".join(listeners), "\n".join(proxies), "\n".join(rules)))
        for (sec, alter, extra), p in zip(cases, ports):
            with self.subTest(security=sec, alterId=alter, extra=extra):
                self.assertTrue(harness.wait_port(p, 5), c.stderr()[-2000:])
                rc, body, err = curl("--socks5", "127.0.0.1:%d" % p, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        # UDP to one destination per flow (the plain scheme).
        for p in (ports[0],):
            got = udp_round_trip_v4(p, self.echo.port, b"vmess udp")
            self.assertEqual(got, b"vmess udp", c.stderr()[-3000:])
        # Every security keeps datagrams apart ("zero" sends them chunked).
        # v2ray reads datagrams in 2 KiB buffers: smaller ones only here.
        for (sec, alter, extra), p in zip(cases, ports):
            with self.subTest(burst=sec, alterId=alter, extra=extra):
                self.assertEqual(datagrams.udp_burst(p, self.echo.port, V2RAY_SIZES), V2RAY_SIZES)
        self.assertCoreAlive(c)

    def test_v2ray_client_against_core_server(self):
        vm = free_port()
        c = self.core("""
mode: rule
log-level: info
listeners:
  - name: vm-in
    type: vmess
    listen: 127.0.0.1
    port: {port}
    users:
      - {{username: carol, uuid: {id}}}
rules:
  - MATCH,DIRECT
""".format(port=vm, id=ID))
        self.assertTrue(harness.wait_port(vm, 5), c.stderr()[-3000:])
        tee = Tee(vm)
        self._closers.append(tee.close)
        # Debian's v2ray 4.34 neither sends nor reads the authenticated
        # length (core to core below covers it).
        secs = [("aes-128-gcm", ""), ("chacha20-poly1305", ""), ("none", ""), ("aes-128-cfb", "")]
        socks = [free_port() for _ in secs]
        conf = {"log": {"loglevel": "warning"}, "inbounds": [], "outbounds": [], "routing": {"rules": []}}
        for i, ((sec, exp), p) in enumerate(zip(secs, socks)):
            tag = "%s-%d" % (sec, i)
            conf["inbounds"].append({"tag": "in-" + tag, "listen": "127.0.0.1", "port": p, "protocol": "socks",
                                     "settings": {"udp": True, "ip": "127.0.0.1"}})
            user = {"id": ID, "alterId": 0, "security": sec}
            if exp:
                user["testsEnabled"] = exp
            conf["outbounds"].append({"tag": "out-" + tag, "protocol": "vmess", "settings": {"vnext": [{
                "address": "127.0.0.1", "port": tee.listen_port, "users": [user]}]}})
            conf["routing"]["rules"].append({"type": "field", "inboundTag": ["in-" + tag], "outboundTag": "out-" + tag})
        self.peer(V2ray, conf, socks[-1])
        for (sec, exp), p in zip(secs, socks):
            with self.subTest(security=sec, experiments=exp):
                self.assertTrue(harness.wait_port(p, 5))
                rc, body, err = curl("--socks5", "127.0.0.1:%d" % p, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "carol"], 3)
        self.assertTrue(rec, "no record of user carol")
        self.assertEqual(rec[0]["metadata"]["type"], "Vmess")
        got = udp_round_trip_v4(socks[0], self.echo.port, b"v2ray udp")
        self.assertEqual(got, b"v2ray udp")
        # A request replayed byte for byte, and a stranger's bytes: nothing
        # comes back, and the server reads on before it closes.
        first = [r[0] for r in tee.first if r]
        self.assertTrue(first)
        self.assertEqual(answer(vm, first[0]), b"")
        self.assertEqual(answer(vm, os.urandom(20000)), b"")
        self.assertCoreAlive(c)

    def test_core_to_core_through_vmess_config(self):
        vm, mixed, zero = free_port(), free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
vmess-config: vmess://dave:{id}@127.0.0.1:{port}
mode: rule
log-level: info
listeners:
  - {{name: zero-in, type: socks, listen: 127.0.0.1, port: {zero}, udp: true}}
proxies:
  - {{name: self, type: vmess, server: 127.0.0.1, port: {port}, uuid: {id}, alterId: 0, cipher: auto,
      udp: true, global-padding: true, authenticated-length: true}}
  - {{name: zero, type: vmess, server: 127.0.0.1, port: {port}, uuid: {id}, alterId: 0, cipher: zero, udp: true}}
rules:
  - IN-TYPE,VMESS,DIRECT
  - IN-NAME,zero-in,zero
  - MATCH,self
""".format(mixed=mixed, port=vm, id=ID, zero=zero))
        self.assertTrue(harness.wait_port(vm, 5), c.stderr()[-3000:])
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:])
        self.assertTrue(harness.until(lambda: [r for r in c.requests()
                                               if r["metadata"].get("inboundUser") == "dave"], 3))
        got = udp_round_trip_v4(mixed, self.echo.port, b"core to core")
        self.assertEqual(got, b"core to core")
        bulk = datagrams.BulkOrigin()
        self._closers.append(bulk.close)
        for name, port in (("auto", mixed), ("zero", zero)):
            with self.subTest(cipher=name):
                self.assertEqual(datagrams.udp_burst(port, self.echo.port), datagrams.BURST_SIZES)
                self.assertEqual(datagrams.bulk_digest(port, bulk.port), (bulk.size, bulk.digest))
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
