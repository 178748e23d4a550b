#!/usr/bin/env python3
"""Start-up time of the kestrabel command, against the interpreter's own start-up.

    python3 bench/bench_startup.py [--runs N]

Runs, interleaved and each in a fresh process, `python -c pass`, `python -c "import numpy"`,
`kestrabel --help` and `kestrabel count examples/sample_catalogue.xml`, and prints the median
wall time of each and the command's time less the bare interpreter's. The target is 150 ms for
both commands; importing NumPy alone is shown for scale, since the tool must start without it.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, os.pardir, "examples", "sample_catalogue.xml")


def wall(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=21, help="runs of each command (default: 21)")
    args = parser.parse_args()
    tool = shutil.which("kestrabel", path=os.path.dirname(sys.executable)) or shutil.which("kestrabel")
    command = [tool] if tool else [sys.executable, "-m", "kestrabel"]
    cases = {
        "python -c pass": [sys.executable, "-c", "pass"],
        "python -c 'import numpy'": [sys.executable, "-c", "import numpy"],
        "kestrabel --help": [*command, "--help"],
        "kestrabel count sample": [*command, "count", SAMPLE],
    }
    times = {name: [] for name in cases}
    for argv in cases.values():  # warm the page cache and the bytecode caches
        wall(argv)
    for _ in range(args.runs):
        for name, argv in cases.items():
            times[name].append(wall(argv))
    base = statistics.median(times["python -c pass"])
    print(f"{'command':<28} {'median':>9} {'less python':>12}   ({args.runs} runs, {' '.join(command)})")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"{name:<28} {median * 1e3:7.1f} ms {(median - base) * 1e3:9.1f} ms")
    for name in ["kestrabel --help", "kestrabel count sample"]:
        median = statistics.median(times[name])
        print(f"{name}: {median * 1e3:.0f} ms, {'within' if median < 0.150 else 'over'} the 150 ms target")


if __name__ == "__main__":
    main()
