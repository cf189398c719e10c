"""The openvpn proxy type through the real core against Debian's openvpn
server in a network namespace the test makes. A veth pair joins the
namespace to the host's; two servers run there, one on UDP and one on TCP,
with certificates the test makes (openssl) and tls-crypt on both; behind
their tunnels a TCP echo and a UDP echo listen. The core's mixed port
carries a TCP stream and a SOCKS5 UDP datagram through the user-space
tunnel with each data cipher; a proxy that trusts another CA, or holds
another tls-crypt key, gets nothing through."""
import json
import os
import shutil
import socket
import sys
import tempfile
import unittest

import harness
from harness import free_port
from netns import VethNamespace, run
from test_outbound import socks5_udp_round_trip

TUN_SERVER = "10.240.0.1"  # the UDP server's tunnel address; the echo answers on every address


def can_run():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        return "needs root and /dev/net/tun"
    for p in ("openvpn", "openssl", "ip"):
        if not shutil.which(p):
            return "%s is not installed" % p
    return ""


ECHO = r"""
import socket, sys, threading
ports = [int(p) for p in sys.argv[1:]]
def udp(u):
    while True:
        d, a = u.recvfrom(65536)
        u.sendto(d, a)
def serve(c):
    with c:
        while True:
            d = c.recv(65536)
            if not d:
                return
            c.sendall(d)
def accept(s):
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()
for p in ports:
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("0.0.0.0", p))
    threading.Thread(target=udp, args=(u,), daemon=True).start()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", p))
    s.listen(16)
    threading.Thread(target=accept, args=(s,), daemon=True).start()
threading.Event().wait()
"""


class Pki:
    """A CA, a server certificate (serverAuth) and a client certificate, and
    a second CA that signed nothing of the server's."""

    def __init__(self, work):
        self.dir = work

        def path(n):
            return os.path.join(work, n)

        def ec_key(name):
            run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path(name))

        for ca in ("ca", "other-ca"):
            ec_key(ca + ".key")
            run("openssl", "req", "-x509", "-new", "-key", path(ca + ".key"), "-subj", "/CN=%s" % ca, "-days", "3",
                "-out", path(ca + ".crt"))
        for name, eku in (("server", "serverAuth"), ("client", "clientAuth")):
            ec_key(name + ".key")
            run("openssl", "req", "-new", "-key", path(name + ".key"), "-subj", "/CN=%s" % name, "-out",
                path(name + ".csr"))
            ext = path(name + ".ext")
            with open(ext, "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n" % eku)
            run("openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-days", "3", "-extfile", ext, "-out", path(name + ".crt"))
        for k in ("ta.key", "other-ta.key"):
            run("openvpn", "--genkey", "secret", path(k))

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()


