#!/usr/bin/env python3
"""Plays the desktop program's side of the core's request channel.

Listens on a loopback port, starts the core with that port, initialises it
with a home directory, applies the profile found there (the core falls back
to its built-in default profile when there is none), starts the listeners,
and then prints every reply and push. Lines typed on standard input are sent
as requests: either a whole JSON object, or `method [data]` where data is
sent as a JSON string (use `method json:<value>` to send another JSON value).
Ctrl-C stops the core (SIGTERM) and waits for it.
"""
import argparse
import json
import os
import selectors
import signal
import socket
import subprocess
import sys
import threading


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--core", required=True, help="path of the NimbraCore executable")
    ap.add_argument("--home", required=True, help="home directory of the engine")
    ap.add_argument("--profile", help="a profile copied to <home>/config.yaml first")
    ap.add_argument("--key", default="", help="profile key, 64 hexadecimal digits")
    ap.add_argument("--no-listen", action="store_true", help="skip startListener")
    ap.add_argument("--quiet-log", action="store_true", help="do not send startLog")
    args = ap.parse_args()

    os.makedirs(args.home, exist_ok=True)
    if args.profile:
        with open(args.profile, "rb") as src, open(os.path.join(args.home, "config.yaml"), "wb") as dst:
            dst.write(src.read())

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    core = subprocess.Popen([args.core, str(port)])
    srv.settimeout(30)
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        print("driver: the core did not connect", file=sys.stderr)
        core.kill()
        return 1
    srv.close()

    lock = threading.Lock()
    next_id = [0]
    answered = {}  # id -> threading.Event, for requests that wait for their reply

    def send(method, data, wait=False):
        ev = threading.Event()
        with lock:
            next_id[0] += 1
            rid = str(next_id[0])
            if wait:
                answered[rid] = ev
        line = json.dumps({"id": rid, "method": method, "data": data}) + "\n"
        conn.sendall(line.encode())
        # The core runs requests concurrently: the start-up steps wait for
        # each other's replies so they happen in order.
        # The reply may be read (and its entry dropped) before this line runs.
        if wait and not ev.wait(timeout=60):
            print("driver: no reply to " + method, file=sys.stderr)

    def reader():
        buf = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                print("driver: channel closed", file=sys.stderr)
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                print(line.decode(errors="replace"), flush=True)
                try:
                    rid = json.loads(line).get("id", "")
                except ValueError:
                    continue
                with lock:
                    ev = answered.pop(rid, None)
                if ev:
                    ev.set()

    threading.Thread(target=reader, daemon=True).start()

    if not args.quiet_log:
        send("startLog", "", wait=True)
    send("initCorvell", json.dumps({"home-dir": os.path.abspath(args.home), "version": 1, "key": args.key}), wait=True)
    send("setupConfig", json.dumps({"selected-map": {}}), wait=True)
    if not args.no_listen:
        send("startListener", "", wait=True)

    def stop(*_):
        if core.poll() is None:
            core.send_signal(signal.SIGTERM)
        try:
            core.wait(timeout=5)
        except subprocess.TimeoutExpired:
            core.kill()
        sys.exit(0)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    def handle(line):
        line = line.strip()
        if not line:
            return
        if line.startswith("{"):
            conn.sendall((line + "\n").encode())
            return
        method, _, data = line.partition(" ")
        if data.startswith("json:"):
            try:
                value = json.loads(data[5:])
            except ValueError as e:
                print("driver: %s: not JSON: %s" % (method, e), file=sys.stderr)
                return
            send(method, value)
        else:
            send(method, data)

    # Standard input is read as bytes straight from its descriptor: a
    # buffered readline would keep the second of two lines that came in one
    # write in its buffer, where select no longer sees it, until more input
    # came.
    sel = selectors.DefaultSelector()
    try:
        sel.register(sys.stdin.fileno(), selectors.EVENT_READ)
    except (ValueError, PermissionError, OSError, AttributeError):
        pass  # no usable standard input (CI, /dev/null)
    pending = b""
    while core.poll() is None:
        for key, _ in sel.select(timeout=0.5):
            chunk = os.read(key.fd, 65536)
            if not chunk:
                sel.unregister(key.fd)
                chunk, pending = pending + b"\n", b""
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                handle(line.decode(errors="replace"))
    return core.returncode or 0


if __name__ == "__main__":
    sys.exit(main())
