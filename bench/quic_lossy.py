#!/usr/bin/env python3
"""Our QUIC and quic-go side by side on an impaired path, in one run.

Both stacks run as processes with one command line: our transport as
bench_quic_lossy_peer, quic-go 0.29 (Debian) as the interop tests' peer
(transport/quic/testdata/quicpeer, built here in GOPATH mode). Every
client reaches its server through the impairment relay of the e2e suite
(tests/e2e/impair.py, in a process of its own), with the same seed and
settings for each side: the k-th connection of either stack meets the same
losses, datagram for datagram.

Handshake cases dial --handshakes connections one after another and give,
per client/server pair, how many completed within the limit (20 s) and the
distribution of the times: the server's first datagram dropped, random
loss both ways, and random loss from server to client only. The pairs: our client and server, quic-go's, and the two
crossed (quic-go's client against our server shows our server's recovery,
ours against quic-go's server our client's).

Transfer cases send --mib MiB over one stream from client to server (a
sink that finishes the stream once it has read all) at 1 % and 5 % loss
both ways with 25 ms each way (50 ms RTT): rate, and each side's CPU
seconds per GiB.

Ratios are ours / quic-go's (times: lower is better; rates: higher is
better). Figures are printed, never asserted.

    python3 bench/quic_lossy.py --peer build/test/bench/bench_quic_lossy_peer \\
        [--seed 1] [--handshakes 50] [--mib 10] [--only handshakes|transfers] [--delay 25]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
import impair  # noqa: E402
from fixtures import MAKE_CERTS  # noqa: E402

LIMIT_S = 20


def build_quicgo(cache):
    """The quic-go peer's binary under cache, built when missing or older
    than its source."""
    src = os.path.join(ROOT, "transport", "quic", "testdata", "quicpeer", "main.go")
    out = os.path.join(cache, "quicpeer")
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(src):
        return out
    gopath = tempfile.mkdtemp(prefix="quicpeer-go-")
    os.makedirs(os.path.join(gopath, "src", "quicpeer"))
    shutil.copy(src, os.path.join(gopath, "src", "quicpeer", "main.go"))
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode:" + gopath,
               GOCACHE=os.path.join(cache, "gocache"))
    os.makedirs(cache, exist_ok=True)
    subprocess.run(["go", "build", "-o", out + ".new", "quicpeer"], cwd=gopath, env=env, check=True)
    os.replace(out + ".new", out)
    shutil.rmtree(gopath, ignore_errors=True)
    return out


def cpu_s(pid):
    """User and system CPU seconds of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, argv, port, sink):
        self.port = port
        cmd = argv + ["-mode", "server", "-addr", "127.0.0.1:%d" % port] + (["-sink"] if sink else [])
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # quic-go's peer prints nothing: it is ready once its port is bound.
        if not harness.until(lambda: _udp_bound(port) or self.proc.poll() is not None, 15):
            raise RuntimeError("server did not start: %s" % cmd)
        if self.proc.poll() is not None:
            raise RuntimeError("server exited: %s" % self.proc.stdout.read().decode(errors="replace"))

    def cpu(self):
        return cpu_s(self.proc.pid)

    def close(self):
        harness.end_owner(self.proc)


def _udp_bound(port):
    want = ":%04X " % port
    with open("/proc/net/udp") as f:
        return any(want in line[:30] for line in f)


