"""A file cut into byte ranges that are read apart, for reading on several processes.

``byte_ranges`` cuts a file (a path or an fsspec URL) by size, and ``read_range`` reads the records whose start tag
begins inside one range, in the reading state of the document's first record, and tells how
it handed over: where it began and stopped, in which states. ``checked_ranges`` takes the
ranges' reads in order and keeps each only where the one before handed over to it; another
is read again from where the one before stopped, in its state, so that together the ranges
give exactly the rows and errors of one read. Only records chosen by a ``record`` name are
found from a byte offset.
"""

from __future__ import annotations

import operator
import os
from collections.abc import Callable, Iterable, Iterator
from typing import TYPE_CHECKING, Any, NamedTuple, SupportsIndex

from . import _native
from .inputs import compression_of, is_file_object, is_url, open_source
from .reading import arrow_table, import_pyarrow

if TYPE_CHECKING:
    import pyarrow

__all__ = ["RangeRead", "byte_ranges", "checked_ranges", "read_range", "read_range_arrow"]


_SIZE_UNITS = {"": 1, "b": 1, "kb": 10**3, "mb": 10**6, "gb": 10**9, "kib": 2**10, "mib": 2**20, "gib": 2**30}


def _parse_blocksize(blocksize: int | str) -> int:
    """A block size in bytes, from an int or a text such as ``"256MiB"`` or ``"64MB"``."""
    if isinstance(blocksize, str):
        text = blocksize.strip().lower()
        number = text.rstrip("kmgib")
        unit = text[len(number):]
        try:
            value = int(float(number) * _SIZE_UNITS[unit])
        except (ValueError, KeyError):
            raise ValueError(f"invalid blocksize {blocksize!r} (write it as 256MiB, 64MB or a number of bytes)") from None
    else:
        value = operator.index(blocksize)
    if value < 1:
        raise ValueError(f"blocksize must be at least 1 byte, not {value}")
    return value


def _head(path: str, storage_options: dict[str, Any] | None) -> tuple[bytes, int]:
    """The first bytes of the file at ``path`` (a local path or a URL) and its size."""
    if is_url(path):
        from .remote import url_head

        return url_head(path, storage_options, _HEAD_BYTES)
    with open(path, "rb") as f:
        return f.read(_HEAD_BYTES), os.fstat(f.fileno()).st_size


_HEAD_BYTES = 6


def compression_at(path: str, storage_options: dict[str, Any] | None = None) -> str | None:
    """The compression of the file at ``path`` (a local path or a URL) as its first bytes
    tell it, or None."""
    return compression_of(_head(path if is_url(path) else os.path.expanduser(path), storage_options)[0])


def _utf16(head: bytes) -> bool:
    return head[:2] in (b"\xfe\xff", b"\xff\xfe") or head[:4] in (b"<\x00?\x00", b"\x00<\x00?")


def byte_ranges(path: str | os.PathLike[str], blocksize: int | str, *,
                storage_options: dict[str, Any] | None = None) -> list[tuple[int, int | None]]:
    """``path`` (a path or an fsspec URL, with ``storage_options``) cut into byte ranges of
    ``blocksize`` (``(start, end)``, the last one's end ``None``), for reading apart with a
    ``record`` name: each range gives the records whose start tag begins inside it, and
    together they give the rows of one read, in order. A UTF-16 file is not cut, and a
    compressed one raises ``ValueError``: its bytes are not those of its XML. A cut is found
    by the bytes of the record's start tag; a range whose cut falls on such text where no
    record begins (inside a comment, a CDATA section or an instruction, or an element of the
    record's name nested in a record) does not hand over, and is read again from where the
    range before it stopped (``checked_ranges``)."""
    if is_file_object(path):
        raise TypeError("byte ranges are cut from a path or URL, not from a file object")
    name = os.fspath(path)
    step = _parse_blocksize(blocksize)
    head, size = _head(name if is_url(name) else os.path.expanduser(name), storage_options)
    compression = compression_of(head)
    if compression is not None:
        raise ValueError(f"'{name}' is {compression}-compressed: it cannot be cut into byte ranges of its XML; "
                         "read it whole (without blocksize)")
    if size <= step or _utf16(head):
        return [(0, None)]
    return [(start, start + step if start + step < size else None) for start in range(0, size, step)]


