"""QUIC connections the core holds are closed when it exits, so that no peer
keeps one until its idle timeout: the core is ended with SIGTERM while it
holds a Hysteria2 client connection (against the quic-go server of
hy2server/), a DNS-over-QUIC client connection (doqserver/), a connection a
quic-go client opened to its hysteria2 listener (quicpeer/), and a dial
still in its handshake with a server that never answers (a socket here
that opens the client's Initial packets). Every peer is told, with the
CONNECTION_CLOSE quic-go reports as an application error (never as its
idle timeout), and the core still exits at once. MASQUE's HTTP/3 session is closed the same way, with H3_NO_ERROR
after its GOAWAY, in test_masque."""
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import harness
from fixtures import CertCase
from harness import free_port

try:
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # pragma: no cover - the Initial sink needs it
    AESGCM = None

# A hang guard for every wait below.
GUARD = 90
INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def _hkdf_extract(salt, ikm):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(ikm)
    return h.finalize()


def _expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    out, block, i = b"", b"", 1
    while len(out) < length:
        h = hmac.HMAC(secret, hashes.SHA256())
        h.update(block + info + bytes([i]))
        block = h.finalize()
        out += block
        i += 1
    return out[:length]


def _varint(b, off):
    n = 1 << (b[off] >> 6)
    v = b[off] & 0x3F
    for i in range(1, n):
        v = (v << 8) | b[off + i]
    return v, off + n


def initial_frames(datagram):
    """The frame types in the client Initial packets of one datagram (RFC
    9001 section 5: keys from the first packet's destination connection ID).
    Stops at anything that is not a version 1 Initial."""
    types, off = [], 0
    while off + 7 <= len(datagram) and datagram[off] & 0xF0 == 0xC0:
        start = off
        if datagram[off + 1:off + 5] != b"\x00\x00\x00\x01":
            break
        dlen = datagram[off + 5]
        dcid = datagram[off + 6:off + 6 + dlen]
        off += 6 + dlen
        off += 1 + datagram[off]  # source connection ID
        tlen, off = _varint(datagram, off)
        off += tlen
        length, pn_at = _varint(datagram, off)
        secret = _expand_label(_hkdf_extract(INITIAL_SALT, dcid), b"client in", 32)
        key, iv, hp = (_expand_label(secret, b"quic key", 16), _expand_label(secret, b"quic iv", 12),
                       _expand_label(secret, b"quic hp", 16))
        sample = datagram[pn_at + 4:pn_at + 20]
        enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
        mask = enc.update(sample) + enc.finalize()
        first = datagram[start] ^ (mask[0] & 0x0F)
        pn_len = (first & 3) + 1
        pn = bytes(datagram[pn_at + i] ^ mask[1 + i] for i in range(pn_len))
        header = bytes([first]) + datagram[start + 1:pn_at] + pn
        nonce = bytes(a ^ b for a, b in zip(iv, b"\x00" * (12 - pn_len) + pn))
        body = datagram[pn_at + pn_len:pn_at + length]
        plain = AESGCM(key).decrypt(nonce, body, header)
        p = 0
        while p < len(plain):
            t, p = _varint(plain, p)
            types.append(t)
            if t == 0x00 or t == 0x01:
                continue
            if t in (0x02, 0x03):  # ACK: largest, delay, count, first, ranges
                _, p = _varint(plain, p)
                _, p = _varint(plain, p)
                n, p = _varint(plain, p)
                _, p = _varint(plain, p)
                for _ in range(2 * n):
                    _, p = _varint(plain, p)
                if t == 0x03:
                    for _ in range(3):
                        _, p = _varint(plain, p)
            elif t == 0x06:  # CRYPTO
                _, p = _varint(plain, p)
                n, p = _varint(plain, p)
                p += n
            else:
                break  # a close, or nothing we read on
        off = pn_at + length
    return types


