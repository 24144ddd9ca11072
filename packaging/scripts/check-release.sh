#!/usr/bin/env bash
# The release's checks, one per call, as the collecting step's CTest tests
# run them on the release folder once it is made (cmake --workflow --preset
# release):
#
#   check-release.sh <check> <argument>...
#
# Each names what it found wrong on standard error and exits 1, or exits 77
# (skipped) where what it checks is not there to check. A tool it needs that
# is missing is a failure, named with its Debian package.
set -euo pipefail
export LC_ALL=C

die() {
    printf 'release check %s: %s\n' "$check" "$*" >&2
    exit 1
}
skip() {
    printf 'release check %s: skipped: %s\n' "$check" "$*"
    exit 77
}
# needs <command>=<Debian package>...
needs() {
    local entry
    for entry in "$@"; do
        command -v "${entry%%=*}" >/dev/null || die "needs ${entry%%=*}: apt-get install ${entry#*=}"
    done
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# tar, which must have nothing to say: a warning (such as of a time stamp
# that is not the release's) is a fault of the archive.
quiet_tar() {
    tar "$@" 2>"$scratch/tar.log" || die "tar $*: $(cat "$scratch/tar.log")"
    [[ ! -s $scratch/tar.log ]] || die "tar $*: $(head -3 "$scratch/tar.log")"
}

# lintian's report on a package, which must hold no tag at all.
lint() {
    local report
    report=$(lintian --pedantic -E -I "$1" 2>&1 | grep -v 'running with root privileges') || true
    echo "${report:-lintian: nothing to say on $(basename "$1")}"
    ! grep -qE '^[A-Z]: ' <<<"$report" || die "lintian: $1"
}

check=${1:?usage: check-release.sh <check> <argument>...}
shift
case $check in
sums) # <release folder> <files besides SHA256SUMS...>
    dist=$1
    shift
    needs sha256sum=coreutils
    [[ -f $dist/SHA256SUMS ]] || skip "no release in $dist: make it with cmake --workflow --preset release"
    for file in "$@"; do
        [[ -f $dist/$file ]] || die "the release has no $file"
    done
    (cd "$dist" && sha256sum --strict -c SHA256SUMS) || die "SHA256SUMS does not verify"
    expected=$(printf '%s\n' SHA256SUMS "$@" | sort)
    held=$(find "$dist" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS.asc -printf '%f\n' | sort)
    [[ $held == "$expected" ]] || die "the release holds:"$'\n'"$held"$'\n'"not:"$'\n'"$expected"
    [[ $(cut -d' ' -f3 "$dist/SHA256SUMS" | sort) == "$(printf '%s\n' "$@" | sort)" ]] ||
        die "SHA256SUMS does not sum every file"
    ls -l "$dist"
    ;;

tarball) # <release folder> <binary tarball's folder name> <Debian package>
    dist=$1 binaries=$2 deb=$3
    needs tar=tar readelf=binutils dpkg-deb=dpkg
    [[ -f $dist/$binaries.tar.gz ]] || skip "no $binaries.tar.gz in $dist"
    listing=$(quiet_tar -tzf "$dist/$binaries.tar.gz" | grep -v '/$')
    [[ $listing == "$binaries/bin/vorn-demo"$'\n'"$binaries/share/doc/vorn-demo/copyright"$'\n'"$binaries/share/man/man1/vorn-demo.1.gz" ]] ||
        die "the binary tarball holds:"$'\n'"$listing"
    quiet_tar -xzf "$dist/$binaries.tar.gz" -C "$scratch"
    sections=$(readelf -S "$scratch/$binaries/bin/vorn-demo")
    ! grep -qE '\.symtab|\.comment' <<<"$sections" || die "its executable is not stripped"
    dpkg-deb -x "$dist/$deb" "$scratch/deb"
    cmp "$scratch/$binaries/share/doc/vorn-demo/copyright" "$scratch/deb/usr/share/doc/vorn-demo/copyright" ||
        die "its copyright file is not the Debian package's"
    cmp "$scratch/$binaries/bin/vorn-demo" "$scratch/deb/usr/bin/vorn-demo" || die "its executable is not the Debian package's"
    echo "$listing"
    ;;