class Namespace(VethNamespace):
    """A namespace with openvpn servers on UDP (10.240.0.0/24), on TCP
    (10.240.1.0/24) and on UDP with comp-lzo and user names (10.240.2.0/24),
    all with tls-crypt, and the echoes."""

    def __init__(self, pki, echo_ports):
        super().__init__("ov", "10.237")
        self.logs = {}
        self.work = pki.dir
        tag = self.tag
        try:
            self.udp_port = free_port(socket.SOCK_DGRAM)
            self.tcp_port = free_port()
            self.lzo_port = free_port(socket.SOCK_DGRAM)
            self.server("udp", "udp4", self.udp_port, "10.240.0.0")
            self.server("tcp", "tcp-server", self.tcp_port, "10.240.1.0")
            check = os.path.join(self.work, "check-user.sh")
            with open(check, "w") as f:
                f.write('#!/bin/sh\n[ "$(sed -n 1p "$1")" = alice ] && [ "$(sed -n 2p "$1")" = "s3cret pw" ]\n')
            os.chmod(check, 0o755)
            self.server("lzo", "udp4", self.lzo_port, "10.240.2.0", """
comp-lzo yes
allow-compression yes
verify-client-cert none
username-as-common-name
script-security 2
auth-user-pass-verify {} via-file
""".format(check))
            for dev in ("tovu%d" % tag, "tovt%d" % tag, "tovl%d" % tag):
                ok = harness.until(lambda: "inet " in self.exec("ip", "addr", "show", dev, check=False).stdout, 15,
                                   0.05)
                if not ok:
                    raise RuntimeError("openvpn did not bring up %s:\n%s" % (dev, self.log_text()))
            self.serve([sys.executable, "-c", ECHO] + [str(p) for p in echo_ports])
            last = echo_ports[-1]
            ok = harness.until(lambda: self.exec("sh", "-c", "ss -ltn | grep -qE ':%d\\s'" % last,
                                                 check=False).returncode == 0, 10, 0.05)
            if not ok:
                raise RuntimeError("the echo did not open")
        except Exception:
            self.close()
            raise

    def server(self, name, proto, port, net, extra=""):
        tag = self.tag
        log = os.path.join(self.work, "server-%s.log" % name)
        self.logs[name] = log
        conf = os.path.join(self.work, "server-%s.conf" % name)
        with open(conf, "w") as f:
            f.write("""
mode server
tls-server
proto {proto}
local {local}
port {port}
dev tov{c}{tag}
dev-type tun
topology subnet
server {net} 255.255.255.0
ca {dir}/ca.crt
cert {dir}/server.crt
key {dir}/server.key
dh none
tls-crypt {dir}/ta.key
data-ciphers AES-256-GCM:CHACHA20-POLY1305:AES-128-GCM:AES-256-CBC
auth SHA256
duplicate-cn
disable-dco
push "dhcp-option DNS 10.240.0.1"
push "route 10.241.0.0 255.255.0.0"
verb 4
{extra}
""".format(proto=proto, local=self.ns_ip, port=port, c=name[0], tag=tag, net=net, dir=self.work, extra=extra))
        self.serve(["openvpn", "--config", conf, "--log", log])

    def log_text(self, tail=3000):
        out = ""
        for name, path in self.logs.items():
            try:
                with open(path) as f:
                    text = f.read()
                    out += "--- %s\n%s" % (name, text[-tail:] if tail else text)
            except OSError:
                pass
        return out


# (proxy name, destination port, proto, cipher, extra keys)
PROXIES = [
    ("udp-aes-gcm", 7, "udp", "AES-256-GCM", {}),
    ("udp-chacha", 17, "udp", "CHACHA20-POLY1305", {}),
    ("udp-cbc", 27, "udp", "AES-256-CBC", {"auth": "SHA256"}),
    ("tcp-aes-gcm", 37, "tcp-client", "AES-256-GCM", {}),
    # user name and password instead of a client certificate, and the
    # comp-lzo framing (the server compresses what compresses well)
    ("udp-lzo-user", 67, "udp", "AES-128-GCM",
     {"comp-lzo": "yes", "cert": "", "key": "", "username": "alice", "password": "s3cret pw"}),
]
WRONG_CA_PORT, WRONG_KEY_PORT = 47, 57
ECHO_PORTS = [p for _, p, _, _, _ in PROXIES] + [WRONG_CA_PORT, WRONG_KEY_PORT]


def proxy(name, ns, pki, proto, cipher, ca="ca.crt", ta="ta.key", extra=None):
    port = ns.tcp_port if proto.startswith("tcp") else ns.lzo_port if "comp-lzo" in (extra or {}) else ns.udp_port
    keys = {"name": name, "type": "openvpn", "server": ns.ns_ip, "port": port, "proto": proto, "cipher": cipher,
            "ca": pki.read(ca), "cert": pki.read("client.crt"), "key": pki.read("client.key"),
            "tls-crypt": pki.read(ta), "udp": True, "mtu": 1400}
    keys.update(extra or {})
    return "  - " + json.dumps(keys)


