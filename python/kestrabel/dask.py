"""XML files as one Dask DataFrame: ``read_xml``, one partition per file.

dask and pandas are imported when ``read_xml`` is called, so importing this module needs
neither.
"""

from __future__ import annotations

import functools
import glob
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from .ranges import byte_ranges, read_range_arrow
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


def _column_names(part: tuple[str, int, int | None], options: dict[str, Any]) -> list[str]:
    path, start, end = part
    names: list[str] = read_range_arrow(path, start, end, DEFAULT_BATCH_ROWS, options).column_names
    return names


def _read_part(part: tuple[str, int, int | None], options: dict[str, Any]) -> pandas.DataFrame:
    import pandas as pd
    import pyarrow as pa

    path, start, end = part
    table = read_range_arrow(path, start, end, DEFAULT_BATCH_ROWS, options)
    return table_to_pandas(pd, pa, table)


def read_xml(
    paths_or_glob: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    columns: Sequence[str] | None = None,
    record: str | None = None,
    attributes: bool = False,
    blocksize: int | str | None = None,
) -> dask.dataframe.DataFrame:
    """The records of the XML files as a ``dask.dataframe.DataFrame`` of ``string``
    columns, one partition per file, in the order given (a glob is sorted).

    With ``record``, ``blocksize`` (bytes, or a text such as ``"256MiB"``) cuts each file
    into byte ranges of that size, one partition each (``kestrabel.tables.byte_ranges``):
    together they give the rows of one read of the file, in order.

    ``record`` and ``attributes`` as for ``kestrabel.tables.iter_batches``. With
    ``columns`` every partition has exactly those columns. Without it the schema is
    unified over all files, each read once beforehand for its column names: the first
    file's columns in its order, then every column the later files add, in the order
    they first occur; a column a file lacks is null there, none is dropped.
    """
    import dask
    import dask.dataframe as dd
    import pandas as pd

    paths = _paths(paths_or_glob)
    options = reader_options(record, attributes, columns)
    if blocksize is not None:
        if record is None:
            raise ValueError("blocksize needs a record name: only records can be found from a byte offset")
        parts = [(path, start, end) for path in paths for start, end in byte_ranges(path, blocksize)]
    else:
        parts = [(path, 0, None) for path in paths]
    if "columns" in options:
        names: list[str] = options["columns"]
    else:
        found: tuple[list[str], ...] = dask.compute(*[dask.delayed(_column_names)(part, options) for part in parts])
        union: dict[str, None] = {}
        for file_names in found:
            union.update(dict.fromkeys(file_names))
        names = list(union)
    meta = pd.DataFrame({name: pd.Series([], dtype="string") for name in names}, columns=pd.Index(names, dtype=object))
    read = functools.partial(_read_part, options={**options, "columns": names})
    frame: Any = dd.from_map(read, parts, meta=meta, label="read-xml", enforce_metadata=False)
    return frame
