"""Many proxied connections held at once through the mixed port, closed
cleanly, with no growth of the core's descriptors over three rounds.

NIMBRA_E2E_CONNS sets the count (default 2,000; the full figure is 10,000,
which needs RLIMIT_NOFILE above 60,000 for the core)."""
import asyncio
import os
import struct
import unittest

import harness
from harness import free_port

COUNT = int(os.environ.get("NIMBRA_E2E_CONNS", "2000"))
PROBE = min(COUNT, 300)


async def open_one(port, echo_port, i, gate):
    async with gate:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
        try:
            return await handshake_and_echo(r, w, echo_port, i)
        except BaseException:
            w.close()
            raise


async def handshake_and_echo(r, w, echo_port, i):
    # Odd connections speak SOCKS5, even ones HTTP CONNECT.
    if i % 2:
        w.write(b"\x05\x01\x00")
        assert await asyncio.wait_for(r.readexactly(2), 10) == b"\x05\x00"
        w.write(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo_port))
        head = await asyncio.wait_for(r.readexactly(10), 10)
        assert head[1] == 0, head
    else:
        w.write(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (echo_port, echo_port))
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 10)
        assert head.startswith(b"HTTP/1.1 200"), head
    msg = b"ping %d\n" % i
    w.write(msg)
    assert await asyncio.wait_for(r.readexactly(len(msg)), 10) == msg
    return r, w


async def round_trip(port, echo_port, count, hold_check):
    """Opens count connections at once, runs hold_check (in a thread) while
    they are held, closes them all; returns how many failed to echo."""
    gate = asyncio.Semaphore(200)
    results = await asyncio.gather(*(open_one(port, echo_port, i, gate) for i in range(count)),
                                   return_exceptions=True)
    conns = [r for r in results if not isinstance(r, BaseException)]
    await asyncio.get_running_loop().run_in_executor(None, hold_check)
    for _, w in conns:
        w.close()
    await asyncio.gather(*(w.wait_closed() for _, w in conns), return_exceptions=True)
    return count - len(conns)


class Load(harness.CoreCase):
    def setUp(self):
        super().setUp()
        need = COUNT * 2 + 500
        have = harness.raise_nofile(need * 4)
        if have < need:
            self.skipTest("RLIMIT_NOFILE %d is too low for %d connections" % (have, COUNT))
        self.echo = harness.EchoServer()
        self._closers.append(self.echo.close)
        self.mixed = free_port()
        self.c = self.core("mixed-port: %d\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n" % self.mixed)

    # Relayed connections must outlive the first-byte peek's read deadline,
    # however the expiry of its timer interleaves with the relay under load.
    def test_held_connections_stay_open(self):
        # The fault depends on timing: up to ten rounds of a few hundred
        # connections, stopping at the first round that loses one.
        echo = self.echo
        for rnd in range(10):
            lost = []

            def held():
                harness.until(lambda: echo.open >= PROBE, 3)
                lost.append(PROBE - echo.open)

            failed = asyncio.run(round_trip(self.mixed, echo.port, PROBE, held))
            with self.subTest(round=rnd):
                self.assertEqual((failed, lost[0]), (0, 0),
                                 "connections that ended before their echo, upstream sockets closed while held")
            if failed or lost[0]:
                break
            harness.until(lambda: echo.open == 0, 10)

    def test_rounds_release_every_connection_and_descriptor(self):
        c, echo = self.c, self.echo
        counts, failures = [], []

        def held():
            # While held, every connection that reached the upstream is tracked.
            harness.until(lambda: len(c.connections().get("connections") or []) >= echo.open, 5)

        for rnd in range(3):
            failures.append(asyncio.run(round_trip(self.mixed, echo.port, COUNT, held)))
            self.assertTrue(harness.until(lambda: echo.open == 0, 20), "%d left open upstream" % echo.open)
            self.assertTrue(harness.until(lambda: not c.connections().get("connections"), 20),
                            "the core still tracks connections")
            self.assertCoreAlive(c)
            # Descriptors are given back shortly after the last close.
            harness.until(lambda: counts and c.fd_count() <= counts[0], 5)
            counts.append(c.fd_count())
        msg = "descriptors after each round: %s (connections failed per round: %s)" % (counts, failures)
        self.assertLessEqual(counts[1], counts[0] + 2, msg)
        self.assertLessEqual(counts[2], counts[0] + 2, msg)


if __name__ == "__main__":
    harness.main()
