#!/usr/bin/env python3
"""Side-by-side loopback comparison of the core against other SOCKS5 proxies.

Runs, in one go and against one data sink: no proxy (client straight to the
sink), a plain two-thread forwarder (the practical ceiling of a user-space
relay), the core (mixed port, everything DIRECT), microsocks, dante-server
and v2ray (SOCKS inbound, freedom outbound). For each it measures
single-stream and 8-stream throughput, sequential short connections per
second with the median, 90th and 99th percentile time of one (connect,
SOCKS5 handshake to an IPv4 literal, 1-byte echo, close), resident memory and descriptors per idle
proxied connection, how many idle proxied connections it holds (--idle-check) with its descriptors
limited to --fd-limit, CPU
seconds per GiB relayed and system calls per proxied connection (strace -c -f
over --syscall-conns connections, each a SOCKS5 handshake, one byte each way
and a close), then prints one table with every figure as an absolute value, as a
ratio to "no proxy" and as a ratio to v2ray. Figures are printed, never
asserted.

    python3 bench/compare/run.py [--build build/benchcmp-rel] [--core PATH]

--perf profiles the core alone (perf record -g) during each figure and
prints the top symbols; its figures are skewed by the profiler.
--baseline PATH measures another core executable (e.g. the build before a
change, or one built with -DNIMBRA_IO_URING=ON) as target "baseline" (or
--baseline-name) in the same run, right after the core. --figures picks
groups of figures (streams, conns, idle, syscalls); --rounds N measures
every target N times, interleaved (core, baseline, ..., core, baseline, ...),
and prints the median of each figure over the rounds, so a loaded machine
shifts both builds alike. The set-up comparison of the two Asio backends:

    python3 bench/compare/run.py --core build/h-epoll/core/NimbraCore \
        --baseline build/h-uring/core/NimbraCore --baseline-name io_uring \
        --figures conns,syscalls --rounds 5 --only "no proxy,core,io_uring,microsocks,v2ray"
"""
import argparse
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
MIB = 1 << 20
GIB = 1 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode} before listening on {port}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def read_port_line(proc):
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "PORT":
        raise RuntimeError(f"unexpected first line {line!r}")
    return int(line[1])


# ---- process figures ----

def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children(p))
    return out


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2:].split()  # fields from 3 (state) on


def cpu_seconds(root):
    """utime+stime of a process tree; reaped children count through cutime."""
    total = 0
    for p in tree(root):
        try:
            f = stat_fields(p)
        except OSError:
            continue
        total += sum(int(x) for x in f[11:15])  # utime stime cutime cstime
    return total / CLK_TCK


def rss_kib(root):
    total = 0
    for p in tree(root):
        try:
            total += int(stat_fields(p)[21]) * PAGE_KIB
        except OSError:
            pass
    return total


def pss_kib(root):
    total = 0
    for p in tree(root):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def fd_count(root):
    total = 0
    for p in tree(root):
        try:
            total += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return total


def parse_strace_summary(path):
    """(total calls, [(calls, name)] by calls) from strace -c output."""
    total, rows = 0, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[3].isdigit():
                continue
            if parts[-1] == "total":
                total = int(parts[3])
            else:
                rows.append((int(parts[3]), parts[-1]))
    rows.sort(reverse=True)
    return total, rows


# ---- targets ----

