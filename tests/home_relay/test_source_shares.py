"""Many cluster addresses holding a pod port: whatever set of sources holds
it, a source with fewer than its fair share of the full port (what the port
holds, divided among the sources present) takes the place of the newest
connection of the source that holds the most, so the controller always
links; the port's bounds hold all the same."""

import asyncio
import collections
import os
import select
import socket
import threading
import time
import unittest

import relay_harness as h
from test_cluster_flood import ESTABLISHED, flood, settled, tcp_state

CONTROLLER = "127.0.2.50"
OTHER_POD = "127.0.2.51"
PORT_CAP = 64
# The controller's ports the attackers hold, and one they leave alone.
HELD_PORTS = (22, 8080)
FREE_PORT = 7681


def attackers(count):
    return ["127.0.3.{}".format(n) for n in range(1, count + 1)]


class CrowdingRuleTest(unittest.TestCase):
    """The rule as the program counts it, without sockets."""

    def test_a_full_port_makes_room_for_a_source_below_its_fair_share(self):
        program = h.load_program()
        # (case, descriptors, whether the other ports take all they can
        # first, the holders of the port in the order they came, as
        # (source, count), the newcomer, whether it gets in, whose
        # connection it closes)
        cases = [
            ("four sources at a quarter each", 16384, False, [("a", 16), ("b", 16), ("c", 16), ("d", 16)],
             "ctl", True, "d"),
            ("sixteen sources", 16384, False, [("s{}".format(n), 4) for n in range(16)], "ctl", True, "s15"),
            ("the largest holder first, whenever it came", 16384, False,
             [("a", 15), ("b", 16), ("c", 15), ("d", 15), ("e", 3)], "ctl", True, "b"),
            ("a holder below its share", 16384, False,
             [("a", 16), ("b", 16), ("c", 16), ("d", 15), ("e", 1)], "e", True, "c"),
            ("a holder at its share", 16384, False,
             [("a", 16), ("b", 16), ("c", 16), ("d", 15), ("e", 1)], "d", False, None),
            ("a source at its quarter", 16384, False, [("a", 16), ("b", 16), ("c", 16), ("d", 16)],
             "a", False, None),
            ("a port below its bounds", 16384, False, [("a", 16), ("b", 16)], "ctl", True, None),
            # At 1,024 descriptors the other ports leave this one the 19
            # connections its own share holds: full by descriptors alone.
            ("a port full by descriptors", 1024, True, [("s{}".format(n), 4) for n in range(4)]
             + [("s4", 3)], "ctl", True, "s3"),
        ]
        for label, descriptors, others_full, holders, newcomer, admitted, closed_from in cases:
            with self.subTest(label):
                program = h.load_program()

                async def scenario():
                    program["DESCRIPTORS"].total = descriptors
                    side = program["LOCAL_SIDE"]
                    ports = [program["Listener"](side, "pod:{}".format(port), per_source=True)
                             for port in (22, 7681, 8080, 8090, 8091, 8092)]
                    port = ports[0]
                    closed = []

                    def admit(listener, source):
                        ticket = listener.admit(source)
                        if ticket is not None:
                            ticket.cancel = lambda: closed.append(ticket)
                        return ticket

                    for other in ports[1:] if others_full else ():
                        for n in range(PORT_CAP):
                            admit(other, "x{}".format(n % 16))
                    self.assertEqual(side.taken == side.budget, others_full)
                    del closed[:]
                    for source, count in holders:
                        for _ in range(count):
                            self.assertIsNotNone(admit(port, source))
                    self.assertEqual(closed, [])
                    held = port.held
                    ticket = admit(port, newcomer)
                    self.assertEqual(ticket is not None, admitted)
                    self.assertEqual([t.source for t in closed], [closed_from] if closed_from else [])
                    if closed:
                        # The newest of that source's connections.
                        self.assertEqual(closed[0].number,
                                         max(t.number for t in [closed[0]]
                                             + list(port.sources.get(closed_from, ()))))
                    self.assertLessEqual(port.held, program["MAX_LISTENER_CONNECTIONS"])
                    self.assertEqual(port.held, held + (admitted and not closed_from))
                    self.assertLessEqual(side.taken, side.budget)

                asyncio.run(scenario())

    def test_sources_that_come_and_go_leave_every_newcomer_a_place(self):
        # A hundred sources, eight connections each, then a hundred others,
        # one connection a tenth of a second, beside a controller's link
        # made before: every first connection of a source gets in, the port
        # never holds more than its cap, no source holds more than its
        # quarter, and the controller's link, the oldest, stays.
        program = h.load_program()
        clock = h.use_clock(program)

        async def scenario():
            program["DESCRIPTORS"].total = 16384
            port = pod_ports(program)[0]
            tickets = Tickets()
            link = tickets.admit(port, CONTROLLER)
            for round_ in range(2):
                for n in range(100):
                    source = "10.0.{}.{}".format(round_, n)
                    for attempt in range(8):
                        clock[0] += 0.1
                        ticket = tickets.admit(port, source)
                        if attempt == 0:
                            self.assertIsNotNone(ticket, source)
                        self.assertLessEqual(port.held, PORT_CAP)
                        self.assertEqual(port.held, len(tickets.open))
                        self.assertLessEqual(max(len(held) for held in port.sources.values()),
                                             PORT_CAP // 4)
            self.assertEqual(port.held, PORT_CAP)
            self.assertIn(link, tickets.open)

        asyncio.run(scenario())

    def test_addresses_that_come_and_go_close_no_link_just_made_nor_the_older_half(self):
        # Every address holds one connection on a full port (its cap, or
        # what the descriptors leave it); a link made before them, and the
        # controller's made once they have held a while; then an address
        # not seen before connects again and again.  The first newcomers
        # take the places of the newer half relayed for the grace; the one
        # refused after them has its turn for the next place, and so on, so
        # addresses that ask once and never again take no more places: the
        # controller's link and the older half, the earlier link in it,
        # stay for good.
        # (descriptors, whether the other ports take all they can first,
        # seconds between two new addresses)
        cases = [(16384, False, 0.02), (16384, False, 0.001), (1024, True, 0.005)]
        for descriptors, others_full, step in cases:
            with self.subTest(descriptors=descriptors, step=step):
                program = h.load_program()
                clock = h.use_clock(program)
                grace = program["CROWDING_GRACE"]

                async def scenario():
                    program["DESCRIPTORS"].total = descriptors
                    ports = pod_ports(program)
                    port = ports[0]
                    tickets = Tickets()
                    for other in ports[1:] if others_full else ():
                        for n in range(PORT_CAP):
                            tickets.admit(other, "x{}".format(n % 16))
                    earlier = tickets.admit(port, OTHER_POD)
                    fresh = ("10.1.{}.{}".format(n // 250, n % 250) for n in range(100000))
                    while tickets.admit(port, next(fresh)) is not None:
                        pass
                    places = port.held
                    clock[0] += grace
                    link = tickets.admit(port, CONTROLLER)
                    self.assertIsNotNone(link)
                    linked_at = clock[0]
                    admitted = 0
                    while clock[0] < linked_at + 3 * grace:
                        clock[0] += step
                        if tickets.admit(port, next(fresh)) is not None:
                            admitted += 1
                        self.assertIn(link, tickets.open)
                        self.assertEqual(port.held, places)
                        self.assertIn(earlier, tickets.open)
                    # The addresses did take places, those of the newer
                    # half once, and every link made after the
                    # controller's was closed in its turn: the older half
                    # stayed whole.
                    self.assertTrue(0 < admitted <= places // 2, admitted)
                    older = sorted(tickets.open, key=lambda ticket: ticket.number)
                    self.assertLessEqual(len([ticket for ticket in older if ticket.listener is port
                                              and ticket.number < link.number]), places)
                    self.assertLessEqual(port.held, PORT_CAP)

                asyncio.run(scenario())

    def test_a_link_just_made_is_not_closed_for_the_next_address(self):
        # Every address holds one connection, long since; the controller
        # takes the place of the newest.  Addresses then come one after
        # another within the grace: they take the places of the newer half
        # that have been relayed for it, and are refused once none is left,
        # never closing the controller's link nor one of the older half.
        # Once the grace is over, the next takes the place of the newest
        # relayed that long, which came after the controller's.
        program = h.load_program()
        clock = h.use_clock(program)
        grace = program["CROWDING_GRACE"]

        async def scenario():
            port, tickets, holders = held_long(program, clock, "10.2.0")
            link = tickets.admit(port, CONTROLLER)
            self.assertEqual(tickets.closed, [holders[-1]])
            outcomes = []
            for n in range(PORT_CAP):
                clock[0] += grace / 2 / PORT_CAP
                outcomes.append(tickets.admit(port, "10.2.1.{}".format(n)))
            admitted = [ticket for ticket in outcomes if ticket is not None]
            self.assertTrue(0 < len(admitted) < PORT_CAP // 2, len(admitted))
            self.assertEqual(outcomes[len(admitted):], [None] * (PORT_CAP - len(admitted)))
            self.assertIn(link, tickets.open)
            self.assertTrue(all(ticket in tickets.open for ticket in holders[:PORT_CAP // 2]))
            clock[0] += grace
            self.assertIsNotNone(tickets.admit(port, "10.2.2.1"))
            self.assertIs(tickets.closed[-1], admitted[-1])
            self.assertEqual(port.held, PORT_CAP)

        asyncio.run(scenario())

    def test_addresses_taking_places_in_turn_leave_the_controller_its_turn_and_its_link(self):
        # Every address of a pool holds one connection on a full port, past
        # the grace; then a pool address holding nothing asks every 1/rate
        # s, so the first try after a place has been relayed for the grace
        # is always one of the pool's; or addresses never seen before, one
        # each 1/rate s, ask once each.  The controller asks every 0.25 s
        # from 7 s on: it links within 2 s and keeps its link to the end.
        # Each pool address not yet given a place got one, once, then the
        # pool only asked in vain; addresses asking once took at most the
        # newer half.  What the port remembers stays bounded all along.
        # (descriptors, pool addresses or 0 for addresses never seen
        # before, asks a second)
        cases = [(16384, 70, 1000), (16384, 100, 300), (1024, 70, 300), (1024, 100, 1000),
                 (16384, 0, 1000)]
        for descriptors, pool, rate in cases:
            with self.subTest(descriptors=descriptors, pool=pool, rate=rate):
                program = h.load_program()
                clock = h.use_clock(program)
                window = program["ASK_WINDOW"]

                async def scenario():
                    program["DESCRIPTORS"].total = descriptors
                    port = pod_ports(program)[0]
                    tickets = Tickets()
                    names = ["10.3.{}.{}".format(n // 250, n % 250) for n in range(pool or 10 ** 5)]
                    free = collections.deque(names)
                    close = tickets.close

                    def closed(ticket):
                        close(ticket)
                        if ticket.source not in port.sources:
                            free.append(ticket.source)
                    tickets.close = closed
                    for _ in range(PORT_CAP):
                        self.assertIsNotNone(tickets.admit(port, free.popleft()))
                    clock[0] += program["CROWDING_GRACE"]
                    start, link, tries, taken, asks = clock[0], None, [], 0, 0
                    while clock[0] < start + 20:
                        clock[0] += 1 / rate
                        source = free.popleft()
                        asks += 1
                        if tickets.admit(port, source) is not None:
                            taken += 1
                        elif pool:
                            free.append(source)
                        if clock[0] - start >= 7 and link is None and (
                                not tries or clock[0] - tries[-1] >= 0.25):
                            tries.append(clock[0])
                            link = tickets.admit(port, CONTROLLER)
                        if link is not None:
                            self.assertIn(link, tickets.open)
                        self.assertEqual(port.held, PORT_CAP)
                        self.assertLessEqual(len(port.turns.known), PORT_CAP + 2 * window * rate + 8)
                        self.assertLessEqual(len(port.turns.heap), 2 * len(port.turns.known) + 64)
                    self.assertIsNotNone(link)
                    self.assertLessEqual(tries[-1] - tries[0], 2, tries)
                    self.assertGreater(asks, 19 * rate)
                    if pool:
                        self.assertEqual(taken, pool - PORT_CAP)
                    else:
                        self.assertTrue(0 < taken <= PORT_CAP // 2, taken)

                asyncio.run(scenario())

    def test_a_source_that_asks_once_keeps_a_place_only_until_the_window_ends(self):
        # Every address holds one connection, long since.  An address asks
        # while none has its turn: it takes a place.  Then one asks in vain
        # (no place relayed for the grace) and never again; a place freed
        # meanwhile is kept for it, refused to a source asking after it
        # and to a holder wanting a second, until the window ends; then a
        # source asking takes it.
        program = h.load_program()
        clock = h.use_clock(program)
        window = program["ASK_WINDOW"]

        async def scenario():
            port, tickets, holders = held_long(program, clock, "10.4.0")
            fresh = ("10.4.1.{}".format(n) for n in range(PORT_CAP))
            while True:
                clock[0] += 0.01
                waiter = next(fresh)
                if tickets.admit(port, waiter) is None:
                    break
            # The newer half relayed for the grace is gone: `waiter` asked
            # in vain, once.  An older link ends.
            asked = clock[0]
            holders[0].drop()
            clock[0] += window / 2
            self.assertIsNone(tickets.admit(port, "10.4.3.1"))
            self.assertIsNone(tickets.admit(port, holders[1].source))
            self.assertEqual(port.held, PORT_CAP - 1)
            self.assertIn(("turn", port.name), program["REPEATS"].kinds)
            clock[0] = asked + window + 0.01
            self.assertIsNotNone(tickets.admit(port, "10.4.3.1"))
            self.assertEqual(port.held, PORT_CAP)
            self.assertNotIn(waiter, port.turns.known)

        asyncio.run(scenario())

    def test_a_turn_keeps_one_place_and_no_more(self):
        # Every address holds one connection, long since; one asks in vain and
        # so has the turn.  Then all but one holder leave: with the port all
        # but empty, the last holder's second connection and a newcomer take
        # places while the turn is open, and the place that remains is the
        # waiting source's.
        program = h.load_program()
        clock = h.use_clock(program)

        async def scenario():
            port, tickets, holders = held_long(program, clock, "10.6.0")
            fresh = ("10.6.1.{}".format(n) for n in range(PORT_CAP))
            while True:
                clock[0] += 0.01
                waiter = next(fresh)
                if tickets.admit(port, waiter) is None:
                    break
            for ticket in holders[1:]:
                ticket.drop()
            clock[0] += 0.1
            self.assertIsNotNone(tickets.admit(port, holders[0].source))
            self.assertIsNotNone(tickets.admit(port, "10.6.3.1"))
            while port.held < PORT_CAP - 1:
                self.assertIsNotNone(tickets.admit(port, next(fresh)))
            self.assertIsNone(tickets.admit(port, holders[0].source))
            self.assertIsNotNone(tickets.admit(port, waiter))
            self.assertEqual(port.held, PORT_CAP)

        asyncio.run(scenario())

    def test_a_place_whose_link_was_never_made_does_not_count_as_given(self):
        # Every address holds one connection, long since.  The controller
        # takes a place, but the far end refuses its link; the place goes
        # to another address.  The controller asks again: having been given
        # no place that worked, it takes one from the addresses given one,
        # as a source that asks a second time after a link that worked
        # does not.
        for worked in (False, True):
            with self.subTest(worked=worked):
                program = h.load_program()
                clock = h.use_clock(program)

                async def scenario():
                    port, tickets, _ = held_long(program, clock, "10.5.0")
                    link = tickets.admit(port, CONTROLLER)
                    self.assertIsNotNone(link)
                    if not worked:
                        link.unused()
                    link.release()
                    self.assertIsNotNone(tickets.admit(port, "10.5.1.1"))
                    clock[0] += 0.25
                    again = tickets.admit(port, CONTROLLER)
                    self.assertEqual(again is None, worked)
                    self.assertEqual(port.held, PORT_CAP)

                asyncio.run(scenario())


def pod_ports(program):
    """The six pod ports of a cluster relay, on the program's own side."""
    side = program["LOCAL_SIDE"]
    return [program["Listener"](side, "pod:{}".format(port), per_source=True)
            for port in (22, 7681, 8080, 8090, 8091, 8092)]


def held_long(program, clock, prefix):
    """Pod port 22, every place held by an address of `prefix` for the
    grace: the port, its Tickets, the holders' tickets in the order they
    came."""
    program["DESCRIPTORS"].total = 16384
    port = pod_ports(program)[0]
    tickets = Tickets()
    holders = [tickets.admit(port, "{}.{}".format(prefix, n)) for n in range(PORT_CAP)]
    clock[0] += program["CROWDING_GRACE"]
    return port, tickets, holders


class Tickets:
    """The connections admitted and closed, as tickets."""

    def __init__(self):
        self.open = set()
        self.closed = []

    def admit(self, listener, source):
        ticket = listener.admit(source)
        if ticket is not None:
            ticket.cancel = lambda: self.close(ticket)
            self.open.add(ticket)
        return ticket

    def close(self, ticket):
        self.open.discard(ticket)
        self.closed.append(ticket)


class SourceSharesTest(unittest.TestCase):
    """The cluster relay and the home, linked across the tailnet stand-in,
    with the agent holding every connection it is given."""

    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(8192)

    def setUp(self):
        self.work = h.workdir()
        self.cleanup = []
        self.socks = []
        tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP])
        self.cleanup.append(tailnet.close)
        for port in HELD_PORTS + (FREE_PORT,):
            self.cleanup.append(h.EchoService(h.AGENT_IP, port).close)

    def tearDown(self):
        for sock in self.socks:
            sock.close()
        for step in reversed(self.cleanup):
            step()

    def start_pair(self, nofile):
        name = "-{}".format(nofile)
        cluster = h.Role(self.work, "cluster", h.cluster_env(os.path.join(self.work, "cs" + name)),
                         name="cluster" + name, nofile=nofile, fakes={
                             "peers.json": {"n1": {"HostName": h.HOME_NAME,
                                                   "TailscaleIPs": [h.HOME_TAILNET_IP]}}})
        self.cleanup.append(cluster.stop)
        home = h.Role(self.work, "home", h.home_env(os.path.join(self.work, "hs" + name)),
                      name="home" + name, nofile=nofile, fakes={
                          "peers.json": {"n1": {"HostName": h.CLUSTER_NAME,
                                                "TailscaleIPs": [h.CLUSTER_TAILNET_IP]}}})
        self.cleanup.append(home.stop)
        cluster.wait_log("joined tailnet")
        home.wait_log("joined tailnet")
        h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, 8092), h.ROLE_WAIT, "home listeners")
        return cluster, home

    def link(self, port, timeout, source=CONTROLLER):
        """A connection from the controller's address, or `source`, that the
        agent echoes through, or None."""
        sock = socket.socket()
        try:
            sock.bind((source, 0))
            sock.settimeout(timeout)
            sock.connect((h.POD_IP, port))
            payload = os.urandom(2000)
            if h.echo(sock, payload, timeout) == payload:
                self.socks.append(sock)
                return sock
        except OSError:
            pass
        sock.close()
        return None

    def controller_links(self, port, within, each=1):
        """Tries every 0.25 s; whether it linked within `within` seconds."""
        started = time.monotonic()
        while time.monotonic() - started < within:
            if self.link(port, each) is not None:
                return True
            time.sleep(0.25)
        return False

    def close_all(self, socks):
        for sock in socks:
            sock.close()
        del socks[:]

    def test_the_controller_links_whatever_set_of_addresses_holds_its_ports(self):
        # (open files of both relays, addresses, connections each opens to
        # each held port)
        cases = [(1024, 4, 16), (1024, 16, 4), (1024, 100, 8),
                 (16384, 4, 16), (16384, 16, 4), (16384, 100, 8)]
        grace = h.load_program()["CROWDING_GRACE"]
        for nofile in (1024, 16384):
            cluster, home = self.start_pair(nofile)
            # What linking takes here and now, with nothing in the way.
            started = time.monotonic()
            for port in (FREE_PORT,) + HELD_PORTS:
                self.assertTrue(self.controller_links(port, h.ROLE_WAIT, h.ROLE_WAIT))
            baseline = (time.monotonic() - started) / 3
            self.close_all(self.socks)
            quarter = 4 if nofile == 1024 else 16
            for _, addresses, each in (case for case in cases if case[0] == nofile):
                with self.subTest(nofile=nofile, addresses=addresses, each=each):
                    sources = attackers(addresses)
                    held = dict((port, flood([(h.POD_IP, port)], each, sources))
                                for port in HELD_PORTS)
                    before = dict((port, settled(socks)) for port, socks in held.items())
                    # The attack holds what the port's bounds let it: its
                    # cap, or a quarter per address.
                    most = min(PORT_CAP, addresses * min(each, quarter))
                    for port in HELD_PORTS:
                        self.assertLessEqual(before[port], most)
                        self.assertGreaterEqual(before[port], most * 3 // 4, (port, before))
                    if addresses >= PORT_CAP:
                        # Every address holds one: the links just made keep
                        # their places for the grace.
                        time.sleep(grace)
                    for port in HELD_PORTS:
                        self.assertTrue(self.controller_links(port, 2 + 3 * baseline, 1 + baseline),
                                        (port, before, cluster.log()[-1500:], home.log()[-1500:]))
                    # The port's cap held: the controller took the place of
                    # one connection on each full port.
                    for port, socks in held.items():
                        still = sum(1 for sock in socks if tcp_state(sock) == ESTABLISHED)
                        self.assertLessEqual(still + 1, PORT_CAP, port)
                        self.assertGreaterEqual(still + 1, min(before[port], PORT_CAP - 1), port)
                    for socks in held.values():
                        self.close_all(socks)
                    self.close_all(self.socks)
                    # Every connection gone, through both relays.
                    for port in HELD_PORTS:
                        h.wait_until(lambda: not established(cluster, h.POD_IP, port)
                                     and not established(home, h.TAILNET_SIDE, port),
                                     h.ROLE_WAIT, "port {} to empty".format(port))
            self.assertNotIn("Traceback", cluster.log() + home.log())
            cluster.stop()
            home.stop()


    def test_a_link_just_made_outlasts_addresses_that_come_and_go_and_so_do_older_ones(self):
        grace = h.load_program()["CROWDING_GRACE"]
        cluster, home = self.start_pair(16384)
        started = time.monotonic()
        earlier = self.link(22, h.ROLE_WAIT, source=OTHER_POD)
        self.assertIsNotNone(earlier)
        baseline = time.monotonic() - started
        # Sixty-four addresses take a place each, and hold it past the grace.
        sources = attackers(200)
        holders = [h.connect_quietly(h.POD_IP, 22, source=source) for source in sources[:PORT_CAP]]
        self.socks += holders
        self.assertEqual(settled(holders), PORT_CAP - 1)
        time.sleep(grace)
        self.assertTrue(self.controller_links(22, 2 + 3 * baseline, 1 + baseline),
                        (cluster.log()[-1500:], home.log()[-1500:]))
        link = self.socks[-1]
        # Then an address not seen before every 20 ms, while the controller's
        # link has not been relayed for the grace.
        linked = time.monotonic()
        comers = []
        for source in sources[PORT_CAP:]:
            if time.monotonic() - linked > grace * 3 / 4:
                break
            comers.append(h.connect_quietly(h.POD_IP, 22, source=source))
            payload = os.urandom(64)
            self.assertEqual(h.echo(link, payload, 1 + baseline), payload)
            time.sleep(0.02)
        self.socks += comers
        settled(comers)
        # The addresses took places of the holders, and the links made
        # before them all stayed.
        self.assertLess(sum(1 for sock in holders if tcp_state(sock) == ESTABLISHED), PORT_CAP - 1)
        self.assertGreater(sum(1 for sock in comers if tcp_state(sock) == ESTABLISHED), 0)
        for sock in (earlier, link):
            payload = os.urandom(64)
            self.assertEqual(h.echo(sock, payload, 1 + baseline), payload)
        self.assertIn("closed one from 127.0.3.", cluster.log())
        self.assertNotIn("Traceback", cluster.log())

    def test_addresses_taking_places_in_turn_leave_the_controller_its_link(self):
        # Sixty-four addresses of a pool hold a connection each on a port,
        # past the grace; then a pool address holding nothing connects every
        # 1/rate s, so the first try after a place has been relayed for the
        # grace is always the pool's.  The controller tries each port every
        # 0.25 s from 6 s on: it links within 2 s and keeps its link to the
        # end, past the grace.  Two ports at once, a pool each, one of them
        # at 1,000 connections a second, the other at 300, then the other
        # way round.
        # (port, pool addresses, connections a second) attacked at once
        rounds = [((22, 70, 1000), (8080, 100, 300)), ((22, 70, 300), (8080, 100, 1000))]
        grace = h.load_program()["CROWDING_GRACE"]
        for nofile in (1024, 16384):
            cluster, home = self.start_pair(nofile)
            started = time.monotonic()
            self.assertTrue(self.controller_links(22, h.ROLE_WAIT, h.ROLE_WAIT))
            baseline = time.monotonic() - started
            self.close_all(self.socks)
            # The pools find the port empty: the baseline's link is gone on the
            # relay's side too, however busy the machine.
            h.wait_until(lambda: not established(cluster, h.POD_IP, 22), h.ROLE_WAIT, "port 22 to empty")
            for round_, pools in enumerate(rounds):
                with self.subTest(nofile=nofile, pools=pools):
                    cyclers = [Cycler(port, ["127.{}.{}.{}".format(20 + 2 * round_ + n, k // 250, k % 250 + 1)
                                             for k in range(size)], rate)
                               for n, (port, size, rate) in enumerate(pools)]
                    # A failed assertion stops the floods too: left running,
                    # they would fill the ports of every round after it.
                    try:
                        for cycler in cyclers:
                            self.assertEqual(cycler.hold(PORT_CAP), PORT_CAP)
                        time.sleep(grace)
                        for cycler in cyclers:
                            cycler.start()
                        time.sleep(6)
                        links, tries = {}, []
                        tried = time.monotonic()
                        while time.monotonic() - tried < 8:
                            for port, _, _ in pools:
                                if port in links:
                                    payload = os.urandom(64)
                                    # A kept link is judged by its answer, not by how
                                    # soon a flooded relay gives it.
                                    self.assertEqual(h.echo(links[port][0], payload, h.ROLE_WAIT), payload,
                                                     (port, cluster.log()[-1500:]))
                                elif time.monotonic() - tried < 2 + 3 * baseline:
                                    at = time.monotonic() - tried
                                    sock = self.link(port, 1 + baseline)
                                    tries.append((port, round(at, 2), round(time.monotonic() - tried, 2),
                                                  sock is not None))
                                    if sock is not None:
                                        links[port] = (sock, time.monotonic())
                            time.sleep(0.25)
                    finally:
                        made = [cycler.stop() for cycler in cyclers]
                    self.assertEqual(sorted(links), [port for port, _, _ in pools],
                                     (tries, baseline, cluster.log()[-1500:]))
                    # The links lasted past the grace, through the floods.
                    for sock, linked in links.values():
                        self.assertGreater(time.monotonic() - linked, grace)
                    # The floods went on all along, some 14 s: at least at half their rate,
                    # which a busy machine leaves the flooder, and still tens of times
                    # the controller's tries.
                    for port_made, (_, _, rate) in zip(made, pools):
                        self.assertGreater(port_made, rate * 7)
                    self.close_all(self.socks)
                    for port, _, _ in pools:
                        h.wait_until(lambda: not established(cluster, h.POD_IP, port),
                                     h.ROLE_WAIT, "port {} to empty".format(port))
            log = cluster.log()
            self.assertIn("keeps a place for a source that asked first", log)
            self.assertNotIn("Traceback", log + home.log())
            cluster.stop()
            home.stop()


class Cycler:
    """Connections to a pod port from a pool of addresses, each reused as
    soon as it holds none: one every 1/rate s, each left idle until the
    relay closes it."""

    def __init__(self, port, names, rate):
        self.port = port
        self.names = names
        self.rate = rate
        self.poll = select.epoll()
        self.socks = {}
        self.free = collections.deque(names)
        self.made = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def add(self):
        source = self.free.popleft()
        sock = h.connect_quietly(h.POD_IP, self.port, source=source)
        self.socks[sock.fileno()] = (sock, source)
        self.poll.register(sock.fileno(), select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)
        self.made += 1

    def reap(self, timeout=0):
        for fd, _ in self.poll.poll(timeout):
            sock, source = self.socks.pop(fd)
            self.poll.unregister(fd)
            sock.close()
            self.free.append(source)

    def hold(self, count):
        """`count` addresses connect and hold; how many the relay kept."""
        socks = []
        for _ in range(count):
            self.add()
            socks.append(list(self.socks.values())[-1][0])
        held = settled(socks)
        self.reap()
        return held

    def start(self):
        self.thread.start()

    def run(self):
        begun, sent = time.monotonic(), self.made
        while not self.done.is_set():
            due = begun + (self.made - sent) / self.rate
            if due > time.monotonic() or not self.free:
                self.reap(0.001)
                continue
            self.add()
            if self.made % 20 == 0:
                self.reap()

    def stop(self):
        """Ends the flood and its connections; how many it made."""
        self.done.set()
        if self.thread.ident is not None:
            self.thread.join()
        for sock, _ in self.socks.values():
            sock.close()
        self.poll.close()
        return self.made


def established(role, address, port):
    """How many connections the role holds on address:port."""
    inodes = set()
    fd_dir = "/proc/{}/fd".format(role.process.pid)
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    local = "{}:{:04X}".format("".join("{:02X}".format(b) for b in reversed(socket.inet_aton(address))),
                               port)
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] != "0A" and fields[9] in inodes:
                count += 1
    return count


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
