#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree, installs Nolt under one
# prefix, starts the network-filter daemon as a system service and opens the
# window as you.
#
# Usage: tools/run.sh [--prefix DIR]            install, start the daemon, open the window
#        tools/run.sh --stop                    stop the daemon and remove its queue rules
#        tools/run.sh --uninstall [--purge]     stop, then remove what the install put in place;
#                                               --purge also removes your data and settings
# Run it as yourself: the steps that need root go through sudo. Run as root
# (no sudo), the window runs as root too.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=/opt/nolt
action=run
purge=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) [ $# -ge 2 ] || { echo "run.sh: --prefix needs a folder" >&2; exit 2; }; prefix="$2"; shift ;;
    --stop) action=stop ;;
    --uninstall) action=uninstall ;;
    --purge) purge=1 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
[ "$purge" -eq 0 ] || [ "$action" = uninstall ] || { echo "run.sh: --purge goes with --uninstall" >&2; exit 2; }
case "$prefix" in
  /*) ;;
  *) echo "run.sh: the prefix must be an absolute path: $prefix" >&2; exit 2 ;;
esac
prefix="${prefix%/}"
case "$prefix" in
  ""|/usr|/usr/local|/opt|/etc|/var|/home|/root|/tmp)
    echo "run.sh: refusing the prefix $prefix/: Nolt needs a folder of its own (default /opt/nolt)" >&2; exit 2 ;;
esac

config_dir=/etc/nolt
config="$config_dir/network-filter.conf"
manifest="$config_dir/installed-files"
unit_name=nolt-network-filter.service
daemon="$prefix/libexec/nolt/nolt-network-filter"
pidfile=/run/nolt-network-filter.pid
logfile=/var/log/nolt-network-filter.log
state_dir=/var/lib/nolt-network-filter
# A tree built already (tests only): installed as it is, nothing is built.
build_dir="${NOLT_RUN_BUILD_DIR:-build/default}"

if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
else
  command -v sudo >/dev/null || { echo "run.sh: needs sudo for the steps that need root" >&2; exit 1; }
  as_root() { sudo "$@"; }
fi
user_name="$(id -un)"

have_systemd() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null; }

# The socket the daemon serves, as its settings file names it.
socket_path() {
  local p
  p="$(as_root sed -n 's/^[[:space:]]*socket_path[[:space:]]*=[[:space:]]*//p' "$config" 2>/dev/null | tail -n 1)"
  echo "${p:-/run/nolt/network-filter.sock}"
}

daemon_pid() {
  local pid
  pid="$(as_root cat "$pidfile" 2>/dev/null || true)"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  # Only our daemon: a pid left in the file may have been reused.
  [ "$(as_root readlink "/proc/$pid/exe" 2>/dev/null || true)" = "$daemon" ] || return 1
  echo "$pid"
}

stop_daemon() {
  if have_systemd && as_root systemctl is-active --quiet "$unit_name" 2>/dev/null; then
    as_root systemctl stop "$unit_name"
  fi
  local pid
  if pid="$(daemon_pid)"; then
    as_root kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      as_root kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if as_root kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: the daemon did not stop within 10 s; killing it" >&2
      as_root kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  as_root rm -f "$pidfile"
  remove_queue_rules
}

# A daemon that was killed leaves its rules (they let traffic through while
# nobody reads the queue); they go here so nothing stays queued to nobody.
remove_queue_rules() {
  local tool hook
  for tool in iptables ip6tables; do
    command -v "$tool" >/dev/null || continue
    for hook in OUTPUT INPUT; do
      for _ in $(seq 1 64); do
        as_root "$tool" -w -D "$hook" -j NOLT-FILTER 2>/dev/null || break
      done
    done
    as_root "$tool" -w -F NOLT-FILTER 2>/dev/null || true
    as_root "$tool" -w -X NOLT-FILTER 2>/dev/null || true
  done
  local left=0
  for tool in iptables-save ip6tables-save; do
    command -v "$tool" >/dev/null || continue
    if as_root "$tool" 2>/dev/null | grep -q NOLT-FILTER; then left=1; fi
  done
  if [ "$left" -ne 0 ]; then
    echo "run.sh: packet-queue rules named NOLT-FILTER are still in place (see iptables-save)" >&2
    return 1
  fi
  echo "No Nolt packet-queue rule is left."
}

