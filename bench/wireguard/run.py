#!/usr/bin/env python3
"""TCP upload through a WireGuard tunnel to Debian's wireguard-go, side by
side in one run: the core's wireguard proxy (a SOCKS5 client in front of
the mixed port) against wireguard-go as the client (the kernel's TCP over
its TUN interface), and the plain veth path without a tunnel. The clients
take turns within each of --rounds rounds (the order rotating), so a load
that comes and goes on the machine falls on all of them alike; each row is
the median over the rounds. Prints Gb/s, the CPU seconds per GiB of the
tunnel client and of the wireguard-go server, the machine's load before
and after, and the core's rate as a share of wireguard-go's (the median of
each round's share). With --loss, each tunnel client also carries
--loss-mib MiB while nftables drops that percentage of the tunnel's
datagrams both ways. With --base, an earlier core binary runs beside the
current one. Each core is started for its turn (after a first exchange,
so the handshake is not timed) and stopped after it: the cores share the
tunnel's key and address.
Runs as root; the server side lives in the namespace tests/e2e/test_wireguard.py
makes, and the wireguard-go client adds an interface to the host's
namespace for the run (removed at the end).

    python3 bench/wireguard/run.py --core build/test/core/NimbraCore [--base OLD] [--seconds 4] [--rounds 5]
        [--loss 2] [--loss-mib 64]
"""
import argparse
import importlib.util
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import harness  # noqa: E402
import test_wireguard as wgt  # noqa: E402

