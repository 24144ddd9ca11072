#!/usr/bin/python3
"""Measures vorn-demo beside its peers and its floors, in one run.

Tools: vorn-demo; the start-up floor (the same line in plain C through the
same static start-up); the zero-copy floor (the same join in place and one
writev, and nothing else); coreutils echo and printf; busybox echo.

Figures: start-up with two short arguments (hyperfine); two large workloads,
19 arguments of 100 kB and 90,000 arguments of 6 bytes, and a sweep of total
argument size (spawn_timer, since hyperfine takes a command as one string and
exec refuses any single string over 128 KiB); peak memory; instructions
(callgrind) and system calls (strace) against the start-up floor.

Each time is the median over rounds of the median run; every round starts at another tool, going
forwards in even rounds and backwards in odd ones, so that no tool gains from
the one timed before it. Prints the tables, writes results.json and
results.png into --out, and exits 1 when a target is missed (--quick: a short
smoke run that reports the targets without enforcing them).

Needs: hyperfine, busybox, valgrind, strace, python3-matplotlib, and what
builds the project. Python's standard library otherwise.
"""

import argparse
import json
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KIB = 1024

# name -> (total argument bytes, bytes per argument)
WORKLOADS = {
    "19 × 100 kB": (19 * 100_000, 100_000),
    "90,000 × 6 B": (90_000 * 6, 6),
}
SWEEP_EACH = 1000
SWEEP = [0, 4 * KIB, 64 * KIB, 512 * KIB, 1024 * KIB, 1_900_000]
PEERS = ["coreutils echo", "coreutils printf", "busybox echo"]


def fail(message):
    sys.exit(f"bench: {message}")


def build(folder):
    for tool in ["cmake", "hyperfine", "busybox", "valgrind", "strace"]:
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (Debian: apt-get install cmake hyperfine busybox-static valgrind strace)")
    configure = ["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release", "-DVORN_DEMO_BENCH=ON"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "--parallel", "2"], check=True, stdout=subprocess.DEVNULL)
    return {
        "vorn-demo": [str(folder / "vorn-demo")],
        "start-up floor": [str(folder / "bench" / "vorn-demo-floor")],
        "zero-copy floor": [str(folder / "bench" / "vorn-demo-zero-copy-floor")],
        "coreutils echo": [shutil.which("echo") or "/usr/bin/echo"],
        # One "%s " per argument: the arguments with a space after each.
        "coreutils printf": [shutil.which("printf") or "/usr/bin/printf", "%s "],
        "busybox echo": [shutil.which("busybox"), "echo"],
    }


def rotated(names, round_number):
    """The tools in this round's order."""
    shift = round_number // 2 % len(names)
    order = names[shift:] + names[:shift]
    return order if round_number % 2 == 0 else order[::-1]


def time_startup(tools, rounds, runs, work):
    """Median over rounds of hyperfine's median, in seconds, for two short arguments."""
    samples = {name: [] for name in tools}
    for round_number in range(rounds):
        commands = []
        for name in rotated(list(tools), round_number):
            commands += ["-n", name, shlex.join(tools[name] + ["a", "b"])]
        export = work / f"startup-{round_number}.json"
        subprocess.run(
            ["hyperfine", "--shell=none", "--style", "none", "--warmup", str(runs // 3), "--runs", str(runs),
             "--export-json", str(export)] + commands, check=True, capture_output=True)
        for result in json.loads(export.read_text())["results"]:
            samples[result["command"]].append(result["median"])
    return {name: statistics.median(values) for name, values in samples.items()}


def time_large(tools, timer, sizes, rounds, runs):
    """For each (total, each): the median over rounds of the median time in
    seconds, and the median peak memory in KiB, per tool."""
    times = {size: {name: [] for name in tools} for size in sizes}
    memory = {size: {name: [] for name in tools} for size in sizes}
    for round_number in range(rounds):
        for size in sizes:
            for name in rotated(list(tools), round_number):
                total, each = size
                output = subprocess.run([timer, "1", str(runs), str(total), str(each)] + tools[name],
                                        check=True, capture_output=True, text=True).stdout.split()
                times[size][name].append(float(output[0]))
                memory[size][name].append(int(output[1]))
    return ({size: {name: statistics.median(v) for name, v in by_tool.items()} for size, by_tool in times.items()},
            {size: {name: statistics.median_low(v) for name, v in by_tool.items()} for size, by_tool in memory.items()})


def instructions(command):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                         capture_output=True, text=True, check=True)
    for line in run.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split()[-1])
    fail(f"callgrind gave no count for {command[0]}")


