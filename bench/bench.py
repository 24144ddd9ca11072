#!/usr/bin/python3
"""Measures vorn-demo beside its peers and its floors, in one run.

Tools: vorn-demo; the exec floor (a static program with no C library that
joins the arguments in place and writes the line in one writev); the
zero-copy floor (the same join and writev on vorn-demo's own toolchain and
start-up); the glibc start-up floor (the same line in plain C through the GNU
C library's static start-up); coreutils echo and printf; busybox echo.

Figures: start-up with two short arguments (hyperfine); two large workloads
and a sweep of total argument size (spawn_timer, since hyperfine takes a
command as one string and exec refuses any single string over 128 KiB); peak
memory; instructions (callgrind) and system calls (strace) against the
floors; each tool's stripped size.

Each time is the median over rounds of the median run; every round starts at
another tool, going forwards in even rounds and backwards in odd ones, so that
no tool gains from the one timed before it. Prints the tables, writes them to
results.md, the figures to results.json and the sweep to results.png in --out, and exits 1 when a target is missed
(--quick: a short smoke run that reports the targets without enforcing them).

Needs the Debian packages of cmake/debian-packages.txt for build, test and
bench. Python's standard library otherwise.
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
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
KIB = 1024
DEMO, EXEC_FLOOR, ZERO_COPY_FLOOR, STARTUP_FLOOR = "vorn-demo", "exec floor", "zero-copy floor", "glibc start-up floor"
PEERS = ["coreutils echo", "coreutils printf", "busybox echo"]


@dataclass(frozen=True)
class Workload:
    label: str
    total: int  # argument bytes in all
    each: int  # bytes per argument; the last may be shorter


def arguments(workload):
    """The workload's arguments: the i-th is made of the i-th letter."""
    sizes = [workload.each] * (workload.total // workload.each)
    if workload.total % workload.each:
        sizes.append(workload.total % workload.each)
    return [chr(ord("a") + i % 26) * size for i, size in enumerate(sizes)]


LARGE = Workload("19 × 100 kB", 19 * 100_000, 100_000)
MANY = Workload("90,000 × 6 B", 90_000 * 6, 6)
SWEEP = [Workload(f"{total} B", total, 1000) for total in [0, 4 * KIB, 64 * KIB, 512 * KIB, 1024 * KIB, 1_900_000]]
EMPTY = SWEEP[0]


@dataclass
class Results:
    """What one run measured: seconds and KiB by workload label and tool."""
    startup: dict
    seconds: dict
    peak_kib: dict
    counts: dict
    sizes: dict

    def growth(self, tool):
        """Peak memory with the large workload over that with none, in KiB."""
        return self.peak_kib[LARGE.label][tool] - self.peak_kib[EMPTY.label][tool]

    def against_fastest_peer(self, tool, workload):
        return self.seconds[workload.label][tool] / min(self.seconds[workload.label][peer] for peer in PEERS)


@dataclass(frozen=True)
class Target:
    label: str
    limit: float
    value: object  # Results -> the figure

    def judge(self, results):
        value = self.value(results)
        return {"figure": self.label, "value": value, "limit": self.limit, "met": value <= self.limit}


def ratio_to(tool, workload):
    return lambda r: r.seconds[workload.label][DEMO] / r.seconds[workload.label][tool]


TARGETS = [
    Target("start-up / exec floor", 1.20, lambda r: r.startup[DEMO] / r.startup[EXEC_FLOOR]),
    Target("start-up / busybox echo", 0.50, lambda r: r.startup[DEMO] / r.startup["busybox echo"]),
    Target("start-up / coreutils echo", 0.30, lambda r: r.startup[DEMO] / r.startup["coreutils echo"]),
    *[target for workload in [LARGE, MANY] for target in [
        Target(f"{workload.label} / fastest peer", 0.85, lambda r, w=workload: r.against_fastest_peer(DEMO, w)),
        Target(f"{workload.label} / zero-copy floor", 1.05, ratio_to(ZERO_COPY_FLOOR, workload)),
    ]],
    Target(f"memory growth, {LARGE.label} (KiB)", (LARGE.total + 512 * KIB) // KIB, lambda r: r.growth(DEMO)),
]


def fail(message):
    sys.exit(f"bench: {message}")


def debian_packages(*needs):
    """The Debian packages of these needs, as cmake/debian-packages.txt lists them."""
    lines = (ROOT / "cmake" / "debian-packages.txt").read_text().splitlines()
    return " ".join(" ".join(line.split()[1:]) for line in lines if line.split()[:1] and line.split()[0] in needs)


def build(folder):
    """Builds the project's programs; returns each tool's command."""
    for tool in ["cmake", "hyperfine", "busybox", "valgrind", "strace", "strip"]:
        if shutil.which(tool) is None:
            fail(f"{tool} is missing (Debian: apt-get install {debian_packages('build', 'test', 'bench')})")
    configure = ["cmake", "-S", str(ROOT), "-B", str(folder), "-DCMAKE_BUILD_TYPE=Release", "-DVORN_DEMO_BENCH=ON"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(folder), "--parallel", "2"], check=True, stdout=subprocess.DEVNULL)
    return {
        DEMO: [str(folder / "vorn-demo")],
        EXEC_FLOOR: [str(folder / "bench" / "exec-floor")],
        ZERO_COPY_FLOOR: [str(folder / "bench" / "zero-copy-floor")],
        STARTUP_FLOOR: [str(folder / "bench" / "startup-floor")],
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


def time_workloads(tools, timer, workloads, rounds, runs, work):
    """By workload label and tool: the median over rounds of the median time
    in seconds, and the median peak memory in KiB."""
    files = {}
    for workload in workloads:
        files[workload.label] = work / f"arguments-{len(files)}"
        files[workload.label].write_bytes(b"".join(arg.encode() + b"\0" for arg in arguments(workload)))
    times = {w.label: {name: [] for name in tools} for w in workloads}
    peaks = {w.label: {name: [] for name in tools} for w in workloads}
    for round_number in range(rounds):
        for workload in workloads:
            for name in rotated(list(tools), round_number):
                command = [timer, "1", str(runs), str(files[workload.label])] + tools[name]
                seconds, kib = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
                times[workload.label][name].append(float(seconds))
                peaks[workload.label][name].append(int(kib))
    return ({label: {name: statistics.median(v) for name, v in by_tool.items()} for label, by_tool in times.items()},
            {label: {name: statistics.median_low(v) for name, v in by_tool.items()} for label, by_tool in peaks.items()})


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


def stripped_size(command, work):
    """Bytes of the tool's executable once stripped (a dynamic one's libraries not counted)."""
    copy = work / "stripped"
    shutil.copyfile(command[0], copy)
    subprocess.run(["strip", "--strip-all", "--remove-section=.comment", str(copy)], check=True)
    return copy.stat().st_size


def measure(tools, timer, quick):
    rounds, startup_runs, workload_runs = (3, 20, 3) if quick else (30, 100, 10)
    with tempfile.TemporaryDirectory() as scratch:
        work = Path(scratch)
        startup = time_startup(tools, rounds, startup_runs, work)
        seconds, peak_kib = time_workloads(tools, timer, [LARGE, MANY] + SWEEP, rounds, workload_runs, work)
        counts = {
            name: {
                "instructions": instructions(tools[name] + ["a", "b"]),
                "system calls": system_calls(tools[name] + ["a", "b"], work),
                "system calls, large": system_calls(tools[name] + arguments(LARGE), work),
            }
            for name in [DEMO, EXEC_FLOOR, STARTUP_FLOOR]
        }
        sizes = {name: stripped_size(command, work) for name, command in tools.items()}
    return rounds, Results(startup, seconds, peak_kib, counts, sizes)


def machine():
    model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.processor())
    return f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"


def tables(results, names, judged):
    """Every table of the report: (title, columns, rows)."""
    def milliseconds(times):
        return [[name, f"{times[name] * 1e3:.3f}", f"{times[name] / times[DEMO]:.2f}"] for name in names]

    return [
        ("Start-up, two short arguments (ms per run)", ["tool", "ms", "× vorn-demo"], milliseconds(results.startup)),
        *[(f"{w.label} of arguments (ms per run)", ["tool", "ms", "× vorn-demo"], milliseconds(results.seconds[w.label]))
          for w in [LARGE, MANY]],
        (f"Sweep of argument bytes, {SWEEP[0].each} bytes per argument (ms per run)",
         ["tool"] + [w.label for w in SWEEP],
         [[name] + [f"{results.seconds[w.label][name] * 1e3:.3f}" for w in SWEEP] for name in names]),
        ("Peak resident memory (KiB)", ["tool", "no arguments", LARGE.label, "growth"],
         [[name, results.peak_kib[EMPTY.label][name], results.peak_kib[LARGE.label][name], results.growth(name)]
          for name in names]),
        ("Instructions (callgrind) and system calls (strace)",
         ["program", "instructions, a b", "system calls, a b", f"system calls, {LARGE.label}"],
         [[name] + list(figures.values()) for name, figures in results.counts.items()]),
        ("Stripped size of the executable (bytes; coreutils' are dynamic, their libraries not counted)",
         ["tool", "bytes"], [[name, results.sizes[name]] for name in names]),
        ("Against the targets", ["figure", "value", "target", "met"],
         [[t["figure"], f"{t['value']:.3f}" if isinstance(t["value"], float) else t["value"], f"≤ {t['limit']}",
           "yes" if t["met"] else "NO"] for t in judged]),
        # What no program can beat: the zero-copy floor does nothing but the
        # join and one writev, so its ratio shows how much of a run the
        # kernel's exec and the C library's start-up take, which every tool
        # pays alike.
        ("The bound: zero-copy floor / fastest peer", ["workload", "ratio"],
         [[w.label, f"{results.against_fastest_peer(ZERO_COPY_FLOOR, w):.3f}"] for w in [LARGE, MANY]]),
    ]


def print_tables(all_tables):
    for title, columns, rows in all_tables:
        print(f"\n{title}")
        widths = [max(len(str(cell)) for cell in column) for column in zip(columns, *rows)]
        for row in [columns] + rows:
            print("  " + "  ".join(str(cell).rjust(width) if i else str(cell).ljust(width)
                                   for i, (cell, width) in enumerate(zip(row, widths))))


def markdown(all_tables, heading):
    lines = [f"# {heading}", ""]
    for title, columns, rows in all_tables:
        lines += [f"## {title}", "", "| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
        lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows] + [""]
    return "\n".join(lines)


def plot(results, names, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(8, 5), dpi=100)
    for name in names:
        axes.plot([w.total / 1e6 for w in SWEEP], [results.seconds[w.label][name] * 1e3 for w in SWEEP],
                  marker="o", label=name, linewidth=2.5 if name == DEMO else 1.2)
    axes.set_xlabel(f"argument bytes, MB (arguments of {SWEEP[0].each} bytes)")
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
    parser.add_argument("--out", type=Path, default=None, help="where results.json, results.md and results.png go")
    options = parser.parse_args()
    out = options.out or options.build
    out.mkdir(parents=True, exist_ok=True)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        fail(f"matplotlib is missing (Debian: apt-get install {debian_packages('bench')})")

    if os.environ.get("VORN_DEMO_EMULATOR"):
        fail("VORN_DEMO_EMULATOR is set, and under an emulator the benchmark would time the emulator: "
             "run it natively, on the machine whose figures you want")
    tools = build(options.build)
    names = list(tools)
    print(f"machine: {machine()}; {'quick' if options.quick else 'full'} run")
    rounds, results = measure(tools, str(options.build / "bench" / "spawn-timer"), options.quick)
    judged = [target.judge(results) for target in TARGETS]
    all_tables = tables(results, names, judged)
    print_tables(all_tables)

    document = {
        "machine": machine(),
        "quick": options.quick,
        "rounds": rounds,
        "startup seconds": results.startup,
        "workload seconds": results.seconds,
        "peak memory KiB": results.peak_kib,
        "counts": results.counts,
        "stripped bytes": results.sizes,
        "zero-copy floor / fastest peer": {w.label: results.against_fastest_peer(ZERO_COPY_FLOOR, w)
                                           for w in [LARGE, MANY]},
        "targets": judged,
    }
    (out / "results.json").write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
    run_kind = "a quick run" if options.quick else "a full run"
    (out / "results.md").write_text(markdown(all_tables, f"Results of {run_kind}, {rounds} rounds, on {machine()}"))
    plot(results, names, out / "results.png")
    print(f"\nwrote results.json, results.md and results.png into {out}")

    missed = [t["figure"] for t in judged if not t["met"]]
    if missed and not options.quick:
        print(f"missed: {', '.join(missed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
