"""Slow genuine peers beside floods that take most of the lent half: every
connection keeps the full token wait until its descriptor is taken back for
another, however few descriptors are left when it comes, so a peer whose
token takes 3 s links."""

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
                outcomes = late_clients([(22, 3, 1)] * PEERS, spacing=0.1)
                statuses = [flood.stop() for flood, _ in floods]
                self.assertEqual(outcomes.count(True), PEERS, (outcomes, statuses))
                # The side filled up and descriptors were taken back: from
                # port 22's oldest for its own flood; for both floods, from
                # 8080, past its share by far the most, while port 22 kept
                # what it held but for the moments a busy machine paused its
                # flood past BUSY_WINDOW.  Taken back: closed before their
                # wait ran out, which a slowed test may outlast.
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
        # past its share by the most, and 22's connections keep their wait
        # while 22 still takes connections.  One that comes to 22 less often
        # than a port counts as taking connections may lose its oldest,
        # never the peers that came after them.
        # (port 22's flood: connections at once, then a second; whether
        # 22 keeps all it held past its share)
        cases = [((0, 30), True), ((SHARE_1024 + 30, 2), False)]
        self.start_home(1024)
        for (burst, rate), kept in cases:
            with self.subTest(burst=burst, rate=rate):
                on_22 = self.flood([(h.TAILNET_SIDE, 22)], rate, burst=burst)
                h.wait_until(lambda: on_22.status()["open"] >= SHARE_1024 + 30, h.ROLE_WAIT,
                             lambda: "port 22 past its share: {}".format(on_22.status()))
                on_8080 = self.flood([(h.TAILNET_SIDE, 8080)], 600)
                on_8080.wait_closing()
                outcomes = late_clients([(22, 3, 1)] * PEERS, spacing=0.1)
                status_22, status_8080 = on_22.stop(), on_8080.stop()
                self.assertEqual(outcomes.count(True), PEERS, (outcomes, status_22, status_8080))
                self.assertGreater(status_8080["closed"], 0, status_8080)
                if kept:
                    self.assertGreater(status_22["open"], SHARE_1024 + 30, status_22)
                h.wait_until(lambda: h.open_fds(self.home.process.pid) < 100, h.ROLE_WAIT,
                             "the flood's connections to be gone")
        self.assertNotIn("Traceback", self.home.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
