#!/usr/bin/env python3
"""Writes quic_initials.txt: client Initial packets (QUIC v1, RFC 9001
protection) carrying a ClientHello for "quic.sniff.test", made with Python's
cryptography package. Run once; the build only reads the committed output.

Lines are "<name> <hex>":
  whole      one Initial with the whole ClientHello
  part1/2    the same ClientHello split over two Initials (offset 0, then the rest)
  draft29    one Initial of draft 29 with the whole ClientHello
"""
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
from cryptography.hazmat.primitives import hmac

SALT_V1 = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
SALT_D29 = bytes.fromhex("afbfec289993d24c9e9786f19c6111e04390a899")
NAME = b"quic.sniff.test"


def extract(salt, ikm):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(ikm)
    return h.finalize()


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = struct.pack(">HB", length, len(full)) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def varint(v):
    if v < 64:
        return bytes([v])
    if v < 16384:
        return struct.pack(">H", 0x4000 | v)
    return struct.pack(">I", 0x80000000 | v)


def client_hello():
    sni = struct.pack(">BH", 0, len(NAME)) + NAME
    sni = struct.pack(">H", len(sni)) + sni
    exts = struct.pack(">HH", 0, len(sni)) + sni
    exts += struct.pack(">HHB", 43, 3, 2) + b"\x03\x04"            # supported_versions
    exts += struct.pack(">HH", 21, 1400) + b"\x00" * 1400          # padding: spans two packets
    body = b"\x03\x03" + bytes(range(32)) + b"\x20" + bytes(range(32, 64))
    body += struct.pack(">H", 4) + b"\x13\x01\x13\x02" + b"\x01\x00"
    body += struct.pack(">H", len(exts)) + exts
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def initial(frames, salt=SALT_V1, version=1, dcid=bytes.fromhex("8394c8f03e515708"), pn=2):
    secret = expand_label(extract(salt, dcid), b"client in", 32)
    key = expand_label(secret, b"quic key", 16)
    iv = expand_label(secret, b"quic iv", 12)
    hp = expand_label(secret, b"quic hp", 16)
    pn_len = 2
    payload = frames + b"\x00" * max(0, 1162 - len(frames))
    length = pn_len + len(payload) + 16
    header = bytes([0xC0 | (pn_len - 1)]) + struct.pack(">I", version) + bytes([len(dcid)]) + dcid
    header += b"\x00" + varint(0) + struct.pack(">H", 0x4000 | length)
    pn_off = len(header)
    header += struct.pack(">H", pn)
    nonce = bytearray(iv)
    for i, b in enumerate(struct.pack(">H", pn)):
        nonce[12 - pn_len + i] ^= b
    sealed = AESGCM(key).encrypt(bytes(nonce), payload, header)
    packet = bytearray(header + sealed)
    enc = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = enc.update(bytes(packet[pn_off + 4:pn_off + 20])) + enc.finalize()
    packet[0] ^= mask[0] & 0x0F
    for i in range(pn_len):
        packet[pn_off + i] ^= mask[1 + i]
    return bytes(packet)


def crypto(offset, data):
    return b"\x06" + varint(offset) + varint(len(data)) + data


def check_rfc9001_keys():
    """The client keys of RFC 9001 appendix A.1."""
    secret = expand_label(extract(SALT_V1, bytes.fromhex("8394c8f03e515708")), b"client in", 32)
    assert expand_label(secret, b"quic key", 16).hex() == "1f369613dd76d5467730efcbe3b1a22d"
    assert expand_label(secret, b"quic iv", 12).hex() == "fa044b2f42a3fd3b46fb255c"
    assert expand_label(secret, b"quic hp", 16).hex() == "9f50449e04a0e810283a1e9933adedd2"


def main():
    check_rfc9001_keys()
    ch = client_hello()
    half = 700
    out = [
        ("whole", initial(b"\x01" + crypto(0, ch))),          # a PING frame first
        ("part1", initial(crypto(0, ch[:half]))),
        ("part2", initial(crypto(half, ch[half:]), pn=3)),
        ("draft29", initial(crypto(0, ch), salt=SALT_D29, version=0xFF00001D)),
    ]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quic_initials.txt")
    with open(path, "w") as f:
        for name, pkt in out:
            f.write("%s %s\n" % (name, pkt.hex()))
    print(path, file=sys.stderr)


if __name__ == "__main__":
    main()
