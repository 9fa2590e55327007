"""A pod port's places are its own.  Addresses that fill the other pod ports
leave a port every one of its places, and at the home a flood of
connections that never show the token, holding the descriptors the links
leave, never has a link the cluster relay admitted refused: one fewer
address than the port has places, each holding its only link there, leaves
the controller the last place, at every open-file limit."""

import time
import unittest

import relay_harness as h
from test_cluster_flood import flood
from test_source_shares import POD_PORTS, PairTest, attackers, established, holding, link

# The places of a pod port and what one address holds of them, at each
# open-file limit of both relays, and the pace of the flood that fills what
# the links leave of the home's descriptors within the token's wait.
PLACES = {1024: 31, 4096: 134, 16384: 256}
QUOTA = {1024: 7, 4096: 33, 16384: 64}
FLOOD_RATE = {1024: 100, 4096: 100, 16384: 600}
# The port the controller links to, and those the addresses fill.
PORT = 8080
OTHER_PORTS = tuple(port for port in POD_PORTS if port != PORT)


class PortPlacesTest(PairTest):
    AGENT_PORTS = POD_PORTS

    def controller_links(self, within, each):
        """Tries every 0.25 s; the link, or None when it did not link within
        `within` s."""
        started = time.monotonic()
        while time.monotonic() - started < within:
            sock = link(PORT, each)
            if sock is not None:
                self.socks.append(sock)
                return sock
            time.sleep(0.25)
        return None

    def test_the_other_ports_and_a_tokenless_flood_at_the_home_leave_a_port_its_last_place(self):
        self.with_pairs((1024, 4096, 16384), self.last_place)

    def last_place(self, cluster, home, nofile):
        places, quota = PLACES[nofile], QUOTA[nofile]
        started = time.monotonic()
        sock = link(PORT, h.ROLE_WAIT)
        baseline = time.monotonic() - started
        self.assertIsNotNone(sock)
        sock.close()
        h.wait_until(lambda: not established(home, h.TAILNET_SIDE, PORT), h.ROLE_WAIT,
                     "the baseline's link to end")
        # A few addresses fill every other port, a quarter each; one fewer
        # than the port has places hold its only link there.
        sources = attackers(places - 1)
        fillers = sources[:places // quota + 1]
        others = dict((port, flood([(h.POD_IP, port)], quota, fillers)) for port in OTHER_PORTS)
        only = flood([(h.POD_IP, PORT)], 1, sources)
        for socks in list(others.values()) + [only]:
            self.socks += socks
        # Members of the tailnet without the token flood the home's other
        # ports for the descriptors the links leave, each within its share.
        tokenless = h.Flood([(h.TAILNET_SIDE, port) for port in OTHER_PORTS], FLOOD_RATE[nofile])
        self.cleanup.append(tokenless.stop)
        tokenless.wait_closing()
        held = holding(only)
        self.assertEqual(len(held), places - 1, held)
        self.assertEqual(set(held.values()), {1})
        for port, socks in others.items():
            self.assertEqual(sum(holding(socks).values()), places, port)
        # The controller takes the last place, through the home.
        sock = self.controller_links(2 + 3 * baseline, 1 + baseline)
        flooded = tokenless.stop()
        self.assertIsNotNone(sock, (flooded, cluster.log()[-1500:], home.log()[-1500:]))
        self.assertEqual(holding(only), held)
        # The flood did fill what the links left: the home closed its
        # connections before their wait for the token was over.
        self.assertGreater(h.closed_before(flooded, 9), 0, flooded)
        self.assertNotRegex(home.log(), r"127\.0\.0\.1:{} (holds \d+|has no descriptor)[^\n]*: closed a new one".format(PORT))
        self.assertNotIn("Traceback", cluster.log() + home.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