class Target:
    """A proxy under test: start() returns the SOCKS port, pid() the measured process."""

    def __init__(self, name, work):
        self.name = name
        self.work = work
        self.procs = []
        self.log = None

    def log_tail(self, lines=15):
        if not self.log or not os.path.exists(self.log):
            return ""
        with open(self.log, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def spawn(self, argv, **kw):
        self.log = os.path.join(self.work, self.name.replace(" ", "_") + ".log")
        log = open(self.log, "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=kw.pop("stdout", log),
                             stderr=log, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def pid(self):
        return self.procs[0].pid

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(timeout=8)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


class NoProxy(Target):
    def start(self):
        return None

    def pid(self):
        return None


class Forwarder(Target):
    def __init__(self, name, work, loadgen):
        super().__init__(name, work)
        self.loadgen = loadgen

    def start(self):
        p = self.spawn([self.loadgen, "fwd"], stdout=subprocess.PIPE, text=True)
        return read_port_line(p)


class Core(Target):
    def __init__(self, name, work, core):
        super().__init__(name, work)
        self.core = core

    def start(self):
        port = free_port()
        home = os.path.join(self.work, "core-home")
        os.makedirs(home, exist_ok=True)
        profile = os.path.join(self.work, "core-profile.yaml")
        with open(profile, "w") as f:
            f.write(f"mixed-port: {port}\nallow-lan: false\nmode: rule\nlog-level: warning\n"
                    "rules:\n  - MATCH,DIRECT\n")
        env = dict(os.environ, NIMBRA_HOME=home)
        drv = self.spawn([sys.executable, os.path.join(REPO, "tools", "driver.py"), "--core", self.core,
                          "--home", home, "--profile", profile, "--quiet-log"], env=env)
        wait_port(port, drv)
        kids = children(drv.pid)
        if len(kids) != 1:
            raise RuntimeError(f"driver has children {kids}, expected the core alone")
        self.core_pid = kids[0]
        return port

    def pid(self):
        return self.core_pid


class Microsocks(Target):
    def start(self):
        port = free_port()
        p = self.spawn(["microsocks", "-i", "127.0.0.1", "-p", str(port)])
        wait_port(port, p)
        return port


class Dante(Target):
    def start(self):
        port = free_port()
        conf = os.path.join(self.work, "danted.conf")
        with open(conf, "w") as f:
            f.write(f"""logoutput: stderr
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 log: error }}
socks pass {{ from: 127.0.0.0/8 to: 127.0.0.0/8 log: error }}
""")
        p = self.spawn(["danted", "-f", conf, "-p", os.path.join(self.work, "danted.pid")])
        wait_port(port, p)
        return port


class V2ray(Target):
    def start(self):
        port = free_port()
        conf = os.path.join(self.work, "v2ray.json")
        with open(conf, "w") as f:
            json.dump({
                "log": {"loglevel": "warning"},
                "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks",
                              "settings": {"auth": "noauth", "udp": False}}],
                "outbounds": [{"protocol": "freedom"}],
            }, f)
        p = self.spawn(["v2ray", "-config", conf])
        wait_port(port, p)
        return port


# ---- measuring ----

