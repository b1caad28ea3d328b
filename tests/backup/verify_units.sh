#!/usr/bin/env bash
# Verifies systemd units with systemd-analyze (skipped where it is missing), on copies in a scratch
# directory: nothing needs to be installed. Each --program INSTALLED=ACTUAL points the units'
# `ExecStart=INSTALLED` line at ACTUAL (the source tree's or an unpacked package's file), and a
# unit must have that line. Each --man-page is where the units' man: links are looked up.
# A unit's unknown or misspelt setting is only a warning to systemd-analyze, so any line it
# prints about these units fails the check too.
#
# Usage: verify_units.sh [--program INSTALLED=ACTUAL]... [--man-page FILE]... UNIT_FILE...
set -euo pipefail

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-units.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/units" "$work/man"

programs=()
while [ $# -gt 0 ]; do
    case $1 in
        --program) programs+=("$2"); shift 2 ;;
        --man-page)  # quorix.1 or quorix.1.gz goes to man1/
            section=$(basename "$2" .gz); section=${section##*.}
            mkdir -p "$work/man/man$section"
            cp "$2" "$work/man/man$section/"
            shift 2 ;;
        *) break ;;
    esac
done
names=()
for unit in "$@"; do
    cp "$unit" "$work/units/"
    names+=("$(basename "$unit")")
done

for program in "${programs[@]}"; do
    installed=${program%%=*} actual=${program#*=}
    if ! grep -lxF "ExecStart=$installed" "$work"/units/* >/dev/null; then
        echo "FAIL: no unit starts $installed"
        exit 1
    fi
    sed -i "s|^ExecStart=$installed\$|ExecStart=$actual|" "$work"/units/*
done

status=0
out=$(cd "$work/units" && MANPATH=$work/man systemd-analyze verify "${names[@]}" 2>&1) || status=$?
if [ "$status" -ne 0 ] || grep -F "${names[@]/#/-e}" <<<"$out" >/dev/null; then
    echo "FAIL: systemd-analyze verify ($status): $out"
    exit 1
fi
echo "ok   systemd-analyze verify ${names[*]}"
