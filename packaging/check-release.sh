#!/usr/bin/env bash
# The release's checks: `check-release.sh release <release folder>
# <processor>...`, as release.sh runs it, checks <release folder>/dist and
# the copyright file against each <release folder>/<processor> build, which
# `check-release.sh copyright <copyright file> <build>...` does alone. A
# fault is named on standard error, with status 1.
set -euo pipefail
export LC_ALL=C
die() { printf 'check-release: %s\n' "$*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
table() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$here/../cmake/processors.txt"; }
expect() {  # <what> <found> <expected line>...
    local what=$1 found=$2
    shift 2
    [[ $found == "$(printf '%s\n' "$@")" ]] || die "$what:"$'\n'"$found"$'\n'"and not:"$'\n'"$(printf '%s\n' "$@")"
}
# tar, which must have nothing to say: a warning (of a time stamp, say) is a fault.
quiet_tar() {
    tar "$@" 2>"$scratch/tar.log" && [[ ! -s $scratch/tar.log ]] || die "tar $*: $(head -3 "$scratch/tar.log")"
}

# Every object and archive member that each build's linker map names (GNU
# ld's also names archives that it took nothing from), and every file that
# its compiler's dependency files name, but vorn-demo's own, must be of a
# Debian package that a paragraph of the copyright file names.
copyright() {
    local copyright=$1 build input package project
    shift
    project=$(cd "$here/.." && pwd)
    for build in "$@"; do
        { grep -oE '[[:space:]]/[^ ():]+(\.o|\.a\([^)]+\))' "$build/vorn-demo.map" || true
          find "$build" -name main.cpp.o.d -exec cat {} + | tr ' \\' '\n\n' | grep '^/' || true; } |
            sed 's/^[[:space:]]*//' | sort -u >"$scratch/inputs"
        # One question to dpkg for all of them; then "<input> <package>" a line, one line a package.
        sed 's/(.*//' "$scratch/inputs" | xargs -r realpath -m >"$scratch/files"
        sort -u "$scratch/files" | xargs -r dpkg -S 2>/dev/null | sed -E 's/^([^:,]+)[^ ]*: /\1 /' >"$scratch/owners" || true
        paste -d' ' "$scratch/inputs" "$scratch/files" | awk -v project="$project/" '
            FILENAME == ARGV[1] { owner[$2] = $1; next }
            index($2, project) != 1 { print $1, ($2 in owner ? owner[$2] : "-") }' "$scratch/owners" - |
            sort -k2,2 -u >"$scratch/packages"
        while read -r input package; do
            [[ $package != - ]] || die "$input is linked into $build/vorn-demo, and is of no Debian package"
            tr -s ' \n' '  ' <"$copyright" | grep -qwF "Debian package $package" ||
                die "$input, from the Debian package $package, is linked into $build/vorn-demo, and no paragraph of $copyright names it"
        done <"$scratch/packages"
    done
}

release() {
    local release=$1 dist=$1/dist processor version debs
    shift
    for tool in readelf=binutils lintian=lintian rpmlint=rpmlint groff=groff-base mandoc=mandoc skopeo=skopeo jq=jq gpg=gpg rpm=rpm; do
        command -v "${tool%%=*}" >/dev/null || die "needs ${tool%%=*}: apt-get install ${tool#*=}"
    done
    (cd "$dist" && sha256sum --strict --quiet -c SHA256SUMS) || die "SHA256SUMS does not verify"
    expect "SHA256SUMS sums" "$(cut -d' ' -f3 "$dist/SHA256SUMS")" \
        $(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name '*.asc' -printf '%f\n' | sort)
    for signature in "$dist"/*.asc; do
        [[ -e $signature ]] || { echo "the release is not signed"; break; }
        gpg --batch --verify "$signature" "${signature%.asc}" || die "$signature does not verify"
    done
    copyright "$here/copyright" "${@/#/$release/}"
    debs=("$dist"/*.deb)
    version=$(dpkg-deb --field "${debs[0]}" Version)
    expect "lintian says" "$(lintian --pedantic -E -I "${debs[@]}" 2>&1 | grep -v 'running with root privileges')"
    # rpmlint keeps a folder in a home of its own.
    report=$(HOME=$scratch XDG_CONFIG_HOME=$scratch rpmlint -c "$here/rpmlint.toml" "$dist"/*.rpm 2>&1) || true
    grep -qE "^ *$# packages and 0 specfiles checked; 0 errors" <<<"$report" || die "rpmlint: $report"

    skopeo inspect --raw "oci-archive:$dist/vorn-demo-$version-oci.tar:vorn-demo:$version" >"$scratch/index"
    expect "the image's platforms" "$(jq -r '.manifests[].platform | [.os, .architecture, .variant // empty] | join("/")' \
        "$scratch/index")" $(for processor in "$@"; do table "$processor" 8; done)
    mkdir "$scratch/layout"
    quiet_tar -xf "$dist/vorn-demo-$version-oci.tar" -C "$scratch/layout"
    for blob in "$scratch"/layout/blobs/sha256/*; do
        expect "the digest of $blob" "$(sha256sum "$blob" | cut -d' ' -f1)" "$(basename "$blob")"
    done
    for processor in "$@"; do
        check_processor "$dist" "$version" "$processor"
    done
    echo "the release holds, in $dist:"
    cat "$dist/SHA256SUMS"
}

check_processor() {
    local dist=$1 version=$2 processor=$3 emulator="" os architecture variant unpacked=$scratch/$3
    local deb=$dist/vorn-demo_${version}_$(table "$processor" 3).deb rpm=$dist/vorn-demo-$version-1.$(table "$processor" 4).rpm
    local binaries=vorn-demo-$version-$processor-linux qemu=qemu-$(table "$processor" 5)-static
    [[ $processor == "$(uname -m)" ]] || emulator=$(command -v "$qemu") || die "needs $qemu: apt-get install qemu-user-static"
    expect "$deb holds" "$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }')" \
        'drwxr-xr-x root/root ./usr/' 'drwxr-xr-x root/root ./usr/bin/' '-rwxr-xr-x root/root ./usr/bin/vorn-demo' \
        'drwxr-xr-x root/root ./usr/share/' 'drwxr-xr-x root/root ./usr/share/doc/' \
        'drwxr-xr-x root/root ./usr/share/doc/vorn-demo/' '-rw-r--r-- root/root ./usr/share/doc/vorn-demo/changelog.gz' \
        '-rw-r--r-- root/root ./usr/share/doc/vorn-demo/copyright' 'drwxr-xr-x root/root ./usr/share/lintian/' \
        'drwxr-xr-x root/root ./usr/share/lintian/overrides/' '-rw-r--r-- root/root ./usr/share/lintian/overrides/vorn-demo' \
        'drwxr-xr-x root/root ./usr/share/man/' 'drwxr-xr-x root/root ./usr/share/man/man1/' \
        '-rw-r--r-- root/root ./usr/share/man/man1/vorn-demo.1.gz'
    expect "$deb's fields" "$(dpkg-deb --show --showformat '${Package} ${Version} ${Architecture} ${Depends}' "$deb")" \
        "vorn-demo $version $(table "$processor" 3) "
    mkdir -p "$unpacked" && dpkg-deb -x "$deb" "$unpacked/deb"
    ! readelf -S "$unpacked/deb/usr/bin/vorn-demo" | grep -qE '\.symtab|\.comment' || die "$deb's executable is not stripped"
    cmp "$unpacked/deb/usr/share/doc/vorn-demo/copyright" "$here/copyright" || die "$deb's copyright file is not $here/copyright"
    # shellcheck disable=SC2086 # no emulator, or one command
    expect "$deb's executable writes" "$($emulator "$unpacked/deb/usr/bin/vorn-demo" a b)" \
        "VORN client-tool demo ver=$version args=[a b]"
    gzip -dc "$unpacked/deb/usr/share/man/man1/vorn-demo.1.gz" >"$unpacked/vorn-demo.1"
    expect "groff and mandoc on the manual page say" \
        "$({ groff -man -ww -Tutf8 "$unpacked/vorn-demo.1" >/dev/null; mandoc -Tlint "$unpacked/vorn-demo.1"; } 2>&1)"

    expect "$rpm's fields" "$(rpm -qp --queryformat '%{NAME} %{VERSION} %{ARCH} %{SUMMARY}' "$rpm")" \
        "vorn-demo $version $(table "$processor" 4) Print an identification line with the arguments it was given"
    expect "$rpm holds" "$(rpm -qp --queryformat '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm")" \
        '-rwxr-xr-x root:root /usr/bin/vorn-demo' 'drwxr-xr-x root:root /usr/share/doc/vorn-demo' \
        '-rw-r--r-- root:root /usr/share/doc/vorn-demo/copyright' '-rw-r--r-- root:root /usr/share/man/man1/vorn-demo.1.gz'
    ! rpm -qp --requires "$rpm" | grep -v '^rpmlib(' || die "$rpm requires more than rpm"

    expect "$binaries.tar.gz holds" "$(quiet_tar -tvzf "$dist/$binaries.tar.gz" | awk '{ print $1, $2, $6 }')" \
        "drwxr-xr-x 0/0 $binaries/" "drwxr-xr-x 0/0 $binaries/bin/" "-rwxr-xr-x 0/0 $binaries/bin/vorn-demo" \
        "drwxr-xr-x 0/0 $binaries/share/" "drwxr-xr-x 0/0 $binaries/share/doc/" "drwxr-xr-x 0/0 $binaries/share/doc/vorn-demo/" \
        "-rw-r--r-- 0/0 $binaries/share/doc/vorn-demo/copyright" "drwxr-xr-x 0/0 $binaries/share/man/" \
        "drwxr-xr-x 0/0 $binaries/share/man/man1/" "-rw-r--r-- 0/0 $binaries/share/man/man1/vorn-demo.1.gz"
    mkdir "$unpacked/tarball" && quiet_tar -xzf "$dist/$binaries.tar.gz" -C "$unpacked/tarball"
    diff -r "$unpacked/tarball/$binaries" "$unpacked/deb/usr" -x changelog.gz -x lintian || die "$binaries.tar.gz is not $deb"

    # The image for the processor: its configuration, and one layer of the package's executable and copyright file.
    IFS=/ read -r os architecture variant <<<"$(table "$processor" 8)"
    skopeo --override-os "$os" --override-arch "$architecture" ${variant:+--override-variant "$variant"} copy --quiet \
        "oci-archive:$dist/vorn-demo-$version-oci.tar:vorn-demo:$version" "dir:$unpacked/image"
    config=$(jq -r .config.digest "$unpacked/image/manifest.json")
    expect "the image's configuration for $processor" "$(jq -c '[.os, .architecture, (.variant // empty), .config.User,
        .config.Entrypoint, (.rootfs.diff_ids | length)]' "$unpacked/image/${config#sha256:}")" \
        "$(printf '["%s","%s"%s,"65534:65534",["/usr/bin/vorn-demo"],1]' "$os" "$architecture" "${variant:+,\"$variant\"}")"
    layer=$(jq -r '.layers[0].digest' "$unpacked/image/manifest.json")
    expect "the image for $processor holds" "$(quiet_tar -tvzf "$unpacked/image/${layer#sha256:}" | awk '{ print $1, $2, $6 }')" \
        'drwxr-xr-x 0/0 usr/' 'drwxr-xr-x 0/0 usr/bin/' '-rwxr-xr-x 0/0 usr/bin/vorn-demo' 'drwxr-xr-x 0/0 usr/share/' \
        'drwxr-xr-x 0/0 usr/share/doc/' 'drwxr-xr-x 0/0 usr/share/doc/vorn-demo/' '-rw-r--r-- 0/0 usr/share/doc/vorn-demo/copyright'
    mkdir "$unpacked/root" && quiet_tar -xzf "$unpacked/image/${layer#sha256:}" -C "$unpacked/root"
    diff -r "$unpacked/root/usr" "$unpacked/deb/usr" -x man -x changelog.gz -x lintian || die "the image for $processor is not $deb"
}

check=${1:?usage: check-release.sh release <release folder> <processor>... | copyright <copyright file> <build>...}
shift
case $check in
release | copyright) "$check" "$@" ;;
*) die "no check $check" ;;
esac
