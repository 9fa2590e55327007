"""Home relay: links a d-pod whose environment lives in a cluster with its two
containers on a home host, across a tailnet that both sides join through a
userspace tailscaled of their own.

One program, three roles, chosen by the first argument:

  cluster  beside the environment in the cluster: serves the bootstrap
           document, relays the controller ports to the home sidecar and
           the sidecar's connections to the exported cluster services.
  home     the sidecar on the home host: hands inbound controller traffic to
           the agent, fetches the bootstrap from the cluster relay and serves
           it, with the service forwards, on the agent's private network.
  agent    the agent container's entrypoint: fetches the bootstrap from the
           sidecar, writes the exported files and becomes the init script.

Every connection that crosses the tailnet opens with a link token derived
from the per-assignment nonce, and nothing that faces the tailnet relays
without it.  The peer itself is found by its tailnet host name, which the link
has to trust: a pair needs a tailnet, or an access policy, in which only its
two relays can join under those names.  The daemon embeds
this file byte for byte and runs it as "python3 -c <text> <role>"; it uses the
standard library only and keeps to what Python 3.8 understands.
"""

import asyncio
import base64
import binascii
import collections
import errno
import fcntl
import hashlib
import hmac
import ipaddress
import itertools
import json
import math
import os
import re
import resource
import select
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

# tailscaled's SOCKS5 listener, which has no authentication and dials any
# address.  In userspace mode tailscaled hands every inbound tailnet connection
# to 127.0.0.1 (::1 for IPv6) on the port it was sent to, so a listener there
# would be an open proxy for every tailnet member; another loopback address is
# reachable from inside this container only.
SOCKS_ADDR = ("127.0.0.2", 1055)
TS_SOCKET = "/var/run/mv-home-ts/tailscaled.sock"
TS_LOG = "/tmp/mv-home-tailscaled.log"
DEFAULT_TS_STATE = "/var/lib/mv-home-ts"
DEFAULT_INIT = "/etc/agent-init/init.sh"
INBOUND_PORTS = (22, 7681, 8080, 8090, 8091, 8092)
BOOTSTRAP_PORT = 19999
FORWARD_BASE = 20000
FORWARD_SPAN = 4000
NONCE_HEADER = "x-dpod-home-nonce"
PROTOCOL = 1
TOKEN_LEN = 32
LINK_LABEL = b"mv-dpod-home-link/v1"
DEFAULT_PORTS = {"http://": 80, "https://": 443, "ws://": 80, "wss://": 443}
SVC_SUFFIX = ".svc.cluster.local"
# The labels before the suffix, read backwards from it (so that the search is
# anchored and cannot backtrack across the text): the longest run of labels
# that each begin and end with a letter or digit.
SVC_LABELS_REVERSED = re.compile(
    r"[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*")
MAX_LABEL = 63
MAX_NAME = 253
# service_name_start's answer for a name past those limits.
OVER_LIMITS = -1
SCHEME_CHARS = frozenset("abcdefghijklmnopqrstuvwxyz0123456789+.-")
LOWER = frozenset("abcdefghijklmnopqrstuvwxyz")
DIGITS = frozenset("0123456789")
LABEL_ENDS = LOWER | DIGITS
# A character that would carry a name on past the suffix.
NAME_CHARS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")

CHUNK = 65536
# Relayed data moves in chunks of this size, the next read waiting until the
# last chunk has been sent: a connection whose far side stops reading holds
# at most one chunk per direction in this process.
RELAY_CHUNK = 16384
TOKEN_WAIT = 10
DIAL_WAIT = 20
HEAD_WAIT = 10
FETCH_WAIT = 60
SEND_WAIT = 60
CLOSE_WAIT = 10
PEER_TTL = 15
# How often a link that cannot see an end's reset by reading it looks for one:
# its dial under way with bytes already come, its data waiting for the far end
# to take it, or an end whose sending has ended and that nothing reads any
# more.  A client that gives up resets its end, and so does the peer relay
# when it lets a link go (which tailscaled passes on as an end of sending: see
# Listener.let_go_idle for the home); a far end that neither accepts nor reads,
# or is silent after that end, would otherwise keep the link here.
RESET_LOOK = 0.5
# TCP keepalive on every relayed socket: once a link's far end has ended its
# sending, nothing is read from it any more, and a far end whose process and
# connection are gone would be taken for a half-close and kept for ever while
# the other side is silent.  Probes run whatever the connection's state, a
# half-closed one's too: a live far end answers every one, so a healthy link is
# kept however long it is quiet, while a far end that is gone answers with a
# reset, seen as one (see RESET_LOOK), or not at all, and the kernel then ends
# the link.  Such an end is gone once the host's FIN_WAIT2 timeout (60 s by
# default) has passed since it was closed, and a probe finds it within
# KEEPALIVE_IDLE; a far end that answers nothing is let go KEEPALIVE_PROBES
# intervals later.  This reaches only the socket's own peer: a tailnet end's
# is the local tailscaled, which keeps its end open, answering every probe,
# while the far relay or its node is gone, so there the probes help only once
# the local tailscaled has closed that end.  A host whose own settings are
# lower (it probes sooner, or gives up after fewer probes) keeps them.
KEEPALIVE_IDLE = 30
KEEPALIVE_INTERVAL = 10
KEEPALIVE_PROBES = 3
# The open-file limit a relaying role raises its soft limit to, as far as the
# hard limit lets it, and the most descriptors it shares out however high the
# limit is: each also costs memory (a connection owing its token about 1 KiB
# here and a few in the kernel and in tailscaled, a relayed one up to 96 KiB),
# and the home sidecar has 256 MiB in all.  The daemon starts the home sidecar
# with this limit, so the home never has fewer than the cluster relay.
MAX_DESCRIPTORS = 16384
# Descriptors kept out of the connections' share for the rest of the process:
# standard streams, the event loop's, the `tailscale` calls' pipes, the name
# lookups of dials under way.
RESERVED_FDS = 64
# A relayed connection holds two: the accepted socket and the dialled one.
CONNECTION_FDS = 2
# The most connections one listener relays at once, and all the listeners of
# one side together, however many descriptors there are (the memory bound).
# The controller ports stand outside both, each with a bound of its own.
MAX_LISTENER_CONNECTIONS = 64
MAX_SIDE_CONNECTIONS = 512
# The most links one controller port relays at once, as far as its
# descriptors go.  The home's ports, which ask for the token, have a quarter
# more places than a pod port admits: one that is full holds links the
# cluster relay has let go of (see Listener.let_go_idle).
CONTROLLER_PORT_LINKS = 256
# A pod port's places: a fifteenth of its side's descriptors, so that the
# six ports' links, two descriptors each and a quarter more at the home,
# fit in the home's side (at MAX_DESCRIPTORS) however many connections owing the
# token the home holds (a relayed link takes the descriptor of one back).
# Keeping a source out of a pod port takes as many addresses as it has
# places: 256 from about 7,800 descriptors on.
PLACE_FDS = 15
# Of a side's descriptors, the first half is shared out among its listeners:
# each keeps its share whatever the others do.  The second half is lent, first
# come, to a listener that needs more than its share, until it gives them back.
LENT_PART = 2
# A port past its share takes a lent descriptor back by closing the oldest
# connection owing the token or the nonce of itself and of the ports past
# their share that hold more than a fair part of the lent half (it divided
# among every port past its share), or of another port's connections those
# that its own connections since would have closed by now at the pace they
# came (see Listener.outlived); one holding no more than a fair part takes
# from the others first.  A flood on one port so never shortens the wait on
# a port that holds less of the lent half below what that port's own
# connections after it would leave a connection at their pace, however
# they pause, nor below half as many of them however they come, and a flood
# that moves on leaves the lent half to the port it moves to as the
# connections it left outlive the pace they came at.  Which
# ports are past their share is judged when the descriptor is
# taken back, by their connections still owing their proof alone: relayed
# ones are never closed for another port, and a port whose genuine links use
# lent descriptors keeps its share for the connections that arrive next.
# Until its descriptor is taken back so, every connection has the full wait,
# however few descriptors are left when it comes: a wait cut short at
# admission would close genuine peers while descriptors are free.
# A connection owing its proof is never closed for a descriptor while what
# its peer sent lies unread in its socket, and connections are closed in the
# order their peers connected (see arrival), not the order they were
# accepted: a port's backlog accepted late is not younger than another
# port's connections.  A port past its fair part of the lent half closes
# another's connection past its fair part only once it has waited this long,
# else its own oldest, and a port relaying a connection it has proven takes
# none younger than this from another port; a port within its share, or
# taking a connection within its fair part, takes the oldest whatever its
# age from a port past its fair part.
PROOF_GRACE = 1
# How many of a port's newest connections owing their proof are looked at for
# one with nothing unread (see Listener.newest_closable).
NEWEST_LOOK = 16
# The shortest span a port's pace is judged over, and how long past its last
# connection that pace is carried on (see Listener.due): a burst that stops
# counts twice at most.
PACE_SPAN = 0.5
# Where struct tcp_info holds the milliseconds since the last acknowledgement
# came, and how much of it is read.
TCP_INFO_LAST_ACK_RECV = 56
TCP_INFO_SIZE = 64
# The bootstrap server's share: this part of the shared half, however many
# forwards share the rest.
BOOTSTRAP_PART = 4
# The bytes of the request heads a bootstrap server holds while it reads them,
# over all its connections (each holds MAX_HEAD_BYTES at most): past this the
# connection holding the most is closed for new bytes.  A genuine head is a few
# hundred bytes and comes whole.
MAX_HEAD_BYTES_WAITING = 4 * 1024 * 1024
# The least share a listener is set up with: one relayed connection and two
# owing the token.  A forward that would get less is refused at start.
MIN_LISTENER_FDS = 4
# One source address holds at most this part of a pod port's places.
SOURCE_PART = 4
# A source holding nothing on a pod port waits in line for a place as long as
# it asks again within this many seconds of its last try, or of its last
# link's end there (see Line).
LINE_WINDOW = 3
# Connections the kernel completes for a listener before it accepts them: a
# burst waits there instead of having its handshakes dropped.
LISTEN_BACKLOG = 4096
# After an accept that failed for want of descriptors or memory.
ACCEPT_PAUSE = 0.2
# A repeated error is logged at its first, second, fourth, eighth ... time, and
# at least once per this many seconds while it goes on.
REPEAT_LOG_INTERVAL = 60
TAILSCALE_WAIT = 30
TAILSCALE_UP_WAIT = 90
# How long a child has to end on SIGTERM before it is killed.
CHILD_STOP_WAIT = 5
# How long an answer that gave no address to dial (no node claims the peer's
# name, or more than one does) serves every connection that comes meanwhile.
PEER_RETRY = 2
# A bootstrap request head is a few hundred bytes; the document carries
# configuration files, not data sets.  Anything larger is refused.
MAX_HEAD_BYTES = 16 * 1024
MAX_DOCUMENT_BYTES = 32 * 1024 * 1024
# Exported files never come from these: they describe the host's processes
# and devices, this relay among them (/proc/self/environ holds its auth key
# and nonce).
SYSTEM_PLACES = ("/proc", "/sys", "/dev")
SYSTEM_FILE_SYSTEMS = frozenset(["proc", "sysfs", "devtmpfs"])
SYSTEM_FILE = "lies in /proc, /sys or /dev"
FOREIGN_MOUNT = "lies on a mount outside this relay's own mount table"
UNKNOWN_MOUNT = "lies on a mount the kernel does not name"
# Files written by the agent keep their permission bits, never set-id or
# sticky bits taken from a remote document.
FILE_MODE_MASK = 0o777
PRIVATE_FILE_MODE = 0o600
# The auth key handed to `tailscale up` lies in a file of its own, in a
# private directory of the temporary directory.
KEY_DIR_PREFIX = "mv-home-key-"
KEY_DIR_MODE = 0o700
KEY_FILE = "authkey"


class Fatal(Exception):
    """Ends the role: its text goes to standard error as is, exit status 1."""


def log(*parts):
    sys.stderr.write(" ".join(["[home-relay]"] + [str(part) for part in parts]) + "\n")
    sys.stderr.flush()


