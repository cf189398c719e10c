"""The ssr proxy type through the real core against a small ShadowsocksR
server written here from the protocol's description (plain and http_simple
obfs, no cipher or aes-128-cfb, the origin and auth_aes128_md5 protocols):
TCP through curl to the test's HTTP origin, UDP (origin) through a SOCKS5
association to an echo server."""

import hashlib
import hmac
import socket
import struct
import threading
import warnings

import harness
from fixtures import UdpEcho, selector_profile, socks5_udp_round_trip
from harness import BODY, curl, free_port

warnings.filterwarnings("ignore", message=".*CFB has been moved.*")

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # pragma: no cover
    Cipher = None


def kdf(password, n):
    out, prev = b"", b""
    while len(out) < n:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:n]


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


class Stream:
    """The server's view of one client: obfs, cipher, then protocol bytes."""

    def __init__(self, s, obfs, cipher, key):
        self.s, self.obfs, self.cipher, self.key = s, obfs, cipher, key
        self.buf = b""
        self.dec = self.enc = None
        self.answered = False
        self.iv = b""
        if obfs == "http_simple":
            head = b""
            while b"\r\n\r\n" not in head:
                c = s.recv(65536)
                if not c:
                    raise EOFError
                head += c
            line, rest = head.split(b"\r\n\r\n", 1)[0], head.split(b"\r\n\r\n", 1)[1]
            path = line.split(b" ")[1][1:]
            self.buf = bytes(int(path[i + 1:i + 3], 16) for i in range(0, len(path), 3)) + rest

    def raw(self, n):
        while len(self.buf) < n:
            c = self.s.recv(65536)
            if not c:
                raise EOFError
            self.buf += c
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read(self, n):
        if self.cipher == "aes-128-cfb":
            if self.dec is None:
                self.iv = self.raw(16)
                self.dec = Cipher(algorithms.AES(self.key), modes.CFB(self.iv)).decryptor()
            return self.dec.update(self.raw(n))
        return self.raw(n)

    def write(self, data):
        out = b""
        if self.obfs == "http_simple" and not self.answered:
            out += b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n"
        self.answered = True
        if self.cipher == "aes-128-cfb":
            if self.enc is None:
                iv = bytes(16)
                self.enc = Cipher(algorithms.AES(self.key), modes.CFB(iv)).encryptor()
                out += iv
            data = self.enc.update(data)
        self.s.sendall(out + data)


class AES128:
    """auth_aes128_md5, server role (no protocol-param: the user key is the key)."""

    def __init__(self, st, key):
        self.st, self.key, self.recv_id, self.send_id = st, key, 1, 1
        a = st.read(31)
        ivkey = st.iv + key
        assert hmac.new(ivkey, a[:1], "md5").digest()[:6] == a[1:7], "auth head"
        assert hmac.new(ivkey, a[7:27], "md5").digest()[:4] == a[27:31], "auth block"
        bk = kdf(__import__("base64").b64encode(key) + b"auth_aes128_md5", 16)
        d = Cipher(algorithms.AES(bk), modes.ECB()).decryptor()
        plain = d.update(a[11:27]) + d.finalize()
        total, r = struct.unpack("<HH", plain[12:16])
        rest = st.read(total - 31)
        pkt = a + rest
        assert hmac.new(key, pkt[:-4], "md5").digest()[:4] == pkt[-4:], "auth packet"
        self.pending = pkt[31 + r:-4]

    def read(self):
        if self.pending:
            out, self.pending = self.pending, b""
            return out
        head = self.st.read(2)
        n = struct.unpack("<H", head)[0]
        body = head + self.st.read(n - 2)
        k = self.key + struct.pack("<I", self.recv_id)
        self.recv_id += 1
        assert hmac.new(k, body[:-4], "md5").digest()[:4] == body[-4:], "chunk"
        start = body[4] + 4 if body[4] < 255 else struct.unpack("<H", body[5:7])[0] + 4
        return body[start:-4]

    def write(self, data):
        for i in range(0, len(data), 8000):
            part = data[i:i + 8000]
            k = self.key + struct.pack("<I", self.send_id)
            self.send_id += 1
            head = struct.pack("<H", len(part) + 1 + 9)
            chunk = head + hmac.new(k, head, "md5").digest()[:2] + b"\x02x" + part
            self.st.write(chunk + hmac.new(k, chunk, "md5").digest()[:4])


class Origin:
    def __init__(self, st, key):
        self.st = st

    def read(self):
        if self.st.buf:
            out, self.st.buf = self.st.buf, b""
            return self.st.read(0) + out if self.st.cipher != "aes-128-cfb" else self.st.read(len(out))
        c = self.st.s.recv(65536)
        if not c:
            raise EOFError
        self.st.buf = c
        return self.read()

    def write(self, data):
        self.st.write(data)


