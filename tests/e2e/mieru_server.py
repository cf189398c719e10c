"""A mieru server written from the protocol notes, as the oracle for the
core's mieru client: keys from user name, password and the two-minute slot
(its clock can be set off), XChaCha20-Poly1305 (HChaCha20 here, the
ChaCha20-Poly1305 of the cryptography module below it), TCP segments with
one nonce per direction counted up per seal, UDP datagrams with one nonce
each and a small ARQ, and the sessions' SOCKS5-form requests: CONNECT
relayed to the target, UDP ASSOCIATE relayed datagram by datagram.

A connection or datagram that does not decrypt gets no answer; a TCP one
is read on until the client leaves. MieruClient is the other side, for the
core's listeners."""

import hashlib
import os
import socket
import struct
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

M32 = 0xFFFFFFFF


def _rotl(v, c):
    return ((v << c) & M32) | (v >> (32 - c))


def _qr(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 7)


def hchacha20(key, nonce16):
    x = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(struct.unpack("<8I", key)) + \
        list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _qr(x, 0, 4, 8, 12)
        _qr(x, 1, 5, 9, 13)
        _qr(x, 2, 6, 10, 14)
        _qr(x, 3, 7, 11, 15)
        _qr(x, 0, 5, 10, 15)
        _qr(x, 1, 6, 11, 12)
        _qr(x, 2, 7, 8, 13)
        _qr(x, 3, 4, 9, 14)
    return struct.pack("<8I", *(x[0:4] + x[12:16]))


class XChaCha:
    def __init__(self, key):
        self.key = key
        self._cache = {}

    def _inner(self, nonce):
        sub = self._cache.get(nonce[:16])
        if sub is None:
            sub = ChaCha20Poly1305(hchacha20(self.key, nonce[:16]))
            if len(self._cache) > 64:
                self._cache.clear()
            self._cache[nonce[:16]] = sub
        return sub, b"\0\0\0\0" + nonce[16:24]

    def seal(self, nonce, data):
        a, n = self._inner(nonce)
        return a.encrypt(n, data, None)

    def open(self, nonce, data):
        a, n = self._inner(nonce)
        return a.decrypt(n, data, None)  # raises InvalidTag


def hashed_password(user, password):
    return hashlib.sha256(password.encode() + b"\0" + user.encode()).digest()


def key_slot(t):
    q, r = divmod(int(t), 120)
    return (q + (1 if r * 2 >= 120 else 0)) * 120


def key_at(hashed, slot):
    salt = hashlib.sha256(struct.pack(">Q", slot & 0xFFFFFFFFFFFFFFFF)).digest()
    return hashlib.pbkdf2_hmac("sha256", hashed, salt, 64, 32)


def user_hint(user, nonce16):
    return hashlib.sha256(user.encode() + nonce16).digest()[:4]


def fresh_nonce(user):
    n = os.urandom(20)
    return n + user_hint(user, n[:16])


def incr(nonce):
    v = (int.from_bytes(nonce, "big") + 1) % (1 << 192)
    return v.to_bytes(24, "big")


def traffic_pattern(nonce_type=0, every_datagram=False, min_len=0, max_len=0, hex_prefixes=(),
                    fragment=False, sleep_ms=0):
    """The Base64 text of a traffic-pattern message: 3 tcp_fragment
    {1 enable, 2 max_sleep_ms}, 4 nonce {1 type, 2 apply to every UDP
    datagram, 3 min_len, 4 max_len, 5 custom hex strings}."""
    import base64

    def varint(n):
        out = b""
        while True:
            b, n = n & 0x7F, n >> 7
            if not n:
                return out + bytes([b])
            out += bytes([b | 0x80])

    def field(num, value):
        if isinstance(value, bytes):
            return varint(num << 3 | 2) + varint(len(value)) + value
        return varint(num << 3) + varint(int(value))

    frag = (field(1, 1) if fragment else b"") + (field(2, sleep_ms) if sleep_ms else b"")
    nonce = field(1, nonce_type) + (field(2, 1) if every_datagram else b"") + \
        (field(3, min_len) if min_len else b"") + (field(4, max_len) if max_len else b"") + \
        b"".join(field(5, h.encode()) for h in hex_prefixes)
    return base64.b64encode((field(3, frag) if frag else b"") + field(4, nonce)).decode()


