"""Conversion of XML files into one CSV, JSON Lines or Parquet file, or a Parquet dataset.

Inputs are read in two passes, as every output needs the union of the columns before its
first row: the first keeps the batches in a spool file (``kestrabel.spool``), the second
writes from it (``kestrabel.writers``). With ``jobs`` the inputs are read on local
worker processes instead (``kestrabel.jobs``, ``kestrabel.workers``), in runs of byte
ranges (``kestrabel.ranges``) or of files, each run into an Arrow file of its own, and the
output is written from those in order; the workers also encode a Parquet output's row
groups. Outputs are opened by ``kestrabel.outputs``, so they appear complete or not at all.
"""

from __future__ import annotations

import operator
import os
import tempfile
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import ExitStack
from typing import IO, Any, NamedTuple, SupportsIndex

from . import jobs as work, outputs
from .bad_records import BadRecords, bad_records
from .dtypes import DtypeArg, TypeRequest, type_request
from .hints import table_hints, warning_of_losses
from .inputs import XmlSource, open_source
from .parquet_jobs import OneParquetFile
from .path_column import OPTION as PATH_OPTION, last_name, path_column_name, with_path_option, without_option
from .reading import DEFAULT_BATCH_ROWS, Source, import_pyarrow, reader_options
from .spool import spool_batches, spooled_arrow, spooled_blobs
from .typed import PieceTypes
from .value_writers import VALUE_WRITERS, table_values
from .workers import Inline, Workers
from .writers import WRITERS, OutputSettings, output_settings, text_runs, write_parquet_tables

__all__ = [
    "Progress",
    "MIN_JOB_BYTES",
    "convert_file",
    "convert_files",
    "convert_sources",
    "convert_to_dataset",
    "convert_dataset",
]

Progress = Callable[[str, int], None]
"""A progress callback: called as ``progress("read", rows)`` and ``progress("write", rows)``."""

# A range read apart is at least this large, so that small files are not cut into slivers,
# and each worker started has at least this much input to read.
MIN_JOB_BYTES = 16 << 20


