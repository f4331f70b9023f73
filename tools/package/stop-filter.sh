# Stops the Nolt network filter however it was started (the systemd unit or
# the background daemon of tools/run.sh) and removes its packet-queue rules
# and its pinned kernel programs, also those a killed daemon left. POSIX sh,
# run as root; sourced by tools/run.sh, copied into the package's prerm and
# installed beside the daemon for the unit's ExecStopPost.

nolt_unit=nolt-network-filter.service
nolt_daemon=/opt/nolt/libexec/nolt/nolt-network-filter
nolt_pidfile=/run/nolt-network-filter.pid
# Where the daemon pins its kernel programs, a folder for each version.
nolt_pins=/sys/fs/bpf/nolt

# A daemon that ends leaves its kernel programs pinned, so its blocks hold
# till the next daemon takes them over. With --keep-pins a daemon is about to
# start again (tools/run.sh's restart, an upgrade): the systemd service is
# left to the restart that follows (its own stop would unpin), a background
# daemon is stopped, and the pins and rules stay. Without it the filter stops
# for good: nothing stays pinned and no rule stays.
nolt_stop_filter() {
  if [ "${1:-}" != --keep-pins ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
    systemctl stop "$nolt_unit" 2>/dev/null || true
  fi
  nolt_pid=$(cat "$nolt_pidfile" 2>/dev/null || true)
  case "$nolt_pid" in ''|*[!0-9]*) nolt_pid= ;; esac
  if [ -n "$nolt_pid" ]; then
    nolt_exe=$(readlink "/proc/$nolt_pid/exe" 2>/dev/null || true)
    # Only our daemon (a pid left in the file may have been reused), also
    # when an upgrade replaced its executable already.
    if [ "$nolt_exe" = "$nolt_daemon" ] || [ "$nolt_exe" = "$nolt_daemon (deleted)" ]; then
      kill -TERM "$nolt_pid" 2>/dev/null || true
      nolt_wait=0
      while kill -0 "$nolt_pid" 2>/dev/null && [ "$nolt_wait" -lt 100 ]; do
        sleep 0.1
        nolt_wait=$((nolt_wait + 1))
      done
      if kill -0 "$nolt_pid" 2>/dev/null; then
        echo "nolt: the network filter did not stop within 10 s; killing it" >&2
        kill -KILL "$nolt_pid" 2>/dev/null || true
      fi
    fi
  fi
  rm -f "$nolt_pidfile"
  # The next daemon replaces a killed one's rules as it loads its own; a
  # service left running keeps its own.
  [ "${1:-}" != --keep-pins ] || return 0
  nolt_remove_kernel_pins
  nolt_remove_queue_rules
}

# The unit's ExecStopPost, once its daemon ended: a service stopped for good
# (systemctl stop, a shutdown) leaves nothing behind, as nolt_stop_filter
# does. One that systemd restarts (systemctl restart, the package's upgrade)
# or that ended on its own (a crash, a kill: systemd starts it again) keeps
# its pins for the next daemon, which takes them over with no gap. During a
# restart the unit's job is of type restart till the start begins.
nolt_service_ended() {
  nolt_job=$(systemctl list-jobs --no-legend "$nolt_unit" 2>/dev/null | awk -v unit="$nolt_unit" '$2 == unit { print $3; exit }')
  [ "$nolt_job" = stop ] || return 0
  nolt_remove_kernel_pins
  nolt_remove_queue_rules
}

# A killed daemon's kernel programs stay attached while they are pinned
# (they keep its blocks); the last pin of a link gone, the kernel detaches it.
nolt_remove_kernel_pins() {
  [ -e "$nolt_pins" ] || return 0
  rm -rf "$nolt_pins" 2>/dev/null || true
  if [ -e "$nolt_pins" ]; then
    echo "nolt: kernel programs pinned in $nolt_pins are still in place" >&2
    return 1
  fi
  echo "No Nolt kernel program is left pinned."
}

# A daemon that was killed leaves its rules (they let traffic through while
# nobody reads the queue); they go here so nothing stays queued to nobody.
nolt_remove_queue_rules() {
  for nolt_tool in iptables ip6tables; do
    command -v "$nolt_tool" >/dev/null || continue
    # With kernel verdicts, outgoing packets pass NOLT-FILTER-OUT first;
    # without connection tracking they pass NOLT-RAW-OUT in the raw table,
    # and incoming ones NOLT-FILTER in the mangle table, with refusals in
    # NOLT-FILTER-REJECT. A jump may carry a match: each goes as its hook
    # lists it.
    for nolt_hook in filter:OUTPUT filter:INPUT raw:OUTPUT mangle:INPUT; do
      nolt_table=${nolt_hook%%:*}
      nolt_hook=${nolt_hook#*:}
      nolt_jumps=$("$nolt_tool" -w -t "$nolt_table" -S "$nolt_hook" 2>/dev/null |
        grep -E "^-A $nolt_hook( .*)? -j NOLT-(FILTER|FILTER-OUT|RAW-OUT|FILTER-REJECT)\$" | head -n 64)
      [ -n "$nolt_jumps" ] || continue
      # The rule's words as listed (no rule of ours quotes any).
      set -f
      while read -r nolt_rule; do
        # shellcheck disable=SC2086
        "$nolt_tool" -w -t "$nolt_table" -D ${nolt_rule#-A } 2>/dev/null || true
      done <<EOF
$nolt_jumps
EOF
      set +f
    done
    for nolt_step in -F -X; do
      for nolt_chain in filter:NOLT-FILTER-OUT filter:NOLT-FILTER raw:NOLT-RAW-OUT mangle:NOLT-FILTER \
          filter:NOLT-FILTER-REJECT; do
        "$nolt_tool" -w -t "${nolt_chain%%:*}" "$nolt_step" "${nolt_chain#*:}" 2>/dev/null || true
      done
    done
  done
  nolt_left=0
  for nolt_tool in iptables-save ip6tables-save; do
    command -v "$nolt_tool" >/dev/null || continue
    if "$nolt_tool" 2>/dev/null | grep -q -e NOLT-FILTER -e NOLT-RAW-OUT; then nolt_left=1; fi
  done
  if [ "$nolt_left" -ne 0 ]; then
    echo "nolt: packet-queue rules named NOLT-FILTER or NOLT-RAW-OUT are still in place (see iptables-save)" >&2
    return 1
  fi
  echo "No Nolt packet-queue rule is left."
}
