"""CSV and JSON Lines written from Python values, for tables whose columns are typed.

String columns are written natively (``writers``); once ``dtype=`` or ``infer_types=`` has
given columns other types, each value is written as pandas' ``to_csv`` writes it (``True``,
``1000.0``) or as the json module does (numbers, ``true``/``false``, dates and times as ISO
8601 text, decimals as numbers). The quoting, row ends and absent values are those of the
native writers.
"""

from __future__ import annotations

import csv
import decimal
import io
import json
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import IO, Any

__all__ = ["VALUE_WRITERS", "table_values"]

Columns = tuple[list[str], list[list[Any]], int]
"""One table as (column names, one list of values per column, number of rows)."""


def table_values(pa: Any, table: Any, fmt: str) -> Columns:
    """A table as lists of values; JSON has no NaN, so it is null there."""
    import pyarrow.compute as pc

    columns = []
    for column in table.columns:
        if fmt == "jsonl" and pa.types.is_floating(column.type):
            column = pc.if_else(pc.is_nan(column), pa.scalar(None, column.type), column)
        columns.append(column.to_pylist())
    return table.column_names, columns, table.num_rows


def _aligned(batch: Columns, union: list[str]) -> list[list[Any]]:
    names, columns, rows = batch
    by_name = dict(zip(names, columns))
    absent: list[Any] = [None] * rows
    return [by_name.get(name, absent) for name in union]


@contextmanager
def _text(out: IO[bytes], newline: str) -> Iterator[IO[str]]:
    text = io.TextIOWrapper(out, encoding="utf-8", newline=newline)
    try:
        yield text
        text.flush()
    finally:
        text.detach()  # the binary stream belongs to the caller


def _write_csv(out: IO[bytes], union: list[str], batches: Iterable[Columns], tick: Callable[[int], None],
               delimiter: str | None = None) -> None:
    with _text(out, "") as text:
        # CRLF row ends, so that a value holding a lone CR or LF is quoted.
        writer = csv.writer(text, lineterminator="\r\n", delimiter=delimiter or ",")
        writer.writerow(union)
        for batch in batches:
            if union:
                writer.writerows(zip(*_aligned(batch, union)))
            else:
                writer.writerows([[]] * batch[2])
            tick(batch[2])


def _json_value(value: Any) -> Any:
    """Typed values JSON has no form for: dates and times as ISO 8601 text, decimals as numbers."""
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return float(value)
    raise TypeError(f"cannot write a {type(value).__name__} as JSON")


def _write_jsonl(out: IO[bytes], union: list[str], batches: Iterable[Columns], tick: Callable[[int], None]) -> None:
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), default=_json_value).encode
    with _text(out, "\n") as text:
        for batch in batches:
            rows = zip(*_aligned(batch, union)) if union else iter([()] * batch[2])
            for row in rows:
                text.write(dumps(dict(zip(union, row))))
                text.write("\n")
            tick(batch[2])


VALUE_WRITERS = {"csv": _write_csv, "jsonl": _write_jsonl}
