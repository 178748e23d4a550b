#!/usr/bin/env python3
"""Benchmarks of the XML reader of kestrabel_kernels and kestrabel against lxml, pandas and a byte scan.

    python3 bench/bench_xml.py [FILE] [--quick] [--runs N] [--plot PNG]

Without FILE a product catalogue of about 75 MB (8 MB with --quick) is written to a temporary
folder by make_catalogue.py. The file is read once before timing so that it sits in the page
cache. Every measurement runs in a fresh Python process (lxml's and pandas' freed heaps would
slow whatever runs after them), the different measurements in turn, and every figure is the
median of several such runs; the time is that of the work alone, without start-up and imports.
Measured, side by side:

- count_xml_records against counting records with lxml.etree.iterparse (start and end events, a
  depth counter, clear()), run in a process of its own and timed there;
- count_xml_records against memchr_count.c, which only reads the file and counts '<' bytes
  (compiled with cc -O2; its time is the wall time less the start-up time of a process);
- stream_xml_file(path, 10000) consuming every batch, against the same batches built in Python
  from lxml.etree.iterparse (both are checked to agree on the first batches first), and against
  its floor: count_xml_records plus building the same lists of str and None from decoded bytes
  (build_lists.c, compiled here as an extension);
- kestrabel.tables.read_arrow against the README's recipe (pa.table per stream_xml_file batch,
  then concat_tables) and against count_xml_records, as it reads by default (the file in parts
  on pyarrow's threads) and on one thread (use_threads=False);
- kestrabel.tables.read_pandas against pandas.read_xml, on a smaller catalogue (8 MB) since
  read_xml holds the whole document tree;
- typed columns: read_arrow(infer_types=True) against the plain read_arrow (on all threads
  and on one), and read_pandas(infer_types=True) against pandas.read_xml with
  dtype_backend="numpy_nullable", which infers the same nullable dtypes (the dtypes of the
  columns both have are printed side by side; --only-types measures these alone);
- the growth of peak resident memory while streaming the whole file with batch_rows 1000;
- two threads each reading its own copy of the file (as Arrow on one thread each, and with
  stream_xml_file) against one (and, for reference, two processes against one, which shows how far the machine
  itself lets two readers scale).
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from itertools import islice

# An idle BLAS thread pool (numpy and pandas start OpenBLAS's) spins on free cores and skews
# the thread figures on a shared machine; workers inherit this setting.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import kestrabel_kernels as kk
from kestrabel import _native as native

HERE = os.path.dirname(os.path.abspath(__file__))
# The record name that the options measure chooses (the catalogue's records); --record sets it.
RECORD = os.environ.get("KK_BENCH_RECORD", "product")

WHITE_SPACE = frozenset(
    [chr(c) for c in range(0x09, 0x0E)] + [" ", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)] + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


# ---------------------------------------------------------------- Python reference with lxml


def lxml_count(path):
    from lxml import etree

    depth = count = 0
    for event, elem in etree.iterparse(path, events=("start", "end"), huge_tree=True):
        if event == "start":
            depth += 1
        else:
            depth -= 1
            if depth == 1:
                count += 1
            elem.clear()
    return count


def trim(text):
    start, end = 0, len(text)
    while start < end and text[start] in WHITE_SPACE:
        start += 1
    while end > start and text[end - 1] in WHITE_SPACE:
        end -= 1
    return text[start:end] or None


def local(elem):
    return elem.tag.rpartition("}")[2].rpartition(":")[2]


def flatten(node):
    names, values, positions = [], [], {}

    def assign(key, value):
        if key in positions:
            values[positions[key]] = value
        else:
            positions[key] = len(names)
            names.append(key)
            values.append(value)

    for child in node:
        if not isinstance(child.tag, str):
            continue
        grandchildren = [g for g in child if isinstance(g.tag, str)]
        if not grandchildren:
            key = local(child)
            text = (child.text or "") + "".join(g.tail or "" for g in child)
            assign(f"{local(node)}_{key}" if key in positions else key, trim(text))
        else:
            for sub_name, sub_value in zip(*flatten(child)):
                assign(f"{local(child)}_{sub_name}" if sub_name in positions else sub_name, sub_value)
    return names, values


def to_columns(records):
    columns, seen = [], set()
    for names, _ in records:
        for n in names:
            if n not in seen:
                seen.add(n)
                columns.append(n)
    rows = [dict(zip(names, values)) for names, values in records]
    return columns, [[row.get(c) for row in rows] for c in columns]


def lxml_stream(path, batch_rows):
    from lxml import etree

    depth, batch, size = 0, [], max(batch_rows, 1)
    for event, elem in etree.iterparse(path, events=("start", "end"), huge_tree=True):
        if event == "start":
            depth += 1
            continue
        depth -= 1
        if depth == 1:
            batch.append(flatten(elem))
            elem.clear()
            parent = elem.getparent()
            while elem.getprevious() is not None:
                del parent[0]
            if len(batch) >= size:
                yield to_columns(batch)
                batch = []
    if batch:
        yield to_columns(batch)


# ---------------------------------------------------------------- timing helpers


def median_time(function, runs):
    return median_times([function], runs)[0]


def median_times(functions, runs):
    """Medians of the run times of several functions, run in turn so that they share any load.
    A function that times itself returns its time in seconds (a float)."""
    times = [[] for _ in functions]
    for _ in range(runs):
        for function, spent in zip(functions, times):
            start = time.perf_counter()
            own = function()
            spent.append(own if isinstance(own, float) else time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def consume(path, batch_rows=10000):
    rows = 0
    for _, columns in kk.stream_xml_file(path, batch_rows):
        rows += len(columns[0]) if columns else 0
    return rows


def consume_reference(path, batch_rows=10000):
    rows = 0
    for _, columns in lxml_stream(path, batch_rows):
        rows += len(columns[0]) if columns else 0
    return rows


def compile_memchr(folder):
    binary = os.path.join(folder, "memchr_count")
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", binary, os.path.join(HERE, "memchr_count.c")], check=True)
    return binary


def process(argv):
    return lambda: subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


LXML_COUNT_SCRIPT = """
import sys, time
sys.path.insert(0, sys.argv[1])
from bench_xml import lxml_count
start = time.perf_counter()
count = lxml_count(sys.argv[2])
print(count, time.perf_counter() - start)
"""


def lxml_count_in_process(path):
    """lxml_count(path) in a fresh interpreter: (count, seconds spent counting there)."""
    out = subprocess.run([sys.executable, "-c", LXML_COUNT_SCRIPT, HERE, path], check=True, capture_output=True,
                         text=True).stdout.split()
    return int(out[0]), float(out[1])


RSS_SCRIPT = r"""
import resource, sys
import kestrabel_kernels as kk

