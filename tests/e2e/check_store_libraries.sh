#!/usr/bin/env bash
# The server with its default SQLite store maps no libpq: neither the program nor any library it
# needs needs libpq. The PostgreSQL store's module, which the server loads only for
# QUORIX_DATABASE_URL, does, and exports nothing but its entry point (all else in it is hidden,
# so nothing in it can stand in for the server's own code).
#
# Usage: check_store_libraries.sh SERVER MODULE
set -euo pipefail
server=$1
module=$2

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

server_needs=$(needed "$server")
[ -n "$server_needs" ] || fail "readelf found no NEEDED entry in $server"
if grep '^libpq' <<<"$server_needs" >/dev/null; then fail "$server needs libpq: $server_needs"; fi
if ldd "$server" | grep 'libpq' >/dev/null; then fail "$server loads libpq through: $(ldd "$server")"; fi

grep -x 'libpq.so.5' <<<"$(needed "$module")" >/dev/null || fail "$module does not need libpq.so.5: $(needed "$module")"
exported=$(nm -D --defined-only "$module" | awk '{ print $3 }')
[ "$exported" = quorix_open_postgres_store ] || fail "$module exports more than its entry point: $exported"

[ "$failures" -eq 0 ] || exit 1
echo "ok: $(basename "$server") needs no libpq; $(basename "$module") needs libpq.so.5 and exports only its entry point"
