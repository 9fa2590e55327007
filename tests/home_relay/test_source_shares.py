"""Many cluster addresses holding a pod port: whatever set of sources holds
it, a source with fewer than its fair share of the full port (what the port
holds, divided among the sources present) takes the place of the newest
connection of the source that holds the most, so the controller always
links; the port's bounds hold all the same."""

import asyncio
import os
import socket
import time
import unittest

import relay_harness as h
from test_cluster_flood import ESTABLISHED, flood, settled, tcp_state

CONTROLLER = "127.0.2.50"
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
        # beside a controller's link made before: every first connection of
        # a source gets in, the port never holds more than its cap, no
        # source holds more than its quarter, and the controller's link,
        # never the largest holder's newest, stays.
        program = h.load_program()

        async def scenario():
            program["DESCRIPTORS"].total = 16384
            side = program["LOCAL_SIDE"]
            port = program["Listener"](side, "pod:22", per_source=True)
            for _ in range(5):
                program["Listener"](side, "pod:other", per_source=True)
            open_tickets = set()
            link = port.admit(CONTROLLER)
            link.cancel = lambda: open_tickets.discard(link)
            open_tickets.add(link)
            for round_ in range(2):
                for n in range(100):
                    source = "10.0.{}.{}".format(round_, n)
                    for attempt in range(8):
                        ticket = port.admit(source)
                        if attempt == 0:
                            self.assertIsNotNone(ticket, source)
                        if ticket is not None:
                            ticket.cancel = lambda t=ticket: open_tickets.discard(t)
                            open_tickets.add(ticket)
                        self.assertLessEqual(port.held, PORT_CAP)
                        self.assertEqual(port.held, len(open_tickets))
                        self.assertLessEqual(max(len(held) for held in port.sources.values()),
                                             PORT_CAP // 4)
            self.assertEqual(port.held, PORT_CAP)
            self.assertIn(link, open_tickets)

        asyncio.run(scenario())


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

    def link(self, port, timeout):
        """A connection from the controller's address that the agent echoes
        through, or None."""
        sock = socket.socket()
        try:
            sock.bind((CONTROLLER, 0))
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
