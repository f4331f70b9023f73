#!/usr/bin/env bash
# File activity through the installed package, as the README runs it: inside a
# private mount and network namespace, tools/run.sh installs the package and
# starts the network filter, then the installed window (under xvfb-run) turns
# on file metadata, first as root and then as a regular user. File work in the
# user's home folder must reach the window's store (file_activities) with the
# process that did it, and neither user's store may hold the other's files.
# Exits 77 (skipped) where the kernel refuses the namespaces or fanotify.
# Usage: tools/run_files_test.sh BUILD_DIR
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "${1:?usage: run_files_test.sh BUILD_DIR}" && pwd)"
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "the install and the daemon need root"
command -v iptables-save >/dev/null || skip "iptables is not installed"
command -v xvfb-run >/dev/null || skip "xvfb-run is not installed"
command -v sqlite3 >/dev/null || skip "sqlite3 is not installed"
[ -x /usr/bin/python3 ] || skip "python3 is not installed"

if [ "${NOLT_FILES_TEST_INSIDE:-}" != 1 ]; then
  unshare --mount --net --propagation private true 2>/dev/null ||
    skip "the kernel refused a private mount and network namespace"
  # The homes live on the disk, not a tmpfs: file events are read as on a
  # real home folder's file system.
  scratch="$(mktemp -d /tmp/nolt-files-test.XXXXXX)"
  env NOLT_FILES_TEST_INSIDE=1 NOLT_FILES_TEST_SCRATCH="$scratch" \
    unshare --mount --net --propagation private "$0" "$build_dir"
  status=$?
  rm -rf "$scratch"
  exit "$status"
fi

scratch="$NOLT_FILES_TEST_SCRATCH"
mkdir -p "$scratch/layers" "$scratch/root" "$scratch/home"
mount -t tmpfs tmpfs "$scratch/layers" || skip "cannot mount a tmpfs"
for dir in etc opt usr var; do
  mkdir -p "$scratch/layers/$dir-upper" "$scratch/layers/$dir-work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/layers/$dir-upper,workdir=$scratch/layers/$dir-work" \
    "/$dir" || skip "the kernel refused an overlay over /$dir"
done
mount -t tmpfs -o mode=0755 tmpfs /run
chmod 0700 "$scratch/root"
mount --bind "$scratch/root" /root || skip "cannot bind a home over /root"
mount --bind "$scratch/home" /home || skip "cannot bind a folder over /home"
ip link set lo up

