"""XML records as pyarrow Tables, pandas DataFrames, CSV, JSON Lines and Parquet.

Every batch of ``kestrabel_kernels.stream_xml_file`` has its own columns, so the whole-file
helpers here match columns by name: the result has the union of all batches' columns in
the order in which each name first occurs in the file, a record without a field has a null
there, and every column holds strings. The Arrow and pandas readers take the same batches
straight from the native Arrow reader (``kestrabel._native``), whose buffers pyarrow adopts
without a copy. pandas and pyarrow are imported only by the functions that need them.
"""

from __future__ import annotations

import csv
import json
import marshal
import operator
import os
import tempfile
from collections.abc import Callable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any, NamedTuple, SupportsIndex

from . import _native

if TYPE_CHECKING:
    import pandas
    import pyarrow

__all__ = [
    "DEFAULT_BATCH_ROWS",
    "FORMATS",
    "XmlBatch",
    "SizedBatch",
    "batch_to_arrow",
    "batch_to_pandas",
    "iter_batches",
    "iter_arrow_batches",
    "read_arrow",
    "read_pandas",
    "count_records",
    "byte_ranges",
    "convert_to_dataset",
    "infer_format",
    "convert_file",
]

XmlBatch = tuple[list[str], list[list[str | None]]]
"""One batch as the iterator yields it: column names and one list of values per column."""

DEFAULT_BATCH_ROWS = 10_000

FORMATS = ("csv", "jsonl", "parquet")
_SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet", ".pq": "parquet"}

# Parquet row groups gather at least this many rows, so a small batch_rows does not
# produce a file of tiny row groups.
_ROW_GROUP_ROWS = 65_536


class SizedBatch(NamedTuple):
    """A batch together with its number of rows."""

    names: list[str]
    columns: list[list[str | None]]
    num_rows: int


def _unavailable(package: str, install: str, exc: ImportError) -> ImportError:
    why = "is not installed" if isinstance(exc, ModuleNotFoundError) else f"cannot be imported ({exc})"
    return ImportError(f"this needs {package}, which {why}: pip install {install}")


def _import_pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError as exc:
        raise _unavailable("pyarrow", "'kestrabel_kernels[parquet]'", exc) from exc
    return pyarrow


def _import_pandas() -> Any:
    try:
        import pandas
    except ImportError as exc:
        raise _unavailable("pandas", "'kestrabel_kernels[pandas]'", exc) from exc
    return pandas


def _options(record: str | None, attributes: bool, columns: Sequence[str] | None) -> dict[str, Any]:
    """The reader's options, checked; empty when none is given (the reader's fixed rules)."""
    options: dict[str, Any] = {}
    if record is not None:
        if not isinstance(record, str):
            raise TypeError(f"record must be a str, not {type(record).__name__}")
        if not record or ":" in record:
            raise ValueError(f"record must be a local name (not empty, without ':'), not {record!r}")
        options["record"] = record
    if attributes:
        options["attributes"] = True
    if columns is not None:
        if isinstance(columns, str):
            raise TypeError("columns must be a sequence of str, not a str")
        names = list(columns)
        for name in names:
            if not isinstance(name, str):
                raise TypeError(f"columns must hold str, not {type(name).__name__}")
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            raise ValueError(f"columns names {', '.join(map(repr, repeated))} more than once")
        options["columns"] = names
    return options


def iter_batches(
    path: str | os.PathLike[str],
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
) -> Iterator[SizedBatch]:
    """Streams ``path`` like ``stream_xml_file`` and gives each batch its row count.

    ``record`` makes the records the outermost elements of that local name, wherever they
    stand; ``attributes`` makes attributes fields; ``columns`` gives every batch exactly
    these columns in this order (a field not listed is dropped, a listed one that is
    absent is null).

    A batch whose records have no fields at all comes out of ``stream_xml_file`` as
    ``([], [])``, which does not tell how many records it holds; the native reader's batches
    carry their row count, so such records are kept as rows instead of disappearing.
    """
    options = _options(record, attributes, columns)
    for batch in _native.read_batches(os.fspath(path), operator.index(batch_rows), **options):
        names, values = batch.to_lists()
        yield SizedBatch(names, values, batch.num_rows)


