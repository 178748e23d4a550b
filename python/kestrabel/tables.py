"""XML records as pyarrow Tables, pandas DataFrames, CSV, JSON Lines and Parquet.

Every batch of ``kestrabel_kernels.stream_xml_file`` has its own columns, so the whole-file
helpers here match columns by name: the result has the union of all batches' columns in
the order in which each name first occurs in the file, a record without a field has a null
there, and every column holds strings. The batches come from the native Arrow reader
(``kestrabel._native``), whose buffers pyarrow adopts without a copy. pandas and pyarrow are
imported only by the functions that need them. Inputs are opened by ``kestrabel.inputs`` (so
every function here reads standard input, pipes and compressed files too), outputs by
``kestrabel.outputs``.
"""

from __future__ import annotations

import csv
import io
import marshal
import operator
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import ExitStack, contextmanager
from typing import IO, TYPE_CHECKING, Any, NamedTuple, SupportsIndex, Union

from . import _native, outputs
from .inputs import XmlSource, open_source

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
    "infer_format",
    "convert_file",
    "convert_files",
]

XmlBatch = tuple[list[str], list[list[str | None]]]
"""One batch as the iterator yields it: column names and one list of values per column."""

Source = Union[str, "os.PathLike[str]", XmlSource]
"""What the readers here take: a path (``-`` for standard input, ``~`` expanded), or an
input opened with ``kestrabel.inputs.open_source``, which stays open."""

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


@contextmanager
def _opened(path: Source) -> Iterator[XmlSource]:
    if isinstance(path, XmlSource):
        yield path
        return
    with open_source(path) as source:
        yield source


def iter_batches(path: Source, batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS) -> Iterator[SizedBatch]:
    """Streams ``path`` like ``stream_xml_file`` and gives each batch its row count.

    A batch whose records have no fields at all comes out of ``stream_xml_file`` as
    ``([], [])``, which does not tell how many records it holds; the native reader's batches
    carry their row count, so such records are kept as rows instead of disappearing.

    ``path`` may be standard input (``-``), a pipe or FIFO (read once), or a compressed
    file. A file that cannot be opened raises ``FileNotFoundError``, ``IsADirectoryError``
    or ``PermissionError`` at the first ``next``; XML faults raise ``ValueError``.
    """
    for batch in _native_reader(path, batch_rows):
        names, columns = batch.to_lists()
        yield SizedBatch(names, columns, batch.num_rows)


def _native_reader(path: Source, batch_rows: int | SupportsIndex) -> Iterator[_native.ArrowBatch]:
    """The native reader's batches of ``path``, its errors as ``XmlSource.reading`` gives them."""
    with _opened(path) as source, source.reading():
        batches: Any = _native.read_batches(source.path, batch_rows)
        try:
            yield from batches
        finally:
            batches = None  # closes the reader's file before the source is closed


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


def _native_batches(path: Source, batch_rows: int | SupportsIndex) -> Iterator[pyarrow.RecordBatch]:
    """The batches of ``path`` from the native reader as pyarrow RecordBatches (their
    buffers adopted, not copied); a batch without columns keeps its number of rows."""
    pa = _import_pyarrow()
    for batch in _native_reader(path, batch_rows):
        yield pa.record_batch(batch)


def iter_arrow_batches(
    path: Source, batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS
) -> Iterator[pyarrow.Table]:
    """Yields each batch of ``path`` as a pyarrow Table with that batch's own columns."""
    pa = _import_pyarrow()
    for batch in _native_batches(path, batch_rows):
        yield pa.Table.from_batches([batch])


def read_arrow(path: Source, batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS) -> pyarrow.Table:
    """The whole file as one pyarrow Table: the union of the batches' columns, in
    first-occurrence order, each a chunked string column with null where a record
    has no value; one chunk per batch."""
    pa = _import_pyarrow()
    parts = [pa.Table.from_batches([batch]) for batch in _native_batches(path, batch_rows)]
    if all(part.num_columns == 0 for part in parts):  # concat_tables would drop their rows
        return _zero_column_table(pa, sum(part.num_rows for part in parts))
    if len(parts) == 1:
        return parts[0]
    # Columns a batch lacks become nulls; the unified schema lists names by first occurrence.
    return pa.concat_tables(parts, promote_options="default")


_DTYPE_BACKENDS = ("numpy_nullable", "pyarrow")


