"""A web page in Debian's headless Chromium tries to reach the helper: read
its digest, start the core with a body a page can send without asking
(no-cors, no content type), and the same with a JSON content type. Nothing
gets through: no core starts. A recording server beside it gets the same
requests, which shows what the browser sends (and that it did send them).
"""
import http.server
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

import harness
import test_helper

PAGE = """<!doctype html><html><body><script>
const helper = "http://127.0.0.1:%(helper)d", control = "http://127.0.0.1:%(control)d";
const body = '{"arg":"%(desk)d"}';
async function attempt(name, f) { try { const r = await f(); return name + ":" + r.type + ":" + r.status; }
                                  catch (e) { return name + ":error"; } }
async function go() {
  const out = [];
  for (const base of [helper, control]) {
    out.push(await attempt("ping", () => fetch(base + "/ping")));
    out.push(await attempt("blob", () => fetch(base + "/start", {method: "POST", mode: "no-cors", body: new Blob([body])})));
    out.push(await attempt("json", () => fetch(base + "/start", {method: "POST", body,
                                                               headers: {"Content-Type": "application/json"}})));
  }
  await fetch("/result?" + encodeURIComponent(out.join(" ")));
}
go();
</script></body></html>"""


class Pages(http.server.ThreadingHTTPServer):
    daemon_threads = True


def serve(handler):
    srv = Pages(("127.0.0.1", 0), handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class BrowserTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
    def test_a_page_cannot_reach_the_helper(self):
        h = test_helper.Helper()
        self.addCleanup(h.close)
        desk = test_helper.Desktop()
        self.addCleanup(desk.close)
        seen = []  # (method, path, headers) at the recording server
        result = threading.Event()
        outcome = []

        class Control(http.server.BaseHTTPRequestHandler):
            def answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                self.rfile.read(n)
                seen.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
            do_GET = do_POST = do_OPTIONS = answer

            def log_message(self, *a):
                pass

        control = serve(Control)
        self.addCleanup(control.shutdown)
        page = PAGE % {"helper": h.port, "control": control.server_port, "desk": desk.port}

        class Site(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/result?"):
                    outcome.append(urllib.parse.unquote(self.path[len("/result?"):]))
                    result.set()
                data = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        site = serve(Site)
        self.addCleanup(site.shutdown)
        profile = tempfile.mkdtemp(prefix="nimbra_chromium_")
        self.addCleanup(shutil.rmtree, profile, True)
        browser = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile,
             "http://127.0.0.1:%d/" % site.server_port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            self.assertTrue(result.wait(60), "the page never reported")
        finally:
            os.killpg(browser.pid, 9)
            browser.wait()

        # The browser sent the requests, each marked as a page's.
        starts = [s for s in seen if s[0] == "POST"]
        self.assertTrue(starts, (outcome, seen))
        for _, _, headers in starts:
            self.assertTrue("origin" in headers or "sec-fetch-site" in headers, headers)
        # And none of them started anything.
        desk.srv.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            desk.srv.accept()
        self.assertEqual(h.cores(), [])
        self.assertNotIn("core started", h.logs())
        self.assertIn("ping:error", outcome[0])  # the digest is not readable by the page either


if __name__ == "__main__":
    import argparse
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--core")
    ap.add_argument("--helper")
    args, rest = ap.parse_known_args()
    harness.CORE = args.core or harness.CORE
    test_helper.HELPER = args.helper or os.environ.get("NIMBRA_HELPER", "")
    harness.run_tests(rest)
