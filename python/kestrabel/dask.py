"""XML files as one Dask DataFrame: ``read_xml``, one partition per file.

dask and pandas are imported when ``read_xml`` is called, so importing this module needs
neither.
"""

from __future__ import annotations

import functools
import glob
import os
from collections.abc import Sequence
from typing import IO, TYPE_CHECKING, Any, Union

from .dtypes import DtypeArg, TypeRequest, type_request
from .inputs import expand_paths, file_object_name, is_file_object, is_url
from .ranges import RangeRead, byte_ranges, checked_ranges, read_range
from .reading import DEFAULT_BATCH_ROWS, read_arrow, reader_options, table_to_pandas, unavailable

if TYPE_CHECKING:
    import dask.dataframe
    import pandas

__all__ = ["read_xml"]


Input = Union[str, "os.PathLike[str]", "IO[bytes]"]


def _paths(paths_or_glob: Input | Sequence[Input], storage_options: dict[str, Any] | None) -> list[Any]:
    """The files to read: paths and URLs (a pattern matched on its file system, sorted), and
    file objects, which must be able to seek back to where they stand (each is read twice)."""
    if isinstance(paths_or_glob, (str, os.PathLike)) or is_file_object(paths_or_glob):
        items: list[Any] = [paths_or_glob]
    else:
        items = list(paths_or_glob)
        if not items:
            raise ValueError("read_xml needs at least one file")
    found: list[Any] = []
    for item in items:
        if is_file_object(item):
            found.append(_Rewound(item))
            continue
        pattern = os.fspath(item)
        matches = expand_paths([pattern], storage_options)
        if glob.has_magic(pattern) and matches == [pattern] and not _exists(pattern, storage_options):
            raise FileNotFoundError(f"no file matches '{pattern}'")
        found.extend(matches)
    return found


def _exists(path: str, storage_options: dict[str, Any] | None) -> bool:
    if is_url(path):
        from .remote import file_system

        fs, inner = file_system(path, storage_options)
        return bool(fs.exists(inner))
    return os.path.lexists(os.path.expanduser(path))


class _Rewound:
    """A file object given to read_xml, read from where it stood each time a task reads it
    (tasks read it in this process, one at a time: the threaded or synchronous scheduler)."""

    def __init__(self, file: Any) -> None:
        try:
            seekable = file.seekable()
        except (AttributeError, OSError, ValueError):
            seekable = False
        if not seekable:
            raise ValueError("read_xml reads a file object twice (for its columns, then its rows), so it must "
                             "be seekable; read one that is not with kestrabel.tables.read_pandas")
        self.file = file
        self.position = file.tell()

    def __call__(self) -> Any:
        self.file.seek(self.position)
        return self.file


Part = tuple[Any, int, "int | None", "bytes | None"]
"""One partition: path (or a ``_Rewound`` file object), the byte range (start, end), and,
where the partition is to go on from where the range before it stopped (see
ranges.checked_ranges), that range's hand-over, its start then being where that one stopped;
b"" for a range past the end of the input, else None."""


def _read_range(part: Part, options: dict[str, Any], storage_options: dict[str, Any] | None) -> RangeRead:
    path, start, end, after = part
    if isinstance(path, _Rewound):
        table = read_arrow(path(), columns=options.get("columns"), record=options.get("record"),
                           attributes=bool(options.get("attributes")))
        return RangeRead(table, None, b"", None)
    return read_range(path, start, end, DEFAULT_BATCH_ROWS, options, after, storage_options)


def _column_names(part: Part, options: dict[str, Any], types: TypeRequest | None,
                  storage_options: dict[str, Any] | None) -> RangeRead:
    """The columns of one partition and the evidence of its inferred columns (as the read's
    table), with its hand-over."""
    from .typed import table_evidence

    read = _read_range(part, options, storage_options)
    found = table_evidence(_pyarrow(), read.table, types) if types is not None and types.infer else {}
    return read._replace(table=(read.table.column_names, found))


def _checked(parts: list[Part], found: list[RangeRead], options: dict[str, Any], types: TypeRequest | None,
             storage_options: dict[str, Any] | None) -> tuple[list[Part], list[RangeRead]]:
    """The partitions and what the pass over them found, each file's ranges checked against
    each other in order: a partition that did not follow the one before goes on from where
    that one stopped (read again here, and so when computed)."""
    checked_parts: list[Part] = []
    checked_found: list[RangeRead] = []
    i = 0
    while i < len(parts):
        end = i + 1
        while end < len(parts) and parts[end][1] != 0:  # a file's ranges follow its first, at 0
            end += 1
        group = parts[i:end]
        redone: dict[int, Part] = {}

        def again(k: int, previous: RangeRead) -> RangeRead:
            path, _, stop, _ = group[k]
            assert previous.stop is not None
            redone[k] = (path, previous.stop, stop, previous.handover)
            return _column_names(redone[k], options, types, storage_options)

        def empty(k: int, read: RangeRead) -> RangeRead:
            path, start, stop, _ = group[k]
            redone[k] = (path, start, stop, b"")  # past the end of the input: the partition holds nothing
            return read._replace(table=([], {}), error=None)

        for k, read in enumerate(checked_ranges(found[i:end], again, empty)):
            checked_parts.append(redone.get(k, group[k]))
            checked_found.append(read)
        i = end
    return checked_parts, checked_found


