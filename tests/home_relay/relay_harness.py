"""Shared pieces of the home relay tests.

The relay binds fixed ports (22, 8080, 19999, 1055, ...), uses the fixed
path /var/run/mv-home-ts and resolves cluster service names, so every test
module runs in private network and mount namespaces: a loopback of its own, a
tmpfs on /run (which also holds the tests' work directories), one on /tmp
(where the roles keep tailscaled's log and their auth key directories, and
remove the ones a killed relay left; what the tests read from the host's /tmp
stays reachable there) and an /etc/hosts that names the
stand-ins.  The host paths it touches: the temporary directories a few tests
make and remove.

Loopback plan inside the namespace:
  127.0.0.1  tailnet side of both relays (tailscaled delivers there)
  127.0.0.2  tailscaled's SOCKS5 listener (port 1055) for both relays
  127.0.0.3  the sidecar's private address ("mv-sidecar")
  127.0.0.4  the agent container ("mv-agent"); routed with source 127.0.0.3
  127.0.0.5  the cluster services (*.svc.cluster.local)
  192.0.2.6  the cluster pod's own address (on the loopback device, but
             not a loopback address, which the cluster role refuses)
"""

import contextlib
import json
import os
import resource
import select
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(HERE, "fakes")
PROGRAM_FILE = os.environ.get(
    "HOME_RELAY_PROGRAM_FILE",
    os.path.join(HERE, "..", "..", "src", "host_core", "docker", "home_relay.py"))

TAILNET_SIDE = "127.0.0.1"
SOCKS_IP = "127.0.0.2"
SOCKS_PORT = 1055
POD_IP = "192.0.2.6"
SIDECAR = "mv-sidecar"
SIDECAR_IP = "127.0.0.3"
AGENT = "mv-agent"
AGENT_IP = "127.0.0.4"
SERVICES_IP = "127.0.0.5"
CLUSTER_NAME = "relay-cluster"
HOME_NAME = "relay-home"
CLUSTER_TAILNET_IP = "100.101.0.1"
HOME_TAILNET_IP = "100.101.0.2"
SERVICE_NAMES = ["api.ns.svc.cluster.local", "cache.ns.svc.cluster.local",
                 "s35.ns.svc.cluster.local", "s43.ns.svc.cluster.local"]

SANDBOX_MARK = "HOME_RELAY_TEST_SANDBOX"
RUN_DIR = os.path.realpath("/var/run")


def program_text():
    with open(PROGRAM_FILE, "rb") as f:
        return f.read().decode("utf-8")


def load_program():
    """The program's functions and constants, to call them in this process."""
    namespace = {"__name__": "home_relay"}
    exec(compile(program_text(), PROGRAM_FILE, "exec"), namespace)
    return namespace


def use_clock(program):
    """Has a program loaded by load_program read the time from a list the
    test moves on; the list."""
    clock = [1000.0]
    program["time"] = types.SimpleNamespace(monotonic=lambda: clock[0])
    return clock


def enter_sandbox():
    """Re-runs this test module inside fresh namespaces, then prepares them."""
    if os.environ.get(SANDBOX_MARK) != "1":
        # The test runs as unshare's child: it ends with unshare, which is
        # what ctest stops at a time limit.
        command = ["unshare", "--net", "--mount", "--fork", "--kill-child"]
        if os.geteuid() != 0:
            command += ["--user", "--map-root-user"]
        env = dict(os.environ, **{SANDBOX_MARK: "1"})
        sys.stdout.flush()
        os.execvpe(command[0], command + ["--", sys.executable] + sys.argv, env)
    for command in (["mount", "--make-rprivate", "/"],
                    ["mount", "-t", "tmpfs", "tmpfs", RUN_DIR]):
        subprocess.run(command, check=True)
    private_tmp()
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "address", "add", POD_IP + "/32", "dev", "lo"],
                    ["ip", "route", "add", "local", AGENT_IP + "/32", "dev", "lo",
                     "src", SIDECAR_IP, "table", "local"]):
        subprocess.run(command, check=True)
    hosts = os.path.join(RUN_DIR, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n{} {}\n{} {}\n".format(SIDECAR_IP, SIDECAR, AGENT_IP, AGENT))
        for name in SERVICE_NAMES:
            f.write("{} {}\n".format(SERVICES_IP, name))
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)


