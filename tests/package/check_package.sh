#!/usr/bin/env bash
# Packs the build tree into its Debian packages (cpack on the tree as built),
# unpacks them into a temporary root without installing anything, and checks
# them as a distribution would: the file list with modes and owners, the
# SONAMEs and symlinks, no RPATH into the build or source tree, no umockdev in
# the module or the host library, Depends that cover every linked library,
# lintian (when installed). Then it runs the unpacked biohost (--version,
# discover, demo) in the private mount namespace with the source and build
# trees hidden, so that everything it needs must come from the unpacked tree.
#
# Usage: check_package.sh BUILD_DIR SOURCE_DIR ISOLATE LAYOUT LIBDIR VERSION LIBVERSION SIMULATOR CPACK
set -euo pipefail

build=$1 source=$2 isolate=$3 layout=$4 libdir=$5 version=$6 libversion=$7 simulator=$8 cpack=$9

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $* (${SECONDS} s)"; }

work=$(mktemp -d /tmp/vuro-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"

step "cpack"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
mapfile -t debs < <(ls "$work"/cpack/*.deb)
[ ${#debs[@]} -gt 0 ] || fail "cpack made no .deb"

# --- expected file list, from the layout file --------------------------------
expected=$work/expected.txt
while read -r first rest; do
    case $first in '' | '#'*) continue ;; esac
    if [ "$first" = sim ]; then
        [ "$simulator" = ON ] || continue
        line=$rest
    else
        line="$first $rest"
    fi
    line=${line//@LIBDIR@/$libdir}
    echo "${line//@LIBVERSION@/$libversion}"
done <"$layout" | sort >"$expected"

# rwxr-x--- style (after the type letter) as an octal mode, 0750.
octal_mode() {
    local m=0 i
    for i in 1 2 3 4 5 6 7 8 9; do
        m=$((m * 2))
        [ "${1:i:1}" = - ] || m=$((m + 1))
    done
    printf '%04o' "$m"
}

# --- actual file list: package, mode, path; every entry owned by root ---------
actual=$work/actual.txt
: >"$actual"
for deb in "${debs[@]}"; do
    pkg=$(dpkg-deb -f "$deb" Package)
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$pkg: version is not $version"
    dpkg-deb -c "$deb" | while read -r perms owner _size _date _time path arrow target; do
        [ "$owner" = root/root ] || fail "$pkg: $path is owned by $owner"
        path=${path#./}
        case $perms in
        *[sStT]*) fail "$pkg: $path has mode $perms (set-id or sticky)" ;;
        d*)
            [ "$perms" = drwxr-xr-x ] || fail "$pkg: directory $path has mode $perms"
            continue
            ;;
        esac
        mode=$(octal_mode "$perms")
        if [ -n "${arrow:-}" ]; then
            echo "$pkg $mode $path -> $target"
        else
            echo "$pkg $mode $path"
        fi
    done >>"$actual"
    dpkg-deb -x "$deb" "$root"
done
sort -o "$actual" "$actual"
step "file list"
if ! diff -u "$expected" "$actual"; then
    fail "the packages' files differ from $layout (- expected, + packed)"
fi

# --- ELF checks ----------------------------------------------------------------
is_elf() { [ "$(od -An -c -N4 "$1" | tr -d ' ')" = '177ELF' ]; }
dynamic() { readelf -d "$1" 2>/dev/null; }
needed() { dynamic "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
soname() { dynamic "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
search_path() { dynamic "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p'; }

module=$root/usr/$libdir/biometric-authentication/drivers/vurosfm03.so
hostlib=$root/usr/$libdir/libbiohost.so.$libversion
algorithm=$root/usr/$libdir/vurosfm03/libPVAlgDll.so

step "SONAMEs, search paths, linked libraries"
[ "$(soname "$hostlib")" = libbiohost.so.1 ] || fail "libbiohost SONAME is '$(soname "$hostlib")'"
[ "$(soname "$algorithm")" = libPVAlgDll.so ] || fail "libPVAlgDll SONAME is '$(soname "$algorithm")'"
[ "$(dynamic "$module" | grep -c '(RUNPATH)')" = 1 ] || fail "the module has no RUNPATH"
[ "$(search_path "$module")" = '$ORIGIN/../../vurosfm03' ] ||
    fail "the module's RUNPATH is '$(search_path "$module")'"
needed "$module" | grep -x >/dev/null libPVAlgDll.so || fail "the module does not link libPVAlgDll.so"
needed "$module" | grep -x >/dev/null libbiohost.so.1 || fail "the module does not link libbiohost.so.1"

mapfile -t elves < <(find "$root" -type f | while read -r f; do if is_elf "$f"; then echo "$f"; fi; done)
[ ${#elves[@]} -ge 4 ] || fail "only ${#elves[@]} ELF files unpacked"
for f in "${elves[@]}"; do
    rel=${f#"$root"/}
    path=$(search_path "$f")
    if [ "$f" != "$module" ] && [ -n "$path" ]; then
        fail "$rel has a search path: $path"
    fi
    case $path in *"$build"* | *"$source"*) fail "$rel searches the build tree: $path" ;; esac
done
for f in "$module" "$hostlib" "$algorithm"; do
    if needed "$f" | grep umockdev >/dev/null; then fail "${f#"$root"/} links umockdev"; fi
done
# Without LD_LIBRARY_PATH into the private folder, the module's own search path finds libPVAlgDll.
LD_LIBRARY_PATH="$root/usr/$libdir" ldd "$module" >"$work/ldd.txt"
found=$(awk '$1 == "libPVAlgDll.so" {print $3}' "$work/ldd.txt")
[ -n "$found" ] && [ "$(readlink -f "$found")" = "$(readlink -f "$algorithm")" ] ||
    { cat "$work/ldd.txt"; fail "the module does not find its libPVAlgDll.so"; }
if grep -q 'not found' "$work/ldd.txt"; then cat "$work/ldd.txt"; fail "the module misses a library"; fi

step "Depends cover the linked libraries"
# Every library a package's programs link comes from that package, another of
# ours that its Depends name, or a Debian package that its Depends name.
declare -A owner_of # library file name -> package that ships it (ours, then Debian's as met)
for deb in "${debs[@]}"; do
    pkg=$(dpkg-deb -f "$deb" Package)
    for p in $(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}'); do owner_of[${p##*/}]=$pkg; done
