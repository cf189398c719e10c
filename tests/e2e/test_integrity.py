"""What every stream and datagram protocol pair must carry intact, through
the real core: 32 MiB each way with a hash compare (SIZE), and a burst of datagrams
from 1 byte to 16 KiB of which each arrives whole and distinct or not at
all. Each pair is the core's own listener serving the core's own proxy
(one core plays both ends), or the Debian server that speaks the protocol
(sshd, kcptun-server, wireguard-go). And a subscription served over HTTP:
share links of every scheme the converter reads and the core serves become
proxies, each carrying a request to the origin."""
import base64
import json
import os
import unittest

import datagrams
import harness
import test_shadowsocks
import test_ssh
import test_wireguard
from fixtures import CertCase, serve_body, subscription_group
from harness import BODY, curl, free_port
from test_kcptun import KcptunServer, kcp_flags, kcp_section, plugin_opts, wait_udp
from test_shadowtls import SServer

ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
TUIC_USER = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
# NIMBRA_E2E_BULK_MIB shrinks the bulk where the core runs ten times slower
# and what is looked for is interleavings, not volume (the ThreadSanitizer
# stage, scripts/tsan.sh).
SIZE = int(os.environ.get("NIMBRA_E2E_BULK_MIB", "32")) << 20
ALL = datagrams.BURST_SIZES
TLS = "certificate: {cert}, private-key: {key}"
INSECURE = "sni: localhost, skip-cert-verify: true"
VL_TLS = "type: vless, server: 127.0.0.1, port: {port}, uuid: %s, tls: true, servername: localhost, " \
         "skip-cert-verify: true, udp: true" % ID


class Pair:
    """One row: the listener serving the pair ("" when a peer serves it), the
    proxy dialling it, the burst sizes (None: no datagrams) and the largest
    that must arrive (a protocol's limit: a longer one is dropped, never
    cut), whether the listener is UDP only, and what starts a peer (it
    returns the profile's further keys). `broken` names a known fault: the
    case is expected to fail."""

    def __init__(self, name, listener, proxy, udp=None, fits=None, quic=False, bulk=True, peer=None, broken=""):
        self.name, self.listener, self.proxy, self.udp, self.fits = name, listener, proxy, udp, fits
        self.quic, self.bulk, self.peer, self.broken = quic, bulk, peer, broken


def vless_in(extra=""):
    return "type: vless, listen: 127.0.0.1, port: {port}, %s, users: [{{username: u, uuid: %s%s}}]" % (
        TLS, ID, extra)


def xhttp_in():
    return vless_in() + ", xhttp-config: {{path: /split}}"


def shadow_tls_front(case):
    dest = free_port()
    case.peer(SServer, case.pki, dest, "-tls1_3")
    return {"dest": dest}


def debian_kcptun(case):
    ss = case.peer(test_shadowsocks.SsServer, "aes-128-gcm", "secret")
    kc = case.peer(KcptunServer, ss.port, kcp_flags("aes", False, 2, 10, 3))
    return {"port": kc.port}


def debian_sshd(case):
    sshd = case.peer(test_ssh.Sshd)
    with open(os.path.join(case.home, "client_key"), "w") as f:
        f.write(sshd.key("client"))
    os.chmod(os.path.join(case.home, "client_key"), 0o600)
    import pwd
    return {"port": sshd.port, "user": pwd.getpwuid(os.getuid()).pw_name, "host_key": sshd.pub("host")}


def wireguard_go(case):
    why = test_wireguard.can_run()
    if why:
        case.skipTest(why)
    priv, pub = test_wireguard.genkey()
    ns = test_wireguard.Namespace(pub)
    case._closers.append(ns.close)
    case.udp_target = (test_wireguard.TUN_SERVER, test_wireguard.UDP_ECHO)
    return {"server": ns.ns_ip, "port": ns.port, "client": test_wireguard.TUN_CLIENT, "priv": priv, "pub": ns.pub}


WG_PROXY = ("type: wireguard, server: {server}, port: {port}, ip: {client}, private-key: {priv}, public-key: {pub}, "
            "udp: true")


def ss_proxy(extra):
    return "type: ss, server: 127.0.0.1, port: {port}, cipher: aes-128-gcm, password: secret, udp: true, " + extra


