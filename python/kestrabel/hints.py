"""Warnings about tables that are probably not what was meant: records that have no fields but
carry attributes (``attributes=True`` was left out), ``columns=`` names that no record has
(a typo), and a ``record=`` that matches no element (with the names that records are without it). The readers issue them as ``UserWarning``; the command prints the same texts on its
warning lines, with its options' names.

Also the values the flattening rules dropped: of repeated names a record keeps the first value
and the last of the rest (under ``{parent}_{name}``), and an element with child elements keeps
no text of its own. Each read tallies what its native readers report (``Losses``) in the order
its parts are taken, so one warning gives the counts of one read through every door.
"""

from __future__ import annotations

import functools
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, ParamSpec, TypeVar

from .inputs import rereadable

__all__ = ["Losses", "lost_values_text", "note_losses", "tallying_losses", "warning_of_losses", "table_hints",
           "warn_about_table", "first_fields", "unmatched_record"]

_FIRST_ROWS = 1000
_RECORD_NAMES = 5  # the names a record= that matches nothing is shown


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
                with tallying_losses():  # the first records read again: not the read's own
                    first = next(batches, None)
            finally:
                batches.close()
    except (ValueError, OSError):  # a hint never fails the read it is about
        return None
    return None if first is None else list(first.column_names)


def unmatched_record(path: Any, record: str, storage_options: dict[str, Any] | None = None) -> list[str] | None:
    """Where ``record`` (a path of local names) matches no element of ``path``: the local names
    of the root's children (the records without ``record=``), most frequent first, at most
    five; None where it matches one, or ``path`` is empty, cannot be read again or be read."""
    if not rereadable(path):
        return None
    from . import _native
    from .reading import opened

    try:
        with opened(path, storage_options) as source, source.reading():
            nodes = _native.element_tree(source.path, name=source.name)
    except (ValueError, OSError):  # a hint never fails the read it is about
        return None
    steps = record.removeprefix("//").split("/")
    paths: list[list[str]] = []
    for parent, _, name, *_ in nodes:
        paths.append([name] if parent < 0 else [*paths[parent], name])
        if paths[-1][-len(steps):] == steps:
            return None
    children = [(count, i, name) for i, (_, depth, name, count, *_) in enumerate(nodes) if depth == 2]
    if not children:
        return None
    return [name for _, _, name in sorted(children, key=lambda c: (-c[0], c[1]))[:_RECORD_NAMES]]


def table_hints(names: Sequence[str], rows: int, present: set[str] | None, options: dict[str, Any], path: Any,
                storage_options: dict[str, Any] | None = None, *, command: bool = False) -> list[str]:
    """The warnings for a table of ``rows`` rows with the columns ``names``, of which those in
    ``present`` hold a value somewhere (None: not known), read from ``path`` with ``options``;
    ``command`` words them with the command's options."""
    attributes = "--attributes" if command else "attributes=True"
    hints = []
    record = options.get("record")
    if not rows and record is not None:
        children = unmatched_record(path, record, storage_options)
        if children:
            option = f"--record '{record}'" if command else f"record={record!r}"
            hints.append(f"{option} matches no element; without it the records are the root's children, "
                         f"of which the most frequent are named {', '.join(children)}")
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


def lost_values_text(overwritten: int, dropped: int, *, command: bool = False) -> str:
    """The warning for a read whose rows lost ``overwritten`` values to later ones of the same
    name and ``dropped`` texts of elements with child elements."""
    record = "--record" if command else "record="
    values = "value" if overwritten == 1 else "values"
    texts = "text" if dropped == 1 else "texts"
    return (f"{overwritten} {values} of repeated names overwritten and {dropped} {texts} of elements with child "
            f"elements dropped: a record keeps the first value of a name and the last of the rest (as "
            f"parent_name), and no text of an element with children; {record} on the repeated element reads "
            "its values as rows")


class Losses:
    """What the flattening rules dropped in one read, as the native readers count it:
    ``[values overwritten, texts dropped]``."""

    def __init__(self) -> None:
        self.counts = [0, 0]

    def add(self, counts: Sequence[int]) -> None:
        self.counts[0] += counts[0]
        self.counts[1] += counts[1]

    def warning(self, *, command: bool = False) -> str | None:
        """The warning's text; None when nothing was lost."""
        return lost_values_text(*self.counts, command=command) if any(self.counts) else None


P = ParamSpec("P")
R = TypeVar("R")
_TALLY: ContextVar[Losses | None] = ContextVar("kestrabel_losses", default=None)


def note_losses(counts: Sequence[int], stacklevel: int = 2) -> None:
    """Adds what one native reader (or one piece read apart) lost to the tally of the read it
    belongs to; outside any (an iterator of batches), warns of it at once."""
    tally = _TALLY.get()
    if tally is not None:
        tally.add(counts)
        return
    alone = Losses()
    alone.add(counts)
    text = alone.warning()
    if text is not None:
        warnings.warn(text, UserWarning, stacklevel=stacklevel + 1)


@contextmanager
def tallying_losses() -> Iterator[Losses]:
    """The tally of the read inside the block, which ``note_losses`` adds to."""
    tally = Losses()
    token = _TALLY.set(tally)
    try:
        yield tally
    finally:
        _TALLY.reset(token)


def warning_of_losses(read: Callable[P, R]) -> Callable[P, R]:
    """``read`` warns once of what it lost, if anything, once it succeeded; inside another
    read so made (``convert_file`` is ``convert_files``) it adds to that one's tally."""

    @functools.wraps(read)
    def tallied(*args: P.args, **kwargs: P.kwargs) -> R:
        if _TALLY.get() is not None:
            return read(*args, **kwargs)
        with tallying_losses() as tally:
            result = read(*args, **kwargs)
        text = tally.warning()
        if text is not None:
            warnings.warn(text, UserWarning, stacklevel=2)
        return result

    return tallied
