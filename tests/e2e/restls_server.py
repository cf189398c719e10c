"""A RESTLS server written from the protocol's description, as the oracle
for the core's client (TLS 1.3 and TLS 1.2 full handshakes, TLS 1.2 ticket
resumption): the handshake is relayed byte for byte
to a real TLS server; a client whose session id carries the password's tag
gets the mask on the first protected record and, once its first tagged
record arrives, a data stream to a target (an ss-server). Anybody else stays
with the real server through a plain relay.

usage: restls_server.py LISTEN_PORT MIMIC_HOST:PORT TARGET_PORT PASSWORD [SCRIPT]

BLAKE3 is written out here (the keyed hash and key derivation) so that the
oracle shares no code with the client.
"""
import asyncio
import os
import random
import socket
import struct
import sys

from tls_records import pipe, read_record

# ---- BLAKE3 -------------------------------------------------------------

IV = [0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19]
PERM = [2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8]
CHUNK_START, CHUNK_END, PARENT, ROOT, KEYED, DERIVE_CTX, DERIVE_MAT = 1, 2, 4, 8, 16, 32, 64
M32 = 0xFFFFFFFF


def _ror(x, n):
    return ((x >> n) | (x << (32 - n))) & M32


def _g(v, a, b, c, d, x, y):
    v[a] = (v[a] + v[b] + x) & M32
    v[d] = _ror(v[d] ^ v[a], 16)
    v[c] = (v[c] + v[d]) & M32
    v[b] = _ror(v[b] ^ v[c], 12)
    v[a] = (v[a] + v[b] + y) & M32
    v[d] = _ror(v[d] ^ v[a], 8)
    v[c] = (v[c] + v[d]) & M32
    v[b] = _ror(v[b] ^ v[c], 7)


def _compress(cv, block, counter, blen, flags):
    m = list(struct.unpack("<16I", block.ljust(64, b"\0")))
    v = list(cv) + IV[:4] + [counter & M32, (counter >> 32) & M32, blen, flags]
    for r in range(7):
        _g(v, 0, 4, 8, 12, m[0], m[1]); _g(v, 1, 5, 9, 13, m[2], m[3])
        _g(v, 2, 6, 10, 14, m[4], m[5]); _g(v, 3, 7, 11, 15, m[6], m[7])
        _g(v, 0, 5, 10, 15, m[8], m[9]); _g(v, 1, 6, 11, 12, m[10], m[11])
        _g(v, 2, 7, 8, 13, m[12], m[13]); _g(v, 3, 4, 9, 14, m[14], m[15])
        m = [m[i] for i in PERM]
    return [v[i] ^ v[i + 8] for i in range(8)]


def _chunk_node(key, chunk, index, flags):
    """The last block of a chunk, not yet compressed: (cv, block, counter, len, flags)."""
    blocks = [chunk[i:i + 64] for i in range(0, len(chunk), 64)] or [b""]
    cv = key
    for i, b in enumerate(blocks[:-1]):
        cv = _compress(cv, b, index, 64, flags | (CHUNK_START if i == 0 else 0))
    last = blocks[-1]
    f = flags | CHUNK_END | (CHUNK_START if len(blocks) == 1 else 0)
    return cv, last, index, len(last), f


def _node(key, chunks, index, flags):
    if len(chunks) == 1:
        return _chunk_node(key, chunks[0], index, flags)
    left = 1 << ((len(chunks) - 1).bit_length() - 1)
    lcv = _compress(*_node(key, chunks[:left], index, flags))
    rcv = _compress(*_node(key, chunks[left:], index + left, flags))
    return key, struct.pack("<16I", *(lcv + rcv)), 0, 64, flags | PARENT


def _hash(key, data, flags):
    chunks = [data[i:i + 1024] for i in range(0, len(data), 1024)] or [b""]
    cv, block, counter, blen, f = _node(key, chunks, 0, flags)
    return struct.pack("<8I", *_compress(cv, block, counter, blen, f | ROOT))


def derive_key(context, material):
    ctx_key = list(struct.unpack("<8I", _hash(IV, context.encode(), DERIVE_CTX)))
    return _hash(ctx_key, material, DERIVE_MAT)


def keyed(key, data):
    return _hash(list(struct.unpack("<8I", key)), data, KEYED)


# ---- the protocol -------------------------------------------------------

LISTEN, MIMIC, TARGET, PASSWORD = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4].encode()
SCRIPT_TEXT = sys.argv[5] if len(sys.argv) > 5 else \
    "200?100,200?100,1200?200<1,1100~300,1000~100<1,2500~500,1300~50,1300~50,100~1200"
