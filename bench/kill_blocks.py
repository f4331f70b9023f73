#!/usr/bin/env python3
"""Blocked connections through across a `kill -9` or a restart of the installed daemon.

A program the policy blocks outright connects and sends over loopback in a
loop from several processes, beside an allowed program's connects as load,
while the installed network-filter daemon (it must run already, as
tools/run.sh leaves it) is killed with SIGKILL, stays away a while and is
started again, or, with --restart, is stopped cleanly (SIGTERM, as a
restart's stop does; where systemd runs it, `systemctl restart`, whose stop
and start leave no time away) and started again. Servers of the script's own count what reaches them: on the
kernel path nothing of the blocked program may (the goal is 0), with no
daemon and while the new one takes over. It prints the attempts and what
got through in each phase, and the daemon's log lines of the takeover.

    sudo bench/kill_blocks.py                    one kill, the default phases
    sudo bench/kill_blocks.py --kills 3 --away 2 --workers 8
    sudo bench/kill_blocks.py --restart --kills 3

Needs root. It writes a policy blocking its probe (a copy of python3 under
/usr/local/bin) into the daemon's state folder and puts the policy it found
back at the end, restarting the daemon each time; run it where the daemon
filters a namespace of its own, e.g. in a sandbox where tools/run.sh
installed the package. Where systemd runs the daemon, systemd starts it
again after the kill; else the script does, as tools/run.sh would.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

DAEMON = "/opt/nolt/libexec/nolt/nolt-network-filter"
CONFIG = "/etc/nolt/network-filter.conf"
PIDFILE = "/run/nolt-network-filter.pid"
LOGFILE = "/var/log/nolt-network-filter.log"
STATE = "/var/lib/nolt-network-filter"
POLICY = STATE + "/enforcement-policy.pb"
UNIT = "nolt-network-filter.service"
PROBE = "/usr/local/bin/nolt-kill-blocks-probe"
ALLOWED = "/usr/local/bin/nolt-kill-blocks-allowed"
BLOCKED_PORT = 9201
ALLOWED_PORT = 9202
TAG = b"nolt-kill-blocks"
REVISION = "6b696c6c-2d62-4c6f-a863-6b732d6e6f6c"  # a policy's revision is a UUID

# Each worker: connects and sends until its deadline; prints attempts, refused.
WORKER = r"""
import socket, sys, time
port, until = int(sys.argv[1]), float(sys.argv[2])
tries = refused = 0
while time.time() < until:
    tries += 1
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(0.3)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(b"%s")
    except OSError:
        refused += 1
    s.close()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.sendto(b"%s", ("127.0.0.1", port))
    except OSError:
        pass
    u.close()
print(tries, refused)
""" % (TAG.decode(), TAG.decode())


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def policy_blocking(path):
    # EnforcementPolicy: programs (2) { executable_path (1) }, version (4) = 2, revision (5).
    return field(2, field(1, path.encode())) + varint(4 << 3) + varint(2) + field(5, REVISION.encode())


def systemd():
    return os.path.isdir("/run/systemd/system") and shutil.which("systemctl")


def socket_path():
    path = "/run/nolt/network-filter.sock"
    try:
        for line in open(CONFIG):
            key, _, value = line.partition("=")
            if key.strip() == "socket_path" and value.strip():
                path = value.strip()
    except OSError:
        pass
    return path


def daemon_pid():
    if systemd():
        out = subprocess.run(["systemctl", "show", "-p", "MainPID", "--value", UNIT], capture_output=True,
                             text=True).stdout.strip()
        return int(out) if out.isdigit() and out != "0" else None
    try:
        pid = int(open(PIDFILE).read().strip())
        return pid if os.readlink("/proc/%d/exe" % pid) == DAEMON else None
    except (OSError, ValueError):
        return None


def start_daemon():
    if systemd():
        subprocess.run(["systemctl", "start", UNIT], check=True)
        return
    log = open(LOGFILE, "ab")
    child = subprocess.Popen([DAEMON, "--config", CONFIG, "--log-stderr"], stdin=subprocess.DEVNULL,
                             stdout=log, stderr=log, start_new_session=True)
    open(PIDFILE, "w").write("%d\n" % child.pid)


def wait_for_daemon(since, timeout=60):
    """Waits for a daemon whose socket was made after `since` (it serves once its filter runs)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            if os.stat(socket_path()).st_mtime >= since and daemon_pid():
                return
        except OSError:
            pass
        time.sleep(0.02)
    sys.exit("kill_blocks: the daemon did not start")


