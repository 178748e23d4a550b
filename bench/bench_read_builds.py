"""Reading time of one file under several builds of the package, runs interleaved.

Each build is a folder put first on sys.path (a `pip install --target` of another checkout), or
"installed" for the package of this interpreter. Every run is a fresh process timing
`for b in kestrabel._native.read_batches(path, 10000): pass`; the medians and their ratios to the
first build are printed.

    python bench/bench_read_builds.py catalogue.xml installed ../main-site --runs 7
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys

_CHILD = """
import sys, time
if sys.argv[2] != "installed":
    sys.path.insert(0, sys.argv[2])
import kestrabel._native as native
start = time.perf_counter()
for batch in native.read_batches(sys.argv[1], 10000):
    pass
print(time.perf_counter() - start)
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    times: dict[str, list[float]] = {b: [] for b in args.builds}
    for _ in range(args.runs):
        for build in args.builds:
            out = subprocess.run(
                [sys.executable, "-c", _CHILD, args.path, build], check=True, capture_output=True, text=True
            ).stdout
            times[build].append(float(out))
    first = statistics.median(times[args.builds[0]])
    for build in args.builds:
        median = statistics.median(times[build])
        print(f"{build:40s} median {median * 1000:8.1f} ms  {median / first:5.3f}x  runs {len(times[build])}")


if __name__ == "__main__":
    main()
