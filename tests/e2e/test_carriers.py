"""The stream carriers of vmess, vless and trojan through the real core:
Debian's v2ray 4.34 as the VMess server behind WebSocket and HTTP/2 with
TLS and behind the HTTP/1.1 disguise, as the VLESS server behind WebSocket
and the Trojan server behind WebSocket with TLS; the core's own WebSocket and gRPC
servers dialled by the core; and nginx in front of those servers the way
they are deployed (WebSocket through proxy_pass, gRPC through grpc_pass)."""
import os
import socket
import subprocess

import harness
from fixtures import CertCase
from harness import BODY, curl, free_port
from fixtures import udp_round_trip_v4
from test_vless import V2ray

ID = "b831381d-6324-4d53-ad4f-8cda48b30811"


class Nginx(harness._Peer):
    name = "nginx"

    def __init__(self, workdir, body, port):
        self.port = port
        root = os.path.join(workdir, "nginx-%d" % port)
        os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
        path = os.path.join(root, "nginx.conf")
        with open(path, "w") as f:
            f.write("""daemon off;
master_process off;
pid {root}/nginx.pid;
error_log {root}/error.log info;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {root}/tmp; proxy_temp_path {root}/tmp; fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp; scgi_temp_path {root}/tmp;
{body}
}}
""".format(root=root, body=body))
        self._start(["nginx", "-p", root, "-c", path], port, path)


