#!/usr/bin/env python3
"""Writes country_codes.json from the ISO 3166 table of the IANA time-zone
database, as Debian's tzdata package installs it. Run once when the table
changes; the output is committed and embedded into the library.

    python3 generate_country_codes.py [/usr/share/zoneinfo/iso3166.tab]
"""
import hashlib
import json
import pathlib
import sys

SOURCE = "https://data.iana.org/time-zones/tzdb/iso3166.tab"


def main() -> int:
    table = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "/usr/share/zoneinfo/iso3166.tab")
    raw = table.read_bytes()
    codes = set()
    for line in raw.decode("utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        code = line.split("\t", 1)[0]
        if len(code) != 2 or not code.isascii() or not code.isupper():
            raise SystemExit(f"unexpected code {code!r}")
        codes.add(code)
    document = {
        "source": SOURCE,
        "source_sha256": hashlib.sha256(raw).hexdigest(),
        "license": "public-domain",
        "codes": sorted(codes),
    }
    out = pathlib.Path(__file__).with_name("country_codes.json")
    out.write_text(json.dumps(document, indent=2) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
