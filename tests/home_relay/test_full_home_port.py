"""A home port full of links the cluster relay has let go of, over a tailnet
that carries no reset: tailscaled passes a link let go at the cluster on to the
home as an end of sending, from a socket it keeps open and that answers every
keepalive probe.  The home port has a quarter more places than a pod port, so
once it is full, the next link the cluster relay admits there takes the place
of the home's idle link, and the controller links at once after the addresses
that filled the port have left.  A port with room keeps its quiet and
half-closed links, however long they stay so."""

import os
import signal
import socket
import time
import types
import unittest

import relay_harness as h
from test_cluster_flood import ESTABLISHED, flood
from test_source_shares import attackers, dialled, established, link, start_pair
from test_stuck_service import LongPoll, tcp_state

PORT = 8091
NOFILE = 16384
# What a pod port admits at NOFILE, and what one address holds of it; the
# home port's places, a quarter more.
PLACES = 256
QUOTA = 64
HOME_PLACES = 320
# Links the cluster relay lets go of beyond what it holds: the home's quarter.
LET_GO = HOME_PLACES - PLACES


def reset(socks):
    for sock in socks:
        h.close_with_reset(sock)


def live(socks):
    return [sock for sock in socks if sock.fileno() >= 0 and tcp_state(sock) == ESTABLISHED]


def fresh(count):
    """`count` addresses other than the holders'."""
    return attackers(count, "127.4")


