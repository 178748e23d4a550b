"""Inputs named by fsspec URLs: ``s3://``, ``gs://``, ``https://``, ``memory://`` and the rest.

fsspec is imported here only, when a URL is given. A URL is opened on its file system (with
the caller's ``storage_options``) and read in pieces into the reader's pipe, like any file
object; a pattern is matched on that file system. A byte range of a remote file is read with
ranged reads, never the whole file: the document's start is read up to its first record for
the state a local range is read in, and the reader is then handed the file's bytes from the
range's first record start tag on, read in that state with the file's offsets, so that the
range hands over (``kestrabel.ranges``) exactly as a local one does.
"""

from __future__ import annotations

import errno
import glob
import os
import re
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from . import _native
from .inputs import XmlSource

__all__ = ["file_system", "open_url", "expand_url", "url_head", "range_piece"]

# The reads of a document's start and of the search for a range's first record are small: both
# usually end within a record's length.
_SEARCH_CHUNK = 1 << 14
_RANGE_CHUNKS = (1 << 14, 1 << 20)  # the reads of a range: about its size, within these bounds


def _fsspec() -> Any:
    try:
        import fsspec
    except ImportError as exc:
        why = "is not installed" if isinstance(exc, ModuleNotFoundError) else f"cannot be imported ({exc})"
        raise ImportError(f"reading URLs needs fsspec, which {why}: pip install fsspec") from exc
    return fsspec


def file_system(url: str, storage_options: dict[str, Any] | None) -> tuple[Any, str]:
    """The fsspec file system of ``url`` and the path on it."""
    fs, path = _fsspec().core.url_to_fs(url, **(storage_options or {}))
    return fs, path


def _is_local(fs: Any) -> bool:
    protocols = (fs.protocol,) if isinstance(fs.protocol, str) else fs.protocol
    return "file" in protocols


def _open(fs: Any, path: str, url: str, **kwargs: Any) -> Any:
    """The file at ``path`` opened for reading; a missing one raises the usual FileNotFoundError."""
    try:
        return fs.open(path, "rb", **kwargs)
    except FileNotFoundError as exc:
        if exc.errno is not None:
            raise
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), url) from None


def open_url(url: str, storage_options: dict[str, Any] | None, *, on_bytes: Any = None,
             side_count: bool = True) -> XmlSource:
    """The input at ``url`` (see ``kestrabel.inputs.open_source``); a ``file://`` URL is the
    local file itself."""
    fs, path = file_system(url, storage_options)
    if _is_local(fs):
        from .inputs import open_source

        return open_source(path, on_bytes=on_bytes, side_count=side_count)
    file = _open(fs, path, url)
    try:
        return XmlSource(url, None, None, file=file, close_file=True, size=getattr(file, "size", None),
                         on_bytes=on_bytes, side_count=side_count)
    except BaseException:
        file.close()
        raise


def expand_url(pattern: str, storage_options: dict[str, Any] | None) -> list[str]:
    """The URLs that ``pattern`` matches on its file system, sorted; ``[pattern]`` if it is no
    pattern or matches nothing (opening it then reports the error)."""
    fs, path = file_system(pattern, storage_options)
    if not glob.has_magic(path):
        return [pattern]
    found = sorted(fs.glob(path))
    return [fs.unstrip_protocol(p) for p in found] or [pattern]


def url_head(url: str, storage_options: dict[str, Any] | None, size: int) -> tuple[bytes, int]:
    """The first ``size`` bytes of the file at ``url`` (fewer if it is shorter) and its size."""
    fs, path = file_system(url, storage_options)
    with _open(fs, path, url) as file:
        head = file.read(size)
    return head, fs.size(path)


def _first_record(fs: Any, path: str, url: str, record: str) -> tuple[bytes, int | None]:
    """The hand-over of the document read up to its first record start tag (by parsing), and
    that tag's offset (None: the document has no such record), reading no further."""
    source = XmlSource(url, None, None, file=_open(fs, path, url, block_size=_SEARCH_CHUNK), close_file=True,
                       side_count=False, chunk=_SEARCH_CHUNK)
    with source, source.reading():
        batches = _native.read_batches(source.path, 1, record=record, part_end=1, name=url)
        for _ in batches:  # stops before the first record: nothing to take
            pass
        found: tuple[bytes, int | None] = (batches.handover, batches.part_stop)
        batches = None
    return found


def _start_tag_after(fs: Any, path: str, url: str, record: str, start: int) -> int | None:
    """The offset of the first ``<record`` or ``<prefix:record`` start tag at or after
    ``start``, found in the bytes (as the local search finds it), reading on from there."""
    pattern = re.compile(rb"<(?:[^ \t\r\n/<>]*:)?" + re.escape(record.encode()) + rb"[ \t\r\n/>]")
    with _open(fs, path, url, block_size=_SEARCH_CHUNK) as file:
        file.seek(start)
        window, base = b"", start
        while True:
            data = file.read(_SEARCH_CHUNK)
            window += data
            found = pattern.search(window)
            if found is not None:
                return base + found.start()
            if not data:
                return None
            keep = window.rfind(b"<")  # a tag name that may go on in the next piece
            keep = len(window) if keep < 0 else keep
            base, window = base + keep, window[keep:]


@contextmanager
def range_piece(url: str, start: int, after: bytes | None, reading: dict[str, Any],
                storage_options: dict[str, Any] | None) -> Iterator[tuple[XmlSource, dict[str, Any]]]:
    """The input to read a byte range of the file at ``url`` from, and the reader's options
    for it (``reading``: those of a local range; ``after``: the hand-over of the range
    before, which stopped at ``start``). The input is the file's bytes from the range's
    first record start tag on (or from where ``after`` stopped), read in the state the
    document's first record is read in (or in ``after``'s): the state a local range is read
    in, with the same offsets."""
    fs, path = file_system(url, storage_options)
    options = {name: value for name, value in reading.items() if name != "part_start"}
    origin = start
    if after is None and start == 0:  # the first range begins with the document: read as a local one is
        options = reading
    elif after is None:
        record = reading["record"]
        probe, first = _first_record(fs, path, url, record)
        if first is None:  # no such record: read as a whole, which gives none
            with open_url(url, storage_options, side_count=False) as source:
                yield source, {**options, "part_end": 1}
            return
        begin = _start_tag_after(fs, path, url, record, max(start, first))
        origin = begin if begin is not None else fs.size(path)
        options.update(part_after=probe, part_start=origin)
    file = _open(fs, path, url)
    try:
        file.seek(origin)
        end = options.get("part_end")
        span = (end if end is not None else getattr(file, "size", None) or origin + _RANGE_CHUNKS[1]) - origin
        source = XmlSource(url, None, None, file=file, close_file=True, side_count=False,
                           chunk=min(max(span, _RANGE_CHUNKS[0]), _RANGE_CHUNKS[1]))
    except BaseException:
        file.close()
        raise
    with source:
        yield source, options if options is reading else {**options, "piece": True}
