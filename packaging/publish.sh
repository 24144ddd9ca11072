#!/usr/bin/env bash
# packaging/publish.sh <repository folder> adds the packages of the signed
# release in build/release/dist to a repository, beside the versions already
# there: deb/ for apt (suite stable, component main) and rpm/ for dnf, their
# indices dated by the newest package and signed by the release's key,
# which vorn-demo.asc holds.
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
umask 022
die() { printf 'publish: %s\n' "$*" >&2; exit 1; }
repository=${1:?usage: publish.sh <repository folder>} dist=build/release/dist
[[ -e $dist/vorn-demo.asc ]] || die "$dist holds no signed release: make it with release.sh --key"
(cd "$dist" && sha256sum --quiet --strict -c SHA256SUMS) || die "$dist does not match its SHA256SUMS"
[[ ! -e $repository/vorn-demo.asc ]] || cmp -s "$dist/vorn-demo.asc" "$repository/vorn-demo.asc" ||
    die "$repository is signed by another key than the release"
key=$(gpg --show-keys --with-colons "$dist/vorn-demo.asc" | awk -F: '$1 == "pub" { getline; print $10 }')
sign() { gpg --batch --yes --local-user "$key" --armor "$@"; }
mkdir -p "$repository/deb/pool/main" "$repository/rpm" && cp "$dist/vorn-demo.asc" "$repository/"
# A published file never changes: users hold its sum.
for package in "$dist"/*.deb "$dist"/*.rpm; do
    [[ $package == *.rpm ]] && published=$repository/rpm/${package##*/} || published=$repository/deb/pool/main/${package##*/}
    [[ ! -e $published ]] || cmp -s "$package" "$published" || die "$published is there already, with other bytes"
    cp "$package" "$published"
done
epoch=$(rpm -qp --queryformat '%{BUILDTIME}\n' "$repository"/rpm/*.rpm | sort -n | tail -1)

# Release lists every index of the suite but itself and its signatures.
stable=$repository/deb/dists/stable architectures=$(awk '!/^#/ && NF { print $3 }' cmake/processors.txt | paste -sd' ')
rm -f "$stable/Release" "$stable/InRelease" "$stable/Release.gpg"
for architecture in $architectures; do
    mkdir -p "$stable/main/binary-$architecture"
    (cd "$repository/deb" && apt-ftparchive --arch "$architecture" packages pool) >"$stable/main/binary-$architecture/Packages"
done
apt-ftparchive -o APT::FTPArchive::Release::Suite=stable -o APT::FTPArchive::Release::Codename=stable \
    -o APT::FTPArchive::Release::Components=main -o "APT::FTPArchive::Release::Architectures=$architectures" \
    -o "APT::FTPArchive::Release::Date=$(date -u -R -d "@$epoch")" release "$stable" >"$repository/Release"
mv "$repository/Release" "$stable/Release"
sign --clearsign --output "$stable/InRelease" "$stable/Release" && sign --detach-sign --output "$stable/Release.gpg" "$stable/Release"

# createrepo_c records each package's time too.
touch -d "@$epoch" "$repository"/rpm/*.rpm
createrepo_c --quiet --no-database --revision "$epoch" --set-timestamp-to-revision "$repository/rpm"
sign --detach-sign --output "$repository/rpm/repodata/repomd.xml.asc" "$repository/rpm/repodata/repomd.xml"
echo "published in $repository, signed by $key"
