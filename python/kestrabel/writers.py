"""The writers of converted tables: CSV, JSON Lines and Parquet.

Each writer takes the union of the columns (known before the first row) and the batches,
and writes every value as a string, an absent one as an empty CSV field, JSON ``null`` or
Parquet null. No value becomes a Python object: CSV and JSON Lines are written natively
from the batches' Arrow buffers, in two steps (each batch's values become cells, the text
of each value in the format, as the batch is read; rows are put together from the cells
once the columns are known), byte for byte as Python's csv module (CRLF row ends) and
json module (``ensure_ascii=False``, compact) write them. Parquet is written from Arrow
tables in row groups of ``ROW_GROUP_ROWS``; for a table without columns the Parquet
footer is written here, as pyarrow's writer would drop its rows.
"""

from __future__ import annotations

import itertools
import operator
import os
import sys
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any, NamedTuple

from . import _native, outputs
from .reading import string_schema

__all__ = [
    "FORMATS",
    "ROW_GROUP_ROWS",
    "TEXT_RUN_BYTES",
    "TextRuns",
    "WRITERS",
    "PARQUET_COMPRESSIONS",
    "OutputSettings",
    "output_settings",
    "check_delimiter",
    "default_delimiter",
    "infer_format",
    "output_format",
    "text_runs",
    "write_parquet_tables",
    "write_row_group",
]

FORMATS = ("csv", "jsonl", "parquet")
_SUFFIXES = {".csv": "csv", ".tsv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet",
             ".pq": "parquet"}
_TITLES = {"csv": "CSV", "jsonl": "JSON Lines", "parquet": "Parquet"}
PARQUET_COMPRESSIONS = ("snappy", "zstd", "gzip", "brotli", "lz4", "none")
"""Parquet's compression codecs (pyarrow's names); pyarrow's default is the first."""

# Parquet row groups gather at least this many rows, so a small batch_rows does not
# produce a file of tiny row groups.
ROW_GROUP_ROWS = 65_536


def infer_format(out: str | os.PathLike[str]) -> str:
    """The output format named by the suffix of ``out``: csv (also for ``.tsv``), jsonl or
    parquet. A ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` after it (``t.csv.gz``) asks for
    compression and does not change the format."""
    suffix = os.path.splitext(outputs.strip_compression(out))[1].lower()
    try:
        return _SUFFIXES[suffix]
    except KeyError:
        known = ", ".join(sorted(_SUFFIXES))
        raise ValueError(
            f"cannot tell the output format from the name '{os.fspath(out)}' (known suffixes: {known}, "
            "each perhaps followed by .gz, .bz2, .xz or .zst)"
        ) from None


def output_format(out: str | os.PathLike[str], format: str | None = None) -> str:
    """The format that ``out`` is written in: ``format`` where the name names none (or is
    ``-``, where CSV is the default), else the name's, which ``format`` may not contradict
    (``ValueError``)."""
    name = os.fspath(out)
    if format is not None and format not in FORMATS:
        raise ValueError(f"unknown output format '{format}' (choose one of {', '.join(FORMATS)})")
    if name == outputs.STDOUT:
        return format or "csv"
    try:
        named = infer_format(name)
    except ValueError:
        if format is None:
            raise
        return format
    if format is not None and format != named:
        raise ValueError(f"the output name '{name}' names {_TITLES[named]} output, not {_TITLES[format]}: "
                         "give a name that matches the format, or leave the format to the name")
    return named


class OutputSettings(NamedTuple):
    """How one output is written: its format, the compression of the file itself (text
    formats; None: none), and for Parquet its codec and rows per row group (None: the
    defaults)."""

    format: str
    file_compression: str | None
    parquet_compression: str | None
    row_group_size: int | None
    delimiter: str | None = None  # CSV's, where it is not a comma


