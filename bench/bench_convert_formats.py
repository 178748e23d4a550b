"""`kestrabel convert` of one generated catalogue to CSV, JSON Lines and Parquet.

The catalogue (200 MB by default, written under the temporary directory by make_catalogue.py
unless --xml names a file) is converted into each format by the command in a fresh process.
The formats' runs are interleaved, run by run; the medians of each and their ratios against
Parquet are printed, and the time of each run.

    python bench/bench_convert_formats.py [--xml FILE] [--mb 200] [--runs 3]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

FORMATS = ("csv", "jsonl", "parquet")


def run(xml: str, out: str) -> float:
    command = [sys.executable, "-m", "kestrabel", "convert", xml, "-o", out, "--no-progress"]
    began = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - began


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--xml", help="the catalogue to convert (made if missing)")
    parser.add_argument("--mb", type=float, default=200.0, help="size of a generated catalogue in MB (default 200)")
    parser.add_argument("--runs", type=int, default=3, help="interleaved runs per format (default 3)")
    args = parser.parse_args()
    xml = args.xml or os.path.join(tempfile.gettempdir(), f"kestrabel-bench-catalogue-{args.mb:g}mb.xml")
    if not os.path.exists(xml):
        maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_catalogue.py")
        subprocess.run([sys.executable, maker, xml, "--size-mb", str(args.mb)], check=True)
    times: dict[str, list[float]] = {fmt: [] for fmt in FORMATS}
    sizes: dict[str, int] = {}
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(xml))) as scratch:
        for _ in range(args.runs):
            for fmt in FORMATS:
                out = os.path.join(scratch, f"out.{fmt}")
                times[fmt].append(run(xml, out))
                sizes[fmt] = os.path.getsize(out)
    size = os.path.getsize(xml)
    print(f"{xml}: {size / 1e6:.0f} MB, {args.runs} runs each, {os.cpu_count()} CPUs")
    parquet = statistics.median(times["parquet"])
    print(f"{'format':>8}  {'median s':>9}  {'MB/s':>6}  {'vs parquet':>10}  {'output MB':>9}   runs")
    for fmt in FORMATS:
        m = statistics.median(times[fmt])
        runs = " ".join(f"{t:.2f}" for t in times[fmt])
        print(f"{fmt:>8}  {m:9.2f}  {size / m / 1e6:6.0f}  {m / parquet:9.2f}x  {sizes[fmt] / 1e6:9.1f}   {runs}")


if __name__ == "__main__":
    main()
