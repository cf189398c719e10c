"""TLS record reading and byte relaying shared by the servers written in the
tests (shadowtls_server.py, restls_server.py)."""
import asyncio
import struct


async def read_record(r):
    """(type, body, whole record) of the next record; bodies are bounded."""
    head = await r.readexactly(5)
    n = struct.unpack(">H", head[3:5])[0]
    if n > 16384 + 2048:
        raise ValueError("record too long")
    body = await r.readexactly(n)
    return head[0], body, head + body


async def pipe(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        w.close()
