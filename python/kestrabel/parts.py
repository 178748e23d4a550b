"""One read of a regular file, cut into parts read on threads.

Each part is read by the native reader from a record start tag found by ``part_starts``;
a part's records are taken only where the part before it handed over exactly there, in the
same reading state (``follows``), so the parts give the rows of one read.
"""

from __future__ import annotations

import bisect
import threading
from typing import TYPE_CHECKING, Any, NamedTuple

from . import _native
from .hints import note_losses

if TYPE_CHECKING:
    from .bad_records import BadRecords
    from .inputs import XmlSource

__all__ = ["PART_BYTES", "Part", "read_part", "read_in_parts"]

# A file is read in parts on several threads only where each part gets at least this much.
PART_BYTES = 1 << 20


class Part(NamedTuple):
    """What reading one part of a file gave: its tables up to ``error`` (None: it read to
    its end), and its native iterator, which tells where the part stopped and whether
    another part follows it (``part_stop``, ``follows``); None if it could not be opened."""

    tables: list[Any]
    error: Exception | None
    batches: Any
    bad_messages: list[str]  # of the records it left out, if bad records are skipped


def read_part(
    pa: Any, path: str, batch_rows: int, options: dict[str, Any], start: int, end: int | None,
    cancel: threading.Event | None = None, after: Any = None,
) -> Part:
    """One part's tables, from ``start`` or, with ``after``, from where that part stopped
    in its state; once ``cancel`` is set, the part stops after its current batch (its
    result is then not used)."""
    tables: list[Any] = []
    messages: list[str] = []
    where: dict[str, Any] = {"part_after": after} if after is not None else {"part_start": start}
    try:
        batches = _native.read_batches(path, batch_rows, part_end=end, **where, **options)
    except Exception as exc:
        return Part(tables, exc, None, messages)
    error: Exception | None = None
    skipping = options.get("skip_bad_records", False)
    try:
        for batch in batches:
            tables.append(pa.Table.from_batches([pa.record_batch(batch)]))
            if skipping:
                messages += batches.take_bad_records()
            if cancel is not None and cancel.is_set():
                break
    except Exception as exc:
        error = exc
    return Part(tables, error, batches, messages)


def read_in_parts(pa: Any, source: XmlSource, batch_rows: int, options: dict[str, Any],
                  bad: BadRecords | None = None) -> list[Any] | None:
    """The tables of one read of ``source``, read in parts on several threads; None where
    the file is not cut (too small, not a regular file, UTF-16: then it is read in one go).

    Each part past the first begins at a record start tag in the state the reader is in
    at the document's first record, and each stops before the first record start tag at
    or past the next part's beginning. A part's records are taken only once the part
    before it (taken itself) stopped exactly where this one began, in that same reading
    state: so a start tag text in a comment or CDATA section, or a nested element of the
    record's name, cannot mislead the cut. Where the hand-over fails, reading goes on on
    the calling thread from where the part before stopped, in its state. Errors are raised
    as one read raises them: the first one in the file. On any way out (an error raised,
    KeyboardInterrupt) the other parts stop after their current batch. Records left out
    (``bad``) are told in the file's order too."""
    if not source.regular or source.size is None:
        return None
    count = min(pa.cpu_count(), source.size // PART_BYTES)
    if count < 2:
        return None
    size = source.size
    options = {**options, "name": source.name, **(bad.native_options if bad else {})}
    with source.reading():
        path = source.path
        found = _native.part_starts(path, [size * k // count for k in range(1, count)], record=options.get("record"))
        bounds = sorted({0, *(start for start in found if start is not None)})
        if len(bounds) < 2:
            return None
        cancel = threading.Event()

        def part_from(i: int) -> Part:
            end = bounds[i + 1] if i + 1 < len(bounds) else None
            return read_part(pa, path, batch_rows, options, bounds[i], end, cancel)

        import concurrent.futures

        pool = concurrent.futures.ThreadPoolExecutor(min(count, len(bounds)))
        futures: list[concurrent.futures.Future[Part]] = []
        try:
            futures = [pool.submit(part_from, i) for i in range(len(bounds))]
            tables: list[Any] = []
            part = futures[0].result()
            while True:
                tables.extend(part.tables)
                if bad is not None and part.batches is not None:
                    bad.note(part.bad_messages, part.batches.bad_record_count)
                if part.batches is not None:
                    note_losses(part.batches.losses)
                if part.error is not None:
                    raise part.error
                stop = part.batches.part_stop
                if stop is None:
                    source.input_end = part.batches.input_end
                    return tables
                following = bisect.bisect_right(bounds, stop)
                if bounds[following - 1] == stop:
                    candidate = futures[following - 1].result()
                    if candidate.batches is not None and candidate.batches.follows(part.batches):
                        part = candidate
                        continue
                end = bounds[following] if following < len(bounds) else None
                part = read_part(pa, path, batch_rows, options, stop, end, after=part.batches)
        finally:
            cancel.set()
            for future in futures:
                future.cancel()
            pool.shutdown(wait=True)
