#!/usr/bin/env bash
# Formats the tracked C and C++ sources with the tree's .clang-format.
# Only clang-format 14 is accepted: other versions lay out the same options
# differently, so a run with one would undo a run with another.
# Files under a testdata/ folder are fixtures and are left as they are.
# Usage: tools/format.sh           rewrite the files that differ
#        tools/format.sh --check   change nothing; name the files that differ
#                                  and exit 1 when there is any
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac

formatter=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" > /dev/null; then formatter=$candidate; break; fi
done
if [[ -z "$formatter" ]]; then
  echo "format.sh: clang-format 14 is not installed (tools/install-deps.sh)" >&2
  exit 2
fi
if ! "$formatter" --version | grep -q 'version 14\.'; then
  echo "format.sh: $formatter is not version 14: $("$formatter" --version)" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:**/testdata/**')
if (( ${#files[@]} == 0 )); then exit 0; fi

if (( check == 0 )); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P 4 "$formatter" -i --style=file
  exit 0
fi

# One formatter a batch; a batch prints the names of its files that differ.
# shellcheck disable=SC2016  # the batch's own shell expands "$@"
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P 4 sh -c '
  for f in "$@"; do
    "$0" --style=file "$f" | cmp -s - "$f" || echo "$f"
  done' "$formatter" | sort)
if [[ -n "$differ" ]]; then
  echo "format.sh: these files differ from clang-format's layout (run tools/format.sh):" >&2
  echo "$differ"
  exit 1
fi
