#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each from its seed corpus
# for a bounded time; a crash, leak or sanitizer report fails the run.
# Usage: tools/fuzz.sh [seconds per harness]   (default: a total budget of
# NOLT_FUZZ_TOTAL seconds, 540 unless set, shared evenly, at least 10 each)
# The seed is fixed (NOLT_FUZZ_SEED, default 1) so that a run repeats the one
# before it; set NOLT_FUZZ_SEED=0 for a fresh random seed when hunting.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-}"
seed="${NOLT_FUZZ_SEED:-1}"
tools/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
list=build/fuzz/fuzzers.txt
if [ -z "$seconds" ]; then
  count=$(grep -c . "$list" || true)
  total="${NOLT_FUZZ_TOTAL:-540}"
  seconds=$(( count > 0 ? total / count : total ))
  [ "$seconds" -lt 10 ] && seconds=10
fi
status=0
while read -r name corpus; do
  [ -n "$name" ] || continue
  work=$(mktemp -d)
  [ -n "${corpus:-}" ] && [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  if ! "build/fuzz/fuzzers/$name" \
      -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 "$work" \
      >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 60 "build/fuzz/$name.log"; status=1
  fi
  rm -rf "$work"
done <"$list"
exit $status