@warning_of_losses
def convert_file(
    path: Source,
    out: str | os.PathLike[str],
    *,
    format: str | None = None,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    progress: Progress | None = None,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    jobs: int | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    compression: str | None = None,
    row_group_size: int | None = None,
    limit: int | None = None,
    delimiter: str | None = None,
    storage_options: dict[str, Any] | None = None,
    on_bad_records: str = "error",
    include_path_column: bool | str = False,
) -> int:
    """Converts the XML file ``path`` into ``out`` as CSV, JSON Lines or Parquet and
    returns the number of records written. The options ``record``, ``attributes`` and
    ``columns`` as for ``iter_batches``, ``dtype`` and ``infer_types`` as for
    ``read_arrow``: inference decides over the whole input, after the first pass, and
    Parquet keeps the types; CSV writes typed values as pandas' ``to_csv`` does (``True``,
    ``1000.0``, ``2024-01-01 10:00:00+00:00``), JSON Lines as JSON numbers, booleans and
    ISO 8601 text (NaN as null). With ``jobs`` the file is read on up to that many local
    processes (this needs pyarrow and files, compressed ones too): with a ``record`` name
    an uncompressed file is cut into byte ranges read apart (``byte_ranges``), which give
    the same rows in the same order, and small files are gathered into runs, one task each;
    no more processes are started than there is work for (none for a small input, which is
    then read in this process). A Parquet output is the same file for any ``jobs``. A worker
    process that dies raises ``kestrabel.workers.WorkerDied`` (a ``BrokenProcessPool``)
    naming the input it was reading; workers end when this process does.

    ``format`` defaults to what the suffix of ``out`` names (``.csv``, ``.tsv``, ``.jsonl``,
    ``.ndjson``, ``.parquet``, ``.pq``; CSV for ``-``), which it may not contradict; a further
    ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` compresses CSV and JSON Lines in that format.
    ``compression`` is Parquet's codec (``snappy``, the default, ``zstd``, ``gzip``, ``brotli``,
    ``lz4``, ``none``) or, for CSV and JSON Lines, the file's (``gzip``, ``bz2``, ``xz``,
    ``zstd``; where the name has no such suffix), as in pandas' writers; ``row_group_size``
    the rows of a Parquet row group (default ``ROW_GROUP_ROWS``). ``limit`` converts only the
    first that many records of the inputs, and stops reading there. ``delimiter`` is CSV's
    (default: a tab for a ``.tsv`` name, else a comma). ``path`` may be a path, a binary file
    object or an fsspec URL, with ``storage_options`` (see ``kestrabel.reading.Source``). The columns are the union of all batches' columns in
    first-occurrence order; every value is a string, and an absent value is an empty CSV
    field, JSON ``null`` or Parquet null (the reader never produces empty strings, so an
    empty CSV field always means absent). Records without fields stay rows in every format.
    Types ask for pyarrow.

    A regular output appears complete or not at all: it is written to a hidden temporary
    file beside ``out`` and renamed over ``out`` only on success, keeping the permissions
    of an existing ``out``; on any error, also ``KeyboardInterrupt``, the temporary file is
    removed and an existing ``out`` is left untouched. A symbolic link writes its target;
    ``-`` (standard output), FIFOs and devices are written directly. An ``out`` that is the
    input raises ``ValueError``. ``progress``, if given, is called as
    ``progress("read", rows)`` for each batch parsed and ``progress("write", rows)`` for
    each run of batches written (gathered into a row group for Parquet, into about a
    megabyte of text for CSV and JSON Lines). ``on_bad_records`` as for ``read_arrow``
    (``kestrabel.bad_records``): the records left out are warned of in input order, on
    every ``jobs``. ``include_path_column`` as for ``read_arrow``: CSV and JSON Lines hold
    the name as text, Parquet as a dictionary column.
    """
    return convert_files([path], out, format=format, batch_rows=batch_rows, progress=progress, record=record,
                         attributes=attributes, columns=columns, jobs=jobs, dtype=dtype, infer_types=infer_types,
                         compression=compression, row_group_size=row_group_size, limit=limit, delimiter=delimiter,
                         storage_options=storage_options, on_bad_records=on_bad_records,
                         include_path_column=include_path_column)


@warning_of_losses
def convert_files(
    paths: Iterable[Source],
    out: str | os.PathLike[str],
    *,
    format: str | None = None,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    progress: Progress | None = None,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    jobs: int | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    compression: str | None = None,
    row_group_size: int | None = None,
    limit: int | None = None,
    delimiter: str | None = None,
    storage_options: dict[str, Any] | None = None,
    on_bad_records: str = "error",
    include_path_column: bool | str = False,
) -> int:
    """Converts the records of all ``paths``, one after the other, into one table at
    ``out``, like ``convert_file``; the columns are the union over all inputs (or
    ``columns``), and inference decides over all of them. Every input is opened, and
    ``out`` created, before any is read. The warnings as for ``read_arrow``; with
    ``include_path_column`` (as for ``convert_file``) each row's input is named in its column."""
    options = reader_options(record, attributes, columns)
    bad = bad_records(on_bad_records)
    paths = list(paths)
    present: set[str] = set()
    types = type_request(dtype, infer_types)
    path_name = path_column_name(include_path_column)
    names, rows = convert_sources(paths, out, format=format, batch_rows=batch_rows, progress=progress,
                                  options=with_path_option(options, path_name, types), jobs=jobs, types=types,
                                  compression=compression, row_group_size=row_group_size, limit=limit,
                                  delimiter=delimiter, storage_options=storage_options, present=present,
                                  bad=bad)
    if bad is not None:
        bad.finish()
    if paths:
        checked = present if jobs is None and "columns" in options else None
        shown = [name for name in names if name != path_name]
        for text in table_hints(shown, rows, checked, options, paths[0], storage_options):
            # Past convert_file too, to the caller's line.
            warnings.warn(text, UserWarning, stacklevel=3 if _called_by_convert_file() else 2)
    return rows


def _called_by_convert_file() -> bool:
    import sys

    return sys._getframe(2).f_code is convert_file.__code__


