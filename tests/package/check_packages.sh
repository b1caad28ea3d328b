#!/usr/bin/env bash
# Checks the Debian packages that `make package` builds, without installing them: unpacks both
# into a temporary root, runs the server binary from there, verifies the systemd unit, and builds
# a small CMake project outside the source tree against the unpacked library.
#
# Usage: check_packages.sh PACKAGE_DIR VERSION CONSUMER_SOURCE_DIR
# Exits 77 (skipped) when the packages of VERSION have not been built.
set -euo pipefail

package_dir=$1
version=$2
consumer_src=$3

server_deb=$(compgen -G "$package_dir/quorix_${version}_*.deb" | head -n 1 || true)
library_deb=$(compgen -G "$package_dir/libcli-common-dev_${version}_*.deb" | head -n 1 || true)
if [ -z "$server_deb" ] || [ -z "$library_deb" ]; then
    echo "SKIP: no packages of version $version in $package_dir (run 'make package')"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }

# --- package metadata ---------------------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$server_deb" Package)" = quorix ] || fail "server package name"
[ "$(field "$library_deb" Package)" = libcli-common-dev ] || fail "library package name"
[ "$(field "$server_deb" Version)" = "$version" ] || fail "server package version"
case "$(field "$server_deb" Depends)" in
    *libc6*) pass "quorix depends on the shared libraries it links ($(field "$server_deb" Depends))" ;;
    *) fail "quorix lacks shared-library dependencies: '$(field "$server_deb" Depends)'" ;;
esac
dpkg-deb --ctrl-tarfile "$server_deb" | tar -t | grep -qx './conffiles' || fail "no conffiles"
dpkg-deb -I "$server_deb" conffiles | grep -qx '/etc/default/quorix' \
    || fail "/etc/default/quorix is not a conffile"
for script in postinst prerm postrm; do
    dpkg-deb -I "$server_deb" "$script" | grep -q 'quorix.service' || fail "$script does not handle the unit"
done

# --- contents -------------------------------------------------------------------------------------
dpkg-deb -x "$server_deb" "$root"
dpkg-deb -x "$library_deb" "$root"
for path in usr/bin/quorix usr/share/man/man1/quorix.1.gz lib/systemd/system/quorix.service \
            etc/default/quorix usr/include/cli_common/models/role.hpp \
            usr/include/cli_common/models/description.hpp; do
    [ -e "$root/$path" ] || fail "missing /$path"
done
config=$(find "$root/usr" -name 'cli_commonConfig.cmake' -o -name 'cli_common-config.cmake' | head -n 1)
[ -n "$config" ] || fail "no CMake package configuration for cli_common"
archive=$(find "$root/usr" -name 'libcli_common.a' | head -n 1)
[ -n "$archive" ] || fail "no static library libcli_common.a"
if dpkg-deb -c "$library_deb" | grep -q 'usr/bin/'; then fail "the library package ships programs"; fi
if dpkg-deb -c "$server_deb" | grep -q 'usr/include/'; then fail "the server package ships headers"; fi

# The defaults the unit reads.
grep -qx 'HOST=127.0.0.1' "$root/etc/default/quorix" || fail "environment file lacks HOST=127.0.0.1"
grep -qx 'PORT=3030' "$root/etc/default/quorix" || fail "environment file lacks PORT=3030"

# --- the binary -----------------------------------------------------------------------------------
server=$root/usr/bin/quorix
if [ -x "$server" ]; then
    version_line=$(env -u HOST -u PORT -u DB_PATH "$server" --version)
    if [ "$version_line" = "quorix $version" ]; then pass "--version: $version_line"
    else fail "--version printed '$version_line'"; fi
    help=$(cd "$work" && env -u HOST -u PORT -u DB_PATH "$server" --help)
    if grep -q '^Usage: quorix \[OPTIONS\]$' <<<"$help"; then pass "--help shows the usage line"
    else fail "--help lacks the usage line: $help"; fi
    [ ! -e "$work/app.db" ] || fail "--help created a database"
    # The man page documents every option of the help screen.
    manual=$(zcat "$root/usr/share/man/man1/quorix.1.gz")
    while read -r option; do
        roff_option=${option//-/\\\\-}
        grep -q -- "$roff_option" <<<"$manual" || fail "man page lacks $option"
    done < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
    if command -v man >/dev/null; then
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/quorix.1.gz" 2>&1 >/dev/null)
        if [ -z "$warnings" ]; then pass "man page renders without warnings"
        else fail "man page warnings: $warnings"; fi
    fi

    # Serve with the packaged defaults (port swapped for a free one) and ask for the health check.
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    (
        set -a
        # shellcheck disable=SC1091
        . "$root/etc/default/quorix"
        PORT=$port DB_PATH=$work/app.db exec "$server"
    ) >"$work/stdout" 2>"$work/stderr" &
    server_pid=$!
    for _ in $(seq 50); do
        grep -q 'Server running' "$work/stdout" && break
        sleep 0.1
    done
    answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/health" || true)
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    [ "$(cat "$work/stdout")" = "Server running on http://127.0.0.1:$port" ] \
        || fail "announcement: $(cat "$work/stdout") $(cat "$work/stderr")"
    if [ "$answer" = '{"message":"OK"}' ]; then pass "unpacked server answers /health"
    else fail "/health answered '$answer'"; fi
    [ -f "$work/app.db" ] || fail "the server created no database at DB_PATH"
fi

# --- the systemd unit -----------------------------------------------------------------------------
unit=$root/lib/systemd/system/quorix.service
for setting in 'DynamicUser=yes' 'StateDirectory=quorix' 'Environment=DB_PATH=/var/lib/quorix/app.db' \
               'EnvironmentFile=-/etc/default/quorix' 'Restart=on-failure' 'NoNewPrivileges=yes' \
               'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
               'RestrictAddressFamilies=AF_INET AF_INET6' 'ExecStart=/usr/bin/quorix'; do
    grep -qxF "$setting" "$unit" || fail "unit lacks '$setting'"
done
if command -v systemd-analyze >/dev/null; then
    # Verify a copy that starts the unpacked binary, since nothing is installed under /usr/bin.
    mkdir -p "$work/unit"
    sed "s|^ExecStart=/usr/bin/quorix|ExecStart=$server|" "$unit" >"$work/unit/quorix.service"
    if out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/quorix.service" 2>&1); then
        pass "systemd-analyze verify"
    else
        fail "systemd-analyze verify: $out"
    fi
else
    echo "note systemd-analyze not present: unit not verified"
fi

# --- the library from another project -------------------------------------------------------------
consumer_build=$work/consumer-build
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if cmake -S "$consumer_src" -B "$consumer_build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
        >"$work/consumer.log" 2>&1 \
   && cmake --build "$consumer_build" -j 2 >>"$work/consumer.log" 2>&1; then
    grep -q "Found cli_common in $root/usr" "$work/consumer.log" \
        || fail "find_package(cli_common) did not take the unpacked package: $(cat "$work/consumer.log")"
    output=$("$consumer_build/consumer")
    expected=$'MINT_ADMIN_ROLE\nRevoke role \'BURN_ADMIN_ROLE\' from account 0x01\nInvalid role: invalid variant: ADMIN'
    if [ "$output" = "$expected" ]; then pass "a project outside the tree links cli_common::cli_common"
    else fail "consumer printed: $output"; fi
else
    fail "consumer project did not build: $(cat "$work/consumer.log")"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all package checks passed"
