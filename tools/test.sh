#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Usage: tools/test.sh [preset]   (preset: asan (default) or default)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"
tools/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# Sanitizer reports fail the run instead of scrolling past.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset "$preset" -j "$(nproc)"