def _range_options(options: dict[str, Any], start: int, end: int | None, after: bytes | None) -> dict[str, Any]:
    if after is not None:
        return {**options, "part_after": after, "part_end": end}
    if start == 0 and end is None:
        return options
    if "record" not in options:
        raise ValueError("reading a byte range needs a record name")
    return {**options, "part_start": start, "part_end": end}


class RangeRead(NamedTuple):
    """What reading one range gave: its rows before ``error`` (None: it read to its end) as a
    Table (or, where they were kept elsewhere, what stands for them), its hand-over
    (``kestrabel._native.ArrowBatchIter.handover``) and where it stopped (``part_stop``:
    None where it read to the end of the input); read with ``skip_bad_records``, the
    messages of the records it left out and their number; and what the flattening rules
    lost in its rows (``ArrowBatchIter.losses``)."""

    table: Any
    error: BaseException | None
    handover: bytes
    stop: int | None
    bad_messages: tuple[str, ...] = ()
    bad_count: int = 0
    lost: tuple[int, int] = (0, 0)


def read_range(
    path: str, start: int, end: int | None, batch_rows: int | SupportsIndex, options: dict[str, Any],
    after: bytes | None = None, storage_options: dict[str, Any] | None = None,
) -> RangeRead:
    """The records of ``path`` (a path or an fsspec URL) whose start tag begins in the
    range, or with ``after`` (the hand-over of the range before, which stopped at ``start``)
    from there, in its state, to ``end``; an error is kept with the rows before it, not
    raised, for ``checked_ranges`` to place. A range of a remote file is read with ranged
    reads (``kestrabel.remote``), never the whole file."""
    reading = _range_options(options, start, end, after)
    if isinstance(path, str) and is_url(path) and reading is not options:
        from .remote import range_piece

        with range_piece(path, start, after, reading, storage_options) as (source, piece_options):
            return _read_source(source, batch_rows, piece_options, options)
    with open_source(path, storage_options=storage_options, side_count=False) as source:
        return _read_source(source, batch_rows, reading, options)


def _read_source(source: Any, batch_rows: int | SupportsIndex, reading: dict[str, Any],
                 options: dict[str, Any]) -> RangeRead:
    pa = import_pyarrow()
    tables: list[Any] = []
    error: BaseException | None = None
    with source.reading(done=False):
        batches: Any = _native.read_batches(source.path, operator.index(batch_rows), name=source.name, **reading)
    try:
        for batch in batches:
            tables.append(pa.Table.from_batches([pa.record_batch(batch)]))
        with source.reading():  # what went wrong feeding the reader
            pass
    except (ValueError, OSError) as exc:
        error = source.translate(exc)
    bad: tuple[tuple[str, ...], int] = ((), 0)
    if reading.get("skip_bad_records"):
        bad = (tuple(batches.take_bad_records()), batches.bad_record_count)
    read = RangeRead(arrow_table(pa, tables, options), error, batches.handover, batches.part_stop, *bad,
                     batches.losses)
    batches = None  # closes the reader's file before the source is closed
    return read


def checked_ranges(
    reads: Iterable[RangeRead], again: Callable[[int, RangeRead], RangeRead],
    empty: Callable[[int, RangeRead], RangeRead] | None = None,
) -> Iterator[RangeRead]:
    """The reads of consecutive ranges, in order, each as one read of the whole file gives
    its rows: a read that did not begin where the one before it stopped, in that state, is
    replaced by ``again(i, previous)``, the range ``i`` read from where the read before it
    stopped. Once a read has reached the end of the input, the later ranges hold nothing:
    each is replaced by ``empty(i, read)`` (by default a Table without rows or columns).
    The first error in the file is raised, after the reads before it."""
    previous: RangeRead | None = None
    for i, read in enumerate(reads):
        if previous is not None and previous.stop is None:
            read = empty(i, read) if empty else RangeRead(read.table.slice(0, 0).select([]), None, previous.handover, None)
        elif previous is not None and not _native.follows(previous.handover, read.handover):
            read = again(i, previous)
        yield read
        if read.error is not None:
            raise read.error
        previous = read


def read_range_arrow(
    path: str, start: int, end: int | None, batch_rows: int | SupportsIndex, options: dict[str, Any],
    after: bytes | None = None, storage_options: dict[str, Any] | None = None,
) -> pyarrow.Table:
    """``read_range``'s table, its error raised."""
    read = read_range(path, start, end, batch_rows, options, after, storage_options)
    if read.error is not None:
        raise read.error
    return read.table
