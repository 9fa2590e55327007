"""Slow genuine peers beside floods that take most of the lent half: every
connection keeps the full token wait until its descriptor is taken back for
another, however few descriptors are left when it comes, so a peer whose
token takes 3 s links; a flood that pauses on the peers' port changes
nothing."""

import os
import signal
import threading
import time
import unittest

import relay_harness as h
from test_flood import TOKEN_WAIT, FloodFixture, late_clients

# With 16,384 descriptors each controller port keeps 679 and they borrow
# from 4,076: past 4,300 of them on one side, less than an eighth of the
# lent half is left.
SHARE = 679
SHARE_1024 = 39
NEARLY_ALL = 4300
PEERS = 12
# How long the peers take to send their token.
PEER_DELAY = 3


class Pauses:
    """Stops process `pid` for `stop` seconds, lets it run `go` seconds, and
    so on until ended: a flood that comes in bursts.  Counts the pauses."""

    def __init__(self, pid, stop, go):
        self.pid, self.stop, self.go = pid, stop, go
        self.count = 0
        self.ending = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.ending.is_set():
            os.kill(self.pid, signal.SIGSTOP)
            try:
                self.count += 1
                self.ending.wait(self.stop)
            finally:
                os.kill(self.pid, signal.SIGCONT)
            self.ending.wait(self.go)

    def end(self):
        self.ending.set()
        self.thread.join()
        return self.count