def _pyarrow() -> Any:
    import pyarrow

    return pyarrow


def _read_part(part: Part, options: dict[str, Any], types: TypeRequest | None,
               decided: dict[str, Any], storage_options: dict[str, Any] | None = None) -> pandas.DataFrame:
    import pandas as pd
    import pyarrow as pa

    if part[3] == b"":  # a range past the end of the input
        table = pa.table({name: pa.nulls(0, pa.string()) for name in options["columns"]})
    else:
        read = _read_range(part, options, storage_options)
        if read.error is not None:
            raise read.error
        table = read.table
    if types is not None:
        from .typed import type_table

        path = part[0]
        name = file_object_name(path.file) if isinstance(path, _Rewound) else path
        table = type_table(pa, table, types, name, decided=decided)
    return table_to_pandas(pd, pa, table, types=types)


def read_xml(
    paths_or_glob: Input | Sequence[Input],
    columns: Sequence[str] | None = None,
    record: str | None = None,
    attributes: bool = False,
    blocksize: int | str | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    storage_options: dict[str, Any] | None = None,
) -> dask.dataframe.DataFrame:
    """The records of the XML files as a ``dask.dataframe.DataFrame`` of ``string``
    columns, one partition per file, in the order given (a glob is sorted).

    Files are paths, fsspec URLs (``s3://bucket/x/*.xml``; a pattern is matched on the
    URL's file system, with ``storage_options``, as ``dask.dataframe.read_csv`` does), or
    seekable binary file objects, which are read in this process (by the threaded or
    synchronous scheduler).

    With ``record``, ``blocksize`` (bytes, or a text such as ``"256MiB"``) cuts each file
    into byte ranges of that size, one partition each (``kestrabel.tables.byte_ranges``):
    together they give the rows of one read of the file, in order. A remote file's ranges
    are read with ranged reads; a compressed file cannot be cut (``ValueError``).

    ``record`` and ``attributes`` as for ``kestrabel.tables.iter_batches``. With
    ``columns`` every partition has exactly those columns. Without it the schema is
    unified over all files, each read once beforehand for its column names: the first
    file's columns in its order, then every column the later files add, in the order
    they first occur; a column a file lacks is null there, none is dropped.

    ``dtype`` and ``infer_types`` as for ``kestrabel.tables.read_pandas``. Inference
    decides in the pass that reads every partition beforehand (also with ``columns``), over
    all of them, so that ``meta`` holds the types that every partition then has.
    """
    dask, dd = _import_dask()
    import pandas as pd

    paths = _paths(paths_or_glob, storage_options)
    options = reader_options(record, attributes, columns)
    types = type_request(dtype, infer_types)
    if blocksize is not None:
        if record is None:
            raise ValueError("blocksize needs a record name: only records can be found from a byte offset")
        if any(isinstance(path, _Rewound) for path in paths):
            raise TypeError("blocksize cuts paths and URLs into byte ranges, not file objects")
        parts: list[Part] = [(path, start, end, None) for path in paths
                             for start, end in byte_ranges(path, blocksize, storage_options=storage_options)]
    else:
        parts = [(path, 0, None, None) for path in paths]
    decided: dict[str, Any] = {}
    cut = len(parts) > len(paths)
    if "columns" in options and (types is None or not types.infer) and not cut:
        names: list[str] = options["columns"]
    else:
        # One pass over every partition: the union of the columns, the types inferred, and
        # whether each range follows the one before it.
        found = list(dask.compute(*[dask.delayed(_column_names)(part, options, types, storage_options)
                                    for part in parts]))
        parts, found = _checked(parts, found, options, types, storage_options)
        union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
        evidence: dict[str, Any] = {}
        for pass_read in found:
            file_names, seen = pass_read.table
            union.update(dict.fromkeys(file_names))
            _merge(evidence, seen)
        names = list(union)
        decided = _decided(evidence) if types is not None else {}
    meta = _meta(pd, names, types, decided)
    reader = functools.partial(_read_part, options={**options, "columns": names}, types=types, decided=decided,
                               storage_options=storage_options)
    frame: Any = dd.from_map(reader, parts, meta=meta, label="read-xml", enforce_metadata=False)
    return frame


def _import_dask() -> tuple[Any, Any]:
    """dask and dask.dataframe, or the ImportError that says how to install them."""
    try:
        import dask
        import dask.dataframe as dd
    except ImportError as exc:
        raise unavailable("dask.dataframe", '"dask[dataframe]"', exc) from exc
    return dask, dd


def _merge(total: dict[str, Any], found: dict[str, Any]) -> None:
    from .typed import merge_evidence

    merge_evidence(total, found)


def _decided(evidence: dict[str, Any]) -> dict[str, Any]:
    from .typed import decisions

    return decisions(_pyarrow(), evidence)


def _meta(pd: Any, names: list[str], types: TypeRequest | None, decided: dict[str, Any]) -> pandas.DataFrame:
    """The empty frame of the partitions' columns and dtypes."""
    if types is None:
        return pd.DataFrame({name: pd.Series([], dtype="string") for name in names}, columns=pd.Index(names, dtype=object))
    import pyarrow as pa

    from .typed import typed_schema

    empty = typed_schema(pa, names, types, decided).empty_table()
    frame: pandas.DataFrame = table_to_pandas(pd, pa, empty, types=types)
    return frame
