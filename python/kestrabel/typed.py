"""Typed tables: the reader's string columns converted as ``dtype=`` and ``infer_types=`` ask.

``type_table`` converts a whole table: the columns asked for by name or by one type for
all, and, with inference, every other column into the narrowest type that holds all its
present values (``kestrabel.inference``). A reader that sees its input in pieces (a
conversion's two passes, ranges read apart, Dask's partitions) gathers the evidence of
every piece with ``table_evidence``, decides once with ``decisions`` and converts each
piece with those decisions. Inference counts the forms of each column's values in one
native pass and casts in Arrow's kernels, on threads where asked.
"""

from __future__ import annotations

import bisect
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from .casting import BadValue, bad_value_error, convert_array
from .dtypes import ColumnType, TypeRequest
from .inference import Evidence, decide, table_evidence as evidence

__all__ = [
    "Decisions",
    "SourceNames",
    "PieceTypes",
    "type_table",
    "table_evidence",
    "merge_evidence",
    "decisions",
    "typed_schema",
    "aligned",
    "Evidence",
]

Decisions = dict[str, "ColumnType | None"]
"""The inferred type of each column (None: it stays a string)."""


class SourceNames:
    """The name of the input that a row of a table came from: ``starts`` are the first rows
    of the inputs, in order, ``names`` their names."""

    def __init__(self, starts: Sequence[int] = (0,), names: Sequence[str] = ("",)) -> None:
        self.starts = list(starts)
        self.names = list(names)

    def add(self, start: int, name: str) -> None:
        if self.names and self.names[-1] == name and self.starts[-1] <= start:
            return
        self.starts.append(start)
        self.names.append(name)

    def of(self, row: int) -> str:
        return self.names[max(bisect.bisect_right(self.starts, row) - 1, 0)]

    @classmethod
    def one(cls, name: str) -> SourceNames:
        return cls([0], [name])


def _string_like(pa: Any, kind: Any) -> bool:
    return bool(pa.types.is_string(kind) or pa.types.is_large_string(kind))


def table_evidence(pa: Any, table: Any, request: TypeRequest) -> dict[str, Evidence]:
    """The evidence of each inferred column of ``table`` (one batch or piece), on this thread."""
    return evidence(pa, table, _inferred_names(pa, table, request))[0]


def _inferred_names(pa: Any, table: Any, request: TypeRequest) -> list[str]:
    return [name for name, column in zip(table.column_names, table.columns)
            if request.inferred(name) and _string_like(pa, column.type)]


def merge_evidence(total: dict[str, Evidence], found: dict[str, Evidence]) -> None:
    for name, seen in found.items():
        total[name] = total[name].merge(seen) if name in total else seen


def decisions(pa: Any, found: dict[str, Evidence]) -> Decisions:
    return {name: decide(pa, seen) for name, seen in found.items()}


def typed_schema(pa: Any, names: Sequence[str], request: TypeRequest | None, decided: Decisions | None = None) -> Any:
    """The schema of a typed table with the columns ``names``."""
    fields = []
    for name in names:
        ctype = _target(request, decided, name) if request is not None else None
        fields.append(pa.field(name, pa.string() if ctype is None else ctype.arrow))
    return pa.schema(fields)


def _target(request: TypeRequest, decided: Decisions | None, name: str) -> ColumnType | None:
    explicit = request.explicit(name)
    if explicit is not None or not request.infer or decided is None:
        return explicit
    return decided.get(name)


