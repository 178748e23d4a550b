"""A file cut into byte ranges that are read apart, for reading on several processes.

``byte_ranges`` cuts a file by size, and ``read_range_arrow`` reads the records whose start
tag begins inside one range (the native reader's ``start``/``end`` options): together the
ranges give the rows of one read, in order. Only records chosen by a ``record`` name can
be found from a byte offset.
"""

from __future__ import annotations

import operator
import os
from typing import TYPE_CHECKING, Any, SupportsIndex

from .inputs import compression_of, is_file_object, is_url, open_source
from .reading import arrow_table, import_pyarrow, native_batches

if TYPE_CHECKING:
    import pyarrow

__all__ = ["byte_ranges", "read_range_arrow"]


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


def _utf16(head: bytes) -> bool:
    return head[:2] in (b"\xfe\xff", b"\xff\xfe") or head[:4] in (b"<\x00?\x00", b"\x00<\x00?")


def byte_ranges(path: str | os.PathLike[str], blocksize: int | str, *,
                storage_options: dict[str, Any] | None = None) -> list[tuple[int, int | None]]:
    """``path`` (a path or an fsspec URL, with ``storage_options``) cut into byte ranges of
    ``blocksize`` (``(start, end)``, the last one's end ``None``), for reading apart with a
    ``record`` name: each range gives the records whose start tag begins inside it, and
    together they give the rows of one read, in order. A UTF-16 file is not cut, and a
    compressed one raises ``ValueError``: its bytes are not those of its XML. A start tag
    text inside a comment or CDATA section, or an element of the record's name nested in a
    record, can mislead the cut: it is found by its bytes, not by parsing."""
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


def _range_options(options: dict[str, Any], start: int, end: int | None) -> dict[str, Any]:
    if start == 0 and end is None:
        return options
    if "record" not in options:
        raise ValueError("reading a byte range needs a record name")
    return {**options, "start": start, "end": end}


def read_range_arrow(
    path: str, start: int, end: int | None, batch_rows: int | SupportsIndex, options: dict[str, Any],
    storage_options: dict[str, Any] | None = None,
) -> pyarrow.Table:
    """The records of ``path`` (a path or a URL) whose start tag begins in the range, as one
    Table (the whole file for ``(0, None)``, which needs no record name). A remote range
    is read with ranged reads (``kestrabel.remote``)."""
    pa = import_pyarrow()
    ranged = _range_options(options, start, end)
    if ranged is options or not is_url(path):
        with open_source(path, storage_options=storage_options, side_count=False) as source:
            tables = [pa.Table.from_batches([b]) for b in native_batches(source, batch_rows, ranged)]
        return arrow_table(pa, tables, options)
    from .remote import range_source

    found = range_source(path, start, end, options["record"], storage_options)
    if found is None:
        return arrow_table(pa, [], options)
    source, stream_end = found
    with source:
        ranged = {**options, "start": 0, "end": stream_end}
        return arrow_table(pa, [pa.Table.from_batches([b]) for b in native_batches(source, batch_rows, ranged)],
                           options)
