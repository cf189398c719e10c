"""A network namespace joined to the host's by a veth pair (a /30 on each
side), for tests that run a Debian server as a peer inside it."""
import os
import subprocess

import harness


def run(*cmd, check=True, **kw):
    return subprocess.run(list(cmd), check=check, capture_output=True, text=True, **kw)


class VethNamespace:
    made = 0

    def __init__(self, prefix, subnet):
        """prefix names the namespace and links; subnet is the first two
        octets of the /30 pair (the host gets .1, the namespace .2)."""
        # Names differ per instance: the kernel tears a deleted namespace's
        # links down after `ip netns del` returns.
        VethNamespace.made += 1
        tag = (os.getpid() * 7 + VethNamespace.made) % 200 + 20
        self.tag = tag
        self.ns = "n%s%d_%d" % (prefix, os.getpid(), VethNamespace.made)
        self.host_ip, self.ns_ip = "%s.%d.1" % (subnet, tag), "%s.%d.2" % (subnet, tag)
        self.procs = []
        self.host_if, ns_if = "v%sh%d" % (prefix, tag), "v%sn%d" % (prefix, tag)
        run("ip", "netns", "add", self.ns)
        try:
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

    def lose(self, percent, udp_port):
        """Drops that percentage of the UDP datagrams to and from udp_port
        inside the namespace, at random (nftables; the kernel has no netem)."""
        rules = """table inet nimbra_loss {
  chain input { type filter hook input priority 0; udp dport %d numgen random mod 100 < %d drop; }
  chain output { type filter hook output priority 0; udp sport %d numgen random mod 100 < %d drop; }
}
""" % (udp_port, percent, udp_port, percent)
        subprocess.run(["ip", "netns", "exec", self.ns, "nft", "-f", "-"], input=rules, text=True, check=True,
                       capture_output=True)

    def serve(self, cmd, env=None):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns] + cmd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.procs.append(p)

    def close(self):
        harness.stop_procs(self.procs)
        run("ip", "link", "del", self.host_if, check=False)
        run("ip", "netns", "del", self.ns, check=False)
