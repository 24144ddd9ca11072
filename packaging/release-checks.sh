#!/usr/bin/env bash
# The release's checks, one per call, as the CTest tests labelled "release"
# run them once the release is made (cmake --build <build> --target release):
#
#   release-checks.sh <check> <argument>...
#
# Each names what it found wrong on standard error and exits 1, or exits 77
# (skipped) where what it checks is not there to check.
set -euo pipefail

die() {
    printf 'release check %s: %s\n' "$check" "$*" >&2
    exit 1
}
skip() {
    printf 'release check %s: skipped: %s\n' "$check" "$*"
    exit 77
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# lintian's report on a package, which must hold no tag at all.
lint() {
    local report
    report=$(lintian --pedantic -E -I "$1" 2>&1 | grep -v 'running with root privileges' || true)
    echo "${report:-lintian: nothing to say on $(basename "$1")}"
    ! grep -qE '^[A-Z]: ' <<<"$report" || die "lintian: $1"
}

# Unpacks the Debian package $1 into $2.
unpack() {
    dpkg-deb -x "$1" "$2"
}

check=${1:?usage: release-checks.sh <check> <argument>...}
shift
case $check in
sums) # <release folder> <files besides SHA256SUMS...>
    dist=$1
    shift
    [[ -f $dist/SHA256SUMS ]] || skip "no release in $dist: make it with cmake --build <build> --target release"
    (cd "$dist" && sha256sum --strict -c SHA256SUMS) || die "SHA256SUMS does not verify"
    expected=$(printf '%s\n' SHA256SUMS "$@" | LC_ALL=C sort)
    held=$(find "$dist" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS.asc -printf '%f\n' | LC_ALL=C sort)
    [[ $held == "$expected" ]] || die "the release holds:"$'\n'"$held"$'\n'"not:"$'\n'"$expected"
    [[ $(cut -d' ' -f3 "$dist/SHA256SUMS" | LC_ALL=C sort) == "$(printf '%s\n' "$@" | LC_ALL=C sort)" ]] ||
        die "SHA256SUMS does not sum every file"
    ls -l "$dist"
    ;;

tarball) # <release folder> <binary tarball's folder name> <Debian package>
    dist=$1 binaries=$2 deb=$3
    [[ -f $dist/$binaries.tar.gz ]] || skip "no $binaries.tar.gz in $dist"
    listing=$(tar -tzf "$dist/$binaries.tar.gz" | grep -v '/$')
    [[ $listing == "$binaries/bin/vorn-demo"$'\n'"$binaries/share/doc/vorn-demo/copyright"$'\n'"$binaries/share/man/man1/vorn-demo.1.gz" ]] ||
        die "the binary tarball holds:"$'\n'"$listing"
    tar -xzf "$dist/$binaries.tar.gz" -C "$scratch"
    readelf -S "$scratch/$binaries/bin/vorn-demo" | grep -qE '\.symtab|\.comment' && die "its executable is not stripped"
    unpack "$dist/$deb" "$scratch/deb"
    cmp "$scratch/$binaries/share/doc/vorn-demo/copyright" "$scratch/deb/usr/share/doc/vorn-demo/copyright" ||
        die "its copyright file is not the Debian package's"
    cmp "$scratch/$binaries/bin/vorn-demo" "$scratch/deb/usr/bin/vorn-demo" || die "its executable is not the Debian package's"
    echo "$listing"
    ;;

source) # <release folder> <source tarball's folder name>
    dist=$1 sources=$2
    [[ -f $dist/$sources.tar.gz ]] || skip "no $sources.tar.gz in $dist"
    listing=$(tar -tzf "$dist/$sources.tar.gz")
    tops=$(cut -d/ -f1 <<<"$listing" | sort -u)
    [[ $tops == "$sources" ]] || die "the source tarball's top folders: $tops"
    grep -E "^$sources/(build|\.git)/" <<<"$listing" && die "it holds build or version-control files"
    grep -qx "$sources/main.cpp" <<<"$listing" || die "it holds no main.cpp"
    ;;

