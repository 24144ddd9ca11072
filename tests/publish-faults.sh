#!/usr/bin/env bash
# publish.sh under faults, as root, as the release's trial runs it:
#
#   publish-faults.sh <root> <first repository> <next project>
#
# <root> is a Debian root whose apt and dnf update from <root>/srv/repository,
# served over HTTP; <first repository> holds the first version, published by
# its key; <next project> is a clone whose signed release is the next version.
# Bad input is refused and changes nothing. The next version is published into
# copies of the first's repository, killed at three points, twice at once and on
# a full disk, while apt and dnf update from it; apt never fails, nor dnf but in
# the window between repomd.xml and its signature, and a rerun mends.
set -euo pipefail
export LC_ALL=C
die() { printf 'publish-faults: %s\n' "$*" >&2; exit 1; }
root=$1 first=$2 next=$3
source "$(dirname "$0")/../packaging/scratch.sh"
# The full disk's tmpfs is the root's, outside the scratch folder.
trap 'leave; ! mountpoint -q "$root/srv" || umount "$root/srv"' EXIT
dist=$next/build/release/dist served=$root/srv/repository
version=$(dpkg-parsechangelog -l "$next/doc/changelog" -S Version)
fingerprint=$("$next/packaging/fingerprint.sh" --show-keys "$dist/vorn-demo.asc")
publish() { "$next/packaging/publish.sh" "$@"; }
in_root() { chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root bash -c "$1" </dev/null; }
# keyring <name> <gpg's arguments>: gpg with a keyring of the scratch folder's.
keyring() {
    mkdir -p -m 700 "$scratch/$1"
    GNUPGHOME=$scratch/$1 gpg --batch --quiet --pinentry-mode loopback --passphrase '' "${@:2}"
}

echo "== publish.sh refuses bad input, and changes nothing"
snapshot() { tar --sort=name -cf - -C "$scratch/bad" . | sha256sum; }
# refuses <message> <preparation> <command>...: in a folder of its own that the preparation
# fills, the command fails with the message and leaves the folder as it was.
refuses() {
    rm -rf --one-file-system "$scratch/bad" && mkdir "$scratch/bad"
    (cd "$scratch/bad" && eval "$2")
    local before && before=$(snapshot)
    ! (cd "$scratch/bad" && "${@:3}") >"$scratch/refused.log" 2>&1 || die "publish took: $2"
    grep -F -- "$1" "$scratch/refused.log" | grep -q '^publish: ' &&
        [[ $(snapshot) == "$before" ]] ||
        die "'$2' was refused not with '$1', or changed: $(cat "$scratch/refused.log")"
}
copy='cp -r "$first" repository'
keyring other --quick-generate-key other@vorn-demo.example ed25519 sign 1d
keyring public --import "$dist/vorn-demo.asc"
refuses 'usage: publish.sh [--] <repository folder>' "$copy" publish -repository
refuses 'repository is a symbolic link to nothing' 'ln -s nowhere repository' publish repository
refuses 'repository is not a folder' 'touch repository' publish repository
refuses 'has packages but not their key' "$copy && rm repository/vorn-demo.asc" publish repository
refuses 'has another key' "$copy && keyring other --export --armor >repository/vorn-demo.asc" \
    publish repository
