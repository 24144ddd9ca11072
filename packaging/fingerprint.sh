#!/usr/bin/env bash
# packaging/fingerprint.sh <gpg's listing options>: prints the fingerprint of
# the one primary key that gpg lists (--show-keys <file>, say); fails if none
# or several.
set -euo pipefail
gpg --batch --with-colons "$@" |
    awk -F: '$1 == "pub" || $1 == "sec" { getline; print $10; keys++ } END { exit keys != 1 }'
