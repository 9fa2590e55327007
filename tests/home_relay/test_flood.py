"""A tailnet member that opens connections and never shows the link token:
the relay keeps a bounded number of them on each port, closing the oldest of
that port alone, so that a genuine client on another port is never pushed
out, and one on the flooded port has as long as the descriptors allow to
send its token; its genuine connections go on working, and its log stays
small, even once it runs out of descriptors."""

import errno
import hashlib
import hmac
import os
import re
import resource
import socket
import time
import unittest

import relay_harness as h

NONCE = "nonce-0123456789"
TOKEN = hmac.new(NONCE.encode(), b"mv-dpod-home-link/v1", hashlib.sha256).digest()
CONTROLLER_PORTS = (22, 7681, 8080, 8090, 8091, 8092)
# The open-file limit the home raises its soft limit to, at most.
RAISED_NOFILE = 16384
# How long a connection may owe the token.
TOKEN_WAIT = 10


def late_client(port, delay, pieces=1, within=None):
    """Connects to the home's tailnet side, waits `delay` seconds (or, for a
    function, until it returns, called once connected), then sends the token
    (in `pieces` spread over the next 0.8 s, a slow peer's way) and a
    payload; whether the agent's answer came back whole.  With
    `within`, a client that did not link and whose token went out later than
    that many seconds after it connected gives None: a busy machine made it
    late, and the relay promised it nothing."""
    payload = os.urandom(500)
    connected = sent = None
    try:
        with socket.create_connection((h.TAILNET_SIDE, port), timeout=15) as sock:
            connected = time.monotonic()
            if callable(delay):
                delay()
            else:
                time.sleep(delay)
            step = -(-len(TOKEN) // pieces)
            for start in range(0, len(TOKEN), step):
                if start:
                    time.sleep(0.8 / (pieces - 1))
                sock.sendall(TOKEN[start:start + step])
            sent = time.monotonic()
            if h.send_and_read(sock, payload).endswith(b"\n" + payload):
                return True
    except OSError:
        sent = sent or time.monotonic()
    if within is not None and connected is not None and sent - connected > within:
        return None
    return False


def late_clients(cases, spacing=0.03, within=None):
    """Runs late_client for each (port, delay, pieces) at once, each started
    `spacing` seconds after the last; the outcomes, in the cases' order.  A
    port may be a function, which names it as the client starts."""
    def client(port, delay, pieces):
        return lambda: late_client(port() if callable(port) else port, delay, pieces, within)
    return h.staggered([client(*case) for case in cases], spacing)


class FloodFixture(unittest.TestCase):
    """A home on its own, the agent's services, and the floods and clients of a test."""

    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(4096)

    def setUp(self):
        self.work = h.workdir()
        self.agent_web = h.ReplyService(h.AGENT_IP, 8080, "agent-web")
        self.agent_ssh = h.ReplyService(h.AGENT_IP, 22, "agent-ssh")
        self.agent_others = [h.ReplyService(h.AGENT_IP, port, "agent-{}".format(port))
                             for port in CONTROLLER_PORTS if port not in (22, 8080)]
        self.socks = []
        self.floods = []
        self.home = None

    def tearDown(self):
        for flood in self.floods:
            flood.stop()
        for sock in self.socks:
            sock.close()
        if self.home is not None:
            self.home.stop()
        for service in [self.agent_web, self.agent_ssh] + self.agent_others:
            service.close()

    def flood(self, targets, rate, period=0, burst=0):
        flood = h.Flood(targets, rate, period=period, burst=burst)
        self.floods.append(flood)
        return flood

    def stop_flood(self, flood):
        """Ends the flood and checks that it came at about the rate asked for
        and that the relay closed part of it."""
        status = flood.stop()
        self.assertGreater(status["closed"], 0, status)
        return status

    def start_home(self, nofile):
        """Starts the home, in place of the one started before, if any: a
        fresh one, which joins the tailnet anew."""
        if self.home is not None:
            self.home.stop()
        started = len([name for name in os.listdir(self.work) if name.startswith("home")])
        name = "home-{}".format(started) if started else "home"
        self.home = h.Role(self.work, "home", h.home_env(os.path.join(self.work, name + "-state")),
                           name=name, nofile=nofile)
        self.home.wait_log("joined tailnet")
        h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, 8092), h.ROLE_WAIT, "home listeners")

    def genuine(self, port, payload):
        sock = socket.create_connection((h.TAILNET_SIDE, port), timeout=15)
        self.socks.append(sock)
        sock.sendall(TOKEN + payload)
        sock.shutdown(socket.SHUT_WR)
        return sock

    def start_raised_home(self):
        """The home given a soft limit of 1,024 and a hard one it may raise
        the soft one to."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < RAISED_NOFILE:
            self.skipTest("a hard open-file limit of {} leaves no room".format(hard))
        self.start_home(nofile=(1024, RAISED_NOFILE))


class FloodTest(FloodFixture):
    def test_genuine_connections_all_succeed_beside_a_flood(self):
        self.start_home(nofile=256)
        genuine = []
        flood = []
        # Each genuine connection has sent its token before the next part of
        # the flood starts; silent ones and ones that stop one byte short.
        for round_ in range(20):
            for i in range(30):
                port = (8080, 22, 8091)[i % 3]
                flood.append(h.connect_quietly(h.TAILNET_SIDE, port, TOKEN[:31] if i % 2 else b""))
            port, name = ((8080, b"agent-web"), (22, b"agent-ssh"))[round_ % 2]
            payload = os.urandom(1000 + round_)
            genuine.append((self.genuine(port, payload), name + b"\n" + payload))
        self.socks.extend(flood)
        for sock, expected in genuine:
            self.assertEqual(h.read_to_end(sock), expected)
        # Each port keeps a part of the home's 256 descriptors.
        h.wait_until(lambda: sum(not h.closed_by_peer(s) for s in flood) < 128, h.ROLE_WAIT,
                     "the relay to close all but a part of the flood connections")
        self.assertEqual(self.agent_web.connections + self.agent_ssh.connections, len(genuine))
        log = self.home.log()
        self.assertLess(len(log), 2000, log)
        self.assertNotIn("Traceback", log)

    def test_a_flood_on_one_port_never_closes_a_connection_waiting_on_another(self):
        # 1,024 descriptors, as a container is given by default: a flood of
        # 4,000 connections a second fills what port 8080 may hold within
        # a tenth of a second, over and over.
        self.start_home(nofile=1024)
        delays = (0.02, 0.05, 0.1, 0.2)
        for rate in (1000, 2000, 4000):
            with self.subTest(rate=rate):
                flood = self.flood([(h.TAILNET_SIDE, 8080)], rate)
                flood.wait_closing()
                outcomes = late_clients([(22, delay, 1) for delay in delays for _ in range(8)])
                status = self.stop_flood(flood)
                # A busy machine slows the flooder too: at half its rate it still fills
                # the port's share many times a second.
                self.assertGreater(status["opened"], rate * status["seconds"] * 0.5, status)
                table = dict((delay, outcomes[i * 8:i * 8 + 8].count(True))
                             for i, delay in enumerate(delays))
                self.assertEqual(table, dict((delay, 8) for delay in delays), status)
        log = self.home.log()
        self.assertLess(len(log), 2000, log)
        self.assertNotIn("Traceback", log)

    def test_on_the_flooded_port_a_genuine_client_has_a_second_for_its_token(self):
        self.start_raised_home()
        self.assertIn("[home-relay] open files: soft limit {0} (was 1024, hard limit {0}), "
                      "{0} shared out".format(RAISED_NOFILE), self.home.log())
        pid = self.home.process.pid
        rss_before = h.memory_kib(pid)[0]
        descriptors = h.Sampler(pid)
        flood = self.flood([(h.TAILNET_SIDE, 22)], 4000)
        flood.wait_closing()
        # Clients that send the token late, and slow ones that send it in
        # pieces over 0.8 s, once the flood has filled the port.  Each whose
        # token went out within the second links; a busy machine may make a
        # few late, never most.
        cases = [(22, delay, 1) for delay in (0.2, 0.5, 0.9) for _ in range(8)]
        cases += [(22, 0.1, 4)] * 8
        outcomes = late_clients(cases, spacing=0.05, within=1)
        status = self.stop_flood(flood)
        waiting = descriptors.stop()
        # A busy machine slows the flooder too: at half its rate, the port's
        # share and the whole lent half (4,758 descriptors) still fill within
        # 2.4 s, a quarter of the full wait, so the relay must still cut waits
        # short, which the peak of descriptors held shows.
        self.assertGreater(status["opened"], 2000 * status["seconds"], status)
        self.assertNotIn(False, outcomes, list(zip(cases, outcomes)))
        self.assertGreaterEqual(outcomes.count(True), len(cases) * 3 / 4, list(zip(cases, outcomes)))
        # The port held thousands of connections owing the token, at a
        # small cost each: the peak of memory against the peak of them.
        self.assertGreater(waiting, 4000)
        self.assertLess(h.memory_kib(pid)[1] - rss_before, waiting * 4)
        # Once the flood is gone the other ports work as before.
        self.assertEqual(h.read_to_end(self.genuine(8080, b"after")), b"agent-web\nafter")

    def test_a_slow_flood_past_the_share_leaves_a_slow_peer_the_full_token_wait(self):
        # (open-file limits, port 22's share of them, flood rate): the flood
        # goes past the share within seconds, yet in the ten seconds a
        # connection may owe its token it fills less than most of the lent
        # half (238 descriptors of 1,024, 4,078 of 16,384).
        cases = [(1024, 39, 15), ((1024, RAISED_NOFILE), 679, 250)]
        for nofile, share, rate in cases:
            with self.subTest(nofile=nofile):
                if isinstance(nofile, tuple):
                    self.start_raised_home()
                else:
                    self.start_home(nofile)
                flood = self.flood([(h.TAILNET_SIDE, 22)], rate)
                h.wait_until(lambda: flood.status()["open"] >= share + rate, h.ROLE_WAIT,
                             "the flood to go past port 22's share")
                # Peers whose round trip takes seconds: the token 3 s after
                # connecting, whole or in pieces up to 3.3 s.  One whose
                # token a busy machine sent only once most of its wait was
                # over is not counted.
                outcomes = late_clients([(22, 3, 1)] * 4 + [(22, 2.5, 4)] * 2, spacing=0.1,
                                        within=TOKEN_WAIT - 1)
                status = flood.stop()
                self.assertNotIn(False, outcomes, (outcomes, status, self.home.described()))
                self.assertGreaterEqual(outcomes.count(True), len(outcomes) * 3 / 4, (outcomes, status))
                # The port held every connection of the flood for its whole
                # wait: a test the machine slowed down may outlast the wait
                # of the flood's first connections, which then end, never
                # sooner.
                self.assertEqual(h.closed_before(status, TOKEN_WAIT), 0, status)
                self.assertGreater(status["open"], share + 3 * rate, status)
                self.assertNotIn("Traceback", self.home.log())

    def test_a_flood_on_every_port_at_once_leaves_the_links_made_working(self):
        self.start_home(nofile=1024)
        links = []
        for port in CONTROLLER_PORTS:
            for _ in range(2):
                sock = socket.create_connection((h.TAILNET_SIDE, port), timeout=15)
                self.socks.append(sock)
                sock.sendall(TOKEN + b"made ")
                links.append(sock)
        # Proven and relayed: the agent has every one of them.
        services = [self.agent_web, self.agent_ssh] + self.agent_others
        h.wait_until(lambda: sum(s.connections for s in services) == len(links), h.ROLE_WAIT,
                     "the agent to have every link")
        flood = self.flood([(h.TAILNET_SIDE, port) for port in CONTROLLER_PORTS], 2000)
        flood.wait_closing(1000)
        # New clients on every port, and half of the links, during the flood.
        outcomes = late_clients([(port, 0, 1) for port in CONTROLLER_PORTS for _ in range(4)])
        during = [h.send_and_read(sock, b"during") for sock in links[0::2]]
        status = self.stop_flood(flood)
        after = [h.send_and_read(sock, b"after") for sock in links[1::2]]
        self.assertEqual(outcomes.count(True), len(outcomes), status)
        for port, answer in zip(CONTROLLER_PORTS, during):
            self.assertTrue(answer.endswith(b"\nmade during"), (port, answer))
        for port, answer in zip(CONTROLLER_PORTS, after):
            self.assertTrue(answer.endswith(b"\nmade after"), (port, answer))
        self.assertNotIn("Traceback", self.home.log())

    def test_running_out_of_descriptors_is_logged_with_a_count_and_passes(self):
        self.start_home(nofile=256)
        # The relay shares out the descriptors it starts with and never
        # runs out by itself: a limit lowered under it has it run out.
        pid = self.home.process.pid
        with h.descriptor_limit(pid, h.open_fds(pid) + 2):
            started = time.monotonic()
            flood = [h.connect_quietly(h.TAILNET_SIDE, 8080) for _ in range(200)]
            self.socks.extend(flood)
            self.home.wait_log("[home-relay] accept failed: [Errno {}] ".format(errno.EMFILE))
            time.sleep(2)
            elapsed = time.monotonic() - started
            for sock in flood:
                sock.close()
        # Once the flood has gone the relay serves again.
        payload = os.urandom(5000)
        answer = b""
        deadline = time.monotonic() + 10
        while answer != b"agent-web\n" + payload and time.monotonic() < deadline:
            answer = h.read_to_end(self.genuine(8080, payload))
        self.assertEqual(answer, b"agent-web\n" + payload)
        log = self.home.log()
        accept_lines = [line for line in log.splitlines() if "accept failed" in line]
        counts = [int(c) for c in re.findall(r"accept failed: .* \((\d+) times\)", log)]
        # Logged at the 1st, 2nd, 4th, 8th ... failure; each failure is
        # followed by a pause, so there are few of them.
        self.assertLessEqual(len(accept_lines), 2 + max(counts or [1]).bit_length(), accept_lines)
        self.assertLessEqual(max(counts or [1]), 10 * (elapsed + 1), accept_lines)
        self.assertLess(len(log), 4000, log)
        self.assertNotIn("Traceback", log)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