def read_pandas(
    path: Source,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    dtype_backend: str = "numpy_nullable",
) -> pandas.DataFrame:
    """The whole file as one pandas DataFrame: the union of the batches' columns, in
    first-occurrence order, ``pd.NA`` where a record has no value, and a RangeIndex over
    the records in file order.

    ``dtype_backend`` as in pandas' own readers: ``"numpy_nullable"`` gives columns of
    dtype ``string`` (and needs no pyarrow), ``"pyarrow"`` gives ``string[pyarrow]``
    columns (``pd.ArrowDtype``) that share the reader's Arrow buffers without a copy."""
    pd = _import_pandas()
    if dtype_backend not in _DTYPE_BACKENDS:
        raise ValueError(f"dtype_backend must be one of {', '.join(map(repr, _DTYPE_BACKENDS))}, not {dtype_backend!r}")
    try:
        pa = _import_pyarrow()
    except ImportError:
        if dtype_backend == "pyarrow":
            raise
        return _read_pandas_from_lists(pd, path, batch_rows)
    table = read_arrow(path, batch_rows)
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


def _read_pandas_from_lists(pd: Any, path: Source, batch_rows: int | SupportsIndex) -> pandas.DataFrame:
    """read_pandas without pyarrow: the batches' lists of str and None into ``string`` columns."""
    values: dict[str, list[str | None]] = {}
    total = 0
    for names, columns, n in iter_batches(path, batch_rows):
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


def infer_format(out: str | os.PathLike[str]) -> str:
    """The output format named by the suffix of ``out``: csv, jsonl or parquet. A ``.gz``
    after it (``t.csv.gz``) asks for compression and does not change the format."""
    suffix = os.path.splitext(outputs.strip_compression(out))[1].lower()
    try:
        return _SUFFIXES[suffix]
    except KeyError:
        known = ", ".join(sorted(_SUFFIXES))
        raise ValueError(
            f"cannot tell the output format from the name '{os.fspath(out)}' (known suffixes: {known}, "
            "each perhaps followed by .gz)"
        ) from None


Progress = Callable[[str, int], None]


def _spool(
    sources: Sequence[XmlSource], batch_rows: int | SupportsIndex, spool: IO[bytes], progress: Progress | None
) -> tuple[list[str], int]:
    """First pass: parse every input once, keep the batches in ``spool`` and learn the
    union of the columns, which every output format needs before its first row."""
    union: dict[str, None] = {}
    total = 0
    for source in sources:
        for batch in iter_batches(source, batch_rows):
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


@contextmanager
def _text(out: IO[bytes], newline: str) -> Iterator[IO[str]]:
    text = io.TextIOWrapper(out, encoding="utf-8", newline=newline)
    try:
        yield text
        text.flush()
    finally:
        text.detach()  # the binary stream belongs to the caller


def _write_csv(out: IO[bytes], union: list[str], batches: Iterable[SizedBatch], tick: Callable[[int], None]) -> None:
    with _text(out, "") as text:
        # CRLF row ends, so that a value holding a lone CR or LF is quoted.
        writer = csv.writer(text, lineterminator="\r\n")
        writer.writerow(union)
        for batch in batches:
            if union:
                writer.writerows(zip(*_aligned(batch, union)))
            else:
                writer.writerows([[]] * batch.num_rows)
            tick(batch.num_rows)


def _write_jsonl(out: IO[bytes], union: list[str], batches: Iterable[SizedBatch], tick: Callable[[int], None]) -> None:
    import json

    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    with _text(out, "\n") as text:
        for batch in batches:
            rows = zip(*_aligned(batch, union)) if union else iter([()] * batch.num_rows)
            for row in rows:
                text.write(dumps(dict(zip(union, row))))
                text.write("\n")
            tick(batch.num_rows)


def _write_parquet(out: IO[bytes], union: list[str], batches: Iterable[SizedBatch], tick: Callable[[int], None]) -> None:
    if not union:
        rows = 0
        for batch in batches:
            rows += batch.num_rows
            tick(batch.num_rows)
        out.write(_parquet_without_columns(rows))
        return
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


