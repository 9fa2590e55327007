"""Many cluster addresses holding a pod port.  When the port is full, a
source holding two fewer of its links than the source holding most takes
the place of that source's newest link, so a source's only link is never
closed for another; any other connection is refused, and a source that goes
on asking waits in line for the next place that frees, ahead of any that
came after it and of any source holding a link.  Keeping a source out so
takes as many addresses as the port has places: 256 at 16,384 descriptors."""

import collections
import math
import os
import random
import re
import socket
import time
import unittest

import relay_harness as h
from test_cluster_flood import ESTABLISHED, flood, tcp_state

CONTROLLER = "127.0.2.50"
POD_PORTS = (22, 7681, 8080, 8090, 8091, 8092)
# The controller's ports the attackers hold, and one they leave alone.
HELD_PORTS = (22, 8080)
FREE_PORT = 7681


def attackers(count, prefix="127.3"):
    """`count` addresses of a /16, 250 of each /24 (62,500 at most)."""
    return ["{}.{}.{}".format(prefix, n // 250, n % 250 + 1) for n in range(count)]


def fresh_addresses(prefix):
    """Addresses of a /8, each once, in turn."""
    return ("{}.{}.{}.{}".format(prefix, n // 62500, n // 250 % 250, n % 250 + 1)
            for n in range(250 ** 3))


def pod_port(program, descriptors, others_full=False):
    """Pod port 22 of a cluster relay with `descriptors` to share out, on the
    program's own side, with its Tickets; with `others_full`, the other five
    pod ports have given every place they have first."""
    program["DESCRIPTORS"].total = descriptors
    side = program["LOCAL_SIDE"]
    ports = [program["Listener"](side, "pod:{}".format(port), per_source=True, controller=True)
             for port in POD_PORTS]
    tickets = Tickets()
    for other in ports[1:] if others_full else ():
        for source in fresh_addresses("11"):
            if tickets.admit(other, source) is None:
                break
    return ports[0], tickets


def asking(program, port, tickets, rate):
    """A function that has `count` addresses never seen before ask for a
    place on `port`, `rate` a (program's) second; it returns how many were
    refused."""
    clock = h.use_clock(program)
    fresh = fresh_addresses("12")

    def ask(count):
        refused = 0
        for _ in range(count):
            clock[0] += 1 / rate
            refused += tickets.admit(port, next(fresh)) is None
        return refused
    return ask


def logged(program):
    """The lines the program logs from now on."""
    lines = []
    program["log"] = lambda *parts: lines.append(" ".join(str(part) for part in parts))
    return lines


class Tickets:
    """The connections admitted, those the relay closed and those their
    clients ended; the relay closing a source's only link is noted."""

    def __init__(self):
        # In the order they came.
        self.open = {}
        self.closed = []
        self.only_links_closed = []

    def admit(self, listener, source):
        ticket = listener.admit(source)
        if ticket is not None:
            ticket.cancel = lambda: self.close(ticket)
            self.open[ticket] = None
        return ticket

    def close(self, ticket):
        # Called once the ticket is let go: its source holds what is left.
        if ticket.source not in ticket.listener.sources:
            self.only_links_closed.append(ticket)
        self.open.pop(ticket, None)
        self.closed.append(ticket)

    def end(self, ticket):
        self.open.pop(ticket, None)
        ticket.release()

    def of(self, source):
        return [ticket for ticket in self.open if ticket.source == source]


class PlacesRuleTest(unittest.TestCase):
    """The rule as the program counts it, without sockets."""

    def test_a_full_port_gives_a_place_only_from_a_source_holding_two_more(self):
        many = [("s{}".format(n), 1) for n in range(256)]
        # (case, descriptors, whether the other ports take all they can
        # first, the holders of the port in the order they came, as
        # (source, count), the newcomer, whether it gets in, whose link it
        # takes, the log's reason when it is refused)
        cases = [
            ("four sources at a quarter each", 16384, False,
             [("a", 64), ("b", 64), ("c", 64), ("d", 64)], "ctl", True, "d", None),
            ("sixteen sources", 16384, False, [("s{}".format(n), 16) for n in range(16)],
             "ctl", True, "s15", None),
            ("the largest holder first, whenever it came", 16384, False,
             [("a", 63), ("b", 64), ("c", 63), ("d", 63), ("e", 3)], "ctl", True, "b", None),
            ("a holder two below the most", 16384, False,
             [("a", 64), ("b", 64), ("c", 64), ("d", 62), ("e", 2)], "d", True, "c", None),
            ("a holder one below the most", 16384, False,
             [("a", 64), ("b", 64), ("c", 64), ("d", 63), ("e", 1)], "d", False, None,
             "port pod:22 is full: d holds 63 of its 256 places and no source two more"),
            ("a source at its quarter", 16384, False, [("a", 64), ("b", 64), ("c", 64), ("d", 64)],
             "a", False, None, "pod:22 holds 64 connections from a: refused a new one"),
            ("every place some source's only link", 16384, False, many, "ctl", False, None,
             "port pod:22 is full: every one of its 256 places is some source's only link"),
            ("a holder, every place an only link", 16384, False, many, "s0", False, None,
             "port pod:22 is full: every one of its 256 places is some source's only link"),
            ("a port below its bounds", 16384, False, [("a", 16), ("b", 16)], "ctl", True, None, None),
            # At 1,024 descriptors a port has 31 places, 7 of them per
            # source, whatever the other ports hold.
            ("a full port at 1,024", 1024, True, [("s{}".format(n), 7) for n in range(4)]
             + [("s4", 3)], "ctl", True, "s3", None),
            ("the other ports full at 1,024", 1024, True, many[:30], "ctl", True, None, None),
            ("every place an only link at 1,024", 1024, True, many[:31], "ctl", False, None,
             "port pod:22 is full: every one of its 31 places is some source's only link"),
        ]
        for label, descriptors, others_full, holders, newcomer, admitted, taken_from, reason in cases:
            with self.subTest(label):
                program = h.load_program()
                port, tickets = pod_port(program, descriptors, others_full)
                side = port.side
                for source, count in holders:
                    for _ in range(count):
                        self.assertIsNotNone(tickets.admit(port, source), source)
                del tickets.closed[:]
                lines = logged(program)
                held = port.held
                ticket = tickets.admit(port, newcomer)
                self.assertEqual(ticket is not None, admitted, lines)
                self.assertEqual([t.source for t in tickets.closed], [taken_from] if taken_from else [])
                if taken_from:
                    # The newest of that source's links.
                    self.assertGreater(tickets.closed[0].number,
                                       max(t.number for t in tickets.of(taken_from)))
                self.assertEqual(tickets.only_links_closed, [])
                self.assertEqual(port.held, held + (admitted and not taken_from))
                self.assertLessEqual(port.held, program["CONTROLLER_PORT_LINKS"])
                self.assertLessEqual(side.taken, side.budget)
                if reason:
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith(reason), lines)

    def test_no_only_link_is_closed_whatever_sources_come_ask_and_go(self):
        # Sources of pools of several sizes ask at random, the clients end
        # links at random and time goes by in steps of up to 3 s: the relay
        # never closes a source's only link, and the port's and the side's
        # bounds hold all along.
        # (seed, descriptors, whether the other ports take all they can
        # first, sources in the pool)
        cases = [(1, 16384, False, 40), (2, 16384, False, 300), (3, 16384, False, 3000),
                 (4, 1024, True, 30), (5, 1024, False, 300)]
        for seed, descriptors, others_full, pool in cases:
            with self.subTest(seed=seed, descriptors=descriptors, pool=pool):
                program = h.load_program()
                clock = h.use_clock(program)
                port, tickets = pod_port(program, descriptors, others_full)
                logged(program)
                rng = random.Random(seed)
                sources = attackers(pool, "10.7")
                admitted = crowded = refused = 0
                for _ in range(20000):
                    roll = rng.random()
                    if roll < 0.85:
                        held = port.held
                        if tickets.admit(port, rng.choice(sources)) is not None:
                            admitted += 1
                            crowded += port.held == held
                        else:
                            refused += 1
                    elif roll < 0.98 and port.held:
                        ticket = rng.choice(list(tickets.open))
                        if ticket.listener is port:
                            tickets.end(ticket)
                    else:
                        clock[0] += rng.uniform(0, 3)
                    clock[0] += 0.001
                    self.assertLessEqual(port.held, program["CONTROLLER_PORT_LINKS"])
                    self.assertLessEqual(max([len(held) for held in port.sources.values()] + [0]),
                                         port.source_limit())
                    self.assertLessEqual(port.side.taken, port.side.budget)
                self.assertEqual(tickets.only_links_closed, [])
                # The port was full and refused most, and made room in it,
                # by closing a link where sources were few enough to hold two.
                self.assertGreater(refused, 5000)
                self.assertGreater(admitted, 200)
                self.assertGreater(crowded, 0 if pool == 3000 else 5)

    def test_a_source_that_goes_on_asking_gets_a_place_before_any_that_came_after_it(self):
        # Every place of the port is some source's only link.  The
        # controller tries every 0.25, 0.5 or 1.4 s from 1 s on; from 1.5 s
        # on, the attack asks 1,000 times a second: addresses never seen
        # before, each once, or a pool of 70 addresses that come and go,
        # each letting a link go 50 ms after it got it and asking again at
        # once.  A holder lets its link go 4 s in and one more each second
        # from 8 s on.  The first place is kept for its holder for
        # LINE_WINDOW, then goes to the controller at its next try, before
        # any source that came after it; the controller keeps its link for
        # 10 s, and once it ends it, links again at its first try.
        cases = [(descriptors, others_full, attack, interval)
                 for descriptors, others_full in ((16384, False), (1024, True))
                 for attack in ("fresh", "pool") for interval in (0.25, 0.5, 1.4)]
        for descriptors, others_full, attack, interval in cases:
            with self.subTest(descriptors=descriptors, attack=attack, interval=interval):
                program = h.load_program()
                clock = h.use_clock(program)
                window = program["LINE_WINDOW"]
                port, tickets = pod_port(program, descriptors, others_full)
                logged(program)
                begun = clock[0]
                holders = [tickets.admit(port, source)
                           for source in attackers(port.places(), "10.2")]
                self.assertNotIn(None, holders)
                fresh = fresh_addresses("12")
                pool = collections.deque(attackers(70, "10.3"))
                # The pool's links, with when each was made.
                links = {}
                made = collections.Counter()
                # Each place given to a source other than the controller,
                # as (when, since when that source waited or held).
                given = []
                controller = {"link": None, "tries": [], "came": None}

                def now():
                    return clock[0] - begun

                def ask(source):
                    ticket = tickets.admit(port, source)
                    if ticket is not None and source != CONTROLLER:
                        given.append((now(), port.line.order[source] - begun))
                    return ticket

                def attack_step():
                    if attack == "fresh":
                        made["asked"] += 1
                        ask(next(fresh))
                        return
                    for source, (ticket, at) in list(links.items()):
                        if now() - at >= 0.05:
                            tickets.end(ticket)
                            del links[source]
                            pool.append(source)
                    if pool:
                        source = pool.popleft()
                        made["asked"] += 1
                        ticket = ask(source)
                        if ticket is None:
                            pool.append(source)
                        else:
                            made["given"] += 1
                            links[source] = (ticket, now())

                def run(until):
                    """1 ms at a time until `until` s in."""
                    next_try = now()
                    while now() < until:
                        if now() >= 1.5:
                            attack_step()
                        if round(now(), 3) == 4 or (now() >= 8 and round(now(), 3) % 1 == 0):
                            tickets.end(holders.pop())
                        if now() >= 1 and controller["link"] is None and now() >= next_try:
                            tries = controller["tries"]
                            if tries:
                                # No place went to a source that came after
                                # the controller since its last try.
                                self.assertEqual([g for g in given if g[0] > tries[-1]
                                                  and g[1] > controller["came"]], [])
                            else:
                                controller["came"] = now()
                            tries.append(now())
                            controller["link"] = ask(CONTROLLER)
                            next_try = now() + interval
                        clock[0] += 0.001
                        self.assertLessEqual(len(port.line), 1000 * window + 80)

                run(4 + window + interval + 0.01)
                link = controller["link"]
                self.assertIsNotNone(link, controller)
                linked = controller["tries"][-1]
                self.assertTrue(4 + window < linked <= 4 + window + interval + 0.002, controller)
                # It keeps its link while the attack goes on.
                run(linked + 10)
                self.assertIn(link, tickets.open)
                # It ends its link and links again at its first try.
                tickets.end(link)
                controller.update(link=None, tries=[])
                run(now() + 0.01)
                self.assertIsNotNone(controller["link"], controller)
                self.assertEqual(tickets.only_links_closed, [])
                # The attack did go on all along at its rate, the pool's
                # addresses taking the places that freed from 8 s on.
                self.assertGreater(made["asked"], 1000 * (linked + 8))
                if attack == "pool":
                    self.assertGreater(made["given"], 100)

    def test_a_flood_of_addresses_costs_each_ask_the_same_however_long_the_line(self):
        # Every place is some source's only link, and addresses never seen
        # before ask once each, 500 or 64,000 a (program's) second: the line
        # holds some 1,500 or 192,000 of them.  An ask costs about the same
        # at either length, each taken at its fastest of a few tries in turn
        # on this machine as it is now.
        window = h.load_program()["LINE_WINDOW"]
        runs = {}
        for rate in (500, 64000):
            program = h.load_program()
            port, tickets = pod_port(program, 16384)
            for source in attackers(port.places(), "10.5"):
                self.assertIsNotNone(tickets.admit(port, source))
            logged(program)
            ask = asking(program, port, tickets, rate)
            self.assertEqual(ask(int(rate * window)), int(rate * window))
            runs[rate] = (program, port, ask)
        fastest = dict((rate, math.inf) for rate in runs)
        for _ in range(3):
            for rate, (program, port, ask) in runs.items():
                started = time.perf_counter()
                self.assertEqual(ask(20000), 20000)
                fastest[rate] = min(fastest[rate], time.perf_counter() - started)
        for rate, (program, port, ask) in runs.items():
            self.assertGreater(len(port.line), rate * window * 0.99)
            self.assertEqual(port.held, 256)
        self.assertLess(fastest[64000], 5 * fastest[500], fastest)

    def test_a_free_place_is_kept_for_the_first_in_line_as_long_as_it_asks(self):
        # Every place is some source's only link, held since 0 s.  Sources
        # ask, one keeps asking, one stops; two holders let their links go.
        # Their places are kept for them, who came first: one comes back
        # and takes its place.  The other place is kept for the holder gone
        # until LINE_WINDOW has passed, then goes to the source that asked
        # first and went on asking, not to those that stopped.
        program = h.load_program()
        clock = h.use_clock(program)
        window = program["LINE_WINDOW"]
        port, tickets = pod_port(program, 16384)
        holders = [tickets.admit(port, source) for source in attackers(256, "10.5")]
        h0, h1 = holders[0].source, holders[1].source
        lines = logged(program)
        # (seconds in, source, whether it is given a place; None: the
        # source lets its link go)
        gone = 1.3 + window
        steps = ([(1.0, "w1", False), (1.1, "w2", False), (1.2, "once", False),
                  (1.3, h0, None), (1.3, h1, None),
                  (1.4, "new1", False), (1.5, "w1", False), (1.6, h1, True), (1.7, "w2", False)]
                 + [(at / 2, "w1", False) for at in range(4, int(gone * 2))]
                 + [(gone + 0.01, "new2", False), (gone + 0.02, "w1", True), (gone + 0.1, "w2", False)])
        begun = clock[0]
        outcomes = []
        for at, source, expected in steps:
            clock[0] = begun + at
            if expected is None:
                tickets.end(tickets.of(source)[0])
            else:
                outcomes.append((at, source, tickets.admit(port, source) is not None))
        self.assertEqual(outcomes, [(at, source, expected) for at, source, expected in steps
                                    if expected is not None])
        self.assertIn("port pod:22 keeps its 2 free places for the 6 sources waiting for one: "
                      "refused one from new1", lines)
        self.assertIn("port pod:22 is full: every one of its 256 places is some source's only "
                      "link: refused one from w2 (4 times)", lines)
        self.assertEqual(port.held, 256)
        self.assertEqual(tickets.only_links_closed, [])


# What a pod port gives one source, and the places it has, at each
# open-file limit the tests run both relays at.
QUOTA = {1024: 7, 16384: 64}
OWN_PLACES = {1024: 31, 16384: 256}


def holding(socks):
    """How many of `socks` each source address holds established."""
    return collections.Counter(sock.getsockname()[0] for sock in socks
                               if sock.fileno() >= 0 and tcp_state(sock) == ESTABLISHED)


class PairTest(unittest.TestCase):
    """The tailnet stand-in for a cluster relay and a home, and the agent
    holding every connection it is given on AGENT_PORTS."""

    AGENT_PORTS = HELD_PORTS + (FREE_PORT,)

    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(8192)

    def setUp(self):
        self.work = h.workdir()
        self.cleanup = []
        self.socks = []
        tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP])
        self.cleanup.append(tailnet.close)
        for port in self.AGENT_PORTS:
            self.cleanup.append(h.EchoService(h.AGENT_IP, port).close)

    def tearDown(self):
        for sock in self.socks:
            sock.close()
        for step in reversed(self.cleanup):
            step()

    def with_pairs(self, limits, case):
        """Runs `case(cluster, home, nofile)` against a pair of relays at
        each open-file limit of `limits` in turn, each a subtest; its
        connections and the pair end with it."""
        for nofile in limits:
            with self.subTest(nofile=nofile):
                cluster, home = start_pair(self.work, nofile, self.cleanup)
                try:
                    case(cluster, home, nofile)
                finally:
                    for sock in self.socks:
                        sock.close()
                    self.socks = []
                    cluster.stop()
                    home.stop()


