#!/usr/bin/env python3
"""The REST controller under a tracked-connection load, side by side with
nginx in one run.

With --conns idle proxied connections held through the core's mixed port
(each tracked by the engine), it measures: GET /connections latency and
reply size; requests per second of GET /version against nginx serving a file
of the same bytes (wrk, 2 threads, 50 connections, both on this machine);
and the core's CPU per message of the /connections WebSocket stream at one
message per second, net of the same time idle. Figures are printed, never
asserted.

    python3 bench/rest_compare.py [--build build/test] [--conns 9000]

Needs wrk and nginx (`scripts/install-deps.sh --bench`).
"""
import argparse
import base64
import http.client
import os
import re
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=20.0):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.perf_counter()
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    took = time.perf_counter() - start
    c.close()
    return r.status, body, took


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t2", "-c50", f"-d{seconds}s", url], capture_output=True, text=True,
                         check=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def ws_messages(port, seconds):
    """Counts the whole messages of /connections in `seconds` (a minimal
    client: the stream only sends, unmasked, and never fragments)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /connections?interval=1000 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, buf = buf.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise RuntimeError("no WebSocket upgrade: " + head.decode(errors="replace"))
    n = 0
    end = time.time() + seconds
    while True:
        while len(buf) >= 2:
            ln = buf[1] & 0x7F
            at = 2
            if ln == 126:
                if len(buf) < 4:
                    break
                ln, at = struct.unpack(">H", buf[2:4])[0], 4
            elif ln == 127:
                if len(buf) < 10:
                    break
                ln, at = struct.unpack(">Q", buf[2:10])[0], 10
            if len(buf) < at + ln:
                break
            n += 1
            buf = buf[at + ln:]
        left = end - time.time()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
    s.close()
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build", "test"))
    ap.add_argument("--core")
    ap.add_argument("--loadgen")
    # Two descriptors per proxied connection in the core: 9,000 fit a limit of 20,000.
    ap.add_argument("--conns", type=int, default=9000)
    ap.add_argument("--wrk-seconds", type=int, default=5)
    ap.add_argument("--ws-seconds", type=int, default=10)
    args = ap.parse_args()
    core = args.core or os.path.join(args.build, "core", "NimbraCore")
    loadgen = args.loadgen or os.path.join(args.build, "bench", "bench_compare_loadgen")
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"{tool} is missing: scripts/install-deps.sh --bench")
    need = args.conns * 2 + 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(need, hard)), hard))
        if hard < need:
            raise ValueError
    except (ValueError, OSError):
        sys.exit(f"RLIMIT_NOFILE must allow {need} descriptors")

    work = tempfile.mkdtemp(prefix="rest-bench-")
    procs = []
    try:
        sink = subprocess.Popen([loadgen, "sink"], stdout=subprocess.PIPE, text=True)
        procs.append(sink)
        sink_port = int(sink.stdout.readline().split()[1])

        mixed, api = free_port(), free_port()
        home = os.path.join(work, "home")
        os.makedirs(home)
        profile = os.path.join(work, "profile.yaml")
        with open(profile, "w") as f:
            f.write(f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nlog-level: warning\n"
                    "rules:\n  - MATCH,DIRECT\n")
        drv = subprocess.Popen([sys.executable, os.path.join(REPO, "tools", "driver.py"), "--core", core, "--home",
                                home, "--profile", profile, "--quiet-log"], env=dict(os.environ, NIMBRA_HOME=home),
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(drv)
        wait_port(api)
        wait_port(mixed)
        kids = subprocess.run(["pgrep", "-P", str(drv.pid)], capture_output=True, text=True).stdout.split()
        core_pid = int(kids[0])

        idle = subprocess.Popen([loadgen, "idle", f"127.0.0.1:{mixed}", f"127.0.0.1:{sink_port}", str(args.conns)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(idle)
        ready = idle.stdout.readline().split()
        if not ready or ready[0] != "READY":
            raise RuntimeError("the idle connections did not open")
        opened = int(ready[1])
        deadline = time.time() + 30
        while time.time() < deadline:
            _, body, _ = get(api, "/connections")
            if body.count(b'"id"') >= opened:
                break
            time.sleep(0.5)
        tracked = body.count(b'"id"')

        lat = []
        size = 0
        for _ in range(10):
            status, body, took = get(api, "/connections")
            lat.append(took * 1000)
            size = len(body)

        status, version, _ = get(api, "/version")
        nginx_port = free_port()
        root = os.path.join(work, "www")
        os.makedirs(root)
        with open(os.path.join(root, "version"), "wb") as f:
            f.write(version)
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; worker_processes 1; pid {work}/nginx.pid; error_log {work}/nginx.err;
events {{ worker_connections 1024; }}
http {{ access_log off; server {{ listen 127.0.0.1:{nginx_port}; root {root};
  location = /version {{ default_type application/json; }} }} }}
""")
        ngx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
        procs.append(ngx)
        wait_port(nginx_port)
        core_rps = wrk(f"http://127.0.0.1:{api}/version", args.wrk_seconds)
        nginx_rps = wrk(f"http://127.0.0.1:{nginx_port}/version", args.wrk_seconds)

        c0 = cpu_seconds(core_pid)
        time.sleep(args.ws_seconds)
        idle_cpu = cpu_seconds(core_pid) - c0
        c0 = cpu_seconds(core_pid)
        msgs = ws_messages(api, args.ws_seconds)
        ws_cpu = cpu_seconds(core_pid) - c0

        print(f"idle proxied connections: {opened} opened, {tracked} tracked")
        print(f"GET /connections: median {statistics.median(lat):.1f} ms, max {max(lat):.1f} ms, {size} bytes")
        print(f"GET /version: core {core_rps:.0f} req/s, nginx {nginx_rps:.0f} req/s "
              f"({core_rps / nginx_rps if nginx_rps else 0:.2f}x nginx)")
        per = (ws_cpu - idle_cpu) / msgs * 1000 if msgs else 0.0
        print(f"/connections WebSocket: {msgs} messages in {args.ws_seconds} s, "
              f"{per:.1f} ms CPU per message (net of {idle_cpu * 1000:.0f} ms idle)")
        idle.stdin.write("\n")
        idle.stdin.flush()
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
