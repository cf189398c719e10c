"""Routing by rules: each rule kind sends its traffic to a differently named
direct proxy, so the pushed connection record shows which rule matched."""
import json
import os
import unittest

import harness
from harness import BODY, curl, free_port
from test_resources import pb_field

NAMES = ["via-suffix", "via-keyword", "via-set", "via-and", "via-not", "via-sub", "via-cidr", "via-lan"]


def profile(mixed, port, port2):
    proxies = "\n".join("  - {<<: *direct, name: %s}" % n for n in NAMES)
    return """
mixed-port: {mixed}
mode: rule
log-level: info
x-direct: &direct
  type: direct
  udp: false
hosts: &hosts
  www.suffix.test: 127.0.0.1
  my-keyword-host.test: 127.0.0.1
  member.set.test: 127.0.0.1
  www.logic.test: 127.0.0.1
  www.not.test: 127.0.0.1
  a.sub.test: 127.0.0.1
  b.sub.test: 127.0.0.1
  www.reject.test: 127.0.0.1
proxies:
{proxies}
rule-providers:
  local-set:
    type: file
    behavior: classical
    format: text
    path: ./rules/local.txt
sub-rules:
  sub-one:
    - DOMAIN,a.sub.test,via-sub
    - MATCH,REJECT
rules:
  - DOMAIN-SUFFIX,suffix.test,via-suffix
  - DOMAIN-KEYWORD,keyword,via-keyword
  - RULE-SET,local-set,via-set
  - AND,((DOMAIN-SUFFIX,logic.test),(DST-PORT,{port})),via-and
  - AND,((NOT,((DST-PORT,1))),(DOMAIN-SUFFIX,not.test)),via-not
  - SUB-RULE,(DOMAIN-SUFFIX,sub.test),sub-one
  - DOMAIN-SUFFIX,reject.test,REJECT
  - IP-CIDR,127.0.0.2/32,via-cidr,no-resolve
  - GEOIP,lan,via-lan,no-resolve
  - MATCH,REJECT
""".format(mixed=mixed, port=port, proxies=proxies)


class Rules(harness.CoreCase):
    def start(self):
        second = harness.Origin("127.0.0.2")
        self._closers.append(second.close)
        mixed = free_port()
        home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(home, "rules"))
        with open(os.path.join(home, "rules", "local.txt"), "w") as f:
            f.write("# members of the set\nDOMAIN,member.set.test\nDOMAIN-SUFFIX,other-set.test\n")
        c = self.core(profile(mixed, self.origin.port, second.port), home=home)
        return c, "127.0.0.1:%d" % mixed, second

    def check(self, c, proxy, cases):
        for url, chain, rule, payload in cases:
            with self.subTest(url=url):
                before = len(c.requests())
                rc, body, err = curl("--socks5-hostname", proxy, url, timeout=5)
                if chain:
                    self.assertEqual((rc, body), (0, BODY), err)
                else:
                    self.assertNotEqual(rc, 0, "a rejected connection carried data")
                    self.assertEqual(body, b"")
                rec = harness.until(lambda: c.requests()[before:], 3)
                self.assertTrue(rec, "no request push for " + url)
                rec = rec[0]
                self.assertEqual(rec["chains"][0], chain or "REJECT")
                self.assertEqual(rec["rule"], rule)
                if payload is not None:
                    self.assertEqual(rec["rulePayload"], payload)
        self.assertCoreAlive(c)

    def test_each_rule_kind_routes_and_is_recorded(self):
        c, proxy, second = self.start()
        o = self.origin.port
        cases = [
            # (url, first chain element or None when rejected, rule, payload)
            ("http://www.suffix.test:%d/" % o, "via-suffix", "DomainSuffix", "suffix.test"),
            ("http://my-keyword-host.test:%d/" % o, "via-keyword", "DomainKeyword", "keyword"),
            ("http://member.set.test:%d/" % o, "via-set", "RuleSet", "local-set"),
            ("http://www.logic.test:%d/" % o, "via-and", "AND", None),
            ("http://www.not.test:%d/" % o, "via-not", "AND", None),
            ("http://www.reject.test:%d/" % o, None, "DomainSuffix", "reject.test"),
            ("http://127.0.0.2:%d/" % second.port, "via-cidr", "IPCIDR", "127.0.0.2/32"),
            ("http://127.0.0.1:%d/" % o, "via-lan", "GeoIP", "lan"),
            ("http://www.unmatched.test:%d/" % o, None, "Match", ""),
        ]
        self.check(c, proxy, cases)

    # A domain rule set folds a name as DOMAIN-SUFFIX does (Unicode lower
    # case) and its text lines lose a trailing no-break space.
    def test_domain_set_folds_unicode_names_as_the_host_rules(self):
        mixed = free_port()
        home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(home, "rules"))
        with open(os.path.join(home, "rules", "names.txt"), "w", encoding="utf-8") as f:
            f.write("+.bücher.test\u00a0\n")
        c = self.core("""
mixed-port: {mixed}
mode: rule
rule-providers:
  names:
    type: file
    behavior: domain
    format: text
    path: ./rules/names.txt
rules:
  - RULE-SET,names,REJECT
  - DOMAIN-SUFFIX,straße.test,REJECT
  - MATCH,REJECT
""".format(mixed=mixed), home=home)
        for host, rule in (("BÜCHER.TEST", "RuleSet"), ("www.Bücher.Test", "RuleSet"), ("STRASSE.test", "Match"),
                           ("www.STRAẞE.test", "DomainSuffix")):
            with self.subTest(host=host):
                rec = harness.connect_record(c, mixed, host)
                self.assertTrue(rec, "no request push for " + host)
                self.assertEqual(rec["rule"], rule, host)
        self.assertCoreAlive(c)

    # The SUB-RULE rules hold their table weakly: the running configuration
    # must keep that very table, or the match finds no sub-rules.
    def test_sub_rule_routes_by_its_own_rules(self):
        c, proxy, _ = self.start()
        o = self.origin.port
        self.check(c, proxy, [
            ("http://a.sub.test:%d/" % o, "via-sub", "SubRules", None),
            ("http://b.sub.test:%d/" % o, None, "SubRules", None),
        ])