KEY = derive_key("restls-traffic-key", PASSWORD)
CCS, ALERT, HS, APP = 20, 21, 22, 23
CCS_RECORD = bytes.fromhex("140303000101")
HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")
MIN_LEN = 15


def dbg(*a):
    if os.environ.get("RESTLS_DEBUG"):
        print(*a, file=sys.stderr, flush=True)


def parse_script(text):
    lines = []
    for tok in text.replace(" ", "").split(","):
        if not tok:
            continue
        resp = 0
        if "<" in tok:
            tok, r = tok.split("<")
            resp = int(r)
        if "~" in tok:
            a, b = tok.split("~")
            lines.append((int(a), int(b), resp))
        elif "?" in tok:
            a, b = tok.split("?")
            lines.append((int(a) + random.randrange(int(b)) if int(b) else int(a), 0, resp))
        else:
            lines.append((int(tok), 0, resp))
    return lines


SCRIPT = parse_script(SCRIPT_TEXT)


def u16(b, at):
    return struct.unpack(">H", b[at:at + 2])[0]


def parse_hello(rec):
    """(session id, TLS 1.3 tag good, ticket) of a ClientHello record that
    offers TLS 1.3 with a 32-byte session id; None for any other."""
    if rec[:3] != b"\x16\x03\x01" or rec[5] != 1:
        return None
    m = rec[9:]
    at = 2 + 32
    sid = m[at + 1:at + 1 + m[at]]
    if len(sid) != 32:
        return None
    at += 1 + m[at]
    # The shape of the hello, for the tests: browsers that send GREASE
    # open their suites with it.
    first_suite = u16(m, at + 2)
    print("hello: grease" if first_suite & 0x0F0F == 0x0A0A else "hello: no grease", flush=True)
    at += 2 + u16(m, at)  # cipher suites
    at += 1 + m[at]  # compression
    end = at + 2 + u16(m, at)
    at += 2
    ks, psk, tls13, ticket = b"", b"", False, b""
    while at < end:
        t, n = u16(m, at), u16(m, at + 2)
        body = m[at + 4:at + 4 + n]
        at += 4 + n
        if t == 43:
            tls13 = any(body[1 + i:3 + i] == b"\x03\x04" for i in range(0, body[0], 2))
        elif t == 35:
            ticket = body
        elif t == 51:
            i = 2
            while i < len(body):
                kn = u16(body, i + 2)
                ks += body[i:i + 2] + body[i + 4:i + 4 + kn]
                i += 4 + kn
        elif t == 41:
            ids = body[2:2 + u16(body, 0)]
            i = 0
            while i < len(ids):
                n2 = u16(ids, i)
                psk += ids[i + 2:i + 2 + n2]
                i += 2 + n2 + 4
    if not tls13:
        return None
    return sid, keyed(KEY, ks + psk)[:16] == sid[:16], ticket


# TLS 1.2: where the tag of each curve's key sits in the session id, without
# and with a session ticket.
SLICES = {False: {29: (0, 11), 23: (11, 22), 24: (22, 32)}, True: {29: (0, 8), 23: (8, 16), 24: (16, 24)}}
GCM = (0xC02F, 0xC02B, 0xC030, 0xC02C)