def convert_sources(
    paths: Iterable[Source],
    out: str | os.PathLike[str],
    *,
    format: str | None,
    batch_rows: int | SupportsIndex,
    progress: Progress | None,
    options: dict[str, Any] | None = None,
    jobs: int | None = None,
    types: TypeRequest | None = None,
    compression: str | None = None,
    row_group_size: int | None = None,
    limit: int | None = None,
    delimiter: str | None = None,
    storage_options: dict[str, Any] | None = None,
    present: set[str] | None = None,
    bad: BadRecords | None = None,
) -> tuple[list[str], int]:
    """``convert_files``, returning the columns as well as the number of rows; ``present``,
    if given, gets the names of the columns that hold a value (``columns`` given, one process);
    ``bad`` takes the records left out (its summary is the caller's); the options' path
    column (``kestrabel.path_column.OPTION``) is added to every row."""
    options = {**(options or {}), **(bad.native_options if bad is not None else {})}
    task_options = options
    options, path_name = without_option(options)
    if jobs is not None and operator.index(jobs) < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    settings = output_settings(out, format, compression, row_group_size, delimiter)
    fmt = settings.format
    if limit is not None and operator.index(limit) < 0:
        raise ValueError(f"limit must be at least 0, not {limit}")
    if limit is not None and jobs is not None:
        raise ValueError("limit reads the first records on one process: it cannot be combined with jobs")
    if fmt == "parquet" or jobs is not None or types is not None or PATH_OPTION in options:
        import_pyarrow()  # fail before any parsing
    with ExitStack() as stack:
        sources = [p if isinstance(p, XmlSource) else stack.enter_context(open_source(p, storage_options=storage_options))
                   for p in paths]
        output = stack.enter_context(outputs.open_output(out, [s.stat for s in sources if s.stat is not None],
                                                         compression=settings.file_compression))
        if jobs is not None:
            plan = work.plan(sources, operator.index(jobs), options, MIN_JOB_BYTES)
            if plan.workers > 1:
                return _convert_parallel(plan, output, fmt, batch_rows, task_options, progress, types, settings, bad)
        spool = stack.enter_context(outputs.temporary_file(output))
        tick: Callable[[int], None] = (lambda n: progress("write", n)) if progress else (lambda n: None)
        if fmt == "parquet" or types is not None:
            pa = import_pyarrow()
            pieces = None if types is None else PieceTypes(pa, types)
            union, total = spool_batches(sources, batch_rows, spool, progress, options, fmt,
                                         watch=None if pieces is None else pieces.watch, limit=limit,
                                         present=present if "columns" in options else None, bad=bad,
                                         path_column=path_name)
            _write_tables(pa, fmt, output.file, union, spooled_arrow(pa, spool), tick, pieces, settings)
        else:
            union, total = spool_batches(sources, batch_rows, spool, progress, options, fmt, limit=limit,
                                         delimiter=settings.delimiter,
                                         present=present if "columns" in options else None, bad=bad,
                                         path_column=path_name)
            _write_text(WRITERS[fmt], output.file, union, spooled_blobs(spool), tick, settings)
    return union, total


@warning_of_losses
def convert_to_dataset(
    path: Source | Sequence[Source],
    out: str | os.PathLike[str],
    *,
    jobs: int = 1,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    progress: Callable[[str, int], None] | None = None,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    on_bad_records: str = "error",
    include_path_column: bool | str = False,
) -> int:
    """Converts the XML files into the folder ``out`` as a Parquet dataset, files
    ``part-00000.parquet`` and on in row order, every one with the same schema (the union
    of the columns, or ``columns``, and their types), one part per run of the work, on up
    to ``jobs`` local processes, cut into byte ranges and gathered into runs as for
    ``convert_file``. Returns the number of records. The folder appears
    complete or not at all; an existing ``out`` must be an empty folder. ``dtype`` and
    ``infer_types`` as for ``convert_file``: inference decides over every range, and the
    parts are written again in the types decided; ``on_bad_records`` and
    ``include_path_column`` as for ``convert_file``."""
    bad = bad_records(on_bad_records)
    types = type_request(dtype, infer_types)
    options = with_path_option(reader_options(record, attributes, columns), path_column_name(include_path_column),
                                types)
    rows = convert_dataset(path, out, jobs=jobs, batch_rows=batch_rows, progress=progress, options=options,
                           types=types, bad=bad)[1]
    if bad is not None:
        bad.finish()
    return rows


