#!/usr/bin/python3
"""Measures vorn-demo beside its peers and its floors, in one run (bench/README.md)."""

import argparse, json, os, platform, shlex, shutil, statistics, subprocess, sys  # noqa: E401
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEMO, EXEC, ZERO, GLIBC = "vorn-demo", "exec floor", "zero-copy floor", "glibc start-up floor"
PEERS = ["coreutils echo", "coreutils printf", "busybox echo"]
# Label: (argument bytes in all, bytes per argument); the i-th argument is made of the i-th letter.
START, LARGE, MANY, NONE = "start-up, a b", "19 × 100 kB", "90,000 × 6 B", "0 B"
SWEEP = {f"{total} B": (total, 1000) for total in [0, 4096, 65536, 524288, 1048576, 1_900_000]}
WORKLOADS = {LARGE: (1_900_000, 100_000), MANY: (540_000, 6), **SWEEP}


def ratio(r, tool, label, to):
    return r["seconds"][label][tool] / min(r["seconds"][label][other] for other in to)


TARGETS = [
    ("start-up / exec floor", 1.20, lambda r: ratio(r, DEMO, START, [EXEC])),
    ("start-up / busybox echo", 0.50, lambda r: ratio(r, DEMO, START, ["busybox echo"])),
    ("start-up / coreutils echo", 0.30, lambda r: ratio(r, DEMO, START, ["coreutils echo"])),
    # Exec's copying of 90,000 arguments is most of any tool's time: there, be the fastest.
    *[target for w, peers in [(LARGE, 0.85), (MANY, 1.00)] for target in [
        (f"{w} / fastest peer", peers, lambda r, w=w: ratio(r, DEMO, w, PEERS)),
        (f"{w} / zero-copy floor", 1.05, lambda r, w=w: ratio(r, DEMO, w, [ZERO]))]],
    (f"memory growth, {LARGE} (KiB)", (1_900_000 + 512 * 1024) // 1024,
     lambda r: r["growth"][DEMO]),
]


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True)


