#!/usr/bin/env python3
"""What large profiles and subscriptions cost the real process to load.

Cases (--cases, comma-separated):
  profile100, profile500   100 / 500 trojan proxies in the profile itself
  socks500                 500 socks5 proxies in the profile (no TLS)
  trojan2000, hy2_2000     a provider of 2,000 trojan / hysteria2 links
  mixed20000               a provider of 20,000 mixed links, 8,000 of them TLS

Subscriptions are served over HTTP on loopback (base64 bodies, as users get
them). For each binary given (--core, repeatable; old and new run
interleaved, round by round, so the machine's load falls on both alike) and
each case it prints: the load time (setupConfig for a profile; for a
provider, setupConfig sent to its "loaded" push), the resident size before
setupConfig (base), the peak (VmHWM) and the size after; for providers also
the slowest answer to a getIsInit and to a GET /providers/proxies/sub sent
every half second during the load, and the proxy counts that GET reported.
--cpus pins the core (and --burn busy loops beside it) to a CPU list, to
load on a busy machine; --rss-cap ends a core that grows past it (the
machine is shared). Figures are printed, never asserted.

    python3 bench/subscription_load.py --core build/rel/core/NimbraCore [--core old/NimbraCore]
"""
import argparse
import json
import multiprocessing
import os
import sys
import threading
import time
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import harness  # noqa: E402
import sublinks  # noqa: E402

PROVIDER_CASES = {"trojan2000": ("trojan", 2000), "hy2_2000": ("hysteria2", 2000), "mixed20000": ("mixed", 20000)}
PROFILE_CASES = {"profile100": ("trojan", 100), "profile500": ("trojan", 500), "socks500": ("socks5", 500)}


def mb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def start(core_bin, cpus):
    harness.CORE = core_bin
    wrap = ["taskset", "-c", cpus] if cpus else None
    return harness.Core(wrap=wrap)


def timed(fn):
    t0 = time.monotonic()
    out = fn()
    return time.monotonic() - t0, out


def run_profile(core_bin, kind, n, cpus):
    c = start(core_bin, cpus)
    try:
        c.write_profile("mixed-port: 0\n" + sublinks.profile_proxies(kind, n) +
                        "proxy-groups:\n  - {name: sel, type: select, include-all-proxies: true}\n"
                        "rules:\n  - MATCH,DIRECT\n")
        c.init()
        base = mb(c.proc.pid, "VmRSS")
        took, err = timed(lambda: c.call("setupConfig", json.dumps({"selected-map": {}}), timeout=900))
        assert err == "", err
        return {"load": took, "base": base, "peak": mb(c.proc.pid, "VmHWM"), "after": mb(c.proc.pid, "VmRSS")}
    finally:
        c.close()


def watch_rss(c, cap_mb, stop):
    """Ends the core when it grows past cap_mb (the machine is shared);
    returns a flag set when it did."""
    capped = threading.Event()

    def run():
        while not stop.is_set() and c.alive():
            try:
                if cap_mb and mb(c.proc.pid, "VmRSS") > cap_mb:
                    capped.set()
                    c.proc.kill()
                    return
            except OSError:
                return
            stop.wait(0.2)

    threading.Thread(target=run, daemon=True).start()
    return capped


def probe(c, ctl, stop, out):
    """Until stop, every half second on two threads of their own: a
    getIsInit and a GET of the provider, each timed from its sending to its
    answer; the slowest of each, and the proxy counts the GET answered."""
    out.update(isinit=0.0, rest=0.0, rest_counts=set())

    def rest():
        with urllib.request.urlopen("http://%s/providers/proxies/sub" % ctl, timeout=600) as r:
            out["rest_counts"].add(len(json.loads(r.read())["proxies"]))

    def loop(key, fn):
        while not stop.is_set() and c.alive():
            t0 = time.monotonic()
            try:
                fn()
            except (AssertionError, OSError, ValueError):
                pass
            out[key] = max(out[key], time.monotonic() - t0)
            stop.wait(0.5)

    threads = [threading.Thread(target=loop, args=("isinit", lambda: c.call("getIsInit", timeout=600)), daemon=True),
               threading.Thread(target=loop, args=("rest", rest), daemon=True)]
    for t in threads:
        t.start()
    return threads


