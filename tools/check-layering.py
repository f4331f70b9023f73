#!/usr/bin/env python3
"""Checks that every quoted #include follows an allowed folder edge.

Usage: tools/check-layering.py [--root DIR]

Each source file belongs to a unit: a folder, or a few files of a folder
that are its public face to the layers below (the C interface's header, the
interfaces the view model owns). A unit may include its own files, the units
its row of LAYERS names, and nothing else. On top of the table:
  - a header included from another folder is one that a target declares
    (nolt_headers or nolt_add_test_support in a CMakeLists.txt), and only one,
    and not as PRIVATE; the build gives an undeclared or private header to its
    own folder alone (a program counts as in the folder that declares it);
  - test support (test_support.h, fakes, fixtures, testing/ folders) is
    reachable only from tests, fuzzers, benchmarks and other test support;
  - no two folders may include each other, however indirectly.
Prints one line per offence, "file:line: ...", and exits 1 when there is any.
Standard library only, so CI runs it before anything is built.
"""

import argparse
import os
import re
import sys

# Who may include whom, lowest first. A key names a folder, or a file stem
# (its .h and .cpp; its test belongs to the folder); "*" stands for one folder name, so
# "platform/*" is every platform layer, each its own unit. The longest key
# that matches a path decides its unit.
SHARED = ["shared/base", "shared/*", "schema"]
PLATFORM = SHARED + ["platform/*"]
# The core's error vocabulary stands alone, so every component may hand its
# errors up in it.
CORE_BASE = SHARED + ["platform/log", "core/interface/core_error"]
CORE_COMPONENTS = CORE_BASE + [
    "core/schema", "core/json", "core/records", "core/catalog", "core/ai", "core/store", "core/risk",
    "core/normalize", "core/identity", "core/flow", "core/correlation", "core/baseline", "core/geoip",
]
CORE_CODECS = [
    "core/interface/core_error", "core/interface/reply_codecs", "core/interface/request_codecs",
]
APP_PORTS = [
    "app/viewmodel/network_flow_providing", "app/viewmodel/finding_alerting", "app/viewmodel/ai_coordinating",
    "app/viewmodel/ai_screen_model",
]
APP_BELOW_CLIENTS = PLATFORM + ["app/model"] + APP_PORTS
EXTENSION_FLOW_KEY = [
    "extension/netfilter/packet_headers", "extension/netfilter/netlink_messages", "extension/netfilter/flow_key",
]
# The main thread's executor stands apart from the rest of the core's bridge,
# so that the screens may post to it without reaching the core client.
APP_BRIDGE = ["app/bridge", "app/bridge/executor"]

