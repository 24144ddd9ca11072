#!/usr/bin/env bash
# tests/check-own-kernel.sh <processor> <flavour> <build>: the test suite, built for the
# processor from tests/, run as root on its own Debian 12 kernel of that flavour
# (tests/own-kernels.txt) in qemu-system, against the vorn-demo of <build>, that processor's
# build folder. The kernel and busybox come from Debian's registry by apt, and are kept in
# build/kernels/. Prints the counts and each skip with its reason; fails, naming the
# processor, on a failed case, or a guest that does not boot, hangs or ends without the
# suite's results.
set -euo pipefail
export LC_ALL=C
processor=$1 flavour=$2 build=$(realpath "$3")
cd "$(dirname "$0")/.."
die() { printf 'check-own-kernel: %s on %s: %s\n' "$processor" "$flavour" "$*" >&2; exit 1; }
read -r _ _ kernel_architecture qemu console options <<<"$(
    grep -E "^$processor +$flavour " tests/own-kernels.txt)" ||
    die "not a row of tests/own-kernels.txt"
read -r _ _ debian _ _ _ _ _ pages <<<"$(grep -E "^$processor " cmake/processors.txt)"
gnu=$(dpkg-architecture -a "$debian" -qDEB_HOST_GNU_TYPE 2>/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
source packaging/scratch.sh

# Debian's packages of a flavour's kernel and of busybox, by apt, which checks them against
# the registry's signed indices; each kept whole, by a rename, as runs side by side share them.
kept=$PWD/build/kernels
# keep <package> <its file> <as>
keep() {
    [[ -e $kept/$3 ]] && return
    mkdir -p "$scratch/$3" "$kept" && (cd "$scratch/$3" && apt-get -q download "$1")
    dpkg-deb -x "$scratch/$3"/*.deb "$scratch/$3"
    # shellcheck disable=SC2086 # a pattern
    cp "$scratch/$3"/$2 "$kept/$3.$$" && mv -f "$kept/$3.$$" "$kept/$3"
}
image=$(apt-cache depends "linux-image-$flavour:$kernel_architecture" |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
[[ -n $image ]] || die "apt knows no linux-image-$flavour:$kernel_architecture"
keep "$image" 'boot/vmlinu[xz]-*' "$image"
keep "busybox-static:$debian" bin/busybox "busybox-$debian"

# The suite of tests/, static on the GNU C library, with GoogleTest from its sources.
command -v "$gnu-g++" >/dev/null || die "$gnu-g++ is needed: apt-get install g++-$gnu"
root=$scratch/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp}
gtest=/usr/src/googletest
"$gnu-g++" -std=c++20 -O1 -static -pthread -o "$root/vorn-demo-tests" \
    -I"$gtest/googletest/include" -I"$gtest/googletest" -I"$gtest/googlemock/include" \
    -I"$gtest/googlemock" -DVORN_DEMO_PATH='"/vorn-demo"' \
    -DVORN_DEMO_FACTS_PATH='"/vorn-demo-facts"' -DVORN_DEMO_EMULATOR='""' \
    -DVORN_DEMO_VERSION="\"$version\"" -DVORN_DEMO_PAGE_SIZES="\"$pages\"" -DVORN_DEMO_STATIC=1 \
    -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -DVORN_DEMO_STRACE='""' -DVORN_DEMO_OBJDUMP='""' \
    -DVORN_DEMO_READELF='"/bin/readelf"' \
    tests/{harness,line_test,output_test,delivery_test,executable_test}.cpp \
    "$gtest"/googletest/src/gtest{-all,_main}.cc "$gtest/googlemock/src/gmock-all.cc"
cp "$build/vorn-demo" "$build/tests/vorn-demo-facts" "$root/"
cp "$kept/busybox-$debian" "$root/bin/busybox"
# readelf reads an ELF file of any processor: the host's answers, for the suite's questions.
mkdir "$root/readelf"
for option in --file-header --program-headers --sections --dynamic; do
    readelf -W "$option" "$build/vorn-demo" >"$root/readelf/$option"
done
# shellcheck disable=SC2016 # the stand-in's own argument
printf '#!/bin/sh\ncat "/readelf/$2"\n' >"$root/bin/readelf" && chmod 755 "$root/bin/readelf"
cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc && mount -t sysfs sysfs /sys && mount -t devtmpfs dev /dev
mkdir /dev/pts /dev/shm && mount -t devpts devpts /dev/pts && mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev/shm && ip link set lo up
echo "guest: $(uname -r), $(grep -m1 KernelPageSize /proc/self/smaps)"
cd /tmp && /vorn-demo-tests --gtest_color=no
echo "guest: the suite exited with $?"
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$scratch/initramfs"

# The bound covers a boot and the suite, at the pace of qemu's emulation.
bound=600
# shellcheck disable=SC2086 # the table's options are words
timeout "$bound" "qemu-system-$qemu" $options -nographic -no-reboot -kernel "$kept/$image" \
    -initrd "$scratch/initramfs" -append "console=$console panic=-1 quiet loglevel=1" \
    </dev/null >"$scratch/console" 2>&1 || [[ $? -ne 124 ]] || die "no results within $bound s"
tr -d '\r' <"$scratch/console" >"$scratch/log"
grep -q 'guest: the suite exited with' "$scratch/log" ||
    { tail -20 "$scratch/log"; die "the guest ended without the suite's results"; }
awk -v name="$processor on $flavour" '
    /guest: [0-9]/ { about = substr($0, index($0, "guest: ") + 7); gsub(/ +/, " ", about) }
    /^\[  PASSED  \] [0-9]+ test/ { passed = $4 }
    /^\[  FAILED  \] [0-9]+ test/ { failed = $4 }
    /^\[  SKIPPED \] [0-9]+ test/ { skipped = $4 }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ { skips = skips "  " $4 ": " last "\n" }
    { last = $0 }
    END {
        printf "%s (%s): %d passed, %d skipped, %d failed\n", name, about, passed, skipped, failed
        printf "%s", skips
    }
' "$scratch/log" | tee "$scratch/summary"
{ grep -q 'guest: the suite exited with 0$' "$scratch/log" &&
    ! grep -q '^\[  FAILED  \]' "$scratch/log"; } ||
    { awk '/^\[ RUN/ { case = "" } { case = case $0 "\n" }
        /^\[  FAILED  \] .* ms\)$/ { printf "%s", case }' "$scratch/log"; die "the suite failed"; }
