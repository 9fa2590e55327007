"""A tailnet member floods the cluster relay's bootstrap port: the requests
the port holds while it waits for their heads follow the descriptors, each
costing its socket and the bytes it sent, so that a home whose round trip
takes up to a second still gets the document; past the bytes the port holds
of heads, the connections holding the most are closed, never one that sent
a few bytes of a genuine head."""

import os
import resource
import socket
import threading
import time
import unittest

import relay_harness as h

NONCE = "nonce-0123456789"
RAISED_NOFILE = 16384
REQUEST = ("GET /bootstrap HTTP/1.1\r\nHost: relay\r\nx-dpod-home-nonce: {}\r\n"
           "Connection: close\r\n\r\n").format(NONCE).encode()
# What the port holds of heads at once, over all its connections.
HEAD_BYTES_HELD = 4 * 1024 * 1024


def nonce_holder(delay, first=b""):
    """Connects to the bootstrap port, sends `first` at once and the rest of
    the request `delay` seconds later; the answer's status line and body, or
    None when the connection was closed or broke."""
    try:
        with socket.create_connection((h.TAILNET_SIDE, 19999), timeout=15) as sock:
            sock.sendall(first)
            time.sleep(delay)
            sock.sendall(REQUEST[len(first):])
            head, _, body = h.read_to_end(sock).partition(b"\r\n\r\n")
            return head.split(b"\r\n", 1)[0], body
    except OSError:
        return None


def nonce_holders(cases, spacing=0.05):
    """Runs nonce_holder for each (delay, first) at once, each started
    `spacing` seconds after the last; the answers, in the cases' order."""
    return h.staggered([lambda case=case: nonce_holder(*case) for case in cases], spacing)


class BootstrapFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(8192)

    def setUp(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < RAISED_NOFILE:
            self.skipTest("a hard open-file limit of {} leaves no room".format(hard))
        self.work = h.workdir()
        self.cleanup = []
        # One exported service: its forward shares the tailnet side with the
        # bootstrap port, which keeps a quarter of the side's shared half.
        self.cluster = h.Role(
            self.work, "cluster", h.cluster_env(
                os.path.join(self.work, "state"), DPOD_HOME_EXPORT_ENV="API_URL",
                API_URL="http://api.ns.svc.cluster.local/"),
            nofile=(1024, RAISED_NOFILE))
        self.cleanup.append(self.cluster.stop)
        self.cluster.wait_log("joined tailnet")
        self.document = h.get_bootstrap(h.TAILNET_SIDE, NONCE)[2]
        self.assertIn(b'"forwards":[', self.document)

    def tearDown(self):
        for step in reversed(self.cleanup):
            step()

    def test_a_nonce_holder_bootstraps_through_a_flood_of_the_bootstrap_port(self):
        pid = self.cluster.process.pid
        for rate in (2000, 4000):
            with self.subTest(rate=rate):
                flood = h.Flood([(h.TAILNET_SIDE, 19999)], rate)
                self.cleanup.append(flood.stop)
                flood.wait_closing()
                held = h.open_fds(pid)
                # Requests sent half a second and 0.9 s after connecting,
                # once the port has filled all it may hold.
                answers = nonce_holders([(delay, b"") for delay in (0.5, 0.9) for _ in range(4)])
                status = flood.stop()
                self.assertEqual(answers, [(b"HTTP/1.1 200 OK", self.document)] * len(answers))
                # At half its rate, which a busy machine leaves the flooder, the flood
                # still fills what the port may hold.
                self.assertGreater(status["opened"], rate * status["seconds"] * 0.5, status)
                self.assertGreater(status["closed"], 0, status)
                # Thousands of requests waited at once, not a fixed 1,024.
                self.assertGreater(held, 4000)
        log = self.cluster.log()
        self.assertLess(len(log), 2000, log)
        self.assertNotIn("Traceback", log)

    def test_heads_past_the_bytes_held_close_the_largest_never_a_genuine_one(self):
        pid = self.cluster.process.pid
        rss_before = h.memory_kib(pid)[0]
        # Genuine requests whose first bytes came before the flood, and whose
        # rest comes after it; and whole ones sent after it.
        answers = []
        genuine = threading.Thread(target=lambda: answers.extend(nonce_holders(
            [(2, REQUEST[:25])] * 3 + [(2.5, b"")] * 3, spacing=0)))
        genuine.start()
        time.sleep(0.5)
        # 1,000 heads of 8 KiB that never end: twice what the port holds.
        flood = []
        for _ in range(1000):
            sock = socket.create_connection((h.TAILNET_SIDE, 19999), timeout=5)
            flood.append(sock)
            sock.sendall(b"GET /bootstrap HTTP/1.1\r\nX-Pad: " + b"a" * 8000)
            sock.setblocking(False)
        self.cleanup.append(lambda: [sock.close() for sock in flood])
        genuine.join(60)
        self.assertEqual(answers, [(b"HTTP/1.1 200 OK", self.document)] * 6)
        closed = sum(map(h.closed_by_peer, flood))
        # The port held what its bytes allow, and closed the others.
        self.assertGreater(closed, 1000 - HEAD_BYTES_HELD // 8000)
        self.assertLess(closed, 1000)
        peak = h.memory_kib(pid)[1]
        self.assertLess(peak - rss_before, HEAD_BYTES_HELD // 1024 + 1000 * 4)
        self.assertNotIn("Traceback", self.cluster.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
