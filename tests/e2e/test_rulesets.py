"""Rule sets a provider downloads, read by the real core: a YAML rule set
whose lines each fan out through anchors, aliases and merge keys is read at a
cost in proportion to its size, as a plain one is, and its plain entries
route as listed."""
import json
import os

import harness
from harness import free_port
from test_resources import Origin

SIZE = 6 << 20


def fan_out_line():
    """A line of a 100-key mapping, 100 aliases of it and 400 mappings that
    merge all of them: millions of keys copied as a document of its own."""
    keys = ", ".join("k%d: 0" % i for i in range(100))
    aliases = ", ".join(["*m"] * 100)
    merges = ", ".join(["{<<: *s}"] * 400)
    return "  - {m: &m {%s}, s: &s [%s], f: [%s]}\n" % (keys, aliases, merges)


def rule_sets():
    """A fan-out rule set and a plain one of about SIZE bytes each; the
    plain entries of the first, those of the second."""
    fan, fan_listed = ["payload:\n"], []
    size, i = 0, 0
    line = fan_out_line()
    while size < SIZE:
        fan.append(line)
        size += len(line)
        if i % 64 == 0:
            fan_listed.append("listed%d.fan.test" % i)
            fan.append("  - '+.%s'\n" % fan_listed[-1])
        i += 1
    plain, plain_listed = ["payload:\n"], []
    size, i = 0, 0
    while size < SIZE:
        # Quoted with a blank inside: each such line goes through the parser.
        plain_listed.append("listed%d.plain.test" % i)
        text = "  - \"+.%s\"  # entry %d\n" % (plain_listed[-1], i)
        plain.append(text)
        size += len(text)
        i += 1
    return "".join(fan).encode(), fan_listed, "".join(plain).encode(), plain_listed


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    rest = stat[stat.rindex(")") + 2:].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


class FanOutRuleSet(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.res = Origin()
        self._closers.append(self.res.close)

    def load(self, name, body, listed, other):
        """Starts a core whose rule provider downloads `body`; returns the
        CPU seconds the core spent from the profile's apply to the set's
        load, after checking how the set routes."""
        self.res.server.routes["/%s.yaml" % name] = (body, {})
        home = os.path.join(self.work, name)
        os.makedirs(home)
        mixed = free_port()
        c = self.core(None, home=home)
        before = cpu_seconds(c.proc.pid)
        c.write_profile("""
mixed-port: {mixed}
mode: rule
rule-providers:
  set:
    type: http
    behavior: domain
    format: yaml
    url: {url}
    path: ./rules/set.yaml
    interval: 0
rules:
  - RULE-SET,set,REJECT
  - IP-CIDR,127.0.0.1/32,DIRECT,no-resolve
  - MATCH,REJECT
""".format(mixed=mixed, url=self.res.url("/%s.yaml" % name)))
        c.init()
        self.assertEqual(c.setup(), "")
        self.assertIs(c.call("startListener"), True)

        def count():
            listed_now = json.loads(c.call("getExternalProviders") or "[]")
            return next((p.get("count") for p in listed_now if p["name"] == "set"), None)

        got = harness.until(count, 120, step=0.2)
        spent = cpu_seconds(c.proc.pid) - before
        self.assertEqual(got, len(listed), c.stderr()[-3000:])
        for host, rule in (("www." + listed[0], "RuleSet"), (listed[-1], "RuleSet"), (other, "Match")):
            rec = harness.connect_record(c, mixed, host)
            self.assertTrue(rec, "no request push for " + host)
            self.assertEqual(rec["rule"], rule, host)
        self.assertCoreAlive(c)
        return spent

    # Every fan-out line once had the whole alias allowance of a document of
    # its own (millions of merged keys each: minutes of CPU for a few MiB);
    # the file now has one, and each line a share in proportion to its own
    # length. The bound is wide: a small multiple of the plain set's cost.
    def test_fan_out_lines_cost_in_proportion_to_their_size(self):
        fan, fan_listed, plain, plain_listed = rule_sets()
        plain_cpu = self.load("plain", plain, plain_listed, "unlisted.plain.test")
        fan_cpu = self.load("fan", fan, fan_listed, "unlisted.fan.test")
        print("rule set of %d bytes: plain %.2f s CPU, fan-out %.2f s CPU" % (len(fan), plain_cpu, fan_cpu))
        self.assertLess(fan_cpu, 20 * max(plain_cpu, 0.5))


if __name__ == "__main__":
    harness.main()
