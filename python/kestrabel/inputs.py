"""Opening the inputs of the XML reader: files, ``-`` for standard input, pipes, FIFOs and
compressed files.

The reader opens a path and reads it to the end, once. A regular uncompressed file is
handed to it as it is. Anything else is read here, once, on a thread that writes the
(decompressed) bytes into a pipe, and the reader opens that pipe as ``/dev/fd/N``:

- standard input and FIFOs can be read only once, so they are never opened twice;
- compressed files are recognised by their first bytes, not by their names (gzip, bzip2
  and xz with the standard library, zstd with the ``zstandard`` package).

Opening checks what can be checked before any work: a missing file raises
``FileNotFoundError``, a folder ``IsADirectoryError``, an unreadable file ``PermissionError``,
each with the usual errno and file name.
"""

from __future__ import annotations

import errno
import glob
import io
import os
import stat
import threading
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
TYPE_CHECKING = False  # typing is not imported at start-up
if TYPE_CHECKING:
    from typing import IO, Any

__all__ = ["STDIN", "STDIN_NAME", "XmlSource", "open_source", "expand_paths", "file_compression"]

STDIN = "-"
"""The name that means standard input."""
STDIN_NAME = "<stdin>"
"""What messages call standard input."""

_CHUNK = 1 << 20
_JOIN_SECONDS = 5.0

