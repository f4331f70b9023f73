#!/usr/bin/env python3
"""Writes catalog.json from the list files beside it.

Checks every list by the rules the catalog applies when it loads the document,
drops the public domains that the catalog would drop (not their own
registrable domain, or sensitive) and prints each drop. Fails on anything the
catalog would refuse outright. With --check, compares instead of writing and
fails when catalog.json is out of date.
"""

import base64
import hashlib
import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
OUTPUT = HERE / "catalog.json"

APP_CATEGORIES = {"office", "unknown", "browser", "utility", "developer", "remote_access", "communication"}
DOMAIN_CATEGORIES = {"cdn", "cloud_storage", "file_transfer", "other", "paste", "tunnel", "webhook"}
LABEL = re.compile(r"^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$")
IDENTIFIER = re.compile(r"^[A-Za-z0-9.-]+$")
TEAM = re.compile(r"^[A-Z0-9]{10}$")
# Debian packages sit on Linux beside their macOS applications. A packaged
# program's team is the first ten base32 characters of the SHA-256 of the
# origin of the archive it comes from, as the code-signing layer derives it.
DEBIAN_ORIGIN = "Debian"


def team_of(voucher):
    return base64.b32encode(hashlib.sha256(voucher.encode("utf-8")).digest()).decode("ascii")[:10]


def fail(message):
    sys.exit(f"generate_catalog: {message}")


def lines(name):
    out = []
    for raw in (HERE / name).read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if line and not line.startswith("#"):
            out.append(line)
    return out


def check_sorted_unique(name, items):
    if items != sorted(set(items)):
        fail(f"{name} must be sorted and free of repeats")


def is_host_name(name):
    if not name or len(name) > 253:
        return False
    if re.fullmatch(r"[0-9.]+", name) and len(name.split(".")) == 4:
        return False
    return all(LABEL.match(label) for label in name.split("."))


def suffix_rules():
    normal, wildcard, exception = set(), set(), set()
    for raw in (HERE / "public_suffix_list.dat").read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if not line or line.startswith("//"):
            continue
        try:
            line.encode("ascii")
        except UnicodeEncodeError:
            continue  # only ever matches names with xn-- labels, which the lists do not hold
        line = line.lower()
        if line.startswith("!"):
            exception.add(line[1:])
        elif line.startswith("*."):
            wildcard.add(line[2:])
        else:
            normal.add(line)
    return normal, wildcard, exception


def registrable_domain(name, rules):
    normal, wildcard, exception = rules
    labels = name.split(".")
    n = len(labels)
    if n < 2:
        return None
    c = 0
    if name in exception:
        c = n - 1
    else:
        if name in normal:
            c = n
        for i in range(1, n):
            s = ".".join(labels[i:])
            if s in exception:
                c = n - i - 1
                break
            if s in normal:
                c = max(c, n - i)
            if s in wildcard:
                c = max(c, n - i + 1)
    if c == 0 or c >= n:
        return None
    return ".".join(labels[n - c - 1:])


def is_sensitive(text, domains, patterns):
    parts = text.split(".")
    if any(".".join(parts[i:]) in domains for i in range(len(parts))):
        return True
    return any(p in text for p in patterns)


def label_ok(label):
    if not 1 <= len(label.encode("utf-8")) <= 253:
        return False
    return not any(ch in "<>" or ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F for ch in label)


def applications():
    rows, pairs = [], set()
    source = lines("applications.tsv")
    keys = [tuple(r.split("\t")[:2]) for r in source]
    if keys != sorted(keys):
        fail("applications.tsv must be sorted by bundle id and team id")
    for number, line in enumerate(source, 1):
        fields = line.split("\t")
        if len(fields) != 8:
            fail(f"applications.tsv row {number}: expected 8 tab-separated fields, got {len(fields)}")
        bundle_id, team_id, label, vendor, category, sensitive, prefixes, ports = fields
        prefixes = prefix_list(prefixes)
        ports = [] if ports == "-" else [int(p) for p in ports.split(",")]
        vendor = "" if vendor == "-" else vendor
        problems = []
        if not IDENTIFIER.match(bundle_id):
            problems.append("bundle id")
        if not TEAM.match(team_id):
            problems.append("team id")
        if not label_ok(label):
            problems.append("label")
        if len(vendor.encode("utf-8")) > 64:
            problems.append("vendor")
        if category not in APP_CATEGORIES:
            problems.append("category")
        if sensitive not in ("true", "false"):
            problems.append("sensitive")
        if not prefixes_ok(prefixes):
            problems.append("launch-label prefixes")
        if len(ports) > 64 or any(not 1 <= p <= 65535 for p in ports):
            problems.append("usual ports")
        if (bundle_id, team_id) in pairs:
            problems.append("repeated bundle id and team id")
        if problems:
            fail(f"applications.tsv row {number} ({bundle_id}): bad {', '.join(problems)}")
        pairs.add((bundle_id, team_id))
        row = {"bundle_id": bundle_id, "team_id": team_id, "label": label}
        if vendor:
            row["vendor"] = vendor
        row["category"] = category
        row["sensitive"] = sensitive == "true"
        if prefixes:
            row["launch_label_prefixes"] = prefixes
        if ports:
            row["usual_ports"] = ports
        rows.append(row)
    return debian_rows(rows)


