#!/usr/bin/env bash
# The release's checks, as release.sh runs them once it has made the release:
#
#   check-release.sh release <release folder> <processor>...
#   check-release.sh copyright <copyright file> <build>...
#
# `release` checks <release folder>/dist and, for each processor, its build
# <release folder>/<processor>; `copyright`, that the copyright file names
# the Debian package of everything each build linked in. Each fault is named
# on standard error, and the check exits 1.
set -euo pipefail
export LC_ALL=C
die() {
    printf 'check-release: %s\n' "$*" >&2
    exit 1
}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
table() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$here/../cmake/processors.txt"; }
# tar, which must have nothing to say: a warning (of a time stamp, say) is a fault.
quiet_tar() {
    tar "$@" 2>"$scratch/tar.log" && [[ ! -s $scratch/tar.log ]] || die "tar $*: $(head -3 "$scratch/tar.log")"
}
# expect <what> <expected> <found>
expect() {
    [[ $3 == "$2" ]] || die "$1:"$'\n'"$3"$'\n'"and not:"$'\n'"$2"
}
stripped() {
    ! readelf -S "$1" | grep -qE '\.symtab|\.comment' || die "$1 is not stripped"
}

# Every object and archive member that the linker's map of each build names
# (GNU ld's also names archives it took nothing from), and every file that
# its compiler's dependency files name, but vorn-demo's own, is of a Debian
# package that a paragraph of the copyright file names.
copyright() {
    local copyright=$1 build input file package project
    shift
    project=$(cd "$here/.." && pwd)
    for build in "$@"; do
        { grep -oE '[[:space:]]/[^ ():]+(\.o|\.a\([^)]+\))' "$build/vorn-demo.map" || true
          find "$build" -name main.cpp.o.d -exec cat {} + | tr ' \\' '\n\n' | grep '^/' || true; } |
            sed 's/^[[:space:]]*//' | sort -u >"$scratch/inputs"
        # One question to dpkg for every file: "<package> <file>" a line.
        sed 's/(.*//' "$scratch/inputs" | xargs -r realpath -m | sort -u >"$scratch/files"
        xargs -r dpkg -S <"$scratch/files" 2>/dev/null | sed -E 's/^([^:,]+)[^ ]*: /\1 /' >"$scratch/owners" || true
        while read -r input; do
            file=$(realpath -m "${input%%(*}")
            [[ $file != "$project"/* ]] || continue
            package=$(awk -v file="$file" '$2 == file { print $1; exit }' "$scratch/owners")
            [[ -n $package ]] || die "$input is linked into $build/vorn-demo, and is of no Debian package"
            tr -s ' \n' '  ' <"$copyright" | grep -qwF "Debian package $package" ||
                die "$input, from the Debian package $package, is linked into $build/vorn-demo, and no paragraph of $copyright names it"
        done <"$scratch/inputs"
    done
}

release() {
    local release=$1 dist=$1/dist processor version debs
    shift
    for tool in dpkg-deb=dpkg readelf=binutils lintian=lintian rpm=rpm rpmlint=rpmlint groff=groff-base mandoc=mandoc \
        skopeo=skopeo jq=jq gpg=gpg; do
        command -v "${tool%%=*}" >/dev/null || die "needs ${tool%%=*}: apt-get install ${tool#*=}"
    done
    (cd "$dist" && sha256sum --strict --quiet -c SHA256SUMS) || die "SHA256SUMS does not verify"
    expect "SHA256SUMS sums" "$(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name '*.asc' -printf '%f\n' | sort)" \
        "$(cut -d' ' -f3 "$dist/SHA256SUMS")"
    for signature in "$dist"/*.asc; do
        [[ -e $signature ]] || { echo "the release is not signed"; break; }
        gpg --batch --verify "$signature" "${signature%.asc}" || die "$signature does not verify"
    done
    copyright "$here/copyright" "${@/#/$release/}"

    debs=("$dist"/*.deb)
    version=$(dpkg-deb --field "${debs[0]}" Version)
    listing=$(quiet_tar -tzf "$dist/vorn-demo-$version.tar.gz")
    expect "the source tarball's folders" "vorn-demo-$version" "$(cut -d/ -f1 <<<"$listing" | sort -u)"
    grep -qx "vorn-demo-$version/main.cpp" <<<"$listing" || die "the source tarball holds no main.cpp"

    for processor in "$@"; do
        local deb=$dist/vorn-demo_${version}_$(table "$processor" 3).deb
        local rpm=$dist/vorn-demo-$version-1.$(table "$processor" 4).rpm
        local binaries=vorn-demo-$version-$processor-linux emulator=""
        [[ $processor == "$(uname -m)" ]] || emulator=$(command -v "qemu-$(table "$processor" 5)-static") ||
            die "needs qemu-$(table "$processor" 5)-static to run the $processor executable: apt-get install qemu-user-static"
        local unpacked=$scratch/$processor
        mkdir -p "$unpacked/deb" "$unpacked/tarball"

        expect "$deb holds" "$(printf '%s\n' 'drwxr-xr-x root/root ./usr/' 'drwxr-xr-x root/root ./usr/bin/' \
            '-rwxr-xr-x root/root ./usr/bin/vorn-demo' 'drwxr-xr-x root/root ./usr/share/' \
            'drwxr-xr-x root/root ./usr/share/doc/' 'drwxr-xr-x root/root ./usr/share/doc/vorn-demo/' \
            '-rw-r--r-- root/root ./usr/share/doc/vorn-demo/changelog.gz' '-rw-r--r-- root/root ./usr/share/doc/vorn-demo/copyright' \
            'drwxr-xr-x root/root ./usr/share/lintian/' 'drwxr-xr-x root/root ./usr/share/lintian/overrides/' \
            '-rw-r--r-- root/root ./usr/share/lintian/overrides/vorn-demo' 'drwxr-xr-x root/root ./usr/share/man/' \
            'drwxr-xr-x root/root ./usr/share/man/man1/' '-rw-r--r-- root/root ./usr/share/man/man1/vorn-demo.1.gz')" \
            "$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }')"
        expect "$deb's fields" "vorn-demo $version $(table "$processor" 3) " \
            "$(dpkg-deb --show --showformat '${Package} ${Version} ${Architecture} ${Depends}' "$deb")"
        dpkg-deb -x "$deb" "$unpacked/deb"
        stripped "$unpacked/deb/usr/bin/vorn-demo"
        cmp "$unpacked/deb/usr/share/doc/vorn-demo/copyright" "$here/copyright" || die "$deb's copyright file is not packaging/copyright"
        # shellcheck disable=SC2086 # no emulator, or one command
        expect "$deb's executable writes" "VORN client-tool demo ver=$version args=[a b]" \
            "$($emulator "$unpacked/deb/usr/bin/vorn-demo" a b)"
        gzip -dc "$unpacked/deb/usr/share/man/man1/vorn-demo.1.gz" >"$scratch/vorn-demo.1"
        expect "groff and mandoc on the manual page say" "" \
            "$({ groff -man -ww -Tutf8 "$scratch/vorn-demo.1" >/dev/null; mandoc -Tlint "$scratch/vorn-demo.1"; } 2>&1)"
        expect "lintian on $deb says" "" "$(lintian --pedantic -E -I "$deb" 2>&1 | grep -v 'running with root privileges')"

        expect "$rpm's fields" "vorn-demo $version $(table "$processor" 4) Print an identification line with the arguments it was given" \
            "$(rpm -qp --queryformat '%{NAME} %{VERSION} %{ARCH} %{SUMMARY}' "$rpm")"
        expect "$rpm holds" "$(printf '%s\n' '-rwxr-xr-x root root /usr/bin/vorn-demo' 'drwxr-xr-x root root /usr/share/doc/vorn-demo' \
            '-rw-r--r-- root root /usr/share/doc/vorn-demo/copyright' '-rw-r--r-- root root /usr/share/man/man1/vorn-demo.1.gz')" \
            "$(rpm -qp --queryformat '[%{FILEMODES:perms} %{FILEUSERNAME} %{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm")"
        ! rpm -qp --requires "$rpm" | grep -v '^rpmlib(' || die "$rpm requires more than rpm"
        # rpmlint keeps a folder in the home, which a builder's may not let it make.
        report=$(HOME=$scratch XDG_CONFIG_HOME=$scratch/config rpmlint -c "$here/rpmlint.toml" "$rpm" 2>&1) || true
        grep -qE '^ *1 packages and 0 specfiles checked; 0 errors' <<<"$report" || die "rpmlint on $rpm: $report"

        expect "$binaries.tar.gz holds" "$(printf "%s\n" "drwxr-xr-x $binaries/" "drwxr-xr-x $binaries/bin/" \
            "-rwxr-xr-x $binaries/bin/vorn-demo" "drwxr-xr-x $binaries/share/" "drwxr-xr-x $binaries/share/doc/" \
            "drwxr-xr-x $binaries/share/doc/vorn-demo/" "-rw-r--r-- $binaries/share/doc/vorn-demo/copyright" \
            "drwxr-xr-x $binaries/share/man/" "drwxr-xr-x $binaries/share/man/man1/" \
            "-rw-r--r-- $binaries/share/man/man1/vorn-demo.1.gz")" \
            "$(quiet_tar -tvzf "$dist/$binaries.tar.gz" | awk '$2 == "0/0" { print $1, $6 }')"
        quiet_tar -xzf "$dist/$binaries.tar.gz" -C "$unpacked/tarball"
        for file in bin/vorn-demo share/doc/vorn-demo/copyright share/man/man1/vorn-demo.1.gz; do
            cmp "$unpacked/tarball/$binaries/$file" "$unpacked/deb/usr/$file" || die "$binaries.tar.gz's $file is not $deb's"
        done
        check_image "$dist/vorn-demo-$version-oci.tar" "vorn-demo:$version" "$processor" "$unpacked/deb/usr" "$emulator"
    done
    expect "the image's platforms" "$(for p in "$@"; do table "$p" 8; done)" \
        "$(skopeo inspect --raw "oci-archive:$dist/vorn-demo-$version-oci.tar:vorn-demo:$version" |
            jq -r '.manifests[].platform | [.os, .architecture, .variant // empty] | join("/")')"
    echo "the release holds, in $dist:"
    cat "$dist/SHA256SUMS"
}

# check_image <image> <name:tag> <processor> <the Debian package's /usr> <emulator>
check_image() {
    local image=$1 tag=$2 processor=$3 usr=$4 emulator=$5 copy=$scratch/$3/image os architecture variant
    IFS=/ read -r os architecture variant <<<"$(table "$processor" 8)"
    if [[ ! -d $scratch/layout ]]; then
        mkdir "$scratch/layout"
        quiet_tar -xf "$image" -C "$scratch/layout"
        for blob in "$scratch"/layout/blobs/sha256/*; do
            expect "the digest of blob $blob" "$(basename "$blob")" "$(sha256sum "$blob" | cut -d' ' -f1)"
        done
    fi
    skopeo --override-os "$os" --override-arch "$architecture" ${variant:+--override-variant "$variant"} \
        copy --quiet "oci-archive:$image:$tag" "dir:$copy" || die "skopeo cannot copy the image for $processor"
    config=$(jq -r .config.digest "$copy/manifest.json")
    expect "the image's configuration for $processor" \
        "$(jq -cn --arg os "$os" --arg a "$architecture" --arg v "$variant" '[$os, $a, ($v | select(. != "")), "65534:65534", ["/usr/bin/vorn-demo"]]')" \
        "$(jq -c '[.os, .architecture, (.variant // empty), .config.User, .config.Entrypoint]' "$copy/${config#sha256:}")"
    expect "the image's layers for $processor" 1 "$(jq '.layers | length' "$copy/manifest.json")"
    layer=$(jq -r '.layers[0].digest' "$copy/manifest.json")
    mkdir "$copy/root"
    quiet_tar -xzf "$copy/${layer#sha256:}" -C "$copy/root"
    expect "the image for $processor holds" "$(printf '%s\n' 'drwxr-xr-x usr' 'drwxr-xr-x usr/bin' '-rwxr-xr-x usr/bin/vorn-demo' \
        'drwxr-xr-x usr/share' 'drwxr-xr-x usr/share/doc' 'drwxr-xr-x usr/share/doc/vorn-demo' \
        '-rw-r--r-- usr/share/doc/vorn-demo/copyright')" \
        "$(cd "$copy/root" && find usr -printf '%M %p\n' | sort -k2)"
    for file in bin/vorn-demo share/doc/vorn-demo/copyright; do
        cmp "$copy/root/usr/$file" "$usr/$file" || die "the image's $file for $processor is not the Debian package's"
    done
}

check=${1:?usage: check-release.sh release <release folder> <processor>... | copyright <copyright file> <build>...}
shift
case $check in
release | copyright) "$check" "$@" ;;
*) die "no check $check" ;;
esac