def private_tmp():
    """Mounts an empty /tmp, through which the entries of the host's /tmp that the tests
    read from (a checkout, a build, an interpreter kept there) are still reached."""
    kept = set()
    for path in (HERE, PROGRAM_FILE, os.getcwd(), sys.executable):
        parts = os.path.realpath(path).split(os.sep)
        if len(parts) > 2 and parts[1] == "tmp":
            kept.add(parts[2])
    host_tmp = os.path.join(RUN_DIR, "host-tmp")
    if kept:
        os.mkdir(host_tmp)
        subprocess.run(["mount", "--bind", "/tmp", host_tmp], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
    for name in sorted(kept):
        source = os.path.join(host_tmp, name)
        if os.path.isdir(source):
            os.mkdir(os.path.join("/tmp", name))
        else:
            open(os.path.join("/tmp", name), "w").close()
        subprocess.run(["mount", "--rbind", source, os.path.join("/tmp", name)], check=True)
    if kept:
        subprocess.run(["umount", "--lazy", host_tmp], check=True)
        os.rmdir(host_tmp)


_interpreter_dir = []


def interpreter_dir():
    """A directory (on the sandbox's /run) whose `python3` is the interpreter running
    the tests, put first on the roles' PATH: the program and the stand-ins then start
    straight from it, never through a version manager's wrapper script, which takes
    seconds per start on a busy machine."""
    if not _interpreter_dir:
        path = tempfile.mkdtemp(prefix="home-relay-python-", dir=RUN_DIR)
        os.symlink(sys.executable, os.path.join(path, "python3"))
        _interpreter_dir.append(path)
    return _interpreter_dir[0]


def role_path():
    return os.pathsep.join([interpreter_dir(), FAKES, os.environ["PATH"]])


# Long enough for a role to start on a machine busy with other builds; a
# test waits this long only when it is failing anyway.
ROLE_WAIT = 20


def wait_until(predicate, timeout, what):
    """`what` names the awaited event: a text, or a function giving the text
    once the wait has timed out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.02)


def is_listening(host, port):
    try:
        socket.create_connection((host, port), timeout=0.5).close()
        return True
    except OSError:
        return False


def group_lives(group):
    """Whether a process of process group `group` has not yet exited."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(entry)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        # After the name: state, parent, group.
        if fields[0] not in ("Z", "X") and int(fields[2]) == group:
            return True
    return False


class Role:
    """One run of the program, exactly as the daemon starts it:
    python3 -c <program text> <role>."""

    def __init__(self, workdir, role, env, name=None, fakes=None, nofile=None, cwd=None):
        """`fakes` maps file names of the tailscale stand-ins' directory to
        the content they start with (see fakes/tailscale); `nofile` limits
        the descriptors the role may hold: a number, or the soft and the hard
        limit as a pair."""
        self.name = name or role
        self.dir = os.path.join(workdir, self.name)
        os.makedirs(self.dir, exist_ok=True)
        for file_name, content in (fakes or {}).items():
            with open(os.path.join(self.dir, file_name), "w") as f:
                f.write(content if isinstance(content, str) else json.dumps(content))
        self.log_path = os.path.join(self.dir, "stderr")
        full_env = {"PATH": role_path(), "FAKE_TAILNET_DIR": self.dir}
        full_env.update(env)
        command = ["python3", "-c", program_text(), role]
        if nofile is not None:
            soft, hard = nofile if isinstance(nofile, tuple) else (nofile, nofile)
            command = ["prlimit", "--nofile={}:{}".format(soft, hard), "--"] + command
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                command, env=full_env, stdin=subprocess.DEVNULL, cwd=cwd,
                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

    def log(self):
        with open(self.log_path, "r", errors="replace") as f:
            return f.read()

    def log_lines(self):
        return self.log().splitlines()

    def wait_log(self, text, timeout=ROLE_WAIT):
        def seen():
            if text in self.log():
                return True
            if self.process.poll() is not None:
                raise AssertionError("{} exited with {} before logging {!r}:\n{}".format(
                    self.name, self.process.returncode, text, self.log()))
            return False
        wait_until(seen, timeout,
                   lambda: "{} to log {!r}; log so far:\n{}".format(self.name, text, self.log()))

    def wait_exit(self, timeout=ROLE_WAIT):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("{} still runs; log:\n{}".format(self.name, self.log()))

    def described(self, tail=4000):
        """The role's scheduler state and where it waits, and the end of its
        log: what a failure message shows of a role that did not answer."""
        state = []
        for name in ("status", "wchan"):
            try:
                with open("/proc/{}/{}".format(self.process.pid, name)) as f:
                    text = f.read()
            except OSError as exc:
                text = str(exc)
            state.append(text if name == "wchan" else
                         " ".join(line for line in text.splitlines() if line.startswith("State:")))
        return "{} ({}); log ends:\n{}".format(self.name, ", waits in ".join(state), self.log()[-tail:])

    def fake_file(self, name):
        return os.path.join(self.dir, name)

    def tailscaled_pid(self):
        """The process id of the role's tailscaled stand-in, once it has
        started (the role waits for it only so long)."""
        path = self.fake_file("tailscaled.pid")
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path), ROLE_WAIT, "tailscaled")
        with open(path) as f:
            return int(f.read())

    def stop(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, 9)
            except ProcessLookupError:
                pass
        self.process.wait(10)
        # The rest of its group (tailscaled, a tailscale call half way
        # through its start) dies on its own time, holding what it was
        # given; the next role binds the same ports.
        wait_until(lambda: not group_lives(self.process.pid), ROLE_WAIT,
                   "the processes of {} to end".format(self.name))


