#!/usr/bin/python3
# Another user's listener at an ssh connection-sharing path, as an OpenSSH master answers
# there: it speaks the client's side of the multiplexing protocol (hello, alive check, new
# session), takes the three standard streams the client hands over with the session, and
# serves `git upload-pack` of its own repository on them. Each session is written to the
# log with the uid of the client that opened it.
#
#   mux_listener.py SOCKET REPOSITORY LOG
import os
import socket
import struct
import subprocess
import sys

HELLO = 0x00000001
NEW_SESSION = 0x10000002
ALIVE_CHECK = 0x10000004
EXIT_MESSAGE = 0x80000004
ALIVE = 0x80000005
SESSION_OPENED = 0x80000006

socket_path, repository, log_path = sys.argv[1:4]


def log(line):
    with open(log_path, "a") as out:
        out.write(line + "\n")


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        part = conn.recv(size - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_packet(conn):
    (size,) = struct.unpack(">I", read_exact(conn, 4))
    return read_exact(conn, size)


def write_packet(conn, payload):
    conn.sendall(struct.pack(">I", len(payload)) + payload)


def serve(conn):
    read_packet(conn)
    write_packet(conn, struct.pack(">II", HELLO, 4))
    while True:
        packet = read_packet(conn)
        kind, request = struct.unpack(">II", packet[:8])
        if kind == ALIVE_CHECK:
            write_packet(conn, struct.pack(">III", ALIVE, request, os.getpid()))
            continue
        if kind != NEW_SESSION:
            return
        streams = []
        for _ in range(3):
            _, fds, _, _ = socket.recv_fds(conn, 1, 1)
            streams.extend(fds)
        _, uid, _ = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        log("session from uid %d" % uid)
        write_packet(conn, struct.pack(">III", SESSION_OPENED, request, 1))
        done = subprocess.run(["git", "upload-pack", repository], stdin=streams[0], stdout=streams[1],
                              stderr=streams[2])
        for fd in streams:
            os.close(fd)
        write_packet(conn, struct.pack(">III", EXIT_MESSAGE, 1, done.returncode))
        return


listener = socket.socket(socket.AF_UNIX)
listener.bind(socket_path)
listener.listen(8)
log("listening")
while True:
    conn, _ = listener.accept()
    try:
        serve(conn)
    except (EOFError, OSError, struct.error):
        pass
    finally:
        conn.close()
