#!/bin/sh
# The Debian package, in three steps that share one scratch directory:
#
#   package_test.sh build CPACK CPACK_CONFIG SCRATCH
#       makes the package with CPack into SCRATCH/out, apart from the build
#       tree's own `make package`
#   package_test.sh contents SCRATCH VERSION
#       its control data and its files, as dpkg-deb reads them
#   package_test.sh installed SCRATCH CHECKER MAN_DIR
#       installs it into a root of its own with dpkg --root, runs the
#       programs installed there, and removes it again
#
# A step gives 77 (a skip) on a host without the Debian package tools.
set -u
PATH="$PATH:/usr/sbin:/sbin"  # dpkg looks for its helpers there
export PATH

fail() {
    echo "FAILED: $*"
    exit 1
}

need() {
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIPPED: $tool is not installed, no Debian package can be made or read here"
            exit 77
        fi
    done
}

the_package() {
    set -- "$1"/out/*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        echo "not exactly one package in $(dirname "$1"): $*"
        exit 1
    fi
    echo "$1"
}

build() {
    cpack=$1 config=$2 scratch=$3
    need dpkg-deb dpkg-shlibdeps
    rm -rf "$scratch"
    mkdir -p "$scratch/out" || fail "cannot make $scratch"
    "$cpack" -G DEB --config "$config" -B "$scratch/out" || fail "cpack did not make the package"
    deb=$(the_package "$scratch") || fail "$deb"
    echo "made $deb"
}

field() {
    dpkg-deb -f "$deb" "$1"
}

contents() {
    scratch=$1 version=$2
    need dpkg dpkg-deb
    deb=$(the_package "$scratch") || fail "$deb"
    errors=0
    check() {
        if [ "$2" != "$3" ]; then
            echo "FAILED: $1 is \"$2\", not \"$3\""
            errors=1
        fi
    }
    check Package "$(field Package)" garvisto
    check Version "$(field Version)" "$version"
    check Architecture "$(field Architecture)" "$(dpkg --print-architecture)"
    check Section "$(field Section)" utils
    [ -n "$(field Maintainer)" ] || { echo "FAILED: no Maintainer"; errors=1; }
    # Computed from the programs' own needs: at least the C library.
    case "$(field Depends)" in
        *libc6*) ;;
        *) echo "FAILED: Depends does not name libc6: \"$(field Depends)\""; errors=1 ;;
    esac
    description=$(field Description)
    summary=$(printf '%s\n' "$description" | head -n 1)
    long_lines=$(printf '%s\n' "$description" | tail -n +2 | grep -c .)
    [ -n "$summary" ] || { echo "FAILED: no short description"; errors=1; }
    [ "$long_lines" -ge 3 ] || { echo "FAILED: the long description has $long_lines lines"; errors=1; }

    # Exactly these files, with these modes, owned by root.
    files=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ { print $1, $2, $6 }' | sort)
    expected="-rw-r--r-- root/root ./usr/share/man/man1/garvhold.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/garvisto.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/garvpass.1.gz
-rwxr-xr-x root/root ./usr/bin/garvhold
-rwxr-xr-x root/root ./usr/bin/garvisto
-rwxr-xr-x root/root ./usr/bin/garvpass"
    expected=$(printf '%s\n' "$expected" | sort)
    if [ "$files" != "$expected" ]; then
        echo "FAILED: the package holds"
        printf '%s\n' "$files"
        echo "and not"
        printf '%s\n' "$expected"
        errors=1
    fi
    [ $errors -eq 0 ] || exit 1
    echo "control data and files of $deb as they should be"
}

installed() {
    scratch=$1 checker=$2 man_dir=$3
    need dpkg dpkg-deb
    deb=$(the_package "$scratch") || fail "$deb"
    root=$scratch/root
    rm -rf "$root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" || fail "cannot make $root"
    : > "$root/var/lib/dpkg/status"
    # The scratch root has no libraries of its own to satisfy the
    # dependencies: the programs run on this host's.
    dpkg_root() {
        dpkg --root="$root" --log=/dev/null --force-not-root "$@"
    }
    dpkg_root --force-depends -i "$deb" >"$scratch/dpkg-install.log" 2>&1 ||
        { cat "$scratch/dpkg-install.log"; fail "dpkg --root -i"; }
    dpkg_root -s garvisto | grep -qx 'Status: install ok installed' || fail "dpkg does not hold garvisto installed"

    for page in garvisto.1 garvpass.1 garvhold.1; do
        gzip -dc "$root/usr/share/man/man1/$page.gz" | cmp -s - "$man_dir/$page" ||
            fail "the installed $page.gz is not the page $man_dir/$page"
    done

    "$checker" usage "$root/usr/bin/garvisto" || fail "the installed garvisto did not show its usage screen"

    home=$scratch/home
    rm -rf "$home"
    mkdir -m 700 "$home" || fail "cannot make $home"
    printf 'Pass word\rPass word\r%s\n' "$home" | "$root/usr/bin/garvpass" >"$scratch/garvpass.out"
    status=$?
    [ $status -eq 0 ] || { cat "$scratch/garvpass.out"; fail "the installed garvpass gave status $status"; }
    [ "$(stat -c %a "$home/GARVISTO.VRD")" = 600 ] || fail "the password file is not readable by its owner only"
    "$checker" unlock "$root/usr/bin/garvisto" "$home" "Pass word" ||
        fail "the installed garvisto did not take the password the installed garvpass wrote"

    dpkg_root -r garvisto >"$scratch/dpkg-remove.log" 2>&1 ||
        { cat "$scratch/dpkg-remove.log"; fail "dpkg --root -r"; }
    for file in usr/bin/garvisto usr/bin/garvpass usr/share/man/man1/garvisto.1.gz usr/share/man/man1/garvpass.1.gz; do
        [ ! -e "$root/$file" ] || fail "$file is still there after removal"
    done
    echo "installed, ran and removed $deb in $root"
}

step=$1
shift
case "$step" in
    build) build "$@" ;;
    contents) contents "$@" ;;
    installed) installed "$@" ;;
    *) fail "no step $step" ;;
esac