user=nolt-files-e2e
useradd --create-home --shell /bin/sh "$user" || { echo "FAILED: cannot add the user $user"; exit 1; }
user_home="$(getent passwd "$user" | cut -d: -f6)"

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
window_pid=
server_pid=
stop_window() {
  [ -n "$window_pid" ] && kill -TERM -- "-$window_pid" 2>/dev/null
  [ -n "$window_pid" ] && for _ in $(seq 1 50); do kill -0 "$window_pid" 2>/dev/null || break; sleep 0.1; done
  [ -n "$window_pid" ] && kill -KILL -- "-$window_pid" 2>/dev/null
  window_pid=
}
cleanup() {
  stop_window
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  local pid
  pid="$(cat /run/nolt-network-filter.pid 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

log=/var/log/nolt-network-filter.log
config=/etc/nolt/network-filter.conf
cd "$root" || exit 1
run() { env -u DISPLAY -u WAYLAND_DISPLAY HOME=/root NOLT_RUN_BUILD_DIR="$build_dir" tools/run.sh "$@" 2>&1; }

# A server on loopback that hands out a file, for a download beside its flow.
mkdir -p "$scratch/served" && head -c 4096 /dev/urandom >"$scratch/served/report.bin"
/usr/bin/python3 -m http.server 8765 --bind 127.0.0.1 --directory "$scratch/served" >/dev/null 2>&1 &
server_pid=$!

out="$(run)"
status=$?
[ "$status" -eq 0 ] || { echo "$out"; echo "FAILED: run.sh did not install and start the network filter"; exit 1; }
check "the log's lines start with an ISO 8601 time" \
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z info ' "$log"

# as_user USER COMMAND...: runs it as that user with that user's home.
as_user() {
  local who="$1"; shift
  local home
  home="$(getent passwd "$who" | cut -d: -f6)"
  runuser -u "$who" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$who" LANG=C.UTF-8 "$@"
}

# open_window USER: the installed window with file metadata switched on.
open_window() {
  local who="$1" home
  home="$(getent passwd "$who" | cut -d: -f6)"
  as_user "$who" mkdir -p "$home/.config/Nolt"
  as_user "$who" sh -c 'printf "[General]\nfileMonitoringEnabled=true\n" >"$1"' sh "$home/.config/Nolt/Nolt.ini"
  setsid runuser -u "$who" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$who" LANG=C.UTF-8 \
    xvfb-run -a /opt/nolt/bin/nolt --start-monitoring >"$scratch/window-$who.log" 2>&1 &
  window_pid=$!
}

# rows USER PATTERN: the file activities in USER's store whose record holds PATTERN.
rows() {
  local home
  home="$(getent passwd "$1" | cut -d: -f6)"
  local db="$home/.local/share/Nolt/nolt-core.sqlite3"
  [ -f "$db" ] || return 0
  sqlite3 -readonly "file:$db?mode=ro" "SELECT record_json FROM file_activities WHERE record_json LIKE '%$2%';" \
    2>/dev/null
}

# flows USER NEEDLE: the network flows in USER's store whose record holds NEEDLE.
flows() {
  local db
  db="$(getent passwd "$1" | cut -d: -f6)/.local/share/Nolt/nolt-core.sqlite3"
  [ -f "$db" ] || return 0
  sqlite3 -readonly "file:$db?mode=ro" "SELECT record_json FROM network_flows WHERE record_json LIKE '%$2%';" \
    2>/dev/null
}

# wait_rows USER PATTERN NEEDLE SECONDS: until a row holding PATTERN also holds NEEDLE.
wait_rows() {
  local end=$((SECONDS + $4))
  while [ "$SECONDS" -lt "$end" ]; do
    rows "$1" "$2" | grep -qF "$3" && return 0
    sleep 0.5
  done
  return 1
}

# wait_correlated USER PATH SECONDS: until a file-flow correlation in USER's store names PATH.
wait_correlated() {
  local db
  db="$(getent passwd "$1" | cut -d: -f6)/.local/share/Nolt/nolt-core.sqlite3"
  local end=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$end" ]; do
    [ -f "$db" ] && sqlite3 -readonly "file:$db?mode=ro" "SELECT record_json FROM file_flow_correlations;" \
      2>/dev/null | grep -qF "$2" && return 0
    sleep 0.5
  done
  return 1
}

# started_for UID: waits until the daemon says its file session for UID started, or why it did not.
started_for() {
  local end=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$end" ]; do
    grep -q "File metadata monitor started for uid $1 " "$log" && return 0
    if grep -q "Cannot open file events for uid $1: " "$log"; then return 1; fi
    sleep 0.5
  done
  return 1
}

# A writer of the check's own, so its path names the process in the store.
writer="$scratch/nolt-e2e-writer"
cp /bin/sh "$writer" && chmod 0755 "$writer" "$scratch"
# A shared place (under /tmp) both users may write in.
mkdir -p "$scratch/shared" && chmod 1777 "$scratch/shared"

# file_work USER NAME: create, write, rename and delete NAME in USER's home and
# XDG Documents folder, and in the shared place a file kept and a temporary
# one removed at once. Each program stays a moment after its work: the
# daemon reads who acted from the running process.
file_work() {
  as_user "$1" "$writer" -c '
    mkdir -p "$HOME/Documents"
    for dir in "$HOME" "$HOME/Documents"; do
      printf "first\n" >"$dir/$1.txt"
      printf "second\n" >>"$dir/$1.txt"
      /usr/bin/python3 -c "import os, sys, time; os.rename(sys.argv[1], sys.argv[2]); time.sleep(1)" \
        "$dir/$1.txt" "$dir/$1-renamed.txt"
      rm "$dir/$1-renamed.txt"
    done
    printf "kept\n" >"$2/$1-kept.txt"
    printf "gone\n" >"$2/$1-temporary.txt" && rm "$2/$1-temporary.txt"
    sleep 1' sh "$2" "$scratch/shared"
}

# download USER: fetches the served file into USER's Documents folder, as a
# downloader does: the file is written while the connection is open, which
# closes after it. A file event correlates with a flow up to the flow's last
# sighting, and the daemon stamps file events when it reads them; a client
# that closed its socket within a millisecond of the write (urllib does, as
# soon as it has read the answer) races the file reader on a loaded machine.
download() {
  as_user "$1" /usr/bin/python3 -c '
import socket, sys, time
with socket.create_connection(("127.0.0.1", 8765)) as s, open(sys.argv[1], "wb") as out:
    s.sendall(b"GET /report.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200") and not head.startswith(b"HTTP/1.1 200"):
        sys.exit("the server answered " + head.split(b"\r\n")[0].decode(errors="replace"))
    out.write(body)
    out.flush()
    time.sleep(0.5)
time.sleep(1)' "$(getent passwd "$1" | cut -d: -f6)/Documents/report.bin"
}

session() {  # session USER UID
  local who="$1" uid="$2" home
  home="$(getent passwd "$who" | cut -d: -f6)"
  open_window "$who"
  if ! started_for "$uid"; then
    local why
    why="$(grep "Cannot open file events for uid $uid: " "$log" | tail -n 1)"
    if grep -Eq 'result (3|5)\)|CAP_SYS_ADMIN' <<<"$why"; then skip "the kernel refused fanotify: $why"; fi
    echo "the window's output:"; tail -n 20 "$scratch/window-$who.log"
    echo "the daemon's log:"; tail -n 20 "$log"
    check "the file session of $who starts" false
    stop_window
    return
  fi
  if grep -q "File events for uid $uid leave out fanotify_mark ${home%/}/" "$log"; then
    skip "fanotify cannot watch the file system of $home here: $(grep "leave out fanotify_mark ${home%/}/" "$log" | tail -n 1)"
  fi
  check "the file session of $who watches $home" grep -q "File metadata monitor started for uid $uid in ${home%/}/" "$log"
  file_work "$who" "nolt-e2e-$who"
  check "a file created in $who's home is stored with its process" \
    wait_rows "$who" "$home/nolt-e2e-$who.txt" "\"$writer\"" 30
  check "a file written in $who's Documents folder is stored" \
    wait_rows "$who" "$home/Documents/nolt-e2e-$who.txt" "$writer" 15
  check "a rename in $who's home is stored with its destination" \
    wait_rows "$who" "$home/nolt-e2e-$who-renamed.txt" "$home/nolt-e2e-$who.txt" 15
  check "a rename in $who's Documents folder is stored" \
    wait_rows "$who" "$home/Documents/nolt-e2e-$who-renamed.txt" "python3" 15
  check "a file $who wrote under /tmp is stored with its process" \
    wait_rows "$who" "$scratch/shared/nolt-e2e-$who-kept.txt" "\"$writer\"" 15
  check "a temporary file $who wrote under /tmp and removed at once is stored" \
    wait_rows "$who" "$scratch/shared/nolt-e2e-$who-temporary.txt" '"wrote"' 15
  # The other user's work, in this home (where it may write there) and in a shared place, stays out.
  local other=root
  [ "$who" = root ] && other="$user"
  as_user "$other" sh -c '{ printf x >"$1"; } 2>/dev/null; printf x >"$2"' sh \
    "$home/nolt-e2e-by-$other.txt" "$scratch/shared/nolt-e2e-by-$other.txt"
  download "$who" || check "a download from the loopback server ends" false
  check "a download in $who's Documents folder is stored with its process" \
    wait_rows "$who" "$home/Documents/report.bin" "python3" 15
  check "the download's file is correlated with its flow" wait_correlated "$who" "$home/Documents/report.bin" 15
  sleep 2
  check "$who's store holds none of $other's files" test -z "$(rows "$who" "nolt-e2e-by-$other")"
  if [ "$failures" -ne 0 ]; then
    echo "$who's file activities of this check:"; rows "$who" "$home/" | cut -c 1-300 | grep -v '"opened_for_read"' 
    echo "$who's flows to the loopback server:"; flows "$who" 8765 | cut -c 1-1500
    echo "the daemon's file monitor:"; grep -E 'FileMonitor|IPC' "$log" | tail -n 20
    echo "the window's output:"; tail -n 20 "$scratch/window-$who.log"
  fi
  stop_window
}

session root 0
# The same package and daemon, now serving a regular user.
sed -i "s/^socket_user = .*/socket_user = $user/" "$config"
run --stop >/dev/null
run >/dev/null || { echo "FAILED: the network filter did not start again for $user"; exit 1; }
session "$user" "$(id -u "$user")"
check "root's store holds none of $user's files" test -z "$(rows root "nolt-e2e-$user")"

run --purge >/dev/null
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
