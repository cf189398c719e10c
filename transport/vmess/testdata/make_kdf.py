#!/usr/bin/env python3
"""Writes kdf.txt: VMess key derivations computed here from their published
definition alone, with nothing but hashlib.

The KDF is HMAC nested once per path element: the innermost level is
HMAC-SHA256 keyed with "VMess AEAD KDF", and each path element keys an HMAC
whose hash function is the level below it (block size 64 throughout). The
command key is MD5(UUID bytes || "c48619fe-8f02-49e0-b9e9-edf763e17e21").

Usage: python3 make_kdf.py > kdf.txt"""

import hashlib
import uuid

BLOCK = 64


def hmac_over(hash_fn, key):
    """HMAC with `hash_fn` (bytes -> digest) as its hash, written out."""
    if len(key) > BLOCK:
        key = hash_fn(key)
    key = key.ljust(BLOCK, b"\0")
    ipad = bytes(b ^ 0x36 for b in key)
    opad = bytes(b ^ 0x5C for b in key)
    return lambda m: hash_fn(opad + hash_fn(ipad + m))


def kdf(key, path):
    h = hmac_over(lambda m: hashlib.sha256(m).digest(), b"VMess AEAD KDF")
    for p in path:
        h = hmac_over(h, p)
    return h(key)


def cmd_key(uid):
    return hashlib.md5(uuid.UUID(uid).bytes + b"c48619fe-8f02-49e0-b9e9-edf763e17e21").digest()


CASES = [
    ("b831381d-6324-4d53-ad4f-8cda48b30811", []),
    ("b831381d-6324-4d53-ad4f-8cda48b30811", [b"AES Auth ID Encryption"]),
    ("b831381d-6324-4d53-ad4f-8cda48b30811", [b"VMess Header AEAD Key_Length", bytes(range(16)), bytes(8)]),
    ("b831381d-6324-4d53-ad4f-8cda48b30811", [b"VMess Header AEAD Nonce", bytes(range(16)), b"\xffnonce!!"]),
    ("00000000-0000-0000-0000-000000000000", [b"auth_len"]),
    # A path element longer than the block is hashed first.
    ("b831381d-6324-4d53-ad4f-8cda48b30811", [b"x" * 100, b"y"]),
]

if __name__ == "__main__":
    print("# uuid cmd-key path(hex elements joined by ',', '-' for none) kdf")
    for uid, path in CASES:
        key = cmd_key(uid)
        p = ",".join(e.hex() for e in path) or "-"
        print(uid, key.hex(), p, kdf(key, path).hex())
