#!/usr/bin/env bash
# Builds the Debian packages from a configured and built tree (the `package` preset), with
# Debian's own tools and in the way debhelper does it:
#   - each package's files come from CMake install components (table below);
#   - every package gets /usr/share/doc/<package>/copyright and changelog.Debian.gz, and
#     packaging/debian/lintian-overrides followed by its own <package>.lintian-overrides;
#   - ELF files lose .comment and .note and their debug information, which goes to a
#     <package>-dbgsym package under /usr/lib/debug/.build-id/; static libraries lose their
#     debug information;
#   - a package with a shared library gets a shlibs file and the ldconfig trigger;
#   - dpkg-shlibdeps works out the library dependencies, dpkg-gencontrol writes the control
#     file from packaging/debian/control and packaging/debian/changelog, dpkg-deb builds.
# Maintainer scripts and conffiles lists are packaging/debian/<package>.<name>.
#
# Usage: build-debs.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail

build=$(realpath "$1")
out=$(realpath -m "$2")
debian=$(cd "$(dirname "$0")/debian" && pwd)

# package -> the install components it is made of
packages=(quorix libcli-common0 libcli-common-dev)
declare -A components=(
    [quorix]="quorix"
    [libcli-common0]="cli_common_runtime"
    [libcli-common-dev]="cli_common"
)

version=$(dpkg-parsechangelog -l"$debian/changelog" -SVersion)
upstream_version=${version%-*}
# File times inside the packages are those of the changelog entry, so rebuilds are identical.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l"$debian/changelog" -STimestamp)
export SOURCE_DATE_EPOCH
umask 022

# dpkg-gencontrol and dpkg-shlibdeps work in a directory that holds debian/control.
work=$build/debian-work
rm -rf "$work"
mkdir -p "$work/debian" "$out"
cp "$debian/control" "$debian/changelog" "$work/debian/"
cd "$work"
rm -f "$out"/*.deb

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; }

# Moves the debug information of the ELF files of $1 into $2, the -dbgsym root; prints the
# build ids.
split_debug() {
    local root=$1 dbgroot=$2 file id debug
    while IFS= read -r -d '' file; do
        is_elf "$file" || continue
        id=$(readelf -n "$file" | awk '/Build ID:/ { print $3 }')
        [ -n "$id" ] || { echo "build-debs: $file has no build id" >&2; exit 1; }
        debug=$dbgroot/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
        mkdir -p "$(dirname "$debug")"
        objcopy --only-keep-debug --compress-debug-sections "$file" "$debug"
        case "$(readelf -h "$file" | awk '/Type:/ { print $2 }')" in
            DYN) if readelf -d "$file" | grep -q '(SONAME)' || [[ $file == *.so ]]; then  # library, module
                     strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
                 else
                     strip --remove-section=.comment --remove-section=.note "$file"  # PIE program
                 fi ;;
            *) strip --remove-section=.comment --remove-section=.note "$file" ;;
        esac
        objcopy --add-gnu-debuglink="$debug" "$file"
        echo "$id"
    done < <(find "$root" -type f -print0 | sort -z)
}

for package in "${packages[@]}"; do
    root=$work/$package
    for component in ${components[$package]}; do
        DESTDIR=$root cmake --install "$build" --component "$component" --prefix /usr >/dev/null
    done

    doc=$root/usr/share/doc/$package
    install -D -m 644 "$debian/copyright" "$doc/copyright"
    gzip -9n <"$debian/changelog" >"$doc/changelog.Debian.gz"
    overrides=$root/usr/share/lintian/overrides/$package
    mkdir -p "$(dirname "$overrides")"
    cat "$debian/lintian-overrides" >"$overrides"
    [ ! -f "$debian/$package.lintian-overrides" ] || cat "$debian/$package.lintian-overrides" >>"$overrides"

    find "$root" -name '*.a' -type f -exec \
        strip --strip-debug --remove-section=.comment --remove-section=.note \
              --enable-deterministic-archives {} +

    dbgroot=$work/$package-dbgsym
    build_ids=$(split_debug "$root" "$dbgroot" | tr '\n' ' ')
    build_ids=${build_ids% }

    # Everything root-owned (dpkg-deb --root-owner-group). Files 0644, programs in /usr/bin and
    # /usr/libexec 0755. Directories 0755 and files 0644, but 0700 and 0600 where an install rule
    # made one private.
    find "$root" -type d -perm /o=x -exec chmod 0755 {} +
    find "$root" -type d ! -perm /o=x -exec chmod 0700 {} +
    find "$root" -type f -perm /o=r -exec chmod 0644 {} +
    find "$root" -type f ! -perm /o=r -exec chmod 0600 {} +
    for programs in usr/bin usr/libexec; do
        [ ! -d "$root/$programs" ] || find "$root/$programs" -type f -exec chmod 0755 {} +
    done

    mkdir -p "$root/DEBIAN"
    for name in conffiles postinst prerm postrm; do
        if [ -f "$debian/$package.$name" ]; then
            mode=0755; [ "$name" = conffiles ] && mode=0644
            install -m "$mode" "$debian/$package.$name" "$root/DEBIAN/$name"
        fi
    done

    # Shared libraries: what other packages depend on, and the linker cache.
    while IFS= read -r -d '' library; do
        soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
        [ -n "$soname" ] || continue
        echo "${soname%%.so.*} ${soname##*.so.} $package (>= $upstream_version)" >>"$root/DEBIAN/shlibs"
    done < <(find "$root/usr/lib" -name 'lib*.so.*' -type f -print0 2>/dev/null)
    if [ -f "$root/DEBIAN/shlibs" ]; then
        echo 'activate-noawait ldconfig' >"$root/DEBIAN/triggers"
        chmod 0644 "$root/DEBIAN/shlibs" "$root/DEBIAN/triggers"
    fi

    substvars=$work/$package.substvars
    : >"$substvars"
    mapfile -t elf_files < <(find "$root" -path "$root/DEBIAN" -prune -o -type f -print |
                             while read -r f; do is_elf "$f" && echo "$f"; done)
    if [ "${#elf_files[@]}" -gt 0 ]; then
        dpkg-shlibdeps -T"$substvars" -e"${elf_files[@]}"
    fi

    (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum) >"$root/DEBIAN/md5sums"
    chmod 0644 "$root/DEBIAN/md5sums"
    dpkg-gencontrol -p"$package" -T"$substvars" -P"$root" -f"$work/files"
    dpkg-deb --root-owner-group --build "$root" "$out"

    if [ -n "$build_ids" ]; then
        # The debug package, with the fields debhelper gives it.
        mkdir -p "$dbgroot/usr/share/doc" "$dbgroot/DEBIAN"
        ln -s "$package" "$dbgroot/usr/share/doc/$package-dbgsym"
        find "$dbgroot" -type d -exec chmod 0755 {} +
        find "$dbgroot" -type f -exec chmod 0644 {} +
        (cd "$dbgroot" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
            xargs -0 md5sum) >"$dbgroot/DEBIAN/md5sums"
        dpkg-gencontrol -p"$package" -T"$substvars" -P"$dbgroot" -f"$work/files" \
            -DPackage="$package-dbgsym" -DSection=debug -DPriority=optional \
            -DDepends="$package (= $version)" -DDescription="debug symbols for $package" \
            -DAuto-Built-Package=debug-symbols -DBuild-Ids="$build_ids" \
            -UPre-Depends -URecommends -USuggests -UEnhances -UProvides -UConflicts \
            -UBreaks -UReplaces -UHomepage -UBuilt-Using
        dpkg-deb --root-owner-group --build "$dbgroot" "$out"
    fi
done
