"""The openvpn proxy type through the real core against Debian's openvpn
server in a network namespace the test makes. A veth pair joins the
namespace to the host's; two servers run there, one on UDP and one on TCP,
with certificates the test makes (openssl) and tls-crypt on both; behind
their tunnels a TCP echo and a UDP echo listen. The core's mixed port
carries a TCP stream and a SOCKS5 UDP datagram through the user-space
tunnel with each data cipher; a proxy that trusts another CA, or holds
another tls-crypt key, gets nothing through. Three more UDP servers: one
that loses a tenth of what is sent to it (nftables), one with a 4096-bit RSA chain on
both sides, and one that renegotiates its keys every few seconds."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from fixtures import ECHO_SERVER
from harness import free_port
import netns
from netns import VethNamespace, run
from test_outbound import socks5_udp_round_trip

TUN_SERVER = "10.240.0.1"  # the UDP server's tunnel address; the echo answers on every address


def can_run():
    return netns.can_run("openvpn", "openssl", "ip")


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
        self.big_chain(path)

    def big_chain(self, path):
        """A 4096-bit RSA root and intermediate; the client's leaf is RSA
        4096 too, and each side sends its leaf with the intermediate, so
        every certificate message is several control packets long."""
        gens = [subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096",
                                  "-out", path(n)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for n in ("big-ca.key", "big-int.key", "big-client.key")]
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            path("big-server.key"))
        for g in gens:
            if g.wait() != 0:
                raise RuntimeError("RSA key generation failed")
        run("openssl", "req", "-x509", "-new", "-key", path("big-ca.key"), "-subj", "/CN=big-ca", "-days", "3",
            "-out", path("big-ca.crt"))

        def sign(name, issuer, ext_text):
            run("openssl", "req", "-new", "-key", path(name + ".key"), "-subj", "/CN=%s" % name, "-out",
                path(name + ".csr"))
            ext = path(name + ".ext")
            with open(ext, "w") as f:
                f.write(ext_text)
            run("openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path(issuer + ".crt"), "-CAkey",
                path(issuer + ".key"), "-CAcreateserial", "-days", "3", "-extfile", ext, "-out", path(name + ".crt"))

        sign("big-int", "big-ca", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        for name, eku in (("big-server", "serverAuth"), ("big-client", "clientAuth")):
            sign(name, "big-int", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n" % eku)
            with open(path(name + "-chain.crt"), "w") as f:
                f.write(self.read(name + ".crt") + self.read("big-int.crt"))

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
            self.drop_port = free_port(socket.SOCK_DGRAM)
            self.big_port = free_port(socket.SOCK_DGRAM)
            self.reneg_port = free_port(socket.SOCK_DGRAM)
            self.server("drop", "udp4", self.drop_port, "10.240.3.0")
            self.server("big", "udp4", self.big_port, "10.240.4.0", ca="big-ca.crt", cert="big-server-chain.crt",
                        key="big-server.key")
            # Keys last a few seconds, and the replaced ones die soon after
            # a renegotiation starts: a client that keeps the old keys loses
            # its tunnel.
            self.server("reneg", "udp4", self.reneg_port, "10.240.5.0", "reneg-sec %d\ntran-window %d\n" % (
                RENEG_SEC, TRAN_WINDOW))
            self.drop_towards(self.drop_port, DROP_PERCENT)
            for dev in ("tov%s%d" % (c, tag) for c in "utldbr"):
                ok = harness.until(lambda: "inet " in self.exec("ip", "addr", "show", dev, check=False).stdout, 15,
                                   0.05)
                if not ok:
                    raise RuntimeError("openvpn did not bring up %s:\n%s" % (dev, self.log_text()))
            self.serve([sys.executable, "-c", ECHO_SERVER, "0.0.0.0"] + [str(p) for p in echo_ports])
            last = echo_ports[-1]
            ok = harness.until(lambda: self.exec("sh", "-c", "ss -ltn | grep -qE ':%d\\s'" % last,
                                                 check=False).returncode == 0, 10, 0.05)
            if not ok:
                raise RuntimeError("the echo did not open")
        except Exception:
            self.close()
            raise

    def drop_towards(self, port, percent):
        """Random drops of what reaches the server's UDP port, inside the
        namespace (this kernel has no netem)."""
        self.exec("nft", "add", "table", "inet", "loss")
        self.exec("nft", "add", "chain", "inet", "loss", "in", "{ type filter hook input priority 0 ; }")
        self.exec("nft", "add", "rule", "inet", "loss", "in", "udp", "dport", str(port), "numgen", "random",
                  "mod", "100", "lt", str(percent), "counter", "drop")

    def dropped(self):
        out = self.exec("nft", "list", "table", "inet", "loss").stdout
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))

    def server(self, name, proto, port, net, extra="", ca="ca.crt", cert="server.crt", key="server.key"):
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
ca {dir}/{ca}
cert {dir}/{cert}
key {dir}/{key}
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
""".format(proto=proto, local=self.ns_ip, port=port, c=name[0], tag=tag, net=net, dir=self.work, extra=extra,
           ca=ca, cert=cert, key=key))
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
# Six proxies of the server behind drops, each its own tunnel and handshake.
DROP_PERCENT = 10
DROP_PORTS = list(range(101, 107))
BIG_PORT, RENEG_PORT, SLOW_PORT = 77, 87, 97
SLOW_START = 6.5  # seconds a new client's answers are held, beyond the core's 5 s dial limit
RENEG_SEC, TRAN_WINDOW = 5, 3
ECHO_PORTS = [p for _, p, _, _, _ in PROXIES] + [WRONG_CA_PORT, WRONG_KEY_PORT] + DROP_PORTS + [BIG_PORT, RENEG_PORT, SLOW_PORT]


