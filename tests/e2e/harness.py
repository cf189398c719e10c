"""Shared helpers of the end-to-end tests: the request channel, the core
process, a local origin, and the Debian servers used as upstreams.

Everything listens on 127.0.0.1 only. Each test case gets a fresh core with a
temporary home directory; the core's path comes from --core on the command
line (CTest passes the built target) or NIMBRA_CORE.
"""
import argparse
import fcntl
import glob
import http.server
import json
import os
import resource
import shutil
import signal
import random
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CORE = os.environ.get("NIMBRA_CORE", "")
BODY = b"hello from the origin\n" * 64  # 1,408 bytes, known to every test


def main():
    """unittest.main with a --core option in front of the unittest ones."""
    global CORE
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--core")
    args, rest = ap.parse_known_args()
    if args.core:
        CORE = args.core
    if not CORE or not os.access(CORE, os.X_OK):
        print("e2e: no NimbraCore executable (--core or NIMBRA_CORE)", file=sys.stderr)
        sys.exit(2)
    raise_nofile()
    run_tests(rest)


def run_tests(rest):
    """Runs the module's test cases, then fails the run for any core that
    crashed or wrote a sanitizer report and no test case has answered for
    (one started outside a CoreCase, or in a class's set-up)."""
    report_path()
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    faults = unjudged_faults()
    for text in faults:
        print(text, file=sys.stderr)
    drop_report_dir()
    sys.exit(0 if result.wasSuccessful() and not faults else 1)


# ------------------------------------------------------- sanitizer reports
# A sanitizer writes its report to a file of its own (log_path; the
# program's name and pid are appended), so the report stays whole however
# much the process printed, and is found again by the pid that wrote it.
# scripts/test.sh gives one path to the whole run and checks it once the
# tests are done; a suite run by hand gets a folder of its own here. Every
# process started after report_path() inherits it.
_SAN_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")
_REPORT_PATH = None
_OWN_REPORT_DIR = False
# Signals that end a process on a fault; SIGABRT is also how a sanitizer
# ends one with abort_on_error=1. A test's own SIGKILL or SIGTERM is not one.
_FAULT_SIGNALS = {signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGTRAP}


def _option(opts, name):
    found = None
    for item in opts.split(":"):
        key, _, value = item.partition("=")
        if key.strip() == name:
            found = value
    return found


def report_path():
    """The log_path prefix every sanitizer of this run writes to."""
    global _REPORT_PATH, _OWN_REPORT_DIR
    if _REPORT_PATH is None:
        given = [_option(os.environ.get(v, ""), "log_path") for v in _SAN_VARS]
        given = [g for g in given if g]
        if given:
            _REPORT_PATH = given[0]
        else:
            _REPORT_PATH = os.path.join(tempfile.mkdtemp(prefix="nimbra_e2e_reports_"), "report")
            _OWN_REPORT_DIR = True
        for v in _SAN_VARS:
            opts = os.environ.get(v, "")
            if not _option(opts, "log_path"):
                # The table of matched suppressions is not a report.
                os.environ[v] = (opts + ":" if opts else "") + "log_path=%s:print_suppressions=0" % _REPORT_PATH
    return _REPORT_PATH


def drop_report_dir():
    """Removes the harness's own report folder unless a report is in it."""
    if _OWN_REPORT_DIR and not sanitizer_reports():
        shutil.rmtree(os.path.dirname(_REPORT_PATH), ignore_errors=True)


def sanitizer_reports(pid=None):
    """(file, whole text) of each non-empty report, of one pid or all."""
    out = []
    for path in sorted(glob.glob(glob.escape(report_path()) + ".*")):
        if pid is not None and not path.endswith(".%d" % pid):
            continue
        try:
            with open(path, "rb") as f:
                text = f.read().decode(errors="replace")
        except OSError:
            continue
        if text.strip():
            out.append((path, text))
    return out


_CORES = []  # every Core started, in order


def unjudged_faults():
    """Texts for the faults no test case has answered for: the cores', and
    in a folder of the harness's own, any other process's reports."""
    out = []
    seen = set()
    for c in _CORES:
        seen.add(str(c.proc.pid))
        if not c.judged:
            c.judged = True
            text = c.fault()
            if text:
                out.append(text)
    if _OWN_REPORT_DIR:
        for path, text in sanitizer_reports():
            if path.rsplit(".", 1)[-1] not in seen:
                out.append("==== sanitizer report %s\n%s" % (path, text))
    return out


