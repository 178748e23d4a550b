"""One Parquet file put together from row groups encoded apart, each in a Parquet file of its own.

A worker encodes and compresses a row group into a small Parquet file; the main process
copies the bytes of its column chunks into the output as they stand and writes one footer:
the first part's file metadata with every part's row groups, their byte offsets moved to
where the chunks now lie. The footer is Thrift in the compact protocol; it is read into a
generic tree that keeps every field, also those this module does not know, and written
back in the same canonical form that Parquet's writer uses, so a file put together here
is byte for byte the file that one writer gives for the same row groups.
"""

from __future__ import annotations

import os
from typing import IO, Any

__all__ = ["ParquetSplice", "read_footer", "write_struct"]

MAGIC = b"PAR1"

# Thrift compact protocol type codes.
_TRUE, _FALSE, _BYTE, _I16, _I32, _I64, _DOUBLE, _BINARY, _LIST, _SET, _MAP, _STRUCT = range(1, 13)

# Field ids of parquet.thrift: where a file's byte offsets stand.
_META_NUM_ROWS, _META_ROW_GROUPS = 3, 4
_GROUP_COLUMNS, _GROUP_FILE_OFFSET, _GROUP_ORDINAL = 1, 5, 7
_CHUNK_FILE_OFFSET, _CHUNK_META, _CHUNK_OFFSET_INDEX, _CHUNK_COLUMN_INDEX = 2, 3, 4, 6
_COLUMN_OFFSETS = (9, 10, 11, 14)  # data, index and dictionary pages, bloom filter

Struct = list[list[Any]]
"""A struct's fields: [field id, type code, value], the value None for a bool (its code says it)."""


class _Reader:
    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def byte(self) -> int:
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self) -> int:
        shift = result = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            if b < 0x80:
                return result
            shift += 7

    def zigzag(self) -> int:
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def value(self, kind: int) -> Any:
        if kind in (_I16, _I32, _I64):
            return self.zigzag()
        if kind == _BINARY:
            n = self.varint()
            self.pos += n
            return self.data[self.pos - n:self.pos]
        if kind == _STRUCT:
            return self.struct()
        if kind in (_LIST, _SET):
            head = self.byte()
            size = head >> 4 if head >> 4 != 15 else self.varint()
            return (head & 15, [self.value(head & 15) for _ in range(size)])
        if kind == _MAP:
            size = self.varint()
            kinds = self.byte() if size else 0
            return (kinds, [(self.value(kinds >> 4), self.value(kinds & 15)) for _ in range(size)])
        if kind in (_TRUE, _FALSE, _BYTE):  # a bool in a container is one byte too
            return self.byte()
        if kind == _DOUBLE:
            self.pos += 8
            return self.data[self.pos - 8:self.pos]
        raise ValueError(f"unknown Thrift type {kind} in a Parquet footer")

    def struct(self) -> Struct:
        fields: Struct = []
        last = 0
        while head := self.byte():
            kind = head & 15
            field = last + (head >> 4) if head >> 4 else self.zigzag()
            value = None if kind in (_TRUE, _FALSE) else self.value(kind)
            fields.append([field, kind, value])
            last = field
        return fields


def _varint(n: int, out: bytearray) -> None:
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)


def _zigzag(n: int, out: bytearray) -> None:
    _varint((n << 1) ^ (n >> 63), out)


def _write_value(kind: int, value: Any, out: bytearray) -> None:
    if kind in (_I16, _I32, _I64):
        _zigzag(value, out)
    elif kind == _BINARY:
        _varint(len(value), out)
        out += value
    elif kind == _STRUCT:
        _write_struct(value, out)
    elif kind in (_LIST, _SET):
        element, items = value
        if len(items) < 15:
            out.append((len(items) << 4) | element)
        else:
            out.append(0xF0 | element)
            _varint(len(items), out)
        for item in items:
            _write_value(element, item, out)
    elif kind == _MAP:
        kinds, items = value
        _varint(len(items), out)
        if items:
            out.append(kinds)
        for key, item in items:
            _write_value(kinds >> 4, key, out)
            _write_value(kinds & 15, item, out)
    elif kind in (_TRUE, _FALSE, _BYTE):
        out.append(value)
    else:  # a double, kept as its bytes
        out += value