def proxy(name, ns, pki, proto, cipher, ca="ca.crt", ta="ta.key", extra=None, port=None, cert="client.crt",
          key="client.key"):
    if port is None:
        port = ns.tcp_port if proto.startswith("tcp") else ns.lzo_port if "comp-lzo" in (extra or {}) else ns.udp_port
    keys = {"name": name, "type": "openvpn", "server": ns.ns_ip, "port": port, "proto": proto, "cipher": cipher,
            "ca": pki.read(ca), "cert": pki.read(cert), "key": pki.read(key),
            "tls-crypt": pki.read(ta), "udp": True, "mtu": 1400}
    keys.update(extra or {})
    return "  - " + json.dumps(keys)


class SlowStartRelay:
    """A UDP relay on the host to the plain UDP server that holds the
    server's answers to each new client socket until SLOW_START seconds
    after that socket's first datagram, so every handshake outlasts a dial."""

    def __init__(self, server):
        self.server = server
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.ups = {}
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._from_clients, daemon=True).start()

    def _from_clients(self):
        while not self.closed:
            try:
                data, client = self.sock.recvfrom(65536)
            except OSError:
                return
            with self.lock:
                up = self.ups.get(client)
                if up is None:
                    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    up.connect(self.server)
                    self.ups[client] = up
                    threading.Thread(target=self._from_server, args=(up, client, time.monotonic() + SLOW_START),
                                     daemon=True).start()
            up.send(data)

    def _from_server(self, up, client, release):
        while not self.closed:
            try:
                data = up.recv(65536)
            except OSError:
                return
            wait = release - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                self.sock.sendto(data, client)
            except OSError:
                return

    def close(self):
        self.closed = True
        self.sock.close()
        with self.lock:
            for up in self.ups.values():
                up.close()


