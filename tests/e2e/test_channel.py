"""Configuration requests of the request channel against the real core:
shutdown and the local ports, the memory-release log line, run-time
switches that reach the dialer and the resolver, answers of setupConfig,
the profile path check, hooks of the profile reader, and profiles holding
listener or proxy types this build does not have."""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import time

import harness
from harness import BODY, Dnsmasq, curl, free_port


def direct_profile(mixed, extra=""):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
rules:
  - MATCH,DIRECT
{extra}
""".format(mixed=mixed, extra=extra)


class Dnsmasq6(Dnsmasq):
    """dnsmasq that also knows a name with only an IPv6 address."""
    extra_args = ("--address=/v6only.test/::1",)


class Channel(harness.CoreCase):
    def fetch(self, port, url):
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % port, url, timeout=5)
        return rc == 0 and body == BODY

    def test_shutdown_closes_the_general_ports(self):
        ports = {"port": free_port(), "socks-port": free_port(), "mixed-port": free_port()}
        c = self.core("\n".join("%s: %d" % kv for kv in ports.items()) + "\nrules:\n  - MATCH,DIRECT\n")
        for p in ports.values():
            self.assertTrue(harness.wait_port(p), p)
        self.assertIs(c.call("shutdown"), True)
        for name, p in ports.items():
            self.assertTrue(harness.wait_closed(p), "%s %d still accepts after shutdown" % (name, p))
        self.assertIs(c.call("shutdown"), True)
        self.assertIs(c.call("getIsInit"), False)
        self.assertEqual(c.update(mode="global"), "not initialized")
        self.assertCoreAlive(c)

    def test_memory_release_is_logged(self):
        line = "[APP] request force GC"
        c = self.core(direct_profile(free_port()), log=True)
        self.assertIs(c.call("forceGc"), True)
        push = c.wait_push(lambda p: p.get("type") == "log" and p["data"]["Payload"] == line)
        self.assertEqual(push["data"]["LogLevel"], "info")
        # Shutdown ends the forwarding first; its memory step still logs.
        self.assertIs(c.call("shutdown"), True)
        self.assertTrue(harness.until(lambda: c.stderr().count(line) == 2), c.stderr()[-2000:])

    def test_update_config_reaches_dialer_and_resolver(self):
        mixed = free_port()
        c = self.core(direct_profile(mixed))
        for kv in ({"tcp-concurrent": True}, {"ipv6": False}, {"interface-name": "lo"},
                   {"tcp-concurrent": False, "ipv6": True, "interface-name": ""}):
            self.assertEqual(c.update(**kv), "", kv)
        self.assertTrue(self.fetch(mixed, self.url()))
        # An interface that does not exist: every direct dial fails.
        self.assertEqual(c.update(**{"interface-name": "nimbra-none0"}), "")
        self.assertFalse(self.fetch(mixed, self.url()))
        self.assertEqual(c.update(**{"interface-name": "lo"}), "")
        self.assertTrue(self.fetch(mixed, self.url()))

    def test_update_ipv6_off_drops_ipv6_answers(self):
        dns = self.peer(Dnsmasq6)
        origin6 = harness.Origin("::1")
        self._closers.append(origin6.close)
        mixed = free_port()
        c = self.core(direct_profile(mixed, """
dns:
  enable: true
  ipv6: true
  default-nameserver: &up [127.0.0.1:{up}]
  nameserver: *up
