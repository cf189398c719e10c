#!/usr/bin/env python3
"""Bytes a QUIC server sends to an address it has not validated, per byte
that address sent (RFC 9000 section 8.1 allows 3), for first datagrams of
several sizes, from a socket that never answers.

The client hello is a real one: the first datagram of a quic-go client,
opened with the Initial keys of its destination ID. Each case seals it
again under a fresh destination ID, padded to the size asked for, sends it
once, and counts what comes back until the server has been quiet for
--quiet seconds (its probes back off, so the last one can come late) or
--window seconds have passed. The servers: the core's Hysteria2 listener
(our QUIC listener; --baseline-core adds a second build) and a quic-go 0.29
server (Debian's golang-github-quic-go-quic-dev), all measured at once in
one run. Figures are printed, never asserted.

    python3 bench/quic_amplification.py --core build/test/core/NimbraCore \
        [--baseline-core OLD/NimbraCore] [--sizes 1200,1472,1900]
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
import harness  # noqa: E402
from fixtures import MAKE_CERTS  # noqa: E402
from test_quic_close import INITIAL_SALT, _expand_label, _hkdf_extract, _varint  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

TAG = 16


def initial_keys(dcid):
    secret = _expand_label(_hkdf_extract(INITIAL_SALT, dcid), b"client in", 32)
    return (_expand_label(secret, b"quic key", 16), _expand_label(secret, b"quic iv", 12),
            _expand_label(secret, b"quic hp", 16))


def hp_mask(hp, sample):
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    return enc.update(sample) + enc.finalize()


def open_initial(d):
    """(dcid, scid, plaintext) of the first packet of a client datagram."""
    if d[0] & 0xF0 != 0xC0 or d[1:5] != b"\x00\x00\x00\x01":
        raise ValueError("not a version 1 Initial")
    dlen = d[5]
    dcid = d[6:6 + dlen]
    off = 6 + dlen
    scid = d[off + 1:off + 1 + d[off]]
    off += 1 + d[off]
    tlen, off = _varint(d, off)
    off += tlen
    length, pn_at = _varint(d, off)
    key, iv, hp = initial_keys(dcid)
    mask = hp_mask(hp, d[pn_at + 4:pn_at + 20])
    first = d[0] ^ (mask[0] & 0x0F)
    pn_len = (first & 3) + 1
    pn = bytes(d[pn_at + i] ^ mask[1 + i] for i in range(pn_len))
    header = bytes([first]) + d[1:pn_at] + pn
    nonce = bytes(a ^ b for a, b in zip(iv, bytes(12 - pn_len) + pn))
    return dcid, scid, AESGCM(key).decrypt(nonce, d[pn_at + pn_len:pn_at + length], header)


def crypto_frames(plain):
    """The CRYPTO frames of a payload, as they were; padding and pings go."""
    out, p = b"", 0
    while p < len(plain):
        start = p
        t, p = _varint(plain, p)
        if t in (0x00, 0x01):
            continue
        if t != 0x06:
            raise ValueError("frame 0x%x in the client's first Initial" % t)
        _, p = _varint(plain, p)
        n, p = _varint(plain, p)
        p += n
        out += plain[start:p]
    return out


def seal_initial(dcid, scid, frames, total, number=0):
    """A client Initial datagram of exactly total bytes carrying frames, as
    packet number `number`."""
    pn = struct.pack(">I", number)
    head = bytes([0xC3]) + b"\x00\x00\x00\x01" + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + b"\x00"
    body_len = total - len(head) - 2 - len(pn) - TAG
    if body_len < len(frames):
        raise ValueError("%d bytes cannot hold the hello" % total)
    plain = frames + bytes(body_len - len(frames))
    head += struct.pack(">H", 0x4000 | (len(pn) + body_len + TAG))
    key, iv, hp = initial_keys(dcid)
    nonce = bytes(a ^ b for a, b in zip(iv, bytes(8) + pn))
    sealed = AESGCM(key).encrypt(nonce, plain, head + pn)
    mask = hp_mask(hp, sealed[:16])  # the sample starts 4 bytes past the packet number
    first = head[0] ^ (mask[0] & 0x0F)
    out = bytes([first]) + head[1:] + bytes(b ^ m for b, m in zip(pn, mask[1:5])) + sealed
    assert len(out) == total
    return out


def go_helper(work):
    gopath = os.path.join(work, "gopath")
    shutil.copytree(os.path.join(here, "quic_amplification"), os.path.join(gopath, "src", "quic_amplification"))
    out = os.path.join(work, "quic_amplification")
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode:" + gopath,
               GOCACHE=os.path.join(gopath, "cache"))
    subprocess.run(["go", "build", "-o", out, "quic_amplification"], cwd=gopath, env=env, check=True)
    return out


def client_hello(helper):
    """The CRYPTO frames and source ID of a quic-go client's first Initial."""
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    sink.settimeout(30)
    p = subprocess.Popen([helper, "-mode", "client", "-s", "127.0.0.1:%d" % sink.getsockname()[1]],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        d, _ = sink.recvfrom(65536)
    finally:
        p.kill()
        p.wait()
        sink.close()
    _, scid, plain = open_initial(d)
    return crypto_frames(plain), scid, len(d)


def measure(server, datagram, quiet, window):
    """(bytes received, datagrams received, seconds to the last one)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.sendto(datagram, server)
    start = last = time.monotonic()
    got = count = 0
    while True:
        now = time.monotonic()
        left = min(last + quiet, start + window) - now
        if left <= 0:
            break
        s.settimeout(left)
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        got += len(d)
        count += 1
        last = time.monotonic()
    s.close()
    return got, count, last - start


def core_server(core, work, name, pki):
    port = harness.free_port(socket.SOCK_DGRAM)
    harness.CORE = core
    home = tempfile.mkdtemp(prefix="amp_%s_" % name, dir=work)
    # The core reads files only under its home.
    shutil.copytree(pki, os.path.join(home, "pki"))
    pki = os.path.join(home, "pki")
    c = harness.Core("""
log-level: {level}
listeners:
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {port}, certificate: {pki}/server.pem,
      private-key: {pki}/server.key, users: {{u: bench}}}}
