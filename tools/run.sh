#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree and its Debian package
# `nolt`, installs (or upgrades) the package, makes sure the network-filter
# daemon runs and opens the window as you.
#
# Usage: tools/run.sh               build, install or upgrade, start the daemon, open the window
#        tools/run.sh --stop        stop the daemon and remove its packet-queue rules and pins
#        tools/run.sh --uninstall   stop, then apt-get remove nolt; your data stays
#        tools/run.sh --purge       also purge the package's settings and state, your data and keyring entries
# Run it as yourself: the steps that need root go through sudo. Run as root
# (no sudo), the window runs as root too.
set -euo pipefail
cd "$(dirname "$0")/.."

action=run
while [ $# -gt 0 ]; do
  case "$1" in
    --stop) action=stop ;;
    --uninstall) [ "$action" = purge ] || action=uninstall ;;
    --purge) action=purge ;;
    --prefix)
      echo "run.sh: --prefix is gone: the Debian package installs Nolt under /opt/nolt" >&2; exit 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

prefix=/opt/nolt
config=/etc/nolt/network-filter.conf
unit_name=nolt-network-filter.service
daemon="$prefix/libexec/nolt/nolt-network-filter"
pidfile=/run/nolt-network-filter.pid
logfile=/var/log/nolt-network-filter.log
stop_script=tools/package/stop-filter.sh
user_data="${XDG_DATA_HOME:-$HOME/.local/share}/Nolt"
user_settings="${XDG_CONFIG_HOME:-$HOME/.config}/Nolt"
# A tree built already (tests only): packaged as it is, nothing is built.
build_dir="${NOLT_RUN_BUILD_DIR:-build/default}"

if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
else
  command -v sudo >/dev/null || { echo "run.sh: needs sudo for the steps that need root" >&2; exit 1; }
  as_root() { sudo "$@"; }
fi
user_name="$(id -un)"

have_systemd() { [ -d /run/systemd/system ] && command -v systemctl >/dev/null; }
apt_get() { as_root env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }
package_installed() { dpkg-query -W -f='${Status}' nolt 2>/dev/null | grep -q ' installed$'; }

# The same steps as the package's prerm, so a daemon is stopped and its rules
# go also when the package is gone already.
stop_daemon() {  # stop_daemon [--keep-pins]
  as_root sh -c '. "$1" && nolt_stop_filter "$2"' sh "$stop_script" "${1:-}"
}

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
  [ "$(as_root readlink "/proc/$pid/exe" 2>/dev/null || true)" = "$daemon" ] || return 1
  echo "$pid"
}

# True when nothing that goes into the package is newer than `$1`: packing
# strips and scans every program again, which takes minutes for a large build.
package_is_current() {
  local newer
  newer="$(find "$build_dir" -maxdepth 4 -type f \( -name nolt -o -name nolt-network-filter \
      -o -name nolt-inventory-helper -o -name CMakeCache.txt \) -newer "$1" -print -quit 2>/dev/null)"
  [ -z "$newer" ] || return 1
  newer="$(find tools/package cmake/package.cmake extension/daemon/systemd app/ui/program -type f -newer "$1" \
      -print -quit 2>/dev/null)"
  [ -z "$newer" ]
}

build_package() {
  if [ -z "${NOLT_RUN_BUILD_DIR:-}" ]; then
    tools/install-deps.sh
    cmake --preset default >/dev/null
    cmake --build --preset default --target nolt nolt-network-filter nolt-inventory-helper
  fi
  local out="$build_dir/package"
  mkdir -p "$out"
  local built=("$out"/nolt_*.deb)
  if [ -f "${built[0]}" ] && package_is_current "${built[0]}"; then
    deb="$(cd "$out" && pwd)/$(basename "${built[0]}")"
    echo "Reusing $deb: nothing in it changed since it was built."
    return
  fi
  rm -f "$out"/nolt_*.deb
  if ! (cd "$build_dir" && cpack -G DEB -B "$(pwd)/package" >package/cpack.log 2>&1); then
    echo "run.sh: the package was not built; the end of $out/cpack.log:" >&2
    tail -n 20 "$out/cpack.log" >&2
    exit 1
  fi
  local debs=("$out"/nolt_*.deb)
  [ -f "${debs[0]}" ] || { echo "run.sh: cpack made no nolt_*.deb in $out" >&2; exit 1; }
  deb="$(cd "$out" && pwd)/$(basename "${debs[0]}")"
  echo "Built $deb ($(du -h "$deb" | cut -f1))."
}