class SourceSharesTest(PairTest):
    """The cluster relay and the home, linked across the tailnet stand-in."""

    def start_pair(self, nofile):
        return start_pair(self.work, nofile, self.cleanup)

    def link(self, port, timeout, source=CONTROLLER):
        sock = link(port, timeout, source)
        if sock is not None:
            self.socks.append(sock)
        return sock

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
        program = h.load_program()
        window = program["LINE_WINDOW"]
        for nofile in (1024, 16384):
            cluster, home = self.start_pair(nofile)
            # What linking takes here and now, with nothing in the way.
            started = time.monotonic()
            for port in (FREE_PORT,) + HELD_PORTS:
                self.assertTrue(self.controller_links(port, h.ROLE_WAIT, h.ROLE_WAIT))
            baseline = (time.monotonic() - started) / 3
            self.close_all(self.socks)
            quota = QUOTA[nofile]
            for _, addresses, each in (case for case in cases if case[0] == nofile):
                with self.subTest(nofile=nofile, addresses=addresses, each=each):
                    sources = attackers(addresses)
                    held = dict((port, flood([(h.POD_IP, port)], each, sources)) for port in HELD_PORTS)
                    before = dict((port, holding(socks)) for port, socks in held.items())
                    asked = addresses * min(each, quota)
                    for port in HELD_PORTS:
                        count = sum(before[port].values())
                        # The attack holds what the port's bounds let it: a
                        # quarter of its places per address, every place, and
                        # the home refuses none of the links.
                        self.assertEqual(count, min(asked, OWN_PLACES[nofile]), (port, before))
                        self.assertLessEqual(max(before[port].values()), quota)
                    for port in HELD_PORTS:
                        count = sum(before[port].values())
                        full = count == OWN_PLACES[nofile]
                        only_links = full and max(before[port].values()) == 1
                        left = []
                        if only_links:
                            # More addresses than places, each holding one:
                            # the controller waits in line until one frees.
                            self.assertFalse(self.controller_links(port, 1, 0.5 + baseline))
                            self.assertRegex(cluster.log(), r"port {}:{} is full: every one of its \d+ places is "
                                             "some source's only link".format(re.escape(h.POD_IP), port))
                            sock = next(sock for sock in held[port] if tcp_state(sock) == ESTABLISHED)
                            left.append(sock.getsockname())
                            sock.close()
                        self.assertTrue(self.controller_links(port, 2 + window * bool(left) + 3 * baseline,
                                                              1 + baseline),
                                        (port, before[port], cluster.log()[-1500:], home.log()[-1500:]))
                        # No address lost its only link but the one that let
                        # it go; on a full port the controller took the place
                        # of the newest link of an address holding most.
                        after = holding(held[port])
                        self.assertEqual([source for source in before[port] if not after[source]],
                                         [source for source, _ in left])
                        self.assertEqual(sum(after.values()), count - full, port)
                    for socks in held.values():
                        self.close_all(socks)
                    self.close_all(self.socks)
                    # Every connection gone, through both relays.
                    for port in HELD_PORTS:
                        h.wait_until(lambda: not established(cluster, h.POD_IP, port)
                                     and not established(home, h.TAILNET_SIDE, port),
                                     h.ROLE_WAIT, "port {} to empty".format(port))
                    # No address of the case waits in line for the next.
                    time.sleep(window)
            self.assertNotIn("Traceback", cluster.log() + home.log())
            cluster.stop()
            home.stop()