# --- metadata ---------------------------------------------------------------------

def session_meta(t, ts, sid, seq, status=0, plen=0, suffix=0):
    return bytes([t, 0]) + struct.pack(">III", ts, sid, seq) + bytes([status]) + struct.pack(">H", plen) + \
        bytes([suffix]) + bytes(14)


def data_meta(t, ts, sid, seq, unack, window, plen, prefix=0, suffix=0, frag=0):
    return bytes([t, 0]) + struct.pack(">IIII", ts, sid, seq, unack) + struct.pack(">H", window) + \
        bytes([frag, prefix]) + struct.pack(">H", plen) + bytes([suffix]) + bytes(7)


def parse_meta(b):
    t = b[0]
    ts, sid, seq = struct.unpack(">III", b[2:14])
    m = {"type": t, "ts": ts, "sid": sid, "seq": seq}
    if 2 <= t <= 5:
        m["status"] = b[14]
        m["plen"] = struct.unpack(">H", b[15:17])[0]
        m["suffix"] = b[17]
        m["prefix"] = 0
        if m["plen"] > 1024:
            raise ValueError("session payload too long")
    else:
        m["unack"] = struct.unpack(">I", b[14:18])[0]
        m["window"] = struct.unpack(">H", b[18:20])[0]
        m["prefix"] = b[21]
        m["plen"] = struct.unpack(">H", b[22:24])[0]
        m["suffix"] = b[24]
        if m["plen"] > 32768:
            raise ValueError("data payload too long")
    return m


def parse_addr(b, off):
    at = b[off]
    if at == 1:
        host, off = socket.inet_ntoa(b[off + 1:off + 5]), off + 5
    elif at == 4:
        host, off = socket.inet_ntop(socket.AF_INET6, b[off + 1:off + 17]), off + 17
    elif at == 3:
        n = b[off + 1]
        host, off = b[off + 2:off + 2 + n].decode(), off + 2 + n
    else:
        raise ValueError("address type")
    port = struct.unpack(">H", b[off:off + 2])[0]
    return host, port, off + 2


def encode_addr(host, port):
    try:
        return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)
    except OSError:
        return b"\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)


REPLY_OK = b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"


class Session:
    """One session's server side: parses the request from the first bytes,
    then relays. `send(type, payload)` queues a segment to the client."""

    def __init__(self, server, sid, send):
        self.server, self.sid, self.send = server, sid, send
        self.buf = b""
        self.target = None
        self.udp = None
        self.closed = False

    def feed(self, data):
        if self.closed:
            return
        self.buf += data
        if self.target is None and self.udp is None:
            if len(self.buf) < 4:
                return
            try:
                host, port, off = parse_addr(self.buf, 3)
            except (IndexError, struct.error):
                return
            cmd = self.buf[1]
            self.server.requests.append((cmd, host, port))
            self.buf = self.buf[off:]
            self.send(REPLY_OK)
            if cmd == 1:
                try:
                    self.target = socket.create_connection((host, port), timeout=5)
                except OSError:
                    self.close()
                    return
                self.target.settimeout(None)
                threading.Thread(target=self._pump, daemon=True).start()
            elif cmd == 3:
                self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.udp.bind(("127.0.0.1", 0))
                threading.Thread(target=self._pump_udp, daemon=True).start()
            else:
                self.close()
                return
        if self.target is not None and self.buf:
            try:
                self.target.sendall(self.buf)
            except OSError:
                pass
            self.buf = b""
        while self.udp is not None and len(self.buf) >= 4:
            if self.buf[0] != 0:
                self.close()
                return
            n = struct.unpack(">H", self.buf[1:3])[0]
            if len(self.buf) < n + 4:
                break
            frame, tail = self.buf[3:3 + n], self.buf[3 + n]
            self.buf = self.buf[4 + n:]
            if tail != 0xFF:
                self.close()
                return
            host, port, off = parse_addr(frame, 3)
            self.server.datagrams += 1
            self.udp.sendto(frame[off:], (host, port))

    def _pump(self):
        while True:
            try:
                data = self.target.recv(16384)
            except OSError:
                data = b""
            if not data:
                self.close()
                return
            self.send(data)

    def _pump_udp(self):
        while True:
            try:
                data, (host, port) = self.udp.recvfrom(65536)
            except OSError:
                return
            dgram = b"\x00\x00\x00" + encode_addr(host, port) + data
            self.send(b"\x00" + struct.pack(">H", len(dgram)) + dgram + b"\xff")

    def close(self, notify=True):
        if self.closed:
            return
        self.closed = True
        for s in (self.target, self.udp):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        if notify:
            self.send(None)