def peak_kb():
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

it = kk.stream_xml_file(sys.argv[1], 1000)
before = peak_kb()
rows = 0
for names, columns in it:
    rows += len(columns[0]) if columns else 0
print(before, peak_kb(), rows)
"""


def rss_growth_mb(path):
    out = subprocess.run([sys.executable, "-c", RSS_SCRIPT, path], check=True, capture_output=True, text=True)
    before, after, _ = map(int, out.stdout.split())
    return (after - before) / 1024


STREAM_SCRIPT = """
import sys
import kestrabel_kernels as kk
for batch in kk.stream_xml_file(sys.argv[1], 10000):
    pass
"""


def processes(path, n):
    def run():
        children = [subprocess.Popen([sys.executable, "-c", STREAM_SCRIPT, path]) for _ in range(n)]
        if any(child.wait() for child in children):
            raise RuntimeError("a streaming process failed")

    return run


# ---------------------------------------------------------------- workers (one per process)


def recipe_arrow(path):
    import pyarrow as pa

    tables = [pa.table(dict(zip(names, columns))) for names, columns in kk.stream_xml_file(path, 10_000)]
    return pa.concat_tables(tables, promote_options="default")


def build_floor(path, folder):
    """Seconds to build stream_xml_file's lists of str and None from already decoded bytes."""
    import pyarrow as pa

    sys.path.insert(0, folder)
    import build_lists

    batches = [pa.record_batch(b) for b in native.read_batches(path, 10_000)]
    start = time.perf_counter()
    for batch in batches:
        names = list(batch.schema.names)
        columns = []
        for c in batch.columns:
            validity, offsets, data = c.buffers()
            columns.append(build_lists.column(validity, offsets, data, len(c)))
        del names, columns
    return time.perf_counter() - start


