"""The spool file of a conversion: every batch kept once between the two passes.

Every output needs the union of the columns before its first row, so the first pass reads
each input once into a spool file and the second writes from it. The spool holds
length-prefixed blobs: for Parquet Arrow IPC streams of runs of batches, else the batches'
lists of str and None, marshalled.
"""

from __future__ import annotations

import marshal
from collections.abc import Callable, Iterator, Sequence
from typing import IO, TYPE_CHECKING, Any, SupportsIndex

from . import writers
from .reading import SizedBatch, import_pyarrow, iter_batches, native_batches

if TYPE_CHECKING:
    from .inputs import XmlSource
    from .convert import Progress

__all__ = ["spool_batches", "spooled_lists", "spooled_arrow"]


def spool_batches(
    sources: Sequence[XmlSource],
    batch_rows: int | SupportsIndex,
    spool: IO[bytes],
    progress: Progress | None,
    options: dict[str, Any],
    arrow: bool = False,
    watch: Callable[[XmlSource, Any], None] | None = None,
) -> tuple[list[str], int]:
    """First pass: parse every input once, keep the batches in ``spool`` and learn the
    union of the columns, which every output format needs before its first row. With
    ``arrow`` (for Parquet) the native reader's Arrow batches are kept as they are, so that
    no value becomes a Python object (see _ArrowRuns); else the batches' lists. ``watch``,
    if given, sees each Arrow batch with its input before it is kept."""
    union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
    total = 0

    def keep(blob: Any) -> None:
        if blob is not None:
            spool.write(len(blob).to_bytes(8, "little"))
            spool.write(blob)

    runs = _ArrowRuns(import_pyarrow()) if arrow else None
    for source in sources:
        if runs is not None:
            batches: Iterator[tuple[list[str], int, Any]] = (
                (batch.schema.names, batch.num_rows, runs.add(batch))
                for batch in _watched(native_batches(source, batch_rows, options), source, watch)
            )
        else:
            batches = (
                (batch.names, batch.num_rows, marshal.dumps(tuple(batch)))
                for batch in iter_batches(source, batch_rows, **options)
            )
        for names, rows, blob in batches:
            keep(blob)
            union.update(dict.fromkeys(names))
            total += rows
            if progress:
                progress("read", rows)
    if runs is not None:
        keep(runs.finish())
    spool.seek(0)
    return list(union), total


def _watched(batches: Iterator[Any], source: XmlSource, watch: Callable[[XmlSource, Any], None] | None) -> Iterator[Any]:
    for batch in batches:
        if watch is not None:
            watch(source, batch)
        yield batch


class _ArrowRuns:
    """Consecutive Arrow batches kept together up to ROW_GROUP_ROWS rows (or the batch that
    passes them), as one Arrow IPC stream of the union of their columns, so that the second
    pass aligns and writes runs, not batches; a run of many small batches is made one chunk."""

    _COMBINE_FROM = 16  # batches in a run

    def __init__(self, pa: Any) -> None:
        self._pa = pa
        self._batches: list[Any] = []
        self._rows = 0

    def add(self, batch: Any) -> Any:
        """Takes ``batch``; returns the stream of the run it ends, or None."""
        done = self.finish() if self._rows >= writers.ROW_GROUP_ROWS else None
        self._batches.append(batch)
        self._rows += batch.num_rows
        return done

    def finish(self) -> Any:
        """The stream of the run being gathered (None if there is none), which then ends."""
        if not self._batches:
            return None
        pa = self._pa
        batches, self._batches, self._rows = self._batches, [], 0
        # Columns in first-occurrence order; null where a batch lacks one.
        table = pa.concat_tables([pa.Table.from_batches([b]) for b in batches], promote_options="permissive")
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            if table.num_columns == 0:  # a table without columns has no batches to hold its rows
                for batch in batches:
                    writer.write_batch(batch)
            else:
                writer.write_table(table.combine_chunks() if len(batches) >= self._COMBINE_FROM else table)
        return sink.getvalue()


def _spooled_blobs(spool: IO[bytes]) -> Iterator[bytes]:
    # Length-prefixed blobs: marshal.load on a file object reads in tiny pieces.
    while header := spool.read(8):
        yield spool.read(int.from_bytes(header, "little"))


def spooled_lists(spool: IO[bytes]) -> Iterator[SizedBatch]:
    for blob in _spooled_blobs(spool):
        names, columns, n = marshal.loads(blob)
        yield SizedBatch(names, columns, n)


def spooled_arrow(pa: Any, spool: IO[bytes]) -> Iterator[Any]:
    for blob in _spooled_blobs(spool):
        yield pa.ipc.open_stream(blob).read_all()