def cluster_env(state_dir, **extra):
    env = {"DPOD_HOME_SIDECAR": SIDECAR, "DPOD_HOME_NONCE": "nonce-0123456789",
           "DPOD_HOME_POD_IP": POD_IP, "DPOD_HOME_PEER": HOME_NAME,
           "DPOD_HOME_TS_STATE": state_dir, "DPOD_HOME_SELF": CLUSTER_NAME,
           "HEADSCALE_URL": "https://headscale.invalid"}
    env.update(extra)
    return env


def home_env(state_dir, **extra):
    env = {"DPOD_HOME_NONCE": "nonce-0123456789", "DPOD_HOME_PEER": CLUSTER_NAME,
           "DPOD_HOME_AGENT": AGENT, "DPOD_HOME_TS_STATE": state_dir,
           "DPOD_HOME_SELF": HOME_NAME, "HEADSCALE_URL": "https://headscale.invalid"}
    env.update(extra)
    return env


class Server(socketserver.ThreadingTCPServer):
    """A threaded server that takes a flood's worth of waiting connections: a
    burst beyond its queue would wait seconds for the handshake again."""
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 4096


class FakeTailnet:
    """tailscaled's SOCKS5 listener for both relays, behaving as a userspace
    tailscaled does: a CONNECT to a tailnet member's address reaches
    127.0.0.1 on the same port (where tailscaled delivers every inbound
    tailnet connection, whatever the port), and a CONNECT to any other
    address dials that address, with no authentication either way.
    With `passes_resets` False, a link's ends pass as tailscaled passes them
    (see relay_ending_both_ways); by default a reset is passed on as one
    (see relay_both_ways)."""

    def __init__(self, members, address=(SOCKS_IP, SOCKS_PORT), passes_resets=True):
        self.members = set(members)
        self.passes_resets = passes_resets
        self.connects = []
        # The links between members under way: (the member dialled, the
        # dialling relay's socket, the one to the member's relay, an event
        # set once the link is ended as its peer node is gone).
        self.links = set()
        self.lock = threading.Lock()
        tailnet = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    tailnet._handle(self.request)
                except OSError:
                    pass  # a relay that gave up on its dial

        self.server = Server(address, Handler)
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def _handle(self, client):
        client.settimeout(10)
        greeting = recv_exactly(client, 3)
        if greeting != b"\x05\x01\x00":
            client.sendall(b"\x05\xff")
            return
        client.sendall(b"\x05\x00")
        request = recv_exactly(client, 10)
        ip = socket.inet_ntoa(request[4:8])
        port = struct.unpack(">H", request[8:10])[0]
        self.connects.append((ip, port))
        if request[:4] != b"\x05\x01\x00\x01":
            client.sendall(b"\x05\x07\x00\x01" + bytes(6))
            return
        try:
            far = socket.create_connection(
                (TAILNET_SIDE if ip in self.members else ip, port), timeout=5)
        except OSError:
            client.sendall(b"\x05\x05\x00\x01" + bytes(6))
            return
        client.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
        client.settimeout(None)
        far.settimeout(None)
        link = (ip if ip in self.members else None, client, far, threading.Event())
        with self.lock:
            self.links.add(link)
        try:
            if self.passes_resets:
                relay_both_ways(client, far, link[3])
            else:
                relay_ending_both_ways(client, far)
        finally:
            with self.lock:
                self.links.discard(link)

    def node_gone(self, member):
        """The tailnet member `member` is gone, its relay and its tailscaled
        with it (a pod's first process killed takes the rest with it): as
        the other node's tailscaled finds its peer gone, it closes its end of
        each link between them, plainly, and from then on that end answers
        nothing.  The stand-in joins two members, so every link between
        members is one of `member`'s.  Returns how many links it ended."""
        assert member in self.members
        with self.lock:
            links = [link for link in self.links if link[0] is not None]
        for _target, client, far, gone in links:
            gone.set()
            for sock in (client, far):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        return len(links)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def short_tcp_timers():
    """Has this namespace's kernel probe a connection idle for a second,
    give up on one after two probes a second apart, and forget the end of a
    closed connection a second after its end of sending: the relays' own
    keepalive settings yield to these lower ones, so that a link whose far
    end is gone ends in seconds rather than in a minute or two."""
    assert os.environ.get(SANDBOX_MARK) == "1"
    for name, value in (("tcp_keepalive_time", 1), ("tcp_keepalive_intvl", 1),
                        ("tcp_keepalive_probes", 2), ("tcp_fin_timeout", 1)):
        with open("/proc/sys/net/ipv4/" + name, "w") as f:
            f.write(str(value))