PAIRS = [
    Pair("vless_tls", vless_in(), VL_TLS, ALL),
    Pair("vless_vision", vless_in(", flow: xtls-rprx-vision"), VL_TLS + ", flow: xtls-rprx-vision"),
    Pair("vless_ws", vless_in() + ", ws-path: /vl", VL_TLS + ", network: ws, ws-opts: {{path: /vl}}", ALL),
    Pair("vless_grpc", vless_in() + ", grpc-service-name: vl",
         VL_TLS + ", network: grpc, grpc-opts: {{grpc-service-name: vl}}", ALL),
    Pair("xhttp_stream_one", xhttp_in(), VL_TLS + ", network: xhttp, xhttp-opts: {{path: /split, mode: stream-one}}",
         ALL),
    Pair("xhttp_stream_up", xhttp_in(), VL_TLS + ", network: xhttp, xhttp-opts: {{path: /split, mode: stream-up}}"),
    Pair("xhttp_packet_up", xhttp_in(), VL_TLS + ", network: xhttp, xhttp-opts: {{path: /split, mode: packet-up}}",
         ALL),
    Pair("anytls", "type: anytls, listen: 127.0.0.1, port: {port}, %s, users: {{u: pw}}" % TLS,
         "type: anytls, server: 127.0.0.1, port: {port}, password: pw, %s, udp: true" % INSECURE, ALL),
    Pair("trusttunnel", "type: trusttunnel, listen: 127.0.0.1, port: {port}, %s, "
                        "users: [{{username: u, password: pw}}]" % TLS,
         "type: trusttunnel, server: 127.0.0.1, port: {port}, username: u, password: pw, %s, udp: true" % INSECURE,
         ALL),
    Pair("trusttunnel_h3", "type: trusttunnel, listen: 127.0.0.1, port: {port}, %s, network: [udp], "
                           "users: [{{username: u, password: pw}}]" % TLS,
         "type: trusttunnel, server: 127.0.0.1, port: {port}, quic: true, username: u, password: pw, %s, "
         "udp: true" % INSECURE, ALL, quic=True),
    Pair("sudoku", 'type: sudoku, listen: 127.0.0.1, port: {port}, key: "s3cret key"',
         'type: sudoku, server: 127.0.0.1, port: {port}, key: "s3cret key", http-mask: false', ALL),
    Pair("shadowtls", 'type: shadowsocks, listen: 127.0.0.1, port: {port}, cipher: aes-128-gcm, '
                      'password: secret, shadow-tls: {{enable: true, version: 3, users: [{{name: u, password: '
                      'stls-pw}}], handshake: {{dest: "127.0.0.1:{dest}"}}}}',
         ss_proxy("plugin: shadow-tls, plugin-opts: {{host: localhost, password: stls-pw, version: 3, "
                  "skip-cert-verify: true}}"), peer=shadow_tls_front),
    Pair("kcptun", "type: shadowsocks, listen: 127.0.0.1, port: {port}, cipher: aes-128-gcm, password: secret, "
                   + kcp_section("aes", False, 2).strip().replace("{", "{{").replace("}", "}}"),
         ss_proxy(plugin_opts("aes", False, 2, 0, 0).replace("\n    ", ", ").strip(", \n")
                  .replace("{", "{{").replace("}", "}}")), ALL, quic=True),
    Pair("kcptun_debian", "",
         ss_proxy(plugin_opts("aes", False, 2, 10, 3).replace("\n    ", ", ").strip(", \n")
                  .replace("{", "{{").replace("}", "}}")), peer=debian_kcptun),
    Pair("ssh", "", "type: ssh, server: 127.0.0.1, port: {port}, username: {user}, private-key: client_key, "
                    'host-key: ["{host_key}"]', peer=debian_sshd),
    Pair("tuic", "type: tuic, listen: 127.0.0.1, port: {port}, %s, users: {{%s: pw}}" % (TLS, TUIC_USER),
         "type: tuic, server: 127.0.0.1, port: {port}, uuid: %s, password: pw, %s, udp: true" % (TUIC_USER, INSECURE),
         ALL, quic=True),
    Pair("tuic_quic_relay", "type: tuic, listen: 127.0.0.1, port: {port}, %s, users: {{%s: pw}}" % (TLS, TUIC_USER),
         "type: tuic, server: 127.0.0.1, port: {port}, uuid: %s, password: pw, %s, udp: true, "
         "udp-relay-mode: quic" % (TUIC_USER, INSECURE), ALL, quic=True, bulk=False),
    # A Hysteria 2 UDP message holds 4,096 bytes with its header.
    Pair("hysteria2", "type: hysteria2, listen: 127.0.0.1, port: {port}, %s, users: {{u: pw}}" % TLS,
         "type: hysteria2, server: 127.0.0.1, port: {port}, password: pw, %s" % INSECURE, ALL, fits=4000, quic=True),
    # Within the tunnel's MTU (1,420 at wireguard-go's end), and beyond it,
    # where the IP packets come as fragments.
    Pair("wireguard", "", WG_PROXY, ALL, fits=1392, bulk=False, peer=wireguard_go),
    Pair("wireguard_fragmented", "", WG_PROXY, [2000, 8192, 16384], bulk=False, peer=wireguard_go),
]


