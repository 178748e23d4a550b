"""The spool file of a conversion: every batch kept once between the two passes.

Every output needs the union of the columns before its first row, so the first pass reads
each input once into a spool file and the second writes from it. The spool holds
length-prefixed blobs of runs of batches: for Parquet Arrow IPC streams, for CSV and JSON
Lines the batches' cells (``writers.TextRuns``). No value becomes a Python object.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from contextlib import closing
from typing import IO, TYPE_CHECKING, Any, SupportsIndex

from . import writers
from .bad_records import BadRecords
from .path_column import last_name, with_path
from .reading import import_pyarrow, native_batches, reader_batches

if TYPE_CHECKING:
    from .inputs import XmlSource
    from .convert import Progress

__all__ = ["spool_batches", "spooled_blobs", "spooled_arrow"]


def spool_batches(
    sources: Sequence[XmlSource],
    batch_rows: int | SupportsIndex,
    spool: IO[bytes],
    progress: Progress | None,
    options: dict[str, Any],
    fmt: str,
    watch: Callable[[XmlSource, Any], None] | None = None,
    limit: int | None = None,
    delimiter: str | None = None,
    present: set[str] | None = None,
    bad: BadRecords | None = None,
    path_column: str | None = None,
) -> tuple[list[str], int]:
    """First pass: parse every input once, keep the batches in ``spool`` as the writer of
    ``fmt`` takes them and learn the union of the columns, which every output format needs
    before its first row. For Parquet the native reader's Arrow batches are kept in runs as
    they are (see _ArrowRuns), for CSV and JSON Lines as cells (``writers.TextRuns``).
    ``watch``, if given, sees each Arrow batch with its input before it is kept; the
    batches are then kept as Arrow runs whatever the format (typed columns are converted
    from them). With ``limit`` only the first that many records are kept, and reading
    stops once they are. ``delimiter`` is that of CSV cells. ``present``, if given, gets the
    names of the columns that hold a value somewhere (where pyarrow can tell). With
    ``path_column`` every batch ends in that column, its input's name on every row (as
    text for CSV and JSON Lines), and so does the union."""
    union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
    total = 0

    def keep(blob: Any) -> None:
        if blob is not None:
            spool.write(len(blob).to_bytes(8, "little"))
            spool.write(blob)

    arrow = fmt == "parquet" or watch is not None
    runs: Any = _ArrowRuns(import_pyarrow()) if arrow else writers.TextRuns(fmt, delimiter)
    for source in sources:
        if limit is not None and total >= limit:
            break
        batches: Iterator[tuple[Any, list[str]]]
        if arrow:
            found = native_batches(source, batch_rows, options, bad)
            if limit is not None:
                found = _first_rows(found, limit - total)
            batches = ((b, b.schema.names) for b in _labelled(_watched(found, source, watch), source, path_column))
        elif path_column is not None:
            batches = ((b, b.schema.names) for b in _labelled(native_batches(source, batch_rows, options, bad), source,
                                                              path_column, text=True))
        else:  # the native reader's own batches: no pyarrow needed
            batches = ((b, b.column_names) for b in reader_batches(source, batch_rows, options, bad))
        with closing(batches):  # a reader left early closes its input now
            for batch, names in batches:
                rows = batch.num_rows if limit is None else min(batch.num_rows, limit - total)
                keep(runs.add(batch) if rows == batch.num_rows else runs.add(batch, rows))
                if present is not None:
                    _note_present(batch, rows, present)
                union.update(dict.fromkeys(names))
                total += rows
                if progress:
                    progress("read", rows)
                if limit is not None and total >= limit:
                    break
    keep(runs.finish())
    spool.seek(0)
    last_name(union, path_column)
    return list(union), total


def _note_present(batch: Any, rows: int, present: set[str]) -> None:
    """Adds the columns of the first ``rows`` rows of ``batch`` that hold a value to ``present``."""
    try:
        import pyarrow as pa
    except ImportError:
        return
    table = pa.record_batch(batch).slice(0, rows)
    present.update(name for name, column in zip(table.schema.names, table.columns) if column.null_count < rows)


def _first_rows(batches: Iterator[Any], rows: int) -> Iterator[Any]:
    """The first ``rows`` rows of the pyarrow RecordBatches ``batches``; stops reading there."""
    with closing(batches):
        for batch in batches:
            if rows <= 0:
                return
            yield batch if batch.num_rows <= rows else batch.slice(0, rows)
            rows -= batch.num_rows


def _labelled(batches: Iterator[Any], source: XmlSource, path_column: str | None, text: bool = False) -> Iterator[Any]:
    pa = import_pyarrow() if path_column is not None else None
    try:
        for batch in batches:
            yield batch if path_column is None else with_path(pa, batch, path_column, source.name, text=text)
    finally:  # a reader left early closes its input now
        close = getattr(batches, "close", None)
        if close is not None:
            close()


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
        if any(pa.types.is_dictionary(field.type) for field in table.schema):  # the path column of several inputs
            table = table.unify_dictionaries()
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, table.schema) as writer:
            if table.num_columns == 0:  # a table without columns has no batches to hold its rows
                for batch in batches:
                    writer.write_batch(batch)
            else:
                writer.write_table(table.combine_chunks() if len(batches) >= self._COMBINE_FROM else table)
        return sink.getvalue()


def spooled_blobs(spool: IO[bytes]) -> Iterator[bytes]:
    """The blobs of the spool, in the order they were kept."""
    while header := spool.read(8):
        yield spool.read(int.from_bytes(header, "little"))


def spooled_arrow(pa: Any, spool: IO[bytes]) -> Iterator[Any]:
    for blob in spooled_blobs(spool):
        yield pa.ipc.open_stream(blob).read_all()