def rss_kb(pid):
    """A process's resident size in KiB, as /proc reports it (0 once gone)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def raise_nofile(want=None):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard if want is None else min(max(want, soft), hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_EPHEMERAL_LOW = _ephemeral_low()
_handed_out = set()  # never the same port twice in one test process
# A port handed out is free when it is picked, not when the core it is meant
# for binds it: a suite running beside this one could pick it in between and
# reach this one's core (or the other way round). Each port handed out is
# held under a lock file of its own until the process ends.
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "nimbra-e2e-ports")
_port_locks = []


def _reserve(port):
    try:
        os.makedirs(_PORT_LOCKS, exist_ok=True)
        fd = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
    except OSError:
        return True  # a folder another user made: the port goes unreserved, as it did before
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _port_locks.append(fd)
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port free for both TCP and UDP at the time of the call,
    and handed to no other test process until this one ends. It lies below
    the kernel's ephemeral range, so no client or UDP socket of a test
    running beside this one is handed it before it is bound."""
    del kind  # both kinds are checked either way
    for _ in range(200):
        port = random.randrange(20000, _EPHEMERAL_LOW)
        if port not in _handed_out and _reserve(port):
            _handed_out.add(port)
            if all(_bindable(k, port) for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM)):
                return port
    raise RuntimeError("no free port")


