#!/usr/bin/env python3
"""The ss proxy type with its kcptun plug-in against Debian's kcptun-client
(with ss-local) in one run, both through the same kcptun-server and ss-server.

Single-stream download throughput of a loopback source through each client
(core: its mixed port, out through the plug-in; peer: ss-local's SOCKS5 port
in front of kcptun-client), per crypt setting. Figures are printed, never
asserted.

    python3 bench/kcptun_compare.py --core build/test/core/NimbraCore [--mib 64]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402
from test_kcptun import KcptunClient, KcptunServer, kcp_flags, plugin_opts  # noqa: E402
from test_shadowsocks import SsLocal, SsServer  # noqa: E402


def curl_rate(args, url):
    t = time.monotonic()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--max-time", "120"] + args + [url],
                       capture_output=True, text=True)
    return int(r.stdout or 0) / (time.monotonic() - t) / (1 << 20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=64)
    a = ap.parse_args()
    harness.CORE = os.path.abspath(a.core)
    work = tempfile.mkdtemp(prefix="kcptun-bench-")
    with open(os.path.join(work, "blob"), "wb") as f:
        f.write(os.urandom(a.mib << 20))
    port = harness.free_port()
    web = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"], cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    harness.wait_port(port)
    url = "http://127.0.0.1:%d/blob" % port
    print("%-22s %14s %14s" % ("crypt, nocomp", "core MiB/s", "peer MiB/s"))
    for crypt, nocomp in (("aes", True), ("aes", False), ("none", True), ("salsa20", True)):
        peers = []
        try:
            ss = SsServer(work, "aes-128-gcm")
            peers.append(ss)
            ks = KcptunServer(work, ss.port, kcp_flags(crypt, nocomp, 1, 10, 3))
            peers.append(ks)
            kc = KcptunClient(work, ks.port, kcp_flags(crypt, nocomp, 1, 10, 3))
            peers.append(kc)
            local = SsLocal(work, kc.port, "aes-128-gcm")
            peers.append(local)
            mixed = harness.free_port()
            core = harness.Core("""mixed-port: %d
proxies:
  - name: k
    type: ss
    server: 127.0.0.1
    port: %d
    cipher: aes-128-gcm
    password: secret
%srules:
  - MATCH,k
""" % (mixed, ks.port, plugin_opts(crypt, nocomp, 1, 10, 3)))
            try:
                mine = curl_rate(["-x", "http://127.0.0.1:%d" % mixed], url)
                theirs = curl_rate(["--socks5-hostname", "127.0.0.1:%d" % local.port], url)
            finally:
                core.close()
            print("%-22s %14.1f %14.1f" % ("%s, %s" % (crypt, nocomp), mine, theirs))
        finally:
            for p in reversed(peers):
                p.stop()
    web.terminate()
    web.wait()


if __name__ == "__main__":
    main()
