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

import os
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any

from . import _native, outputs
from .reading import string_schema

__all__ = [
    "FORMATS",
    "ROW_GROUP_ROWS",
    "TEXT_RUN_BYTES",
    "TextRuns",
    "WRITERS",
    "infer_format",
    "text_runs",
    "write_parquet_tables",
    "write_row_group",
]

FORMATS = ("csv", "jsonl", "parquet")
_SUFFIXES = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".parquet": "parquet", ".pq": "parquet"}

# Parquet row groups gather at least this many rows, so a small batch_rows does not
# produce a file of tiny row groups.
ROW_GROUP_ROWS = 65_536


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


# Consecutive batches' cells are put into rows together up to about this many bytes, so
# that a small batch_rows does not cost a call per batch.
TEXT_RUN_BYTES = 1 << 20


class TextRuns:
    """The CSV or JSON Lines cells of consecutive batches (any object with
    ``__arrow_c_array__``: the native reader's batches, pyarrow RecordBatches), gathered into
    runs of about TEXT_RUN_BYTES. Cells are each value's text in the format, made before the
    output's columns are known; the writer puts the rows together from them."""

    def __init__(self, fmt: str) -> None:
        self._format = fmt
        self._cells: list[bytes] = []
        self._size = 0

    def add(self, batch: Any) -> bytes | None:
        """Takes ``batch``; returns the run it completes, or None."""
        cells = _native.text_cells(batch, self._format)
        self._cells.append(cells)
        self._size += len(cells)
        return self.finish() if self._size >= TEXT_RUN_BYTES else None

    def finish(self) -> bytes | None:
        """The run being gathered (None if there is none), which then ends."""
        if not self._cells:
            return None
        cells, self._cells, self._size = self._cells, [], 0
        return cells[0] if len(cells) == 1 else b"".join(cells)


def text_runs(fmt: str, batches: Iterable[Any]) -> Iterator[bytes]:
    """The runs of cells of ``batches`` in ``fmt``, as the CSV and JSON Lines writers take them."""
    runs = TextRuns(fmt)
    for batch in batches:
        if (run := runs.add(batch)) is not None:
            yield run
    if (run := runs.finish()) is not None:
        yield run


def _text_writer(fmt: str) -> Callable[[IO[bytes], list[str], Iterable[bytes], Callable[[int], None]], None]:
    def write(out: IO[bytes], union: list[str], runs: Iterable[bytes], tick: Callable[[int], None]) -> None:
        rows = _native.text_rows(fmt, union)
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
    schema: Any = None,
) -> None:
    """Writes the tables to ``out`` as one Parquet file with the string columns ``names``,
    or the columns of ``schema`` (a table's column that is missing is null), in row groups
    of ROW_GROUP_ROWS rows but the last, however the tables are cut."""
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

    schema = string_schema(pa, names) if schema is None else schema
    pending: list[Any] = []
    pending_rows = 0
    with pq.ParquetWriter(out, schema) as writer:
        for table in tables:
            pending.append(_in_schema(pa, table, names, schema))
            pending_rows += table.num_rows
            if pending_rows >= ROW_GROUP_ROWS:
                combined = pa.concat_tables(pending)
                full = pending_rows - pending_rows % ROW_GROUP_ROWS
                for start in range(0, full, ROW_GROUP_ROWS):
                    _write_group(pa, writer, combined.slice(start, ROW_GROUP_ROWS))
                pending, pending_rows = [combined.slice(full)], pending_rows - full
            tick(table.num_rows)
        if pending_rows:
            _write_group(pa, writer, pa.concat_tables(pending))


def write_row_group(pa: Any, path: str, names: list[str], table: Any, schema: Any = None) -> None:
    """Writes ``table`` (at most ROW_GROUP_ROWS rows, with some of the columns ``names``) as
    a Parquet file of one row group, encoded as ``write_parquet_tables`` encodes each of its
    row groups: such files' chunks put together give the bytes of one writer's file."""
    import pyarrow.parquet as pq

    schema = string_schema(pa, names) if schema is None else schema
    with pq.ParquetWriter(path, schema) as writer:
        _write_group(pa, writer, _in_schema(pa, table, names, schema))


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


def _write_group(pa: Any, writer: Any, group: Any) -> None:
    columns = [column.combine_chunks() if column.num_chunks > 1 and column.nbytes < _ONE_CHUNK_BYTES else column
               for column in group.columns]
    writer.write_table(pa.Table.from_arrays(columns, schema=group.schema), row_group_size=ROW_GROUP_ROWS)