class CarrierCase(CertCase):

    def tls_settings(self):
        return {"certificates": [{"certificateFile": self.pem("server.pem"), "keyFile": self.pem("server.key")}]}

    def through_each(self, core, names_ports):
        for name, port in names_ports:
            with self.subTest(carrier=name):
                self.assertTrue(harness.wait_port(port, 5), core.stderr()[-2000:])
                rc, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % port, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), name + ": " + err + core.stderr()[-3000:])

    def test_core_dials_v2ray_over_ws_h2_and_http_disguise(self):
        ws, h2, http, vl, tj = free_port(), free_port(), free_port(), free_port(), free_port()

        def inbound(port, stream, protocol="vmess", settings=None):
            return {"listen": "127.0.0.1", "port": port, "protocol": protocol,
                    "settings": settings or {"clients": [{"id": ID, "alterId": 0}]}, "streamSettings": stream}
        self.peer(V2ray, {
            "log": {"loglevel": "warning"},
            "inbounds": [
                inbound(ws, {"network": "ws", "security": "tls", "tlsSettings": self.tls_settings(),
                             "wsSettings": {"path": "/vm"}}),
                inbound(h2, {"network": "http", "security": "tls", "tlsSettings": self.tls_settings(),
                             "httpSettings": {"path": "/h2", "host": ["h2.example"]}}),
                inbound(http, {"network": "tcp", "tcpSettings": {"header": {
                    "type": "http", "request": {"path": ["/disguise"]}}}}),
                inbound(vl, {"network": "ws", "wsSettings": {"path": "/vl"}}, "vless",
                        {"clients": [{"id": ID}], "decryption": "none"}),
                inbound(tj, {"network": "ws", "security": "tls", "tlsSettings": self.tls_settings(),
                             "wsSettings": {"path": "/tj"}}, "trojan", {"clients": [{"password": "pw"}]}),
            ],
            "outbounds": [{"protocol": "freedom"}]}, http)
        cases = [
            ("ws", "network: ws, tls: true, servername: localhost, skip-cert-verify: true, "
                   "ws-opts: {path: /vm, headers: {host: localhost}}", ws),
            ("h2", "network: h2, tls: true, servername: localhost, skip-cert-verify: true, "
                   "h2-opts: {host: [h2.example], path: /h2}", h2),
            ("http", "network: http, http-opts: {method: GET, path: [/disguise], "
                     "headers: {Host: [www.example.com], Accept: [text/html]}}", http),
            ("vless ws", "network: ws, ws-opts: {path: /vl}", vl),
            ("trojan ws", "network: ws, sni: localhost, skip-cert-verify: true, ws-opts: {path: /tj}", tj),
        ]
        socks = [free_port() for _ in cases]
        listeners, proxies, rules = [], [], []
        for (name, opts, port), sp in zip(cases, socks):
            tag = name.replace(" ", "-")
            listeners.append("  - {name: in-%s, type: socks, listen: 127.0.0.1, port: %d}" % (tag, sp))
            if name.startswith("vless"):
                kind = "type: vless, uuid: %s" % ID
            elif name.startswith("trojan"):
                kind = "type: trojan, password: pw"
            else:
                kind = "type: vmess, uuid: %s, alterId: 0, cipher: aes-128-gcm" % ID
            proxies.append("  - {name: %s, server: 127.0.0.1, port: %d, %s, %s}" % (tag, port, kind, opts))
            rules.append("  - IN-NAME,in-%s,%s" % (tag, tag))
        c = self.core("mode: rule\nlog-level: info\nlisteners:\n%s\nproxies:\n%s\nrules:\n%s\n  - MATCH,DIRECT\n" %
                      ("\n".join(listeners), "\n".join(proxies), "\n".join(rules)), home=self.home)
        self.through_each(c, [(n, p) for (n, _, _), p in zip(cases, socks)])
        self.assertCoreAlive(c)

    def test_core_to_core_grpc_and_ws(self):
        vm, vl, tj, vmc = free_port(), free_port(), free_port(), free_port()
        # The ports are fixed before the profile is written.
        sec = "tls: true, servername: localhost, skip-cert-verify: true"
        proxies = [
            ("vm-grpc", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, %s, "
                        "network: grpc, grpc-opts: {grpc-service-name: vmsvc}, udp: true" % (vm, ID, sec)),
            ("vm-ws", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, %s, "
                      "network: ws, ws-opts: {path: /vm}, udp: true" % (vm, ID, sec)),
            ("vm-ws-early", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, %s, "
                            "network: ws, ws-opts: {path: /vm, max-early-data: 2048, "
                            "early-data-header-name: Sec-WebSocket-Protocol}" % (vm, ID, sec)),
            ("vm-h2c-grpc", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, "
                            "network: grpc, grpc-opts: {grpc-service-name: /custom/call, max-streams: 2}" % (vmc, ID)),
            ("vm-plain-ws", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, "
                            "network: ws, ws-opts: {path: /plain}" % (vmc, ID)),
            ("vl-ws", "type: vless, server: 127.0.0.1, port: %d, uuid: %s, %s, network: ws, "
                      "ws-opts: {path: /vl}" % (vl, ID, sec)),
            ("tj-grpc", "type: trojan, server: 127.0.0.1, port: %d, password: pw, sni: localhost, "
                        "skip-cert-verify: true, network: grpc, grpc-opts: {grpc-service-name: tj}, udp: true" % tj),
            ("tj-ws", "type: trojan, server: 127.0.0.1, port: %d, password: pw, sni: localhost, "
                      "skip-cert-verify: true, network: ws, ws-opts: {path: /tj}" % tj),
        ]
        self.vm, self.vl, self.tj, self.vmc = vm, vl, tj, vmc
        c, named = self.serving_core_at(proxies)
        self.through_each(c, named)
        # UDP to one destination per flow rides the carriers too.
        for name in ("vm-ws", "vm-grpc", "tj-grpc"):
            with self.subTest(udp=name):
                got = udp_round_trip_v4(dict(named)[name], self.echo.port, b"udp over " + name.encode())
                self.assertEqual(got, b"udp over " + name.encode(), c.stderr()[-3000:])
        # (Early data is core to core only: v2ray 4.34 drops it.)
        # Several flows at once share the gRPC pool's connections.
        sp = dict(named)["vm-grpc"]
        procs = [subprocess.Popen(["curl", "-s", "--max-time", "10", "--socks5-hostname", "127.0.0.1:%d" % sp,
                                   self.url()], stdout=subprocess.PIPE) for _ in range(6)]
        for p in procs:
            out, _ = p.communicate(15)
            self.assertEqual(out, BODY)
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "carol"], 3)
        self.assertTrue(rec, "no record of user carol")
        self.assertCoreAlive(c)

    def serving_core_at(self, proxies):
        tls = "certificate: %s, private-key: %s" % (self.pem("server.pem"), self.pem("server.key"))
        listeners = ["  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: %d, %s, ws-path: /vm, "
                     "grpc-service-name: vmsvc, users: [{username: carol, uuid: %s}]}" % (self.vm, tls, ID),
                     "  - {name: vmc-in, type: vmess, listen: 127.0.0.1, port: %d, ws-path: /plain, "
                     "grpc-service-name: /custom/call, users: [{uuid: %s}]}" % (self.vmc, ID),
                     "  - {name: vl-in, type: vless, listen: 127.0.0.1, port: %d, %s, ws-path: /vl, "
                     "users: [{uuid: %s}]}" % (self.vl, tls, ID),
                     "  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: %d, %s, grpc-service-name: tj, "
                     "ws-path: /tj, users: [{password: pw}]}" % (self.tj, tls)]
        socks = [free_port() for _ in proxies]
        lines, rules = [], ["  - IN-NAME,vm-in,DIRECT", "  - IN-NAME,vmc-in,DIRECT", "  - IN-NAME,vl-in,DIRECT",
                            "  - IN-NAME,tj-in,DIRECT"]
        for (name, line), sp in zip(proxies, socks):
            listeners.append("  - {name: in-%s, type: socks, listen: 127.0.0.1, port: %d, udp: true}" % (name, sp))
            lines.append("  - {name: %s, %s}" % (name, line))
            rules.append("  - IN-NAME,in-%s,%s" % (name, name))
        c = self.core("mode: rule\nlog-level: info\nlisteners:\n%s\nproxies:\n%s\nrules:\n%s\n  - MATCH,DIRECT\n" %
                      ("\n".join(listeners), "\n".join(lines), "\n".join(rules)), home=self.home)
        for p in (self.vm, self.vl, self.tj, self.vmc):
            self.assertTrue(harness.wait_port(p, 5), c.stderr()[-3000:])
        return c, [(name, sp) for (name, _), sp in zip(proxies, socks)]

    def test_ws_path_upgrades_only_upgrade_requests(self):
        # A prober's plain GET of the path, or one with a single upgrade
        # header, is refused like any bad request; only a WebSocket upgrade
        # (or the HTTP-upgrade variant without a key) is switched.
        self.vm, self.vl, self.tj, self.vmc = free_port(), free_port(), free_port(), free_port()
        c, _ = self.serving_core_at([])
        head = "GET /plain HTTP/1.1\r\nHost: localhost\r\n"
        cases = [
            ("plain GET", head, b"HTTP/1.1 400 "),
            ("another upgrade", head + "Connection: Upgrade\r\nUpgrade: h2c\r\n", b"HTTP/1.1 400 "),
            ("POST with upgrade", head.replace("GET", "POST") + "Connection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n", b"HTTP/1.1 400 "),
            ("websocket", head + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", b"HTTP/1.1 101 "),
            ("HTTP upgrade", head + "Connection: Upgrade\r\nUpgrade: websocket\r\n", b"HTTP/1.1 101 "),
            # "upgrade" must be a token of Connection; a key decodes to 16 bytes.
            ("no Connection", head + "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
             b"HTTP/1.1 400 "),
            ("HTTP upgrade without Connection", head + "Upgrade: websocket\r\n", b"HTTP/1.1 400 "),
            ("token in a list, repeated field", head + "Connection: keep-alive\r\nConnection: x, UPGRADE\r\n"
             "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", b"HTTP/1.1 101 "),
            ("short key", head + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: c2hvcnQ=\r\n",
             b"HTTP/1.1 400 "),
            ("other path", head.replace("/plain", "/other"), b"HTTP/1.1 404 "),
        ]
        for name, request, want in cases:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.vmc), timeout=10)
                s.sendall((request + "\r\n").encode())
                got = b""
                while b"\r\n\r\n" not in got:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                s.close()
                self.assertTrue(got.startswith(want), "%s: %r" % (name, got[:200]))
                if want == b"HTTP/1.1 101 " and "Sec-WebSocket-Key" in request:
                    self.assertIn(b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", got)
        self.assertCoreAlive(c)

    def test_v2ray_client_against_core_ws_server(self):
        self.vm, self.vl, self.tj, self.vmc = free_port(), free_port(), free_port(), free_port()
        c, _ = self.serving_core_at([])
        vm_socks, vl_socks = free_port(), free_port()
        tls = {"serverName": "localhost", "allowInsecure": True}
        self.peer(V2ray, {
            "log": {"loglevel": "warning"},
            "inbounds": [{"tag": "vm", "listen": "127.0.0.1", "port": vm_socks, "protocol": "socks"},
                         {"tag": "vl", "listen": "127.0.0.1", "port": vl_socks, "protocol": "socks"}],
            "outbounds": [
                {"tag": "vm", "protocol": "vmess", "settings": {"vnext": [{
                    "address": "127.0.0.1", "port": self.vm, "users": [{"id": ID, "alterId": 0}]}]},
                 "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": tls,
                                    "wsSettings": {"path": "/vm"}}},
                {"tag": "vl", "protocol": "vless", "settings": {"vnext": [{
                    "address": "127.0.0.1", "port": self.vl, "users": [{"id": ID, "encryption": "none"}]}]},
                 "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": tls,
                                    "wsSettings": {"path": "/vl"}}}],
            "routing": {"rules": [{"type": "field", "inboundTag": ["vm"], "outboundTag": "vm"},
                                  {"type": "field", "inboundTag": ["vl"], "outboundTag": "vl"}]}}, vl_socks)
        self.through_each(c, [("v2ray vmess ws", vm_socks), ("v2ray vless ws", vl_socks)])
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "carol"], 3)
        self.assertTrue(rec, "no record of user carol")
        self.assertCoreAlive(c)

    def test_nginx_in_front_of_ws_and_grpc_servers(self):
        self.vm, self.vl, self.tj, self.vmc = free_port(), free_port(), free_port(), free_port()
        front_ws, front_grpc, front_grpcs = free_port(), free_port(), free_port()
        # The core's clear-text vmess server behind nginx: WebSocket upgrades
        # through proxy_pass, gRPC calls through grpc_pass (HTTP/2 to the core).
        self.peer(Nginx, """
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  server {{
    listen 127.0.0.1:{ws};
    location /plain {{
      proxy_pass http://127.0.0.1:{core};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
    }}
  }}
  server {{
    listen 127.0.0.1:{grpc} http2;
    location /custom/call {{
      grpc_pass grpc://127.0.0.1:{core};
      grpc_read_timeout 60s;
    }}
  }}
  server {{
    listen 127.0.0.1:{grpcs} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location /custom/call {{
      grpc_pass grpc://127.0.0.1:{core};
    }}
  }}
""".format(ws=front_ws, grpc=front_grpc, grpcs=front_grpcs, core=self.vmc,
           cert=self.pem("server.pem"), key=self.pem("server.key")), front_grpc)
        proxies = [
            ("via-nginx-ws", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, "
                             "network: ws, ws-opts: {path: /plain}" % (front_ws, ID)),
            ("via-nginx-grpc", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, "
                               "network: grpc, grpc-opts: {grpc-service-name: /custom/call}" % (front_grpc, ID)),
            ("via-nginx-grpc-tls", "type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0, cipher: auto, "
                                   "network: grpc, tls: true, servername: localhost, skip-cert-verify: true, "
                                   "grpc-opts: {grpc-service-name: /custom/call}" % (front_grpcs, ID)),
        ]
        c, named = self.serving_core_at(proxies)
        self.through_each(c, named)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
