"""Floods from anyone in the cluster, relayed to the home sidecar: each
listener holds a bounded number of connections and closes the rest at once,
so the other ports and the links already made keep working, and the home's
descriptors and memory stay within bounds."""

import errno
import hashlib
import hmac
import json
import os
import re
import socket
import time
import unittest

import relay_harness as h

NONCE = "nonce-0123456789"
TOKEN = hmac.new(NONCE.encode(), b"mv-dpod-home-link/v1", hashlib.sha256).digest()
CLUSTER_NOFILE = 4096
HOME_NOFILE = 1024
CONTROLLER_PORTS = (22, 7681, 8080, 8090, 8091, 8092)
# What a relayed connection may cost the home: its two relay chunks
# (16 KiB, one per direction), its sockets, tasks and the allocator's slack.
CONNECTION_BYTES = 96 * 1024
# The sidecar's memory cap is 256 MiB, tailscaled's share included.
HOME_MEMORY_KIB = 64 * 1024
ESTABLISHED, SYN_SENT = 1, 2
# Cluster addresses other than the controller's, to flood from: more than
# it takes to fill a pod port, each holding a small part of it.
SOURCES = ["127.0.1.{}".format(n) for n in range(1, 17)]
CONTROLLER = "127.0.2.1"


def tcp_state(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def settled(socks, quiet=0.75, timeout=h.ROLE_WAIT):
    """Waits until every connection of a flood has been set up and no more
    of them are being closed; returns how many the far end holds open.  The
    state is read without reading what the far end sent."""
    last, since = None, time.monotonic()
    deadline = time.monotonic() + timeout
    while True:
        states = [tcp_state(sock) for sock in socks]
        held = states.count(ESTABLISHED)
        if SYN_SENT in states or held != last:
            last, since = held, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return held
        if time.monotonic() > deadline:
            raise AssertionError("the flood did not settle")
        time.sleep(0.1)


def flood(targets, count, sources=(None,)):
    """`count` silent connections to each target, from each of `sources`
    (addresses to connect from), in batches that the listeners' queues take
    whole: beyond them the kernel would keep connections half made for
    seconds, whatever the relay does."""
    socks = []
    for start in range(0, count, 100):
        batch = [h.connect_quietly(host, port, source=source)
                 for host, port in targets for source in sources
                 for _ in range(min(100, count - start))]
        socks += batch
        settled(batch)
    return socks


def push(socks, size, timeout=20):
    """Sends up to `size` bytes on each connection, never reading, until all
    of it is sent or nothing has moved for a second."""
    data = os.urandom(65536)
    sent = dict((sock, 0) for sock in socks)
    deadline = time.monotonic() + timeout
    moved = time.monotonic()
    while time.monotonic() - moved < 1 and time.monotonic() < deadline:
        for sock, done in sent.items():
            if done >= size:
                continue
            try:
                count = sock.send(data[:size - done])
            except BlockingIOError:
                continue
            except OSError:
                sent[sock] = size
                continue
            sent[sock] = done + count
            moved = time.monotonic()
        if all(done >= size for done in sent.values()):
            break
        time.sleep(0.01)


def held_by_log(log, listener):
    """The count of connections the relay said a listener held when it
    closed a new one (a pod port, when it was full), or None when it closed
    none there."""
    counts = re.findall(r"\[home-relay\] (?:{0} holds (\d+) connections: closed a new one|"
                        r"port {0} is full: [^\n]* of its (\d+) places)".format(re.escape(listener)), log)
    return int("".join(counts[-1])) if counts else None


class ClusterFloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(8192)

    def setUp(self):
        self.work = h.workdir()
        self.cleanup = []
        self.socks = []
        self.tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP])
        self.cleanup.append(self.tailnet.close)
        # The agent and the cluster services hold every connection they get.
        self.agent = {}
        for port in CONTROLLER_PORTS:
            self.agent[port] = h.EchoService(h.AGENT_IP, port)
            self.cleanup.append(self.agent[port].close)
        for port in (80, 6379):
            self.cleanup.append(h.EchoService(h.SERVICES_IP, port).close)
        cluster_env = h.cluster_env(
            os.path.join(self.work, "cluster-state"), DPOD_HOME_EXPORT_ENV="API_URL,CACHE_URL",
            API_URL="http://api.ns.svc.cluster.local/",
            CACHE_URL="redis://cache.ns.svc.cluster.local:6379")
        self.cluster = h.Role(self.work, "cluster", cluster_env, nofile=CLUSTER_NOFILE, fakes={
            "peers.json": {"n1": {"HostName": h.HOME_NAME, "TailscaleIPs": [h.HOME_TAILNET_IP]}}})
        self.cleanup.append(self.cluster.stop)
        self.cluster.wait_log("joined tailnet")
        self.home = h.Role(
            self.work, "home", h.home_env(os.path.join(self.work, "home-state")), nofile=HOME_NOFILE,
            fakes={"peers.json": {"n1": {"HostName": h.CLUSTER_NAME,
                                         "TailscaleIPs": [h.CLUSTER_TAILNET_IP]}}})
        self.cleanup.append(self.home.stop)
        self.home.wait_log("serving bootstrap")
        self.forwards = json.loads(h.get_bootstrap(h.SIDECAR_IP, NONCE)[2])["forwards"]
        self.assertEqual(len(self.forwards), 2)

    def tearDown(self):
        for sock in self.socks:
            sock.close()
        for step in reversed(self.cleanup):
            step()

    def link(self, host, port):
        """An established connection, shown to work."""
        sock = socket.create_connection((host, port), timeout=10)
        self.socks.append(sock)
        self.assertEqual(h.echo(sock, b"hello"), b"hello")
        return sock

    def works(self, host, port, source=None):
        try:
            with socket.create_connection((host, port), timeout=10,
                                          source_address=(source, 0) if source else None) as sock:
                payload = os.urandom(3000)
                return h.echo(sock, payload) == payload
        except OSError:
            return False

    def test_a_flood_on_the_pod_ssh_port_leaves_the_other_ports_and_the_links_made_working(self):
        ssh = self.link(h.POD_IP, 22)
        web = self.link(h.POD_IP, 8080)
        home_pid = self.home.process.pid
        rss_before = h.memory_kib(home_pid)[0]
        descriptors = h.Sampler(home_pid)
        self.cleanup.append(descriptors.stop)
        # From as many addresses as it takes to fill the port, each one's
        # part of it being small.
        connections = flood([(h.POD_IP, 22)], 100, SOURCES)
        self.socks += connections

        self.assertTrue(self.works(h.POD_IP, 8080))
        self.assertTrue(self.works(h.SIDECAR, self.forwards[0]))
        self.assertEqual(h.echo(ssh, b"during"), b"during")
        self.assertEqual(h.echo(web, b"during"), b"during")
        # The pod's port 22 holds a bounded number; every other connection
        # was closed at once, and so counted in the log.
        held = settled(connections)
        cluster_held = held_by_log(self.cluster.log(), h.POD_IP + ":22")
        self.assertIsNotNone(cluster_held, self.cluster.log())
        self.assertLessEqual(held, cluster_held - 1)  # and the ssh link
        self.assertLess(len(self.cluster.log_lines()), 40, self.cluster.log())
        # The home holds what the cluster relays, no more.
        h.wait_until(lambda: self.agent[22].held <= cluster_held, h.ROLE_WAIT,
                     "the agent's port 22 to hold no more than the cluster relays")
        most_fds = descriptors.stop()
        rss, peak = h.memory_kib(home_pid)
        # Its port 22 holds 140 links at most at 1,024 open files.
        self.assertLess(most_fds, HOME_NOFILE // 2)
        self.assertLess(peak - rss_before, cluster_held * CONNECTION_BYTES // 1024)

        for sock in connections:
            sock.close()
        h.wait_until(lambda: self.works(h.POD_IP, 22), h.ROLE_WAIT, "the pod's port 22 to work again")
        self.assertEqual(h.echo(ssh, b"after"), b"after")
        self.assertTrue(self.works(h.POD_IP, 8080))
        self.assertNotIn("Traceback", self.cluster.log() + self.home.log())

    def test_one_address_holding_all_it_can_leaves_every_port_to_the_controller(self):
        attacker = SOURCES[0]
        pod_ports = [(h.POD_IP, port) for port in CONTROLLER_PORTS]
        idle = flood(pod_ports, 100, [attacker])
        self.socks += idle
        held = settled(idle)
        # And it goes on opening new ones while the controller comes and goes.
        again = h.Flood(pod_ports, 300, source=attacker)
        self.cleanup.append(again.stop)
        for round_ in range(3):
            for port in CONTROLLER_PORTS:
                self.assertTrue(self.works(h.POD_IP, port, source=CONTROLLER), (round_, port))
            time.sleep(0.3)
        self.assertGreater(again.stop()["closed"], 0)
        # Each port held a small part of what it relays for the attacker and
        # refused the rest, counted in the log.
        log = self.cluster.log()
        refused = dict((int(port), int(count)) for port, count in re.findall(
            r"\[home-relay\] {}:(\d+) holds (\d+) connections from {}: refused a new one"
            .format(re.escape(h.POD_IP), re.escape(attacker)), log))
        self.assertEqual(sorted(refused), sorted(CONTROLLER_PORTS), log)
        self.assertEqual(set(refused.values()), {held // len(CONTROLLER_PORTS)}, log)
        self.assertLessEqual(held // len(CONTROLLER_PORTS), h.load_program()["CONTROLLER_PORT_LINKS"] // 4)
        self.assertIn(" times)", log)
        self.assertLess(len(self.cluster.log_lines()), 100, log)

    def test_a_flood_on_every_port_that_sends_and_never_reads_stays_within_bounds(self):
        ssh = self.link(h.POD_IP, 22)
        service = self.link(h.SIDECAR, self.forwards[0])
        home_pid = self.home.process.pid
        rss_before = h.memory_kib(home_pid)[0]
        fds_before = h.open_fds(home_pid)
        descriptors = h.Sampler(home_pid)
        self.cleanup.append(descriptors.stop)
        # Every port either relay listens on: the pod's, the agent's private
        # network's, and the tailnet's (without the token).
        targets = [(h.POD_IP, port) for port in CONTROLLER_PORTS]
        targets += [(h.SIDECAR_IP, port) for port in self.forwards + [19999]]
        targets += [(h.TAILNET_SIDE, port) for port in CONTROLLER_PORTS + tuple(self.forwards) + (19999,)]
        connections = flood(targets, 100)
        self.socks += connections
        push(connections, 1 << 20)
        settled(connections)

        self.assertEqual(h.echo(ssh, b"during"), b"during")
        self.assertEqual(h.echo(service, b"during"), b"during")
        most_fds = descriptors.stop()
        rss, peak = h.memory_kib(home_pid)
        # Well within the descriptor limit, and a bounded cost per connection.
        self.assertLess(most_fds, HOME_NOFILE - 64)
        self.assertGreater(most_fds, HOME_NOFILE // 4, "the flood reached the home")
        relayed = (most_fds - fds_before) // 2
        self.assertLess(peak - rss_before, relayed * CONNECTION_BYTES // 1024)
        self.assertLess(peak, HOME_MEMORY_KIB)

        for sock in connections:
            sock.close()
        for host, port in ((h.POD_IP, 8080), (h.POD_IP, 22), (h.SIDECAR, self.forwards[1])):
            h.wait_until(lambda: self.works(host, port), h.ROLE_WAIT,
                         "{}:{} to work again".format(host, port))
        self.assertEqual(h.get_bootstrap(h.SIDECAR_IP, NONCE)[0], "200 OK")
        self.assertEqual(h.echo(ssh, b"after"), b"after")
        self.assertEqual(h.echo(service, b"after"), b"after")
        for role in (self.cluster, self.home):
            self.assertLess(len(role.log_lines()), 150, role.log())
            self.assertNotIn("Traceback", role.log())

    def test_running_out_of_descriptors_closes_nothing_of_another_listener(self):
        cases = [
            # The home's port 22 asks for the token as 8080 does.
            ("home", self.home, (h.TAILNET_SIDE, 22), (h.TAILNET_SIDE, 8080),
             lambda sock: (sock.sendall(TOKEN), self.assertEqual(h.echo(sock, b"hello"), b"hello"))),
            # The pod's port 22 asks for nothing; the bootstrap port for the nonce.
            ("cluster", self.cluster, (h.POD_IP, 22), (h.TAILNET_SIDE, 19999),
             lambda sock: self.assertIn(b"200 OK", h.send_and_read(sock, (
                 "GET /bootstrap HTTP/1.1\r\nx-dpod-home-nonce: {}\r\n\r\n".format(NONCE)).encode()))),
        ]
        for name, role, flooded, waiting_at, finish in cases:
            with self.subTest(role=name):
                pid = role.process.pid
                waiting = socket.create_connection(waiting_at, timeout=10)
                self.socks.append(waiting)
                time.sleep(0.3)  # accepted, its token or nonce not yet sent
                with h.descriptor_limit(pid, h.open_fds(pid)):
                    self.socks += [h.connect_quietly(*flooded) for _ in range(30)]
                    role.wait_log("accept failed: [Errno {}] ".format(errno.EMFILE))
                    time.sleep(0.5)
                    self.assertEqual(tcp_state(waiting), ESTABLISHED)
                waiting.settimeout(10)
                finish(waiting)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
