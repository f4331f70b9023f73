#!/usr/bin/env bash
# Runs clang-tidy 14 with the tree's .clang-tidy over the sources the asan
# build compiles, from its compile_commands.json. A warning fails the run.
# It needs no build: it configures the asan tree and generates only the
# headers the sources include (protobuf messages, the BPF skeleton, the moc
# output a source includes).
# Usage: tools/tidy.sh           the sources the last commit changed against its
#                                first parent (for a changed header, the source of
#                                the same name beside it)
#        tools/tidy.sh --all     every source of the build
#        tools/tidy.sh FILE...   those files
# NOLT_TIDY_JOBS sets how many run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/asan

tidy=clang-tidy-14
if ! command -v "$tidy" > /dev/null; then
  echo "tidy.sh: $tidy is not installed (tools/install-deps.sh)" >&2
  exit 2
fi

sources=(-- '*.c' '*.cc' '*.cpp' '*.h' ':!:**/testdata/**')
case "${1-}" in
  --all) mapfile -t wanted < <(git ls-files "${sources[@]}") ;;
  "")
    if git rev-parse -q --verify HEAD^1 > /dev/null; then
      mapfile -t wanted < <(git diff --name-only --diff-filter=d HEAD^1 HEAD "${sources[@]}")
    else
      mapfile -t wanted < <(git ls-files "${sources[@]}")
    fi
    ;;
  -*) echo "usage: tools/tidy.sh [--all | FILE...]" >&2; exit 2 ;;
  *) wanted=("$@") ;;
esac

# Configured anew each time, so that the compile commands name every source.
cmake --preset asan > /dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Writes the compile commands of the sources wanted to $out, and prints the
# moc targets they need. The build reaches another folder's headers through
# links under build/asan/include/, one folder a target; here every such
# folder becomes the source root, so that a header is read, reported and
# configured (.clang-tidy) at its own path. Sources no build entry compiles
# (fuzzers and benchmarks outside the asan build, the BPF program) are left out.
mapfile -t targets < <(python3 - "$root" "$build" "$out" "${wanted[@]}" << 'PY'
import json, os, re, shlex, sys
root, build, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
links = os.path.join(root, build, "include") + os.sep
entries = {}
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    path = os.path.normpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(path, root)
    if not rel.startswith(("build" + os.sep, "..")):
        entries[rel] = e
chosen = set()
for w in map(os.path.normpath, wanted):
    if w in entries:
        chosen.add(w)
    elif w.endswith(".h"):
        chosen.update(s for s in (w[:-2] + ".cpp", w[:-2] + ".cc", w[:-2] + ".c") if s in entries)
moc = re.compile(r'^\s*#\s*include\s+"[^"]+\.moc"', re.M)
commands, targets = [], set()
for rel in sorted(chosen):
    e = entries[rel]
    args, rooted = [], False
    for a in shlex.split(e["command"]):
        if a.startswith("-I" + links):
            if not rooted:
                args.append("-I" + root)
                rooted = True
            continue
        args.append(a)
    commands.append({"directory": e["directory"], "file": e["file"], "arguments": args})
    with open(rel, errors="replace") as f:
        if moc.search(f.read()):
            targets.update(os.path.relpath(a[2:-len("_autogen/include")], build) + "_autogen"
                           for a in args if a.startswith("-I") and a.endswith("_autogen/include"))
with open(os.path.join(out, "compile_commands.json"), "w") as f:
    json.dump(commands, f)
for t in sorted(targets):
    print(t)
PY
)
mapfile -t files < <(python3 -c 'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
  "$out/compile_commands.json")
if (( ${#files[@]} == 0 )) || [[ -z ${files[0]} ]]; then
  echo "tidy: no source of the build to check"
  exit 0
fi

mapfile -t headers < <(ninja -C "$build" -t targets all |
  sed -n 's/^\([^/][^:]*\.\(pb\|skel\)\.h\): CUSTOM_COMMAND$/\1/p')
ninja -C "$build" --quiet "${headers[@]}" "${targets[@]}" > /dev/null

jobs="${NOLT_TIDY_JOBS:-$(nproc)}"
mkdir "$out/logs"
# The build's -Werror would turn a warning clang gives and gcc does not into a
# compile error; the checks, not clang's warnings, are what this runs.
filter="^$root/(app|bench|core|e2e|extension|helper|platform|schema|shared|tools)/"
echo "tidy: ${#files[@]} files, $jobs at once"
# shellcheck disable=SC2016  # the child shell expands its own arguments
printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" sh -c '
  log="$1/logs/$(printf %s "$4" | tr / _).log"
  clang-tidy-14 -p "$1" --quiet --warnings-as-errors="*" --header-filter="$2" --extra-arg=-Wno-error "$4" \
    > "$log" 2>&1 || echo "$4" >> "$1/failed"' tidy "$out" "$filter" "$build"
if [[ -s $out/failed ]]; then
  while read -r f; do
    grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Use -system-headers' \
      "$out/logs/$(printf %s "$f" | tr / _).log" || true
  done < <(sort "$out/failed")
  echo "tidy: $(wc -l < "$out/failed") of ${#files[@]} files have warnings (.clang-tidy lists the checks)" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files, no warning"
