#!/bin/sh
# The tests that need more than the test program, as CTest runs them:
#
#   packaged.sh fake <test program> <what every line starts with>
#   packaged.sh suite <Debian package> <test program> [emulator]
#   packaged.sh umask <Debian package> <build folder>
#
# fake: a fake that prints the right line for the usual arguments fails the
# suite. suite: the executable of this build's Debian package passes it.
# umask: cpack, run by hand under umask 077, makes a package whose folders
# are 0755. The last two skip (77) where the build made no package.
set -eu
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "$*" >&2
    exit 1
}
needs() {
    command -v "$1" >/dev/null || fail "needs $1: apt-get install $2"
}
packaged() {
    [ -f "$1" ] || {
        echo "skipped: this build has made no packages ($1): cmake --build <build> --target packages"
        exit 77
    }
}

case $1 in
fake)
    tests=$2 head=$3
    printf '#!/bin/sh\nIFS=" "\nprintf "%%s%%s]\\n" "%s" "$*"\n' "$head" >"$scratch/fake"
    chmod +x "$scratch/fake"
    [ "$("$scratch/fake" a b)" = "${head}a b]" ] || fail "the fake is not convincing"
    # The first test that it fails is enough, and saves the waits of the rest.
    if VORN_DEMO_BINARY=$scratch/fake VORN_DEMO_EMULATOR='' "$tests" --gtest_brief=1 --gtest_fail_fast >"$scratch/log" 2>&1; then
        fail "the suite passed a fake executable"
    fi
    grep -m1 -E '^\[  FAILED  \] ' "$scratch/log"
    ;;
suite)
    deb=$2 tests=$3 emulator=${4:-}
    packaged "$deb"
    needs dpkg-deb dpkg
    dpkg-deb -x "$deb" "$scratch/unpacked"
    VORN_DEMO_BINARY=$scratch/unpacked/usr/bin/vorn-demo VORN_DEMO_EMULATOR=$emulator "$tests" --gtest_brief=1 ||
        fail "the packaged executable fails the tests"
    ;;
umask)
    deb=$2 build=$3
    packaged "$deb"
    needs dpkg-deb dpkg
    (umask 077 && cd "$build" && cpack -G DEB -B "$scratch/umask" >"$scratch/log" 2>&1) || fail "cpack: $(cat "$scratch/log")"
    folders=$(dpkg-deb --contents "$scratch/umask/$(basename "$deb")" | grep '^d')
    ! echo "$folders" | grep -v '^drwxr-xr-x' || fail "folders not at 0755"
    echo "$folders"
    ;;
*)
    fail "no such check: $1"
    ;;
esac