STATS_PROFILE = """
mixed-port: {mixed}
mode: rule
log-level: info
external-controller: 127.0.0.1:{ctl}
hosts:
  www.first.test: 127.0.0.1
  my-keyword.test: 127.0.0.1
  www.off.test: 127.0.0.1
proxies:
  - {{name: via-suffix, type: direct, udp: false}}
  - {{name: via-keyword, type: direct, udp: false}}
  - {{name: via-cidr, type: direct, udp: false}}
  - {{name: via-match, type: direct, udp: false}}
rules:
  - DOMAIN-SUFFIX,first.test,via-suffix
  - DOMAIN-KEYWORD,keyword,via-keyword
  - DOMAIN,www.first.test,via-keyword
  - IP-CIDR,127.0.0.2/32,via-cidr,no-resolve
  - DOMAIN-SUFFIX,off.test,via-suffix
  - MATCH,via-match
"""


class RuleStatistics(harness.CoreCase):
    # The controller's counts read as if every rule a connection passed had
    # counted its own miss, at the one moment of that decision; a rule
    # switched off neither hits nor misses.
    def test_counts_and_moments_read_as_a_walk_down_the_list(self):
        second = harness.Origin("127.0.0.2")
        self._closers.append(second.close)
        mixed, ctl = free_port(), free_port()
        c = self.core(STATS_PROFILE.format(mixed=mixed, ctl=ctl))
        harness.wait_port(ctl)
        api = "http://127.0.0.1:%d" % ctl
        rc, _, err = curl("-X", "PATCH", "-d", '{"4": true}', api + "/rules/disable")
        self.assertEqual(rc, 0, err)
        o = self.origin.port
        for url, chain in (("http://www.first.test:%d/" % o, "via-suffix"),
                           ("http://my-keyword.test:%d/" % o, "via-keyword"),
                           ("http://127.0.0.2:%d/" % second.port, "via-cidr"),
                           ("http://www.off.test:%d/" % o, "via-match")):
            before = len(c.requests())
            rc, body, err = curl("--socks5-hostname", "127.0.0.1:%d" % mixed, url, timeout=5)
            self.assertEqual((rc, body), (0, BODY), err)
            rec = harness.until(lambda: c.requests()[before:], 3)
            self.assertEqual(rec[0]["chains"][0], chain, url)
        rc, body, err = curl(api + "/rules")
        self.assertEqual(rc, 0, err)
        extra = [r["extra"] for r in json.loads(body)["rules"]]
        self.assertEqual([(e["hitCount"], e["missCount"]) for e in extra],
                         [(1, 3), (1, 2), (0, 2), (1, 1), (0, 0), (1, 0)])
        self.assertEqual([e["disabled"] for e in extra], [False, False, False, False, True, False])
        # The last connection passed rules 0 to 3 and stopped at MATCH: one
        # moment for all of them.
        self.assertEqual(len({e["missAt"] for e in extra[:4]}), 1, extra)
        self.assertTrue(extra[4]["missAt"].startswith("1970-01-01") and extra[4]["hitAt"].startswith("1970-01-01"))
        self.assertFalse(extra[0]["missAt"].startswith("1970-01-01"))
        self.assertCoreAlive(c)


