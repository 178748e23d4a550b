"""The input of each row as a column (``include_path_column=``), as ``dask.dataframe.read_csv`` has it.

The column is a dictionary of strings (pandas ``category``), the last of the table. It is
added to each batch or table as it is read, in Arrow: a dictionary of the input's name and
indices that are all that one entry, so no value of it is made per row in Python. Every
door adds it here and checks here that no record field has its name.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

__all__ = ["DEFAULT_NAME", "OPTION", "path_column_name", "check_no_field", "check_path_column", "with_path",
           "moved_last", "last_name", "with_path_option", "without_option"]

DEFAULT_NAME = "path"

OPTION = "path_column"
"""The key of the column's name in the options a worker process is given with a run."""


def path_column_name(include_path_column: bool | str | None) -> str | None:
    """The name of the path column asked for: ``True`` is ``"path"``, a str names it;
    ``False`` and ``None`` ask for none."""
    if include_path_column is None or include_path_column is False:
        return None
    if include_path_column is True:
        return DEFAULT_NAME
    if not isinstance(include_path_column, str):
        raise TypeError(f"include_path_column must be a bool or a str, not {type(include_path_column).__name__}")
    if not include_path_column:
        raise ValueError("include_path_column must not be an empty name")
    return include_path_column


def check_path_column(name: str | None, options: dict[str, Any], types: Any) -> None:
    """Refuses ``columns=`` or a ``dtype`` mapping that names the path column: its values
    are the inputs' names, never a field's, and it is always a dictionary of strings."""
    if name is None:
        return
    if name in options.get("columns", ()):
        raise ValueError(f"columns lists {name!r}, the name of the path column (include_path_column): "
                         "give the path column another name")
    if types is not None and name in types.columns:
        raise ValueError(f"dtype names {name!r}, the path column (include_path_column), which is always a "
                         "dictionary of strings (pandas category)")


def with_path_option(options: dict[str, Any], name: str | None, types: Any) -> dict[str, Any]:
    """The reader's options with the path column's name (``OPTION``), checked, for the
    conversions and the worker processes they start."""
    check_path_column(name, options, types)
    return options if name is None else {**options, OPTION: name}


def check_no_field(name: str | None, fields: Sequence[str], source: str) -> None:
    """Raises ``ValueError`` where ``fields``, those of the records of ``source``, hold the
    path column's ``name``: the column would hide the field."""
    if name is not None and name in fields:
        raise ValueError(f"the records of '{source}' have a field {name!r}, the name of the path column "
                         "(include_path_column): give the path column another name")


def _column(pa: Any, rows: int, dictionary: Any, index: int) -> Any:
    indices = pa.repeat(pa.scalar(index, pa.int32()), rows)
    return pa.DictionaryArray.from_arrays(indices, dictionary)


def with_path(pa: Any, table: Any, name: str, label: str, dictionary: Sequence[str] | None = None,
              source: str | None = None, text: bool = False) -> Any:
    """``table`` (a Table or RecordBatch) with the column ``name`` last, every row ``label``.
    Its dictionary is ``[label]``, or ``dictionary`` (which holds ``label``) where every
    piece must share one, as Dask's known categories do; ``text`` makes it a plain string
    column, for the writers of text cells. A field ``name`` of the records (of ``source``,
    by default ``label``) raises ``ValueError``."""
    check_no_field(name, table.schema.names, label if source is None else source)
    if text:
        column = pa.repeat(pa.scalar(label, pa.string()), table.num_rows)
    elif dictionary is None:
        column = _column(pa, table.num_rows, pa.array([label], pa.string()), 0)
    else:
        column = _column(pa, table.num_rows, pa.array(list(dictionary), pa.string()), list(dictionary).index(label))
    if isinstance(table, pa.RecordBatch):
        return pa.RecordBatch.from_arrays([*table.columns, column], names=[*table.schema.names, name])
    return table.append_column(name, column)


def moved_last(pa: Any, table: Any, name: str | None) -> Any:
    """``table`` with the column ``name`` moved to its end, where unifying tables that add
    columns after it has left it (no data is copied)."""
    if name is None or name not in table.column_names or table.column_names[-1] == name:
        return table
    order = [column for column in table.column_names if column != name] + [name]
    return table.select(order)


def last_name(names: dict[str, None], name: str | None) -> None:
    """Moves ``name`` to the end of a union of column names, kept in a dict."""
    if name is not None and name in names:
        del names[name]
        names[name] = None


def without_option(options: dict[str, Any]) -> tuple[dict[str, Any], str | None]:
    """The reader's options without the path column's name, and that name (or None)."""
    if OPTION not in options:
        return options, None
    rest = dict(options)
    return rest, rest.pop(OPTION)
