"""Writes the seeds of the reality_hello target: a TLS 1.3 ClientHello from
Python's client, whole, cut into two and three records, followed by more
bytes, and bytes that are no TLS. The first byte of each seed steers the
target's read slices. Run once; the seeds are committed."""
import os
import ssl
import struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "reality_hello")
os.makedirs(out, exist_ok=True)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
i, o = ssl.MemoryBIO(), ssl.MemoryBIO()
c = ctx.wrap_bio(i, o, server_hostname="example.test")
try:
    c.do_handshake()
except ssl.SSLWantReadError:
    pass
record = o.read()
n = struct.unpack(">H", record[3:5])[0]
msg = record[5:5 + n]


def records(parts):
    return b"".join(record[:3] + struct.pack(">H", len(p)) + p for p in parts)


third = len(msg) // 3
seeds = {
    "whole": (0x08, record),
    "two_records": (0x08, records([msg[:len(msg) // 2], msg[len(msg) // 2:]])),
    "three_records_headers_apart": (0x18, records([msg[:third], msg[third:2 * third], msg[2 * third:]])),
    "two_records_small_reads": (0x03, records([msg[:7], msg[7:]])),
    "hello_then_data": (0x00, record + b"\x17\x03\x03\x00\x02hi"),
    "not_tls": (0x01, b"GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"),
}
for name, (flags, data) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([flags]) + data)

# The harness-sealed form (flag bit 5): [2-byte length][the hello message]
# [the token's 16 plaintext bytes: version, time, short id], which the
# harness seals into the session id with the server's fixed key.
token = bytes([1, 8, 2]) + bytes(5)
for name, tail in [("sealed_short_id", bytes.fromhex("0123456789abcdef")), ("sealed_empty_short_id", bytes(8)),
                   ("sealed_unknown_short_id", b"\xff" * 8)]:
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x20" + struct.pack(">H", len(msg)) + msg + token + tail)