def profile(mixed, ns, pki, slow_port=None):
    proxies = [proxy(n, ns, pki, proto, cipher, extra=extra) for n, _, proto, cipher, extra in PROXIES]
    proxies.append(proxy("wrong-ca", ns, pki, "udp", "AES-256-GCM", ca="other-ca.crt"))
    proxies.append(proxy("wrong-key", ns, pki, "udp", "AES-256-GCM", ta="other-ta.key"))
    proxies += [proxy("drop-%d" % p, ns, pki, "udp", "AES-256-GCM", port=ns.drop_port) for p in DROP_PORTS]
    proxies.append(proxy("big", ns, pki, "udp", "AES-256-GCM", port=ns.big_port, ca="big-ca.crt",
                         cert="big-client-chain.crt", key="big-client.key"))
    proxies.append(proxy("reneg", ns, pki, "udp", "AES-256-GCM", port=ns.reneg_port))
    if slow_port:
        slow = json.loads(proxy("slow", ns, pki, "udp", "AES-256-GCM", port=slow_port)[4:])
        slow["server"] = "127.0.0.1"
        proxies.append("  - " + json.dumps(slow))
    rules = ["  - DST-PORT,%d,%s" % (p, n) for n, p, _, _, _ in PROXIES]
    rules += ["  - DST-PORT,%d,drop-%d" % (p, p) for p in DROP_PORTS]
    rules += ["  - DST-PORT,%d,big" % BIG_PORT, "  - DST-PORT,%d,reneg" % RENEG_PORT]
    if slow_port:
        rules.append("  - DST-PORT,%d,slow" % SLOW_PORT)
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

    def test_handshakes_and_transfers_through_random_drops(self):
        # Lost control messages are sent again, in every step of the
        # exchange; six tunnels come up at once.
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.pki))
        before = self.ns.dropped()
        results = {}

        def one(port):
            # A handshake that outlasts the core's 5 s dial limit fails that
            # one connection; a client tries again, as this one does once.
            payload = os.urandom(20000)
            for attempt in range(2):
                try:
                    results[port] = echo(mixed, port, payload, timeout=45) == payload
                    return
                except OSError as e:
                    results[port] = repr(e)

        threads = [threading.Thread(target=one, args=(p,)) for p in DROP_PORTS]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        self.assertEqual(results, {p: True for p in DROP_PORTS}, "%s\n%s" % (c.stderr()[-4000:], self.ns.log_text()))
        self.assertGreater(self.ns.dropped(), before)  # the link did lose packets
        self.assertCoreAlive(c)

    def test_a_handshake_longer_than_a_dial_serves_the_next_dial(self):
        # Every handshake through the relay takes longer than the core
        # lets a dial wait: the first connection fails, but its handshake
        # goes on and the next connection rides the tunnel it brought up.
        relay = SlowStartRelay((self.ns.ns_ip, self.ns.udp_port))
        self._closers.append(relay.close)
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.pki, slow_port=relay.port))
        first = None
        try:
            first = echo(mixed, SLOW_PORT, b"first", timeout=12)
        except OSError:
            pass
        self.assertIsNone(first, "the first dial was expected to give up")
        self.assertEqual(echo(mixed, SLOW_PORT, b"second", timeout=12), b"second", c.stderr()[-3000:])
        self.assertEqual(c.stderr().count("[OpenVPN](slow) handshake complete"), 1, c.stderr()[-3000:])

    def test_a_4096_bit_chain_both_ways(self):
        # The client's certificate message spans several control packets,
        # each within the server's control MTU.
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.pki))
        for payload in (b"ping", os.urandom(100000)):
            got = echo(mixed, BIG_PORT, payload, timeout=30)
            self.assertEqual(got, payload, "%s\n%s" % (c.stderr()[-3000:], self.ns.log_text()))
        self.assertIn("handshake complete: prefixes=[10.240.4.", c.stderr())
        self.assertNotIn("packet too big", self.ns.log_text(tail=None))

    def test_a_transfer_runs_across_two_key_renegotiations(self):
        # The server renegotiates every few seconds and drops the replaced
        # keys soon after: the stream lives only if each renegotiation
        # completes and the data moves to the new keys.
        mixed = free_port()
        c = self.core(profile(mixed, self.ns, self.pki))
        log = self.ns.logs["reneg"]

        def sessions():
            with open(log) as f:
                return f.read().count("Control Channel: TLS")

        base = sessions()
        done_at = None
        rounds = 0
        with harness.socks5_connect(mixed, TUN_SERVER, RENEG_PORT, timeout=15) as s:
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                chunk = os.urandom(32768)
                s.sendall(chunk)
                got = harness.recv_exact(s, len(chunk))
                self.assertEqual(got, chunk, "round %d" % rounds)
                rounds += 1
                # The first session and two renegotiations, then past the
                # death of the keys the second one replaced.
                if done_at is None and sessions() - base >= 3:
                    done_at = time.monotonic()
                if done_at is not None and time.monotonic() - done_at > TRAN_WINDOW + 1:
                    break
                time.sleep(0.05)
        self.assertIsNotNone(done_at, "%s\n%s" % (c.stderr()[-3000:], self.ns.log_text()))
        self.assertGreaterEqual(c.stderr().count("data channel keys renegotiated"), 2, c.stderr()[-3000:])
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
