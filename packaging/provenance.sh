#!/usr/bin/env bash
# provenance.sh <subcommand> <argument>...: what a release was made from, by one of the
# functions below.
set -euo pipefail
export LC_ALL=C
die() { printf 'provenance: %s\n' "$*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scratch.sh"
cache() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
commit() { git get-tar-commit-id < <(gzip -dc "$1"); }
# created: the time of the changelog's newest entry, which the release's files bear.
created() { date -u -d "@$(dpkg-parsechangelog -l "$here/../doc/changelog" -S Timestamp)" +%FT%TZ; }

# linked <build>: "<input> <Debian package>" (- for none) for each object and archive member
# of the linker map (GNU ld's names archives it took nothing from too), and each file of the
# compiler's dependency files, but the project's own.
linked() {
    { grep -oE '[[:space:]]/[^ ():]+(\.o|\.a\([^)]+\))' "$1/vorn-demo.map" || true
      find "$1" -name main.cpp.o.d -exec cat {} + | tr '\\ ' '\n' | grep '^/' || true
    } | sed 's/^[[:space:]]*//' | sort -u >"$scratch/inputs"
    # One question to dpkg for all of them.
    sed 's/(.*//' "$scratch/inputs" | xargs -r realpath -m >"$scratch/files"
    sort -u "$scratch/files" | xargs -r dpkg -S 2>/dev/null |
        sed -E 's/^([^,]+)[^ ]*: /\1 /' >"$scratch/owners" || true
    paste -d' ' "$scratch/inputs" "$scratch/files" | awk -v project="$(dirname "$here")/" '
        FILENAME == ARGV[1] { owner[$2] = $1; next }
        index($2, project) != 1 { print $1, ($2 in owner ? owner[$2] : "-") }' "$scratch/owners" -
}

# licence <package> <copyright file>: the SPDX names of the licences of the paragraphs that
# name the package, or NOASSERTION.
licence() {
    awk -v RS= -v p="Debian package ${1%%:*}" '
        function field(name, n) {
            n = length(name) + 3
            return match($0, "\n" name ": [^\n]*") ? substr($0, RSTART + n, RLENGTH - n) : "" }
        NR == FNR && /^License: / { name = substr($0, 10, index($0 "\n", "\n") - 10)
            spdx[name] = field("Comment: SPDX-License-Identifier") }
        NR == FNR { next }
        { text = $0 " "; gsub(/[ \n]+/, " ", text); at = index(text, p) }
        at && substr(text, at + length(p), 1) ~ /[ ,.]/ {
            out = out (out ? " AND " : "") spdx[field("License")] }
        END { print out ? out : "NOASSERTION" }' "$2" "$2"
}

# covered <copyright file> <build>...: fails unless each input of each link is of a Debian
# package that the file names.
covered() {
    local copyright=$1 build input package
    for build in "${@:2}"; do
        linked "$build" | sort -k2,2 -u >"$scratch/packages"
        while read -r input package; do
            [[ $package != - ]] ||
                die "$input is linked into $build/vorn-demo, and is of no Debian package"
            [[ $(licence "$package" "$copyright") != NOASSERTION ]] ||
                die "$input, from the Debian package ${package%%:*}, is linked into" \
                    "$build/vorn-demo, and no paragraph of $copyright names it"
        done <"$scratch/packages"
    done
}

# bill <build> <dist>: the build's SPDX 2.3 bill. jq's values are worked out first, where a
# failure ends the script.
bill() {
    local version source sum commit executable created
    version=$(cache "$1" CMAKE_PROJECT_VERSION) source=$2/vorn-demo-$version.tar.gz
    sum=$(sha256sum <"$source") commit=$(commit "$source")
    executable=$(sha256sum <"$1"/tarball/*/bin/vorn-demo)
    created=$(created)
    { linked "$1" | cut -d' ' -f2 | sort -u | sed 's/^/STATIC_LINK /'
      for tool in CMAKE_CXX_COMPILER VORN_DEMO_LINKER; do
          dpkg -S "$(realpath "$(cache "$1" $tool)")" | sed 's/: .*//; s/^/HAS_PREREQUISITE /'
      done
    } | while read -r relation package; do
        printf '%s\t%s\n' "$(dpkg-query -W -f '${Package}\t${Version}\t${Architecture}' \
            "$package")" "$(licence "$package" "$here/copyright")" | sed "s/^/$relation\t/"
    done | jq -R -s --arg name "vorn-demo-$version-$(cache "$1" VORN_DEMO_PROCESSOR)" \
        --arg version "$version" --arg source "${source##*/}" --arg sum "${sum%% *}" \
        --arg commit "$commit" --arg executable "${executable%% *}" --arg created "$created" '
        def sha256: [{algorithm: "SHA256", checksumValue: .}];
        [{relation: "GENERATED_FROM", SPDXID: "SPDXRef-source", name: $source,
          versionInfo: $version, sourceInfo: "git archive of commit \($commit)",
          checksums: ($sum | sha256)}] +
        [split("\n")[:-1][] | split("\t") | {relation: .[0], name: .[1], versionInfo: .[2],
          SPDXID: ("SPDXRef-deb-\(.[1])-\(.[3])" | gsub("[^A-Za-z0-9.-]"; "-")),
          licenseDeclared: .[4], externalRefs: [{referenceCategory: "PACKAGE-MANAGER",
          referenceType: "purl", referenceLocator: "pkg:deb/debian/\(.[1])@\(.[2])?arch=\(.[3])"}]}]
        | {spdxVersion: "SPDX-2.3", dataLicense: "CC0-1.0", SPDXID: "SPDXRef-DOCUMENT", name: $name,
           documentNamespace: "https://vorn-demo.example/spdx/\($name)-\($executable)",
           creationInfo: {created: $created, creators: ["Tool: packaging/release.sh"]},
           documentDescribes: ["SPDXRef-vorn-demo"],
           packages: ([{SPDXID: "SPDXRef-vorn-demo", name: "vorn-demo", versionInfo: $version,
             licenseDeclared: "MIT", checksums: ($executable | sha256)}] + map(del(.relation))
             | map({downloadLocation: "NOASSERTION", filesAnalyzed: false} + .)),
           relationships: map({spdxElementId: "SPDXRef-vorn-demo", relationshipType: .relation,
             relatedSpdxElement: .SPDXID})}'
}

# statement <dist> <command>...: in-toto v1 SLSA provenance of the files of dist's SHA256SUMS.
statement() {
    local dist=$1 commit && shift
    (cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS ! -name '*.asc' \
        ! -name '*.intoto.json' -printf '%f\n' | sort | xargs sha256sum --) >"$scratch/sums"
    commit=$(commit "$(find "$dist" -regex '.*/vorn-demo-[0-9.]*\.tar\.gz')")
    jq -n --rawfile sums "$scratch/sums" --arg command "$*" --arg commit "$commit" '
        [inputs] as $bills
        | [$sums | split("\n")[:-1][] | split("  ") | {name: .[1], digest: {sha256: .[0]}}]
        | {_type: "https://in-toto.io/Statement/v1", subject: .,
           predicateType: "https://slsa.dev/provenance/v1",
           predicate: {buildDefinition: {buildType: "https://vorn-demo.example/release/v1",
             externalParameters: {command: $command},
             resolvedDependencies: ([{name: "vorn-demo", digest: {gitCommit: $commit}}] +
               map(select(.name | test("^vorn-demo-[0-9.]*\\.tar\\.gz$"))) +
               ([$bills[].packages[].externalRefs[]?.referenceLocator] | unique | map({uri: .})))},
           runDetails: {builder: {id: "https://vorn-demo.example/packaging/release.sh"}}}}' \
        "$dist"/*.spdx.json
}

"$@"
