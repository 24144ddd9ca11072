#!/usr/bin/env bash
# packaging/release.sh [--key <gpg key>] [<processor>...] makes the release
# in build/release/dist, and checks it: see doc/releasing.md.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
# Whoever runs it, the packages' and tarballs' modes are Debian's.
umask 022
die() { printf 'release: %s\n' "$*" >&2; exit 1; }
key=""
[[ ${1:-} != --key ]] || { key=${2:?--key names a gpg key} && shift 2; }
mapfile -t known < <(awk '!/^#/ && NF { print $1 }' cmake/processors.txt)
(($# > 0)) || set -- "${known[@]}"
# What would stop it later is refused before anything is built.
for processor in "$@"; do
    [[ " ${known[*]} " == *" $processor "* ]] || die "no processor '$processor': one of ${known[*]}"
done
[[ -z $(printf '%s\n' "$@" | sort | uniq -d) ]] || die "a processor is named twice: $*"
# The key by its fingerprint, which the checks and the published key then name.
if [[ -n $key ]]; then
    fingerprint=$(gpg --batch --with-colons --list-secret-keys -- "$key" | awk -F: '$1 == "sec" { getline; print $10 }') &&
        [[ $fingerprint =~ ^[0-9A-F]{40}$ ]] && key=$fingerprint || die "gpg has no one secret key '$key'"
fi
# The source tarball holds HEAD, which the binaries must be built from.
changes=$(git status --porcelain --untracked-files=no)
[[ -z $changes ]] || die "the work tree differs from HEAD: commit first"$'\n'"$changes"
table() { awk -v p="$1" -v f="$2" '$1 == p { print $f }' cmake/processors.txt; }
# Every time stamp of the release is the changelog's.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l doc/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
release=build/release dist=build/release/dist
source packaging/scratch.sh
rm -rf --one-file-system "$dist" && mkdir -p "$dist"

# archive <file> <folder> <path>...: the paths, in byte order, by root, at
# the release's time, gzipped for .gz. tar is handed the list whole: a folder
# that it walked could look changed under it where disorderfs reorders it.
archive() {
    local file=$1 folder=$2
    shift 2
    (cd "$folder" && find "$@" | sort) |
        tar --create --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
            --mode=u+rwX,go=rX --directory "$folder" --verbatim-files-from --files-from - |
        if [[ $file == *.gz ]]; then gzip -9n; else cat; fi >"$file"
}

for processor in "$@"; do
    build=$release/$processor
    cmake --fresh --preset release -B "$build" -DVORN_DEMO_PROCESSOR="$processor"
    cmake --build "$build" --clean-first --parallel "$(nproc)"
    ctest --test-dir "$build" --output-on-failure --parallel 2 --no-tests=error
    # rpmbuild reads no builder's macros in a home of its own.
    (cd "$build" && rm -rf --one-file-system packages && HOME=$scratch cpack -B packages)
    cp "$build"/packages/*.deb "$build"/packages/*.rpm "$dist/"
    version=$(dpkg-deb --field "$build"/packages/*.deb Version)
    # The binary tarball: what a plain install holds, stripped.
    binaries=vorn-demo-$version-$processor-linux && rm -rf --one-file-system "$build/tarball"
    cmake --install "$build" --prefix "$build/tarball/$binaries" --strip
    archive "$dist/$binaries.tar.gz" "$build/tarball" "$binaries"
done

# The container image, an OCI layout in one tarball: an image per processor
# of one layer, its executable and copyright file, run as user 65534.
layout=$scratch/layout blobs=$scratch/layout/blobs/sha256
mkdir -p "$blobs"
# blob <file> <media type>: moves the file to its digest's name, and prints its descriptor.
blob() {
    local digest && digest=$(sha256sum "$1" | cut -d' ' -f1)
    jq -cn --arg type "$2" --arg digest "sha256:$digest" --argjson size "$(stat -c %s "$1")" \
        '{mediaType: $type, digest: $digest, size: $size}' && mv "$1" "$blobs/$digest"
}
created=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
manifests=()
for processor in "$@"; do
    IFS=/ read -r os architecture variant <<<"$(table "$processor" 8)"
    platform=$(jq -cn --arg a "$architecture" --arg o "$os" --arg v "$variant" \
        '{architecture: $a, os: $o} + if $v == "" then {} else {variant: $v} end')
    installed=$release/$processor/tarball/vorn-demo-$version-$processor-linux root=$scratch/root-$processor
    mkdir -p "$root/usr/share" && cp -r "$installed/bin" "$root/usr/" && cp -r "$installed/share/doc" "$root/usr/share/"
    archive "$scratch/layer.tar" "$root" usr
    diff_id=$(sha256sum "$scratch/layer.tar" | cut -d' ' -f1)
    gzip -9n "$scratch/layer.tar"
    layer=$(blob "$scratch/layer.tar.gz" application/vnd.oci.image.layer.v1.tar+gzip)
    jq -cn --arg created "$created" --argjson platform "$platform" --arg diff "sha256:$diff_id" \
        '{created: $created} + $platform | {created, architecture, variant, os} | with_entries(select(.value))
         + {config: {User: "65534:65534", Entrypoint: ["/usr/bin/vorn-demo"]}, rootfs: {type: "layers", diff_ids: [$diff]}}' \
        >"$scratch/config"
    config=$(blob "$scratch/config" application/vnd.oci.image.config.v1+json)
    jq -cn --argjson config "$config" --argjson layer "$layer" \
        '{schemaVersion: 2, mediaType: "application/vnd.oci.image.manifest.v1+json", config: $config, layers: [$layer]}' \
        >"$scratch/manifest"
    manifests+=("$(blob "$scratch/manifest" application/vnd.oci.image.manifest.v1+json | jq -c --argjson p "$platform" '. + {platform: $p}')")
done
printf '%s\n' "${manifests[@]}" | jq -cs '{schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json", manifests: .}' \
    >"$scratch/index"
index=$(blob "$scratch/index" application/vnd.oci.image.index.v1+json |
    jq -c --arg name "vorn-demo:$version" '. + {annotations: {"org.opencontainers.image.ref.name": $name}}')
jq -cn --argjson index "$index" '{schemaVersion: 2, mediaType: "application/vnd.oci.image.index.v1+json", manifests: [$index]}' \
    >"$layout/index.json"
echo '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
archive "$dist/vorn-demo-$version-oci.tar" "$layout" oci-layout index.json blobs

# The source tarball: the commit, as git archives it.
git -c tar.umask=0022 archive --format=tar --prefix="vorn-demo-$version/" HEAD | gzip -9n >"$dist/vorn-demo-$version.tar.gz"

(cd "$dist" && sha256sum -- * >SHA256SUMS)
if [[ -n $key ]]; then
    for signed in SHA256SUMS "vorn-demo-$version.tar.gz"; do
        gpg --batch --yes --armor --local-user "$key" --output "$dist/$signed.asc" --detach-sign "$dist/$signed"
    done
    gpg --batch --armor --export "$key" >"$dist/vorn-demo.asc"
else
    echo "release: no --key, so the release is not signed"
fi
bash packaging/check-release.sh release "$release" "$key" "$@"
