"""How a relaying role shares out its descriptors: it raises its soft
open-file limit toward the hard one, keeps each listener's own descriptor
outside the connections' shares, keeps the bootstrap server a share of its
own, and refuses at start the forwards that the descriptors leave no share
to."""

import asyncio
import json
import os
import re
import resource
import socket
import unittest

import relay_harness as h

NONCE = "nonce-0123456789"
# Exported service addresses: far more than 1,024 descriptors leave a share to.
SERVICE_COUNT = 400
CLUSTER_NOFILE = 1024
HOME_NOFILE = 512


def two_ports(program):
    """The tailnet side of a program with 200 descriptors, and two ports on
    it asking for the token."""
    program["DESCRIPTORS"].total = 200
    side = program["TAILNET_SIDE"]
    return (side, program["Listener"](side, "a", program["TOKEN_WAIT"]),
            program["Listener"](side, "b", program["TOKEN_WAIT"]))


def admissions(test, clock=None):
    """The connections the program closes, as tickets, and a function that
    admits `count` new connections to a port, each `pace` seconds of
    `clock` after the last (at once when not given), and returns their
    tickets."""
    closed = []

    def admit(listener, count, pace=0):
        tickets = []
        for _ in range(count):
            if pace:
                clock[0] += pace
            ticket = listener.admit("100.64.0.9")
            test.assertIsNotNone(ticket)
            ticket.cancel = lambda ticket=ticket: closed.append(ticket)
            tickets.append(ticket)
        return tickets
    return closed, admit


def soft_nofile(pid):
    with open("/proc/{}/limits".format(pid)) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-file limit for {}".format(pid))


class DescriptorSharesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        h.allow_descriptors(8192)

    def setUp(self):
        self.work = h.workdir()
        self.cleanup = []

    def tearDown(self):
        for step in reversed(self.cleanup):
            step()

    def start(self, role, env, nofile, name=None, peers=None):
        started = h.Role(self.work, role, env, name=name, nofile=nofile,
                         fakes={"peers.json": peers or {}})
        self.cleanup.append(started.stop)
        return started

    def test_the_soft_open_file_limit_is_raised_toward_the_hard_one(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        # (soft, hard) given -> soft limit then, descriptors shared out.
        cases = [
            ((512, 512), 512, 512),
            ((512, 2048), 2048, 2048),
            ((1024, 17000), 16384, 16384),
            ((17000, 17000), 17000, 16384),
        ]
        for (soft, given_hard), raised, shared in cases:
            with self.subTest(soft=soft, hard=given_hard):
                if hard != resource.RLIM_INFINITY and given_hard > hard:
                    self.skipTest("the hard open-file limit here is {}".format(hard))
                cluster = self.start("cluster", h.cluster_env(os.path.join(self.work, "state")),
                                     nofile=(soft, given_hard), name="cluster-{}".format(soft))
                cluster.wait_log("open files:")
                self.assertIn("[home-relay] open files: soft limit {} (was {}, hard limit {}), "
                              "{} shared out\n".format(raised, soft, given_hard, shared), cluster.log())
                self.assertEqual(soft_nofile(cluster.process.pid), raised)
                cluster.stop()

    def test_lent_descriptors_go_back_to_the_port_that_needs_them(self):
        # The shares of one side's ports as the program counts them, with
        # connections that never show their token: which ones each new one
        # closes, and how long each may wait.
        program = h.load_program()
        clock = h.use_clock(program)

        async def scenario():
            side, a, b = two_ports(program)
            loop = asyncio.get_running_loop()
            closed, admit_more = admissions(self)

            def admit(listener, count):
                del closed[:]
                return admit_more(listener, count)

            def wait(ticket):
                return round(ticket.deadline - loop.time())

            def closes(listener, count):
                admit(listener, count)
                return list(closed)

            share, lent = a.share, side.lent_size
            self.assertEqual((share, lent), (18, 38))
            a_own, a_lent = admit(a, share), admit(a, lent)
            self.assertEqual(closed, [])
            # The full wait, however little of the lent half is left.
            self.assertEqual([wait(a_own[0]), wait(a_lent[0]), wait(a_lent[-1])], [10, 10, 10])
            # Past its share and the lent half a port closes its own oldest.
            a_newest = admit(a, 1)
            self.assertEqual(closed, a_own[:1])
            # Another port fills its share without closing anything, then
            # takes the lent descriptors back from the first one's oldest
            # connections: past a fair part of the lent half, and within it
            # too, for they came all at once: the first port's own flood, at
            # that pace carried on PACE_SPAN, would have closed them by then.
            # A burst counts twice at most: the newest that fewer than half
            # the first port's share and fair part came after keep their
            # place, one past its share.
            a_waiting = a_own[1:] + a_lent + a_newest
            clock[0] += program["PACE_SPAN"]
            b_own = admit(b, share)
            self.assertEqual(closed, [])
            self.assertEqual(closes(b, 5), a_waiting[:5])
            self.assertEqual(closes(b, lent - 5), a_waiting[5:lent - 1] + b_own[:1])
            self.assertEqual(list(a.unproven), a_waiting[lent - 1:])
            # With no lent descriptor left elsewhere, its own oldest.
            self.assertEqual(closes(b, 1), b_own[1:2])
            self.assertEqual((a.used, b.used), (share + 1, share + lent - 1))
            # A port added later shrinks the shares; the new one's own share
            # is taken from the ports past their new ones alone, each port's
            # oldest first, the older port's before the newer's.
            a_waiting, b_waiting = list(a.unproven), list(b.unproven)
            c = program["Listener"](side, "c", program["TOKEN_WAIT"])
            taken_back = closes(c, c.share)
            from_a = [ticket for ticket in taken_back if ticket.listener is a]
            from_b = [ticket for ticket in taken_back if ticket.listener is b]
            self.assertTrue(from_a)
            self.assertTrue(from_b)
            self.assertEqual(from_a + from_b, taken_back)
            self.assertEqual(from_a, a_waiting[:len(from_a)])
            self.assertEqual(from_b, b_waiting[:len(from_b)])
            self.assertEqual(len(a.unproven), a.share)
            self.assertGreaterEqual(len(a.unproven), a.share)
            self.assertGreaterEqual(len(b.unproven), b.share)
            self.assertLessEqual(side.taken, side.budget)

        asyncio.run(scenario())

    def test_a_connection_whose_peer_sent_bytes_not_read_yet_is_not_closed_for_room(self):
        # Port a holds its share and the lent half and takes no more; its
        # oldest connection's token has come but is not read yet.  Port b's
        # flood takes lent descriptors back from a's oldest, passing over
        # that one, which goes once what it holds has been read.
        program = h.load_program()
        clock = h.use_clock(program)

        async def scenario():
            side, a, b = two_ports(program)
            closed, admit = admissions(self)

            a_waiting = admit(a, a.share + side.lent_size)
            peer, relay_end = socket.socketpair()
            peer.send(b"token")
            a_waiting[0].peer = relay_end
            clock[0] += 0.25
            admit(b, b.share + 2)
            self.assertEqual(closed, a_waiting[1:3])
            relay_end.recv(16)
            admit(b, 1)
            self.assertEqual(closed, a_waiting[1:3] + a_waiting[:1])
            peer.close()
            relay_end.close()

        asyncio.run(scenario())

    def test_a_port_the_flood_left_relays_its_client_on_its_own_flood_s_descriptors(self):
        # A flood fills port a past its share, a client among it, then moves
        # to port b, where a client came just before it and the lent half
        # runs out.  a's client shows its token: a, which takes no more
        # connections, gives its own oldest flood connection for it, not b's
        # client that has waited less than PROOF_GRACE.
        program = h.load_program()
        clock = h.use_clock(program)

        async def scenario():
            side, a, b = two_ports(program)
            closed, admit = admissions(self)

            # The flood fills a's share and the lent half, and ten more:
            # a's own ten oldest go.
            a_flood = admit(a, 20)
            a_client, = admit(a, 1)
            a_flood += admit(a, a.share + side.lent_size - 11)
            self.assertEqual(closed, a_flood[:10])
            a_flood = a_flood[10:]
            del closed[:]
            clock[0] += 0.25
            left = side.budget - side.taken
            b_client, = admit(b, 1)
            admit(b, b.share - 1 + left + 5)
            # b took lent descriptors back from a, its oldest first.
            self.assertEqual(closed, a_flood[:5])
            self.assertTrue(a.past_share())
            del closed[:]
            self.assertTrue(a_client.proven())
            self.assertNotIn(b_client, closed)
            self.assertGreater(len(closed), 0)
            self.assertTrue(all(ticket in a_flood for ticket in closed), closed)
            self.assertLessEqual(side.taken, side.budget)

        asyncio.run(scenario())

    def test_a_port_holding_less_relays_its_client_on_the_flooded_port_s_descriptors(self):
        # A slow flood holds port a just past its share, a slow client after
        # it; a flood on b takes the rest of the lent half and more.  a's
        # client shows its token: a, holding less of the lent half, takes a
        # descriptor back from b, not from its own, whose oldest may be the
        # next genuine peer: b's oldest once it has waited PROOF_GRACE (both
        # paused, a busy machine), else b's newest.
        # (whether b's flood waited PROOF_GRACE; which of it goes)
        cases = [(True, lambda b_waiting, count: b_waiting[5:5 + count]),
                 (False, lambda b_waiting, count: b_waiting[-count:])]
        for graced, taken in cases:
            with self.subTest(graced=graced):
                program = h.load_program()
                clock = h.use_clock(program)

                async def scenario():
                    side, a, b = two_ports(program)
                    closed, admit = admissions(self)
                    a_waiting = admit(a, a.share + 5)
                    a_client, = admit(a, 1)
                    b_waiting = admit(b, b.share + side.budget - side.taken + 5)
                    self.assertEqual(closed, b_waiting[:5])
                    if graced:
                        clock[0] += program["PROOF_GRACE"]
                    del closed[:]
                    self.assertTrue(a_client.proven())
                    self.assertGreater(len(closed), 0)
                    self.assertEqual(closed, taken(b_waiting, len(closed)))
                    self.assertEqual(list(a.unproven), a_waiting)

                asyncio.run(scenario())

    def test_a_port_that_still_takes_connections_keeps_a_fair_part_of_the_lent_half(self):
        # Port a holds its share and the lent half, and goes on taking
        # connections, one a second; port b's flood comes at once, and
        # again: b takes lent descriptors back from a's oldest until each
        # holds half the lent half past its share, then closes its own
        # oldest, while a closes its own.
        program = h.load_program()
        clock = h.use_clock(program)

        async def scenario():
            side, a, b = two_ports(program)
            closed, admit = admissions(self, clock)

            lent = side.lent_size
            admit(a, a.share + lent, pace=1)
            a_waiting = list(a.unproven)
            for _ in range(3):
                admit(b, b.share + lent)
                admit(a, 5, pace=1)
            self.assertEqual(len(a.unproven) - a.share, lent // 2)
            self.assertEqual(len(b.unproven) - b.share, lent - lent // 2)
            # a gave back its oldest, and for its own new ones its oldest too.
            self.assertEqual([ticket for ticket in closed if ticket.listener is a],
                             a_waiting[:len(a_waiting) - len(set(a.unproven) & set(a_waiting))])
            self.assertLessEqual(side.taken, side.budget)

        asyncio.run(scenario())

    def test_a_port_past_its_share_gives_back_its_oldest_connections_not_a_newcomer(self):
        # Port a holds relayed links and connections that never show their
        # token; port b's flood fills the lent half, a genuine client comes
        # to a, then b's flood goes on.  Whether a is past its share is
        # judged when b takes a descriptor back, by what still owes its
        # token on a: a's oldest go, never the newcomer, and relayed links
        # leave a's share to the connections that come next.  The newcomer
        # comes with nothing left to lend, and has the full wait all the same.
        # a's flood made `made` connections, `pace` seconds apart, of which
        # all but the newest `flooding` were closed by their peers: at once,
        # a's own flood carried on PACE_SPAN would have closed its oldest
        # too, and b takes those that at least half a's share and fair part
        # came after (a burst counts twice at most); one a second, they keep
        # their place.
        # links relayed on a, connections a's flood made, those still open,
        # seconds between them, how many of a's flood connections the
        # newcomer and b's flood close.
        cases = [
            ("a fast flood past a's share", 0, 40, 22, 0, 4),
            ("a fast flood just past a's share", 0, 40, 20, 0, 2),
            ("a fast flood at a's share", 0, 40, 18, 0, 0),
            ("a slow flood just past a's share", 0, 40, 20, 1, 0),
            ("relayed links past a's share", 10, 0, 0, 0, 0),
            ("relayed links and a flood within a's share", 10, 12, 12, 0, 0),
        ]
        for label, links, made, flooding, pace, taken_from_a in cases:
            with self.subTest(label):
                program = h.load_program()
                clock = h.use_clock(program)

                async def scenario():
                    side, a, b = two_ports(program)
                    loop = asyncio.get_running_loop()
                    closed, admit = admissions(self, clock)

                    self.assertEqual((a.share, side.lent_size), (18, 38))
                    for ticket in admit(a, links):
                        self.assertTrue(ticket.proven())
                    a_flood = admit(a, made, pace)
                    for ticket in a_flood[:len(a_flood) - flooding]:
                        ticket.release()
                    a_flood = a_flood[len(a_flood) - flooding:]
                    admit(b, b.share + side.budget - side.taken)
                    self.assertEqual(side.taken, side.budget)
                    self.assertEqual(closed, [])
                    newcomer, = admit(a, 1)
                    self.assertEqual(round(newcomer.deadline - loop.time()), 10)
                    clock[0] += program["PACE_SPAN"]
                    admit(b, b.share + side.lent_size)
                    self.assertEqual([ticket for ticket in closed if ticket.listener is a],
                                     a_flood[:taken_from_a])
                    self.assertNotIn(newcomer, closed)
                    self.assertIn(newcomer, a.unproven)
                    self.assertEqual(a.held, links)
                    self.assertLessEqual(len(a.unproven), max(a.share, flooding + 1))
                    self.assertLessEqual(side.taken, side.budget)

                asyncio.run(scenario())

    def test_a_refused_connection_is_logged_with_the_bound_that_left_no_room(self):
        # (case, descriptors the role shares out, the side's bound, the
        # connections port a and then port b relay, what is logged as b
        # refuses one more)
        cases = [
            ("the port's bound", 2000, 512, (0, 64), "b holds 64 connections: closed a new one"),
            ("the side's bound", 2000, 40, (30, 10),
             "b holds 10 connections and its side 40, its most: closed a new one"),
            ("the descriptors", 200, 512, (28, 9),
             "b has no descriptor left for a new connection (9 relayed, 0 owing their proof): "
             "closed a new one"),
        ]
        for case, descriptors, side_bound, relayed, text in cases:
            with self.subTest(case):
                program = h.load_program()
                lines = []
                program["log"] = lambda *parts: lines.append(" ".join(str(part) for part in parts))
                program["DESCRIPTORS"].total = descriptors
                program["MAX_SIDE_CONNECTIONS"] = side_bound
                side = program["TAILNET_SIDE"]
                ports = [program["Listener"](side, name) for name in ("a", "b")]
                for port, count in zip(ports, relayed):
                    for _ in range(count):
                        self.assertIsNotNone(port.admit("100.64.0.9"), lines)
                self.assertIsNone(ports[1].admit("100.64.0.9"))
                self.assertEqual(lines, [text])

    def test_forwards_past_the_descriptors_are_refused_and_the_bootstrap_answers_through_a_flood(self):
        tailnet = h.FakeTailnet([h.CLUSTER_TAILNET_IP, h.HOME_TAILNET_IP])
        self.cleanup.append(tailnet.close)
        cache = h.ReplyService(h.SERVICES_IP, 6379, "cache")
        self.cleanup.append(cache.close)
        urls = ["redis://cache.ns.svc.cluster.local:6379/"] + [
            "http://svc-{:03}.ns.svc.cluster.local:8000/".format(n) for n in range(SERVICE_COUNT - 1)]
        cluster = self.start("cluster", h.cluster_env(
            os.path.join(self.work, "cluster-state"), DPOD_HOME_EXPORT_ENV="URLS", URLS=" ".join(urls)),
            nofile=CLUSTER_NOFILE,
            peers={"n1": {"HostName": h.HOME_NAME, "TailscaleIPs": [h.HOME_TAILNET_IP]}})
        cluster.wait_log("joined tailnet")
        # A tailnet member floods the bootstrap port before the home asks.
        flood = h.Flood([(h.TAILNET_SIDE, 19999)], 2000)
        self.cleanup.append(flood.stop)
        flood.wait_closing()
        home = self.start("home", h.home_env(os.path.join(self.work, "home-state")), nofile=HOME_NOFILE,
                          peers={"n1": {"HostName": h.CLUSTER_NAME, "TailscaleIPs": [h.CLUSTER_TAILNET_IP]}})
        home.wait_log("serving bootstrap")
        self.assertGreater(flood.stop()["closed"], 0)

        # The cluster set up the forwards its descriptors leave a share to,
        # in the order of the targets, and refused the others, each by name.
        cluster_log = cluster.log()
        kept = int(re.search(r"bootstrap ready: \d+ env, 0 files, (\d+) forwards", cluster_log).group(1))
        refused = re.findall(r"\[home-relay\] open files allow (\d+) of (\d+) forwards: refused (\S+)\n",
                             cluster_log)
        self.assertGreater(kept, 0)
        self.assertEqual(len(refused), SERVICE_COUNT - kept)
        self.assertEqual(set((int(a), int(b)) for a, b, _ in refused), {(kept, SERVICE_COUNT)})
        self.assertEqual([name for _, _, name in refused],
                         sorted(url.split("/")[2] for url in urls[1:])[kept - 1:])
        document = json.loads(h.get_bootstrap(h.SIDECAR_IP, NONCE)[2])
        self.assertEqual(len(document["forwards"]), kept)
        self.assertEqual(h.listening_ports(h.TAILNET_SIDE) - {22, 7681, 8080, 8090, 8091, 8092},
                         set(document["forwards"]) | {19999})
        # A refused address is left as it was written.
        self.assertIn("svc-398.ns.svc.cluster.local:8000", document["env"]["URLS"])

        # The home has fewer descriptors still: it sets up the lowest ports.
        home_log = home.log()
        served = int(re.search(r"serving bootstrap and (\d+) forwards to", home_log).group(1))
        refused_ports = re.findall(r"open files allow {} of {} forwards: refused port (\d+)\n"
                                   .format(served, kept), home_log)
        self.assertGreater(served, 0)
        self.assertEqual(served + len(refused_ports), kept)
        self.assertEqual(h.listening_ports(h.SIDECAR_IP),
                         set(sorted(document["forwards"])[:served]) | {19999})
        # What is set up works end to end (the cache's port is among the
        # lowest).
        cache_port = int(re.search(r"redis://mv-sidecar:(\d+)/", document["env"]["URLS"]).group(1))
        self.assertEqual(h.exchange(h.SIDECAR, cache_port, b"hi"), b"cache\nhi")
        for role in (cluster, home):
            self.assertNotIn("Traceback", role.log())


if __name__ == "__main__":
    h.enter_sandbox()
    unittest.main()
