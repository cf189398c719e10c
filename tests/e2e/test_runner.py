"""Tavrel under Xvfb: the main window (class, position and size at two DPI
settings, the engine's painted view, the theme hint), the start-up log, the
error path without a display and with an engine that cannot start, and the
exit code when the window is closed.

Each case gets a folder with the program and its interface bundle, and an
application-data folder of its own. Xvfb picks a free display itself.
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness

TAVREL = ""
CLASS = "FLUTTER_RUNNER_WIN32_WINDOW"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] (.*)$")
PLUGINS = ["AppLinksPluginCApi", "ConnectivityPlusWindowsPlugin", "DynamicColorPluginCApi", "FileSelectorWindows",
           "FlutterJsPlugin", "FlutterSecureStorageWindowsPlugin", "HotkeyManagerWindowsPluginCApi", "ProxyPluginCApi",
           "ScreenRetrieverWindowsPluginCApi", "Sqlite3FlutterLibsPlugin", "TrayManagerPlugin", "UrlLauncherWindows",
           "WindowExtPluginCApi", "WindowManagerPlugin"]


class Xvfb:
    def __init__(self, dpi=96):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "2000x1200x24", "-dpi", str(dpi),
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            n = f.readline().strip()
        if not n:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + n

    def run(self, *args, check=True):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30, check=check).stdout

    def set_resources(self, text):
        self.run("xprop", "-root", "-format", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", text)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class XClient:
    """Just enough Xlib (through ctypes) to close a window the way a window
    manager does: a WM_DELETE_WINDOW client message."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 16)]

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())

    def close_window(self, window):
        ev = self.ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = window
        ev.message_type = self.x.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = self.x.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        self.x.XSendEvent(self.dpy, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


class App:
    def __init__(self, display=None, bundle=True, env=None, args=()):
        self.dir = tempfile.mkdtemp(prefix="nimbra_tavrel_")
        exe = os.path.join(self.dir, "Tavrel")
        shutil.copy2(TAVREL, exe)
        data = os.path.join(self.dir, "data")
        os.makedirs(os.path.join(data, "flutter_assets"))
        for name in (["icudtl.dat"] if bundle else []) + ["app.so"]:
            with open(os.path.join(data, name), "wb") as f:
                f.write(b"\0" * 16)
        # A folder that does not exist yet: the program makes it.
        self.share = os.path.join(self.dir, "home", ".local", "share")
        full = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES")}
        full.update(XDG_DATA_HOME=self.share, LANG="C.UTF-8")
        if display:
            full["DISPLAY"] = display
        full.update(env or {})
        self.proc = subprocess.Popen([exe] + list(args), env=full, cwd="/", stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def log_path(self):
        return os.path.join(self.share, "corvell", "Tavrel", "logs", "startup.log")

    def log(self):
        try:
            with open(self.log_path(), encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for l in lines:
            m = LINE.match(l)
            assert m, "malformed start-up log line %r" % l
            assert int(m.group(1)) == self.proc.pid, l
            out.append(m.group(2))
        return out

    def wait(self):
        out, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, err

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        shutil.rmtree(self.dir, ignore_errors=True)


def until(pred, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return pred()


def geometry(x, window):
    info = x.run("xwininfo", "-id", str(window))
    get = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
    return get("Absolute upper-left X"), get("Absolute upper-left Y"), get("Width"), get("Height")


def screenshot(x, window, px, py):
    """(width, height, (r, g, b) at px, py) of a screenshot of the window."""
    env = dict(os.environ, DISPLAY=x.display)
    data = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=env, capture_output=True,
                          timeout=30, check=True).stdout
    fields, at = [], 0
    while len(fields) < 4:  # "P6", width, height, maximum, each after white space
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    w, h = int(fields[1]), int(fields[2])
    o = at + (py * w + px) * 3
    return w, h, tuple(data[o:o + 3])


class RunnerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def setUp(self):
        self.x.set_resources("")

    def find_window(self, app, klass=CLASS):
        def search():
            if app.proc.poll() is not None:
                raise AssertionError("Tavrel ended early: %r" % (app.wait(),))
            out = self.x.run("xdotool", "search", "--onlyvisible", "--class", klass, check=False).split()
            return int(out[0]) if out else None
        w = until(search)
        self.assertTrue(w, "no visible %s window" % klass)
        return w

    def test_window_log_dpi_theme_and_close(self):
        client = XClient(self.x.display)
        self.addCleanup(client.close)
        for dpi, resources, expect in ((96, "", (10, 10, 1280, 720)),
                                       (144, "Xft.dpi:\t144\nAppsUseLightTheme:\t0\n", (15, 15, 1920, 1080))):
            self.x.set_resources(resources)
            app = App(self.x.display, args=("--flag", "two"))
            self.addCleanup(app.close)
            win = self.find_window(app)
            self.assertEqual(geometry(self.x, win), expect, dpi)
            props = self.x.run("xprop", "-id", str(win), "WM_NAME", "WM_CLASS", "_NET_WM_ICON")
            props = props[:props.index("Icon (16 x 16)") + 80]
            self.assertIn('WM_NAME(STRING) = "Tavrel"', props)
            self.assertIn('"%s"' % CLASS, props)
            self.assertIn("Icon (16 x 16)", props)  # the first of the icon group's images

            # The engine's view covers the client area and shows the bundle.
            view = int(re.search(r"(0x[0-9a-f]+) ", self.x.run("xwininfo", "-children", "-id", str(win))
                                 .split("child:")[1]).group(1), 16)
            self.assertEqual(geometry(self.x, view)[2:], expect[2:])
            status = self.x.run("xprop", "-id", str(view), "_TAVREL_ENGINE_STATUS")
            self.assertIn("icudtl.dat      present", status)
            self.assertIn("arguments (2): --flag two", status)
            self.assertIn("plug-ins registered: 14", status)
            names = re.findall(r"  (\w+) \(", status)
            self.assertEqual(names, PLUGINS)
            width, height, pixel = screenshot(self.x, win, 4, 4)
            self.assertEqual((width, height), expect[2:])
            self.assertEqual(pixel, (0x1E, 0x2A, 0x38))  # the engine's painted background

            if dpi == 144:
                variant = lambda: self.x.run("xprop", "-id", str(win), "_GTK_THEME_VARIANT")
                self.assertIn('"dark"', variant())
                # A new DPI: the window takes the rectangle suggested for it, and the view follows.
                self.x.set_resources("Xft.dpi:\t192\nAppsUseLightTheme:\t1\n")
                self.assertTrue(until(lambda: '"light"' in variant()), variant())
                self.assertTrue(until(lambda: geometry(self.x, win) == (15, 15, 2560, 1440)), geometry(self.x, win))
                self.assertTrue(until(lambda: geometry(self.x, view)[2:] == (2560, 1440)), geometry(self.x, view))

            client.close_window(win)
            code, err = app.wait()
            self.assertEqual(code, 0, err)
            self.assertEqual(app.log(), [
                "launch begin version=5.1.1+20261127 os=%s gpu=unknown args=2" % app.log()[0].split("os=")[1].split()[0],
                "creating flutter engine", "engine and view created", "plugins registered", "window created",
                "first frame rendered"])
            self.assertRegex(app.log()[0], r"os=\d+\.\d+\.\d+ ")
            self.assertIn("[startup] window created\n", err)

    def test_engine_failure_shows_the_dialog(self):
        app = App(self.x.display, bundle=False, env={"LANG": "zh_CN.UTF-8"})
        self.addCleanup(app.close)
        box = self.find_window(app, "TavrelError")
        self.assertIn('"Tavrel"', self.x.run("xprop", "-id", str(box), "WM_NAME"))
        self.assertEqual(self.x.run("xdotool", "search", "--onlyvisible", "--class", CLASS, check=False), "")
        self.x.run("xdotool", "key", "--window", str(box), "Return")
        code, _ = app.wait()
        self.assertEqual(code, 1)
        self.assertEqual(app.log()[1:], ["creating flutter engine", "[E-INIT-04] flutter engine create failed",
                                         "[E-INIT-04] window create failed lastError=2 missing=" +
                                         os.path.join(app.dir, "data", "icudtl.dat")])



class NoDisplayTest(unittest.TestCase):
    def test_no_display(self):
        app = App(None)
        self.addCleanup(app.close)
        code, err = app.wait()
        self.assertEqual(code, 1)
        log = app.log()
        self.assertRegex(log[0], r"^launch begin version=5\.1\.1\+20261127 os=\S+ gpu=unknown args=0$")
        self.assertEqual(len(log), 2, log)
        self.assertRegex(log[1], r"^\[E-INIT-04\] window create failed lastError=\d+$")
        self.assertIn("Tavrel: The app failed to initialize and could not create its window.", err)
        self.assertIn("Log file:\n" + app.log_path(), err)
        self.assertNotIn("missing", err)

    def test_no_display_and_no_icu_data_names_the_file(self):
        app = App(None, bundle=False)
        self.addCleanup(app.close)
        code, err = app.wait()
        self.assertEqual(code, 1)
        icu = os.path.join(app.dir, "data", "icudtl.dat")
        self.assertIn("A file it needs is missing:\n%s\n" % icu, err)
        log = app.log()
        self.assertEqual(len(log), 2, log)
        self.assertRegex(log[1], r"^\[E-INIT-04\] window create failed lastError=\d+ missing=%s$" % re.escape(icu))


def main():
    global TAVREL
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--tavrel")
    args, rest = ap.parse_known_args()
    TAVREL = args.tavrel or os.environ.get("NIMBRA_TAVREL", "")
    if not TAVREL or not os.access(TAVREL, os.X_OK):
        print("e2e: --tavrel is needed", file=sys.stderr)
        sys.exit(2)
    if not shutil.which("Xvfb"):
        print("e2e: Xvfb is not installed", file=sys.stderr)
        sys.exit(2)
    harness.run_tests(rest)


if __name__ == "__main__":
    main()