def socks_connect(ip, port, socks=(SOCKS_IP, SOCKS_PORT), timeout=5):
    """A connection through a SOCKS5 listener to ip:port, or None when the
    listener refuses it; the way a tailnet member reaches another node."""
    sock = socket.create_connection(socks, timeout=timeout)
    try:
        sock.sendall(b"\x05\x01\x00")
        if recv_exactly(sock, 2) != b"\x05\x00":
            raise ConnectionError("SOCKS5 greeting refused")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(ip) + struct.pack(">H", port))
        reply = recv_exactly(sock, 10)
    except BaseException:
        sock.close()
        raise
    if reply[1] != 0:
        sock.close()
        return None
    return sock


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed after {} bytes".format(len(data)))
        data += chunk
    return data


def relay_ending_both_ways(a, b):
    """Copies both ways as tailscaled joins a link's two nodes: the tailnet
    carries no reset, so an end of sending or a reset on either side reaches
    the other side as an end of sending, and each socket is kept open,
    reading, until the other direction has ended too.  A send that fails
    meanwhile, its far end gone, has the socket it came from reset when both
    are closed, as a close over unread data does."""
    failed = set()

    def copy(src, dst):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                break
            if not data:
                break
            try:
                dst.sendall(data)
            except OSError:
                failed.add(src)
                break
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    other = threading.Thread(target=copy, args=(b, a), daemon=True)
    other.start()
    copy(a, b)
    other.join()
    for sock in (a, b):
        if sock in failed:
            close_with_reset(sock)
        else:
            sock.close()