GNUPGHOME=$scratch/public refuses "gpg has no secret key $fingerprint" "$copy" publish repository
# A package changed, and the sums made again.
forged=$scratch/forged/build/release/dist
mkdir -p "$forged" "$scratch/forged/cmake" && cp -r "$next/packaging" "$scratch/forged/"
cp "$next/cmake/processors.txt" "$scratch/forged/cmake/" && cp "$dist"/* "$forged/"
printf '\377' | dd of="$(ls "$forged"/*.deb)" bs=1 seek=600 conv=notrunc status=none
(cd "$forged" && sha256sum -- $(awk '{ print $2 }' SHA256SUMS) >SHA256SUMS)
refuses "SHA256SUMS is not signed by $fingerprint" "$copy" \
    "$scratch/forged/packaging/publish.sh" repository
# Taken: a path from the caller's folder, one that begins with -, and the key with its
# expiry extended.
(cd "$scratch" && publish relative >/dev/null && publish -- -relative >/dev/null)
[[ -e $scratch/relative/vorn-demo.asc && -e $scratch/-relative/vorn-demo.asc ]] ||
    die "a path went astray"
gpg --batch --pinentry-mode loopback --passphrase '' --export-secret-keys "$fingerprint" |
    keyring extended --import
keyring extended --quick-set-expire "$fingerprint" 2d
cp -r "$first" "$scratch/extended/repository"
keyring extended --armor --export "$fingerprint" >"$scratch/extended/repository/vorn-demo.asc"
publish "$scratch/extended/repository" >/dev/null

echo "== the next version published under faults, while apt and dnf update over HTTP"
touch "$scratch/updates"
# apt reads only the repository's source.
ours='-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=/etc/apt/sources.list.d'
count() { awk -v c="$1" '$1 == c { n++ } END { print n + 0 }' "$scratch/updates"; }
# round <commands>: the next version is published into the first one's repository, by the
# commands and then again while apt and dnf update 10 times, as they do all the while; then both
# have it.
round() {
    rm -rf --one-file-system "$served" && cp -r "$first" "$served" && rm -f "$scratch/stop"
    local least deadline=$((SECONDS + 300)) clients=() client
    for client in "apt-get -q update $ours" 'dnf -q makecache --refresh'; do
        until [[ -e $scratch/stop ]]; do
            if in_root "$client" >"$scratch/${client%% *}.log" 2>&1; then echo "${client%% *} ok"
            else echo "${client%% *} failed: $(tail -1 "$scratch/${client%% *}.log")"; fi
        done >>"$scratch/updates" &
        clients+=($!)
    done
    eval "$1"
    least=$(($(wc -l <"$scratch/updates") + 10))
    until (($(wc -l <"$scratch/updates") >= least)); do
        ((SECONDS < deadline)) || die "apt and dnf stopped updating"
        publish "$served" >/dev/null
    done
    touch "$scratch/stop" && wait "${clients[@]}"
    ! grep -v -e ' ok$' -e '^dnf failed: .*[Ss]ignature' "$scratch/updates" || die "a client failed"
    (($(in_root "apt-get -qq update $ours && apt-cache madison vorn-demo;
        dnf -q --refresh list --showduplicates vorn-demo" | grep -c "$version") == 2)) ||
        die "apt and dnf do not both have $version"
}
# updated: waits until apt and dnf have each made an update that began after the call.
updated() {
    local apt=$(($(count apt-get) + 2)) dnf=$(($(count dnf) + 2)) deadline=$((SECONDS + 60))
    until (($(count apt-get) >= apt && $(count dnf) >= dnf)); do
        ((SECONDS < deadline)) || die "apt and dnf stopped updating"
        sleep 0.2
    done
}
# killed <tool> <argument> <command>: publish, killed with all its processes when it runs the
# tool with the argument, after the command; apt and dnf update from what it left, and a rerun
# mends it.
killed() {
    mkdir -p "$scratch/shims-$1"
    printf '#!/bin/bash\n[[ " $* " != *" %s "* ]] || { %s; kill -KILL 0; }\nexec %s "$@"\n' \
        "$2" "$3" "$(command -v "$1")" >"$scratch/shims-$1/$1"
    chmod +x "$scratch/shims-$1/$1"
    ! PATH=$scratch/shims-$1:$PATH setsid -w "$next/packaging/publish.sh" "$served" ||
        die "publish ran whole, with $1 to kill it"
    updated
    publish "$served" >/dev/null
}
round 'killed cp -- "head -c 8000 \"\${@: -2:1}\" >\"\${@: -1}\""'
round 'killed createrepo_c --quiet :'
round 'killed gpg --clearsign :'
round 'publish "$served" >/dev/null & publish "$served" >/dev/null; wait $!'
# Room for the packages and 128 KiB, not enough for the new indices; then room.
mount -t tmpfs tmpfs "$root/srv"
round 'mount -o remount,size=$(($(df -k --output=used "$root/srv" | tail -1) + 128))k "$root/srv"
    ! publish "$served" 2>"$scratch/full.log" || die "publish took a full disk"
    grep -e "No space left on device" -e "^publish: " "$scratch/full.log" || die "no word of it"
    mount -o remount,size=64m "$root/srv" && publish "$served" >/dev/null'
umount "$root/srv"
echo "apt updated $(count apt-get) times and dnf $(count dnf) while publishing," \
    "and dnf failed $(grep -c '^dnf failed' "$scratch/updates") times in the window"
