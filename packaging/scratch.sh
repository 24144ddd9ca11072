# Sourced by a script for its scratch folder, which any exit but SIGKILL
# leaves no trace of: the script's background jobs are ended and waited for,
# what is mounted under the folder unmounted, and then it is removed, unless
# something is still mounted there, where rm would go.
scratch=$(mktemp -d)
mounted() { awk -v s="$scratch/" 'index($2 "/", s) == 1 { print $2 }' /proc/self/mounts; }
leave() {
    set +e
    trap '' INT TERM
    kill $(jobs -p) 2>/dev/null
    wait
    mounted | tac | xargs -r -n 1 umount
    if [[ -z $(mounted) ]]; then rm -rf --one-file-system -- "$scratch"; else
        printf '%s: left %s, where this is still mounted:\n%s\n' "$0" "$scratch" "$(mounted)" >&2
    fi
}
trap leave EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
