"""The controller's link on pod ports whose every other place is some
address's only link, with addresses that come and ask the whole time: the
controller keeps its link, and once it lets it go and asks again within the
line's window, it links again at once, before any address that came after
it.  Both relays at 1,024 and at 16,384 open files."""

import collections
import itertools
import os
import re
import select
import socket
import threading
import time
import unittest

import relay_harness as h
from test_cluster_flood import ESTABLISHED, settled, tcp_state
from test_source_shares import OWN_PLACES, PairTest, attackers, established, holding, link

PORTS = (22, 8080)
# How long the controller keeps its link while the addresses ask.
HOLD = 60
# The paces the controller tries at once it has let its link go.
PACES = (0.25, 0.5, 1.4)
# Connections a second to each port: from addresses never seen before, each
# once, and from a pool of addresses, each asking again as soon as the relay
# has closed its last.
FRESH_RATE = 100
POOL_RATE = 200
POOL_SIZE = 70


# What each asking connection sends.
ASKED = b"?"


def answered(sock):
    """Whether what an asking connection sent has come back."""
    try:
        return sock.recv(len(ASKED), socket.MSG_DONTWAIT) == ASKED
    except OSError:
        return False


class Askers:
    """Connections to the pod ports from addresses that ask for a place,
    sending a byte, and leave it to the relay to close them, made by a
    thread of their own at FRESH_RATE and POOL_RATE a second to each port.
    Counts the connections made, those the relay closed, and those whose
    byte the agent echoed: those the relay gave a place."""

    def __init__(self, ports, prefix):
        self.ports = ports
        self.poll = select.epoll()
        # Each open connection's socket, its port and its pool address (None
        # for one never seen before).
        self.socks = {}
        self.pools = dict((port, collections.deque("127.{}.{}.{}".format(prefix + n, k // 250, k % 250 + 1)
                                                   for k in range(POOL_SIZE)))
                          for n, port in enumerate(ports))
        self.fresh = ("127.{}.{}.{}".format(prefix + len(ports) + n // 62500, n // 250 % 250, n % 250 + 1)
                      for n in itertools.count())
        self.counts = collections.Counter()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def add(self, port, pooled):
        source = self.pools[port].popleft() if pooled else next(self.fresh)
        sock = h.connect_quietly(h.POD_IP, port, ASKED, source=source)
        self.socks[sock.fileno()] = (sock, port, source if pooled else None)
        self.poll.register(sock.fileno(), select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)
        self.counts["made"] += 1

    def reap(self, timeout):
        for fd, _ in self.poll.poll(timeout):
            sock, port, source = self.socks.pop(fd)
            self.poll.unregister(fd)
            self.counts["answered" if answered(sock) else "closed"] += 1
            sock.close()
            if source is not None:
                self.pools[port].append(source)

    def run(self):
        begun = time.monotonic()
        made = collections.Counter()
        while not self.done.is_set():
            elapsed = time.monotonic() - begun
            for port in self.ports:
                # A machine too busy to run the thread makes up a tenth of
                # a second of connections at most.
                made[port, False] = max(made[port, False], int((elapsed - 0.1) * FRESH_RATE))
                made[port, True] = max(made[port, True], int((elapsed - 0.1) * POOL_RATE))
                for pooled, rate in ((False, FRESH_RATE), (True, POOL_RATE)):
                    while made[port, pooled] < elapsed * rate and (not pooled or self.pools[port]):
                        self.add(port, pooled)
                        made[port, pooled] += 1
            self.reap(0.002)

    def stop(self):
        """Ends the connections; their counts."""
        self.done.set()
        self.thread.join()
        for sock, _, _ in self.socks.values():
            self.counts["answered"] += answered(sock)
            sock.close()
        self.poll.close()
        return self.counts


class ControllerLinkTest(PairTest):
    AGENT_PORTS = PORTS

    def controller_links(self, port, within, pace, each):
        """Tries every `pace` s, the first time after `pace` s; the link,
        or None when it did not link within `within` s."""
        started = time.monotonic()
        while time.monotonic() - started < within:
            time.sleep(pace)
            sock = link(port, each)
            if sock is not None:
                self.socks.append(sock)
                return sock
        return None

    def fill(self, port, prefix, places, window):
        """Addresses take a place each until the port holds `places` links;
        the connections it keeps.  A link lost on the way (a busy machine
        may fail a dial) leaves a place that the addresses refused meanwhile
        wait for in line: the next addresses come once they have left it."""
        kept = []
        sources = iter(attackers(10 * places, prefix))
        for _ in range(10):
            socks = [h.connect_quietly(h.POD_IP, port, source=next(sources))
                     for _ in range(min(50, places - len(kept)))]
            self.socks += socks
            settled(socks)
            wanted = len(kept) + len(socks)
            kept = [sock for sock in kept + socks if tcp_state(sock) == ESTABLISHED]
            if len(kept) == places:
                return kept
            if len(kept) < wanted:
                time.sleep(window + 0.5)
        raise AssertionError("port {} holds {} of its {} places".format(port, len(kept), places))

    def test_the_controller_keeps_its_link_while_addresses_ask_and_links_again_once_it_lets_it_go(self):
        window = h.load_program()["LINE_WINDOW"]
        self.with_pairs((1024, 16384), lambda cluster, home, nofile: self.hold_and_link_again(
            cluster, home, window, OWN_PLACES[nofile]))

    def hold_and_link_again(self, cluster, home, window, places):
        started = time.monotonic()
        sock = link(PORTS[0], h.ROLE_WAIT)
        baseline = time.monotonic() - started
        self.assertIsNotNone(sock)
        sock.close()
        h.wait_until(lambda: not established(cluster, h.POD_IP, PORTS[0]), h.ROLE_WAIT,
                     "the baseline's link to end")
        # Addresses take every place of each port, one each; then one lets
        # its place go and stays away past the window.
        holders = dict((port, self.fill(port, "127.{}".format(3 + n), places, window))
                       for n, port in enumerate(PORTS))
        for socks in holders.values():
            socks.pop().close()
        time.sleep(window + 0.5)
        # The controller takes the place left, within 2 s.
        links = {}
        for port in PORTS:
            links[port] = self.controller_links(port, 2 + 3 * baseline, 0.25, 1 + baseline)
            self.assertIsNotNone(links[port], (port, places, cluster.log()[-1500:]))
        # Addresses never seen before and a pool asking again and again, the
        # whole time: the controller keeps its link.
        askers = Askers(PORTS, 40)
        tries = []
        try:
            until = time.monotonic() + HOLD
            while time.monotonic() < until:
                for port in PORTS:
                    payload = os.urandom(64)
                    self.assertEqual(h.echo(links[port], payload, h.ROLE_WAIT), payload, port)
                time.sleep(1)
            # It lets its link go and tries again at each pace: it links
            # within 2 s, before every address that came after it.
            for pace in PACES:
                for port in PORTS:
                    links[port].close()
                    ended = time.monotonic()
                    links[port] = self.controller_links(port, 2 + 3 * baseline, pace, 1 + baseline)
                    tries.append((pace, port, round(time.monotonic() - ended, 2)))
                    self.assertIsNotNone(links[port], (tries, cluster.log()[-1500:]))
        finally:
            counts = askers.stop()
        # The addresses did ask all along, at half their rate at least,
        # however busy the machine; the relay closed their connections and
        # relayed none, and kept every holder's only link.
        self.assertGreater(counts["made"], len(PORTS) * (FRESH_RATE + POOL_RATE) * HOLD / 2, counts)
        self.assertGreater(counts["closed"], counts["made"] * 0.9, counts)
        self.assertEqual(counts["answered"], 0, counts)
        for port, socks in holders.items():
            self.assertEqual(sum(holding(socks).values()), places - 1, port)
            self.assertRegex(cluster.log(), r"port {}:{} is full: every one of its \d+ places is some source's "
                             "only link".format(re.escape(h.POD_IP), port))
        self.assertNotIn("Traceback", cluster.log() + home.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
