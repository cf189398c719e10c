"""A ShadowTLS server (versions 1, 2 and 3) written from the protocol's
description, as the oracle for the core's client: the TLS handshake is
relayed to a real TLS server, then the data stream goes to a target (an
ss-server). A client that is not ours stays with the handshake server.

usage: shadowtls_server.py LISTEN_PORT HANDSHAKE_HOST:PORT TARGET_PORT VERSION PASSWORD
"""
import asyncio
import hashlib
import hmac
import struct
import sys

from tls_records import pipe, read_record

LISTEN, HANDSHAKE, TARGET, VERSION, PASSWORD = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                                                sys.argv[5].encode())
CCS, HANDSHAKE_T, APPDATA = 20, 22, 23


def record(t, body):
    return bytes([t, 3, 3]) + struct.pack(">H", len(body)) + body


async def relay(cr, cw, hr, hw):
    await asyncio.gather(pipe(cr, hw), pipe(hr, cw), return_exceptions=True)


def session_id_ok(hello_msg, password):
    # hello_msg: the handshake message (type, length, version, random, sid)
    at = 1 + 3 + 2 + 32
    if len(hello_msg) < at + 1 + 32 or hello_msg[at] != 32:
        return False
    tag_at = at + 1 + 28
    zeroed = hello_msg[:tag_at] + b"\0\0\0\0" + hello_msg[tag_at + 4:]
    want = hmac.new(password, zeroed, hashlib.sha1).digest()[:4]
    return hmac.compare_digest(want, hello_msg[tag_at:tag_at + 4])


async def data(cr, cw, first, framed, open_body=lambda b: b, seal=lambda d: d):
    """The data stream to the target: with `framed`, client records are
    opened by open_body (None ends the stream) and target bytes sealed into
    application-data records; without, raw bytes both ways."""
    tr, tw = await asyncio.open_connection("127.0.0.1", TARGET)
    tw.write(first)

    async def up():
        try:
            while True:
                if framed:
                    t, body, _ = await read_record(cr)
                    body = open_body(body) if t == APPDATA else None
                else:
                    body = await cr.read(65536) or None
                if body is None:
                    break
                tw.write(body)
                await tw.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            pass
        tw.close()

    async def down():
        try:
            while d := await tr.read(16384):
                cw.write(record(APPDATA, seal(d)) if framed else d)
                await cw.drain()
        except ConnectionError:
            pass
        cw.close()

    await asyncio.gather(up(), down(), return_exceptions=True)


def v3_codec(mac_c, mac_s):
    def open_body(body):
        mac_c.update(body[4:])
        return body[4:] if len(body) >= 4 and mac_c.digest()[:4] == body[:4] else None

    def seal(d):
        mac_s.update(d)
        return mac_s.digest()[:4] + d
    return open_body, seal


async def handle(cr, cw):
    host, port = HANDSHAKE.rsplit(":", 1)
    try:
        t, hello, raw = await read_record(cr)
        hr, hw = await asyncio.open_connection(host, int(port))
        hw.write(raw)
        if VERSION == 3:
            await handle_v3(cr, cw, hr, hw, hello)
        else:
            await handle_v12(cr, cw, hr, hw)
    except (ConnectionError, asyncio.IncompleteReadError, ValueError):
        pass
    finally:
        cw.close()


async def handle_v12(cr, cw, hr, hw):
    state = {"ccs": False, "finished": False, "sums": []}
    mac = hmac.new(PASSWORD, digestmod=hashlib.sha1)

    async def down():
        while True:
            t, body, raw = await read_record(hr)
            if t == CCS:
                state["ccs"] = True
            elif t == HANDSHAKE_T and state["ccs"]:
                state["finished"] = True
            mac.update(raw)
            state["sums"] = (state["sums"] + [mac.digest()[:8]])[-8:]
            cw.write(raw)
            await cw.drain()

    task = asyncio.ensure_future(down())
    first = None
    while first is None:
        if VERSION == 1:
            chunk = await cr.read(65536)
            if not chunk:
                break
            if state["finished"]:
                first = chunk
                break
            hw.write(chunk)
        else:
            t, body, raw = await read_record(cr)
            if t == APPDATA and len(body) >= 8 and body[:8] in state["sums"]:
                first = body[8:]
                break
            hw.write(raw)
    task.cancel()
    hw.close()
    if first is not None:
        await data(cr, cw, first, VERSION == 2)


async def handle_v3(cr, cw, hr, hw, hello):
    if not session_id_ok(hello, PASSWORD):
        await relay(cr, cw, hr, hw)
        return
    t, sh, raw = await read_record(hr)
    cw.write(raw)
    random = sh[6:38]
    key = hashlib.sha256(PASSWORD + random).digest()
    mac_sr = hmac.new(PASSWORD, random, hashlib.sha1)
    mac_c = hmac.new(PASSWORD, random + b"C", hashlib.sha1)
    mac_s = hmac.new(PASSWORD, random + b"S", hashlib.sha1)

    async def down():
        while True:
            t, body, raw = await read_record(hr)
            if t == APPDATA:
                masked = bytes(b ^ key[i % 32] for i, b in enumerate(body))
                mac_sr.update(masked)
                raw = record(APPDATA, mac_sr.digest()[:4] + masked)
            cw.write(raw)
            await cw.drain()

    task = asyncio.ensure_future(down())
    first = None
    while first is None:
        t, body, raw = await read_record(cr)
        if t == APPDATA and len(body) >= 4:
            probe = mac_c.copy()
            probe.update(body[4:])
            if probe.digest()[:4] == body[:4]:
                mac_c, first = probe, body[4:]
                break
        hw.write(raw)
    task.cancel()
    hw.close()
    await data(cr, cw, first, True, *v3_codec(mac_c, mac_s))


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", LISTEN)
    async with server:
        await server.serve_forever()


asyncio.run(main())
