#!/usr/bin/env bash
# publish.sh under faults, as root, as the release's trial runs it:
#
#   publish-faults.sh <root> <first repository> <next project>
#
# <root> is a Debian root whose apt and dnf update from <root>/srv/repository,
# served over HTTP; <first repository> holds the first version, published by
# its key; <next project> is a clone whose signed release is the next version.
# Bad input is refused and changes nothing. The next version is published, into
# an empty folder and over the first, killed before each of its moves into place
# and at 20 random moments: apt and dnf then see the state before or after it,
# and a rerun mends it. Then 30 times over the first, twice at once and on a full
# disk, while apt and dnf update all the while; apt never fails, nor dnf but when
# it reads repomd.xml before a publish and its signature after, and such
# failures are counted.
set -euo pipefail
export LC_ALL=C
die() { printf 'publish-faults: %s\n' "$*" >&2; exit 1; }
root=$1 first=$2 next=$3
source "$(dirname "$0")/../packaging/scratch.sh"
# The full disk's tmpfs is the root's, outside the scratch folder.
trap 'leave; ! mountpoint -q "$root/srv" || umount "$root/srv"' EXIT
dist=$next/build/release/dist served=$root/srv/repository
version=$(dpkg-parsechangelog -l "$next/doc/changelog" -S Version)
mapfile -t keys < <("$next/packaging/fingerprint.sh" --show-keys "$dist/vorn-demo.asc")
publish() { "$next/packaging/publish.sh" "$@"; }
in_root() { chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root bash -c "$1" </dev/null; }
# flip <file>: a byte of it changed.
flip() { printf '\377' | dd of="$1" bs=1 seek=600 conv=notrunc status=none; }
# keyring <name> <gpg's arguments>: gpg with a keyring of the scratch folder's.
keyring() {
    [[ -d $scratch/$1 ]] || mkdir -m 700 "$scratch/$1"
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
    { grep -F -- "$1" "$scratch/refused.log" | grep -q '^publish: ' &&
        [[ $(snapshot) == "$before" ]]; } ||
        die "'$2' was refused not with '$1', or changed: $(cat "$scratch/refused.log")"
}
# shellcheck disable=SC2016 # commands that refuses evaluates
copy='cp -r "$first" repository'
keyring other --quick-generate-key other@vorn-demo.example ed25519 sign 1d
keyring public --import "$dist/vorn-demo.asc"
refuses 'usage: publish.sh [--] <repository folder>' "$copy" publish -repository
refuses 'repository is a symbolic link to nothing' 'ln -s nowhere repository' publish repository
refuses 'repository is not a folder' 'touch repository' publish repository
refuses 'has packages but not their key' "$copy && rm repository/vorn-demo.asc" publish repository
refuses "has other keys, none of the release's" \
    "$copy && keyring other --export --armor >repository/vorn-demo.asc" \
    publish repository
GNUPGHOME=$scratch/public refuses "gpg has no secret key ${keys[0]}" "$copy" publish repository
deb='repository/deb/pool/main/*_amd64.deb'
refuses 'is of no release' "$copy && cp $deb repository/deb/pool/main/vorn-demo_0.9_amd64.deb" \
    publish repository
refuses 'is of no release' "$copy && flip $deb" publish repository
refuses 'is of no release' "$copy && flip repository/rpm/*.x86_64.rpm" publish repository
refuses 'is or holds a mount' "$copy && mount --bind repository/deb repository/deb" \
    publish repository
umount "$scratch/bad/repository/deb"
gpg --batch --pinentry-mode loopback --passphrase '' --export-secret-keys "${keys[@]}" |
    keyring expired --import
keyring expired --quick-set-expire "${keys[0]}" seconds=1 && sleep 2
GNUPGHOME=$scratch/expired refuses "a key of the release expires within the hour" "$copy" \
    publish repository