def arguments(label):
    total, each = WORKLOADS[label]
    sizes = [each] * (total // each) + ([total % each] if total % each else [])
    return [chr(ord("a") + i % 26) * size for i, size in enumerate(sizes)]


def measure(tools, timer, quick, work):
    """Figures by name, then by workload where there are several, then by tool."""
    rounds, startup_runs, runs = (3, 20, 3) if quick else (30, 100, 10)
    seconds = {label: {name: [] for name in tools} for label in [START, *WORKLOADS]}
    peak = {label: {name: [] for name in tools} for label in WORKLOADS}
    for label in WORKLOADS:
        (work / label).write_bytes(b"".join(arg.encode() + b"\0" for arg in arguments(label)))
    for round_number in range(rounds):
        # Forwards in even rounds and backwards in odd ones, from another tool each time.
        shift = round_number // 2 % len(tools)
        order = (list(tools)[shift:] + list(tools)[:shift])[::1 if round_number % 2 == 0 else -1]
        commands = [word for name in order
                    for word in ["-n", name, shlex.join(tools[name] + ["a", "b"])]]
        run(["hyperfine", "--shell=none", "--style", "none", "--warmup", str(startup_runs // 3),
             "--runs", str(startup_runs), "--export-json", work / "startup.json"] + commands)
        for result in json.loads((work / "startup.json").read_text())["results"]:
            seconds[START][result["command"]].append(result["median"])
        for label in WORKLOADS:
            for name in order:
                time, kib = run([timer, "1", str(runs), work / label] + tools[name]).stdout.split()
                seconds[label][name].append(float(time))
                peak[label][name].append(int(kib))
    peak = {label: {name: statistics.median_low(v) for name, v in by.items()}
            for label, by in peak.items()}
    counts = {}
    for name in [DEMO, EXEC, GLIBC]:
        callgrind = run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
                        + tools[name] + ["a", "b"])
        instructions = int(callgrind.stderr.split("Collected :")[1].split()[0])
        counts[name] = {"instructions, a b": instructions}
        for label, args in [("a b", ["a", "b"]), (LARGE, arguments(LARGE))]:
            strace = run(["strace", "-f", "-qq", "-o", "/dev/stderr"] + tools[name] + args)
            counts[name][f"system calls, {label}"] = strace.stderr.count("\n")
    sizes = {}
    for name, command in tools.items():
        shutil.copyfile(command[0], work / "stripped")
        run(["strip", "--strip-all", "--remove-section=.comment", work / "stripped"])
        sizes[name] = (work / "stripped").stat().st_size
    return rounds, {
        "seconds": {label: {name: statistics.median(v) for name, v in by.items()}
                    for label, by in seconds.items()},
        "peak": peak, "growth": {name: peak[LARGE][name] - peak[NONE][name] for name in tools},
        "counts": counts, "sizes": sizes}


def tables(r, judged):
    """The report's tables: (title, columns, rows)."""
    return [
        ("Time per run (ms; the sweep's arguments are of 1000 bytes)", ["tool", *r["seconds"]],
         [[name] + [f"{r['seconds'][label][name] * 1e3:.3f}" for label in r["seconds"]]
          for name in r["sizes"]]),
        ("Peak resident memory (KiB)", ["tool", "no arguments", LARGE, "growth"],
         [[name, r["peak"][NONE][name], r["peak"][LARGE][name], r["growth"][name]]
          for name in r["sizes"]]),
        ("Instructions (callgrind) and system calls (strace)", ["program", *r["counts"][DEMO]],
         [[name, *figures.values()] for name, figures in r["counts"].items()]),
        ("Stripped size of the executable (bytes; coreutils' are dynamic, their libraries not "
         "counted)",
         ["tool", "bytes"], [[name, size] for name, size in r["sizes"].items()]),
        ("Against the targets", ["figure", "value", "target", "met"],
         [[t["figure"], round(t["value"], 3), f"≤ {t['limit']}", "yes" if t["met"] else "NO"]
          for t in judged]),
        # What no program beats: the zero-copy floor does nothing but the join
        # and one writev, so its ratio is the share that exec and start-up take.
        ("The bound: zero-copy floor / fastest peer", ["workload", "ratio"],
         [[w, f"{ratio(r, ZERO, w, PEERS):.3f}"] for w in [LARGE, MANY]]),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="a short smoke run; targets reported, not enforced")
    parser.add_argument("--out", type=Path,
                        help="where results.json and results.md go (build/bench)")
    options = parser.parse_args()
    needed = ["cmake", "hyperfine", "busybox", "valgrind", "strace"]
    if missing := [tool for tool in needed if not shutil.which(tool)]:
        sys.exit(f"bench: {' '.join(missing)} missing: apt-get install the bench packages "
                 "of cmake/debian-packages.txt")
    build = ROOT / "build" / "bench"
    # Built for this machine's processor, whatever the folder was configured for: else an
    # emulator would be timed.
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DVORN_DEMO_BENCH=ON",
         f"-DVORN_DEMO_PROCESSOR={platform.machine()}"])
    run(["cmake", "--build", build, "--parallel", "2"])
    tools = {DEMO: [str(build / "vorn-demo")], EXEC: [str(build / "bench" / "exec-floor")],
             ZERO: [str(build / "bench" / "zero-copy-floor")],
             GLIBC: [str(build / "bench" / "startup-floor")],
             "coreutils echo": [shutil.which("echo")],
             # printf with one "%s " per argument: the arguments with a space after each.
             "coreutils printf": [shutil.which("printf"), "%s "],
             "busybox echo": [shutil.which("busybox"), "echo"]}
    model = next((line.split(":", 1)[1].strip()
                  for line in Path("/proc/cpuinfo").read_text().splitlines()
                  if line.startswith("model name")), platform.processor())
    machine = f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"
    with tempfile.TemporaryDirectory() as work:
        rounds, results = measure(tools, str(build / "bench" / "spawn-timer"), options.quick,
                                  Path(work))
    judged = [{"figure": label, "value": value(results), "limit": limit,
               "met": value(results) <= limit} for label, limit, value in TARGETS]
    kind = "quick" if options.quick else "full"
    report = f"# Results of a {kind} run, {rounds} rounds, on {machine}\n"
    for title, columns, rows in tables(results, judged):
        report += f"\n## {title}\n\n| {' | '.join(columns)} |\n|{'---|' * len(columns)}\n"
        report += "".join(f"| {' | '.join(str(cell) for cell in row)} |\n" for row in rows)
    print(report)
    out = options.out or build
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.md").write_text(report)
    document = {"machine": machine, "quick": options.quick, "rounds": rounds, **results,
                "targets": judged}
    (out / "results.json").write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
    missed = [t["figure"] for t in judged if not t["met"]]
    if missed and not options.quick:
        sys.exit(f"bench: missed {', '.join(missed)}")


if __name__ == "__main__":
    main()
