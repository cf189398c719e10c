#!/usr/bin/env python3
"""One transfer's rate through a lossy, delayed path, our QUIC senders side
by side with quic-go's, in one run.

The test suite's impairment relay (tests/e2e/impair.py: seeded random drop
and half the RTT of delay each way, optionally a rate-limited bottleneck with
a tail-drop queue) sits between the two ends of each case:

  plain/quic-go    the quic-go peer's client sends N MiB to its sink server
  plain/ours       our transport's client (bench_quic BM_OurStreamTo) sends
                   the same to the same quic-go sink: only the sender differs
  hysteria2/quic-go  a download through our Hysteria 2 client core from the
                   test suite's quic-go Hysteria 2 server (quic-go sends)
  hysteria2/ours   the same download from our server core (BBR), and with
                   Brutal at --brutal-mbps (the client's `down`)
  tuic-*/ours      a download from our TUIC server core with each controller
  sender */ours    the plain stream with the controller TUIC or Hysteria 2
                   installs (cubic, new_reno, bbr) or Brutal at --brutal-mbps

Every process of a case runs on one CPU (--cpu) and the relay on another
(--relay-cpu): two cores in all. Figures are printed, never asserted: the
seconds and KB/s of each transfer (median of --runs), the ratio to quic-go's
plain stream at the same loss, and Brutal's share of its rate. With --rate
the share of datagrams the bottleneck's queue dropped shows how hard each
sender pushes a full queue (a loss-tolerant sender must still back off
there).

    python3 bench/quic_loss_throughput.py --core build/test/core/NimbraCore \
        --quic-bench build/test/bench/bench_quic [--loss 1,5] [--rtt-ms 50] [--mib 10] \
        [--only plain,senders,hysteria2,brutal,tuic] [--runs 1] [--rate BYTES_PER_S --queue BYTES]
        [--baseline-core OLD --baseline-quic-bench OLD]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
import impair  # noqa: E402
from test_trojan import MAKE_CERTS  # noqa: E402

QUEUE_SHARE = [None]  # of the last relay closed
UUID = "3c2a1f0e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"


class Relay:
    """The impairment relay of the test suite in a process of its own, on
    its own CPU: random drop and half the RTT each way, and with --rate a
    bottleneck of that many bytes per second with a --queue byte tail-drop
    queue (then the share its queue dropped tells how hard a sender pushed
    it)."""

    def __init__(self, to_port, a, loss, seed):
        imp = "drop=%g,delay=%g" % (loss / 100.0, a.rtt_ms / 2)
        if a.rate:
            imp += ",rate=%d,queue=%d" % (a.rate, a.queue)
        self.relay = impair.RelayProcess(("127.0.0.1", to_port), seed=seed, up=imp, down=imp)
        os.sched_setaffinity(self.relay.pid, {a.relay_cpu})
        self.port = self.relay.port
        self.queue_share = None

    def close(self):
        st = self.relay.close() or {}
        got = sum(d.get("received", 0) for d in st.values())
        if got:
            self.queue_share = sum(d.get("queue_dropped", 0) for d in st.values()) / got
        QUEUE_SHARE[0] = self.queue_share


class Source:
    """A TCP server that sends `size` bytes to each peer, then closes."""

    def __init__(self, size):
        self.size = size
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        chunk = bytes(1 << 16)
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return

            def pump(c=c):
                try:
                    left = self.size
                    while left > 0:
                        n = c.send(chunk[:min(left, len(chunk))])
                        left -= n
                except OSError:
                    pass
                finally:
                    c.close()
            threading.Thread(target=pump, daemon=True).start()

    def close(self):
        self.sock.close()


def download(socks, src, size):
    """Seconds to receive `size` bytes through the SOCKS5 port."""
    s = harness.socks5_connect(socks, "127.0.0.1", src.port, timeout=60)
    s.settimeout(600)
    start = time.monotonic()
    got = 0
    while got < size:
        d = s.recv(1 << 16)
        if not d:
            break
        got += len(d)
    dt = time.monotonic() - start
    s.close()
    if got < size:
        raise RuntimeError("short transfer: %d of %d bytes" % (got, size))
    return dt


def udp_port():
    return harness.free_port(socket.SOCK_DGRAM)


def client_core(work, cpu, proxy, server_port):
    socks = harness.free_port()
    c = harness.Core("""
mixed-port: {socks}
mode: rule
log-level: warning
proxies:
  - {{name: p, server: 127.0.0.1, port: {port}, sni: localhost, skip-cert-verify: true, {proxy}}}
rules:
  - MATCH,p
""".format(socks=socks, port=server_port, proxy=proxy), home=tempfile.mkdtemp(prefix="cli-", dir=work),
        wrap=["taskset", "-c", str(cpu)])
    if not harness.wait_port(socks, 10):
        raise RuntimeError("client core: " + c.stderr()[-1000:])
    return c, socks


def server_core(work, cpu, pki, listen):
    port = udp_port()
    home = tempfile.mkdtemp(prefix="srv-", dir=work)
    shutil.copytree(pki, os.path.join(home, "pki"))
    s = harness.Core("""