def close_with_reset(sock):
    """Closes a connection with a reset rather than an end of sending."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass  # closed already
    sock.close()


def relay_both_ways(a, b, gone=None):
    """Copies both ways; an end that closes passes its end on, and one that
    is reset resets the other, also once it had ended its sending and the
    other direction still runs (tailscaled passes a reset on as an end of
    sending: see relay_ending_both_ways).  Once `gone` is set, both are
    closed plainly whatever comes (see FakeTailnet.node_gone)."""
    # Each direction's copy has ended, by its source.
    ended = {a: threading.Event(), b: threading.Event()}

    def reset_both():
        if gone is not None and gone.is_set():
            return
        for sock in (a, b):
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.shutdown(socket.SHUT_RD)
            except OSError:
                pass

    def copy(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            reset_both()
            return
        finally:
            ended[src].set()
        # Read no more, `src` is watched for its reset until the other
        # direction has ended too.
        poller = select.poll()
        poller.register(src, select.POLLERR)
        while not ended[dst].wait(0.05):
            if any(found & select.POLLERR for _, found in poller.poll(0)):
                reset_both()
                return
    other = threading.Thread(target=copy, args=(b, a), daemon=True)
    other.start()
    copy(a, b)
    other.join(30)
    a.close()
    b.close()


class ReplyService:
    """A service that reads a whole request (until the client half-closes)
    and answers with its name, a newline and the request, then closes."""

    def __init__(self, host, port, name):
        self.name = name.encode()
        self.connections = 0
        service = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                service.connections += 1
                self.request.settimeout(10)
                chunks = []
                while True:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
                self.request.sendall(service.name + b"\n" + b"".join(chunks))

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer((host, port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class EchoService:
    """A service that sends back whatever it reads for as long as the client
    keeps the connection, holding every connection it is given; it counts the
    connections it holds at once.  A client that stops reading stops it.
    `after_end`, when given, is called with the connection once the client
    has ended its sending, before it is closed."""

    def __init__(self, host, port, after_end=None):
        self.held = 0
        self.most = 0
        self.lock = threading.Lock()
        service = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                with service.lock:
                    service.held += 1
                    service.most = max(service.most, service.held)
                try:
                    while True:
                        chunk = self.request.recv(65536)
                        if not chunk:
                            break
                        self.request.sendall(chunk)
                    if after_end is not None:
                        after_end(self.request)
                except OSError:
                    pass
                finally:
                    with service.lock:
                        service.held -= 1

        self.server = Server((host, port), Handler)
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def echo(sock, data, timeout=10):
    """Sends data over an open connection to an EchoService and reads it back."""
    sock.settimeout(timeout)
    sock.sendall(data)
    return recv_exactly(sock, len(data))


def allow_descriptors(count):
    """Raises this process's soft descriptor limit to `count`, as far as the
    hard limit lets it: a flood's connections and the stand-ins' are many."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count)), hard))


@contextlib.contextmanager
def descriptor_limit(pid, soft):
    """Lowers a running process's soft descriptor limit for a while."""
    limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, limit[1]))
    try:
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limit)


