"""The helper process with the real NimbraCore beside it: the loopback HTTP
interface, the digest check, the core's start, output and stop, the status
reports to the service manager, and the refusals that keep web pages and
other users out.

Each case copies the helper and the core into a folder of its own (the
helper runs the core that lies beside it) and gives it a free port.
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

HELPER = ""


SERVICE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "helper", "helper.service")


class Helper:
    def __init__(self, env=None, ready=True, port=None):
        # Beside the built core, so both programs can be hard links (the core is large).
        self.dir = tempfile.mkdtemp(prefix="nimbra_helper_", dir=os.path.dirname(os.path.abspath(harness.CORE)))
        self.exe = os.path.join(self.dir, "helper")
        self.core = os.path.join(self.dir, "NimbraCore")
        for src, dst in ((HELPER, self.exe), (harness.CORE, self.core)):
            try:
                os.link(src, dst)
            except OSError:
                shutil.copy2(src, dst)
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(os.path.join(self.dir, "notify"))
        self.notify.settimeout(10)
        self.reports = []
        self.port = port or harness.free_port()
        # The helper serves one user; the tests' own by default.
        full = dict(os.environ, NIMBRA_HELPER_TEST_PORT=str(self.port), NOTIFY_SOCKET=os.path.join(self.dir, "notify"),
                    NIMBRA_HELPER_ALLOWED_USER=str(os.getuid()))
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        self.stderr_path = os.path.join(self.dir, "stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.exe], env=full, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
        if ready:
            self.wait_report("READY=1")

    def wait_report(self, needle):
        while not any(needle in r for r in self.reports):
            try:
                self.reports.append(self.notify.recv(4096).decode())
            except socket.timeout:
                raise AssertionError("no %r report; got %r; stderr %r" % (needle, self.reports, self.stderr()))
        return self.reports

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def request(self, method, path, body=None, headers=None, host=None):
        """(status, content type, body text) of one request on a fresh connection."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        c.putheader("Host", host or "127.0.0.1:%d" % self.port)
        for k, v in (headers or {}).items():
            c.putheader(k, v)
        data = body.encode() if isinstance(body, str) else body
        if data is not None:
            c.putheader("Content-Length", str(len(data)))
        c.endheaders(data)
        r = c.getresponse()
        out = (r.status, r.getheader("Content-Type"), r.read().decode())
        c.close()
        return out

    def start(self, arg, **kw):
        return self.request("POST", "/start", json.dumps({"arg": arg}), {"Content-Type": "application/json"}, **kw)

    def logs(self):
        return self.request("GET", "/logs")[2]

    def helper_log(self):
        try:
            with open(os.path.join(self.dir, "helper.log")) as f:
                return [l.split(" ", 1)[1] for l in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def cores(self):
        """Pids of the helper's NimbraCore children still running."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            rest = stat[stat.rindex(")") + 2:].split()
            if int(rest[1]) == self.proc.pid and rest[0] not in ("Z", "X"):
                out.append(int(pid))
        return out

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=20)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.notify.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Desktop:
    """The desktop program's end of the request channel that the core dials."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(4)
        self.srv.settimeout(20)
        self.port = self.srv.getsockname()[1]

    def accept(self):
        conn, _ = self.srv.accept()
        conn.settimeout(20)
        return conn

    def close(self):
        self.srv.close()


def ask(conn, method):
    conn.sendall((json.dumps({"id": "1", "method": method, "data": ""}) + "\n").encode())
    buf = b""
    while b"\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            raise AssertionError("the core closed its channel")
        buf += chunk
    return json.loads(buf.split(b"\n", 1)[0])


def closed(conn):
    try:
        return conn.recv(1) == b""
    except OSError:
        return True


class HelperTest(unittest.TestCase):
    def setUp(self):
        self.h = Helper()
        self.desk = Desktop()
        self.addCleanup(self.desk.close)
        self.addCleanup(self.h.close)

    def digest(self):
        with open(self.h.core, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def test_routes_start_logs_stop_and_service_stop(self):
        h = self.h
        digest = self.digest()
        for method, path in (("GET", "/ping"), ("POST", "/ping/extra?x=1"), ("DELETE", "/ping")):
            self.assertEqual(h.request(method, path), (200, "text/plain; charset=utf-8", digest))
        self.assertEqual(h.request("GET", "/PING")[0], 404)
        self.assertEqual(h.request("GET", "/logs/anything"), (200, "text/plain", "# core: not running\n"))
        self.assertEqual(h.request("POST", "/stop"), (200, "text/plain; charset=utf-8", ""))

        # Bodies the start route refuses, and arguments start_core refuses.
        self.assertEqual(h.request("POST", "/start", '{"arg":"1"}', {"Content-Type": "text/plain"}),
                         (415, "text/plain; charset=utf-8", "The request's content-type is not supported"))
        for body in ("", '{"arg":8080}'):
            status, _, text = h.request("POST", "/start", body, {"Content-Type": "application/json"})
            self.assertEqual(status, 400, body)
            self.assertTrue(text.startswith("Request body deserialize error: "), text)
        for arg in ("0", "65536", "-1", "", "80 80", "8080a"):
            self.assertEqual(h.start(arg), (200, "text/plain; charset=utf-8", "invalid core argument: " + arg))

        # A good start: the core dials the desktop program's channel and answers.
        status, _, text = h.request("POST", "/start", json.dumps({"arg": " +0%d\n" % self.desk.port, "x": 1}),
                                    {"Content-Type": "application/json; charset=utf-8"})
        self.assertEqual((status, text), (200, ""))
        chan = self.desk.accept()
        self.assertEqual(ask(chan, "getMemory")["code"], 0)
        [pid] = h.cores()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1], str(self.desk.port).encode())
        logs = h.logs()
        self.assertTrue(logs.startswith("# core: running\n"), logs)
        self.assertIn(" [helper] core started pid=%d" % pid, logs)

        # A changed executable is refused and the running core keeps running.
        with open(h.core + ".new", "wb") as f:  # the running file cannot be written: replace it
            f.write(b"#!/bin/sh\nexit 0\n")
        os.chmod(h.core + ".new", 0o755)
        os.replace(h.core + ".new", h.core)
        changed = self.digest()
        self.assertEqual(h.start(str(self.desk.port))[2],
                         "The SHA256 hash of the program requesting execution is: %s. The helper program only "
                         "allows execution of applications with the SHA256 hash: %s." % (changed, digest))
        self.assertEqual(h.cores(), [pid])

        self.assertEqual(h.request("GET", "/stop"), (200, "text/plain; charset=utf-8", ""))
        self.assertTrue(closed(chan))
        self.assertTrue(harness.until(lambda: "[err] stream closed" in h.logs() and "[out] stream closed" in h.logs()))
        logs = h.logs()
        self.assertTrue(logs.startswith("# core: not running\n"), logs)
        self.assertEqual(h.cores(), [])

        os.unlink(h.core)
        self.assertEqual(h.start("8080")[2], "core executable not found next to helper")

        # The service's stop control: stop pending, then stopped with exit code 0.
        self.assertEqual(h.stop(), 0)
        reports = h.wait_report("STATUS=stopped")
        states = [r.split("STATUS=")[1].split("\n")[0] for r in reports]
        self.assertEqual(states, ["start pending", "running", "stop pending", "stopped exit=0"])
        self.assertEqual(h.helper_log(), [])

    def test_core_output_reaches_the_ring(self):
        self.assertEqual(self.h.start(str(self.desk.port))[2], "")
        chan = self.desk.accept()
        ask(chan, "getMemory")
        chan.close()  # the core exits when its channel ends, and says so
        # The record stays after the core's own exit, with its status.
        done = lambda: self.h.logs().startswith("# core: exited code=0\n") and "[out] stream closed" in self.h.logs()
        self.assertTrue(harness.until(done, timeout=10), self.h.logs())
        logs = self.h.logs()
        self.assertRegex(logs, r"\n\d+ \[(out|err)\] (?!stream closed)[^\n]+", logs)

    def test_browser_and_foreign_host_requests_are_refused(self):
        h = self.h
        for kw in ({"host": "evil.example:%d" % h.port}, {"host": "127.0.0.1"}, {"host": "127.0.0.1:42897"},
                   {"headers": {"Origin": "http://127.0.0.1:%d" % h.port}},
                   {"headers": {"Sec-Fetch-Site": "same-origin"}}):
            status, ctype, _ = h.request("POST", "/start", json.dumps({"arg": str(self.desk.port)}), **kw)
            self.assertEqual((status, ctype), (403, "text/plain; charset=utf-8"), kw)
        self.assertEqual(h.request("GET", "/ping", host="LOCALHOST:%d" % h.port)[0], 200)
        self.assertEqual(h.cores(), [])

    def test_overlapping_starts_leave_one_core(self):
        results = []
        threads = [threading.Thread(target=lambda: results.append(self.h.start(str(self.desk.port))[2]))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, ["", ""])
        self.assertEqual(len(self.h.cores()), 1)
        logs = self.h.logs()
        self.assertEqual(logs.count("core started pid="), 2)
        # The service stop ends the running core too.
        [pid] = self.h.cores()
        self.assertEqual(self.h.stop(), 0)
        self.assertFalse(os.path.exists("/proc/%d" % pid))


@unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
class AllowedUserTest(unittest.TestCase):
    def test_other_users_are_refused(self):
        h = Helper({"NIMBRA_HELPER_ALLOWED_USER": "root"})
        self.addCleanup(h.close)
        self.assertEqual(h.request("GET", "/ping")[0], 200)
        probe = ("import http.client,sys; c=http.client.HTTPConnection('127.0.0.1', %d, timeout=10); "
                 "c.request('GET','/ping'); r=c.getresponse(); print(r.status, r.read().decode())" % h.port)
        out = subprocess.run(["/usr/bin/python3", "-c", probe], user=65534, group=65534, extra_groups=[],
                             capture_output=True, text=True, timeout=30, cwd="/")
        self.assertEqual(out.stdout.strip(), "403 forbidden: user not allowed", out.stderr)


class WritableCoreTest(unittest.TestCase):
    """A core file others can write could be changed between the digest and
    the exec: such a file or folder is never run."""

    def setUp(self):
        self.h = Helper()
        self.addCleanup(self.h.close)
        self.desk = Desktop()
        self.addCleanup(self.desk.close)

    def own_copy(self, size=None):
        """Puts a file of its own at the core's place (the built core's first
        `size` bytes, or all of it), so no change reaches the built core."""
        need = os.path.getsize(harness.CORE) if size is None else size
        if shutil.disk_usage(self.h.dir).free < need + (64 << 20):
            self.skipTest("no room for a copy of the core")
        with open(harness.CORE, "rb") as src, open(self.h.core + ".copy", "wb") as dst:
            if size is None:
                shutil.copyfileobj(src, dst)
            else:
                dst.write(src.read(size))
        os.chmod(self.h.core + ".copy", 0o755)
        os.replace(self.h.core + ".copy", self.h.core)

    def refused(self):
        return "core executable or its folder can be written by other users than root: " + self.h.core

    def test_a_concurrent_rewriter_never_gets_its_code_run(self):
        h = self.h
        self.own_copy()  # whole: with the old check its digest matched between rewrites
        os.chmod(h.core, 0o666)
        with open(h.core, "rb") as f:
            original = f.read(1 << 16)
        with open("/bin/echo", "rb") as f:
            intruder = f.read()  # prints its argument, the port, into the ring
        stop = threading.Event()

        def rewrite():
            while not stop.is_set():
                for head in (intruder, original):
                    try:
                        with open(h.core, "r+b") as f:
                            f.write(head)
                    except OSError:  # ETXTBSY while something runs it
                        pass
        t = threading.Thread(target=rewrite)
        t.start()
        try:
            answers = {h.start(str(self.desk.port))[2] for _ in range(20)}
        finally:
            stop.set()
            t.join()
        self.assertEqual(answers, {self.refused()})
        self.assertNotIn("[out] %d" % self.desk.port, h.logs())
        self.assertEqual(h.cores(), [])

    def test_files_and_folders_others_can_write_are_refused(self):
        h = self.h
        self.own_copy(1 << 16)  # refused before it is read
        for name, path, owner, mode in (("file world-writable", h.core, 0, 0o757),
                                        ("file group-writable", h.core, (0, 65534), 0o775),
                                        ("file of another user", h.core, (65534, 0), 0o755),
                                        ("folder world-writable", h.dir, 0, 0o777)):
            with self.subTest(name):
                if os.geteuid() != 0 and owner != 0:
                    continue
                st = os.stat(path)
                if owner != 0:
                    os.chown(path, *owner)
                os.chmod(path, mode)
                try:
                    self.assertEqual(h.start(str(self.desk.port))[2], self.refused())
                finally:
                    os.chown(path, st.st_uid, st.st_gid)
                    os.chmod(path, st.st_mode & 0o7777)
        self.assertEqual(h.cores(), [])
        # The built core itself, not writable by others, starts.
        os.unlink(h.core)
        try:
            os.link(harness.CORE, h.core)
        except OSError:
            shutil.copy2(harness.CORE, h.core)
        self.assertEqual(h.start(str(self.desk.port))[2], "")
        self.desk.accept().close()


