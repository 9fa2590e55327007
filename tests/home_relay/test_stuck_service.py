"""An agent's service that listens but neither accepts nor reads (a dev server
stopped with Ctrl-Z), or one silent once its client has ended its sending (a
long poll): the links the cluster relay lets go of are let go at the home too,
whether the home's dial to the service still waits or went into its queue, and
however the client ended its sending first, so that the home never holds for
long what the cluster no longer does; and the links of a relay that was killed
are let go at the other once the tailnet has ended them.  A service that is only slow, answering
late or reading late, keeps its links whole however either end ends its
sending."""

import asyncio
import os
import signal
import socket
import struct
import threading
import time
import unittest

import relay_harness as h
from test_source_shares import dialled, link, table_address

STUCK_PORT = 8091
LONG_POLL_PORT = 8090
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


# Addresses that crowd half-closed links out of the long-poll port, one link
# each: at 1,024 descriptors the port has 31 places.
PLACES = 31
CROWDING = 6


def relay(work, role, name=None):
    """A relay of `role` at 1,024 descriptors, its peer the other role."""
    name = name or role
    if role == "cluster":
        env = h.cluster_env(os.path.join(work, name + "-state"))
        peer = {"HostName": h.HOME_NAME, "TailscaleIPs": [h.HOME_TAILNET_IP]}
    else:
        env = h.home_env(os.path.join(work, name + "-state"))
        peer = {"HostName": h.CLUSTER_NAME, "TailscaleIPs": [h.CLUSTER_TAILNET_IP]}
    return h.Role(work, role, env, name=name, nofile=1024, fakes={"peers.json": {"n1": peer}})


def pair(work, cleanup):
    cluster = relay(work, "cluster")
    cleanup.append(cluster.stop)
    home = relay(work, "home")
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


def answer_in_parts(conn):
    """Events to a half-closed request, each well past the relays' looks
    for a reset."""
    h.read_to_end(conn)
    for _ in range(3):
        time.sleep(READ_DELAY)
        conn.sendall(b"event")
    return b""


def end_first_then_read_late_request(conn):
    conn.sendall(b"ready")
    conn.shutdown(socket.SHUT_WR)
    return h.read_to_end(conn)


def read_to_end_then_ask_late(sock):
    ready = h.read_to_end(sock)
    time.sleep(ANSWER_DELAY)
    sock.sendall(b"late ask")
    sock.shutdown(socket.SHUT_WR)
    return ready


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


class LongPoll:
    """What an echoing service does once its client has ended its sending:
    nothing, until `answer_all`, then it answers."""

    def __init__(self):
        self.answering = threading.Event()

    def hold(self, conn):
        self.answering.wait()
        conn.sendall(b"answer")

    def answer_all(self):
        self.answering.set()


