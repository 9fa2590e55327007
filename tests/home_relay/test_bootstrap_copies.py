"""The bootstrap document at its size cap: how much memory the cluster relay
takes to build it and the home sidecar to fetch it, and that every request
for it, however many come at once, is answered from the one copy each
holds."""

import base64
import json
import os
import socket
import time
import unittest

import relay_harness as h

NONCE = "nonce-0123456789"
MIB = 1024 * 1024
# Not UTF-8, so taken as it is: its base64 fills the document to just under
# the 32 MiB cap.
BIG_FILE_BYTES = (32 * MIB - 4096) // 4 * 3
CONCURRENT_FETCHES = 8


def request_without_reading(host):
    """A bootstrap request whose answer is left unread, so that the relay
    holds it as one it is still sending: the small receive buffer, fixed
    before connecting, keeps the kernel from taking the whole answer in."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.settimeout(10)
    sock.connect((host, 19999))
    sock.sendall("GET /bootstrap HTTP/1.1\r\nHost: relay\r\nx-dpod-home-nonce: {}\r\n"
                 "Connection: close\r\n\r\n".format(NONCE).encode())
    return sock


def body_of(sock):
    with sock:
        answer = h.read_to_end(sock)
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head[:100]
    return body


class BootstrapCopiesTest(unittest.TestCase):
    @classmethod
    def start(cls, role, env, fakes=None):
        started = h.Role(cls.work, role, env, fakes=fakes)
        cls.addClassCleanup(started.stop)
        return started

    @classmethod
    def setUpClass(cls):
        cls.work = h.workdir()
        tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP])
        cls.addClassCleanup(tailnet.close)
        # What the interpreter and the program take before any document: an
        # agent that has nothing to fetch from yet.
        idle = cls.start("agent", {"DPOD_HOME_SIDECAR": h.SIDECAR, "DPOD_HOME_NONCE": NONCE})
        idle.wait_log("bootstrap not reachable yet")
        cls.idle_kib = h.memory_kib(idle.process.pid)[0]
        idle.stop()

        tree = os.path.join(cls.work, "exported")
        os.makedirs(tree)
        with open(os.path.join(tree, "big.bin"), "wb") as f:
            f.write(b"\xff" * BIG_FILE_BYTES)
        cls.cluster = cls.start("cluster", h.cluster_env(
            os.path.join(cls.work, "cluster-state"), DPOD_HOME_EXPORT_PATHS=tree),
            fakes={"peers.json": {"n": {"HostName": h.HOME_NAME,
                                        "TailscaleIPs": [h.HOME_TAILNET_IP]}}})
        cls.cluster.wait_log("joined tailnet")
        h.wait_until(lambda: h.is_listening("127.0.0.1", 19999), h.ROLE_WAIT, "cluster bootstrap")
        cls.home = cls.start("home", h.home_env(os.path.join(cls.work, "home-state")),
                             fakes={"peers.json": {"n": {"HostName": h.CLUSTER_NAME,
                                                         "TailscaleIPs": [h.CLUSTER_TAILNET_IP]}}})
        cls.home.wait_log("serving bootstrap", timeout=60)
        # Each role's peak so far: the cluster's has built the document and
        # served it once, the home's has fetched it.
        cls.peak_kib = {role.name: h.memory_kib(role.process.pid)[1]
                        for role in (cls.cluster, cls.home)}
        cls.document = body_of(request_without_reading("127.0.0.1"))
        assert 32 * MIB - 8192 < len(cls.document) <= 32 * MIB, len(cls.document)

    def test_building_and_fetching_take_about_twice_the_document(self):
        # Each role holds the document's bytes beside one other copy at the
        # most: the cluster its pieces while they are joined, the home the
        # text it parses.
        for role, peak_kib in self.peak_kib.items():
            with self.subTest(role):
                self.assertLess((peak_kib - self.idle_kib) * 1024, 2.25 * len(self.document),
                                "peak {} KiB, idle {} KiB".format(peak_kib, self.idle_kib))

    def test_concurrent_fetches_are_answered_from_one_copy(self):
        for role, host in ((self.cluster, "127.0.0.1"), (self.home, h.SIDECAR_IP)):
            with self.subTest(role.name):
                before_kib = h.memory_kib(role.process.pid)[1]
                socks = [request_without_reading(host) for _ in range(CONCURRENT_FETCHES)]
                time.sleep(1)  # every answer under way, none read
                # Read one after another: the others wait meanwhile.
                bodies = [body_of(sock) for sock in socks]
                after_kib = h.memory_kib(role.process.pid)[1]
                self.assertEqual(bodies, [self.document] * CONCURRENT_FETCHES)
                self.assertLess(after_kib - before_kib, 4 * 1024,
                                "{} fetches at once".format(CONCURRENT_FETCHES))


class DocumentBytesTest(unittest.TestCase):
    def test_the_document_is_the_compact_json_of_what_it_holds(self):
        work = h.workdir()
        tree = os.path.join(work, "exported")
        names = {  # file name -> content
            "caf\u00e9 \"quoted\" back\\slash": b"text with \xc3\xa9 and http://api.ns.svc.cluster.local/x",
            "line\nbreak\ttab": b"\x00\xff binary",
            "empty": b"",
        }
        os.makedirs(tree)
        for name, data in names.items():
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        program = h.load_program()
        program["log"] = lambda *parts: None
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ.update(A_URL="redis://cache.ns.svc.cluster.local:6379", NOTE="\u00fcber \"x\"\n\u2603")
        body, document, ports = program["build_bootstrap"](["A_URL", "NOTE"], [tree], h.SIDECAR)
        parsed = json.loads(body)
        self.assertEqual(body, json.dumps(parsed, separators=(",", ":")).encode())
        self.assertEqual(parsed["env"], document["env"])
        self.assertEqual(parsed["env"]["NOTE"], "\u00fcber \"x\"\n\u2603")
        self.assertEqual(parsed["forwards"], sorted(ports.values()))
        self.assertEqual(len(parsed["forwards"]), 2)
        api_port = ports[("api.ns.svc.cluster.local", 80)]
        self.assertEqual(
            [(entry["path"], base64.b64decode(entry["data"])) for entry in parsed["files"]],
            [(os.path.join(tree, "caf\u00e9 \"quoted\" back\\slash"),
              "text with \u00e9 and http://mv-sidecar:{}/x".format(api_port).encode()),
             (os.path.join(tree, "empty"), b""),
             (os.path.join(tree, "line\nbreak\ttab"), b"\x00\xff binary")])
        self.assertEqual(document["files"], [entry["path"] for entry in parsed["files"]])


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
