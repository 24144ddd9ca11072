#!/usr/bin/env bash
# packaging/release.sh [--key <gpg key> [--key <next gpg key>]] [<processor>...]
# makes the release in build/release/dist and checks it, as doc/releasing.md tells.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
# Whoever runs it, the files' modes are Debian's.
umask 022
die() { printf 'release: %s\n' "$*" >&2; exit 1; }
# What would stop it later is refused before anything is built. Each key goes by its
# fingerprint, which users have well before it expires.
keys=()
while [[ ${1:-} == --key ]]; do
    [[ -n ${2:-} ]] || die "--key names a gpg key"
    fingerprint=$(packaging/fingerprint.sh --one --valid-for $((90 * 86400)) \
        --list-secret-keys -- "$2") ||
        die "--key $2: not one secret key of gpg's that is valid 90 days from now"
    keys+=("$fingerprint") && shift 2
done
mapfile -t known < <(awk '!/^#/ && NF { print $1 }' cmake/processors.txt)
(($# > 0)) || set -- "${known[@]}"
for processor in "$@"; do
    [[ " ${known[*]} " == *" $processor "* ]] ||
        die "no processor '$processor': one of ${known[*]}"
done
[[ -z $(printf '%s\n' "$@" | sort | uniq -d) ]] || die "a processor is named twice: $*"
# The source tarball is of HEAD, which the executables must be built from.
changes=$(git status --porcelain --untracked-files=no)
[[ -z $changes ]] || die "the work tree differs from HEAD: commit first"$'\n'"$changes"
# Every time stamp of the release is the changelog's.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l doc/changelog -S Timestamp)
export SOURCE_DATE_EPOCH
version=$(dpkg-parsechangelog -l doc/changelog -S Version)
release=build/release dist=build/release/dist
source packaging/scratch.sh
rm -rf --one-file-system "$dist" && mkdir -p "$dist"

# archive <file> <folder> <path>...: the paths, in byte order, owned by root, at the
# release's time, gzipped for .gz. tar takes the whole list: a folder it walked could seem to
# change under it where disorderfs reorders it.
archive() {
    local file=$1 folder=$2
    shift 2
    (cd "$folder" && find "$@" | sort) |
        tar --create --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner \
            --mtime="@$SOURCE_DATE_EPOCH" --mode=u+rwX,go=rX --directory "$folder" \
            --verbatim-files-from --files-from - |
        if [[ $file == *.gz ]]; then gzip -9n; else cat; fi >"$file"
}

# build <processor> <version> <home>: configured afresh, built, tested, packed, and
# installed stripped for the tarball. rpmbuild reads no builder's macros in a home of its own.
build() {
    local build=build/release/$1
    cmake --fresh --preset release -B "$build" -DVORN_DEMO_PROCESSOR="$1"
    cmake --build "$build" --clean-first --parallel 2
    ctest --test-dir "$build" --output-on-failure --no-tests=error --parallel 2
    rm -rf --one-file-system "$build/packages" "$build/tarball"
    (cd "$build" && HOME=$3 cpack -B packages)
    cmake --install "$build" --prefix "$build/tarball/vorn-demo-$2-$1-linux" --strip
}
# As many processors at once as there are cores; then each one's output in turn.
export -f build
# shellcheck disable=SC2016 # the arguments of bash -c
printf '%s\n' "$@" | xargs -P "$(nproc)" -I{} bash -euo pipefail -c \
    'build "$@" >"$3/$1.log" 2>&1; touch "$3/$1.built"' _ {} "$version" "$scratch" || :
for processor in "$@"; do
    cat "$scratch/$processor.log"
    [[ -e $scratch/$processor.built ]] || die "the build for $processor failed"
    cp "$release/$processor"/packages/*.{deb,rpm} "$dist/"
    binaries=vorn-demo-$version-$processor-linux
    archive "$dist/$binaries.tar.gz" "$release/$processor/tarball" "$binaries"
done
# The RPMs signed by the current key at the release's time, to the same bytes for any builder.
# gpg would refuse a trial key younger than the changelog.
if ((${#keys[@]} > 0)); then
    HOME=$scratch rpmsign --addsign --define "__gpg $(command -v gpg)" \
        --define "_gpg_name ${keys[0]}" \
        --define "_gpg_sign_cmd_extra_args --batch --ignore-time-conflict \
            --faked-system-time=$SOURCE_DATE_EPOCH!" "$dist"/*.rpm >/dev/null
fi

# The image: for each processor, one layer of the tarball's executable and copyright file,
# run as user 65534. buildah keeps its storage here.
buildah() {
    HOME=$scratch XDG_RUNTIME_DIR=$scratch command buildah --root "$scratch/containers" \
        --runroot "$scratch/containers-run" --storage-driver vfs "$@"
}
image=vorn-demo:$version
for processor in "$@"; do
    IFS=/ read -r os architecture variant \
        <<<"$(awk -v p="$processor" '$1 == p { print $8 }' cmake/processors.txt)"
    installed=$release/$processor/tarball/vorn-demo-$version-$processor-linux
    container=$(buildah from scratch)
    buildah copy --quiet "$container" "$installed/bin" /usr/bin
    buildah copy --quiet "$container" "$installed/share/doc" /usr/share/doc
    buildah config --os "$os" --arch "$architecture" ${variant:+--variant "$variant"} \
        --user 65534:65534 --entrypoint '["/usr/bin/vorn-demo"]' "$container"
    buildah commit --quiet --timestamp "$SOURCE_DATE_EPOCH" --identity-label=false \
        --omit-history --manifest "$image" "$container" >/dev/null
done
buildah manifest push --quiet --all --format oci "$image" "oci:$scratch/layout:$image"
archive "$dist/vorn-demo-$version-oci.tar" "$scratch/layout" oci-layout index.json blobs

# The source tarball: the commit, as git archives it.
git -c tar.umask=0022 archive --format=tar --prefix="vorn-demo-$version/" HEAD |
    gzip -9n >"$dist/vorn-demo-$version.tar.gz"

# What made each executable and the release, in files that the signature covers.
for processor in "$@"; do
    packaging/provenance.sh bill "$release/$processor" "$dist" \
        >"$dist/vorn-demo-$version-$processor.spdx.json"
done
packaging/provenance.sh statement "$dist" packaging/release.sh "${keys[@]/#/--key }" "$@" \
    >"$dist/vorn-demo-$version.intoto.json"
(cd "$dist" && sha256sum -- * >SHA256SUMS)
if ((${#keys[@]} > 0)); then
    for signed in SHA256SUMS "vorn-demo-$version.tar.gz"; do
        gpg --batch --yes --armor "${keys[@]/#/--local-user=}" --output "$dist/$signed.asc" \
            --detach-sign "$dist/$signed"
    done
    gpg --batch --armor --export "${keys[@]}" >"$dist/vorn-demo.asc"
else
    echo "release: no --key, so the release is not signed"
fi
bash packaging/check-release.sh "$release" "${keys[*]}" "$@"
