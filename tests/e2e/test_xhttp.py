"""VLESS over the split-HTTP carrier (network xhttp) through the real core:
core to core over TLS in the three modes, and nginx in front of the core's
clear-text split-HTTP server the way such servers are deployed (plain
proxy_pass, responses unbuffered)."""
import os
import subprocess

import harness
from harness import BODY, curl, free_port
from test_carriers import Nginx

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_CERTS = os.path.join(ROOT, "component", "tls", "testdata", "make-certs.sh")
ID = "b831381d-6324-4d53-ad4f-8cda48b30811"


class XhttpCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.home, "pki")
        subprocess.run(["sh", MAKE_CERTS, self.pki], check=True)

    def core_with(self, listeners, proxies):
        mixed = free_port()
        names = [n for n, _ in proxies]
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
listeners:
{listeners}
proxies:
{proxies}
proxy-groups:
  - {{name: G, type: select, proxies: [{names}]}}
rules:
  - IN-TYPE,VLESS,DIRECT
  - MATCH,G
""".format(mixed=mixed, listeners=listeners, names=", ".join(names),
           proxies="\n".join("  - {name: %s, %s}" % (n, p) for n, p in proxies)), home=self.home)
        return c, mixed, names

    def through_each(self, c, mixed, names):
        for name in names:
            with self.subTest(proxy=name):
                self.assertEqual(c.change_proxy("G", name), "", name)
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=15)
                self.assertEqual((rc, body), (0, BODY), name + ": " + err + c.stderr()[-3000:])

    def test_core_to_core_every_mode_over_tls(self):
        port, port2 = free_port(), free_port()
        listeners = """  - name: xh-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    certificate: {cert}
    private-key: {key}
    users: [{{username: alice, uuid: {id}}}]
    xhttp-config: {{path: /split, host: localhost}}
  - name: xh-headers
    type: vless
    listen: 127.0.0.1
    port: {port2}
    certificate: {cert}
    private-key: {key}
    users: [{{username: alice, uuid: {id}}}]
    xhttp-config: {{path: /split, mode: packet-up, uplink-data-placement: header, uplink-data-key: d,
                    session-placement: query, sc-max-each-post-bytes: 4000}}""".format(
            port=port, port2=port2, id=ID, cert=os.path.join(self.pki, "server.pem"),
            key=os.path.join(self.pki, "server.key"))
        base = ("type: vless, server: 127.0.0.1, port: %d, uuid: %s, tls: true, servername: localhost, "
                "skip-cert-verify: true, network: xhttp" % (port, ID))
        proxies = [
            ("packet", base + ", xhttp-opts: {path: /split, mode: packet-up}"),
            ("stream-up", base + ", xhttp-opts: {path: /split, mode: stream-up}"),
            ("stream-one", base + ", xhttp-opts: {path: /split, mode: stream-one}"),
            # Placements are the wire contract: the second listener shares them.
            ("in-headers", base.replace("port: %d" % port, "port: %d" % port2) +
             ", xhttp-opts: {path: /split, mode: packet-up, uplink-data-placement: header,"
             " uplink-data-key: d, sc-max-each-post-bytes: 4000, session-placement: query}"),
        ]
        c, mixed, names = self.core_with(listeners, proxies)
        self.assertTrue(harness.wait_port(port, 5), c.stderr()[-3000:])
        self.through_each(c, mixed, names)
        rec = harness.until(lambda: [r for r in c.requests() if r["metadata"].get("inboundUser") == "alice"], 3)
        self.assertTrue(rec, "no record of user alice")
        # A request outside the split-HTTP forms gets an HTTP error, not a hang.
        rc, body, _ = curl("-sk", "https://127.0.0.1:%d/split/" % port, "-H", "Host: localhost", timeout=5)
        self.assertEqual(rc, 0)
        self.assertIn(b"invalid xpadding", body)
        self.assertCoreAlive(c)

    def test_packet_up_behind_nginx(self):
        core_port, front = free_port(), free_port()
        self.peer(Nginx, """
  server {{
    listen 127.0.0.1:{front};
    location /split/ {{
      proxy_pass http://127.0.0.1:{core};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
""".format(front=front, core=core_port), front)
        listeners = """  - name: xh-in
    type: vless
    listen: 127.0.0.1
    port: {port}
    allow-insecure: true
    users: [{{username: bob, uuid: {id}}}]
    xhttp-config: {{path: /split, mode: packet-up}}""".format(port=core_port, id=ID)
        proxies = [("via-nginx", "type: vless, server: 127.0.0.1, port: %d, uuid: %s, network: xhttp, "
                                 "xhttp-opts: {path: /split, mode: packet-up, host: front.test}" % (front, ID))]
        c, mixed, names = self.core_with(listeners, proxies)
        self.assertTrue(harness.wait_port(core_port, 5), c.stderr()[-3000:])
        self.through_each(c, mixed, names)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
