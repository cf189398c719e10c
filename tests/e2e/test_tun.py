"""The TUN inbound in network namespaces the test makes (the host's own
routes are never touched). The core runs in namespace C with auto-route; a
veth pair joins C to namespace O, which serves HTTP, HTTPS (openssl
s_server), a UDP echo, a mirror (what a client sends comes back after its
end) and DNS (dnsmasq) on 10.231.2.1 and the mirror, HTTP and echo on
fd32::1 too, reached from C only over C's default routes. curl, a UDP
client and dig inside C therefore go through the TUN device, for each
stack, over IPv4 and IPv6, with and without segmentation offload."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

C_IP, O_IP, SERVICE = "10.231.1.1", "10.231.1.2", "10.231.2.1"
C_IP6, O_IP6, SERVICE6 = "fd31::1", "fd31::2", "fd32::1"
MIRROR_PORT = 9000
IFF_VNET_HDR = 0x4000


def run(*cmd, check=True):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True)


def can_run():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        return "needs root, /dev/net/tun and ip"
    return ""


ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 7))
while True:
    d, a = s.recvfrom(65536)
    s.sendto(d, a)
"""

# http.server looks its own name up at bind time, which stalls in a
# namespace without a resolver: bind plainly.
HTTP = r"""
import functools, http.server, socket, socketserver, sys
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = sys.argv[1], 80
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])
handler.log_message = lambda *a: None
Server((sys.argv[1], 80), handler).serve_forever()
"""

UDP_CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for i in range(3):
    s.sendto(b"ping %d" % i, (sys.argv[1], 7))
    try:
        print(s.recvfrom(100)[0].decode())
        break
    except socket.timeout:
        continue
"""

MIRROR = r"""
import socket, sys, threading
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(16)
def serve(c):
    c.sendall(b"".join(iter(lambda: c.recv(1 << 20), b"")))
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""

# Sends random bytes, ends its side, and reads them all back.
MIRROR_CLIENT = r"""
import hashlib, os, socket, sys
data = os.urandom(int(sys.argv[3]))
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
c.sendall(data)
c.shutdown(socket.SHUT_WR)
got = b"".join(iter(lambda: c.recv(1 << 20), b""))
print(len(got), hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest())
"""

PING = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)
s.settimeout(3)
s.sendto(b"\x08\x00\x00\x00\x00\x00\x00\x01" + b"pingdata", (sys.argv[1], 0))
d = s.recv(100)
print("reply" if d[0] == 0 and d.endswith(b"pingdata") else "bad")
"""


class Namespaces:
    def __init__(self):
        tag = "%d" % (os.getpid() % 100000)
        self.c, self.o = "ntunc" + tag, "ntuno" + tag
        self.procs = []
        self.work = tempfile.mkdtemp(prefix="nimbra_tun_")
        run("ip", "netns", "add", self.c)
        run("ip", "netns", "add", self.o)
        vc, vo = "vc" + tag, "vo" + tag
        run("ip", "link", "add", vc, "type", "veth", "peer", "name", vo)
        run("ip", "link", "set", vc, "netns", self.c)
        run("ip", "link", "set", vo, "netns", self.o)
        self.c_exec("ip", "link", "set", "lo", "up")
        self.o_exec("ip", "link", "set", "lo", "up")
        self.c_exec("ip", "addr", "add", C_IP + "/24", "dev", vc)
        self.o_exec("ip", "addr", "add", O_IP + "/24", "dev", vo)
        self.o_exec("ip", "addr", "add", SERVICE + "/32", "dev", "lo")
        self.c_exec("ip", "link", "set", vc, "up")
        self.o_exec("ip", "link", "set", vo, "up")
        self.c_exec("ip", "route", "add", "default", "via", O_IP)
        self.c_exec("ip", "addr", "add", C_IP6 + "/64", "dev", vc, "nodad")
        self.o_exec("ip", "addr", "add", O_IP6 + "/64", "dev", vo, "nodad")
        self.o_exec("ip", "addr", "add", SERVICE6 + "/128", "dev", "lo", "nodad")
        self.c_exec("ip", "-6", "route", "add", "default", "via", O_IP6)
        self.o_exec("ip", "-6", "route", "add", "default", "via", C_IP6)
        self.c_exec("sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647")
        self.o_exec("ip", "route", "add", "default", "via", C_IP)

    def c_exec(self, *cmd, check=True):
        return run("ip", "netns", "exec", self.c, *cmd, check=check)

    def o_exec(self, *cmd, check=True):
        return run("ip", "netns", "exec", self.o, *cmd, check=check)

    def serve(self, *cmd):
        p = subprocess.Popen(["ip", "netns", "exec", self.o] + list(cmd), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def start_services(self):
        www = os.path.join(self.work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write(harness.BODY)
        self.serve(sys.executable, "-c", HTTP, SERVICE, www)
        self.serve(sys.executable, "-c", HTTP, SERVICE6, www)
        self.serve(sys.executable, "-c", ECHO, SERVICE6)
        for addr in (SERVICE, SERVICE6):
            self.serve(sys.executable, "-c", MIRROR, addr, str(MIRROR_PORT))
        key, cert = os.path.join(self.work, "k.pem"), os.path.join(self.work, "c.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=tls.tun.test")
        self.serve("openssl", "s_server", "-quiet", "-www", "-accept", SERVICE + ":443", "-cert", cert,
                   "-key", key)
        self.serve(sys.executable, "-c", ECHO, SERVICE)
        self.serve("dnsmasq", "--no-daemon", "--port=53", "--listen-address=" + O_IP, "--bind-interfaces",
                   "--no-resolv", "--no-hosts", "--address=/tun.test/" + SERVICE)
        for addr, port in ((SERVICE, 80), (SERVICE, 443), (SERVICE, MIRROR_PORT), ("[%s]" % SERVICE6, 80),
                           ("[%s]" % SERVICE6, MIRROR_PORT)):
            ok = harness.until(lambda: self.o_exec("sh", "-c", "ss -ltn | grep -qF '%s:%d '" % (addr, port),
                                                   check=False).returncode == 0, 10, 0.1)
            if not ok:
                raise RuntimeError("origin %s port %d did not open" % (addr, port))

    def close(self):
        harness.stop_procs(self.procs)
        run("ip", "netns", "del", self.c, check=False)
        run("ip", "netns", "del", self.o, check=False)
        shutil.rmtree(self.work, ignore_errors=True)


def profile(stack, gso=False):
    return """
