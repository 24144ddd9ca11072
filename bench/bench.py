#!/usr/bin/python3
"""Measures vorn-demo beside its peers and its floors, in one run.

Start-up by hyperfine; large argument vectors, and peak memory, by
spawn_timer (exec refuses any single string over 128 KiB, hyperfine's
command among them); instructions by callgrind; system calls by strace;
stripped sizes. Writes the tables to results.md and the figures to
results.json in --out, and exits 1 when a target is missed (not --quick).
"""

import argparse, json, os, platform, shlex, shutil, statistics, subprocess, sys, tempfile  # noqa: E401
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEMO, EXEC, ZERO, GLIBC = "vorn-demo", "exec floor", "zero-copy floor", "glibc start-up floor"
PEERS = ["coreutils echo", "coreutils printf", "busybox echo"]
# Label: (argument bytes in all, bytes per argument); the i-th argument is made of the i-th letter.
LARGE, MANY = "19 × 100 kB", "90,000 × 6 B"
SWEEP = {f"{total} B": (total, 1000) for total in [0, 4096, 65536, 524288, 1048576, 1_900_000]}
WORKLOADS = {LARGE: (1_900_000, 100_000), MANY: (540_000, 6), **SWEEP}
NONE = "0 B"
KIB = 1024


def arguments(label):
    total, each = WORKLOADS[label]
    sizes = [each] * (total // each) + ([total % each] if total % each else [])
    return [chr(ord("a") + i % 26) * size for i, size in enumerate(sizes)]


def against_peers(r, tool, label):
    return r["seconds"][label][tool] / min(r["seconds"][label][peer] for peer in PEERS)


TARGETS = [
    ("start-up / exec floor", 1.20, lambda r: r["startup"][DEMO] / r["startup"][EXEC]),
    ("start-up / busybox echo", 0.50, lambda r: r["startup"][DEMO] / r["startup"]["busybox echo"]),
    ("start-up / coreutils echo", 0.30, lambda r: r["startup"][DEMO] / r["startup"]["coreutils echo"]),
    *[target for label in [LARGE, MANY] for target in [
        (f"{label} / fastest peer", 0.85, lambda r, w=label: against_peers(r, DEMO, w)),
        (f"{label} / zero-copy floor", 1.05, lambda r, w=label: r["seconds"][w][DEMO] / r["seconds"][w][ZERO]),
    ]],
    (f"memory growth, {LARGE} (KiB)", (1_900_000 + 512 * KIB) // KIB,
     lambda r: r["peak"][LARGE][DEMO] - r["peak"][NONE][DEMO]),
]


def run(command, **options):
    return subprocess.run(command, check=True, capture_output=True, text=True, **options)


def build(folder):
    """Builds the project's programs; returns each tool's command."""
    for tool in ["cmake", "hyperfine", "busybox", "valgrind", "strace", "strip"]:
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} is missing: apt-get install the test and bench packages of cmake/debian-packages.txt")
    run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", "-DVORN_DEMO_BENCH=ON"])
    run(["cmake", "--build", folder, "--parallel", "2"])
    return {
        DEMO: [str(folder / "vorn-demo")],
        EXEC: [str(folder / "bench" / "exec-floor")],
        ZERO: [str(folder / "bench" / "zero-copy-floor")],
        GLIBC: [str(folder / "bench" / "startup-floor")],
        "coreutils echo": [shutil.which("echo")],
        # One "%s " per argument: the arguments with a space after each.
        "coreutils printf": [shutil.which("printf"), "%s "],
        "busybox echo": [shutil.which("busybox"), "echo"],
    }


def rotated(names, round_number):
    shift = round_number // 2 % len(names)
    order = names[shift:] + names[:shift]
    return order if round_number % 2 == 0 else order[::-1]


