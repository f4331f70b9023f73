#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree and runs every benchmark
# (daemon_bench measures only as root). The soak of the installed package runs
# apart, for minutes: bench/soak.py --help.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
for b in $(find build/default/bench -maxdepth 1 -type f -executable -name '*_bench' 2>/dev/null | sort); do
  echo "== $b"; "$b" "$@"
done