mode: rule
log-level: warning
listeners:
  - {{name: in, {listen}, listen: 127.0.0.1, port: {port}, certificate: {pki}/server.pem,
      private-key: {pki}/server.key}}
rules:
  - MATCH,DIRECT
""".format(listen=listen, port=port, pki=os.path.join(home, "pki")), home=home, wrap=["taskset", "-c", str(cpu)])
    time.sleep(0.3)  # a UDP port has nothing to wait for
    return s, port


def core_case(a, listen, proxy, loss, seed, work, pki, src, size):
    server, port = server_core(work, a.cpu, pki, listen)
    relay = Relay(port, a, loss, seed)
    client = None
    try:
        client, socks = client_core(work, a.cpu, proxy, relay.port)
        return download(socks, src, size)
    finally:
        if client:
            client.close()
        server.close()
        relay.close()


def hy2_quicgo_case(a, loss, seed, work, src, size):
    binary = harness.go_binary("hy2server", work)
    port = udp_port()
    srv = subprocess.Popen(["taskset", "-c", str(a.cpu), binary, "-l", "127.0.0.1:%d" % port, "-p", "bench"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    srv.stdout.readline()  # "ready"
    relay = Relay(port, a, loss, seed)
    client = None
    try:
        client, socks = client_core(work, a.cpu, "type: hysteria2, password: bench", relay.port)
        return download(socks, src, size)
    finally:
        if client:
            client.close()
        srv.kill()
        srv.wait()
        relay.close()


def plain_case(a, ours, quic_bench, loss, seed, peer, certs, size, sender_env=None):
    port = udp_port()
    srv = subprocess.Popen(["taskset", "-c", str(a.cpu), peer, "-mode", "server", "-sink", "-addr",
                            "127.0.0.1:%d" % port, "-cert", certs[0], "-key", certs[1]],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    relay = Relay(port, a, loss, seed)
    try:
        if ours:
            env = dict(os.environ, QUIC_BENCH_DIAL="127.0.0.1:%d" % relay.port, QUIC_BENCH_MIB=str(a.mib),
                       **(sender_env or {}))
            p = subprocess.run(["taskset", "-c", str(a.cpu), quic_bench, "--benchmark_filter=BM_OurStreamTo/",
                                "--benchmark_format=json"], capture_output=True, timeout=900, env=env)
            rows = [b for b in json.loads(p.stdout or b"{}").get("benchmarks", []) if "bytes_per_s" in b]
            if not rows:
                raise RuntimeError("bench_quic: " + p.stderr.decode(errors="replace")[-500:])
            return size / rows[0]["bytes_per_s"]
        out = subprocess.run(["taskset", "-c", str(a.cpu), peer, "-mode", "client", "-sink", "-size", str(size),
                              "-addr", "127.0.0.1:%d" % relay.port, "-ca", certs[0]],
                             capture_output=True, timeout=900).stdout.decode()
        if "bytes_per_s" not in out:
            raise RuntimeError("quic-go client: " + out)
        return size / float(out.split()[1])
    finally:
        srv.kill()
        srv.wait()
        relay.close()


def quicpeer(work):
    """The quic-go peer of the interop tests, built here."""
    src = os.path.join(HERE, "..", "transport", "quic", "testdata", "quicpeer")
    gopath = os.path.join(work, "qp")
    shutil.copytree(src, os.path.join(gopath, "src", "quicpeer"))
    out = os.path.join(work, "quicpeer")
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode:" + gopath,
               GOCACHE=os.path.join(gopath, "cache"))
    subprocess.run(["go", "build", "-o", out, "quicpeer"], cwd=gopath, env=env, check=True, capture_output=True)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--quic-bench", required=True)
    ap.add_argument("--baseline-core")
    ap.add_argument("--baseline-quic-bench")
    ap.add_argument("--loss", default="1,5")
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--mib", type=int, default=10)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--brutal-mbps", type=int, default=8)
    ap.add_argument("--only", default="plain,hysteria2,brutal,tuic")
    ap.add_argument("--cpu", type=int, default=6)
    ap.add_argument("--relay-cpu", type=int, default=7)
    ap.add_argument("--rate", type=int, default=0, help="bottleneck, bytes per second each way (0: none)")
    ap.add_argument("--queue", type=int, default=64 << 10, help="the bottleneck's queue, bytes")
    a = ap.parse_args()
    only = a.only.split(",")
    size = a.mib << 20
    builds = [("ours", os.path.abspath(a.core), os.path.abspath(a.quic_bench))]
    if a.baseline_core:
        builds.insert(0, ("before", os.path.abspath(a.baseline_core), os.path.abspath(a.baseline_quic_bench or "")))
    work = tempfile.mkdtemp(prefix="quic_loss_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
    # The quic-go peer's client checks its server as example.test against -ca.
    certs = (os.path.join(work, "peer.crt"), os.path.join(work, "peer.key"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=example.test", "-addext", "subjectAltName=DNS:example.test", "-days", "2",
                    "-keyout", certs[1], "-out", certs[0]], check=True, capture_output=True)
    harness.CORE = builds[-1][1]
    peer = quicpeer(work) if "plain" in only or "senders" in only else None
    src = Source(size)
    brutal = "down: %d Mbps" % a.brutal_mbps
    cases = []
    if "plain" in only:
        cases.append(("plain", "quic-go", None))
        for b in builds:
            cases.append(("plain", b[0], b))
    # The senders the QUIC protocols install, on the plain stream to the
    # same quic-go sink: TUIC's and Hysteria 2's controllers and Brutal.
    # (The build under test only: the environment that picks them is new.)
    if "senders" in only:
        for cc in ("cubic", "new_reno", "bbr"):
            cases.append(("sender " + cc, builds[-1][0], builds[-1]))
        cases.append(("sender brutal %d Mbps" % a.brutal_mbps, builds[-1][0], builds[-1]))
    if "hysteria2" in only:
        cases.append(("hysteria2", "quic-go", None))
        for b in builds:
            cases.append(("hysteria2 bbr", b[0], b))
    if "brutal" in only:
        for b in builds:
            cases.append(("hysteria2 brutal %d Mbps" % a.brutal_mbps, b[0], b))
    if "tuic" in only:
        for cc in ("cubic", "new_reno", "bbr"):
            for b in builds:
                cases.append(("tuic " + cc, b[0], b))
    results = {}
    queue_drops = {}
    try:
        for loss in [float(x) for x in a.loss.split(",")]:
            for seed in range(1, a.runs + 1):
                for name, who, b in cases:
                    if b:
                        harness.CORE = b[1]
                    if name == "plain":
                        dt = plain_case(a, b is not None, b[2] if b else None, loss, seed, peer, certs, size)
                    elif name.startswith("sender brutal"):
                        dt = plain_case(a, True, b[2], loss, seed, peer, certs, size,
                                        {"QUIC_BENCH_BRUTAL": str(a.brutal_mbps * 1000000 // 8)})
                    elif name.startswith("sender "):
                        dt = plain_case(a, True, b[2], loss, seed, peer, certs, size,
                                        {"QUIC_BENCH_CC": name.split()[1]})
                    elif name == "hysteria2":
                        dt = hy2_quicgo_case(a, loss, seed, work, src, size)
                    elif name.startswith("hysteria2 bbr"):
                        dt = core_case(a, "type: hysteria2, users: {u: bench}", "type: hysteria2, password: bench",
                                       loss, seed, work, pki, src, size)
                    elif name.startswith("hysteria2 brutal"):
                        dt = core_case(a, "type: hysteria2, users: {u: bench}",
                                       "type: hysteria2, password: bench, up: 100 Mbps, " + brutal,
                                       loss, seed, work, pki, src, size)
                    else:
                        cc = name.split()[1]
                        dt = core_case(a, "type: tuic, users: {%s: bench}, congestion-controller: %s" % (UUID, cc),
                                       "type: tuic, uuid: %s, password: bench, congestion-controller: %s" % (UUID, cc),
                                       loss, seed, work, pki, src, size)
                    results.setdefault((loss, name, who), []).append(dt)
                    q = QUEUE_SHARE[0]
                    if q is not None and a.rate:
                        queue_drops.setdefault((loss, name, who), []).append(q)
                    print("loss %g %% seed %d  %-26s %-8s %7.1f s  %8.0f KB/s%s" % (
                        loss, seed, name, who, dt, size / dt / 1000,
                        "  queue dropped %.2f %%" % (100 * q) if q is not None and a.rate else ""), flush=True)
    finally:
        src.close()
        shutil.rmtree(work, ignore_errors=True)
    print("\n%d MiB, RTT %g ms, loss each way%s; median seconds (KB/s), ratio to quic-go (plain stream, else its Hysteria 2 server)" % (
        a.mib, a.rtt_ms, ", a %d B/s bottleneck with a %d B queue" % (a.rate, a.queue) if a.rate else ""))
    print("| loss | case | sender | s | KB/s | × quic-go |%s" % (" queue drops |" if a.rate else ""))
    print("|---|---|---|---|---|---|%s" % ("---|" if a.rate else ""))
    for (loss, name, who), v in results.items():
        dt = statistics.median(v)
        # quic-go's plain stream, or its Hysteria 2 server when the plain case did not run.
        ref = results.get((loss, "plain", "quic-go")) or results.get((loss, "hysteria2", "quic-go"))
        ratio = "%.2f" % (statistics.median(ref) / dt) if ref else "-"
        extra = ""
        if "brutal" in name:
            extra = " (%.0f %% of the set rate)" % (100 * size / dt / (a.brutal_mbps * 1e6 / 8))
        qd = queue_drops.get((loss, name, who))
        print("| %g %% | %s | %s | %.1f | %.0f%s | %s |%s" % (
            loss, name, who, dt, size / dt / 1000, extra, ratio, " %.2f %% |" % (100 * statistics.median(qd)) if qd else ""))


if __name__ == "__main__":
    main()
