"""Where converted tables go: regular files written atomically, everything else directly.

- A regular file (new or existing) is written to a hidden temporary file beside it, created
  with ``os.open(O_CREAT | O_EXCL | O_WRONLY, mode)``, and renamed over it only when the
  writing succeeded; an existing file keeps its permission bits.
- A symbolic link writes its target, the link stays.
- ``-`` (standard output), FIFOs and devices are written directly: they cannot be renamed
  over, and replacing them with a regular file would lose them. So are /dev/stdout and
  /dev/fd/N, through the descriptor they name, also when that is a regular file.
- An output that is one of the inputs (the same device and inode) is refused before
  anything is read.
- A name ending in ``.gz``, ``.bz2``, ``.xz`` or ``.zst`` is compressed in that format
  (``.csv.gz``, ``.jsonl.zst``); zstd needs the ``zstandard`` package.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
import tempfile
from collections.abc import Iterable
from typing import IO, Any

__all__ = ["STDOUT", "COMPRESSIONS", "Output", "open_output", "compression_of", "compression_name",
           "strip_compression"]

STDOUT = "-"
"""The name that means standard output."""

_COMPRESSED_SUFFIXES = {".gz": "gzip", ".bz2": "bzip2", ".xz": "xz", ".zst": "zstd"}
COMPRESSIONS = tuple(_COMPRESSED_SUFFIXES.values())
"""The compressions of text outputs, as ``compression_of`` names them."""
# What pandas and the command-line tools also call them.
_ALIASES = {"gz": "gzip", "bz2": "bzip2", "zst": "zstd"}


def compression_of(out: str | os.PathLike[str]) -> str | None:
    """The compression that the name ``out`` asks for (``gzip`` for ``.gz``, ``bzip2``,
    ``xz``, ``zstd`` for ``.zst``), or None."""
    return _COMPRESSED_SUFFIXES.get(os.path.splitext(os.fspath(out))[1].lower())


def compression_name(name: str) -> str:
    """``name`` as ``compression_of`` names compressions (``bz2`` is ``bzip2``); ValueError
    for one that outputs are not written in."""
    known = _ALIASES.get(name, name)
    if known not in COMPRESSIONS:
        raise ValueError(f"unknown compression {name!r} (choose one of {', '.join(COMPRESSIONS)})")
    return known


def _compressor(compression: str, raw: IO[bytes]) -> Any:
    """A binary stream that writes ``raw`` compressed; closing it ends the compressed data
    and leaves ``raw`` open."""
    if compression == "gzip":
        import gzip

        # No name and no time in the header: the same table gives the same bytes.
        return gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0)
    if compression == "bzip2":
        import bz2

        return bz2.BZ2File(raw, mode="wb")
    if compression == "xz":
        import lzma

        return lzma.LZMAFile(raw, mode="wb")
    return _zstandard().ZstdCompressor().stream_writer(raw, closefd=False)


def _zstandard() -> Any:
    try:
        import zstandard
    except ImportError as exc:
        raise ImportError("writing zstd needs the zstandard package, which is not installed: "
                          "pip install zstandard") from exc
    return zstandard


def strip_compression(out: str | os.PathLike[str]) -> str:
    """``out`` without a compression suffix: ``t.csv.gz`` gives ``t.csv``."""
    text = os.fspath(out)
    root, suffix = os.path.splitext(text)
    return root if suffix.lower() in _COMPRESSED_SUFFIXES else text


class _Tell:
    """A binary stream that knows how much was written to it, for writers that ask for the
    position (Parquet's) while the stream itself cannot tell (pipes, devices)."""

    def __init__(self, raw: IO[bytes]) -> None:
        self._raw = raw
        self._position = 0
        self.closed = False

    def write(self, data: Any) -> int:
        n = memoryview(data).nbytes
        self._raw.write(data)
        self._position += n
        return n

    def tell(self) -> int:
        return self._position

    def flush(self) -> None:
        self._raw.flush()

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return False

    def readable(self) -> bool:
        return False

    def close(self) -> None:
        # The underlying stream belongs to the Output.
        self.closed = True


class Output:
    """An output being written: ``file`` is a binary stream (compressed already if the name
    asks for it); ``commit`` makes the result appear, ``abort`` removes a partial one.
    ``name`` is the name as given, for messages."""

    def __init__(self, name: str, raw: IO[bytes], tmp_path: str | None, final_path: str | None, *, own: bool,
                 compression: str | None = None) -> None:
        self.name = name
        self._raw = raw
        self._tmp_path = tmp_path
        self._final_path = final_path
        self._own = own
        self._done = False
        self.compression = compression
        self._compressed: Any = None if compression is None else _compressor(compression, raw)
        self.file: IO[bytes] = _Tell(self._compressed if self._compressed is not None else raw)  # type: ignore[assignment]

    @property
    def pending_paths(self) -> list[str]:
        """The temporary file that becomes the output on ``commit`` (none for a direct one):
        what a helper process removes if this process dies before it could."""
        return [] if self._tmp_path is None else [self._tmp_path]

    @property
    def direct(self) -> bool:
        """True when the output is written in place (standard output, a FIFO, a device)."""
        return self._tmp_path is None

    def commit(self) -> None:
        if self._done:
            return
        self._done = True
        try:
            if self._compressed is not None:
                self._compressed.close()
            self._raw.flush()
            if self._tmp_path is not None:
                os.fsync(self._raw.fileno())
        finally:
            if self._own:
                self._raw.close()
        if self._tmp_path is not None and self._final_path is not None:
            os.replace(self._tmp_path, self._final_path)

    def abort(self) -> None:
        if self._done:
            return
        self._done = True
        try:
            if self._compressed is not None:
                self._compressed.close()  # now, rather than from its finaliser onto a closed file
        except (OSError, ValueError):
            pass
        try:
            if self._own:
                self._raw.close()
        except OSError:
            pass
        if self._tmp_path is not None:
            try:
                os.unlink(self._tmp_path)
            except FileNotFoundError:
                pass

    def __enter__(self) -> Output:
        return self

    def __exit__(self, exc_type: object, *rest: object) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.abort()


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def open_output(out: str | os.PathLike[str], inputs: Iterable[os.stat_result] = (), *,
                compression: str | None = "infer") -> Output:
    """Opens ``out`` for writing (see the module's description); ``inputs`` are the status
    of the opened inputs, none of which the output may be. ``compression`` (one of
    ``COMPRESSIONS``, or None) compresses what is written; ``"infer"`` takes it from the
    name's suffix.

    Raises ``ValueError`` for an output that is an input, ``IsADirectoryError`` for a folder,
    and the ``OSError`` of creating the file otherwise, before anything is written.
    """
    name = os.fspath(out)
    if compression == "infer":
        compression = compression_of(name) if name != STDOUT else None
    if compression == "zstd":
        _zstandard()  # before anything is created
    return _open(name, inputs, compression)


def _open(name: str, inputs: Iterable[os.stat_result], compression: str | None) -> Output:
    if name == STDOUT:
        sys.stdout.flush()  # text printed before comes first
        stream = sys.stdout.buffer
        try:
            current = os.fstat(stream.fileno())
        except (OSError, ValueError):  # no descriptor: a replaced sys.stdout
            pass
        else:
            if not stat.S_ISCHR(current.st_mode):
                _refuse_input(name, current, inputs)
        return Output(name, stream, None, None, own=False, compression=compression)
    path = os.path.expanduser(name)
    try:
        status: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        status = None
    if status is not None:
        if stat.S_ISDIR(status.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        if not stat.S_ISCHR(status.st_mode):
            _refuse_input(name, status, inputs)
        # /dev/stdout, /dev/fd/N and /proc/self/fd/N name an open file of the caller: written
        # in place, even when it is a regular file (a shell's redirection keeps its file).
        fd = _open_fd_of(path)
        if fd is not None or not stat.S_ISREG(status.st_mode):
            if fd is None:  # no O_TRUNC, no O_CREAT: a FIFO or a device as it is
                fd = os.open(path, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
            return Output(name, open(fd, "wb"), None, None, own=True, compression=compression)
    # A symbolic link (or a chain of them) stands for its target, which may not exist yet.
    target = os.path.realpath(path)
    directory, base = os.path.split(target)
    mode = stat.S_IMODE(status.st_mode) if status is not None else 0o666
    flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        tmp_path = os.path.join(directory, f".{base}.{os.urandom(4).hex()}.part")
        try:
            fd = os.open(tmp_path, flags, mode)
            break
        except FileExistsError:
            continue
        except OSError as exc:
            # Name the output, not the temporary file.
            raise OSError(exc.errno, exc.strerror, name) from None
    else:
        raise FileExistsError(errno.EEXIST, "no free temporary name", os.path.join(directory, f".{base}.*.part"))
    try:
        if status is not None:
            # The umask applied to O_CREAT's mode; the existing file's bits are kept exactly.
            if stat.S_IMODE(os.fstat(fd).st_mode) != mode:
                os.fchmod(fd, mode)
            if (status.st_uid, status.st_gid) != (os.getuid(), os.getgid()):
                try:
                    os.fchown(fd, status.st_uid, status.st_gid)
                except OSError:
                    pass  # only the owner or root may hand a file over
        raw = open(fd, "wb")
    except BaseException:
        os.close(fd)
        os.unlink(tmp_path)
        raise
    return Output(name, raw, tmp_path, target, own=True, compression=compression)


_FD_NAMES = {"/dev/stdout": 1, "/dev/stderr": 2}
_FD_PREFIXES = ("/dev/fd/", "/proc/self/fd/")


def _open_fd_of(path: str) -> int | None:
    """A duplicate of the descriptor that ``path`` names (/dev/stdout, /dev/fd/N), or None.
    Writing to it keeps what the caller set up (a shell's >> appends), where opening the
    name again would start a new, truncating, file description."""
    absolute = os.path.abspath(path)
    number = _FD_NAMES.get(absolute)
    for prefix in _FD_PREFIXES:
        if number is None and absolute.startswith(prefix) and absolute[len(prefix):].isdigit():
            number = int(absolute[len(prefix):])
    if number is None:
        return None
    try:
        return os.dup(number)
    except OSError:
        return None


def _refuse_input(name: str, status: os.stat_result, inputs: Iterable[os.stat_result]) -> None:
    if any(_same_file(status, other) for other in inputs):
        raise ValueError(f"the output '{name}' is one of the inputs; choose another name")


def spool_directory(output: Output) -> str | None:
    """Where a conversion keeps its batches before writing: beside a regular output (the
    same file system), the default temporary folder otherwise."""
    if output.direct or output._final_path is None:
        return None
    return os.path.dirname(output._final_path)


def temporary_file(output: Output) -> IO[bytes]:
    return tempfile.TemporaryFile(dir=spool_directory(output))