def _write_struct(fields: Struct, out: bytearray) -> None:
    last = 0
    for field, kind, value in fields:
        if 0 < field - last <= 15:
            out.append(((field - last) << 4) | kind)
        else:
            out.append(kind)
            _zigzag(field, out)
        if kind not in (_TRUE, _FALSE):
            _write_value(kind, value, out)
        last = field
    out.append(0)


def write_struct(fields: Struct) -> bytes:
    """A struct read by ``read_footer`` in the compact protocol."""
    out = bytearray()
    _write_struct(fields, out)
    return bytes(out)


def read_footer(data: bytes) -> tuple[Struct, int]:
    """The file metadata of a whole Parquet file's bytes, and where it begins."""
    if len(data) < 12 or data[:4] != MAGIC or data[-4:] != MAGIC:
        raise ValueError("not a Parquet file")
    length = int.from_bytes(data[-8:-4], "little")
    start = len(data) - 8 - length
    return _Reader(data[start:-8]).struct(), start


def _field(fields: Struct, field: int) -> list[Any] | None:
    for entry in fields:
        if entry[0] == field:
            found: list[Any] = entry
            return found
    return None


def _shift(fields: Struct, ids: tuple[int, ...], delta: int) -> None:
    for entry in fields:
        if entry[0] in ids and entry[2]:  # 0 stands for "not written" in some writers' chunks
            entry[2] += delta


def _moved(group: Struct, delta: int, ordinal: int) -> Struct:
    """A row group whose chunks moved by ``delta`` bytes, as the ``ordinal``-th of its file."""
    _shift(group, (_GROUP_FILE_OFFSET,), delta)
    if (entry := _field(group, _GROUP_ORDINAL)) is not None:
        entry[2] = ordinal
    columns = _field(group, _GROUP_COLUMNS)
    for chunk in columns[2][1] if columns is not None else []:
        _shift(chunk, (_CHUNK_FILE_OFFSET, _CHUNK_OFFSET_INDEX, _CHUNK_COLUMN_INDEX), delta)
        if (meta := _field(chunk, _CHUNK_META)) is not None:
            _shift(meta[2], _COLUMN_OFFSETS, delta)
    return group


class ParquetSplice:
    """Writes one Parquet file to ``out`` from parts, each a Parquet file of the same schema
    (``add``, in order); ``finish`` writes the footer."""

    def __init__(self, out: IO[bytes]) -> None:
        self._out = out
        self._at = len(MAGIC)
        self._meta: Struct | None = None
        self._groups: list[Struct] = []
        self._rows = 0
        out.write(MAGIC)

    def add(self, path: str) -> None:
        """Copies the row groups of the Parquet file ``path`` after those added before."""
        with open(path, "rb") as part:
            size = os.fstat(part.fileno()).st_size
            part.seek(size - 8)
            length = int.from_bytes(part.read(4), "little")
            data_end = size - length - 8
            part.seek(data_end)
            meta = _Reader(part.read(length)).struct()
            part.seek(len(MAGIC))
            _copy(part, self._out, data_end - len(MAGIC))
        delta = self._at - len(MAGIC)
        groups = _field(meta, _META_ROW_GROUPS)
        for group in groups[2][1] if groups is not None else []:
            self._groups.append(_moved(group, delta, len(self._groups)))
        rows = _field(meta, _META_NUM_ROWS)
        self._rows += rows[2] if rows is not None else 0
        self._at += data_end - len(MAGIC)
        if self._meta is None:
            self._meta = meta

    def finish(self) -> None:
        if self._meta is None:
            raise ValueError("a Parquet file needs its schema: no part was added")
        for entry in self._meta:
            if entry[0] == _META_NUM_ROWS:
                entry[2] = self._rows
            elif entry[0] == _META_ROW_GROUPS:
                entry[2] = (_STRUCT, self._groups)
        footer = write_struct(self._meta)
        self._out.write(footer)
        self._out.write(len(footer).to_bytes(4, "little"))
        self._out.write(MAGIC)


def _copy(source: IO[bytes], out: IO[bytes], n: int) -> None:
    while n > 0:
        chunk = source.read(min(n, 1 << 20))
        if not chunk:
            raise ValueError("a Parquet part ended early")
        out.write(chunk)
        n -= len(chunk)
