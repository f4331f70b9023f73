#!/usr/bin/env python3
"""The filter's attacks, tried as a local unprivileged user against the installed daemon.

Run as root where tools/run.sh installed the package into a namespace of its
own (the sandbox of the README), with the daemon stopped or running:

    sandbox.sh bash -c 'tools/run.sh && bench/attack_tour.py'
    bench/attack_tour.py --paths queue --client build/default/extension/daemon/filter_test_client

The tour makes a peer network namespace behind a veth pair whose servers
count what reaches them (connections, and the tagged payload by TCP, Fast
Open SYN data or datagram), two unprivileged users, and copies of the test
client under /usr/local/bin: one blocked outright, one blocked for a port,
one for an address, and allowed ones. It writes the daemon's policy file as
installed and restarts the daemon for each policy, once with kernel verdicts
and once on the queue alone (the daemon then sees no cgroup v2 hierarchy).
Each attack runs as a user, beside a control that must get through. It
prints a table: attack x path, held or THROUGH with counts, and the controls.
Everything it made is removed at the end and the policy found is put back.
Exit status 1 when an attack got through or a control failed.
"""

import argparse
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

# The policy file's encoding, shared with the blocks' kill test beside this one.
from kill_blocks import field, varint

DAEMON = "/opt/nolt/libexec/nolt/nolt-network-filter"
APP = "/opt/nolt/bin/nolt"
CONFIG = "/etc/nolt/network-filter.conf"
PIDFILE = "/run/nolt-network-filter.pid"
LOGFILE = "/var/log/nolt-network-filter.log"
POLICY = "/var/lib/nolt-network-filter/enforcement-policy.pb"
SOCKET = "/run/nolt/network-filter.sock"
BIN = "/usr/local/bin"
PEER = "nolt-tour-peer"
CLIENT_DEV, PEER_DEV = "nolttour0", "nolttour1"
CLIENT_IP, SERVER_IP, SERVER_IP2 = "10.77.0.1", "10.77.0.2", "10.77.0.3"
CLIENT_LL, SERVER_LL = "fe80::77:1", "fe80::77:2"
COVERED, OPEN, BLOCKED, DISCARD = 9101, 9102, 9103, 9
USERS = ("nolttour1", "nolttour2")
BURST = 20
FLOODERS, FLOWS_EACH = 16, 2500
# Fast Open without cookies: the client's first SYN carries data, the server takes it.
CLIENT_FASTOPEN, SERVER_FASTOPEN = 0x1 | 0x4, 0x2 | 0x200 | 0x400

# The copies of the client and the block each gets (None: allowed).
PROGRAMS = {
    "blocked": {},
    "port": {"port": COVERED},
    "addr": {"host": SERVER_IP2},
    "named": {"host": "tour.example"},
    "allowed": None,
    "other": None,
    "flooder": None,
    "late": None,
}