LAYERS = {
    # Code compiled into more than one deliverable: nothing above it.
    "shared/base": [],
    "schema": ["shared/base", "platform/log"],  # protobuf's own complaints go to the log
    "shared/*": SHARED,
    # Our stand-ins for operating-system services.
    "platform/log": ["shared/base"],
    "platform/*": PLATFORM,
    # The core: components over the domain records, the engine over them,
    # the C interface on top; its header is all the application may see.
    "core/json": ["shared/base"],
    "core/schema": CORE_BASE,
    "core/catalog": CORE_BASE + ["core/json"],
    "core/records": CORE_BASE + ["core/json", "core/schema"],
    "core/ai": CORE_BASE + ["core/json", "core/records", "core/schema", "core/catalog"],
    "core/store": CORE_BASE + ["core/json", "core/records", "core/schema", "core/ai"],
    "core/risk": CORE_BASE + ["core/schema", "core/catalog"],
    "core/normalize": CORE_BASE + ["core/schema"],
    "core/identity": CORE_BASE + ["core/schema"],
    "core/flow": CORE_BASE + ["core/schema"],
    "core/baseline": CORE_BASE + ["core/schema"],
    "core/correlation": CORE_BASE + ["core/schema", "core/risk"],
    "core/geoip": CORE_BASE,
    # The request and reply codecs, which the engine speaks, sit below it in
    # the interface's folder.
    "core/interface/core_error": SHARED,
    "core/interface/reply_codecs": CORE_COMPONENTS + CORE_CODECS,
    "core/interface/request_codecs": CORE_COMPONENTS + ["core/interface/core_error"],
    "core/engine": CORE_COMPONENTS + CORE_CODECS,
    "core/interface": CORE_COMPONENTS + CORE_CODECS + ["core/engine", "core/interface/include"],
    "core/interface/include": [],
    # The network-filter daemon and the inventory helper. A flow's key and
    # the records it is read from sit below its folders; attribution (which
    # process sent a flow) below the filter host, over the kernel program's
    # records and the key alone.
    "extension/netfilter/packet_headers": PLATFORM,
    "extension/netfilter/netlink_messages": [],
    "extension/netfilter/flow_key": PLATFORM + ["extension/netfilter/packet_headers"],
    "extension/netfilter/netns_fixture": PLATFORM,
    "extension/attribution": PLATFORM + EXTENSION_FLOW_KEY + ["extension/kernel_filter", "extension/netfilter/netns_fixture"],
    "extension/*": PLATFORM + ["extension/*"] + EXTENSION_FLOW_KEY + ["extension/netfilter/netns_fixture"],
    "helper": PLATFORM,
    # The application: clients of the daemon, the helper and the network,
    # the AI client, the view model over the core's bridge and the interfaces
    # it owns, which the clients implement; the screens over the view model;
    # the window's program on top, which builds the view model from the real
    # clients.
    "app/model": ["shared/base"],
    "app/viewmodel/network_flow_providing": ["app/model", "schema"],
    "app/viewmodel/finding_alerting": ["app/model", "schema"],
    "app/viewmodel/ai_coordinating": [],
    "app/viewmodel/ai_screen_model": ["schema"],
    "app/bridge/executor": SHARED,
    "app/bridge": SHARED + ["platform/log", "app/model", "core/interface/include", "app/bridge/executor"],
    "app/clients": APP_BELOW_CLIENTS + ["app/clients"],
    "app/ai": APP_BELOW_CLIENTS + APP_BRIDGE,
    "app/viewmodel": APP_BELOW_CLIENTS + APP_BRIDGE,
    # Each screen's view of the view model: over the view model, below the screens.
    "app/viewmodel/screens": APP_BELOW_CLIENTS + ["app/bridge/executor", "app/viewmodel"],
    # The screens reach the core and the clients only through the view model.
    "app/ui": APP_BELOW_CLIENTS + ["app/bridge/executor", "app/viewmodel", "app/viewmodel/screens", "app/ui/testing"],
    "app/ui/program": APP_BELOW_CLIENTS + APP_BRIDGE + ["app/clients", "app/ai", "app/viewmodel", "app/ui"],
    # Test support and the gallery build the real AI client for the screens;
    # the fixtures explain destinations with the core's own snapshot code.
    "app/ui/testing": APP_BELOW_CLIENTS + APP_BRIDGE + ["app/viewmodel", "app/ai", "app/ui", "core/schema"],
    "app/ui/gallery": APP_BELOW_CLIENTS + APP_BRIDGE + ["app/viewmodel", "app/ai", "app/ui", "app/ui/testing"],
    # Benchmarks and the end-to-end scenes measure and drive anything.
    "bench": ["*"],
    "e2e": ["*"],
    "tools": ["*"],
}

