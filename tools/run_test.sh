#!/usr/bin/env bash
# Runs tools/run.sh on a built tree inside a private mount and network
# namespace: /etc, /opt, /usr and /var are overlays whose writes land in a
# temporary folder, /run is empty, and the daemon's packet-queue rules live
# in the namespace only. Exits 77 (skipped) where the kernel refuses.
# Usage: tools/run_test.sh BUILD_DIR
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "${1:?usage: run_test.sh BUILD_DIR}" && pwd)"
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "the install and the daemon need root"
command -v iptables-save >/dev/null || skip "iptables is not installed"

if [ "${NOLT_RUN_TEST_INSIDE:-}" != 1 ]; then
  unshare --mount --net --propagation private true 2>/dev/null ||
    skip "the kernel refused a private mount and network namespace"
  scratch="$(mktemp -d /tmp/nolt-run-test.XXXXXX)"
  env NOLT_RUN_TEST_INSIDE=1 NOLT_RUN_TEST_SCRATCH="$scratch" unshare --mount --net --propagation private "$0" "$build_dir"
  status=$?
  rmdir "$scratch" 2>/dev/null
  exit "$status"
fi

scratch="$NOLT_RUN_TEST_SCRATCH"
mount -t tmpfs tmpfs "$scratch" || skip "cannot mount a tmpfs"
for dir in etc opt usr var; do
  mkdir -p "$scratch/$dir-upper" "$scratch/$dir-work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/$dir-upper,workdir=$scratch/$dir-work" "/$dir" ||
    skip "the kernel refused an overlay over /$dir"
done
mount -t tmpfs -o mode=0755 tmpfs /run
ip link set lo up
export HOME="$scratch/home"
mkdir -p "$HOME"

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
queue_rules() { iptables-save | grep -c NOLT-FILTER; }
cleanup() {
  local pid
  pid="$(cat /run/nolt-network-filter.pid 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

cd "$root"
out="$(env -u DISPLAY -u WAYLAND_DISPLAY NOLT_RUN_BUILD_DIR="$build_dir" tools/run.sh 2>&1)"
status=$?
echo "$out"
check "run.sh starts and ends" test "$status" -eq 0
check "the executables are installed" test -x /opt/nolt/bin/nolt -a -x /opt/nolt/libexec/nolt/nolt-network-filter \
  -a -x /opt/nolt/libexec/nolt/nolt-inventory-helper
check "the prefix is root's and closed to others" test -z "$(find /opt/nolt \( ! -user root -o -perm /022 \) -print)"
check "the settings name the user" grep -qx "socket_user = root" /etc/nolt/network-filter.conf
check "without a display it says how to open the window" grep -q "xvfb-run -a /opt/nolt/bin/nolt --start-monitoring" <<<"$out"
check "the daemon serves its socket" test -S /run/nolt/network-filter.sock
check "the daemon's queue rules are in place" test "$(queue_rules)" -gt 0
check "a second daemon is refused" bash -c \
  '! timeout 10 /opt/nolt/libexec/nolt/nolt-network-filter --config /etc/nolt/network-filter.conf --log-stderr 2>/dev/null'

out="$(tools/run.sh --stop 2>&1)"
status=$?
echo "$out"
check "--stop ends" test "$status" -eq 0
check "--stop leaves no queue rule" test "$(queue_rules)" -eq 0
check "--stop ends the daemon" test ! -e /run/nolt-network-filter.pid

# A killed daemon leaves its rules; --stop removes them too.
NOLT_RUN_BUILD_DIR="$build_dir" env -u DISPLAY -u WAYLAND_DISPLAY tools/run.sh >/dev/null 2>&1
kill -KILL "$(cat /run/nolt-network-filter.pid)" 2>/dev/null
sleep 0.2
check "a killed daemon leaves its rules" test "$(queue_rules)" -gt 0
tools/run.sh --stop >/dev/null 2>&1
check "--stop after a kill leaves no queue rule" test "$(queue_rules)" -eq 0

mkdir -p "$HOME/.local/share/Nolt" && touch "$HOME/.local/share/Nolt/keep"
tools/run.sh --uninstall
gone() { [ ! -e "$1" ] || { find "$1"; return 1; }; }
check "--uninstall removes the prefix" gone /opt/nolt
check "--uninstall removes the settings" test ! -e /etc/nolt
check "--uninstall keeps the user's data" test -e "$HOME/.local/share/Nolt/keep"

NOLT_RUN_BUILD_DIR="$build_dir" env -u DISPLAY -u WAYLAND_DISPLAY tools/run.sh >/dev/null 2>&1
tools/run.sh --uninstall --purge >/dev/null
check "--purge removes the user's data too" gone "$HOME/.local/share/Nolt"
check "--purge removes the daemon's state" gone /var/lib/nolt-network-filter

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