def system_calls(command, work):
    log = work / "strace.log"
    subprocess.run(["strace", "-f", "-qq", "-o", str(log)] + command, check=True, stdout=subprocess.DEVNULL)
    return sum(1 for line in log.read_text().splitlines() if not line.startswith(("+++", "---")))


def machine():
    model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.processor())
    return f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"


def print_table(title, columns, rows):
    print(f"\n{title}")
    widths = [max(len(str(cell)) for cell in column) for column in zip(columns, *rows)]
    for row in [columns] + rows:
        print("  " + "  ".join(str(cell).rjust(width) if i else str(cell).ljust(width)
                               for i, (cell, width) in enumerate(zip(row, widths))))


def plot(sweep, tools, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(8, 5), dpi=100)
    for name in tools:
        axes.plot([total / 1e6 for total, _ in sweep], [sweep[size][name] * 1e3 for size in sweep],
                  marker="o", label=name, linewidth=2.5 if name == "vorn-demo" else 1.2)
    axes.set_xlabel(f"argument bytes, MB (arguments of {SWEEP_EACH} bytes)")
    axes.set_ylabel("time per run, ms (median of rounds)")
    axes.set_title("Time against argument size, standard output /dev/null")
    axes.grid(alpha=0.3)
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, metadata={"Software": None})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run; targets reported, not enforced")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench", help="build folder")
    parser.add_argument("--out", type=Path, default=None, help="where results.json and results.png go")
    options = parser.parse_args()
    out = options.out or options.build
    out.mkdir(parents=True, exist_ok=True)
    rounds, startup_runs, large_runs = (3, 20, 3) if options.quick else (30, 100, 10)

    try:
        import matplotlib  # noqa: F401
    except ImportError:
        fail("matplotlib is missing (Debian: apt-get install python3-matplotlib)")
    tools = build(options.build)
    timer = str(options.build / "bench" / "spawn_timer")
    demo, floor, zero_copy = tools["vorn-demo"], tools["start-up floor"], tools["zero-copy floor"]
    print(f"machine: {machine()}; {'quick' if options.quick else 'full'} run, {rounds} rounds")

    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        startup = time_startup(tools, rounds, startup_runs, work)
        sizes = list(WORKLOADS.values()) + [(total, SWEEP_EACH) for total in SWEEP]
        times, memory = time_large(tools, timer, sizes, rounds, large_runs)
        big = WORKLOADS["19 × 100 kB"]
        big_arguments = [chr(97 + i % 26) * big[1] for i in range(big[0] // big[1])]
        counts = {
            name: {
                "instructions": instructions(command + ["a", "b"]),
                "system calls": system_calls(command + ["a", "b"], work),
                "system calls, 1.9 MB": system_calls(command + big_arguments, work),
            }
            for name, command in [("vorn-demo", demo), ("start-up floor", floor)]
        }

    names = list(tools)
    print_table("Start-up, two short arguments (ms per run)", ["tool", "ms", "× vorn-demo"],
                [[name, f"{startup[name] * 1e3:.3f}", f"{startup[name] / startup['vorn-demo']:.2f}"] for name in names])
    for label, size in WORKLOADS.items():
        print_table(f"{label} of arguments (ms per run)", ["tool", "ms", "× vorn-demo"],
                    [[name, f"{times[size][name] * 1e3:.3f}", f"{times[size][name] / times[size]['vorn-demo']:.2f}"]
                     for name in names])
    sweep = {(total, SWEEP_EACH): times[(total, SWEEP_EACH)] for total in SWEEP}
    print_table("Sweep of argument bytes (ms per run)", ["tool"] + [str(total) for total in SWEEP],
                [[name] + [f"{sweep[size][name] * 1e3:.3f}" for size in sweep] for name in names])
    empty, full = (0, SWEEP_EACH), big
    growth = {name: memory[full][name] - memory[empty][name] for name in names}
    print_table("Peak resident memory (KiB)", ["tool", "no arguments", "19 × 100 kB", "growth"],
                [[name, memory[empty][name], memory[full][name], growth[name]] for name in names])
    print_table("Instructions (callgrind) and system calls (strace)",
                ["program", "instructions, a b", "system calls, a b", "system calls, 1.9 MB"],
                [[name] + list(figures.values()) for name, figures in counts.items()])

    targets = [
        ("start-up / coreutils echo", startup["vorn-demo"] / startup["coreutils echo"], 0.80),
        ("start-up / busybox echo", startup["vorn-demo"] / startup["busybox echo"], 0.95),
        ("start-up / start-up floor", startup["vorn-demo"] / startup["start-up floor"], 1.05),
        ("instructions / start-up floor",
         counts["vorn-demo"]["instructions"] / counts["start-up floor"]["instructions"], 1.15),
        ("system calls - start-up floor, a b",
         counts["vorn-demo"]["system calls"] - counts["start-up floor"]["system calls"], 0),
        ("system calls - start-up floor, 1.9 MB",
         counts["vorn-demo"]["system calls, 1.9 MB"] - counts["start-up floor"]["system calls, 1.9 MB"], 0),
    ]
    for label, size in WORKLOADS.items():
        fastest_peer = min(times[size][name] for name in PEERS)
        targets.append((f"{label} / fastest peer", times[size]["vorn-demo"] / fastest_peer, 0.90))
        targets.append((f"{label} / zero-copy floor", times[size]["vorn-demo"] / times[size]["zero-copy floor"], 1.05))
    targets.append(("memory growth, 19 × 100 kB (KiB)", growth["vorn-demo"], (big[0] + 512 * KIB) // KIB))
    print_table("Against the targets", ["figure", "value", "target", "met"],
                [[label, f"{value:.3f}" if isinstance(value, float) else value, f"≤ {limit}",
                  "yes" if value <= limit else "NO"] for label, value, limit in targets])

    # What no program can beat: the zero-copy floor does nothing but the join
    # and one writev, so its ratio shows how much of a run the kernel's exec
    # and the C library's start-up take, which every tool pays alike.
    bounds = {label: times[size]["zero-copy floor"] / min(times[size][name] for name in PEERS)
              for label, size in WORKLOADS.items()}
    print_table("The bound: zero-copy floor / fastest peer", ["workload", "ratio"],
                [[label, f"{ratio:.3f}"] for label, ratio in bounds.items()])

    results = {
        "machine": machine(),
        "quick": options.quick,
        "rounds": rounds,
        "startup seconds": startup,
        "workload seconds": {label: times[size] for label, size in WORKLOADS.items()},
        "sweep seconds": {str(total): times[(total, SWEEP_EACH)] for total in SWEEP},
        "sweep bytes per argument": SWEEP_EACH,
        "peak memory KiB": {"no arguments": memory[empty], "19 × 100 kB": memory[full]},
        "counts": counts,
        "zero-copy floor / fastest peer": bounds,
        "targets": [{"figure": label, "value": value, "limit": limit, "met": value <= limit}
                    for label, value, limit in targets],
    }
    (out / "results.json").write_text(json.dumps(results, indent=2, ensure_ascii=False) + "\n")
    plot(sweep, names, out / "results.png")
    print(f"\nwrote {out / 'results.json'} and {out / 'results.png'}")

    missed = [label for label, value, limit in targets if value > limit]
    if missed and not options.quick:
        print(f"missed: {', '.join(missed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