class ServiceFileTest(unittest.TestCase):
    def test_shipped_unit_does_not_start_until_the_user_is_set(self):
        with open(SERVICE_FILE) as f:
            unit = f.read().splitlines()
        env = dict(l.split("=", 1)[1].split("=", 1) for l in unit if l.startswith("Environment="))
        self.assertEqual(env.get("NIMBRA_HELPER_ALLOWED_USER"), "")
        self.assertIn("RestartPreventExitStatus=2", unit)
        for name, value in (("as shipped", ""), ("unset", None)):
            with self.subTest(name):
                h = Helper(dict(env, NIMBRA_HELPER_ALLOWED_USER=value), ready=False)
                self.addCleanup(h.close)
                self.assertEqual(h.proc.wait(timeout=20), 2)
                self.assertIn("NIMBRA_HELPER_ALLOWED_USER is not set", h.stderr())
                self.assertTrue(any("NIMBRA_HELPER_ALLOWED_USER is not set" in l for l in h.helper_log()))
                self.assertFalse(harness.wait_port(h.port, 0.2))


    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare for a network namespace")
    def test_shipped_unit_reserves_the_port_once_beside_other_reservations(self):
        with open(SERVICE_FILE) as f:
            pre = [l.split("=", 1)[1] for l in f.read().splitlines() if l.startswith("ExecStartPre=")]
        self.assertEqual(len(pre), 1, pre)
        # systemd's "$$" is a literal "$"; the namespace's own setting is used.
        cmd = pre[0].replace("$$", "$")
        f = "/proc/sys/net/ipv4/ip_local_reserved_ports"
        for before, after in (("", "42896"), ("1000", "1000,42896"), ("40000-50000", "40000-50000")):
            with self.subTest(before or "none"):
                script = "echo '%s' > %s; %s; %s; cat %s" % (before, f, cmd, cmd, f)
                out = subprocess.run(["unshare", "-n", "/bin/sh", "-c", script], capture_output=True, text=True,
                                     timeout=20)
                self.assertEqual((out.returncode, out.stdout.strip()), (0, after), out.stderr)


