#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format 14 makes of it under
# .clang-format; prints the places. `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$clang_format" >/dev/null; then
    echo "check-format.sh: $clang_format not found; run 'bash scripts/install-deps.sh'" >&2
    exit 77
fi
# The committed files (every file of the tree when it is not a git checkout).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
else
    mapfile -t files < <(find cli_common src tests bench fuzz cmake -name '*.cpp' -o -name '*.hpp')
fi
if [ "${1:-}" = --fix ]; then
    exec "$clang_format" -i "${files[@]}"
fi
exec "$clang_format" --dry-run --Werror "${files[@]}"
