#!/usr/bin/python3
# Stands in for the builder-loop in the tests: reports the environment and working
# directory it was started with, serves GET /queue on BUILDER_PORT, and takes SIGTERM as
# the request to finish. A POST (a build request) is run only when the authorization
# endpoint at BUILDER_AUTH_FORWARD_URL answers "approved" for its Authorization header;
# each verdict is printed as "build {verdict} for {header}". Its behaviour comes from
# stand-in.json in its cargo target directory (CARGO_TARGET_DIR), a directory of its own:
#   {"exit_code": 3}            exit at once with that code
#   {"ignore_term": true}       keep running after SIGTERM
#   {"listen": false}           keep running without taking BUILDER_PORT
#   {"status": 500, "body": "..."}   the answer to GET /queue (read per request)
#   {"bind": "0.0.0.0"}         listen there rather than on BUILDER_BIND_ADDR (an IPv6
#                               address takes IPv4 connections too), as a builder-loop
#                               that does not do as it is told
# GET /cargo-build builds a crate of its own, "probe" in its cargo target directory, with
# the cargo on its PATH and the environment it was given, as it would build a request; the
# answer is cargo's exit status on its first line, then cargo's output.
# GET /cargo-build?git=URL builds "probe-dep", which depends on the git repository at URL,
# fetched into its CARGO_HOME, in a target directory of its own made anew each time, so
# that the dependency and its build script are built from the checkout at every build.
import socket
import http.server
import json
import os
import resource
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

# The usual limit of descriptors of a builder-loop, so that a flood that reaches it shows.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (1024 if hard == resource.RLIM_INFINITY else min(1024, hard), hard))

def control():
    try:
        with open(os.path.join(os.environ.get("CARGO_TARGET_DIR", "."), "stand-in.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}

# /proc/self/environ is what the process was started with, before the interpreter
# adjusted anything (such as its locale variables).
with open("/proc/self/environ", "rb") as f:
    started_with = dict(entry.decode().split("=", 1) for entry in f.read().split(b"\0") if entry)
print(json.dumps({"env": started_with, "cwd": os.getcwd(), "pid": os.getpid()}), flush=True)
print("stand-in started", file=sys.stderr, flush=True)
settings = control()
if "exit_code" in settings:
    sys.exit(settings["exit_code"])

def on_term(signum, frame):
    print("TERM received", flush=True)
    if not settings.get("ignore_term"):
        os._exit(0)

signal.signal(signal.SIGTERM, on_term)

def cargo_build(git=None):
    target = os.environ["CARGO_TARGET_DIR"]
    crate = os.path.join(target, "probe-dep" if git else "probe")
    os.makedirs(os.path.join(crate, "src"), exist_ok=True)
    manifest = '[package]\nname = "%s"\nversion = "0.1.0"\nedition = "2021"\n\n[workspace]\n' % os.path.basename(crate)
    if git:
        manifest += '\n[dependencies]\ndep = { git = "%s" }\n' % git
    with open(os.path.join(crate, "Cargo.toml"), "w") as f:
        f.write(manifest)
    # New sources each time, so that each build links.
    with open(os.path.join(crate, "src", "main.rs"), "w") as f:
        f.write('fn main() { println!("%d"); }\n' % time.time_ns())
    args, env = ["cargo", "build", "--release", "--offline"], dict(os.environ)
    if git:
        args, env["CARGO_TARGET_DIR"] = args[:-1], os.path.join(target, "dep-build-%d" % time.time_ns())
    run = subprocess.run(args, cwd=crate, env=env, capture_output=True)
    print(f"cargo build ended with {run.returncode}", flush=True)
    return f"{run.returncode}\n".encode() + run.stdout + run.stderr

class Queue(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/cargo-build":
            body = cargo_build(urllib.parse.parse_qs(url.query).get("git", [None])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        answer = control()
        body = answer.get("body", '{"cargo_in_flight":0,"cargo_queued":0}').encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        bearer = self.headers.get("Authorization", "")
        verdict = ask(bearer)
        print(f"build {verdict} for {bearer}", flush=True)
        body = verdict.encode()
        self.send_response(200 if verdict == "approved" else 403)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

# The authorization endpoint's answer for a bearer; "unanswered" when there is none.
def ask(bearer):
    request = urllib.request.Request(os.environ.get("BUILDER_AUTH_FORWARD_URL", "http://127.0.0.1:9/"), data=b"{}",
                                     headers={"Authorization": bearer}, method="POST")
    try:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=3) as answer:
            return answer.read().decode("latin-1").strip() or "unanswered"
    except Exception:
        return "unanswered"

if settings.get("listen") is False:
    print("not listening", flush=True)
    while True:
        signal.pause()

class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in settings.get("bind", "") else socket.AF_INET

server = Server((settings.get("bind") or os.environ.get("BUILDER_BIND_ADDR", "127.0.0.1"), int(os.environ["BUILDER_PORT"])),
                Queue)
print("serving", flush=True)
server.serve_forever(poll_interval=0.05)
