#!/usr/bin/env python3
"""Writes the VMess seeds of fuzz/corpus/vmess: AEAD request headers for the
fuzz target's user (UUIDMap("fuzz")) stamped at its fixed clock, with a short
body in a few securities. Run once; the build never runs it."""
import hashlib
import hmac
import os
import struct
import uuid
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "vmess")
USER = uuid.uuid5(uuid.UUID(int=0), "fuzz").bytes
NOW = 1700000000


class _H:
    """The nested HMAC of the VMess KDF as a hash object."""

    def __init__(self, keys, data=b""):
        self.keys, self.buf = keys, data
        self.digest_size, self.block_size = 32, 64

    def update(self, d):
        self.buf += d

    def copy(self):
        return _H(self.keys, self.buf)

    def digest(self):
        if not self.keys:
            return hashlib.sha256(self.buf).digest()
        parent = self.keys[:-1]
        return hmac.new(self.keys[-1], self.buf, lambda d=b"": _H(parent, d)).digest()


def kdf(key, *path):
    return _H([b"VMess AEAD KDF"] + list(path), key).digest()


def seal_header(plain):
    cmd = hashlib.md5(USER + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()
    aid = struct.pack(">Q", NOW) + b"\x01\x02\x03\x04"
    aid += struct.pack(">I", zlib.crc32(aid))
    enc = Cipher(algorithms.AES(kdf(cmd, b"AES Auth ID Encryption")[:16]), modes.ECB()).encryptor()
    aid = enc.update(aid) + enc.finalize()
    nonce = b"\x00" * 8
    ln = AESGCM(kdf(cmd, b"VMess Header AEAD Key_Length", aid, nonce)[:16]).encrypt(
        kdf(cmd, b"VMess Header AEAD Nonce_Length", aid, nonce)[:12], struct.pack(">H", len(plain)), aid)
    body = AESGCM(kdf(cmd, b"VMess Header AEAD Key", aid, nonce)[:16]).encrypt(
        kdf(cmd, b"VMess Header AEAD Nonce", aid, nonce)[:12], plain, aid)
    return aid + ln + nonce + body


def header(security, option, cmd, port, addr):
    b = bytes([1]) + bytes(range(16)) + bytes(range(64, 80)) + bytes([0x5A, option, security, 0, cmd])
    b += struct.pack(">H", port) + addr
    return b + struct.pack(">I", fnv(b))


def fnv(b):
    h = 2166136261
    for c in b:
        h = ((h ^ c) * 16777619) & 0xFFFFFFFF
    return h


def main():
    os.makedirs(OUT, exist_ok=True)
    domain = b"\x02\x0bexample.com"
    cases = {
        "aes_gcm_tcp": (header(3, 0x05, 1, 443, domain), b"\x00\x20" + b"\x00" * 32),
        "none_plain_tcp": (header(5, 0x01, 1, 80, b"\x01\x7f\x00\x00\x01"), b"\x00\x04ping"),
        "chacha_udp": (header(4, 0x05, 2, 53, b"\x01\x08\x08\x08\x08"), b"\x00\x14" + b"\x00" * 20),
    }
    for name, (plain, body) in cases.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(b"\x00" + seal_header(plain) + body)


if __name__ == "__main__" and not os.environ.get("SEALED_ONLY"):
    main()


def sealed_seeds():
    """Seeds of the harness-sealed form (flag bit 4): the plain header without
    its checksum, then body chunks of [length][bytes] for the harness to
    frame and seal."""
    def plain(sec, opt, cmd, addr):
        h = bytes([1]) + bytes(range(16)) + bytes(range(16, 32)) + bytes([0x5A, opt, sec, 0, cmd])
        return h + addr
    v4 = struct.pack(">H", 443) + b"\x01" + bytes([127, 0, 0, 1])
    dom = struct.pack(">H", 80) + b"\x02" + bytes([11]) + b"example.com"
    chunks = bytes([5]) + b"hello" + bytes([3]) + b"abc"
    cases = {
        "sealed_aes_gcm_masked": (3, 0x01 | 0x04 | 0x08, 1, v4),
        "sealed_chacha_udp_authlen": (4, 0x01 | 0x04 | 0x10, 2, dom),
        "sealed_none_stream": (5, 0x01, 1, dom),
        "sealed_legacy_cfb": (1, 0x01 | 0x04, 1, v4),
        "sealed_zero_plain": (6, 0x00, 1, v4),
        "sealed_mux": (3, 0x01 | 0x04, 3, b""),
    }
    for name, (sec, opt, cmd, addr) in cases.items():
        p = plain(sec, opt, cmd, addr)
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(b"\x10" + bytes([len(p)]) + p + chunks)


if __name__ == "__main__":
    sealed_seeds()