# forged <commands>: publish.sh of a copy of the next project, whose release the commands
# change in its folder.
forged() {
    local forged=$scratch/forged/build/release/dist
    rm -rf --one-file-system "$scratch/forged" && mkdir -p "$forged" "$scratch/forged/cmake"
    cp -r "$next/packaging" "$scratch/forged/" && cp "$dist"/* "$forged/"
    cp "$next/cmake/processors.txt" "$scratch/forged/cmake/" && (cd "$forged" && eval "$1")
    echo "$scratch/forged/packaging/publish.sh"
}
# A package changed, and the sums made again.
# shellcheck disable=SC2016 # evaluated in the folder
resummed='flip *_amd64.deb && sha256sum -- $(cut -d" " -f3 SHA256SUMS) >SHA256SUMS'
refuses "SHA256SUMS is not signed by each of ${keys[*]}" "$copy" "$(forged "$resummed")" repository
refuses 'gpg has no secret key' "$copy" \
    "$(forged 'keyring other --export --armor >>vorn-demo.asc')" repository
refuses 'vorn-demo.asc holds no key' "$copy" "$(forged ': >vorn-demo.asc')" repository
refuses 'gpg has no secret key' "$copy" \
    "$(forged 'keyring other --export --armor >vorn-demo.asc')" repository
# Taken: a path from the caller's folder, one that begins with -, and the key with its
# expiry extended.
(cd "$scratch" && publish relative >/dev/null && publish -- -relative >/dev/null)
[[ -e $scratch/relative/vorn-demo.asc && -e $scratch/-relative/vorn-demo.asc ]] ||
    die "a path went astray"
gpg --batch --pinentry-mode loopback --passphrase '' --export-secret-keys "${keys[@]}" |
    keyring extended --import
keyring extended --quick-set-expire "${keys[0]}" 2d
cp -r "$first" "$scratch/extended/repository"
keyring extended --armor --export "${keys[@]}" >"$scratch/extended/repository/vorn-demo.asc"
publish "$scratch/extended/repository" >/dev/null

# apt reads only the repository's source, and fails on any error.
ours='--error-on=any -o Dir::Etc::SourceList=/dev/null'
ours+=' -o Dir::Etc::SourceParts=/etc/apt/sources.list.d'
# both_have_next: apt and dnf each update, and then offer the next version.
both_have_next() {
    (($(in_root "apt-get -qq update $ours && apt-cache madison vorn-demo
        dnf -q --refresh list --showduplicates vorn-demo" | grep -c "$version") == 2))
}
apt_update="apt-get -q update $ours" dnf_update='dnf -q makecache --refresh'
# update <command>: one update of apt's or dnf's in the root, said as "<tool> ok" or
# "<tool> failed: <its last line>".
update() {
    local tool=${1%% *}
    if in_root "$1" >"$scratch/$tool.log" 2>&1; then echo "$tool ok"
    else echo "$tool failed: $(tail -1 "$scratch/$tool.log")"; fi
}
# fresh <empty|first>: the served repository as before a publish, from nothing or the first.
fresh() {
    rm -rf --one-file-system "$served"
    if [[ $1 == first ]]; then cp -r "$first" "$served"; else mkdir "$served"; fi
}

echo "== the next version published, killed before each of its moves and at random moments"
# killed_at_move <n>: publish, killed with all its processes before its n-th mv; none at 0.
# $scratch/moves then holds how many it began.
mkdir "$scratch/shims"
killed_at_move() {
    # shellcheck disable=SC2016 # the shim's own
    printf '#!/bin/bash\nn=$(($(cat %s) + 1)) && echo $n >%s\n[[ $n != %s ]] || kill -KILL 0\n' \
        "$scratch/moves" "$scratch/moves" "$1" >"$scratch/shims/mv"
    printf 'exec %s "$@"\n' "$(command -v mv)" >>"$scratch/shims/mv"
    chmod +x "$scratch/shims/mv" && echo 0 >"$scratch/moves"
    { PATH=$scratch/shims:$PATH setsid -w "$next/packaging/publish.sh" "$served"; } >/dev/null 2>&1
}
# killed_after <seconds>: publish, killed with all its processes after that time.
killed_after() {
    setsid -w "$next/packaging/publish.sh" "$served" >/dev/null 2>&1 &
    local pid=$!
    sleep "$1" && { kill -KILL -- "-$pid" 2>/dev/null || true; }
    wait "$pid" 2>/dev/null || true
}
# mended <before> <when>: apt and dnf each update from what a publish killed then left,
# and see the state before it or after it (where <before> is empty, nothing for them yet);
# then a rerun mends it.
mended() {
    local nothing=' ok$'
    [[ $1 == first ]] || nothing+='|a Release file\.$|Cannot download repomd.xml'
    { update "$apt_update" && update "$dnf_update"; } >"$scratch/states"
    ! grep -Ev -- "$nothing" "$scratch/states" || die "publish killed $2 left that"
    { publish "$served" >/dev/null && both_have_next; } || die "killed $2, a rerun did not mend it"
}
for before in empty first; do
    fresh "$before" && killed_at_move 0 && moves=$(<"$scratch/moves")
    for ((move = 1; move <= moves; move++)); do
        { fresh "$before" && ! killed_at_move "$move"; } ||
            die "publish ran whole, with mv to kill it"
        mended "$before" "before its move $move of $moves, over $before"
    done
    echo "killed before each of its $moves moves into place, over $before: mended"
done
fresh empty && start=$(date +%s%N) && publish "$served" >/dev/null
took=$((($(date +%s%N) - start) / 1000000))
RANDOM=20270104
for _ in $(seq 20); do
    fresh empty && after=$((RANDOM % took))
    killed_after "$((after / 1000)).$(printf %03d $((after % 1000)))"
    mended empty "$after ms into a first publish"
done
echo "killed 20 times in the $took ms of a first publish, at random: mended"

echo "== the next version published 30 times, twice at once and on a full disk, while apt and" \
    "dnf update over HTTP"
touch "$scratch/updates"
count() { awk -v c="$1" '$1 == c { n++ } END { print n + 0 }' "$scratch/updates"; }
# round <commands>: the next version is published into the first one's repository, by the
# commands and then again until apt and dnf, which update all the while, have each updated
# twice more; then both have it.
round() {
    fresh first && rm -f "$scratch/stop"
    local deadline=$((SECONDS + 300)) clients=() client apt dnf
    for client in "$apt_update" "$dnf_update"; do
        until [[ -e $scratch/stop ]]; do update "$client"; done >>"$scratch/updates" &
        clients+=($!)
    done
    eval "$1"
    apt=$(($(count apt-get) + 2)) dnf=$(($(count dnf) + 2))
    until (($(count apt-get) >= apt && $(count dnf) >= dnf)); do
        ((SECONDS < deadline)) || die "apt and dnf stopped updating"
        publish "$served" >/dev/null
    done
    touch "$scratch/stop" && wait "${clients[@]}"
    ! grep -v -e ' ok$' -e '^dnf failed: .*[Ss]ignature' "$scratch/updates" || die "a client failed"
    both_have_next || die "apt and dnf do not both have $version"
}
for _ in $(seq 30); do
    # shellcheck disable=SC2016 # commands that round evaluates
    round 'publish "$served" >/dev/null'
done
# shellcheck disable=SC2016 # commands that round evaluates
round 'publish "$served" >/dev/null & publish "$served" >/dev/null; wait $!'
# Room for the packages and 128 KiB, not enough for the new indices; then room.
mount -t tmpfs tmpfs "$root/srv"
# shellcheck disable=SC2016 # commands that round evaluates
round 'mount -o remount,size=$(($(df -k --output=used "$root/srv" | tail -1) + 128))k "$root/srv"
    ! publish "$served" 2>"$scratch/full.log" || die "publish took a full disk"
    grep -e "No space left on device" -e "^publish: " "$scratch/full.log" || die "no word of it"
    mount -o remount,size=64m "$root/srv" && publish "$served" >/dev/null'
umount "$root/srv"
echo "apt updated $(count apt-get) times while publishing, and failed $(grep -c '^apt-get failed' \
    "$scratch/updates"); dnf updated $(count dnf) times, and failed when it read repomd.xml" \
    "before a publish and its signature after $(grep -c '^dnf failed' "$scratch/updates") times"
grep '^dnf failed' "$scratch/updates" | sort | uniq -c || true