def _varint(n: int) -> bytes:
    out = bytearray()
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _parquet_without_columns(num_rows: int) -> bytes:
    """A Parquet file of ``num_rows`` rows and no columns. pyarrow's writer records no rows
    for a table without columns, so the footer is written here: the file metadata in
    Thrift's compact protocol, with an empty root schema and one row group that holds
    only the row count."""

    def field(delta: int, kind: int) -> bytes:
        return bytes([(delta << 4) | kind])

    def zigzag(n: int) -> bytes:
        return _varint((n << 1) ^ (n >> 63))

    def binary(data: bytes) -> bytes:
        return _varint(len(data)) + data

    def struct_list(items: list[bytes]) -> bytes:  # fewer than 15 items
        return bytes([(len(items) << 4) | _STRUCT]) + b"".join(items)

    root = field(4, _BINARY) + binary(b"schema") + field(1, _I32) + zigzag(0) + b"\0"
    row_groups = []
    if num_rows:
        row_groups.append(
            field(1, _LIST) + struct_list([]) + field(1, _I64) + zigzag(0) + field(1, _I64) + zigzag(num_rows) + b"\0"
        )
    metadata = (
        field(1, _I32) + zigzag(1)  # version
        + field(1, _LIST) + struct_list([root])  # schema
        + field(1, _I64) + zigzag(num_rows)  # num_rows
        + field(1, _LIST) + struct_list(row_groups)  # row_groups
        + field(2, _BINARY) + binary(b"kestrabel")  # created_by
        + b"\0"
    )
    return b"PAR1" + metadata + len(metadata).to_bytes(4, "little") + b"PAR1"


# Thrift compact protocol type codes.
_I32, _I64, _BINARY, _LIST, _STRUCT = 5, 6, 8, 9, 12

_WRITERS = {"csv": _write_csv, "jsonl": _write_jsonl, "parquet": _write_parquet}


def convert_file(
    path: Source,
    out: str | os.PathLike[str],
    *,
    format: str | None = None,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    progress: Progress | None = None,
) -> int:
    """Converts the XML file ``path`` into ``out`` as CSV, JSON Lines or Parquet and
    returns the number of records written.

    ``format`` defaults to what the suffix of ``out`` names; a further ``.gz`` compresses
    CSV and JSON Lines. The columns are the union of all batches' columns in
    first-occurrence order; every value is a string, and an absent value is an empty CSV
    field, JSON ``null`` or Parquet null (the reader never produces empty strings, so an
    empty CSV field always means absent). Records without fields stay rows in every format.

    A regular output appears complete or not at all: it is written to a hidden temporary
    file beside ``out`` and renamed over ``out`` only on success, keeping the permissions
    of an existing ``out``; on any error, also ``KeyboardInterrupt``, the temporary file is
    removed and an existing ``out`` is left untouched. A symbolic link writes its target;
    ``-`` (standard output), FIFOs and devices are written directly. An ``out`` that is the
    input raises ``ValueError``. ``progress``, if given, is called as
    ``progress("read", rows)`` for each batch parsed and ``progress("write", rows)`` for
    each batch written.
    """
    return convert_files([path], out, format=format, batch_rows=batch_rows, progress=progress)


def convert_files(
    paths: Iterable[Source],
    out: str | os.PathLike[str],
    *,
    format: str | None = None,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    progress: Progress | None = None,
) -> int:
    """Converts the records of all ``paths``, one after the other, into one table at
    ``out``, like ``convert_file``; the columns are the union over all inputs. Every input
    is opened, and ``out`` created, before any is read."""
    return _convert_sources(paths, out, format=format, batch_rows=batch_rows, progress=progress)[1]


def _convert_sources(
    paths: Iterable[Source],
    out: str | os.PathLike[str],
    *,
    format: str | None,
    batch_rows: int | SupportsIndex,
    progress: Progress | None,
) -> tuple[list[str], int]:
    """``convert_files``, returning the columns as well as the number of rows."""
    fmt = format if format is not None else infer_format(out)
    if fmt not in _WRITERS:
        raise ValueError(f"unknown output format '{fmt}' (choose one of {', '.join(FORMATS)})")
    if fmt == "parquet":
        if os.fspath(out) != outputs.STDOUT and outputs.compression_of(out):
            raise ValueError(f"Parquet output is compressed inside the file; name it without '.gz': '{os.fspath(out)}'")
        _import_pyarrow()  # fail before any parsing
    with ExitStack() as stack:
        sources = [p if isinstance(p, XmlSource) else stack.enter_context(open_source(p)) for p in paths]
        output = stack.enter_context(outputs.open_output(out, [s.stat for s in sources]))
        spool = stack.enter_context(outputs.temporary_file(output))
        union, total = _spool(sources, batch_rows, spool, progress)
        tick: Callable[[int], None] = (lambda n: progress("write", n)) if progress else (lambda n: None)
        _WRITERS[fmt](output.file, union, _spooled(spool), tick)
    return union, total