class BindFailureTest(unittest.TestCase):
    """Another program's listener on the helper's port: the helper says so on
    standard error at its first attempt and exits 1 without retrying."""

    def test_a_listener_on_the_port_is_reported_on_stderr_at_once(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", harness.free_port()))
        holder.listen(1)
        port = holder.getsockname()[1]
        h = Helper(ready=False, port=port)
        self.addCleanup(h.close)
        self.assertEqual(h.proc.wait(timeout=20), 1)
        where = "127.0.0.1:%d" % port
        err = h.stderr()
        self.assertIn("[helper] bind %s failed (attempt 1/5): Address already in use" % where, err)
        self.assertIn("Error: run helper service: bind helper server %s: Address already in use "
                      "(another program listens on port %d)" % (where, port), err)
        binds = [l for l in h.helper_log() if l.startswith("[helper] bind ")]
        self.assertEqual(len(binds), 1, h.helper_log())
        self.assertNotIn("READY=1", " ".join(h.reports))


@unittest.skipUnless(os.geteuid() == 0, "needs root to act as another user")
class SharedPortTest(unittest.TestCase):
    def test_another_user_on_the_allowed_users_port_is_refused(self):
        """Another user connects to the helper from port P; the allowed user
        (root) then opens a connection of its own from P elsewhere
        (SO_REUSEADDR on both), before the request is sent."""
        h = Helper({"NIMBRA_HELPER_ALLOWED_USER": "root"})
        self.addCleanup(h.close)
        # One connection per line read: it prints its port, waits for a
        # line, then asks and prints the status.
        probe = ("import http.client, socket, sys\n"
                 "for _ in sys.stdin:\n"
                 "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "    s.bind(('127.0.0.1', 0)); s.connect(('127.0.0.1', %d))\n"
                 "    print(s.getsockname()[1], flush=True); sys.stdin.readline()\n"
                 "    c = http.client.HTTPConnection('127.0.0.1', %d, timeout=10); c.sock = s\n"
                 "    c.request('GET', '/ping'); r = c.getresponse()\n"
                 "    print(r.status, r.read().decode(), flush=True); s.close()\n" % (h.port, h.port))
        other = subprocess.Popen(["/usr/bin/python3", "-c", probe], user=65534, group=65534, extra_groups=[],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.stdin.close)
        held, answers = [], []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(20):
            other.stdin.write("next\n")
            other.stdin.flush()
            port = int(other.stdout.readline())
            # A listener of its own each time: which of the two sockets on P
            # a search by port meets first depends on where they lead.
            elsewhere = socket.socket()
            elsewhere.bind(("127.0.0.1", 0))
            elsewhere.listen(1)
            held.append(elsewhere)
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port))
            s.connect(elsewhere.getsockname())
            held.append(s)
            other.stdin.write("go\n")
            other.stdin.flush()
            answers.append(other.stdout.readline().strip())
        self.assertEqual(answers, ["403 forbidden: user not allowed"] * len(answers))
        # The allowed user from a port of its own is still served.
        self.assertEqual(h.request("GET", "/ping")[0], 200)


def main():
    global HELPER
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--core")
    ap.add_argument("--helper")
    args, rest = ap.parse_known_args()
    harness.CORE = args.core or harness.CORE
    HELPER = args.helper or os.environ.get("NIMBRA_HELPER", "")
    if not (harness.CORE and HELPER and os.access(HELPER, os.X_OK)):
        print("e2e: --core and --helper are needed", file=sys.stderr)
        sys.exit(2)
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
