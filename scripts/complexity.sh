#!/usr/bin/env bash
# The most complex functions of the server and the domain library by pmccabe (which
# `scripts/install-deps.sh bench` installs): modified and traditional McCabe complexity,
# statements, first line, lines, then file(line): function. pmccabe knows C++ from before 2011
# and quietly skips the rest of a file at a nested namespace (`namespace a::b {`), `noexcept` or
# an attribute, and reads a digit separator (`60'000`) as a character literal that runs on,
# folding the functions after it into one; so it reads copies with those spelled in a form it
# parses.
#   bash scripts/complexity.sh [COUNT]    (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-10}
if ! command -v pmccabe >/dev/null; then
    echo "complexity.sh: pmccabe not found; run 'bash scripts/install-deps.sh bench'" >&2
    exit 2
fi

copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
mapfile -t files < <(find src cli_common/src -name '*.cpp' -o -name '*.hpp' | sort)
for file in "${files[@]}"; do
    mkdir -p "$copies/$(dirname "$file")"
    sed -E 's/^namespace ([A-Za-z_]+::)*([A-Za-z_]+) \{/namespace \2 {/; s/\bnoexcept\b//g; s/\[\[[a-z_]+\]\]//g; s/([0-9])\x27([0-9])/\1\2/g' \
        "$file" > "$copies/$file"
done
(cd "$copies" && pmccabe "${files[@]}") | sort -k1,1nr -k2,2nr | head -n "$count"
