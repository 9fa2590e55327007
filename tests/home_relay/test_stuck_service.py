"""An agent's service that listens but neither accepts nor reads (a dev server
stopped with Ctrl-Z): the links the cluster relay lets go of are let go at the
home too, whether the home's dial to the service still waits or went into its
queue, so that the home never holds for long what the cluster no longer does."""

import os
import socket
import struct
import time
import unittest

import relay_harness as h
from test_source_shares import established

STUCK_PORT = 8091
# Two links complete into the service's queue; the dials of the others wait.
STUCK_BACKLOG = 1
LINKS = 7  # what one address may hold on a pod port at 1,024 descriptors
# The home's dial to the agent gives up after this long on its own.
DIAL_WAIT = 20


def pair(work, cleanup):
    cluster = h.Role(work, "cluster", h.cluster_env(os.path.join(work, "cluster-state")), nofile=1024,
                     fakes={"peers.json": {"n1": {"HostName": h.HOME_NAME,
                                                  "TailscaleIPs": [h.HOME_TAILNET_IP]}}})
    cleanup.append(cluster.stop)
    home = h.Role(work, "home", h.home_env(os.path.join(work, "home-state")), nofile=1024,
                  fakes={"peers.json": {"n1": {"HostName": h.CLUSTER_NAME,
                                               "TailscaleIPs": [h.CLUSTER_TAILNET_IP]}}})
    cleanup.append(home.stop)
    cluster.wait_log("joined tailnet")
    home.wait_log("joined tailnet")
    h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, STUCK_PORT), h.ROLE_WAIT, "home listeners")
    return cluster, home


class StuckServiceTest(unittest.TestCase):
    def setUp(self):
        h.allow_descriptors(4096)
        self.cleanup = []
        work = h.workdir()
        tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP])
        self.cleanup.append(tailnet.close)
        self.echo = h.EchoService(h.AGENT_IP, 22)
        self.cleanup.append(self.echo.close)
        self.stuck = socket.socket()
        self.stuck.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.stuck.bind((h.AGENT_IP, STUCK_PORT))
        self.stuck.listen(STUCK_BACKLOG)
        self.cleanup.append(self.stuck.close)
        try:
            self.cluster, self.home = pair(work, self.cleanup)
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        for step in reversed(self.cleanup):
            try:
                step()
            except Exception:
                pass
        self.cleanup = []

    def held(self):
        return (established(self.cluster, h.POD_IP, STUCK_PORT),
                established(self.home, h.TAILNET_SIDE, STUCK_PORT))

    def test_links_the_cluster_lets_go_end_at_the_home(self):
        # A pod client that resets its link: the cluster relay lets it go at
        # once.  (One that only closes its end still waits for an answer, and
        # the cluster relay holds its link as long as the home does.)
        for ending in ("reset",):
            with self.subTest(ending=ending):
                socks = [h.connect_quietly(h.POD_IP, STUCK_PORT, b"GET / HTTP/1.1\r\n\r\n", "127.9.0.1")
                         for _ in range(LINKS)]
                try:
                    # The attack happened: every link reached the home, whose dials
                    # to the service went into its queue or wait there.
                    h.wait_until(lambda: self.held() == (LINKS, LINKS), 10,
                                 "the links held on both sides ({} now)".format(self.held()))
                finally:
                    for sock in socks:
                        if ending == "reset":
                            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        sock.close()
                started = time.monotonic()
                # Well before the home's own dial would give up, and while the
                # service still neither accepts nor reads, both sides hold none.
                h.wait_until(lambda: self.held() == (0, 0), DIAL_WAIT / 2,
                             "the links let go on both sides ({} held)".format(self.held()))
                self.assertLess(time.monotonic() - started, DIAL_WAIT / 2)
        # A genuine link beside the stuck port still works both ways.
        sock = socket.create_connection((h.POD_IP, 22), 5)
        try:
            self.assertEqual(h.echo(sock, b"ping"), b"ping")
        finally:
            sock.close()
        self.assertNotIn("never awaited", self.home.log())
        self.assertNotIn("never awaited", self.cluster.log())
        self.assertNotIn("Traceback", self.home.log())
        self.assertNotIn("Traceback", self.cluster.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
