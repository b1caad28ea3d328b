#!/usr/bin/env bash
# Checks the Debian packages that `make package` builds: installs them with dpkg into a scratch
# root (no maintainer script runs there), checks their metadata, contents and hardening, runs
# the server, the backup script and the copy to PostgreSQL from that root, verifies the systemd
# units, and builds a
# project outside the source tree against the installed library in three ways: CMake with the
# shared library, CMake with the static library inside a shared object of its own, and pkg-config.
#
# Usage: check_packages.sh PACKAGE_DIR VERSION CONSUMER_SOURCE_DIR
# Exits 77 (skipped) when the packages of VERSION have not been built.
set -euo pipefail
# Pipes below end in `grep ... >/dev/null`, not `grep -q`: grep -q stops reading at the first
# match, its writer dies of SIGPIPE, and pipefail would report that as a failure.

package_dir=$1
version=$2
consumer_src=$3

declare -A deb
for package in quorix quorix-dbgsym libcli-common0 libcli-common0-dbgsym libcli-common-dev; do
    deb[$package]=$(compgen -G "$package_dir/${package}_${version}-*_*.deb" | head -n 1 || true)
done
if [ -z "${deb[quorix]}" ]; then
    echo "SKIP: no packages of version $version in $package_dir (run 'make package')"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorix-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok   $*"; }

for package in "${!deb[@]}"; do
    [ -n "${deb[$package]}" ] || fail "no package $package"
done
[ "$failures" -eq 0 ] || exit 1

# --- package metadata -----------------------------------------------------------------------------
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
debian_version=$(field quorix Version)
case "$debian_version" in
    "$version"-[0-9]*) pass "version $debian_version" ;;
    *) fail "quorix version '$debian_version' is not $version with a Debian revision" ;;
esac
for package in "${!deb[@]}"; do
    [ "$(field "$package" Version)" = "$debian_version" ] || fail "$package has another version"
done
for package in quorix libcli-common0; do
    case "$(field $package Depends)" in
        *libc6*) pass "$package depends on the shared libraries it links ($(field $package Depends))" ;;
        *) fail "$package lacks shared-library dependencies: '$(field $package Depends)'" ;;
    esac
done
grep -E '(^|, )sqlite3( |,|$)' <<<"$(field quorix Depends)" >/dev/null \
    || fail "quorix does not depend on sqlite3, which its backup runs: $(field quorix Depends)"
grep -E '(^|, )libpq5( |,|$)' <<<"$(field quorix Depends)" >/dev/null \
    || fail "quorix does not depend on libpq5, PostgreSQL's client library: $(field quorix Depends)"
case "$(field libcli-common-dev Depends)" in
    *"libcli-common0 (= $debian_version)"*) ;;
    *) fail "libcli-common-dev does not depend on its exact run-time library: $(field libcli-common-dev Depends)" ;;
esac
for package in quorix libcli-common0; do
    [ "$(field $package-dbgsym Auto-Built-Package)" = debug-symbols ] || fail "$package-dbgsym is no debug-symbols package"
    [ "$(field $package-dbgsym Depends)" = "$package (= $debian_version)" ] || fail "$package-dbgsym depends on '$(field $package-dbgsym Depends)'"
done
dpkg-deb -I "${deb[quorix]}" conffiles | grep -x '/etc/default/quorix' >/dev/null || fail "/etc/default/quorix is not a conffile"
for script in postinst prerm postrm; do
    for unit in quorix.service quorix-backup.timer; do
        dpkg-deb -I "${deb[quorix]}" "$script" | grep -F "$unit" >/dev/null || fail "$script does not handle $unit"
    done
done
dpkg-deb -I "${deb[libcli-common0]}" shlibs | grep -x "libcli_common 0 libcli-common0 (>= $version)" >/dev/null \
    || fail "libcli-common0 has no shlibs entry for libcli_common.so.0"
dpkg-deb -I "${deb[libcli-common0]}" triggers | grep -x 'activate-noawait ldconfig' >/dev/null \
    || fail "libcli-common0 does not trigger ldconfig"
