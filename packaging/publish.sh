#!/usr/bin/env bash
# packaging/publish.sh [--] <repository folder> adds the signed release in
# build/release/dist to a repository for apt and dnf: see doc/releasing.md.
set -euo pipefail
export LC_ALL=C
umask 022
die() { printf 'publish: %s\n' "$*" >&2; exit 1; }
if [[ ${1:-} == -- ]]; then shift; elif [[ ${1:-} == -* ]]; then set --; fi
[[ $# -eq 1 && -n $1 ]] || die "usage: publish.sh [--] <repository folder>"
[[ ! -L $1 || -e $1 ]] || die "$1 is a symbolic link to nothing"
[[ ! -e $1 || -d $1 ]] || die "$1 is not a folder"
repository=$(realpath -m -- "$1")
staging=${repository%/*}/.${repository##*/}.publishing
cd "$(dirname "$0")/.."
dist=$PWD/build/release/dist
fingerprint() { packaging/fingerprint.sh --show-keys -- "$1"; }
# verified <signature> [<file>]: by the release's key, whatever else gpg trusts.
verified() {
    gpg --batch --status-fd 1 --verify "$@" 2>/dev/null |
        awk -v key="$key" '$2 == "VALIDSIG" && $NF == key { ok = 1 } END { exit !ok }'
}
sign() { gpg --batch --yes --local-user "$key" --armor "$@"; }
sum() { sha256sum <"$1" | cut -d' ' -f1; }
# lists <index> <sum>: a full disk leaves indices short.
lists() { grep -qF -- "$2" "$1" || die "the new ${1#"$staging"/} does not list $2"; }

# Nothing changes until the release and the repository are known sound.
for file in vorn-demo.asc SHA256SUMS SHA256SUMS.asc; do
    [[ -f $dist/$file ]] || die "$dist has no $file: make the release with release.sh --key"
done
key=$(fingerprint "$dist/vorn-demo.asc")
gpg --list-secret-keys -- "$key" >/dev/null 2>&1 || die "gpg has no secret key $key"
verified "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS" || die "SHA256SUMS is not signed by $key"
(cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) || die "$dist does not match SHA256SUMS"
mapfile -t packages < <(awk '$2 ~ /\.(deb|rpm)$/ { print $2 }' "$dist/SHA256SUMS")
mkdir -p -- "$repository"
exec 9<"$repository"
flock -n 9 || { echo "publish: waiting for another publish into $repository" >&2 && flock 9; }
if [[ -e $repository/vorn-demo.asc ]]; then
    [[ $(fingerprint "$repository/vorn-demo.asc") == "$key" ]] || die "$repository has another key"
elif [[ -n $(find "$repository" -name '*.deb' -print -quit -o -name '*.rpm' -print -quit) ]]; then
    die "$repository has packages but not their key, vorn-demo.asc"
fi
find "$repository" -name '*.partial' -delete
mkdir -p "$repository/deb/pool/main" "$repository/rpm"
rm -rf --one-file-system -- "$staging"
mkdir "$staging"
trap 'rm -rf --one-file-system -- "$staging"' EXIT
[[ $(stat -c %d "$staging") == $(stat -c %d "$repository") ]] ||
    die "$staging is on another file system than $repository: files cannot be renamed across"

# A published file never changes: users hold its sum.
for package in "${packages[@]}"; do
    published=$repository/deb/pool/main/$package
    [[ $package != *.rpm ]] || published=$repository/rpm/$package
    if [[ ! -e $published ]]; then
        cp -- "$dist/$package" "$published.partial"
        mv -- "$published.partial" "$published"
    elif ! cmp -s "$dist/$package" "$published"; then
        die "$published is there already, with other bytes"
    fi
done
epoch=$(rpm -qp --queryformat '%{BUILDTIME}\n' "$repository"/rpm/*.rpm | sort -n | tail -1)

# Release lists every index of the suite but itself and its signatures, and
# keeps them by their sums too: a client that read the old one finds them.
stable=deb/dists/stable
architectures=$(awk '!/^#/ && NF { print $3 }' cmake/processors.txt | paste -sd' ')
for architecture in $architectures; do
    mkdir -p "$staging/$stable/main/binary-$architecture"
    (cd "$repository/deb" && apt-ftparchive --arch "$architecture" packages pool) \
        >"$staging/$stable/main/binary-$architecture/Packages"
done
apt-ftparchive -o APT::FTPArchive::DoByHash=true -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Codename=stable -o APT::FTPArchive::Release::Components=main \
    -o "APT::FTPArchive::Release::Architectures=$architectures" \
    -o "APT::FTPArchive::Release::Date=$(date -u -R -d "@$epoch")" \
    release "$staging/$stable" >"$staging/Release"
mv "$staging/Release" "$staging/$stable/Release"
sign --clearsign --output "$staging/$stable/InRelease" "$staging/$stable/Release"
sign --detach-sign --output "$staging/$stable/Release.gpg" "$staging/$stable/Release"

# createrepo_c records each package's time too, and keeps the files it is given: the old state's.
touch -d "@$epoch" "$repository"/rpm/*.rpm
mkdir -p "$staging/rpm/repodata"
for file in $(grep -so 'repodata/[^"]*\.gz' "$repository/rpm/repodata/repomd.xml"); do
    cp -- "$repository/rpm/$file" "$staging/rpm/repodata/"
done
createrepo_c --quiet --no-database --revision "$epoch" --set-timestamp-to-revision \
    --retain-old-md 1 --outputdir "$staging/rpm" "$repository/rpm"
repomd=$staging/rpm/repodata/repomd.xml
sign --detach-sign --output "$repomd.asc" "$repomd"

verified "$staging/$stable/InRelease" && verified "$staging/$stable/Release.gpg" \
    "$staging/$stable/Release" && verified "$repomd.asc" "$repomd" || die "a new index is unsigned"
for index in "$staging/$stable"/main/binary-*/Packages; do
    lists "$staging/$stable/InRelease" "$(sum "$index")"
done
primary=$(grep -o 'repodata/[^"]*-primary\.xml\.gz' "$repomd") ||
    die "the new repomd.xml lists no primary index"
lists "$repomd" "$(sum "$staging/rpm/$primary")"
cat "$staging/$stable"/main/binary-*/Packages >"$staging/Packages"
zcat "$staging/rpm/$primary" >"$staging/primary.xml"
for package in "${packages[@]}"; do
    index=$staging/Packages
    [[ $package != *.rpm ]] || index=$staging/primary.xml
    lists "$index" "$(awk -v p="$package" '$2 == p { print $1 }' "$dist/SHA256SUMS")"
done

# Into place, each by a rename: what the signed indices list, and then
# InRelease, which apt reads first, last; repomd.xml and its signature
# together, as dnf reads them apart.
place() {
    for path; do
        mkdir -p "$(dirname "$repository/$path")"
        mv -f -T -- "$staging/$path" "$repository/$path"
    done
}
cp -- "$dist/vorn-demo.asc" "$staging/vorn-demo.asc"
cd "$staging"
kept=$(ls rpm/repodata)
place vorn-demo.asc $(find "$stable" rpm -type f \( -path '*/by-hash/*' -o -name '*.gz' \))
place "$stable"/main/binary-*/Packages "$stable/Release" "$stable/Release.gpg" "$stable/InRelease"
mv -f -t "$repository/rpm/repodata" -- rpm/repodata/repomd.xml rpm/repodata/repomd.xml.asc
cd "$repository/rpm/repodata"
comm -23 <(ls) <(echo "$kept") | xargs -r rm -f --
echo "published in $repository, signed by $key"
