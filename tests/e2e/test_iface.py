"""Outbound interface binding of the real core, in a network namespace of
its own with veth interfaces whose peers answer nothing: the default route
leaves through d0, and a DIRECT TCP dial told to use another interface
("interface-name" of a proxy, or the general setting) must leave through
that one (its ARP request). Packets are counted per interface; the dial never
completes."""
import json
import os
import socket
import subprocess
import sys

import harness
from harness import free_port

INNER = "NIMBRA_E2E_NETNS"
DEVICES = ("d0", "d1", "d2")


def sh(*argv):
    return subprocess.run(argv, capture_output=True, text=True)


def tx_packets(dev):
    out = sh("ip", "-s", "-j", "link", "show", "dev", dev)
    return json.loads(out.stdout)[0]["stats64"]["tx"]["packets"]


def setup_namespace():
    """lo up; d0 (the default route), d1 and d2; IPv6 off, so no stray packets."""
    steps = [
        ["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"],
        ["sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"],
        ["ip", "link", "set", "lo", "up"],
    ]
    for i, dev in enumerate(DEVICES):
        steps += [
            ["ip", "link", "add", dev, "type", "veth", "peer", "name", dev + "p"],
            ["ip", "addr", "add", "10.77.%d.1/24" % i, "dev", dev],
            ["ip", "link", "set", dev, "up"],
            ["ip", "link", "set", dev + "p", "up"],
        ]
    steps.append(["ip", "route", "add", "default", "dev", "d0"])
    for argv in steps:
        r = sh(*argv)
        if r.returncode != 0:
            return "%s: %s" % (" ".join(argv), r.stderr.strip())
    return ""


class InterfaceName(harness.CoreCase):
    def setUp(self):
        if os.environ.get(INNER) != "1":
            self.skipTest("needs a network namespace of its own (unshare -n as root)")
        super().setUp()

    def dial_counts(self, profile_tail):
        mixed = free_port()
        c = self.core("mixed-port: %d\nmode: rule\nlog-level: info\n%s" % (mixed, profile_tail))
        before = {d: tx_packets(d) for d in DEVICES}
        try:
            s = harness.socks5_connect(mixed, "203.0.113.9", 80, timeout=0.5)
            s.close()
        except OSError:
            pass  # nobody answers behind d0 or d1
        moved = lambda: any(tx_packets(d) != before[d] for d in before)  # noqa: E731
        self.assertTrue(harness.until(moved, 5), c.stderr()[-3000:])
        self.assertCoreAlive(c)
        got = {d: tx_packets(d) - before[d] for d in before}
        c.close()
        return got

    def test_tcp_leaves_through_the_named_interface(self):
        # Each case names an interface of its own: the kernel may go on
        # asking for the neighbour of an earlier case's dial for a while.
        cases = [
            ("proxy interface-name", "d1",
             "proxies:\n  - {name: out, type: direct, interface-name: d1}\nrules:\n  - MATCH,out\n"),
            ("general interface-name", "d2", "interface-name: d2\nrules:\n  - MATCH,DIRECT\n"),
        ]
        for name, dev, tail in cases:
            with self.subTest(name):
                got = self.dial_counts(tail)
                self.assertEqual(got["d0"], 0, got)
                self.assertGreaterEqual(got[dev], 1, got)


def main():
    if os.environ.get(INNER) != "1" and os.geteuid() == 0 and harness.have("unshare"):
        probe = sh("unshare", "-n", "true")
        if probe.returncode == 0:
            env = dict(os.environ, **{INNER: "1"})
            sys.exit(subprocess.call(["unshare", "-n", sys.executable] + sys.argv, env=env))
    if os.environ.get(INNER) == "1":
        err = setup_namespace()
        if err:
            print("e2e_iface: " + err, file=sys.stderr)
            sys.exit(1)
    harness.main()


if __name__ == "__main__":
    main()