def convert_dataset(
    path: Source | Sequence[Source],
    out: str | os.PathLike[str],
    *,
    jobs: int,
    batch_rows: int | SupportsIndex,
    progress: Progress | None,
    options: dict[str, Any],
    types: TypeRequest | None = None,
    bad: BadRecords | None = None,
) -> tuple[list[str], int]:
    """``convert_to_dataset``, returning the columns as well as the number of rows; ``bad``
    as for ``convert_sources``."""
    import shutil

    options = {**options, **(bad.native_options if bad is not None else {})}
    pa = import_pyarrow()
    pieces = None if types is None else PieceTypes(pa, types)
    jobs = operator.index(jobs)
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    out = os.fspath(out).rstrip(os.sep) or os.sep
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        raise ValueError(f"'{out}' exists and is not an empty folder")
    parent, name = os.path.split(os.path.abspath(out))
    with ExitStack() as stack:
        items = [path] if isinstance(path, (str, os.PathLike, XmlSource)) else list(path)
        sources = [p if isinstance(p, XmlSource) else stack.enter_context(open_source(p, side_count=False))
                   for p in items]
        plan = work.plan(sources, jobs, without_option(options)[0], MIN_JOB_BYTES)
        staging = tempfile.mkdtemp(dir=parent, prefix=f".{name}.", suffix=".part")
        try:
            tasks = [(run, operator.index(batch_rows), options, types, os.path.join(staging, f"part-{k:05d}.parquet"))
                     for k, run in enumerate(plan.runs)]
            with Workers(plan.workers, [staging]) if plan.workers > 1 else Inline() as pool:
                union, total = _write_parts(pool, tasks, options, progress, pieces, bad)
            if progress:
                progress("write", total)
            os.chmod(staging, 0o777 & ~_umask())
            for task in tasks:
                os.chmod(task[-1], _default_mode())
            if os.path.isdir(out):
                os.rmdir(out)
            os.replace(staging, out)
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise
    return union, total


def _write_parts(
    pool: Workers | Inline, tasks: list[Any], options: dict[str, Any], progress: Progress | None,
    pieces: PieceTypes | None, bad: BadRecords | None = None,
) -> tuple[list[str], int]:
    """Each run written as a part of the dataset, and every part whose columns are not the
    union, in its order, or that holds an inferred column, written again."""
    union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
    total = 0
    found = []
    for names, seen in work.checked_map(pool, work.write_part, tasks, work.describe_run):
        union.update(dict.fromkeys(names))
        last_name(union, options.get(PATH_OPTION))
        found.append((names, work.run_sources(seen)))
        total += work.take_found(seen, pieces, progress, bad)
    unified = list(union)
    types = None if pieces is None else pieces.request
    decided = {} if pieces is None else pieces.decided
    retype = any(ctype is not None for ctype in decided.values())
    again = [(task[-1], unified, types, decided, sources) for task, (names, sources) in zip(tasks, found)
             if names != unified or retype]
    list(pool.map(work.unify_part, again, work.describe_unify))
    return unified, total