def _batch_size(batch: XmlBatch, num_rows: int | None) -> int:
    names, columns = batch
    if len(names) != len(columns):
        raise ValueError(f"batch has {len(names)} names but {len(columns)} columns")
    if columns:
        return len(columns[0])
    return num_rows or 0


def _zero_column_table(pa: Any, num_rows: int) -> Any:
    # pyarrow has no constructor for a table with rows but no columns; drop a placeholder.
    return pa.table({"_": pa.nulls(num_rows, pa.string())}).select([])


def batch_to_arrow(batch: XmlBatch, num_rows: int | None = None) -> pyarrow.Table:
    """One batch as a pyarrow Table of string columns (absent values are null).

    ``num_rows`` matters only for a batch without columns, whose size the batch itself
    does not carry (see ``iter_batches``).
    """
    pa = _import_pyarrow()
    names, columns = batch
    n = _batch_size(batch, num_rows)
    if not names:
        return _zero_column_table(pa, n)
    return pa.table([pa.array(c, type=pa.string()) for c in columns], names=names)


def batch_to_pandas(batch: XmlBatch, num_rows: int | None = None) -> pandas.DataFrame:
    """One batch as a pandas DataFrame with ``string`` columns (absent values are ``pd.NA``)."""
    pd = _import_pandas()
    names, columns = batch
    n = _batch_size(batch, num_rows)
    data = {name: pd.array(column, dtype="string") for name, column in zip(names, columns)}
    frame: pandas.DataFrame = pd.DataFrame(data, index=pd.RangeIndex(n), columns=pd.Index(names, dtype=object))
    return frame


def _native_batches(
    path: str | os.PathLike[str], batch_rows: int | SupportsIndex, options: dict[str, Any]
) -> Iterator[pyarrow.RecordBatch]:
    """The batches of ``path`` from the native reader as pyarrow RecordBatches (their
    buffers adopted, not copied); a batch without columns keeps its number of rows."""
    pa = _import_pyarrow()
    for batch in _native.read_batches(os.fspath(path), operator.index(batch_rows), **options):
        yield pa.record_batch(batch)


def iter_arrow_batches(
    path: str | os.PathLike[str],
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
) -> Iterator[pyarrow.Table]:
    """Yields each batch of ``path`` as a pyarrow Table with that batch's own columns
    (the options as for ``iter_batches``)."""
    pa = _import_pyarrow()
    for batch in _native_batches(path, batch_rows, _options(record, attributes, columns)):
        yield pa.Table.from_batches([batch])


def _string_schema(pa: Any, names: Sequence[str]) -> Any:
    return pa.schema([pa.field(name, pa.string()) for name in names])


_SIZE_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "kib": 2**10, "mib": 2**20, "gib": 2**30}


def _parse_blocksize(blocksize: int | str) -> int:
    """A block size in bytes, from an int or a text such as ``"256MiB"`` or ``"64MB"``."""
    if isinstance(blocksize, str):
        text = blocksize.strip().lower()
        number = text.rstrip("kmgib")
        unit = text[len(number):]
        try:
            value = int(float(number) * _SIZE_UNITS[unit])
        except (ValueError, KeyError):
            raise ValueError(f"invalid blocksize {blocksize!r} (write it as 256MiB, 64MB or a number of bytes)") from None
    else:
        value = operator.index(blocksize)
    if value < 1:
        raise ValueError(f"blocksize must be at least 1 byte, not {value}")
    return value


def _utf16(path: str) -> bool:
    with open(path, "rb") as f:
        head = f.read(4)
    return head[:2] in (b"\xfe\xff", b"\xff\xfe") or head in (b"<\x00?\x00", b"\x00<\x00?")