def output_settings(out: str | os.PathLike[str], format: str | None = None, compression: str | None = None,
                    row_group_size: int | None = None, delimiter: str | None = None) -> OutputSettings:
    """The settings of writing ``out``, checked before anything is read. ``compression`` is
    Parquet's codec for Parquet (one of PARQUET_COMPRESSIONS), else the file's compression
    (``gzip``, ``bz2``, ``xz``, ``zstd``), as in pandas' writers; by default a text output is
    compressed as its name's suffix says, and a name's compression may not be contradicted.
    ``delimiter`` is CSV's (default: a tab for a ``.tsv`` name, else a comma)."""
    name = os.fspath(out)
    fmt = output_format(name, format)
    if delimiter is not None and fmt != "csv":
        raise ValueError(f"delimiter is for CSV output, not {_TITLES[fmt]}")
    if fmt == "csv":
        delimiter = default_delimiter(name) if delimiter is None else check_delimiter(delimiter)
    named = outputs.compression_of(name) if name != outputs.STDOUT else None
    if fmt == "parquet":
        if named is not None:
            suffix = os.path.splitext(name)[1]
            raise ValueError(f"Parquet output is compressed inside the file; name it without '{suffix}': '{name}'")
        if compression is not None and compression not in PARQUET_COMPRESSIONS:
            raise ValueError(f"unknown Parquet compression {compression!r} "
                             f"(choose one of {', '.join(PARQUET_COMPRESSIONS)})")
        if row_group_size is not None and operator.index(row_group_size) < 1:
            raise ValueError(f"row_group_size must be at least 1, not {row_group_size}")
        return OutputSettings(fmt, None, compression, None if row_group_size is None else operator.index(row_group_size))
    if row_group_size is not None:
        raise ValueError(f"row_group_size is for Parquet output, not {_TITLES[fmt]}")
    wanted = named if compression is None else outputs.compression_name(compression)
    if named is not None and wanted != named:
        raise ValueError(f"the output name '{name}' asks for {named}, not {wanted} compression")
    return OutputSettings(fmt, wanted, None, None, None if delimiter == "," else delimiter)


def check_delimiter(delimiter: str) -> str:
    """``delimiter`` if CSV can be written with it: one ASCII character other than a quote,
    CR or LF."""
    if not isinstance(delimiter, str):
        raise TypeError(f"delimiter must be a str, not {type(delimiter).__name__}")
    if len(delimiter) != 1 or not delimiter.isascii() or delimiter in "\"\r\n":
        raise ValueError(f"delimiter must be one ASCII character other than a quote, CR or LF, not {delimiter!r}")
    return delimiter


def default_delimiter(out: str | os.PathLike[str]) -> str:
    """The CSV delimiter that the name ``out`` asks for: a tab for ``.tsv``, else a comma."""
    suffix = os.path.splitext(outputs.strip_compression(out))[1].lower()
    return "\t" if suffix == ".tsv" else ","


# Consecutive batches' cells are put into rows together up to about this many bytes, so
# that a small batch_rows does not cost a call per batch.
TEXT_RUN_BYTES = 1 << 20


class TextRuns:
    """The CSV or JSON Lines cells of consecutive batches (any object with
    ``__arrow_c_array__``: the native reader's batches, pyarrow RecordBatches), gathered into
    runs of about TEXT_RUN_BYTES. Cells are each value's text in the format, made before the
    output's columns are known; the writer puts the rows together from them."""

    def __init__(self, fmt: str, delimiter: str | None = None) -> None:
        self._format = fmt
        self._delimiter = delimiter
        self._cells: list[bytes] = []
        self._size = 0

    def add(self, batch: Any, rows: int | None = None) -> bytes | None:
        """Takes ``batch`` (its first ``rows`` rows, if given); returns the run it completes, or None."""
        cells = _native.text_cells(_decoded(batch), self._format, delimiter=self._delimiter, rows=rows)
        self._cells.append(cells)
        self._size += len(cells)
        return self.finish() if self._size >= TEXT_RUN_BYTES else None

    def finish(self) -> bytes | None:
        """The run being gathered (None if there is none), which then ends."""
        if not self._cells:
            return None
        cells, self._cells, self._size = self._cells, [], 0
        return cells[0] if len(cells) == 1 else b"".join(cells)


def _decoded(batch: Any) -> Any:
    """A pyarrow RecordBatch with its dictionary columns (the path column) as their strings,
    which the cells are written from; any other batch as it is."""
    pa = sys.modules.get("pyarrow")  # a batch of pyarrow's only where it is imported
    if pa is None or not isinstance(batch, pa.RecordBatch) or not any(map(pa.types.is_dictionary, batch.schema.types)):
        return batch
    columns = [column.cast(column.type.value_type) if pa.types.is_dictionary(column.type) else column
               for column in batch.columns]
    return pa.RecordBatch.from_arrays(columns, names=batch.schema.names)


def text_runs(fmt: str, batches: Iterable[Any], delimiter: str | None = None) -> Iterator[bytes]:
    """The runs of cells of ``batches`` in ``fmt``, as the CSV and JSON Lines writers take them."""
    runs = TextRuns(fmt, delimiter)
    for batch in batches:
        if (run := runs.add(batch)) is not None:
            yield run
    if (run := runs.finish()) is not None:
        yield run


def _text_writer(fmt: str) -> Callable[..., None]:
    def write(out: IO[bytes], union: list[str], runs: Iterable[bytes], tick: Callable[[int], None],
              delimiter: str | None = None) -> None:
        rows = _native.text_rows(fmt, union, delimiter=delimiter)
        out.write(rows.header())
        for run in runs:
            text, n = rows.rows(run)
            out.write(text)
            tick(n)

    return write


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