deb) # <release folder> <Debian package> <manual page source> [emulator]
    dist=$1 deb=$2 page=$3 emulator=${4:-}
    [[ -f $dist/$deb ]] || skip "no $deb in $dist"
    dpkg-deb --info "$dist/$deb"
    contents=$(dpkg-deb --contents "$dist/$deb")
    echo "$contents"
    for path in usr/bin/vorn-demo usr/share/man/man1/vorn-demo.1.gz usr/share/doc/vorn-demo/copyright \
        usr/share/doc/vorn-demo/changelog.gz usr/share/lintian/overrides/vorn-demo; do
        grep -q " ./$path\$" <<<"$contents" || die "the package holds no $path"
    done
    [[ -z $(dpkg-deb --field "$dist/$deb" Depends) ]] || die "the package declares dependencies"
    unpack "$dist/$deb" "$scratch/unpacked"
    packaged=$scratch/unpacked/usr/bin/vorn-demo
    # shellcheck disable=SC2086 # the emulator, where there is one, is a command with its options
    banner_version=$($emulator "$packaged" | sed -n 's/.* ver=\([^ ]*\) .*/\1/p')
    [[ $(dpkg-deb --field "$dist/$deb" Version) == "$banner_version" ]] || die "the package's version is not the banner's"
    readelf -S "$packaged" | grep -q '\.symtab' && die "the packaged executable is not stripped"
    copyright=$scratch/unpacked/usr/share/doc/vorn-demo/copyright
    grep -q '^License: Expat and MIT and ' "$copyright" || die "the package's copyright file names no licence of musl"
    grep -q 'the C library musl (MIT, from the Debian package musl-dev ' <<<"$(tr -s ' \n' '  ' <"$copyright")" ||
        die "the package's copyright file does not name musl"
    man_warnings=$({ groff -man -ww -Tutf8 "$page" >/dev/null; mandoc -Tlint "$page"; } 2>&1)
    [[ -z $man_warnings ]] || die "the manual page: $man_warnings"
    lint "$dist/$deb"
    ;;

deb-umask) # <build folder> <Debian package>
    build=$1 deb=$2
    (umask 077 && cd "$build" && cpack -G DEB -B "$scratch/umask" >/dev/null)
    dpkg-deb --contents "$scratch/umask/$deb" | grep '^d' | grep -v '^drwxr-xr-x' && die "folders not at 0755"
    lint "$scratch/umask/$deb"
    ;;

rpm) # <release folder> <RPM package> <processor> <version> <rpmlint's settings>
    dist=$1 rpm=$2 processor=$3 version=$4 settings=$5
    [[ -f $dist/$rpm ]] || skip "no $rpm in $dist"
    rpm -qip "$dist/$rpm"
    fields=$(rpm -qp --queryformat '%{NAME} %{VERSION} %{ARCH} %{LICENSE}' "$dist/$rpm")
    [[ $fields == "vorn-demo $version $processor MIT AND "* ]] || die "the package says: $fields"
    files=$(rpm -qlp "$dist/$rpm")
    [[ $files == $'/usr/bin/vorn-demo\n/usr/share/doc/vorn-demo\n/usr/share/doc/vorn-demo/copyright\n/usr/share/man/man1/vorn-demo.1.gz' ]] ||
        die "the package holds:"$'\n'"$files"
    requires=$(rpm -qp --requires "$dist/$rpm")
    ! grep -qv '^rpmlib(' <<<"$requires" || die "the package requires more than rpm: $requires"
    report=$(rpmlint -c "$settings" "$dist/$rpm" 2>&1 || true)
    echo "$report"
    grep -qE '^ *[0-9]+ packages and [0-9]+ specfiles checked; 0 errors' <<<"$report" || die "rpmlint found errors"
    ;;

