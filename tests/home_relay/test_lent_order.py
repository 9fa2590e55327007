"""Which connections a port past its share gives back when another port
takes a lent descriptor back: none while it holds less than a fair part of
the lent half and its connections come no faster than they leave each
other time, else its oldest that still owe the token, judged as the
descriptor is taken, so that a genuine client that comes to a port a slow
flood holds just past its share is not the one closed."""

import socket
import threading
import time
import unittest

import relay_harness as h
from test_flood import TOKEN, FloodFixture, late_clients

# At 1,024 descriptors: port 22's share, and the slow flood that keeps it
# past that share for the whole test (its connections wait 10 s each).
SHARE_22 = 39
SLOW_RATE = 15


class Bursts:
    """Every `period` seconds, `count` silent connections to one port, held
    `hold` seconds, then closed: a flood that takes the lent half back again
    and again and leaves it free between bursts.  Counts the connections the
    relay closed."""

    def __init__(self, port, count, period, hold):
        self.port, self.count, self.period, self.hold = port, count, period, hold
        self.closed_by_relay = 0
        self.bursts = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        next_burst = time.monotonic()
        while not self.stopping.is_set():
            socks = [h.connect_quietly(h.TAILNET_SIDE, self.port) for _ in range(self.count)]
            time.sleep(self.hold)
            self.closed_by_relay += sum(1 for sock in socks if h.closed_by_peer(sock))
            for sock in socks:
                sock.close()
            self.bursts += 1
            next_burst += self.period
            self.stopping.wait(max(0, next_burst - time.monotonic()))

    def stop(self):
        self.stopping.set()
        self.thread.join()


class LentOrderTest(FloodFixture):
    def test_bursts_on_one_port_close_neither_a_slow_flood_past_its_share_nor_the_clients_after_it(self):
        self.start_home(1024)
        slow = self.flood([(h.TAILNET_SIDE, 22)], SLOW_RATE)
        h.wait_until(lambda: slow.status()["open"] >= SHARE_22 + 2 * SLOW_RATE, h.ROLE_WAIT,
                     "the slow flood to go past port 22's share")
        # 400 connections each 0.35 s on port 8080, more than its share and
        # the lent half together: each burst takes lent descriptors back.
        bursts = Bursts(8080, 400, 0.35, 0.12)
        try:
            time.sleep(0.5)
            outcomes = late_clients([(22, 0.5, 1)] * 20, spacing=0.1)
        finally:
            bursts.stop()
        status = slow.stop()
        self.assertEqual(outcomes.count(True), len(outcomes), (outcomes, status))
        # The bursts did take descriptors back, their own: the slow flood,
        # holding less than half the lent half and coming slowly, kept
        # what it held past its share.
        self.assertGreater(bursts.closed_by_relay, 0)
        self.assertGreater(status["open"], SHARE_22 + 2 * SLOW_RATE, status)
        self.assertNotIn("Traceback", self.home.log())

    def test_genuine_links_past_a_port_s_share_leave_it_its_share_for_new_clients(self):
        self.start_home(1024)
        # 20 relayed links on port 8080 hold 40 descriptors, past its share
        # of 39; a flood on port 22 then fills its share and the lent half.
        links = []
        for _ in range(20):
            sock = socket.create_connection((h.TAILNET_SIDE, 8080), timeout=15)
            self.socks.append(sock)
            sock.sendall(TOKEN + b"x")
            links.append(sock)
        h.wait_until(lambda: self.agent_web.connections >= len(links), h.ROLE_WAIT,
                     "the links to be relayed")
        flood = self.flood([(h.TAILNET_SIDE, 22)], 2000)
        flood.wait_closing()
        outcomes = late_clients([(8080, 0.3, 1)] * 10, spacing=0.1)
        status = self.stop_flood(flood)
        self.assertEqual(outcomes.count(True), len(outcomes), (outcomes, status))
        for sock in links:
            sock.sendall(b"e")
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(h.read_to_end(sock), b"agent-web\nxe")
        self.assertNotIn("Traceback", self.home.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
