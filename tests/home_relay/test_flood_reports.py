"""The flooder that stands for a party flooding the relay says what it did
however many connections it holds: at its descriptor limit it goes on writing
its status, and counts the connections it could not open as failed."""

import socket
import unittest

import relay_harness as h

# The flooder's descriptor limit: a few dozen connections fill it.
NOFILE = 64


class FloodReportsTest(unittest.TestCase):
    def test_a_flooder_at_its_descriptor_limit_goes_on_reporting_until_stopped(self):
        # A far end that never accepts nor closes: every connection made stays open.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4096)
        self.addCleanup(listener.close)
        flood = h.Flood([("127.0.0.1", listener.getsockname()[1])], 2000, nofile=NOFILE)
        try:
            full = h.wait_until(lambda: flood.status()["failed"] > 0 and flood.status(), h.ROLE_WAIT,
                                lambda: "the flooder to reach its limit: {}".format(flood.status()))
            # Reports go on at the limit.
            h.wait_until(lambda: flood.status()["seconds"] > full["seconds"] + 0.5, h.ROLE_WAIT,
                         lambda: "a later report: {}".format(flood.status()))
        finally:
            status = flood.stop()
        self.assertNotIn("ended", status, "the flooder did not live until it was stopped")
        self.assertGreater(status["failed"], full["failed"], status)
        self.assertEqual(status["closed"], 0, status)
        self.assertLess(status["open"], NOFILE, status)
        self.assertGreater(status["open"], NOFILE / 2, status)


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