def listening_ports(*addresses):
    """The TCP ports listening on any of the given IPv4 or IPv6 addresses in
    this namespace."""
    wanted = set()
    for address in addresses:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        packed = socket.inet_pton(family, address)
        # /proc/net/tcp* write each 32-bit word of an address in host order.
        wanted.add("".join("{:08X}".format(int.from_bytes(packed[i:i + 4], sys.byteorder))
                           for i in range(0, len(packed), 4)))
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                address, port = fields[1].split(":")
                if fields[3] == "0A" and address in wanted:  # 0A: listening
                    ports.add(int(port, 16))
    return ports


def open_fds(pid):
    return len(os.listdir("/proc/{}/fd".format(pid)))


def memory_kib(pid):
    """The process's resident memory and its peak so far, in KiB."""
    values = {}
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(value.split()[0])
    return values["VmRSS"], values["VmHWM"]


class Sampler:
    """The most descriptors a process holds, sampled until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.most = open_fds(pid)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.most = max(self.most, open_fds(self.pid))
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.most


def connect_quietly(host, port, prefix=b"", source=None):
    """A connection that does not wait for the server's accept (the kernel
    completes it), optionally sending a few bytes: one of a flood.  `source`
    is the address to connect from."""
    sock = socket.socket()
    sock.setblocking(False)
    if source is not None:
        sock.bind((source, 0))
    sock.connect_ex((host, port))
    if prefix:
        try:
            sock.send(prefix)
        except OSError:
            pass
    return sock


class Flood:
    """Silent connections at `rate` a second after a `burst` of them at
    once, taking `targets` in turn (each for `period` seconds, if given),
    made by a process of its own
    (flooder.py) so that the test's own clients keep their timing; each one
    the far end closes is closed at once."""

    def __init__(self, targets, rate, source=None, period=0, burst=0, nofile=None):
        """`nofile`, if given, is the flooder's descriptor limit, soft and hard
        (else it raises its soft limit to the hard one it inherits)."""
        self.status_path = tempfile.mktemp(prefix="flood-", dir=RUN_DIR)
        limit = None
        if nofile is not None:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "flooder.py"), self.status_path, str(rate),
             str(period), source or "", str(burst)]
            + ["{}:{}".format(host, port) for host, port in targets],
            stdin=subprocess.DEVNULL, preexec_fn=limit)

    def status(self):
        try:
            with open(self.status_path) as f:
                return json.load(f)
        except FileNotFoundError:
            return {"opened": 0, "closed": 0, "failed": 0, "open": 0, "seconds": 0,
                    "target": None, "closed_after": []}

    def wait_closing(self, count=1):
        """Waits until the far end has closed `count` of the connections: the
        flood has filled what it was given."""
        wait_until(lambda: self.status()["closed"] >= count, ROLE_WAIT,
                   lambda: "the relay to close flood connections: {}".format(self.status()))

    def move(self):
        """Moves a flood of a period on to its next target at once; returns
        its first status on that target."""
        target = self.status()["target"]
        self.process.send_signal(signal.SIGUSR1)
        return wait_until(lambda: self.status()["target"] != target and self.status(), ROLE_WAIT,
                          "the flood to move on")

    def stop(self):
        """Ends the flood; returns its last status (the one it wrote last
        before it was killed, when it does not end in time).  A flooder that
        had ended before it was asked to, or did not end when asked, adds
        what became of it: "ended" is its exit status, or the state /proc
        showed it in when it was killed (stopped, waiting in the kernel)."""
        ended = None
        if self.process.poll() is None:
            self.process.terminate()
        else:
            ended = "exit status {}".format(self.process.returncode)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            ended = "killed in state {}".format(process_state(self.process.pid))
            self.process.kill()
            self.process.wait()
        status = self.status()
        if ended is not None:
            status["ended"] = ended
        try:
            os.unlink(self.status_path)
        except FileNotFoundError:
            pass
        return status


def process_state(pid):
    """The state letter and name /proc gives a live process ("T (stopped)")."""
    try:
        with open("/proc/{}/status".format(pid)) as f:
            return next((line.split(":", 1)[1].strip() for line in f if line.startswith("State:")), "unknown")
    except OSError:
        return "gone"


def closed_before(status, seconds):
    """How many of a flood's connections the relay closed before they had
    been open `seconds` (a whole number): before their wait for the token
    ran out, for the token wait, however long a slowed test lets the flood
    run."""
    return sum(status["closed_after"][:seconds])


def closed_by_peer(sock):
    """Whether the far end has closed a connection made by connect_quietly."""
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def read_to_end(sock):
    chunks = []
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def send_and_read(sock, data):
    """Sends data, half-closes and returns all that comes back."""
    sock.sendall(data)
    sock.shutdown(socket.SHUT_WR)
    return read_to_end(sock)


def exchange(host, port, payload, prefix=b"", timeout=10):
    """Sends prefix and payload, half-closes and returns all that comes back."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        return send_and_read(sock, prefix + payload)