def byte_ranges(path: str | os.PathLike[str], blocksize: int | str) -> list[tuple[int, int | None]]:
    """``path`` cut into byte ranges of ``blocksize`` (``(start, end)``, the last one's end
    ``None``), for reading apart with a ``record`` name: each range gives the records whose
    start tag begins inside it, and together they give the rows of one read, in order. A
    UTF-16 file is not cut. A start tag text inside a comment or CDATA section, or an
    element of the record's name nested in a record, can mislead the cut: it is found by
    its bytes, not by parsing."""
    path = os.fspath(path)
    size = os.path.getsize(path)
    step = _parse_blocksize(blocksize)
    if size <= step or _utf16(path):
        return [(0, None)]
    return [(start, start + step if start + step < size else None) for start in range(0, size, step)]


def _range_options(options: dict[str, Any], start: int, end: int | None) -> dict[str, Any]:
    if start == 0 and end is None:
        return options
    if "record" not in options:
        raise ValueError("reading a byte range needs a record name")
    return {**options, "start": start, "end": end}


def _arrow_table(pa: Any, parts: list[Any], options: dict[str, Any]) -> Any:
    """The parts (one Table per batch) as one Table with their columns unified."""
    if options.get("columns"):
        if not parts:
            return _string_schema(pa, options["columns"]).empty_table()
        # Every batch has these columns; a batch past 2 GiB of values has large_string ones.
        return pa.concat_tables(parts, promote_options="permissive") if len(parts) > 1 else parts[0]
    if all(part.num_columns == 0 for part in parts):  # concat_tables would drop their rows
        return _zero_column_table(pa, sum(part.num_rows for part in parts))
    if len(parts) == 1:
        return parts[0]
    # Columns a batch lacks become nulls; the unified schema lists names by first occurrence.
    return pa.concat_tables(parts, promote_options="permissive" if options else "default")


def _read_range_arrow(
    path: str, start: int, end: int | None, batch_rows: int | SupportsIndex, options: dict[str, Any]
) -> pyarrow.Table:
    pa = _import_pyarrow()
    ranged = _range_options(options, start, end)
    return _arrow_table(pa, [pa.Table.from_batches([b]) for b in _native_batches(path, batch_rows, ranged)], options)


def read_arrow(
    path: str | os.PathLike[str],
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
) -> pyarrow.Table:
    """The whole file as one pyarrow Table: the union of the batches' columns, in
    first-occurrence order, each a chunked string column with null where a record
    has no value; one chunk per batch. With ``columns`` the table has exactly those
    columns, also when the file has no record (the options as for ``iter_batches``)."""
    pa = _import_pyarrow()
    options = _options(record, attributes, columns)
    parts = [pa.Table.from_batches([batch]) for batch in _native_batches(path, batch_rows, options)]
    return _arrow_table(pa, parts, options)


_DTYPE_BACKENDS = ("numpy_nullable", "pyarrow")


def read_pandas(
    path: str | os.PathLike[str],
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    dtype_backend: str = "numpy_nullable",
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
) -> pandas.DataFrame:
    """The whole file as one pandas DataFrame: the union of the batches' columns, in
    first-occurrence order, ``pd.NA`` where a record has no value, and a RangeIndex over
    the records in file order.

    ``dtype_backend`` as in pandas' own readers: ``"numpy_nullable"`` gives columns of
    dtype ``string`` (and needs no pyarrow), ``"pyarrow"`` gives ``string[pyarrow]``
    columns (``pd.ArrowDtype``) that share the reader's Arrow buffers without a copy.
    The options ``record``, ``attributes`` and ``columns`` as for ``iter_batches``."""
    pd = _import_pandas()
    if dtype_backend not in _DTYPE_BACKENDS:
        raise ValueError(f"dtype_backend must be one of {', '.join(map(repr, _DTYPE_BACKENDS))}, not {dtype_backend!r}")
    options = _options(record, attributes, columns)
    try:
        pa = _import_pyarrow()
    except ImportError:
        if dtype_backend == "pyarrow":
            raise
        return _read_pandas_from_lists(pd, path, batch_rows, options)
    return _table_to_pandas(pd, pa, read_arrow(path, batch_rows, **options), dtype_backend)