def start_pair(work, nofile, cleanup):
    """A cluster relay and a home relay, each with `nofile` open files,
    linked across the tailnet stand-in."""
    name = "-{}".format(nofile)
    cluster = h.Role(work, "cluster", h.cluster_env(os.path.join(work, "cs" + name)),
                     name="cluster" + name, nofile=nofile, fakes={
                         "peers.json": {"n1": {"HostName": h.HOME_NAME,
                                               "TailscaleIPs": [h.HOME_TAILNET_IP]}}})
    cleanup.append(cluster.stop)
    home = h.Role(work, "home", h.home_env(os.path.join(work, "hs" + name)),
                  name="home" + name, nofile=nofile, fakes={
                      "peers.json": {"n1": {"HostName": h.CLUSTER_NAME,
                                            "TailscaleIPs": [h.CLUSTER_TAILNET_IP]}}})
    cleanup.append(home.stop)
    cluster.wait_log("joined tailnet")
    home.wait_log("joined tailnet")
    h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, 8092), h.ROLE_WAIT, "home listeners")
    return cluster, home


def link(port, timeout, source=CONTROLLER):
    """A connection from the controller's address, or `source`, to a pod
    port that the agent echoes through, or None."""
    sock = socket.socket()
    try:
        sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect((h.POD_IP, port))
        payload = os.urandom(2000)
        if h.echo(sock, payload, timeout) == payload:
            return sock
    except OSError:
        pass
    sock.close()
    return None


def socket_inodes(role):
    """The inodes of the sockets the role holds."""
    inodes = set()
    fd_dir = "/proc/{}/fd".format(role.process.pid)
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def table_address(address, port):
    return "{}:{:04X}".format("".join("{:02X}".format(b) for b in reversed(socket.inet_aton(address))), port)


def established(role, address, port):
    """How many connections the role holds on address:port."""
    inodes = socket_inodes(role)
    local = table_address(address, port)
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] != "0A" and fields[9] in inodes:
                count += 1
    return count


def dialled(role, address, port):
    """How many of the role's connections go to address:port, in any state:
    one the peer has reset leaves the table while its descriptor is held,
    the one it dialled stays."""
    inodes = socket_inodes(role)
    remote = table_address(address, port)
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f.readlines()[1:]
                   if line.split()[2] == remote and line.split()[9] in inodes)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
