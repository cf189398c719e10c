"""The ssh proxy type through the real core: Debian's sshd on a free loopback
port with its own host key and an authorised client key, curl in front of
the core's mixed port."""

import os
import subprocess
import threading

import harness
from harness import BODY, curl, free_port


class Sshd(harness._Peer):
    """Debian's sshd with a private folder: host key, client keys, config."""
    name = "sshd"

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "sshd-%d" % free_port())
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)
        for name in ("host", "client", "other"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f",
                            os.path.join(self.dir, name)], check=True)
        with open(os.path.join(self.dir, "authorized_keys"), "w") as f:
            f.write(self.pub("client") + "\n")
        self.port = free_port()
        conf = os.path.join(self.dir, "sshd_config")
        with open(conf, "w") as f:
            f.write("""Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host
AuthorizedKeysFile {dir}/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin yes
AllowTcpForwarding yes
LogLevel ERROR
PidFile none
""".format(port=self.port, dir=self.dir))
        if os.getuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)
        self._start(["/usr/sbin/sshd", "-D", "-e", "-f", conf], self.port, os.path.join(self.dir, "run"))

    def pub(self, name):
        with open(os.path.join(self.dir, name + ".pub")) as f:
            return f.read().strip()

    def key(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()


def indent(text, n):
    return "".join(" " * n + line + "\n" for line in text.splitlines())


def profile(mixed, sshd, user):
    return """
mixed-port: {mixed}
mode: rule
log-level: info
proxies:
  - name: pinned
    type: ssh
    server: 127.0.0.1
    port: {port}
    username: {user}
    private-key: client_key
    host-key:
      - "{other}"
      - "{host}"
    host-key-algorithms: [ssh-ed25519]
  - name: wrong-pin
    type: ssh
    server: 127.0.0.1
    port: {port}
    username: {user}
    private-key: client_key
    host-key: ["{other}"]
  - name: unpinned
    type: ssh
    server: 127.0.0.1
    port: {port}
    username: {user}
    private-key: |
{pem}
rules:
  - DST-PORT,{origin_alt},wrong-pin
  - DOMAIN,localhost,unpinned
  - MATCH,pinned
"""


class SshProxy(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.sshd = self.peer(Sshd)
        self.mixed = free_port()
        self.alt = free_port()
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        with open(os.path.join(home, "client_key"), "w") as f:
            f.write(self.sshd.key("client"))
        os.chmod(os.path.join(home, "client_key"), 0o600)
        import pwd
        user = pwd.getpwuid(os.getuid()).pw_name
        text = profile(self.mixed, self.sshd, user).format(
            mixed=self.mixed, port=self.sshd.port, user=user, other=self.sshd.pub("other"),
            host=self.sshd.pub("host"), pem=indent(self.sshd.key("client"), 6), origin_alt=self.alt)
        self.c = self.core(text, home=home)
        self.proxy = "http://127.0.0.1:%d" % self.mixed

    def test_pinned_key_carries_requests_over_one_connection(self):
        rc, body, err = curl("-x", self.proxy, self.url(), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err)
        results = []

        def fetch():
            results.append(curl("-x", self.proxy, self.url(), timeout=15)[:2])

        threads = [threading.Thread(target=fetch) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(0, BODY)] * 12)
        rec = harness.until(lambda: [r for r in self.c.requests() if r.get("chains") == ["pinned"]], 3)
        self.assertTrue(rec, "no request record through the pinned proxy")
        self.assertCoreAlive(self.c)

    def test_wrong_pin_fails_and_unpinned_warns_once(self):
        rc, body, _ = curl("-x", self.proxy, "http://127.0.0.1:%d/" % self.alt, timeout=10)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: "host key mismatch, server send :ssh-ed25519" in self.c.stderr(), 5),
                        self.c.stderr()[-3000:])
        # By name: the SSH server resolves it, not the core.
        for _ in range(2):
            rc, body, err = curl("-x", self.proxy, self.url(host="localhost"), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err)
        warned = [line for line in self.c.stderr().splitlines() if "host key is not verified" in line]
        self.assertEqual(len(warned), 1, self.c.stderr()[-3000:])
        self.assertIn("[SSH] unpinned:", warned[0])
        self.assertCoreAlive(self.c)


if __name__ == "__main__":
    harness.main()
