"""What only a browser enforces, against the live REST controller: Debian's
headless Chromium loads a page from an allowed origin and from one that is
not allowed; each page calls the controller with the bearer secret (a
preflighted request), reads a WebSocket stream with the token query, and
tries a wrong token. The page reports what it could read."""
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

import harness
from harness import free_port
from test_controller import SECRET, controller_profile, http as call_api

PAGE = """<!doctype html><html><body><script>
const api = "http://127.0.0.1:%(api)d", ws = "ws://127.0.0.1:%(api)d";
function stream(url) {
  return new Promise(done => {
    const s = new WebSocket(url);
    const t = setTimeout(() => done("timeout"), 5000);
    s.onmessage = e => { clearTimeout(t); s.close(); done(JSON.parse(e.data).up !== undefined ? "data" : "other"); };
    s.onerror = () => { clearTimeout(t); done("error"); };
  });
}
async function go() {
  const out = [];
  try {
    const r = await fetch(api + "/version", {headers: {"Authorization": "Bearer %(secret)s"}});
    out.push("fetch:" + r.status + ":" + (await r.json()).version);
  } catch (e) { out.push("fetch:error"); }
  try {
    const r = await fetch(api + "/configs", {method: "PATCH", body: "{}",
        headers: {"Authorization": "Bearer wrong", "Content-Type": "application/json"}});
    out.push("wrong:" + r.status);
  } catch (e) { out.push("wrong:error"); }
  out.push("ws:" + await stream(ws + "/traffic?token=%(secret)s"));
  out.push("wsbad:" + await stream(ws + "/traffic?token=wrong"));
  await fetch("/result?" + encodeURIComponent(out.join(" ")));
}
go();
</script></body></html>"""


# Without a secret: what a page can read and change, and whether a request it
# may send without asking (no-cors) restarts the core.
OPEN_PAGE = """<!doctype html><html><body><script>
const api = "http://127.0.0.1:%(api)d", ws = "ws://127.0.0.1:%(api)d";
function stream(url) {
  return new Promise(done => {
    const s = new WebSocket(url);
    const t = setTimeout(() => done("timeout"), 5000);
    s.onmessage = e => { clearTimeout(t); s.close(); done("data"); };
    s.onerror = () => { clearTimeout(t); done("error"); };
  });
}
async function attempt(name, f) {
  try { const r = await f(); return name + ":" + (r.type === "opaque" ? "opaque" : r.status); }
  catch (e) { return name + ":error"; }
}
async function go() {
  const out = [];
  out.push(await attempt("read", () => fetch(api + "/configs")));
  out.push(await attempt("switch", () => fetch(api + "/proxies/pick", {method: "PUT",
      body: '{"name":"DIRECT"}', headers: {"Content-Type": "application/json"}})));
  if (location.hostname !== "127.0.0.1")
    out.push(await attempt("restart", () => fetch(api + "/restart", {method: "POST", mode: "no-cors"})));
  out.push("traffic:" + await stream(ws + "/traffic"));
  out.push("connections:" + await stream(ws + "/connections"));
  await fetch("/result?" + encodeURIComponent(out.join(" ")));
}
go();
</script></body></html>"""


class Site(http.server.ThreadingHTTPServer):
    daemon_threads = True


class BrowserCase(harness.CoreCase):
    """A site on its own port whose page reports to it; pages are opened in
    a headless Chromium of their own."""

    def serve_page(self, page):
        self.site_port = free_port()
        results = self.results = {}
        page = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/result?"):
                    results[self.headers.get("Host")] = urllib.parse.unquote(self.path[len("/result?"):])
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *a):
                pass

        srv = Site(("127.0.0.1", self.site_port), Handler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self._closers.append(srv.server_close)
        self._closers.append(srv.shutdown)

    def load(self, host):
        """Opens the page at host:port and returns what it reported."""
        profile = tempfile.mkdtemp(prefix="nimbra_chromium_")
        self._closers.append(lambda: shutil.rmtree(profile, True))
        where = "%s:%d" % (host, self.site_port)
        browser = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + profile, "http://%s/" % where],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            harness.until(lambda: where in self.results, 60)
        finally:
            os.killpg(browser.pid, 9)
            browser.wait()
        self.assertIn(where, self.results, "the page at %s never reported" % where)
        return self.results[where].split()


@unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
class ControllerInABrowser(BrowserCase):
    def setUp(self):
        super().setUp()
        self.api = free_port()
        self.serve_page(PAGE % {"api": self.api, "secret": SECRET})
        allowed = "http://127.0.0.1:%d" % self.site_port
        self.c = self.core(controller_profile(self.api, extra="external-controller-cors:\n  allow-origins: [%s]\n"
                                              % allowed))
        self.assertTrue(harness.wait_port(self.api, 5), self.c.stderr()[-3000:])

    def test_allowed_and_refused_origins(self):
        with self.subTest(origin="allowed"):
            out = self.load("127.0.0.1")
            # The preflight passed and the reply is readable; a wrong secret
            # is readable as a 401; the stream opens with the token only.
            self.assertEqual(out[0].split(":")[:2], ["fetch", "200"], out)
            self.assertEqual(out[1:], ["wrong:401", "ws:data", "wsbad:error"])
        with self.subTest(origin="not allowed"):
            out = self.load("localhost")
            # Without the allow-origin answer the browser hides both replies.
            self.assertEqual(out[:2], ["fetch:error", "wrong:error"], out)
        self.assertCoreAlive(self.c)


@unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
class OpenControllerInABrowser(BrowserCase):
    """No secret: a page on another origin reads nothing, changes nothing and
    cannot restart the core; the origin the profile lists still works."""

    def setUp(self):
        super().setUp()
        self.api = free_port()
        self.serve_page(OPEN_PAGE % {"api": self.api})
        allowed = "http://127.0.0.1:%d" % self.site_port
        self.c = self.core(controller_profile(self.api, secret="", extra="external-controller-cors:\n"
                                              "  allow-origins: [%s]\n" % allowed))
        self.assertTrue(harness.wait_port(self.api, 5), self.c.stderr()[-3000:])

    def now(self):
        return json.loads(call_api(self.api, "/proxies/pick", token=None)[2])["now"]

    def test_other_origins_are_refused_listed_one_works(self):
        with self.subTest(origin="not allowed"):
            out = self.load("localhost")
            self.assertEqual(out, ["read:error", "switch:error", "restart:opaque", "traffic:error",
                                   "connections:error"])
            self.assertEqual(self.now(), "out")
            self.assertCoreAlive(self.c)
            self.assertNotIn("restart", self.c.stderr().lower())
        with self.subTest(origin="allowed"):
            out = self.load("127.0.0.1")
            self.assertEqual(out, ["read:200", "switch:204", "traffic:data", "connections:data"])
            self.assertEqual(self.now(), "DIRECT")
        self.assertCoreAlive(self.c)


if __name__ == "__main__":
    harness.main()