class InitialSink:
    """A UDP socket that answers nothing and opens the client Initial packets
    that reach it; `mark()` starts a second tally."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.before, self.after = [], []
        self.marked = False
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop:
            try:
                d, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                frames = initial_frames(d)
            except Exception:  # noqa: BLE001 - a packet we cannot open counts as none
                frames = []
            with self.lock:
                (self.after if self.marked else self.before).append(frames)

    def mark(self):
        with self.lock:
            self.marked = True

    def seen(self, after):
        with self.lock:
            return list(self.after if after else self.before)

    def close(self):
        self._stop = True
        self._t.join()
        self.sock.close()


def go_peer(case, name, argv):
    """Starts a Go program of the suite; returns (process, output path)."""
    binary = harness.go_binary(name, case.work)
    out = os.path.join(case.work, "%s-%d.out" % (name, len(case._closers)))
    f = open(out, "wb")
    p = subprocess.Popen([binary] + argv, stdout=f, stderr=f, stdin=subprocess.DEVNULL)

    def stop():
        if p.poll() is None:
            p.kill()
            p.wait()
        f.close()

    case._closers.append(stop)
    return p, out


def text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def closed_line(path):
    return next((l for l in text(path).splitlines() if l.startswith("closed: ")), "")


@unittest.skipUnless(shutil.which("go") and os.path.isdir("/usr/share/gocode/src/github.com/lucas-clemente/quic-go"),
                     "needs go and quic-go")
class QuicCloseCase(CertCase):
    def test_every_quic_connection_is_closed_at_exit(self):
        hy2 = free_port(socket.SOCK_DGRAM)
        hy2_srv = free_port(socket.SOCK_DGRAM)
        doq = free_port(socket.SOCK_DGRAM)
        dns = free_port(socket.SOCK_DGRAM)
        _, hy2_out = go_peer(self, "hy2server", ["-l", "127.0.0.1:%d" % hy2_srv, "-p", "go-pass"])
        _, doq_out = go_peer(self, "doqserver", ["-l", "127.0.0.1:%d" % doq])
        for out in (hy2_out, doq_out):
            self.assertTrue(harness.until(lambda: "ready" in text(out), GUARD), text(out)[-2000:])
        sink = InitialSink()
        self._closers.append(sink.close)
        mixed, to_sink = free_port(), free_port()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
dns:
  enable: true
  listen: 127.0.0.1:{dns}
  nameserver: ['quic://127.0.0.1:{doq}#skip-cert-verify=true']
listeners:
  - {{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {hy2}, certificate: {cert}, private-key: {key},
      users: {{alice: a-pass}}}}
  - {{name: to-sink, type: mixed, listen: 127.0.0.1, port: {to_sink}, proxy: silent}}
proxies:
  - {{name: go-hy2, type: hysteria2, server: 127.0.0.1, port: {hy2_srv}, password: go-pass, sni: localhost,
      skip-cert-verify: true}}
  - {{name: silent, type: hysteria2, server: 127.0.0.1, port: {sink}, password: x, sni: localhost,
      skip-cert-verify: true}}
rules:
  - MATCH,go-hy2
""".format(mixed=mixed, dns=dns, doq=doq, hy2=hy2, cert=self.pem("server.pem"), key=self.pem("server.key"),
           to_sink=to_sink, hy2_srv=hy2_srv, sink=sink.port), home=self.home)
        self.assertTrue(harness.until(lambda: harness.wait_port(mixed, 1) and harness.wait_port(to_sink, 1), GUARD),
                        c.stderr()[-3000:])

        # A Hysteria2 connection up (a request through it), a DNS-over-QUIC
        # connection up (an answer through it), a quic-go client on the
        # listener, and a dial the sink leaves in its handshake.
        rc, body, err = harness.curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=GUARD)
        self.assertEqual((rc, body), (0, harness.BODY), err + c.stderr()[-3000:])
        answer = None
        end = time.monotonic() + GUARD
        while answer is None and time.monotonic() < end:
            try:
                answer = harness.dns_query(dns, "close.test", timeout=5)
            except (socket.timeout, OSError):
                pass
        self.assertEqual(answer, (0, ["10.8.8.8"]), c.stderr()[-3000:])
        _, peer_out = go_peer(self, "quicpeer", ["-dial", "127.0.0.1:%d" % hy2, "-alpn", "h3"])
        self.assertTrue(harness.until(lambda: "open" in text(peer_out), GUARD), text(peer_out))
        stuck = subprocess.Popen(["curl", "-s", "-m", str(GUARD), "-x", "http://127.0.0.1:%d" % to_sink, self.url()],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._closers.append(stuck.kill)
        self.assertTrue(harness.until(lambda: sink.seen(False), GUARD), c.stderr()[-3000:])
        for frames in sink.seen(False):
            self.assertNotIn(0x1C, frames)
            self.assertNotIn(0x1D, frames)

        sink.mark()
        rc, _ = c.terminate(timeout=GUARD)
        self.assertEqual(rc, 0, c.stderr()[-3000:])

        for name, out in (("hysteria2 client", hy2_out), ("DNS over QUIC", doq_out), ("listener", peer_out)):
            with self.subTest(connection=name):
                self.assertTrue(harness.until(lambda: closed_line(out), GUARD), text(out)[-2000:])
                line = closed_line(out)
                self.assertIn("Application error", line)
                self.assertNotIn("timeout", line)
        with self.subTest(connection="dial in its handshake"):
            closes = [f for f in sink.seen(True) if 0x1C in f]
            self.assertTrue(closes, sink.seen(True))


class RestartCase(CertCase):
    """A QUIC server killed and started again on its port tells the clients
    of its old connections, by a stateless reset they recognise (its key is
    kept in the home directory), that it forgot them: their next request
    goes over a new connection instead of waiting out the idle timeout."""

    SERVERS = (
        ("Hysteria2", "hy-in",
         "{{name: hy-in, type: hysteria2, listen: 127.0.0.1, port: {port}, certificate: {cert}, private-key: {key}, "
         "users: {{alice: a-pass}}}}",
         "{{name: out, type: hysteria2, server: 127.0.0.1, port: {port}, password: a-pass, sni: localhost, "
         "skip-cert-verify: true}}"),
        ("TUIC", "tuic-in",
         "{{name: tuic-in, type: tuic, listen: 127.0.0.1, port: {port}, certificate: {cert}, private-key: {key}, "
         "token: [s3cret]}}",
         "{{name: out, type: tuic, server: 127.0.0.1, port: {port}, token: s3cret, sni: localhost, "
         "skip-cert-verify: true}}"),
    )

    def test_a_restarted_server_resets_the_connections_it_forgot(self):
        for kind, name, listener, proxy in self.SERVERS:
            with self.subTest(kind):
                port, mixed = free_port(socket.SOCK_DGRAM), free_port()
                fill = dict(port=port, cert=self.pem("server.pem"), key=self.pem("server.key"))
                server_profile = "mode: rule\nlog-level: debug\nlisteners:\n  - %s\nrules:\n  - MATCH,DIRECT\n" % (
                    listener.format(**fill))
                listening = "%s[%s] proxy listening at: 127.0.0.1:%d" % ("Tuic" if kind == "TUIC" else kind, name, port)

                def start_server():
                    s = self.core(server_profile, home=self.home)
                    self.assertTrue(harness.until(lambda: listening in s.stderr(), GUARD), s.stderr()[-3000:])
                    return s

                server = start_server()
                client = self.core("mixed-port: %d\nmode: rule\nlog-level: debug\nproxies:\n  - %s\n"
                                   "rules:\n  - MATCH,out\n" % (mixed, proxy.format(**fill)))
                self.assertTrue(harness.wait_port(mixed, GUARD), client.stderr()[-3000:])
                rc, body, err = harness.curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=GUARD)
                self.assertEqual((rc, body), (0, harness.BODY), err + client.stderr()[-3000:])

                server.proc.kill()
                server.proc.wait()
                server = start_server()
                # The client's connection is still up: its next packet is
                # the first the new server sees of it.
                rc, body, err = harness.curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=GUARD)
                self.assertEqual((rc, body), (0, harness.BODY), err + client.stderr()[-3000:])
                ended = "connection to 127.0.0.1:%d ended: quic: stateless reset" % port
                self.assertIn(ended, client.stderr(), client.stderr()[-3000:])
                self.assertCoreAlive(server)
                client.close()
                server.close()


if __name__ == "__main__":
    harness.main()