def profile(mixed, ns, pki):
    proxies = [proxy(n, ns, pki, proto, cipher, extra=extra) for n, _, proto, cipher, extra in PROXIES]
    proxies.append(proxy("wrong-ca", ns, pki, "udp", "AES-256-GCM", ca="other-ca.crt"))
    proxies.append(proxy("wrong-key", ns, pki, "udp", "AES-256-GCM", ta="other-ta.key"))
    rules = ["  - DST-PORT,%d,%s" % (p, n) for n, p, _, _, _ in PROXIES]
    rules += ["  - DST-PORT,%d,wrong-ca" % WRONG_CA_PORT, "  - DST-PORT,%d,wrong-key" % WRONG_KEY_PORT,
              "  - MATCH,DIRECT"]
    return "mixed-port: %d\nmode: rule\nlog-level: debug\nipv6: false\nproxies:\n%s\nrules:\n%s\n" % (
        mixed, "\n".join(proxies), "\n".join(rules))


def echo(port, dst_port, payload, timeout=10.0):
    with harness.socks5_connect(port, TUN_SERVER, dst_port, timeout=timeout) as s:
        s.sendall(payload)
        return harness.recv_exact(s, len(payload))


def nothing_through(mixed, dst_port):
    """The mixed port answers before it dials; no tunnel comes up, so the
    stream ends without an echo."""
    try:
        with harness.socks5_connect(mixed, TUN_SERVER, dst_port, timeout=3) as s:
            s.sendall(b"anyone there?")
            return s.recv(100) == b""
    except (socket.timeout, OSError):
        return True


@unittest.skipIf(can_run(), can_run())
class OpenVPNCase(harness.CoreCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="nimbra_ovpn_")
        os.chmod(cls.dir, 0o755)
        cls.pki = Pki(cls.dir)
        cls.ns = Namespace(cls.pki, ECHO_PORTS)

    @classmethod
    def tearDownClass(cls):
        cls.ns.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_tcp_and_udp_through_each_cipher_and_transport(self):
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.pki))
        for name, port, _, _, _ in PROXIES:
            # Small, then larger than one segment and one tunnel packet.
            for payload in (b"ping", os.urandom(200000), bytes(100000)):
                got = echo(mixed, port, payload)
                self.assertEqual(got, payload, "%s\n%s\n%s" % (name, c.stderr()[-3000:], self.ns.log_text()))
            for payload in (b"datagram", os.urandom(1200)):
                got = socks5_udp_round_trip(mixed, TUN_SERVER, port, payload, as_ip=True)
                self.assertEqual(got, payload, name)
        err = c.stderr()
        self.assertIn("handshake complete: prefixes=[10.240.0.", err)
        self.assertIn("handshake complete: prefixes=[10.240.1.", err)
        self.assertIn("handshake complete: prefixes=[10.240.2.", err)
        self.assertIn("routes=[10.241.0.0/16]", err)
        self.assertIn("dns=[10.240.0.1]", err)
        # The server took each data cipher the proxies asked for.
        logs = self.ns.log_text(tail=None)
        for cipher in ("AES-256-GCM", "CHACHA20-POLY1305", "AES-256-CBC"):
            self.assertIn("Outgoing Data Channel: Cipher '%s'" % cipher, logs)
        self.assertCoreAlive(c)

    def test_wrong_ca_or_tls_crypt_key_gets_nothing_through(self):
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.pki))
        self.assertTrue(nothing_through(mixed, WRONG_CA_PORT), c.stderr()[-3000:])
        self.assertTrue(nothing_through(mixed, WRONG_KEY_PORT), c.stderr()[-3000:])
        ok = harness.until(lambda: "openvpn tls handshake" in c.stderr(), 10, 0.1)
        self.assertTrue(ok, c.stderr()[-3000:])
        ok = harness.until(lambda: "tls-crypt unwrapping failed" in self.ns.log_text(tail=None), 10, 0.1)
        self.assertTrue(ok, self.ns.log_text())
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