source) # <release folder> <source tarball's folder name> <source folder>
    dist=$1 sources=$2 source=$3
    needs tar=tar
    [[ -f $dist/$sources.tar.gz ]] || skip "no $sources.tar.gz in $dist"
    listing=$(quiet_tar -tzf "$dist/$sources.tar.gz")
    [[ $(cut -d/ -f1 <<<"$listing" | sort -u) == "$sources" ]] || die "not every file is under $sources/"
    if [[ -e $source/.git ]]; then
        needs git=git
        tracked=$(git -C "$source" ls-files | sort)
        [[ $(sed "s,^$sources/,," <<<"$listing" | sort) == "$tracked" ]] ||
            die "the source tarball does not hold exactly what git tracks: $(diff <(sed "s,^$sources/,," <<<"$listing" | sort) - <<<"$tracked" | head -20)"
    else
        ! grep -E "^$sources/build/" <<<"$listing" || die "it holds a build folder"
    fi
    grep -qx "$sources/main.cpp" <<<"$listing" || die "it holds no main.cpp"
    echo "$(wc -l <<<"$listing") files under $sources/"
    ;;

deb) # <release folder> <Debian package> <the emulator it needs, or -> [emulator with its options]
    dist=$1 deb=$2 needed=$3
    shift 3
    emulator=$*
    needs dpkg-deb=dpkg readelf=binutils lintian=lintian groff=groff-base mandoc=mandoc gzip=gzip
    [[ -f $dist/$deb ]] || skip "no $deb in $dist"
    [[ $needed == - || -n $emulator ]] || die "needs $needed to run the executable: apt-get install qemu-user-static"
    dpkg-deb --info "$dist/$deb"
    contents=$(dpkg-deb --contents "$dist/$deb")
    echo "$contents"
    for path in usr/bin/vorn-demo usr/share/man/man1/vorn-demo.1.gz usr/share/doc/vorn-demo/copyright \
        usr/share/doc/vorn-demo/changelog.gz usr/share/lintian/overrides/vorn-demo; do
        grep -q " ./$path\$" <<<"$contents" || die "the package holds no $path"
    done
    ! grep '^d' <<<"$contents" | grep -v '^drwxr-xr-x' || die "folders not at 0755"
    [[ -z $(dpkg-deb --field "$dist/$deb" Depends) ]] || die "the package declares dependencies"
    dpkg-deb -x "$dist/$deb" "$scratch/unpacked"
    packaged=$scratch/unpacked/usr/bin/vorn-demo
    # shellcheck disable=SC2086 # the emulator, where there is one, is a command with its options
    banner_version=$($emulator "$packaged" | sed -n 's/.* ver=\([^ ]*\) .*/\1/p')
    [[ $(dpkg-deb --field "$dist/$deb" Version) == "$banner_version" ]] || die "the package's version is not the banner's"
    sections=$(readelf -S "$packaged")
    ! grep -q '\.symtab' <<<"$sections" || die "the packaged executable is not stripped"
    copyright=$scratch/unpacked/usr/share/doc/vorn-demo/copyright
    grep -q '^License: Expat and MIT' "$copyright" || die "the package's copyright file names no licence of musl"
    grep -q 'the C library musl (.*from the Debian package musl-dev ' <<<"$(tr -s ' \n' '  ' <"$copyright")" ||
        die "the package's copyright file does not name musl"
    gzip -dc "$scratch/unpacked/usr/share/man/man1/vorn-demo.1.gz" >"$scratch/vorn-demo.1"
    man_warnings=$({ groff -man -ww -Tutf8 "$scratch/vorn-demo.1" >/dev/null; mandoc -Tlint "$scratch/vorn-demo.1"; } 2>&1) ||
        die "the manual page: $man_warnings"
    [[ -z $man_warnings ]] || die "the manual page: $man_warnings"
    lint "$dist/$deb"
    ;;