def run_provider(core_bin, kind, n, cpus, timeout, cap_mb):
    lines = sublinks.links(kind, n)
    src = sublinks.Source(sublinks.body(lines))
    ctl = "127.0.0.1:%d" % harness.free_port()
    c = start(core_bin, cpus)
    stop = threading.Event()
    try:
        c.write_profile(sublinks.provider_profile(src.port, controller=ctl))
        c.init()
        base = mb(c.proc.pid, "VmRSS")
        out = {"base": base, "tls": sublinks.tls_count(lines), "count": None}
        capped = watch_rss(c, cap_mb, stop)
        t0 = time.monotonic()
        c.conn.sendall((json.dumps({"id": "setup", "method": "setupConfig",
                                    "data": json.dumps({"selected-map": {}})}) + "\n").encode())
        src.requested.wait(60)
        probers = probe(c, ctl, stop, out)
        loaded = None
        while not loaded and c.alive() and time.monotonic() - t0 < timeout:
            loaded = c.wait_push(lambda p: p.get("type") == "loaded" and p.get("data") == "sub", 1)
        out["load"] = time.monotonic() - t0 if loaded else None
        out["elapsed"] = time.monotonic() - t0
        out["peak"] = mb(c.proc.pid, "VmHWM") if c.alive() else 0.0
        out["after"] = mb(c.proc.pid, "VmRSS") if c.alive() else 0.0
        stop.set()
        for t in probers:
            t.join(timeout)
        out["capped"] = capped.is_set()
        if loaded:
            with urllib.request.urlopen("http://%s/providers/proxies/sub" % ctl, timeout=60) as r:
                out["count"] = len(json.loads(r.read())["proxies"])
        return out
    finally:
        stop.set()
        c.close()
        src.close()


def burn():
    while True:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", action="append", required=True)
    ap.add_argument("--cases", default="socks500,profile100,profile500,trojan2000,hy2_2000,mixed20000")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--cpus", default="", help="taskset CPU list for the core (and --burn)")
    ap.add_argument("--burn", type=int, default=0, help="busy loops on --cpus beside the core")
    ap.add_argument("--timeout", type=float, default=300, help="seconds a provider may take to load")
    ap.add_argument("--rss-cap", type=float, default=6000, help="MB at which a core is ended (0: none)")
    args = ap.parse_args()
    burners = []
    for _ in range(args.burn):
        p = multiprocessing.Process(target=burn, daemon=True)
        p.start()
        if args.cpus:
            os.system("taskset -pc %s %d >/dev/null" % (args.cpus, p.pid))
        burners.append(p)
    print("load average at start: %s" % open("/proc/loadavg").read().strip(), flush=True)
    try:
        for rnd in range(args.rounds):
            for case in args.cases.split(","):
                for core in args.core:
                    core = os.path.abspath(core)
                    if case in PROFILE_CASES:
                        r = run_profile(core, *PROFILE_CASES[case], args.cpus)
                        print("round %d %-11s %s: setupConfig %.2f s, base %.0f MB, peak %.0f MB, after %.0f MB"
                              % (rnd, case, core, r["load"], r["base"], r["peak"], r["after"]), flush=True)
                        continue
                    r = run_provider(core, *PROVIDER_CASES[case], args.cpus, args.timeout, args.rss_cap)
                    if r["load"] is not None:
                        load = "load %.2f s" % r["load"]
                    elif r["capped"]:
                        load = "ended at the %.0f MB cap after %.0f s, not loaded" % (args.rss_cap, r["elapsed"])
                    else:
                        load = "not loaded after %.0f s" % args.timeout
                    print("round %d %-11s %s: %s (%d TLS), base %.0f MB, peak %.0f MB (+%.0f), after %.0f MB, "
                          "%s proxies; slowest answer during the load: getIsInit %.2f s, GET provider %.2f s "
                          "(proxies seen: %s)"
                          % (rnd, case, core, load, r["tls"], r["base"], r["peak"], r["peak"] - r["base"],
                             r["after"], r["count"], r["isinit"], r["rest"], sorted(r["rest_counts"])),
                          flush=True)
    finally:
        for p in burners:
            p.terminate()
        print("load average at end: %s" % open("/proc/loadavg").read().strip(), flush=True)


if __name__ == "__main__":
    main()
