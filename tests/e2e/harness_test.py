"""The harness's and CI's handling of faults in the processes under test: a
core that crashed or whose sanitizer wrote a report fails its test case with
the report whole, and scripts/sanitizer-reports.sh fails a run that left
any. A stand-in core (this file run with --fake-core) dials the channel,
writes a report the way a sanitizer does (log_path plus name and pid) and
ends as asked; every case runs with a report folder of its own."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Longer than the 3-4 KB tails the suites print of a core's output.
REPORT = "==1==ERROR: AddressSanitizer: heap-use-after-free\n" + "".join(
    "    #%d 0x%x in frame_%d\n" % (i, i, i) for i in range(400)) + "SUMMARY: AddressSanitizer: the end\n"


def fake_core(how, port):
    # The report is whole before the harness hears from this process.
    if how in ("report", "report-abort"):
        opts = os.environ.get("ASAN_OPTIONS", "")
        path = [i.split("=", 1)[1] for i in opts.split(":") if i.startswith("log_path=")][-1]
        with open("%s.NimbraCore.%d" % (path, os.getpid()), "w") as f:
            f.write(REPORT)
    s = socket.create_connection(("127.0.0.1", int(port)))
    if how in ("segv", "report-abort"):
        os.kill(os.getpid(), signal.SIGSEGV if how == "segv" else signal.SIGABRT)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while s.recv(4096):
        pass
    time.sleep(60)


SUITE = """
import sys
sys.path.insert(0, %(here)r)
import harness

class Case(harness.CoreCase):
    def test_core(self):
        c = self.core(None)
        if %(ends)r:
            harness.until(lambda: not c.alive(), 30)

if __name__ == "__main__":
    harness.main()
"""


class Faults(unittest.TestCase):
    def run_suite(self, how):
        """(exit status, output) of a one-case suite whose core ends as `how`."""
        work = tempfile.mkdtemp(prefix="nimbra_harness_test_")
        core = os.path.join(work, "core")
        with open(core, "w") as f:
            f.write("#!/bin/sh\nexec %s %s --fake-core %s \"$@\"\n" % (sys.executable, os.path.abspath(__file__), how))
        os.chmod(core, 0o755)
        suite = os.path.join(work, "suite.py")
        with open(suite, "w") as f:
            f.write(SUITE % {"here": HERE, "ends": how in ("segv", "report-abort")})
        env = {k: v for k, v in os.environ.items() if not k.endswith("SAN_OPTIONS")}
        env["ASAN_OPTIONS"] = "abort_on_error=1:log_path=%s/report" % work
        p = subprocess.run([sys.executable, suite, "--core", core], env=env, capture_output=True, text=True,
                           timeout=60)
        return p.returncode, p.stdout + p.stderr, work

    def test_a_core_fault_fails_its_case_with_the_report_whole(self):
        cases = [
            ("clean", 0, []),
            ("report", 1, ["wrote a sanitizer report", REPORT]),
            ("report-abort", 1, ["ended on SIGABRT", REPORT]),
            ("segv", 1, ["ended on SIGSEGV"]),
        ]
        for how, want, shown in cases:
            with self.subTest(how=how):
                rc, out, _ = self.run_suite(how)
                self.assertEqual(rc, want, out)
                for text in shown:
                    self.assertIn(text, out)
                if want:
                    self.assertIn("FAIL: test_core", out)

    def test_ci_fails_on_any_report_left(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(ROOT, "scripts", "sanitizer-reports.sh")
            self.assertEqual(subprocess.run(["bash", script, d], capture_output=True).returncode, 0)
            open(os.path.join(d, "report.empty.1"), "w").close()
            self.assertEqual(subprocess.run(["bash", script, d], capture_output=True).returncode, 0)
            with open(os.path.join(d, "report.tests_adapter.7"), "w") as f:
                f.write(REPORT)
            p = subprocess.run(["bash", script, d], capture_output=True, text=True)
            self.assertEqual(p.returncode, 1)
            self.assertIn(REPORT, p.stdout)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--fake-core":
        fake_core(sys.argv[2], sys.argv[3])
    else:
        unittest.main(verbosity=2)
