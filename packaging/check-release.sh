#!/usr/bin/env bash
# check-release.sh <release folder> <keys> <processor>...: checks the release in <release
# folder>/dist, signed by the keys of those fingerprints (between spaces, the current first;
# none for unsigned), and its builds. A fault is named on standard error, with status 1.
set -euo pipefail
export LC_ALL=C
die() { printf 'check-release: %s\n' "$*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scratch.sh"
table() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' "$here/../cmake/processors.txt"; }
# expect <what> <found> <expected line>...
expect() {
    local what=$1 found=$2 expected
    shift 2
    expected=$(printf '%s\n' "$@")
    [[ $found == "$expected" ]] || die "$what:"$'\n'"$found"$'\n'"and not:"$'\n'"$expected"
}
# tar, which must have nothing to say: a warning (of a time stamp, say) is a fault.
quiet_tar() {
    { tar "$@" 2>"$scratch/tar.log" && [[ ! -s $scratch/tar.log ]]; } ||
        die "tar $*: $(head -3 "$scratch/tar.log")"
}
# What the .deb holds. The tarball holds the same under its own folder, but
# for Debian's own files; the image the tarball's but for the manual page.
deb_files='drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/vorn-demo
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/doc/
drwxr-xr-x ./usr/share/doc/vorn-demo/
-rw-r--r-- ./usr/share/doc/vorn-demo/changelog.gz
-rw-r--r-- ./usr/share/doc/vorn-demo/copyright
drwxr-xr-x ./usr/share/lintian/
drwxr-xr-x ./usr/share/lintian/overrides/
-rw-r--r-- ./usr/share/lintian/overrides/vorn-demo
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/vorn-demo.1.gz'
debian_only='changelog\.gz|lintian'
# listing_of <owner> <folder of usr> [<left out>]: what a package's tar -tv must list.
listing_of() { sed -e "s| | $1 |" -e "s| \./usr/| $2|" <<<"$deb_files" | grep -vE "${3:-^$}"; }
# expect_listing <what> <tar -tv listing>: its modes, owners and names, not sizes or times.
expect_listing() {
    expect "$1 holds" "$(awk '{ print $1, $2, $6 }' <<<"$2")" "$(listing_of "${@:3}")"
}

# check_processor <release folder> <version> <processor> <image> <image's time>
check_processor() {
    local dist=$1/dist build=$1/$3 version=$2 processor=$3 image=$4 emulator deb rpm binaries
    local os architecture variant unpacked=$scratch/$3 config layer
    deb=$dist/vorn-demo_${version}_$(table "$processor" 3).deb
    rpm=$dist/vorn-demo-$version-1.$(table "$processor" 4).rpm
    binaries=vorn-demo-$version-$processor-linux
    # The build says what it was made for, and what runs its executable here, as its tests have.
    expect "the processor of $build" \
        "$(sed -n 's/^VORN_DEMO_PROCESSOR:STRING=//p' "$build/CMakeCache.txt")" "$processor"
    emulator=$(sed -n 's/^VORN_DEMO_EMULATOR:STRING=//p' "$build/CMakeCache.txt")

    expect_listing "$deb" "$(dpkg-deb --contents "$deb")" root/root ./usr/
    # shellcheck disable=SC2016 # dpkg-deb's fields
    expect "$deb's fields" "$(dpkg-deb --show \
        --showformat '${Package} ${Version} ${Architecture} ${Depends}' "$deb")" \
        "vorn-demo $version $(table "$processor" 3) "
    mkdir -p "$unpacked" && dpkg-deb -x "$deb" "$unpacked/deb"
    cmp "$unpacked/deb/usr/share/doc/vorn-demo/copyright" "$here/copyright" ||
        die "$deb's copyright file is not $here/copyright"
    # shellcheck disable=SC2086 # no emulator, or one command
    expect "$deb's executable writes" "$($emulator "$unpacked/deb/usr/bin/vorn-demo" a b)" \
        "VORN client-tool demo ver=$version args=[a b]"
    gzip -dc "$unpacked/deb/usr/share/man/man1/vorn-demo.1.gz" >"$unpacked/vorn-demo.1"
    expect "groff and mandoc on the manual page say" "$({
        groff -man -ww -Tutf8 "$unpacked/vorn-demo.1" >/dev/null
        mandoc -Tlint "$unpacked/vorn-demo.1"; } 2>&1)"

    expect "$rpm's fields" \
        "$(rpm -qp --queryformat '%{NAME} %{VERSION} %{ARCH}\n%{SUMMARY}' "$rpm")" \
        "vorn-demo $version $(table "$processor" 4)" \
        "Print an identification line with the arguments it was given"
    # The copyright file is %license (l), which tsflags=nodocs installs; the manual page %doc (d).
    expect "$rpm holds" "$(rpm -qp --queryformat \
        '[%{FILEFLAGS:fflags} %{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]' \
        "$rpm")" ' -rwxr-xr-x root:root /usr/bin/vorn-demo' \
        ' drwxr-xr-x root:root /usr/share/licenses/vorn-demo' \
        'l -rw-r--r-- root:root /usr/share/licenses/vorn-demo/copyright' \
        'd -rw-r--r-- root:root /usr/share/man/man1/vorn-demo.1.gz'
    expect "$rpm's requirements" "$(rpm -qp --requires "$rpm" | grep -v '^rpmlib(')"

    expect_listing "$binaries.tar.gz" "$(quiet_tar -tvzf "$dist/$binaries.tar.gz")" 0/0 \
        "$binaries/" "$debian_only"
    mkdir "$unpacked/tarball" && quiet_tar -xzf "$dist/$binaries.tar.gz" -C "$unpacked/tarball"
    mv "$unpacked/tarball/$binaries" "$unpacked/tarball/usr"
    diff -r "$unpacked/tarball/usr" "$unpacked/deb/usr" -x changelog.gz -x lintian ||
        die "$binaries.tar.gz is not $deb"

    # The image for the processor: its configuration, and its one layer.
    IFS=/ read -r os architecture variant <<<"$(table "$processor" 8)"
    skopeo --override-os "$os" --override-arch "$architecture" \
        ${variant:+--override-variant "$variant"} copy --quiet "$image" "dir:$unpacked/image"
    config=$(jq -r .config.digest "$unpacked/image/manifest.json")
    expect "the image's configuration for $processor" "$(jq -c '[.created, .os, .architecture,
        (.variant // empty), .config, (.rootfs.diff_ids | length)]' \
        "$unpacked/image/${config#sha256:}")" "$(printf \
        '["%s","%s","%s"%s,{"User":"65534:65534","Entrypoint":["/usr/bin/vorn-demo"]},1]' \
        "$5" "$os" "$architecture" "${variant:+,\"$variant\"}")"
    layer=$unpacked/image/$(jq -r '.layers[0].digest | ltrimstr("sha256:")' \
        "$unpacked/image/manifest.json")
    expect_listing "the image for $processor" "$(quiet_tar -tvzf "$layer")" 0/0 usr/ \
        "$debian_only|man"
    mkdir "$unpacked/root" && quiet_tar -xzf "$layer" -C "$unpacked/root"
    diff -r "$unpacked/root/usr" "$unpacked/tarball/usr" -x man ||
        die "the image for $processor is not $binaries.tar.gz"
}