rules:
  - MATCH,DIRECT
""".format(port=port, pki=pki, level=os.environ.get("AMP_LOG", "info")), home=home)
    # The listener is up once the core says so; a hang guard, not a deadline.
    if not harness.until(lambda: "proxy listening at: 127.0.0.1:%d" % port in c.stderr(), 90):
        err = c.stderr()[-3000:]
        c.close()
        raise RuntimeError("the core's listener did not start:\n" + err)
    return c, ("127.0.0.1", port)


def stop(procs):
    """Ends the quic-go helpers and the cores (their log first, with AMP_LOG)."""
    for p in procs:
        if isinstance(p, subprocess.Popen):
            p.kill()
            p.wait()
        else:
            if os.environ.get("AMP_LOG"):
                print(p.stderr()[-4000:])
            p.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--core", required=True)
    ap.add_argument("--baseline-core")
    ap.add_argument("--sizes", default="1200,1472,1900")
    ap.add_argument("--quiet", type=float, default=10)
    ap.add_argument("--window", type=float, default=40)
    args = ap.parse_args()
    sizes = [int(x) for x in args.sizes.split(",")]
    work = tempfile.mkdtemp(prefix="quic_amp_")
    pki = os.path.join(work, "pki")
    subprocess.run(["sh", MAKE_CERTS, pki], check=True, capture_output=True)
    helper = go_helper(work)
    frames, scid, first = client_hello(helper)
    print("client hello: %d bytes of CRYPTO frames (quic-go's first datagram: %d bytes)" % (len(frames), first))

    servers, procs = [], []
    try:
        builds = [("ours", args.core)]
        if args.baseline_core:
            builds.insert(0, ("ours, baseline", args.baseline_core))
        for name, core in builds:
            c, addr = core_server(os.path.abspath(core), work, name.replace(", ", "_"), pki)
            procs.append(c)
            servers.append((name, addr))
        qport = harness.free_port(socket.SOCK_DGRAM)
        argv = [helper, "-mode", "server", "-l", "127.0.0.1:%d" % qport,
                "-cert", os.path.join(pki, "server.pem"), "-key", os.path.join(pki, "server.key")]
        q = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(q)
        if q.stdout.readline().strip() != "ready":
            raise RuntimeError("the quic-go server did not start")
        servers.append(("quic-go 0.29", ("127.0.0.1", qport)))

        results = {}
        threads = []
        for name, addr in servers:
            for size in sizes:
                d = seal_initial(os.urandom(8), scid, frames, size)

                def run(name=name, addr=addr, size=size, d=d):
                    results[(name, size)] = measure(addr, d, args.quiet, args.window)
                threads.append(threading.Thread(target=run))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop(procs)
        shutil.rmtree(work, ignore_errors=True)

    print("\nBytes sent back to one datagram from a socket that never answers (ratio = sent / received):")
    print("| first datagram | " + " | ".join(n for n, _ in servers) + " |")
    print("|---|" + "---|" * len(servers))
    for size in sizes:
        cells = []
        for name, _ in servers:
            got, count, last = results[(name, size)]
            cells.append("%d B in %d datagrams, %.2f× (last at %.1f s)" % (got, count, got / size, last))
        print("| %d B | " % size + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
