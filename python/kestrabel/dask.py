"""XML files as one Dask DataFrame: ``read_xml``, a partition per run of small files, per file or per byte range.

dask and pandas are imported when ``read_xml`` is called, so importing this module needs
neither.
"""

from __future__ import annotations

import functools
import glob
import operator
import os
from collections.abc import Sequence
from typing import IO, TYPE_CHECKING, Any, Union

from .bad_records import bad_records
from .dtypes import DtypeArg, TypeRequest, type_request
from .hints import warning_of_losses
from .inputs import expand_paths, file_object_name, is_file_object, is_url
from .jobs import COMPRESSED_WEIGHT, Piece, PieceFound, RunCheck, gather, read_pieces, run_sources
from .path_column import check_no_field, check_path_column, path_column_name
from .ranges import byte_ranges, compression_at
from .reading import DEFAULT_BATCH_ROWS, reader_options, table_to_pandas, unavailable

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
        self.name = file_object_name(file)
        self.position = file.tell()

    def __call__(self) -> Any:
        self.file.seek(self.position)
        return self.file


# Without blocksize or files_per_partition, consecutive files are gathered into partitions
# of at least this much input: each partition costs a fixed time per column in pandas and
# in Dask's writers, which many small files of many columns would otherwise pay per file.
PARTITION_BYTES = 16 << 20


def _input_piece(path: Any) -> Piece:
    """A whole input as a piece, weighed as in the plan of ``kestrabel.jobs``; a URL or a
    file object, whose size is not asked for, weighs a partition of its own."""
    if isinstance(path, _Rewound) or is_url(path):
        return Piece(path, 0, None, PARTITION_BYTES)
    compressed = compression_at(path) is not None
    size = os.path.getsize(os.path.expanduser(path))
    return Piece(path, 0, None, size * (COMPRESSED_WEIGHT if compressed else 1), compressed)


def _partitions(paths: list[Any], blocksize: int | str | None, files_per_partition: int | None,
                storage_options: dict[str, Any] | None) -> list[list[Piece]]:
    """The pieces of each partition, in order; a compressed file is read whole."""
    if blocksize is not None:
        if any(isinstance(path, _Rewound) for path in paths):
            raise TypeError("blocksize cuts paths and URLs into byte ranges, not file objects")
        parts: list[list[Piece]] = []
        for path in paths:  # a compressed file raises: its bytes are not those of its XML
            parts.extend([Piece(path, start, end, 0)]
                         for start, end in byte_ranges(path, blocksize, storage_options=storage_options))
        return parts
    inputs = [_input_piece(path) for path in paths]
    if files_per_partition is not None:
        step = operator.index(files_per_partition)
        if step < 1:
            raise ValueError(f"files_per_partition must be at least 1, not {step}")
        return [inputs[k:k + step] for k in range(0, len(inputs), step)]
    return gather(inputs, PARTITION_BYTES)


PassRead = tuple[list[str], list[PieceFound]]
"""What the pass over one partition found: its columns, and what each of its pieces gave."""


def _column_names(partition: list[Piece], options: dict[str, Any], types: TypeRequest | None,
                  storage_options: dict[str, Any] | None) -> PassRead:
    """The columns of one partition, and what reading each piece found (the evidence of its
    inferred columns, its hand-over)."""
    tables, found = read_pieces(_pyarrow(), partition, DEFAULT_BATCH_ROWS, options, types, storage_options)
    names: dict[str, None] = {}
    for table in tables:
        names.update(dict.fromkeys(table.column_names))
    return list(names), found


def _checked(parts: list[list[Piece]], found: list[PassRead], options: dict[str, Any], types: TypeRequest | None,
             storage_options: dict[str, Any] | None) -> tuple[list[list[Piece]], list[PassRead]]:
    """The partitions and what the pass over them found, each piece that goes on in a file
    checked against the piece before it (``kestrabel.jobs.RunCheck``): a partition whose
    piece was remade is read again here, and so when computed."""
    check = RunCheck()
    checked_parts, checked_found = [], []
    for partition, read in zip(parts, found):
        pieces, read = check.take(partition, read, lambda pieces: _column_names(pieces, options, types,
                                                                                 storage_options))
        checked_parts.append(pieces)
        checked_found.append(read)
    return checked_parts, checked_found


def _pyarrow() -> Any:
    import pyarrow

    return pyarrow


def _read_part(partition: list[Piece], options: dict[str, Any], types: TypeRequest | None,
               decided: dict[str, Any], storage_options: dict[str, Any] | None = None,
               path_column: str | None = None, labels: list[str] | None = None) -> pandas.DataFrame:
    import pandas as pd

    pa = _pyarrow()
    tables, found = read_pieces(pa, partition, DEFAULT_BATCH_ROWS, options, None, storage_options,
                                path_column=path_column, labels=labels)
    for piece in found:
        if piece.read.error is not None:
            raise piece.read.error
    # One chunk per column: a frame of a chunk per file and column costs Dask and pandas a
    # step per chunk wherever it goes (conversions, sizes, pickling between workers).
    table = pa.concat_tables(tables, promote_options="permissive").combine_chunks() if len(tables) > 1 else tables[0]
    if types is not None:
        from .typed import type_table

        table = type_table(pa, table, types, run_sources(found), decided=decided)
    return table_to_pandas(pd, pa, table, types=types, path_column=path_column)