class Runner:
    def __init__(self, args, sink_port):
        self.args = args
        self.sink = f"127.0.0.1:{sink_port}"

    def loadgen(self, *argv, timeout=120):
        out = subprocess.run([self.args.loadgen, *map(str, argv)], capture_output=True, text=True,
                             timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"loadgen {' '.join(map(str, argv))}: {out.stdout.strip()} {out.stderr.strip()}")
        return dict(kv.split("=") for kv in out.stdout.split())

    def stream(self, proxy, streams, each):
        r = self.loadgen("stream", proxy, self.sink, streams, each)
        return int(r["bytes"]) / MIB / float(r["seconds"]), int(r["bytes"])

    def conns(self, proxy):
        r = self.loadgen("conns", proxy, self.sink, self.args.conn_seconds)
        return (int(r["conns"]) / float(r["seconds"]), int(r["conns"]), float(r["p50_us"]), float(r["p90_us"]),
                float(r["p99_us"]))

    def settle(self, pid, fds, seconds=30.0):
        """Waits until the proxy is back to `fds` descriptors (the idle runs
        before leave it closing thousands of connections, whose calls would
        otherwise be counted as the next figure's)."""
        end = time.monotonic() + seconds
        while fd_count(pid) > fds + 4 and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(0.5)

    def syscalls(self, proxy, pid):
        """System calls per connection in the proxy's processes, strace -c -f."""
        out = os.path.join(self.args.work, "strace.txt")
        tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out] +
                                  [a for p in tree(pid) for a in ("-p", str(p))],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # attached to every thread before the first connection
        try:
            r = self.loadgen("conns", proxy, self.sink, 300, self.args.syscall_conns, timeout=600)
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=60)
        total, rows = parse_strace_summary(out)
        n = int(r["conns"])
        return (total / n if n else None), [(c / n, name) for c, name in rows[:12]] if n else []

    def idle(self, proxy, pid):
        before, before_pss = rss_kib(pid), pss_kib(pid)
        before_fds = fd_count(pid)
        p = subprocess.Popen([self.args.loadgen, "idle", proxy, self.sink, str(self.args.idle)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline().split()
            if line[:1] != ["READY"] or int(line[1]) != self.args.idle:
                raise RuntimeError(f"idle connections: {line}")
            time.sleep(0.3)  # let lazily made per-connection state settle
            after, after_pss = rss_kib(pid), pss_kib(pid)
            after_fds = fd_count(pid)
        finally:
            p.stdin.write("\n")
            p.stdin.flush()
            p.wait(timeout=30)
        n = self.args.idle
        return (after - before) / n, (after_pss - before_pss) / n, (after_fds - before_fds) / n

    def idle_limit(self, proxy, pid):
        """Idle proxied connections held with the proxy's processes limited to
        --fd-limit descriptors (the client and the sink are processes of their
        own): (held, wanted)."""
        for p in tree(pid):
            try:
                resource.prlimit(p, resource.RLIMIT_NOFILE, (self.args.fd_limit, self.args.fd_limit))
            except OSError:
                pass
        want = self.args.idle_check
        p = subprocess.Popen([self.args.loadgen, "idle", proxy, self.sink, str(want)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = p.stdout.readline().split()
            held = int(line[1]) if line[:1] == ["READY"] else 0
        finally:
            p.stdin.write("\n")
            p.stdin.flush()
            p.wait(timeout=120)
        return held, want

    def measure(self, target):
        port = target.start()
        proxy = "none" if port is None else f"127.0.0.1:{port}"
        pid = target.pid()
        fig = {}
        want = self.args.figures
        try:
            fds0 = fd_count(pid) if pid else 0
            cpu0 = cpu_seconds(pid) if pid else 0
            if "streams" in want:
                fig["single"], b1 = self.profiled(target, "single",
                                                  lambda: self.stream(proxy, 1, self.args.single_bytes))
                fig["multi"], b8 = self.profiled(target, "multi", lambda: self.stream(proxy, 8, self.args.multi_bytes))
                if pid:
                    fig["cpu"] = (cpu_seconds(pid) - cpu0) / ((b1 + b8) / GIB)
            if "conns" in want:
                cpu0 = cpu_seconds(pid) if pid else 0
                fig["conns"], count, fig["conn_p50"], fig["conn_p90"], fig["conn_p99"] = self.profiled(
                    target, "conns", lambda: self.conns(proxy))
                if pid and count:
                    fig["conn_cpu"] = (cpu_seconds(pid) - cpu0) / count * 1e6
            # The baseline for settle(): after the connections above, every
            # worker has made its lazily created per-context state (Asio's
            # io_uring backend opens a worker's ring on its first socket).
            fds0 = fd_count(pid) if pid else 0
            if pid and "idle" in want:
                fig["mem"], fig["mem_pss"], fig["fds"] = self.idle(proxy, pid)
                if self.args.idle_check:
                    fig["idle_held"], fig["idle_want"] = self.idle_limit(proxy, pid)
            if pid and "syscalls" in want and self.args.syscall_conns and shutil.which("strace"):
                self.settle(pid, fds0)
                fig["syscalls"], fig["syscall_rows"] = self.syscalls(proxy, pid)
        finally:
            target.stop()
        return fig

    def profiled(self, target, figure, fn):
        if not self.args.perf or target.name != "core":
            return fn()
        data = os.path.join(self.args.work, f"perf-{figure}.data")
        perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o", data, "-p", str(target.pid())],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        try:
            return fn()
        finally:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=60)
            rep = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,symbol",
                                  "--stdio", "--percent-limit", "1", "-g", "none"],
                                 capture_output=True, text=True)
            print(f"--- perf, core, {figure}: top symbols (self time)")
            for line in rep.stdout.splitlines():
                if line.strip() and not line.startswith("#"):
                    print("   " + " ".join(line.split()[:4]))


FIGURES = [
    ("single", "single stream, MiB/s"),
    ("multi", "8 streams, MiB/s"),
    ("conns", "sequential connections/s"),
    ("conn_p50", "us per connection, median"),
    ("conn_p90", "us per connection, p90"),
    ("conn_p99", "us per connection, p99"),
    ("mem", "KiB per idle connection"),
    ("cpu", "CPU seconds per GiB"),
    ("conn_cpu", "CPU us per connection"),
    ("syscalls", "system calls per conn"),
    ("fds", "descriptors per idle conn"),
]


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}"


