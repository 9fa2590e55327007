"""A tailnet member that opens connections and never shows the link token:
the relay keeps at most a bounded number of them, its genuine connections
go on working, and its log stays small, even once it runs out of
descriptors."""

import errno
import hashlib
import hmac
import os
import re
import socket
import time
import unittest

import relay_harness as h

NONCE = "nonce-0123456789"
TOKEN = hmac.new(NONCE.encode(), b"mv-dpod-home-link/v1", hashlib.sha256).digest()
MAX_UNPROVEN = 128


class FloodTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(4096)

    def setUp(self):
        self.work = h.workdir()
        self.agent_web = h.ReplyService(h.AGENT_IP, 8080, "agent-web")
        self.agent_ssh = h.ReplyService(h.AGENT_IP, 22, "agent-ssh")
        self.socks = []
        self.home = None

    def tearDown(self):
        for sock in self.socks:
            sock.close()
        if self.home is not None:
            self.home.stop()
        self.agent_web.close()
        self.agent_ssh.close()

    def start_home(self, nofile):
        self.home = h.Role(self.work, "home", h.home_env(os.path.join(self.work, "state")),
                           nofile=nofile)
        self.home.wait_log("joined tailnet")
        h.wait_until(lambda: h.is_listening(h.TAILNET_SIDE, 8092), h.ROLE_WAIT, "home listeners")

    def genuine(self, port, payload):
        sock = socket.create_connection((h.TAILNET_SIDE, port), timeout=15)
        self.socks.append(sock)
        sock.sendall(TOKEN + payload)
        sock.shutdown(socket.SHUT_WR)
        return sock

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
        # At most MAX_UNPROVEN flood connections are still held.
        h.wait_until(lambda: sum(not h.closed_by_peer(s) for s in flood) <= MAX_UNPROVEN, h.ROLE_WAIT,
                     "the relay to close all but {} flood connections".format(MAX_UNPROVEN))
        self.assertEqual(self.agent_web.connections + self.agent_ssh.connections, len(genuine))
        log = self.home.log()
        self.assertLess(len(log), 2000, log)
        self.assertNotIn("Traceback", log)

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
