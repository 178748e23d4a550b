"""What is in an XML file, before choosing ``record=``: ``inspect`` and the tree it prints.

The tree of local names comes from one native walk over the file (``kestrabel._native.
element_tree``, at about the record count's speed). For the root (whose children are the
default records) and for each local name that repeats under one parent (one that could be a
record), the file is then read as ``record=`` (and ``attributes=True``) would read it, for the
number of records and their columns with how many records have each.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, NamedTuple

from . import _native
from .inputs import rereadable
from .reading import Source, import_pyarrow, opened, read_arrow

if TYPE_CHECKING:
    import pyarrow

__all__ = ["Element", "inspect", "element_rows", "render_tree"]

DEFAULT_COLUMNS = 10


class Element(NamedTuple):
    """One path of local names in the file (see ``inspect``)."""

    path: str
    name: str
    depth: int
    count: int
    repeats: bool
    attributes: int
    text: int
    records: int | None
    columns: list[tuple[str, int]] | None
    attribute_columns: list[tuple[str, int]] | None


def _columns(path: Source, record: str | None, attributes: bool, limit: int,
             storage_options: dict[str, Any] | None) -> tuple[int, list[tuple[str, int]]]:
    """The records that ``record=`` gives and their first ``limit`` columns, with how many
    records have a value in each."""
    with warnings.catch_warnings():  # what a read would warn of is what the tree shows
        warnings.simplefilter("ignore", UserWarning)
        table = read_arrow(path, record=record, attributes=attributes, storage_options=storage_options)
    counts = [(name, table.num_rows - column.null_count) for name, column in zip(table.column_names, table.columns)]
    return table.num_rows, counts[:limit]


def element_rows(path: Source, *, columns: int = DEFAULT_COLUMNS,
                 storage_options: dict[str, Any] | None = None) -> list[Element]:
    """The elements of ``path`` as ``inspect`` gives them, one ``Element`` per path."""
    with opened(path, storage_options) as source, source.reading():
        nodes = _native.element_tree(source.path, name=source.name)
    paths: list[str] = []
    for parent, _, name, *_ in nodes:
        paths.append(name if parent < 0 else f"{paths[parent]}/{name}")
    # A local name is a record candidate once, where it first stands outermost.
    candidates: dict[str, int] = {}
    for i, (parent, depth, name, _, most, _, _) in enumerate(nodes):
        if most > 1 and depth > 1 and name not in candidates:
            candidates[name] = i
    rows = []
    for i, (parent, depth, name, count, most, with_attributes, with_text) in enumerate(nodes):
        records = found = found_attributes = None
        if rereadable(path) and (i in candidates.values() or (depth == 1 and parent < 0)):
            record = None if depth == 1 else name
            records, found = _columns(path, record, False, columns, storage_options)
            _, found_attributes = _columns(path, record, True, columns, storage_options)
        rows.append(Element(paths[i], name, depth, count, most > 1, with_attributes, with_text, records, found,
                            found_attributes))
    return rows


def inspect(path: Source, *, columns: int = DEFAULT_COLUMNS,
            storage_options: dict[str, Any] | None = None) -> pyarrow.Table:
    """The elements of the XML file ``path`` as a pyarrow Table, one row per path of local
    names from the root, in the order the paths first occur:

    - ``path`` (``catalog/item/name``), ``name``, ``depth`` (1 for the root);
    - ``count``: the elements at that path; ``repeats``: whether one parent holds more than
      one of them; ``attributes`` and ``text``: how many carry attributes (other than
      namespace declarations) and text of their own;
    - for the root and for the first path of each local name that repeats (what
      ``record=NAME`` could choose): ``records``, the records ``read_arrow`` gives (the
      root's children for the root, the outermost elements of the name otherwise), and
      ``columns`` and ``attribute_columns``, the first ``columns`` columns it gives without
      and with ``attributes=True``, each with the number of records that have a value there
      (null elsewhere, and for inputs that cannot be read twice: standard input, pipes, file
      objects).

    ``path`` and ``storage_options`` as for ``read_arrow``."""
    pa = import_pyarrow()
    rows = element_rows(path, columns=columns, storage_options=storage_options)
    pairs = pa.list_(pa.struct([("name", pa.string()), ("records", pa.int64())]))
    schema = pa.schema([("path", pa.string()), ("name", pa.string()), ("depth", pa.int32()), ("count", pa.int64()),
                        ("repeats", pa.bool_()), ("attributes", pa.int64()), ("text", pa.int64()),
                        ("records", pa.int64()), ("columns", pairs), ("attribute_columns", pairs)])

    def listed(found: list[tuple[str, int]] | None) -> list[dict[str, Any]] | None:
        return None if found is None else [{"name": n, "records": k} for n, k in found]

    data = {field: [getattr(row, field) for row in rows] for field in Element._fields}
    data["columns"] = [listed(row.columns) for row in rows]
    data["attribute_columns"] = [listed(row.attribute_columns) for row in rows]
    return pa.table(data, schema=schema)


def _pairs(found: list[tuple[str, int]]) -> str:
    return ", ".join(f"{name} ({count})" for name, count in found) or "none"


def render_tree(rows: list[Element]) -> list[str]:
    """The lines ``kestrabel inspect`` prints for ``rows``."""
    lines = []
    for row in rows:
        marks = [f"{row.count}"] + (["repeats"] if row.repeats else [])
        marks += [f"attributes {row.attributes}"] if row.attributes else []
        marks += [f"text {row.text}"] if row.text else []
        lines.append(f"{'  ' * (row.depth - 1)}{row.name}  {'  '.join(marks)}")
        if row.records is None or row.columns is None or row.attribute_columns is None:
            continue
        indent = "  " * row.depth + "| "
        what = "records (the root's children)" if row.depth == 1 else f"records with --record {row.name}"
        lines.append(f"{indent}{row.records} {what}")
        lines.append(f"{indent}columns: {_pairs(row.columns)}")
        lines.append(f"{indent}with --attributes: {_pairs(row.attribute_columns)}")
    return lines

