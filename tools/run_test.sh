#!/usr/bin/env bash
# Runs tools/run.sh (it packages the built tree and installs the package)
# inside a private mount and network namespace: /etc, /opt, /usr and /var are
# overlays whose writes land in a temporary folder, /run is empty, and the daemon's packet-queue rules live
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
queue_rules() { iptables-save | grep -c -e NOLT-FILTER -e NOLT-RAW-OUT; }
cleanup() {
  local pid
  pid="$(cat /run/nolt-network-filter.pid 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
  pid="$(cat /run/fake-systemd-unit.pid 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -KILL "$pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

cd "$root" || exit 1
run() { env -u DISPLAY -u WAYLAND_DISPLAY NOLT_RUN_BUILD_DIR="$build_dir" tools/run.sh 2>&1; }
installed() { dpkg-query -W -f='${Status}' nolt 2>/dev/null | grep -q ' installed$'; }
gone() { [ ! -e "$1" ] || { find "$1"; return 1; }; }
mode_of() { stat -c '%a %U' "$1" 2>/dev/null; }
socket=/run/nolt/network-filter.sock
policy=/var/lib/nolt-network-filter/enforcement-policy.pb

out="$(run)"
status=$?
echo "$out"
check "run.sh starts and ends" test "$status" -eq 0
deb="$(ls "$build_dir"/package/nolt_*.deb 2>/dev/null | head -n 1)"
check "run.sh built the package" test -f "$deb"
listing="$(dpkg-deb -c "$deb" 2>/dev/null)"
for file in ./opt/nolt/bin/nolt ./opt/nolt/libexec/nolt/nolt-network-filter \
    ./opt/nolt/libexec/nolt/nolt-inventory-helper ./opt/nolt/libexec/nolt/stop-filter.sh \
    ./lib/systemd/system/nolt-network-filter.service \
    ./etc/nolt/network-filter.conf ./usr/share/applications/nolt.desktop \
    ./usr/share/icons/hicolor/scalable/apps/nolt.svg ./usr/share/metainfo/org.nolt.Nolt.metainfo.xml; do
  check "the package holds $file" grep -q " $file\$" <<<"$listing"
done
# The launcher: a valid desktop entry, the icon at every size the theme's
# index names for applications, and `nolt` on PATH as the installed program.
check "the desktop entry is valid" bash -c \
  'dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/applications/nolt.desktop >"$2/nolt.desktop" &&
   desktop-file-validate "$2/nolt.desktop" && grep -qx "Exec=nolt" "$2/nolt.desktop" &&
   grep -qx "Icon=nolt" "$2/nolt.desktop"' sh "$deb" "$scratch"
for size in 16 22 24 32 48 64 128 256; do
  check "the package holds the ${size}px icon" bash -c \
    'dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/share/icons/hicolor/${2}x${2}/apps/nolt.png" |
     file - | grep -q "PNG image data, $2 x $2"' sh "$deb" "$size"
done
check "nolt on PATH is the installed program" test "$(readlink -f /usr/bin/nolt)" = /opt/nolt/bin/nolt
check "nolt --version answers without a display" bash -c 'env -u DISPLAY -u WAYLAND_DISPLAY nolt --version | grep -q "^Nolt "'
check "nolt --help answers without a display" bash -c 'env -u DISPLAY -u WAYLAND_DISPLAY nolt --help | grep -q "^Usage: nolt"'
check "nolt refuses an unknown option with the usage" bash -c \
  'out="$(env -u DISPLAY -u WAYLAND_DISPLAY nolt --bogus 2>&1)"; [ $? -eq 2 ] && grep -q "unknown option" <<<"$out" &&
   grep -q "^Usage: nolt" <<<"$out"'
# A link's own mode means nothing (lrwxrwxrwx); what it names is checked.
check "nothing in the package is writable by group or others" \
  test -z "$(awk '$1 !~ /^l/ && ($1 ~ /^.....w/ || $1 ~ /^........w/)' <<<"$listing")"
check "the settings file is a conffile" bash -c \
  'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles | grep -qx /etc/nolt/network-filter.conf' sh "$deb"
check "the unit names the installed daemon" bash -c \
  'dpkg-deb --fsys-tarfile "$1" | tar -xO ./lib/systemd/system/nolt-network-filter.service |
   grep -qx "ExecStart=/opt/nolt/libexec/nolt/nolt-network-filter --config /etc/nolt/network-filter.conf"' sh "$deb"
check "the window's executable is stripped" bash -c \
  '! readelf -S /opt/nolt/bin/nolt | grep -q "\.debug_info"'
# Else the window's setup steps ask to install Nolt under the system prefix.
check "the window counts its packaged place as installed" bash -c 'strings -a /opt/nolt/bin/nolt | grep -qx /opt/nolt/bin/nolt'
check "the package depends on the libraries it links" bash -c \
  'dpkg-deb -f "$1" Depends | grep -q "libqt6widgets6" ' sh "$deb"
check "the package is installed" installed
check "the installed files are dpkg's" bash -c 'dpkg -S /opt/nolt/bin/nolt | grep -q "^nolt: "'
# The package database stands in for code signatures: it must know each program's digest.
check "dpkg knows the digests of the programs" bash -c 'programs="$(grep -E " opt/nolt/(bin|libexec/nolt)/nolt" /var/lib/dpkg/info/nolt.md5sums)" &&
  [ "$(wc -l <<<"$programs")" -eq 3 ] && (cd / && md5sum --quiet -c <<<"$programs")'
check "the executables are installed" test -x /opt/nolt/bin/nolt -a -x /opt/nolt/libexec/nolt/nolt-network-filter \
  -a -x /opt/nolt/libexec/nolt/nolt-inventory-helper
check "the prefix is root's and closed to others" test -z "$(find /opt/nolt \( ! -user root -o -perm /022 \) -print)"
check "the settings name the user" grep -qx "socket_user = root" /etc/nolt/network-filter.conf
check "the settings are root's and closed to writers" test "$(mode_of /etc/nolt/network-filter.conf)" = "644 root"
check "without a display it says how to open the window" grep -q "xvfb-run -a /opt/nolt/bin/nolt --start-monitoring" <<<"$out"
check "it says nothing starts the daemon after a reboot" grep -q "after a reboot" <<<"$out"
check "the daemon serves its socket" test -S "$socket"
check "the socket is the served user's only" test "$(mode_of "$socket")" = "600 root"
check "the daemon's state is closed to others" test "$(mode_of /var/lib/nolt-network-filter)" = "700 root"
check "the daemon's queue rules are in place" test "$(queue_rules)" -gt 0
check "a second daemon is refused" bash -c \
  '! timeout 10 /opt/nolt/libexec/nolt/nolt-network-filter --config /etc/nolt/network-filter.conf --log-stderr 2>/dev/null'

# A run with nothing changed leaves the install and the daemon alone: an
# open window would otherwise run a replaced program.
first_pid="$(cat /run/nolt-network-filter.pid)"
first_rules="$(queue_rules)"
out="$(run)"
status=$?
echo "$out"
check "a run with nothing changed ends" test "$status" -eq 0
check "a run with nothing changed installs nothing" bash -c '! grep -q "Preparing to unpack" <<<"$1"' sh "$out"
check "a run with nothing changed says so" grep -q "nothing in it changed" <<<"$out"
check "a run with nothing changed keeps the daemon" test "$(cat /run/nolt-network-filter.pid)" = "$first_pid" -a -S "$socket"

# A second run over a running install whose files differ from the package
# (as after a new build) upgrades in place and keeps the daemon's policy, the
# settings and the user's data.
printf 'kept policy' >"$policy" && chmod 0600 "$policy"
mkdir -p "$HOME/.local/share/Nolt" && chmod 0700 "$HOME/.local/share/Nolt" && touch "$HOME/.local/share/Nolt/keep"
license=/opt/nolt/share/nolt/product-license.html
license_sum="$(md5sum <"$license")"
printf 'changed' >>"$license"
out="$(run)"
status=$?
echo "$out"
check "a second run ends" test "$status" -eq 0
check "a second run upgrades the package" bash -c 'grep -q "Preparing to unpack" <<<"$1"' sh "$out"
check "a second run puts back what changed" test "$(md5sum <"$license")" = "$license_sum"
check "a second run restarts the daemon" test "$(cat /run/nolt-network-filter.pid)" != "$first_pid" -a -S "$socket"
check "a second run keeps the policy" bash -c '[ "$(cat "$1")" = "kept policy" ]' sh "$policy"
check "a second run keeps the policy's mode" test "$(mode_of "$policy")" = "600 root"
check "a second run keeps the settings" test "$(grep -c '^socket_user' /etc/nolt/network-filter.conf)" -eq 1
check "a second run keeps the user's data" test -e "$HOME/.local/share/Nolt/keep"
check "a second run keeps the data folder closed" test "$(mode_of "$HOME/.local/share/Nolt")" = "700 root"
check "a second run keeps the socket the served user's only" test "$(mode_of "$socket")" = "600 root"
check "a second run leaves one set of queue rules" test "$(queue_rules)" -eq "$first_rules"
if grep -q "Kernel verdicts pinned in" /var/log/nolt-network-filter.log 2>/dev/null; then
  check "the upgrade's stop leaves the blocks pinned for the next daemon" \
    grep -q "Kernel verdicts stay pinned in" /var/log/nolt-network-filter.log
  check "after the upgrade one version's programs are pinned" test "$(ls /sys/fs/bpf/nolt | wc -l)" -eq 1
fi

out="$(tools/run.sh --stop 2>&1)"
status=$?
echo "$out"
check "--stop ends" test "$status" -eq 0
check "--stop leaves no queue rule" test "$(queue_rules)" -eq 0
check "--stop leaves no IPv6 queue rule" test "$(ip6tables-save | grep -c -e NOLT-FILTER -e NOLT-RAW-OUT)" -eq 0
check "--stop ends the daemon" test ! -e /run/nolt-network-filter.pid -a ! -S "$socket"
check "--stop leaves no kernel program pinned" test ! -e /sys/fs/bpf/nolt

# A killed daemon leaves its rules; removing the package removes them too.
run >/dev/null
kill -KILL "$(cat /run/nolt-network-filter.pid)" 2>/dev/null
sleep 0.2
check "a killed daemon leaves its rules" test "$(queue_rules)" -gt 0
# Its kernel programs too, where the kernel took them: they keep its blocks.
pinned=0
if grep -q "Kernel verdicts pinned in" /var/log/nolt-network-filter.log 2>/dev/null; then
  pinned=1
  check "a killed daemon leaves its kernel programs pinned" test -n "$(ls /sys/fs/bpf/nolt 2>/dev/null)"
fi
out="$(tools/run.sh --uninstall 2>&1)"
echo "$out"
if [ "$pinned" -eq 1 ]; then
  check "the package's removal unpins a killed daemon's kernel programs" \
    grep -q "No Nolt kernel program is left pinned" <<<"$out"
fi
check "--uninstall after a kill leaves no kernel program pinned" test ! -e /sys/fs/bpf/nolt
check "--uninstall after a kill leaves no queue rule" test "$(queue_rules)" -eq 0
check "--uninstall after a kill leaves no IPv6 queue rule" test "$(ip6tables-save | grep -c -e NOLT-FILTER -e NOLT-RAW-OUT)" -eq 0
# Debian keeps a removed package's record while its conffile stays:
# "deinstall ok config-files", not installed.
check "--uninstall removes the package, keeping its settings" \
  test "$(dpkg-query -W -f='${db:Status-Abbrev}' nolt 2>/dev/null)" = "rc "
check "--uninstall keeps the settings" grep -qx "socket_user = root" /etc/nolt/network-filter.conf
check "--uninstall removes the programs" gone /opt/nolt
check "--uninstall removes the unit" gone /lib/systemd/system/nolt-network-filter.service
check "--uninstall keeps the user's data" test -e "$HOME/.local/share/Nolt/keep"
check "--uninstall keeps the daemon's policy" test -e "$policy"

run >/dev/null
check "a run after --uninstall installs again" installed
tools/run.sh --purge >/dev/null
check "--purge removes the package" bash -c '! dpkg -s nolt >/dev/null 2>&1'
check "--purge removes the settings" gone /etc/nolt
check "--purge removes the user's data too" gone "$HOME/.local/share/Nolt"
check "--purge removes the daemon's state" gone /var/lib/nolt-network-filter
check "--purge leaves no queue rule" test "$(queue_rules)" -eq 0

# Where systemd runs, the package's scripts enable, start, stop and disable
# the unit. A stand-in systemctl records what it is asked and runs the
# unit's commands as systemd would: ExecStopPost sees a job of type stop or
# restart while the daemon ends.
fake_bin="$scratch/fake-bin"
mkdir -p "$fake_bin" /run/systemd/system
cat >"$fake_bin/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>/run/fake-systemctl.log
pidfile=/run/fake-systemd-unit.pid
running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
unit=/lib/systemd/system/nolt-network-filter.service
stop() {  # stop JOB-TYPE
  running || return 0
  echo "$1" >/run/fake-systemd-job
  kill -TERM "$(cat "$pidfile")"
  while running; do sleep 0.1; done
  rm -f "$pidfile"
  sh -c "$(sed -n 's/^ExecStopPost=-\{0,1\}\/bin\/sh -c //p' "$unit" | tr -d "'")"
  rm -f /run/fake-systemd-job
}
case "$1" in
  start) running && exit 0 ;;
  stop) stop stop; exit 0 ;;
  is-active) running; exit $? ;;
  restart) stop restart ;;
  list-jobs)
    [ -f /run/fake-systemd-job ] && echo "7 nolt-network-filter.service $(cat /run/fake-systemd-job) running"
    exit 0 ;;
  *) exit 0 ;;
