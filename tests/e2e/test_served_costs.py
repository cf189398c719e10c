"""What a served file can cost the engine: a rule set whose head line is very
long loads in time linear in its size, and a provider body that never ends
is cut off at the ceiling that holds while no size-limit is set, with an
error that names size-limit, the engine's memory staying far below the body;
so is a data file's update at the data-file ceiling."""
import http.server
import json
import os
import socket
import subprocess

import harness
import test_resources
from harness import free_port

MIB = 1 << 20
# HTTPVehicle's ceiling (component/resource/vehicle.h) and eight times it.
CEILING = 64 * MIB
ENDLESS = 8 * CEILING
# A data file's (component/updater/geo.cpp).
DATA_CEILING = 256 * MIB


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        route = self.server.routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        size = ENDLESS
        if isinstance(route, tuple):
            route, size = route
        if route == "endless-declared":
            self.send_header("Content-Length", str(ENDLESS))
        elif route == "endless":
            # No length: the body ends when the connection does.
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(route)))
            self.end_headers()
            self.wfile.write(route)
            return
        self.end_headers()
        # A comment to the proxy list's reader, a bad header to the rule
        # set's: either fails at once once it has it all.
        chunk = b"#" * MIB
        try:
            for _ in range(size // len(chunk)):
                self.wfile.write(chunk)
        except OSError:
            pass  # the reader stopped at its ceiling


class Origin(harness.Origin):
    def __init__(self, routes):
        super().__init__(handler=_Handler)
        self.server.routes = routes


def peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


class ServedCosts(harness.CoreCase):
    def serve(self, routes):
        o = Origin(routes)
        self._closers.append(o.close)
        return o

    def provider(self, c, name):
        listed = json.loads(c.call("getExternalProviders") or "[]")
        return next((p for p in listed if p["name"] == name), None) or {}

    # 2 MiB of comment on the head line and 6,000 items: each item read behind
    # the whole head took close to a minute; the head's length is paid once.
    def test_long_head_line_loads_in_linear_time(self):
        items = "".join("  - '+.item%d.example'\n" % i for i in range(6000))
        body = ("payload: #" + "c" * (2 * MIB) + "\n" + items).encode()
        o = self.serve({"/set.yaml": body})
        mixed = free_port()
        profile = """
mixed-port: {mixed}
mode: rule
log-level: info
rule-providers:
  long:
    type: http
    behavior: domain
    format: yaml
    url: {url}
    path: ./rules/long.yaml
    interval: 0
rules:
  - RULE-SET,long,REJECT
  - MATCH,DIRECT
""".format(mixed=mixed, url=o.url("/set.yaml"))
        c = self.core(profile, home=os.path.join(self.work, "home"))
        # A wide bound: linear reading takes well under a second here.
        count = harness.until(lambda: self.provider(c, "long").get("count"), 30)
        self.assertEqual(count, 6000, c.stderr()[-3000:])
        self.assertCoreAlive(c)

    # Without a size-limit a download stops at the ceiling, whether the body
    # declares its length or runs until the connection ends; the failure names
    # size-limit, and what the engine held stays far below what was sent.
    def test_endless_body_stops_at_the_ceiling_and_names_size_limit(self):
        o = self.serve({"/declared": "endless-declared", "/endless": "endless"})
        mixed = free_port()
        empty = """
mixed-port: {mixed}
mode: rule
log-level: info
rules:
  - MATCH,DIRECT
""".format(mixed=mixed)
        # A sanitizer build keeps freed blocks up to its quarantine's size
        # (256 MiB by default), which is none of the engine's holding.
        asan = os.environ.get("ASAN_OPTIONS", "")
        c = self.core(empty, home=os.path.join(self.work, "home"),
                      env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=8"})
        base = peak_mb(c.proc.pid)
        c.write_profile(empty.replace("rules:", """rule-providers:
  endless:
    type: http
    behavior: domain
    format: mrs
    url: {endless}
    path: ./rules/endless.mrs
    interval: 0
proxy-providers:
  declared:
    type: http
    url: {declared}
    path: ./proxies/declared.yaml
    interval: 0
rules:
  - RULE-SET,endless,REJECT""".format(endless=o.url("/endless"), declared=o.url("/declared"))))
        self.assertEqual(c.setup(), "")
        for kind, name, path in (("rule", "endless", "/endless"), ("proxy", "declared", "/declared")):
            with self.subTest(name):
                first = "initial %s provider %s error: download %s: " % (kind, name, o.url(path))
                self.assertTrue(harness.until(lambda: first in c.stderr(), 30), c.stderr()[-3000:])
                line = next(l for l in c.stderr().splitlines() if first in l)
                self.assertIn("size-limit", line)
                # The list names the providers an update may reach.
                self.assertFalse(self.provider(c, name).get("count"))
                answer = c.call("updateExternalProvider", name, timeout=120)
                self.assertIn("download %s: " % o.url(path), answer)
                self.assertIn("size-limit", answer)
        # The body is eight times the ceiling; one download holds at most the
        # ceiling's buffer and half of it again while the buffer grows.
        # ThreadSanitizer keeps shadow and history for every byte the
        # process touched, so its resident size says nothing of the engine's.
        held = peak_mb(c.proc.pid) - base
        ldd = subprocess.run(["ldd", harness.CORE], capture_output=True, text=True).stdout
        if "libtsan" not in ldd:
            self.assertLess(held, 4 * CEILING / MIB, "peak RSS grew by %.0f MiB" % held)
        self.assertCoreAlive(c)

    # A data file's update holds its download whole before checking it: one
    # that never ends stops at the data-file ceiling, the update names the
    # cause and the location, and the copy on disk stays.
    def test_endless_data_file_stops_at_its_ceiling(self):
        o = self.serve({"/geosite.dat": ("endless", 4 * DATA_CEILING)})
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        kept = test_resources.geosite("CN", "example.cn")
        with open(os.path.join(home, "GeoSite.dat"), "wb") as f:
            f.write(kept)
        asan = os.environ.get("ASAN_OPTIONS", "")
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: info
geox-url:
  geosite: {site}
rules:
  - MATCH,DIRECT
""".format(mixed=free_port(), site=o.url("/geosite.dat")), home=home,
                      env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=8"})
        base = peak_mb(c.proc.pid)
        answer = c.call("updateGeoData", json.dumps({"geo-type": "GEOSITE", "geo-name": "GeoSite.dat"}),
                        timeout=120)
        self.assertEqual(answer, "can't download GeoSite database file from %s: response body exceeds size limit"
                         % o.url("/geosite.dat"))
        with open(os.path.join(home, "GeoSite.dat"), "rb") as f:
            self.assertEqual(f.read(), kept)
        # The body is four times the ceiling; the download held at most the
        # ceiling, twice over for the moment its buffer grows (see the test
        # above on ThreadSanitizer's resident size).
        held = peak_mb(c.proc.pid) - base
        ldd = subprocess.run(["ldd", harness.CORE], capture_output=True, text=True).stdout
        if "libtsan" not in ldd:
            self.assertLess(held, 3 * DATA_CEILING / MIB, "peak RSS grew by %.0f MiB" % held)
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