rpm) # <release folder> <RPM package> <RPM's architecture> <version> <rpmlint's settings>
    dist=$1 rpm=$2 architecture=$3 version=$4 settings=$5
    needs rpm=rpm rpmlint=rpmlint
    [[ -f $dist/$rpm ]] || skip "no $rpm in $dist"
    rpm -qip "$dist/$rpm"
    fields=$(rpm -qp --queryformat '%{NAME} %{VERSION} %{ARCH} %{LICENSE}' "$dist/$rpm")
    [[ $fields == "vorn-demo $version $architecture MIT AND "* ]] || die "the package says: $fields"
    files=$(rpm -qlp "$dist/$rpm")
    [[ $files == $'/usr/bin/vorn-demo\n/usr/share/doc/vorn-demo\n/usr/share/doc/vorn-demo/copyright\n/usr/share/man/man1/vorn-demo.1.gz' ]] ||
        die "the package holds:"$'\n'"$files"
    requires=$(rpm -qp --requires "$dist/$rpm")
    ! grep -qv '^rpmlib(' <<<"$requires" || die "the package requires more than rpm: $requires"
    # The names that the License tag may use are those it uses: the link's.
    licence=$(rpm -qp --queryformat '%{LICENSE}' "$dist/$rpm")
    names=$(tr ' ()' '\n\n\n' <<<"$licence" | grep -vxE 'AND|OR|WITH|' | sort -u)
    exceptions=$(grep -oE 'WITH [^ )]+' <<<"$licence" | cut -d' ' -f2 | sort -u || true)
    quoted() { sed 's/.*/"&"/' | paste -sd, -; }
    {
        cat "$settings"
        echo "ValidLicenses = [$(grep -vxF -f <(printf '%s\n' "$exceptions") <<<"$names" | quoted)]"
        echo "ValidLicenseExceptions = [$(quoted <<<"$exceptions")]"
    } >"$scratch/rpmlint.toml"
    # rpmlint keeps a folder in the home, which a build's (as reprotest's) may not let it make.
    report=$(HOME=$scratch XDG_CONFIG_HOME=$scratch/config rpmlint -c "$scratch/rpmlint.toml" "$dist/$rpm" 2>&1) || true
    echo "$report"
    grep -qE '^ *[0-9]+ packages and [0-9]+ specfiles checked; 0 errors' <<<"$report" || die "rpmlint found errors"
    ;;

refusals) # <source folder> <the processors it builds for>
    source=$1 known=$2
    needs cmake=cmake cpack=cmake g++=g++
    if cmake -S "$source" -B "$scratch/riscv64" -DVORN_DEMO_PROCESSOR=riscv64 >"$scratch/riscv64.log" 2>&1; then
        die "configure took a processor it does not know"
    fi
    grep -qF "one of ${known// /, } (cmake/processors.txt), not for 'riscv64'" <<<"$(tr -s ' \n' '  ' <"$scratch/riscv64.log")" ||
        die "no clear refusal: $(cat "$scratch/riscv64.log")"
    cmake -S "$source" -B "$scratch/glibc" -DVORN_DEMO_LIBC=glibc -DCMAKE_CXX_COMPILER=g++ \
        -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
    cmake --build "$scratch/glibc" >/dev/null
    grep -q 'License: .*LGPL-2.1+' "$scratch/glibc/copyright" || die "a glibc build's copyright file does not name glibc"
    if (cd "$scratch/glibc" && cpack -G DEB -B "$scratch/glibc-deb" >"$scratch/glibc.log" 2>&1); then
        die "a glibc build was packaged"
    fi
    grep -q 'links vorn-demo with the GNU C library' "$scratch/glibc.log" || die "no clear refusal: $(cat "$scratch/glibc.log")"
    ;;