def log_since(offset):
    try:
        with open(LOGFILE, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def restart_daemon():
    pid = daemon_pid()
    if pid:
        os.kill(pid, signal.SIGTERM)
        for _ in range(200):
            if not os.path.exists("/proc/%d" % pid):
                break
            time.sleep(0.05)
    elif systemd():
        subprocess.run(["systemctl", "stop", UNIT])
    start_daemon()


class Counter:
    """Counts the connections and tagged datagrams reaching a port."""

    def __init__(self, port):
        self.tcp = self.udp = 0
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(4096)
        self.datagrams = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.datagrams.bind(("127.0.0.1", port))
        self.running = True
        threading.Thread(target=self.accept, daemon=True).start()
        threading.Thread(target=self.receive, daemon=True).start()

    def accept(self):
        self.listener.settimeout(0.2)
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            # Accepted is through: only the counted program connects here.
            conn.close()
            with self.lock:
                self.tcp += 1

    def receive(self):
        self.datagrams.settimeout(0.2)
        while self.running:
            try:
                data = self.datagrams.recv(256)
            except OSError:
                continue
            if TAG in data:
                with self.lock:
                    self.udp += 1

    def take(self):
        with self.lock:
            counts = (self.tcp, self.udp)
            self.tcp = self.udp = 0
        return counts


def run_workers(program, port, count, seconds):
    until = time.time() + seconds
    # A copy of python3 finds its library by where it lies: told here.
    env = dict(os.environ, PYTHONHOME=sys.base_prefix)
    return [subprocess.Popen([program, "-c", WORKER, str(port), str(until)], stdout=subprocess.PIPE, text=True, env=env)
            for _ in range(count)]


def collect(workers):
    tries = refused = 0
    for w in workers:
        out, _ = w.communicate()
        parts = out.split()
        if len(parts) == 2:
            tries += int(parts[0])
            refused += int(parts[1])
    return tries, refused


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=1)
    parser.add_argument("--before", type=float, default=2.0, help="seconds of load before each kill")
    parser.add_argument("--away", type=float, default=2.0, help="seconds with no daemon")
    parser.add_argument("--after", type=float, default=3.0, help="seconds of load after the restart")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--restart", action="store_true", help="stop the daemon with SIGTERM instead of SIGKILL")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("kill_blocks: needs root")
    if not daemon_pid():
        sys.exit("kill_blocks: no daemon runs (tools/run.sh starts it)")
    for copy in (PROBE, ALLOWED):
        shutil.copy2(os.path.realpath(sys.executable), copy)
    saved = open(POLICY, "rb").read() if os.path.exists(POLICY) else None
    blocked, allowed = Counter(BLOCKED_PORT), Counter(ALLOWED_PORT)
    failed = False
    try:
        with open(POLICY, "wb") as f:
            f.write(policy_blocking(PROBE))
        os.chmod(POLICY, 0o600)
        offset = os.path.getsize(LOGFILE) if os.path.exists(LOGFILE) else 0
        since = time.time()
        restart_daemon()
        wait_for_daemon(since)
        log = log_since(offset)
        print("path: " + ("kernel" if "Kernel verdicts on" in log else "queue (the kernel refused its programs)"))
        for kill in range(1, args.kills + 1):
            span = args.before + args.away + args.after + 1
            workers = run_workers(PROBE, BLOCKED_PORT, args.workers, span)
            load = run_workers(ALLOWED, ALLOWED_PORT, args.workers, span)
            time.sleep(args.before)
            before = blocked.take()
            offset = os.path.getsize(LOGFILE) if os.path.exists(LOGFILE) else 0
            pid = daemon_pid()
            if args.restart and systemd():
                since = time.time()
                subprocess.run(["systemctl", "restart", UNIT], check=True)
            else:
                if pid:
                    os.kill(pid, signal.SIGTERM if args.restart else signal.SIGKILL)
                    # A clean stop takes a while; away counts from its end.
                    for _ in range(400):
                        if not os.path.exists("/proc/%d" % pid):
                            break
                        time.sleep(0.025)
                time.sleep(args.away)
                since = time.time()
            away = blocked.take()
            if not systemd():
                start_daemon()
            wait_for_daemon(since)
            time.sleep(args.after)
            tries, refused = collect(workers)
            time.sleep(0.5)
            after = blocked.take()
            allowed_tries, allowed_refused = collect(load)
            through = before[0] + before[1] + away[0] + away[1] + after[0] + after[1]
            failed = failed or through > 0
            what = "restart" if args.restart else "kill"
            print("%s %d: blocked program %d connects (%d refused) and as many datagrams; through before it "
                  "%d+%d, with no daemon %d+%d, after the restart %d+%d (TCP+UDP); allowed program %d "
                  "connects, %d connected" % (what, kill, tries, refused, *before, *away, *after, allowed_tries,
                                               allowed_tries - allowed_refused))
            allowed.take()
            for line in log_since(offset).splitlines():
                if "Kernel verdicts" in line or "kernel verdicts" in line:
                    print("  daemon: " + line.strip())
    finally:
        blocked.running = allowed.running = False
        if saved is None:
            os.unlink(POLICY)
        else:
            with open(POLICY, "wb") as f:
                f.write(saved)
        since = time.time()
        restart_daemon()
        wait_for_daemon(since)
        for copy in (PROBE, ALLOWED):
            os.unlink(copy)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