@warning_of_losses
def read_xml(
    paths_or_glob: Input | Sequence[Input],
    columns: Sequence[str] | None = None,
    record: str | None = None,
    attributes: bool = False,
    blocksize: int | str | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    storage_options: dict[str, Any] | None = None,
    files_per_partition: int | None = None,
    on_bad_records: str = "error",
    include_path_column: bool | str = False,
) -> dask.dataframe.DataFrame:
    """The records of the XML files as a ``dask.dataframe.DataFrame`` of ``string``
    columns, in the order given (a glob is sorted). Consecutive files are gathered into
    partitions of at least ``PARTITION_BYTES`` (16 MiB) of input, a larger file being a
    partition of its own; ``files_per_partition`` (as in ``dask.dataframe.read_json``)
    gives each partition that many files instead (1: one partition per file). Compressed
    files (gzip, bzip2, xz, zstd, told by their first bytes) are read whole.

    Files are paths, fsspec URLs (``s3://bucket/x/*.xml``; a pattern is matched on the
    URL's file system, with ``storage_options``, as ``dask.dataframe.read_csv`` does), or
    seekable binary file objects, which are read in this process (by the threaded or
    synchronous scheduler).

    With ``record``, ``blocksize`` (bytes, or a text such as ``"256MiB"``) cuts each file
    into byte ranges of that size, one partition each (``kestrabel.tables.byte_ranges``):
    together they give the rows of one read of the file, in order. A remote file's ranges
    are read with ranged reads; a compressed file cannot be cut (``ValueError``; read it whole).

    ``record`` and ``attributes`` as for ``kestrabel.tables.iter_batches``. With
    ``columns`` every partition has exactly those columns. Without it the schema is
    unified over all files, each partition read once beforehand for its column names
    (a task per partition, on the scheduler in use): the first file's columns in its
    order, then every column the later files add, in the order they first occur; a
    column a file lacks is null there, none is dropped.

    ``dtype`` and ``infer_types`` as for ``kestrabel.tables.read_pandas``. Inference
    decides in the pass that reads every partition beforehand (also with ``columns``), over
    all of them, so that ``meta`` holds the types that every partition then has.

    ``on_bad_records`` as for ``kestrabel.tables.read_arrow``: every partition leaves out
    the records with an error in them; with ``"warn"`` they are warned of here, in input
    order, by the pass over every partition beforehand (made for them).

    ``include_path_column`` as in ``dask.dataframe.read_csv``: ``True`` adds a last column
    ``path``, a str a column of that name, holding each row's file (as given, each match of
    a glob, the URL, or a file object's name) as a ``category`` whose categories are all the
    files, in order, known in ``meta``. ``dtype`` and ``infer_types`` leave it alone; a
    ``dtype`` mapping or ``columns`` naming it, or a record field of its name, raise
    ``ValueError``.
    """
    dask, dd = _import_dask()
    import pandas as pd

    paths = _paths(paths_or_glob, storage_options)
    options = reader_options(record, attributes, columns)
    bad = bad_records(on_bad_records)
    if bad is not None:
        options.update(bad.native_options)
    types = type_request(dtype, infer_types)
    path_name = path_column_name(include_path_column)
    check_path_column(path_name, options, types)
    if blocksize is not None:
        if record is None:
            raise ValueError("blocksize needs a record name: only records can be found from a byte offset")
        if files_per_partition is not None:
            raise ValueError("give blocksize or files_per_partition, not both")
    parts = _partitions(paths, blocksize, files_per_partition, storage_options)
    decided: dict[str, Any] = {}
    cut = len(parts) > len(paths)
    if "columns" in options and (types is None or not types.infer) and not cut and on_bad_records != "warn":
        names: list[str] = options["columns"]
    else:
        # One pass over every partition: the union of the columns, the types inferred, and
        # whether each range follows the one before it.
        found = list(dask.compute(*[dask.delayed(_column_names)(part, options, types, storage_options)
                                    for part in parts]))
        parts, found = _checked(parts, found, options, types, storage_options)
        union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
        evidence: dict[str, Any] = {}
        for file_names, seen in found:
            if path_name in file_names:
                check_no_field(path_name, file_names, seen[0].name)
            union.update(dict.fromkeys(file_names))
            for piece in seen:
                _merge(evidence, piece.evidence)
                piece.tell(bad)
        if bad is not None:
            bad.finish()
        names = list(union)
        decided = _decided(evidence) if types is not None else {}
    labels = list(dict.fromkeys(path.name if isinstance(path, _Rewound) else path for path in paths))
    meta = _meta(pd, names, types, decided)
    if path_name is not None:
        meta[path_name] = pd.Series(pd.Categorical([], categories=labels), index=meta.index)
    reader = functools.partial(_read_part, options={**options, "columns": names}, types=types, decided=decided,
                               storage_options=storage_options, path_column=path_name,
                               labels=labels if path_name is not None else None)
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
