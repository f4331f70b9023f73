#!/usr/bin/env python3
"""Soak of the installed package: the network-filter daemon and the window.

Real short-lived programs make connections at a fixed rate over loopback
while the installed daemon (it must run already, as tools/run.sh leaves it)
filters them and a window of the soak's own (under xvfb-run, with data and
settings folders of its own, so the user's stay untouched) stores what the
daemon reports. Every interval it prints a row: the store on disk (database
and write-ahead log, and the most they took measured each second), the
window's resident memory and CPU, its CPU per connection, the daemon's
memory and CPU, the connections and file activities the store holds, the
machine's load and its speed (how long a fixed piece of work took); a
summary, with what the store holds at the end, follows.

    sudo bench/soak.py --minutes 3            a short run, to try it
    sudo bench/soak.py --minutes 20           the figures (the default)
    sudo bench/soak.py --rate 300 --programs 50 --per-process 10 --user NAME

Each program is a copy of the connection benchmarks' client
(build/default/extension/daemon/bench_connect_client, `--client` names
another): per run, --per-process TCP exchanges with the soak's server, one
UDP datagram echoed, and a small file written, read and removed in the
soak's folder under /tmp, which the window (its file metadata switched on)
watches: the programs run as the window's user, whose file work alone it
sees, but all of it on the machine. Left as root, that is every root
process's (a build or a test run beside the soak adds hundreds of file
activities a second to the window's work): on a machine others use, name a
user of the soak's own with --user and as the daemon's socket_user. Needs
root (to read the daemon's figures and to run the programs as --user);
traffic never leaves loopback. Run it where the daemon filters a namespace of its
own to keep the machine's other traffic out of the figures, e.g. in
a sandbox of its own (a network and mount namespace with overlays over
/etc, /opt, /usr, /var and a fresh /run) where tools/run.sh installs the
package. Where the kernel refuses the filter's programs (there, e.g., after
`umount -l /sys/fs/cgroup` before tools/run.sh), the daemon takes every flow
through the packet queue: the soak then measures that path; its first line
says which path the daemon took.
"""

import argparse
import glob
import os
import pwd
import selectors
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WINDOW = "/opt/nolt/bin/nolt"
DAEMON = "/opt/nolt/libexec/nolt/nolt-network-filter"
PIDFILE = "/run/nolt-network-filter.pid"
# The store's size limit by default (the settings' own unless the user changed it).
STORE_LIMIT = 52_428_800
# The soak's processes that may run at once; beyond it the driver waits.
MAX_RUNNING = 400
# The store is measured every second between rows: a pass that evicts and
# compacts rewrites the file through its log, which the rows' own sample misses.
STORE_SAMPLE_SECONDS = 1.0
WINDOW_START_WAIT = 60
# A row whose probe took at most this much longer than the quickest row's ran at about the run's best speed.
QUICK_PROBE = 1.15
WINDOW_QUIT_WAIT = 60
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"


def die(message):
    print("soak: " + message, file=sys.stderr)
    sys.exit(1)


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def net_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return ""


def daemon_pid():
    """The daemon filtering this network namespace: other namespaces may run daemons of their own."""
    own = net_namespace("self")
    try:
        with open(PIDFILE) as f:
            pid = int(f.read().strip())
        if exe_of(pid) == DAEMON and net_namespace(pid) == own:
            return pid
    except (OSError, ValueError):
        pass
    found = [int(p) for p in os.listdir("/proc") if p.isdigit() and exe_of(p) == DAEMON and net_namespace(p) == own]
    return found[0] if len(found) == 1 else None


def descendants(root):
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(p))
    found, todo = [], [root]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return found


def bpf_programs_held(pid):
    """How many BPF programs and links `pid` holds open: none means every flow goes through the queue."""
    held = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                held += os.readlink(f"/proc/{pid}/fd/{fd}") in ("anon_inode:bpf-prog", "anon_inode:bpf_link")
            except OSError:
                pass
    except OSError:
        pass
    return held


