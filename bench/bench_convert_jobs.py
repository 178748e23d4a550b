"""`kestrabel convert --jobs N` on one large generated dump and on many small files, and Dask's read_xml.

Two outputs of the dump: one Parquet file (its row groups encoded by the workers, put
together by the main process) and a folder dataset (each run written as a part file by the
worker that read it).

Many small files (the CLDR locale files where the system has them, as Debian's
unicode-cldr-core puts them, else 803 generated ones of a few hundred columns together):
the command into one Parquet file without --jobs and with --jobs 8, and into a folder with
--jobs 8 against `kestrabel.dask.read_xml(glob).to_parquet(folder)` on Dask's threaded
scheduler and on a distributed LocalCluster of two single-threaded worker processes. The
command is timed as a whole process; Dask inside its process, from read_xml to the end of
to_parquet, after the imports (dask.dataframe's alone takes 1.5 s) and the cluster's start
(its workers warmed by importing pandas, pyarrow and kestrabel).

The dump (a few GB, written under the temporary directory unless --dump names a file) holds
one document of `page` records in two lists, the way a wiki dump does. Each run is the
command in a fresh process; the runs of the different N are interleaved, and the medians
and the ratios against one job are printed.
"""

from __future__ import annotations

import argparse
import glob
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


CLDR = "/usr/share/unicode/cldr/common/main"
SECTIONS = ["identity", "localeDisplayNames", "layout", "characters", "delimiters", "dates", "numbers", "units",
            "listPatterns", "contextTransforms", "typographicNames", "personNames"]


def make_small_files(folder: str, count: int = 803) -> None:
    """Locale-like files: a few records each (the root's children), each of many nested
    fields whose names vary between files, so that the union has hundreds of columns."""
    rng = random.Random(20261221)
    os.makedirs(folder, exist_ok=True)
    for f in range(count):
        parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<ldml>\n']
        for section in rng.sample(SECTIONS, rng.randint(4, len(SECTIONS))):
            fields = []
            for k in range(rng.randint(5, 120)):
                name = f"{section[:3]}{rng.randint(0, 30)}"
                fields.append(f'<{name} type="t{k}"><v>{"value " * rng.randint(1, 6)}{f}</v></{name}>')
            parts.append(f"  <{section}>" + "".join(fields) + f"</{section}>\n")
        parts.append("</ldml>\n")
        with open(os.path.join(folder, f"l{f:04d}.xml"), "w", encoding="utf-8") as out:
            out.write("".join(parts))


DASK_RUN = """
import shutil, sys, time
import dask.dataframe  # imported by any program that uses Dask's frames; 1.5 s on its own
from kestrabel.dask import read_xml
pattern, out, scheduler = sys.argv[1:4]
client = None
if scheduler == "distributed":
    from dask.distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(cluster)
    # a cluster that is up has its imports done: the workers are warmed by one task each
    client.run(lambda: [__import__(name) for name in ("pandas", "pyarrow.parquet", "kestrabel.dask")] and None)
began = time.perf_counter()
read_xml(pattern).to_parquet(out)
print(time.perf_counter() - began)
if client is not None:
    client.close()
    cluster.close()
"""


def command(args: list[str]) -> float:
    began = time.perf_counter()
    subprocess.run([sys.executable, "-m", "kestrabel", "convert", *args, "--no-progress"], check=True)
    return time.perf_counter() - began


def dask_run(pattern: str, out: str, scheduler: str) -> float:
    shutil.rmtree(out, ignore_errors=True)
    done = subprocess.run([sys.executable, "-c", DASK_RUN, pattern, out, scheduler], check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return float(done.stdout.split()[-1])


def small_files(folder: str, scratch: str, runs: int) -> None:
    pattern = os.path.join(folder, "*.xml")
    files = glob.glob(pattern)
    size = sum(os.path.getsize(p) for p in files)
    one, dataset = os.path.join(scratch, "small.parquet"), os.path.join(scratch, "small") + "/"

    def to_dataset(*extra: str) -> float:
        shutil.rmtree(dataset, ignore_errors=True)
        return command([pattern, "-o", dataset, *extra])

    cases = {
        "without --jobs": lambda: command([pattern, "-o", one]),
        "--jobs 8": lambda: command([pattern, "-o", one, "--jobs", "8"]),
        "folder --jobs 8": lambda: to_dataset("--jobs", "8"),
        "dask threaded": lambda: dask_run(pattern, os.path.join(scratch, "dask-threads"), "threads"),
        "dask distributed": lambda: dask_run(pattern, os.path.join(scratch, "dask-cluster"), "distributed"),
    }
    times: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(runs):
        for name, case in cases.items():
            times[name].append(case())
    m = {name: statistics.median(t) for name, t in times.items()}
    print(f"\n{len(files)} small files in {folder}: {size / 1e6:.0f} MB, {runs} runs each")
    print(f"{'measure':<46}{'median s':>9}{'against':>9}{'ratio':>8}{'target':>9}   runs")

    def row(name: str, base: str, target: str) -> None:
        runs_text = " ".join(f"{t:.2f}" for t in times[name])
        print(f"{name:<46}{m[name]:9.2f}{m[base]:9.2f}{m[name] / m[base]:7.2f}x{target:>9}   {runs_text}")

    row("--jobs 8", "without --jobs", "<= 1.0x")
    row("dask threaded", "folder --jobs 8", "<= 2.0x")
    row("dask distributed", "folder --jobs 8", "<= 2.0x")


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
    parser.add_argument("--small", help=f"a folder of small XML files (default: {CLDR} or generated ones)")
    parser.add_argument("--only-small", action="store_true", help="only the small files and Dask")
    args = parser.parse_args()
    small = args.small or (CLDR if os.path.isdir(CLDR) else os.path.join(tempfile.gettempdir(), "kestrabel-bench-small"))
    if not glob.glob(os.path.join(small, "*.xml")):
        make_small_files(small)
    with tempfile.TemporaryDirectory() as scratch:
        small_files(small, scratch, args.runs)
    if args.only_small:
        return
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
    targets = {4: "3x", 8: "5x"}
    for kind in kinds:
        base = statistics.median(times[kind, jobs[0]])
        print(f"{kind:>6} {'jobs':>4}  {'median s':>9}  {'GB/s':>6}  {'vs ' + str(jobs[0]):>6}  {'target':>6}   runs")
        for j in jobs:
            m = statistics.median(times[kind, j])
            runs = " ".join(f"{t:.2f}" for t in times[kind, j])
            target = targets.get(j, "") if kind == "file" else ""
            print(f"{'':>6} {j:>4}  {m:9.2f}  {size / m / 1e9:6.2f}  {base / m:6.2f}x  {target:>6}   {runs}")


if __name__ == "__main__":
    main()