esac
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
# shellcheck disable=SC2086
setsid $exec_start --log-stderr </dev/null >>/run/fake-journal.log 2>&1 &
echo $! >"$pidfile"
FAKE
chmod 0755 "$fake_bin/systemctl"
# Over the real one, since dpkg runs the package's scripts with a PATH of its own.
touch /usr/bin/systemctl
mount --bind "$fake_bin/systemctl" /usr/bin/systemctl || skip "cannot bind a stand-in systemctl"
asked() { grep -qx "$1" /run/fake-systemctl.log; }

out="$(run)"
status=$?
echo "$out"
check "with systemd, run.sh starts and ends" test "$status" -eq 0
check "with systemd, the package enables the unit" asked "enable nolt-network-filter.service"
check "with systemd, the package starts the unit" asked "restart nolt-network-filter.service"
check "with systemd, the service serves the socket" test -S "$socket"
check "with systemd, run.sh starts no daemon of its own" test ! -e /run/nolt-network-filter.pid
check "with systemd, run.sh names the service" grep -q "system service nolt-network-filter.service" <<<"$out"
# A restart keeps the blocks pinned for the next daemon; a stop for good
# leaves nothing pinned and no rule.
if grep -q "Kernel verdicts pinned in" /run/fake-journal.log 2>/dev/null; then
  systemctl restart nolt-network-filter.service
  check "with systemd, a restart keeps the kernel programs pinned" \
    grep -q "Kernel verdicts stay pinned in" /run/fake-journal.log
  check "with systemd, after a restart one version's programs are pinned" test "$(ls /sys/fs/bpf/nolt | wc -l)" -eq 1
  for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.1; done
fi
systemctl stop nolt-network-filter.service
check "with systemd, a stop leaves no kernel program pinned" test -z "$(ls /sys/fs/bpf/nolt 2>/dev/null)"
check "with systemd, a stop leaves no queue rule" test "$(queue_rules)" -eq 0
systemctl start nolt-network-filter.service
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.1; done
: >/run/fake-systemctl.log
out="$(tools/run.sh --uninstall 2>&1)"
echo "$out"
check "with systemd, removal stops the unit" asked "stop nolt-network-filter.service"
check "with systemd, removal disables the unit" asked "disable nolt-network-filter.service"
check "with systemd, removal ends the service" bash -c '! kill -0 "$(cat /run/fake-systemd-unit.pid 2>/dev/null)" 2>/dev/null'
check "with systemd, removal leaves no queue rule" test "$(queue_rules)" -eq 0
tools/run.sh --purge >/dev/null 2>&1

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
