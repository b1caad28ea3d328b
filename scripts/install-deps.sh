#!/usr/bin/env bash
# Installs what building and testing quorix needs: Debian packages, and for `openapi-lint` the
# pinned OpenAPI linter from npm. Installs only what is missing; apt-get updates its lists once.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost1.81-dev libsqlite3-dev libcrypto++-dev libexpected-dev
  libpq-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-yaml python3-jsonschema sqlite3
  postgresql pgbouncer
  clang-format-14 clang-tidy-14
  prometheus
)
# Extra sets, asked for by name: `install-deps.sh bench fuzz`.
openapi_lint=""
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(wrk util-linux valgrind pmccabe) ;;
    fuzz)  packages+=(clang-14 libclang-rt-14-dev) ;;
    package) packages+=(dpkg-dev binutils curl lintian) ;;
    openapi-lint) openapi_lint=yes ;;
    *) echo "install-deps.sh: unknown set '$extra'" >&2; exit 2 ;;
  esac
done
# The OpenAPI linter comes from npm (Node.js 20.19 or later): Debian's nodejs and npm only
# when no npm is there at all.
if [ "${openapi_lint:-}" = yes ] && ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -ne 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The linter's version is pinned in tools/openapi-lint (package.json and its lock file); npm ci
# installs exactly that into tools/openapi-lint/node_modules, again only when it is missing.
if [ "$openapi_lint" = yes ]; then
  lint_dir=$(cd "$(dirname "$0")/../tools/openapi-lint" && pwd)
  wanted=$(cd "$lint_dir" && node -p "require('./package.json').dependencies['@redocly/cli']")
  installed=$(cd "$lint_dir" && node -p "try { require('@redocly/cli/package.json').version } catch { '' }")
  if [ "$wanted" != "$installed" ]; then
    echo "Installing @redocly/cli $wanted into $lint_dir"
    (cd "$lint_dir" && npm ci --no-audit --no-fund)
  fi
fi