class MieruServer:
    """Serves `users` (name -> password) on TCP and UDP ports of its own.
    `skew` moves its clock; `refused` counts connections and datagrams that
    got no answer."""

    def __init__(self, users, skew=0, udp=True):
        self.users = {u: hashed_password(u, p) for u, p in users.items()}
        self.skew = skew
        self.refused = 0
        self.requests = []
        self.datagrams = 0
        self.hints_seen = []
        # (underlay, protocol type, nonce): each TCP connection's first
        # segment and each UDP datagram that decrypted.
        self.nonces = []
        self.underlays_open = 0  # authenticated TCP connections not yet closed by the client
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(64)
        self.port = self.tcp.getsockname()[1]
        self.u = None
        if udp:
            self.u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.u.bind(("127.0.0.1", 0))
            self.udp_port = self.u.getsockname()[1]
            self.peers = {}
            threading.Thread(target=self._udp_loop, daemon=True).start()
            threading.Thread(target=self._udp_timer, daemon=True).start()
        threading.Thread(target=self._accept, daemon=True).start()

    def now(self):
        return time.time() + self.skew

    def close(self):
        for s in (self.tcp, self.u):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass

    def candidates(self, nonce):
        t = self.now()
        slot = key_slot(t)
        for user, hashed in self.users.items():
            if user_hint(user, nonce[:16]) != nonce[20:24]:
                continue
            for s in (slot - 120, slot, slot + 120):
                yield user, XChaCha(key_at(hashed, s))

    def minute_ok(self, ts):
        return abs(ts - int(self.now() // 60)) <= 1

    # --- TCP --------------------------------------------------------------------

    def _accept(self):
        while True:
            try:
                c, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_tcp, args=(c,), daemon=True).start()

    @staticmethod
    def _recv(c, n):
        out = b""
        while len(out) < n:
            d = c.recv(n - len(out))
            if not d:
                raise EOFError
            out += d
        return out

    def _drain(self, c):
        self.refused += 1
        try:
            c.settimeout(30)
            while c.recv(4096):
                pass
        except OSError:
            pass
        c.close()

    def _serve_tcp(self, c):
        try:
            head = self._recv(c, 72)
        except (EOFError, OSError):
            c.close()
            return
        rx_nonce = head[:24]
        found = None
        for user, aead in self.candidates(rx_nonce):
            try:
                plain = aead.open(rx_nonce, head[24:72])
            except Exception:  # noqa: BLE001 - a wrong key
                continue
            found = (user, aead, plain)
            break
        if found is None:
            return self._drain(c)
        user, aead, plain = found
        meta = parse_meta(plain)
        if meta["type"] != 2 or meta["sid"] == 0 or not self.minute_ok(meta["ts"]):
            return self._drain(c)
        self.hints_seen.append(user)
        self.nonces.append(("tcp", meta["type"], rx_nonce))
        self.underlays_open += 1
        rx = [incr(rx_nonce)]
        tx = {"nonce": fresh_nonce(user), "first": True}
        lock = threading.Lock()
        sessions = {}

        def seal_next(data):
            n = tx["nonce"]
            tx["nonce"] = incr(n)
            return aead.seal(n, data)

        def write(meta_bytes, payload, suffix):
            with lock:
                out = b""
                if tx["first"]:
                    out += tx["nonce"]
                    tx["first"] = False
                out += seal_next(meta_bytes)
                if payload:
                    out += seal_next(payload)
                out += os.urandom(suffix)
                try:
                    c.sendall(out)
                except OSError:
                    pass

        def sender(sid):
            seq = [1]

            def send(data):
                ts = int(self.now() // 60)
                if data is None:
                    write(session_meta(4, ts, sid, seq[0]), b"", 0)
                    seq[0] += 1
                    return
                for i in range(0, len(data), 32768):
                    part = data[i:i + 32768]
                    write(data_meta(7, ts, sid, seq[0], 0, 256, len(part), 0, 3), part, 3)
                    seq[0] += 1
            return send

        def read_body(m):
            body = self._recv(c, m["prefix"] + (m["plen"] + 16 if m["plen"] else 0) + m["suffix"])
            if not m["plen"]:
                return b""
            n = rx[0]
            rx[0] = incr(n)
            return aead.open(n, body[m["prefix"]:m["prefix"] + m["plen"] + 16])

        try:
            while True:
                payload = read_body(meta)
                t, sid = meta["type"], meta["sid"]
                if t == 2 and sid not in sessions:
                    write(session_meta(3, int(self.now() // 60), sid, 0, suffix=5), b"", 5)
                    sessions[sid] = Session(self, sid, sender(sid))
                    sessions[sid].feed(payload)
                elif t in (6, 10) and sid in sessions:
                    sessions[sid].feed(payload)
                elif t == 4 and sid in sessions:
                    sessions.pop(sid).close(notify=False)
                    write(session_meta(5, int(self.now() // 60), sid, 0), b"", 0)
                elif t == 5 and sid in sessions:
                    sessions.pop(sid).close(notify=False)
                sealed = self._recv(c, 48)
                n = rx[0]
                rx[0] = incr(n)
                try:
                    meta = parse_meta(aead.open(n, sealed))
                except Exception:  # noqa: BLE001 - stops decrypting
                    self.underlays_open -= 1
                    return self._drain(c)
                if not self.minute_ok(meta["ts"]):
                    break
        except (EOFError, OSError, ValueError):
            pass
        for s in sessions.values():
            s.close(notify=False)
        c.close()
        self.underlays_open -= 1

    # --- UDP --------------------------------------------------------------------

    def _udp_send(self, peer, aead, user, meta_bytes, payload):
        n = fresh_nonce(user)
        out = n + aead.seal(n, meta_bytes)
        if payload:
            out += aead.seal(n, payload)
        try:
            self.u.sendto(out, peer)
        except OSError:
            pass

    def _udp_loop(self):
        while True:
            try:
                d, peer = self.u.recvfrom(2048)
            except OSError:
                return
            if len(d) < 72:
                continue
            nonce = d[:24]
            st = self.peers.get(peer)
            opened = None
            keys = ([(st["user"], st["aead"])] if st else []) + list(self.candidates(nonce))
            for user, aead in keys:
                try:
                    plain = aead.open(nonce, d[24:72])
                except Exception:  # noqa: BLE001
                    continue
                opened = (user, aead, plain)
                break
            if opened is None:
                self.refused += 1
                continue
            user, aead, plain = opened
            try:
                m = parse_meta(plain)
            except ValueError:
                continue
            if not self.minute_ok(m["ts"]):
                self.refused += 1
                continue
            sealed = m["plen"] + 16 if m["plen"] else 0
            if len(d) != 72 + m["prefix"] + sealed + m["suffix"]:
                continue
            payload = b""
            if sealed:
                try:
                    payload = aead.open(nonce, d[72 + m["prefix"]:72 + m["prefix"] + sealed])
                except Exception:  # noqa: BLE001
                    continue
            self.nonces.append(("udp", m["type"], nonce))
            if st is None:
                st = {"user": user, "aead": aead, "sessions": {}}
                self.peers[peer] = st
                self.hints_seen.append(user)
            self._udp_segment(peer, st, m, payload)

    def _udp_segment(self, peer, st, m, payload):
        sid, t = m["sid"], m["type"]
        ses = st["sessions"].get(sid)
        ts = int(self.now() // 60)
        if t == 2:
            if ses is None:
                ses = {"recv_next": 1, "send_seq": 1, "unacked": {}, "lock": threading.Lock(), "reorder": {}}
                st["sessions"][sid] = ses

                def send(data, ses=ses, sid=sid):
                    with ses["lock"]:
                        if data is None:
                            seq = ses["send_seq"]
                            ses["send_seq"] += 1
                            mb = (4, b"")
                            ses["unacked"][seq] = [mb, time.time()]
                            self._udp_send(peer, st["aead"], st["user"], session_meta(4, int(self.now() // 60), sid, seq), b"")
                            return
                        for i in range(0, len(data), 1200):
                            part = data[i:i + 1200]
                            seq = ses["send_seq"]
                            ses["send_seq"] += 1
                            ses["unacked"][seq] = [(7, part), time.time()]
                            self._udp_send(peer, st["aead"], st["user"],
                                           data_meta(7, int(self.now() // 60), sid, seq, ses["recv_next"], 4096,
                                                     len(part)), part)
                ses["send"] = send
                ses["session"] = Session(self, sid, send)
                self._udp_send(peer, st["aead"], st["user"], session_meta(3, ts, sid, 0), b"")
                ses["session"].feed(payload)
            else:
                self._udp_send(peer, st["aead"], st["user"], session_meta(3, ts, sid, 0), b"")
            return
        if ses is None:
            return
        if t in (6, 8, 10):
            with ses["lock"]:
                for seq in [s for s in ses["unacked"] if s < m["unack"]]:
                    del ses["unacked"][seq]
        if t in (6, 10, 4):
            with ses["lock"]:
                if m["seq"] >= ses["recv_next"]:
                    ses["reorder"][m["seq"]] = (t, payload)
                ready = []
                while ses["recv_next"] in ses["reorder"]:
                    ready.append(ses["reorder"].pop(ses["recv_next"]))
                    ses["recv_next"] += 1
                self._udp_send(peer, st["aead"], st["user"],
                               data_meta(9, ts, sid, ses["send_seq"] - 1, ses["recv_next"], 4096, 0), b"")
            for kind, data in ready:
                if kind == 4:
                    ses["session"].close(notify=False)
                    self._udp_send(peer, st["aead"], st["user"], session_meta(5, ts, sid, 0), b"")
                    st["sessions"].pop(sid, None)
                    return
                ses["session"].feed(data)
        if t == 5:
            ses["session"].close(notify=False)
            st["sessions"].pop(sid, None)

    def _udp_timer(self):
        while self.u.fileno() >= 0:
            time.sleep(0.3)
            for peer, st in list(self.peers.items()):
                for sid, ses in list(st["sessions"].items()):
                    with ses["lock"]:
                        for seq, entry in list(ses["unacked"].items()):
                            (kind, part), sent = entry
                            if time.time() - sent < 0.6:
                                continue
                            entry[1] = time.time()
                            ts = int(self.now() // 60)
                            if kind == 4:
                                mb = session_meta(4, ts, sid, seq)
                            else:
                                mb = data_meta(7, ts, sid, seq, ses["recv_next"], 4096, len(part))
                            self._udp_send(peer, st["aead"], st["user"], mb, part)


class MieruClient:
    """One session of a mieru client written from the notes, over TCP or
    UDP: `request` opens it with a SOCKS5-form request, `send` and `recv`
    carry the bytes, and `server_hints` records whose hint the server's
    fresh nonces carried."""

    def __init__(self, port, user, password, udp=False, timeout=10):
        self.user, self.udp = user, udp
        self.aead = XChaCha(key_at(hashed_password(user, password), key_slot(time.time())))
        self.sid = struct.unpack(">I", os.urandom(4))[0] | 1
        self.seq, self.recv_next = 0, 0
        self.server_hints = []
        self.server_nonces = []  # (protocol type or None for TCP, nonce)
        self.inbox = b""
        self.closed = False
        if udp:
            self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.s.connect(("127.0.0.1", port))
        else:
            self.s = socket.create_connection(("127.0.0.1", port))
            self.tx = fresh_nonce(user)
            self.first = True
            self.rx = None
        self.s.settimeout(timeout)

    def close(self):
        self.s.close()

    def _ts(self):
        return int(time.time() // 60)

    def _seal_tcp(self, meta, payload):
        out = b""
        if self.first:
            out, self.first = self.tx, False
        for part in (meta, payload):
            if part:
                n, self.tx = self.tx, incr(self.tx)
                out += self.aead.seal(n, part)
        return out

    def _segment(self, meta, payload):
        if self.udp:
            n = fresh_nonce(self.user)
            self.s.send(n + self.aead.seal(n, meta) + (self.aead.seal(n, payload) if payload else b""))
        else:
            self.s.sendall(self._seal_tcp(meta, payload))

    def request(self, cmd, host, port):
        req = b"\x05" + bytes([cmd]) + b"\x00" + encode_addr(host, port)
        self._segment(session_meta(2, self._ts(), self.sid, 0, plen=len(req)), req)
        self.seq = 1
        while True:
            m, _ = self._read()
            if m["type"] == 3 and m["sid"] == self.sid:
                return m
            if m["type"] == 4:
                raise OSError("session refused")

    def send(self, data):
        self._segment(data_meta(6, self._ts(), self.sid, self.seq, self.recv_next, 4096, len(data)), data)
        self.seq += 1

    def recv(self, n):
        while len(self.inbox) < n and not self.closed:
            m, payload = self._read()
            if m["sid"] != self.sid:
                continue
            if m["type"] in (7, 11):
                self.inbox += payload
            if m["type"] == 4:
                self.closed = True
        out, self.inbox = self.inbox[:n], self.inbox[n:]
        return out

    def _read(self):
        if self.udp:
            while True:
                d = self.s.recv(2048)
                n = d[:24]
                self.server_hints.append(n[20:24] == user_hint(self.user, n[:16]))
                m = parse_meta(self.aead.open(n, d[24:72]))
                self.server_nonces.append((m["type"], n))
                sealed = m["plen"] + 16 if m["plen"] else 0
                if len(d) != 72 + m["prefix"] + sealed + m["suffix"]:
                    raise ValueError("datagram length")
                payload = self.aead.open(n, d[72 + m["prefix"]:72 + m["prefix"] + sealed]) if sealed else b""
                if m["type"] in (7, 11, 4):
                    if m["seq"] != self.recv_next:
                        continue  # the server sends it again
                    self.recv_next += 1
                    self._segment(data_meta(8, self._ts(), self.sid, self.seq - 1, self.recv_next, 4096, 0), b"")
                elif m["type"] == 3:
                    self.recv_next = m["seq"] + 1
                    self._segment(data_meta(8, self._ts(), self.sid, self.seq - 1, self.recv_next, 4096, 0), b"")
                return m, payload
        if self.rx is None:
            self.rx = MieruServer._recv(self.s, 24)
            self.server_hints.append(self.rx[20:24] == user_hint(self.user, self.rx[:16]))
            self.server_nonces.append((None, self.rx))
        sealed = MieruServer._recv(self.s, 48)
        n, self.rx = self.rx, incr(self.rx)
        m = parse_meta(self.aead.open(n, sealed))
        body = MieruServer._recv(self.s, m["prefix"] + (m["plen"] + 16 if m["plen"] else 0) + m["suffix"])
        payload = b""
        if m["plen"]:
            n, self.rx = self.rx, incr(self.rx)
            payload = self.aead.open(n, body[m["prefix"]:m["prefix"] + m["plen"] + 16])
        return m, payload