def _convert_parallel(
    plan: work.Plan,
    output: outputs.Output,
    fmt: str,
    batch_rows: int | SupportsIndex,
    options: dict[str, Any],
    progress: Progress | None,
    types: TypeRequest | None = None,
    settings: OutputSettings | None = None,
    bad: BadRecords | None = None,
) -> tuple[list[str], int]:
    """convert_file on the plan's worker processes: each run is read into an Arrow file,
    and the output is written from them in order, with the union of their columns; the
    row groups of a Parquet output are encoded by the workers too."""
    pa = import_pyarrow()
    if fmt == "parquet":
        import pyarrow.parquet  # noqa: F401  (imported once here, not in every forked worker)
    pieces = None if types is None else PieceTypes(pa, types)
    tick: Callable[[int], None] = (lambda n: progress("write", n)) if progress else (lambda n: None)
    with tempfile.TemporaryDirectory(prefix="kestrabel-") as scratch, \
            Workers(plan.workers, [scratch, *output.pending_paths]) as pool:
        tasks = [(run, operator.index(batch_rows), options, types, os.path.join(scratch, f"{k}.arrow"))
                 for k, run in enumerate(plan.runs)]
        if fmt == "parquet":
            one_file = OneParquetFile(pool, tasks, options, pieces, scratch, progress,
                                      None if settings is None else settings.parquet_compression,
                                      None if settings is None else settings.row_group_size, bad)
            names, counts = one_file.read(), one_file.counts
            if names and sum(counts):
                one_file.write(output.file, tick)
                return names, sum(counts)
        else:
            union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
            counts = []
            for found_names, found in work.checked_map(pool, work.read_run, tasks, work.describe_run):
                union.update(dict.fromkeys(found_names))
                last_name(union, options.get(PATH_OPTION))
                counts.append(work.take_found(found, pieces, progress, bad))
            names = list(union)
            if pieces is None:  # string columns: the workers write the rows too
                _write_text_runs(pool, fmt, output.file, names, [task[-1] for task in tasks], tick,
                                 None if settings is None else settings.delimiter)
                return names, sum(counts)
        _write_tables(pa, fmt, output.file, names, _ipc_tables(pa, [task[-1] for task in tasks]), tick, pieces,
                      settings)
    return names, sum(counts)


def _write_text_runs(pool: Workers, fmt: str, out: IO[bytes], names: list[str], ipc_paths: list[str],
                     tick: Callable[[int], None], delimiter: str | None) -> None:
    """CSV or JSON Lines: the header, then each run's rows as its worker wrote them."""
    import shutil

    from . import _native

    out.write(_native.text_rows(fmt, names, delimiter=delimiter).header())
    tasks = [(path, fmt, names, f"{path}.{fmt}", delimiter) for path in ipc_paths]
    for task, rows in zip(tasks, pool.map(work.write_text_run, tasks, work.describe_text)):
        with open(task[3], "rb") as part:
            shutil.copyfileobj(part, out, 1 << 20)
        os.unlink(task[3])
        os.unlink(task[0])
        tick(rows)


def _write_tables(
    pa: Any, fmt: str, out: IO[bytes], union: list[str], tables: Iterator[Any], tick: Callable[[int], None],
    pieces: PieceTypes | None, settings: OutputSettings | None = None,
) -> None:
    """Writes the tables of a conversion's second pass, converted where types are asked for."""
    schema = None
    if pieces is not None:
        tables = pieces.typed(tables, union)
        schema = pieces.schema(union)
    if fmt == "parquet":
        write_parquet_tables(pa, out, union, tables, tick, schema=schema,
                             compression=None if settings is None else settings.parquet_compression,
                             row_group_rows=None if settings is None else settings.row_group_size)
    elif pieces is not None:
        _write_text(VALUE_WRITERS[fmt], out, union, (table_values(pa, table, fmt) for table in tables), tick, settings)
    else:  # string columns: written natively from their Arrow buffers
        batches = (batch for table in tables for batch in table.to_batches())
        delimiter = None if settings is None else settings.delimiter
        _write_text(WRITERS[fmt], out, union, text_runs(fmt, batches, delimiter), tick, settings)


def _write_text(writer: Callable[..., None], out: IO[bytes], union: list[str], pieces: Iterable[Any],
                tick: Callable[[int], None], settings: OutputSettings | None) -> None:
    """Calls a CSV or JSON Lines writer, with the delimiter where it is not CSV's comma."""
    if settings is None or settings.delimiter is None:
        writer(out, union, pieces, tick)
    else:
        writer(out, union, pieces, tick, delimiter=settings.delimiter)


def _ipc_tables(pa: Any, ipc_paths: list[str]) -> Iterator[Any]:
    for ipc_path in ipc_paths:
        with pa.memory_map(ipc_path) as source:
            yield pa.ipc.open_file(source).read_all()
        os.unlink(ipc_path)


def _umask() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return umask


def _default_mode() -> int:
    return 0o666 & ~_umask()
