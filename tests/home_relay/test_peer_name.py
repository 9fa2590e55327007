"""Which tailnet node a relay takes for its peer: the one node that claims
the peer's host name, and none at all while more than one claims it (the
peer gets the nonce, and any tailnet member can report any host name)."""

import asyncio
import hashlib
import hmac
import json
import os
import socket
import time
import unittest

import relay_harness as h

NONCE = "nonce-0123456789"
IMPOSTOR_IP = "100.101.0.66"
REAL_PEER = {"HostName": h.CLUSTER_NAME, "TailscaleIPs": [h.CLUSTER_TAILNET_IP],
             "Online": True, "LastSeen": "2024-01-01T00:00:00Z"}
SECOND_CLAIMS = [
    ("an online impostor seen more recently",
     {"HostName": h.CLUSTER_NAME, "TailscaleIPs": [IMPOSTOR_IP],
      "Online": True, "LastSeen": "2025-06-01T00:00:00Z"}),
    ("an offline node left behind under the name",
     {"HostName": h.CLUSTER_NAME, "TailscaleIPs": [IMPOSTOR_IP],
      "Online": False, "LastSeen": "2023-01-01T00:00:00Z"}),
    ("a node with an IPv6 address only",
     {"HostName": h.CLUSTER_NAME, "TailscaleIPs": ["fd7a::66"], "Online": True}),
]
DOCUMENT = {"protocol": 1, "env": {}, "files": [], "forwards": []}
TOKEN_LEN = 32
LINK_TOKEN = hmac.new(NONCE.encode(), h.load_program()["LINK_LABEL"], hashlib.sha256).digest()


def relayed_within(seconds):
    """How long a connection to the cluster's controller port took to come
    back from the far side, or None when the relay closed it."""
    started = time.monotonic()
    with socket.create_connection((h.POD_IP, 8080), timeout=seconds) as sock:
        sock.settimeout(seconds)
        try:
            sock.sendall(b"ping")
            answer = h.recv_exactly(sock, TOKEN_LEN + 4)
        except (ConnectionError, OSError):
            return None
    return time.monotonic() - started if answer == LINK_TOKEN + b"ping" else None


def status_runs(role):
    """(start, end) of each `tailscale status` the role's stand-in answered."""
    with open(role.fake_file("status-times")) as f:
        return [tuple(map(float, line.split())) for line in f]


def status_calls(role):
    with open(role.fake_file("calls")) as f:
        return sum(1 for line in f if '"status"' in line)