""".format(up=dns.port)))
        url = "http://v6only.test:%d/" % origin6.port
        self.assertTrue(self.fetch(mixed, url), c.stderr()[-2000:])
        self.assertEqual(c.update(ipv6=False), "")
        self.assertFalse(self.fetch(mixed, url))
        self.assertEqual(c.update(ipv6=True), "")
        self.assertTrue(self.fetch(mixed, url))

    def test_setup_answer_is_about_the_profile_only(self):
        mixed = free_port()
        c = self.core(None)
        c.init()
        # A profile with a controller is applied with it.
        c.write_profile(direct_profile(mixed, "external-controller: 127.0.0.1:%d\n" % free_port()))
        self.assertEqual(c.setup(), "")
        self.assertTrue(harness.until(lambda: "RESTful API listening at" in c.stderr()))
        self.assertEqual(c.update(**{"external-controller": "127.0.0.1:1"}), "")
        self.assertIs(c.call("startListener"), True)
        self.assertTrue(self.fetch(mixed, self.url()))
        # A profile that does not parse still says so.
        c.write_profile("mode: sideways\n")
        self.assertEqual(c.setup(), "invalid mode")

    def test_profile_reads_check_the_path_they_read(self):
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        with open(os.path.join(self.work, "out.yaml"), "w") as f:
            f.write("mixed-port: 1111\n")
        with open(os.path.join(home, "in.yaml"), "w") as f:
            f.write("mixed-port: 2222\n")
        os.symlink(os.path.join(self.work, "out.yaml"), os.path.join(home, "link.yaml"))
        c = self.core(None, home=home, cwd=self.work)
        c.init()
        refused = "path is not subpath of home directory"
        cases = [
            # path (relative ones to the core's working directory), port or refusal
            ("out.yaml", refused),
            ("home/link.yaml", refused),
            (os.path.join(home, "link.yaml"), refused),
            ("home/in.yaml", 2222),
            (os.path.join(home, "in.yaml"), 2222),
            ("home/../home/in.yaml", 2222),
        ]
        for path, want in cases:
            rec = c.request("getConfig", path)
            valid = c.call("validateConfig", path)
            if want == refused:
                self.assertEqual(rec["code"], -1, path)
                self.assertIn(refused, rec["data"], path)
                self.assertIn(refused, valid, path)
            else:
                self.assertEqual((rec["code"], rec["data"]["mixed-port"]), (0, want), path)
                self.assertEqual(valid, "", path)
        rec = c.request("getConfig", "home/missing.yaml")
        self.assertEqual(rec["code"], -1)
        self.assertTrue(rec["data"].startswith("read profile missing.yaml: "), rec["data"])

    def test_profile_reader_hooks(self):
        c = self.core(direct_profile(free_port(), "geodata-mode: true\n"))
        out = c.stderr()
        self.assertIn("Geodata Loader mode: memconservative", out)
        self.assertIn("Geosite Matcher implementation: succinct", out)
        # A profile without the key inherits the running engine's mode.
        path = os.path.join(c.home, "plain.yaml")
        with open(path, "w") as f:
            f.write("mixed-port: 3333\n")
        self.assertIs(c.call("getConfig", path)["geodata-mode"], True)

    def test_armored_profile_goes_through_the_age_reader(self):
        if not shutil.which("age") or not shutil.which("age-keygen"):
            self.skipTest("age is not installed")
        c = self.core(None)
        c.init()
        key = os.path.join(self.work, "key.txt")
        subprocess.run(["age-keygen", "-o", key], check=True, capture_output=True)
        recipient = subprocess.run(["age-keygen", "-y", key], check=True, capture_output=True, text=True).stdout
        armored = subprocess.run(["age", "-a", "-r", recipient.strip()], input=b"mixed-port: 4444\n",
                                 check=True, capture_output=True).stdout
        path = os.path.join(c.home, "armored.yaml")
        with open(path, "wb") as f:
            f.write(armored)
        # The reader passes no identities of its own, so age itself refuses.
        rec = c.request("getConfig", path)
        self.assertEqual((rec["code"], rec["data"]),
                         (-1, "parse profile armored.yaml: decrypt config error: no identities specified"))

    def test_unbuilt_proxy_types_cost_only_themselves(self):
        mixed, named = free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
listeners:
  - name: named-in
    type: mixed
    port: {named}
proxies:
  - name: tail
    type: tailscale
  - name: out
    type: direct
proxy-groups:
  - name: sel
    type: select
    proxies: [tail, out]
rules:
  - MATCH,sel
""".format(mixed=mixed, named=named))
        self.assertTrue(harness.wait_port(named), c.stderr()[-2000:])
        self.assertTrue(self.fetch(named, self.url()))
        self.assertTrue(self.fetch(mixed, self.url()))
        proxies = c.proxies()
        self.assertEqual(proxies["proxies"]["sel"]["all"], ["out"])
        self.assertNotIn("tail", proxies["proxies"])
        out = c.stderr()
        self.assertIn("proxy 0 tail skipped: tailscale: control-url is required", out)
        # A misspelt type and an invalid proxy of a built type still fail the profile.
        for body, want in (("  - {name: x, type: Direct}\n", "proxy 0: unsupport proxy type: Direct"),
                           ("  - {name: x, type: http, server: 127.0.0.1, port: nope}\n", "proxy 0: ")):
            c.write_profile("proxies:\n" + body)
            self.assertTrue(c.setup().startswith(want), want)


class Driver(harness.CoreCase):
    # tools/driver.py, the channel's console: two request lines that arrive
    # in one write are both sent, while standard input stays open.
    def test_two_lines_in_one_write_are_both_answered(self):
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "config.yaml"), "w") as f:
            f.write(direct_profile(free_port()))
        driver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "driver.py")
        p = subprocess.Popen([sys.executable, driver, "--core", harness.CORE, "--home", home, "--no-listen",
                              "--quiet-log"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)

        def stop():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        self._closers.append(stop)
        ids = []

        def read_until(want, timeout=60):
            deadline = time.monotonic() + timeout
            buf = b""
            while not want <= set(ids) and time.monotonic() < deadline:
                ready, _, _ = select.select([p.stdout], [], [], 0.5)
                if not ready:
                    continue
                chunk = os.read(p.stdout.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    try:
                        ids.append(json.loads(line).get("id"))
                    except ValueError:
                        pass
            return want <= set(ids)

        # initCorvell and setupConfig are the first two requests.
        self.assertTrue(read_until({"1", "2"}), ids)
        p.stdin.write(b"getIsInit\ngetMemory\n")
        p.stdin.flush()
        self.assertTrue(read_until({"3", "4"}), ids)
        p.stdin.close()
        stop()
        self.assertEqual(p.returncode, 0)


if __name__ == "__main__":
    harness.main()