class IntegrityCase(CertCase):
    """A core per pair: the listener "srv" (its traffic goes out directly)
    and the proxy "p" behind the SOCKS5 port "in"."""

    def start(self, pair):
        keys = {"port": free_port(), "cert": self.pem("server.pem"), "key": self.pem("server.key")}
        self.udp_target = ("127.0.0.1", self.echo.port)
        if pair.peer:
            keys.update(pair.peer(self))
        self.socks = free_port()
        listeners = ["  - {name: in, type: socks, listen: 127.0.0.1, port: %d, udp: true}" % self.socks]
        if pair.listener:
            listeners.append("  - {name: srv, %s}" % pair.listener.format(**keys))
        c = self.core("""mode: rule
log-level: info
listeners:
{listeners}
proxies:
  - {{name: p, {proxy}}}
rules:
  - IN-NAME,in,p
  - MATCH,DIRECT
""".format(listeners="\n".join(listeners), proxy=pair.proxy.format(**keys)), home=self.home)
        self.assertTrue(harness.wait_port(self.socks, 5), c.stderr()[-3000:])
        if pair.listener:
            up = wait_udp(keys["port"]) if pair.quic else harness.wait_port(keys["port"], 5)
            self.assertTrue(up, "the listener did not open:\n" + c.stderr()[-3000:])
        return c

    def check_bulk(self, pair):
        c = self.start(pair)
        origin, sink = datagrams.BulkOrigin(SIZE), datagrams.BulkSink(SIZE)
        self._closers += [origin.close, sink.close]
        with self.subTest(way="down"):
            self.assertEqual(datagrams.bulk_digest(self.socks, origin.port), (SIZE, origin.digest),
                             c.stderr()[-3000:])
        with self.subTest(way="up"):
            pattern = datagrams.Pattern(SIZE)
            self.assertEqual(datagrams.bulk_upload(self.socks, sink.port, pattern), (SIZE, pattern.digest),
                             c.stderr()[-3000:])
        self.assertCoreAlive(c)

    def check_burst(self, pair):
        c = self.start(pair)
        host, port = self.udp_target
        got = datagrams.udp_burst(self.socks, port, pair.udp, host=host)
        must = sorted(n for n in pair.udp if pair.fits is None or n <= pair.fits)
        self.assertEqual([n for n in got if n in must], must, c.stderr()[-3000:])
        self.assertCoreAlive(c)


def _add(pair):
    def mark(fn):
        return unittest.expectedFailure(fn) if pair.broken else fn

    if pair.bulk:
        setattr(IntegrityCase, "test_bulk_" + pair.name, mark(lambda self: self.check_bulk(pair)))
    if pair.udp:
        setattr(IntegrityCase, "test_burst_" + pair.name, mark(lambda self: self.check_burst(pair)))


for _pair in PAIRS:
    _add(_pair)


# ------------------------------------------------------------ subscription