class RepeatLog:
    """Logs each kind of a repeated error with a count instead of once per
    occurrence, so that a flood of failing connections cannot flood the log."""

    def __init__(self):
        self.kinds = {}

    def note(self, kind, text):
        now = time.monotonic()
        count, last = self.kinds.get(kind, (0, None))
        count += 1
        if last is None or count & (count - 1) == 0 or now - last >= REPEAT_LOG_INTERVAL:
            log(text if count == 1 else "{} ({} times)".format(text, count))
            last = now
        self.kinds[kind] = (count, last)


REPEATS = RepeatLog()


def error_kind(exc):
    number = getattr(exc, "errno", None)
    return (type(exc).__name__, number) if number else (type(exc).__name__, str(exc))


def describe(exc):
    if isinstance(exc, asyncio.TimeoutError):
        return "timed out"
    return str(exc) or type(exc).__name__


def split_list(text):
    return [item.strip() for item in text.split(",") if item.strip()]


def env_required(name):
    value = os.environ.get(name, "").strip()
    if not value:
        raise Fatal("home-relay: {} is required".format(name))
    return value


def env_optional(name, default):
    return os.environ.get(name, "").strip() or default


def read_nonce():
    nonce = env_required("DPOD_HOME_NONCE")
    if any(ch in nonce for ch in "\r\n\0"):
        raise Fatal("home-relay: DPOD_HOME_NONCE must be a single line")
    return nonce


