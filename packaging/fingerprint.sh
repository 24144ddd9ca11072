#!/usr/bin/env bash
# packaging/fingerprint.sh [--one] [--valid-for <seconds>] <gpg's listing options>: the
# fingerprint of each primary key gpg lists (--show-keys <file>, say); fails on none, on more
# with --one, and where a key or its signing subkey expires within --valid-for, saying which.
set -euo pipefail
one=0 until=""
[[ ${1:-} != --one ]] || { one=1 && shift; }
[[ ${1:-} != --valid-for ]] || { until=$(($(date +%s) + $2)) && shift 2; }
gpg --batch --with-colons "$@" | awk -F: -v one=$one -v until="$until" '
    function late(t) {
        if (until && t && t < until + 0) {
            print "fingerprint: the key " key " expires " strftime("%F %T UTC", t, 1) >"/dev/stderr"
            bad = 1 } }
    $1 == "pub" || $1 == "sec" { primary = 1; expiry = $7 }
    $1 == "fpr" && primary { key = $10; primary = 0; keys++; print key; late(expiry) }
    ($1 == "sub" || $1 == "ssb") && $12 ~ /s/ { late($7) }
    END { exit !keys || one && keys > 1 || bad }'
