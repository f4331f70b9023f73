#!/usr/bin/env bash
# Replaces the embedded copy of the Public Suffix List with the one from the
# installed Debian `publicsuffix` package and records the package version in
# the licence note. Nothing is downloaded.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_list=/usr/share/publicsuffix/public_suffix_list.dat

if [ ! -r "$source_list" ]; then
  echo "missing $source_list: install the publicsuffix package" >&2
  exit 1
fi
if ! head -3 "$source_list" | grep -q 'Mozilla Public'; then
  echo "$source_list does not carry the MPL-2.0 header; refusing to copy it" >&2
  exit 1
fi

version="$(dpkg-query -W -f='${Version}' publicsuffix 2>/dev/null || echo unknown)"
cp "$source_list" "$here/public_suffix_list.dat"
sed -i "s/^as shipped by Debian's \`publicsuffix\` package (version [^,]*,/as shipped by Debian's \`publicsuffix\` package (version $version,/" \
  "$here/PUBLIC_SUFFIX_LIST.LICENSE"
echo "public_suffix_list.dat: $(wc -l <"$here/public_suffix_list.dat") lines from publicsuffix $version"