def measure(tools, timer, quick, work):
    rounds, startup_runs, runs = (3, 20, 3) if quick else (30, 100, 10)
    names = list(tools)
    startup = {name: [] for name in names}
    seconds = {label: {name: [] for name in names} for label in WORKLOADS}
    peak = {label: {name: [] for name in names} for label in WORKLOADS}
    for label in WORKLOADS:
        (work / label).write_bytes(b"".join(arg.encode() + b"\0" for arg in arguments(label)))
    for round_number in range(rounds):
        order = rotated(names, round_number)
        commands = [word for name in order for word in ["-n", name, shlex.join(tools[name] + ["a", "b"])]]
        run(["hyperfine", "--shell=none", "--style", "none", "--warmup", str(startup_runs // 3), "--runs",
             str(startup_runs), "--export-json", work / "startup.json"] + commands)
        for result in json.loads((work / "startup.json").read_text())["results"]:
            startup[result["command"]].append(result["median"])
        for label in WORKLOADS:
            for name in order:
                time, kib = run([timer, "1", str(runs), work / label] + tools[name]).stdout.split()
                seconds[label][name].append(float(time))
                peak[label][name].append(int(kib))

    def counts(command):
        callgrind = run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command + ["a", "b"])
        calls = [run(["strace", "-f", "-qq", "-o", "/dev/stderr"] + command + args).stderr.count("\n")
                 for args in [["a", "b"], arguments(LARGE)]]
        return {"instructions, a b": int(callgrind.stderr.split("Collected :")[1].split()[0]),
                "system calls, a b": calls[0], f"system calls, {LARGE}": calls[1]}

    def size(command):
        shutil.copyfile(command[0], work / "stripped")
        run(["strip", "--strip-all", "--remove-section=.comment", work / "stripped"])
        return (work / "stripped").stat().st_size

    return rounds, {
        "startup": {name: statistics.median(values) for name, values in startup.items()},
        "seconds": {label: {name: statistics.median(v) for name, v in by.items()} for label, by in seconds.items()},
        "peak": {label: {name: statistics.median_low(v) for name, v in by.items()} for label, by in peak.items()},
        "counts": {name: counts(tools[name]) for name in [DEMO, EXEC, GLIBC]},
        "size": {name: size(command) for name, command in tools.items()},
    }


def tables(r, judged):
    def ms(times):
        return [[name, f"{times[name] * 1e3:.3f}", f"{times[name] / times[DEMO]:.2f}"] for name in times]

    return [
        ("Start-up, two short arguments (ms per run)", ["tool", "ms", "× vorn-demo"], ms(r["startup"])),
        *[(f"{label} of arguments (ms per run)", ["tool", "ms", "× vorn-demo"], ms(r["seconds"][label]))
          for label in [LARGE, MANY]],
        ("Sweep of argument bytes, 1000 bytes per argument (ms per run)", ["tool", *SWEEP],
         [[name] + [f"{r['seconds'][label][name] * 1e3:.3f}" for label in SWEEP] for name in r["startup"]]),
        ("Peak resident memory (KiB)", ["tool", "no arguments", LARGE, "growth"],
         [[name, r["peak"][NONE][name], r["peak"][LARGE][name], r["peak"][LARGE][name] - r["peak"][NONE][name]]
          for name in r["startup"]]),
        ("Instructions (callgrind) and system calls (strace)", ["program", *r["counts"][DEMO]],
         [[name, *figures.values()] for name, figures in r["counts"].items()]),
        ("Stripped size of the executable (bytes; coreutils' are dynamic, their libraries not counted)",
         ["tool", "bytes"], [[name, size] for name, size in r["size"].items()]),
        ("Against the targets", ["figure", "value", "target", "met"],
         [[t["figure"], f"{t['value']:.3f}" if isinstance(t["value"], float) else t["value"], f"≤ {t['limit']}",
           "yes" if t["met"] else "NO"] for t in judged]),
        # What no program beats: the zero-copy floor does nothing but the join
        # and one writev, so its ratio is the share that exec and start-up take.
        ("The bound: zero-copy floor / fastest peer", ["workload", "ratio"],
         [[label, f"{against_peers(r, ZERO, label):.3f}"] for label in [LARGE, MANY]]),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run; targets reported, not enforced")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "bench", help="build folder")
    parser.add_argument("--out", type=Path, help="where results.json and results.md go (the build folder)")
    options = parser.parse_args()
    out = options.out or options.build
    out.mkdir(parents=True, exist_ok=True)
    if os.environ.get("VORN_DEMO_EMULATOR"):
        sys.exit("bench: under an emulator it would time the emulator: run it natively, where you want the figures")
    model = next((line.split(":", 1)[1].strip() for line in Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.processor())
    machine = f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"
    tools = build(options.build)
    print(f"machine: {machine}; {'quick' if options.quick else 'full'} run")
    with tempfile.TemporaryDirectory() as work:
        rounds, results = measure(tools, str(options.build / "bench" / "spawn-timer"), options.quick, Path(work))
    judged = [{"figure": label, "value": value(results), "limit": limit, "met": value(results) <= limit}
              for label, limit, value in TARGETS]
    lines = [f"# Results of a {'quick' if options.quick else 'full'} run, {rounds} rounds, on {machine}", ""]
    for title, columns, rows in tables(results, judged):
        lines += [f"## {title}", "", "| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
        lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows] + [""]
    print("\n".join(lines))
    (out / "results.md").write_text("\n".join(lines))
    document = {"machine": machine, "quick": options.quick, "rounds": rounds, **results, "targets": judged}
    (out / "results.json").write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
    print(f"\nwrote results.json and results.md into {out}")
    missed = [t["figure"] for t in judged if not t["met"]]
    if missed and not options.quick:
        print(f"missed: {', '.join(missed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
