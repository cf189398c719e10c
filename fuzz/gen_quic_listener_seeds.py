"""Writes the seeds of the quic_listener target (see quic_listener_target.cpp
for the input layout): first datagrams a hostile client may send, each as
plaintext the target seals under the Initial keys of its DCID. The hello is
the CRYPTO frame of the quic_server_initial seed (RFC 9001's sample, whose
transport parameters name the DCID as the client's source ID). Run once; the seeds are
committed."""
import os
import random
import struct

here = os.path.dirname(os.path.abspath(__file__))
out_dir = os.path.join(here, "corpus", "quic_listener")
os.makedirs(out_dir, exist_ok=True)
rng = random.Random(46)

with open(os.path.join(here, "corpus", "quic_server_initial", "client_hello"), "rb") as f:
    HELLO = f.read()[2:]  # one CRYPTO frame at offset 0

DCID = bytes.fromhex("8394c8f03e515708")
TAG = 16
SEAL, RETRY, PAD = 0x04, 0x08, 0x10


def varint(v):
    if v < 0x40:
        return bytes([v])
    if v < 0x4000:
        return struct.pack(">H", 0x4000 | v)
    return struct.pack(">I", 0x80000000 | v)


def initial(payload, dcid=DCID, scid=DCID, token=b"", version=1, pn=0):
    """A plaintext Initial with a 1-byte packet number; the target adds the tag."""
    head = bytes([0xC0]) + struct.pack(">I", version) + bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid
    head += varint(len(token)) + token + struct.pack(">H", 0x4000 | (1 + len(payload)))
    return head + bytes([pn]) + payload


def sized(total, **kw):
    """An Initial carrying the hello whose sealed datagram is total bytes."""
    base = len(initial(HELLO, **kw)) + TAG
    return initial(HELLO + bytes(total - base), **kw)


def record(flags, data, addr=0):
    return bytes([flags | addr]) + struct.pack(">H", len(data)) + data


def raw_long(version, total, dcid=DCID):
    head = bytes([0xC0]) + struct.pack(">I", version) + bytes([len(dcid)]) + dcid + bytes([0])
    return head + bytes(rng.getrandbits(8) for _ in range(total - len(head)))


def fragments(start, count):
    """One-byte CRYPTO pieces at every other offset, offset 0 never sent."""
    return b"".join(b"\x06" + varint(o) + b"\x01" + b"\x16" for o in range(start, start + 2 * count, 2))


seeds = {
    "initial_1200": bytes([0]) + record(SEAL | PAD, initial(HELLO)),
    "initial_1472": bytes([0]) + record(SEAL, sized(1472)),
    "initial_1900": bytes([0]) + record(SEAL, sized(1900)),
    "initial_empty_scid": bytes([0]) + record(SEAL | PAD, initial(HELLO, scid=b"")),
    "short_initial": bytes([0]) + record(SEAL, sized(1000)),
    "short_initial_known_cid": bytes([0]) + record(SEAL | PAD, initial(HELLO)) + record(SEAL, sized(600)),
    "version_0": bytes([0]) + record(0, raw_long(0, 1200)),
    "unknown_version": bytes([0]) + record(0, raw_long(0x0A1A2A3A, 1200)) + record(0, raw_long(0x0A1A2A3A, 900)),
    "retry_then_token": bytes([0x01]) + record(SEAL | PAD, initial(HELLO)) + record(SEAL | RETRY | PAD, initial(HELLO)),
    "retry_twice_same_token": bytes([0x01]) + record(SEAL | PAD, initial(HELLO))
    + record(SEAL | RETRY | PAD, initial(HELLO)) + record(SEAL | RETRY | PAD, initial(HELLO, pn=1)),
    "retry_under_flood": bytes([0x02]) + b"".join(
        record(SEAL | PAD, initial(HELLO, dcid=bytes([i]) * 8), addr=i) for i in range(4))
    + record(SEAL | RETRY | PAD, initial(HELLO), addr=1),
    "foreign_token": bytes([0]) + record(SEAL | PAD, initial(HELLO, token=bytes(rng.getrandbits(8) for _ in range(40)))),
    "random_cids": bytes([0x0C]) + record(SEAL | PAD, initial(HELLO, dcid=bytes(rng.getrandbits(8) for _ in range(20)),
                                                             scid=bytes(rng.getrandbits(8) for _ in range(20))))
    + record(SEAL | PAD, initial(HELLO, dcid=b"\x01\x02\x03"))
    + record(0, bytes([0x40]) + bytes(rng.getrandbits(8) for _ in range(99)))
    + record(0, bytes([0x40]) + bytes(20)),
    "two_addresses_one_cid": bytes([0]) + record(SEAL | PAD, initial(HELLO))
    + record(SEAL | PAD, initial(HELLO, pn=1), addr=1) + record(SEAL | PAD, initial(HELLO, pn=2)),
    "coalesced_tail": bytes([0]) + record(SEAL, initial(HELLO) + initial(b"\x01" + bytes(900), pn=1)),
    "crypto_fragments": bytes([0]) + b"".join(
        record(SEAL | PAD, initial(fragments(2 + 2 * 230 * i, 230), pn=i)) for i in range(4)),
    "hello_in_pieces": bytes([0]) + record(SEAL | PAD, initial(b"\x06\x40\x80" + varint(len(HELLO) - 4 - 0x80)
                                                              + HELLO[4 + 0x80:]))
    + record(SEAL | PAD, initial(b"\x06\x00" + varint(0x80) + HELLO[4:4 + 0x80], pn=1)),
}
for name, data in seeds.items():
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(data)
print(len(seeds), "seeds in", out_dir)