def in_threads(functions):
    errors = []

    def work(function):
        try:
            function()
        except BaseException as e:  # noqa: BLE001 - reported after the join
            errors.append(e)

    threads = [threading.Thread(target=work, args=(f,)) for f in functions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def worker(name, path, other, folder):
    """Runs one measurement in this process and returns its time in seconds."""
    from kestrabel import tables

    if name == "floor build":
        return build_floor(path, folder)
    jobs = {
        "count": lambda: kk.count_xml_records(path),
        "lxml count": lambda: lxml_count(path),
        "stream": lambda: consume(path),
        "lxml stream": lambda: consume_reference(path),
        "read_arrow": lambda: tables.read_arrow(path),
        "read_arrow one thread": lambda: tables.read_arrow(path, use_threads=False),
        "recipe": lambda: recipe_arrow(path),
        "read_pandas": lambda: tables.read_pandas(path),
        "read_pandas pyarrow": lambda: tables.read_pandas(path, dtype_backend="pyarrow"),
        "pandas.read_xml": lambda: __import__("pandas").read_xml(path),
        "read_arrow options": lambda: tables.read_arrow(path, record=RECORD, attributes=True),
        "read_arrow options one thread": lambda: tables.read_arrow(path, record=RECORD, attributes=True,
                                                                   use_threads=False),
        "read_arrow infer": lambda: tables.read_arrow(path, infer_types=True),
        "read_arrow infer one thread": lambda: tables.read_arrow(path, use_threads=False, infer_types=True),
        "read_pandas infer": lambda: tables.read_pandas(path, infer_types=True),
        "pandas.read_xml nullable": lambda: __import__("pandas").read_xml(path, dtype_backend="numpy_nullable"),
        "arrow one thread": lambda: tables.read_arrow(path, use_threads=False),
        "arrow two threads": lambda: in_threads([lambda: tables.read_arrow(path, use_threads=False),
                                                 lambda: tables.read_arrow(other, use_threads=False)]),
        "stream one thread": lambda: consume(path),
        "stream two threads": lambda: in_threads([lambda: consume(path), lambda: consume(other)]),
    }
    if name.startswith("read_arrow on "):  # "read_arrow on N threads"
        import pyarrow

        pyarrow.set_cpu_count(int(name.split()[2]))
        jobs[name] = lambda: tables.read_arrow(path)
    job = jobs[name]
    if name.startswith(("read_", "recipe", "arrow", "pandas")):
        __import__("pyarrow")
        __import__("pandas")
        if "infer" in name:  # the scans of typed reads; its import (about 40 ms) is start-up
            __import__("pyarrow.dataset")
    start = time.perf_counter()
    job()
    return time.perf_counter() - start


def in_fresh_processes(measures, runs):
    """Medians over `runs` rounds; each round runs every (name, path, other) in its own process."""
    times = {m: [] for m in measures}
    for _ in range(runs):
        for m in measures:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", *m], check=True,
                                 capture_output=True, text=True)
            times[m].append(float(out.stdout.split()[-1]))
    return {m: statistics.median(t) for m, t in times.items()}


def compile_build_lists(folder):
    import sysconfig

    target = os.path.join(folder, "build_lists" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                    os.path.join(HERE, "build_lists.c"), "-o", target], check=True)