class Session:
    def __init__(self, cw, hello):
        self.cw = cw
        self.sid, self.tag13, self.ticket = hello
        self.tls12 = False
        self.suite = 0
        self.curve = None
        self.verified = False
        self.fallback = False
        self.server_finished = False
        self.resumed = False  # TLS 1.2: the real server took the hello's ticket
        self.parrot = False  # TLS 1.2 GCM: records to the client carry nonce cc + 1
        self.server_random = None
        self.client_finished = None
        self.after_finished = False
        self.data_phase = False
        self.cc = 0  # records to the client since its Finished
        self.cs = 0  # tagged records from the client
        self.hold = False
        self.pending = b""
        self.close_notify = None

    def pre(self, magic, counter):
        return self.server_random + magic + struct.pack(">Q", counter)

    def to_client(self, rec):
        dbg("to client", self.cc, len(rec), rec[:1].hex())
        if self.after_finished:
            self.cc += 1
        self.cw.write(rec)

    def seal(self, data, pad, cmd):
        body = data + os.urandom(pad)
        pre = self.pre(b"server-to-client", self.cc)
        mask = keyed(KEY, pre + body[:32])[:4]
        plain = struct.pack(">H", len(data)) + cmd
        masked = bytes(a ^ b for a, b in zip(plain, mask))
        nonce = struct.pack(">Q", self.cc + 1) if self.parrot else b""
        hdr = b"\x17\x03\x03" + struct.pack(">H", len(nonce) + 12 + len(body)) + nonce
        auth = keyed(KEY, pre + hdr + masked + body)[:8]
        self.to_client(hdr + auth + masked + body)

    def open(self, rec):
        """The data of a client record, or None when it is not tagged."""
        h = 13 if self.tls12 and self.suite in GCM else 5
        if len(rec) < h + 12 or rec[0] != APP:
            return None
        if h == 13 and rec[5:13] != struct.pack(">Q", self.cs + 1):
            dbg("bad nonce from client", self.cs)
            return None
        pre = self.pre(b"client-to-server", self.cs)
        bind = self.client_finished if self.cs == 0 and self.client_finished else b""
        body = rec[h + 12:]
        if keyed(KEY, pre + bind + rec[:h] + rec[h + 8:h + 12] + body)[:8] != rec[h:h + 8]:
            dbg("untagged from client", self.cs, len(rec))
            return None
        mask = keyed(KEY, pre + body[:32])[:4]
        plain = bytes(a ^ b for a, b in zip(rec[h + 8:h + 12], mask))
        n = u16(plain, 0)
        if n > len(body) or plain[2] > 1:
            return None
        self.cs += 1
        dbg("from client", self.cs - 1, n, plain[2:].hex())
        return body[:n], plain[2], plain[3]

    def check_key_exchange(self, rec):
        """TLS 1.2: the client's key for the server's curve is the one its
        session id committed to."""
        if rec[5] != 16 or self.curve not in SLICES[False]:
            return False
        a, b = SLICES[bool(self.ticket)][self.curve]
        return keyed(KEY, rec[10:])[:b - a] == self.sid[a:b]

    def send_one(self):
        """One record from the pending data, shaped by the script."""
        if self.cc < len(SCRIPT):
            length, rng, resp = SCRIPT[self.cc]
            target = length + (random.randrange(rng) if rng else 0)
            data, self.pending = self.pending[:target], self.pending[target:]
            pad = target - len(data)
        else:
            resp = 0
            data, self.pending = self.pending[:12288], self.pending[12288:]
            pad = max(0, MIN_LEN + random.randrange(100) - len(data))
        self.seal(data, pad, bytes([1, resp]) if resp else b"\0\0")
        if resp:
            self.hold = True

    def flush(self):
        while self.pending and not self.hold:
            self.send_one()


def server_hello(rec):
    """(random, suite, TLS 1.3, session id) of the ServerHello opening a
    record."""
    m = rec[9:]
    at = 2 + 32
    sid = m[at + 1:at + 1 + m[at]]
    at += 1 + m[at]
    suite = u16(m, at)
    at += 3
    tls13 = False
    if at + 2 <= len(m):
        end = at + 2 + u16(m, at)
        at += 2
        while at + 4 <= end:
            t, n = u16(m, at), u16(m, at + 2)
            tls13 = tls13 or (t == 43 and m[at + 4:at + 6] == b"\x03\x04")
            at += 4 + n
    return m[2:34], suite, tls13, sid


async def from_mimic(s, mr, mw):
    """The real server's records to the client: the mask for a client that
    proved the password, the counting once the handshake is over."""
    ccs_seen = masked = False
    hs = b""  # the server's plaintext handshake messages
    try:
        while True:
            t, body, rec = await read_record(mr)
            finished = False
            if s.server_random is None and t == HS and rec[5] == 2:
                s.server_random, s.suite, tls13, echoed = server_hello(rec)
                s.tls12 = not tls13
                if s.server_random == HRR_RANDOM or (tls13 and not s.tag13):
                    s.fallback = True
                s.verified = tls13 and not s.fallback
                if s.tls12 and s.ticket and echoed == s.sid:
                    # Resumption: the session id's last eight bytes are the
                    # ticket's tag.
                    s.resumed = True
                    s.verified = keyed(KEY, s.ticket)[:8] == s.sid[24:32]
                    s.fallback = not s.verified
                    print("resumed: " + ("tagged" if s.verified else "untagged"), flush=True)
            if t == HS and not ccs_seen:
                hs += body
                while len(hs) >= 4 and len(hs) >= 4 + int.from_bytes(hs[1:4], "big"):
                    n = int.from_bytes(hs[1:4], "big")
                    if hs[0] == 12 and n >= 3 and hs[4] == 3:
                        s.curve = u16(hs, 5)
                    hs = hs[4 + n:]
            elif t == CCS:
                ccs_seen = True
            elif ccs_seen and not masked and s.verified and not s.fallback and \
                    ((t == APP and not s.tls12) or (t == HS and s.tls12)):
                masked = True
                at = 5
                if s.tls12 and s.suite in GCM and rec[5:13] == bytes(8):
                    at, s.parrot = 13, True
                m = keyed(KEY, s.server_random)[:16]
                rec = rec[:at] + bytes(a ^ b for a, b in zip(rec[at:at + 16], m)) + rec[at + 16:]
                finished = s.tls12
                dbg("masked", "tls12" if s.tls12 else "tls13", hex(s.suite), "curve", s.curve, "parrot", s.parrot)
            if s.data_phase:
                if len(rec) < 50:
                    s.close_notify = rec
                    continue
                if s.parrot and t == APP:
                    rec = rec[:5] + struct.pack(">Q", s.cc + 1) + rec[13:]
                s.to_client(rec)
                if s.cc + s.cs > 5:
                    mw.close()
                    return
                continue
            s.to_client(rec)
            if finished:
                # A resumed client finishes after the server: the count
                # starts at its Finished then.
                s.server_finished = True
                s.after_finished = not s.resumed
    except (ConnectionError, asyncio.IncompleteReadError, ValueError, OSError):
        pass