done
system_owner() {
    local where real
    where=$(ldconfig -p | awk -v l="$1" '$1 == l {print $NF; exit}')
    [ -n "$where" ] || return 1
    real=$(readlink -f "$where")
    for candidate in "$where" "$real" "/usr$where" "/usr$real" "${where#/usr}" "${real#/usr}"; do
        dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 && return 0
    done
    return 1
}
for deb in "${debs[@]}"; do
    pkg=$(dpkg-deb -f "$deb" Package)
    depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | sort -u)
    for p in $(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}'); do
        f=$root/${p#./}
        is_elf "$f" || continue
        for lib in $(needed "$f"); do
            owner=${owner_of[$lib]:-}
            if [ -z "$owner" ]; then
                owner=$(system_owner "$lib") || fail "$pkg: ${p#./} links $lib, owned by no package here"
                owner_of[$lib]=$owner
            fi
            [ "$owner" = "$pkg" ] || grep -qx "$owner" <<<"$depends" ||
                fail "$pkg: ${p#./} links $lib of $owner, which Depends does not name: $(dpkg-deb -f "$deb" Depends)"
        done
    done
done

if command -v lintian >/dev/null 2>&1; then
    step "lintian"
    lintian --fail-on error --suppress-tags-from-file /dev/null "${debs[@]}" || fail "lintian found errors"
fi

# --- the unpacked programs, with the source and build trees hidden -------------
step "unpacked biohost in the private namespace"
run_unpacked=$work/run-unpacked.sh
cat >"$run_unpacked" <<'EOS'
#!/usr/bin/env bash
# Runs inside the private mount namespace: hides the source and build trees,
# writes the host configuration naming the unpacked module, runs biohost.
set -euo pipefail
root=$1 libdir=$2 version=$3 simulator=$4
shift 4
cd /
# The build tree may lie inside the source tree: it is hidden first.
for hidden in "$@"; do [ ! -d "$hidden" ] || mount -t tmpfs vuro-hidden "$hidden"; done
export PATH="$root/usr/bin:/usr/bin:/bin" LD_LIBRARY_PATH="$root/usr/$libdir" LANG=C LC_ALL=C
unset VURO_PRINTS_DIR BIO_LOCALEDIR
sed "s|^Driver=.*|Driver=$root/usr/$libdir/biometric-authentication/drivers/vurosfm03.so|" \
    "$root/usr/share/doc/vurosfm03/examples/biometric-drivers.conf" \
    >/etc/biometric-auth/biometric-drivers.conf

out=$(biohost --version)
[ "$out" = "biohost $version" ] || { echo "biohost --version printed '$out'" >&2; exit 1; }
echo "$out"

# No sensor on this machine: discover says so and fails (1), it does not crash.
set +e
biohost discover
rc=$?
set -e
[ $rc -eq 1 ] || { echo "biohost discover without a sensor ended with $rc" >&2; exit 1; }

if [ "$simulator" = ON ]; then
    biohost --simulate=2547 discover
    biohost demo
fi
EOS
chmod +x "$run_unpacked"
"$isolate" "$run_unpacked" "$root" "$libdir" "$version" "$simulator" "$build" "$source" ||
    fail "the unpacked biohost failed"
echo "package checks passed (${SECONDS} s)"
