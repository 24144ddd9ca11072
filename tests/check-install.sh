#!/usr/bin/env bash
# tests/check-install.sh, as root, with GNUPGHOME holding the release's key: the release of
# build/release/dist as users meet it, by the blocks of README.md and doc/releasing.md, in a
# clean Debian 12 root from mmdebstrap. apt and dnf install it, and upgrade to two next versions
# while its key moves from A to A and B to B alone, past A's expiry, and remove it; they refuse
# changed packages and indices, and a user who kept A alone. tests/publish-faults.sh puts
# publish.sh under faults; podman runs the image from a local registry. It runs in namespaces
# that end with it.
set -euo pipefail
die() { printf 'check-install: %s\n' "$*" >&2; exit 1; }
if [[ $(id -u) -ne 0 ]]; then
    echo "check-install: not root, so it cannot make a root to install in: skipped"
    exit 0
fi
# In mount and process namespaces that end with it, however it ends: no mount or process
# outlives it. unshare blocks SIGINT and SIGTERM, and ignores SIGHUP here, so a signal is
# passed to their first process, which passes it on to all, as a tool that catches SIGINT won't.
if [[ $$ -ne 1 && $PPID -ne 1 ]]; then
    env --ignore-signal=HUP unshare --mount --pid --fork --mount-proc --kill-child -- \
        env --default-signal=HUP "$0" "$@" &
    unshare=$!
    trap 'kill -TERM $(pgrep -P $unshare) 2>/dev/null' INT TERM HUP
    while wait $unshare; status=$?; kill -0 $unshare 2>/dev/null; do :; done
    exit $status
fi
if [[ $$ -eq 1 ]]; then
    trap 'kill -TERM -1' INT TERM HUP
    env --default-signal=INT "$0" "$@" &
    while wait $!; status=$?; kill -0 $! 2>/dev/null; do :; done
    exit $status