# Magic bytes of the compressed formats that are read (zstd's frame magic, little-endian).
_MAGIC = (
    (b"\x1f\x8b", "gzip"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
)
_MAGIC_BYTES = 6


def _compression_of(head: bytes) -> str | None:
    for magic, name in _MAGIC:
        if head.startswith(magic):
            return name
    # "BZh" and the block size digit
    if len(head) >= 4 and head.startswith(b"BZh") and head[3:4] in b"123456789":
        return "bzip2"
    return None


def file_compression(path: str | os.PathLike[str]) -> str | None:
    """The compression of the file ``path`` as its first bytes tell it (gzip, bzip2, xz or
    zstd), or None."""
    with open(path, "rb") as f:
        return _compression_of(f.read(_MAGIC_BYTES))


def _decompressor(compression: str, raw: IO[bytes]) -> IO[bytes]:
    if compression == "gzip":
        import gzip

        return gzip.GzipFile(fileobj=raw, mode="rb")  # type: ignore[return-value]
    if compression == "bzip2":
        import bz2

        return bz2.BZ2File(raw, mode="rb")
    if compression == "xz":
        import lzma

        return lzma.LZMAFile(raw, mode="rb")
    import zstandard

    from .zstd_frames import FrameCheck

    # The check raises where the input ends inside a frame; the reader would just stop there.
    reader: IO[bytes] = zstandard.ZstdDecompressor().stream_reader(FrameCheck(raw), read_across_frames=True)
    return reader


def _check_decompressor(compression: str, name: str) -> None:
    if compression == "zstd":
        try:
            import zstandard  # noqa: F401
        except ImportError as exc:
            raise ImportError(
                f"'{name}' is zstd-compressed; reading it needs the zstandard package: "
                "pip install 'kestrabel_kernels[zstd]'"
            ) from exc


def expand_paths(patterns: Iterable[str | os.PathLike[str]]) -> list[str]:
    """The file names that ``patterns`` stand for, in order: ``~`` expanded, and a pattern
    with ``*``, ``?`` or ``[`` that names no existing file replaced by the files it matches,
    sorted. A pattern that matches nothing is kept, so that opening it reports the error."""
    paths: list[str] = []
    for pattern in patterns:
        text = os.fspath(pattern)
        if text == STDIN:
            paths.append(text)
            continue
        text = os.path.expanduser(text)
        if glob.has_magic(text) and not os.path.lexists(text):
            matches = sorted(glob.glob(text))
            if matches:
                paths.extend(matches)
                continue
        paths.append(text)
    return paths


class _CountingReader(io.RawIOBase):
    """The raw bytes of a file descriptor, after a few bytes already read from it, counting
    what the decompressor consumes (the progress of a compressed input)."""

    def __init__(self, fd: int, prefix: bytes, on_bytes: Callable[[int], None] | None) -> None:
        super().__init__()
        self._fd = fd
        self._file = io.FileIO(fd, "rb", closefd=False)
        self._prefix = prefix
        self._on_bytes = on_bytes

    def readable(self) -> bool:
        return True

    def close_fd(self) -> None:
        self._file.close()
        os.close(self._fd)

    def readinto(self, buffer: Any) -> int:
        if self._prefix:
            n = min(len(buffer), len(self._prefix))
            buffer[:n] = self._prefix[:n]
            self._prefix = self._prefix[n:]
        else:
            n = self._file.readinto(buffer) or 0
        if n and self._on_bytes is not None:
            self._on_bytes(n)
        return n


def _pipe() -> tuple[int, int]:
    r, w = os.pipe()
    try:  # a larger pipe (Linux) means fewer switches between the pump and the reader
        import fcntl

        fcntl.fcntl(w, getattr(fcntl, "F_SETPIPE_SZ", 1031), _CHUNK)
    except (ImportError, OSError):
        pass
    return r, w


def _write_all(fd: int, data: memoryview) -> None:
    while data:
        data = data[os.write(fd, data) :]


class _Pump(threading.Thread):
    """Reads the source (decompressing it if need be) and writes it into the pipes the
    readers open."""

    def __init__(self, source: _CountingReader, compression: str | None, sinks: list[int]) -> None:
        super().__init__(name="kestrabel-input", daemon=True)
        self._source = source
        self._compression = compression
        self._sinks = sinks  # the first is the main reader's; the others may go away early
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            stream: IO[bytes] = (
                _decompressor(self._compression, io.BufferedReader(self._source, _CHUNK))
                if self._compression
                else self._source  # type: ignore[assignment]
            )
            while self._sinks:
                chunk = stream.read(_CHUNK)
                if not chunk:
                    break
                view = memoryview(chunk)
                for fd in list(self._sinks):
                    try:
                        _write_all(fd, view)
                    except BrokenPipeError:
                        if fd == self._sinks[0]:  # the main reader stopped: nobody needs the rest
                            return
                        self._sinks.remove(fd)
                        os.close(fd)
        except BaseException as exc:  # handed to the reading thread by XmlSource.check
            self.error = exc
        finally:
            for fd in self._sinks:
                os.close(fd)
            self._sinks = []
            self._source.close_fd()


class _SideCount(threading.Thread):
    """Counts the records of a second copy of a piped input, for the one case where the
    main reader's batches do not tell their size (records without fields)."""

    def __init__(self, read_fd: int, name: str) -> None:
        super().__init__(name="kestrabel-count", daemon=True)
        self._fd = read_fd
        self._name = name
        self.count: int | None = None
        self.input_end: int | None = None
        self.error: BaseException | None = None

    def close_unstarted(self) -> None:
        os.close(self._fd)

    def run(self) -> None:
        from . import _native

        try:
            self.count, self.input_end = _native.count_records(f"/dev/fd/{self._fd}", name=self._name)
        except BaseException as exc:
            self.error = exc
        finally:
            os.close(self._fd)


class XmlSource:
    """One opened input. ``path`` is what the reader opens (the file itself, or a pipe
    that a thread fills), ``name`` what messages call it.

    ``regular`` says that ``path`` is the file itself, which can be read more than once;
    ``size`` is the size in bytes of the file read (the compressed size of a compressed
    file), None for pipes and devices; ``compression`` names the compression or is None.
    ``stat`` is the opened file's status (device and inode tell an output that is the
    input). Use it as a context manager, or call ``close``: the reader's iterator must be
    gone by then.
    """

    def __init__(
        self,
        name: str,
        fd: int,
        status: os.stat_result,
        *,
        on_bytes: Callable[[int], None] | None = None,
        side_count: bool = True,
    ) -> None:
        self.name = name
        self.stat = status
        self._fd: int | None = fd
        self._pump: _Pump | None = None
        self._side: _SideCount | None = None
        self._read_fds: list[int] = []
        self._closed = False
        self._taken = False  # a reader opened ``path``: from then on only the side count sees all of it
        # Where the reader found the input to end (see kestrabel._native.ArrowBatchIter.input_end);
        # None until it has read to the end.
        self.input_end: int | None = None
        regular = stat.S_ISREG(status.st_mode)
        if regular:
            head = os.pread(fd, _MAGIC_BYTES, 0)
        else:
            head = b""
            while len(head) < _MAGIC_BYTES and (more := os.read(fd, _MAGIC_BYTES - len(head))):
                head += more
        self.compression = _compression_of(head)
        if self.compression:
            _check_decompressor(self.compression, name)
        self.size: int | None = status.st_size if regular else None
        self.regular = regular and self.compression is None
        if self.regular:
            self.path = f"/dev/fd/{fd}" if name == STDIN_NAME else name
            return
        sinks: list[int] = []
        try:
            main_r, main_w = _pipe()
            self._read_fds.append(main_r)
            sinks.append(main_w)
            if side_count:
                side_r, side_w = _pipe()
                sinks.append(side_w)
                self._side = _SideCount(side_r, name)
            self._pump = _Pump(_CountingReader(fd, b"" if regular else head, on_bytes), self.compression, sinks)
        except BaseException:
            for other in sinks:
                os.close(other)
            if self._side is not None:
                self._side.close_unstarted()
            self._fd = None  # open_source closes it
            self.close()
            raise
        self.path = f"/dev/fd/{main_r}"
        self._fd = None  # the pump reads it from now on, and closes it
        self._pump.start()
        if self._side is not None:
            self._side.start()

    def count_records(self) -> int:
        """The number of records of the whole input (see ``count_xml_records``). A regular
        file is counted again. A piped input that a reader has taken (see ``reading``) was
        counted on the side while it was read, so this waits for the end of the input; one
        that no reader has taken is counted here, which reads it to its end."""
        if self.regular or not self._taken:
            from . import _native

            with self.reading():
                count, self.input_end = _native.count_records(self.path, name=self.name)
            return count
        if self._side is None:
            raise RuntimeError(f"'{self.name}' was opened without a record count on the side")
        self._side.join()
        self.check()
        if self._side.error is not None:
            raise self.translate(self._side.error) from None
        assert self._side.count is not None
        self.input_end = self._side.input_end
        return self._side.count

    def check(self) -> None:
        """Raises what went wrong while reading or decompressing the input, if anything."""
        error = self._pump.error if self._pump is not None else None
        if error is None:
            return
        if isinstance(error, OSError) and not isinstance(error, BrokenPipeError) and error.errno is not None:
            raise OSError(error.errno, error.strerror, self.name) from None
        what = f"{self.compression}-compressed " if self.compression else ""
        raise ValueError(f"cannot read the {what}input '{self.name}': {error}") from None

    def translate(self, exc: BaseException) -> BaseException:
        """The reader's error as the caller should see it: a failure of the thread that
        feeds the reader comes first, since it explains the reader's (the reader's own
        messages name the input, as ``name`` is handed to it).

        Corrupt compressed data can decompress into bad XML long before the decompressor
        can tell (gzip checks its CRC at the end), so after an XML fault in a compressed
        input the rest of it is decompressed, and the decompressor's verdict taken."""
        if isinstance(exc, ValueError) and self.compression is not None and self._pump is not None:
            self._drain()
        if self._pump is not None and self._pump.error is not None:
            self._pump.join()
            try:
                self.check()
            except (ValueError, OSError) as fed:
                return fed
        return exc

    def _drain(self) -> None:
        """Reads the main pipe to its end, once its reader has stopped, so that the feeding
        thread reaches the end of the input; then waits for that thread."""
        assert self._pump is not None
        while os.read(self._read_fds[0], _CHUNK):
            pass
        self._pump.join()

    @contextmanager
    def reading(self) -> Iterator[None]:
        """Runs the reader, which opens ``path`` inside: its errors come out translated, and
        once it is done an error of the feeding thread is raised even if the reader saw
        only an early end."""
        self._taken = True
        try:
            yield
        except (ValueError, OSError) as exc:
            translated = self.translate(exc)
            if translated is exc:
                raise
            raise translated from None
        if self._pump is not None:
            self._pump.join()
        self.check()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        # The reader's own descriptor is gone; closing ours lets a feeding thread that
        # still writes see a broken pipe and stop.
        for fd in self._read_fds:
            os.close(fd)
        if self._pump is not None and self._pump.ident is not None:
            # A pump blocked reading a source that sends nothing more (a terminal) is left
            # to end with the process; it owns the source's descriptor.
            self._pump.join(_JOIN_SECONDS)
        if self._side is not None and self._side.ident is not None:
            self._side.join(_JOIN_SECONDS)
        if self._fd is not None:
            os.close(self._fd)

    def __enter__(self) -> XmlSource:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<XmlSource {self.name!r} path={self.path!r} compression={self.compression}>"


def open_source(
    path: str | os.PathLike[str],
    *,
    on_bytes: Callable[[int], None] | None = None,
    side_count: bool = True,
) -> XmlSource:
    """Opens ``path`` (``-`` is standard input, ``~`` is expanded) for the reader.

    ``on_bytes``, if given, is called on another thread with the number of bytes of each
    piece read from a piped or compressed input (compressed bytes for a compressed file);
    a regular file, which the reader reads itself, gives no calls.
    ``side_count`` counts the records of a piped input on the side (see
    ``XmlSource.count_records``).
    """
    text = os.fspath(path)
    if text == STDIN:
        fd = os.dup(0)
        name = STDIN_NAME
    else:
        name = os.path.expanduser(text)
        fd = os.open(name, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        status = os.fstat(fd)
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        return XmlSource(name, fd, status, on_bytes=on_bytes, side_count=side_count)
    except BaseException:
        os.close(fd)
        raise
