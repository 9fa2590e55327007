#!/usr/bin/python3
"""A second local user against the backup relay on 127.0.0.1:PORT.

Keeps STALLED connections that sent half a request head and then nothing, and
OVERSIZED connections that sent a whole head without the credential announcing a
14 MiB body and then as much of that body as the socket takes; each one the relay
closes is opened again at once, until the process is ended. Runs as uid 65534 when
started as root. Prints "ready" once the first round is open, then on SIGTERM one line
"opened N closed N refused N" (refused: answers of 401 seen). Ends as well once the
process that started it is gone."""

import os
import select
import signal
import socket
import sys
import time

NOBODY = 65534
BODY = 14_680_064
PARTIAL_HEAD = b"POST /e1/data/" + b"a" * 64 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"
FULL_HEAD = (b"POST /e1/data/" + b"b" * 64 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % BODY)
CHUNK = b"\0" * (1024 * 1024)


def main():
    port, stalled, oversized = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    # Changing user clears the parent-death signal its starter set: the parent is watched.
    parent = os.getppid()
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    counts = {"opened": 0, "closed": 0, "refused": 0}
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    poller = select.poll()
    conns = {}  # fd -> (socket, kind, body bytes still to send)

    def open_one(kind):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        s.setblocking(False)
        left = 0
        try:
            if kind == "stalled":
                s.send(PARTIAL_HEAD)
            else:
                s.send(FULL_HEAD)
                left = BODY - 1
        except OSError:
            pass
        conns[s.fileno()] = (s, kind, left)
        poller.register(s.fileno(), select.POLLIN)
        counts["opened"] += 1

    def push(fd):
        s, kind, left = conns[fd]
        while left > 0:
            try:
                n = s.send(CHUNK[: min(left, len(CHUNK))])
            except OSError:
                break
            left -= n
        conns[fd] = (s, kind, left)

    for _ in range(stalled):
        open_one("stalled")
    for _ in range(oversized):
        open_one("oversized")
    for fd in list(conns):
        push(fd)
    print("ready", flush=True)

    while not stop and os.getppid() == parent:
        for fd, _ in poller.poll(50):
            s, kind, _left = conns[fd]
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data.startswith(b"HTTP/1.1 401"):
                counts["refused"] += 1
            if data:
                continue
            poller.unregister(fd)
            del conns[fd]
            s.close()
            counts["closed"] += 1
            open_one(kind)
        for fd in list(conns):
            push(fd)
        time.sleep(0.01)
    print("opened %(opened)d closed %(closed)d refused %(refused)d" % counts, flush=True)


main()