class SlowPeersTest(FloodFixture):
    def test_peers_whose_token_takes_three_seconds_link_through_floods_that_fill_the_lent_half(self):
        self.start_raised_home()
        # (flood on port 22: connections at once, then a second; the same
        # on port 8080)
        cases = [((NEARLY_ALL, 600), None),
                 ((NEARLY_ALL, 1000), None),
                 ((SHARE + 21, 70), (NEARLY_ALL, 440))]
        for on_22, on_8080 in cases:
            with self.subTest(on_22=on_22, on_8080=on_8080):
                floods = [(self.flood([(h.TAILNET_SIDE, 22)], on_22[1], burst=on_22[0]), on_22[0])]
                if on_8080 is not None:
                    floods.append((self.flood([(h.TAILNET_SIDE, 8080)], on_8080[1], burst=on_8080[0]),
                                   on_8080[0]))
                # The relay holds what came at once before the peers come.
                for flood, burst in floods:
                    h.wait_until(lambda: flood.status()["open"] >= burst, h.ROLE_WAIT,
                                 lambda: "the flood to be held: {}".format(flood.status()))
                outcomes = late_clients([(22, PEER_DELAY, 1)] * PEERS, spacing=0.1)
                statuses = [flood.stop() for flood, _ in floods]
                self.assertEqual(outcomes.count(True), PEERS, (outcomes, statuses))
                # The side filled up and descriptors were taken back: from
                # port 22's oldest for its own flood; for both floods, from
                # 8080, past its share by far the most, while port 22 kept
                # what it held.  Taken back: closed before their wait ran
                # out, which a slowed test may outlast.
                taken = [h.closed_before(status, TOKEN_WAIT) for status in statuses]
                if on_8080 is None:
                    self.assertGreater(taken[0], 0, statuses)
                else:
                    self.assertGreater(taken[1], 0, statuses)
                    self.assertLess(taken[0] * 50, taken[1], statuses)
                h.wait_until(lambda: h.open_fds(self.home.process.pid) < 200, h.ROLE_WAIT,
                             "the flood's connections to be gone")
        self.assertNotIn("Traceback", self.home.log())

    def test_a_flood_on_another_port_takes_its_own_descriptors_back_not_those_of_a_port_holding_less(self):
        # At 1,024 descriptors a slow flood on port 22 holds more than its
        # share, on lent descriptors, while one on 8080 takes the rest of
        # the lent half and more: descriptors are taken back from 8080,
        # past its share by the most, and 22's connections keep their wait,
        # however seldom 22's come.  Those of a burst that came at once may
        # lose their place once they have waited longer than port 22's last
        # connections took to come, never the peers that came after them.
        # (port 22's flood: connections at once, then a second; whether
        # 22 keeps all it held past its share)
        cases = [((0, 30), True), ((SHARE_1024 + 30, 2), False)]
        self.start_home(1024)
        for (burst, rate), kept in cases:
            with self.subTest(burst=burst, rate=rate):
                on_22, on_8080 = self.flood_22_then_8080(rate, burst)
                outcomes = late_clients([(22, PEER_DELAY, 1)] * PEERS, spacing=0.1)
                status_22, status_8080 = on_22.stop(), on_8080.stop()
                self.assertEqual(outcomes.count(True), PEERS, (outcomes, status_22, status_8080))
                self.assertGreater(status_8080["closed"], 0, status_8080)
                if kept:
                    self.assertGreater(status_22["open"], SHARE_1024 + 30, status_22)
                h.wait_until(lambda: h.open_fds(self.home.process.pid) < 100, h.ROLE_WAIT,
                             "the flood's connections to be gone")
        self.assertNotIn("Traceback", self.home.log())

    def test_a_flood_that_pauses_on_the_peers_port_leaves_them_their_wait_beside_a_flood_on_another(self):
        # At 1,024 descriptors port 22's flood, 30 a second past its share,
        # stops again and again while 8080's takes the rest of the lent half
        # and more: a port that takes no connections for a while still
        # holds less of the lent half than 8080, and keeps what it holds.
        # (seconds port 22's flood stops, then seconds it runs)
        cases = [(0.4, 0.2), (1, 0.5)]
        self.start_home(1024)
        for stop, go in cases:
            with self.subTest(stop=stop, go=go):
                on_22, on_8080 = self.flood_22_then_8080(30)
                pauses = Pauses(on_22.process.pid, stop, go)
                try:
                    outcomes = late_clients([(22, PEER_DELAY, 1)] * PEERS, spacing=0.1)
                finally:
                    count = pauses.end()
                status_22, status_8080 = on_22.stop(), on_8080.stop()
                context = (outcomes, count, status_22, status_8080)
                self.assertEqual(outcomes.count(True), PEERS, context)
                # The pauses came, 8080's flood was taken back, and none of
                # port 22's connections lost their place before the peers'
                # tokens were due.
                self.assertGreaterEqual(count, 3, context)
                self.assertGreater(h.closed_before(status_8080, TOKEN_WAIT), 0, context)
                self.assertEqual(h.closed_before(status_22, PEER_DELAY), 0, context)
                h.wait_until(lambda: h.open_fds(self.home.process.pid) < 100, h.ROLE_WAIT,
                             "the flood's connections to be gone")
        self.assertNotIn("Traceback", self.home.log())

    def test_bursts_around_the_peers_do_not_make_them_look_outlived(self):
        # At 1,024 descriptors, beside 8080's flood: 150 silent connections
        # at once on port 22 (its share and most of a fair part), the peers
        # over the next 1.2 s, then 39 more at once, 1.2 s after the last
        # peer.  The burst before them outlives the pace of what came after
        # it and is taken back; the peers, with few after them, keep their
        # wait.  (A burst right after a peer would be the pace of a flood
        # that closes it on its own port.)
        self.start_home(1024)
        on_8080 = self.flood([(h.TAILNET_SIDE, 8080)], 600)
        on_8080.wait_closing()
        before = [h.connect_quietly(h.TAILNET_SIDE, 22) for _ in range(150)]
        self.socks.extend(before)
        outcomes = []
        peers = threading.Thread(target=lambda: outcomes.extend(
            late_clients([(22, PEER_DELAY, 1)] * PEERS, spacing=0.1)))
        peers.start()
        time.sleep(2.4)
        after = [h.connect_quietly(h.TAILNET_SIDE, 22) for _ in range(SHARE_1024)]
        self.socks.extend(after)
        peers.join()
        status_8080 = on_8080.stop()
        taken = sum(1 for sock in before if h.closed_by_peer(sock))
        context = (outcomes, taken, status_8080)
        self.assertEqual(outcomes.count(True), PEERS, context)
        self.assertGreater(taken, 0, context)
        self.assertGreater(h.closed_before(status_8080, TOKEN_WAIT), 0, context)
        self.assertNotIn("Traceback", self.home.log())

    def test_what_comes_right_after_the_peers_does_not_make_them_look_outlived(self):
        # At 1,024 descriptors beside 8080's flood, the peers come within
        # 60 ms, and right after them on port 22, past its share: 44 silent
        # connections at once, then none (the pace of a flood that moved on,
        # but fewer than half the port's share and fair part), or 100 over
        # 2.5 s (while none of 8080's have lived PROOF_GRACE: each peer that
        # proves itself needs a descriptor).  8080's flood gives its own
        # back, never the next peer.
        # (connections after the peers, over how many seconds)
        cases = [(44, 0), (100, 2.5)]
        self.start_home(1024)
        for count, over in cases:
            with self.subTest(count=count, over=over):
                on_8080 = self.flood([(h.TAILNET_SIDE, 8080)], 600)
                on_8080.wait_closing()
                outcomes, after = self.peers_then(count, over)
                status = on_8080.stop()
                context = (outcomes, status)
                self.assertEqual(outcomes.count(True), PEERS, context)
                self.assertGreater(h.closed_before(status, TOKEN_WAIT), 0, context)
                for sock in after:
                    sock.close()
                h.wait_until(lambda: h.open_fds(self.home.process.pid) < 100, h.ROLE_WAIT,
                             "the flood's connections to be gone")
        self.assertNotIn("Traceback", self.home.log())

    def test_a_flood_that_passes_the_peers_port_and_moves_on_leaves_them_their_wait(self):
        # With 16,384 descriptors, a flood of 4,000 a second spends 0.2 s on
        # port 22 right after the peers, then stays on 8080: what it left on
        # 22 is given back to 8080, not the peers that came before it.  The
        # peers send their token once the flood has filled the side and the
        # relay has taken its connections back, and no sooner than
        # PEER_DELAY after they came, so that they wait through a full side
        # however slowly a busy machine lets the flood come.
        self.start_raised_home()
        filled = threading.Event()
        waited = []

        def token_due():
            came = time.monotonic()
            waited.append(filled.wait(TOKEN_WAIT - PEER_DELAY - 1))
            time.sleep(max(0.0, PEER_DELAY - (time.monotonic() - came)))
        outcomes = []
        peers = threading.Thread(target=lambda: outcomes.extend(
            late_clients([(22, token_due, 1)] * PEERS, spacing=0.005)))
        peers.start()
        time.sleep(0.1)
        flood = self.flood([(h.TAILNET_SIDE, 22)] + [(h.TAILNET_SIDE, 8080)] * 100, 4000,
                           period=0.2)
        while peers.is_alive() and not filled.is_set():
            if flood.status()["closed"] > 0:
                filled.set()
            time.sleep(0.02)
        peers.join()
        status = flood.stop()
        context = (outcomes, status)
        self.assertEqual(outcomes.count(True), PEERS, context)
        # The flood moved on to 8080 and filled the side while the peers
        # waited: connections were taken back before their wait ran out.
        # Every peer saw the side full before its token went.
        self.assertEqual(waited, [True] * PEERS, context)
        self.assertGreater(status["target"], 0, context)
        self.assertGreater(h.closed_before(status, TOKEN_WAIT), 0, context)
        self.assertNotIn("Traceback", self.home.log())

    def peers_then(self, count, over):
        """The peers on port 22 within 60 ms, then `count` silent
        connections there over `over` seconds: the peers' outcomes and
        those connections."""
        outcomes = []
        peers = threading.Thread(target=lambda: outcomes.extend(
            late_clients([(22, PEER_DELAY, 1)] * PEERS, spacing=0.005)))
        peers.start()
        time.sleep(PEERS * 0.005 + 0.05)
        after = []
        for _ in range(count):
            after.append(h.connect_quietly(h.TAILNET_SIDE, 22))
            time.sleep(over / count)
        self.socks.extend(after)
        peers.join()
        return outcomes, after

    def flood_22_then_8080(self, rate, burst=0):
        """A flood of `rate` a second on port 22, once it is past its share,
        then one of 600 a second on port 8080 that fills the rest."""
        on_22 = self.flood([(h.TAILNET_SIDE, 22)], rate, burst=burst)
        h.wait_until(lambda: on_22.status()["open"] >= SHARE_1024 + 30, h.ROLE_WAIT,
                     lambda: "port 22 past its share: {}".format(on_22.status()))
        on_8080 = self.flood([(h.TAILNET_SIDE, 8080)], 600)
        on_8080.wait_closing()
        return on_22, on_8080


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