# The writers from runs of cells (TextRuns); Parquet is written from Arrow tables (write_parquet_tables).
WRITERS = {"csv": _text_writer("csv"), "jsonl": _text_writer("jsonl")}


def write_parquet_tables(
    pa: Any, out: str | IO[bytes], names: list[str], tables: Iterator[Any], tick: Callable[[int], None],
    schema: Any = None, *, compression: str | None = None, row_group_rows: int | None = None,
) -> None:
    """Writes the tables to ``out`` as one Parquet file with the string columns ``names``,
    or the columns of ``schema`` (a table's column that is missing is null), in row groups
    of ``row_group_rows`` (default ROW_GROUP_ROWS) rows but the last, however the tables are
    cut, compressed with ``compression`` (one of PARQUET_COMPRESSIONS; default snappy)."""
    group = ROW_GROUP_ROWS if row_group_rows is None else row_group_rows
    if not names:
        rows = 0
        for table in tables:
            rows += table.num_rows
            tick(table.num_rows)
        footer = _parquet_without_columns(rows)
        if isinstance(out, str):
            with open(out, "wb") as f:
                f.write(footer)
        else:
            out.write(footer)
        return
    import pyarrow.parquet as pq

    first = next(tables, None)
    if first is not None:
        tables = itertools.chain([first], tables)
    schema = _dictionaries_kept(pa, string_schema(pa, names) if schema is None else schema, first)
    pending: list[Any] = []
    pending_rows = 0
    with pq.ParquetWriter(out, schema, compression=compression or PARQUET_COMPRESSIONS[0]) as writer:
        for table in tables:
            pending.append(_in_schema(pa, table, names, schema))
            pending_rows += table.num_rows
            if pending_rows >= group:
                combined = pa.concat_tables(pending)
                full = pending_rows - pending_rows % group
                for start in range(0, full, group):
                    _write_group(pa, writer, combined.slice(start, group), group)
                pending, pending_rows = [combined.slice(full)], pending_rows - full
            tick(table.num_rows)
        if pending_rows:
            _write_group(pa, writer, pa.concat_tables(pending), group)


def write_row_group(pa: Any, path: str, names: list[str], table: Any, schema: Any = None, *,
                    compression: str | None = None, row_group_rows: int | None = None) -> None:
    """Writes ``table`` (at most ``row_group_rows`` rows, with some of the columns ``names``)
    as a Parquet file of one row group, encoded as ``write_parquet_tables`` encodes each of
    its row groups: such files' chunks put together give the bytes of one writer's file."""
    import pyarrow.parquet as pq

    group = ROW_GROUP_ROWS if row_group_rows is None else row_group_rows
    schema = _dictionaries_kept(pa, string_schema(pa, names) if schema is None else schema, table)
    with pq.ParquetWriter(path, schema, compression=compression or PARQUET_COMPRESSIONS[0]) as writer:
        _write_group(pa, writer, _in_schema(pa, table, names, schema), group)


def _dictionaries_kept(pa: Any, schema: Any, table: Any) -> Any:
    """``schema`` with the type of each dictionary column of ``table`` (the path column) kept:
    Parquet stores its type, so that it is read back a dictionary."""
    if table is None:
        return schema
    for i, field in enumerate(schema):
        if field.name in table.column_names and pa.types.is_dictionary(table.schema.field(field.name).type):
            schema = schema.set(i, field.with_type(table.schema.field(field.name).type))
    return schema


def _in_schema(pa: Any, table: Any, names: list[str], schema: Any) -> Any:
    """``table`` in the columns and types of ``schema`` (a column it lacks is null)."""
    have = set(table.column_names)
    columns = [
        table[name].cast(field.type) if name in have else pa.nulls(table.num_rows, field.type)
        for name, field in zip(names, schema)
    ]
    return pa.Table.from_arrays(columns, schema=schema)


# A column is made one chunk before it is written (where its offsets allow), since the
# writer's pages fall where its input's chunks do: one chunk gives the same bytes however
# the rows arrived.
_ONE_CHUNK_BYTES = 1 << 30


def _write_group(pa: Any, writer: Any, group: Any, rows: int) -> None:
    columns = [_one_dictionary(pa, column) if pa.types.is_dictionary(column.type) else
               column.combine_chunks() if column.num_chunks > 1 and column.nbytes < _ONE_CHUNK_BYTES else column
               for column in group.columns]
    writer.write_table(pa.Table.from_arrays(columns, schema=group.schema), row_group_size=rows)


def _one_dictionary(pa: Any, column: Any) -> Any:
    """A dictionary column as one chunk whose dictionary holds the group's values in the
    order they first occur: the writer stores the dictionary as it is, so one made however
    the rows arrived would make the bytes differ with them."""
    return column.cast(column.type.value_type).combine_chunks().dictionary_encode()