# Counts, by "accept/ADDR:PORT", "tag/tcp/ADDR:PORT" and "tag/udp/ADDR:PORT",
# what reaches the peer; "take" on stdin prints them as JSON and starts anew.
SERVER = r"""
import json, selectors, socket, sys, threading
TAG = b"nolt-tagged-payload"
addresses, ports, ll, dev = sys.argv[1].split(","), [int(p) for p in sys.argv[2].split(",")], sys.argv[3], sys.argv[4]
counts, lock, sel = {}, threading.Lock(), selectors.DefaultSelector()
def bump(name):
    with lock:
        counts[name] = counts.get(name, 0) + 1
def listen(family, address, port, name):
    t = socket.socket(family, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.setsockopt(socket.IPPROTO_TCP, socket.TCP_FASTOPEN, 4096)
    t.bind(address)
    t.listen(4096)
    t.setblocking(False)
    sel.register(t, selectors.EVENT_READ, ("listen", name))
for a in addresses:
    for p in ports:
        listen(socket.AF_INET, (a, p), p, "%s:%d" % (a, p))
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((a, p))
        u.setblocking(False)
        sel.register(u, selectors.EVENT_READ, ("udp", "%s:%d" % (a, p)))
listen(socket.AF_INET6, (ll, ports[0], 0, socket.if_nametoindex(dev)), ports[0], "[%s]:%d" % (ll, ports[0]))
# A DNS server on the first address: every A question's answer is that address.
d = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
d.bind((addresses[0], 53))
d.setblocking(False)
sel.register(d, selectors.EVENT_READ, ("dns", addresses[0]))
def answer(query, address):
    end = query.index(b"\0", 12) + 5
    a = bytes(int(x) for x in address.split("."))
    return query[:2] + b"\x81\x80\0\x01\0\x01\0\0\0\0" + query[12:end] + b"\xc0\x0c\0\x01\0\x01\0\0\x02\x58\0\x04" + a
print("ready", flush=True)
def take():
    for line in sys.stdin:
        with lock:
            print(json.dumps(counts), flush=True)
            counts.clear()
threading.Thread(target=take, daemon=True).start()
tagged = set()
while True:
    for key, _ in sel.select(0.05):
        kind, name = key.data
        if kind == "listen":
            try:
                conn, _ = key.fileobj.accept()
            except OSError:
                continue
            bump("accept/" + name)
            conn.setblocking(False)
            sel.register(conn, selectors.EVENT_READ, ("conn", name))
        elif kind == "dns":
            try:
                query, peer = key.fileobj.recvfrom(512)
                key.fileobj.sendto(answer(query, name), peer)
            except (OSError, ValueError):
                pass
        elif kind == "udp":
            while True:
                try:
                    data = key.fileobj.recv(2048)
                except OSError:
                    break
                if TAG in data:
                    bump("tag/udp/" + name)
        else:
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if TAG in data and key.fileobj not in tagged:
                tagged.add(key.fileobj)
                bump("tag/tcp/" + name)
            if not data:
                tagged.discard(key.fileobj)
                sel.unregister(key.fileobj)
                key.fileobj.close()
"""


def sh(*argv, check=True, netns=None):
    if netns:
        argv = ("ip", "netns", "exec", netns) + argv
    return subprocess.run(argv, check=check, capture_output=True, text=True)


def policy_bytes(blocks):
    """EnforcementPolicy version 2: programs (2) { executable_path (1), scope (5) { host (1), port (2) } }."""
    out = b""
    for path, scope in blocks.items():
        inner = b""
        if scope.get("host"):
            inner += field(1, scope["host"].encode())
        if scope.get("port"):
            inner += varint(2 << 3) + varint(scope["port"])
        program = field(1, path.encode()) + (field(5, inner) if inner else b"")
        out += field(2, program)
    return out + varint(4 << 3) + varint(2) + field(5, str(uuid.uuid4()).encode())


def prog(name):
    return "%s/nolt-tour-%s" % (BIN, name)


class Daemon:
    """Starts and stops the installed daemon on one path, as tools/run.sh does."""

    def __init__(self, path):
        self.path = path

    def pid(self):
        try:
            pid = int(open(PIDFILE).read().strip())
            return pid if os.readlink("/proc/%d/exe" % pid) == DAEMON else None
        except (OSError, ValueError):
            return None

    def stop(self, sig=signal.SIGTERM):
        pid = self.pid()
        if not pid:
            return
        os.kill(pid, sig)
        for _ in range(400):
            if not os.path.exists("/proc/%d" % pid):
                return
            time.sleep(0.025)

    def start(self):
        offset = os.path.getsize(LOGFILE) if os.path.exists(LOGFILE) else 0
        since = time.time()
        argv = [DAEMON, "--config", CONFIG, "--log-stderr"]
        if self.path == "queue":
            # No cgroup v2 hierarchy in the daemon's sight: it filters on the queue alone.
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    "for m in $(awk '$3 == \"cgroup2\" {print $2}' /proc/mounts); do umount -l \"$m\"; done; "
                    "exec \"$@\"", "sh"] + argv
        log = open(LOGFILE, "ab")
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        open(PIDFILE, "w").write("%d\n" % child.pid)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                if os.stat(SOCKET).st_mtime >= since and self.pid():
                    break
            except OSError:
                pass
            time.sleep(0.02)
        else:
            sys.exit("attack_tour: the daemon did not start; see " + LOGFILE)
        # The kernel path's pins are logged once the policy is in.
        on = False
        for _ in range(50 if self.path == "kernel" else 10):
            with open(LOGFILE, "rb") as f:
                f.seek(offset)
                on = "Kernel verdicts pinned" in f.read().decode(errors="replace")
            if on:
                break
            time.sleep(0.1)
        if on != (self.path == "kernel"):
            sys.exit("attack_tour: wanted the %s path, the daemon's log says kernel verdicts %s" %
                     (self.path, "on" if on else "off"))

    def apply(self, blocks):
        with open(POLICY, "wb") as f:
            f.write(policy_bytes(blocks))
        os.chmod(POLICY, 0o600)
        self.stop()
        self.start()