start_daemon() {
  if have_systemd; then
    as_root systemctl link "$prefix/lib/systemd/system/$unit_name" >/dev/null
    as_root systemctl daemon-reload
    as_root systemctl enable "$unit_name" >/dev/null 2>&1 || true
    as_root systemctl restart "$unit_name"
    echo "The network filter runs as the system service $unit_name (journalctl -u $unit_name)."
  else
    stop_daemon >/dev/null
    as_root touch "$logfile"
    as_root chmod 0600 "$logfile"
    as_root sh -c 'setsid "$1" --config "$2" --log-stderr </dev/null >>"$3" 2>&1 & echo $! >"$4"' \
      sh "$daemon" "$config" "$logfile" "$pidfile"
    echo "The network filter runs in the background (no systemd here); its log: $logfile"
  fi
  local socket
  socket="$(socket_path)"
  for _ in $(seq 1 100); do
    as_root test -S "$socket" && return 0
    if ! have_systemd && ! daemon_pid >/dev/null; then break; fi
    sleep 0.1
  done
  echo "run.sh: the network filter did not start; the end of its log:" >&2
  if have_systemd; then as_root journalctl -u "$unit_name" -n 20 --no-pager >&2 || true
  else as_root tail -n 20 "$logfile" >&2 || true; fi
  exit 1
}

write_config() {
  as_root install -d -m 0755 -o root -g root "$config_dir"
  if as_root test -e "$config"; then
    echo "Keeping the network filter's settings in $config."
    return
  fi
  local text
  text="# Settings of the Nolt network filter, written by tools/run.sh.
# The user whose application may connect to the daemon:
socket_user = $user_name
"
  printf '%s' "$text" | as_root install -m 0644 -o root -g root /dev/stdin "$config"
  echo "Wrote $config (socket_user = $user_name)."
}

install_tree() {
  if [ -z "${NOLT_RUN_BUILD_DIR:-}" ]; then
    tools/install-deps.sh
    cmake --preset default -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build --preset default --target nolt nolt-network-filter nolt-inventory-helper
  fi
  # The daemon trusts the application and the helper only where nobody but
  # root can replace them, so the prefix is root's and closed to others.
  as_root install -d -m 0755 -o root -g root "$prefix"
  as_root sh -c 'umask 022 && cmake --install "$1" --prefix "$2" >/dev/null' sh "$build_dir" "$prefix"
  as_root chown -R root:root "$prefix"
  as_root chmod -R go-w "$prefix"
  as_root install -d -m 0755 -o root -g root "$config_dir"
  as_root install -m 0644 -o root -g root "$build_dir/install_manifest.txt" "$manifest"
  echo "Installed Nolt under $prefix."
}

uninstall_tree() {
  stop_daemon || true
  if have_systemd; then
    as_root systemctl disable "$unit_name" >/dev/null 2>&1 || true
    as_root rm -f "/etc/systemd/system/$unit_name"
    as_root systemctl daemon-reload || true
  fi
  if as_root test -f "$manifest"; then
    # Only what the install wrote, and only under the prefix.
    while IFS= read -r file || [ -n "$file" ]; do
      case "$file" in "$prefix"/*) as_root rm -f -- "$file" ;; esac
    done < <(as_root cat "$manifest")
  fi
  if as_root test -d "$prefix"; then
    as_root find "$prefix" -depth -type d -empty -delete
    as_root test -d "$prefix" && echo "run.sh: $prefix holds files the install did not put there; left in place" >&2
  fi
  as_root rm -f "$config" "$manifest" "$logfile"
  as_root rmdir "$config_dir" 2>/dev/null || true
  if [ "$purge" -eq 1 ]; then
    as_root rm -rf "$state_dir"
    rm -rf "${XDG_DATA_HOME:-$HOME/.local/share}/Nolt" "${XDG_CONFIG_HOME:-$HOME/.config}/Nolt"
    echo "Removed Nolt and its data."
  else
    echo "Removed Nolt; your data stays in ${XDG_DATA_HOME:-$HOME/.local/share}/Nolt (--purge removes it)."
  fi
}

case "$action" in
  stop) stop_daemon; exit $? ;;
  uninstall) uninstall_tree; exit 0 ;;
esac

install_tree
write_config
start_daemon
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here; the daemon runs. Open the window with: xvfb-run -a $prefix/bin/nolt --start-monitoring"
  exit 0
fi
echo "Opening the window; closing it leaves the network filter running (tools/run.sh --stop stops it)."
exec "$prefix/bin/nolt" --start-monitoring
