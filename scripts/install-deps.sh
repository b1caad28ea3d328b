#!/usr/bin/env bash
# Installs the Debian packages needed to build and test quorix.
# Runs apt-get only when something is missing, and updates the package lists once.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libsqlite3-dev libcrypto++-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-yaml python3-jsonschema
)
# Extra sets, asked for by name: `install-deps.sh bench fuzz`.
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(wrk util-linux sqlite3) ;;
    fuzz)  packages+=(clang-14 libclang-rt-14-dev) ;;
    package) packages+=(dpkg-dev binutils curl lintian) ;;
    *) echo "install-deps.sh: unknown set '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