mode: rule
log-level: debug
ipv6: true
dns:
  enable: true
  listen: 127.0.0.1:1053
  ipv6: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  default-nameserver: [{o}]
  nameserver: [{o}]
tun:
  enable: true
  device: nimtun0
  stack: {stack}
  gso: {gso}
  auto-route: true
  auto-detect-interface: true
  dns-hijack: ["any:53"]
  exclude-uid: [65534]
  exclude-dst-port-range: ["8000:8099"]
sniffer:
  enable: true
  parse-pure-ip: true
  sniff:
    HTTP: {{ports: [80]}}
    TLS: {{ports: [443]}}
proxies:
  - {{name: via-web, type: direct, udp: true}}
  - {{name: via-tls, type: direct, udp: true}}
  - {{name: via-fake, type: direct, udp: true}}
  - {{name: via-udp, type: direct, udp: true}}
rules:
  - DOMAIN,web.tun.test,via-web
  - DOMAIN,tls.tun.test,via-tls
  - DOMAIN,fake.tun.test,via-fake
  - DST-PORT,7,via-udp
  - MATCH,DIRECT
""".format(o=O_IP, stack=stack, gso="true" if gso else "false")


@unittest.skipIf(can_run(), can_run())
class Tun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = Namespaces()
        try:
            cls.ns.start_services()
        except Exception:
            cls.ns.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.ns.close()

    def start(self, stack, gso=False):
        c = harness.Core(profile(stack, gso), wrap=["ip", "netns", "exec", self.ns.c])
        self.addCleanup(c.close)
        up = harness.until(lambda: "nimtun0" in self.ns.c_exec("ip", "link", "show", check=False).stdout, 10, 0.1)
        self.assertTrue(up, "no TUN device\n" + c.stderr()[-3000:])
        return c

    def record(self, c, before, pred):
        recs = harness.until(lambda: [r for r in c.requests()[before:] if pred(r)], 5)
        self.assertTrue(recs, "no record\n%s\n%s" % (c.requests()[before:], c.stderr()[-3000:]))
        return recs[0]

    def check_stack(self, stack):
        # A rule a crashed run left behind is found by its table and removed at start.
        self.ns.c_exec("ip", "rule", "add", "pref", "9005", "lookup", "2022")
        c = self.start(stack)
        ns = self.ns
        for args, host, chain in [
            (["http://%s/" % SERVICE, "-H", "Host: web.tun.test"], "web.tun.test", "via-web"),
            (["-k", "https://tls.tun.test/", "--resolve", "tls.tun.test:443:" + SERVICE], "tls.tun.test", "via-tls"),
        ]:
            before = len(c.requests())
            r = ns.c_exec("curl", "-sS", "--max-time", "8", *args, check=False)
            self.assertEqual(r.returncode, 0, r.stderr + c.stderr()[-3000:])
            if host == "web.tun.test":
                self.assertEqual(r.stdout.encode(), harness.BODY)
            rec = self.record(c, before, lambda r: r["metadata"]["sniffHost"] == host)
            self.assertEqual(rec["metadata"]["type"], "Tun")
            self.assertEqual(rec["metadata"]["host"], host)  # override-destination is on by default
            self.assertEqual(rec["chains"][0], chain)

        # An excluded user's connection takes the main table: the device never
        # sees it, so only the next (root) connection is recorded.
        rules = ns.c_exec("ip", "rule", "show").stdout
        self.assertIn("uidrange 65534-65534", rules)
        self.assertIn("dport 8000-8099", rules)
        before = len(c.requests())
        r = ns.c_exec("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-sS", "--max-time",
                      "8", "http://%s/" % SERVICE, check=False)
        self.assertEqual((r.returncode, r.stdout.encode()), (0, harness.BODY), r.stderr)
        r = ns.c_exec("curl", "-sS", "--max-time", "8", "http://%s/" % SERVICE, "-H", "Host: web.tun.test",
                      check=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.record(c, before, lambda r: r["metadata"]["sniffHost"] == "web.tun.test")
        seen = [r["metadata"]["sniffHost"] for r in c.requests()[before:]]
        self.assertEqual(seen, ["web.tun.test"], c.requests()[before:])

        before = len(c.requests())
        r = ns.c_exec(sys.executable, "-c", UDP_CLIENT, SERVICE, check=False)
        self.assertTrue(r.stdout.startswith("ping"), r.stdout + r.stderr + c.stderr()[-3000:])
        rec = self.record(c, before, lambda r: r["metadata"]["destinationPort"] == "7")
        self.assertEqual(rec["metadata"]["network"], "udp")
        self.assertEqual(rec["chains"][0], "via-udp")

        # The same over IPv6: the device's own inet6 address and routes.
        before = len(c.requests())
        r = ns.c_exec("curl", "-sS", "-g", "--max-time", "8", "http://[%s]/" % SERVICE6, check=False)
        self.assertEqual((r.returncode, r.stdout.encode()), (0, harness.BODY), r.stderr + c.stderr()[-3000:])
        rec = self.record(c, before, lambda r: r["metadata"]["destinationIP"] == SERVICE6)
        self.assertEqual((rec["metadata"]["type"], rec["metadata"]["network"]), ("Tun", "tcp"))
        before = len(c.requests())
        r = ns.c_exec(sys.executable, "-c", UDP_CLIENT, SERVICE6, check=False)
        self.assertTrue(r.stdout.startswith("ping"), r.stdout + r.stderr + c.stderr()[-3000:])
        rec = self.record(c, before, lambda r: r["metadata"]["destinationIP"] == SERVICE6)
        self.assertEqual((rec["metadata"]["network"], rec["chains"][0]), ("udp", "via-udp"))

        # DNS hijack with fake-IP: any resolver address on port 53 is answered
        # by the core, and the connection to the fake address is routed by name.
        r = ns.c_exec("dig", "+short", "+time=2", "+tries=2", "@192.0.2.53", "fake.tun.test", check=False)
        fake = r.stdout.strip()
        self.assertTrue(fake.startswith("198.18."), r.stdout + r.stderr + c.stderr()[-3000:])
        before = len(c.requests())
        r = ns.c_exec("curl", "-sS", "--max-time", "8", "--resolve", "fake.tun.test:80:" + fake,
                      "http://fake.tun.test/", check=False)
        self.assertEqual((r.returncode, r.stdout.encode()), (0, harness.BODY), r.stderr + c.stderr()[-3000:])
        rec = self.record(c, before, lambda r: r["metadata"]["host"] == "fake.tun.test")
        self.assertEqual(rec["metadata"]["dnsMode"], "fake-ip")
        self.assertEqual(rec["chains"][0], "via-fake")

        # A ping to a fake IP is answered by the stack itself.
        r = ns.c_exec(sys.executable, "-c", PING, "198.18.0.9", check=False)
        self.assertEqual(r.stdout.strip(), "reply", r.stdout + r.stderr + c.stderr()[-2000:])

        # Everything the device installed goes away with the core.
        rc, _ = c.terminate(5)
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        for family in ("-4", "-6"):
            self.assertNotIn("2022", ns.c_exec("ip", family, "rule", "show").stdout)
        self.assertNotIn("nimtun0", ns.c_exec("ip", "link", "show").stdout)

    def check_offload(self, stack):
        # With gso the device hands over and takes back TCP super-packets;
        # megabytes each way must arrive whole, over both families.
        c = self.start(stack, gso=True)
        flags = int(self.ns.c_exec("cat", "/sys/class/net/nimtun0/tun_flags").stdout.strip(), 16)
        self.assertTrue(flags & IFF_VNET_HDR, hex(flags))
        def sent():  # what the kernel handed the stack: (bytes, packets)
            return [int(self.ns.c_exec("cat", "/sys/class/net/nimtun0/statistics/tx_" + k).stdout) for k in
                    ("bytes", "packets")]

        for addr in (SERVICE, SERVICE6):
            b0, p0 = sent()
            r = self.ns.c_exec(sys.executable, "-c", MIRROR_CLIENT, addr, str(MIRROR_PORT), str(6 << 20), check=False)
            self.assertEqual(r.stdout.split(), [str(6 << 20), "True"], addr + r.stderr + c.stderr()[-3000:])
            # Packets beyond the MTU (9000) on average: super-packets went through.
            b1, p1 = sent()
            self.assertGreater((b1 - b0) / (p1 - p0), 9000, addr)
        r = self.ns.c_exec("curl", "-sS", "-g", "--max-time", "8", "http://[%s]/" % SERVICE6, check=False)
        self.assertEqual((r.returncode, r.stdout.encode()), (0, harness.BODY), r.stderr)
        r = self.ns.c_exec(sys.executable, "-c", UDP_CLIENT, SERVICE6, check=False)
        self.assertTrue(r.stdout.startswith("ping"), r.stdout + r.stderr + c.stderr()[-3000:])
        # DNS hijack answers on an IPv6 resolver address as well.
        r = self.ns.c_exec("dig", "+short", "+time=2", "+tries=2", "@fd33::53", "fake.tun.test", check=False)
        self.assertTrue(r.stdout.strip().startswith("198.18."), r.stdout + r.stderr + c.stderr()[-3000:])
        rc, _ = c.terminate(5)
        self.assertEqual(rc, 0, c.stderr()[-3000:])

    def test_system_stack(self):
        self.check_stack("system")

    def test_system_stack_offload(self):
        self.check_offload("system")

    def test_user_space_stack_offload(self):
        self.check_offload("gvisor")

    def test_named_listener(self):
        # A "tun" entry of the listeners list runs a device of its own; its
        # connections carry the entry's name.
        c = harness.Core("""