# Includes that run the wrong way today and are yet to be mended, each
# (file, included path). One that no longer occurs is an error too, so the
# list only shrinks.
KNOWN_EXCEPTIONS = {
    # The identity sources look programs up in the reference catalog
    # directly instead of through the core's C interface.
    ("app/clients/extension/system_identity_sources.h", "core/catalog/public_catalog.h"),
    ("app/clients/extension/system_identity_sources_test.cpp", "core/catalog/public_catalog.h"),
}
# Folder cycles yet to be broken; as with the exceptions, one that no longer
# occurs is an error, so the list only shrinks.
KNOWN_CYCLES = []

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
HEADER_SUFFIXES = (".h", ".hpp")
# The CMake calls that declare a target's headers, and the comments around them.
HEADER_LISTS = re.compile(r'\b(?:nolt_headers|nolt_add_test_support)\s*\(([^)]*)\)')
CMAKE_COMMENT = re.compile(r'#[^\n]*')
SOURCE_ROOT = "${PROJECT_SOURCE_DIR}/"
# A program's source that lives in another folder (bench/) than the
# CMakeLists.txt that declares the program.
FOREIGN_SOURCE = re.compile(r'\$\{PROJECT_SOURCE_DIR\}/([\w./-]+\.(?:cpp|cc|c))\b')
SKIPPED_FOLDERS = {"build", "testdata", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TEST_CODE = re.compile(r'(_test|_fuzz|_bench|_probe|_test_peer|_test_client)\.(cpp|cc|c)$')
TEST_SUPPORT = re.compile(r'(^|_)(test_support|test_util|fakes|fixture|samples|scene|testing)\.(h|cpp)$')
# Made by the build: Qt's moc, BPF skeletons.
GENERATED = (".moc", ".skel.h")


def is_test_support(path):
    return "/testing/" in path or bool(TEST_SUPPORT.search(os.path.basename(path)))


def may_use_test_support(path):
    top = path.split("/", 1)[0]
    return (top in ("bench", "e2e", "tools") or "/gallery/" in path or "/testing/" in path
            or bool(TEST_CODE.search(path)) or is_test_support(path))


def key_matches(key, path):
    """Whether `key` names `path`'s folder or file stem; returns the concrete unit."""
    key_parts = key.split("/")
    parts = path.split("/")
    if len(parts) < len(key_parts):
        return None
    concrete = []
    for i, k in enumerate(key_parts):
        p = parts[i]
        last = i == len(key_parts) - 1
        if k == "*":
            if last and len(parts) == i + 1:
                return None  # a file directly in the parent folder
            concrete.append(p)
        elif p == k:
            concrete.append(p)
        elif last and len(parts) == i + 1 and re.fullmatch(re.escape(k) + r'\.[a-z]+', p):
            concrete.append(k)
        else:
            return None
    if len(parts) == len(key_parts) and "." not in parts[-1]:
        return None
    return "/".join(concrete)


def unit_of(path):
    """Returns (key, concrete unit) of `path`, or (None, top folder)."""
    best = None
    for key in LAYERS:
        concrete = key_matches(key, path)
        if concrete is not None and (best is None or len(key) > len(best[0])
                                     or (len(key) == len(best[0]) and "*" not in key)):
            best = (key, concrete)
    return best if best else (None, path.split("/", 1)[0])


def unit_matches(pattern, unit):
    a, b = pattern.split("/"), unit.split("/")
    return pattern == "*" or (len(a) == len(b) and all(x in ("*", y) for x, y in zip(a, b)))


def allowed(src_key, src_unit, dst_key, dst_unit):
    if src_unit == dst_unit:
        return True
    return any(unit_matches(p, dst_key) or unit_matches(p, dst_unit) for p in LAYERS.get(src_key, []))


def resolve(root, source, name):
    """The repository path an include names, or None when it names nothing of ours."""
    here = os.path.dirname(source)
    if "/" not in name and os.path.isfile(os.path.join(root, here, name)):
        return os.path.join(here, name)
    if os.path.isfile(os.path.join(root, name)):
        return name
    if name.startswith("nolt/"):
        return "schema/" + name  # generated from schema/nolt/**/*.proto
    if name == "nolt_core.h":
        return "core/interface/include/nolt_core.h"
    return None


def tree_files(root, wanted):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".") and d not in SKIPPED_FOLDERS
                               and not d.startswith("build"))
        for f in sorted(files):
            if wanted(f):
                yield os.path.relpath(os.path.join(folder, f), root)


def source_files(root):
    return tree_files(root, lambda f: f.endswith(SOURCE_SUFFIXES))


def declared_headers(root):
    """Maps each header a target declares to [(CMakeLists.txt, target, private)], one per
    declaration, and each source declared by a folder other than its own to that folder;
    also gives the headers of test-support targets."""
    declared = {}
    programs = {}
    test_headers = set()
    for cmake in tree_files(root, lambda f: f == "CMakeLists.txt"):
        folder = os.path.dirname(cmake)
        with open(os.path.join(root, cmake), encoding="utf-8", errors="replace") as f:
            text = CMAKE_COMMENT.sub("", f.read())
        for source in FOREIGN_SOURCE.finditer(text):
            programs[os.path.normpath(source.group(1))] = folder
        for call in HEADER_LISTS.finditer(text):
            words = call.group(1).split()
            target, private = (words[0] if words else "?"), False
            support = call.group(0).startswith("nolt_add_test_support") or target.endswith(("_testing", "_fakes"))
            for word in words[1:]:
                if word in ("PUBLIC", "PRIVATE", "INTERFACE", "HEADERS", "LIBS"):
                    private = word == "PRIVATE"
                if not word.endswith(HEADER_SUFFIXES):
                    continue
                if word.startswith(SOURCE_ROOT):
                    header = os.path.normpath(word[len(SOURCE_ROOT):])
                else:
                    header = os.path.normpath(os.path.join(folder, word))
                declared.setdefault(header, []).append((cmake, target, private))
                if support:
                    test_headers.add(header)
    return declared, programs, test_headers