def tun_bench():
    """bench/tun/run.py, for its sink."""
    spec = importlib.util.spec_from_file_location("tun_bench", os.path.join(HERE, "..", "tun", "run.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod

# host port secs socks_port total [cc]: pushes for secs (or, with total > 0,
# that many bytes) through the SOCKS5 port (0: directly, with the kernel's
# congestion control cc when given), waits until the sink has them all,
# prints the bytes sent and the seconds taken.
SOURCE = r"""
import socket, struct, sys, time
host, port, secs, socks, total = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
if len(sys.argv) > 6:
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, sys.argv[6].encode())
    s.connect((host, port))
elif socks:
    s = socket.create_connection(("127.0.0.1", socks))
    s.sendall(b"\x05\x01\x00"); s.recv(2)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port)); s.recv(10)
else:
    s = socket.create_connection((host, port))
data = memoryview(bytearray(1 << 18))
n, start = 0, time.monotonic()
end = start + secs
while (n < total) if total else (time.monotonic() < end):
    s.sendall(data)
    n += len(data)
s.shutdown(socket.SHUT_WR)
s.recv(1)
print(n, time.monotonic() - start)
"""


def cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(*cmd):
    r = subprocess.run(list(cmd), capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd[0], r.stderr[-2000:]))
    return r


def load():
    return "%.1f %.1f %.1f on %d CPUs" % (os.getloadavg() + (os.cpu_count(),))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--seconds", type=float, default=4)
    ap.add_argument("--rounds", "--runs", type=int, default=5, dest="rounds",
                    help="rounds; in each every client takes one turn")
    ap.add_argument("--base", help="a second core binary (an earlier build) measured in the same run")
    ap.add_argument("--loss", type=int, default=2, help="percent of the tunnel's datagrams dropped (0: no loss rows)")
    ap.add_argument("--loss-mib", type=int, default=64, help="MiB each lossy transfer carries")
    args = ap.parse_args()
    cores = [("core wireguard proxy", args.core)]
    if args.base:
        cores.insert(0, ("base core wireguard proxy", args.base))
    core_priv, core_pub = wgt.genkey()
    go_priv, go_pub = wgt.genkey()
    ns = wgt.Namespace(core_pub)
    server = ns.procs[0].pid  # wireguard-go, exec'd by "ip netns exec"
    wgc = "wgb%d" % (os.getpid() % 100000)
    go = None
    print("load before: " + load(), flush=True)
    try:
        ns.exec("wg", "set", ns.wg, "peer", go_pub, "allowed-ips", "10.239.0.3/32")
        ns.serve([sys.executable, "-c", tun_bench().SINK, "0.0.0.0", "5001"])
        time.sleep(0.5)

        def push(host, pid=None, socks=0, total=0, cc=None):
            """(Gb/s, client CPU s per GiB, server CPU s per GiB)"""
            before = cpu(pid) if pid else 0
            sbefore = cpu(server)
            r = run(sys.executable, "-c", SOURCE, host, "5001", str(args.seconds), str(socks), str(total),
                    *([cc] if cc else []))
            n, secs = (float(x) for x in r.stdout.split())
            gib = n / (1 << 30)
            used = (cpu(pid) - before) if pid else 0
            return n * 8 / secs / 1e9, used / gib, (cpu(server) - sbefore) / gib

        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        go = subprocess.Popen(["wireguard-go", "-f", wgc], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        harness.until(lambda: subprocess.run(["wg", "show", wgc], capture_output=True).returncode == 0, 10, 0.05)
        key = os.path.join(ns.work, "go.key")
        with open(key, "w") as f:
            f.write(go_priv + "\n")
        run("wg", "set", wgc, "private-key", key, "peer", ns.pub, "endpoint", "%s:%d" % (ns.ns_ip, ns.port),
            "allowed-ips", wgt.TUN_SERVER + "/32")
        run("ip", "addr", "add", "10.239.0.3/32", "dev", wgc)
        run("ip", "link", "set", wgc, "mtu", "1380", "up")
        run("ip", "route", "add", wgt.TUN_SERVER + "/32", "dev", wgc)
        with open("/proc/sys/net/ipv4/tcp_congestion_control") as f:
            own_cc = f.read().strip()

        def lossy(f):
            # The tunnel's datagrams dropped at random both ways while f runs.
            ns.lose(args.loss, ns.port)
            try:
                return f()
            finally:
                ns.exec("nft", "delete", "table", "inet", "nimbra_loss")

        def with_core(binary, f):
            harness.CORE = binary
            mixed = harness.free_port()
            c = harness.Core(wgt.profile(mixed, ns, core_priv, ""))
            try:
                try:
                    wgt.echo(mixed, b"handshake")  # the handshake is not timed
                    return f(mixed, c.proc.pid)
                except (RuntimeError, OSError, AssertionError):
                    print(c.stderr()[-6000:])
                    raise
            finally:
                c.close()

        loss_bytes = args.loss_mib << 20
        loss_name = "%d MiB at %d%% loss" % (args.loss_mib, args.loss)
        # (label, measure): the clients of a round, in their order.
        clients = [("veth, no tunnel", lambda: push(ns.ns_ip)),
                   ("wireguard-go client", lambda: push(wgt.TUN_SERVER, go.pid))]
        if args.loss:
            # The kernel's own congestion control, and Cubic as the core's.
            for cc in dict.fromkeys([own_cc, "cubic"]):
                clients.append(("wireguard-go (%s), %s" % (cc, loss_name),
                                lambda cc=cc: lossy(lambda: push(wgt.TUN_SERVER, go.pid, 0, loss_bytes, cc))))
        for label, binary in cores:
            clients.append((label, lambda b=binary: with_core(b, lambda m, pid: push(wgt.TUN_SERVER, pid, m))))
            if args.loss:
                clients.append((label + ", " + loss_name, lambda b=binary: with_core(
                    b, lambda m, pid: lossy(lambda: push(wgt.TUN_SERVER, pid, m, loss_bytes)))))

        got = {label: [] for label, _ in clients}
        for rnd in range(args.rounds):
            k = rnd % len(clients)
            for label, measure in clients[k:] + clients[:k]:
                got[label].append(measure())
            print("round %d of %d, load %s" % (rnd + 1, args.rounds, load()), flush=True)

        print("%-48s %10s %18s %18s" % ("client", "Gb/s", "client CPU s/GiB", "server CPU s/GiB"))
        for label, _ in clients:
            g = got[label]
            gbps = statistics.median(x[0] for x in g)
            per = statistics.median(x[1] for x in g)
            srv = statistics.median(x[2] for x in g)
            print("%-48s %10.2f %18s %18.2f" % (label, gbps, "-" if label.startswith("veth") else "%.2f" % per, srv))
        go_rates = [x[0] for x in got["wireguard-go client"]]
        for label, _ in cores:
            share = statistics.median(c[0] / g for c, g in zip(got[label], go_rates))
            print("%s / wireguard-go client: %.2fx (median of the rounds' shares)" % (label, share))
        print("load after: " + load())
    finally:
        if go:
            harness.stop_procs([go])
        subprocess.run(["ip", "link", "del", wgc], capture_output=True)
        ns.close()


if __name__ == "__main__":
    main()