image) # <release folder> <image tarball> <name:tag> <processor>|<binary tarball's folder>|<platform>|<emulator>...
    dist=$1 image=$2 tag=$3
    shift 3
    needs skopeo=skopeo jq=jq tar=tar
    [[ -f $dist/$image ]] || skip "no $image in $dist"
    mkdir "$scratch/layout"
    quiet_tar -xf "$dist/$image" -C "$scratch/layout"
    [[ $(jq -r .imageLayoutVersion "$scratch/layout/oci-layout") == 1.0.0 ]] || die "no OCI layout"
    # Every blob is named by its digest.
    for blob in "$scratch"/layout/blobs/sha256/*; do
        [[ $(sha256sum "$blob" | cut -d' ' -f1) == "$(basename "$blob")" ]] || die "the blob $(basename "$blob") is not what its name says"
    done
    source="oci-archive:$dist/$image:$tag"
    index=$(skopeo inspect --raw "$source") || die "skopeo cannot read the image $tag"
    [[ $(jq -r .mediaType <<<"$index") == application/vnd.oci.image.index.v1+json ]] || die "the image is no image index"
    platforms=$(jq -r '.manifests[].platform | [.os, .architecture, .variant // empty] | join("/")' <<<"$index")
    expected=$(printf '%s\n' "$@" | cut -d'|' -f3)
    [[ $platforms == "$expected" ]] || die "the index holds the platforms"$'\n'"$platforms"$'\n'"not"$'\n'"$expected"
    for entry in "$@"; do
        IFS='|' read -r processor binaries platform emulator <<<"$entry"
        IFS=/ read -r os architecture variant <<<"$platform"
        copy=$scratch/$processor
        skopeo --override-os "$os" --override-arch "$architecture" ${variant:+--override-variant "$variant"} \
            copy --quiet "$source" "dir:$copy" || die "skopeo cannot copy the image for $platform"
        config=$(jq -r .config.digest "$copy/manifest.json")
        config=$copy/${config#sha256:}
        [[ $(jq -c '[.os, .architecture, .variant, .config.User, .config.Entrypoint]' "$config") == \
            "$(jq -cn --arg os "$os" --arg a "$architecture" --arg v "$variant" '[$os, $a, if $v == "" then null else $v end, "65534:65534", ["/usr/bin/vorn-demo"]]')" ]] ||
            die "the image for $platform is configured as $(jq -c .config "$config")"
        [[ $(jq '.layers | length' "$copy/manifest.json") == 1 ]] || die "the image for $platform has more than one layer"
        layer=$(jq -r '.layers[0].digest' "$copy/manifest.json")
        mkdir "$copy/root"
        quiet_tar -xzf "$copy/${layer#sha256:}" -C "$copy/root"
        held=$(cd "$copy/root" && find . ! -type d | sort)
        [[ $held == $'./usr/bin/vorn-demo\n./usr/share/doc/vorn-demo/copyright' ]] || die "the image for $platform holds:"$'\n'"$held"
        quiet_tar -xzf "$dist/$binaries.tar.gz" -C "$copy"
        cmp "$copy/root/usr/bin/vorn-demo" "$copy/$binaries/bin/vorn-demo" || die "the image's executable for $platform is not its tarball's"
        cmp "$copy/root/usr/share/doc/vorn-demo/copyright" "$copy/$binaries/share/doc/vorn-demo/copyright" ||
            die "the image's copyright file for $platform is not its tarball's"
        # shellcheck disable=SC2086 # the emulator, where there is one, is a command with its options
        line=$($emulator "$copy/root/usr/bin/vorn-demo" a b) || die "the image's executable for $platform does not run"
        [[ $line == *" args=[a b]" ]] || die "the image's executable for $platform writes: $line"
        echo "$platform: $line"
    done
    # Where podman is, the image loads; where it can run containers, it runs.
    if ! command -v podman >/dev/null; then
        echo "podman is not installed here, so the image was neither loaded nor run as a container"
    elif ! podman_info=$(podman info 2>&1); then
        echo "podman does not work for this user here, so the image was neither loaded nor run: $(tail -1 <<<"$podman_info")"
    else
        loaded=$(podman load --quiet --input "$dist/$image") || die "podman cannot load the image"
        [[ $loaded == "Loaded image: localhost/$tag" ]] || die "podman loaded: $loaded"
        if line=$(podman run --rm --network none "localhost/$tag" a b 2>&1); then
            [[ $line == *" args=[a b]" ]] || die "the container writes: $line"
            echo "podman loaded the image and ran it: $line"
        elif grep -qE 'OCI (runtime error|permission denied)' <<<"$line"; then
            echo "podman loaded the image, and cannot run containers on this machine: $line"
        else
            die "podman cannot run the image: $line"
        fi
        podman rmi --force "localhost/$tag" >/dev/null
    fi
    ;;

signature) # <release folder>
    dist=$1
    needs gpg=gpg sha256sum=coreutils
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
        middle=$(($(stat -c %s "$file") / 2))
        printf '\xff' | dd of="$file" bs=1 seek=$middle conv=notrunc status=none
        cmp -s "$file" "$scratch/original" && printf '\x00' | dd of="$file" bs=1 seek=$middle conv=notrunc status=none
        if [[ $name == SHA256SUMS ]]; then
            ! gpg --batch --verify "$scratch/copy/SHA256SUMS.asc" "$file" 2>/dev/null || die "a changed SHA256SUMS verifies"
        else
            ! (cd "$scratch/copy" && sha256sum --status -c SHA256SUMS) || die "a changed $name passes SHA256SUMS"
        fi
        cp "$scratch/original" "$file"
    done
    echo "the signature verifies, and one changed byte in any file fails"
    ;;

*)
    die "no such check"
    ;;
esac
