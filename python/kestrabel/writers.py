"""The writers of converted tables: CSV, JSON Lines and Parquet.

Each writer takes the union of the columns (known before the first row) and the batches,
and writes every value as a string, an absent one as an empty CSV field, JSON ``null`` or
Parquet null. CSV and JSON Lines are written from lists of str, Parquet from Arrow tables
in row groups of ``ROW_GROUP_ROWS``; for a table without columns the Parquet footer is
written here, as pyarrow's writer would drop its rows.
"""

from __future__ import annotations

import csv
import decimal
import io
import os
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import IO, Any

from . import outputs
from .reading import SizedBatch, string_schema

__all__ = ["FORMATS", "ROW_GROUP_ROWS", "WRITERS", "infer_format", "write_parquet_tables"]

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

    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), default=_json_value).encode
    with _text(out, "\n") as text:
        for batch in batches:
            rows = zip(*_aligned(batch, union)) if union else iter([()] * batch.num_rows)
            for row in rows:
                text.write(dumps(dict(zip(union, row))))
                text.write("\n")
            tick(batch.num_rows)


def _json_value(value: Any) -> Any:
    """Typed values JSON has no form for: dates and times as ISO 8601 text, decimals as numbers."""
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return float(value)
    raise TypeError(f"cannot write a {type(value).__name__} as JSON")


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

# The writers from lists of str; Parquet is written from Arrow tables (write_parquet_tables).
WRITERS = {"csv": _write_csv, "jsonl": _write_jsonl}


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
            have = set(table.column_names)
            columns = [
                table[name].cast(field.type) if name in have else pa.nulls(table.num_rows, field.type)
                for name, field in zip(names, schema)
            ]
            pending.append(pa.Table.from_arrays(columns, schema=schema))
            pending_rows += table.num_rows
            if pending_rows >= ROW_GROUP_ROWS:
                combined = pa.concat_tables(pending)
                full = pending_rows - pending_rows % ROW_GROUP_ROWS
                writer.write_table(combined.slice(0, full), row_group_size=ROW_GROUP_ROWS)
                pending, pending_rows = [combined.slice(full)], pending_rows - full
            tick(table.num_rows)
        if pending_rows:
            writer.write_table(pa.concat_tables(pending), row_group_size=ROW_GROUP_ROWS)
