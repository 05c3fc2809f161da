#!/bin/sh
# The Debian package, in steps that share one scratch directory:
#
#   package_test.sh build MAKE_PACKAGE SCRATCH
#       makes the package with debhelper into SCRATCH/out, apart from the
#       checkout's own `make package`
#   package_test.sh contents SCRATCH VERSION BUILD_DIR
#       its control data, and that its files are those the CMake install
#       rules of BUILD_DIR install, with the modes and owner they should have
#   package_test.sh installed SCRATCH CHECKER MAN_DIR SOURCE_DIR
#       installs it into a root of its own with dpkg --root, runs the
#       programs installed there, and removes and purges it again; /etc/shells there
#       never gains garvlogin, and an upgrade from 2.0 takes its listing
#       out; the README and docs/ are in /usr/share/doc/garvisto as in the
#       source; the removal names the users whose login shell garvlogin is
#   package_test.sh lintian SCRATCH
#       lintian's verdict: not a single error or warning, and no hardening
#       tag even among its pedantic notes; its temporary files in a
#       directory of the test's own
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
    make_package=$1 scratch=$2
    need dpkg-buildpackage dpkg-deb dh
    rm -rf "$scratch"
    sh "$make_package" "$scratch/out" || fail "no package was made"
    deb=$(the_package "$scratch") || fail "$deb"
    echo "made $deb"
}

field() {
    dpkg-deb -f "$deb" "$1"
}

contents() {
    scratch=$1 version=$2 build_dir=$3
    need dpkg dpkg-deb cmake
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
    # A name and an address of the project's own, not one on this machine.
    case "$(field Maintainer)" in
        *localhost* | *example.* | *invalid*) echo "FAILED: Maintainer \"$(field Maintainer)\" is no real address"; errors=1 ;;
        ?*' <'?*@?*.?*'>') ;;
        *) echo "FAILED: Maintainer \"$(field Maintainer)\" is not a name and an address"; errors=1 ;;
    esac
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

    # Every file the install rules put in place, the manual pages gzipped,
    # and the package's own copyright and changelog: nothing more, nothing less.
    staged=$scratch/staged
    rm -rf "$staged"
    DESTDIR=$staged cmake --install "$build_dir" --prefix /usr >/dev/null || fail "cmake --install into $staged"
    # (The service's unit where Debian 12 keeps its packages' units.)
    expected=$( (cd "$staged" && find . -type f | sed 's,^\(\./usr/share/man/.*\),\1.gz,; s,^\./usr/lib/systemd/system/,./lib/systemd/system/,'
                 echo ./usr/share/doc/garvisto/copyright
                 echo ./usr/share/doc/garvisto/changelog.gz) | sort)
    listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
    files=$(printf '%s\n' "$listing" | awk '{ print $3 }' | sort)
    if [ "$files" != "$expected" ]; then
        echo "FAILED: the package holds"
        printf '%s\n' "$files"
        echo "and not what is installed:"
        printf '%s\n' "$expected"
        errors=1
    fi
    # Every program compiled, none a script.
    for program in garvisto garvpass garvhold garvlogin garvconsole; do
        magic=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/bin/$program" 2>/dev/null | head -c 4 | od -An -c | tr -d ' ')
        [ "$magic" = '177ELF' ] || { echo "FAILED: /usr/bin/$program is not a compiled program ($magic)"; errors=1; }
    done
    # garvlogin is never put into /etc/shells (su would then run another
    # shell past it); a listing is taken out again, the Debian way.
    control=$scratch/control
    rm -rf "$control"
    dpkg-deb -e "$deb" "$control" || fail "dpkg-deb -e"
    ! grep -q 'add-shell' "$control/postinst" 2>/dev/null ||
        { echo "FAILED: the postinst adds a shell to /etc/shells"; errors=1; }
    grep -q '^ *remove-shell /usr/bin/garvlogin$' "$control/postrm" 2>/dev/null ||
        { echo "FAILED: the postrm does not remove-shell /usr/bin/garvlogin"; errors=1; }
    # Regular files owned by root: the programs executable, the rest not.
    wrong=$(printf '%s\n' "$listing" | awk '
        $2 != "root/root" { print; next }
        $3 ~ /^\.\/usr\/bin\// { if ($1 != "-rwxr-xr-x") print; next }
        $1 != "-rw-r--r--" { print }')
    [ -z "$wrong" ] || { echo "FAILED: these have the wrong kind, mode or owner:"; printf '%s\n' "$wrong"; errors=1; }
    [ $errors -eq 0 ] || exit 1
    echo "control data and files of $deb as they should be"
}