# What an install by an earlier run.sh put in place without a package: its
# files go before dpkg takes over /opt/nolt (the settings file stays).
forget_unpackaged_install() {
  local manifest=/etc/nolt/installed-files
  as_root test -f "$manifest" || return 0
  stop_daemon >/dev/null || true
  if command -v systemctl >/dev/null; then
    as_root systemctl disable "$unit_name" >/dev/null 2>&1 || true
    as_root rm -f "/etc/systemd/system/$unit_name"
  fi
  while IFS= read -r file || [ -n "$file" ]; do
    case "$file" in "$prefix"/*) as_root rm -f -- "$file" ;; esac
  done < <(as_root cat "$manifest")
  as_root rm -f "$manifest"
  echo "Removed the files of the earlier install that had no package."
}

# True when the installed package holds just what `$deb` holds and its files
# are as installed. Installing it again would replace the programs under an
# open window, whose image is then no longer the installed file: it could no
# longer reach the daemon until opened again.
package_is_unchanged() {
  package_installed || return 1
  [ "$(dpkg-query -W -f='${Version}' nolt)" = "$(dpkg-deb -f "$deb" Version)" ] || return 1
  local built installed
  built="$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./md5sums 2>/dev/null | sort)"
  installed="$(sort /var/lib/dpkg/info/nolt.md5sums 2>/dev/null)"
  [ -n "$built" ] && [ "$built" = "$installed" ] || return 1
  # The maintainer scripts (the queue rules' removal among them) and the
  # dependencies change without any packaged file changing.
  local script
  for script in preinst postinst prerm postrm conffiles; do
    cmp -s <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO "./$script" 2>/dev/null) \
      <(cat "/var/lib/dpkg/info/nolt.$script" 2>/dev/null) || return 1
  done
  [ "$(dpkg-query -W -f='${Depends}' nolt)" = "$(dpkg-deb -f "$deb" Depends)" ] || return 1
  # A program changed or gone since is mended by installing again; the
  # settings file (a conffile) is the user's to change.
  [ -z "$(dpkg --verify nolt 2>/dev/null | grep -v ' c /')" ]
}

install_package() {
  if package_is_unchanged; then
    echo "The package nolt $(dpkg-query -W -f='${Version}' nolt) is installed and nothing in it changed; it stays as it is."
    return
  fi
  # apt reads the file as its own unprivileged user: a copy it may read,
  # since the build tree may sit in a home closed to others.
  local dir
  dir="$(as_root mktemp -d /tmp/nolt-deb.XXXXXX)"
  as_root chmod 0755 "$dir"
  as_root install -m 0644 "$deb" "$dir/"
  # A rebuild of the same version installs too; a settings file changed here
  # is kept without a question.
  if ! apt_get install --reinstall --allow-downgrades -o Dpkg::Options::=--force-confdef \
      -o Dpkg::Options::=--force-confold "$dir/$(basename "$deb")"; then
    as_root rm -rf "$dir"
    echo "run.sh: apt-get could not install $deb" >&2
    exit 1
  fi
  as_root rm -rf "$dir"
  echo "Installed the package nolt $(dpkg-query -W -f='${Version}' nolt) under $prefix."
}

# Names you as the user the daemon serves, unless the settings name one.
# Returns 0 when it changed them.
set_socket_user() {
  if as_root grep -Eq '^[[:space:]]*socket_user[[:space:]]*=' "$config"; then
    echo "Keeping the network filter's settings in $config."
    return 1
  fi
  printf 'socket_user = %s\n' "$user_name" | as_root tee -a "$config" >/dev/null
  echo "Set socket_user = $user_name in $config."
}

start_daemon() {  # start_daemon RESTART(0/1)
  if have_systemd; then
    if [ "$1" -eq 1 ]; then as_root systemctl restart "$unit_name"; else as_root systemctl start "$unit_name"; fi
    echo "The network filter runs as the system service $unit_name (journalctl -u $unit_name)."
  else
    if [ "$1" -eq 1 ] || ! daemon_pid >/dev/null; then
      # The ended daemon's blocks stay pinned till the new one takes them over.
      stop_daemon --keep-pins >/dev/null || true
      as_root touch "$logfile"
      as_root chmod 0600 "$logfile"
      as_root sh -c 'setsid "$1" --config "$2" --log-stderr </dev/null >>"$3" 2>&1 & echo $! >"$4"' \
        sh "$daemon" "$config" "$logfile" "$pidfile"
    fi
    echo "The network filter runs in the background (no systemd here); its log: $logfile."
    echo "Nothing starts it after a reboot: run tools/run.sh again."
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

remove_package() {  # remove_package remove|purge
  if package_installed || { [ "$1" = purge ] && dpkg-query -W nolt >/dev/null 2>&1; }; then
    apt_get "$1" nolt
  else
    echo "The package nolt is not installed."
  fi
  # Also when no package was there: a daemon started by hand, or rules left.
  stop_daemon >/dev/null || true
  forget_unpackaged_install
}

# The secrets Nolt keeps in your keyring (the Secret Service on your session
# bus): the AI providers' keys and the device key, stored through QtKeychain
# under Nolt's service names. Nothing to do without a session bus or gdbus.
forget_secrets() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gdbus >/dev/null || {
    echo "No session bus here: Nolt's keyring entries (services org.nolt.ai.byos and org.nolt.ai.device), if any, stay."
    return 0
  }
  local service found item removed=0 left=0
  for service in org.nolt.ai.byos org.nolt.ai.device; do
    found="$(gdbus call --session --timeout 5 --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.SearchItems "{'xdg:schema': 'org.qt.keychain', 'server': '$service'}" \
      2>/dev/null)" || continue
    for item in $(grep -o "'/org/freedesktop/secrets/[^']*'" <<<"$found" | tr -d "'"); do
      if gdbus call --session --timeout 5 --dest org.freedesktop.secrets --object-path "$item" \
          --method org.freedesktop.Secret.Item.Delete 2>/dev/null | grep -q "objectpath '/'"; then
        removed=$((removed + 1))
      else
        left=$((left + 1))
      fi
    done
  done
  echo "Removed $removed of Nolt's keyring entries."
  [ "$left" -eq 0 ] || echo "run.sh: $left keyring entries of Nolt stay (the keyring is locked?); remove them in your keyring manager." >&2
}

case "$action" in
  stop) stop_daemon; exit $? ;;
  uninstall)
    remove_package remove
    echo "Removed Nolt; your data stays in $user_data (tools/run.sh --purge removes it)."
    exit 0 ;;
  purge)
    remove_package purge
    forget_secrets
    rm -rf "$user_data" "$user_settings"
    echo "Removed Nolt, its settings, your data and its keyring entries."
    exit 0 ;;
esac

build_package
forget_unpackaged_install
install_package
changed=0
if set_socket_user; then changed=1; fi
# The package's scripts stopped a background daemon for the upgrade; where
# systemd runs they started the service, which must see a new socket user.
start_daemon "$changed"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display here; the daemon runs. Open the window with: xvfb-run -a $prefix/bin/nolt --start-monitoring"
  exit 0
fi
echo "Opening the window; closing it leaves the network filter running (tools/run.sh --stop stops it)."
exec "$prefix/bin/nolt" --start-monitoring