def type_table(
    pa: Any, table: Any, request: TypeRequest, source: str | SourceNames, threads: bool = False,
    decided: Decisions | None = None, first_row: int = 0,
) -> Any:
    """``table`` with its columns converted. Inferred columns take their type from
    ``decided`` where given, else from this table's own values. A value that does not fit
    raises the ValueError of ``bad_value_error`` for the first such value of the first
    such column; ``first_row`` is the row of the table's first row in its input, for
    ``source``'s names. ``threads``: the inference runs on Arrow's threads."""
    names = table.column_names
    kept: dict[tuple[str, Any], Any] = {}
    if decided is None and request.infer:
        found, kept = evidence(pa, table, _inferred_names(pa, table, request), threads=threads, keep=True)
        decided = decisions(pa, found)
    new_columns = list(table.columns)
    changed = False
    for i, name in enumerate(names):
        ctype = _target(request, decided, name)
        # A dictionary column is typed already: the path column, or one made a category before.
        if ctype is None or pa.types.is_dictionary(new_columns[i].type) or not _needs(pa, new_columns[i].type, ctype):
            continue
        changed = True
        if ctype.checked and (name, ctype.arrow) in kept:
            new_columns[i] = kept[name, ctype.arrow]
        else:
            new_columns[i] = _converted(pa, new_columns[i], ctype, name, source, first_row)
    return pa.Table.from_arrays(new_columns, names=names) if changed else table


def _converted(pa: Any, column: Any, ctype: ColumnType, name: str, source: str | SourceNames, first_row: int) -> Any:
    chunks = []
    row = first_row
    for chunk in column.chunks:
        try:
            chunks.append(convert_array(pa, chunk, ctype))
        except BadValue as fault:
            at = row + fault.row
            raise bad_value_error(source.of(at) if isinstance(source, SourceNames) else source, name, fault, ctype) from None
        row += len(chunk)
    return pa.chunked_array(chunks, type=chunks[0].type if chunks else ctype.arrow)


def _needs(pa: Any, kind: Any, ctype: ColumnType) -> bool:
    if not ctype.nullable:
        return True
    # read_pandas reads large_string columns where pandas holds those; "string" keeps them.
    return bool(kind != ctype.arrow and not (ctype.arrow == pa.string() and pa.types.is_large_string(kind)))


def aligned(pa: Any, table: Any, union: Sequence[str]) -> Any:
    """``table`` with the columns ``union`` in order, a string column of nulls for each it lacks."""
    if not union or table.column_names == list(union):
        return table
    have = set(table.column_names)
    columns = [table[name] if name in have else pa.nulls(table.num_rows, pa.string()) for name in union]
    return pa.Table.from_arrays(columns, names=list(union))


class PieceTypes:
    """Types over an input read in pieces (batches, ranges): the evidence of every piece is
    gathered as it is read (``watch``, ``add``), decided once, and then each piece is
    converted (``typed``) with the columns of the union in order."""

    def __init__(self, pa: Any, request: TypeRequest) -> None:
        self.pa = pa
        self.request = request
        self.found: dict[str, Evidence] = {}
        self.sources = SourceNames([], [])
        self.rows = 0
        self._decided: Decisions | None = None

    def watch(self, source: Any, batch: Any) -> None:
        """Sees one batch of the input ``source`` (an XmlSource) in reading order."""
        table = self.pa.Table.from_batches([batch])
        self.add(source.name, table.num_rows, table_evidence(self.pa, table, self.request) if self.request.infer else {})

    def add(self, name: str, rows: int, found: dict[str, Evidence]) -> None:
        """Takes the next ``rows`` rows, of the input ``name``, with their evidence."""
        self.sources.add(self.rows, name)
        merge_evidence(self.found, found)
        self.rows += rows

    @property
    def decided(self) -> Decisions:
        if self._decided is None:
            self._decided = decisions(self.pa, self.found)
        return self._decided

    def schema(self, union: Sequence[str]) -> Any:
        return typed_schema(self.pa, union, self.request, self.decided)

    def typed(self, tables: Iterable[Any], union: Sequence[str]) -> Iterator[Any]:
        """The tables, in reading order, with the columns of ``union`` converted."""
        pa = self.pa
        row = 0
        for table in tables:
            table = aligned(pa, table, union)
            yield type_table(pa, table, self.request, self.sources, decided=self.decided, first_row=row)
            row += table.num_rows