def run_client(argv, args):
    """The client's output lines and its CPU seconds (from wait4)."""
    p = subprocess.Popen(argv + ["-mode", "client"] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.read().decode(errors="replace")
    _, _, ru = os.wait4(p.pid, 0)
    p.returncode = 0
    return out.splitlines(), ru.ru_utime + ru.ru_stime


def handshakes(client, server_argv, imp_up, imp_down, seed, n):
    srv = Server(server_argv, harness.free_port(socket.SOCK_DGRAM), sink=True)
    relay = impair.RelayProcess(("127.0.0.1", srv.port), seed=seed, up=imp_up, down=imp_down)
    try:
        lines, _ = run_client(client, ["-addr", "127.0.0.1:%d" % relay.port, "-dials", str(n), "-each",
                                       "-timeout", str(LIMIT_S)])
    finally:
        stats = relay.close()
        srv.close()
    times, failed = [], []
    for line in lines:
        parts = line.split()
        if parts and parts[0] == "handshake":
            times.append(float(parts[1]) / 1e3)
        elif parts and parts[0] == "failed":
            failed.append(line)
    return times, failed, stats


def transfer(client, server_argv, imp, seed, size):
    srv = Server(server_argv, harness.free_port(socket.SOCK_DGRAM), sink=True)
    relay = impair.RelayProcess(("127.0.0.1", srv.port), seed=seed, up=imp, down=imp)
    try:
        before = srv.cpu()
        start = time.monotonic()
        lines, client_cpu = run_client(client, ["-addr", "127.0.0.1:%d" % relay.port, "-sink", "-size", str(size),
                                                "-timeout", str(LIMIT_S)])
        took = time.monotonic() - start
        server_cpu = srv.cpu() - before
    finally:
        relay.close()
        srv.close()
    rate = None
    for line in lines:
        if line.startswith("bytes_per_s "):
            rate = float(line.split()[1])
    if rate is None:
        return None, took, "\n".join(lines[-3:])
    gib = size / (1 << 30)
    return rate, took, (client_cpu / gib, server_cpu / gib)


def describe(times, n):
    if not times:
        return "0/%d" % n
    s = sorted(times)
    return "%d/%d  median %.3f s  p90 %.3f s  slowest %.3f s  total %.2f s" % (
        len(s), n, statistics.median(s), s[min(len(s) - 1, int(len(s) * 0.9))], s[-1], sum(s))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--peer", required=True, help="bench_quic_lossy_peer")
    ap.add_argument("--quicgo", help="the quic-go peer (built from transport/quic/testdata/quicpeer when absent)")
    ap.add_argument("--seed", default="1")
    ap.add_argument("--handshakes", type=int, default=50)
    ap.add_argument("--mib", type=int, default=10)
    ap.add_argument("--delay", type=float, default=25.0, help="ms each way")
    ap.add_argument("--only", choices=["handshakes", "transfers"])
    ap.add_argument("--losses", default="10,30", help="handshake loss percentages, both ways")
    ap.add_argument("--down-losses", default="30", help="handshake loss percentages, server to client only")
    ap.add_argument("--transfer-losses", default="1,5")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="quic_lossy_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
    ours = [os.path.abspath(args.peer)]
    go = [args.quicgo or build_quicgo(os.path.join(os.path.dirname(os.path.abspath(args.peer)), "quic-lossy-go"))]
    servers = {
        "ours": ours + ["-cert", os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")],
        "quic-go": go + ["-cert", os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")],
    }
    clients = {
        "ours": ours + ["-insecure", "-name", "localhost"],
        "quic-go": go + ["-ca", os.path.join(pki, "ca.pem"), "-name", "localhost"],
    }
    pairs = [("ours", "ours"), ("quic-go", "quic-go"), ("quic-go", "ours"), ("ours", "quic-go")]
    delay = "delay=%g" % args.delay
    print("seed %s, %g ms each way, load %.1f" % (args.seed, args.delay, os.getloadavg()[0]))
    try:
        if args.only != "transfers":
            cases = [("the server's first datagram dropped", delay, delay + ",drop-nth=1", args.handshakes)]
            for loss in (float(x) for x in args.losses.split(",")):
                imp = "%s,drop=%g" % (delay, loss / 100)
                cases.append(("%g %% loss both ways" % loss, imp, imp, args.handshakes))
            for loss in (float(x) for x in args.down_losses.split(",") if x):
                cases.append(("%g %% loss server to client only" % loss, delay,
                              "%s,drop=%g" % (delay, loss / 100), args.handshakes))
            for name, up, down, n in cases:
                print("\nhandshakes, %s (%d dials, limit %d s)" % (name, n, LIMIT_S))
                res = {}
                for c, s in pairs:
                    times, failed, stats = handshakes(clients[c], servers[s], up, down, args.seed, n)
                    res[(c, s)] = times
                    print("  %-8s -> %-8s %s  (datagrams up %d, down %d)" % (
                        c, s, describe(times, n), stats["up"]["received"], stats["down"]["received"]))
                    for f in failed[:3]:
                        print("      " + f)
                a, b = res[("ours", "ours")], res[("quic-go", "quic-go")]
                if a and b:
                    print("  ratio ours/quic-go: median %.2f, slowest %.2f, total %.2f" % (
                        statistics.median(a) / statistics.median(b), max(a) / max(b), sum(a) / sum(b)))
                a = res[("quic-go", "ours")]
                if a and b:
                    print("  ratio quic-go client to our server / quic-go's: median %.2f, slowest %.2f" % (
                        statistics.median(a) / statistics.median(b), max(a) / max(b)))
                a = res[("ours", "quic-go")]
                if a and b:
                    print("  ratio our client to quic-go's server / quic-go's: median %.2f, slowest %.2f" % (
                        statistics.median(a) / statistics.median(b), max(a) / max(b)))
        if args.only != "handshakes":
            size = args.mib << 20
            for loss in (float(x) for x in args.transfer_losses.split(",")):
                imp = "%s,drop=%g" % (delay, loss / 100)
                print("\ntransfer, %d MiB client to server, %g %% loss both ways, %g ms RTT" % (
                    args.mib, loss, 2 * args.delay))
                rates = {}
                for side in ("ours", "quic-go"):
                    rate, took, extra = transfer(clients[side], servers[side], imp, args.seed, size)
                    if rate is None:
                        print("  %-8s failed after %.1f s: %s" % (side, took, extra))
                        continue
                    rates[side] = rate
                    print("  %-8s %.3f MB/s (%.1f s)  CPU s/GiB client %.1f, server %.1f" % (
                        side, rate / 1e6, size / rate, extra[0], extra[1]))
                if len(rates) == 2:
                    print("  ratio ours/quic-go: %.2f" % (rates["ours"] / rates["quic-go"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