class SSRServer:
    def __init__(self, obfs, cipher, protocol, password=b"pw"):
        self.obfs, self.cipher, self.protocol = obfs, cipher, protocol
        self.key = kdf(password, 16)
        self.l = socket.socket()
        self.l.bind(("127.0.0.1", 0))
        self.l.listen(16)
        self.port = self.l.getsockname()[1]
        self.errors = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.l.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            st = Stream(c, self.obfs, self.cipher, self.key)
            p = (AES128 if self.protocol == "auth_aes128_md5" else Origin)(st, self.key)
            data = b""
            while True:
                data += p.read()
                if len(data) >= 2 and data[0] == 1 and len(data) >= 7:
                    host, port = socket.inet_ntoa(data[1:5]), struct.unpack(">H", data[5:7])[0]
                    data = data[7:]
                    break
            up = socket.create_connection((host, port), timeout=10)
            up.sendall(data)

            def pump():
                try:
                    while True:
                        b = up.recv(65536)
                        if not b:
                            break
                        p.write(b)
                except Exception:
                    pass
                c.close()
            threading.Thread(target=pump, daemon=True).start()
            while True:
                up.sendall(p.read())
        except Exception as e:  # the client left, or a check failed
            if not isinstance(e, (EOFError, OSError)):
                self.errors.append(repr(e))
            c.close()

    def close(self):
        self.l.close()


class UdpOrigin:
    """SOCKS5 address then payload, relayed to the target and answered: with
    origin over no cipher, or auth_aes128_md5 over aes-128-cfb."""

    def __init__(self, aes=False):
        self.aes = aes
        self.key = kdf(b"pw", 16)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, peer = self.s.recvfrom(65536)
            except OSError:
                return
            if self.aes:
                iv, body = data[:16], data[16:]
                body = Cipher(algorithms.AES(self.key), modes.CFB(iv)).decryptor().update(body)
                if hmac.new(self.key, body[:-4], "md5").digest()[:4] != body[-4:]:
                    continue
                data = body[:-8]
            if data[0] == 1:
                target = (socket.inet_ntoa(data[1:5]), struct.unpack(">H", data[5:7])[0])
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.settimeout(3)
                u.sendto(data[7:], target)
                try:
                    back, src = u.recvfrom(65536)
                    out = b"\x01" + socket.inet_aton(src[0]) + struct.pack(">H", src[1]) + back
                    if self.aes:
                        out += hmac.new(self.key, out, "md5").digest()[:4]
                        iv = bytes(range(16))
                        out = iv + Cipher(algorithms.AES(self.key), modes.CFB(iv)).encryptor().update(out)
                    self.s.sendto(out, peer)
                except OSError:
                    pass
                u.close()

    def close(self):
        self.s.close()


def proxy(name, port, cipher, obfs, protocol, extra=""):
    return """  - name: {name}
    type: ssr
    server: 127.0.0.1
    port: {port}
    password: pw
    cipher: {cipher}
    obfs: {obfs}
    protocol: {protocol}
    udp: true
{extra}""".format(name=name, port=port, cipher=cipher, obfs=obfs, protocol=protocol, extra=extra)


class SSRAgainstServer(harness.CoreCase):
    def test_tcp_and_udp(self):
        cases = [("none", "plain", "origin"), ("aes-128-cfb", "http_simple", "auth_aes128_md5"),
                 ("dummy", "plain", "auth_aes128_md5")]
        if Cipher is None:
            self.skipTest("python3-cryptography is not installed")
        servers = [SSRServer(o, c, p) for c, o, p in cases]
        for s in servers:
            self.addCleanup(s.close)
        udp, udp_aes = UdpOrigin(), UdpOrigin(aes=True)
        self.addCleanup(udp.close)
        self.addCleanup(udp_aes.close)
        echo = UdpEcho()
        self.addCleanup(echo.close)
        mixed = free_port()
        proxies = [proxy("ssr-%d" % i, s.port, *cases[i][:1], cases[i][1], cases[i][2]) for i, s in enumerate(servers)]
        proxies.append(proxy("ssr-udp", udp.port, "none", "plain", "origin"))
        proxies.append(proxy("ssr-udp-aes", udp_aes.port, "aes-128-cfb", "plain", "auth_aes128_md5"))
        names = ["ssr-%d" % i for i in range(len(cases))] + ["ssr-udp", "ssr-udp-aes"]
        c = self.core(selector_profile(mixed, proxies, names=names))
        for i, (cipher, obfs, protocol) in enumerate(cases):
            with self.subTest(cipher=cipher, obfs=obfs, protocol=protocol):
                c.change_proxy("sel", "ssr-%d" % i)
                rc, body, err = curl("-x", "http://127.0.0.1:%d" % mixed, self.url(), timeout=10)
                self.assertEqual((rc, body), (0, BODY), err + c.stderr()[-2000:] + repr(servers[i].errors))
                self.assertEqual(servers[i].errors, [])
        for name in ("ssr-udp", "ssr-udp-aes"):
            with self.subTest(udp=name):
                c.change_proxy("sel", name)
                got = socks5_udp_round_trip(mixed, "127.0.0.1", echo.port, b"ssr datagram")
                self.assertEqual(got, b"ssr datagram", c.stderr()[-2000:])
        self.assertCoreAlive(c)


if __name__ == "__main__":
    harness.main()