async def data_phase(s, cr, first):
    tr, tw = await asyncio.open_connection("127.0.0.1", TARGET)

    def on_client(opened):
        data, kind, n = opened
        s.hold = False
        if data:
            tw.write(data)
        if kind == 1:
            for _ in range(n):
                s.send_one()
        s.flush()

    async def down():
        try:
            while data := await tr.read(65536):
                s.pending += data
                s.flush()
        except ConnectionError:
            pass
        # The backend closed: the real server's close_notify ends the stream.
        if s.close_notify:
            s.cw.write(s.close_notify)
        s.cw.close()

    task = asyncio.ensure_future(down())
    on_client(first)
    reset = False
    try:
        while True:
            t, _, rec = await read_record(cr)
            if t == ALERT:
                print("close: alert", flush=True)
                break
            opened = s.open(rec)
            if opened is None:
                # The notes' error table: under TLS 1.3, once a record has
                # gone either way, a record without the tag is the client's
                # close_notify; any other such record is answered with a
                # reset.
                if not s.tls12 and s.cs + s.cc > 0:
                    print("close: tls13 close_notify", flush=True)
                else:
                    print("close: reset", flush=True)
                    reset = True
                break
            on_client(opened)
            await tw.drain()
    except (ConnectionError, asyncio.IncompleteReadError, ValueError):
        pass
    if reset:
        sock = s.cw.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.cw.transport.abort()
        task.cancel()
        tw.close()
        return
    tw.close()
    await task


async def handle(cr, cw):
    host, port = MIMIC.rsplit(":", 1)
    mr, mw = await asyncio.open_connection(host, int(port))
    try:
        t, _, hello = await read_record(cr)
    except (ConnectionError, asyncio.IncompleteReadError, ValueError):
        cw.close()
        mw.close()
        return
    mw.write(hello)
    facts = parse_hello(hello)
    if facts is None:
        await asyncio.gather(pipe(cr, mw), pipe(mr, cw), return_exceptions=True)
        return
    s = Session(cw, facts)
    mimic = asyncio.ensure_future(from_mimic(s, mr, mw))
    ccs_from_client = key_exchange_seen = False
    try:
        while True:
            t, _, rec = await read_record(cr)
            if s.fallback:
                break
            if t == CCS:
                if rec != CCS_RECORD:
                    break
                ccs_from_client = True
            elif t == HS and s.resumed and ccs_from_client and s.client_finished is None:
                s.client_finished = rec
                s.after_finished = True
            elif t == HS and s.tls12 and not s.resumed and not key_exchange_seen:
                key_exchange_seen = True
                s.verified = s.check_key_exchange(rec)
                if not s.verified:
                    s.fallback = True
            elif t == APP and s.verified and not s.tls12 and ccs_from_client and s.client_finished is None:
                s.client_finished = rec
                s.after_finished = True
            elif t == APP and s.verified and (s.client_finished is not None or s.server_finished):
                opened = s.open(rec)
                if opened is not None:
                    s.data_phase = True
                    await data_phase(s, cr, opened)
                    mw.close()
                    mimic.cancel()
                    return
                s.fallback = True
            mw.write(rec)
            await mw.drain()
    except (ConnectionError, asyncio.IncompleteReadError, ValueError):
        mw.close()
        cw.close()
        return
    # Not ours after all: a plain relay from here on.
    mw.write(rec)
    await asyncio.gather(pipe(cr, mw), mimic, return_exceptions=True)
    cw.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN)
    async with server:
        await server.serve_forever()


asyncio.run(main())
