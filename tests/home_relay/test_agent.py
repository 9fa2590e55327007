"""The agent role against a stand-in sidecar: what it accepts from the
bootstrap document, what it writes, and what the init script gets."""

import base64
import os
import stat
import unittest

import relay_harness as h

NONCE = "agent-nonce-42"
INIT_SCRIPT = r"""#!/bin/bash
out=$(dirname -- "$0")/init-out
mkdir -p "$out"
echo "$$" > "$out/pid"
echo "$0" > "$out/argv0"
env -0 > "$out/env"
sed -n 's/^SigIgn:\t//p' /proc/$$/status > "$out/ignored"
{ yes | head -n 1 > /dev/null; } 2> "$out/pipe-errors"
"""


def file_entry(path, data=b"data", mode=0o644):
    entry = {"path": path, "data": base64.b64encode(data).decode()}
    if mode is not None:
        entry["mode"] = mode
    return entry


def document(files=(), env=None, protocol=1, forwards=()):
    return {"protocol": protocol, "env": env or {}, "files": list(files), "forwards": list(forwards)}


class AgentTest(unittest.TestCase):
    def setUp(self):
        self.work = h.workdir()
        self.init = os.path.join(self.work, "init", "init.sh")
        os.makedirs(os.path.dirname(self.init))
        with open(self.init, "w") as f:
            f.write(INIT_SCRIPT)
        self.stand_in = None
        self.agent = None

    def tearDown(self):
        if self.agent is not None:
            self.agent.stop()
        if self.stand_in is not None:
            self.stand_in.close()

    def start_agent(self, *answers, init=None, cwd=None):
        self.stand_in = h.BootstrapStandIn(answers)
        self.agent = h.Role(self.work, "agent", {
            "DPOD_HOME_SIDECAR": h.SIDECAR, "DPOD_HOME_NONCE": NONCE,
            "DPOD_HOME_INIT": init or self.init, "TS_AUTHKEY": "key-of-the-container"}, cwd=cwd)
        return self.agent

    def init_output(self, name):
        with open(os.path.join(self.work, "init", "init-out", name)) as f:
            return f.read()

    def init_env(self):
        with open(os.path.join(self.work, "init", "init-out", "env"), "rb") as f:
            return dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if e)

    def init_ran(self):
        return os.path.exists(os.path.join(self.work, "init", "init-out"))

    def test_files_are_written_in_place_with_their_permission_bits(self):
        w = self.work
        with open(os.path.join(w, "existing"), "wb") as f:
            f.write(b"old content")
        with open(os.path.join(w, "victim"), "wb") as f:
            f.write(b"victim")
        os.symlink(os.path.join(w, "victim"), os.path.join(w, "planted.mv-home-tmp"))
        cases = [  # path, mode in the document, content, mode on disk
            (w + "/new/dir/config", 0o640, b"in a new directory", 0o640),
            (w + "/mode-zero", 0, b"zero", 0o600),
            (w + "/mode-absent", None, b"absent", 0o600),
            (w + "/set-id", 0o6755, b"set-id", 0o755),
            (w + "/sticky-only", 0o1000, b"sticky", 0o600),
            (w + "/with-type-bits", 0o100644, b"type bits", 0o644),
            (w + "/existing", 0o600, b"new content", 0o600),
            (w + "/planted", 0o644, b"not through the link", 0o644),
            (w + "/binary", 0o644, bytes(range(256)), 0o644),
            # Entries named like a temporary file of another entry, both ways round.
            (w + "/pair.mv-home-tmp", 0o644, b"first of a pair", 0o644),
            (w + "/pair", 0o640, b"second of a pair", 0o640),
            (w + "/other", 0o644, b"first of another pair", 0o644),
            (w + "/other.mv-home-tmp", 0o600, b"second of another pair", 0o600),
            (w + "/" + "n" * 255, 0o644, b"the longest name a file can have", 0o644),
        ]
        agent = self.start_agent(h.http_answer("200 OK", document(
            [file_entry(path, data, mode) for path, mode, data, _ in cases])))
        self.assertEqual(agent.wait_exit(), 0, agent.log())
        for path, _, data, mode in cases:
            with self.subTest(path=path):
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
                info = os.lstat(path)
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual(stat.S_IMODE(info.st_mode), mode)
        with open(os.path.join(w, "victim"), "rb") as f:
            self.assertEqual(f.read(), b"victim")
        self.assertEqual([n for n in os.listdir(w) if n.startswith(".")], [], "temporary files left")
        self.assertIn("[home-relay] bootstrapped 0 env, 14 files", agent.log())

    def test_init_gets_the_cluster_environment_without_secrets(self):
        other_init = os.path.join(self.work, "init", "other.sh")
        with open(other_init, "w") as f:
            f.write(INIT_SCRIPT)
        agent = self.start_agent(h.http_answer("200 OK", document(env={
            "API_URL": "http://mv-sidecar:21169/status", "DPOD_HOME_NONCE": "cluster-nonce",
            "TS_AUTHKEY": "cluster-key", "DPOD_RUNTIME": "cluster", "DPOD_HOME_INIT": other_init,
            "MULTI_LINE": "a\nb"})))
        self.assertEqual(agent.wait_exit(), 0, agent.log())
        with open(os.path.join(self.work, "init", "init-out", "pid")) as f:
            self.assertEqual(int(f.read()), agent.process.pid)
        env = self.init_env()
        self.assertEqual(env["API_URL"], "http://mv-sidecar:21169/status")
        self.assertEqual(env["MULTI_LINE"], "a\nb")
        self.assertEqual(env["DPOD_RUNTIME"], "home")
        self.assertEqual(env["DPOD_HOME_INIT"], other_init)
        self.assertEqual(env["DPOD_HOME_SIDECAR"], h.SIDECAR)
        self.assertNotIn("DPOD_HOME_NONCE", env)
        self.assertNotIn("TS_AUTHKEY", env)
        request = self.stand_in.requests[0]
        self.assertEqual(request, "GET /bootstrap HTTP/1.1\r\nHost: relay\r\n"
                                  "x-dpod-home-nonce: agent-nonce-42\r\nConnection: close\r\n\r\n")

    def test_init_starts_with_the_signal_dispositions_of_a_fresh_process(self):
        agent = self.start_agent(h.http_answer("200 OK", document()))
        self.assertEqual(agent.wait_exit(), 0, agent.log())
        ignored = int(self.init_output("ignored"), 16)
        for number in (13, 25):  # SIGPIPE, SIGXFSZ
            self.assertFalse(ignored & 1 << (number - 1), "signal {} ignored".format(number))
        self.assertEqual(self.init_output("pipe-errors"), "")

    def test_init_path_starting_with_a_dash_is_a_path(self):
        with open(os.path.join(self.work, "init", "-init.sh"), "w") as f:
            f.write(INIT_SCRIPT)
        agent = self.start_agent(h.http_answer("200 OK", document()), init="-init.sh",
                                 cwd=os.path.join(self.work, "init"))
        self.assertEqual(agent.wait_exit(), 0, agent.log())
        self.assertEqual(self.init_output("argv0"), "-init.sh\n")
        self.assertEqual(int(self.init_output("pid")), agent.process.pid)

    def test_unsafe_files_stop_the_agent_before_anything_is_written(self):
        safe = self.work + "/safe-first"
        cases = [
            ("relative path", file_entry("etc/passwd")),
            ("parent step", file_entry(self.work + "/../escape")),
            ("dot step", file_entry(self.work + "/./x")),
            ("double slash", file_entry(self.work + "//x")),
            ("leading double slash", file_entry("/" + self.work)),
            ("trailing slash", file_entry(self.work + "/x/")),
            ("the root", file_entry("/")),
            ("empty path", file_entry("")),
            ("not base64", {"path": self.work + "/x", "mode": 0o644, "data": "***"}),
        ]
        for label, entry in cases:
            with self.subTest(label):
                agent = self.start_agent(h.http_answer("200 OK", document([file_entry(safe), entry])))
                self.assertEqual(agent.wait_exit(), 1)
                self.assertIn("home-relay: refusing to write", agent.log())
                self.assertFalse(os.path.exists(safe))
                self.assertFalse(self.init_ran())
                self.tearDown()

    def test_unusable_answers_are_logged_and_fetched_again(self):
        cases = [
            ("status", h.http_answer("503 Service Unavailable", {}), "bootstrap returned 503"),
            ("protocol", h.http_answer("200 OK", document(protocol=2)),
             "bootstrap protocol mismatch: 2"),
            ("protocol as a truth value", h.http_answer("200 OK", document(protocol=True)),
             "bootstrap protocol mismatch: True"),
            ("no protocol", h.http_answer("200 OK", {"env": {}}), "bootstrap protocol mismatch: None"),
            ("not JSON", h.http_answer("200 OK", b"<html>"), "bootstrap not reachable yet:"),
            ("not an object", h.http_answer("200 OK", []), "bootstrap not reachable yet:"),
            ("no HTTP", b"garbage", "bootstrap not reachable yet: no HTTP answer"),
            ("bad variable name", h.http_answer("200 OK", document(env={"A=B": "x"})),
             "bootstrap rejected: bad variable name 'A=B'"),
            ("forward outside the range", h.http_answer("200 OK", document(forwards=[22])),
             "bootstrap rejected: bad forward port 22"),
            ("mode as text", h.http_answer("200 OK", document([{"path": "/x", "mode": "644",
                                                                "data": ""}])),
             "bootstrap rejected: bad mode for /x"),
        ]
        for label, answer, line in cases:
            with self.subTest(label):
                agent = self.start_agent(answer)
                agent.wait_log("[home-relay] " + line)
                self.assertIsNone(agent.process.poll())
                self.assertFalse(self.init_ran())
                self.tearDown()

    def test_fetch_succeeds_once_the_sidecar_serves_this_protocol(self):
        agent = self.start_agent(h.http_answer("200 OK", document(protocol=2)),
                                 h.http_answer("200 OK", document(env={"A": "b"})))
        self.assertEqual(agent.wait_exit(timeout=6), 0, agent.log())
        self.assertEqual(self.init_env()["A"], "b")
        self.assertEqual(len(self.stand_in.requests), 2)

    def test_oversized_answer_is_refused(self):
        big = b"x" * (32 * 1024 * 1024 + 16 * 1024 + 1)
        agent = self.start_agent(b"HTTP/1.1 200 OK\r\n\r\n" + big)
        agent.wait_log("[home-relay] bootstrap not reachable yet: bootstrap answer larger than")
        self.assertFalse(self.init_ran())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