mode: rule
log-level: debug
listeners:
  - name: tun-in
    type: tun
    device: nimtun0
    stack: system
    auto-route: true
    auto-detect-interface: true
    inet4-address: [198.19.0.1/30]
rules:
  - MATCH,DIRECT
""", wrap=["ip", "netns", "exec", self.ns.c])
        self.addCleanup(c.close)
        up = harness.until(lambda: "nimtun0" in self.ns.c_exec("ip", "link", "show", check=False).stdout, 10, 0.1)
        self.assertTrue(up, "no TUN device\n" + c.stderr()[-3000:])
        before = len(c.requests())
        r = self.ns.c_exec("curl", "-sS", "--max-time", "8", "http://%s/" % SERVICE, check=False)
        self.assertEqual((r.returncode, r.stdout.encode()), (0, harness.BODY), r.stderr + c.stderr()[-3000:])
        rec = self.record(c, before, lambda r: r["metadata"]["destinationIP"] == SERVICE)
        self.assertEqual((rec["metadata"]["type"], rec["metadata"]["inboundName"]), ("Tun", "tun-in"))
        rc, _ = c.terminate(5)
        self.assertEqual(rc, 0, c.stderr()[-3000:])
        self.assertNotIn("nimtun0", self.ns.c_exec("ip", "link", "show").stdout)

    def test_user_space_stack(self):
        self.check_stack("gvisor")

    def test_user_space_stack_over_a_lossy_device(self):
        # 2 % of the TCP packets the stack sends through the device lost
        # (nftables in the client's namespace; a drop on the way in would
        # only hold the kernel's own sender back, not lose its segment):
        # the kernel's receiver reports the holes by SACK and the stack's
        # recovery fills them.
        self.check_lossy_device(gso=False)

    def test_user_space_stack_offload_over_a_lossy_device(self):
        # With offload the stack's data leaves as super-packets, which the
        # rule drops whole: each loss is a hole of many segments, resent by
        # the stack's recovery, while the kernel's super-packets the other
        # way are kept in the buffers the device read them into.
        self.check_lossy_device(gso=True)

    def check_lossy_device(self, gso):
        if not shutil.which("nft"):
            self.skipTest("nft is not installed")
        c = self.start("gvisor", gso)
        rules = """table inet nimbra_tunloss {
  chain in { type filter hook prerouting priority 0; iifname "nimtun0" meta l4proto tcp numgen random mod 100 < 2 drop; }
}
"""
        subprocess.run(["ip", "netns", "exec", self.ns.c, "nft", "-f", "-"], input=rules, text=True, check=True,
                       capture_output=True)
        self.addCleanup(self.ns.c_exec, "nft", "delete", "table", "inet", "nimbra_tunloss", check=False)
        r = self.ns.c_exec(sys.executable, "-c", MIRROR_CLIENT, SERVICE, str(MIRROR_PORT), str(4 << 20), check=False)
        self.assertEqual(r.stdout.split(), [str(4 << 20), "True"], r.stderr + c.stderr()[-3000:])

    def test_strict_route_pieces_do_not_outlive_a_killed_core(self):
        # IPv4 alone with strict-route: IPv6 gets an unreachable default in
        # the device's table. Neither it nor the rules go with the device
        # when the core is killed; the next start removes them before
        # anything else (even when its device then fails to open), and so
        # does the clean-up command.
        strict = """
