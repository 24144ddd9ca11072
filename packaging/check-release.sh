#!/usr/bin/env bash
# The release's checks: `check-release.sh release <release folder> <key>
# <processor>...`, as release.sh runs it, checks <release folder>/dist,
# signed by the key of that fingerprint (none: unsigned), and the copyright
# file against each <release folder>/<processor> build, which
# `check-release.sh copyright <copyright file> <build>...` does alone. A
# fault is named on standard error, with status 1.
set -euo pipefail
export LC_ALL=C
die() { printf 'check-release: %s\n' "$*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scratch.sh"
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
    local release=$1 dist=$1/dist key=$2 processor version debs signed=() licences lint
    shift 2
    for tool in readelf=binutils lintian=lintian rpmlint=rpmlint groff=groff-base mandoc=mandoc skopeo=skopeo jq=jq gpg=gpg rpm=rpm; do
        command -v "${tool%%=*}" >/dev/null || die "needs ${tool%%=*}: apt-get install ${tool#*=}"
    done
    (cd "$dist" && sha256sum --strict --quiet -c SHA256SUMS) || die "SHA256SUMS does not verify"
    expect "SHA256SUMS sums" "$(cut -d' ' -f3 "$dist/SHA256SUMS")" \
        $(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name '*.asc' -printf '%f\n' | sort)
    debs=("$dist"/*.deb)
    version=$(dpkg-deb --field "${debs[0]}" Version)
    # Signed by that key alone, as the README's users check it.
    [[ -z $key ]] && echo "the release is not signed" || signed=(SHA256SUMS.asc "vorn-demo-$version.tar.gz.asc" vorn-demo.asc)
    expect "the release's signatures and key" "$(find "$dist" -maxdepth 1 -name '*.asc' -printf '%f\n' | sort)" "${signed[@]}"
    if [[ -n $key ]]; then
        expect "the key in vorn-demo.asc" "$(gpg --show-keys --with-colons "$dist/vorn-demo.asc" | awk -F: '$1 == "pub" { getline; print $10 }')" "$key"
        gpg --dearmor <"$dist/vorn-demo.asc" >"$scratch/key.gpg"
        for signature in "$dist"/SHA256SUMS.asc "$dist/vorn-demo-$version.tar.gz.asc"; do
            gpgv --keyring "$scratch/key.gpg" "$signature" "${signature%.asc}" || die "$signature does not verify by $key"
        done
    fi
    copyright "$here/copyright" "${@/#/$release/}"
    # The RPM's License tag names, in SPDX's words, each licence of the copyright file.
    mapfile -t licences < <(sed -n 's/^License: //p' "$here/copyright" | sed -e 's/^Expat$/MIT/' -e 's/^public-domain$/LicenseRef-&/' \
        -e 's/^BSD-2-clause$/BSD-2-Clause/' -e 's/ with LLVM exception$/ WITH LLVM-exception/' -e 's/^GPL-3+ with /GPL-3.0-or-later WITH /' | sort -u)
    lint=$(lintian --pedantic -E -I "${debs[@]}" 2>&1) || die "lintian: $lint"
    expect "lintian says" "$(grep -v 'running with root privileges' <<<"$lint")"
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
        check_processor "$release" "$version" "$processor"
    done
    # Packagers build from the source tarball: it makes what ships, byte for byte.
    quiet_tar -xzf "$dist/vorn-demo-$version.tar.gz" -C "$scratch"
    { cmake -S "$scratch/vorn-demo-$version" -B "$scratch/from-source" -DBUILD_TESTING=ON -DVORN_DEMO_PROCESSOR="$1" &&
        cmake --build "$scratch/from-source" --target vorn-demo documents &&
        cmake --install "$scratch/from-source" --prefix "$scratch/from-source/installed" --strip; } >"$scratch/from-source.log" 2>&1 ||
        die "the source tarball does not build: $(tail -5 "$scratch/from-source.log")"
    cmp "$scratch/from-source/installed/bin/vorn-demo" "$scratch/$1/tarball/vorn-demo-$version-$1-linux/bin/vorn-demo" ||
        die "the source tarball does not make the $1 executable that ships"
    echo "the release holds, in $dist:"
    cat "$dist/SHA256SUMS"
}

check_processor() {
    local dist=$1/dist build=$1/$3 version=$2 processor=$3 emulator os architecture variant unpacked=$scratch/$3 sections requires
    local deb=$dist/vorn-demo_${version}_$(table "$processor" 3).deb rpm=$dist/vorn-demo-$version-1.$(table "$processor" 4).rpm
    local binaries=vorn-demo-$version-$processor-linux
    # The build says what it was made for, and what runs its executable here, as its tests have.
    expect "the processor of $build" "$(sed -n 's/^VORN_DEMO_PROCESSOR:STRING=//p' "$build/CMakeCache.txt")" "$processor"
    emulator=$(sed -n 's/^VORN_DEMO_EMULATOR:STRING=//p' "$build/CMakeCache.txt")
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
    sections=$(readelf -S "$unpacked/deb/usr/bin/vorn-demo") || die "readelf cannot read $deb's executable"
    ! grep -qE '\.symtab|\.comment' <<<"$sections" || die "$deb's executable is not stripped"
    cmp "$unpacked/deb/usr/share/doc/vorn-demo/copyright" "$here/copyright" || die "$deb's copyright file is not $here/copyright"
    # shellcheck disable=SC2086 # no emulator, or one command
    expect "$deb's executable writes" "$($emulator "$unpacked/deb/usr/bin/vorn-demo" a b)" \
        "VORN client-tool demo ver=$version args=[a b]"
    gzip -dc "$unpacked/deb/usr/share/man/man1/vorn-demo.1.gz" >"$unpacked/vorn-demo.1"
    expect "groff and mandoc on the manual page say" \
        "$({ groff -man -ww -Tutf8 "$unpacked/vorn-demo.1" >/dev/null; mandoc -Tlint "$unpacked/vorn-demo.1"; } 2>&1)"

    expect "$rpm's fields" "$(rpm -qp --queryformat '%{NAME} %{VERSION} %{ARCH} %{SUMMARY}' "$rpm")" \
        "vorn-demo $version $(table "$processor" 4) Print an identification line with the arguments it was given"
    expect "$rpm's licences" "$(rpm -qp --queryformat '%{LICENSE}' "$rpm" | sed 's/ AND /\n/g' | sort)" "${licences[@]}"
    # The copyright file is %license (l), which tsflags=nodocs installs; the manual page %doc (d).
    expect "$rpm holds" "$(rpm -qp --queryformat '[%{FILEFLAGS:fflags} %{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm")" \
        ' -rwxr-xr-x root:root /usr/bin/vorn-demo' ' drwxr-xr-x root:root /usr/share/licenses/vorn-demo' \
        'l -rw-r--r-- root:root /usr/share/licenses/vorn-demo/copyright' 'd -rw-r--r-- root:root /usr/share/man/man1/vorn-demo.1.gz'
    requires=$(rpm -qp --requires "$rpm") || die "rpm cannot read $rpm's requirements"
    ! grep -v '^rpmlib(' <<<"$requires" || die "$rpm requires more than rpm"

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
