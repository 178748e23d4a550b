"""The frame structure of a zstd stream, followed as its compressed bytes are read.

``zstandard``'s stream reader ends quietly where the input stops inside a frame, so a cut
file would read as a shorter document. ``FrameCheck`` stands between the raw file and the
decompressor, follows the frames (RFC 8878: zstd frames made of blocks, and skippable
frames) by their headers alone, and at the end of the input raises ``EOFError`` like the
standard library's decompressors when the last frame is not complete. Bytes that are no
frame are left to the decompressor, which reports them.
"""

from __future__ import annotations

from collections.abc import Callable

TYPE_CHECKING = False  # typing is not imported at start-up
if TYPE_CHECKING:
    from typing import IO

__all__ = ["FrameCheck", "CUT_OFF"]

CUT_OFF = "Compressed file ended before the end-of-stream marker was reached"
"""The text of the EOFError, as gzip, bz2 and lzma word it."""

_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
_SKIPPABLE_MAGIC_END = b"\x2a\x4d\x18"  # after a first byte 0x50 to 0x5f
_FRAME_CONTENT_SIZE_BYTES = (0, 2, 4, 8)
_DICTIONARY_ID_BYTES = (0, 1, 2, 4)
_RLE_BLOCK = 1
_RESERVED_BLOCK = 3


class FrameCheck:
    """A binary stream that reads ``raw`` and follows its frames (see the module)."""

    def __init__(self, raw: IO[bytes]) -> None:
        self._raw = raw
        self._field = bytearray()  # the bytes of the field being gathered
        self._want = 0  # bytes still to gather (or to pass over) before ``_then``
        self._keep = True  # whether those bytes are gathered or passed over
        self._then: Callable[[bytes], None] | None = None  # None: no more frames to follow
        self._checksum = False
        self._last_block = False
        self._frame_start()

    def readable(self) -> bool:
        return True

    def read(self, size: int = -1) -> bytes:
        data = self._raw.read(size)
        if data:
            self._follow(memoryview(data))
        elif not self._complete():
            raise EOFError(CUT_OFF)
        return data

    def _complete(self) -> bool:
        return self._then is None or (self._then == self._magic and not self._field)

    def _follow(self, data: memoryview) -> None:
        at, end = 0, len(data)
        while at < end and self._then is not None:
            step = min(self._want, end - at)
            if self._keep:
                self._field += data[at : at + step]
            at += step
            self._want -= step
            if self._want == 0:
                self._field_done()

    def _expect(self, size: int, then: Callable[[bytes], None], *, keep: bool = True) -> None:
        self._want, self._keep, self._then = size, keep, then
        if size == 0:
            self._field_done()

    def _field_done(self) -> None:
        field, then = bytes(self._field), self._then
        self._field.clear()
        assert then is not None
        then(field)

    def _frame_start(self) -> None:
        self._expect(4, self._magic)

    def _magic(self, field: bytes) -> None:
        if field == _ZSTD_MAGIC:
            self._expect(1, self._descriptor)
        elif 0x50 <= field[0] <= 0x5F and field[1:] == _SKIPPABLE_MAGIC_END:
            self._expect(4, lambda size: self._expect(_little(size), self._frame_end, keep=False))
        else:
            self._then = None  # not a frame: the decompressor says what is wrong

    def _descriptor(self, field: bytes) -> None:
        descriptor = field[0]
        single_segment = bool(descriptor & 0x20)
        content_size = _FRAME_CONTENT_SIZE_BYTES[descriptor >> 6] or int(single_segment)
        self._checksum = bool(descriptor & 0x04)
        header = (not single_segment) + _DICTIONARY_ID_BYTES[descriptor & 0x03] + content_size
        self._expect(header, lambda _: self._expect(3, self._block_header), keep=False)

    def _block_header(self, field: bytes) -> None:
        header = _little(field)
        kind = (header >> 1) & 0x03
        if kind == _RESERVED_BLOCK:
            self._then = None
            return
        self._last_block = bool(header & 0x01)
        self._expect(1 if kind == _RLE_BLOCK else header >> 3, self._block_end, keep=False)

    def _block_end(self, _: bytes) -> None:
        if self._last_block:
            self._expect(4 if self._checksum else 0, self._frame_end, keep=False)
        else:
            self._expect(3, self._block_header)

    def _frame_end(self, _: bytes) -> None:
        self._frame_start()


def _little(field: bytes) -> int:
    return int.from_bytes(field, "little")
