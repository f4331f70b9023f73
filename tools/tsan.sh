#!/usr/bin/env bash
# Builds the tests of the folders that run threads with ThreadSanitizer and
# runs them; a data race or a lock-order inversion fails the run.
# Only these targets are built: the rest of the tree is single-threaded or
# reaches its threads through the code below, and a whole TSan build would not
# fit CI's time. The preset turns off gcc's -Wtsan: all it flags is asio's
# handler fences (atomic_thread_fence, which TSan does not model); asio also
# orders its handlers with mutexes TSan sees. tools/tsan-suppressions.txt
# names the third-party libraries whose own synchronisation TSan cannot see.
# Usage: tools/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(
  # The serial queues and timers everything else runs on.
  nolt_queue_test
  # Sockets, the frame codec's connections and the listener's threads.
  platform_ipc_test
  platform_commands_test
  nolt_http_test
  nolt_notifications_test
  platform_fanotify_privileged_test
  nolt_inspector_test
  # The catalog is shared by every reader of the engine.
  catalog_test
  # The daemon: the filter host's queue readers and flow table, the owner
  # cache its readers share, the policy store, the flows core, the IPC
  # server, and the daemon run as a child.
  netfilter_test
  netfilter_privileged_test
  attribution_test
  attribution_privileged_test
  kernel_filter_privileged_test
  nolt_extension_store_test
  nolt_extension_rules_test
  nolt_extension_flows_test
  nolt_extension_files_test
  nolt_extension_server_test
  nolt_extension_daemon_privileged_test
  nolt_helper_test
  # The application's clients of the daemon, the helper and the network, the
  # core's own queue beside the main thread, and the composition root's
  # helper owners and executor queue.
  nolt_extension_client_test
  nolt_host_inventory_test
  nolt_location_client_test
  nolt_alerts_client_test
  nolt_app_bridge_test
  nolt_app_viewmodel_test
  nolt_app_ai_test
  nolt_app_composition_test
)

# Tests of the folders above that cannot run under TSan yet.
skipped=()

tools/install-deps.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target "${targets[@]}"
# CTest knows every test of the tree; run those whose program was built here.
listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
ctest --preset tsan --show-only=json-v1 >"$listing"
exclude=$(python3 - "$listing" "${targets[*]}" "${skipped[*]}" <<'PY'
import json, os, re, sys
tests = json.load(open(sys.argv[1]))["tests"]
targets = set(sys.argv[2].split())
skipped = set(sys.argv[3].split())
out = [t["name"] for t in tests
       if t["name"] in skipped or os.path.basename((t.get("command") or [""])[0]) not in targets]
# The preset's own filter (programs left unbuilt) gives way to -E: keep it.
print("|".join(["_NOT_BUILT$"] + ["^" + re.sub(r"([][.*+?^$|()\\])", r"\\\1", n) + "$" for n in out]))
PY
)
ctest --preset tsan -j "$(nproc)" -E "$exclude"