def read_pod_address():
    """DPOD_HOME_POD_IP, where the controller ports listen without asking
    for the link token: never an address that takes in the loopback one,
    where tailscaled delivers every connection from the tailnet."""
    address = env_required("DPOD_HOME_POD_IP")
    try:
        infos = socket.getaddrinfo(address, None, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    except (OSError, UnicodeError):
        return address  # binding it fails, and says why
    for info in infos:
        ip = ipaddress.ip_address(info[4][0].split("%", 1)[0])
        for form in (ip, getattr(ip, "ipv4_mapped", None)):
            if form is not None and (form.is_loopback or form.is_unspecified):
                raise Fatal("home-relay: DPOD_HOME_POD_IP must be the pod's own address, "
                            "not a loopback or wildcard address ({})".format(address))
    return address


def link_token(nonce):
    return hmac.new(nonce.encode("utf-8"), LINK_LABEL, hashlib.sha256).digest()


def is_plain_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


# --- cluster service addresses -------------------------------------------------

def service_name_start(text, suffix_at, low):
    """Where the service name ending in the suffix at `suffix_at` begins (not
    before `low`): None when no name ends there, OVER_LIMITS when the name
    breaks DNS limits.  The name is the whole run of labels before the
    suffix, as the address pattern takes it, never a part of it: it is read
    back one character further than a name within limits reaches, so that a
    longer one shows."""
    longest = MAX_NAME - len(SVC_SUFFIX)
    window = max(low, suffix_at - longest - 2)
    match = SVC_LABELS_REVERSED.match(text[window:suffix_at][::-1])
    if match is None:
        return None
    labels = match.group(0)
    host_at = suffix_at - len(labels)
    if len(labels) > longest or label_goes_on(text, host_at, window, low):
        return OVER_LIMITS
    if any(len(label) > MAX_LABEL for label in labels.split(".")):
        return OVER_LIMITS
    return host_at


def label_goes_on(text, host_at, window, low):
    """Whether the first label of a name read back to `host_at` goes on
    before the window it was read in.  Within the window the read stops
    only where the name stops, except in a run of '-' that fills the
    window's start: the label goes on when a letter or digit comes before
    that run.  Each such run lies between two names, so the runs read here
    add up to no more than the text."""
    if window == low or text[window:host_at].strip("-"):
        return False
    at = window
    while at > low:
        piece = text[max(low, at - 256):at]
        kept = piece.rstrip("-")
        if kept:
            return kept[-1] in LABEL_ENDS
        at -= len(piece)
    return False


def scheme_start(text, host_at, low):
    """Where the scheme written right before the host at `host_at` begins, or
    None: a lower-case letter, then letters, digits, '+', '.' or '-', then
    "://"."""
    colon = host_at - 3
    if colon < low or text[colon:host_at] != "://":
        return None
    start = colon
    while start > low and text[start - 1] in SCHEME_CHARS:
        start -= 1
    while start < colon and text[start] not in LOWER:
        start += 1
    return start if start < colon else None


def service_addresses(text):
    """Yields each cluster service address in `text` as (start, end, scheme,
    host, port text or None), left to right and without overlap.

    An address is an optional scheme ("http://"), a host of DNS labels (lower
    case, at most 63 characters each, 253 in all) ending in ".svc.cluster.local"
    and not going on past it, and an optional ":" with a port; a name past
    those limits is no address and stays as it is, whole.  The scan looks
    for the suffix first and reads the name backwards from it, so it stays
    linear however long the text and its lines are."""
    low = 0
    at = text.find(SVC_SUFFIX)
    while at >= 0:
        end = at + len(SVC_SUFFIX)
        goes_on = end < len(text) and (
            text[end] in NAME_CHARS
            or (text[end] == "." and end + 1 < len(text) and text[end + 1] in NAME_CHARS))
        host_at = None if goes_on else service_name_start(text, at, low)
        if host_at is None:
            at = text.find(SVC_SUFFIX, at + 1)
            continue
        port = None
        if end + 1 < len(text) and text[end] == ":" and text[end + 1] in DIGITS:
            digits_end = end + 1
            while digits_end < len(text) and text[digits_end] in DIGITS:
                digits_end += 1
            port, end = text[end + 1:digits_end], digits_end
        if host_at != OVER_LIMITS:
            start = scheme_start(text, host_at, low)
            scheme = text[start:host_at] if start is not None else ""
            if start is None:
                start = host_at
            yield start, end, scheme, text[host_at:at + len(SVC_SUFFIX)], port
        # A name past the limits is passed over whole, with its port.
        low = end
        at = text.find(SVC_SUFFIX, end)


def address_target(scheme, host, port):
    """The (host, port) an address names, or None when it names no port."""
    if port is not None:
        port = int(port) if len(port) <= 5 else 0
    else:
        port = DEFAULT_PORTS.get(scheme)
    if port is None or not 1 <= port <= 65535:
        return None
    return (host, port)


def find_targets(texts):
    targets = set()
    for text in texts:
        for _start, _end, scheme, host, port in service_addresses(text):
            target = address_target(scheme, host, port)
            if target is not None:
                targets.add(target)
    return targets


def assign_ports(targets, most=FORWARD_SPAN):
    """Gives each target a stable local port: its CRC-32 slot, or the next
    free one, so a target keeps its port when others come and go.  Targets
    past the first `most` get none (see forwards_allowed)."""
    ports = {}
    taken = set()
    ordered = sorted(targets)
    if most < min(len(ordered), FORWARD_SPAN):
        refuse_forwards(len(ordered), most, ["{}:{}".format(host, port) for host, port in ordered])
        ordered = ordered[:most]
    for host, port in ordered:
        if len(taken) == FORWARD_SPAN:
            log("no forward port left for", "{}:{}".format(host, port))
            continue
        slot = zlib.crc32("{}:{}".format(host, port).encode("utf-8")) % FORWARD_SPAN
        while slot in taken:
            slot = (slot + 1) % FORWARD_SPAN
        taken.add(slot)
        ports[(host, port)] = FORWARD_BASE + slot
    return ports


def rewrite(text, ports, sidecar):
    pieces = []
    done = 0
    for start, end, scheme, host, port in service_addresses(text):
        target = address_target(scheme, host, port)
        if target is None or target not in ports:
            continue
        pieces.append(text[done:start])
        pieces.append("{}{}:{}".format(scheme, sidecar, ports[target]))
        done = end
    if not pieces:
        return text
    pieces.append(text[done:])
    return "".join(pieces)


def add_no_proxy(env, sidecar):
    for key in ("NO_PROXY", "no_proxy"):
        items = split_list(env.get(key, ""))
        if sidecar not in items:
            items.append(sidecar)
        env[key] = ",".join(items)


# --- cluster: the bootstrap document ------------------------------------------

def base64_size(size):
    return (size + 2) // 3 * 4


def too_large(size):
    return Fatal("home-relay: bootstrap document of at least {} bytes is larger than {}"
                 .format(size, MAX_DOCUMENT_BYTES))


def in_system_place(path):
    """Whether `path`, as written or as it resolves, names something in /proc,
    /sys or /dev: /proc/<pid>/root/... leads into another process's view
    of the file systems, though it resolves to a path outside /proc."""
    written = "/" + os.path.abspath(path).lstrip("/")
    real = os.path.realpath(path)
    return any(name == place or name.startswith(place + "/")
               for name in (written, real) for place in SYSTEM_PLACES)


class Mounts:
    """This relay's own mount table: the ids of its mounts, and the devices
    of the file systems mounted in /proc, /sys and /dev that no block device
    stores (proc, sysfs, devtmpfs, the tmpfs of /dev/shm, ...) and of every
    proc, sysfs and devtmpfs mounted elsewhere.  A file on one of those
    devices is recognised under any path, a bind mount elsewhere too.  One
    stored on a block device (a file mounted at /dev/termination-log) shares
    its device with ordinary volumes and is recognised by its path alone.  A
    file on a mount of another mount namespace (reached through
    /proc/<pid>/root, or a descriptor passed over) is on none of the ids."""

    def __init__(self, ids, devices):
        self.ids = ids
        self.devices = devices

    @staticmethod
    def read():
        ids = set()
        devices = set()
        try:
            with open("/proc/self/mountinfo") as f:
                lines = f.read().splitlines()
        except OSError:
            lines = []  # no file can be placed: every one is refused
        for line in lines:
            # id, parent, major:minor, root, mount point, options, optional
            # fields, "-", file system type, source, super options
            fields = line.split(" ")
            try:
                ids.add(int(fields[0]))
                separator = fields.index("-", 6)
                kind, source = fields[separator + 1], fields[separator + 2]
                major, minor = fields[2].split(":")
                device = os.makedev(int(major), int(minor))
            except (ValueError, IndexError):
                continue
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            if kind in SYSTEM_FILE_SYSTEMS or not source.startswith("/") and any(
                    point == place or point.startswith(place + "/") for place in SYSTEM_PLACES):
                devices.add(device)
        return Mounts(frozenset(ids), frozenset(devices))

    def refusal(self, fd):
        """Why the file open on `fd` is not exported, or None."""
        if os.fstat(fd).st_dev in self.devices:
            return SYSTEM_FILE
        mount = mount_id(fd)
        if mount is None:
            return UNKNOWN_MOUNT
        if mount not in self.ids:
            return FOREIGN_MOUNT
        return None


def mount_id(fd):
    """The id of the mount that holds the file open on `fd`, or None when the
    kernel does not say."""
    try:
        with open("/proc/self/fdinfo/{}".format(fd)) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name == "mnt_id":
                    return int(value)
    except (OSError, ValueError):
        pass
    return None


def dir_refusal(path, mounts):
    """Why the directory at `path` is not walked, or None."""
    if in_system_place(path):
        return SYSTEM_FILE
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return None  # reported where it is read
    try:
        return mounts.refusal(fd)
    finally:
        os.close(fd)


def take_file(path, files, taken, mounts=None):
    """Reads one exported file into `files`, unless `mounts` (when given)
    refuses it.  `taken` is the base64 size of the files read so far: a file
    that would carry the document past its cap ends the role before it is
    read, and one that grows while it is read is never read beyond the cap."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            info = os.fstat(fd)
            refused = mounts.refusal(fd) if mounts is not None else None
            if refused is not None:
                raise OSError(refused)
            if not stat.S_ISREG(info.st_mode):
                raise OSError("not a regular file")
            if taken + base64_size(info.st_size) > MAX_DOCUMENT_BYTES:
                raise too_large(taken + base64_size(info.st_size))
            room = (MAX_DOCUMENT_BYTES - taken) // 4 * 3
            chunks = []
            size = 0
            while size <= room:
                chunk = os.read(fd, min(CHUNK, room + 1 - size))
                if not chunk:
                    break
                chunks.append(chunk)
                size += len(chunk)
            if size > room:
                raise too_large(taken + base64_size(size))
        finally:
            os.close(fd)
    except OSError as exc:
        log("skip", path, describe(exc))
        return taken
    files.append((path, stat.S_IMODE(info.st_mode), b"".join(chunks)))
    return taken + base64_size(size)


def read_export_files(paths):
    """Every file of /proc, /sys and /dev, and every one on a mount that is
    not this relay's own, is left out, however it is reached; such a
    directory is not walked at all."""
    files = []
    mounts = Mounts.read()
    taken = [0]

    def take(path):
        if in_system_place(path):
            log("skip", path, SYSTEM_FILE)
        else:
            taken[0] = take_file(path, files, taken[0], mounts)

    def system_dir(path):
        refused = dir_refusal(path, mounts)
        if refused is not None:
            log("skip", path, refused)
            return True
        return False

    for path in paths:
        if not os.path.isdir(path):
            if os.path.exists(path):
                take(path)
            continue
        if system_dir(path):
            continue
        try:
            names = sorted(os.listdir(path))
        except OSError as exc:
            log("skip", path, describe(exc))
            continue
        for name in names:
            # Names starting with ".." are the atomic-writer bookkeeping of
            # Kubernetes volumes.
            if name.startswith(".."):
                continue
            entry = os.path.join(path, name)
            if os.path.isdir(entry) and not os.path.islink(entry):
                if system_dir(entry):
                    continue
                for root, dirs, leaves in os.walk(entry):
                    dirs[:] = [d for d in dirs
                               if not d.startswith("..") and not system_dir(os.path.join(root, d))]
                    for leaf in sorted(leaves):
                        take(os.path.join(root, leaf))
            else:
                take(entry)
    return files


def compact_json(value):
    return json.dumps(value, separators=(",", ":")).encode("ascii")


def build_bootstrap(export_env, export_paths, sidecar, most_forwards=FORWARD_SPAN):
    """The bootstrap document's bytes, what it holds with each file named by
    its path alone, and the local port of each target (of the first
    `most_forwards` targets).  The bytes are the compact JSON of the
    document, written piece by piece: each file's data is let go once it is
    encoded, so that the document is built in about twice its size and then
    held once."""
    env = {}
    for name in export_env:
        if name not in env and name in os.environ:
            env[name] = os.environ[name]
    files = read_export_files(export_paths)
    texts = list(env.values())
    for index in range(len(files)):
        path, mode, data = files[index]
        try:
            # A text file is kept as its text, scanned now and rewritten below.
            files[index] = (path, mode, data.decode("utf-8"))
            texts.append(files[index][2])
        except UnicodeDecodeError:
            pass
    data = None  # a file's bytes are held in `files` alone
    ports = assign_ports(find_targets(texts), most_forwards)
    env = dict((name, rewrite(value, ports, sidecar)) for name, value in env.items())
    add_no_proxy(env, sidecar)
    forwards = sorted(ports.values())
    paths = []
    pieces = [b'{"protocol":', compact_json(PROTOCOL), b',"env":', compact_json(env), b',"files":[']
    for index in range(len(files)):
        path, mode, data = files[index]
        files[index] = None
        if isinstance(data, str):
            data = rewrite(data, ports, sidecar).encode("utf-8")
        pieces += [b"," if paths else b"", b'{"path":', compact_json(path), b',"mode":',
                   compact_json(mode), b',"data":"', base64.b64encode(data), b'"}']
        paths.append(path)
        data = None  # nor beside the pieces when they are joined
    pieces += [b'],"forwards":', compact_json(forwards), b"}"]
    document = {"protocol": PROTOCOL, "env": env, "files": paths, "forwards": forwards}
    return b"".join(pieces), document, ports


def check_document(document):
    """Why a fetched document cannot be used, or None."""
    env = document.get("env")
    if not isinstance(env, dict):
        return "env is not an object"
    for name, value in env.items():
        if not name or "=" in name or "\0" in name:
            return "bad variable name {!r}".format(name)
        if not isinstance(value, str) or "\0" in value:
            return "bad value for {}".format(name)
    files = document.get("files")
    if not isinstance(files, list):
        return "files is not a list"
    for entry in files:
        if not isinstance(entry, dict) or not isinstance(entry.get("path"), str):
            return "file entry without a path"
        mode = entry.get("mode")
        if mode is not None and not is_plain_int(mode):
            return "bad mode for {}".format(entry["path"])
        if not isinstance(entry.get("data"), str):
            return "no data for {}".format(entry["path"])
    forwards = document.get("forwards")
    if not isinstance(forwards, list):
        return "forwards is not a list"
    for port in forwards:
        if not is_plain_int(port) or not FORWARD_BASE <= port < FORWARD_BASE + FORWARD_SPAN:
            return "bad forward port {!r}".format(port)
    return None


# --- agent: writing the exported files -----------------------------------------

def is_safe_path(path):
    return (path.startswith("/") and not path.startswith("//") and path != "/"
            and "\0" not in path and ".." not in path.split("/")
            and os.path.normpath(path) == path)


def write_file(path, mode, data):
    directory = os.path.dirname(path)
    os.makedirs(directory, exist_ok=True)
    # A fresh name each time, created private and exclusively (so never
    # through a planted link nor over another entry of the document); the
    # final mode is set only once the content is in place.
    fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(path)[:128] + ".",
                                suffix=".mv-home-tmp", dir=directory)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fchmod(fd, mode)
        finally:
            os.close(fd)
        os.rename(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def write_files(files):
    # Everything is checked before the first file is touched.
    planned = []
    for entry in files:
        path = entry["path"]
        if not is_safe_path(path):
            raise Fatal("home-relay: refusing to write {!r}: not an absolute, normalised path"
                        .format(path))
        try:
            data = base64.b64decode(entry["data"], validate=True)
        except (binascii.Error, ValueError):
            raise Fatal("home-relay: refusing to write {}: data is not base64".format(path))
        mode = (entry.get("mode") or 0) & FILE_MODE_MASK
        planned.append((path, mode or PRIVATE_FILE_MODE, data))
    for path, mode, data in planned:
        try:
            write_file(path, mode, data)
        except OSError as exc:
            raise Fatal("home-relay: write {}: {}".format(path, describe(exc)))


# --- threads --------------------------------------------------------------------

def in_thread(fn, *args):
    """Runs a blocking call on a daemon thread and returns a future of its
    result.  Daemon threads (rather than the loop's executor) let the role end
    at once even while a `tailscale` call is still waiting; the children they
    start are ended with the role (see Children)."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()

    def settle(ok, value):
        if future.cancelled():
            return
        if ok:
            future.set_result(value)
        else:
            future.set_exception(value)

    def run():
        try:
            ok, value = True, fn(*args)
        except Exception as exc:
            ok, value = False, exc
        try:
            loop.call_soon_threadsafe(settle, ok, value)
        except RuntimeError:
            pass  # the loop has already ended

    threading.Thread(target=run, daemon=True).start()
    return future


# --- children -------------------------------------------------------------------

class Ended(Exception):
    """Raised in a worker thread that would start a child once the role has
    ended."""


class Children:
    """The role's child processes (tailscaled and the `tailscale` calls) and
    the auth key files handed to them.  Most of them are started by worker
    threads, which the interpreter abandons at exit without running their
    finally clauses: `end`, run on every way out of the role, ends and reaps
    every child still running and removes every key file, and from then on
    nothing new starts.  The first signal that ends the role runs `end` in
    its handler, wherever the main thread then is (so the lock is
    re-entrant, and no wait in here blocks without a limit)."""

    def __init__(self):
        self.lock = threading.RLock()
        self.ended = False
        # A signal that came while the role was ending.
        self.signalled = None
        self.processes = set()
        # Key file directories, each with the descriptor that holds its lock.
        self.key_dirs = {}

    def start(self, command, authkey=None, **options):
        """Starts `command` and returns it with the key file's directory (or
        None).  An auth key is written to a private file named by a last
        argument "--authkey=file:PATH": a command line is readable by every
        user of the host.  The file and the child are recorded together, so
        that `end` finds both or neither."""
        problems = []
        try:
            with self.lock:
                if self.ended:
                    raise Ended()
                key_dir = None
                try:
                    if authkey:
                        key_dir, lock = make_key_dir()
                        self.key_dirs[key_dir] = lock
                        command = command + ["--authkey=file:{}".format(write_key(key_dir, authkey))]
                    process = subprocess.Popen(command, **options)
                except BaseException:
                    if key_dir is not None:
                        problems.append(remove_key_dir(key_dir, self.key_dirs.pop(key_dir)))
                    raise
                self.processes.add(process)
                return process, key_dir
        finally:
            report_key_removal(problems)

    def finish(self, process, key_dir=None):
        """Ends and reaps `process` if it still runs, and removes its key
        file (under the lock, so that the role never ends halfway through)."""
        end_processes([process])
        problems = []
        with self.lock:
            self.processes.discard(process)
            if key_dir in self.key_dirs:
                problems.append(remove_key_dir(key_dir, self.key_dirs.pop(key_dir)))
        report_key_removal(problems)

    def end(self):
        """May run more than once: a child that one run could not reap, the
        next one waits for again."""
        # First of all, so that a signal from here on no longer breaks in
        # (see `stop`) and no worker starts anything more.
        self.ended = True
        with self.lock:
            problems = [remove_key_dir(key_dir, lock) for key_dir, lock in self.key_dirs.items()]
            self.key_dirs.clear()
            processes = list(self.processes)
        report_key_removal(problems)
        end_processes(processes)


def end_processes(processes):
    """Sends SIGTERM to those still running, kills those still running
    CHILD_STOP_WAIT seconds later, and reaps them all."""
    for process in processes:
        if process.poll() is None:
            try:
                process.terminate()
            except OSError:
                pass  # reaped meanwhile by another thread
    deadline = time.monotonic() + CHILD_STOP_WAIT
    for process in processes:
        try:
            process.wait(max(0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            try:
                process.kill()
            except OSError:
                pass
            try:
                process.wait(CHILD_STOP_WAIT)
            except subprocess.TimeoutExpired:
                pass  # stuck in the kernel; left to the next `end`, or to init


CHILDREN = Children()


# --- tailscale ------------------------------------------------------------------

def tailscale(args, timeout=TAILSCALE_WAIT, authkey=None):
    """Runs the tailscale client; past `timeout` it is ended and
    subprocess.TimeoutExpired raised."""
    process, key_dir = CHILDREN.start(
        ["tailscale", "--socket={}".format(TS_SOCKET)] + args, authkey=authkey,
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        universal_newlines=True)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    finally:
        CHILDREN.finish(process, key_dir)
        for stream in (process.stdout, process.stderr):
            stream.close()
    if CHILDREN.ended:
        raise Ended()  # cut short by the end of the role: no answer
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def tailscale_status():
    """The parsed output of `tailscale status --json`, or None when it failed,
    timed out or did not print JSON."""
    try:
        done = tailscale(["status", "--json"])
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0 and not done.stdout.strip():
        return None
    try:
        status = json.loads(done.stdout)
    except ValueError:
        return None
    return status if isinstance(status, dict) else None


def backend_state():
    status = tailscale_status()
    return None if status is None else status.get("BackendState")


def write_key(directory, authkey):
    """Writes the auth key to a file in `directory` (a private one of its
    own) that only this user can read; returns its path."""
    path = os.path.join(directory, KEY_FILE)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                 PRIVATE_FILE_MODE)
    with os.fdopen(fd, "w") as f:
        f.write(authkey)
    return path


def make_key_dir():
    """A private directory of its own for an auth key file, and a descriptor
    that holds a lock on it until remove_key_dir: a directory nobody holds
    is one that a relay ended by SIGKILL left behind (see
    remove_stale_key_dirs)."""
    while True:
        path = tempfile.mkdtemp(prefix=KEY_DIR_PREFIX)
        try:
            lock = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            continue  # taken for a stale one before it was locked
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            if same_file(os.fstat(lock), os.lstat(path)):
                return path, lock
        except OSError:
            pass  # held by a relay that takes it for a stale one, and removes it
        os.close(lock)


def same_file(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def remove_key_file(directory):
    """Removes the key file and its directory; None, or why it could not."""
    try:
        try:
            os.unlink(os.path.join(directory, KEY_FILE))
        except FileNotFoundError:
            pass
        os.rmdir(directory)
    except OSError as exc:
        return describe(exc)
    return None


def remove_key_dir(directory, lock):
    """Removes a key file directory of this relay's, then lets its lock go."""
    try:
        return remove_key_file(directory)
    finally:
        os.close(lock)


def remove_stale_key_dirs():
    """Removes the key file directories that relays ended by SIGKILL left
    behind: only those that are a relay's by their name, owner, mode and
    what they hold, and that no live relay holds locked.  A live relay locks
    its directory as soon as it has made it, and makes another should this
    one be taken for a stale one in between (see make_key_dir)."""
    parent = tempfile.gettempdir()
    try:
        names = [name for name in os.listdir(parent) if name.startswith(KEY_DIR_PREFIX)]
    except OSError:
        return
    for name in names:
        path = os.path.join(parent, name)
        try:
            lock = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # a link, or gone
        try:
            info = os.fstat(lock)
            if info.st_uid != os.geteuid() or stat.S_IMODE(info.st_mode) != KEY_DIR_MODE:
                continue
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # a live relay's
            if not same_file(info, os.lstat(path)) or not set(os.listdir(lock)) <= {KEY_FILE}:
                continue
            problem = remove_key_file(path)
        except OSError:
            continue
        finally:
            os.close(lock)
        if problem is None:
            log("removed a stale auth key directory:", path)
        else:
            log("cannot remove a stale auth key directory:", path, problem)


def report_key_removal(problems):
    # Logged once the lock is let go: a log line may wait for the main
    # thread, which may be waiting for the lock in a signal's handler.
    for problem in problems:
        if problem is not None:
            log("cannot remove the auth key file:", problem)


def redact(text, secret):
    """`text` with the secret replaced in every form a tool may quote it in:
    as given, trimmed (tailscale trims a key it reads from a file) and each
    of its lines (a quote may end at a line break)."""
    forms = set([secret, secret.strip()] + [line.strip() for line in secret.splitlines()])
    for form in sorted(filter(None, forms), key=len, reverse=True):
        text = text.replace(form, "<redacted>")
    return text


def join_tailnet(login_server, self_name, authkey):
    while True:
        state = backend_state()
        tries = 0
        while state == "Starting" and tries < 15:
            time.sleep(2)
            state = backend_state()
            tries += 1
        if state == "Running":
            return
        args = ["up", "--login-server={}".format(login_server),
                "--hostname={}".format(self_name), "--accept-dns=false",
                "--accept-routes=false", "--timeout=60s"]
        try:
            done = tailscale(args, timeout=TAILSCALE_UP_WAIT,
                             authkey=authkey if state in (None, "NeedsLogin", "NoState") else None)
        except subprocess.TimeoutExpired:
            log("tailscale up timed out; retrying")
            continue
        except (OSError, subprocess.SubprocessError) as exc:
            lines = [describe(exc)]
        else:
            if done.returncode == 0:
                log("joined tailnet as", self_name)
                return
            lines = done.stderr.strip().splitlines()[:1]
        if authkey:
            lines = [redact(line, authkey) for line in lines]
        log("tailscale up failed:", lines)
        time.sleep(5)


def lookup_peer(name):
    """How many tailnet nodes claim the host name `name`, and the first IPv4
    address of the one that does; None when the status cannot be read."""
    status = tailscale_status()
    peers = status.get("Peer") if status is not None else None
    if not isinstance(peers, dict):
        return None
    claims = [entry for entry in peers.values()
              if isinstance(entry, dict) and entry.get("HostName") == name]
    if len(claims) != 1:
        return len(claims), None
    ips = [ip for ip in claims[0].get("TailscaleIPs") or [] if isinstance(ip, str) and "." in ip]
    return 1, ips[0] if ips else None


class Peer:
    """The far relay, known by its tailnet host name; its address is looked
    up again when the last answer is stale.  A name that more than one node
    claims links to none of them: whoever holds the peer's address gets the
    nonce, and a second node can claim any name.  One lookup runs at a time.
    A connection that comes while it runs takes the address known so far,
    so that a `tailscale status` that hangs holds up no link; only while no
    address is known does a connection wait for the lookup's answer."""

    def __init__(self, name):
        self.name = name
        self.address = None
        self.contested = False
        self.looked_up = None
        self.lookup = None

    def stale(self):
        if self.looked_up is None:
            return True
        fresh_for = PEER_TTL if self.address is not None else PEER_RETRY
        return time.monotonic() - self.looked_up > fresh_for

    async def resolve(self):
        if self.lookup is None and self.stale():
            self.lookup = asyncio.ensure_future(self.look_up())
        if self.lookup is not None and self.address is None:
            # A connection that stops waiting leaves the lookup to the others.
            await asyncio.shield(self.lookup)
        if self.contested:
            raise OSError("two tailnet nodes claim {}".format(self.name))
        return self.address

    async def look_up(self):
        try:
            found = await in_thread(lookup_peer, self.name)
        except Exception:
            found = None  # an answer with nothing in it
        finally:
            self.looked_up = time.monotonic()
            self.lookup = None
        if found is not None:
            self.settle(*found)

    def settle(self, claims, address):
        if claims > 1:
            if not self.contested:
                log("two tailnet nodes claim", self.name)
            self.contested = True
            self.address = None
            return
        self.contested = False
        if address is not None and address != self.address:
            log("peer", self.name, "at", address)
            self.address = address


def spawn_tailscaled(state_dir):
    with open(TS_LOG, "ab") as errors:
        process, _ = CHILDREN.start(
            ["tailscaled", "--tun=userspace-networking", "--statedir={}".format(state_dir),
             "--socket={}".format(TS_SOCKET),
             "--socks5-server={}:{}".format(SOCKS_ADDR[0], SOCKS_ADDR[1])],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    return process


async def start_tailscaled(state_dir):
    remove_stale_key_dirs()
    os.makedirs(os.path.dirname(TS_SOCKET), exist_ok=True)
    # The state directory holds the node's keys.
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    # Started on a worker thread, where no signal interrupts it between
    # starting the child and recording it.
    process = await in_thread(spawn_tailscaled, state_dir)
    for _ in range(100):
        if os.path.exists(TS_SOCKET):
            break
        await asyncio.sleep(0.1)
    return process


async def watch(process):
    while process.poll() is None:
        await asyncio.sleep(2)
    raise Fatal("tailscaled exited with {}".format(process.returncode))


async def with_tailscaled(state_dir, work):
    """Starts tailscaled, then runs `work` while watching it: its exit ends
    the role at any point, before or after `work` is done."""
    process = await start_tailscaled(state_dir)
    try:
        watcher = asyncio.ensure_future(watch(process))
        job = asyncio.ensure_future(work())
        done, _ = await asyncio.wait([watcher, job], return_when=asyncio.FIRST_COMPLETED)
        if watcher in done:
            job.cancel()
        else:
            try:
                job.result()
            except BaseException:
                watcher.cancel()
                raise
        await watcher
    finally:
        CHILDREN.finish(process)


# --- connections ----------------------------------------------------------------

async def close_writer(writer):
    """Closes after the pending data has gone out, or drops the connection
    when the far end does not take it in time."""
    writer.close()
    try:
        await asyncio.wait_for(writer.wait_closed(), CLOSE_WAIT)
    except Exception:
        writer.transport.abort()


KEEPALIVE = []


def keepalive_settings():
    """The keepalive options each relayed socket is given (see
    KEEPALIVE_IDLE): the relay's own, or the host's where they are lower."""
    if not KEEPALIVE:
        for option, own, name in ((socket.TCP_KEEPIDLE, KEEPALIVE_IDLE, "tcp_keepalive_time"),
                                  (socket.TCP_KEEPINTVL, KEEPALIVE_INTERVAL, "tcp_keepalive_intvl"),
                                  (socket.TCP_KEEPCNT, KEEPALIVE_PROBES, "tcp_keepalive_probes")):
            try:
                with open("/proc/sys/net/ipv4/" + name) as f:
                    own = max(1, min(own, int(f.read())))
            except (OSError, ValueError):
                pass
            KEEPALIVE.append((option, own))
    return KEEPALIVE


def tune(sock):
    sock.setblocking(False)
    if sock.family in (socket.AF_INET, socket.AF_INET6):
        # Relayed keystrokes go out at once, as through any stream transport.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        for option, value in keepalive_settings():
            sock.setsockopt(socket.IPPROTO_TCP, option, value)


async def open_socket(host, port):
    """A connected TCP socket to host:port, trying its addresses in turn."""
    loop = asyncio.get_running_loop()
    error = OSError("no address for {}".format(host))
    for family, kind, proto, _, address in await loop.getaddrinfo(
            host, port, type=socket.SOCK_STREAM):
        sock = socket.socket(family, kind, proto)
        try:
            tune(sock)
            await loop.sock_connect(sock, address)
        except OSError as exc:
            sock.close()
            error = exc
            continue
        except BaseException:
            sock.close()
            raise
        return sock
    raise error


async def recv_exactly(sock, count):
    """Reads exactly `count` bytes and nothing beyond them, so that what
    follows stays in the socket for the relay."""
    loop = asyncio.get_running_loop()
    data = b""
    while len(data) < count:
        chunk = await loop.sock_recv(sock, count - len(data))
        if not chunk:
            raise asyncio.IncompleteReadError(data, count)
        data += chunk
    return data


async def socks_connect(address, port):
    """A socket connected through tailscaled's SOCKS5 listener."""
    ip = socket.inet_aton(address)
    loop = asyncio.get_running_loop()
    sock = await open_socket(SOCKS_ADDR[0], SOCKS_ADDR[1])
    try:
        await loop.sock_sendall(sock, b"\x05\x01\x00")
        if await recv_exactly(sock, 2) != b"\x05\x00":
            raise OSError("socks5 handshake refused")
        await loop.sock_sendall(sock, b"\x05\x01\x00\x01" + ip + port.to_bytes(2, "big"))
        head = await recv_exactly(sock, 4)
        if head[1] != 0:
            raise OSError("socks5 connect to {}:{} failed ({})".format(address, port, head[1]))
        if head[3] == 1:
            await recv_exactly(sock, 6)
        elif head[3] == 4:
            await recv_exactly(sock, 18)
        else:
            length = (await recv_exactly(sock, 1))[0]
            await recv_exactly(sock, length + 2)
    except BaseException:
        sock.close()
        raise
    return sock


def direct_dial(host, port):
    return lambda: open_socket(host, port)


def peer_dial(peer, port, token):
    """Dials the peer's same port across the tailnet, opening with the link
    token when the far listener asks for it."""
    async def dial():
        address = await peer.resolve()
        if address is None:
            raise OSError("peer {} not on the tailnet yet".format(peer.name))
        sock = await socks_connect(address, port)
        if token is not None:
            try:
                await asyncio.get_running_loop().sock_sendall(sock, token)
            except BaseException:
                sock.close()
                raise
        return sock
    return dial


def was_reset(sock):
    """Whether the peer has reset the connection: the reset's error waits on
    the socket until a read or a send takes it.  A peer that only ended its
    sending has not let the link go: what it sent is still delivered, and the
    answer to it."""
    poller = select.poll()
    poller.register(sock, select.POLLERR)
    return any(found & select.POLLERR for _, found in poller.poll(0))


async def send_watched(source, target, data):
    """Sends `data` to `target`; while it waits for `target` to take it, a
    reset of `source` ends the send."""
    try:
        sent = target.send(data)
    except (BlockingIOError, InterruptedError):
        sent = 0
    if sent == len(data):
        return
    sending = asyncio.ensure_future(asyncio.get_running_loop().sock_sendall(target, data[sent:]))
    try:
        while not (await asyncio.wait({sending}, timeout=RESET_LOOK))[0]:
            if was_reset(source):
                raise ConnectionResetError("the sending end was reset")
    finally:
        if not sending.done():
            sending.cancel()
            await asyncio.gather(sending, return_exceptions=True)
    sending.result()


async def pipe(source, target, watched=False, heard=None):
    """Copies one direction: a side that stops reading stops the reads from
    the other.  With `watched`, a reset of `source` ends it while `target`
    holds back what it sends.  `heard`, if given, is called with True as
    each chunk comes and with False once `source` has ended its sending."""
    loop = asyncio.get_running_loop()
    while True:
        data = await loop.sock_recv(source, RELAY_CHUNK)
        if not data:
            break
        if heard is not None:
            heard(True)
        if watched:
            await send_watched(source, target, data)
        else:
            await loop.sock_sendall(target, data)
    if heard is not None:
        heard(False)
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


async def look_for_reset(end):
    """Ends, raising, once `end` is reset: an end whose sending has ended is
    read no more, and its reset would wait there unseen while the other
    direction waits for its own end.  An end that is merely quiet is kept
    however long it stays so."""
    while True:
        await asyncio.sleep(RESET_LOOK)
        if was_reset(end):
            raise ConnectionResetError("an end that had ended its sending was reset")


async def splice(client, far, watched=False, ticket=None):
    """Copies both ways until both directions have ended; a failure on either
    side ends both, and the far end is reset, so that a link let go here is
    let go at the far end too.  Once one direction has ended, its source is
    looked at for a reset until the other ends.  `watched`: the client is
    the tailnet end, whose reset also ends a send the far end holds back.
    The link's `ticket`, if given, notes when bytes and ends come (see
    Listener.let_go_idle).  Closes the far socket; the client's belongs to
    its listener."""
    copies = {asyncio.ensure_future(pipe(client, far, watched, ticket and ticket.from_client)): client,
              asyncio.ensure_future(pipe(far, client, heard=ticket and ticket.from_far)): far}
    tasks = list(copies)
    whole = False
    try:
        waiting = set(tasks)
        while not whole:
            done, waiting = await asyncio.wait(waiting, return_when=asyncio.FIRST_COMPLETED)
            if any(task.cancelled() or task.exception() is not None for task in done):
                break
            whole = all(copy.done() for copy in copies)
            for copy in done & copies.keys():
                if not whole:
                    look = asyncio.ensure_future(look_for_reset(copies[copy]))
                    tasks.append(look)
                    waiting.add(look)
    finally:
        for task in tasks:
            task.cancel()
        # The copies' reads and writes leave the event loop before the far
        # socket closes.
        await asyncio.gather(*tasks, return_exceptions=True)
        if not whole:
            reset_on_close(far)
        far.close()


# --- descriptors and shares -----------------------------------------------------

class Descriptors:
    """The descriptors a relaying role shares out, and how many listeners it
    has: each listener holds one outside every connection's share."""

    def __init__(self):
        self.total = None
        self.listeners = 0

    def usable(self):
        if self.total is None:
            self.total = usable_descriptors(resource.getrlimit(resource.RLIMIT_NOFILE)[0])
        return self.total


def usable_descriptors(soft):
    if soft == resource.RLIM_INFINITY or soft < 0:
        return MAX_DESCRIPTORS
    return min(soft, MAX_DESCRIPTORS)


def limit_text(value):
    return "unlimited" if value == resource.RLIM_INFINITY or value < 0 else str(value)


def raise_descriptor_limit():
    """Raises the soft open-file limit toward the hard one, to MAX_DESCRIPTORS
    at most, so that the shares come from what the container allows rather
    than from a default of 1,024; logs what the role shares out.  Only the
    relaying roles do: the agent's init keeps the limit it was given."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    was = soft
    wanted = MAX_DESCRIPTORS if hard == resource.RLIM_INFINITY or hard < 0 else min(hard, MAX_DESCRIPTORS)
    if soft != resource.RLIM_INFINITY and 0 <= soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            soft = wanted
        except (ValueError, OSError) as exc:
            log("cannot raise the open-file limit:", describe(exc))
    DESCRIPTORS.total = usable_descriptors(soft)
    log("open files: soft limit {} (was {}, hard limit {}), {} shared out".format(
        limit_text(soft), limit_text(was), limit_text(hard), DESCRIPTORS.total))


def side_budget(total, listeners):
    """The descriptors each of the two sides a role faces shares out among its
    listeners' connections: half of what is left once the rest of the process
    has its reserve and each listener its own."""
    return max(0, (total - min(RESERVED_FDS, total // 4) - listeners) // 2)


def listener_shares(budget, count, bootstrap):
    """The shares of a side's `count` listeners, the bootstrap server among
    them when `bootstrap`: (the bootstrap server's, every other's)."""
    shared = budget - budget // LENT_PART
    others = count - 1 if bootstrap else count
    if others <= 0:
        return shared, 0
    own = shared // BOOTSTRAP_PART if bootstrap else 0
    return own, (shared - own) // others


def forwards_allowed(total, wanted):
    """How many of `wanted` forwards get a share of at least MIN_LISTENER_FDS
    of `total` descriptors, beside the bootstrap server on their side and the
    controller ports on the other, as both relaying roles have them."""
    count = wanted
    while count > 0:
        budget = side_budget(total, len(INBOUND_PORTS) + 1 + count)
        if listener_shares(budget, count + 1, True)[1] >= MIN_LISTENER_FDS:
            break
        count -= 1
    return count


def refuse_forwards(wanted, allowed, names):
    """Logs each of `names` beyond the first `allowed`: the forwards the
    descriptors leave no share to."""
    for name in names[allowed:]:
        log("open files allow {} of {} forwards: refused {}".format(allowed, wanted, name))


class Side:
    """The listeners that face one side of a role: the tailnet's, or the
    role's own network (the cluster pod's address, the agent's private one).

    Each listener has a share of the side's descriptors that it keeps whatever
    the others do, so that a flood on one port never closes a connection that
    another port holds within its share.  A listener that needs more than its
    share borrows from the side's lent half while any is left; once none is,
    it takes one back, closing the oldest connection owing the token or the
    nonce of a port past its share (see Listener.victim); with none it
    refuses the new connection."""

    def __init__(self):
        self.listeners = []
        self.budget = 0
        # The sum over the listeners of what each uses or keeps: the larger
        # of its descriptors in use and its share.
        self.taken = 0
        # What the shares leave of the budget: the lent half.
        self.lent_size = 0
        # The listeners holding more connections owing their proof than
        # their share (see Listener.victim).
        self.past = set()
        # Relayed connections of the side's listeners other than the
        # controller ports.
        self.held = 0

    def add(self, listener):
        self.listeners.append(listener)
        DESCRIPTORS.listeners += 1
        for side in SIDES:
            side.reshare()

    def reshare(self):
        self.budget = side_budget(DESCRIPTORS.usable(), DESCRIPTORS.listeners)
        own, other = listener_shares(self.budget, len(self.listeners),
                                     any(listener.bootstrap for listener in self.listeners))
        for listener in self.listeners:
            listener.share = own if listener.bootstrap else other
            listener.recount()
        self.taken = sum(max(listener.used, listener.share) for listener in self.listeners)
        self.lent_size = max(0, self.budget - sum(listener.share for listener in self.listeners))

    def fits(self, listener, count):
        grows = max(listener.used + count, listener.share) - max(listener.used, listener.share)
        return self.taken + grows <= self.budget

    def use(self, listener, count):
        before = max(listener.used, listener.share)
        listener.used += count
        self.taken += max(listener.used, listener.share) - before

    def fair_lent(self, listener):
        """The part of the lent half each port past its share keeps from
        the others, `listener` among them: whether a port still takes
        connections is not asked, since any party can pause its own."""
        return self.lent_size // (1 + len(self.past - {listener}))


def oldest(tickets):
    """The oldest of `tickets` that are not None, or None."""
    return min(filter(None, tickets), key=lambda ticket: (ticket.since, ticket.number),
               default=None)


class Line:
    """The sources of a pod port by their standing: since when each has held
    links there, or asked for one, without a break.  A source holding none
    waits in line while it asks again within LINE_WINDOW of its last try or
    of its last link's end, and leaves it when it does not.  Each step costs
    the same however many wait, but for `first`, which looks at the port's
    holders and the first waiting at most."""

    def __init__(self):
        # Since when each source holding links or waiting stands, oldest
        # first.
        self.order = collections.OrderedDict()
        # The sources waiting, and when each last asked, oldest first.
        self.asked = collections.OrderedDict()

    def __len__(self):
        return len(self.asked)

    def prune(self, now):
        while self.asked:
            source, at = next(iter(self.asked.items()))
            if now - at <= LINE_WINDOW:
                break
            del self.asked[source]
            del self.order[source]

    def ask(self, source, now):
        """`source`, holding none, asks for a place, or let its last link go."""
        self.order.setdefault(source, now)
        self.asked.pop(source, None)
        self.asked[source] = now

    def placed(self, source):
        """`source`, waiting, is given a link."""
        del self.asked[source]

    def first(self, source, free):
        """Whether `source`, waiting, is among the first `free` waiting."""
        ahead = 0
        for other in self.order:
            if other == source:
                return True
            if other in self.asked:
                ahead += 1
                if ahead >= free:
                    return False
        return False


class Listener:
    """The connections of one listening port.  With `proof_wait`, a
    connection owes the token or the nonce, for that many seconds at most,
    until its handler calls ticket.proven.  A `controller` port relays up to
    CONTROLLER_PORT_LINKS links of its own (a quarter more when it asks for
    the token, and then, once full, it lets its idle link go for a new one:
    see let_go_idle), outside the side's bound.

    With `per_source` (a pod port), the port has places of its own (see
    PLACE_FDS), a quarter of which one source address holds at most, and
    three rules give them out.  On a full port, a connection from a source
    holding at least two fewer links there than the source holding most
    takes the place of that source's newest link, so a source's only link
    is never closed for another; any other is refused.  A free place goes
    first to the sources that hold none there and wait in line (see Line),
    in the order of their standing, and to no other source while as many
    wait as there are free places."""

    def __init__(self, side, name, proof_wait=None, per_source=False, bootstrap=False,
                 controller=False):
        self.side = side
        self.name = name
        self.proof_wait = proof_wait
        self.gated = proof_wait is not None
        self.per_source = per_source
        self.bootstrap = bootstrap
        self.controller = controller
        if not controller:
            self.cap = MAX_LISTENER_CONNECTIONS
        else:
            self.cap = CONTROLLER_PORT_LINKS + (CONTROLLER_PORT_LINKS // 4 if self.gated else 0)
        # A controller port that asks for the token (the home's) lets its
        # idle links go once full (see let_go_idle); its relayed connections,
        # oldest first.
        self.lets_go = controller and self.gated
        self.links = collections.OrderedDict()
        self.share = 0
        # Descriptors in use: one per connection owing its proof, two per
        # relayed one.
        self.used = 0
        self.held = 0
        # With `per_source`: the relayed connections of each source address,
        # oldest first; how many sources hold each count of them, and the
        # largest count; the sources holding links or waiting for a place
        # (see Line).
        self.sources = {}
        self.holding = collections.Counter()
        self.most = 0
        self.line = Line()
        # Connections still owing the token or the nonce, oldest first.
        self.unproven = collections.OrderedDict()
        # How many connections were taken to owe their proof, and when the
        # last came (see outlived).
        self.admitted = 0
        self.last_arrival = -math.inf
        # One timer for the port, not one per connection: each connection
        # gets the same wait as it comes, so the oldest is the first due.  A
        # flood's thousands of cancelled timers would otherwise wait in the
        # loop's queue until they were due.
        self.expiry = None
        side.add(self)

    def places(self):
        """A pod port's places: a fifteenth of its side's descriptors (see
        PLACE_FDS), CONTROLLER_PORT_LINKS at most."""
        return max(1, min(CONTROLLER_PORT_LINKS, self.side.budget // PLACE_FDS))

    def source_limit(self):
        """The most links one source address holds on a pod port at once."""
        return max(1, self.places() // SOURCE_PART)

    def has_room(self):
        """Whether one more relayed connection fits within the port's and
        the side's bounds and descriptors (see make_room)."""
        if self.per_source and self.held >= self.places():
            return False
        return (self.held < self.cap
                and (self.controller or self.side.held < MAX_SIDE_CONNECTIONS)
                and self.make_room(CONNECTION_FDS))

    def place_for(self, source):
        """Whether `source` gets a place on this pod port now, by the rules
        above; closes the link whose place it takes, if any, and logs why
        when it gets none."""
        own = len(self.sources.get(source, ()))
        if own >= self.source_limit():
            REPEATS.note(("source", self.name), "{} holds {} connections from {}: refused a new one"
                         .format(self.name, own, source))
            return False
        line = self.line
        line.prune(time.monotonic())
        if not own:
            line.ask(source, time.monotonic())
        places = self.places()
        free = max(0, places - self.held)
        if free and (free > len(line) or (not own and line.first(source, free))) and self.has_room():
            return self.placed(source)
        victim = self.crowded_out(own)
        while victim is not None:
            REPEATS.note(("crowded", self.name), "{} holds {} connections: closed one from {} for one from {}"
                         .format(self.name, self.held, victim.source, source))
            victim.drop()
            if self.has_room():
                return self.placed(source)
            victim = self.crowded_out(own)
        if free:
            REPEATS.note(("kept", self.name), "port {} keeps its {} free places for the {} sources "
                         "waiting for one: refused one from {}".format(self.name, free, len(line), source))
        elif self.most <= 1:
            REPEATS.note(("only", self.name), "port {} is full: every one of its {} places is some "
                         "source's only link: refused one from {}".format(self.name, places, source))
        else:
            REPEATS.note(("even", self.name), "port {} is full: {} holds {} of its {} places and no "
                         "source two more: refused one more".format(self.name, source, own, places))
        return False

    def placed(self, source):
        """`source` is given a place: given its first, it leaves the line
        and keeps its standing while it holds links."""
        if source not in self.sources:
            self.line.placed(source)
        return True

    def crowded_out(self, own):
        """The link whose place a source holding `own` links here takes on
        this full port, or None: the newest of the source holding most, when
        it holds two more than `own` at least (of sources alike, the newest
        of their newest)."""
        if self.most < own + 2:
            return None
        return max((next(reversed(held)) for held in self.sources.values() if len(held) == self.most),
                   key=lambda ticket: ticket.number)

    def counted(self, source, held, change):
        """Keeps the count of sources by links held once `source`'s `held`
        links change by `change`."""
        before = len(held) - change
        for count, step in ((before, -1), (len(held), 1)):
            if count:
                self.holding[count] += step
                if not self.holding[count]:
                    del self.holding[count]
        self.most = max(self.holding, default=0)

    def past_share(self, count=0):
        """Whether the connections owing their proof, with `count` more,
        are more than the port's share.  Relayed ones do not count: they are
        never closed for room, and genuine links on a busy port leave the
        port's share to the connections that arrive next."""
        return len(self.unproven) + count > self.share

    def recount(self):
        """Keeps the side's set of listeners past their share up to date
        once connections owing their proof come or go."""
        if self.past_share():
            self.side.past.add(self)
        else:
            self.side.past.discard(self)

    def victim(self, count=None, waiting=0):
        """The connection to close for descriptors this port needs, each
        still owing its proof; None when there is none.
        Within its share, with `count` more (the side's budget shrinks as
        listeners are added), or while its connections owing their proof,
        with `waiting` more, are within it, its relayed ones past it, and
        another port is past its own share, the port takes lent ones back:
        the oldest of the ports past their share.
        Past it, the port competes for the lent half, and takes from a port
        past its share only the connections that port does not keep: past a
        fair part of the lent half (see Side.fair_lent), those that have
        waited PROOF_GRACE, or any when it takes a connection within its own
        fair part; within it, those that the port's own later connections
        would have closed by now at the pace they came (see outlived).
        Within its own fair part it takes those first, else the oldest of
        them and its own.  A flood on one port so never shortens the wait on
        a port that holds less of the lent half below what that port's own
        later connections leave it at their pace, pause as they may, and a
        flood that moves on leaves what it held to the port it moves to as
        fast as it came there.  A port relaying a client
        (`waiting` 0) takes no connection younger than PROOF_GRACE from
        another port: one the flood has left does not close a client that
        came just before the flood on the port the flood went to.  Short of
        those it takes its own outlived ones, then the newest connection of
        the port most past its fair part, and only then its own oldest: a
        client that proved itself does not close the next one waiting on its
        port while another port holds more than its part."""
        side = self.side
        others = side.past - {self}
        if count is not None and (self.used + count <= self.share
                                  or (others and not self.past_share(waiting))):
            return oldest(port.closable(0) for port in others)
        fair = side.fair_lent(self)
        within = count is not None and len(self.unproven) + waiting - self.share <= fair
        grace = 0 if waiting else PROOF_GRACE
        over = [port for port in others if len(port.unproven) - port.share > fair]
        firsts = [port.closable(grace if within else PROOF_GRACE) for port in over]
        firsts += [port.outlived(fair, grace) for port in others if port not in over]
        if not within:
            return oldest(firsts + [self.closable(0)])
        if waiting:
            return oldest(firsts) or self.closable(0)
        most = max(over, key=lambda port: len(port.unproven) - port.share, default=None)
        return (oldest(firsts) or self.outlived(fair, 0)
                or (most and most.newest_closable()) or self.closable(0))

    def newest_closable(self):
        """The newest of the port's last NEWEST_LOOK connections owing their
        proof with nothing unread, or None: the one a flood brought last."""
        for ticket in itertools.islice(reversed(self.unproven), NEWEST_LOOK):
            if ticket.peer is None or not has_unread(ticket.peer):
                return ticket
        return None

    def outlived(self, fair, grace):
        """The oldest connection owing its proof, with nothing unread, that
        has waited `grace` seconds and is outlived (see due), or None."""
        # The oldest is judged first, without a look at its socket: a flood
        # has each port asked so for every connection it brings.
        now = time.monotonic()
        if not self.unproven or self.due(next(iter(self.unproven)), fair) > now:
            return None
        ticket = self.closable(grace)
        return ticket if ticket is not None and self.due(ticket, fair) <= now else None

    def due(self, ticket, fair):
        """When `ticket` is outlived: when the port's connections after it
        bring its share and `fair` more, were the port past `fair` of the
        lent half, carried on at the pace they came, judged over PACE_SPAN at
        least, for PACE_SPAN at most past the last one; inf when not so far.
        A flood that moves on leaves what it held as its pace would have had
        it closed, while connections that come and stop close none that came
        before them until they are half the port's share and `fair`; a pause
        lowers the pace, never raises it, and a connection with none after
        it is never outlived."""
        after = self.admitted - 1 - ticket.order
        wanted = self.share + fair
        if after >= wanted:
            return ticket.since
        if after == 0:
            return math.inf
        carried = (wanted - after) * max(self.last_arrival - ticket.since, PACE_SPAN) / after
        return self.last_arrival + carried if carried <= PACE_SPAN else math.inf

    def closable(self, grace):
        """The oldest connection owing its proof that has waited `grace`
        seconds and whose peer's bytes have all been read, or None."""
        since = time.monotonic() - grace
        for ticket in self.unproven:
            if ticket.since > since:
                # The rest came after it.
                return None
            if ticket.peer is None or not has_unread(ticket.peer):
                return ticket
        return None

    def make_room(self, count, waiting=0):
        """Whether `count` more descriptors fit, for `waiting` more
        connections owing their proof, once as many connections as needed
        are closed (see victim).  Where victim offers none, a controller
        port whose connections owing their proof are within its share takes
        the oldest such connection of a port using more descriptors than its
        share, itself included: links count there, as they do not in
        victim, and a flood within each port's share would otherwise hold
        the descriptors that the links left and refuse a link, or the
        connection bringing one, that the far relay admitted."""
        while not self.side.fits(self, count):
            victim = self.victim(count, waiting)
            if victim is None and self.controller and not self.past_share(waiting):
                victim = oldest(port.closable(0) for port in self.side.listeners
                                if port.used > port.share)
            if victim is None:
                return False
            victim.drop()
        return True

    def admit(self, source, arrived=None):
        """A ticket for a new connection from `source` that the kernel
        completed at `arrived` (now when not given), or None when it is to
        be closed."""
        if not self.gated:
            ticket = Ticket(self, source)
            return ticket if ticket.hold() else None
        if not self.make_room(1, 1):
            self.refused()
            return None
        ticket = Ticket(self, source, arrived)
        ticket.order = self.admitted
        self.admitted += 1
        self.last_arrival = max(self.last_arrival, ticket.since)
        ticket.expire(self.proof_wait)
        return ticket

    def let_go_idle(self):
        """Lets go of one of the port's links for a new one, when it asks for
        the token and is full; whether it did.  The port has a quarter more
        places than a pod port admits, so when it is full the far relay holds
        fewer links than it does, and at least one of its links is one the
        far relay let go of.  The tailnet never passes that let-go on as a
        reset: it comes as an end of sending from a socket that stays open,
        or as nothing when the far node is gone.  The link let go is the one
        whose client's end ended its sending longest ago with no byte from
        the far end since, else the one with no byte either way for longest.
        A port with room keeps every link however quiet."""
        if not self.lets_go or self.held < self.cap or not self.links:
            return False
        now = time.monotonic()
        ended = [ticket for ticket in self.links
                 if ticket.ended is not None and ticket.answered < ticket.ended]
        if ended:
            victim = min(ended, key=lambda ticket: ticket.ended)
            why = ("its tailnet end ended its sending {:.0f} s ago and the service has sent nothing "
                   "since".format(now - victim.ended))
        else:
            victim = min(self.links, key=lambda ticket: ticket.heard)
            why = "no byte either way for {:.0f} s".format(now - victim.heard)
        REPEATS.note(("let go", self.name, bool(ended)),
                     "port {} is full: let go of the link idle longest, {}: relayed a new one"
                     .format(self.name, why))
        victim.drop()
        return True

    def refused(self):
        """Logs a new connection closed for want of room, with the bound
        that left none: the port's, its side's or the descriptors'."""
        if self.held >= self.cap:
            REPEATS.note(("full", self.name), "{} holds {} connections: closed a new one"
                         .format(self.name, self.held))
        elif not self.controller and self.side.held >= MAX_SIDE_CONNECTIONS:
            REPEATS.note(("side", self.name), "{} holds {} connections and its side {}, its most: "
                         "closed a new one".format(self.name, self.held, self.side.held))
        else:
            REPEATS.note(("descriptors", self.name), "{} has no descriptor left for a new connection "
                         "({} relayed, {} owing their proof): closed a new one"
                         .format(self.name, self.held, len(self.unproven)))

    def arm(self):
        """Has the oldest connection owing its proof closed when it is due,
        unless a timer will look at it already."""
        if self.expiry is None and self.unproven:
            first = next(iter(self.unproven))
            if first.deadline is not None:
                self.expiry = asyncio.get_running_loop().call_at(first.deadline, self.expire_due)

    def expire_due(self):
        """Closes the connections whose wait for their proof is over."""
        self.expiry = None
        now = asyncio.get_running_loop().time()
        while self.unproven:
            first = next(iter(self.unproven))
            if first.deadline is None or first.deadline > now:
                break
            first.drop()
        self.arm()

    def drop_oldest(self):
        """Closes the connection this port would close for a descriptor, if
        any (see victim)."""
        victim = self.victim()
        if victim is not None:
            victim.drop()


# Tickets in the order they were given: which of two connections is older.
TICKET_NUMBERS = itertools.count()


class Ticket:
    """A connection's place in its listener's and its side's counts: owing
    the token or the nonce, then relayed.  `cancel` ends the connection.
    A flood holds thousands at once: their attributes are slots."""

    __slots__ = ("listener", "source", "number", "order", "since", "cancel", "peer", "deadline",
                 "sockets", "waiting", "held", "heard", "ended", "answered")

    def __init__(self, listener, source, arrived=None):
        self.listener = listener
        self.source = source
        self.number = next(TICKET_NUMBERS)
        # Its place among the connections its listener took to owe their
        # proof (see Listener.outlived).
        self.order = None
        # When its peer connected: a connection accepted late, from a port's
        # backlog, is older than those of other ports accepted before it.
        self.since = time.monotonic() if arrived is None else arrived
        self.cancel = None
        # The accepted socket while the connection owes its proof.
        self.peer = None
        # When, as the loop counts, it is closed if it still owes its proof.
        self.deadline = None
        # The relayed connection's sockets: the accepted one, then the dialled one.
        self.sockets = []
        self.waiting = listener.gated
        self.held = False
        # On a port that lets idle links go (see Listener.let_go_idle), once
        # relayed: when the last byte came either way, when the client's end
        # ended its sending (None while it sends), and when the far end last
        # sent a byte.
        self.heard = None
        self.ended = None
        self.answered = -math.inf
        if self.waiting:
            listener.unproven[self] = None
            listener.recount()
            listener.side.use(listener, 1)

    def expire(self, seconds):
        """Closes the connection when it still owes its proof `seconds`
        from now (see Listener.arm)."""
        self.deadline = asyncio.get_running_loop().time() + seconds
        self.listener.arm()

    def hold(self):
        """Counts the connection as relayed; False, logged, when its source
        or its listener has no room left."""
        listener = self.listener
        side = listener.side
        if listener.per_source:
            if not listener.place_for(self.source):
                return False
        elif not listener.has_room() and not (listener.let_go_idle() and listener.has_room()):
            listener.refused()
            return False
        self.held = True
        listener.held += 1
        if listener.lets_go:
            self.heard = time.monotonic()
            listener.links[self] = None
        if not listener.controller:
            side.held += 1
        side.use(listener, CONNECTION_FDS)
        if listener.per_source:
            held = listener.sources.setdefault(self.source, collections.OrderedDict())
            held[self] = None
            listener.counted(self.source, held, 1)
        return True

    def proven(self):
        """The connection has shown the token or the nonce: it is relayed, or
        False when it is to be closed.  Also False when it has been dropped
        meanwhile: wait_for may return a result that came in as the drop
        cancelled it, and lose the cancellation."""
        if not self.waiting:
            return False
        self.settle()
        return self.hold()

    def settle(self):
        if self.waiting:
            self.waiting = False
            del self.listener.unproven[self]
            self.listener.recount()
            self.listener.side.use(self.listener, -1)

    def release(self):
        self.settle()
        if self.held:
            self.held = False
            listener = self.listener
            listener.held -= 1
            listener.links.pop(self, None)
            if not listener.controller:
                listener.side.held -= 1
            if listener.per_source:
                held = listener.sources[self.source]
                del held[self]
                listener.counted(self.source, held, -1)
                if not held:
                    del listener.sources[self.source]
                    listener.line.ask(self.source, time.monotonic())
            listener.side.use(listener, -CONNECTION_FDS)

    def from_client(self, came):
        """A chunk came from the client's end (`came`), or its end of sending."""
        if came:
            self.heard = time.monotonic()
        else:
            self.ended = time.monotonic()

    def from_far(self, came):
        """A chunk came from the far end (`came`), or its end of sending."""
        if came:
            self.heard = self.answered = time.monotonic()

    def drop(self):
        """Closes the connection: one that owes the token or the nonce, for
        room, or a relayed one, for a source holding two fewer or for a new
        link of a full port that lets idle links go.  A relayed one is
        reset, both ways: its place is given to another at once, so its far
        end too lets its own go at once rather than finish it."""
        if self.held:
            for sock in self.sockets:
                reset_on_close(sock)
        self.release()
        self.cancel()


DESCRIPTORS = Descriptors()
# The tailnet's side, and the role's own network's: neither side's connections
# can push out the other's.
TAILNET_SIDE = Side()
LOCAL_SIDE = Side()
SIDES = (TAILNET_SIDE, LOCAL_SIDE)
# Tasks of listeners and connections: the loop itself keeps only weak
# references to them.
RUNNING = set()


def keep(task):
    RUNNING.add(task)
    task.add_done_callback(RUNNING.discard)


def loop_error(loop, context):
    """In place of asyncio's default, which writes a traceback per error."""
    exc = context.get("exception")
    message = context.get("message") or "error"
    text = "event loop: {}".format(message) + (": " + describe(exc) if exc is not None else "")
    # Kept by the error's type alone: the message may name objects.
    if exc is None:
        REPEATS.note(("loop",), text)
    else:
        REPEATS.note(("loop", type(exc).__name__, getattr(exc, "errno", None)), text)


async def serve(host, port, side, opening, proof_wait=None, per_source=False):
    """Listens on host:port and hands each connection it admits, with its
    ticket, to `opening`, which owns it from then on.  With `proof_wait`, a
    connection owes the token or the nonce for that many seconds at most:
    `opening` reads it in callbacks of the event loop and calls
    ticket.proven, which also says whether the port has room for the
    connection.  Binding errors raise here."""
    family, kind, proto, _, address = socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(LISTEN_BACKLOG)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    listener = Listener(side, "{}:{}".format(host, port), proof_wait, per_source,
                        bootstrap=port == BOOTSTRAP_PORT, controller=port in INBOUND_PORTS)
    keep(asyncio.ensure_future(accept_loop(sock, listener, opening)))


async def accept_loop(sock, listener, opening):
    loop = asyncio.get_running_loop()
    try:
        while True:
            try:
                conn, address = await loop.sock_accept(sock)
            except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                continue
            except OSError as exc:
                REPEATS.note(("accept",) + error_kind(exc), "accept failed: " + describe(exc))
                if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                    # Room comes from this listener's own connections and
                    # the oldest of a port past its share, never from within
                    # another port's share.
                    listener.drop_oldest()
                await asyncio.sleep(ACCEPT_PAUSE)
                continue
            ticket = listener.admit(address[0], arrival(conn))
            if ticket is None:
                conn.close()
            else:
                opening(conn, ticket)
            # One connection per turn of the loop and listener, so that a
            # flood on one port cannot starve the others, nor push out a
            # connection whose token has arrived but is not read yet.
            await asyncio.sleep(0)
    finally:
        sock.close()


def arrival(conn):
    """When the kernel completed an accepted connection, as time.monotonic
    counts: by the time since the last acknowledgement its peer sent, the
    handshake's own when nothing came since (the peer's first bytes count
    as its arrival)."""
    now = time.monotonic()
    try:
        info = conn.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_SIZE)
        return now - struct.unpack_from("I", info, TCP_INFO_LAST_ACK_RECV)[0] / 1000
    except (OSError, struct.error):
        return now


def reset_on_close(sock):
    """Has closing the socket reset the connection."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass  # closed already


def start_connection(conn, handle, ticket):
    ticket.sockets.append(conn)

    def finish(_task):
        # Also for a task dropped before it ever ran.
        ticket.release()
        conn.close()
    task = asyncio.ensure_future(connection(conn, handle, ticket))
    ticket.cancel = task.cancel
    task.add_done_callback(finish)
    keep(task)


def await_token(conn, ticket, token, handle):
    """Reads the link token as it comes, in callbacks of the event loop
    rather than in a task: a connection that owes it costs its socket and a
    few small objects, so that a port keeps thousands of them through a
    flood, and a genuine client has time to send it.  A connection that
    shows it goes on to `handle`; a wrong token, an early end or the
    ticket's time running out close the connection."""
    loop = asyncio.get_running_loop()
    fd = conn.fileno()
    given = bytearray()

    def close():
        loop.remove_reader(fd)
        ticket.release()
        discard_unread(conn)
        conn.close()

    def readable():
        try:
            # Nothing beyond the token: what follows is the relay's.
            chunk = conn.recv(TOKEN_LEN - len(given))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        given.extend(chunk)
        if chunk and len(given) < TOKEN_LEN:
            return
        if len(given) == TOKEN_LEN and hmac.compare_digest(bytes(given), token):
            loop.remove_reader(fd)
            if ticket.proven():
                start_connection(conn, handle, ticket)
                return
        close()

    ticket.cancel = close
    ticket.peer = conn
    loop.add_reader(fd, readable)


def has_unread(sock):
    """Whether bytes the peer sent wait in the socket."""
    try:
        return bool(sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT))
    except OSError:
        return False


async def connection(conn, handle, ticket):
    try:
        tune(conn)
        await handle(conn, ticket)
    except Exception:
        pass
    discard_unread(conn)


def discard_unread(sock):
    """Drops what the client sent that nobody read, a few chunks at most and
    without waiting: closing over unread data would reset the connection
    instead of ending it."""
    for _ in range(8):
        try:
            if not sock.recv(CHUNK):
                return
        except OSError:
            return


class DialWatch:
    """Watches a connection's tailnet end while its dial to the far end is
    under way: once that end is reset, the dial is given up (one that only
    ended its sending may still wait for the answer).  It reads the end's
    readiness while nothing came; once bytes or their end have come it looks
    every RESET_LOOK instead."""

    def __init__(self, conn, dialling):
        self.loop = asyncio.get_running_loop()
        self.conn = conn
        self.fd = conn.fileno()
        self.dialling = dialling
        self.timer = None
        self.reading = True
        self.ended = False
        self.loop.add_reader(self.fd, self.readable)

    def stop(self):
        """Stops watching; whether the tailnet end ended the dial."""
        if self.reading:
            self.loop.remove_reader(self.fd)
            self.reading = False
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        return self.ended

    def end(self):
        self.stop()
        self.ended = True
        self.dialling.cancel()

    def readable(self):
        try:
            self.conn.recv(1, socket.MSG_PEEK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            self.end()
            return
        self.loop.remove_reader(self.fd)
        self.reading = False
        self.look()

    def look(self):
        self.timer = None
        if was_reset(self.conn):
            self.end()
        else:
            self.timer = self.loop.call_later(RESET_LOOK, self.look)


def let_go(sock):
    """Closes a socket dialled for a link that was let go before it was
    relayed, with a reset as Ticket.drop closes a relayed one: a plain close
    would reach the far relay as an end of sending, which it takes for a
    half-close and keeps, however silent the far end stays."""
    reset_on_close(sock)
    sock.close()


def close_dialled(dialling):
    if not dialling.cancelled() and dialling.exception() is None:
        let_go(dialling.result())


async def listen(host, port, dial, token=None, per_source=False):
    """A relay listener; with a token it faces the tailnet and closes every
    connection that does not open with it.  With `per_source`, its places
    go by source address (see Listener)."""
    async def dialled():
        # The dial starts within the task: a task cancelled before it ran
        # leaves no coroutine behind that never ran.
        return await asyncio.wait_for(dial(), DIAL_WAIT)

    async def handle(conn, ticket):
        dialling = asyncio.ensure_future(dialled())
        tailnet_end = DialWatch(conn, dialling) if token is not None else None
        try:
            far = await dialling
        except asyncio.CancelledError:
            # A connection closed while it dials (one crowded out) closes
            # what the dial made too, should it have made it meanwhile: left
            # to the collector, it would hold the far end's place for long.
            dialling.add_done_callback(close_dialled)
            if tailnet_end is not None and tailnet_end.stop():
                return
            raise
        except Exception as exc:
            if tailnet_end is not None:
                tailnet_end.stop()
            REPEATS.note(("dial",) + error_kind(exc), "dial failed: " + describe(exc))
            return
        if tailnet_end is not None:
            tailnet_end.stop()
        if not ticket.held:
            # Closed while it dialled, the cancellation lost in wait_for as
            # the dial came in: left running, it would hold its far end and
            # its client uncounted.
            let_go(far)
            return
        ticket.sockets.append(far)
        await splice(conn, far, token is not None, ticket if ticket.listener.lets_go else None)
    if token is None:
        await serve(host, port, LOCAL_SIDE,
                    lambda conn, ticket: start_connection(conn, handle, ticket),
                    per_source=per_source)
    else:
        await serve(host, port, TAILNET_SIDE,
                    lambda conn, ticket: await_token(conn, ticket, token, handle),
                    TOKEN_WAIT, per_source)


# --- the bootstrap exchange ----------------------------------------------------

REASONS = {200: "OK", 403: "Forbidden", 404: "Not Found"}


def response_head(status, length):
    return ("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n").format(status, REASONS[status], length).encode("latin-1")


async def send_response(sock, status, body):
    """Sends the head, then the body as it is: every request for the
    document is answered from the one copy the role holds."""
    loop = asyncio.get_running_loop()
    await loop.sock_sendall(sock, response_head(status, len(body)))
    await loop.sock_sendall(sock, body)


class HeadBytes:
    """The bytes a bootstrap server holds of the request heads it is
    reading, MAX_HEAD_BYTES_WAITING at most over all its connections.  Room
    for new bytes is made by closing the connection that holds the most,
    counted in powers of two, the one that got there first among those
    alike: however many connections a flood holds, heads smaller than a
    genuine one's first bytes never push it out."""

    def __init__(self, budget=MAX_HEAD_BYTES_WAITING):
        self.budget = budget
        self.total = 0
        self.sizes = {}
        # By the bit length of what each holds, oldest first.
        self.classes = [collections.OrderedDict()
                        for _ in range((MAX_HEAD_BYTES + 1).bit_length() + 1)]

    def largest(self, spared):
        for holders in reversed(self.classes):
            for ticket in holders:
                if ticket is not spared:
                    return ticket
        return None

    def grow(self, ticket, count):
        """Counts `count` more bytes held for `ticket`, first closing other
        connections as long as they would not fit."""
        while self.total + count > self.budget:
            victim = self.largest(ticket)
            if victim is None:
                break
            victim.drop()
        held = self.sizes.get(ticket, 0)
        self.move(ticket, held, held + count)
        self.total += count

    def forget(self, ticket):
        held = self.sizes.get(ticket, 0)
        self.move(ticket, held, 0)
        self.total -= held

    def move(self, ticket, before, after):
        if before.bit_length() != after.bit_length():
            if before:
                del self.classes[before.bit_length()][ticket]
            if after:
                self.classes[after.bit_length()][ticket] = None
        if after:
            self.sizes[ticket] = after
        else:
            self.sizes.pop(ticket, None)


def head_end(data, line_at, new_at):
    """Where the empty line that ends a request head starts in `data`, or
    None while it has not come; line_at[0] is where the line being read
    starts, kept from one call to the next, and the bytes from `new_at` on
    are those that came since the last call."""
    end = data.find(b"\n", max(line_at[0], new_at))
    while end >= 0:
        if not data[line_at[0]:end].rstrip(b"\r"):
            return line_at[0]
        line_at[0] = end + 1
        end = data.find(b"\n", line_at[0])
    return None


def await_head(conn, ticket, heads, respond):
    """Reads a request head as it comes, in callbacks of the event loop
    rather than in a task, as await_token reads the token: a connection that
    owes its head costs its socket, a few small objects and the bytes it
    sent (see HeadBytes).  A head of MAX_HEAD_BYTES at most, up to its empty
    line, goes on to `respond(sock, ticket, lines)`; an early end, a larger
    head or the ticket's time running out close the connection."""
    loop = asyncio.get_running_loop()
    fd = conn.fileno()
    data = bytearray()
    line_at = [0]

    def close():
        loop.remove_reader(fd)
        heads.forget(ticket)
        ticket.release()
        discard_unread(conn)
        conn.close()

    def readable():
        try:
            chunk = conn.recv(MAX_HEAD_BYTES + 1 - len(data))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        if not chunk:
            close()
            return
        heads.grow(ticket, len(chunk))
        data.extend(chunk)
        blank = head_end(data, line_at, len(data) - len(chunk))
        if blank is None and len(data) <= MAX_HEAD_BYTES:
            return
        if blank is None or data.find(b"\n", blank) >= MAX_HEAD_BYTES:
            close()
            return
        loop.remove_reader(fd)
        heads.forget(ticket)
        lines = [line.decode("latin-1").rstrip("\r")
                 for line in bytes(data[:blank]).split(b"\n")[:-1]]
        start_connection(conn, lambda sock, owed: respond(sock, owed, lines), ticket)

    ticket.cancel = close
    ticket.peer = conn
    loop.add_reader(fd, readable)


def answer_bootstrap(lines, nonce, body):
    words = lines[0].split() if lines else []
    method = words[0] if words else ""
    target = words[1] if len(words) > 1 else ""
    headers = {}
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if colon:
            # Only HTTP's blanks: the text is Latin-1, in which str.strip
            # would also take the bytes 0x85 and 0xA0 off a UTF-8 nonce.
            headers.setdefault(name.strip(" \t").lower(), value.strip(" \t"))
    if method != "GET" or target.split("?", 1)[0] != "/bootstrap":
        return 404, b"{}"
    given = headers.get(NONCE_HEADER, "").encode("latin-1")
    if not hmac.compare_digest(given, nonce.encode("utf-8")):
        return 403, b'{"error":"bad nonce"}'
    return 200, body


async def serve_bootstrap(host, nonce, body, side):
    async def respond(conn, ticket, lines):
        if not ticket.waiting:
            return
        status, answer = answer_bootstrap(lines, nonce, body)
        if status == 200 and not ticket.proven():
            return
        await asyncio.wait_for(send_response(conn, status, answer), SEND_WAIT)
    heads = HeadBytes()
    await serve(host, BOOTSTRAP_PORT, side,
                lambda conn, ticket: await_head(conn, ticket, heads, respond), HEAD_WAIT)


async def read_to_end(reader, cap):
    """All that comes until the far end closes, read into one buffer."""
    data = bytearray()
    while True:
        chunk = await reader.read(CHUNK)
        if not chunk:
            return data
        if len(data) + len(chunk) > cap:
            raise ValueError("bootstrap answer larger than {} bytes".format(cap))
        data += chunk


async def fetch_once(dial, nonce):
    """One request; returns the status word and the body, which stays in
    the buffer it was read into."""
    sock = await asyncio.wait_for(dial(), DIAL_WAIT)
    try:
        reader, writer = await asyncio.open_connection(sock=sock)
    except BaseException:
        sock.close()
        raise
    try:
        writer.write("GET /bootstrap HTTP/1.1\r\nHost: relay\r\n{}: {}\r\nConnection: close\r\n\r\n"
                     .format(NONCE_HEADER, nonce).encode("utf-8"))
        await writer.drain()
        answer = await asyncio.wait_for(
            read_to_end(reader, MAX_HEAD_BYTES + MAX_DOCUMENT_BYTES), FETCH_WAIT)
    finally:
        await close_writer(writer)
    blank = answer.find(b"\r\n\r\n")
    words = bytes(answer[:blank]).split(b"\r\n", 1)[0].split() if blank >= 0 else []
    if len(words) < 2:
        raise ValueError("no HTTP answer")
    del answer[:blank + 4]
    return words[1].decode("latin-1"), answer


async def fetch_bootstrap(dial, nonce):
    """Fetches the document until one of this protocol arrives; never gives
    up.  Returns it as the text it came in and parsed.  The bytes it came in
    are let go before it is parsed: no more than two copies of a document
    are held at once."""
    wait = 2
    while True:
        try:
            status, body = await fetch_once(dial, nonce)
            text = body.decode("utf-8") if status == "200" else None
            body = None
            document = json.loads(text) if text is not None else None
            if status == "200" and not isinstance(document, dict):
                raise ValueError("bootstrap is not a JSON object")
        except Exception as exc:
            log("bootstrap not reachable yet:", describe(exc))
        else:
            if status != "200":
                log("bootstrap returned", status)
            elif not is_plain_int(document.get("protocol")) or document["protocol"] != PROTOCOL:
                log("bootstrap protocol mismatch:", document.get("protocol"))
            else:
                problem = check_document(document)
                if problem is None:
                    return text, document
                log("bootstrap rejected:", problem)
        await asyncio.sleep(wait)
        wait = min(wait * 2, 30)


async def fetch_to_serve(dial, nonce):
    """The fetched document's bytes, to be served unchanged, and its
    forwards.  The bytes are made again from the text once the parsed files
    are let go (strict UTF-8 both ways gives back the bytes that came), so
    that from then on the home holds the document once."""
    text, document = await fetch_bootstrap(dial, nonce)
    forwards = document["forwards"]
    document = None
    return text.encode("utf-8"), forwards


def source_address(host):
    """This container's address towards `host` (a connected UDP socket sends
    nothing)."""
    infos = socket.getaddrinfo(host, 9, socket.AF_INET, socket.SOCK_DGRAM)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect((infos[0][4][0], 9))
        return probe.getsockname()[0]
    finally:
        probe.close()


async def private_address(agent):
    while True:
        try:
            return await in_thread(source_address, agent)
        except OSError:
            await asyncio.sleep(2)


# --- roles ----------------------------------------------------------------------

async def run_cluster():
    asyncio.get_running_loop().set_exception_handler(loop_error)
    sidecar = env_required("DPOD_HOME_SIDECAR")
    nonce = read_nonce()
    pod_ip = read_pod_address()
    peer_name = env_required("DPOD_HOME_PEER")
    export_env = split_list(os.environ.get("DPOD_HOME_EXPORT_ENV", ""))
    export_paths = split_list(os.environ.get("DPOD_HOME_EXPORT_PATHS", ""))
    state_dir = env_optional("DPOD_HOME_TS_STATE", DEFAULT_TS_STATE)
    self_name = env_required("DPOD_HOME_SELF")
    login_server = env_required("HEADSCALE_URL")
    authkey = os.environ.get("TS_AUTHKEY", "")
    token = link_token(nonce)
    raise_descriptor_limit()

    body, document, ports = build_bootstrap(
        export_env, export_paths, sidecar, forwards_allowed(DESCRIPTORS.usable(), FORWARD_SPAN))
    if len(body) > MAX_DOCUMENT_BYTES:
        raise Fatal("home-relay: bootstrap document of {} bytes is larger than {}"
                    .format(len(body), MAX_DOCUMENT_BYTES))
    log("bootstrap ready: {} env, {} files, {} forwards".format(
        len(document["env"]), len(document["files"]), len(document["forwards"])))
    await serve_bootstrap("127.0.0.1", nonce, body, TAILNET_SIDE)
    for (host, port), local in sorted(ports.items(), key=lambda item: item[1]):
        await listen("127.0.0.1", local, direct_dial(host, port), token)
    peer = Peer(peer_name)
    for port in INBOUND_PORTS:
        await listen(pod_ip, port, peer_dial(peer, port, token), per_source=True)
    await with_tailscaled(state_dir, lambda: in_thread(join_tailnet, login_server, self_name, authkey))


async def run_home():
    asyncio.get_running_loop().set_exception_handler(loop_error)
    nonce = read_nonce()
    peer_name = env_required("DPOD_HOME_PEER")
    agent = env_required("DPOD_HOME_AGENT")
    state_dir = env_optional("DPOD_HOME_TS_STATE", DEFAULT_TS_STATE)
    self_name = env_required("DPOD_HOME_SELF")
    login_server = env_required("HEADSCALE_URL")
    authkey = os.environ.get("TS_AUTHKEY", "")
    token = link_token(nonce)
    raise_descriptor_limit()

    async def relay():
        await in_thread(join_tailnet, login_server, self_name, authkey)
        for port in INBOUND_PORTS:
            await listen("127.0.0.1", port, direct_dial(agent, port), token)
        peer = Peer(peer_name)
        body, forwards = await fetch_to_serve(peer_dial(peer, BOOTSTRAP_PORT, None), nonce)
        private = await private_address(agent)
        forwards = sorted(set(forwards))
        allowed = forwards_allowed(DESCRIPTORS.usable(), len(forwards))
        refuse_forwards(len(forwards), allowed, ["port {}".format(port) for port in forwards])
        forwards = forwards[:allowed]
        for port in forwards:
            await listen(private, port, peer_dial(peer, port, token))
        await serve_bootstrap(private, nonce, body, LOCAL_SIDE)
        log("serving bootstrap and {} forwards to {} on {}".format(len(forwards), agent, private))

    await with_tailscaled(state_dir, relay)


async def run_agent():
    asyncio.get_running_loop().set_exception_handler(loop_error)
    sidecar = env_required("DPOD_HOME_SIDECAR")
    nonce = read_nonce()
    _, document = await fetch_bootstrap(direct_dial(sidecar, BOOTSTRAP_PORT), nonce)
    write_files(document["files"])
    env = dict(os.environ)
    env.update(document["env"])
    env.pop("DPOD_HOME_NONCE", None)
    env.pop("TS_AUTHKEY", None)
    env["DPOD_RUNTIME"] = "home"
    log("bootstrapped {} env, {} files".format(len(document["env"]), len(document["files"])))
    return env.get("DPOD_HOME_INIT", DEFAULT_INIT), env


ROLES = {"cluster": run_cluster, "home": run_home, "agent": run_agent}


def stop(signum, frame):
    """SIGTERM ends a role with exit status 0, SIGINT as an interrupt does,
    its children first, before anything else can break in.  Once the role
    is ending a signal is only noted."""
    if CHILDREN.ended:
        CHILDREN.signalled = CHILDREN.signalled or signum
        return
    CHILDREN.end()
    # Nothing is left to do on another one, however late it comes.
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, signal.SIG_IGN)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt()
    raise SystemExit(0)


def main(argv):
    role = argv[1] if len(argv) > 1 else ""
    if role not in ROLES:
        sys.stderr.write("usage: home_relay.py cluster|home|agent\n")
        return 1
    # As a container's first process the interpreter would ignore SIGTERM;
    # ending on it lets the role stop tailscaled and the container stop at once.
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        try:
            outcome = asyncio.run(ROLES[role]())
        finally:
            CHILDREN.end()
        if CHILDREN.signalled == signal.SIGTERM:
            return 0
        if CHILDREN.signalled == signal.SIGINT:
            return 130
        if role == "agent":
            init, env = outcome
            sys.stderr.flush()
            # The interpreter ignores these two; an ignored signal stays
            # ignored across execve, and the init script should see a pipe
            # or file size limit as any program started by the container does.
            for number in (signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(number, signal.SIG_DFL)
            os.execve("/bin/bash", ["/bin/bash", "--", init], env)
    except Fatal as exc:
        sys.stderr.write("{}\n".format(exc))
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as exc:
        sys.stderr.write("home-relay: {}\n".format(describe(exc)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