def geosite_keywords(codes):
    """A GeoSite list: each code holds one keyword entry (type Plain = 0)."""
    return b"".join(pb_field(1, pb_field(1, code.encode()) + pb_field(2, b"\x08\x00" + pb_field(2, kw.encode())))
                    for code, kw in codes)


# (keyword, host, whether the host holds the keyword). Each host gets a
# prefix of its own so that one rule per case can name it.
KEYWORD_CASES = [
    ("\u2c65", "aaa.test", False),
    ("\u2c65", "\u65e5\u672c.test", False),
    ("\u2c65", "\ud55c\uad6d.test", False),
    ("\u2c65", "m\u00fcnchen.stra\u00dfe.test", False),
    ("\u2c65", "x\u2c65y.test", True),
    ("\u00fc", "m\u00fcnchen.test", True),
    ("\u00fc", "m\u00fdnchen.test", False),
    ("\u65e5\u672c", "www.\u65e5\u672c.test", True),
    ("\u65e5\u672c", "\u672c\u65e5.test", False),
    ("\ud55c\uad6d", "\ud55c\uad6d.test", True),
    ("stra\u00dfe", "m\u00fcnchen.stra\u00dfe.test", True),
    ("stra\u00dfe", "strasse.test", False),
]


class GeoSiteKeywords(harness.CoreCase):
    # One GeoSite file routes alike whichever matcher reads it, and as
    # DOMAIN-KEYWORD rules of the same text: a keyword beyond ASCII matches
    # the hosts that hold it, and no other host.
    def routes(self, rule_of, matcher, name):
        mixed = free_port()
        home = os.path.join(self.work, "home-" + name)
        os.makedirs(home)
        # The core takes a GeoSite file that holds the "cn" list as a whole one.
        codes = [("k%d" % i, kw) for i, (kw, _, _) in enumerate(KEYWORD_CASES)] + [("cn", "example.cn")]
        with open(os.path.join(home, "GeoSite.dat"), "wb") as f:
            f.write(geosite_keywords(codes))
        hosts = ["n%d.%s" % (i, host) for i, (_, host, _) in enumerate(KEYWORD_CASES)]
        rules = "\n".join("  - AND,((DOMAIN,%s),(%s)),REJECT" % (h, rule_of(i, kw))
                           for i, (h, (kw, _, _)) in enumerate(zip(hosts, KEYWORD_CASES)))
        c = self.core("""
mixed-port: {mixed}
mode: rule
geosite-matcher: {matcher}
rules:
{rules}
  - MATCH,REJECT
""".format(mixed=mixed, matcher=matcher, rules=rules), home=home)
        got = []
        for host in hosts:
            rec = harness.connect_record(c, mixed, host)
            self.assertTrue(rec, "no request push for " + host)
            got.append(rec["rule"] == "AND")
        self.assertCoreAlive(c)
        return got

    def test_matchers_and_domain_keyword_agree_beyond_ascii(self):
        want = [w for _, _, w in KEYWORD_CASES]
        for matcher in ("mph", "succinct"):
            with self.subTest(matcher=matcher):
                self.assertEqual(self.routes(lambda i, kw: "GEOSITE,k%d" % i, matcher, matcher), want)
        self.assertEqual(self.routes(lambda i, kw: "DOMAIN-KEYWORD," + kw, "mph", "keyword"), want)


if __name__ == "__main__":
    harness.main()
