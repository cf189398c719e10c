#!/usr/bin/env python3
"""The ssh proxy type against `ssh -W` through the same Debian sshd, in one run.

Single-stream download throughput from a loopback source (core: SOCKS5 on its
mixed port, out through the ssh adapter; peer: OpenSSH's client with -W), and
channels opened per second through the core's one shared SSH connection
(sequential SOCKS5 connects, one byte echoed each) next to `ssh -W`
connections per second to the same sshd and echo, with the median time per
connection of each and of the echo reached directly. The echo runs in a
process of its own, so that its accepts never wait on this interpreter's lock.
Figures are printed, never asserted.

    python3 bench/ssh_compare.py --core build/test/core/NimbraCore [--mib 256]
"""
import argparse
import os
import pwd
import socket
import subprocess
import sys
import statistics
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
import harness  # noqa: E402
from test_ssh import Sshd  # noqa: E402


def source(size):
    """Sends `size` bytes to every connection, then closes it."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    chunk = b"\x5a" * (1 << 20)

    def serve(c):
        try:
            left = size
            while left > 0:
                n = c.send(chunk[:min(left, len(chunk))])
                left -= n
        except OSError:
            pass
        c.close()

    def loop():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            if size == 0:  # echo one byte
                threading.Thread(target=lambda c=c: (c.sendall(c.recv(1)), c.close()), daemon=True).start()
            else:
                threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv


# One byte echoed per connection, single-threaded, in a child process.
ECHO = r"""
import selectors, socket, sys
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(512)
srv.setblocking(False)
print(srv.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(srv, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is srv:
            try:
                c, _ = srv.accept()
            except BlockingIOError:
                continue
            c.setblocking(False)
            sel.register(c, selectors.EVENT_READ)
        else:
            c = key.fileobj
            try:
                b = c.recv(1)
                if b:
                    c.send(b)
            except OSError:
                pass
            sel.unregister(c)
            c.close()
"""


def echo_process():
    p = subprocess.Popen([sys.executable, "-c", ECHO], stdout=subprocess.PIPE)
    return p, int(p.stdout.readline())


def timed(n, once):
    """Runs once() n times; returns (connections per second, median ms)."""
    times = []
    t0 = time.perf_counter()
    for _ in range(n):
        t = time.perf_counter()
        once()
        times.append(time.perf_counter() - t)
    return n / (time.perf_counter() - t0), statistics.median(times) * 1e3


def drain(read):
    total = 0
    t0 = time.perf_counter()
    while True:
        b = read(1 << 20)
        if not b:
            break
        total += len(b)
    return total, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--channels", type=int, default=2000)
    ap.add_argument("--ssh-connections", type=int, default=50)
    args = ap.parse_args()
    harness.CORE = args.core
    work = "/tmp/nimbra_ssh_bench_%d" % os.getpid()
    os.makedirs(work)
    sshd = Sshd(work)
    user = pwd.getpwuid(os.getuid()).pw_name
    size = args.mib << 20
    src = source(size)
    echo_proc, echo_port = echo_process()
    mixed = harness.free_port()
    prof = """
mixed-port: {mixed}
mode: rule
log-level: warning
proxies:
  - name: s
    type: ssh
    server: 127.0.0.1
    port: {port}
    username: {user}
    private-key: |
{pem}    host-key: ["{host}"]
rules:
  - MATCH,s
""".format(mixed=mixed, port=sshd.port, user=user, host=sshd.pub("host"),
           pem="".join("      " + l + "\n" for l in sshd.key("client").splitlines()))
    core = harness.Core(prof)
    try:
        s = harness.socks5_connect(mixed, "127.0.0.1", src.getsockname()[1], timeout=60)
        got, dt = drain(s.recv)
        s.close()
        core_mibs = got / dt / (1 << 20)

        key = os.path.join(sshd.dir, "client")
        cmd = ["ssh", "-q", "-i", key, "-p", str(sshd.port), "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
               "-W", "127.0.0.1:%d" % src.getsockname()[1], "%s@127.0.0.1" % user]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.PIPE)
        got2, dt2 = drain(p.stdout.read1)
        p.kill()
        p.wait()
        ssh_mibs = got2 / dt2 / (1 << 20) if dt2 > 0 else 0

        def direct():
            c = socket.create_connection(("127.0.0.1", echo_port))
            c.sendall(b"x")
            harness.recv_exact(c, 1)
            c.close()

        def channel():
            c = harness.socks5_connect(mixed, "127.0.0.1", echo_port)
            c.sendall(b"x")
            harness.recv_exact(c, 1)
            c.close()

        def ssh_w():
            w = subprocess.run(cmd[:-3] + ["-W", "127.0.0.1:%d" % echo_port, cmd[-1]], input=b"x",
                               stdout=subprocess.PIPE, check=True)
            assert w.stdout == b"x", w.stdout

        for once in (direct, channel):  # warm-up
            for _ in range(50):
                once()
        d_rate, d_ms = timed(args.channels, direct)
        c_rate, c_ms = timed(args.channels, channel)
        w_rate, w_ms = timed(args.ssh_connections, ssh_w)

        print("single stream, %d MiB (ssh -W includes its own handshake):" % args.mib)
        print("  core ssh adapter   %8.1f MiB/s  (%d bytes)" % (core_mibs, got))
        print("  ssh -W             %8.1f MiB/s  (%d bytes)" % (ssh_mibs, got2))
        print("sequential connections, 1-byte echo each:")
        print("  %-40s %8s %12s" % ("path", "conn/s", "median ms"))
        print("  %-40s %8.0f %12.3f" % ("echo directly (no SSH)", d_rate, d_ms))
        print("  %-40s %8.0f %12.3f" % ("core: channel on its one SSH connection", c_rate, c_ms))
        print("  %-40s %8.1f %12.3f" % ("ssh -W (a connection each)", w_rate, w_ms))
        print("core channels / ssh -W connections: %.1fx" % (c_rate / w_rate))
    finally:
        core.close()
        sshd.stop()
        src.close()
        echo_proc.kill()
        echo_proc.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