if dpkg-deb -I "${deb[libcli-common0]}" postinst >/dev/null 2>&1; then
    fail "libcli-common0 has a postinst (the ldconfig trigger is all it needs)"
fi

# --- installation into a scratch root -------------------------------------------------------------
# dpkg itself unpacks them (and so refuses files that two packages both claim); unpacking runs no
# maintainer script. Without root privileges dpkg cannot set owners: dpkg-deb -x instead.
if [ "$(id -u)" -eq 0 ]; then
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    touch "$root/var/lib/dpkg/status"
    if dpkg --root="$root" --force-depends --unpack "${deb[@]}" >"$work/dpkg.log" 2>&1; then
        pass "dpkg unpacks all five packages into a scratch root"
    else
        fail "dpkg --unpack: $(cat "$work/dpkg.log")"
    fi
    # Configuring would run the maintainer scripts; on a first installation it also moves each
    # conffile from its .dpkg-new name into place, which is all the checks below need of it.
    while read -r conffile; do
        mv "$root$conffile.dpkg-new" "$root$conffile" || fail "conffile $conffile was not unpacked"
    done < <(dpkg-deb -I "${deb[quorix]}" conffiles)
else
    echo "note not root: packages extracted with dpkg-deb -x, not installed with dpkg"
    for file in "${deb[@]}"; do dpkg-deb -x "$file" "$root"; done
fi

for path in usr/bin/quorix usr/share/man/man1/quorix.1.gz lib/systemd/system/quorix.service \
            etc/default/quorix usr/share/doc/quorix/README.md usr/share/doc/quorix/openapi.yaml \
            usr/share/doc/quorix/operations.md usr/share/doc/quorix/prometheus-alerts.yml \
            usr/libexec/quorix/quorix-backup lib/systemd/system/quorix-backup.service \
            usr/libexec/quorix/quorix-copy-to-postgres usr/lib/quorix/quorix-postgresql.so \
            lib/systemd/system/quorix-backup.timer var/backups/quorix \
            usr/include/cli_common/models/role.hpp usr/include/cli_common/models/description.hpp \
            "$libdir/libcli_common.so.0" "$libdir/libcli_common.so" "$libdir/libcli_common.a" \
            "$libdir/cmake/cli_common/cli_commonConfig.cmake" "$libdir/pkgconfig/cli_common.pc"; do
    [ -e "$root/$path" ] || fail "missing /$path"
done
for package in quorix libcli-common0 libcli-common-dev; do
    for file in copyright changelog.Debian.gz; do
        [ -f "$root/usr/share/doc/$package/$file" ] || fail "$package lacks /usr/share/doc/$package/$file"
    done
done
if dpkg-deb -c "${deb[libcli-common-dev]}" | grep 'usr/bin/' >/dev/null; then fail "the library package ships programs"; fi
if dpkg-deb -c "${deb[quorix]}" | grep 'usr/include/' >/dev/null; then fail "the server package ships headers"; fi
if dpkg-deb -c "${deb[libcli-common0]}" | grep -E 'usr/include/|\.a$|\.so$' >/dev/null; then
    fail "the run-time library package ships development files"
fi
for program in quorix-backup quorix-copy-to-postgres; do
    [ -x "$root/usr/libexec/quorix/$program" ] || fail "/usr/libexec/quorix/$program is not executable"
done
# The settings may hold a database password: root's only.
mode=$(stat -c %a "$root/etc/default/quorix" 2>/dev/null || true)
[ "$mode" = 600 ] || fail "/etc/default/quorix has mode '$mode', not 600"
# The copies are the whole database: their directory is root's only.
mode=$(stat -c %a "$root/var/backups/quorix" 2>/dev/null || true)
[ "$mode" = 700 ] || fail "/var/backups/quorix has mode '$mode', not 700"
[ "$(readlink "$root/$libdir/libcli_common.so")" = libcli_common.so.0 ] \
    || fail "libcli_common.so does not point to libcli_common.so.0"
# The include directory is exported once for each of the two targets.
includes=$(grep -c 'INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"$' \
                "$root/$libdir/cmake/cli_common/cli_commonTargets.cmake" || true)
