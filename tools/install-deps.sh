#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the fuzzers and the
# benchmarks need. Idempotent: runs apt-get only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config clang-format-14 clang-tidy-14
  protobuf-compiler libprotobuf-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libsqlite3-dev
  libmaxminddb-dev zlib1g-dev liblz4-dev
  libssl-dev
  libicu-dev
  libasio-dev
  libplist-dev
  publicsuffix
  qt6-base-dev dbus-daemon
  xvfb xauth fonts-noto-cjk
  libcurl4-openssl-dev libcpp-httplib-dev
  qtkeychain-qt6-dev gnome-keyring
  libnetfilter-queue-dev libmnl-dev libcap-dev iptables iproute2
  libbpf-dev bpftool
  python3
  dpkg-dev file binutils desktop-file-utils
  # The file-activity check reads the installed window's store.
  sqlite3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