class FullHomePortTest(unittest.TestCase):
    """The cluster relay and the home at the most descriptors, linked by a
    tailnet stand-in that passes a link's ends on as tailscaled does."""

    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(8192)

    def setUp(self):
        # Each step runs once the test has ended, the last added first.
        self.cleanup = types.SimpleNamespace(append=self.addCleanup)
        self.socks = []
        self.cleanup.append(lambda: reset(self.socks))
        tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP], passes_resets=False)
        self.cleanup.append(tailnet.close)
        self.cleanup.append(h.EchoService(h.AGENT_IP, 22).close)
        # Silent once its client has ended its sending, as a long poll: what
        # the home holds of a link the cluster let go of stays.
        self.service = LongPoll()
        self.cleanup.append(h.EchoService(h.AGENT_IP, PORT, self.service.hold).close)
        self.cleanup.append(self.service.answer_all)

    def pair(self):
        self.work = h.workdir()
        self.cluster, self.home = start_pair(self.work, NOFILE, self.cleanup)
        h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, PORT), h.ROLE_WAIT, "the home's port")

    def held(self):
        """The links the cluster relay holds on the pod port, and those the
        home holds to the agent's port."""
        return established(self.cluster, h.POD_IP, PORT), dialled(self.home, h.AGENT_IP, PORT)

    def wait_held(self, cluster, home):
        h.wait_until(lambda: self.held() == (cluster, home), h.ROLE_WAIT,
                     lambda: "{} links held, not {}; home log:\n{}".format(
                         self.held(), (cluster, home), self.home.log()[-1500:]))

    def open_links(self, count, sources):
        socks = flood([(h.POD_IP, PORT)], count, sources)
        self.socks += socks
        return socks

    def crowd_out(self, holders):
        # Fresh addresses take the places of the holders' newest links,
        # which the cluster relay resets both ways.
        count = len(live(holders))
        self.open_links(LET_GO // 2, fresh(2))
        self.assertEqual(len(live(holders)), count - LET_GO)
        self.wait_held(PLACES, HOME_PLACES)

    def clients_reset(self, holders):
        reset(holders)
        self.wait_held(1, PLACES)
        self.open_links(LET_GO // 2, fresh(2))
        self.wait_held(1 + LET_GO, HOME_PLACES)

    def relay_killed(self, holders):
        # Its tailscaled lives on, and ends the home's end of each link's
        # sending; the relay that replaces it admits links anew.
        os.killpg(self.cluster.process.pid, signal.SIGKILL)
        self.cluster.stop()
        self.cluster = h.Role(self.work, "cluster", h.cluster_env(os.path.join(self.work, "cs-again")),
                              name="cluster-again", nofile=NOFILE, fakes={
                                  "peers.json": {"n1": {"HostName": h.HOME_NAME,
                                                        "TailscaleIPs": [h.HOME_TAILNET_IP]}}})
        self.cleanup.append(self.cluster.stop)
        self.cluster.wait_log("joined tailnet")
        self.wait_held(0, PLACES)
        self.open_links(LET_GO // 2, fresh(2))
        self.wait_held(LET_GO, HOME_PLACES)

    def test_the_controller_links_at_once_after_a_full_home_port_is_left(self):
        # (how the cluster relay lets go of links the home holds, whether the
        # controller's link made before lives through it)
        cases = [("crowded out", self.crowd_out, True),
                 ("their clients reset", self.clients_reset, True),
                 ("the cluster relay killed", self.relay_killed, False)]
        for name, let_go, kept in cases:
            with self.subTest(name):
                self.pair()
                try:
                    self.attack_and_link(let_go, kept)
                finally:
                    reset(self.socks)
                    self.socks = []
                    self.cluster.stop()
                    self.home.stop()

    def attack_and_link(self, let_go, kept):
        before = link(PORT, 10)
        self.assertIsNotNone(before)
        self.socks.append(before)
        # Four addresses hold every other place of the pod port; the
        # last place one of them asks for is the controller's.
        holders = self.open_links(QUOTA, attackers(4))
        self.assertEqual(len(live(holders)), PLACES - 1)
        self.wait_held(PLACES, PLACES)
        let_go(holders)
        # The attack happened: the home port is full, and once the
        # addresses have left, it holds every link the cluster let go
        # of, probed every second, past many looks for a reset.
        reset(sock for sock in self.socks if sock is not before)
        self.wait_held(int(kept), HOME_PLACES)
        time.sleep(3)
        self.assertEqual(self.held(), (int(kept), HOME_PLACES))
        # The controller links at its first try, in the place of a
        # link let go of, not of its own idle one.
        sock = link(PORT, 10)
        self.assertIsNotNone(sock, self.home.log()[-1500:])
        self.socks.append(sock)
        self.assertEqual(h.echo(sock, b"again"), b"again")
        if kept:
            self.assertEqual(h.echo(before, b"still"), b"still")
        self.assertIn("port 127.0.0.1:{} is full: let go of the link idle longest, its tailnet end "
                      "ended its sending".format(PORT), self.home.log())
        self.assertEqual(self.held(), (1 + kept, HOME_PLACES))
        for role in (self.cluster, self.home):
            self.assertNotIn("Traceback", role.log())

    def test_a_port_with_room_keeps_its_quiet_and_half_closed_links(self):
        # A long poll waits for its answer, its request ended, beside idle
        # links and as many the cluster relay let go of as the home's quarter.
        self.pair()
        poll = link(PORT, 10)
        self.assertIsNotNone(poll)
        self.socks.append(poll)
        poll.shutdown(socket.SHUT_WR)
        idle = self.open_links(QUOTA, attackers(1))
        gone = self.open_links(LET_GO, fresh(1))
        self.wait_held(1 + 2 * QUOTA, 1 + 2 * QUOTA)
        reset(gone)
        self.wait_held(1 + QUOTA, 1 + 2 * QUOTA)
        # Probed every second, and far past the looks for a reset, each is
        # kept; a new link takes none of their places.
        time.sleep(3)
        sock = link(PORT, 10)
        self.assertIsNotNone(sock)
        self.socks.append(sock)
        self.assertEqual(self.held(), (2 + QUOTA, 2 + 2 * QUOTA))
        self.assertEqual(len(live(idle)), QUOTA)
        self.service.answer_all()
        poll.settimeout(10)
        self.assertEqual(h.read_to_end(poll), b"answer")
        self.assertNotIn("let go of the link", self.home.log())
        self.assertNotIn("Traceback", self.home.log())


class LetGoRuleTest(unittest.TestCase):
    """Which link a full home port lets go of, as the program counts it,
    without sockets: links held since a program's second 1000, each of
    them but those named sending at 1100, when a new one comes."""

    def test_the_link_let_go_is_the_one_idle_longest(self):
        # (case, the links named and what each heard when, as (the
        # program's second, "end" for its client's end of sending, "client"
        # or "far" for a byte from that end), the links held in all, the
        # one let go, the log's reason)
        cases = [
            ("an end of sending before a link idle longer", {"a": [(1070, "end")], "b": []},
             HOME_PLACES, "a", "its tailnet end ended its sending 30 s ago and the service has sent "
             "nothing since"),
            ("the end of sending longest ago", {"a": [(1070, "end")], "c": [(1050, "end")]},
             HOME_PLACES, "c", "its tailnet end ended its sending 50 s ago and the service has sent "
             "nothing since"),
            ("an end the service has answered since", {"a": [(1050, "end"), (1090, "far")], "b": []},
             HOME_PLACES, "b", "no byte either way for 100 s"),
            ("no end: no byte either way, the far end's counting",
             {"a": [(1060, "client")], "b": [(1090, "far")]}, HOME_PLACES, "a",
             "no byte either way for 40 s"),
            ("a port with room", {"a": [(1070, "end")], "b": []}, HOME_PLACES - 1, None, None),
        ]
        for name, named, count, let_go, reason in cases:
            with self.subTest(name):
                program = h.load_program()
                clock = h.use_clock(program)
                lines = []
                program["log"] = lambda *parts: lines.append(" ".join(str(part) for part in parts))
                program["DESCRIPTORS"].total = NOFILE
                port = program["Listener"](program["TAILNET_SIDE"], "127.0.0.1:22", 10, controller=True)
                dropped = []

                def held(label):
                    ticket = program["Ticket"](port, label)
                    ticket.cancel = lambda: dropped.append(ticket.source)
                    self.assertTrue(ticket.proven())
                    return ticket
                links = dict((label, held(label)) for label in named)
                busy = [held("busy") for _ in range(count - len(named))]
                events = sorted((at, label, what) for label, heard in named.items() for at, what in heard)
                for at, label, what in events:
                    clock[0] = at
                    {"end": lambda t: t.from_client(False), "client": lambda t: t.from_client(True),
                     "far": lambda t: t.from_far(True)}[what](links[label])
                clock[0] = 1100
                for ticket in busy:
                    ticket.from_client(True)
                held("new")
                self.assertEqual(dropped, [let_go] if let_go else [])
                self.assertEqual(port.held, min(count + 1, HOME_PLACES))
                if reason:
                    self.assertEqual(lines, ["port 127.0.0.1:22 is full: let go of the link idle longest, "
                                             + reason + ": relayed a new one"])
                else:
                    self.assertEqual(lines, [])


if __name__ == "__main__":
    h.enter_sandbox()
    # Every link is probed every second or so: keepalive alone lets none of
    # them go, the tailnet stand-in answering for the far ends.
    h.short_tcp_timers()
    unittest.main()
