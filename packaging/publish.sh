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
# signers <signature> [<file>]: the keys of its good signatures.
signers() {
    gpg --batch --status-fd 1 --verify "$@" 2>/dev/null | awk '$2 == "VALIDSIG" { print $NF }'
}
# verified <signature> [<file>]: by each of the release's keys.
verified() { [[ $(signers "$@" | sort -u) == "$(printf '%s\n' "${keys[@]}" | sort)" ]]; }
sign() { gpg --batch --yes "${keys[@]/#/--local-user=}" --armor "$@"; }
sum() { sha256sum <"$1" | cut -d' ' -f1; }
# expect_listed <index> <sum>: a full disk leaves indices short.
expect_listed() { grep -qF -- "$2" "$1" || die "the new ${1#"$staging"/} does not list $2"; }
# published <package>: where it goes in the repository.
published() { [[ $1 == *.rpm ]] && echo "rpm/$1" || echo "deb/pool/main/$1"; }
# put <file> <path>: a copy of the file at that path of the repository, by a rename.
put() {
    cp -- "$1" "$repository/$2.partial" && mv -f -T -- "$repository/$2.partial" "$repository/$2"
}

# Nothing changes until the release and the repository are known sound.
for file in vorn-demo.asc SHA256SUMS SHA256SUMS.asc; do
    [[ -f $dist/$file ]] || die "$dist has no $file: make the release with release.sh --key"
done
keys=$(fingerprint "$dist/vorn-demo.asc") || die "$dist/vorn-demo.asc holds no key"
mapfile -t keys <<<"$keys"
# The release's secret keys, and older ones'.
mapfile -t ours < <(packaging/fingerprint.sh --list-secret-keys)
for key in "${keys[@]}"; do
    [[ " ${ours[*]} " == *" $key "* ]] || die "gpg has no secret key $key"
done
# Clients refuse signatures by a key that has expired: not within the hour, then.
packaging/fingerprint.sh --valid-for 3600 --list-keys -- "${keys[@]}" >/dev/null ||
    die "a key of the release expires within the hour: extend it first"
verified "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS" ||
    die "SHA256SUMS is not signed by each of ${keys[*]}"
(cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) || die "$dist does not match SHA256SUMS"
mapfile -t packages < <(awk '$2 ~ /\.(deb|rpm)$/ { print $2 }' "$dist/SHA256SUMS")
sums=releases/$(sed -En 's/.* vorn-demo-([^-]*)\.tar\.gz$/\1/p' "$dist/SHA256SUMS")
mkdir -p -- "$repository"
exec 9<"$repository"
flock -n 9 || { echo "publish: waiting for another publish into $repository" >&2 && flock 9; }
# Each file goes into place by a rename, which into another mount would be a copy.
[[ $(findmnt -n -o TARGET -T "$repository") == $(findmnt -n -o TARGET -T "$(dirname "$staging")") &&
    -z $(findmnt -rn -o TARGET | awk -v r="$repository/" 'index($0, r) == 1') ]] ||
    die "$repository is or holds a mount: files cannot be renamed into it"
# Users move from the repository's keys to the release's by one that both have.
if [[ -e $repository/vorn-demo.asc ]]; then
    fingerprint "$repository/vorn-demo.asc" | grep -qxF "${keys[@]/#/-e}" ||
        die "$repository has other keys, none of the release's"
elif [[ -n $(find "$repository" -name '*.deb' -print -quit -o -name '*.rpm' -print -quit) ]]; then
    die "$repository has packages but not their key, vorn-demo.asc"
fi
# Only what a release vouches for is signed: each package there is named, with its bytes,
# by a SHA256SUMS in releases/ that a key of ours signed.
[[ ! -e $repository/$sums/SHA256SUMS ]] ||
    cmp -s "$dist/SHA256SUMS" "$repository/$sums/SHA256SUMS" ||
    die "$repository/$sums/SHA256SUMS is of another release of that version"
vouched=$(cat -- "$dist/SHA256SUMS" && for file in "$repository"/releases/*/SHA256SUMS; do
    [[ ! -e $file ]] || { signers "$file.asc" "$file" | grep -qxF "${ours[@]/#/-e}" &&
        cat -- "$file"; } || die "$file is not signed by a secret key of this gpg's"
done)
while read -r sum path; do
    grep -qxF -- "$sum  ${path##*/}" <<<"$vouched" ||
        die "$repository/$path is of no release: no SHA256SUMS there names these bytes"
done < <(cd "$repository" && find deb/pool rpm -type f \( -name '*.deb' -o -name '*.rpm' \) \
    -exec sha256sum -- {} + 2>/dev/null)

