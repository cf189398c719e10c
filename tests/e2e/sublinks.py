"""Large share-link subscriptions as users receive them, and an HTTP source
that can hold a body back until the test lets it go.

The servers named in the links are TEST-NET and private addresses that
nothing dials: a load parses and builds the proxies, it never connects."""
import base64
import http.server
import json
import threading
import uuid

import fixtures

# The kinds of a mixed subscription, in the proportions of a large one:
# 8,000 of every 20,000 links speak TLS (trojan, hysteria2, vless+tls).
MIXED = (("trojan", 4), ("hysteria2", 2), ("vless", 2), ("ss", 8), ("vmess", 4))


def _host(i):
    return "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255 or 1)


def link(kind, i):
    """One share link of `kind` named after its index."""
    host = _host(i)
    if kind == "trojan":
        return "trojan://pw%d@%s:443?sni=t%d.example.com&type=tcp#trojan-%d" % (i, host, i, i)
    if kind == "hysteria2":
        return "hysteria2://auth%d@%s:443?sni=h%d.example.com#hy2-%d" % (i, host, i, i)
    if kind == "vless":
        u = uuid.UUID(int=i)
        return "vless://%s@%s:443?security=tls&sni=v%d.example.com&type=tcp#vless-%d" % (u, host, i, i)
    if kind == "ss":
        user = base64.urlsafe_b64encode(b"aes-128-gcm:pw%d" % i).decode().rstrip("=")
        return "ss://%s@%s:8388#ss-%d" % (user, host, i)
    if kind == "vmess":
        rec = {"v": "2", "ps": "vmess-%d" % i, "add": host, "port": "10086", "id": str(uuid.UUID(int=i)),
               "aid": "0", "net": "tcp", "type": "none", "tls": ""}
        return "vmess://" + base64.b64encode(json.dumps(rec).encode()).decode()
    raise ValueError(kind)


def links(kind, n):
    """n links: one kind, or "mixed" in the proportions of MIXED."""
    if kind != "mixed":
        return [link(kind, i) for i in range(n)]
    weights = sum(w for _, w in MIXED)
    out = []
    for i in range(n):
        slot = i % weights
        for k, w in MIXED:
            if slot < w:
                out.append(link(k, i))
                break
            slot -= w
    return out


def tls_count(lines):
    return sum(1 for l in lines if l.split("://", 1)[0] in ("trojan", "hysteria2", "vless"))


def body(lines):
    """A subscription body: the links, one a line, in base64."""
    return base64.b64encode("\n".join(lines).encode() + b"\n")


def profile_proxies(kind, n):
    """A profile's `proxies:` section of n proxies of one kind."""
    out = ["proxies:"]
    for i in range(n):
        host = _host(i)
        if kind == "trojan":
            out.append("  - {name: trojan-%d, type: trojan, server: %s, port: 443, password: pw%d, sni: t%d.example.com}"
                       % (i, host, i, i))
        elif kind == "socks5":
            out.append("  - {name: socks-%d, type: socks5, server: %s, port: 1080}" % (i, host))
        else:
            raise ValueError(kind)
    return "\n".join(out) + "\n"


class Source:
    """Serves `data` at every GET on 127.0.0.1. While `held`, a GET sends its
    head and then waits for release() before the body, so a load that reads
    it cannot finish before the test says so."""

    def __init__(self, data, held=False):
        self.data = data
        self.gate = threading.Event()
        if not held:
            self.gate.set()
        self.requested = threading.Event()
        src = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(src.data)))
                self.end_headers()
                self.wfile.flush()
                src.requested.set()
                src.gate.wait(300)
                self.wfile.write(src.data)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.srv.daemon_threads = True
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def release(self):
        self.gate.set()

    def close(self):
        self.gate.set()
        self.srv.shutdown()
        self.srv.server_close()


def provider_profile(port, controller=None):
    """The provider "sub" fetching the source once, the select group "sel"
    over it, and the REST controller when given its address."""
    head = "mixed-port: 0\nlog-level: info\n"
    if controller:
        head += "external-controller: %s\n" % controller
    return head + fixtures.subscription_group(port) + "rules:\n  - MATCH,DIRECT\n"