def plot_threads(png, path, other, folder, size_mb, runs, references):
    """read_arrow's throughput against pyarrow.cpu_count(), each point the median of fresh
    processes, beside the single-threaded readers as lines."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cpus = len(os.sched_getaffinity(0))
    counts = sorted({k for k in (1, 2, 3, 4, 6, 8, 12, 16) if k <= cpus} | {cpus})
    t = in_fresh_processes([(f"read_arrow on {k} threads", path, other, folder) for k in counts], runs)
    rates = [size_mb / t[(f"read_arrow on {k} threads", path, other, folder)] for k in counts]
    fig, ax = plt.subplots(figsize=(9.5, 4.8))
    ax.plot(counts, rates, marker="o", color="tab:blue", label="kestrabel.tables.read_arrow (pyarrow.set_cpu_count(n))")
    ax.plot(counts, [rates[0] * k for k in counts], linestyle=":", color="tab:blue", alpha=0.5,
            label="linear from one thread")
    for (name, rate), colour in zip(references.items(), ("tab:green", "tab:orange", "tab:red")):
        ax.axhline(rate, linestyle="--", color=colour, alpha=0.8, label=f"{name} (one thread)")
    ax.set_ylim(0, max(max(rates), *references.values()) * 1.15)
    ax.set_xlabel("threads")
    ax.set_ylabel("MB of XML per second")
    ax.set_title(f"XML to Arrow: throughput by thread count ({size_mb:.0f} MB catalogue, page cache)")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.02, 1.0))
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    print("read_arrow MB/s by threads: " + ", ".join(f"{k}: {r:.0f}" for k, r in zip(counts, rates)))
    print(f"plot written to {png}")


def typed_columns(path, small, small_mb, other, folder, runs):
    """read_arrow(infer_types=True) against the plain read_arrow, and read_pandas(infer_types=True)
    against pandas.read_xml with nullable dtypes, after a column by column look at both's dtypes."""
    import pandas as pd

    from kestrabel import tables

    ours = tables.read_pandas(small, infer_types=True).dtypes
    theirs = pd.read_xml(small, dtype_backend="numpy_nullable").dtypes
    print(f"\n{'column':<16}{'read_pandas(infer_types=True)':<32}{'pandas.read_xml (numpy_nullable)':<34}agree")
    for name in ours.index:
        if name in theirs.index:
            same = "yes" if str(ours[name]) == str(theirs[name]) else "NO"
            print(f"{name:<16}{str(ours[name]):<32}{str(theirs[name]):<34}{same}")
    only = [n for n in ours.index if n not in theirs.index]
    print(f"only in read_pandas: {', '.join(f'{n} ({ours[n]})' for n in only)}")

    def m(name, p=path):
        return (name, p, other, folder)

    t = in_fresh_processes([m("read_arrow"), m("read_arrow infer"), m("read_arrow one thread"),
                            m("read_arrow infer one thread"), m("read_pandas infer", small)], runs)
    t.update(in_fresh_processes([m("pandas.read_xml nullable", small)], min(runs, 3)))
    print()
    report_line("read_arrow(infer_types) vs read_arrow (throughput)", t[m("read_arrow infer")], t[m("read_arrow")],
                0.7)
    report_line("  on one thread", t[m("read_arrow infer one thread")], t[m("read_arrow one thread")], 0.7)
    report_line(f"read_pandas(infer_types) vs read_xml, nullable ({small_mb:g} MB)", t[m("read_pandas infer", small)],
                t[m("pandas.read_xml nullable", small)], 50.0)


def reader_options(path, other, folder, runs):
    """read_arrow with records chosen by name and attributes as fields against read_arrow without
    options, on the same file: every option is read by the same loop, on threads too."""

    def m(name, p=path):
        return (name, p, other, folder)

    t = in_fresh_processes([m("read_arrow"), m("read_arrow options"), m("read_arrow one thread"),
                            m("read_arrow options one thread")], runs)
    print()
    report_line(f"read_arrow(record={RECORD!r}, attributes) vs read_arrow", t[m("read_arrow options")],
                t[m("read_arrow")], 0.8)
    report_line("  on one thread", t[m("read_arrow options one thread")], t[m("read_arrow one thread")], 0.8)


# ---------------------------------------------------------------- main


def report_line(name, ours, theirs, target):
    """One line: our time, the baseline's, baseline / ours (how many times faster) and the target."""
    ratio = theirs / ours if ours > 0 else float("inf")
    ok = "" if target is None else "yes" if ratio >= target else "NO"
    goal = "" if target is None else f">= {target:g}x"
    print(f"{name:<52}{ours:>9.3f}s{theirs:>9.3f}s{ratio:>8.2f}x{goal:>10}  {ok}")