class PeerNameTest(unittest.TestCase):
    def setUp(self):
        self.work = h.workdir()
        self.tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, IMPOSTOR_IP])
        self.roles = []

    def tearDown(self):
        for role in self.roles:
            role.stop()
        self.tailnet.close()

    def start(self, role, env, name, peers):
        started = h.Role(self.work, role, env, name=name, fakes={"peers.json": peers})
        self.roles.append(started)
        return started

    def test_home_sends_its_nonce_to_no_one_while_two_nodes_claim_the_peer_name(self):
        # Whichever node the home reaches, its bootstrap request lands here.
        self.cluster_side = h.BootstrapStandIn([h.http_answer("200 OK", DOCUMENT)],
                                               host=h.TAILNET_SIDE)
        self.addCleanup(self.cluster_side.close)
        for label, second in SECOND_CLAIMS:
            with self.subTest(label):
                home = self.start("home", h.home_env(os.path.join(self.work, "state")),
                                  "home-" + label.replace(" ", "-"),
                                  {"real": REAL_PEER, "second": second})
                try:
                    home.wait_log("[home-relay] bootstrap not reachable yet: "
                                  "two tailnet nodes claim relay-cluster")
                    self.assertEqual(home.log_lines().count(
                        "[home-relay] two tailnet nodes claim relay-cluster"), 1)
                    self.assertEqual(self.tailnet.connects, [])
                    self.assertEqual(self.cluster_side.requests, [])
                    # Once the second node is gone the link comes up with the real one.
                    with open(home.fake_file("peers.json"), "w") as f:
                        json.dump({"real": REAL_PEER}, f)
                    home.wait_log("serving bootstrap")
                    self.assertIn("[home-relay] peer relay-cluster at 100.101.0.1", home.log_lines())
                    self.assertEqual(self.tailnet.connects, [(h.CLUSTER_TAILNET_IP, 19999)])
                    self.assertEqual(len(self.cluster_side.requests), 1)
                finally:
                    home.stop()  # before the next one binds the same ports
                self.tailnet.connects.clear()
                self.cluster_side.requests.clear()

    def test_cluster_relays_controller_traffic_to_no_one_while_two_nodes_claim_the_peer_name(self):
        home_peer = dict(REAL_PEER, HostName=h.HOME_NAME, TailscaleIPs=[h.HOME_TAILNET_IP])
        impostor = dict(home_peer, TailscaleIPs=[IMPOSTOR_IP], LastSeen="2025-06-01T00:00:00Z")
        cluster = self.start("cluster", h.cluster_env(os.path.join(self.work, "state")), "cluster",
                             {"real": home_peer, "impostor": impostor})
        cluster.wait_log("joined tailnet")
        h.wait_until(lambda: h.is_listening(h.POD_IP, 8080), h.ROLE_WAIT, "controller port")
        self.assertEqual(h.refused_exchange(h.POD_IP, 8080, b"hello"), b"")
        cluster.wait_log("[home-relay] dial failed: two tailnet nodes claim relay-home")
        self.assertIn("[home-relay] two tailnet nodes claim relay-home", cluster.log_lines())
        self.assertEqual(self.tailnet.connects, [])

    def test_connections_while_no_address_is_known_share_one_lookup_at_a_time(self):
        home_peer = dict(REAL_PEER, HostName=h.HOME_NAME, TailscaleIPs=[h.HOME_TAILNET_IP])
        cases = [("no node claims the name", {}),
                 ("two nodes claim it", {"real": home_peer,
                                         "second": dict(home_peer, TailscaleIPs=[IMPOSTOR_IP])})]
        for label, peers in cases:
            with self.subTest(label):
                cluster = self.start("cluster", h.cluster_env(os.path.join(self.work, "state")),
                                     "cluster-" + label.replace(" ", "-"), peers)
                try:
                    cluster.wait_log("joined tailnet")
                    h.wait_until(lambda: h.is_listening(h.POD_IP, 8080), h.ROLE_WAIT,
                                 "controller port")
                    with open(cluster.fake_file("status-delay"), "w") as f:
                        f.write("0.3")
                    started = time.monotonic()
                    # 120 connections over about 4 s, many of them waiting at once.
                    for burst in range(40):
                        socks = [socket.create_connection((h.POD_IP, 8080), timeout=10)
                                 for _ in range(3)]
                        for sock in socks:
                            with sock:
                                self.assertEqual(h.answer_or_nothing(sock), b"")
                        time.sleep(0.1)
                    elapsed = time.monotonic() - started
                    with open(cluster.fake_file("status-times")) as f:
                        runs = [tuple(map(float, line.split())) for line in f]
                    runs = [run for run in runs if run[1] > started]
                finally:
                    cluster.stop()  # before the next one binds the same ports
                # One at a time, and each answer serves for 2 s after it came.
                for (_, end), (start, _) in zip(runs, runs[1:]):
                    self.assertGreater(start, end)
                self.assertGreaterEqual(len(runs), 1)
                self.assertLessEqual(len(runs), elapsed / 2 + 2, runs)
                self.assertEqual(self.tailnet.connects, [])

    def test_a_known_address_serves_every_connection_while_a_refresh_hangs(self):
        # The far side of the home's controller port: what the tailnet
        # delivers there comes back, the link token first.
        far = h.EchoService(h.TAILNET_SIDE, 8080)
        self.addCleanup(far.close)
        self.tailnet.members.add(h.HOME_TAILNET_IP)
        home_peer = dict(REAL_PEER, HostName=h.HOME_NAME, TailscaleIPs=[h.HOME_TAILNET_IP])
        cluster = self.start("cluster", h.cluster_env(os.path.join(self.work, "state")), "cluster",
                             {"real": home_peer})
        cluster.wait_log("joined tailnet")
        h.wait_until(lambda: h.is_listening(h.POD_IP, 8080), h.ROLE_WAIT, "controller port")
        self.assertIsNotNone(relayed_within(5))
        looked_up = status_runs(cluster)[-1][1]

        # The next lookup takes 6 s, and answers that a second node claims the name.
        with open(cluster.fake_file("status-delay"), "w") as f:
            f.write("6")
        with open(cluster.fake_file("peers.json"), "w") as f:
            json.dump({"real": home_peer, "second": dict(home_peer, TailscaleIPs=[IMPOSTOR_IP])}, f)
        calls_before = status_calls(cluster)
        time.sleep(max(0, looked_up + 15.2 - time.monotonic()))  # the answer is stale now
        claimed = "[home-relay] two tailnet nodes claim relay-home"
        outcomes = []  # (seconds the connection took, relayed or not), one each 0.2 s
        deadline = time.monotonic() + h.ROLE_WAIT
        while claimed not in cluster.log() and time.monotonic() < deadline:
            started = time.monotonic()
            relayed = relayed_within(5) is not None
            outcomes.append((time.monotonic() - started, relayed))
            time.sleep(0.2)
        outcomes.append((0, relayed_within(5) is not None))
        during = [took for took, relayed in outcomes if relayed]
        # Every connection while the lookup ran was relayed at once, to the
        # address known so far; from its answer on, none is.
        self.assertGreaterEqual(len(during), 10, outcomes)
        self.assertEqual([relayed for _, relayed in outcomes],
                         [True] * len(during) + [False] * (len(outcomes) - len(during)), outcomes)
        self.assertLess(max(during), 2, outcomes)
        self.assertEqual(status_calls(cluster) - calls_before, 1)
        self.assertNotIn((IMPOSTOR_IP, 8080), self.tailnet.connects)

    def test_a_second_claim_ends_the_link_to_a_known_peer(self):
        program = h.load_program()
        lines = []
        program["log"] = lambda *parts: lines.append(" ".join(str(p) for p in parts))
        peer = asyncio.run(self.make_peer(program))
        steps = [  # (claims, address) as a lookup finds them -> address kept, contested
            ((1, "100.101.0.1"), "100.101.0.1", False),
            ((0, None), "100.101.0.1", False),
            ((2, None), None, True),
            ((2, None), None, True),
            ((1, "100.101.0.1"), "100.101.0.1", False),
        ]
        for found, address, contested in steps:
            peer.settle(*found)
            self.assertEqual((peer.address, peer.contested), (address, contested), found)
        self.assertEqual(lines, ["peer relay-cluster at 100.101.0.1",
                                 "two tailnet nodes claim relay-cluster",
                                 "peer relay-cluster at 100.101.0.1"])

    @staticmethod
    async def make_peer(program):
        return program["Peer"](h.CLUSTER_NAME)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