def _table_to_pandas(pd: Any, pa: Any, table: Any, dtype_backend: str = "numpy_nullable") -> pandas.DataFrame:
    if table.num_columns == 0:  # to_pandas would drop the rows
        empty: pandas.DataFrame = pd.DataFrame(index=pd.RangeIndex(table.num_rows), columns=pd.Index([], dtype=object))
        return empty
    if dtype_backend == "pyarrow":
        mapper = pd.ArrowDtype
    else:
        string = pd.StringDtype()
        mapper = {pa.string(): string, pa.large_string(): string}.get
    frame: pandas.DataFrame = table.to_pandas(types_mapper=mapper)
    frame.index = pd.RangeIndex(table.num_rows)
    frame.columns = pd.Index(table.column_names, dtype=object)
    return frame


def _read_pandas_from_lists(
    pd: Any, path: str | os.PathLike[str], batch_rows: int | SupportsIndex, options: dict[str, Any]
) -> pandas.DataFrame:
    """read_pandas without pyarrow: the batches' lists of str and None into ``string`` columns."""
    values: dict[str, list[str | None]] = {name: [] for name in options.get("columns", ())}
    total = 0
    for names, columns, n in iter_batches(path, batch_rows, **options):
        for name, column in zip(names, columns):
            if name not in values:
                values[name] = [None] * total
            values[name].extend(column)
        present = set(names)
        for name, column in values.items():
            if name not in present:
                column.extend([None] * n)
        total += n
    data = {name: pd.array(column, dtype="string") for name, column in values.items()}
    frame: pandas.DataFrame = pd.DataFrame(
        data, index=pd.RangeIndex(total), columns=pd.Index(list(values), dtype=object)
    )
    return frame


def count_records(path: str | os.PathLike[str], *, record: str | None = None) -> int:
    """The number of records of ``path``: ``count_xml_records`` without ``record``, and with
    it the outermost elements of that local name, the records the readers give."""
    path = os.fspath(path)
    options = _options(record, False, None)
    if not options:
        import kestrabel_kernels

        return kestrabel_kernels.count_xml_records(path)
    return _native.count_records(path, options["record"])


def infer_format(out: str | os.PathLike[str]) -> str:
    """The output format named by the suffix of ``out``: csv, jsonl or parquet."""
    suffix = os.path.splitext(os.fspath(out))[1].lower()
    try:
        return _SUFFIXES[suffix]
    except KeyError:
        known = ", ".join(sorted(_SUFFIXES))
        raise ValueError(
            f"cannot tell the output format from the name '{os.fspath(out)}' (known suffixes: {known})"
        ) from None


def _spool(
    paths: Sequence[str],
    batch_rows: int | SupportsIndex,
    spool: IO[bytes],
    progress: Callable[[str, int], None] | None,
    options: dict[str, Any],
) -> tuple[list[str], int]:
    """First pass: parse the files once, keep their batches in ``spool`` and learn
    the union of the columns, which every output format needs before its first row."""
    union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
    total = 0
    for path in paths:
        for batch in iter_batches(path, batch_rows, **options):
            blob = marshal.dumps(tuple(batch))
            spool.write(len(blob).to_bytes(8, "little"))
            spool.write(blob)
            union.update(dict.fromkeys(batch.names))
            total += batch.num_rows
            if progress:
                progress("read", batch.num_rows)
    spool.seek(0)
    return list(union), total


def _spooled(spool: IO[bytes]) -> Iterator[SizedBatch]:
    # Length-prefixed blobs: marshal.load on a file object reads in tiny pieces.
    while header := spool.read(8):
        names, columns, n = marshal.loads(spool.read(int.from_bytes(header, "little")))
        yield SizedBatch(names, columns, n)


