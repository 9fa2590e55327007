"""A tailnet member's flood that moves from port to port without the token:
the lent descriptors go back to the port it moves to as fast as it fills
them there, so that a genuine client that sends its token within a second
links on whichever port the flood is on, has just left or goes to next."""

import math
import unittest

import relay_harness as h
from test_flood import CONTROLLER_PORTS, FloodFixture, late_clients

# A genuine client whose token is out within this many seconds of connecting
# links, wherever the flood is.
TOKEN_TIME = 1


class MovingFloodTest(FloodFixture):
    def assert_linked(self, outcomes, context):
        """Every client whose token went out in time linked, and the machine
        sent at least three in four of them in time."""
        self.assertNotIn(False, outcomes, context)
        self.assertGreaterEqual(outcomes.count(True), len(outcomes) * 3 / 4, context)

    def test_a_flood_that_moves_from_port_to_port_leaves_each_port_its_time(self):
        self.start_raised_home()
        every_port = [(h.TAILNET_SIDE, port) for port in CONTROLLER_PORTS]
        # Taking the ports in turn, 4,000 connections a second in all.
        flood = self.flood(every_port, 4000)
        flood.wait_closing()
        outcomes = late_clients([(port, 0.8, 1) for port in CONTROLLER_PORTS for _ in range(2)],
                                within=TOKEN_TIME)
        self.stop_flood(flood)
        self.assert_linked(outcomes, outcomes)
        # All on one port for 4 s, then all on another, the first port's
        # connections left waiting: those on lent descriptors give them back
        # as port 22 needs them (its own share would last 0.2 s).
        ports = [(h.TAILNET_SIDE, 8080)] + [(h.TAILNET_SIDE, 22)] * 4
        flood = self.flood(ports, 4000, period=4)
        h.wait_until(lambda: flood.status()["seconds"] >= 7, h.ROLE_WAIT, "the flood on port 22")
        outcomes = late_clients([(22, 0.6, 1)] * 8, within=TOKEN_TIME)
        status = self.stop_flood(flood)
        self.assertLess(status["seconds"], 20, "the flood went back to port 8080 before the end")
        self.assert_linked(outcomes, outcomes)

    def test_a_flood_that_switches_ports_leaves_the_new_port_the_lent_half(self):
        self.start_raised_home()
        # 4,000 connections a second on the first port until the relay
        # closes some, its share and the whole lent half filled, then on the
        # second one, whose own share holds 0.17 s of it: the six clients
        # there, right after the switch, need the lent half back within half
        # a second.
        switches = [(8080, 22), (22, 8080), (7681, 8092)]
        for first, then in switches:
            with self.subTest(first=first, then=then):
                flood = self.flood([(h.TAILNET_SIDE, first), (h.TAILNET_SIDE, then)], 4000,
                                   period=math.inf)
                flood.wait_closing()
                switched = flood.move()
                outcomes = late_clients([(then, 0.5, 1)] * 6, within=TOKEN_TIME)
                status = self.stop_flood(flood)
                self.assert_linked(outcomes, (outcomes, status))
                # The second port got more than twice its share (679) meanwhile,
                # and the flood stayed on it.
                self.assertGreater(status["opened"] - switched["opened"], 2 * 679, status)
                self.assertEqual(status["target"], 1, "the flood went back to the first port")
        self.assertNotIn("Traceback", self.home.log())

    def test_a_flood_rotating_across_the_ports_at_any_period_leaves_a_second_for_the_token(self):
        self.start_raised_home()
        every_port = [(h.TAILNET_SIDE, port) for port in CONTROLLER_PORTS]
        periods = (0.5, 1, 2, 4)
        delays = (0.5, 0.6, 0.7, 0.8, 0.9)
        linked = {}
        for period in periods:
            flood = self.flood(every_port, 4000, period=period)
            flood.wait_closing()

            def aim(ahead):
                """The port the flood is on as a client starts, or the one it
                goes to next."""
                return lambda: CONTROLLER_PORTS[(flood.status()["target"] + ahead) % len(every_port)]
            # Half the clients on the flooded port, half on the next one;
            # over 2.4 s at least, and a whole period.
            cases = [(aim(n % 2), delays[n % len(delays)], 1) for n in range(60)]
            outcomes = late_clients(cases, spacing=max(0.04, period / 55), within=TOKEN_TIME)
            status = self.stop_flood(flood)
            # At half its rate, which a busy machine leaves the flooder, the flood
            # still fills what each port it moves to may hold.
            self.assertGreater(status["opened"], 4000 * status["seconds"] * 0.5, status)
            linked[period] = outcomes
        for period in periods:
            self.assert_linked(linked[period], (period, linked[period]))
        self.assertNotIn("Traceback", self.home.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