def share_links(ports):
    """One share link per scheme, each naming a listener of the serving core."""
    vmess = json.dumps({"v": "2", "ps": "l-vmess", "add": "127.0.0.1", "port": str(ports["vmess"]), "id": ID,
                        "aid": "0", "scy": "auto", "net": "tcp", "type": "none", "tls": ""})
    return [
        "vmess://" + base64.b64encode(vmess.encode()).decode(),
        "vless://%s@127.0.0.1:%d?security=tls&sni=localhost&type=tcp#l-vless" % (ID, ports["vless"]),
        "vless://%s@127.0.0.1:%d?security=tls&sni=localhost&type=ws&path=%%2Fvl#l-vless-ws" % (ID, ports["vless-ws"]),
        "trojan://pw@127.0.0.1:%d?sni=localhost&allowInsecure=1#l-trojan" % ports["trojan"],
        "tuic://%s:pw@127.0.0.1:%d?sni=localhost&congestion_control=bbr#l-tuic" % (TUIC_USER, ports["tuic"]),
        "hysteria2://pw@127.0.0.1:%d/?sni=localhost&insecure=1#l-hysteria2" % ports["hysteria2"],
        "anytls://pw@127.0.0.1:%d/?sni=localhost&insecure=1#l-anytls" % ports["anytls"],
        "ss://%s@127.0.0.1:%d#l-ss" % (base64.urlsafe_b64encode(b"aes-128-gcm:secret").decode().rstrip("="),
                                       ports["ss"]),
        "socks5://u:pw@127.0.0.1:%d#l-socks" % ports["socks"],
        "http://u:pw@127.0.0.1:%d#l-http" % ports["http"],
        "mierus://u:pw@127.0.0.1?port=%d&protocol=TCP#l-mieru" % ports["mieru"],
    ]


class SubscriptionCase(CertCase):
    def test_every_scheme_of_a_subscription_carries_traffic(self):
        names = ("vmess", "vless", "vless-ws", "trojan", "tuic", "hysteria2", "anytls", "ss", "socks", "http", "mieru")
        ports = {n: free_port() for n in names}
        links = share_links(ports)
        close, sub = serve_body(base64.b64encode("\n".join(links).encode() + b"\n"))
        self._closers.append(close)
        tls = TLS.format(cert=self.pem("server.pem"), key=self.pem("server.key"))
        listeners = {
            "vmess": "type: vmess, users: [{uuid: %s}]" % ID,
            "vless": "type: vless, %s, users: [{uuid: %s}]" % (tls, ID),
            "vless-ws": "type: vless, %s, ws-path: /vl, users: [{uuid: %s}]" % (tls, ID),
            "trojan": "type: trojan, %s, users: [{password: pw}]" % tls,
            "tuic": "type: tuic, %s, users: {%s: pw}, congestion-controller: bbr" % (tls, TUIC_USER),
            "hysteria2": "type: hysteria2, %s, users: {u: pw}" % tls,
            "anytls": "type: anytls, %s, users: {u: pw}" % tls,
            "ss": "type: shadowsocks, cipher: aes-128-gcm, password: secret",
            "socks": "type: socks, users: [{username: u, password: pw}]",
            "http": "type: http, users: [{username: u, password: pw}]",
            "mieru": "type: mieru, transport: TCP, users: {u: pw}",
        }
        mixed = free_port()
        # The links' own TLS settings do not all say "insecure": the
        # provider's override does.
        group = subscription_group(sub, "    override: {skip-cert-verify: true}\n")
        c = self.core("""mixed-port: {mixed}
mode: rule
log-level: info
listeners:
{listeners}
{group}rules:
{rules}
  - MATCH,sel
""".format(mixed=mixed, group=group, listeners="\n".join(
            "  - {name: srv-%s, listen: 127.0.0.1, port: %d, %s}" % (n, ports[n], listeners[n]) for n in names),
            rules="\n".join("  - IN-NAME,srv-%s,DIRECT" % n for n in names)), home=self.home)
        # A mieru link names a proxy per port and transport.
        want = {("l-mieru:%d/TCP" % ports[n] if n == "mieru" else "l-" + n): n for n in names}
        listed = harness.until(lambda: set(want) <= set(c.proxies().get("proxies", {})), 10)
        self.assertTrue(listed, "links skipped: %s\n%s" % (sorted(c.proxies().get("proxies", {})),
                                                           c.stderr()[-3000:]))
        for n in ("tuic", "hysteria2"):
            self.assertTrue(wait_udp(ports[n]), c.stderr()[-3000:])
        for name, scheme in want.items():
            with self.subTest(link=name):
                self.assertEqual(c.change_proxy("sel", name), "")
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url("/" + scheme), timeout=10)
                self.assertEqual((rc, body), (0, BODY), name + ": " + err + c.stderr()[-3000:])
                # It came in through the listener the link names.
                inbound = "srv-" + scheme
                self.assertTrue(harness.until(lambda: [r for r in c.requests()
                                                       if r["metadata"].get("inboundName") == inbound], 3), inbound)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