def _aligned(batch: SizedBatch, union: list[str]) -> list[list[str | None]]:
    by_name = dict(zip(batch.names, batch.columns))
    absent: list[str | None] = [None] * batch.num_rows
    return [by_name.get(name, absent) for name in union]


def _write_csv(out: str, union: list[str], batches: Iterator[SizedBatch], tick: Callable[[int], None]) -> None:
    with open(out, "w", encoding="utf-8", newline="") as text:
        # CRLF row ends, so that a value holding a lone CR or LF is quoted.
        writer = csv.writer(text, lineterminator="\r\n")
        writer.writerow(union)
        for batch in batches:
            if union:
                writer.writerows(zip(*_aligned(batch, union)))
            else:
                writer.writerows([[]] * batch.num_rows)
            tick(batch.num_rows)


def _write_jsonl(out: str, union: list[str], batches: Iterator[SizedBatch], tick: Callable[[int], None]) -> None:
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    with open(out, "w", encoding="utf-8", newline="\n") as text:
        for batch in batches:
            rows = zip(*_aligned(batch, union)) if union else iter([()] * batch.num_rows)
            for row in rows:
                text.write(dumps(dict(zip(union, row))))
                text.write("\n")
            tick(batch.num_rows)


def _write_parquet(out: str, union: list[str], batches: Iterator[SizedBatch], tick: Callable[[int], None]) -> None:
    pa = _import_pyarrow()
    import pyarrow.parquet as pq

    schema = pa.schema([pa.field(name, pa.string()) for name in union])
    pending: list[Any] = []
    pending_rows = 0
    with pq.ParquetWriter(out, schema) as writer:
        for batch in batches:
            columns = [pa.array(c, type=pa.string()) for c in _aligned(batch, union)]
            pending.append(pa.Table.from_arrays(columns, schema=schema))
            pending_rows += batch.num_rows
            if pending_rows >= _ROW_GROUP_ROWS:
                writer.write_table(pa.concat_tables(pending))
                pending, pending_rows = [], 0
            tick(batch.num_rows)
        if pending:
            writer.write_table(pa.concat_tables(pending))


_WRITERS = {"csv": _write_csv, "jsonl": _write_jsonl, "parquet": _write_parquet}


