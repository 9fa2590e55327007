"""Opens silent connections at a steady rate, taking the targets in turn, and
closes each one as soon as the far end closes it: a tailnet member without
the token, or a cluster pod, flooding the relay from a process of its own.

    flooder.py STATUS RATE PERIOD SOURCE BURST HOST:PORT...

With a PERIOD of 0 each connection goes to the next target; otherwise each
target takes every connection for PERIOD seconds (which may be "inf"), then
the next one does, while the connections made go on waiting; SIGUSR1 moves
the flood on to the next target at once.  A flooder that fell behind (a busy
machine did not run it) makes up a tenth of a second of connections at most,
so that no burst ever goes past the rate.  SOURCE is the address to connect
from ("" for any).  BURST connections come at once, before the steady RATE.
Every 0.1 s, and once
more on SIGTERM before it ends, STATUS is replaced by a JSON object: the
connections "opened", those the far end "closed", those that could not be
made ("failed"), those still "open", the "seconds" it has run, the
"target" the last connection went to (its place in the list, or null) and
the connections the far end closed by how long they had been open
("closed_after": entry i counts those closed after i to i + 1 seconds, the
last one those closed after AGES - 1 seconds or more), seen late when the
flooder is not run, never early.  A flooder whose test has gone (its parent
ended, killed or not) stops at its next report.  However many connections it
holds, it keeps a reserve of descriptors for its reports: a connection that
would take the reserve counts as failed, as one past the descriptor limit
does."""

import errno
import json
import os
import resource
import select
import signal
import socket
import sys
import time

# The entries of "closed_after": the last counts connections closed after
# ten seconds or more, the most any connection may wait for its token.
AGES = 11

# Descriptors held back from the connections and let go only while a report is
# written: its temporary file, and what Python's own calls may open meanwhile.
RESERVE = 8


class Reserve:
    """Descriptors the connections cannot take: the flood fills every other one
    when the far end is slow to close, and a report must still go out."""

    def __init__(self):
        self.fds = []
        self.take()

    def take(self):
        while len(self.fds) < RESERVE:
            self.fds.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))

    def release(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []


def write_status(path, status, reserve):
    # Nothing else runs between the release and the taking back: the connections
    # are opened on this thread only.
    reserve.release()
    try:
        with open(path + ".tmp", "w") as f:
            json.dump(status, f)
        os.rename(path + ".tmp", path)
    finally:
        reserve.take()


def main(argv):
    status_path, rate, period, source = argv[1], float(argv[2]), float(argv[3]), argv[4] or None
    burst = int(argv[5])
    targets = [(host, int(port)) for host, port in (target.rsplit(":", 1) for target in argv[6:])]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stopping = []
    moves = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGUSR1, lambda *_: moves.append(True))
    poller = select.epoll()
    reserve = Reserve()
    # Each open connection's socket and when it was opened.
    socks = {}
    counts = {"opened": 0, "closed": 0, "failed": 0, "closed_after": [0] * AGES}
    parent = os.getppid()
    started = time.monotonic()
    reported = started
    # Connections given up on while the flooder was not run: they are never made.
    skipped = 0
    turn = 0
    target = None
    while not stopping:
        now = time.monotonic()
        due = burst + int((now - started) * rate) - skipped
        behind = due - max(burst, counts["opened"] + counts["failed"]) - max(1, int(rate / 10))
        if behind > 0:
            skipped += behind
            due -= behind
        while counts["opened"] + counts["failed"] < due and not stopping:
            if period:
                turn = int((now - started) / period) + len(moves)
            target = turn % len(targets)
            host, port = targets[target]
            turn += 1
            try:
                sock = socket.socket()
            except OSError:
                counts["failed"] += 1
                continue
            sock.setblocking(False)
            if source:
                sock.bind((source, 0))
            # Before the far end can have it: an age is never short.
            connecting = time.monotonic()
            if sock.connect_ex((host, port)) not in (0, errno.EINPROGRESS):
                sock.close()
                counts["failed"] += 1
                continue
            poller.register(sock.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
            socks[sock.fileno()] = (sock, connecting)
            counts["opened"] += 1
        for fd, _ in poller.poll(0.002):
            poller.unregister(fd)
            sock, opened = socks.pop(fd)
            sock.close()
            counts["closed"] += 1
            counts["closed_after"][min(int(time.monotonic() - opened), AGES - 1)] += 1
        if now - reported >= 0.1:
            if os.getppid() != parent:
                break
            write_status(status_path, dict(counts, open=len(socks), seconds=now - started,
                                           target=target), reserve)
            reported = now
    write_status(status_path, dict(counts, open=len(socks), seconds=time.monotonic() - started,
                                   target=target), reserve)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
