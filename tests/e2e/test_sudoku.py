"""The sudoku proxy type and the sudoku listener through the real core. No
Debian package speaks Sudoku, so it is tested core to core: TCP and UDP over
two listeners with different tables, downlink codings and ciphers; a wrong
key and a prober handed to the fallback with every byte they sent (and
closed with nothing written without one); a recorded handshake replayed to
the listener refused by the process-wide guard."""
import socket
import threading
import time

import harness
from harness import BODY, curl, free_port
from test_outbound import UdpEcho, socks5_udp_round_trip
from fixtures import Tee


def read_to_eof(sock):
    got = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return got
        got += chunk


class Fallback:
    """A TCP service that answers every connection with what it received,
    after a prefix, once the peer has been quiet for a moment."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self._stop = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self._stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        data = b""
        c.settimeout(0.5)
        try:
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        self.received.append(data)
        try:
            c.sendall(b"FALLBACK:" + data)
        except OSError:
            pass
        c.close()

    def close(self):
        self._stop = True
        self.sock.close()


def exchange(port, data, wait=3.0):
    """Sends data and reads until the peer closes or goes quiet."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
    return got


class SudokuCase(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.echo = UdpEcho()
        self._closers.append(self.echo.close)
        self.tcp_echo = harness.EchoServer()
        self._closers.append(self.tcp_echo.close)
        self.tcp_echo2 = harness.EchoServer()
        self._closers.append(self.tcp_echo2.close)
        self.tcp_echo3 = harness.EchoServer()
        self._closers.append(self.tcp_echo3.close)
        self.fallback = Fallback()
        self._closers.append(self.fallback.close)
        self.dead = free_port()

    def test_core_to_core(self):
        a, b, mixed = free_port(), free_port(), free_port()
        rec = Tee(a, whole=True)
        self._closers.append(rec.close)
        mask_tee = Tee(a, whole=True)
        self._closers.append(mask_tee.close)
        # Answers only once the client has shut its sending side.
        after_eof = socket.socket()
        after_eof.bind(("127.0.0.1", 0))
        after_eof.listen(1)
        self._closers.append(after_eof.close)

        def answer_after_eof():
            conn, _ = after_eof.accept()
            with conn:
                conn.sendall(b"reply:" + read_to_eof(conn))
        threading.Thread(target=answer_after_eof, daemon=True).start()
        c = self.core("""
mixed-port: {mixed}
mode: rule
log-level: debug
listeners:
  - {{name: sa, type: sudoku, listen: 127.0.0.1, port: {a}, key: "s3cret key", fallback: "127.0.0.1:{fb}",
      handshake-timeout: 2}}
  - name: sb
    type: sudoku
    listen: 127.0.0.1
    port: {b}
    key: other
    aead-method: aes-128-gcm
    table-type: up_entropy_down_ascii
    enable-pure-downlink: false
    custom-tables: [xppvvvvx, vvvvxxpp]
    padding-min: 0
    padding-max: 80
proxies:
  - {{name: pa, type: sudoku, server: 127.0.0.1, port: {a}, key: "s3cret key", http-mask: false}}
  - {{name: pb, type: sudoku, server: 127.0.0.1, port: {b}, key: other, aead-method: aes-128-gcm,
      table-type: up_entropy_down_ascii, enable-pure-downlink: false, custom-tables: [xppvvvvx, vvvvxxpp],
      padding-min: 0, padding-max: 80, http-mask: false}}
  - {{name: rec, type: sudoku, server: 127.0.0.1, port: {rp}, key: "s3cret key", http-mask: false}}
  - {{name: pm, type: sudoku, server: 127.0.0.1, port: {a}, key: "s3cret key", http-mask: false,
      http-mask-multiplex: " ON "}}
  - {{name: wrong, type: sudoku, server: 127.0.0.1, port: {a}, key: guess, http-mask: false}}
  - {{name: masked, type: sudoku, server: 127.0.0.1, port: {mp}, key: "s3cret key", path-root: /edge/}}
  - {{name: tunnel, type: sudoku, server: 127.0.0.1, port: {a}, key: "s3cret key", http-mask-mode: ws}}
rules:
  - IN-TYPE,SUDOKU,DIRECT
  - IN-TYPE,INNER,DIRECT
  - DOMAIN,localhost,rec
  - DST-PORT,{dead},wrong
  - DST-PORT,{echo},pb
  - DST-PORT,{echo2},pm
  - DST-PORT,{half},pm
  - DST-PORT,{echo3},masked
  - MATCH,pa
""".format(mixed=mixed, a=a, b=b, fb=self.fallback.port, rp=rec.listen_port, dead=self.dead, echo=self.tcp_echo.port,
           echo2=self.tcp_echo2.port, echo3=self.tcp_echo3.port, mp=mask_tee.listen_port,
           half=after_eof.getsockname()[1]))
        self.assertTrue(harness.wait_port(a, 5) and harness.wait_port(b, 5), c.stderr()[-3000:])
        for _ in range(2):
            rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
            self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        # Packed downlink, split layouts, several tables, AES-GCM: a long
        # echo comes back whole.
        s = harness.socks5_connect(mixed, "127.0.0.1", self.tcp_echo.port)
        try:
            payload = bytes(range(256)) * 400
            s.sendall(payload)
            self.assertEqual(harness.recv_exact(s, len(payload)), payload)
        finally:
            s.close()
        # The legacy disguise: a browser-like request under the path root
        # ahead of the stream, dropped by the listener.
        s = harness.socks5_connect(mixed, "127.0.0.1", self.tcp_echo3.port)
        try:
            s.sendall(b"masked")
            self.assertEqual(harness.recv_exact(s, 6), b"masked")
        finally:
            s.close()
        sent = b"".join(mask_tee.first[0])
        head = sent.split(b"\r\n\r\n")[0].decode()
        self.assertRegex(head, r"^(POST|GET) /edge/\S+ HTTP/1.1\r\n")
        self.assertIn("\r\nHost: 127.0.0.1:%d\r\n" % mask_tee.listen_port, head)
        # Multiplexed: streams at once share one Sudoku connection; closing
        # one leaves the others, and a later dial reuses the session.
        accepted = c.stderr().count("[Sudoku] accepted")
        streams = [harness.socks5_connect(mixed, "127.0.0.1", self.tcp_echo2.port) for _ in range(3)]
        try:
            for i, st in enumerate(streams):
                st.sendall(b"mux %d " % i * 5000)
            for i, st in enumerate(streams):
                self.assertEqual(harness.recv_exact(st, len(b"mux %d " % i) * 5000), b"mux %d " % i * 5000)
            streams[0].close()
            streams[1].sendall(b"still")
            self.assertEqual(harness.recv_exact(streams[1], 5), b"still")
        finally:
            for st in streams:
                st.close()
        later = harness.socks5_connect(mixed, "127.0.0.1", self.tcp_echo2.port)
        try:
            later.sendall(b"later")
            self.assertEqual(harness.recv_exact(later, 5), b"later")
        finally:
            later.close()
        self.assertEqual(c.stderr().count("[Sudoku] accepted") - accepted, 1, c.stderr()[-3000:])
        # A half-close travels the multiplexed stream: the reply still comes.
        half = harness.socks5_connect(mixed, "127.0.0.1", after_eof.getsockname()[1])
        try:
            half.sendall(b"half")
            half.shutdown(socket.SHUT_WR)
            half.settimeout(10)
            self.assertEqual(read_to_eof(half), b"reply:half", c.stderr()[-3000:])
        finally:
            half.close()
        got = socks5_udp_round_trip(mixed, "127.0.0.1", self.echo.port, b"sudoku udp", as_ip=True)
        self.assertEqual(got, b"sudoku udp", c.stderr()[-3000:])
        # A wrong key: the dial fails; the fallback got the client's bytes.
        # (The port probes of the start reach it too, empty, whenever the
        # fallback is done with them: only a non-empty arrival counts.)
        before = len(self.fallback.received)
        rc, body, _ = curl("-x", "http://127.0.0.1:%d" % mixed, "http://127.0.0.1:%d/" % self.dead, timeout=5)
        self.assertNotEqual(body, BODY)
        self.assertTrue(harness.until(lambda: any(self.fallback.received[before:]), 10), c.stderr()[-3000:])
        self.assertIn("suspicious handshake from", c.stderr())
        # A prober reads the fallback's answer to its whole request.
        probe = b"GET / HTTP/1.1\r\nHost: example\r\n\r\n" + b"x" * 300
        self.assertEqual(exchange(a, probe), b"FALLBACK:" + probe)
        # Without a fallback nothing is written back.
        self.assertEqual(exchange(b, probe), b"")
        # A recorded handshake replayed: refused, and the fallback gets the
        # replayed bytes unchanged.
        rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url("/", host="localhost"), timeout=10)
        self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-3000:])
        self.assertTrue(harness.until(lambda: rec.first and rec.first[0], 3))
        time.sleep(0.3)
        replay = b"".join(rec.first[0])
        before = len(self.fallback.received)
        answer = exchange(a, replay)
        self.assertEqual(answer, b"FALLBACK:" + replay)
        self.assertEqual(self.fallback.received[before], replay)
        self.assertTrue(harness.until(lambda: "replay" in c.stderr(), 3))
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