def cpu_ticks(pid):
    """User and system time of `pid`, all its threads, in clock ticks; None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return None


class Servers:
    """A TCP server that answers each request line and closes, and a UDP echo, on 127.0.0.1:port."""

    def __init__(self, port):
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", port))
        self.tcp.listen(4096)
        self.tcp.setblocking(False)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", port))
        self.udp.setblocking(False)
        self.done = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.tcp, selectors.EVENT_READ, "accept")
        sel.register(self.udp, selectors.EVENT_READ, "udp")
        while not self.done:
            for key, _ in sel.select(0.2):
                if key.data == "accept":
                    while True:
                        try:
                            conn, _ = self.tcp.accept()
                        except BlockingIOError:
                            break
                        conn.setblocking(False)
                        sel.register(conn, selectors.EVENT_READ, "conn")
                elif key.data == "udp":
                    while True:
                        try:
                            data, peer = self.udp.recvfrom(2048)
                            self.udp.sendto(data, peer)
                        except (BlockingIOError, ConnectionRefusedError):
                            break
                else:
                    conn = key.fileobj
                    try:
                        if conn.recv(4096):
                            conn.send(REPLY)
                    except OSError:
                        pass
                    sel.unregister(conn)
                    conn.close()

    def stop(self):
        self.done = True
        self.thread.join(2)


class SpeedProbe:
    """The machine's speed as the soak goes: a process of its own times the same small piece of work
    (about 2 ms of one fast core) four times a second, on whichever processor it is given, as the
    window's threads are. On a machine whose processors are shared with others the same work can take
    twice as long from one minute to the next, and the window's CPU figures move with it."""

    WORK = ("import time\n"
            "while True:\n"
            "    t = time.process_time()\n"
            "    s = 0\n"
            "    for i in range(20000):\n"
            "        s += i * i\n"
            "    print(f'{(time.process_time() - t) * 1000:.3f}', flush=True)\n"
            "    time.sleep(0.25)\n")

    def __init__(self):
        self.lock = threading.Lock()
        self.times = []
        self.process = subprocess.Popen([sys.executable, "-c", self.WORK], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        for line in self.process.stdout:
            try:
                value = float(line)
            except ValueError:
                continue
            with self.lock:
                self.times.append(value)

    def take(self):
        """The median time of the work since the last call, in ms; None without a reading."""
        with self.lock:
            times, self.times = self.times, []
        return statistics.median(times) if times else None

    def stop(self):
        self.process.kill()
        self.process.wait()


class Sample:
    def __init__(self, pid):
        self.pid = pid
        self.ticks = cpu_ticks(pid) if pid else None

    def percent(self, earlier, seconds):
        if self.ticks is None or earlier.ticks is None or seconds <= 0:
            return None
        return (self.ticks - earlier.ticks) / CLK_TCK / seconds * 100


def store_bytes(data_dir):
    files = glob.glob(os.path.join(data_dir, "Nolt", "nolt-core.sqlite3"))
    if not files:
        return None, None
    db = os.path.getsize(files[0])
    wal = files[0] + "-wal"
    return db, os.path.getsize(wal) if os.path.exists(wal) else 0


STORED_QUERIES = (("flows", "SELECT count(*) FROM network_flows"),
                  ("applications", "SELECT count(DISTINCT application_id) FROM network_flows"),
                  ("file activities", "SELECT count(*) FROM file_activities"),
                  ("findings", "SELECT count(*) FROM security_findings"))
# What each row counts: a read holds back the window's checkpoints while it lasts, so only cheap counts.
ROW_QUERIES = STORED_QUERIES[0:1] + STORED_QUERIES[2:3]


def stored_rows(data_dir, queries=STORED_QUERIES):
    """What the store holds: one application per program, and the file work the window saw."""
    path = os.path.join(data_dir, "Nolt", "nolt-core.sqlite3")
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5)
        try:
            return {what: db.execute(sql).fetchone()[0] for what, sql in queries}
        finally:
            db.close()
    except sqlite3.Error:
        return {}


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, IndexError, ValueError):
        return None


def mib(n):
    return "-" if n is None else f"{n / 1048576:.1f}"