installed() {
    scratch=$1 checker=$2 man_dir=$3 source_dir=$4
    need dpkg dpkg-deb
    deb=$(the_package "$scratch") || fail "$deb"
    root=$scratch/root
    rm -rf "$root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" || fail "cannot make $root"
    : > "$root/var/lib/dpkg/status"
    # The scratch root has no libraries of its own to satisfy the
    # dependencies: the programs run on this host's, and so do the
    # maintainer scripts, told the root in DPKG_ROOT, which add-shell and
    # remove-shell honour.
    dpkg_root() {
        dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless "$@"
    }
    mkdir -p "$root/etc" || fail "cannot make $root/etc"
    printf '/bin/sh\n' > "$root/etc/shells"
    dpkg_root --force-depends -i "$deb" >"$scratch/dpkg-install.log" 2>&1 ||
        { cat "$scratch/dpkg-install.log"; fail "dpkg --root -i"; }
    dpkg_root -s garvisto | grep -qx 'Status: install ok installed' || fail "dpkg does not hold garvisto installed"
    [ "$(cat "$root/etc/shells")" = /bin/sh ] ||
        fail "the install changed /etc/shells: $(cat "$root/etc/shells")"
    # An upgrade from 2.0, which listed garvlogin, takes the listing out; a
    # later one leaves what the administrator has.
    control=$scratch/control
    rm -rf "$control"
    dpkg-deb -e "$deb" "$control" || fail "dpkg-deb -e"
    for from in 2.0 2.0.9; do
        printf '/bin/sh\n/usr/bin/garvlogin\n' > "$root/etc/shells"
        DPKG_ROOT=$root DPKG_MAINTSCRIPT_NAME=postinst DPKG_MAINTSCRIPT_PACKAGE=garvisto \
            sh "$control/postinst" configure "$from" >>"$scratch/dpkg-install.log" 2>&1 ||
            { cat "$scratch/dpkg-install.log"; fail "the postinst of an upgrade from $from"; }
        case $from in
            2.0) want=/bin/sh ;;
            *) want=$(printf '/bin/sh\n/usr/bin/garvlogin') ;;
        esac
        [ "$(cat "$root/etc/shells")" = "$want" ] ||
            fail "/etc/shells after an upgrade from $from is: $(cat "$root/etc/shells")"
    done
    printf '/bin/sh\n' > "$root/etc/shells"
    for program in garvhold garvlogin garvconsole; do
        version=$("$root/usr/bin/$program" --version 2>&1)
        [ "$version" = "$program $(dpkg-deb -f "$deb" Version)" ] ||
            fail "the installed $program --version says \"$version\""
    done

    for page in "$man_dir"/*.[1-8]; do
        name=$(basename "$page")
        gzip -dc "$root/usr/share/man/man${name##*.}/$name.gz" | cmp -s - "$page" ||
            fail "the installed $name.gz is not the page $page"
    done

    doc=$root/usr/share/doc/garvisto
    for file in README.md $(cd "$source_dir" && find docs -type f); do
        cmp -s "$doc/$file" "$source_dir/$file" || fail "/usr/share/doc/garvisto/$file is not the source's $file"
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

    # Two users whose login shell garvlogin is, and one whose it is not:
    # the removal names the two and says what it does to them.
    printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'ann:x:1001:1001::/home/ann:/usr/bin/garvlogin' \
        'bo:x:1002:1002::/home/bo:/bin/sh' 'cy:x:1003:1003::/home/cy:/usr/bin/garvlogin' >"$root/etc/passwd"
    dpkg_root -r garvisto >"$scratch/dpkg-remove.log" 2>&1 ||
        { cat "$scratch/dpkg-remove.log"; fail "dpkg --root -r"; }
    grep -q '^garvisto: /usr/bin/garvlogin is the login shell of: ann cy$' "$scratch/dpkg-remove.log" &&
        grep -q 'their logins fail.*status 127' "$scratch/dpkg-remove.log" ||
        { cat "$scratch/dpkg-remove.log"; fail "the removal does not name ann and cy and what it does to their logins"; }
    [ "$(cat "$root/etc/shells")" = /bin/sh ] ||
        fail "/etc/shells after the removal is not /bin/sh alone: $(cat "$root/etc/shells")"
    # What a removal keeps of the service's unit (whether the administrator
    # enabled it) goes with the purge, and nothing else is left.
    dpkg_root -P garvisto >>"$scratch/dpkg-remove.log" 2>&1 ||
        { cat "$scratch/dpkg-remove.log"; fail "dpkg --root -P"; }
    left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*' ! -path ./etc/shells ! -path ./etc/passwd)
    [ -z "$left" ] || fail "after the purge there is still: $left"
    echo "installed, ran and removed $deb in $root"
}

lintian_step() {
    scratch=$1
    need lintian
    deb=$(the_package "$scratch") || fail "$deb"
    # lintian leaves files in its temporary directory: that of the test,
    # emptied afterwards, never the system's.
    tmp=$scratch/lintian-tmp
    rm -rf "$tmp"
    mkdir -p "$tmp" || fail "cannot make $tmp"
    # Root is how the tests run; lintian's note about it is no finding.
    out=$(TMPDIR=$tmp lintian --fail-on error,warning --tag-display-limit 0 --display-info --pedantic "$deb" 2>&1)
    status=$?
    rm -rf "$tmp"
    printf '%s\n' "$out" | grep -v '^running with root privileges is not recommended!$'
    [ $status -eq 0 ] && ! printf '%s\n' "$out" | grep -q '^[EW]: ' ||
        fail "lintian has errors or warnings for $deb"
    # Every program built with the hardening flags, and using them.
    ! printf '%s\n' "$out" | grep -q ' hardening-' || fail "lintian finds a program of $deb not hardened"
    echo "lintian: no error, no warning and no hardening note for $deb"
}

step=$1
shift
case "$step" in
    build) build "$@" ;;
    contents) contents "$@" ;;
    installed) installed "$@" ;;
    lintian) lintian_step "$@" ;;
    *) fail "no step $step" ;;
esac