def print_table(results, cores=("core",)):
    base = results.get("no proxy", {})
    v2 = results.get("v2ray", {})
    print(f"\n{'figure':<26} {'target':<12} {'absolute':>10} {'x no proxy':>11} {'x v2ray':>8}")
    for key, title in FIGURES:
        if all(fig.get(key) is None for fig in results.values()):
            continue  # a figure group left out (--figures)
        for name, fig in results.items():
            v = fig.get(key)
            absolute = "-" if v is None else f"{v:.2f}" if v < 100 else f"{v:.0f}"
            print(f"{title:<26} {name:<12} {absolute:>10} {ratio(v, base.get(key)):>11} {ratio(v, v2.get(key)):>8}")
        print()
    if "danted" in results and "mem_pss" in results["danted"]:
        print("danted forks worker processes; its memory above is summed RSS. "
              f"Summed PSS: {results['danted']['mem_pss']:.2f} KiB per idle connection.")
    held = [(name, fig) for name, fig in results.items() if "idle_held" in fig]
    if held:
        print(f"idle proxied connections held under {held[0][1]['idle_want']} asked, "
              "the proxy limited to the --fd-limit descriptors:")
        print("   " + ", ".join(f"{name} {fig['idle_held']}" for name, fig in held))
    for name in cores:
        fig = results.get(name, {})
        if fig.get("syscall_rows"):
            print(f"{name}: system calls per connection, most frequent first")
            print("   " + ", ".join(f"{call} {per:.2f}" for per, call in fig["syscall_rows"]))
    for name in cores:
        core = results.get(name)
        if not core:
            continue
        ms = results.get("microsocks", {})
        print(f"\nTargets for {name} (reported, not asserted):")
        checks = [("single", ">=", 2.0, "x v2ray", v2), ("multi", ">=", 2.0, "x v2ray", v2),
                  ("conns", ">=", 3.0, "x v2ray", v2), ("conns", ">", 1.0, "x microsocks", ms),
                  ("conn_cpu", "<=", 250.0, "us", None), ("conn_cpu", "<", 1.0, "x microsocks", ms),
                  ("syscalls", "<=", 30.0, "calls", None), ("fds", "<=", 2.0, "fds", None),
                  ("mem", "<=", 12.0, "KiB", None), ("cpu", "<=", 0.5, "x v2ray", v2),
                  ("idle_held", ">=", float(core.get("idle_want", 0)), "conns", None)]
        for key, op, want, unit, base_fig in checks:
            if key not in core or (base_fig is not None and not base_fig.get(key)):
                continue
            got = core[key] if base_fig is None else core[key] / base_fig[key]
            ok = {">=": got >= want, ">": got > want, "<=": got <= want, "<": got < want}[op]
            title = next((t for k, t in FIGURES if k == key), "idle conns under fd limit")
            print(f"  {title:<26} {got:7.2f} {unit:<12} target {op} {want:<5} {'met' if ok else 'MISSED'}")
        if "conn_p50" in core and ms.get("conn_p50") and results.get("no proxy", {}).get("conn_p50"):
            base = results["no proxy"]["conn_p50"]
            added, ms_added = core["conn_p50"] - base, ms["conn_p50"] - base
            ok = added <= ms_added
            print(f"  {'added us per conn, median':<26} {added:7.2f} {'us':<12} target <= microsocks' "
                  f"{ms_added:.2f} {'met' if ok else 'MISSED'}")


