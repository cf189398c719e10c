"""Writes the hostile-client seeds of the QUIC targets: CRYPTO cut into
one-byte pieces (scattered with offset 0 never sent, and the sample hello
last byte first) for quic_server_initial, and for quic_packet an Initial in
a datagram under 1200 bytes, one of 1900 bytes and a long header of
version 0. Initials are sealed under the Initial keys of their DCID
(RFC 9001 section 5). Run once; the seeds are committed."""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
DCID = bytes.fromhex("8394c8f03e515708")


def varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return struct.pack(">H", 0x4000 | v)
    if v < 0x40000000:
        return struct.pack(">I", 0x80000000 | v)
    return struct.pack(">Q", 0xC000000000000000 | v)


def read_varint(b, i):
    n = 1 << (b[i] >> 6)
    v = b[i] & 0x3F
    for k in range(1, n):
        v = v << 8 | b[i + k]
    return v, i + n


def crypto(off, data):
    return b"\x06" + varint(off) + varint(len(data)) + data


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + b"\x00"
    out, block, n = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([n]), hashlib.sha256).digest()
        out += block
        n += 1
    return out[:length]


def client_keys(dcid):
    initial = hmac.new(SALT_V1, dcid, hashlib.sha256).digest()
    client = expand_label(initial, b"client in", 32)
    return expand_label(client, b"quic key", 16), expand_label(client, b"quic iv", 12), expand_label(client, b"quic hp", 16)


def sealed_initial(dcid, scid, frames, size, pn=0):
    """A client Initial in a datagram of `size` bytes, PADDING filling it."""
    key, iv, hp = client_keys(dcid)
    pn_len = 4
    head = bytes([0xC0 | (pn_len - 1)]) + struct.pack(">I", 1) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
    head += varint(0)  # no token
    payload_len = size - len(head) - 2 - pn_len - 16
    payload = frames + bytes(payload_len - len(frames))
    head += struct.pack(">H", 0x4000 | (pn_len + len(payload) + 16))
    pn_off = len(head)
    head += struct.pack(">I", pn)
    nonce = bytes(a ^ b for a, b in zip(iv, bytes(8) + struct.pack(">I", pn)))
    body = AESGCM(key).encrypt(nonce, payload, head)
    packet = bytearray(head + body)
    sample = bytes(packet[pn_off + 4:pn_off + 20])
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(sample) + enc.finalize()
    packet[0] ^= mask[0] & 0x0F
    for k in range(pn_len):
        packet[pn_off + k] ^= mask[1 + k]
    assert len(packet) == size
    return bytes(packet)


def payloads(frames, room):
    """quic_server_initial's input: payloads of at most `room` bytes, each after its 2-byte length."""
    out, cur = b"", b""
    for f in frames:
        if len(cur) + len(f) > room:
            out += struct.pack(">H", len(cur)) + cur
            cur = b""
        cur += f
    if cur:
        out += struct.pack(">H", len(cur)) + cur
    return out


def sample_hello():
    """The TLS ClientHello of the committed client_hello seed."""
    with open(os.path.join(root, "quic_server_initial", "client_hello"), "rb") as f:
        seed = f.read()
    n = struct.unpack(">H", seed[:2])[0]
    p, i, hello = seed[2:2 + n], 0, b""
    while i < len(p):
        t = p[i]
        if t == 0x00:
            i += 1
            continue
        assert t == 0x06, t
        off, i = read_varint(p, i + 1)
        ln, i = read_varint(p, i)
        assert off == len(hello)
        hello += p[i:i + ln]
        i += ln
    return hello


def write(folder, name, data):
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    with open(os.path.join(root, folder, name), "wb") as f:
        f.write(data)


hello = sample_hello()
write("quic_server_initial", "crypto_one_byte_pieces",
      payloads([crypto(off, b"\x16") for off in range(2, 2 + 2 * 600, 2)], 1100))
write("quic_server_initial", "hello_reversed",
      payloads([crypto(i, hello[i:i + 1]) for i in reversed(range(len(hello)))], 1100))
frames = crypto(0, hello)
write("quic_packet", "short_initial", sealed_initial(DCID, DCID, frames, 1199))
write("quic_packet", "oversized_initial", sealed_initial(DCID, DCID, frames, 1900))
version_zero = bytes([0xC0]) + struct.pack(">I", 0) + bytes([8]) + DCID + bytes([8]) + DCID
write("quic_packet", "version_zero", version_zero + bytes(1200 - len(version_zero)))
