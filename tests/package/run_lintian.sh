#!/usr/bin/env bash
# Runs lintian on every package of `make package`: no error and no warning may remain
# (informational tags are shown, not counted).
#
# Usage: run_lintian.sh PACKAGE_DIR
set -euo pipefail
shopt -s nullglob

debs=("$1"/*.deb)
if [ "${#debs[@]}" -eq 0 ]; then
    echo "SKIP: no packages in $1 (run 'make package')"
    exit 77
fi
lintian --fail-on error,warning --display-info "${debs[@]}"
echo "lintian: no error or warning in ${#debs[@]} packages"