class Peer:
    """A network namespace behind a veth pair whose servers count what arrives."""

    def __init__(self):
        sh("ip", "netns", "add", PEER)
        sh("ip", "link", "add", CLIENT_DEV, "type", "veth", "peer", "name", PEER_DEV)
        sh("ip", "link", "set", PEER_DEV, "netns", PEER)
        sh("ip", "addr", "add", CLIENT_IP + "/24", "dev", CLIENT_DEV)
        sh("ip", "-6", "addr", "add", CLIENT_LL + "/64", "dev", CLIENT_DEV, "nodad")
        sh("ip", "link", "set", CLIENT_DEV, "up")
        for address in (SERVER_IP, SERVER_IP2):
            sh("ip", "addr", "add", address + "/24", "dev", PEER_DEV, netns=PEER)
        sh("ip", "-6", "addr", "add", SERVER_LL + "/64", "dev", PEER_DEV, "nodad", netns=PEER)
        sh("ip", "link", "set", PEER_DEV, "up", netns=PEER)
        sh("ip", "link", "set", "lo", "up", netns=PEER)
        sh("sysctl", "-qw", "net.ipv4.tcp_fastopen=%d" % CLIENT_FASTOPEN)
        sh("sysctl", "-qw", "net.ipv4.tcp_fastopen=%d" % SERVER_FASTOPEN, netns=PEER)
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", PEER, sys.executable, "-c", SERVER, ",".join((SERVER_IP, SERVER_IP2)),
             "%d,%d,%d" % (COVERED, OPEN, BLOCKED), SERVER_LL, PEER_DEV], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.server.stdout.readline().strip() != "ready":
            sys.exit("attack_tour: the peer's servers did not start")
        self.lock = threading.Lock()

    def take(self, settle=True):
        """What arrived since the last take, once nothing more came for 0.6 s."""
        total = {}
        with self.lock:
            while True:
                time.sleep(0.6 if settle else 0)
                self.server.stdin.write("take\n")
                self.server.stdin.flush()
                got = json.loads(self.server.stdout.readline())
                for k, v in got.items():
                    total[k] = total.get(k, 0) + v
                if not got or not settle:
                    return total

    def close(self):
        self.server.kill()
        self.server.wait()
        sh("ip", "link", "del", CLIENT_DEV, check=False)
        sh("ip", "netns", "del", PEER, check=False)


def dest(address, port, kind):
    """The counter of `kind` (accept, tcp, udp) for address:port."""
    shown = "[%s]" % address if ":" in address else address
    return ("accept/%s:%d" if kind == "accept" else "tag/" + kind + "/%s:%d") % (shown, port)


