"""An AnyTLS server written from the protocol's description, as the oracle
for the core's client: TLS, the password digest and padding of the
preface, the session frames (settings answered with the server's padding
scheme when the client's MD5 differs and with server settings "v=2",
SYNACK per stream, heartbeats, FIN), TCP streams relayed to their target
and UDP over a stream (version 2) relayed to UDP targets. It counts what
the tests assert: TLS accepts, prefaces refused, padding lengths and the
settings each session announced. One asyncio loop on a thread of its own
(an SSL object must not be used from two threads at once)."""
import asyncio
import hashlib
import socket
import ssl
import struct
import threading

WASTE, SYN, PSH, FIN, SETTINGS, ALERT, UPDATE, SYNACK, HB_REQ, HB_RESP, SERVER_SETTINGS = range(11)
UOT_V2 = "sp.v2.udp-over-tcp.arpa"
DEFAULT_SCHEME = "\n".join([
    "stop=8", "0=30-30", "1=100-400", "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000",
    "3=9-9,500-1000", "4=500-1000", "5=500-1000", "6=500-1000", "7=500-1000"])


def parse_map(b):
    out = {}
    for line in b.decode(errors="replace").split("\n"):
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


async def read_socks_addr(read):
    atyp = (await read(1))[0]
    if atyp == 1:
        host = socket.inet_ntoa(await read(4))
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, await read(16))
    elif atyp == 3:
        host = (await read((await read(1))[0])).decode()
    else:
        raise ValueError("address type %d" % atyp)
    return host, struct.unpack(">H", await read(2))[0]


class Stream:
    def __init__(self, sess, sid):
        self.sess, self.sid = sess, sid
        self.buf = bytearray()
        self.ev = asyncio.Event()
        self.ended = False

    def feed(self, data):
        if data is None:
            self.ended = True
        else:
            self.buf += data
        self.ev.set()

    async def read_exact(self, n):
        while len(self.buf) < n:
            if self.ended:
                raise EOFError
            self.ev.clear()
            await self.ev.wait()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    async def read_some(self):
        while not self.buf:
            if self.ended:
                return b""
            self.ev.clear()
            await self.ev.wait()
        out = bytes(self.buf)
        self.buf.clear()
        return out

    async def send(self, data):
        for i in range(0, len(data), 65535):
            await self.sess.frame(PSH, self.sid, data[i:i + 65535])


