#!/usr/bin/env bash
# Times whole runs of vorn-demo beside coreutils echo and printf, busybox echo
# and a minimal C program that writes the same line through the same static
# start-up (the floor), and prints each figure as a ratio against vorn-demo.
#
# Needs the Debian packages hyperfine, busybox, time, valgrind, strace, python3
# and what builds the project. Usage: bench/run.sh [folder for the build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}

missing=()
for tool in hyperfine:hyperfine busybox:busybox /usr/bin/time:time valgrind:valgrind strace:strace \
    python3:python3 cmake:cmake g++:g++ gcc:gcc; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || missing+=("${tool##*:}")
done
if ((${#missing[@]} > 0)); then
    echo "bench: missing tools; install them with: apt-get install ${missing[*]}" >&2
    exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORN_DEMO_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --parallel 2 >/dev/null
demo=$build/vorn-demo
floor=$build/bench/vorn-demo-floor
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|command. printf's format needs no quoting, so that hyperfine and the
# shell split every command alike.
tools=(
    "vorn-demo|$demo"
    "C floor|$floor"
    "coreutils echo|/usr/bin/echo"
    "coreutils printf|/usr/bin/printf %s"
    "busybox echo|$(command -v busybox) echo"
)

# About 1.9 MB of arguments: under the kernel's 2 MiB budget for arguments and
# environment at an 8 MiB stack limit. spawn_timer makes the same arguments
# from these two numbers: argument i is `size` copies of the i-th letter.
big_count=19
big_size=100000
read -r -a big < <(python3 -c 'import sys; n, size = map(int, sys.argv[1:]); print(" ".join(chr(97 + i % 26) * size for i in range(n)))' "$big_count" "$big_size")

echo "== machine"
echo "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
echo "stack limit $(ulimit -s) KiB, argument budget $(getconf ARG_MAX) bytes"

# The machine drifts over a run, and a tool timed just before or after another
# can gain or lose by it; so each figure is the median of many short rounds,
# and every round starts at another tool, forwards in even rounds and
# backwards in odd ones.
rounds=30
rotated() { # round: the tools in this round's order
    local i n=${#tools[@]}
    for ((i = 0; i < n; i++)); do
        if (($1 % 2 == 0)); then
            echo "${tools[(i + $1 / 2) % n]}"
        else
            echo "${tools[(n - 1 - i + $1 / 2) % n]}"
        fi
    done
}

echo "== start-up: two short arguments (hyperfine, --shell=none, $rounds rounds)"
for ((round = 0; round < rounds; round++)); do
    startup=()
    while IFS= read -r entry; do
        startup+=(-n "${entry%%|*}" "${entry#*|} a b")
    done < <(rotated "$round")
    hyperfine --shell=none --warmup 30 --runs 100 --style none \
        --export-json "$work/startup-$round.json" "${startup[@]}" >/dev/null 2>"$work/hyperfine.log" ||
        { cat "$work/hyperfine.log" >&2; exit 1; }
done

echo "== scale: $big_count arguments, $((big_count * big_size)) bytes (spawn_timer, $rounds rounds)"
# No single string of exec's may exceed 128 KiB, so hyperfine cannot carry
# these arguments; spawn_timer makes them itself and times the runs alike.
: >"$work/scale"
for ((round = 0; round < rounds; round++)); do
    while IFS= read -r entry; do
        read -r -a command <<<"${entry#*|}"
        command[0]=$(command -v "${command[0]}")
        printf '%s|%s\n' "${entry%%|*}" \
            "$("$build/bench/spawn_timer" 5 30 "$big_count" "$big_size" "${command[@]}")" >>"$work/scale"
    done < <(rotated "$round")
done

# Peak resident memory, in KiB, median of five runs.
peak() {
    for _ in 1 2 3 4 5; do
        /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
        cat "$work/rss"
    done | sort -n | sed -n 3p
}
: >"$work/memory"
for entry in "${tools[@]}"; do
    read -r -a command <<<"${entry#*|}"
    printf '%s|%s|%s\n' "${entry%%|*}" "$(peak "${command[@]}")" "$(peak "${command[@]}" "${big[@]}")" >>"$work/memory"
done

# Instructions (callgrind counts them, repeatably) and system calls.
instructions() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
syscalls() {
    strace -f -qq -o "$work/trace" "$@" >/dev/null
    grep -cv '^+++' "$work/trace"
}
: >"$work/counts"
for program in "$demo" "$floor"; do
    printf '%s|%s|%s|%s|%s\n' "$program" "$(instructions "$program" a b)" "$(instructions "$program" "${big[@]}")" \
        "$(syscalls "$program" a b)" "$(syscalls "$program" "${big[@]}")" >>"$work/counts"
done

python3 - "$work" "$((big_count * big_size))" <<'EOF'
import json, pathlib, sys
from statistics import median

work = pathlib.Path(sys.argv[1])
big_bytes = int(sys.argv[2])

def medians(rounds):
    return {name: median(values) for name, values in rounds.items()}

def table(title, times):  # median over the rounds of each round's mean
    base = times["vorn-demo"]
    print(f"\n{title}")
    print(f"  {'tool':<18}{'per run':>14}{'× vorn-demo':>14}")
    for name, mean in times.items():
        print(f"  {name:<18}{mean * 1e3:>11.3f} ms{mean / base:>13.2f}×")
    return base

rounds = {}
for path in sorted(work.glob("startup-*.json")):
    for run in json.loads(path.read_text())["results"]:
        rounds.setdefault(run["command"], []).append(run["mean"])
order = [line.split("|")[0] for line in (work / "memory").read_text().split("\n") if line]
startup = medians(rounds)
startup = {name: startup[name] for name in order}
rounds = {}
for line in (work / "scale").read_text().split("\n"):
    if line:
        name, figures = line.split("|")
        rounds.setdefault(name, []).append(float(figures.split()[0]))
scale = medians(rounds)
scale = {name: scale[name] for name in order}
table("Start-up, two short arguments", startup)
table(f"Scale, {big_bytes} bytes of arguments", scale)

print(f"\nPeak resident memory (median of 5)")
print(f"  {'tool':<18}{'no arguments':>14}{'1.9 MB args':>14}{'growth':>12}")
memory = {}
for line in (work / "memory").read_text().split("\n"):
    if line:
        name, small, large = line.split("|")
        memory[name] = (int(small), int(large))
        print(f"  {name:<18}{small:>11} KiB{large:>10} KiB{int(large) - int(small):>8} KiB")

counts = [line.split("|") for line in (work / "counts").read_text().split("\n") if line]
(_, demo_instr, demo_instr_big, demo_calls, demo_calls_big) = counts[0]
(_, floor_instr, floor_instr_big, floor_calls, floor_calls_big) = counts[1]
print("\nInstructions (callgrind) and system calls (strace)")
print(f"  {'program':<18}{'instr, a b':>14}{'instr, 1.9 MB':>16}{'calls, a b':>12}{'calls, 1.9 MB':>15}")
print(f"  {'vorn-demo':<18}{demo_instr:>14}{demo_instr_big:>16}{demo_calls:>12}{demo_calls_big:>15}")
print(f"  {'C floor':<18}{floor_instr:>14}{floor_instr_big:>16}{floor_calls:>12}{floor_calls_big:>15}")

growth = memory["vorn-demo"][1] - memory["vorn-demo"][0]
limit = (2 * big_bytes + 1024 * 1024) // 1024
checks = [
    ("start-up vs coreutils echo", startup["vorn-demo"] / startup["coreutils echo"], "≤ 0.80"),
    ("start-up vs C floor", startup["vorn-demo"] / startup["C floor"], "≤ 1.05"),
    ("instructions vs C floor", int(demo_instr) / int(floor_instr), "≤ 1.15"),
    ("1.9 MB time vs C floor", scale["vorn-demo"] / scale["C floor"], "≤ 1.05"),
    ("1.9 MB memory growth, KiB", growth, f"≤ {limit}"),
    ("system calls vs C floor, a b", int(demo_calls) - int(floor_calls), "≤ 0 more"),
    ("system calls vs C floor, 1.9 MB", int(demo_calls_big) - int(floor_calls_big), "≤ 0 more"),
]
print("\nAgainst the targets")
for name, value, target in checks:
    shown = f"{value:.3f}" if isinstance(value, float) else str(value)
    print(f"  {name:<34}{shown:>10}   target {target}")
EOF
