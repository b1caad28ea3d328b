#!/usr/bin/env bash
# The source checks of `make lint`, both with clang 14: every C++ file of the project under
# .clang-format (scripts/check-format.sh), and clang-tidy's checks (.clang-tidy) on the
# translation units of the server and the domain library, taken from the compile database of a
# configured build directory (default build/release). Tests, benchmarks and fuzz targets are
# not held to clang-tidy. Fails when either check fails or its tool is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint.sh: no $build/compile_commands.json; configure first (cmake --preset release)" >&2
    exit 2
fi
if ! command -v run-clang-tidy-14 >/dev/null; then
    echo "lint.sh: run-clang-tidy-14 not found; run 'bash scripts/install-deps.sh'" >&2
    exit 2
fi

status=0
echo "clang-format:"
bash scripts/check-format.sh || status=1
echo "clang-tidy:"
run-clang-tidy-14 -quiet -j "$(nproc)" -p "$build" -clang-tidy-binary clang-tidy-14 \
    "^$PWD/(src|cli_common/src)/" || status=1
exit "$status"