[ "$includes" -eq 2 ] || fail "exported include directories: $(grep INTERFACE_INCLUDE_DIRECTORIES "$root/$libdir/cmake/cli_common/cli_commonTargets.cmake")"

# The defaults the unit reads.
grep -qx 'HOST=127.0.0.1' "$root/etc/default/quorix" || fail "environment file lacks HOST=127.0.0.1"
grep -qx 'PORT=3030' "$root/etc/default/quorix" || fail "environment file lacks PORT=3030"

# --- hardening and debug symbols ------------------------------------------------------------------
server=$root/usr/bin/quorix
copier=$root/usr/libexec/quorix/quorix-copy-to-postgres
module=$root/usr/lib/quorix/quorix-postgresql.so
library=$(readlink -f "$root/$libdir/libcli_common.so.0")
for elf in "$server" "$copier" "$module" "$library"; do
    name=${elf#"$root"}
    dynamic=$(readelf -d "$elf")
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q 'BIND_NOW' <<<"$dynamic" || fail "$name is not linked with -z now"
    readelf -lW "$elf" | grep 'GNU_RELRO' >/dev/null || fail "$name has no RELRO segment"
    grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$name is not built with the stack protector"
    if readelf -SW "$elf" | grep -E ' \.comment | \.debug_'; then fail "$name keeps .comment or debug sections"; fi
    build_id=$(readelf -n "$elf" | awk '/Build ID:/ { print $3 }')
    debug=$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    if [ -f "$debug" ] && readelf -SW "$debug" | grep ' \.debug_info ' >/dev/null; then
        pass "$name: debug information in /usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
    else
        fail "$name: no debug file for build id '$build_id'"
    fi
done
[ "$(readelf -h "$server" | awk '/Type:/ { print $2 }')" = DYN ] || fail "the server is not position-independent"
fortified=$(readelf --dyn-syms -W "$server" | grep -oE '__[a-z]+_chk\b' | grep -v stack_chk | sort -u | tr '\n' ' ' || true)
if [ -n "$fortified" ]; then pass "the server calls fortified functions: $fortified"
else fail "the server calls no fortified function (_FORTIFY_SOURCE)"; fi
grep -q 'SONAME.*\[libcli_common.so.0\]' <<<"$(readelf -d "$library")" || fail "libcli_common has no SONAME libcli_common.so.0"
# libpq and what it pulls in are the PostgreSQL store's module's alone: the server with its
# default SQLite store maps none of them.
if readelf -d "$server" | grep 'NEEDED.*libpq' >/dev/null; then fail "the server itself needs libpq"; fi
readelf -d "$module" | grep 'NEEDED.*\[libpq\.so\.5\]' >/dev/null || fail "the PostgreSQL store's module does not need libpq.so.5"

# --- the binary -----------------------------------------------------------------------------------
version_line=$(env -u HOST -u PORT -u DB_PATH "$server" --version)
if [ "$version_line" = "quorix $version" ]; then pass "--version: $version_line"
else fail "--version printed '$version_line'"; fi
help=$(cd "$work" && env -u HOST -u PORT -u DB_PATH "$server" --help)
if grep -q '^Usage: quorix \[OPTIONS\]$' <<<"$help"; then pass "--help shows the usage line"
else fail "--help lacks the usage line: $help"; fi
[ ! -e "$work/app.db" ] || fail "--help created a database"
# The man page documents every option of the help screen, has a date and names the installed
# API document.
manual=$(zcat "$root/usr/share/man/man1/quorix.1.gz")
while read -r option; do
    roff_option=${option//-/\\\\-}
    grep -q -- "$roff_option" <<<"$manual" || fail "man page lacks $option"
done < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
grep -qE '^\.TH QUORIX 1 [0-9]{4}-[0-9]{2}-[0-9]{2} ' <<<"$manual" || fail "man page has no date: $(grep '^\.TH' <<<"$manual")"
grep -q '/usr/share/doc/quorix/openapi.yaml' <<<"$manual" || fail "man page does not name /usr/share/doc/quorix/openapi.yaml"
for name in 'QUORIX_DATABASE_URL' '/usr/libexec/quorix/quorix\\-copy\\-to\\-postgres'; do
    grep -q -- "$name" <<<"$manual" || fail "man page does not name $name"
done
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
# QUORIX_LOG and QUORIX_METRICS are commented out in the packaged defaults: no log, no metrics.
[ ! -s "$work/stderr" ] || fail "the server wrote to standard error with the packaged defaults: $(cat "$work/stderr")"
if [ "$answer" = '{"message":"OK"}' ]; then pass "installed server answers /health"
else fail "/health answered '$answer'"; fi
[ -f "$work/app.db" ] || fail "the server created no database at DB_PATH"

# The backup script from the package copies that database the way its service runs it: settings
# from the environment.
backup=$(DB_PATH=$work/app.db BACKUP_DIR=$work/backups "$root/usr/libexec/quorix/quorix-backup" 2>&1) \
    || fail "the installed quorix-backup failed: $backup"
copy=$(compgen -G "$work/backups/app-[0-9]*T[0-9]*Z.db" || true)
if [ -n "$copy" ] && [ "$(stat -c %a "$copy")" = 600 ] && grep -q 'integrity ok' <<<"$backup"; then
    pass "the installed quorix-backup made a checked copy only its owner may read: ${copy#"$work/"}"
else
    fail "the installed quorix-backup left '$copy' ($(ls -l "$work/backups" 2>&1)): $backup"
fi

# The copy to PostgreSQL from the package runs with its libraries: a database that cannot be
# reached is reported (the copy itself is tested against a real PostgreSQL in the build's tests)
# without the URL's password.
copy_out=$(DB_PATH=$work/app.db QUORIX_DATABASE_URL="postgresql://quorix:Package-Secret@127.0.0.1:1/quorix" \
               "$copier" 2>&1) && copy_status=0 || copy_status=$?
if [ "$copy_status" = 1 ] && grep -F 'Connection refused' <<<"$copy_out" >/dev/null \
   && ! grep -F 'Package-Secret' <<<"$copy_out" >/dev/null; then
    pass "the installed quorix-copy-to-postgres reports an unreachable database: $copy_out"
else
    fail "the installed quorix-copy-to-postgres exited $copy_status: $copy_out"
fi
# The installed server finds the PostgreSQL store's module where the package put it (the failure is
# the module's own, not the loader's).
serve_out=$(QUORIX_DATABASE_URL="postgresql://quorix:Package-Secret@127.0.0.1:1/quorix" "$server" 2>&1) \
    && serve_status=0 || serve_status=$?
if [ "$serve_status" = 101 ] && grep -F 'Failed to initialize database: no usable database connection' <<<"$serve_out" >/dev/null \
   && grep -F 'Connection refused' <<<"$serve_out" >/dev/null && ! grep -F 'Package-Secret' <<<"$serve_out" >/dev/null; then
    pass "the installed server loads its PostgreSQL module and reports an unreachable database"
else
    fail "the installed server with QUORIX_DATABASE_URL exited $serve_status: $serve_out"
fi
"$copier" --help | grep -x 'Usage: quorix-copy-to-postgres \[--db-path PATH\]' >/dev/null \
    || fail "quorix-copy-to-postgres --help lacks its usage line"

# --- the systemd units ----------------------------------------------------------------------------
units=$root/lib/systemd/system
while read -r unit setting; do
    grep -qxF "$setting" "$units/$unit" || fail "$unit lacks '$setting'"
done <<'EOF'
quorix.service ExecStart=/usr/bin/quorix
quorix.service DynamicUser=yes
quorix.service StateDirectory=quorix
quorix.service Environment=DB_PATH=/var/lib/quorix/app.db
quorix.service EnvironmentFile=-/etc/default/quorix
quorix.service StandardError=journal
quorix.service Restart=on-failure
quorix.service NoNewPrivileges=yes
quorix.service ProtectSystem=strict
quorix.service ProtectHome=yes
quorix.service PrivateTmp=yes
quorix.service LimitNOFILE=65536
quorix.service RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
quorix-backup.service ExecStart=/usr/libexec/quorix/quorix-backup
quorix-backup.service Environment=DB_PATH=/var/lib/quorix/app.db
quorix-backup.service EnvironmentFile=-/etc/default/quorix
quorix-backup.service CapabilityBoundingSet=CAP_DAC_READ_SEARCH
quorix-backup.service ReadWritePaths=/var/backups/quorix
quorix-backup.service NoNewPrivileges=yes
quorix-backup.service ProtectSystem=strict
quorix-backup.timer OnCalendar=daily
quorix-backup.timer Persistent=true
quorix-backup.timer WantedBy=timers.target
EOF
# Copies that start the unpacked programs and find the unpacked man page, since nothing is
# installed under /usr.
status=0
verified=$(bash "$(dirname "${BASH_SOURCE[0]}")/../backup/verify_units.sh" \
               --program /usr/bin/quorix="$server" \
               --program /usr/libexec/quorix/quorix-backup="$root/usr/libexec/quorix/quorix-backup" \
               --man-page "$root/usr/share/man/man1/quorix.1.gz" \
               "$units/quorix.service" "$units/quorix-backup.service" "$units/quorix-backup.timer") \
    || status=$?
case $status in
    0) echo "$verified" ;;
    77) echo "note systemd-analyze not present: units not verified" ;;
    *) fail "$verified" ;;