def median_of_rounds(rounds):
    """Each figure's median over the rounds that have it; per-call rows from
    the round whose total is the median."""
    out = {}
    keys = {k for r in rounds for k in r if k != "syscall_rows"}
    for k in keys:
        vals = sorted(r[k] for r in rounds if r.get(k) is not None)
        if vals:
            out[k] = vals[len(vals) // 2] if len(vals) % 2 else (vals[len(vals) // 2 - 1] + vals[len(vals) // 2]) / 2
    with_rows = sorted((r for r in rounds if r.get("syscall_rows")), key=lambda r: r["syscalls"])
    if with_rows:
        out["syscall_rows"] = with_rows[len(with_rows) // 2]["syscall_rows"]
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build", "benchcmp-rel"))
    ap.add_argument("--core", help="NimbraCore executable (default <build>/core/NimbraCore)")
    ap.add_argument("--loadgen", help="load generator (default <build>/bench/bench_compare_loadgen)")
    ap.add_argument("--single-bytes", type=int, default=2 * GIB)
    ap.add_argument("--multi-bytes", type=int, default=256 * MIB, help="bytes per stream of the 8")
    ap.add_argument("--conn-seconds", type=float, default=2.0)
    ap.add_argument("--idle", type=int, default=1000, help="idle connections held at once (9000 fits 20,000 descriptors at 2 each)")
    ap.add_argument("--idle-check", type=int, default=9000,
                    help="idle connections the proxy must hold under --fd-limit descriptors (0: skip)")
    ap.add_argument("--fd-limit", type=int, default=20000, help="descriptor limit of the proxy for --idle-check")
    ap.add_argument("--syscall-conns", type=int, default=1000, help="connections counted under strace (0: skip)")
    ap.add_argument("--only", help="comma-separated target names")
    ap.add_argument("--perf", action="store_true", help="profile the core alone with perf record -g")
    ap.add_argument("--baseline", help="another core executable, measured as target 'baseline'")
    ap.add_argument("--baseline-name", default="baseline", help="target name of --baseline (e.g. io_uring)")
    ap.add_argument("--figures", default="streams,conns,idle,syscalls",
                    help="comma-separated groups of figures: streams, conns, idle, syscalls")
    ap.add_argument("--rounds", type=int, default=1, help="measure every target this many times, interleaved; "
                    "the table shows each figure's median")
    args = ap.parse_args()
    args.figures = set(args.figures.split(","))
    args.core = args.core or os.path.join(args.build, "core", "NimbraCore")
    args.loadgen = args.loadgen or os.path.join(args.build, "bench", "bench_compare_loadgen")

    # N idle connections need about 2N descriptors in the proxy and N in the
    # load generator and in the sink; every child inherits the raised limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    args.work = tempfile.mkdtemp(prefix="benchcmp-")
    sink = subprocess.Popen([args.loadgen, "sink"], stdout=subprocess.PIPE, text=True)
    sink_port = read_port_line(sink)
    runner = Runner(args, sink_port)

    targets = [NoProxy("no proxy", args.work), Forwarder("forwarder", args.work, args.loadgen),
               Core("core", args.work, args.core)]
    if args.baseline:
        targets.append(Core(args.baseline_name, args.work, args.baseline))
    targets += [Microsocks("microsocks", args.work),
               Dante("danted", args.work), V2ray("v2ray", args.work)]
    if args.perf:
        targets = [t for t in targets if isinstance(t, Core)]
    if args.only:
        wanted = args.only.split(",")
        targets = [t for t in targets if t.name in wanted]
    external = {Microsocks: "microsocks", Dante: "danted", V2ray: "v2ray"}
    for t in list(targets):
        program = external.get(type(t))
        if program and shutil.which(program) is None:
            print(f"skipping {t.name}: {program} is not installed", file=sys.stderr)
            targets.remove(t)

    print(f"load average at start: {os.getloadavg()[0]:.2f} on {os.cpu_count()} CPUs; "
          f"single stream {args.single_bytes // MIB} MiB, 8 streams x {args.multi_bytes // MIB} MiB, "
          f"{args.conn_seconds:g} s of connections, {args.idle} idle connections; "
          f"figures: {','.join(sorted(args.figures))}")
    rounds = {t.name: [] for t in targets}
    started = time.monotonic()
    try:
        for k in range(args.rounds):
            for t in targets:
                t0 = time.monotonic()
                t.procs = []
                try:
                    fig = runner.measure(t)
                except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
                    print(f"{t.name}: failed: {e}\n{t.log_tail()}", file=sys.stderr)
                    fig = {}
                rounds[t.name].append(fig)
                conns = (f"; {fig['conns']:.0f} conn/s, median {fig['conn_p50']:.1f} us, p99 {fig['conn_p99']:.1f} us"
                         if "conns" in fig else "")
                calls = f"; {fig['syscalls']:.2f} calls/conn" if fig.get("syscalls") else ""
                label = f" (round {k + 1})" if args.rounds > 1 else ""
                print(f"{t.name}{label}: done in {time.monotonic() - t0:.1f} s{conns}{calls}", flush=True)
    finally:
        sink.terminate()
        sink.wait()
    results = {name: median_of_rounds(r) for name, r in rounds.items()}
    print(f"total {time.monotonic() - started:.1f} s; load average at end: {os.getloadavg()[0]:.2f}")
    if args.rounds > 1:
        print(f"each figure below is the median of {args.rounds} rounds")
    if not args.perf:
        print_table(results, [t.name for t in targets if isinstance(t, Core)])
    shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