def prefix_list(text):
    return [] if text == "-" else text.split(",")


def prefixes_ok(prefixes):
    return len(prefixes) <= 8 and all(
        1 <= len(p) <= 128 and IDENTIFIER.match(p) and p.endswith(".") for p in prefixes
    )


def debian_rows(rows):
    """Adds, right after each application that Debian packages, the package's row."""
    source = lines("debian_packages.tsv")
    keys = [r.split("\t")[0] for r in source]
    if keys != sorted(set(keys)):
        fail("debian_packages.tsv must be sorted by bundle id and free of repeats")
    packages = {}
    for number, line in enumerate(source, 1):
        fields = line.split("\t")
        if len(fields) != 3:
            fail(f"debian_packages.tsv row {number}: expected 3 tab-separated fields, got {len(fields)}")
        bundle_id, package, prefixes = fields
        prefixes = prefix_list(prefixes)
        if not re.fullmatch(r"[a-z0-9][a-z0-9.-]+", package) or not prefixes_ok(prefixes):
            fail(f"debian_packages.tsv row {number} ({bundle_id}): bad package name or launch-label prefixes")
        packages[bundle_id] = (package, prefixes)
    team = team_of(DEBIAN_ORIGIN)
    pairs = {(r["bundle_id"], r["team_id"]) for r in rows}
    out = []
    for row in rows:
        out.append(row)
        if row["bundle_id"] not in packages:
            continue
        package, prefixes = packages.pop(row["bundle_id"])
        if (package, team) in pairs:
            fail(f"debian_packages.tsv: {package} repeats a row")
        pairs.add((package, team))
        linux = {k: v for k, v in row.items() if k != "launch_label_prefixes"}
        linux["bundle_id"], linux["team_id"] = package, team
        if prefixes:
            linux["launch_label_prefixes"] = prefixes
        # Keep the field order of every other row.
        out.append({k: linux[k] for k in ["bundle_id", "team_id", "label", "vendor", "category", "sensitive",
                                          "launch_label_prefixes", "usual_ports"] if k in linux})
    if packages:
        fail(f"debian_packages.tsv names applications the catalog lacks: {', '.join(sorted(packages))}")
    return out


def main():
    check = sys.argv[1:] == ["--check"]
    version = lines("version.txt")
    if len(version) != 1 or not 1 <= len(version[0].encode("utf-8")) <= 64:
        fail("version.txt must hold one line of 1 to 64 bytes")

    sensitive_domains = lines("sensitive_domains.txt")
    check_sorted_unique("sensitive_domains.txt", sensitive_domains)
    for d in sensitive_domains:
        if not is_host_name(d):
            fail(f"sensitive_domains.txt: {d!r} is not a normalised host name")
    patterns = lines("sensitive_patterns.txt")
    if len(patterns) != len(set(patterns)) or any(p != p.lower() or not p for p in patterns):
        fail("sensitive_patterns.txt: entries must be non-empty, lower case and not repeated")

    rules = suffix_rules()
    public_domains = lines("public_domains.txt")
    check_sorted_unique("public_domains.txt", public_domains)
    kept, dropped = [], []
    for d in public_domains:
        if not is_host_name(d):
            dropped.append((d, "not a normalised host name"))
        elif registrable_domain(d, rules) != d:
            dropped.append((d, f"registrable domain is {registrable_domain(d, rules)}"))
        elif is_sensitive(d, set(sensitive_domains), patterns):
            dropped.append((d, "sensitive"))
        else:
            kept.append(d)

    categories = {}
    source = lines("domain_categories.tsv")
    check_sorted_unique("domain_categories.tsv", source)
    for line in source:
        domain, category = line.split("\t")
        if not is_host_name(domain) or category not in DOMAIN_CATEGORIES:
            fail(f"domain_categories.tsv: bad entry {line!r}")
        categories[domain] = category

    document = {
        "version": version[0],
        "public_domains": kept,
        "applications": applications(),
        "sensitive_domains": sensitive_domains,
        "domain_categories": categories,
        "provenance": json.loads((HERE / "provenance.json").read_text(encoding="utf-8")),
        "sensitive_patterns": patterns,
    }
    text = json.dumps(document, ensure_ascii=False, indent=1) + "\n"

    for d, why in dropped:
        print(f"dropped public domain {d}: {why}")
    print(
        f"catalog {version[0]}: {len(kept)} public domains ({len(dropped)} dropped), "
        f"{len(document['applications'])} applications, {len(sensitive_domains)} sensitive domains, "
        f"{len(patterns)} sensitive patterns, {len(categories)} domain categories"
    )
    if check:
        if not OUTPUT.exists() or OUTPUT.read_text(encoding="utf-8") != text:
            fail("catalog.json is out of date: run core/catalog/data/generate_catalog.py")
        return
    OUTPUT.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
