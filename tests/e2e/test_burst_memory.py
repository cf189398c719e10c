"""What a burst of connections took goes back once it has left. Thousands
of authenticated SOCKS5 UDP associations, each with a datagram answered,
raise the core's resident size far above idle; once they have all ended the
size returns near idle after a "forceGc", and within a minute without one
(pooled buffers idle for a whole second go back to the system)."""

import os
import threading
import time

import harness
from harness import free_port
from test_udp_association import Client, CountingEcho

MIB = 1024
# Two descriptors an association here, three in the core: within the
# harness's raised limit.
ASSOCIATIONS = 4000
WORKERS = 8


def profile(mixed):
    return """
mixed-port: {mixed}
mode: rule
log-level: warning
authentication: ["alice:pw"]
rules:
  - MATCH,DIRECT
""".format(mixed=mixed)


class BurstMemory(harness.CoreCase):
    def setUp(self):
        super().setUp()
        self.mixed = free_port()
        # Under AddressSanitizer what the core frees waits in a quarantine
        # and the sanitizer's allocator keeps freed pages: without either,
        # what the pool and the tables give back reaches the system as it
        # would through glibc. A core built without it ignores the variable.
        asan = os.environ.get("ASAN_OPTIONS", "")
        asan += (":" if asan else "") + ("quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                                         "allocator_release_to_os_interval_ms=0")
        self.c = self.core(profile(self.mixed), env={"ASAN_OPTIONS": asan})
        self.echo = CountingEcho("127.0.0.1")
        self._closers.append(self.echo.close)

    def rss(self):
        return harness.rss_kb(self.c.proc.pid)

    def sanitizer(self):
        with open("/proc/%d/maps" % self.c.proc.pid) as f:
            maps = f.read()
        return "thread" if "libtsan" in maps else "address" if "libasan" in maps else None

    def burst(self, count):
        """count associations, each with a datagram echoed, all held at once;
        the resident size with them all open, then with them all ended."""
        held, errors = [], []
        lock = threading.Lock()

        def run(n):
            try:
                for i in range(n, count, WORKERS):
                    c = Client(self.mixed, user="alice", timeout=15.0)
                    with lock:
                        held.append(c)
                    c.send("127.0.0.1", self.echo.port, b"burst %d" % i)
                    if c.recv() != b"burst %d" % i:
                        raise AssertionError("association %d: a wrong echo" % i)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))
        threads = [threading.Thread(target=run, args=(n,)) for n in range(WORKERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = self.rss()
        for c in held:
            c.close()
        self.assertEqual(errors, [])
        self.assertTrue(harness.until(lambda: not self.c.connections().get("connections"), 60),
                        "associations outlived their clients")
        return peak

    def test_a_burst_of_associations_gives_its_memory_back(self):
        # Idle: after a first small round, so what the core sets up once
        # (per-thread state, tables) is in it.
        self.burst(200)
        self.assertIs(self.c.call("forceGc"), True)
        idle = self.rss()
        margin = max(20 * MIB, idle // 4)
        for gc in (True, False):
            with self.subTest(forceGc=gc):
                peak = self.burst(ASSOCIATIONS)
                self.assertGreater(peak - idle, 50 * MIB,
                                   "the burst should take far more than idle (%d -> %d KiB)" % (idle, peak))
                if self.sanitizer() == "address":
                    # A sanitizer's allocator keeps metadata and shadow of
                    # what it once held: there the burst need only give back
                    # most of what it took (a pool that kept its buffers gave
                    # back next to nothing).
                    margin = (peak - idle) // 3
                start = time.monotonic()
                if self.sanitizer() == "thread":
                    # ThreadSanitizer keeps the shadow and history of every
                    # address once used: there the burst and the trims and
                    # forceGc beside it are run for their races alone.
                    self.assertIs(self.c.call("forceGc"), True)
                    continue
                if gc:
                    # An ended association's objects are freed by the once-a-second
                    # reclamation: a forceGc after it finds them gone.
                    def settled():
                        self.assertIs(self.c.call("forceGc"), True)
                        return self.rss() <= idle + margin
                    back = harness.until(settled, 30, step=0.5)
                else:
                    back = harness.until(lambda: self.rss() <= idle + margin, 90, step=0.5)
                print("burst memory: forceGc=%s idle %d KiB, %d associations %d KiB, after %d KiB in %.1fs" % (
                    gc, idle, ASSOCIATIONS, peak, self.rss(), time.monotonic() - start), flush=True)
                self.assertTrue(back, "RSS %d KiB after the burst left, idle %d KiB" % (self.rss(), idle))
        self.assertCoreAlive(self.c)


if __name__ == "__main__":
    harness.main()
