"""`kestrabel convert --jobs N` on one large generated dump, to Parquet, for several N.

Two outputs: one Parquet file (written by the main process from the ranges read apart) and
a folder dataset (each range written as a part file by the worker that read it).

The dump (a few GB, written under the temporary directory unless --dump names a file) holds
one document of `page` records in two lists, the way a wiki dump does. Each run is the
command in a fresh process; the runs of the different N are interleaved, and the medians
and the ratios against one job are printed.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WORDS = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore".split()


def make_dump(path: str, target_bytes: int) -> int:
    rng = random.Random(20261220)
    texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(20, 160))) for _ in range(997)]
    written = 0
    n = 0
    with open(path, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<mediawiki xmlns="http://example.org/export" xml:lang="en">\n')
        out.write("  <siteinfo><sitename>Bench</sitename><base>http://example.org</base></siteinfo>\n")
        while written < target_bytes:
            chunk = []
            for _ in range(2000):
                text = texts[n % len(texts)]
                chunk.append(
                    f'  <page>\n    <title>Page {n} &amp; co</title>\n    <ns>0</ns>\n    <id>{n}</id>\n'
                    f'    <revision id="{n * 7}">\n      <timestamp>2026-01-{n % 28 + 1:02d}T12:00:00Z</timestamp>\n'
                    f'      <contributor><username>user{n % 5000}</username><id>{n % 5000}</id></contributor>\n'
                    f'      <text bytes="{len(text)}" xml:space="preserve">{text}</text>\n    </revision>\n  </page>\n'
                )
                n += 1
            block = "".join(chunk)
            out.write(block)
            written += len(block)
        out.write("</mediawiki>\n")
    return n


def run(dump: str, out: str, jobs: int) -> float:
    if out.endswith("/"):
        shutil.rmtree(out, ignore_errors=True)
    command = [sys.executable, "-m", "kestrabel", "convert", dump, "-o", out, "--record", "page", "--attributes",
               "--no-progress", "--jobs", str(jobs)]
    began = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - began


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", help="the dump to use (made if missing)")
    parser.add_argument("--gb", type=float, default=2.0, help="size of a generated dump in GB (default 2)")
    parser.add_argument("--jobs", default="1,2,4,8", help="the job counts (default 1,2,4,8)")
    parser.add_argument("--runs", type=int, default=3, help="interleaved runs per job count (default 3)")
    args = parser.parse_args()
    dump = args.dump or os.path.join(tempfile.gettempdir(), f"kestrabel-bench-dump-{args.gb:g}gb.xml")
    if not os.path.exists(dump):
        began = time.perf_counter()
        n = make_dump(dump, int(args.gb * 1e9))
        print(f"made {dump}: {n} records, {os.path.getsize(dump) / 1e9:.2f} GB in {time.perf_counter() - began:.0f} s")
    size = os.path.getsize(dump)
    jobs = [int(j) for j in args.jobs.split(",")]
    kinds = {"file": "out.parquet", "folder": "out/"}
    times: dict[tuple[str, int], list[float]] = {(k, j): [] for k in kinds for j in jobs}
    with tempfile.TemporaryDirectory(dir=os.path.dirname(dump)) as scratch:
        for _ in range(args.runs):
            for j in jobs:
                for kind, name in kinds.items():
                    times[kind, j].append(run(dump, os.path.join(scratch, name), j))
    print(f"{os.path.getsize(dump) / 1e9:.2f} GB, {args.runs} runs each, {os.cpu_count()} CPUs")
    for kind in kinds:
        base = statistics.median(times[kind, jobs[0]])
        print(f"{kind:>6} {'jobs':>4}  {'median s':>9}  {'GB/s':>6}  {'vs ' + str(jobs[0]):>6}   runs")
        for j in jobs:
            m = statistics.median(times[kind, j])
            runs = " ".join(f"{t:.2f}" for t in times[kind, j])
            print(f"{'':>6} {j:>4}  {m:9.2f}  {size / m / 1e9:6.2f}  {base / m:6.2f}x  {runs}")


if __name__ == "__main__":
    main()