def find_cycles(edges):
    """Strongly connected components of more than one unit (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.add(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(component)

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def check(root):
    problems = []
    edges = {}
    witness = {}
    seen_exceptions = set()
    declared, programs, test_headers = declared_headers(root)
    files = 0
    includes = 0
    for path in source_files(root):
        files += 1
        src_key, src_unit = unit_of(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                if name.endswith(GENERATED):
                    continue
                includes += 1
                where = f"{path}:{number}"
                target = resolve(root, path, name)
                if target is None:
                    problems.append(f'{where}: include "{name}" names no file of the tree')
                    continue
                dst_key, dst_unit = unit_of(target)
                testing = may_use_test_support(path)
                # Tests stand on top of their own folder: their edges make no cycle.
                if src_unit != dst_unit and not testing:
                    edges.setdefault(src_unit, set()).add(dst_unit)
                    witness.setdefault((src_unit, dst_unit), where)
                if (path, target) in KNOWN_EXCEPTIONS:
                    seen_exceptions.add((path, target))
                    continue
                if src_key is None:
                    problems.append(f'{where}: {path} belongs to no unit of the layering table')
                elif dst_key is None:
                    problems.append(f'{where}: include "{name}" reaches {dst_unit}, which the layering table lacks')
                elif not allowed(src_key, src_unit, dst_key, dst_unit):
                    problems.append(f'{where}: include "{name}": {src_unit} may not use {dst_unit}')
                if (is_test_support(target) or target in test_headers) and not testing:
                    problems.append(f'{where}: include "{name}": test support outside the tests')
                # Generated headers (protobuf's) come with the target that generates them.
                # A program sees the headers of the folder that declares it.
                # What a public header includes, its users include too.
                exported = any(not private for _, _, private in declared.get(path, []))
                elsewhere = exported or os.path.dirname(target) not in (os.path.dirname(path), programs.get(path))
                if (target.endswith(HEADER_SUFFIXES) and target not in declared and elsewhere
                        and os.path.isfile(os.path.join(root, target))):
                    problems.append(f'{where}: include "{name}": {target} belongs to no target; '
                                    "declare it with nolt_headers")
                owners = declared.get(target, [])
                if elsewhere and len(owners) == 1 and owners[0][2]:
                    problems.append(f'{where}: include "{name}": a private header of {owners[0][1]}')
    for header, owners in sorted(declared.items()):
        if len(owners) > 1:
            problems.append(f"{header}: declared by more than one target "
                            f"({', '.join(f'{t} in {c}' for c, t, _ in owners)})")
    for path, target in sorted(KNOWN_EXCEPTIONS - seen_exceptions):
        if os.path.isfile(os.path.join(root, path)):
            problems.append(f'{path}: the known exception for "{target}" no longer occurs; drop it from the list')
    cycles = find_cycles(edges)
    for known in KNOWN_CYCLES:
        if not any(cycle == known for cycle in cycles):
            problems.append(f"the known folder cycle {' <-> '.join(sorted(known))} no longer occurs; "
                            "drop it from the list")
    for cycle in cycles:
        if any(cycle == known for known in KNOWN_CYCLES):
            continue
        units = sorted(cycle)
        shown = [f"{a} -> {b} ({witness[(a, b)]})" for a in units for b in units if (a, b) in witness]
        problems.append("folders include each other: " + "; ".join(shown))
    return problems, files, includes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the tree to check (default: this repository)")
    args = parser.parse_args()
    problems, files, includes = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} offence(s) in {files} files", file=sys.stderr)
        return 1
    print(f"layering: {includes} includes in {files} files follow the table "
          f"({len(KNOWN_EXCEPTIONS)} known exceptions, {len(KNOWN_CYCLES)} known folder cycles)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