fi
cd "$(dirname "$0")/.."
export LC_ALL=C
source packaging/scratch.sh
dist=build/release/dist root=$scratch/root repository=$scratch/repository
version=$(dpkg-parsechangelog -l doc/changelog -S Version)
next=${version%.*}.$((${version##*.} + 1)) newest=${version%.*}.$((${version##*.} + 2))
fingerprint=$(packaging/fingerprint.sh --one --show-keys "$dist/vorn-demo.asc") ||
    die "$dist is not signed by one key"
line() { echo "VORN client-tool demo ver=$1 args=[a b]"; }
# The documents' block that begins with this line (each block's effect is checked below).
block() {
    awk -v first="$1" '/^```sh$/ { getline; on = $0 == first } /^```$/ { on = 0 } on' \
        README.md doc/releasing.md
}
debian=$(block '# on Debian or Ubuntu, with repository and fingerprint set')
fedora=$(block '# on Fedora or RHEL, with repository and fingerprint set')
# in_root <commands>: as root in the root, who needs no sudo, with the repository served, and
# the key's fingerprint as the project's page first gives it.
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        repository="http://$http/repository" \
        fingerprint="$fingerprint" bash -euo pipefail -c "cd; sudo() { \"\$@\"; }; $1" </dev/null
}
serve() { rm -rf --one-file-system "$root/srv/repository" && cp -r "$1" "$root/srv/repository"; }
# address <log>: the loopback address and port that a server logs, once it has.
address() {
    timeout 10 sh -c "until grep -om1 '127\.0\.0\.1:[0-9]*' '$1'; do sleep 0.1; done" ||
        die "a server did not start: $(cat "$1")"
}
# refused <copy> <message> <commands>: they fail, saying so, and install nothing.
refused() {
    { serve "$scratch/$1" && ! in_root "$3" >"$scratch/refused.log" 2>&1; } ||
        die "$1 was not refused: $(tail -5 "$scratch/refused.log")"
    { grep -F "$2" "$scratch/refused.log" && [[ ! -e $root/usr/bin/vorn-demo ]]; } ||
        die "$1 was refused, not with '$2', or installed: $(tail -5 "$scratch/refused.log")"
}
# changed <copy> <file>: a copy of the repository with a byte of that file changed.
changed() {
    cp -r "$repository" "$scratch/$1"
    printf '\377' | dd of="$scratch/$1/$2" bs=1 seek=600 conv=notrunc status=none
}

# The clean root is made from Debian's registry while the next version builds.
/usr/lib/apt/apt-helper download-file http://deb.debian.org/debian/dists/bookworm/InRelease \
    "$scratch/probe" >/dev/null 2>&1 || die "mmdebstrap's mirror, deb.debian.org, is out of reach"
mmdebstrap --quiet --variant=minbase --include=man-db,dnf,rpm,faketime bookworm "$root" \
    >"$scratch/mmdebstrap.log" 2>&1 &
mmdebstrap=$!
# The key changes over the next two versions: the next, by the release's key A and a new
# key B, which a copy of the keyring holds, and A there made to expire in 100 days; the
# newest by B alone. At the end the clock is past A's expiry.
mkdir -m 700 "$scratch/keyring"
tar -C "$GNUPGHOME" --exclude='S.*' -cf - . | tar -C "$scratch/keyring" -xf -
export GNUPGHOME=$scratch/keyring
gpg --batch --quiet --passphrase '' --quick-generate-key next@vorn-demo.example ed25519 sign never
b=$(packaging/fingerprint.sh --one --list-keys next@vorn-demo.example)
gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-set-expire "$fingerprint" 100d
changelog() { dpkg-parsechangelog -l doc/changelog -S "$1"; }
# release_as <clone> <version> <its day after this one's> <release.sh's --key options>: that
# version, released for this processor alone from a scratch commit in a clone.
release_as() {
    local clone=$scratch/$1
    git clone --quiet . "$clone"
    sed -i "s/\"ver=$version\"/\"ver=$2\"/" "$clone/main.cpp"
    printf 'vorn-demo (%s) unstable; urgency=medium\n\n  * A trial.\n\n -- %s  %s\n\n' "$2" \
        "$(changelog Maintainer)" \
        "$(date -u -R -d "@$(($(changelog Timestamp) + $3 * 86400))")" |
        cat - doc/changelog >"$clone/doc/changelog"
    git -C "$clone" -c user.name=trial -c user.email=trial@vorn-demo.example \
        commit --quiet -am "Release $2"
    "$clone/packaging/release.sh" "${@:4}" "$(uname -m)" >"$clone.log" 2>&1 ||
        { tail -30 "$clone.log"; die "the release of $2 failed"; }
}
echo "== $next by keys A and B, and $newest by B alone, released from scratch commits"
release_as next "$next" 1 --key "$fingerprint" --key "$b" &
released=$!
release_as newest "$newest" 2 --key "$b"
wait $released || die "the release of $next failed"

echo "== published: the release, faults planted in copies of it, then the next version beside it"
packaging/publish.sh "$repository" && cp -r "$repository" "$scratch/first"
changed changed-deb "deb/pool/main/vorn-demo_${version}_$(dpkg --print-architecture).deb"
changed changed-rpm "rpm/vorn-demo-$version-1.$(uname -m).rpm"
changed changed-repomd rpm/repodata/repomd.xml
cp -r "$repository" "$scratch/other-key" && mkdir -m 700 "$scratch/other-keyring"
other() { GNUPGHOME=$scratch/other-keyring gpg --batch --quiet --yes --passphrase '' "$@"; }
other --quick-generate-key other@vorn-demo.example ed25519 sign 1d
other --clearsign --output "$scratch/other-key/deb/dists/stable/InRelease" \
    "$repository/deb/dists/stable/Release"
"$scratch/next/packaging/publish.sh" "$repository" && cp -r "$repository" "$scratch/both"
"$scratch/newest/packaging/publish.sh" "$repository" && cp -r "$repository" "$scratch/b-alone"

echo "== apt, in a clean Debian 12 root, from the repository served over HTTP on a loopback port"
wait "$mmdebstrap" || die "mmdebstrap failed: $(tail -5 "$scratch/mmdebstrap.log")"
# The clock past A's expiry, where Debian's own indices have expired, and apt's methods, which
# fail under libfaketime as apt's user, run as root.
past="export FAKETIME=+101d NO_FAKE_STAT=1 APT_CONFIG=/root/past.conf \
    LD_PRELOAD=$(chroot "$root" dpkg -L libfaketime | grep '/libfaketime\.so\.1$');"
printf 'Dir::Etc::SourceList "/dev/null";\nAPT::Sandbox::User "root";\n' >"$root/root/past.conf"
python3 -u -m http.server --bind 127.0.0.1 --directory "$root/srv" 0 >"$scratch/http.log" 2>&1 &
http=$(address "$scratch/http.log")
# Nobody is there to answer; Fedora's container images install no documents,
# and have the folder of dnf's sources, which Debian's dnf does not make.
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90assume-yes"
printf 'assumeyes=True\ntsflags=nodocs\n' >>"$root/etc/dnf/dnf.conf"
mkdir "$root/etc/yum.repos.d"
# Debian's dnf skips a repository that fails, which would hide that failure.
sed -i 's/^skip_if_unavailable=.*/skip_if_unavailable=False/' "$root/etc/dnf/dnf.conf"
refused other-key "NO_PUBKEY" "$debian" && refused changed-deb "Hash Sum mismatch" "$debian"
serve "$scratch/first" && in_root "$debian"
[[ $(in_root 'vorn-demo a b; man -w vorn-demo') == \
    "$(line "$version")"$'\n'/usr/share/man/man1/vorn-demo.1.gz ]] ||
    die "apt's vorn-demo does not write its line, or man does not find its page"
# A user who holds key A updates while A signs too; then runs the block again with both
# fingerprints, as the README says, and updates from B alone past A's expiry.
serve "$scratch/both" && in_root 'apt-get update && apt-get upgrade'
[[ $(in_root 'vorn-demo a b') == "$(line "$next")" ]] || die "apt did not upgrade to $next"
cp "$root/etc/apt/keyrings/vorn-demo.asc" "$root/root/a.asc"
in_root "fingerprint='$fingerprint $b'; $debian"
serve "$scratch/b-alone" && in_root "$past apt-get update && apt-get upgrade"
[[ $(in_root 'vorn-demo a b') == "$(line "$newest")" ]] || die "apt did not upgrade to $newest"
files=$(in_root 'dpkg -L vorn-demo') && in_root 'apt-get purge vorn-demo'
while read -r file; do
    [[ -d $root$file || ! -e $root$file ]] || die "apt-get purge left $file"
done <<<"$files"
# One who kept A alone, and has not updated since B signs alone.
refused b-alone "NO_PUBKEY" "$past cp a.asc /etc/apt/keyrings/vorn-demo.asc &&
    rm /var/lib/apt/lists/127.0.0.1* && apt-get update && apt-get install vorn-demo"

echo "== dnf, in that root, under tsflags=nodocs"
refused changed-repomd "GPG signature verification error" "$fedora"
refused changed-rpm "checksum doesn't match" "$fedora"
serve "$scratch/first" && in_root "$fedora"
[[ $(in_root 'vorn-demo a b; ls /usr/share/licenses/vorn-demo') == \
    "$(line "$version")"$'\n'copyright ]] ||
    die "dnf's vorn-demo does not write its line, or has no copyright file"
serve "$scratch/both" && in_root 'dnf upgrade --refresh'
[[ $(in_root 'vorn-demo a b') == "$(line "$next")" ]] || die "dnf did not upgrade to $next"
in_root "fingerprint='$fingerprint $b'; $fedora"
serve "$scratch/b-alone" && in_root "$past dnf upgrade --refresh"
[[ $(in_root 'vorn-demo a b') == "$(line "$newest")" ]] || die "dnf did not upgrade to $newest"
in_root 'dnf remove vorn-demo'
[[ ! -e $root/usr/bin/vorn-demo && ! -e $root/usr/share/licenses/vorn-demo ]] ||
    die "dnf remove left files"
# A copy of a package with a byte changed, or CPack's unsigned one, is refused by rpm's check
# of a download and by dnf where it checks local packages too.
package=vorn-demo-$version-1.$(uname -m).rpm
cp "$dist/$package" "$root/root/changed.rpm"
printf '\377' | dd of="$root/root/changed.rpm" conv=notrunc status=none bs=1 \
    seek=$(($(stat -c %s "$root/root/changed.rpm") - 100))
cp "build/release/$(uname -m)/packages/$package" "$root/root/unsigned.rpm"
for rpm in changed unsigned; do
    { ! in_root "rpmkeys --define '_pkgverify_level signature' -K $rpm.rpm" >/dev/null 2>&1 &&
        ! in_root "dnf install --setopt=localpkg_gpgcheck=True ./$rpm.rpm" \
            >"$scratch/local.log" 2>&1; } ||
        die "the $rpm package was not refused: $(tail -3 "$scratch/local.log")"
    grep -E 'GPG check FAILED|not signed|BAD' "$scratch/local.log"
done
# One who kept A alone, whose dnf has not taken B.
refused b-alone "GPG signature verification error" "$past cp a.asc /etc/pki/rpm-gpg/vorn-demo.asc &&
    rm -r /var/cache/dnf/vorn-demo-* && dnf install vorn-demo"

echo "== publish.sh, given bad input and under faults, while apt and dnf update"
tests/publish-faults.sh "$root" "$scratch/first" "$scratch/next"

echo "== the image, pushed to a registry on a loopback port, and run by podman"
printf 'version: 0.1\nstorage: {filesystem: {rootdirectory: %s}}\nhttp: {addr: "127.0.0.1:0"}\n' \
    "$scratch/registry" >"$scratch/registry.yml"
docker-registry serve "$scratch/registry.yml" >"$scratch/registry.log" 2>&1 &
registry=$(address "$scratch/registry.log")
# skopeo and podman read registries.conf in this home: the registry speaks plain HTTP.
# podman's default limit of open files is above this machine's hard one, and crun
# cannot start a container under its cgroup v1.
mkdir -p "$scratch/home/.config/containers"
printf '[[registry]]\nlocation = "%s"\ninsecure = true\n' "$registry" \
    >"$scratch/home/.config/containers/registries.conf"
printf '[storage]\ndriver = "vfs"\ngraphroot = "%s/storage"\nrunroot = "%s/run"\n' \
    "$scratch" "$scratch" >"$scratch/storage.conf"
# Their other files go to the scratch folder too; the image needs no network.
printf '[containers]\ndefault_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]\nnetns = "none"\n' \
    >"$scratch/containers.conf"
printf '[engine]\nruntime = "runc"\ntmp_dir = "%s/libpod"\nimage_copy_tmp_dir = "%s/tmp"\n' \
    "$scratch" "$scratch" >>"$scratch/containers.conf"
export HOME=$scratch/home CONTAINERS_STORAGE_CONF=$scratch/storage.conf \
    CONTAINERS_CONF=$scratch/containers.conf registry version
bash -euo pipefail -c "$(block "# on the release's machine, with registry set")"
[[ sha256:$(skopeo inspect --raw "docker://$registry/vorn-demo:$version" | sha256sum |
    cut -d' ' -f1) == "$(tar -xOf "$dist/vorn-demo-$version-oci.tar" index.json |
    jq -r '.manifests[0].digest')" ]] || die "the registry's index is not the release's"
podman=$(block '# on any system with podman, with registry and version set')
ran=$(bash -euo pipefail -c "$podman" \
    2>"$scratch/podman.log") || cat "$scratch/podman.log"
[[ $ran == "VORN client-tool demo ver=$version args=[hello world]" ]] ||
    die "podman's image from the registry wrote: $ran"
echo "check-install: apt, dnf and podman install the release; apt and dnf refuse what was changed"