mode: rule
log-level: debug
listeners:
  - name: tun-strict
    type: tun
    device: nimtun0
    stack: system
    auto-route: true
    strict-route: true
    auto-detect-interface: true
    inet4-address: [198.19.0.1/30]
rules:
  - MATCH,DIRECT
"""
        ns = self.ns

        def pieces():
            out = []
            for family in ("-4", "-6"):
                for line in ns.c_exec("ip", family, "rule", "show").stdout.splitlines():
                    pref = int(line.split(":")[0])
                    if "lookup 2022" in line or 9000 <= pref < 9010:
                        out.append("%s rule %s" % (family, line))
                for line in ns.c_exec("ip", family, "route", "show", "table", "2022").stdout.splitlines():
                    out.append("%s route %s" % (family, line))
            return out

        def killed():
            c = harness.Core(strict, wrap=["ip", "netns", "exec", ns.c])
            self.addCleanup(c.close)
            up = harness.until(lambda: "unreachable default" in ns.c_exec(
                "ip", "-6", "route", "show", "table", "2022").stdout, 10, 0.1)
            self.assertTrue(up, "no strict route\n" + c.stderr()[-3000:])
            c.proc.kill()
            c.proc.wait()
            gone = harness.until(lambda: "nimtun0" not in ns.c_exec("ip", "link", "show").stdout, 10, 0.1)
            self.assertTrue(gone)
            return pieces()

        left = killed()
        self.assertTrue(any("unreachable default" in p for p in left), left)
        self.assertTrue(any(p.startswith("-6 rule") for p in left), left)
        # The next start cannot make its device (the name is taken), yet
        # what the killed run left is gone.
        ns.c_exec("ip", "tuntap", "add", "nimtun0", "mode", "tap")
        self.addCleanup(ns.c_exec, "ip", "link", "del", "nimtun0", check=False)
        c = harness.Core(strict, wrap=["ip", "netns", "exec", ns.c])
        self.addCleanup(c.close)
        cleared = harness.until(lambda: pieces() == [], 10, 0.1)
        self.assertTrue(cleared, "%s\n%s" % (pieces(), c.stderr()[-3000:]))
        self.assertIn("tun type tap", ns.c_exec("ip", "-d", "link", "show", "nimtun0").stdout)
        c.terminate(5)
        ns.c_exec("ip", "link", "del", "nimtun0")

        # The clean-up command, with the default table and rule index.
        self.assertTrue(killed())
        r = ns.c_exec(harness.CORE, "cleanup-tun", check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(pieces(), [])
        # Main and the kernel's own tables are refused.
        r = ns.c_exec(harness.CORE, "cleanup-tun", "254", check=False)
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(ns.c_exec("ip", "route", "show", "table", "main").stdout)


if __name__ == "__main__":
    harness.main()