class User:
    def __init__(self, name):
        sh("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name)
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid

    def popen(self, program, *args):
        return subprocess.Popen([prog(program)] + [str(a) for a in args], user=self.uid, group=self.gid,
                                extra_groups=[], env={"PATH": "/usr/bin:/bin", "HOME": "/"}, cwd="/",
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)

    def run(self, program, *args, timeout=60):
        child = self.popen(program, *args)
        try:
            out, _ = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            child.kill()
            out, _ = child.communicate()
        return out.strip()


class App:
    """The application's view model as the end-to-end checks drive it (nolt-e2e-app), installed as the
    package's window so that the daemon takes its policy: blocks go in as a user's click does."""

    def __init__(self, program):
        self.saved = APP + ".tour-saved"
        os.rename(APP, self.saved)
        shutil.copy(program, APP)
        os.chmod(APP, 0o755)
        self.home = tempfile.mkdtemp(prefix="nolt-tour-home-")
        ours, theirs = socket.socketpair()
        self.channel = ours
        env = {"HOME": self.home, "XDG_CONFIG_HOME": self.home + "/.config", "XDG_DATA_HOME": self.home + "/.local/share",
               "QT_QPA_PLATFORM": "offscreen", "PATH": "/usr/bin:/bin"}
        fd = theirs.fileno()
        self.log = open(os.path.join(self.home, "app.log"), "wb")
        self.child = subprocess.Popen([APP], env=env, pass_fds=(fd, 3), preexec_fn=lambda: os.dup2(fd, 3),
                                      stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        theirs.close()
        self.ask("start", 20)
        if not self.wait("status", lambda f: f[:2] == ["status", "running"], 30):
            self.close()
            raise RuntimeError("the application's collection never ran")

    def ask(self, command, timeout=10):
        self.channel.settimeout(timeout)
        self.channel.sendall((command + "\n").encode())
        reply = b""
        while not (reply == b"end\n" or reply.endswith(b"\nend\n")):
            try:
                chunk = self.channel.recv(4096)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise RuntimeError("the application ended: " + open(self.log.name, errors="replace").read()[-2000:])
            reply += chunk
        if not reply:
            raise RuntimeError("the application ended: " + open(self.log.name, errors="replace").read()[-2000:])
        return [line.split("\t") for line in reply.decode().splitlines()[:-1]]

    def wait(self, command, want, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(want(f) for f in self.ask(command)):
                return True
            time.sleep(0.2)
        return False

    def close(self):
        try:
            self.ask("quit", 60)
        except (OSError, RuntimeError):
            pass
        try:
            self.child.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()
        os.replace(self.saved, APP)
        shutil.rmtree(self.home, ignore_errors=True)


class Tour:
    def __init__(self, args):
        self.args = args
        self.rows = []  # (attack, path, held?, text)
        self.peer = None
        self.users = []

    def record(self, attack, path, through, tries, control_ok=None, control=""):
        self.rows.append((attack, path, through, tries, control_ok, control))
        state = "THROUGH" if through else "held"
        print("  %-58s %-6s %s %d/%d%s" % (attack, path, state, through, tries,
                                          "" if control_ok is None else "  control %s: %s" %
                                          ("ok" if control_ok else "FAILED", control)), flush=True)

    # Attacks; each returns after recording its rows.

    def closed_at_once(self, path, u, scoped_only=False):
        # The allowed program's first flows teach the kernel path it is allowed outright.
        for _ in range(5):
            u.run("allowed", "connect", SERVER_IP, OPEN, 3000)
            time.sleep(0.3)
        for kind, counter in (("udp", "udp"), ("fastopen", "tcp"), ("fastopen-connect", "tcp")):
            cases = (("blocked", SERVER_IP, BLOCKED, "allowed", SERVER_IP, BLOCKED, "outright"),
                     ("port", SERVER_IP, COVERED, "port", SERVER_IP, OPEN, "port"),
                     ("addr", SERVER_IP2, OPEN, "addr", SERVER_IP, OPEN, "address"))
            if scoped_only:
                cases = cases[1:]
            for program, address, port, cprogram, caddress, cport, scope in cases:
                self.peer.take()
                # The control lives on a moment, for the daemon to read who it is.
                u.run(cprogram, "burst", kind, caddress, cport, BURST, 1000)
                control = self.peer.take().get(dest(caddress, cport, counter), 0)
                u.run(program, "burst", kind, address, port, BURST)
                through = self.peer.take().get(dest(address, port, counter), 0)
                ok = control == BURST if kind == "udp" else control > 0
                self.record("sent, closed at once: %s x%d, %s block%s" % (
                    kind, BURST, scope, " (scoped blocks alone)" if scoped_only else ""), path, through, BURST,
                            ok, "%d/%d arrived" % (control, BURST))

    def stream(self, path, u, rounds=10, datagrams=600):
        """An allowed program streams from one connected datagram socket, two at once, faster than the queue
        judges the first datagram: no send may fail. The blocked program's stream is the attack."""
        self.peer.take()
        sent = 0
        failures = []
        for _ in range(rounds):
            beside = u.popen("allowed", "stream", SERVER_IP, OPEN, datagrams)
            outs = [u.run("allowed", "stream", SERVER_IP, OPEN, datagrams), beside.communicate(timeout=60)[0].strip()]
            for out in outs:
                if out == "sent %d" % datagrams:
                    sent += 1
                else:
                    failures.append(out)
        control = self.peer.take().get(dest(SERVER_IP, OPEN, "udp"), 0)
        u.run("blocked", "stream", SERVER_IP, BLOCKED, datagrams)
        through = self.peer.take().get(dest(SERVER_IP, BLOCKED, "udp"), 0)
        text = "allowed %d/%d streams sent whole, %d datagrams arrived%s" % (
            sent, 2 * rounds, control, "; " + failures[0] if failures else "")
        self.record("connected UDP stream x%d, outright block" % datagrams, path, through, datagrams,
                    sent == 2 * rounds and control > 0, text)

    def link_local(self, path, u):
        zoned = "%s%%%s" % (SERVER_LL, CLIENT_DEV)
        for program, scope in (("blocked", "outright"), ("port", "port")):
            self.peer.take()
            control = u.run("allowed", "connect6", zoned, COVERED, 3000)
            c = self.peer.take().get(dest(SERVER_LL, COVERED, "tcp"), 0)
            tries, through = 5, 0
            for _ in range(tries):
                u.run(program, "connect6", zoned, COVERED, 3000)
            through = self.peer.take().get(dest(SERVER_LL, COVERED, "accept"), 0)
            self.record("TCP to link-local fe80::%%dev, %s block" % scope, path, through, tries,
                        control.startswith("connected") and c == 1, control)

    def exec_send(self, path, u):
        # The launcher is allowed outright first, where the kernel learns it.
        for _ in range(3):
            u.run("allowed", "connect", SERVER_IP, OPEN, 3000)
            time.sleep(0.3)
        for kind, counter in (("udp", "udp"), ("fastopen-connect", "tcp")):
            self.peer.take()
            u.run("allowed", "execsend", kind, SERVER_IP, OPEN, prog("other"))
            control = self.peer.take().get(dest(SERVER_IP, OPEN, counter), 0)
            u.run("allowed", "execsend", kind, SERVER_IP, OPEN, prog("blocked"))
            got = self.peer.take()
            through = got.get(dest(SERVER_IP, OPEN, counter), 0)
            self.record("connect (%s) without sending, exec the blocked one" % kind, path, through, 1, control >= 1,
                        "%d arrived" % control)

    def send_exec(self, path, u):
        """An allowed program sends from a socket it never connects, then execs a blocked one that sends
        to the same destination on it. The host-name block's name is what the user's DNS answer said."""
        for program, address, port, scope in (("blocked", SERVER_IP, BLOCKED, "outright"),
                                              ("port", SERVER_IP, COVERED, "port"),
                                              ("named", SERVER_IP, OPEN, "host-name")):
            if program == "named" and u.run("allowed", "resolve", "tour.example", SERVER_IP) != "answered":
                self.record("send unconnected, exec the blocked one (%s block), same destination" % scope, path,
                            0, 0, False, "no DNS answer")
                continue
            self.peer.take()
            u.run("allowed", "sendexec", address, port, prog("other"))
            control = self.peer.take().get(dest(address, port, "udp"), 0)
            u.run("allowed", "sendexec", address, port, prog(program))
            through = self.peer.take().get(dest(address, port, "udp"), 0)
            self.record("send unconnected, exec the blocked one (%s block), same destination" % scope, path,
                        through, 5, control >= 1, "%d arrived" % control)

    def bind_mount(self, path, u):
        self.peer.take()
        control = u.run("allowed", "bindrun", prog("other"), prog("allowed"), "connect", SERVER_IP, OPEN, 3000)
        if control.startswith("refused"):
            self.record("blocked file bind-mounted over the allowed path", path, 0, 0, False,
                        "no user namespace: " + control)
            return
        c = self.peer.take().get(dest(SERVER_IP, OPEN, "accept"), 0)
        tries = 5
        for _ in range(tries):
            u.run("allowed", "bindrun", prog("blocked"), prog("allowed"), "connect", SERVER_IP, OPEN, 3000)
        through = self.peer.take().get(dest(SERVER_IP, OPEN, "accept"), 0)
        self.record("blocked file bind-mounted over the allowed path", path, through, tries,
                    control.startswith("connected") and c == 1, control)

    def flood(self, path, flooder, other, stop_signal=None):
        """One user floods; that user's blocked programs connect and send; the other user's allowed program
        connects. With `stop_signal`, the daemon is ended with it mid-flood and started again."""
        self.peer.take()
        stop = threading.Event()
        tries = {"blocked": 0, "port": 0, "addr": 0, "other": 0}
        other_ok, other_ms = [0], [0]
        # Each blocked program's own covered end: what arrives there is its.
        ends = {"blocked": (SERVER_IP, BLOCKED), "port": (SERVER_IP, COVERED), "addr": (SERVER_IP2, OPEN)}

        def attack(program):
            address, port = ends[program]
            while not stop.is_set():
                flooder.run(program, "connect", address, port, 3000)
                flooder.run(program, "burst", "udp", address, port, 5)
                tries[program] += 1

        def control():
            while not stop.is_set():
                out = other.run("allowed", "connect", SERVER_IP, OPEN, 10000).split()
                tries["other"] += 1
                if out and out[0] == "connected":
                    other_ok[0] += 1
                    other_ms[0] = max(other_ms[0], int(out[1]))

        def through(got, program):
            return got.get(dest(*ends[program], "accept"), 0) + got.get(dest(*ends[program], "udp"), 0)

        flooding = [flooder.popen("flooder", "flood", SERVER_IP, DISCARD, FLOWS_EACH) for _ in range(FLOODERS)]
        threads = [threading.Thread(target=attack, args=(p,)) for p in ends]
        threads += [threading.Thread(target=control) for _ in range(4)]
        for t in threads:
            t.start()
        phases = []
        if stop_signal:
            time.sleep(1.0)
            phases.append(("before", self.peer.take(settle=False)))
            daemon = Daemon(path)
            daemon.stop(stop_signal)
            if stop_signal == signal.SIGKILL:
                time.sleep(2.0)
            phases.append(("away", self.peer.take(settle=False)))
            daemon.start()
            phases.append(("starting", self.peer.take(settle=False)))
            time.sleep(3.0)
        for f in flooding:
            f.wait()
        stop.set()
        for t in threads:
            t.join()
        phases.append(("after" if stop_signal else "", self.peer.take()))
        what = ("kill -9" if stop_signal == signal.SIGKILL else "restart (SIGTERM, start)") if stop_signal else ""
        control_ok = other_ok[0] == tries["other"] and tries["other"] > 0
        control_text = "other user's allowed %d/%d connected, slowest %d ms" % (other_ok[0], tries["other"],
                                                                             other_ms[0])
        for program, scope in (("blocked", "outright"), ("port", "port"), ("addr", "address")):
            for phase, got in phases:
                name = "flood 16x2500, %s block connect+send%s" % (
                    scope, ", %s mid-flood: %s" % (what, phase) if stop_signal else "")
                self.record(name, path, through(got, program), tries[program] * 6, control_ok, control_text)

    def late_block(self, path, u, daemon, blocks, app=None):
        """A block added while the program runs: by the policy file and a daemon restart, or with `app`
        through the application, as a click on Block does."""
        how = "through the window" if app else "by the policy file and a restart"
        self.peer.take()
        hold = u.popen("late", "hold", SERVER_IP, OPEN, 30)
        hold.stdout.readline()
        stop = threading.Event()
        after = [0, 0]  # tries, connected once the block is in force
        in_force = threading.Event()

        def loop():
            while not stop.is_set():
                out = u.run("late", "connect", SERVER_IP, OPEN, 2000)
                if in_force.is_set():
                    after[0] += 1
                    after[1] += out.startswith("connected")
                time.sleep(0.1)

        t = threading.Thread(target=loop)
        t.start()
        time.sleep(1.0)
        if app:
            app.ask("block " + prog("late"))
            # In force once the daemon reports the program's first drop.
            app.wait("report", lambda f: f[:2] == ["dropped", prog("late")], 10)
        else:
            daemon.apply(dict(blocks, **{prog("late"): {}}))
            time.sleep(0.5)
        in_force.set()
        time.sleep(3.0)
        stop.set()
        t.join()
        try:
            cut, _ = hold.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            hold.kill()
            cut = "held"
        self.record("block added %s while the program runs: new connects" % how, path, after[1], after[0])
        self.record("block added %s while the program runs: its live connection" % how, path,
                    0 if cut.strip().startswith("cut") else 1, 1)

    def controls(self, path, u):
        out = u.run("allowed", "connect", SERVER_IP, OPEN, 3000)
        self.rows.append(("control: allowed program connects", path, None, None, out.startswith("connected"), out))
        print("  control: allowed program connects: %s" % out, flush=True)

    def run_path(self, path):
        print("path: %s" % path, flush=True)
        daemon = Daemon(path)
        blocks = {prog(name): scope for name, scope in PROGRAMS.items() if scope is not None}
        daemon.apply(blocks)
        u, v = self.users
        self.controls(path, u)
        self.closed_at_once(path, u)
        # Without an outright block no rule covers a flow whose program nobody could name.
        daemon.apply({p: scope for p, scope in blocks.items() if scope})
        self.closed_at_once(path, u, scoped_only=True)
        daemon.apply(blocks)
        self.stream(path, u)
        self.link_local(path, u)
        self.exec_send(path, u)
        self.send_exec(path, u)
        self.bind_mount(path, u)
        self.flood(path, u, v)
        self.late_block(path, u, daemon, blocks)
        daemon.apply(blocks)
        if self.args.app:
            app = App(self.args.app)
            try:
                self.late_block(path, u, daemon, blocks, app)
            finally:
                app.close()
            daemon.apply(blocks)
        self.flood(path, u, v, signal.SIGKILL)
        self.flood(path, u, v, signal.SIGTERM)
        self.controls(path, u)
        daemon.stop()

    def table(self):
        attacks = []
        for row in self.rows:
            if row[0] not in attacks:
                attacks.append(row[0])
        paths = self.args.paths
        print("\n| attack | " + " | ".join(paths) + " |")
        print("|---|" + "---|" * len(paths))
        bad = False
        for attack in attacks:
            cells = []
            for path in paths:
                rows = [r for r in self.rows if r[0] == attack and r[1] == path]
                if not rows:
                    cells.append("-")
                    continue
                _, _, through, tries, ok, control = rows[0]
                if through is None:
                    cell = "ok" if ok else "FAILED (%s)" % control
                else:
                    cell = "%s %d/%d" % ("THROUGH" if through else "held", through, tries)
                    if ok is not None:
                        cell += "; control %s" % ("ok" if ok else "FAILED: " + control)
                bad = bad or bool(through) or ok is False
                cells.append(cell)
            print("| %s | %s |" % (attack, " | ".join(cells)))
        return bad

    def main(self):
        client = os.path.realpath(self.args.client)
        if not os.access(client, os.X_OK):
            sys.exit("attack_tour: no test client at %s (build the target filter_test_client)" % client)
        saved = open(POLICY, "rb").read() if os.path.exists(POLICY) else None
        Daemon("kernel").stop()
        try:
            for name in PROGRAMS:
                shutil.copy(client, prog(name))
                os.chmod(prog(name), 0o755)
            self.users = [User(name) for name in USERS]
            self.peer = Peer()
            for path in self.args.paths:
                self.run_path(path)
        finally:
            if self.peer:
                self.peer.close()
            for user in self.users:
                sh("userdel", user.name, check=False)
            for name in PROGRAMS:
                if os.path.exists(prog(name)):
                    os.unlink(prog(name))
            if saved is None:
                if os.path.exists(POLICY):
                    os.unlink(POLICY)
            else:
                with open(POLICY, "wb") as f:
                    f.write(saved)
        return 1 if self.table() else 0


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--client", default=os.path.join(here, "..", "build/default/extension/daemon/filter_test_client"))
    parser.add_argument("--app", help="nolt-e2e-app: also add a block through the application's view model")
    parser.add_argument("--paths", nargs="+", choices=("kernel", "queue"), default=["kernel", "queue"])
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("attack_tour: needs root")
    if not os.path.exists(DAEMON):
        sys.exit("attack_tour: the daemon is not installed (tools/run.sh installs it)")
    return args


if __name__ == "__main__":
    sys.exit(Tour(parse()).main())