def pct(n):
    return "-" if n is None else f"{n:.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--rate", type=float, default=300, help="new TCP connections a second")
    parser.add_argument("--programs", type=int, default=50)
    parser.add_argument("--per-process", type=int, default=10, help="TCP connections of each process")
    parser.add_argument("--interval", type=float, default=None,
                        help="seconds between rows (default: a tenth of the run, 10 to 60)")
    parser.add_argument("--port", type=int, default=9400)
    parser.add_argument("--user", default=os.environ.get("SUDO_USER") or "root",
                        help="who runs the window and the programs: root or the daemon's socket_user")
    parser.add_argument("--client", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                         "default", "extension", "daemon", "bench_connect_client"))
    parser.add_argument("--csv", help="also write the rows to this file")
    parser.add_argument("--keep", action="store_true", help="keep the soak's folder (store, window log) at the end")
    args = parser.parse_args()
    if os.geteuid() != 0:
        die("needs root: run it with sudo")
    if args.minutes <= 0 or args.rate <= 0 or args.programs < 1 or args.per_process < 1 or not 0 < args.port < 65536:
        die("--minutes, --rate, --programs and --per-process must be positive, --port a port")
    for path, what in ((WINDOW, "the installed window"),
                       (args.client, "the client program (build the default preset)")):
        if not os.access(path, os.X_OK):
            die(f"{what} is missing: {path}")
    if not shutil.which("xvfb-run"):
        die("xvfb-run is missing (apt-get install xvfb)")
    daemon = daemon_pid()
    if daemon is None:
        die("no network-filter daemon (or more than one) runs in this network namespace: start it with tools/run.sh")
    try:
        user = pwd.getpwnam(args.user)
    except KeyError:
        die(f"no user {args.user}")
    interval = args.interval or min(60.0, max(10.0, args.minutes * 6))

    try:
        servers = Servers(args.port)
    except OSError as e:
        die(f"cannot serve on 127.0.0.1:{args.port} ({e.strerror}): name a free one with --port")
    work = tempfile.mkdtemp(prefix="nolt-soak-")
    os.chmod(work, 0o755)
    data_dir, config_dir, files_dir, bin_dir = (os.path.join(work, d) for d in ("data", "config", "files", "bin"))
    for d in (data_dir, config_dir, files_dir, bin_dir):
        os.mkdir(d, 0o700 if d != bin_dir else 0o755)
        if d != bin_dir:
            os.chown(d, user.pw_uid, user.pw_gid)
    # File metadata is off in a new window's settings: on, so that the
    # programs' file work is watched and stored as the connections are.
    settings = os.path.join(config_dir, "Nolt")
    os.mkdir(settings, 0o700)
    with open(os.path.join(settings, "Nolt.ini"), "w") as f:
        f.write("[General]\nfileMonitoringEnabled=true\n")
    for path in (settings, os.path.join(settings, "Nolt.ini")):
        os.chown(path, user.pw_uid, user.pw_gid)
    programs = []
    for i in range(args.programs):
        p = os.path.join(bin_dir, f"soak-program-{i:02d}")
        shutil.copy(args.client, p)
        os.chmod(p, 0o755)
        programs.append(p)

    env = dict(os.environ, XDG_DATA_HOME=data_dir, XDG_CONFIG_HOME=config_dir, HOME=user.pw_dir,
               USER=user.pw_name, LOGNAME=user.pw_name)
    command = ["xvfb-run", "-a", WINDOW, "--start-monitoring"]
    if user.pw_uid != 0:
        command = ["runuser", "-u", user.pw_name, "--", "env", f"XDG_DATA_HOME={data_dir}",
                   f"XDG_CONFIG_HOME={config_dir}"] + command
    window_log = open(os.path.join(work, "window.log"), "wb")
    window_group = subprocess.Popen(command, env=env, stdout=window_log, stderr=subprocess.STDOUT,
                                    start_new_session=True)
    running = []
    ended = None  # what ended before the soak did
    probe = None
    try:
        window = None
        deadline = time.monotonic() + WINDOW_START_WAIT
        while time.monotonic() < deadline and (window is None or store_bytes(data_dir)[0] is None):
            if window_group.poll() is not None:
                die("the window ended at once; its log: " + os.path.join(work, "window.log"))
            window = next((p for p in descendants(window_group.pid) if exe_of(p) == WINDOW), None)
            time.sleep(0.5)
        if window is None or store_bytes(data_dir)[0] is None:
            die("the window did not open its store within %d s" % WINDOW_START_WAIT)
        time.sleep(3)  # past its start

        print(f"soak: {args.minutes:g} min at {args.rate:g} connections/s from {args.programs} programs "
              f"({args.per_process} each), window pid {window}, daemon pid {daemon}, store in {data_dir}/Nolt")
        held = bpf_programs_held(daemon)
        print("soak: the daemon " + (f"decides in the kernel too (it holds {held} BPF programs and links)" if held
                                     else "takes every flow through the packet queue (it holds no BPF program)"))
        header = ("min", "conns", "conn/s", "failed", "db MiB", "wal MiB", "store MiB", "win RSS MiB",
                  "win CPU %", "win us/conn", "daemon RSS MiB", "daemon CPU %", "peak MiB", "disk free GiB", "flows held",
                  "files held", "load", "probe ms")
        print("  ".join(f"{h:>9}" for h in header), flush=True)
        csv = open(args.csv, "w") if args.csv else None
        if csv:
            csv.write(",".join(header) + "\n")
        rows = []
        probe = SpeedProbe()
        probe.take()
        start = time.monotonic()
        end = start + args.minutes * 60
        processes_per_second = args.rate / args.per_process
        started = connections = failures = behind = 0
        last = (start, Sample(window), Sample(daemon), 0)
        next_size, peak, least_free = start, None, None
        next_row = start + interval
        serial = 0
        while True:
            now = time.monotonic()
            # Starts whatever is due; a run that falls behind catches up at most a second's worth.
            due = min(int((now - start) * processes_per_second), started + int(processes_per_second) + 1)
            while now < end and started < due:
                if len(running) >= MAX_RUNNING:
                    behind += 1
                    break
                serial += 1
                program = programs[serial % len(programs)]
                p = subprocess.Popen([program, "work", "127.0.0.1", str(args.port), str(args.per_process),
                                      os.path.join(files_dir, f"f{serial % 1000}-{serial}")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, user=user.pw_uid,
                                     group=user.pw_gid, extra_groups=[], cwd="/")
                running.append(p)
                started += 1
            still = []
            for p in running:
                if p.poll() is None:
                    still.append(p)
                    continue
                out = p.stdout.read().decode(errors="replace").split()
                p.stdout.close()
                connections += args.per_process
                if p.returncode != 0 or len(out) != 2 or out[0] != "worked":
                    failures += args.per_process + 1
                else:
                    failures += int(out[1])
            running = still
            finished = now >= end and not running
            if time.monotonic() >= next_size:
                next_size = time.monotonic() + STORE_SAMPLE_SECONDS
                db, wal = store_bytes(data_dir)
                if db is not None:
                    peak = db + wal if peak is None else max(peak, db + wal)
                fs = os.statvfs(data_dir)
                free = fs.f_bavail * fs.f_frsize
                least_free = free if least_free is None else min(least_free, free)
            # The last row, unless the one before it came just now: a short span says little.
            if time.monotonic() >= next_row or (finished and time.monotonic() - last[0] >= interval / 4):
                t = time.monotonic()
                w, d = Sample(window), Sample(daemon)
                seconds = t - last[0]
                db, wal = store_bytes(data_dir)
                win_cpu = w.percent(last[1], seconds)
                made = connections - last[3]
                us_per_conn = None if win_cpu is None or made == 0 else win_cpu / 100 * seconds / made * 1e6
                row = ((t - start) / 60, connections, made / seconds if seconds > 0 else 0, failures, db, wal,
                       None if db is None else db + wal, rss_bytes(window), win_cpu, us_per_conn,
                       rss_bytes(daemon), d.percent(last[2], seconds),
                       None if db is None else max(db + wal, peak or 0), least_free)
                held_now = stored_rows(data_dir, ROW_QUERIES)
                row += (held_now.get("flows"), held_now.get("file activities"), load_average(), probe.take())
                peak = least_free = None
                rows.append(row)
                text = [f"{row[0]:.1f}", str(row[1]), f"{row[2]:.0f}", str(row[3]), mib(db), mib(wal), mib(row[6]),
                        mib(row[7]), pct(win_cpu), pct(us_per_conn), mib(row[10]), pct(row[11]), mib(row[12]),
                        "-" if row[13] is None else f"{row[13] / 2**30:.1f}",
                        "-" if row[14] is None else str(row[14]), "-" if row[15] is None else str(row[15]),
                        "-" if row[16] is None else f"{row[16]:.1f}", "-" if row[17] is None else f"{row[17]:.2f}"]
                print("  ".join(f"{x:>9}" for x in text), flush=True)
                if csv:
                    csv.write(",".join("" if v is None else str(v) for v in row) + "\n")
                    csv.flush()
                last = (t, w, d, connections)
                next_row = t + interval
                if w.ticks is None or d.ticks is None:
                    ended = "the window" if w.ticks is None else "the daemon"
                    break
            if finished:
                break
            time.sleep(0.005)

        def values(i, part=rows):
            return [r[i] for r in part if r[i] is not None]

        quarter = rows[-max(1, len(rows) // 4) - 1:]
        q_rss = values(7, quarter)
        growth = (q_rss[-1] - q_rss[0]) / q_rss[0] * 100 if len(q_rss) > 1 and q_rss[0] else None
        # The resident size swings by several per cent from row to row as the
        # heap is given back and taken again: a fitted line says more than two rows.
        fitted = None
        if len(q_rss) > 2:
            xs = range(len(q_rss))
            mean_x, mean_y = statistics.mean(xs), statistics.mean(q_rss)
            slope = (sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, q_rss))
                     / sum((x - mean_x) ** 2 for x in xs))
            fitted = slope * (len(q_rss) - 1) / mean_y * 100
        store = values(6)
        peaks = values(12)
        print("summary:")
        print(f"  connections {connections} in {(time.monotonic() - start) / 60:.1f} min, {failures} exchanges failed"
              + (f", the driver fell behind {behind} times" if behind else ""))
        if store:
            print(f"  store on disk: last {mib(store[-1])} MiB, most {mib(max(store))} MiB "
                  f"(the default limit {mib(STORE_LIMIT)} MiB + 10 % = {mib(STORE_LIMIT * 1.1)} MiB)")
        if peaks:
            print(f"  store on disk, measured each second: most {mib(max(peaks))} MiB, "
                  f"least disk space free {min(values(13), default=0) / 2**30:.1f} GiB")
        if values(7):
            print(f"  window RSS: {mib(values(7)[0])} -> {mib(values(7)[-1])} MiB; last quarter "
                  f"{'-' if growth is None else f'{growth:+.1f}'} % (goal < 2 %)"
                  + ("" if fitted is None else f", {fitted:+.1f} % along a line fitted to its rows"))
        if values(8):
            print(f"  window CPU: median {statistics.median(values(8)):.1f} % of a core (goal < 25 %), "
                  f"{statistics.median(values(9)) if values(9) else 0:.0f} us per connection")
        if values(16):
            print(f"  load (1 min): {min(values(16)):.1f}-{max(values(16)):.1f}, "
                  f"median {statistics.median(values(16)):.1f}")
        if values(17):
            quickest = min(values(17))
            print(f"  the probe's fixed work: {quickest:.2f}-{max(values(17)):.2f} ms, "
                  f"median {statistics.median(values(17)):.2f} ms a row")
            # The rows that ran at about the run's quickest: where that is
            # the machine's best (about 1.5 ms here), their CPU is what the
            # window costs on processors nothing else slows.
            quick = [r[8] for r in rows[1:] if r[8] is not None and r[17] and r[17] <= quickest * QUICK_PROBE]
            if quick:
                print(f"  window CPU in the {len(quick)} rows after the first whose probe took at most "
                      f"{quickest * QUICK_PROBE:.2f} ms: median {statistics.median(quick):.1f} % of a core")
        if values(10):
            print(f"  daemon: RSS {mib(values(10)[0])} -> {mib(values(10)[-1])} MiB, "
                  f"CPU median {statistics.median(values(11)):.1f} % of a core")
        held = stored_rows(data_dir)
        if held:
            print("  the store holds " + ", ".join(f"{n} {what}" for what, n in held.items()))
        if ended:
            print(f"soak: {ended} ended {(time.monotonic() - start) / 60:.1f} min into the soak; the window's log: "
                  + os.path.join(work, "window.log"), file=sys.stderr)
    finally:
        if probe:
            probe.stop()
        for p in running:
            p.kill()
            p.wait()
        os.killpg(window_group.pid, signal.SIGTERM)
        try:
            window_group.wait(WINDOW_QUIT_WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(window_group.pid, signal.SIGKILL)
            window_group.wait()
        servers.stop()
        if args.keep or ended or sys.exc_info()[0] is not None:
            print("soak: its folder stays: " + work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if ended else 0


if __name__ == "__main__":
    sys.exit(main())
