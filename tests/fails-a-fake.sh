#!/bin/sh
# The tests' own test: a fake that prints the right line for the usual
# arguments must fail the suite.
#
#   fails-a-fake.sh <test program> <what every line starts with>
set -eu
export LC_ALL=C
scratch=$(mktemp -d)
trap 'rm -rf --one-file-system "$scratch"' EXIT
tests=$1 head=$2
printf '#!/bin/sh\nIFS=" "\nprintf "%%s%%s]\\n" "%s" "$*"\n' "$head" >"$scratch/fake"
chmod +x "$scratch/fake"
[ "$("$scratch/fake" a b)" = "${head}a b]" ] || { echo "the fake is not convincing" >&2; exit 1; }
# The first test that it fails is enough, and saves the waits of the rest.
if VORN_DEMO_BINARY=$scratch/fake VORN_DEMO_EMULATOR='' "$tests" --gtest_brief=1 \
    --gtest_fail_fast >"$scratch/log" 2>&1; then
    echo "the suite passed a fake executable" >&2
    exit 1
fi
grep -m1 -E '^\[  FAILED  \] ' "$scratch/log"
