# shellcheck shell=bash
# Sourced by a script for its scratch folder, of which any exit but SIGKILL leaves no trace:
# the script's processes are ended and waited for, what is mounted there unmounted, and the
# folder, TMPDIR for its tools, removed, unless something is still mounted there.
scratch=$(mktemp -d)
mkdir "$scratch/tmp" && export TMPDIR=$scratch/tmp
mounted() { awk -v s="$scratch/" 'index($2 "/", s) == 1 { print $2 }' /proc/self/mounts; }
# The processes that the script started, and theirs, deepest first.
descendants() {
    local child
    for child in $(pgrep -P "$1"); do descendants "$child" && echo "$child"; done
}
leave() {
    set +e
    trap '' INT TERM HUP
    local ended
    mapfile -t ended < <(descendants $$)
    kill "${ended[@]}" 2>/dev/null
    wait
    # wait knows only the shell's own children: the others keep a mount busy until they end.
    for _ in {1..50}; do kill -0 "${ended[@]}" 2>/dev/null || break; sleep 0.2; done
    mounted | tac | xargs -r -n 1 umount
    # buildah leaves its layers' folders unwritable, which only root could empty.
    if [[ -z $(mounted) ]]; then
        chmod -R u+rwX -- "$scratch" 2>/dev/null
        rm -rf --one-file-system -- "$scratch"
    else
        printf '%s: left %s, where this is still mounted:\n%s\n' "$0" "$scratch" "$(mounted)" >&2
    fi
}
trap leave EXIT
# A second signal must not cut the cleaning short.
trap "trap '' INT TERM HUP; exit 130" INT
trap "trap '' INT TERM HUP; exit 143" TERM
trap "trap '' INT TERM HUP; exit 129" HUP