def _range_task(task: tuple[str, int, int | None, int, dict[str, Any], str]) -> tuple[list[str], int]:
    """One range of one file read into an Arrow IPC file (in a worker process)."""
    path, start, end, batch_rows, options, ipc_path = task
    pa = _import_pyarrow()
    table = _read_range_arrow(path, start, end, batch_rows, options)
    with pa.OSFile(ipc_path, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    return table.column_names, table.num_rows


def _ipc_tables(pa: Any, ipc_paths: list[str]) -> Iterator[Any]:
    for ipc_path in ipc_paths:
        with pa.memory_map(ipc_path) as source:
            yield pa.ipc.open_file(source).read_all()
        os.unlink(ipc_path)


def _range_tasks(paths: list[str], jobs: int, batch_rows: int | SupportsIndex, options: dict[str, Any], scratch: str) -> list[Any]:
    tasks = []
    for path in paths:
        size = os.path.getsize(path)
        blocksize = max(_MIN_JOB_BYTES, -(-size // (4 * jobs)))
        ranges = byte_ranges(path, blocksize) if "record" in options else [(0, None)]
        for start, end in ranges:
            ipc_path = os.path.join(scratch, f"{len(tasks)}.arrow")
            tasks.append((path, start, end, operator.index(batch_rows), options, ipc_path))
    return tasks


def _read_tasks(pool: Any, tasks: list[Any], options: dict[str, Any], progress: Callable[[str, int], None] | None) -> tuple[list[str], int]:
    union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
    total = 0
    for names, rows in pool.map(_range_task, tasks):
        union.update(dict.fromkeys(names))
        total += rows
        if progress:
            progress("read", rows)
    return list(union), total


def _convert_parallel(
    paths: list[str],
    tmp_path: str,
    fmt: str,
    directory: str,
    jobs: int,
    batch_rows: int | SupportsIndex,
    options: dict[str, Any],
    progress: Callable[[str, int], None] | None,
) -> int:
    """convert_file on ``jobs`` local processes: with a record name each file is cut into byte
    ranges (``byte_ranges``), without one each file is one task; the ranges are read apart
    into Arrow files, and the output is written from them in order, with the union of their
    columns."""
    import concurrent.futures

    pa = _import_pyarrow()
    with tempfile.TemporaryDirectory(dir=directory, prefix=".kestrabel-") as scratch:
        tasks = _range_tasks(paths, jobs, batch_rows, options, scratch)
        with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
            names, total = _read_tasks(pool, tasks, options, progress)
        ipc_paths = [task[-1] for task in tasks]
        tick: Callable[[int], None] = (lambda n: progress("write", n)) if progress else (lambda n: None)
        if fmt == "parquet":
            _write_parquet_tables(pa, tmp_path, names, _ipc_tables(pa, ipc_paths), tick)
        else:
            batches = (_table_batch(table) for table in _ipc_tables(pa, ipc_paths))
            _WRITERS[fmt](tmp_path, names, batches, tick)
    return total


def _part_task(task: tuple[str, int, int | None, int, dict[str, Any], str]) -> tuple[list[str], int]:
    """One range of one file read into one Parquet file of the dataset, with the range's own
    columns (in a worker process)."""
    path, start, end, batch_rows, options, part_path = task
    pa = _import_pyarrow()
    table = _read_range_arrow(path, start, end, batch_rows, options)
    _write_parquet_tables(pa, part_path, table.column_names, iter([table]), lambda n: None)
    return table.column_names, table.num_rows


def _unify_part(task: tuple[str, list[str]]) -> None:
    """Rewrites one Parquet file of the dataset in the unified schema."""
    import pyarrow.parquet as pq

    part_path, names = task
    pa = _import_pyarrow()
    table = pq.read_table(part_path)
    _write_parquet_tables(pa, part_path + ".unified", names, iter([table]), lambda n: None)
    os.replace(part_path + ".unified", part_path)


def convert_to_dataset(
    path: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    *,
    jobs: int = 1,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    progress: Callable[[str, int], None] | None = None,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
) -> int:
    """Converts the XML files into the folder ``out`` as a Parquet dataset, files
    ``part-00000.parquet`` and on in row order, every one with the same schema (the union
    of the columns, or ``columns``), on ``jobs`` local processes, cut into byte ranges as
    for ``convert_file``. Returns the number of records. The folder appears complete or not
    at all; an existing ``out`` must be an empty folder."""
    import concurrent.futures
    import shutil

    pa = _import_pyarrow()
    paths = [os.fspath(path)] if isinstance(path, (str, os.PathLike)) else [os.fspath(p) for p in path]
    options = _options(record, attributes, columns)
    jobs = operator.index(jobs)
    if jobs < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    out = os.fspath(out).rstrip(os.sep) or os.sep
    if os.path.exists(out) and (not os.path.isdir(out) or os.listdir(out)):
        raise ValueError(f"'{out}' exists and is not an empty folder")
    parent, name = os.path.split(os.path.abspath(out))
    staging = tempfile.mkdtemp(dir=parent, prefix=f".{name}.", suffix=".part")
    try:
        tasks = [(t[0], t[1], t[2], t[3], t[4], os.path.join(staging, f"part-{k:05d}.parquet"))
                 for k, t in enumerate(_range_tasks(paths, jobs, batch_rows, options, staging))]
        union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
        total = 0
        with concurrent.futures.ProcessPoolExecutor(max_workers=jobs) as pool:
            found = []
            for names, rows in pool.map(_part_task, tasks):
                union.update(dict.fromkeys(names))
                found.append(names)
                total += rows
                if progress:
                    progress("read", rows)
            unified = list(union)
            # A range whose columns are not the union, in its order, is written again.
            again = [(task[-1], unified) for task, names in zip(tasks, found) if names != unified]
            list(pool.map(_unify_part, again))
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
    return total


# A range read apart is at least this large, so that small files are not cut into slivers.
_MIN_JOB_BYTES = 16 << 20


def _table_batch(table: Any) -> SizedBatch:
    return SizedBatch(table.column_names, [column.to_pylist() for column in table.columns], table.num_rows)


def _write_parquet_tables(pa: Any, out: str, names: list[str], tables: Iterator[Any], tick: Callable[[int], None]) -> None:
    import pyarrow.parquet as pq

    schema = _string_schema(pa, names)
    with pq.ParquetWriter(out, schema) as writer:
        for table in tables:
            have = set(table.column_names)
            columns = [
                table[name].cast(pa.string()) if name in have else pa.nulls(table.num_rows, pa.string())
                for name in names
            ]
            writer.write_table(pa.Table.from_arrays(columns, schema=schema), row_group_size=_ROW_GROUP_ROWS)
            tick(table.num_rows)


def _umask() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return umask


def _default_mode() -> int:
    return 0o666 & ~_umask()


def convert_file(
    path: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    out: str | os.PathLike[str],
    *,
    format: str | None = None,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    progress: Callable[[str, int], None] | None = None,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    jobs: int | None = None,
) -> int:
    """Converts the XML file ``path`` (or a sequence of files, one after the other, into
    one table) into ``out`` as CSV, JSON Lines or Parquet and returns the number of
    records written. The options ``record``, ``attributes`` and ``columns`` as for
    ``iter_batches``. With ``jobs`` the files are read on that many local processes
    (this needs pyarrow): with a ``record`` name each file is cut into byte ranges read
    apart (``byte_ranges``), which give the same rows in the same order.

    ``format`` defaults to what the suffix of ``out`` names. The columns are the union
    of all batches' columns in first-occurrence order; every value is a string, and an
    absent value is an empty CSV field, JSON ``null`` or Parquet null (the reader never
    produces empty strings, so an empty CSV field always means absent).

    The output appears complete or not at all: it is written to a hidden temporary file
    beside ``out`` and renamed over ``out`` only on success; on any error, also
    ``KeyboardInterrupt``, the temporary file is removed and an existing ``out`` is left
    untouched. ``progress``, if given, is called as ``progress("read", rows)`` for each
    batch parsed and ``progress("write", rows)`` for each batch written.
    """
    paths = [os.fspath(path)] if isinstance(path, (str, os.PathLike)) else [os.fspath(p) for p in path]
    options = _options(record, attributes, columns)
    out = os.fspath(out)
    fmt = format if format is not None else infer_format(out)
    if fmt not in _WRITERS:
        raise ValueError(f"unknown output format '{fmt}' (choose one of {', '.join(FORMATS)})")
    if jobs is not None and operator.index(jobs) < 1:
        raise ValueError(f"jobs must be at least 1, not {jobs}")
    if fmt == "parquet" or jobs is not None:
        _import_pyarrow()  # fail before any parsing
    directory, name = os.path.split(os.path.abspath(out))
    fd, tmp_path = tempfile.mkstemp(dir=directory, prefix=f".{name}.", suffix=".part")
    os.close(fd)
    try:
        if jobs is not None:
            total = _convert_parallel(paths, tmp_path, fmt, directory, operator.index(jobs), batch_rows, options, progress)
        else:
            with tempfile.TemporaryFile(dir=directory) as spool:
                union, total = _spool(paths, batch_rows, spool, progress, options)
                tick: Callable[[int], None] = (lambda n: progress("write", n)) if progress else (lambda n: None)
                _WRITERS[fmt](tmp_path, union, _spooled(spool), tick)
        # mkstemp makes the file private; the result gets the permissions of a new file.
        os.chmod(tmp_path, _default_mode())
        os.replace(tmp_path, out)
    except BaseException:
        try:
            os.unlink(tmp_path)
        except FileNotFoundError:
            pass
        raise
    return total