find "$repository" -name '*.partial' -delete
mkdir -p "$repository/deb/pool/main" "$repository/rpm" "$repository/$sums"
rm -rf --one-file-system -- "$staging"
mkdir "$staging"
trap 'rm -rf --one-file-system -- "$staging"' EXIT
# The key, then what vouches for the packages, then they: a rerun after any stop finds all
# that the packages there need.
put "$dist/vorn-demo.asc" vorn-demo.asc
for file in SHA256SUMS.asc SHA256SUMS; do
    [[ -e $repository/$sums/$file ]] || put "$dist/$file" "$sums/$file"
done
for package in "${packages[@]}"; do
    [[ -e $repository/$(published "$package") ]] || put "$dist/$package" "$(published "$package")"
done
epoch=$(rpm -qp --nosignature --queryformat '%{BUILDTIME}\n' "$repository"/rpm/*.rpm |
    sort -n | tail -1)

# Release lists every index of the suite, kept by their sums too: a client that read the
# old Release finds them.
stable=deb/dists/stable
architectures=$(awk '!/^#/ && NF { print $3 }' cmake/processors.txt | paste -sd' ')
for architecture in $architectures; do
    mkdir -p "$staging/$stable/main/binary-$architecture"
    (cd "$repository/deb" && apt-ftparchive --arch "$architecture" packages pool) \
        >"$staging/$stable/main/binary-$architecture/Packages" 2>"$staging/errors"
    [[ ! -s $staging/errors ]] || die "apt-ftparchive: $(cat "$staging/errors")"
done
apt-ftparchive -o APT::FTPArchive::DoByHash=true -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Codename=stable -o APT::FTPArchive::Release::Components=main \
    -o "APT::FTPArchive::Release::Architectures=$architectures" \
    -o "APT::FTPArchive::Release::Date=$(date -u -R -d "@$epoch")" \
    release "$staging/$stable" >"$staging/Release"
mv "$staging/Release" "$staging/$stable/Release"
sign --clearsign --output "$staging/$stable/InRelease" "$staging/$stable/Release"
sign --detach-sign --output "$staging/$stable/Release.gpg" "$staging/$stable/Release"

# createrepo_c records each package's time, and keeps the old state's files it is given.
touch -d "@$epoch" "$repository"/rpm/*.rpm
mkdir -p "$staging/rpm/repodata"
mapfile -t kept < <(grep -so 'repodata/[^"]*\.gz' "$repository/rpm/repodata/repomd.xml")
for file in "${kept[@]}"; do
    cp -- "$repository/rpm/$file" "$staging/rpm/repodata/"
done
createrepo_c --quiet --no-database --revision "$epoch" --set-timestamp-to-revision \
    --retain-old-md 1 --outputdir "$staging/rpm" "$repository/rpm"
repomd=$staging/rpm/repodata/repomd.xml
sign --detach-sign --output "$repomd.asc" "$repomd"

{ verified "$staging/$stable/InRelease" && verified "$staging/$stable/Release.gpg" \
    "$staging/$stable/Release" && verified "$repomd.asc" "$repomd"; } ||
    die "a new index is unsigned"
for index in "$staging/$stable"/main/binary-*/Packages; do
    expect_listed "$staging/$stable/InRelease" "$(sum "$index")"
done
primary=$(grep -o 'repodata/[^"]*-primary\.xml\.gz' "$repomd") ||
    die "the new repomd.xml lists no primary index"
expect_listed "$repomd" "$(sum "$staging/rpm/$primary")"
cat "$staging/$stable"/main/binary-*/Packages >"$staging/Packages"
zcat "$staging/rpm/$primary" >"$staging/primary.xml"
for package in "${packages[@]}"; do
    index=$staging/Packages
    [[ $package != *.rpm ]] || index=$staging/primary.xml
    expect_listed "$index" "$(awk -v p="$package" '$2 == p { print $1 }' "$dist/SHA256SUMS")"
done

# Into place, each by a rename: what the signed indices list; then InRelease, which apt
# reads alone where it is there, before Release and Release.gpg.
place() {
    for path; do
        mkdir -p "$(dirname "$repository/$path")"
        mv -f -T -- "$staging/$path" "$repository/$path"
    done
}
cd "$staging"
mapfile -t by_hash < <(find "$stable" -path '*/by-hash/*' -type f)
place "${by_hash[@]}" "$stable"/main/binary-*/Packages
place "$stable/InRelease" "$stable/Release" "$stable/Release.gpg"
# dnf reads repomd.xml and its signature apart: both are in a folder that a link names,
# which moves in one rename.
metadata=repodata-$(sum rpm/repodata/repomd.xml | cut -c1-16)
[[ -e $repository/rpm/$metadata ]] || mv -T -- rpm/repodata "$repository/rpm/$metadata"
ln -s -- "$metadata" "$repository/rpm/repodata.partial"
mv -f -T -- "$repository/rpm/repodata.partial" "$repository/rpm/repodata"
find "$repository/rpm" -maxdepth 1 -name 'repodata-*' ! -name "$metadata" \
    -exec rm -rf --one-file-system -- {} +
echo "published in $repository, signed by ${keys[*]}"