def long_poll(source):
    """A link from `source` that asks, gets its echo, then ends its sending
    and waits for the answer."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(10)
    sock.connect((h.POD_IP, LONG_POLL_PORT))
    try:
        sock.sendall(b"ask")
        if h.recv_exactly(sock, 3) != b"ask":
            raise OSError("no echo")
        sock.shutdown(socket.SHUT_WR)
    except BaseException:
        sock.close()
        raise
    return sock


TCP_CLOSE = 7
TCP_CLOSE_WAIT = 8


def tcp_state(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0]


def reset_by_peer(sock):
    """Whether the far end has reset a half-closed connection, reading
    nothing: it left FIN_WAIT2 for CLOSE."""
    return tcp_state(sock) == TCP_CLOSE


class StuckServiceTest(unittest.TestCase):
    def setUp(self):
        h.allow_descriptors(4096)
        self.cleanup = []
        self.work = h.workdir()
        self.tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP])
        self.cleanup.append(self.tailnet.close)
        self.echo = h.EchoService(h.AGENT_IP, 22)
        self.cleanup.append(self.echo.close)
        self.stuck = socket.socket()
        self.stuck.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.stuck.bind((h.AGENT_IP, STUCK_PORT))
        self.stuck.listen(STUCK_BACKLOG)
        self.cleanup.append(self.stuck.close)
        try:
            self.cluster, self.home = pair(self.work, self.cleanup)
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

    def held(self, port=STUCK_PORT):
        """The links the cluster relay holds (all on one pod port here), and
        those the home holds to the agent's `port`.  A socket the peer has
        reset leaves the kernel's table of connections while its descriptor
        is still held, so each relay's are counted by the far ends it
        dialled, which it resets as it lets a link go."""
        return (dialled(self.cluster, h.SOCKS_IP, h.SOCKS_PORT),
                dialled(self.home, h.AGENT_IP, port))

    def half_closed_at_home(self, port=STUCK_PORT):
        """The home's tailnet connections on `port` whose far end has ended
        its sending (CLOSE_WAIT)."""
        local = table_address(h.TAILNET_SIDE, port)
        with open("/proc/net/tcp") as f:
            return sum(1 for line in f.readlines()[1:]
                       if line.split()[1] == local and line.split()[3] == "08")

    def test_links_the_cluster_lets_go_end_at_the_home(self):
        # A pod client that resets its link, at once or after it ended its
        # sending: the cluster relay lets it go within half a second.  (One
        # that only ends its sending still waits for an answer, and the
        # cluster relay holds its link as long as the home does.)
        for half_closed_first in (False, True):
            with self.subTest(half_closed_first=half_closed_first):
                socks = [h.connect_quietly(h.POD_IP, STUCK_PORT, b"GET / HTTP/1.1\r\n\r\n", "127.9.0.1")
                         for _ in range(LINKS)]
                try:
                    # The attack happened: every link reached the home, whose dials
                    # to the service went into its queue or wait there.
                    h.wait_until(lambda: self.held() == (LINKS, LINKS), 10,
                                 "the links held on both sides ({} now)".format(self.held()))
                    if half_closed_first:
                        for sock in socks:
                            sock.shutdown(socket.SHUT_WR)
                        # Each end of sending went through both relays.
                        h.wait_until(lambda: self.half_closed_at_home() == LINKS, 10,
                                     "the ends of sending at the home")
                finally:
                    for sock in socks:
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

    def test_half_closed_links_the_cluster_crowds_out_end_at_the_home(self):
        # Long polls fill the port, each ended its sending and waits for its
        # answer; fresh addresses then crowd some out, and the cluster relay
        # resets them.  The home lets each go though the service stays silent,
        # and keeps every other however long it waits.
        service = LongPoll()
        self.cleanup.append(h.EchoService(h.AGENT_IP, LONG_POLL_PORT, service.hold).close)
        self.cleanup.append(service.answer_all)
        h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, LONG_POLL_PORT), h.ROLE_WAIT, "the home's port")
        polls = []
        self.cleanup.append(lambda: [sock.close() for sock in polls])
        for n in range(PLACES):
            polls.append(long_poll("127.9.1.{}".format(n // LINKS + 1)))
        h.wait_until(lambda: self.half_closed_at_home(LONG_POLL_PORT) == PLACES, 10,
                     "the ends of sending at the home")
        self.assertEqual(self.held(LONG_POLL_PORT), (PLACES, PLACES))

        crowding = []
        self.cleanup.append(lambda: [sock.close() for sock in crowding])
        for n in range(CROWDING):
            sock = link(LONG_POLL_PORT, 10, "127.9.2.{}".format(n + 1))
            self.assertIsNotNone(sock, self.cluster.log()[-1500:])
            crowding.append(sock)
        # The attack happened: each fresh address took the place of a long
        # poll, which the cluster relay reset.
        h.wait_until(lambda: sum(map(reset_by_peer, polls)) == CROWDING, 10,
                     "the long polls crowded out ({})".format(sum(map(reset_by_peer, polls))))
        # The silent service would keep them at the home for ever: 10 s
        # stands for that, well past the look every half second.
        h.wait_until(lambda: self.held(LONG_POLL_PORT) == (PLACES, PLACES), 10,
                     "the home to hold what the cluster holds ({} now)".format(self.held(LONG_POLL_PORT)))
        # The controller links, taking another long poll's place.
        controller = link(LONG_POLL_PORT, 10)
        self.assertIsNotNone(controller, self.home.log()[-1500:])
        crowding.append(controller)
        h.wait_until(lambda: self.held(LONG_POLL_PORT) == (PLACES, PLACES), 10,
                     "the home to hold what the cluster holds ({} now)".format(self.held(LONG_POLL_PORT)))

        # The long polls kept, quiet all along, get their answers.
        h.wait_until(lambda: sum(map(reset_by_peer, polls)) == CROWDING + 1, 10, "the controller's crowding out")
        kept = [sock for sock in polls if not reset_by_peer(sock)]
        self.assertEqual(len(kept), PLACES - CROWDING - 1)
        service.answer_all()
        for sock in kept:
            self.assertEqual(h.read_to_end(sock), b"answer")
        self.assertNotIn("Traceback", self.home.log())
        self.assertNotIn("Traceback", self.cluster.log())

    def test_links_of_a_relay_that_died_end_at_the_other(self):
        # Pod clients hold idle links to a service that is silent once its
        # client has ended its sending, when one relay is killed: its sockets
        # close with an end of sending, not a reset, and the other relay reads
        # a half-close.  Once the tailnet ends the dead node's links, the
        # other relay lets each go though the service stays silent, and the
        # relay that replaces the dead one links again.
        service = LongPoll()
        self.cleanup.append(h.EchoService(h.AGENT_IP, LONG_POLL_PORT, service.hold).close)
        self.cleanup.append(service.answer_all)
        h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, LONG_POLL_PORT), h.ROLE_WAIT, "the home's port")
        nodes = {"cluster": h.CLUSTER_TAILNET_IP, "home": h.HOME_TAILNET_IP}
        for dying in ("cluster", "home"):
            with self.subTest(dying=dying):
                socks = []
                self.cleanup.append(lambda socks=socks: [sock.close() for sock in socks])
                for _ in range(LINKS):
                    socks.append(link(LONG_POLL_PORT, 10, "127.9.3.1"))
                    self.assertIsNotNone(socks[-1], self.cluster.log()[-1500:])
                h.wait_until(lambda: self.held(LONG_POLL_PORT) == (LINKS, LINKS), 10,
                             "the links held on both sides ({} now)".format(self.held(LONG_POLL_PORT)))
                dead = getattr(self, dying)
                os.killpg(dead.process.pid, signal.SIGKILL)
                dead.stop()
                # The attack happened: each link's end of sending reached the
                # other relay, which holds the link as a half-closed one.
                if dying == "cluster":
                    h.wait_until(lambda: self.half_closed_at_home(LONG_POLL_PORT) == LINKS, 10,
                                 "the ends of sending at the home")
                    held = lambda: dialled(self.home, h.AGENT_IP, LONG_POLL_PORT)
                else:
                    h.wait_until(lambda: all(tcp_state(sock) == TCP_CLOSE_WAIT for sock in socks), 10,
                                 "the ends of sending at the pod clients")
                    held = lambda: dialled(self.cluster, h.SOCKS_IP, h.SOCKS_PORT)
                self.assertEqual(held(), LINKS)
                self.assertEqual(self.tailnet.node_gone(nodes[dying]), LINKS)
                h.wait_until(lambda: held() == 0, 30, lambda: "the links let go ({} held)".format(held()))

                again = relay(self.work, dying, dying + "-again")
                self.cleanup.append(again.stop)
                again.wait_log("joined tailnet")
                setattr(self, dying, again)
                h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, LONG_POLL_PORT), h.ROLE_WAIT,
                             "the home's port")
        sock = link(22, 10)
        self.assertIsNotNone(sock, self.home.log()[-1500:])
        sock.close()
        for role in (self.cluster, self.home):
            self.assertNotIn("Traceback", role.log())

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
            ("sends events 2 s apart to a half-closed request", answer_in_parts,
             lambda sock: h.send_and_read(sock, b"ask"), b"", b"event" * 3),
            ("ends its sending first, then waits 3 s for the request", end_first_then_read_late_request,
             read_to_end_then_ask_late, b"late ask", b"ready"),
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


# A port of the relay run in this process, and the far end its dial reaches.
LISTEN_ADDRESS = ("127.0.0.1", 20999)
FAR_ADDRESS = (h.SERVICES_IP, 20998)


class DialEndTest(unittest.TestCase):
    """The relay's listener run in this process, so that a link is let go
    at a chosen turn of the event loop as its dial ends: before or after
    its handler has taken the dialled socket in hand."""

    def let_go_as_the_dial_ends(self, turns):
        """Dials the far end for a link that is dropped `turns` turns of the
        loop after the dial returned its socket; what the far end reads."""
        program = h.load_program()
        far = socket.socket()
        far.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        far.bind(FAR_ADDRESS)
        far.listen(1)
        tickets = []
        start_connection = program["start_connection"]

        def noted(conn, handle, ticket):
            tickets.append(ticket)
            start_connection(conn, handle, ticket)

        program["start_connection"] = noted

        async def dial():
            sock = await program["open_socket"](*FAR_ADDRESS)
            loop = asyncio.get_running_loop()

            def later(left):
                if left:
                    loop.call_soon(later, left - 1)
                else:
                    tickets[0].drop()
            loop.call_soon(later, turns)
            return sock

        async def run():
            loop = asyncio.get_running_loop()
            await program["listen"](*LISTEN_ADDRESS, dial)
            client = socket.socket()
            client.setblocking(False)
            try:
                await loop.sock_connect(client, LISTEN_ADDRESS)
                # Until the relay has let the link go at the client too.
                await asyncio.wait_for(loop.sock_recv(client, 16), 10)
            except ConnectionResetError:
                pass
            finally:
                client.close()

        try:
            asyncio.run(run())
            far.settimeout(10)
            conn, _ = far.accept()
            with conn:
                conn.settimeout(10)
                try:
                    return conn.recv(16)
                except ConnectionResetError:
                    return "reset"
        finally:
            far.close()

    def test_a_link_let_go_as_its_dial_ends_resets_the_far_end(self):
        # Dropped in the turn the dial ends, or a few turns later, as the
        # handler resumes with the socket or has it already: the far relay
        # is told the link is gone, never that its client ended its sending.
        for turns in range(8):
            with self.subTest(turns=turns):
                self.assertEqual(self.let_go_as_the_dial_ends(turns), "reset")


if __name__ == "__main__":
    h.enter_sandbox()
    # Every link here, the healthy half-closed ones among them, is probed
    # every second or so.
    h.short_tcp_timers()
    unittest.main()