def _bindable(kind, port):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_port(port, timeout=10.0, host="127.0.0.1"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_closed(port, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            time.sleep(0.05)
        except OSError:
            return True
    return False


def until(pred, timeout=5.0, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


# ---------------------------------------------------------------- the core

class Core:
    """One NimbraCore process and the desktop program's end of its channel."""

    def __init__(self, profile=None, home=None, listen=True, log=False, cwd=None, wrap=None, env=None):
        """wrap: a command prefix (such as "ip netns exec NS"); the channel
        then goes over a Unix-domain socket, which crosses namespaces.
        env: variables added to the core's environment."""
        self.home = home or tempfile.mkdtemp(prefix="nimbra_e2e_")
        self._own_home = home is None
        os.makedirs(self.home, exist_ok=True)
        self._lock = threading.Condition()
        self._replies = {}
        self.pushes = []
        # The methods of the requests sent (by id) and the ids of the replies
        # in the order they came, for tests of the order of answers.
        self.methods = {}
        self.arrivals = []
        self._next = 0
        self.closed = False
        if wrap:
            srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            where = os.path.join(self.home, "channel.sock")
            srv.bind(where)
        else:
            srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            srv.bind(("127.0.0.1", 0))
            where = str(srv.getsockname()[1])
        srv.listen(1)
        # A hang guard: a sanitizer build starting beside a loaded test run
        # can take many seconds.
        srv.settimeout(90)
        self.stderr_path = os.path.join(self.home, "core.stderr")
        self._err = open(self.stderr_path, "wb")
        report_path()
        self.judged = False
        self.proc = subprocess.Popen(list(wrap or []) + [CORE, where], stdout=self._err, stderr=self._err,
                                     stdin=subprocess.DEVNULL, cwd=cwd,
                                     env=dict(os.environ, **env) if env else None)
        _CORES.append(self)
        try:
            self.conn, _ = srv.accept()
        except socket.timeout:
            self.proc.kill()
            raise RuntimeError("the core did not dial back")
        finally:
            srv.close()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if log:
            self.call("startLog")
        if profile is not None:
            self.write_profile(profile)
            self.init()
            err = self.setup()
            if err != "":
                raise AssertionError("setupConfig: %r\n%s" % (err, self.stderr()))
            if listen:
                assert self.call("startListener") is True

    # -- channel

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self.closed = True
                    self._lock.notify_all()
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    rec = json.loads(line)
                except ValueError:
                    continue
                with self._lock:
                    if rec.get("method") == "message" and rec.get("id") == "":
                        self.pushes.append(rec["data"])
                    else:
                        self._replies[rec.get("id")] = rec
                        self.arrivals.append(rec.get("id"))
                    self._lock.notify_all()

    def request(self, method, data="", timeout=30.0):
        """Sends one request and returns its whole reply record."""
        with self._lock:
            self._next += 1
            rid = "r%d" % self._next
            self.methods[rid] = method
        line = json.dumps({"id": rid, "method": method, "data": data}) + "\n"
        self.conn.sendall(line.encode())
        with self._lock:
            ok = self._lock.wait_for(lambda: rid in self._replies or self.closed, timeout)
            if not ok or rid not in self._replies:
                raise AssertionError("no reply to %s\n%s" % (method, self.stderr()[-4000:]))
            return self._replies.pop(rid)

    def call(self, method, data="", timeout=30.0):
        """The reply's data; a code other than 0 fails the test."""
        rec = self.request(method, data, timeout)
        if rec.get("code") != 0:
            raise AssertionError("%s answered code %s: %r" % (method, rec.get("code"), rec.get("data")))
        return rec["data"]

    def answer_order(self):
        """The methods of the replies so far, in the order they came."""
        with self._lock:
            return [self.methods.get(rid) for rid in self.arrivals]

    def wait_push(self, pred, timeout=5.0):
        """The first push (its {"type", "data"}) for which pred holds."""
        def find():
            return next((p for p in self.pushes if pred(p)), None)

        with self._lock:
            return self._lock.wait_for(find, timeout)

    def requests(self):
        """Connection records pushed so far."""
        with self._lock:
            return [p["data"] for p in self.pushes if p.get("type") == "request"]

    # -- configuration

    def write_profile(self, text):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(text)

    def init(self):
        params = json.dumps({"home-dir": self.home, "version": 1, "key": ""})
        assert self.call("initCorvell", params) is True

    def setup(self, selected=None):
        return self.call("setupConfig", json.dumps({"selected-map": selected or {}}), timeout=60)

    def update(self, **kv):
        return self.call("updateConfig", json.dumps({k.replace("_", "-"): v for k, v in kv.items()}))

    def change_proxy(self, group, proxy):
        return self.call("changeProxy", json.dumps({"group-name": group, "proxy-name": proxy}))

    def connections(self):
        text = self.call("getConnections")
        return json.loads(text) if text else {}

    def proxies(self):
        return self.call("getProxies")

    # -- process

    def fd_count(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def fault(self):
        """None, or what shows that this core crashed or a sanitizer
        reported in it: the exit and every report, whole."""
        rc = self.proc.poll()
        crashed = rc is not None and rc < 0 and -rc in _FAULT_SIGNALS
        reports = sanitizer_reports(self.proc.pid)
        if not crashed and not reports:
            return None
        lines = ["the core (pid %d, home %s) %s" % (self.proc.pid, self.home,
                 "ended on %s" % signal.Signals(-rc).name if crashed else "wrote a sanitizer report")]
        for path, text in reports:
            lines.append("==== sanitizer report %s\n%s" % (path, text))
        if crashed and not reports:
            lines.append("==== the end of its output\n" + self.stderr()[-8000:])
        return "\n".join(lines)

    def terminate(self, timeout=15.0):
        """SIGTERM; returns (exit status, seconds taken) or (None, timeout)."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, timeout
        return rc, time.monotonic() - start

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            self.conn.close()
        except OSError:
            pass
        self._err.close()
        if self._own_home:
            shutil.rmtree(self.home, ignore_errors=True)


# ------------------------------------------------------------- the origin

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.server.paths.append(self.path)
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        # Reads the body (a client's "Expect: 100-continue" is answered first)
        # and tells its size.
        self.server.paths.append(self.path)
        n = int(self.headers.get("Content-Length", "0"))
        left = n
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                return
            left -= len(chunk)
        reply = b"got %d" % n
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def do_GET(self):
        self.server.paths.append(self.path)
        if self.path.startswith("/slow"):
            # /slow?s=<seconds>: the body comes in 20 chunks spread over the time.
            secs = float(self.path.split("s=", 1)[1]) if "s=" in self.path else 2.0
            chunk = BODY
            self.send_response(200)
            self.send_header("Content-Length", str(len(chunk) * 20))
            self.end_headers()
            for _ in range(20):
                try:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                except OSError:
                    return
                time.sleep(secs / 20)
            return
        if self.path.startswith("/generate_204"):
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # clients that reset (rejected or cut transfers) are expected


class _Server6(_Server):
    address_family = socket.AF_INET6


class Origin:
    """An HTTP origin on 127.0.0.1: "/" gives BODY, "/slow?s=N" trickles
    20 copies of BODY over N seconds, "/generate_204" answers 204; or what
    another handler class serves."""

    def __init__(self, host="127.0.0.1", handler=_Handler):
        self.server = (_Server6 if ":" in host else _Server)((host, 0), handler)
        self.server.paths = []
        self.host = "[%s]" % host if ":" in host else host
        self.port = self.server.server_address[1]
        self._t = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._t.start()

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.port, path)

    @property
    def paths(self):
        return self.server.paths

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class EchoServer:
    """A TCP echo server on 127.0.0.1 that can hold thousands of idle
    connections (one selector thread)."""

    def __init__(self):
        import selectors
        self.sel = selectors.DefaultSelector()
        self.lsock = socket.socket()
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.lsock.bind(("127.0.0.1", 0))
        self.lsock.listen(4096)
        self.lsock.setblocking(False)
        self.port = self.lsock.getsockname()[1]
        self.sel.register(self.lsock, selectors.EVENT_READ)
        self.open = 0
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        import selectors
        while not self._stop:
            for key, _ in self.sel.select(timeout=0.2):
                s = key.fileobj
                if s is self.lsock:
                    while True:
                        try:
                            c, _ = self.lsock.accept()
                        except (BlockingIOError, OSError):
                            break
                        c.setblocking(False)
                        self.sel.register(c, selectors.EVENT_READ)
                        self.open += 1
                    continue
                try:
                    data = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    try:
                        self._send_all(s, data)
                    except OSError:
                        pass
                else:
                    self.sel.unregister(s)
                    s.close()
                    self.open -= 1

    @staticmethod
    def _send_all(s, data):
        """All of data, waiting for room: on a non-blocking socket sendall
        gives up when the buffer is full, and what it did not send would be
        missing from the echo."""
        import select
        view = memoryview(data)
        while view:
            try:
                view = view[s.send(view):]
            except BlockingIOError:
                if not select.select([], [s], [], 10)[1]:
                    raise OSError("echo: the peer takes nothing")

    def close(self):
        self._stop = True
        self._t.join(2)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


# ------------------------------------------------------------------ clients

def curl(*args, timeout=10):
    """Runs curl; returns (exit status, body bytes, stderr text)."""
    p = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "--noproxy", ""] + list(args),
                       capture_output=True, timeout=timeout + 5,
                       env={k: v for k, v in os.environ.items() if "proxy" not in k.lower()})
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def socks5_connect(proxy_port, host, port, timeout=5.0):
    """A raw SOCKS5 CONNECT; returns the connected socket (reply read)."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise OSError("socks5: method refused")
    try:
        addr = b"\x01" + socket.inet_aton(host)
    except OSError:
        name = host.encode()
        addr = b"\x03" + bytes([len(name)]) + name
    s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", port))
    head = recv_exact(s, 4)
    if head[1] != 0:
        s.close()
        raise OSError("socks5: reply %d" % head[1])
    alen = {1: 4, 4: 16}.get(head[3])
    if alen is None:
        alen = recv_exact(s, 1)[0]
    recv_exact(s, alen + 2)
    return s


def connect_record(core, mixed, host, port=9, timeout=5.0):
    """The request push of a SOCKS5 CONNECT to host:port through the mixed
    port, whether the core refused it or not; None when none came."""
    before = len(core.requests())
    try:
        socks5_connect(mixed, host, port).close()
    except OSError:
        pass
    rec = until(lambda: core.requests()[before:], timeout)
    return rec[0] if rec else None


def read_to_end(s, limit=1 << 24):
    """Everything the peer sends until it closes; the socket is closed."""
    out = b""
    try:
        while len(out) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    finally:
        s.close()
    return out


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise OSError("connection closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def dns_query(server_port, name, qtype=1, timeout=3.0):
    """One UDP DNS query; returns (rcode, [A addresses as text])."""
    qid = os.getpid() & 0xFFFF
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00" + struct.pack(">HH", qtype, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(q, ("127.0.0.1", server_port))
        data, _ = s.recvfrom(4096)
    finally:
        s.close()
    _, flags, qd, an, _, _ = struct.unpack(">HHHHHH", data[:12])
    off = 12

    def skip_name(off):
        while True:
            b = data[off]
            if b == 0:
                return off + 1
            if b & 0xC0 == 0xC0:
                return off + 2
            off += b + 1

    for _ in range(qd):
        off = skip_name(off) + 4
    addrs = []
    for _ in range(an):
        off = skip_name(off)
        rtype, _, _, rdlen = struct.unpack(">HHIH", data[off:off + 10])
        off += 10
        if rtype == 1 and rdlen == 4:
            addrs.append(socket.inet_ntoa(data[off:off + 4]))
        off += rdlen
    return flags & 0xF, addrs


# ----------------------------------------------------------- Debian peers

# The Go package the test servers share (import "peerkit").
GO_SHARED = "peerkit"


def go_binary(name, workdir):
    """Builds the Go program tests/e2e/<name>/main.go (GOPATH mode over
    Debian's Go packages, with the shared package beside it) once per core
    binary and content; its path."""
    import hashlib
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.join(here, name)
    shared = os.path.join(here, GO_SHARED)
    digest = hashlib.sha256()
    for path in [os.path.join(src, "main.go")] + sorted(
            os.path.join(shared, f) for f in os.listdir(shared) if f.endswith(".go")):
        with open(path, "rb") as f:
            digest.update(f.read())
    cache = os.path.join(os.path.dirname(os.path.abspath(CORE)), "e2e-peers")
    out = os.path.join(cache, "%s-%s" % (name, digest.hexdigest()[:12]))
    if os.path.exists(out):
        return out
    gopath = os.path.join(workdir, "gopath")
    os.makedirs(os.path.join(gopath, "src"), exist_ok=True)
    shutil.copytree(src, os.path.join(gopath, "src", name))
    # Several programs may be built in one work folder.
    shutil.copytree(shared, os.path.join(gopath, "src", GO_SHARED), dirs_exist_ok=True)
    os.makedirs(cache, exist_ok=True)
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode:" + gopath,
               GOCACHE=os.path.join(gopath, "cache"))
    # Suites running at once may build the same peer: each writes its own
    # file and the rename is atomic, so neither sees the other's half.
    tmp = "%s.new-%d" % (out, os.getpid())
    subprocess.run(["go", "build", "-o", tmp, name], cwd=gopath, env=env, check=True, capture_output=True)
    os.replace(tmp, out)
    return out


class _Peer:
    name = "peer"

    def _start(self, argv, port, log_path):
        self.log_path = log_path
        self._out = open(log_path + ".out", "wb")
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=self._out, stdin=subprocess.DEVNULL)
        if not wait_port(port, 15):
            self.stop()
            with open(log_path + ".out", "rb") as f:
                raise RuntimeError("%s did not start: %s" % (self.name, f.read().decode(errors="replace")[-2000:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class GoPeer(_Peer):
    """A Go test server of this folder (go_binary `program`) on the address
    its -l flag names, started once it prints "ready"; what it prints is the
    test's record of its events."""
    program = None
    ready_wait = 30

    def _start_go(self, workdir, port, args, ip="127.0.0.1", wrap=()):
        """Runs the program with `-l ip:port` and args, under wrap (a
        namespace, say)."""
        self.port = port
        self.log_path = os.path.join(workdir, "%s-%d" % (self.program, port))
        self._out = open(self.log_path + ".out", "wb")
        argv = list(wrap) + [go_binary(self.program, workdir), "-l", "%s:%d" % (ip, port)] + list(args)
        self.proc = subprocess.Popen(argv, stdout=self._out, stderr=self._out, stdin=subprocess.DEVNULL)
        if not until(lambda: "ready" in self.output(), self.ready_wait, 0.05):
            self.stop()
            raise RuntimeError("%s did not start: %s" % (self.program, self.output()[-2000:]))

    def output(self):
        with open(self.log_path + ".out", "rb") as f:
            return f.read().decode(errors="replace")


class Squid(_Peer):
    """Debian's squid as an HTTP upstream on a free loopback port, no cache,
    localhost only, with its own access log."""
    name = "squid"

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "squid-%d" % free_port())
        os.chmod(workdir, 0o755)  # squid writes its logs as the user proxy
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.access_log = os.path.join(self.dir, "access.log")
        conf = os.path.join(self.dir, "squid.conf")
        with open(conf, "w") as f:
            f.write("""http_port 127.0.0.1:{port}
pid_filename {d}/squid.pid
access_log stdio:{d}/access.log
cache_log {d}/cache.log
cache_store_log none
coredump_dir {d}
cache deny all
cache_mem 0 MB
acl localhost_only src 127.0.0.0/8
http_access allow localhost_only
http_access deny all
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
logfile_rotate 0
""".format(port=self.port, d=self.dir))
        self._start(["squid", "-N", "-f", conf], self.port, os.path.join(self.dir, "run"))

    def log(self):
        try:
            with open(self.access_log) as f:
                return f.read()
        except OSError:
            return ""


class Dante(_Peer):
    """Debian's dante-server as a SOCKS5 upstream on a free loopback port."""
    name = "danted"

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "dante-%d" % free_port())
        os.makedirs(self.dir)
        self.port = free_port()
        self.log_file = os.path.join(self.dir, "danted.log")
        conf = os.path.join(self.dir, "danted.conf")
        with open(conf, "w") as f:
            f.write("""logoutput: {log}
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: connect disconnect
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: connect disconnect
}}
""".format(log=self.log_file, port=self.port))
        self._start(["danted", "-f", conf, "-p", os.path.join(self.dir, "danted.pid")], self.port,
                    os.path.join(self.dir, "run"))

    def log(self):
        try:
            with open(self.log_file) as f:
                return f.read()
        except OSError:
            return ""


class Dnsmasq(_Peer):
    """Debian's dnsmasq answering example.test names with 127.0.0.1 (or the
    address given)."""
    name = "dnsmasq"
    extra_args = ()  # further dnsmasq options of a subclass

    def __init__(self, workdir, answer="127.0.0.1"):
        self.answer = answer
        self.dir = os.path.join(workdir, "dnsmasq-%d" % free_port())
        os.makedirs(self.dir)
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "run")
        self._out = open(self.log_path + ".out", "wb")
        self.proc = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=%d" % self.port,
             "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
             "--address=/example.test/" + answer, "--pid-file=" + os.path.join(self.dir, "pid"),
             "--user=root", "--log-queries", "--log-facility=-"] + list(self.extra_args),
            stdout=self._out, stderr=self._out, stdin=subprocess.DEVNULL)
        ok = until(lambda: self._answers(), 10, 0.1)
        if not ok:
            self.stop()
            raise RuntimeError("dnsmasq did not start")

    def _answers(self):
        try:
            return dns_query(self.port, "probe.example.test", timeout=0.3)[1] == [self.answer]
        except OSError:
            return False


def stop_procs(procs, timeout=5):
    """Terminates the processes, then kills those still running after timeout."""
    for p in procs:
        p.terminate()
    for p in procs:
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()


def end_owner(o):
    """Closes a core, or kills any other process and reaps it."""
    if isinstance(o, Core):
        o.close()
    else:
        o.kill()
        o.wait()


def have(program):
    return shutil.which(program) is not None or os.path.exists("/usr/sbin/" + program)


class CoreCase(unittest.TestCase):
    """A test case with a work directory, an origin, and cores closed at the end."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="nimbra_e2e_work_")
        os.chmod(self.work, 0o755)
        self.origin = Origin()
        self._closers = []
        self._first_core = len(_CORES)

    def tearDown(self):
        for fn in reversed(self._closers):
            try:
                fn()
            except Exception:  # noqa: BLE001 - cleanup must go on
                pass
        self.origin.close()
        shutil.rmtree(self.work, ignore_errors=True)
        # A core that crashed or whose sanitizer reported fails the case,
        # however its checks went: the report is shown whole.
        faults = []
        for c in _CORES[self._first_core:]:
            if c.judged or c.alive():
                continue
            c.judged = True
            text = c.fault()
            if text:
                faults.append(text)
        if faults:
            self.fail("\n\n".join(faults))

    def core(self, profile, **kw):
        c = Core(profile, **kw)
        self._closers.append(c.close)
        return c

    def peer(self, cls, *args):
        if not have(cls.name):
            self.skipTest("%s is not installed" % cls.name)
        p = cls(self.work, *args)
        self._closers.append(p.stop)
        return p

    def url(self, path="/", host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.origin.port, path)

    def assertCoreAlive(self, core):
        self.assertTrue(core.alive(), "the core ended:\n" + core.stderr()[-4000:])