def answer_or_nothing(sock, data=b"hello"):
    """What comes back for `data` sent on `sock`, half-closed, until the far
    end closes the connection, whether before or after the bytes arrived: a
    reset, or a send or half-close refused, ends the answer.  A far end that
    neither answers nor closes still times out."""
    chunks = []
    try:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
    except TimeoutError:
        raise
    except OSError:
        pass  # closed before the bytes arrived: what it sent before is still read
    try:
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    except TimeoutError:
        raise
    except OSError:
        pass  # reset: the answer ends here
    return b"".join(chunks)


def refused_exchange(host, port, payload, prefix=b"", timeout=10):
    """exchange with a connection the far end may close at once, before the
    bytes arrive or the half-close is sent: all that comes back, nothing
    when it closed."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        return answer_or_nothing(sock, prefix + payload)


def http_request(host, port, raw, timeout=5):
    """Sends a raw request and returns the answer's status and reason (as
    "200 OK"), its headers and its body, or None when the server closed
    without answering."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(raw)
        chunks = []
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
    answer = b"".join(chunks)
    if not answer:
        return None
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0].split(" ", 1)[1], headers, body


def get_bootstrap(host, nonce, target="/bootstrap", method="GET"):
    raw = "{} {} HTTP/1.1\r\nHost: relay\r\n".format(method, target)
    if nonce is not None:
        raw += "x-dpod-home-nonce: {}\r\n".format(nonce)
    raw += "Connection: close\r\n\r\n"
    return http_request(host, 19999, raw.encode("utf-8"))


def staggered(calls, spacing):
    """Runs each of `calls` (functions of no argument) in a thread of its
    own, each started `spacing` seconds after the last, all at once; their
    results, in the calls' order."""
    results = [None] * len(calls)

    def run(index, call):
        results[index] = call()
    threads = []
    for index, call in enumerate(calls):
        threads.append(threading.Thread(target=run, args=(index, call)))
        threads[-1].start()
        time.sleep(spacing)
    for thread in threads:
        thread.join(60)
    return results


def workdir():
    return tempfile.mkdtemp(prefix="home-relay-", dir=RUN_DIR)


class BootstrapStandIn:
    """A bootstrap server on the sidecar's address that serves the given
    answers in turn (the last one from then on) and records each request."""

    def __init__(self, answers, host=SIDECAR_IP):
        self.answers = list(answers)
        self.requests = []
        stand_in = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(5)
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = self.request.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                stand_in.requests.append(head.decode("utf-8"))
                answer = stand_in.answers[0]
                if len(stand_in.answers) > 1:
                    stand_in.answers.pop(0)
                try:
                    self.request.sendall(answer)
                except OSError:
                    pass

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer((host, 19999), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def http_answer(status, body):
    if not isinstance(body, bytes):
        body = json.dumps(body).encode()
    return "HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n".format(
        status, len(body)).encode() + body
