"""A network namespace joined to the host's by a veth pair (a /30 on each
side), for tests that run a Debian server as a peer inside it."""
import fcntl
import os
import re
import shutil
import socket
import subprocess
import tempfile

import harness


def run(*cmd, check=True, **kw):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, **kw)


def can_run(*programs):
    """Why a suite of namespaces with TUN devices and these programs cannot
    run here; empty when it can."""
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        return "needs root and /dev/net/tun"
    for p in programs:
        if not shutil.which(p):
            return "%s is not installed" % p
    return ""


def genkey():
    """A WireGuard key pair (private, public) from `wg`."""
    priv = run("wg", "genkey").stdout.strip()
    pub = run("wg", "pubkey", input=priv + "\n").stdout.strip()
    return priv, pub


_LOCK = "/tmp/nimbra_e2e_netns.lock"


def _free_tag(prefix, subnet, start):
    """A third octet in 20..219, from start on, whose /30 under subnet no
    host interface holds and whose link name is free (a deleted pair's link
    may linger a moment, and its address with it)."""
    held = set(re.findall(r"inet %s\.(\d+)\." % re.escape(subnet), run("ip", "-o", "-4", "addr", "show").stdout))
    links = set(re.findall(r"^\d+: ([^:@]+)", run("ip", "-o", "link", "show").stdout, re.M))
    for i in range(200):
        tag = (start + i) % 200 + 20
        if str(tag) not in held and "v%sh%d" % (prefix, tag) not in links:
            return tag
    raise RuntimeError("no free /30 left under %s" % subnet)


class VethNamespace:
    made = 0

    def __init__(self, prefix, subnet, work=None):
        """prefix names the namespace and links; subnet is the first two
        octets of the /30 pair (the host gets .1, the namespace .2). With
        work, a folder of that prefix is self.work until the close."""
        self._made_work = work is not None
        if work is not None:
            self.work = tempfile.mkdtemp(prefix=work)
        # Names differ per instance: the kernel tears a deleted namespace's
        # links down after `ip netns del` returns.
        VethNamespace.made += 1
        self.ns = "n%s%d_%d" % (prefix, os.getpid(), VethNamespace.made)
        self.procs = []
        self.host_if = None
        run("ip", "netns", "add", self.ns)
        try:
            # Suites run side by side and some share a subnet: the pair is
            # taken under a host-wide lock from the /30s no interface holds.
            with open(_LOCK, "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                tag = _free_tag(prefix, subnet, os.getpid() * 7 + VethNamespace.made)
                self.tag = tag
                self.host_ip, self.ns_ip = "%s.%d.1" % (subnet, tag), "%s.%d.2" % (subnet, tag)
                self.host_if, ns_if = "v%sh%d" % (prefix, tag), "v%sn%d" % (prefix, tag)
                run("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", ns_if)
                run("ip", "link", "set", ns_if, "netns", self.ns)
                run("ip", "addr", "add", self.host_ip + "/30", "dev", self.host_if)
            run("ip", "link", "set", self.host_if, "up")
            self.exec("ip", "link", "set", "lo", "up")
            self.exec("ip", "addr", "add", self.ns_ip + "/30", "dev", ns_if)
            self.exec("ip", "link", "set", ns_if, "up")
        except Exception:
            self.close()
            raise

    def exec(self, *cmd, check=True):
        return run("ip", "netns", "exec", self.ns, *cmd, check=check)

    def lose(self, percent, udp_port, first_byte=None):
        """Drops that percentage of the UDP datagrams to and from udp_port
        inside the namespace, at random (nftables; the kernel has no netem);
        with first_byte, only datagrams whose payload starts with it."""
        only = "" if first_byte is None else "@th,64,8 %d " % first_byte
        rules = """table inet nimbra_loss {
  chain input { type filter hook input priority 0; udp dport %d %snumgen random mod 100 < %d drop; }
  chain output { type filter hook output priority 0; udp sport %d %snumgen random mod 100 < %d drop; }
}
""" % (udp_port, only, percent, udp_port, only, percent)
        subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=rules, text=True, check=True,
                       capture_output=True)

    def wait_listening(self, proto, addr, port, failure, timeout=10):
        """Waits until a socket of proto ("tcp" or "udp") listens on
        addr:port in the namespace (addr as ss writes it, an IPv6 one in
        brackets); RuntimeError(failure) when none does in time."""
        flags = "-ltn" if proto == "tcp" else "-lun"
        cmd = "ss %s | grep -qF '%s:%d '" % (flags, addr, port)
        if not harness.until(lambda: self.exec("sh", "-c", cmd, check=False).returncode == 0, timeout, 0.05):
            raise RuntimeError(failure)

    def start_wireguard(self, iface, key_file, peer_pub, allowed_ips, timeout=10):
        """wireguard-go as iface with a fresh key pair (self.priv, self.pub;
        the private key written to key_file) on a free UDP port (self.port),
        with one peer allowed allowed_ips."""
        self.priv, self.pub = genkey()
        with open(key_file, "w") as f:
            f.write(self.priv + "\n")
        env = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        self.serve(["wireguard-go", "-f", iface], env=env)
        if not harness.until(lambda: self.exec("wg", "show", iface, check=False).returncode == 0, timeout, 0.05):
            raise RuntimeError("wireguard-go did not come up")
        self.port = harness.free_port(socket.SOCK_DGRAM)
        self.exec("wg", "set", iface, "private-key", key_file, "listen-port", str(self.port), "peer", peer_pub,
                  "allowed-ips", allowed_ips)

    def serve(self, cmd, env=None):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns] + cmd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.procs.append(p)

    def close(self):
        harness.stop_procs(self.procs)
        if self.host_if:
            run("ip", "link", "del", self.host_if, check=False)
        run("ip", "netns", "del", self.ns, check=False)
        if self._made_work:
            shutil.rmtree(self.work, ignore_errors=True)