(($# >= 3)) || die "usage: check-release.sh <release folder> <keys> <processor>..."
release=$1 dist=$1/dist signed=()
read -ra keys <<<"$2"
sorted=$(printf '%s\n' "${keys[@]}" | sort)
shift 2
(cd "$dist" && sha256sum --strict --quiet -c SHA256SUMS) || die "SHA256SUMS does not verify"
expect "SHA256SUMS sums" "$(cut -d' ' -f3 "$dist/SHA256SUMS")" \
    "$(find "$dist" -maxdepth 1 -type f ! -name SHA256SUMS ! -name '*.asc' -printf '%f\n' | sort)"
debs=("$dist"/*.deb)
version=$(dpkg-deb --field "${debs[0]}" Version)
# The bills and the statement, made again from these builds and files by the same command.
for processor in "$@"; do
    cmp <("$here/provenance.sh" bill "$release/$processor" "$dist") \
        "$dist/vorn-demo-$version-$processor.spdx.json" ||
        die "vorn-demo-$version-$processor.spdx.json is not the bill of the $processor build"
done
statement=$dist/vorn-demo-$version.intoto.json
cmp <("$here/provenance.sh" statement "$dist" \
    "$(jq -r .predicate.buildDefinition.externalParameters.command "$statement")") \
    "$statement" || die "${statement##*/} is not the statement of the release's files"
# Signed by those keys alone, each signature by all, as the README's users check it.
((${#keys[@]} == 0)) || signed=(SHA256SUMS.asc "vorn-demo-$version.tar.gz.asc" vorn-demo.asc)
expect "the release's signatures and key" \
    "$(find "$dist" -maxdepth 1 -name '*.asc' -printf '%f\n' | sort)" "${signed[@]}"
if ((${#keys[@]} > 0)); then
    expect "the keys in vorn-demo.asc" \
        "$("$here/fingerprint.sh" --show-keys "$dist/vorn-demo.asc" | sort)" "$sorted"
    gpg --dearmor <"$dist/vorn-demo.asc" >"$scratch/key.gpg"
    # Each RPM by the current key.
    id=${keys[0]: -16}
    mkdir "$scratch/rpmdb" && rpmkeys --dbpath "$scratch/rpmdb" --import "$dist/vorn-demo.asc"
    for rpm in "$dist"/*.rpm; do
        { rpmkeys --dbpath "$scratch/rpmdb" --define '_pkgverify_level signature' -K "$rpm" &&
            [[ $(rpm -qp --queryformat '%{DSAHEADER:pgpsig}' "$rpm" 2>/dev/null) == \
                *" Key ID ${id,,}" ]]; } || die "$rpm is not signed by ${keys[0]}"
    done
    for signature in "$dist"/SHA256SUMS.asc "$dist/vorn-demo-$version.tar.gz.asc"; do
        expect "the keys that signed $signature" "$(gpgv --status-fd 1 --keyring \
            "$scratch/key.gpg" "$signature" "${signature%.asc}" 2>/dev/null |
            awk '$2 == "VALIDSIG" { print $NF }' | sort)" "$sorted"
    done
fi
"$here/provenance.sh" covered "$here/copyright" "${@/#/$release/}"
lint=$(lintian --pedantic -E -I "${debs[@]}" 2>&1) || die "lintian: $lint"
expect "lintian says" "$(grep -v 'running with root privileges' <<<"$lint")"
# rpmlint keeps a folder in a home of its own.
report=$(HOME=$scratch XDG_CONFIG_HOME=$scratch rpmlint -c "$here/rpmlint.toml" \
    "$dist"/*.rpm 2>&1) || true
grep -qE "^ *$# packages and 0 specfiles checked; 0 errors" <<<"$report" ||
    die "rpmlint: $report"
image=oci-archive:$dist/vorn-demo-$version-oci.tar:vorn-demo:$version
expect "the image's platforms" "$(skopeo inspect --raw "$image" |
    jq -r '.manifests[].platform | [.os, .architecture, .variant // empty] | join("/")')" \
    "$(for processor in "$@"; do table "$processor" 8; done)"
created=$("$here/provenance.sh" created)
for processor in "$@"; do
    check_processor "$release" "$version" "$processor" "$image" "$created"
done
# Packagers build from the source tarball: it makes what ships, byte for byte.
quiet_tar -xzf "$dist/vorn-demo-$version.tar.gz" -C "$scratch"
source=$scratch/vorn-demo-$version built=$scratch/from-source
{ cmake -S "$source" -B "$built" -DBUILD_TESTING=ON -DVORN_DEMO_PROCESSOR="$1" &&
    cmake --build "$built" --target vorn-demo documents &&
    cmake --install "$built" --prefix "$built/installed" --strip
} >"$scratch/from-source.log" 2>&1 ||
    die "the source tarball does not build: $(tail -5 "$scratch/from-source.log")"
cmp "$built/installed/bin/vorn-demo" "$scratch/$1/tarball/usr/bin/vorn-demo" ||
    die "the source tarball does not make the $1 executable that ships"
echo "the release holds, in $dist:"
cat "$dist/SHA256SUMS"