suite) # <release folder> <Debian package> <test executable> [emulator]
    dist=$1 deb=$2 tests=$3 emulator=${4:-}
    [[ -f $dist/$deb ]] || skip "no $deb in $dist"
    unpack "$dist/$deb" "$scratch/unpacked"
    VORN_DEMO_BINARY=$scratch/unpacked/usr/bin/vorn-demo VORN_DEMO_EMULATOR=$emulator "$tests" --gtest_brief=1 ||
        die "the packaged executable fails the tests"
    ;;

fake) # <test executable> <version>
    tests=$1 version=$2
    fake=$scratch/fake-vorn-demo
    printf '#!/bin/sh\nIFS=" "\nprintf "VORN client-tool demo ver=%s args=[%%s]\\n" "$*"\n' "$version" >"$fake"
    chmod +x "$fake"
    "$fake" a b | grep -qx "VORN client-tool demo ver=$version args=\[a b\]" || die "the fake is not convincing"
    # The first test that it fails is enough, and saves the waits of the rest.
    if VORN_DEMO_BINARY=$fake VORN_DEMO_EMULATOR='' "$tests" --gtest_brief=1 --gtest_fail_fast >"$scratch/fake.log" 2>&1; then
        die "the suite passed a fake executable"
    fi
    grep -m1 -E '^\[  FAILED  \] ' "$scratch/fake.log"
    ;;

refusals) # <source folder>
    source=$1
    if cmake -S "$source" -B "$scratch/riscv64" -DVORN_DEMO_TARGET=riscv64-linux-musl >"$scratch/riscv64.log" 2>&1; then
        die "configure took a processor it does not know"
    fi
    grep -q "x86_64 or aarch64, not for 'riscv64'" "$scratch/riscv64.log" || die "no clear refusal: $(cat "$scratch/riscv64.log")"
    cmake -S "$source" -B "$scratch/glibc" -DVORN_DEMO_LIBC=glibc -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$scratch/glibc" >/dev/null
    grep -q 'License: .*LGPL-2.1+' "$scratch/glibc/copyright" || die "a glibc build's copyright file does not name glibc"
    if (cd "$scratch/glibc" && cpack -G DEB -B "$scratch/glibc-deb" >"$scratch/glibc.log" 2>&1); then
        die "a glibc build was packaged"
    fi
    grep -q 'links vorn-demo with the GNU C library' "$scratch/glibc.log" || die "no clear refusal: $(cat "$scratch/glibc.log")"
    ;;

signature) # <release folder>
    dist=$1
    if [[ ! -f $dist/SHA256SUMS.asc ]]; then
        [[ -z ${VORN_DEMO_SIGNING_KEY:-} ]] || die "VORN_DEMO_SIGNING_KEY is set, and the release is not signed"
        skip "the release is not signed: no VORN_DEMO_SIGNING_KEY when it was made"
    fi
    gpg --batch --verify "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS" || die "the signature does not verify"
    cp -r "$dist" "$scratch/copy"
    # One flipped byte in any file must fail the sums, and in the sums the signature.
    for file in "$scratch"/copy/*; do
        name=$(basename "$file")
        [[ $name == SHA256SUMS.asc ]] && continue
        cp "$file" "$scratch/original"
        printf '\xff' | dd of="$file" bs=1 seek=$(($(stat -c %s "$file") / 2)) conv=notrunc status=none
        cmp -s "$file" "$scratch/original" && printf '\x00' | dd of="$file" bs=1 seek=$(($(stat -c %s "$file") / 2)) conv=notrunc status=none
        if [[ $name == SHA256SUMS ]]; then
            gpg --batch --verify "$scratch/copy/SHA256SUMS.asc" "$file" 2>/dev/null && die "a changed SHA256SUMS verifies"
        else
            (cd "$scratch/copy" && sha256sum --status -c SHA256SUMS) && die "a changed $name passes SHA256SUMS"
        fi
        cp "$scratch/original" "$file"
    done
    echo "the signature verifies, and one changed byte in any file fails"
    ;;

*)
    die "no such check"
    ;;
esac