def report_cost(name, ours, floor, at_most):
    """One line: our time against a floor, as ours / floor (how many times the floor's cost)."""
    ratio = ours / floor if floor > 0 else float("inf")
    print(f"{name:<52}{ours:>9.3f}s{floor:>9.3f}s{ratio:>8.2f}x{'<= ' + format(at_most, 'g') + 'x':>10}  "
          f"{'yes' if ratio <= at_most else 'NO'}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        name, path, other, folder = sys.argv[2:6]
        print(worker(name, path, other, folder))
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", help="XML document to read (default: generate a catalogue)")
    parser.add_argument("--quick", action="store_true", help="a small document and fewer runs")
    parser.add_argument("--size-mb", type=float, help="size of the generated document (default 75, quick 8)")
    parser.add_argument("--pandas-mb", type=float, default=8.0, help="size of the document for pandas.read_xml")
    parser.add_argument("--runs", type=int, help="runs per fast measurement (default 5, quick 3)")
    parser.add_argument("--plot", metavar="PNG", help="also plot read_arrow's throughput against its thread count")
    parser.add_argument("--only-types", action="store_true", help="only the measurements of typed columns")
    parser.add_argument("--only-options", action="store_true",
                        help="only read_arrow with record= and attributes= against read_arrow")
    parser.add_argument("--record", help=f"the record name the options measure chooses (default {RECORD})")
    args = parser.parse_args()
    if args.record:  # the workers read it from the environment
        os.environ["KK_BENCH_RECORD"] = globals()["RECORD"] = args.record
    runs = args.runs or (3 if args.quick else 5)
    slow_runs = max(1, min(runs, 3))

    folder = tempfile.mkdtemp(prefix="bench_xml_")
    try:
        def catalogue(name, size):
            out = os.path.join(folder, name)
            subprocess.run([sys.executable, os.path.join(HERE, "make_catalogue.py"), out, "--size-mb", str(size)],
                           check=True, stdout=subprocess.DEVNULL)
            return out

        path = args.file or catalogue("catalogue.xml", args.size_mb or (8.0 if args.quick else 75.0))
        other = os.path.join(folder, "copy.xml")
        shutil.copyfile(path, other)
        small = catalogue("small.xml", args.pandas_mb)
        for p in (path, other, small):
            with open(p, "rb") as f:  # into the page cache
                while f.read(1 << 20):
                    pass
        size_mb = os.path.getsize(path) / 1e6
        records = kk.count_xml_records(path)
        print(f"{path}: {size_mb:.1f} MB, {records} records, {os.cpu_count()} CPUs, Python {sys.version.split()[0]}")

        # the streams must agree before their speeds mean anything
        from kestrabel import tables

        if args.only_types:
            typed_columns(path, small, args.pandas_mb, other, folder, runs)
            return
        if args.only_options:
            reader_options(path, other, folder, runs)
            return

        for batch_rows, batches in ((10000, 2), (7, 300)):
            ours = list(islice(kk.stream_xml_file(path, batch_rows), batches))
            theirs = list(islice(lxml_stream(path, batch_rows), batches))
            if ours != theirs:
                sys.exit(f"stream_xml_file and the lxml reference differ on the first {batches} batches "
                         f"of {batch_rows} rows")
        if lxml_count_in_process(path)[0] != records:
            sys.exit("count_xml_records and the lxml count differ")
        if tables.read_arrow(path).to_pydict() != recipe_arrow(path).to_pydict():
            sys.exit("read_arrow and the README's recipe differ")
        print("check: first batches identical to the lxml reference; counts agree; read_arrow equals the recipe")
        compile_build_lists(folder)

        binary = compile_memchr(folder)
        empty = os.path.join(folder, "empty")
        open(empty, "wb").close()
        t_count, t_memchr_process, start_up = median_times(
            [lambda: kk.count_xml_records(path), process([binary, path]), process([binary, empty])], max(runs, 7))
        t_memchr = max(t_memchr_process - start_up, 0.0)
        # the same document in UTF-16, which the reader transcodes as it reads
        path16 = os.path.join(folder, "catalogue-utf16.xml")
        with open(path, encoding="utf-8") as f, open(path16, "w", encoding="utf-16") as g:
            shutil.copyfileobj(f, g, 1 << 20)
        if kk.count_xml_records(path16) != records:
            sys.exit("count_xml_records differs on the UTF-16 form of the document")
        t_count16 = median_time(lambda: kk.count_xml_records(path16), runs)
        size16_mb = os.path.getsize(path16) / 1e6
        os.remove(path16)

        def m(name, p=path):
            return (name, p, other, folder)

        fast = [m("count"), m("stream"), m("floor build"), m("read_arrow"), m("read_arrow one thread"), m("recipe"),
                m("read_pandas", small),
                m("read_pandas pyarrow", small), m("arrow one thread"), m("arrow two threads"),
                m("stream one thread"), m("stream two threads")]
        slow = [m("lxml count"), m("lxml stream"), m("pandas.read_xml", small)]
        t = in_fresh_processes(fast, runs)
        t.update(in_fresh_processes(slow, slow_runs))
        t_one_process, t_two_processes = median_times([processes(path, 1), processes(path, 2)], slow_runs)
        growth = rss_growth_mb(path)

        count, stream = t[m("count")], t[m("stream")]
        floor = count + t[m("floor build")]
        print()
        print(f"{'measure':<52}{'ours':>10}{'baseline':>10}{'ratio':>9}{'target':>10}  ok")
        report_line("count_xml_records vs lxml iterparse count", count, t[m("lxml count")], 90.0)
        report_line("count_xml_records vs memchr '<' count", t_count, t_memchr, 1.0)
        report_line("stream_xml_file(10000) vs lxml + Python", stream, t[m("lxml stream")], 35.0)
        report_cost("stream_xml_file's cost vs its floor (count + objects)", stream, floor, 1.5)
        report_line("read_arrow vs the README's recipe", t[m("read_arrow")], t[m("recipe")], 5.0)
        report_line("  on one thread", t[m("read_arrow one thread")], t[m("recipe")], None)
        report_line("read_arrow vs count_xml_records (throughput)", t[m("read_arrow")], count, 0.4)
        report_line("  on one thread", t[m("read_arrow one thread")], count, None)
        report_line(f"read_pandas vs pandas.read_xml ({args.pandas_mb:g} MB)", t[m("read_pandas", small)],
                    t[m("pandas.read_xml", small)], 60.0)
        report_line("  read_pandas(dtype_backend='pyarrow') vs read_xml", t[m("read_pandas pyarrow", small)],
                    t[m("pandas.read_xml", small)], 60.0)
        report_line("two threads vs one, own files, Arrow (throughput)", t[m("arrow two threads")],
                    2 * t[m("arrow one thread")], 1.8)
        report_line("two threads vs one, own files, stream (throughput)", t[m("stream two threads")],
                    2 * t[m("stream one thread")], 1.7)
        report_line("  for reference: two processes vs one", t_two_processes, 2 * t_one_process, None)
        print(f"{'peak RSS growth, batch_rows 1000':<52}{growth:>8.1f}MB{'':>10}{'':>9}{'<= 32MB':>10}  "
              f"{'yes' if growth <= 32 else 'NO'}")
        reader_options(path, other, folder, runs)
        typed_columns(path, small, args.pandas_mb, other, folder, slow_runs)
        print()
        pa_threads = __import__("pyarrow").cpu_count()
        print(f"floor of stream_xml_file: count {count:.3f} s + building the objects {t[m('floor build')]:.3f} s "
              f"= {floor:.3f} s")
        print(f"throughput: count {size_mb / count:.0f} MB/s, stream {size_mb / stream:.0f} MB/s, "
              f"read_arrow {size_mb / t[m('read_arrow')]:.0f} MB/s ({pa_threads} threads; one: "
              f"{size_mb / t[m('read_arrow one thread')]:.0f} MB/s), "
              f"memchr {size_mb / t_memchr if t_memchr else float('inf'):.0f} MB/s "
              f"(process start {start_up * 1e3:.1f} ms subtracted)")
        print(f"UTF-16: count {size16_mb:.1f} MB in {t_count16 * 1e3:.0f} ms, {size16_mb / t_count16:.0f} MB/s "
              f"({size_mb / t_count16:.0f} MB/s of the UTF-8 form)")
        print(f"this process: peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")
        if args.plot:
            plot_threads(args.plot, path, other, folder, size_mb, runs, {
                "count_xml_records": size_mb / count, "stream_xml_file": size_mb / stream,
                "README recipe": size_mb / t[m("recipe")]})
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
