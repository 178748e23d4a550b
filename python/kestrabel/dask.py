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
from typing import TYPE_CHECKING, Any

from .dtypes import DtypeArg, TypeRequest, type_request
from .inputs import file_compression
from .jobs import COMPRESSED_WEIGHT, Piece, gather, piece_table, run_sources
from .ranges import byte_ranges
from .reading import DEFAULT_BATCH_ROWS, reader_options, table_to_pandas

if TYPE_CHECKING:
    import dask.dataframe
    import pandas

__all__ = ["read_xml"]


def _paths(paths_or_glob: str | os.PathLike[str] | Sequence[str | os.PathLike[str]]) -> list[str]:
    if isinstance(paths_or_glob, (str, os.PathLike)):
        pattern = os.fspath(paths_or_glob)
        if glob.has_magic(pattern):
            found = sorted(glob.glob(pattern))
            if not found:
                raise FileNotFoundError(f"no file matches '{pattern}'")
            return found
        return [pattern]
    found = [os.fspath(p) for p in paths_or_glob]
    if not found:
        raise ValueError("read_xml needs at least one file")
    return found


# Without blocksize or files_per_partition, consecutive files are gathered into partitions
# of at least this much input: each partition costs a fixed time per column in pandas and
# in Dask's writers, which many small files of many columns would otherwise pay per file.
PARTITION_BYTES = 16 << 20


def _partitions(paths: list[str], blocksize: int | str | None, files_per_partition: int | None) -> list[list[Piece]]:
    """The pieces of each partition, in order; a compressed file is read whole, and weighs
    more than its size (as in the plan of ``kestrabel.jobs``)."""
    inputs = []
    for path in paths:
        compressed = file_compression(path) is not None
        weight = os.path.getsize(path) * (COMPRESSED_WEIGHT if compressed else 1)
        inputs.append(Piece(path, 0, None, weight, compressed))
    if blocksize is not None:
        return [[p] if p.compressed else [Piece(p.path, start, end, 0)]
                for p in inputs for start, end in ([(0, None)] if p.compressed else byte_ranges(p.path, blocksize))]
    if files_per_partition is not None:
        step = operator.index(files_per_partition)
        if step < 1:
            raise ValueError(f"files_per_partition must be at least 1, not {step}")
        return [inputs[k:k + step] for k in range(0, len(inputs), step)]
    return gather(inputs, PARTITION_BYTES)


def _tables(partition: list[Piece], options: dict[str, Any]) -> tuple[Any, list[Any], Any]:
    pa = _pyarrow()
    tables = [piece_table(pa, piece, DEFAULT_BATCH_ROWS, options) for piece in partition]
    return pa, tables, run_sources([(piece.path, table.num_rows, {}) for piece, table in zip(partition, tables)])


def _column_names(partition: list[Piece], options: dict[str, Any],
                  types: TypeRequest | None) -> tuple[list[str], dict[str, Any]]:
    """The columns of one partition, and the evidence of its inferred columns."""
    from .typed import merge_evidence, table_evidence

    pa, tables, _ = _tables(partition, options)
    names: dict[str, None] = {}
    found: dict[str, Any] = {}
    for table in tables:
        names.update(dict.fromkeys(table.column_names))
        if types is not None and types.infer:
            merge_evidence(found, table_evidence(pa, table, types))
    return list(names), found


def _pyarrow() -> Any:
    import pyarrow

    return pyarrow


def _read_part(partition: list[Piece], options: dict[str, Any], types: TypeRequest | None,
               decided: dict[str, Any]) -> pandas.DataFrame:
    import pandas as pd

    pa, tables, sources = _tables(partition, options)  # every table has the columns of options
    # One chunk per column: a frame of a chunk per file and column costs Dask and pandas a
    # step per chunk wherever it goes (conversions, sizes, pickling between workers).
    table = pa.concat_tables(tables, promote_options="permissive").combine_chunks() if len(tables) > 1 else tables[0]
    if types is not None:
        from .typed import type_table

        table = type_table(pa, table, types, sources, decided=decided)
    return table_to_pandas(pd, pa, table, types=types)


def read_xml(
    paths_or_glob: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    columns: Sequence[str] | None = None,
    record: str | None = None,
    attributes: bool = False,
    blocksize: int | str | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    files_per_partition: int | None = None,
) -> dask.dataframe.DataFrame:
    """The records of the XML files as a ``dask.dataframe.DataFrame`` of ``string``
    columns, in the order given (a glob is sorted). Consecutive files are gathered into
    partitions of at least ``PARTITION_BYTES`` (16 MiB) of input, a larger file being a
    partition of its own; ``files_per_partition`` (as in ``dask.dataframe.read_json``)
    gives each partition that many files instead (1: one partition per file). Compressed
    files (gzip, bzip2, xz, zstd, told by their first bytes) are read whole.

    With ``record``, ``blocksize`` (bytes, or a text such as ``"256MiB"``) cuts each file
    into byte ranges of that size, one partition each (``kestrabel.tables.byte_ranges``):
    together they give the rows of one read of the file, in order. A compressed file
    cannot be cut and stays one partition.

    ``record`` and ``attributes`` as for ``kestrabel.tables.iter_batches``. With
    ``columns`` every partition has exactly those columns. Without it the schema is
    unified over all files, each partition read once beforehand for its column names
    (a task per partition, on the scheduler in use): the first file's columns in its
    order, then every column the later files add, in the order they first occur; a
    column a file lacks is null there, none is dropped.

    ``dtype`` and ``infer_types`` as for ``kestrabel.tables.read_pandas``. Inference
    decides in the pass that reads every partition beforehand (also with ``columns``), over
    all of them, so that ``meta`` holds the types that every partition then has.
    """
    import dask
    import dask.dataframe as dd
    import pandas as pd

    paths = _paths(paths_or_glob)
    options = reader_options(record, attributes, columns)
    types = type_request(dtype, infer_types)
    if blocksize is not None:
        if record is None:
            raise ValueError("blocksize needs a record name: only records can be found from a byte offset")
        if files_per_partition is not None:
            raise ValueError("give blocksize or files_per_partition, not both")
    parts = _partitions(paths, blocksize, files_per_partition)
    decided: dict[str, Any] = {}
    if "columns" in options and (types is None or not types.infer):
        names: list[str] = options["columns"]
    else:
        found = dask.compute(*[dask.delayed(_column_names)(part, options, types) for part in parts])
        union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
        evidence: dict[str, Any] = {}
        for file_names, seen in found:
            union.update(dict.fromkeys(file_names))
            _merge(evidence, seen)
        names = list(union)
        decided = _decided(evidence) if types is not None else {}
    meta = _meta(pd, names, types, decided)
    read = functools.partial(_read_part, options={**options, "columns": names}, types=types, decided=decided)
    frame: Any = dd.from_map(read, parts, meta=meta, label="read-xml", enforce_metadata=False)
    return frame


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
