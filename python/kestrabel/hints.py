"""Warnings about tables that are probably not what was meant: records that have no fields but
carry attributes (``attributes=True`` was left out), and ``columns=`` names that no record has
(a typo). The readers issue them as ``UserWarning``; the command prints the same texts on its
warning lines, with its options' names.
"""

from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import Any

from .inputs import rereadable

__all__ = ["table_hints", "warn_about_table", "first_fields"]

_FIRST_ROWS = 1000


def first_fields(path: Any, options: dict[str, Any], storage_options: dict[str, Any] | None = None) -> list[str] | None:
    """The fields of the first records of ``path`` read with ``options``; None where ``path``
    cannot be read again (standard input, pipes, file objects), has no record, or cannot be
    read so (an attribute that does not decode)."""
    if not rereadable(path):
        return None
    from .reading import opened, reader_batches

    try:
        with opened(path, storage_options) as source:
            batches = reader_batches(source, _FIRST_ROWS, options)
            try:
                first = next(batches, None)
            finally:
                batches.close()
    except (ValueError, OSError):  # a hint never fails the read it is about
        return None
    return None if first is None else list(first.column_names)


def table_hints(names: Sequence[str], rows: int, present: set[str] | None, options: dict[str, Any], path: Any,
                storage_options: dict[str, Any] | None = None, *, command: bool = False) -> list[str]:
    """The warnings for a table of ``rows`` rows with the columns ``names``, of which those in
    ``present`` hold a value somewhere (None: not known), read from ``path`` with ``options``;
    ``command`` words them with the command's options."""
    attributes = "--attributes" if command else "attributes=True"
    hints = []
    if rows and not names and not options.get("attributes") and "columns" not in options:
        fields = first_fields(path, {**options, "attributes": True}, storage_options)
        text = f"the {rows} records have no fields (they hold neither elements nor text)"
        if command:
            text += ": the output has no columns"
        if fields:
            hints.append(f"{text}; they carry attributes ({_listed(fields)}): use {attributes}")
        elif fields is None and not rereadable(path):
            hints.append(f"{text}; if they carry attributes, use {attributes}")
        else:
            hints.append(text)
    wanted = options.get("columns")
    if wanted and present is not None and rows:
        missing = [name for name in wanted if name not in present]
        if missing:
            fields = first_fields(path, {k: v for k, v in options.items() if k != "columns"}, storage_options)
            which = "column" if len(missing) == 1 else "columns"
            option = "--columns" if command else "columns="
            text = f"no record has the {which} {', '.join(map(repr, missing))} that {option} names"
            text += ", which is null throughout" if len(missing) == 1 else ", which are null throughout"
            if fields is not None:
                text += f" (the first records' fields: {_listed(fields)})"
            hints.append(text)
    return hints


def _listed(names: Sequence[str], most: int = 8) -> str:
    shown = ", ".join(names[:most])
    return shown + (f", ... ({len(names)} in all)" if len(names) > most else "")


def warn_about_table(table: Any, options: dict[str, Any], path: Any, storage_options: dict[str, Any] | None) -> None:
    """Issues the warnings of ``table_hints`` for a pyarrow Table the readers made."""
    present = {name for name, column in zip(table.column_names, table.columns) if column.null_count < len(column)}
    for text in table_hints(table.column_names, table.num_rows, present, options, path, storage_options):
        warnings.warn(text, UserWarning, stacklevel=3)