class Session:
    def __init__(self, server, reader, writer, rest):
        self.server, self.reader, self.writer = server, reader, writer
        self.rest = bytearray(rest)  # read past the preface: the first frames
        self.streams = {}
        self.settings = None
        self.version = 0
        self.tasks = set()

    async def frame(self, cmd, sid, payload=b""):
        self.writer.write(struct.pack(">BIH", cmd, sid, len(payload)) + payload)
        await self.writer.drain()

    async def read(self, n):
        if len(self.rest) < n:
            self.rest += await self.reader.readexactly(n - len(self.rest))
        out = bytes(self.rest[:n])
        del self.rest[:n]
        return out

    async def run(self):
        try:
            while True:
                cmd, sid, n = struct.unpack(">BIH", await self.read(7))
                payload = b""
                if cmd in (WASTE, PSH, SETTINGS, ALERT, UPDATE, SYNACK, SERVER_SETTINGS) and n:
                    payload = await self.read(n)
                if cmd == SETTINGS and n:
                    self.settings = parse_map(payload)
                    self.server.settings.append(self.settings)
                    if self.settings.get("padding-md5", "") != self.server.md5:
                        self.server.updates += 1
                        await self.frame(UPDATE, 0, self.server.scheme)
                    if int(self.settings.get("v", "0") or 0) >= 2:
                        self.version = 2
                        await self.frame(SERVER_SETTINGS, 0, b"v=2")
                elif cmd == SYN:
                    if self.settings is None:
                        await self.frame(ALERT, 0, b"client did not send its settings")
                        return
                    if sid not in self.streams:
                        st = self.streams[sid] = Stream(self, sid)
                        t = asyncio.ensure_future(self.serve_stream(st))
                        self.tasks.add(t)
                        t.add_done_callback(self.tasks.discard)
                elif cmd == PSH:
                    st = self.streams.get(sid)
                    if st and payload:
                        st.feed(payload)
                elif cmd == FIN:
                    st = self.streams.pop(sid, None)
                    if st:
                        st.feed(None)
                elif cmd == HB_REQ:
                    await self.frame(HB_RESP, sid)
        except (asyncio.IncompleteReadError, OSError, ValueError, struct.error):
            pass
        finally:
            for st in list(self.streams.values()):
                st.feed(None)
            self.streams.clear()
            self.writer.close()

    async def serve_stream(self, st):
        try:
            host, port = await read_socks_addr(st.read_exact)
            if self.version >= 2:
                await self.frame(SYNACK, st.sid)
            self.server.targets.append((host, port))
            if host == UOT_V2:
                await self.serve_udp(st)
            else:
                await self.serve_tcp(st, host, port)
        except (EOFError, OSError, ValueError):
            pass
        finally:
            if self.streams.pop(st.sid, None) is not None:
                try:
                    await self.frame(FIN, st.sid)
                except OSError:
                    pass

    async def serve_tcp(self, st, host, port):
        ur, uw = await asyncio.open_connection(host, port)

        async def down():
            try:
                while data := await ur.read(65536):
                    await st.send(data)
            except OSError:
                pass
            st.feed(None)

        t = asyncio.ensure_future(down())
        try:
            while data := await st.read_some():
                uw.write(data)
                await uw.drain()
            if uw.can_write_eof():
                uw.write_eof()
            await t
        finally:
            uw.close()

    async def serve_udp(self, st):
        loop = asyncio.get_running_loop()
        connect = (await st.read_exact(1))[0]
        dest = await read_socks_addr(st.read_exact)
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.setblocking(False)
        try:
            while True:
                if connect:
                    target = dest
                else:
                    family = (await st.read_exact(1))[0]
                    if family == 0:
                        host = socket.inet_ntoa(await st.read_exact(4))
                    elif family == 2:
                        host = (await st.read_exact((await st.read_exact(1))[0])).decode()
                    else:
                        raise ValueError("family %d" % family)
                    target = (host, struct.unpack(">H", await st.read_exact(2))[0])
                n = struct.unpack(">H", await st.read_exact(2))[0]
                await loop.sock_sendto(u, await st.read_exact(n), target)
                data, peer = await asyncio.wait_for(loop.sock_recvfrom(u, 65536), 10)
                head = b"" if connect else b"\x00" + socket.inet_aton(peer[0]) + struct.pack(">H", peer[1])
                await st.send(head + struct.pack(">H", len(data)) + data)
        finally:
            u.close()


class AnyTLSServer:
    def __init__(self, password, cert, key, scheme=None):
        self.scheme = (scheme or DEFAULT_SCHEME).encode()
        self.md5 = hashlib.md5(self.scheme).hexdigest()
        self.digest = hashlib.sha256(password.encode()).digest()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.accepts = 0
        self.refused = 0
        self.updates = 0
        self.paddings = []
        self.settings = []
        self.targets = []
        self.sessions = []
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            self.srv = self.loop.run_until_complete(asyncio.start_server(
                self._handle, "127.0.0.1", 0, ssl=self.ctx))
            self.port = self.srv.sockets[0].getsockname()[1]
            started.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        started.wait(5)

    async def _handle(self, reader, writer):
        self.accepts += 1
        try:
            # The whole preface comes in the first record.
            first = await reader.read(16384)
            n = struct.unpack(">H", first[32:34])[0] if len(first) >= 34 else -1
            if len(first) < 34 or first[:32] != self.digest or len(first) < 34 + n:
                self.refused += 1
                writer.close()
                return
            self.paddings.append(n)
        except OSError:
            writer.close()
            return
        sess = Session(self, reader, writer, first[34 + n:])
        self.sessions.append(sess)
        await sess.run()

    def open_streams(self):
        return sum(len(s.streams) for s in self.sessions)

    def close(self):
        def stop():
            self.srv.close()
            self.loop.stop()
        self.loop.call_soon_threadsafe(stop)
        self.thread.join(5)
