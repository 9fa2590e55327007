"""An agent's service that listens but neither accepts nor reads (a dev server
stopped with Ctrl-Z): the links the cluster relay lets go of are let go at the
home too, whether the home's dial to the service still waits or went into its
queue, so that the home never holds for long what the cluster no longer does.
A service that is only slow, answering late or reading late, keeps its links
whole however the client ends its sending."""

import os
import socket
import struct
import threading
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
SLOW_PORT = 8080
# A slow service answers this long after the request, past the relays' looks
# for a reset every half second; or it holds off this long before it reads an
# upload larger than the home's send buffer and its own receive buffer (some
# 4 MB here), so that the home's send waits through several of those looks.
ANSWER_DELAY = 3
READ_DELAY = 2
UPLOAD = bytes(range(256)) * 32768  # 8 MiB
# An upload a little past those buffers: the client's end mostly reaches the
# home while the home's send still waits (how far the kernel has grown each
# buffer by then varies from run to run).
UPLOAD_WITH_END = UPLOAD[:4456448]  # 4.25 MiB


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


def answer_late(conn):
    conn.recv(16)
    time.sleep(ANSWER_DELAY)
    conn.sendall(b"answer")
    return h.read_to_end(conn)


def answer_late_to_the_end(conn):
    h.read_to_end(conn)
    time.sleep(ANSWER_DELAY)
    conn.sendall(b"answer")
    return b""


def ask_and_wait(sock):
    sock.sendall(b"ask")
    answer = h.recv_exactly(sock, 6)
    sock.shutdown(socket.SHUT_WR)
    return answer + h.read_to_end(sock)


def count_late(conn, until=None):
    """Holds off READ_DELAY, then reads to the end or to `until` bytes and
    answers with how many it read."""
    time.sleep(READ_DELAY)
    count = 0
    while until is None or count < until:
        chunk = conn.recv(65536)
        if not chunk:
            break
        count += len(chunk)
    conn.sendall(str(count).encode())
    return count


def end_first_then_count_late(conn):
    conn.sendall(b"ready")
    conn.shutdown(socket.SHUT_WR)
    time.sleep(READ_DELAY)
    return len(h.read_to_end(conn))


def upload_and_wait(sock):
    sock.sendall(UPLOAD)
    answer = sock.recv(16)
    sock.shutdown(socket.SHUT_WR)
    return answer + h.read_to_end(sock)


def read_then_upload(sock):
    ready = h.read_to_end(sock)
    return ready + h.send_and_read(sock, UPLOAD_WITH_END)


class SlowService:
    """The agent's service on a port: takes one connection and hands it to
    `serve`; what `serve` returned, or the error it met."""

    def __init__(self, host, port, serve):
        self.listening = socket.socket()
        self.listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listening.bind((host, port))
        self.listening.listen(1)
        self.outcome = None
        self.thread = threading.Thread(target=self._run, args=(serve,), daemon=True)
        self.thread.start()

    def _run(self, serve):
        try:
            conn, _ = self.listening.accept()
            with conn:
                conn.settimeout(30)
                self.outcome = serve(conn)
        except OSError as exc:
            self.outcome = exc

    def close(self):
        self.listening.close()
        self.thread.join(30)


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

    def test_slow_services_that_do_answer_or_read_keep_their_links(self):
        # Beside the stuck service, a healthy slow one: both relays' looks for
        # a reset while a send waits, and the home's wait for the service once
        # the client has ended its sending, close none of these.
        cases = [
            # name, service, client, what the service ends with, what the client gets
            ("answers after 3 s", answer_late, ask_and_wait, b"", b"answer"),
            ("answers a half-closed request after 3 s", answer_late_to_the_end,
             lambda sock: h.send_and_read(sock, b"ask"), b"", b"answer"),
            ("reads an upload late, then answers", lambda conn: count_late(conn, len(UPLOAD)),
             upload_and_wait, len(UPLOAD), str(len(UPLOAD)).encode()),
            ("reads a half-closed upload late, then answers", count_late,
             lambda sock: h.send_and_read(sock, UPLOAD), len(UPLOAD), str(len(UPLOAD)).encode()),
            ("ends its sending first, then reads a half-closed upload late",
             end_first_then_count_late, read_then_upload, len(UPLOAD_WITH_END), b"ready"),
        ]
        for name, serve, client, served, answered in cases:
            with self.subTest(name):
                service = SlowService(h.AGENT_IP, SLOW_PORT, serve)
                try:
                    with socket.create_connection((h.POD_IP, SLOW_PORT), 30) as sock:
                        self.assertEqual(client(sock), answered)
                finally:
                    service.close()
                self.assertEqual(service.outcome, served)
        self.assertNotIn("Traceback", self.home.log())
        self.assertNotIn("Traceback", self.cluster.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