esac

# --- the library from another project -------------------------------------------------------------
expected=$'MINT_ADMIN_ROLE\nRevoke role \'BURN_ADMIN_ROLE\' from account 0x01\nInvalid role: invalid variant: ADMIN'
check_consumer() {  # NAME PROGRAM [ENV...]
    local name=$1 program=$2 output
    shift 2
    if ! output=$(env "$@" "$program" 2>&1); then
        fail "$name: the program failed: $output"
    elif [ "$output" != "$expected" ]; then
        fail "$name: the program printed: $output"
    else
        pass "$name"
    fi
}
loads_library_from_root() {  # PROGRAM [ENV...]: is libcli_common.so.0 taken from the scratch root?
    local program=$1
    shift
    env "$@" ldd "$program" | grep "libcli_common.so.0 => $root/$libdir/" >/dev/null
}

consumer_build=$work/consumer-build
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if cmake -S "$consumer_src" -B "$consumer_build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
        >"$work/consumer.log" 2>&1 \
   && cmake --build "$consumer_build" -j 2 >>"$work/consumer.log" 2>&1; then
    grep -q "Found cli_common in $root/$libdir/cmake/cli_common" "$work/consumer.log" \
        || fail "find_package(cli_common) did not take the installed package: $(cat "$work/consumer.log")"
    check_consumer "CMake: a program links the shared library cli_common::cli_common" "$consumer_build/consumer"
    loads_library_from_root "$consumer_build/consumer" || fail "CMake: the program does not load the installed libcli_common.so.0"
    check_consumer "CMake: a shared object of the project links the static library cli_common::cli_common_static" \
        "$consumer_build/consumer_with_shared_object"
    if readelf -d "$consumer_build/libreport.so" | grep 'libcli_common' >/dev/null; then
        fail "CMake: the shared object needs libcli_common instead of carrying the static library"
    fi
else
    fail "the CMake project did not build: $(cat "$work/consumer.log")"
fi

pc_env=(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root")
if flags=$(env "${pc_env[@]}" pkg-config --cflags --libs cli_common 2>&1) \
   && c++ -std=c++20 -o "$work/consumer-pkg-config" "$consumer_src/main.cpp" "$consumer_src/report.cpp" \
          $flags >"$work/pkg-config.log" 2>&1; then
    check_consumer "pkg-config: 'c++ ... \$(pkg-config --cflags --libs cli_common)' links the shared library" \
        "$work/consumer-pkg-config" LD_LIBRARY_PATH="$root/$libdir"
    loads_library_from_root "$work/consumer-pkg-config" LD_LIBRARY_PATH="$root/$libdir" \
        || fail "pkg-config: the program does not load the installed libcli_common.so.0"
else
    fail "pkg-config build failed (flags: $flags): $(cat "$work/pkg-config.log" 2>/dev/null)"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "all package checks passed"
